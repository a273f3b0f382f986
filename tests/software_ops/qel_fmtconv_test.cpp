// Format conversion: its conversion table row by row in every model version
// (built by type in versions 11 to 14, named by its record in version 15),
// the element kernels against the value definitions, the routing of mixed
// Q8A pairs and the exponent range, bounds, refusals and the measurement.
#include "software_ops/qel_fmtconv.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel_logger.h"
#include "qel_mbs_parser.h"
#include "qel_sw_ops_executor.h"
#include "qel_sw_ops_factory.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelFmtConv;

// Tensor bytes are copied out with memcpy because reading them through a float pointer would break
// the aliasing rules and could be misaligned.
float AsFloat(const uint8_t *at) {
  float f;
  memcpy(&f, at, 4);
  return f;
}

// Q8A requantisation as the converter defines it: truncated toward zero to
// unsigned, negative results giving 0, the low 8 bits kept.
uint8_t Requant(uint8_t q, const QelDnnBufAttrsMemFormat &from, const QelDnnBufAttrsMemFormat &to) {
  // With zero 128 and scale 0.5 going to zero 100 and scale 0.25, byte 130 gives 2 x 0.5 / 0.25 +
  // 100 = 104. The scales are applied left to right in float, so regrouping the expression could
  // change a result next to an integer.
  const float r = static_cast<float>(int{q} - int{from.Q8A_zero}) * from.Q8A_scale / to.Q8A_scale +
                  static_cast<float>(to.Q8A_zero);
  // The test for r > 0 has to come before the cast, since converting a negative float to an
  // unsigned type is undefined in C++.
  const uint32_t u = r > 0 ? static_cast<uint32_t>(r) : 0u;
  // Results above 255 wrap instead of saturating: 330 becomes 74.
  return static_cast<uint8_t>(u);
}

// Every byte of the tensor's buffer still holds the sentinel.
::testing::AssertionResult Untouched(const uint8_t *bytes, size_t count) {
  // The loop stops at the first changed byte, so a failure reports where the damage starts and
  // which value was found there.
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != kSentinel)
      return ::testing::AssertionFailure() << "byte " << i << " changed to " << int{bytes[i]};
  return ::testing::AssertionSuccess();
}

// Adds the route through a model to the plain fixture: Record turns a tensor plan into the model's
// description and Load builds an executor from two of them. Tests that do not depend on the model
// version skip this and make the operation directly.
class FmtConvTest : public SwOpFixture {
 protected:
  // A tensor record of the model for a 4-D tensor, laid out as the fixture
  // lays it out.
  static DNNModelSegmentBuffer Record(const TensorPlan &s, uint32_t tensor_id) {
    // The record starts zeroed, so a field not assigned below reads as 0 or false.
    DNNModelSegmentBuffer r{};
    const Layout l = LayoutOf(s);
    r.dims_count = 4;
    for (int i = 0; i < 4; ++i) r.dims[i] = s.dims[i];
    // The strides come from the same Layout that places the test's values, so record and buffer
    // agree. Index 3 is the innermost dimension, and strides[0] is N times strides[1].
    r.strides[3] = static_cast<uint32_t>(l.sW);
    r.strides[2] = static_cast<uint32_t>(l.sH);
    r.strides[1] = static_cast<uint32_t>(l.G * l.sH);
    r.strides[0] = static_cast<uint32_t>(l.N * l.G * l.sH);
    r.order = s.order;
    // A size set in the plan replaces the one computed from the layout, so a record can state a
    // buffer shorter or longer than its dimensions need.
    r.size = s.size ? s.size : static_cast<uint32_t>(l.Bytes());
    r.offset = s.offset;
    r.buffer_index = tensor_id;
    r.tensor_id = tensor_id;
    r.bitdepth = s.format.bitdepth;
    r.plane_pack = s.format.plane_pack;
    r.exp = s.format.exp;
    r.is_signed = s.format.is_signed;
    r.is_float = s.format.is_float;
    r.is_Q8A = s.format.is_Q8A;
    r.Q8A_zero = s.format.Q8A_zero;
    r.Q8A_scale = s.format.Q8A_scale;
    return r;
  }

  // Init's result is kept beside the executor, so that a test can still ask the executor for its
  // last error when loading failed.
  struct Loaded {
    std::unique_ptr<vorn::QelSwOpsExecutor> executor;
    bool loaded = false;
  };

