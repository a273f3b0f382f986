// Data-stride conversion between packed layouts: every pair of plane packs
// with a channel count no plane pack divides, row and plane padding on
// either side, the row copy of equal plane packs, the block copy of equal
// layouts, and every refusal (of formats and layouts, and those that keep each copy
// inside both buffers). References are written here from the packed
// layout's addressing; sentinels after each tensor must survive.
#include "software_ops/qel_datastrideconv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout_ops_support.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelDataStrideConv;

/* A tensor with rows and planes padded by whole values beyond the values. */
TensorPlan PaddedLike(std::vector<unsigned> dims, QelDnnBufAttrsMemFormat f, unsigned row_pad,
                      unsigned plane_pad) {
  TensorPlan s = Packed(dims, f);
  const Layout l = LayoutOf(s);
  s.row_stride = static_cast<unsigned>(l.W * l.p * l.b + row_pad * l.b);
  s.plane_stride = static_cast<unsigned>(l.H * s.row_stride + plane_pad * l.b);
  return s;
}

uint64_t SizeOf(const TensorPlan &s) { return s.size ? s.size : LayoutOf(s).Bytes(); }

std::string Describe(const TensorPlan &s) {
  const Layout l = LayoutOf(s);
  return std::to_string(s.format.bitdepth) + "-bit p" + std::to_string(l.p) + " sW " +
         std::to_string(l.sW) + " sH " + std::to_string(l.sH);
}

class DataStrideConvTest : public SwOpFixture {
 protected:
  /* Both tensors, the source's bytes (padding too) given by pattern. */
  void Prepare(const TensorPlan &in, const TensorPlan &out) {
    Clear();
    ASSERT_NE(Add(1, in), nullptr);
    ASSERT_NE(Add(2, out), nullptr);
    in_ = in;
    out_ = out;
    uint8_t *src = Bytes(1);
    // Positions 256 bytes apart (planes, batch items) get other bytes too.
    for (uint64_t i = 0; i < SizeOf(in); ++i)
      src[i] = static_cast<uint8_t>(i * 37 + (i >> 8) * 29 + (i >> 16) * 17 + 11);
    before_ = std::vector<uint8_t>(src, src + SizeOf(in) + in.slack);
  }

  /* Runs the conversion from in to out and compares every destination
     byte with the reference; nothing outside the tensors may change. */
  void ExpectReinterleaved(const TensorPlan &in, const TensorPlan &out, const std::string &note) {
    SCOPED_TRACE(Describe(in) + " to " + Describe(out) + note);
    Prepare(in, out);
    auto op = MakeOp<QelDataStrideConv>({1}, {2});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Out(), Interleaved());
    EXPECT_TRUE(OutsideUntouched());
  }

  std::vector<uint8_t> Out() { return std::vector<uint8_t>(Bytes(2), Bytes(2) + SizeOf(out_)); }

  /* The source unchanged and the sentinels after the destination intact. */
  ::testing::AssertionResult OutsideUntouched() {
    if (!std::equal(before_.begin(), before_.end(), Bytes(1)))
      return ::testing::AssertionFailure() << "source changed";
    const uint8_t *after = Bytes(2) + SizeOf(out_);
    for (unsigned i = 0; i < out_.slack; ++i)
      if (after[i] != kSentinel)
        return ::testing::AssertionFailure() << "byte " << i << " after the destination written";
    return ::testing::AssertionSuccess();
  }

  /* The destination of a re-interleaving copy: zeros, and every value's
     bytes at its place in the destination layout. */
  std::vector<uint8_t> Interleaved() {
    const Layout s = LayoutOf(in_), d = LayoutOf(out_);
    std::vector<uint8_t> want(SizeOf(out_), 0);
    for (uint64_t n = 0; n < s.N; ++n)
      for (uint64_t c = 0; c < s.C; ++c)
        for (uint64_t y = 0; y < s.H; ++y)
          for (uint64_t x = 0; x < s.W; ++x)
            for (uint64_t k = 0; k < s.b; ++k)
              want[d.Offset(n, c, y, x) + k] = before_[s.Offset(n, c, y, x) + k];
    return want;
  }

  /* The destination of a row copy: each row the source row's first bytes,
     as many as both row strides (and the source's size) hold, then zeros;
     zeros elsewhere. */
  std::vector<uint8_t> RowCopied() {
    const Layout s = LayoutOf(in_), d = LayoutOf(out_);
    std::vector<uint8_t> want(SizeOf(out_), 0);
    for (uint64_t g = 0; g < s.N * s.G; ++g)
      for (uint64_t h = 0; h < s.H; ++h)
        for (uint64_t k = 0; k < std::min(s.sW, d.sW); ++k)
          if (g * s.sH + h * s.sW + k < SizeOf(in_))
            want[g * d.sH + h * d.sW + k] = before_[g * s.sH + h * s.sW + k];
    return want;
  }

  TensorPlan in_, out_;
  std::vector<uint8_t> before_;
};

