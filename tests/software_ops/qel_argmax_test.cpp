// Argmax along each axis and over whole batch items against a reference
// written from its definition, the order of top-k results with ties and NaN,
// its parameter words, its refusals and the kernel's own checks.
#include "software_ops/qel_argmax.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelArgmax;

const float kNaN = NAN;

struct Mode {
  bool has_axis = true;
  unsigned axis = 0;
  unsigned top_k = 1;
  bool out_max_val = false;
};

/* Is a better than b among the results of one line: the larger value, NaN
   below every number; equal values (all NaN alike) by the later position. */
bool Before(float a, unsigned pa, float b, unsigned pb) {
  if (isnan(a) || isnan(b)) {
    if (isnan(a) && isnan(b)) return pa > pb;
    return isnan(b);
  }
  if (a != b) return a > b;
  return pa > pb;
}

/* The results of every line of an NCHW tensor, in line order, best first. */
std::vector<float> Reference(const std::vector<unsigned> &d, const Mode &m,
                             const std::vector<float> &x) {
  auto at = [&](const unsigned k[4]) { return ((k[0] * d[1] + k[1]) * d[2] + k[2]) * d[3] + k[3]; };
  std::vector<std::vector<float>> lines;
  unsigned k[4];
  if (!m.has_axis) {
    for (k[0] = 0; k[0] < d[0]; ++k[0]) {
      lines.emplace_back();
      for (k[1] = 0; k[1] < d[1]; ++k[1])
        for (k[2] = 0; k[2] < d[2]; ++k[2])
          for (k[3] = 0; k[3] < d[3]; ++k[3]) lines.back().push_back(x[at(k)]);
    }
  } else {
    // One line per position with the axis coordinate 0, last coordinate fastest.
    for (k[0] = 0; k[0] < d[0]; ++k[0])
      for (k[1] = 0; k[1] < d[1]; ++k[1])
        for (k[2] = 0; k[2] < d[2]; ++k[2])
          for (k[3] = 0; k[3] < d[3]; ++k[3]) {
            if (k[m.axis] != 0) continue;
            unsigned j[4] = {k[0], k[1], k[2], k[3]};
            lines.emplace_back();
            for (j[m.axis] = 0; j[m.axis] < d[m.axis]; ++j[m.axis])
              lines.back().push_back(x[at(j)]);
          }
  }
  std::vector<float> out;
  for (const std::vector<float> &line : lines) {
    std::vector<unsigned> picked;
    if (m.top_k == 1) {
      // The single best: a later value replaces it when not smaller.
      unsigned best = 0;
      for (unsigned i = 1; i < line.size(); ++i)
        if (line[i] >= line[best]) best = i;
      picked.push_back(best);
    } else {
      std::vector<bool> used(line.size(), false);
      for (unsigned r = 0; r < m.top_k; ++r) {
        int best = -1;
        for (unsigned i = 0; i < line.size(); ++i)
          if (!used[i] && (best < 0 || Before(line[i], i, line[best], best))) best = i;
        used[best] = true;
        picked.push_back(static_cast<unsigned>(best));
      }
    }
    for (unsigned p : picked) {
      if (!m.out_max_val || !m.has_axis) out.push_back(static_cast<float>(p));
      if (m.out_max_val) out.push_back(line[p]);
    }
  }
  return out;
}

/* Equal floats, any NaN equal to any NaN. */
::testing::AssertionResult SameFloats(const std::vector<float> &got,
                                      const std::vector<float> &want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " floats, want " << want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (!(got[i] == want[i] || (isnan(got[i]) && isnan(want[i]))))
      return ::testing::AssertionFailure()
             << "float " << i << " is " << got[i] << ", want " << want[i];
  return ::testing::AssertionSuccess();
}

/* Values with many ties; with nan_every, every such value is NaN instead. */
std::vector<float> Values(size_t count, unsigned nan_every = 0) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i)
    v[i] = nan_every && i % nan_every == 1 ? kNaN : static_cast<float>((i * 7) % 5) * 0.5f - 1.0f;
  return v;
}

Mode ModeOf(const std::vector<uint32_t> &words) {
  Mode m;
  if (words.size() > 0) m.axis = words[0];
  if (words.size() > 1) m.has_axis = words[1] == 1;
  if (words.size() > 2) m.top_k = words[2];
  if (words.size() > 3) m.out_max_val = words[3] == 1;
  return m;
}

