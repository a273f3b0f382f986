// Permute against a reference written from its definition (output axis j
// is input axis axes[j]): every order of four axes on each path, the
// orders of three axes, both fast paths over bit depths, plane packs,
// partly filled groups and padding, the axes' completion and text form,
// every refusal (of formats and layouts, and axes that are no
// permutation, dimensions that do not correspond, degenerate strides), the
// measurements of each path and the direct path's memory count.
#include "software_ops/qel_permute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "layout_ops_support.h"
#include "qel_dnn_buf_attrs_imp.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelPermute;

std::vector<unsigned> Permuted(const std::vector<unsigned> &dims, const std::vector<uint32_t> &axes) {
  std::vector<unsigned> out;
  for (uint32_t a : axes) out.push_back(dims[a]);
  return out;
}

/* Dense row-major x of dims with its axes reordered: output coordinate j is
   input coordinate axes[j]. */
std::vector<float> Reference(const std::vector<unsigned> &dims, const std::vector<uint32_t> &axes,
                             const std::vector<float> &x) {
  const std::vector<unsigned> od = Permuted(dims, axes);
  std::vector<float> y(x.size());
  std::vector<size_t> at(dims.size());
  for (size_t i = 0; i < y.size(); ++i) {
    size_t r = i;
    for (size_t j = od.size(); j-- > 0;) {
      at[axes[j]] = r % od[j];
      r /= od[j];
    }
    size_t src = 0;
    for (size_t k = 0; k < dims.size(); ++k) src = src * dims[k] + at[k];
    y[i] = x[src];
  }
  return y;
}

/* Values the format holds exactly, told apart within its range. */
std::vector<float> Values(size_t count, const QelDnnBufAttrsMemFormat &f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    if (f.is_float)
      v[i] = static_cast<float>(i) * 0.5f - 7.25f;
    else if (f.bitdepth == 16)
      v[i] = static_cast<float>(static_cast<int>((i * 37) % 60001) - 30000);
    else
      v[i] = static_cast<float>(static_cast<int>((i * 7) % 251) - 125);
  }
  return v;
}

size_t CountOf(const std::vector<unsigned> &d) {
  return std::accumulate(d.begin(), d.end(), size_t{1}, [](size_t a, unsigned b) { return a * b; });
}

std::vector<std::vector<uint32_t>> AllOrders(uint32_t rank) {
  std::vector<uint32_t> axes(rank);
  std::iota(axes.begin(), axes.end(), 0u);
  std::vector<std::vector<uint32_t>> all;
  do all.push_back(axes);
  while (std::next_permutation(axes.begin(), axes.end()));
  return all;
}

std::string Text(const std::vector<uint32_t> &axes) {
  std::string t = "{";
  for (uint32_t a : axes) t += (t.size() > 1 ? ", " : "") + std::to_string(a);
  return t + "}";
}

QelDnnBufAttrsMemFormat WithPack(QelDnnBufAttrsMemFormat f, unsigned pack) {
  f.plane_pack = pack;
  return f;
}

class PermuteTest : public SwOpFixture {
 protected:
  /* Runs axes on in and out after filling the input; the result. */
  OpResult Permute(const TensorPlan &in, const TensorPlan &out, const std::vector<uint32_t> &words,
                   bool with_logger = true) {
    Clear();
    if (!Add(1, in) || !Add(2, out)) return OpResult{};
    input_ = Values(CountOf(in.dims), in.format);
    Fill(1, input_);
    op_ = MakeOp<QelPermute>({1}, {2}, words);
    return Run(*op_, with_logger);
  }

  /* The output's values equal the reference permutation of the input's. */
  void ExpectPermuted(const TensorPlan &in, const std::vector<uint32_t> &axes) {
    EXPECT_EQ(Read(2), Reference(in.dims, axes, input_));
  }

  /* The output tensor's bytes (and sentinels after it) as they were. */
  ::testing::AssertionResult OutputUntouched(size_t bytes) {
    const uint8_t *b = Bytes(2);
    for (size_t i = 0; i < bytes; ++i)
      if (b[i] != kSentinel) return ::testing::AssertionFailure() << "output byte " << i << " written";
    return ::testing::AssertionSuccess();
  }

  std::vector<float> input_;
  std::unique_ptr<QelPermute> op_;
};

