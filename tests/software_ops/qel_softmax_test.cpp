// Softmax along each axis against a reference written from its definition,
// its parameter words and text, its refusals, and the frame's behaviour
// shared by every built-in operation (look-ups, locks, measurement, the
// error copy).
#include "software_ops/qel_softmax.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSoftmax;

/* Softmax of every line along axis of an NCHW tensor: exponentials of the
   values less the line's maximum, times the reciprocal of their sum. */
std::vector<float> Reference(const std::vector<unsigned> &d, unsigned axis,
                             const std::vector<float> &x) {
  std::vector<float> y(x.size());
  const unsigned dims[4] = {d[0], d[1], d[2], d[3]};
  auto at = [&](unsigned n, unsigned c, unsigned h, unsigned w) {
    return ((n * dims[1] + c) * dims[2] + h) * dims[3] + w;
  };
  unsigned idx[4];
  for (idx[0] = 0; idx[0] < dims[0]; ++idx[0])
    for (idx[1] = 0; idx[1] < dims[1]; ++idx[1])
      for (idx[2] = 0; idx[2] < dims[2]; ++idx[2])
        for (idx[3] = 0; idx[3] < dims[3]; ++idx[3]) {
          if (idx[axis] != 0) continue;  // one line per start
          unsigned k[4] = {idx[0], idx[1], idx[2], idx[3]};
          float m = x[at(k[0], k[1], k[2], k[3])];
          for (k[axis] = 1; k[axis] < dims[axis]; ++k[axis])
            if (m < x[at(k[0], k[1], k[2], k[3])]) m = x[at(k[0], k[1], k[2], k[3])];
          float sum = 0;
          for (k[axis] = 0; k[axis] < dims[axis]; ++k[axis]) {
            const unsigned i = at(k[0], k[1], k[2], k[3]);
            y[i] = expf(x[i] - m);
            sum = sum + y[i];
          }
          const float r = 1.0f / sum;
          for (k[axis] = 0; k[axis] < dims[axis]; ++k[axis]) y[at(k[0], k[1], k[2], k[3])] *= r;
        }
  return y;
}

std::vector<float> Values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 7) % 11) * 0.375f - 1.5f;
  return v;
}

/* Values over a range wide enough that a line normalised with another
   line's maximum would overflow or vanish. */
std::vector<float> WideValues(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 37) % 101) * 1.25f - 62.5f;
  return v;
}

/* The float whose four bytes are the fixture's sentinel: a value never
   written. */
float Unwritten() {
  float f;
  memset(&f, kSentinel, sizeof f);
  return f;
}

class SoftmaxTest : public SwOpFixture {};

TEST_F(SoftmaxTest, NormalisesEveryLineAlongTheAxis) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    unsigned axis;
    TensorPlan in, out;
  };
  const std::vector<unsigned> d = {2, 3, 4, 5};
  const Case cases[] = {
      {"default axis is channels", {}, 1, Float(d), Float(d)},
      {"batch", {0}, 0, Float(d), Float(d)},
      {"channels", {1}, 1, Float(d), Float(d)},
      {"height", {2}, 2, Float(d), Float(d)},
      {"width", {3}, 3, Float(d), Float(d)},
      {"8-bit input and 16-bit output through the tensors", {1}, 1,
       Packed(d, FixedFormat(8, true, -3, 4)), Packed(d, FixedFormat(16, true, -14))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed-point output is stored with 14 fraction bits.
    RunAndCompareOneToOne<QelSoftmax>(
        c.in, c.out, Values(2 * 3 * 4 * 5), c.words,
        [&](const std::vector<float> &x) { return Reference(d, c.axis, x); }, 1.0 / 16384);
  }
}