class ArgmaxTest : public SwOpFixture {};

TEST_F(ArgmaxTest, ResultsOfEveryLineAgainstTheDefinition) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    unsigned nan_every = 0;
    QelDnnBufAttrsMemFormat in = FloatFormat(), out = FloatFormat();
  };
  const std::vector<unsigned> d = {2, 3, 4, 5};
  const Case cases[] = {
      {"no words: along batch, best only", {}},
      {"batch, top 2", {0, 1, 2}},
      {"channels", {1}},
      {"channels, top 3", {1, 1, 3}},
      {"channels, top 2 values", {1, 1, 2, 1}},
      {"height, top 3", {2, 1, 3}},
      {"height, all values", {2, 1, 4, 1}},
      {"width, all 5", {3, 1, 5}},
      {"width, best value", {3, 1, 1, 1}},
      {"whole batch items, best", {0, 0}},
      {"whole batch items, top 7", {0, 0, 7}},
      {"whole batch items, top 7 pairs", {0, 0, 7, 1}},
      {"axis word ignored without an axis", {3, 0, 2, 1}},
      {"width with NaN, all 5 values", {3, 1, 5, 1}, 3},
      {"whole batch items with NaN, top 60 pairs", {0, 0, 60, 1}, 4},
      {"channels with NaN, best only", {1}, 3},
      {"8-bit input, 16-bit output, top 2 values",
       {1, 1, 2, 1},
       0,
       FixedFormat(8, true, -3, 4),
       FixedFormat(16, true, -3)},
      {"8-bit input, 16-bit output, top 3 pairs",
       {0, 0, 3, 1},
       0,
       FixedFormat(8, true, -3),
       FixedFormat(16, true, -3, 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const Mode m = ModeOf(c.words);
    ASSERT_NE(Add(1, Packed(d, c.in)), nullptr);
    Fill(1, Values(2 * 3 * 4 * 5, c.nan_every));
    const std::vector<float> want = Reference(d, m, Read(1));
    ASSERT_NE(Add(2, Packed({1, 1, 1, static_cast<unsigned>(want.size())}, c.out)), nullptr);
    auto op = MakeOp<QelArgmax>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_TRUE(SameFloats(Read(2), want));
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(ArgmaxTest, SmallCasesTiesAndNaN) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<float> in;
    std::vector<uint32_t> words;
    std::vector<float> want;
  };
  const float inf = INFINITY;
  const Case cases[] = {
      {"axis 0 of one batch item: position 0 each", {1, 3, 1, 1}, {1, 5, 5}, {}, {0, 0, 0}},
      {"a tie goes to the later position", {1, 3, 1, 1}, {1, 5, 5}, {1}, {2}},
      {"top 2: equal values, later first", {1, 3, 1, 1}, {1, 5, 5}, {1, 1, 2}, {2, 1}},
      {"the value only", {1, 3, 1, 1}, {1, 5, 5}, {1, 1, 1, 1}, {5}},
      {"no axis: position and value", {1, 2, 1, 2}, {3, 9, 4, 1}, {0, 0, 1, 1}, {1, 9}},
      {"one line per batch item", {2, 3, 1, 1}, {1, 7, 3, 9, 2, 9}, {1}, {1, 2}},
      {"top k: NaN below every number",
       {1, 5, 1, 1},
       {kNaN, 1, kNaN, 3, 3},
       {1, 1, 5},
       {4, 3, 1, 2, 0}},
      {"top k values: NaN last",
       {1, 5, 1, 1},
       {kNaN, 1, kNaN, 3, 3},
       {1, 1, 5, 1},
       {3, 3, 1, kNaN, kNaN}},
      {"top k: infinities and NaN", {1, 3, 1, 1}, {-inf, kNaN, inf}, {1, 1, 3}, {2, 0, 1}},
      {"top k: signed zeros are equal", {1, 2, 1, 1}, {0.0f, -0.0f}, {1, 1, 2}, {1, 0}},
      {"best only: a NaN first value stays best", {1, 5, 1, 1}, {kNaN, 1, kNaN, 3, 3}, {1}, {0}},
      {"best only: a later NaN never wins", {1, 5, 1, 1}, {1, kNaN, 3, kNaN, 3}, {1, 1, 1, 1}, {3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    ASSERT_NE(Add(2, Float({1, 1, 1, static_cast<unsigned>(c.want.size())})), nullptr);
    Fill(1, c.in);
    auto op = MakeOp<QelArgmax>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_TRUE(SameFloats(Read(2), c.want));
    EXPECT_TRUE(SameFloats(Reference(c.dims, ModeOf(c.words), c.in), c.want))
        << "the reference agrees";
  }
}

TEST_F(ArgmaxTest, TopZeroWritesNothing) {
  ASSERT_NE(Add(1, Float({1, 3, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 1})), nullptr);
  Fill(1, {1, 2, 3});
  auto op = MakeOp<QelArgmax>({1}, {2}, {1, 1, 0});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 4), std::vector<uint8_t>(4, kSentinel));
}

TEST_F(ArgmaxTest, AnEmptyInputWithALongAxisWritesNothing) {
  // No lines, but a model's word for the axis length: nothing may be sized
  // by it.
  ASSERT_NE(Add(1, Float({0, 1000000, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 1})), nullptr);
  auto op = MakeOp<QelArgmax>({1}, {2}, {1, 1, 2});
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 4), std::vector<uint8_t>(4, kSentinel));
}