TEST_F(PermuteTest, EveryOrderOfFourAxes) {
  struct Case {
    const char *name;
    TensorPlan in;
    QelDnnBufAttrsMemFormat out_format;
    unsigned out_row_pad;  // whole values
  };
  // Extents that give whole vector tiles and ragged edges on every pair of
  // axes a transpose may meet.
  const std::vector<unsigned> d = {2, 19, 6, 17};
  // Rows of a transpose 4 KiB and 2 KiB apart (32 x 32 floats or shorts),
  // which share cache sets: every way of walking the tiles.
  const std::vector<unsigned> sets = {1, 32, 32, 20};
  const Case cases[] = {
      {"dense floats", Float(d), FloatFormat(), 0},
      {"8-bit groups of 4 with padding into groups of 16",
       Packed(d, FixedFormat(8, true, 0, 4), 17 * 4 + 3, 6 * 71 + 5), FixedFormat(8, true, 0, 16), 3},
      {"16-bit planar into padded planar", Packed(d, FixedFormat(16, true, 0, 1)),
       FixedFormat(16, true, 0, 1), 2},
      {"32-bit floats in groups of 4", Packed(d, FloatFormat(4)), FloatFormat(4), 1},
      {"dense floats whose rows share cache sets", Float(sets), FloatFormat(), 0},
      {"16-bit planar whose rows share cache sets", Packed(sets, FixedFormat(16, true, 0, 1)),
       FixedFormat(16, true, 0, 1), 0},
  };
  for (const Case &c : cases)
    for (const std::vector<uint32_t> &axes : AllOrders(4)) {
      SCOPED_TRACE(std::string(c.name) + " " + Text(axes));
      TensorPlan out = Packed(Permuted(c.in.dims, axes), c.out_format);
      const Layout l = LayoutOf(out);
      if (c.out_row_pad) out.row_stride = static_cast<unsigned>((l.W * l.p + c.out_row_pad) * l.b);
      const OpResult r = Permute(c.in, out, axes);
      ASSERT_TRUE(r.ok) << r;
      ExpectPermuted(c.in, axes);
    }
}

TEST_F(PermuteTest, OrdersOfThreeAxesAndOtherRanksTakeTheFloatPath) {
  struct Case {
    std::vector<unsigned> dims;
    std::vector<uint32_t> axes;
  };
  std::vector<Case> cases;
  for (const std::vector<uint32_t> &axes : AllOrders(3)) cases.push_back({{5, 18, 7}, axes});
  cases.push_back({{2, 3, 4, 5, 6}, {4, 0, 3, 1, 2}});
  cases.push_back({{9, 17}, {1, 0}});
  for (const Case &c : cases) {
    SCOPED_TRACE(Text(c.axes));
    const OpResult r = Permute(Float(c.dims), Float(Permuted(c.dims, c.axes)), c.axes);
    ASSERT_TRUE(r.ok) << r;
    ExpectPermuted(Float(c.dims), c.axes);
    EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Permute algorithm"}));
  }
}