/* body(source format, destination format) for every ordered pair of
   differing plane packs 1/4/16/32 of each format. */
template <class Body>
void ForEveryPackPair(const std::vector<QelDnnBufAttrsMemFormat> &formats, Body body) {
  const unsigned packs[] = {1, 4, 16, 32};
  for (QelDnnBufAttrsMemFormat f : formats)
    for (unsigned ps : packs)
      for (unsigned pd : packs) {
        if (ps == pd) continue;
        QelDnnBufAttrsMemFormat fs = f, fd = f;
        fs.plane_pack = ps;
        fd.plane_pack = pd;
        body(fs, fd);
      }
}

TEST_F(DataStrideConvTest, ReinterleavesBetweenEveryPairOfPlanePacks) {
  // 37 channels: a partly filled last group for every plane pack but 1.
  const std::vector<unsigned> d = {2, 37, 3, 5};
  ForEveryPackPair({FixedFormat(8, true, 0), FixedFormat(16, false, -3), FloatFormat()},
                   [&](const QelDnnBufAttrsMemFormat &fs, const QelDnnBufAttrsMemFormat &fd) {
                     for (int variant = 0; variant < 3; ++variant)
                       ExpectReinterleaved(variant == 1 ? PaddedLike(d, fs, 3, 2) : Packed(d, fs),
                                           variant == 2 ? PaddedLike(d, fd, 1, 5) : Packed(d, fd),
                                           "");
                   });
}

TEST_F(DataStrideConvTest, RowsLongEnoughForWholeTilesAndRaggedEnds) {
  // 45 columns: whole 16-byte tiles and a ragged end for every cell width;
  // 37 channels: a partly filled last group for every plane pack but 1.
  const std::vector<unsigned> d = {2, 37, 4, 45};
  ForEveryPackPair(
      {FixedFormat(8, false, 0), FixedFormat(16, true, -1), FloatFormat()},
      [&](const QelDnnBufAttrsMemFormat &fs, const QelDnnBufAttrsMemFormat &fd) {
        for (int variant = 0; variant < 3; ++variant) {
          // Dense rows on both sides (a plane's rows pass as one), padded
          // rows on both sides (row by row, each row's padding zeroed as it
          // is written), and a destination buffer that ends inside its
          // last row's padding.
          const TensorPlan in = variant == 0 ? Packed(d, fs) : PaddedLike(d, fs, 3, 7);
          TensorPlan out = variant == 0 ? Packed(d, fd) : PaddedLike(d, fd, 5, 2);
          if (variant == 2) {
            const Layout l = LayoutOf(out);
            out.size = static_cast<unsigned>(l.Offset(l.N - 1, (l.G - 1) * l.p, l.H - 1, 0) +
                                             l.W * l.p * l.b + 2 * l.b);
          }
          ExpectReinterleaved(in, out, variant == 2 ? " cut" : "");
        }
      });
}

TEST_F(DataStrideConvTest, EqualPlanePacksCopyRowByRow) {
  struct Case {
    const char *name;
    TensorPlan in, out;
  };
  TensorPlan cut = Packed({1, 1, 2, 3}, FixedFormat(8, true, 0), 4);
  cut.size = 7;  // the last row's padding byte lies past the buffer
  const Case cases[] = {
      {"wider destination rows take the source row and a zero",
       Packed({1, 2, 2, 3}, FixedFormat(8, true, 0), 3), Packed({1, 2, 2, 3}, FixedFormat(8, true, 0), 4)},
      {"narrower destination rows drop the source row's last byte",
       Packed({1, 2, 2, 3}, FixedFormat(8, true, 0), 4), Packed({1, 2, 2, 3}, FixedFormat(8, true, 0), 3)},
      {"16-bit groups of 4 with plane padding on the destination only",
       Packed({2, 7, 3, 2}, FixedFormat(16, true, -2, 4), 16, 48),
       Packed({2, 7, 3, 2}, FixedFormat(16, true, -2, 4), 20, 68)},
      {"float groups of 16, both sides padded differently",
       Packed({1, 20, 2, 3}, FloatFormat(16), 200, 440), Packed({1, 20, 2, 3}, FloatFormat(16), 196, 400)},
      {"a source whose last row ends at its last value", cut,
       Packed({1, 1, 2, 3}, FixedFormat(8, true, 0), 5)},
      {"4-bit rows of three values in two bytes",
       Packed({1, 1, 2, 3}, FixedFormat(4, false, 0), 2, 4), Packed({1, 1, 2, 3}, FixedFormat(4, false, 0), 4, 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.in, c.out);
    auto op = MakeOp<QelDataStrideConv>({1}, {2});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Out(), RowCopied());
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Data Stride Conv algorithm"}));
  }
}

