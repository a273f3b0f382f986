// L2 normalisation per batch item and per channel against a reference
// written from its definition, its scale words, repeated runs, its
// refusals and its bound test.
#include "software_ops/qel_l2norm.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelL2Norm;

// The parameters as Reference takes them, already decoded from an op's words. With channel_shared
// only scale[0] is read; without it scale needs an entry for every channel, as nothing here fills
// in missing ones.
struct Params {
  bool across_spatial = true, channel_shared = true;
  std::vector<float> scale;  // one value, or one per channel
};

/* The definition: per item (or per channel of it) the sum of squares by
   fused multiply-add in order, its square root, each value divided by it
   (a zero norm copies the values), then the scale on the values written. */
std::vector<float> Reference(const std::vector<unsigned> &d, const Params &p,
                             const std::vector<float> &x, bool fused = true) {
  std::vector<float> y(x.size());
  // For {2, 3, 2, 5} a plane is 10 values and an item 30, so a group is 30 values across the item
  // or 10 for one channel.
  const size_t C = d[1], plane = size_t{d[2]} * d[3], item = C * plane;
  const size_t group = p.across_spatial ? item : plane;
  for (size_t n = 0; n < d[0]; ++n) {
    // A group of 0 values cannot make this loop endless: the item is then 0 as well, and the
    // condition fails at once.
    for (size_t g = n * item; g < (n + 1) * item; g += group) {
      float sum = 0;
      for (size_t i = g; i < g + group; ++i) {
        // fmaf rounds once, after the addition. The other branch rounds the square and then the
        // sum, which may differ in the last bit.
        if (fused) {
          sum = fmaf(x[i], x[i], sum);
        } else {
          const float sq = x[i] * x[i];
          sum = sum + sq;
        }
      }
      const float norm = sqrtf(sum);
      // Testing for 0 avoids 0 / 0, which would turn a group of zeros into NaN.
      for (size_t i = g; i < g + group; ++i) y[i] = norm != 0 ? x[i] / norm : x[i];
    }
    // Runs after all groups of the item are normalised, so the scale acts on y and has no part in
    // the norms. The channel loop is the same whichever grouping was used above.
    for (size_t c = 0; c < C; ++c) {
      const float s = p.channel_shared ? p.scale[0] : p.scale[c];
      if (s == 1) continue;
      // Channel c of item n starts at n * item + c * plane: with planes of 10 and items of 30,
      // item 1's channel 2 is values 50 to 59.
      for (size_t i = n * item + c * plane; i < n * item + (c + 1) * plane; ++i) y[i] = y[i] * s;
    }
  }
  return y;
}

// Steps through 13 values from -1.7 to 1.9 in a mixed order: -1.7, -0.2, 1.3 and so on. Both signs
// occur and none is zero, so no norm of a non-empty group vanishes.
std::vector<float> Values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 5) % 13) * 0.3f - 1.7f;
  return v;
}

class L2NormTest : public SwOpFixture {};