TEST_F(PermuteTest, ParameterWordsAreCompletedWithTheMissingAxes) {
  const std::vector<unsigned> d = {2, 3, 4, 5};
  const struct {
    std::vector<uint32_t> words, completed;
  } cases[] = {{{1}, {1, 0, 2, 3}}, {{0, 3}, {0, 3, 1, 2}}, {{3, 2}, {3, 2, 0, 1}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(Text(c.words));
    const OpResult r = Permute(Float(d), Float(Permuted(d, c.completed)), c.words);
    ASSERT_TRUE(r.ok) << r;
    ExpectPermuted(Float(d), c.completed);
  }
}

TEST_F(PermuteTest, UnpackPathWritesChannelLastDensely) {
  struct Case {
    const char *name;
    TensorPlan in;
  };
  const Case cases[] = {
      {"8-bit planar", Packed({2, 5, 3, 4}, FixedFormat(8, true, 0))},
      {"8-bit groups of 4, the last one partly filled, padded rows",
       Packed({1, 3, 2, 2}, FixedFormat(8, true, 0, 4), 12, 24)},
      {"8-bit groups of 16 with 20 channels", Packed({2, 20, 3, 5}, FixedFormat(8, true, 0, 16))},
      // The plane stride is no multiple of the row stride.
      {"8-bit groups of 4, planes of 30 bytes, rows of 14", Packed({1, 8, 2, 3}, FixedFormat(8, true, 0, 4), 14, 30)},
      {"16-bit planar, padded", Packed({1, 7, 5, 9}, FixedFormat(16, true, 0), 20, 104)},
      {"16-bit groups of 4", Packed({2, 6, 3, 17}, FixedFormat(16, true, 0, 4))},
      {"16-bit groups of 16, rows not a divisor of planes", Packed({1, 17, 2, 3}, FixedFormat(16, true, 0, 16), 100, 230)},
      {"32-bit floats in groups of 4", Packed({1, 10, 4, 5}, FloatFormat(4))},
      {"32-bit floats, dense planes of many pixels", Packed({1, 64, 9, 19}, FloatFormat())},
      {"8-bit, tiles and ragged edges", Packed({1, 35, 3, 33}, FixedFormat(8, true, 0))},
  };
  const std::vector<uint32_t> axes = {0, 2, 3, 1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TensorPlan out = Packed(Permuted(c.in.dims, axes), WithPack(c.in.format, 1));
    const OpResult r = Permute(c.in, out, axes);
    ASSERT_TRUE(r.ok) << r;
    ExpectPermuted(c.in, axes);
    EXPECT_TRUE(PaddingUntouched(2));
    EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Permute algorithm"}));
  }
}

TEST_F(PermuteTest, PackPathFillsOnlyTheValuesOfThePackedLayout) {
  struct Case {
    const char *name;
    QelDnnBufAttrsMemFormat format;
    std::vector<unsigned> out_dims;
    unsigned row_stride, plane_stride;  // of the output, 0: dense
    unsigned in_image_row;              // input's plane stride, 0: dense
  };
  const Case cases[] = {
      {"8-bit planar", FixedFormat(8, true, 0), {2, 5, 3, 4}, 0, 0, 0},
      {"8-bit groups of 4 with an empty lane", FixedFormat(8, true, 0, 4), {1, 3, 2, 2}, 8, 16, 0},
      {"8-bit one group holding all channels", FixedFormat(8, true, 0, 4), {2, 4, 3, 5}, 0, 0, 0},
      {"8-bit groups of 16 with 20 channels, padded", FixedFormat(8, true, 0, 16), {1, 20, 3, 5}, 96, 300, 0},
      {"16-bit groups of 16, two of them full", FixedFormat(16, true, 0, 16), {1, 32, 2, 3}, 0, 0, 0},
      {"16-bit planar from padded image rows", FixedFormat(16, true, 0), {1, 7, 5, 9}, 20, 104, 7 * 9 * 2 + 6},
      {"32-bit floats in groups of 4, partly filled", FloatFormat(4), {2, 10, 4, 5}, 96, 400, 0},
      {"8-bit, tiles and ragged edges", FixedFormat(8, true, 0), {1, 35, 3, 33}, 0, 0, 0},
  };
  const std::vector<uint32_t> to_nhwc = {0, 2, 3, 1}, axes = {0, 3, 1, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TensorPlan in = Packed(Permuted(c.out_dims, to_nhwc), WithPack(c.format, 1));
    in.plane_stride = c.in_image_row;
    const TensorPlan out = Packed(c.out_dims, c.format, c.row_stride, c.plane_stride);
    const OpResult r = Permute(in, out, axes);
    ASSERT_TRUE(r.ok) << r;
    ExpectPermuted(in, axes);
    EXPECT_TRUE(PaddingUntouched(2)) << "lanes and padding keep their bytes";
    EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Permute algorithm"}));
  }
}

TEST_F(PermuteTest, FastPathRefusals) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    std::vector<uint32_t> axes;
    QelRet code;
    std::string message;
    bool measured;  // refused after the locks, within the measurement
  };
  TensorPlan nibbles_in = Packed({1, 4, 2, 2}, FixedFormat(4, false, 0, 4), 2, 4);
  TensorPlan nibbles_nhwc = Packed({1, 2, 2, 4}, FixedFormat(4, false, 0, 1), 2, 4);
  TensorPlan wide_in = Packed({1, 2, 2, 2}, FixedFormat(24, false, 0, 2), 12, 24);
  TensorPlan wide_nhwc = Packed({1, 2, 2, 2}, FixedFormat(24, false, 0, 1), 6, 12);
  TensorPlan short_in = Packed({1, 3, 2, 2}, FixedFormat(8, true, 0, 4));
  short_in.size = 14;  // the last value is cut
  const Case cases[] = {
      {"unpack of 4-bit values", nibbles_in, nibbles_nhwc, {0, 2, 3, 1}, QelRet::SW_LAYER_ERROR,
       "UnpackToNhwc() - unhandled bitdepth!", true},
      {"unpack of 24-bit values", wide_in, wide_nhwc, {0, 2, 3, 1}, QelRet::SW_LAYER_ERROR,
       "UnpackToNhwc() - unhandled bitdepth!", true},
      {"pack of 4-bit values", nibbles_nhwc, nibbles_in, {0, 3, 1, 2}, QelRet::SW_LAYER_ERROR,
       "PackToNchw() - unhandled bitdepth!", true},
      {"pack into 16-bit rows of 7 bytes", Packed({1, 2, 3, 1}, FixedFormat(16, true, 0)),
       Packed({1, 1, 2, 3}, FixedFormat(16, true, 0), 7, 14), {0, 3, 1, 2}, QelRet::INVALID_ARGUMENT,
       "Unsupported stride in PackToNchw().", true},
      {"unpack into fewer channels", Packed({1, 3, 2, 2}, FixedFormat(8, true, 0, 4)),
       Packed({1, 2, 2, 2}, FixedFormat(8, true, 0)), {0, 2, 3, 1}, QelRet::SW_LAYER_ERROR,
       "Permute wrong output dimension: out_dim[3] = 2, should be: 3", false},
      {"pack from fewer pixels", Packed({1, 2, 1, 3}, FixedFormat(8, true, 0)),
       Packed({1, 3, 2, 2}, FixedFormat(8, true, 0, 4)), {0, 3, 1, 2}, QelRet::SW_LAYER_ERROR,
       "Permute wrong output dimension: out_dim[3] = 2, should be: 1", false},
      {"unpack of rows narrower than a value", Packed({1, 2, 1, 1}, FixedFormat(16, true, 0, 1), 1, 1),
       Packed({1, 1, 1, 2}, FixedFormat(16, true, 0)), {0, 2, 3, 1}, QelRet::FATAL_ERROR,
       "UnpackToNhwc tries to access outside of allocated input buffer size.", true},
      {"unpack of a buffer short of its layout", short_in, Packed({1, 2, 2, 3}, FixedFormat(8, true, 0)),
       {0, 2, 3, 1}, QelRet::FATAL_ERROR,
       "UnpackToNhwc tries to access outside of allocated input buffer size.", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelPermute>({1}, {2}, c.axes);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(OutputUntouched(LayoutOf(c.out).Bytes() + c.out.slack));
    EXPECT_EQ(WorkLabels(Measurements()).size(), c.measured ? 1u : 0u);
  }
}

