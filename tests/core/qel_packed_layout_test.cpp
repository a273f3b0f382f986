// Packed-layout addressing: byte offsets and extents against values worked
// out by hand, the geometry it refuses, and the geometry it reads from a
// tensor description.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_packed_layout.h"

namespace vorn {
namespace {

// Argument tuple of the eight-number Init: batch, channels, rows and columns as counts, then value
// bytes b, channels per group p, row stride sW and plane stride sH. Both strides are in bytes. The
// tables fill it by position, so the field order must stay that of the Init call in Make.
struct Geometry {
  uint32_t N, C, H, W, b, p, sW, sH;
};

// A refused geometry fails the calling test here but the layout is still returned, so callers that
// depend on it check valid() themselves.
QelPackedLayout Make(const Geometry &g) {
  QelPackedLayout layout;
  EXPECT_TRUE(layout.Init(g.N, g.C, g.H, g.W, g.b, g.p, g.sW, g.sH));
  return layout;
}

// ------------------------------------------------------------ offsets

struct Value {
  // The channel c is counted over the whole tensor, not within its group. With p = 4, channel 4 is
  // lane 0 of group 1.
  uint32_t n, c, y, x;
  uint64_t offset;
};

struct OffsetCase {
  const char *name;
  Geometry geometry;
  // The last group may be partly filled: 5 channels in groups of 4 give 2 groups, with last_lanes
  // 1.
  uint32_t groups, last_lanes;
  std::vector<Value> values;
  // The extent ends right after the last stored value, while padded counts whole plane strides. In
  // PlaneStrideNotRowMultiple the last value starts at 246 and takes 2 bytes, so the extent is
  // 248, but 2 batches of 2 planes of 66 bytes make 264.
  uint64_t extent, padded;
};

const OffsetCase kOffsets[] = {
    // Three channels in one group of four: lane 3 is padding.
    {"LastLaneEmpty", {1, 3, 2, 2, 1, 4, 8, 16}, 1, 3,
     {{0, 0, 0, 0, 0}, {0, 2, 0, 1, 6}, {0, 1, 1, 0, 9}, {0, 2, 1, 1, 14}}, 15, 16},
    // One channel per plane, rows of 2 bytes padded to 4.
    {"PlanarPaddedRows", {1, 3, 2, 2, 1, 1, 4, 8}, 3, 1,
     {{0, 0, 0, 1, 1}, {0, 1, 0, 0, 8}, {0, 2, 1, 1, 21}}, 22, 24},
    // 16-bit, 5 channels in groups of 4 (the second holds channel 4 alone),
    // rows of 16 bytes padded to 20, planes of 3 rows padded to 66 bytes.
    {"PlaneStrideNotRowMultiple", {2, 5, 3, 2, 2, 4, 20, 66}, 2, 1,
     {{0, 0, 0, 0, 0},
      {0, 3, 0, 1, 14},
      {0, 4, 0, 0, 66},
      {0, 4, 2, 1, 114},
      {1, 0, 0, 0, 132},
      {1, 2, 1, 0, 156},
      {1, 4, 2, 1, 246}},
     248, 264},
    // Float, 17 channels: channel 16 opens a second group of 16.
    {"SeventeenFloatChannels", {1, 17, 1, 1, 4, 16, 64, 64}, 2, 1,
     {{0, 15, 0, 0, 60}, {0, 16, 0, 0, 64}}, 68, 128},
    // Offsets past 32 bits: 200 batch items of 4 groups of 32 MiB.
    {"PastThirtyTwoBits", {200, 64, 1024, 1024, 2, 16, 32768, 33554432}, 4, 16,
     {{1, 0, 0, 0, 134217728}, {199, 63, 1023, 1023, 26843545598}}, 26843545600,
     26843545600},
};

// The instantiated suite is called Cases/Offsets, so the plain TESTs named Offsets further down
// form a separate suite and do not use this fixture.
class Offsets : public testing::TestWithParam<OffsetCase> {};

TEST_P(Offsets, MatchHandComputedBytes) {
  const OffsetCase &t = GetParam();
  const QelPackedLayout layout = Make(t.geometry);
  ASSERT_TRUE(layout.valid());
  EXPECT_EQ(layout.groups(), t.groups);
  // The first group is full only if there are enough channels: 3 channels with p = 4 fill 3 lanes.
  EXPECT_EQ(layout.lanes(0), t.geometry.p < t.geometry.C ? t.geometry.p : t.geometry.C);
  // Needs at least one group, since groups - 1 would wrap at zero; tensors without channels are
  // therefore tested apart from this table.
  EXPECT_EQ(layout.lanes(t.groups - 1), t.last_lanes);
  for (const Value &v : t.values) {
    SCOPED_TRACE(testing::Message() << "n " << v.n << " c " << v.c << " y " << v.y << " x " << v.x);
    EXPECT_EQ(layout.ValueOffset(v.n, v.c, v.y, v.x), v.offset);
    // The value lies in its lane of the pixel that Offset addresses.
    EXPECT_EQ(layout.Offset(v.n, v.c / t.geometry.p, v.y, v.x) + (v.c % t.geometry.p) * t.geometry.b,
              v.offset);
  }
  EXPECT_EQ(layout.extent_bytes(), t.extent);
  EXPECT_EQ(layout.padded_bytes(), t.padded);
  // Batches lie a fixed distance apart, with the padding after the last plane included: 132 bytes
  // times 2 gives 264.
  EXPECT_EQ(layout.batch_bytes() * t.geometry.N, t.padded);
}

// The case name becomes part of the test name, so it has to be unique within the table and made of
// letters and digits. The same holds for the other tables.
INSTANTIATE_TEST_SUITE_P(Cases, Offsets, testing::ValuesIn(kOffsets),
                         [](const testing::TestParamInfo<OffsetCase> &i) { return i.param.name; });

TEST(Offsets, PixelStartsFollowRowsGroupsAndBatches) {
  const QelPackedLayout layout = Make({2, 5, 3, 2, 2, 4, 20, 66});
  // The bytes a row uses, without its padding: 2 columns of 4 lanes of 2 bytes are 16, although
  // rows start 20 apart.
  EXPECT_EQ(layout.row_bytes(), 16u);
  EXPECT_EQ(layout.Offset(0, 0, 0, 1), 8u);
  EXPECT_EQ(layout.Offset(0, 0, 1, 0), 20u);
  EXPECT_EQ(layout.Offset(0, 1, 0, 0), 66u);
  EXPECT_EQ(layout.Offset(1, 0, 0, 0), 132u);
  // One batch of 132, one plane of 66, two rows of 20 and one pixel of 8 add up to 246.
  EXPECT_EQ(layout.Offset(1, 1, 2, 1), 246u);
}

// A zero in any of the four counts is a valid geometry, not a refusal. Zero strides are accepted
// where there is nothing to span, as for rows without columns or planes without rows.
TEST(Offsets, EmptyTensorsNeedNoBytes) {
  const Geometry kEmpty[] = {
      {1, 3, 2, 0, 1, 4, 0, 0},  // no columns, so no row bytes either
      {1, 0, 2, 2, 1, 4, 8, 16}, // no channels, so no groups
      {0, 3, 2, 2, 1, 4, 8, 16},
      {1, 3, 0, 2, 1, 4, 8, 0},
  };
  for (const Geometry &g : kEmpty) {
    SCOPED_TRACE(testing::Message() << g.N << "x" << g.C << "x" << g.H << "x" << g.W);
    const QelPackedLayout layout = Make(g);
    EXPECT_TRUE(layout.valid());
    EXPECT_EQ(layout.extent_bytes(), 0u);
  }
  EXPECT_EQ(Make({1, 0, 2, 2, 1, 4, 8, 16}).groups(), 0u);
  // With no batch items even the padded size is zero, although the plane stride is still 16.
  EXPECT_EQ(Make({0, 3, 2, 2, 1, 4, 8, 16}).padded_bytes(), 0u);
}

// ------------------------------------------------------------ refusals

struct RefusedCase {
  const char *name;
  Geometry geometry;
};

// Each entry is meant to break one rule while the others hold. In RowStrideNotValueMultiple the
// single 2-byte value fits a stride of 7, so only the odd stride is at fault. RowsPastPlaneStride
// needs 3 rows of 8 bytes, 24, in a plane of 23. In the wrap case, 2^33 - 2 cut to 32 bits would
// be 0xFFFFFFFE, just below the stride, and would pass.
const RefusedCase kRefused[] = {
    {"PlanePackZero", {1, 3, 2, 2, 1, 0, 8, 16}},
    {"ValueBytesZero", {1, 3, 2, 2, 0, 4, 8, 16}},
    {"RowStrideNotValueMultiple", {1, 3, 2, 1, 2, 1, 7, 14}},
    {"PlaneStrideNotValueMultiple", {1, 3, 2, 1, 2, 1, 8, 17}},
    {"RowWiderThanStride", {1, 3, 2, 2, 1, 4, 7, 14}},
    {"RowsPastPlaneStride", {1, 3, 3, 2, 1, 4, 8, 23}},
    // A row of 2^33 - 2 values must not wrap to fit.
    {"RowValuesPastThirtyTwoBits", {1, 2, 1, 0xFFFFFFFFu, 1, 2, 0xFFFFFFFFu, 0xFFFFFFFFu}},
    {"LayoutPastSixtyFourBits", {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1, 1, 1, 1, 0xFFFFFFFFu}},
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, LeavesTheLayoutInvalid) {
  const Geometry &g = GetParam().geometry;
  // Starting from a valid layout shows that a refused Init also clears the earlier geometry,
  // instead of leaving it usable.
  QelPackedLayout layout = Make({1, 3, 2, 2, 1, 4, 8, 16});
  EXPECT_FALSE(layout.Init(g.N, g.C, g.H, g.W, g.b, g.p, g.sW, g.sH));
  EXPECT_FALSE(layout.valid());
  EXPECT_EQ(layout.extent_bytes(), 0u);
  EXPECT_EQ(layout.padded_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase> &i) { return i.param.name; });

TEST(Refused, DefaultLayoutIsInvalid) { EXPECT_FALSE(QelPackedLayout().valid()); }

// ------------------------------------------------------------ descriptions

QelDnnBufAttrsImp Desc(const std::vector<unsigned> &dims, const std::vector<unsigned> &strides,
                       uint32_t bits, uint32_t pack) {
  // The dimensions and strides go in as bare pointers, so the size set first is the only count the
  // description is given. Both vectors need as many entries as that.
  QelDnnBufAttrsImp d;
  d.set_dims_size(static_cast<unsigned>(dims.size()));
  d.set_dimensions(dims.data());
  d.set_strides(strides.data());
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = bits;
  f.plane_pack = pack;
  d.set_format(f);
  return d;
}

struct DescCase {
  const char *name;
  // Strides are in bytes and stand at the same index as their dimension; the last is the row
  // stride and strides[2] the plane stride.
  std::vector<unsigned> dims, strides;
  uint32_t bits, pack;
  Geometry want;
};

// Bits become whole bytes, so 16 reads as 2. In FiveDims the rows are 3 * 4 = 12 and the last
// dimension, 5, is the width. PlaneStrideZero derives its plane stride as 3 rows of 8 bytes, 24.
const DescCase kDescriptions[] = {
    {"FourDims", {1, 3, 2, 2}, {16, 16, 16, 8}, 8, 4, {1, 3, 2, 2, 1, 4, 8, 16}},
    // The middle dimensions make the rows; strides[2] is the plane stride.
    {"FiveDims", {2, 8, 3, 4, 5}, {512, 512, 256, 80, 20}, 8, 4, {2, 8, 12, 5, 1, 4, 20, 256}},
    // No plane stride: H rows of the row stride.
    {"PlaneStrideZero", {1, 2, 3, 4}, {0, 0, 0, 8}, 16, 1, {1, 2, 3, 4, 2, 1, 8, 24}},
};

class FromDescription : public testing::TestWithParam<DescCase> {};

TEST_P(FromDescription, ReadsNchwByPosition) {
  const DescCase &t = GetParam();
  // The order tag must not change the reading: both values have to give the same geometry from the
  // same positions.
  for (unsigned order : {QelDnnBufAttrs::ORDER_NCHW, QelDnnBufAttrs::ORDER_NHWC}) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    QelDnnBufAttrsImp d = Desc(t.dims, t.strides, t.bits, t.pack);
    d.set_order(order);
    QelPackedLayout layout;
    ASSERT_TRUE(layout.Init(d));
    const Geometry &w = t.want;
    EXPECT_EQ(layout.batch(), w.N);
    EXPECT_EQ(layout.channels(), w.C);
    EXPECT_EQ(layout.height(), w.H);
    EXPECT_EQ(layout.width(), w.W);
    EXPECT_EQ(layout.value_bytes(), w.b);
    EXPECT_EQ(layout.plane_pack(), w.p);
    EXPECT_EQ(layout.row_stride(), w.sW);
    EXPECT_EQ(layout.plane_stride(), w.sH);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FromDescription, testing::ValuesIn(kDescriptions),
                         [](const testing::TestParamInfo<DescCase> &i) { return i.param.name; });

TEST(FromDescription, FiveDimsAddressTheMergedRows) {
  QelPackedLayout layout;
  // The description is a temporary that is gone after this statement, so the layout has to hold
  // all it needs for the calls below.
  ASSERT_TRUE(layout.Init(Desc({2, 8, 3, 4, 5}, {512, 512, 256, 80, 20}, 8, 4)));
  // Batch 1 starts at 2 * 256 = 512. Channel 7 is lane 3 of group 1, which adds 256 and 3; merged
  // row 11 adds 220 and column 4 adds 16, giving 1007.
  EXPECT_EQ(layout.ValueOffset(1, 7, 11, 4), 1007u);
  EXPECT_EQ(layout.extent_bytes(), 1008u);
  EXPECT_EQ(layout.padded_bytes(), 1024u);
}

struct DescRefusedCase {
  const char *name;
  std::vector<unsigned> dims, strides;
  uint32_t bits, pack;
};

// Both 32-bit cases multiply 65536 by 65536, which is 2^32 and would wrap to 0. Zero rows would
// look like an empty tensor, and a zero plane stride like one that was left out. RowStrideShort
// needs 2 columns of 4 one-byte lanes, 8 bytes, but has 7.
const DescRefusedCase kDescRefused[] = {
    {"ThreeDims", {3, 2, 2}, {16, 8, 4}, 8, 4},
    {"BitDepthZero", {1, 3, 2, 2}, {16, 16, 16, 8}, 0, 4},
    {"BitDepthNotBytes", {1, 3, 2, 2}, {16, 16, 16, 8}, 12, 4},
    {"PlanePackZero", {1, 3, 2, 2}, {16, 16, 16, 8}, 8, 0},
    {"RowStrideShort", {1, 3, 2, 2}, {16, 16, 16, 7}, 8, 4},
    // 65536 x 65536 merged rows pass 32 bits.
    {"RowsPastThirtyTwoBits", {1, 1, 65536, 65536, 1, 1}, {0, 0, 0, 0, 0, 1}, 8, 1},
    // So does a derived plane of 65536 rows of 65536 bytes.
    {"DerivedPlanePastThirtyTwoBits", {1, 1, 65536, 65536}, {0, 0, 0, 65536}, 8, 1},
};

class FromDescriptionRefused : public testing::TestWithParam<DescRefusedCase> {};

TEST_P(FromDescriptionRefused, LeavesTheLayoutInvalid) {
  const DescRefusedCase &t = GetParam();
  // As with plain numbers, a refused description must invalidate a layout that was valid before.
  QelPackedLayout layout = Make({1, 3, 2, 2, 1, 4, 8, 16});
  EXPECT_FALSE(layout.Init(Desc(t.dims, t.strides, t.bits, t.pack)));
  EXPECT_FALSE(layout.valid());
}

INSTANTIATE_TEST_SUITE_P(Cases, FromDescriptionRefused, testing::ValuesIn(kDescRefused),
                         [](const testing::TestParamInfo<DescRefusedCase> &i) {
                           return i.param.name;
                         });

}  // namespace
}  // namespace vorn