TEST_F(L2NormTest, NormalisesAndScalesAsTheWordsSay) {
  struct Case {
    const char *name;
    // The first word chooses norms across the item, the second a shared scale, and the rest are
    // scale values stored as float bits by Word. Words left out take defaults: true, true and a
    // scale of 1.
    std::vector<uint32_t> words;
    Params p;
    // Mostly plain floats. The last case puts packed fixed-point tensors on both sides, where the
    // op still has to compute on float values.
    TensorPlan in, out;
  };
  const std::vector<unsigned> d = {2, 3, 2, 5};
  const Case cases[] = {
      {"no words: each item, no scaling", {}, {true, true, {1}}, Float(d), Float(d)},
      {"per channel", {0}, {false, true, {1}}, Float(d), Float(d)},
      {"one scale repeated per channel", {1, 0, Word(2)}, {true, false, {2, 2, 2}}, Float(d),
       Float(d)},
      {"per channel scale defaults to 1", {1, 0}, {true, false, {1, 1, 1}}, Float(d), Float(d)},
      {"per channel norms and scales", {0, 0, Word(0.5f), Word(1), Word(-3)},
       {false, false, {0.5f, 1, -3}}, Float(d), Float(d)},
      {"shared scale uses the first value", {1, 1, Word(1.5f), Word(4)}, {true, true, {1.5f}},
       Float(d), Float(d)},
      {"per channel norms, shared scale", {0, 1, Word(0.25f)}, {false, true, {0.25f}}, Float(d),
       Float(d)},
      {"any word but 1 is false", {2, 7}, {false, false, {1, 1, 1}}, Float(d), Float(d)},
      {"8-bit input and 16-bit output through the tensors", {0, 0, Word(2), Word(1), Word(0.5f)},
       {false, false, {2, 1, 0.5f}}, Packed(d, FixedFormat(8, true, -3, 4)),
       Packed(d, FixedFormat(16, true, -12))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed-point output keeps 12 fraction bits.
    RunAndCompareOneToOne<QelL2Norm>(
        c.in, c.out, Values(2 * 3 * 2 * 5), c.words,
        [&](const std::vector<float> &x) { return Reference(d, c.p, x); }, 1.0 / 4096);
  }
}

TEST_F(L2NormTest, SmallCasesOfTheDefinition) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<uint32_t> words;
    std::vector<float> in, want;
  };
  // 1e-60 lies far below the smallest float above zero, about 1.4e-45, so it rounds to 0 although
  // the value itself does not.
  const float tiny = 1e-30f;  // its square underflows: the norm is 0
  // For 3 and 4 the sum is 25 and the norm 5, giving 0.6 and 0.8. In the third case the second
  // channel 0, 5 becomes 0, 1 and is then scaled to 0, 3, while the first skips the division but
  // is still scaled by 2.
  const Case cases[] = {
      {"3 and 4", {1, 1, 1, 2}, {}, {3, 4}, {0.6f, 0.8f}},
      {"a zero item is copied", {2, 1, 1, 2}, {}, {0, 0, 3, 4}, {0, 0, 0.6f, 0.8f}},
      {"a zero norm copies, then scales", {1, 2, 1, 2}, {0, 0, Word(2), Word(3)},
       {tiny, -tiny, 0, 5}, {2 * tiny, -2 * tiny, 0, 3}},
      {"empty batch writes nothing", {0, 2, 1, 1}, {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An exact comparison: the expected values are the floats nearest to the results, with no
    // tolerance.
    EXPECT_EQ(RunOnFloats<QelL2Norm>(c.dims, c.words, c.in), c.want);
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(L2NormTest, SumsSquaresByFusedMultiplyAdd) {
  // 0.1, 0.2, 0.3: the fused and the separately rounded sums differ.
  const std::vector<float> x = {0.1f, 0.1f * 2, 0.1f * 3};
  const std::vector<unsigned> d = {1, 1, 1, 3};
  const Params p{true, true, {1}};
  // If both ways of summing gave the same result for these values, the check at the end would pass
  // for either and prove nothing.
  ASSERT_NE(Reference(d, p, x, true), Reference(d, p, x, false)) << "the case tells them apart";
  ASSERT_NE(Add(1, Float(d)), nullptr);
  ASSERT_NE(Add(2, Float(d)), nullptr);
  Fill(1, x);
  auto op = MakeOp<QelL2Norm>({1}, {2});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(Read(2), Reference(d, p, x, true));
}

TEST_F(L2NormTest, FastSumOfSquaresGivesThePlainBits) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    std::vector<float> x;
  };
  // 301 and 97 are odd, so a loop taking values in blocks of 4 or 8 has a tail left over. 64
  // divides evenly and leaves none.
  std::vector<float> wide(301), tiny(64), mixed(97);
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = (static_cast<float>((i * 37) % 101) - 50.0f) * 0.0137f * static_cast<float>(i % 7 + 1);
  // The squares run from 1e-42 to about 4e-39, all subnormal, while their sum of about 9e-38 is a
  // normal float. The running sum therefore crosses the border on the way.
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = 1e-21f * static_cast<float>(i + 1);
  // Odd places hold large values, the first 5e17, and even places hold values below 0.1. The
  // squares add up to roughly 4e35, still finite, so this case tests rounding and not overflow.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 2 ? 1e18f / (i + 1) : 1e-3f * i;
  // In the overflow case one square alone, 9e38, is past the largest float of about 3.4e38.
  const Case cases[] = {
      {"empty", {}},
      {"one value", {-3}},
      {"fused and separate sums differ", {0.1f, 0.1f * 2, 0.1f * 3}},
      {"many values, ragged length", wide},
      {"squares near the subnormal range", tiny},
      {"magnitudes far apart", mixed},
      {"overflow to infinity", {3e19f, 3e19f, 1}},
      {"infinity and NaN", {1, inf, 2, std::numeric_limits<float>::quiet_NaN()}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const float plain = QelL2Norm::SumSquares(c.x.data(), c.x.size());
    const float fast = QelL2Norm::SumSquaresFast(c.x.data(), c.x.size());
    // Compares bits because a NaN is never equal to itself, so EXPECT_EQ on the floats would fail
    // for the last case even when both sums agree.
    EXPECT_EQ(memcmp(&plain, &fast, sizeof plain), 0) << plain << " " << fast;
    float want = 0;
    // The plain sum is held to this loop and the fast one to the plain sum, so both are tied to
    // the definition.
    for (float v : c.x) want = fmaf(v, v, want);
    EXPECT_EQ(memcmp(&plain, &want, sizeof want), 0) << "the definition";
  }
}

TEST_F(L2NormTest, EveryRunRebuildsTheScale) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    Params p;
  };
  const Case cases[] = {
      {"per channel, default scale", {0, 0}, {false, false, {1, 1, 1}}},
      {"per channel, one value repeated", {1, 0, Word(3)}, {true, false, {3, 3, 3}}},
      {"per channel, all values", {0, 0, Word(2), Word(4), Word(8)}, {false, false, {2, 4, 8}}},
      {"shared", {1, 1, Word(5)}, {true, true, {5}}},
  };
  const std::vector<unsigned> d = {1, 3, 2, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids 1 and 2, so the tensors of the case before have to go first.
    Clear();
    ASSERT_NE(Add(1, Float(d)), nullptr);
    ASSERT_NE(Add(2, Float(d)), nullptr);
    const std::vector<float> x = Values(12);
    Fill(1, x);
    // Made once outside the run loop: the same op object must give the same result three times.
    auto op = MakeOp<QelL2Norm>({1}, {2}, c.words);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      const OpResult r = Run(*op);
      ASSERT_TRUE(r.ok) << r;
      EXPECT_EQ(Read(2), Reference(d, c.p, x));
      // Catches a run that appends to the scale left by the one before, which would hold 6 values
      // instead of 3 after the second run even if the output still looked right.
      EXPECT_EQ(op->scale, c.p.scale);
    }
  }
}