TEST_F(PermuteTest, AFastOrderOnAnOutputOfOtherRankTakesTheFloatPath) {
  const std::vector<unsigned> d = {1, 2, 3, 4};
  const OpResult r = Permute(Float(d), Float({3, 4, 2}), {0, 2, 3, 1});
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(Read(2), Reference(d, {0, 2, 3, 1}, input_));
  EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Permute algorithm"}));
}

TEST_F(PermuteTest, RefusesBeforeLockingAnything) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims;
    unsigned out_bitdepth;
    std::vector<uint32_t> words;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"an axis past the dimensions", {1, 2, 3, 4}, 8, {0, 1, 2, 4}, QelRet::INVALID_ARGUMENT,
       "Permute axes are not a permutation of the input's 4 dimensions."},
      {"a repeated axis", {1, 2, 3, 4}, 8, {0, 1, 1, 2}, QelRet::INVALID_ARGUMENT,
       "Permute axes are not a permutation of the input's 4 dimensions."},
      {"more axes than dimensions", {1, 2, 3, 4}, 8, {0, 1, 2, 3, 4}, QelRet::INVALID_ARGUMENT,
       "Permute axes are not a permutation of the input's 4 dimensions."},
      {"four axes on three dimensions", {2, 3, 4}, 8, {0, 2, 3, 1}, QelRet::INVALID_ARGUMENT,
       "Permute axes are not a permutation of the input's 3 dimensions."},
      {"bit depths that differ", {1, 2, 3, 4}, 16, {0, 2, 3, 1}, QelRet::SW_LAYER_ERROR,
       "Permute input bitdepth: 8 differs from output bitdepth: 16"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed(c.in_dims, FixedFormat(8, true, 0))), nullptr);
    const TensorPlan out = Packed({1, 3, 4, 2}, FixedFormat(c.out_bitdepth, true, 0));
    ASSERT_NE(Add(2, out), nullptr);
    auto op = MakeOp<QelPermute>({1}, {2}, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_NE(op->GetLastError()->GetPlace().find(":Execute:"), std::string::npos);
    EXPECT_TRUE(OutputUntouched(LayoutOf(out).Bytes() + out.slack));
    EXPECT_TRUE(Measurements().empty()) << "nothing was locked";
    EXPECT_EQ(op->GetMemUsage(), 0u);
  }
}