  // A software segment of one type-11 record from tensor 1 to tensor 2, as
  // a model of the given version describes it.
  Loaded Load(uint32_t version, const TensorPlan &in, const TensorPlan &out,
              const char *params_text, std::vector<uint32_t> words) {
    // Segment and stream live only until Load returns, while the executor goes on being used by
    // the caller. Tensors 1 and 2 must have been added to the fixture's table before the call,
    // because Init receives that table.
    auto segment = std::make_unique<DNNModelSegment>();
    *segment = DNNModelSegment{};
    segment->input_count = 1;
    segment->inputs[0] = Record(in, 1);
    segment->output_count = 1;
    segment->outputs[0] = Record(out, 2);
    auto stream = std::make_unique<DNNModelSwOperationStream>();
    *stream = DNNModelSwOperationStream{};
    stream->op_count = 1;
    DNNModelSwOperation &op = stream->ops[0];
    op.type = DNN_SW_OP_FMTCONV;
    // Both names are filled in for every version, although the tests expect them to show up only
    // from version 15 on. A version 11 to 14 run therefore also proves that they are ignored
    // there.
    strcpy(op.name, "to_float_3");
    strcpy(op.layer_name, "conv_layer");
    strcpy(op.params_text, params_text);
    op.param_count = static_cast<uint32_t>(words.size());
    // The words are copied whatever the version, which lets one test show that the same word is
    // refused up to version 14 and has no effect in version 15.
    for (size_t i = 0; i < words.size(); ++i) op.params[i] = words[i];
    op.input_count = 1;
    op.inputs[0] = 1;
    op.output_count = 1;
    op.outputs[0] = 2;
    auto factory = std::make_shared<vorn::QelSwOpsFactory>();
    // EXPECT only records a failure here, since a function that returns a value cannot use the
    // ASSERT macros.
    EXPECT_TRUE(factory->Init(nullptr));
    Loaded l;
    l.executor = std::make_unique<vorn::QelSwOpsExecutor>();
    l.loaded = l.executor->Init(nullptr, version, factory, table, *stream, *segment);
    return l;
  }
};

// Row's callbacks take a FmtConvRows and FmtConvRows::Rows returns rows, so one of the two types
// has to be declared ahead of the other.
class FmtConvRows;

// One row of the conversion table: the tensors, what goes in, and what must
// come out (checked against the definitions of the values and the layout).
struct Row {
  const char *name;
  TensorPlan in, out;
  // May be null when the input's content does not matter, as in the rows that are refused for
  // their formats alone.
  std::function<void(FmtConvRows &)> fill;
  // Runs after refused conversions too, where it shows that the output kept its sentinel bytes.
  std::function<void(FmtConvRows &)> check;
  // The expected result of Execute. When it is false, the last error must read as the operation's
  // name followed by suffix.
  bool ok;
  std::string suffix;  // of the message after the operation's name
};

class FmtConvRows : public FmtConvTest {
 protected:
  // Puts raw bytes at the start of the buffer, with no regard to format, packing or row padding,
  // whereas Fill takes values. The caller must not pass more bytes than the buffer holds.
  void Fill8(uint32_t id, const std::vector<uint8_t> &bytes) {
    memcpy(Bytes(id), bytes.data(), bytes.size());
  }
  std::vector<Row> Rows();
};