TEST_F(SoftmaxTest, SmallCasesOfTheDefinition) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<uint32_t> words;
    std::vector<float> in, want;
  };
  const Case cases[] = {
      {"two zeros over channels", {1, 2, 1, 1}, {}, {0, 0}, {0.5f, 0.5f}},
      {"batch of one gives ones", {1, 2, 1, 2}, {0}, {3, -1, 7, 0}, {1, 1, 1, 1}},
      {"height columns of each channel apart", {1, 2, 3, 2}, {2},
       {0, 1, 0, 1, 0, 1, 5, 5, 5, 5, 5, 5},
       {1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f, 1 / 3.f,
        1 / 3.f, 1 / 3.f}},
      {"empty batch writes nothing", {0, 2, 1, 1}, {1}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = RunOnFloats<QelSoftmax>(c.dims, c.words, c.in);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

TEST_F(SoftmaxTest, InPlaceOnOneBuffer) {
  ASSERT_NE(Add(1, Float({1, 3, 1, 2})), nullptr);
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  Fill(1, x);
  auto op = MakeOp<QelSoftmax>({1}, {1});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(Read(1), Reference({1, 3, 1, 2}, 1, x));
}

TEST_F(SoftmaxTest, ParameterText) {
  struct Case {
    const char *name;
    const char *text;
    bool ok;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"axis as a string", R"({"axis": "3"})", true, {3}},
      {"axis as a number", R"({"axis": 2})", true, {2}},
      {"not a number reads as 0", R"({"axis": "x"})", true, {0}},
      {"negative kept as its word", R"({"axis": -1})", true, {0xFFFFFFFF}},
      {"no axis", R"({"other": 1})", true, {}},
      {"two keys", R"({"axis": 1, "other": 2})", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QelSoftmax op;
    EXPECT_EQ(op.AddParamsTxt(c.text), c.ok);
    EXPECT_EQ(op.GetParams(), c.words);
    if (!c.ok) {
      EXPECT_EQ(op.GetLastError()->GetName(), "Softmax too many operation parameters.");
    }
  }
}

TEST_F(SoftmaxTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"no tensors", {}, {}, {}, QelRet::INVALID_ARGUMENT,
       "Softmax input or output buffer wrong size."},
      {"two inputs", {1, 1}, {2}, {}, QelRet::INVALID_ARGUMENT,
       "Softmax input or output buffer wrong size."},
      {"missing input", {7}, {2}, {}, QelRet::SW_LAYER_ERROR, "Softmax no input tensor with id: 7"},
      {"missing output", {1}, {8}, {}, QelRet::SW_LAYER_ERROR,
       "Softmax no output tensor with id: 8"},
      {"two words", {1}, {2}, {1, 1}, QelRet::INVALID_ARGUMENT,
       "Softmax too many operation parameters."},
      {"axis 4", {1}, {2}, {4}, QelRet::INVALID_ARGUMENT,
       "Softmax operation param softmax axis too big: 4"},
      {"axis as an unsigned word", {1}, {2}, {0xFFFFFFFF}, QelRet::INVALID_ARGUMENT,
       "Softmax operation param softmax axis too big: 4294967295"},
  };
  ASSERT_NE(Add(1, Packed({1, 2, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  tensors[3] = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelSoftmax>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
  }
  auto op = MakeOp<QelSoftmax>({3}, {2});
  EXPECT_EQ(Run(*op).message, "Softmax no input tensor with id: 3") << "an entry without a tensor";
}

TEST_F(SoftmaxTest, KernelFailuresKeepTheirMessageAndUnlock) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"counts differ", Float({1, 2, 1, 2}), Float({1, 2, 1, 1}), QelRet::INVALID_ARGUMENT,
       "Softmax_v1 wrong size of buffers."},
      {"shape past the buffers", Float({1, 4, 1, 1}), Float({1, 4, 1, 1}), QelRet::FATAL_ERROR,
       "Softmax_v1 tries to access outside of allocated output buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    if (c.code == QelRet::FATAL_ERROR) {
      // Same counts, but the description claims more channels than stored.
      auto attrs = tensors[1]->GetAttrs()->clone();
      attrs->set_channels(8);
      tensors[1]->Init(std::move(attrs), nullptr, 0);
    }
    auto op = MakeOp<QelSoftmax>({1}, {2});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_softmax.cpp"), 0u)
        << "the kernel's place became the file";
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Softmax algorithm"), 1)
        << "measured although it failed";
  }
}

TEST_F(SoftmaxTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  auto op = MakeOp<QelSoftmax>({1}, {2});
  ExpectMeasuredOnlyWithALogger(*op, "Softmax algorithm");
}

TEST_F(SoftmaxTest, AFailedOutputLockUnlocksTheInput) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  TensorPlan gone = Float({1, 2, 1, 1});
  gone.view = false;
  ASSERT_NE(Add(2, gone), nullptr);
  table[2] = nullptr;
  auto op = MakeOp<QelSoftmax>({1}, {2});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 2");
}