TEST_F(L2NormTest, ChannelCountsPastTheBufferGrowNoScale) {
  // A model's channel count is not trusted with an allocation: an empty
  // tensor claiming 10^8 channels, and a non-empty one whose description
  // claims them over a small buffer.
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    unsigned claimed_channels;  // 0: the description as stored
    bool ok;
  };
  // The first has 0 x 100000000 = 0 values, so it succeeds with nothing to do. The second stores 4
  // values under a description of 10^8 and must fail.
  const Case cases[] = {
      {"empty tensor", {0, 100000000, 1, 1}, 0, true},
      {"small buffer", {1, 4, 1, 1}, 100000000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    ASSERT_NE(Add(2, Float(c.dims)), nullptr);
    if (c.claimed_channels) {
      // Edits a copy of the description and hands it back, leaving the 4 stored values as they
      // are. Only the claimed channel count changes.
      auto attrs = tensors[1]->GetAttrs()->clone();
      attrs->set_channels(c.claimed_channels);
      tensors[1]->Init(std::move(attrs), nullptr, 0);
    }
    // Per-channel scaling without given values is the setting that fills the scale with a 1 per
    // channel. For 10^8 channels that would be 400 MB of floats.
    auto op = MakeOp<QelL2Norm>({1}, {2}, {0, 0});
    const OpResult r = Run(*op);
    EXPECT_EQ(r.ok, c.ok) << r;
    if (!c.ok) {
      EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
      EXPECT_EQ(r.message, "L2norm_v1 tries to access outside of allocated input buffer size.");
    }
    // Holds for the success as well as the failure: neither path may size the scale from the
    // channel count.
    EXPECT_TRUE(op->scale.empty());
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(L2NormTest, ItemsWithoutValuesSucceedWritingNothing) {
  // Fuzzer find: 2^30 - 1 batch items of no values (the tensor's float size
  // is 0, so it is accepted) kept the loop over items busy for seconds.
  // An input of this kind in tests/fuzz/sw_ops_regressions guards the time
  // under the fuzzer's per-input timeout; here, the result.
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<uint32_t> words;
  };
  // 0x3FFFFFFF is 2^30 - 1, and a zero in any other dimension brings the number of values to 0.
  // The cases place that zero in the channels, in the width, and in a shape without height and
  // width.
  const Case cases[] = {
      {"no channels, per item", {0x3FFFFFFF, 0, 1, 1}, {}},
      {"no width, per channel", {0x3FFFFFFF, 1, 1, 0}, {0, 0}},
      {"two dimensions", {0x3FFFFFFF, 0}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    ASSERT_NE(Add(2, Float(c.dims)), nullptr);
    auto op = MakeOp<QelL2Norm>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    EXPECT_TRUE(r.ok) << r;
    // The fixture's padding check walks the items itself: the slack alone.
    EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 16), std::vector<uint8_t>(16, kSentinel));
  }
}