// The table is built in a member function because its lambdas call Fill8, which is protected, and
// a lambda has the access rights of the function around it. They receive the fixture as an
// argument, so a row holds no pointer to a particular test object.
std::vector<Row> FmtConvRows::Rows() {
  // One batch item of 3 channels, 2 rows and 2 columns makes 12 values, so a float buffer takes 48
  // bytes and a packing of 4 leaves one lane without a channel.
  const std::vector<unsigned> d = {1, 3, 2, 2};
  // A byte q stands for (q - 128) x 0.5 here and for (q - 100) x 0.25 in q_dev. The differing
  // zeros and scales make a plain byte copy fail the comparison.
  const QelDnnBufAttrsMemFormat q_in = Q8AFormat(128, 0.5f);
  const QelDnnBufAttrsMemFormat q_dev = Q8AFormat(100, 0.25f, false, 4);
  // Steps of 17 wrap past 255, so the bytes cover both halves of the range: from 200 they run 200,
  // 217, 234, 251, 12 and so on. The lambdas that use it capture it by copy, as they outlive this
  // function.
  auto bytes12 = [](uint8_t first) {
    std::vector<uint8_t> b(12);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + 17 * i);
    return b;
  };
  std::vector<Row> rows;
  rows.push_back({"1 Q8A to float", Packed(d, q_in), Float({1, 1, 1, 12}),
                  [](FmtConvRows &t) {
                    const uint8_t b[12] = {130, 0, 255, 128, 1, 2, 3, 4, 5, 6, 7, 8};
                    t.Fill8(1, std::vector<uint8_t>(b, b + 12));
                  },
                  [](FmtConvRows &t) {
                    const uint8_t *out = t.Bytes(2);
                    // By the definition (130 - 128) x 0.5 = 1, (0 - 128) x 0.5 = -64, (255 - 128)
                    // x 0.5 = 63.5, and the zero point 128 itself gives 0.
                    EXPECT_EQ(AsFloat(out), 1.0f);
                    EXPECT_EQ(AsFloat(out + 4), -64.0f);
                    EXPECT_EQ(AsFloat(out + 8), 63.5f);
                    EXPECT_EQ(AsFloat(out + 12), 0.0f);
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  rows.push_back({"2 signed 8-bit to float", Packed(d, FixedFormat(8, true, -1)),
                  Float({1, 1, 1, 12}),
                  [=](FmtConvRows &t) { t.Fill8(1, bytes12(200)); },
                  [=](FmtConvRows &t) {
                    // The expected values are worked out again from the same start: byte 200 is
                    // -56 as a signed number and gives -28 with exponent -1. Both signs occur, as
                    // the fifth byte is 12.
                    const std::vector<uint8_t> b = bytes12(200);
                    for (size_t i = 0; i < 12; ++i)
                      EXPECT_EQ(AsFloat(t.Bytes(2) + 4 * i),
                                static_cast<float>(static_cast<int8_t>(b[i])) * 0.5f)
                          << i;
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  rows.push_back({"3 unsigned 16-bit to float", Packed(d, FixedFormat(16, false, 3)),
                  Float({1, 1, 1, 12}),
                  [=](FmtConvRows &t) {
                    std::vector<uint8_t> b = bytes12(7);
                    b.insert(b.end(), b.begin(), b.end());
                    t.Fill8(1, b);
                  },
                  [=](FmtConvRows &t) {
                    std::vector<uint8_t> b = bytes12(7);
                    b.insert(b.end(), b.begin(), b.end());
                    for (size_t i = 0; i < 12; ++i) {
                      // The low byte comes first: bytes 7 and 24 form 24 x 256 + 7 = 6151, and
                      // exponent 3 makes that 49208. A 16-bit word fits a float exactly, so
                      // equality is a fair test.
                      const unsigned w = b[2 * i] | (unsigned{b[2 * i + 1]} << 8);
                      EXPECT_EQ(AsFloat(t.Bytes(2) + 4 * i), static_cast<float>(w) * 8.0f) << i;
                    }
                  },
                  true, ""});
  // Float on both sides is refused, not copied. The suffix is that of an unsupported input, unlike
  // row 7, whose message lists both formats.
  rows.push_back({"4 float to float", Float(d), Float(d), nullptr,
                  [](FmtConvRows &t) {
                    EXPECT_TRUE(Untouched(t.Bytes(2), 48)) << "the output is left as it was";
                  },
                  false, " unsupported input format"});
  rows.push_back({"5 float to packed 8-bit", Float(d), Packed(d, FixedFormat(8, true, -2, 4)),
                  [](FmtConvRows &t) {
                    // With exponent -2 one step is 0.25 and every value here is a whole number of
                    // steps. -32 and 31.75 are the ends of the signed range, -128 and 127.
                    t.Fill(1, {0.25f, -1, 2.5f, 3, -32, 31.75f, 0, 1, 10, -10, 7, 0.5f});
                  },
                  [=](FmtConvRows &t) {
                    // The reference packer's own result for the same values.
                    EXPECT_NE(t.Add(3, Packed(d, FixedFormat(8, true, -2, 4))), nullptr);
                    t.Fill(3, {0.25f, -1, 2.5f, 3, -32, 31.75f, 0, 1, 10, -10, 7, 0.5f});
                    EXPECT_EQ(t.Read(2), t.Read(3));
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  rows.push_back({"5 float to Q8A", Float(d), Packed(d, q_dev),
                  [](FmtConvRows &t) {
                    // Here some values fall between steps: 3.3 gives 113.2 and 0.125 gives 100.5
                    // before narrowing. -30 comes to -20, below what a byte can hold.
                    t.Fill(1, {1, -2, 3.3f, 0, 30, -30, 0.125f, 5, 6, 7, 8, 9});
                  },
                  [=](FmtConvRows &t) {
                    // Tensor 3 has the output's own format and is filled by the fixture from the
                    // same floats, so rounding and range handling are compared with that result
                    // and no bytes are written out here.
                    EXPECT_NE(t.Add(3, Packed(d, q_dev)), nullptr);
                    t.Fill(3, {1, -2, 3.3f, 0, 30, -30, 0.125f, 5, 6, 7, 8, 9});
                    EXPECT_EQ(t.Read(2), t.Read(3));
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  // Starting at 90 reaches each branch of Requant: 90 gives 24, 243 gives 330 and keeps 74, and 4
  // gives -148 and so 0.
  rows.push_back({"5 dense Q8A to packed Q8A", Packed(d, q_in), Packed(d, q_dev),
                  [=](FmtConvRows &t) { t.Fill8(1, bytes12(90)); },
                  [=](FmtConvRows &t) {
                    const std::vector<uint8_t> b = bytes12(90);
                    const Layout l = LayoutOf(Packed(d, q_dev));
                    // i follows the dense order, channel by channel and row by row, while Offset
                    // finds where the packed layout keeps the same element. A conversion that
                    // ignored the packing would fail here.
                    size_t i = 0;
                    for (unsigned c = 0; c < 3; ++c)
                      for (unsigned y = 0; y < 2; ++y)
                        for (unsigned x = 0; x < 2; ++x, ++i)
                          EXPECT_EQ(t.Bytes(2)[l.Offset(0, c, y, x)], Requant(b[i], q_in, q_dev))
                              << i;
                    // Three channels in groups of four leave the fourth lane unused, and the
                    // conversion must not write to it.
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  rows.push_back({"6 packed Q8A to dense Q8A", Packed(d, q_dev), Packed(d, q_in),
                  [=](FmtConvRows &t) {
                    const Layout l = LayoutOf(Packed(d, q_dev));
                    const std::vector<uint8_t> b = bytes12(40);
                    size_t i = 0;
                    // The input is placed element by element because Fill8 would write straight
                    // through the unused lane. The dense output can then be compared by plain
                    // index.
                    for (unsigned c = 0; c < 3; ++c)
                      for (unsigned y = 0; y < 2; ++y)
                        for (unsigned x = 0; x < 2; ++x) t.Bytes(1)[l.Offset(0, c, y, x)] = b[i++];
                  },
                  [=](FmtConvRows &t) {
                    const std::vector<uint8_t> b = bytes12(40);
                    // Halving the scale ratio brings in the truncation: byte 57 gives -43 x 0.5 +
                    // 128 = 106.5, which must come out as 106.
                    for (size_t i = 0; i < 12; ++i)
                      EXPECT_EQ(t.Bytes(2)[i], Requant(b[i], q_dev, q_in)) << i;
                    EXPECT_TRUE(t.PaddingUntouched(2));
                  },
                  true, ""});
  // Neither side is float or Q8A, so no conversion applies. The message has to print both formats
  // in full, and the 24 bytes checked are the 12 output words of 16 bits.
  rows.push_back({"7 8-bit to 16-bit fixed point", Packed(d, FixedFormat(8, true, -4, 16)),
                  Packed(d, FixedFormat(16, false, 0)), nullptr,
                  [](FmtConvRows &t) { EXPECT_TRUE(Untouched(t.Bytes(2), 24)); }, false,
                  " not supported conversion: \n"
                  "IN format (bitdepth:8 planepack:16 exponent:-4 is_signed:1 is_float:0 "
                  "is_Q8A:0 Q8A_zero:0 Q8A_scale:0) \n"
                  "OUT format (bitdepth:16 planepack:1 exponent:0 is_signed:0 is_float:0 "
                  "is_Q8A:0 Q8A_zero:0 Q8A_scale:0)"});
  return rows;
}

// Each row runs once per model version with newly built tensors, through the whole path of
// loading, executing and reading back the error. Conversion results must not depend on the
// version, only the names do.
TEST_F(FmtConvRows, EveryRowInEveryModelVersion) {
  for (const Row &row : Rows()) {
    for (uint32_t version = 11; version <= 15; ++version) {
      SCOPED_TRACE(std::string(row.name) + ", version " + std::to_string(version));
      // Clearing first gives every run new sentinel bytes, so output left by the previous version
      // cannot pass for a result of this one.
      Clear();
      ASSERT_NE(Add(1, row.in), nullptr);
      ASSERT_NE(Add(2, row.out), nullptr);
      if (row.fill) row.fill(*this);
      // Version 15 carries a parameter text, which the operation ignores.
      Loaded l = Load(version, row.in, row.out, version > 14 ? R"({"note": "ignored"})" : "", {});
      ASSERT_TRUE(l.loaded) << l.executor->GetLastError()->GetName();
      const vorn::QelSwOperation &op = *l.executor->GetOperations().at(0);
      ASSERT_NE(dynamic_cast<const QelFmtConv *>(&op), nullptr);
      // Error messages begin with this name, so a refused row reads "FmtConv unsupported input
      // format" in version 11 and "to_float_3 unsupported input format" in version 15.
      const std::string name = version > 14 ? "to_float_3" : "FmtConv";
      EXPECT_EQ(op.GetName(), name);
      EXPECT_EQ(op.GetLayerName(), version > 14 ? "conv_layer" : "");
      const bool ok = l.executor->Execute(nullptr, table, offsets, nullptr, &logger);
      EXPECT_EQ(ok, row.ok) << l.executor->GetLastError()->GetName();
      if (!row.ok) {
        EXPECT_EQ(l.executor->GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
        EXPECT_EQ(l.executor->GetLastError()->GetName(), name + row.suffix);
      }
      // Holds for refused rows as well: each error path has to release whatever it had locked.
      for (auto &t : l.executor->GetTensors()) EXPECT_EQ(t.second->GetLockState(), 0u);
      const std::vector<std::string> m = Measurements();
      // The measurement is expected exactly once even when the conversion is refused, because
      // these refusals come after the tensors are locked.
      EXPECT_EQ(std::count(m.begin(), m.end(), "Fmt Conv algorithm"), 1);
      if (row.check) row.check(*this);
    }
  }
}

TEST_F(FmtConvTest, ParameterWordsAreRefusedButAVersion15TextIsNot) {
  const TensorPlan in = Packed({1, 1, 1, 4}, FixedFormat(8, false, 0));
  const TensorPlan out = Float({1, 1, 1, 4});
  for (uint32_t version = 11; version <= 15; ++version) {
    SCOPED_TRACE(version);
    Clear();
    ASSERT_NE(Add(1, in), nullptr);
    ASSERT_NE(Add(2, out), nullptr);
    // The single word 5 is stored in the record in all five versions; only the text depends on the
    // version.
    Loaded l = Load(version, in, out, version > 14 ? R"({"axis": 1})" : "", {5});
    ASSERT_TRUE(l.loaded);
    const bool ok = l.executor->Execute(nullptr, table, offsets, nullptr, &logger);
    EXPECT_EQ(ok, version > 14) << "a version-15 record's words are never read";
    if (version <= 14) {
      EXPECT_EQ(l.executor->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
      EXPECT_EQ(l.executor->GetLastError()->GetName(), "FmtConv takes no parameters.");
      EXPECT_TRUE(Measurements().empty()) << "nothing was locked";
    }
  }
}

// Raises the log threshold so that only warnings and worse are printed, which the test that counts
// captured lines relies on.
class FmtConvKernels : public FmtConvTest {
 protected:
  void SetUp() override { libvorn_log_treshold = LIBVORN_LOG_WARNING; }
  void TearDown() override { libvorn_log_treshold = saved_; }
  // The initialiser runs when the fixture is constructed, before SetUp changes the threshold, so
  // TearDown restores the value from before the test.
  int saved_ = libvorn_log_treshold;
};

TEST_F(FmtConvKernels, ValuesOfTheElementKernels) {
  struct Case {
    const char *name;
    QelDnnBufAttrsMemFormat format;
    std::vector<uint8_t> bytes;  // the input words, little-endian
    std::vector<float> want;
  };
  // For 16-bit words, bytes 00 01 are 256 and give 1 with exponent -8, while 00 FF is -256 signed
  // but 65280 unsigned, hence -1 or 255. Exponents 31 and -32 are the outermost ones accepted.
  // 2^31 does not fit a signed 32-bit integer, so a scale built by shifting an int would turn
  // negative, and 0x4000 x 2^-32 is 2^-18.
  const Case cases[] = {
      {"Q8A zero 128 scale 0.5", Q8AFormat(128, 0.5f), {130, 0, 255}, {1.0f, -64.0f, 63.5f}},
      {"signed Q8A bytes still read unsigned", Q8AFormat(0, 1.0f, true), {0xFF, 0x80},
       {255.0f, 128.0f}},
      {"signed 16-bit exp -8", FixedFormat(16, true, -8), {0x00, 0x01, 0x00, 0xFF},
       {1.0f, -1.0f}},
      {"unsigned 16-bit exp -8", FixedFormat(16, false, -8), {0x00, 0x01, 0x00, 0xFF},
       {1.0f, 255.0f}},
      {"unsigned 8-bit exp 2", FixedFormat(8, false, 2), {200}, {800.0f}},
      {"signed 8-bit exp 0", FixedFormat(8, true, 0), {0x80}, {-128.0f}},
      {"exp 31 stays positive", FixedFormat(8, false, 31), {1, 3}, {2147483648.0f, 6442450944.0f}},
      {"exp -32", FixedFormat(16, true, -32), {0x00, 0x40}, {ldexpf(1.0f, -18)}},
      {"exp -1 on negatives", FixedFormat(8, true, -1), {0xFF}, {-0.5f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // The count comes from the expected values, not from the bytes, as a 16-bit case has two bytes
    // per value.
    const unsigned n = static_cast<unsigned>(c.want.size());
    ASSERT_NE(Add(1, Packed({1, 1, 1, n}, c.format)), nullptr);
    ASSERT_NE(Add(2, Float({1, 1, 1, n})), nullptr);
    memcpy(Bytes(1), c.bytes.data(), c.bytes.size());
    auto op = MakeOp<QelFmtConv>({1}, {2});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // Exact comparison is right here, since all the scales are powers of two and the small
    // integers convert without rounding.
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(AsFloat(Bytes(2) + 4 * i), c.want[i]) << i;
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(FmtConvKernels, FlatWalkIgnoresPackingAndStrides) {
  // 3 channels in groups of 4 and rows padded to 12 bytes: input value i is
  // byte i of the buffer, lane and row padding included.
  ASSERT_NE(Add(1, Packed({1, 3, 2, 2}, FixedFormat(8, false, 0, 4), 12)), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 12})), nullptr);
  // One group of two rows at 12 bytes each makes 24 bytes. Numbering them from 1 makes each
  // expected float name the byte it was read from.
  for (unsigned i = 0; i < 24; ++i) Bytes(1)[i] = static_cast<uint8_t>(i + 1);
  auto op = MakeOp<QelFmtConv>({1}, {2});
  ASSERT_TRUE(Run(*op).ok);
  // The 12 values are all taken from the first row: byte 3 is its first unused lane and bytes 8 to
  // 11 are row padding, yet they count as values 4 and 9 to 12.
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(AsFloat(Bytes(2) + 4 * i), float(i + 1)) << i;
}

TEST_F(FmtConvKernels, TheOutputBoundsTheCountWithAWarning) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims;
    unsigned out_bytes;
    unsigned written;
    bool warned;
  };
  // The number written is the smaller of the 12 inputs and the whole floats that fit, so 40 bytes
  // take 10 and 50 bytes take 12 with 2 left over. Only dropped values cause a warning; spare
  // bytes or an empty input do not.
  const Case cases[] = {
      {"40 bytes take ten", {1, 3, 2, 2}, 40, 10, true},
      {"48 bytes take all", {1, 3, 2, 2}, 48, 12, false},
      {"50 bytes take all", {1, 3, 2, 2}, 50, 12, false},
      {"no values", {1, 0, 2, 2}, 48, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed(c.in_dims, FixedFormat(8, false, 0))), nullptr);
    // The shape has room for 13 floats, one more than the input can supply, and the size set next
    // is what limits the conversion.
    TensorPlan out = Float({1, 1, 1, 13});
    out.size = c.out_bytes;
    ASSERT_NE(Add(2, out), nullptr);
    for (unsigned i = 0; i < 12; ++i) Bytes(1)[i] = static_cast<uint8_t>(i + 1);
    auto op = MakeOp<QelFmtConv>({1}, {2});
    // The log goes to standard output, so capture has to begin before the run and end before the
    // assertions, which would otherwise print into it.
    testing::internal::CaptureStdout();
    const OpResult r = Run(*op);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(log.find("buffer overflow attempt") != std::string::npos, c.warned) << log;
    // One line in total means that the warning is given once per run and not once per dropped
    // value.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.warned ? 1 : 0) << log;
    for (unsigned i = 0; i < c.written; ++i) EXPECT_EQ(AsFloat(Bytes(2) + 4 * i), float(i + 1));
    // The range ends 16 bytes past the 52 bytes of 13 floats. For the 40-byte case it starts at
    // byte 40 and covers 28 bytes.
    EXPECT_TRUE(Untouched(Bytes(2) + 4 * c.written, 52 + 16 - 4 * c.written))
        << "nothing past the converted values";
  }
}

TEST_F(FmtConvKernels, RefusalsAfterLocking) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    QelRet code;
    std::string message;
    std::string place;  // the file the record names
  };
  // Twelve 8-bit values are announced but only 8 bytes exist. The Q8A plan below is short by a
  // single byte, which catches a bound that is off by one.
  TensorPlan short8 = Packed({1, 1, 1, 12}, FixedFormat(8, false, 0));
  short8.size = 8;
  TensorPlan shortq = Packed({1, 1, 1, 12}, Q8AFormat(0, 1));
  shortq.size = 11;
  // Three channels packed by 4 over 2 x 2 pixels need 16 bytes, so 8 cannot hold the result.
  TensorPlan small_out = Packed({1, 3, 2, 2}, FixedFormat(8, true, 0, 4));
  small_out.size = 8;
  const std::vector<unsigned> d = {1, 3, 2, 2};
  // The exponents lie one step outside the accepted range of -32 to 31. The two short inputs must
  // fail with FATAL_ERROR, and the mixed pairs must be refused before the converter gets to see
  // them.
  const Case cases[] = {
      {"exponent 32", Packed(d, FixedFormat(8, false, 32)), Float(d), QelRet::SW_LAYER_ERROR,
       "FmtConv unsupported input exponent: 32", "qel_fmtconv.cpp"},
      {"exponent -33", Packed(d, FixedFormat(16, true, -33)), Float(d), QelRet::SW_LAYER_ERROR,
       "FmtConv unsupported input exponent: -33", "qel_fmtconv.cpp"},
      {"32-bit words to float", Packed(d, FixedFormat(32, true, 0)), Float(d),
       QelRet::SW_LAYER_ERROR, "FmtConv unsupported input format", "qel_fmtconv.cpp"},
      {"fixed-point words past the input", short8, Float({1, 1, 1, 12}), QelRet::FATAL_ERROR,
       "copy_and_convert_fixed tries to access outside of allocated input buffer size.",
       "qel_fmtconv.cpp"},
      {"Q8A bytes past the input", shortq, Float({1, 1, 1, 12}), QelRet::FATAL_ERROR,
       "copy_and_convert_q8a tries to access outside of allocated input buffer size.",
       "qel_fmtconv.cpp"},
      {"the converter's own refusal", Float(d), small_out, QelRet::INVALID_ARGUMENT,
       "Output buffer too small", "qel_format_converter_imp.cpp"},
      // Mixed Q8A pairs: the converter would read or write Q8A bytes as floats.
      {"dense Q8A to fixed point", Packed(d, Q8AFormat(3, 2)), Packed(d, FixedFormat(8, true, 0, 4)),
       QelRet::SW_LAYER_ERROR,
       "FmtConv not supported conversion: \n"
       "IN format (bitdepth:8 planepack:1 exponent:0 is_signed:0 is_float:0 is_Q8A:1 "
       "Q8A_zero:3 Q8A_scale:2) \n"
       "OUT format (bitdepth:8 planepack:4 exponent:0 is_signed:1 is_float:0 is_Q8A:0 "
       "Q8A_zero:0 Q8A_scale:0)",
       "qel_fmtconv.cpp"},
      {"packed fixed point to dense Q8A", Packed(d, FixedFormat(8, false, -3, 4)),
       Packed(d, Q8AFormat(255, 0.1f)), QelRet::SW_LAYER_ERROR,
       "FmtConv not supported conversion: \n"
       "IN format (bitdepth:8 planepack:4 exponent:-3 is_signed:0 is_float:0 is_Q8A:0 "
       "Q8A_zero:0 Q8A_scale:0) \n"
       "OUT format (bitdepth:8 planepack:1 exponent:0 is_signed:0 is_float:0 is_Q8A:1 "
       "Q8A_zero:255 Q8A_scale:0.1)",
       "qel_fmtconv.cpp"},
      {"packed float to fixed point", Packed(d, FloatFormat(4)),
       Packed(d, FixedFormat(16, true, -7)), QelRet::SW_LAYER_ERROR,
       "FmtConv not supported conversion: \n"
       "IN format (bitdepth:32 planepack:4 exponent:0 is_signed:1 is_float:1 is_Q8A:0 "
       "Q8A_zero:0 Q8A_scale:0) \n"
       "OUT format (bitdepth:16 planepack:1 exponent:-7 is_signed:1 is_float:0 is_Q8A:0 "
       "Q8A_zero:0 Q8A_scale:0)",
       "qel_fmtconv.cpp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelFmtConv>({1}, {2});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // Only the start of the place is compared, so whatever follows the file name may change
    // freely.
    EXPECT_EQ(op->GetLastError()->GetPlace().find(c.place), 0u) << op->GetLastError()->GetPlace();
    EXPECT_TRUE(Untouched(Bytes(2), LayoutOf(c.out).Bytes())) << "the output is left as it was";
    const std::vector<std::string> m = Measurements();
    EXPECT_EQ(std::count(m.begin(), m.end(), "Fmt Conv algorithm"), 1);
  }
}

TEST_F(FmtConvTest, RefusalsBeforeLocking) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  // Wrong counts and parameter words are INVALID_ARGUMENT, unknown ids are SW_LAYER_ERROR. Ids 8
  // and 9 are not in the table, and the duplicate output 2 exists, so that case can fail only by
  // its count.
  const Case cases[] = {
      {"no tensors", {}, {}, {}, QelRet::INVALID_ARGUMENT,
       "FmtConv input or output buffer wrong size."},
      {"two outputs", {1}, {2, 2}, {}, QelRet::INVALID_ARGUMENT,
       "FmtConv input or output buffer wrong size."},
      {"a parameter word", {1}, {2}, {0}, QelRet::INVALID_ARGUMENT, "FmtConv takes no parameters."},
      {"missing input", {9}, {2}, {}, QelRet::SW_LAYER_ERROR, "FmtConv no input tensor with id: 9"},
      {"missing output", {1}, {8}, {}, QelRet::SW_LAYER_ERROR,
       "FmtConv no output tensor with id: 8"},
  };
  // The tensors are built once for all cases, because a refusal at this stage must leave them as
  // they were.
  ASSERT_NE(Add(1, Packed({1, 1, 1, 2}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 2})), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelFmtConv>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(Measurements().empty()) << "nothing locked or measured";
    EXPECT_TRUE(Untouched(Bytes(2), 8));
  }
}

TEST_F(FmtConvTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Packed({1, 1, 1, 2}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 2})), nullptr);
  auto op = MakeOp<QelFmtConv>({1}, {2});
  ExpectMeasuredOnlyWithALogger(*op, "Fmt Conv algorithm");
}

TEST_F(FmtConvTest, AFailedOutputLockUnlocksTheInput) {
  ASSERT_NE(Add(1, Packed({1, 1, 1, 2}, FixedFormat(8, true, 0))), nullptr);
  TensorPlan gone = Float({1, 1, 1, 2});
  gone.view = false;
  ASSERT_NE(Add(2, gone), nullptr);
  // Id 2 is still known but has no buffer behind it, so the run passes the lookup and fails at the
  // lock. That is why the message differs from the one for a missing output.
  table[2] = nullptr;
  auto op = MakeOp<QelFmtConv>({1}, {2});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 2");
}

}  // namespace