// More lines per block than one tile holds, with a last tile of fewer
// lines: every line as the reference computes it, bit for bit.
TEST_F(SoftmaxTest, LinesWithoutValuesSucceedWritingNothing) {
  // Fuzzer find: 2^30 - 1 lines of no values (the tensors' float size is 0,
  // so they are accepted) were walked one by one, for seconds. An input of
  // this kind in tests/fuzz/sw_ops_regressions guards the time under the
  // fuzzer's per-input timeout; here, the result.
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    unsigned axis;
  };
  const Case cases[] = {
      {"along channels, none of them", {0x3FFFFFFF, 0, 1, 1}, 1},
      {"along the width, none of it", {0x3FFFFFFF, 1, 1, 0}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    ASSERT_NE(Add(2, Float(c.dims)), nullptr);
    auto op = MakeOp<QelSoftmax>({1}, {2}, {c.axis});
    const OpResult r = Run(*op);
    EXPECT_TRUE(r.ok) << r;
    EXPECT_TRUE(AllSentinel(Bytes(2), 16));
  }
}

TEST_F(SoftmaxTest, BlocksOfMoreLinesThanATileEndWithARaggedTile) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    unsigned axis;
    bool in_place;
  };
  const Case cases[] = {
      {"batch: 130 lines, tiles of 64, 64 and 2", {3, 2, 5, 13}, 0, false},
      {"channels: 71 lines per block, tiles of 64 and 7", {2, 3, 1, 71}, 1, false},
      {"height: 67 lines per channel, tiles of 64 and 3", {2, 2, 3, 67}, 2, false},
      {"channels in place: 100 lines, tiles of 64 and 36", {1, 3, 10, 10}, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    if (!c.in_place) {
      ASSERT_NE(Add(2, Float(c.dims)), nullptr);
    }
    const std::vector<float> x = WideValues(size_t{c.dims[0]} * c.dims[1] * c.dims[2] * c.dims[3]);
    Fill(1, x);
    const uint32_t out_id = c.in_place ? 1 : 2;
    auto op = MakeOp<QelSoftmax>({1}, {out_id}, {c.axis});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(out_id), Reference(c.dims, c.axis, x));
    EXPECT_TRUE(PaddingUntouched(out_id));
  }
}

// The lock holds 340 of the description's 400 values. Block 0 (values 0 to
// 199) fits; in block 1 line l reads values 200 + l and 300 + l, so lines 0
// to 39 fit and the first tile (lines 0 to 63) does not. It is done line by
// line: lines 0 to 39 are written, line 40 fails, and nothing after it is
// touched.
TEST_F(SoftmaxTest, ATilePastTheLockIsDoneLineByLineUpToTheFirstLineThatDoesNotFit) {
  const std::vector<unsigned> dims = {2, 2, 1, 100};
  TensorPlan in = Float(dims), out = Float(dims);
  in.size = out.size = 340 * 4;
  ASSERT_NE(Add(1, in), nullptr);
  ASSERT_NE(Add(2, out), nullptr);
  const std::vector<float> x = WideValues(400);
  Fill(1, x);
  auto op = MakeOp<QelSoftmax>({1}, {2}, {1});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
  EXPECT_EQ(r.message, "Softmax_v1 tries to access outside of allocated output buffer size.");
  const std::vector<float> full = Reference(dims, 1, x);
  std::vector<float> want(400, Unwritten());
  for (size_t i = 0; i < 200; ++i) want[i] = full[i];
  for (size_t l = 0; l < 40; ++l) {
    want[200 + l] = full[200 + l];
    want[300 + l] = full[300 + l];
  }
  EXPECT_EQ(Read(2), want);
}

// A NaN makes its own line NaN wherever it stands (as the first value it
// is the maximum, later it never replaces it, but its exponential spoils
// the sum either way); the other lines of its tile are as without it.
TEST_F(SoftmaxTest, ANaNSpoilsOnlyTheLineThatHoldsIt) {
  const std::vector<unsigned> dims = {1, 3, 1, 70};  // 70 lines of 3: a tile of 64, then 6
  ASSERT_NE(Add(1, Float(dims)), nullptr);
  ASSERT_NE(Add(2, Float(dims)), nullptr);
  std::vector<float> x = WideValues(210);
  const size_t first = 5, middle = 20, last = 66;  // line l holds values l, 70 + l, 140 + l
  x[first] = NAN;
  x[70 + middle] = NAN;
  x[140 + last] = NAN;
  Fill(1, x);
  auto op = MakeOp<QelSoftmax>({1}, {2});
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  const std::vector<float> got = Read(2), want = Reference(dims, 1, x);
  for (size_t l = 0; l < 70; ++l) {
    const bool spoiled = l == first || l == middle || l == last;
    for (size_t k = 0; k < 3; ++k) {
      const size_t i = l + 70 * k;
      if (spoiled) {
        EXPECT_TRUE(isnan(got[i])) << "line " << l << " value " << k << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], want[i]) << "line " << l << " value " << k;
      }
    }
  }
}

}  // namespace