TEST_F(DataStrideConvTest, WorkedExampleOfFiveChannelsIntoGroupsOfFour) {
  // (1, 5, 1, 2) from five planes of one row into groups of 4 with rows
  // and planes of 8 bytes.
  const std::vector<unsigned> d = {1, 5, 1, 2};
  Prepare(Packed(d, FixedFormat(8, false, 0)), Packed(d, FixedFormat(8, false, 0, 4), 8, 8));
  uint8_t *src = Bytes(1);
  for (int i = 0; i < 10; ++i) src[i] = static_cast<uint8_t>(10 * (i / 2) + i % 2);  // c0 x1 -> 1
  auto op = MakeOp<QelDataStrideConv>({1}, {2});
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  const std::vector<uint8_t> want = {0, 10, 20, 30, 1, 11, 21, 31, 40, 0, 0, 0, 41, 0, 0, 0};
  EXPECT_EQ(Out(), want);
}

TEST_F(DataStrideConvTest, EqualLayoutsCopyAsOneBlockBoundedByBothSizes) {
  const TensorPlan in = Packed({1, 6, 2, 3}, FixedFormat(16, true, 0, 4), 28, 64);
  TensorPlan shorter = in;
  // Ends with the last value: the row and plane padding after it are not
  // in the destination's buffer.
  shorter.size = static_cast<unsigned>(LayoutOf(in).sH + LayoutOf(in).sW + 3 * 4 * 2);
  for (const TensorPlan &out : {in, shorter}) {
    SCOPED_TRACE(out.size ? "destination holds only the values" : "same sizes");
    Prepare(in, out);
    auto op = MakeOp<QelDataStrideConv>({1}, {2});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Out(), std::vector<uint8_t>(before_.begin(), before_.begin() + SizeOf(out)));
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_EQ(WorkLabels(Measurements()), (std::vector<std::string>{"Data Stride Conv algorithm"}));
  }
}