TEST_F(PermuteTest, CountsAndParametersComeBeforeTheLookups) {
  const struct {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  } cases[] = {
      {"no parameter words", {1}, {2}, {}, QelRet::INVALID_ARGUMENT, "Permute no operation parameters."},
      {"two outputs", {1}, {2, 3}, {0}, QelRet::INVALID_ARGUMENT,
       "Permute input or output buffer wrong size."},
      {"an output id without a tensor", {1}, {8}, {0}, QelRet::SW_LAYER_ERROR,
       "Permute no output tensor with id: 8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
    auto op = MakeOp<QelPermute>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(PermuteTest, DirectPathMeasuresEachStepAndCountsItsBuffersOnce) {
  const std::vector<unsigned> d = {1, 3, 4, 5};
  const std::vector<uint32_t> axes = {0, 1, 3, 2};
  const TensorPlan in = Packed(d, FixedFormat(16, true, 0, 4));
  const TensorPlan out = Packed(Permuted(d, axes), FixedFormat(16, true, 0, 1), 12);
  Clear();
  ASSERT_NE(Add(1, in), nullptr);
  ASSERT_NE(Add(2, out), nullptr);
  input_ = Values(CountOf(d), in.format);
  Fill(1, input_);
  auto op = MakeOp<QelPermute>({1}, {2}, axes);
  EXPECT_EQ(op->GetMemUsage(), 0u);
  for (int run = 0; run < 2; ++run) {
    logger.Reset();
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    ExpectPermuted(in, axes);
    EXPECT_EQ(op->GetMemUsage(), 2u * 60u * 2u) << "two buffers of 60 16-bit values, once";
    EXPECT_EQ(WorkLabels(Measurements()),
              (std::vector<std::string>{"Data Stride Conv algorithm", "Permute algorithm",
                                        "Data Stride Conv algorithm"}));
  }
  // A larger tensor of the same operation gets larger buffers, counted by
  // what they grew.
  const std::vector<unsigned> big = {1, 3, 4, 7};
  const OpResult r = Permute(Packed(big, in.format), Packed(Permuted(big, axes), out.format), axes);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(op_->GetMemUsage(), 2u * 84u * 2u);
  logger.Reset();
  ASSERT_TRUE(Run(*op_, false).ok);
  EXPECT_TRUE(Measurements().empty());
}

TEST_F(PermuteTest, ADenseInputLockedLargerThanItsValuesStaysInTheDirectPathsBuffer) {
  // The raw lock holds 40 floats, the tensor 24: the copy into the first
  // auxiliary buffer (24 floats) must stop at the buffer's end.
  TensorPlan in = Float({1, 2, 3, 4});
  in.size = 160;
  in.slack = 80;
  const OpResult r = Permute(in, Float({1, 2, 4, 3}), {0, 1, 3, 2});
  ASSERT_TRUE(r.ok) << r;
  ExpectPermuted(in, {0, 1, 3, 2});
  EXPECT_EQ(op_->GetMemUsage(), 2u * 24u * 4u);
}

TEST_F(PermuteTest, KernelFailuresAfterTheLocks) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    std::vector<uint32_t> axes;
    QelRet code;
    std::string message;
  };
  const std::vector<unsigned> d = {1, 2, 3, 4};
  const Case cases[] = {
      {"32-bit fixed point in groups of 4", Packed(d, FixedFormat(32, true, 0, 4), 64, 192),
       Packed({1, 2, 4, 3}, FixedFormat(32, true, 0, 1), 12, 48), {0, 1, 3, 2},
       QelRet::INVALID_ARGUMENT,
       "Permute unsupported input memory format. Fixed point bitdepth: 32"},
      {"24-bit values on the direct path", Packed(d, FixedFormat(24, true, 0, 1), 12, 36),
       Packed({1, 2, 4, 3}, FixedFormat(24, true, 0, 1), 9, 36), {0, 1, 3, 2},
       QelRet::SW_LAYER_ERROR, "DirectAcessPermute() - unhandled bitdepth!"},
      {"a direct-path output of other size", Packed(d, FixedFormat(8, true, 0)),
       Packed({1, 2, 5, 3}, FixedFormat(8, true, 0)), {0, 1, 3, 2}, QelRet::INVALID_ARGUMENT,
       "Permute_v1 wrong size of buffers. (input: 24 output: 30)"},
      {"float-path buffers of 6 and 5 values", Float({2, 3, 1}), Float({5, 1, 1}), {1, 0, 2},
       QelRet::INVALID_ARGUMENT, "Permute_v1 wrong size of buffers. (input: 6 output: 5)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelPermute>({1}, {2}, c.axes);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    const std::string place = op->GetLastError()->GetPlace();
    EXPECT_EQ(place.back(), ':') << place << ": the record passed through the copy";
  }
}

TEST_F(PermuteTest, AxesAsParameterText) {
  struct Case {
    const char *name;
    const char *text;
    bool ok;
    std::vector<uint32_t> params;
    std::string message;
  };
  const Case cases[] = {
      {"an array in a string", R"({"axes": "[0, 3, 1, 2]"})", true, {0, 3, 1, 2}, ""},
      {"blanks, signs and fractions", R"({"axes": "[\" 2\", \"+1\", \"-1\", 1.5, \"x\"]"})", true,
       {2, 1, 4294967295u, 1, 0}, ""},
      {"no axes key", R"({})", true, {}, ""},
      {"a second key", R"({"axes": "[0]", "other": 1})", false, {},
       "Permute too many operation parameters."},
      {"axes that are no JSON", R"({"axes": "[0, 1"})", false, {}, "Json parser error: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QelPermute op;
    EXPECT_EQ(op.AddParamsTxt(c.text), c.ok);
    EXPECT_EQ(op.GetParams(), c.params);
    if (!c.ok) {
      EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
      EXPECT_EQ(op.GetLastError()->GetName().rfind(c.message, 0), 0u) << op.GetLastError()->GetName();
    }
  }
  // Axes given as text permute like the words.
  const std::vector<unsigned> d = {1, 2, 3, 4};
  Clear();
  ASSERT_NE(Add(1, Float(d)), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 2, 3})), nullptr);
  input_ = Values(24, FloatFormat());
  Fill(1, input_);
  QelPermute op;
  ASSERT_TRUE(op.AddParamsTxt(R"({"axes": "[0, 3, 1, 2]"})"));
  op.AddInput(1);
  op.AddOutput(2);
  ASSERT_TRUE(Run(op).ok);
  EXPECT_EQ(Read(2), Reference(d, {0, 3, 1, 2}, input_));
}