TEST_F(L2NormTest, InPlaceOnOneBuffer) {
  const std::vector<unsigned> d = {1, 2, 2, 3};
  ASSERT_NE(Add(1, Float(d)), nullptr);
  // Kept apart from the tensor, because the run overwrites the only other copy of the input.
  const std::vector<float> x = Values(12);
  Fill(1, x);
  // With one id for input and output, a group's norm must be complete before its first value is
  // overwritten, and the scale has to work on values already written.
  auto op = MakeOp<QelL2Norm>({1}, {1}, {0, 0, Word(2), Word(-1)});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(Read(1), Reference(d, {false, false, {2, -1}}, x));
}

TEST_F(L2NormTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs;
    QelRet code;
    std::string message;
  };
  // Tensor counts are refused as bad arguments, ids that lead to no tensor as layer errors. The
  // message names the id that failed.
  const Case cases[] = {
      {"no tensors", {}, {}, QelRet::INVALID_ARGUMENT, "L2Norm input or output buffer wrong size."},
      {"two inputs", {1, 1}, {2}, QelRet::INVALID_ARGUMENT,
       "L2Norm input or output buffer wrong size."},
      {"two outputs", {1}, {2, 2}, QelRet::INVALID_ARGUMENT,
       "L2Norm input or output buffer wrong size."},
      {"missing input", {7}, {2}, QelRet::SW_LAYER_ERROR, "L2Norm no input tensor with id: 7"},
      {"input without a tensor", {3}, {2}, QelRet::SW_LAYER_ERROR,
       "L2Norm no input tensor with id: 3"},
      {"missing output", {1}, {8}, QelRet::SW_LAYER_ERROR, "L2Norm no output tensor with id: 8"},
  };
  // The input is 8-bit, so floats for it cannot be its stored bytes and need memory of their own.
  // That is what the usage check at the end looks for.
  ASSERT_NE(Add(1, Packed({1, 2, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  // Id 3 is present in the table but holds no tensor, unlike 7 and 8, which are not there at all.
  // Both must be refused with the same message.
  tensors[3] = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelL2Norm>(c.ins, c.outs);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
  }
}

TEST_F(L2NormTest, KernelFailuresKeepTheirMessageAndUnlock) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    std::vector<uint32_t> words;
    unsigned claimed_channels;  // 0: the description as stored
    QelRet code;
    std::string message;
  };
  // The first case has 4 values against 2, the second 4 scale values for 3 channels, and the third
  // claims 8 channels over 4 stored values.
  const Case cases[] = {
      {"counts differ", Float({1, 2, 1, 2}), Float({1, 2, 1, 1}), {}, 0,
       QelRet::INVALID_ARGUMENT, "L2norm_v1 wrong size of buffers."},
      {"more scales than channels", Float({1, 3, 1, 1}), Float({1, 3, 1, 1}),
       {1, 0, Word(1), Word(2), Word(3), Word(4)}, 0, QelRet::INVALID_ARGUMENT,
       "L2norm_v1 scale is not shared between channels, not enough scale params."},
      {"shape past the buffers", Float({1, 4, 1, 1}), Float({1, 4, 1, 1}), {0}, 8,
       QelRet::FATAL_ERROR, "L2norm_v1 tries to access outside of allocated input buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    if (c.claimed_channels) {
      // Same counts, but the description claims more channels than stored.
      auto attrs = tensors[1]->GetAttrs()->clone();
      // Only the input's description grows. The two buffers still hold equally many values, so the
      // check on differing counts passes and the one on the shape has to refuse.
      attrs->set_channels(c.claimed_channels);
      tensors[1]->Init(std::move(attrs), nullptr, 0);
    }
    auto op = MakeOp<QelL2Norm>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // Position 0 means the place begins with the file's name; a find that fails would give npos
    // instead.
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_l2norm.cpp"), 0u)
        << "the kernel's place became the file";
    const std::vector<std::string> names = Measurements();
    // Counts exactly one entry by name, since other measurements may be in the list too.
    EXPECT_EQ(std::count(names.begin(), names.end(), "L2Norm algorithm"), 1)
        << "measured although it failed";
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(L2NormTest, KernelRefusesNullBuffers) {
  // Calls the kernel directly on a bare op, without tensors being locked for it, because a null
  // buffer is easiest to pass this way.
  QelL2Norm op;
  ASSERT_NE(Add(1, Float({1, 1, 1, 1})), nullptr);
  float x = 1;
  // Both counts are 1 and agree, so the null pointer is the one thing left to refuse.
  EXPECT_FALSE(op.L2norm_v1(*tensors[1]->GetAttrs(), nullptr, 1, &x, 1));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(std::string(op.GetLastError()->GetName()), "L2norm_v1 input or output buffer is null.");
}

TEST_F(L2NormTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  auto op = MakeOp<QelL2Norm>({1}, {2});
  ExpectMeasuredOnlyWithALogger(*op, "L2Norm algorithm");
}

}  // namespace