TEST_F(DataStrideConvTest, RefusesWithoutWriting) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    QelRet code;
    std::string message;
    bool measured;
  };
  const std::vector<unsigned> d = {1, 5, 2, 3};
  TensorPlan no_pack = Packed(d, FixedFormat(8, true, 0, 1));
  no_pack.format.plane_pack = 0;
  TensorPlan short_in = Packed(d, FixedFormat(8, true, 0, 4));
  short_in.size = static_cast<unsigned>(LayoutOf(short_in).Bytes() - 2);  // last value cut
  TensorPlan half_float = Packed(d, FloatFormat());
  half_float.format.bitdepth = 16;
  const Case cases[] = {
      {"float and 32-bit fixed point", Packed(d, FloatFormat()), Packed(d, FixedFormat(32, true, 0)),
       QelRet::INVALID_ARGUMENT, "DataStrideConv input and output tensor formats differ.", false},
      {"8-bit and 16-bit", Packed(d, FixedFormat(8, true, 0)), Packed(d, FixedFormat(16, true, 0)),
       QelRet::INVALID_ARGUMENT, "DataStrideConv input and output tensor formats differ.", false},
      {"32-bit fixed point between plane packs", Packed(d, FixedFormat(32, true, 0, 1)),
       Packed(d, FixedFormat(32, true, 0, 4)), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported input memory format. Fixed point bitdepth: 32", true},
      {"shapes that differ", Packed(d, FixedFormat(8, true, 0)),
       Packed({1, 5, 2, 4}, FixedFormat(8, true, 0), 4), QelRet::INVALID_ARGUMENT,
       "DataStrideConv input and output tensor shapes differ.", false},
      {"plane pack 0", no_pack, Packed(d, FixedFormat(8, true, 0, 4)), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported tensor layout.", false},
      {"a float of 16 bits", half_float, half_float, QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported float bitdepth: 16", false},
      {"three dimensions", Float({5, 2, 3}), Float({5, 2, 3}), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported tensor layout.", false},
      {"a row wider than its stride", Packed(d, FixedFormat(16, true, 0, 4), 16, 32),
       Packed(d, FixedFormat(16, true, 0, 4), 24, 48), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported tensor layout.", false},
      {"a row stride that splits a value", Packed(d, FixedFormat(16, true, 0, 1), 7, 14),
       Packed(d, FixedFormat(16, true, 0, 1)), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported tensor layout.", false},
      {"planes shorter than their rows", Packed(d, FixedFormat(8, true, 0, 1), 3, 5),
       Packed(d, FixedFormat(8, true, 0, 1), 4), QelRet::INVALID_ARGUMENT,
       "DataStrideConv unsupported tensor layout.", false},
      {"a source buffer short of its layout", short_in, Packed(d, FixedFormat(8, true, 0, 16)),
       QelRet::FATAL_ERROR,
       "DataStrideConv tries to access outside of allocated input buffer size.", false},
      {"a destination buffer short of its layout", Packed(d, FixedFormat(8, true, 0, 16)), short_in,
       QelRet::FATAL_ERROR,
       "DataStrideConv tries to access outside of allocated output buffer size.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.in, c.out);
    const std::vector<uint8_t> out_before(Bytes(2), Bytes(2) + SizeOf(c.out) + c.out.slack);
    auto op = MakeOp<QelDataStrideConv>({1}, {2});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // The conversion's own record: its place, no self-copy.
    EXPECT_NE(op->GetLastError()->GetPlace().find(":convertStride:"), std::string::npos)
        << op->GetLastError()->GetPlace();
    EXPECT_TRUE(std::equal(out_before.begin(), out_before.end(), Bytes(2)));
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_EQ(WorkLabels(Measurements()).size(), c.measured ? 1u : 0u);
  }
}

TEST_F(DataStrideConvTest, ChecksCountsAndParametersBeforeLookingTensorsUp) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"a parameter word", {1}, {2}, {7}, QelRet::INVALID_ARGUMENT,
       "DataStrideConv parameters available where none were expected."},
      {"two inputs", {1, 3}, {2}, {}, QelRet::INVALID_ARGUMENT,
       "DataStrideConv input or output buffer wrong size."},
      {"no tensors at all", {}, {}, {}, QelRet::INVALID_ARGUMENT,
       "DataStrideConv input or output buffer wrong size."},
      {"an input id without a tensor", {9}, {2}, {}, QelRet::SW_LAYER_ERROR,
       "DataStrideConv no input tensor with id: 9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    if (c.words.empty()) {
      ASSERT_NE(Add(2, Packed({1, 1, 1, 4}, FixedFormat(8, true, 0))), nullptr);
    }
    auto op = MakeOp<QelDataStrideConv>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_NE(op->GetLastError()->GetPlace().find(":Execute:"), std::string::npos);
  }
}

TEST_F(DataStrideConvTest, WithoutALoggerNothingIsMeasured) {
  const std::vector<unsigned> d = {1, 5, 2, 3};
  Prepare(Packed(d, FixedFormat(8, true, 0, 1)), Packed(d, FixedFormat(8, true, 0, 4)));
  auto op = MakeOp<QelDataStrideConv>({1}, {2});
  const OpResult r = Run(*op, false);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(Out(), Interleaved());
  EXPECT_TRUE(Measurements().empty());
}

// A plane stride of 0 means H rows of the row stride; H = 65536 rows of
// 65537 bytes make a plane past 32 bits, which the re-interleaving copy
// cannot address. Without values both buffers are in range, so the copy is
// refused on the layout, nothing written.
TEST(DataStrideConvLayoutTest, ImpliedPlanePast32BitsIsRefusedBetweenPlanePacks) {
  auto describe = [](unsigned plane_pack) {
    vorn::QelDnnBufAttrsImp a;
    const unsigned dims[4] = {1, 5, 65536, 0}, strides[4] = {0, 0, 0, 65537};
    a.set_dims_size(4);
    a.set_dimensions(dims);
    a.set_strides(strides);
    a.set_format(FixedFormat(8, true, 0, plane_pack));
    a.set_size(64);
    return a;
  };
  const vorn::QelDnnBufAttrsImp in = describe(1), out = describe(4);
  std::vector<signed char> src(64, 7), dst(64, 9);
  vorn::QelErrorImp error;
  EXPECT_FALSE(convertStride(src.data(), 64, in, dst.data(), 64, out, error, nullptr,
                             "DataStrideConv"));
  EXPECT_EQ(error.GetCode(), vorn::QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(error.GetName(), "DataStrideConv unsupported tensor layout.");
  EXPECT_EQ(dst, std::vector<signed char>(64, 9));
}

}  // namespace