TEST_F(ArgmaxTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"no tensors",
       {},
       {},
       {},
       QelRet::INVALID_ARGUMENT,
       "Argmax input or output buffer wrong size."},
      {"two outputs",
       {1},
       {2, 2},
       {},
       QelRet::INVALID_ARGUMENT,
       "Argmax input or output buffer wrong size."},
      {"missing input", {7}, {2}, {}, QelRet::SW_LAYER_ERROR, "Argmax no input tensor with id: 7"},
      {"missing output",
       {1},
       {8},
       {},
       QelRet::SW_LAYER_ERROR,
       "Argmax no output tensor with id: 8"},
      {"five words",
       {1},
       {2},
       {1, 1, 1, 0, 0},
       QelRet::INVALID_ARGUMENT,
       "Argmax too many operation parameters."},
      {"axis 4",
       {1},
       {2},
       {4},
       QelRet::INVALID_ARGUMENT,
       "Argmax operation param argmax axis too big: 4"},
      {"axis 4 also without an axis",
       {1},
       {2},
       {4, 0},
       QelRet::INVALID_ARGUMENT,
       "Argmax operation param argmax axis too big: 4"},
      {"axis as an unsigned word",
       {1},
       {2},
       {0xFFFFFFFF},
       QelRet::INVALID_ARGUMENT,
       "Argmax operation param argmax axis too big: 4294967295"},
      {"three dimensions",
       {3},
       {2},
       {},
       QelRet::OPERATION_FAILED,
       "Argmax input tensor attrs should have 4 dimensions, not 3"},
      {"top 4 of 3 channels",
       {1},
       {2},
       {1, 1, 4},
       QelRet::INVALID_ARGUMENT,
       "Argmax top_k must be less than or equal to the dimension of the axis."},
      {"top 2 along batch of 1",
       {1},
       {2},
       {0, 1, 2},
       QelRet::INVALID_ARGUMENT,
       "Argmax top_k must be less than or equal to the dimension of the axis."},
      {"top 4 of 3 flattened",
       {1},
       {2},
       {0, 0, 4},
       QelRet::INVALID_ARGUMENT,
       "Argmax top_k must be less than or equal to the flattened tensor (CxHxW)."},
  };
  ASSERT_NE(Add(1, Packed({1, 3, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 8})), nullptr);
  ASSERT_NE(Add(3, Float({3, 1, 1})), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelArgmax>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
  }
  EXPECT_TRUE(Measurements().empty());
}

// The top_k test reads the dimensions the kernel walks (named), not the
// stored positions: for NHWC [1, H=2, W=1, C=3] the positional test would
// refuse top 3 of the 3 channels and let top 2 of the 1 column reach the
// kernel.
TEST_F(ArgmaxTest, TopKCheckedAgainstTheWalkedDimensionOfNhwc) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    bool ok;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"top 3 of the channels", {1, 1, 3}, true, {2, 1, 0, 2, 1, 0}},
      {"top 2 of the rows", {2, 1, 2}, true, {1, 0, 1, 0, 1, 0}},
      {"top 2 of the single column", {3, 1, 2}, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    TensorPlan in = Float({1, 2, 1, 3});
    in.order = vorn::QelDnnBufAttrs::ORDER_NHWC;
    ASSERT_NE(Add(1, in), nullptr);
    ASSERT_NE(Add(2, Float({1, 1, 1, 6})), nullptr);
    Fill(1, {0, 1, 2, 3, 4, 5});
    auto op = MakeOp<QelArgmax>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    ASSERT_EQ(r.ok, c.ok) << r;
    if (c.ok) {
      EXPECT_EQ(Read(2), c.want);
    } else {
      EXPECT_EQ(r.message, "Argmax top_k must be less than or equal to the dimension of the axis.");
    }
  }
}