TEST_F(PermuteTest, VerifyOutDimensionsNamesTheFirstDifference) {
  auto attrs = [](std::vector<unsigned> dims) {
    vorn::QelDnnBufAttrsImp a;
    a.set_dims_size(static_cast<unsigned>(dims.size()));
    a.set_dimensions(dims.data());
    return a;
  };
  QelPermute op;
  EXPECT_FALSE(op.VerifyOutDimensions({0, 2, 3, 1}, attrs({1, 2, 3, 4}), attrs({1, 3, 5, 2})));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(op.GetLastError()->GetName(), "Permute wrong output dimension: out_dim[2] = 5, should be: 4");
  EXPECT_TRUE(op.VerifyOutDimensions({}, attrs({1, 2}), attrs({7})));
  EXPECT_TRUE(op.VerifyOutDimensions({0, 2, 3, 1}, attrs({1, 2, 3, 4}), attrs({1, 3, 4, 2})));
  EXPECT_FALSE(op.VerifyOutDimensions({0, 5}, attrs({1, 2, 3, 4}), attrs({1, 3, 4, 2})));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(op.GetLastError()->GetName(), "Permute axes exceed the tensor dimensions.");
}

TEST_F(PermuteTest, PermuteV1RefusesWhatItCannotAddress) {
  vorn::QelDnnBufAttrsImp attrs;
  const unsigned dims[] = {2, 3};
  attrs.set_dims_size(2);
  attrs.set_dimensions(dims);
  auto op = MakeOp<QelPermute>({1}, {2}, {1, 0});
  float in[6] = {0, 1, 2, 3, 4, 5}, out[6] = {};
  EXPECT_FALSE(op->Permute_v1<float>(attrs, nullptr, 6, out, 6));
  EXPECT_EQ(op->GetLastError()->GetName(), "Permute_v1 input or output buffer is null.");
  EXPECT_FALSE(op->Permute_v1<float>(attrs, in, 5, out, 5));
  EXPECT_EQ(op->GetLastError()->GetCode(), QelRet::FATAL_ERROR);
  EXPECT_EQ(op->GetLastError()->GetName(),
            "Permute_v1 tries to access outside of allocated input buffer size.");
  ASSERT_TRUE(op->Permute_v1<float>(attrs, in, 6, out, 6));
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

}  // namespace