TEST_F(ArgmaxTest, KernelSizeFailuresWriteNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    unsigned out_count, claimed_channels;
    std::string message;
  };
  const Case cases[] = {
      {"output one float short",
       {1, 1, 2},
       1,
       0,
       "Argmax_v1 output buffer too small, expected: 2, received space for: 1 elements."},
      {"pairs need twice the floats",
       {0, 0, 2, 1},
       3,
       0,
       "Argmax_v1 output buffer too small, expected: 4, received space for: 3 elements."},
      {"description claims more than the input holds",
       {},
       8,
       8,
       "Argmax_v1 input buffer too small."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
    ASSERT_NE(Add(2, Float({1, 1, 1, c.out_count})), nullptr);
    if (c.claimed_channels) {
      // Same stored bytes, but the description claims more channels.
      auto attrs = tensors[1]->GetAttrs()->clone();
      attrs->set_channels(c.claimed_channels);
      tensors[1]->Init(std::move(attrs), nullptr, 0);
    }
    auto op = MakeOp<QelArgmax>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::INVALID_ARGUMENT);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_argmax.cpp:Argmax_v1:"), 0u)
        << "the kernel's place became the file";
    const std::vector<uint8_t> bytes(Bytes(2), Bytes(2) + 4 * c.out_count);
    EXPECT_EQ(bytes, std::vector<uint8_t>(4 * c.out_count, kSentinel)) << "nothing written";
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Argmax algorithm"), 1);
  }
}

// Cases only a direct call of the kernel reaches; the fields come from an
// earlier run's words.
TEST_F(ArgmaxTest, KernelCalledDirectly) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    std::vector<unsigned> dims;
    unsigned in_count, out_count;
    bool null_input;
    bool ok;
    std::vector<float> want;
    std::string message;
  };
  const Case cases[] = {
      {"empty lines read nothing and write zeros",
       {0, 1, 1, 1},
       {0, 2, 1, 1},
       0,
       2,
       false,
       true,
       {0, 0},
       ""},
      {"empty lines as pairs", {0, 0, 1, 1}, {2, 0, 1, 1}, 0, 4, false, true, {0, 0, 0, 0}, ""},
      {"top 2 of a line of 1",
       {1, 1, 2},
       {1, 1, 1, 1},
       1,
       2,
       false,
       false,
       {},
       "Argmax_v1 top_k bigger than the line length."},
      {"no input",
       {1},
       {1, 1, 1, 1},
       1,
       1,
       true,
       false,
       {},
       "Argmax_v1 input or output buffer is null."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 3, 1, 1})), nullptr);
    ASSERT_NE(Add(2, Float({1, 1, 1, 6})), nullptr);
    auto op = MakeOp<QelArgmax>({1}, {2}, c.words);
    ASSERT_TRUE(Run(*op).ok);
    vorn::QelDnnBufAttrsImp attrs;
    attrs.set_dimensions(c.dims.data());
    std::vector<float> in(4, 99.0f), out(c.out_count, 7.0f);
    const bool ok = op->Argmax_v1(attrs, c.null_input ? nullptr : in.data(), c.in_count, out.data(),
                                  c.out_count);
    ASSERT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(op->GetLastError()->GetName(), c.message);
      EXPECT_EQ(op->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
      EXPECT_EQ(out, std::vector<float>(c.out_count, 7.0f));
    }
  }
}

TEST_F(ArgmaxTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 1})), nullptr);
  auto op = MakeOp<QelArgmax>({1}, {2}, {1});
  ASSERT_TRUE(Run(*op, false).ok);
  EXPECT_TRUE(Measurements().empty());
  ASSERT_TRUE(Run(*op).ok);
  const std::vector<std::string> names = Measurements();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Argmax algorithm"), 1);
}

}  // namespace
