// Space to batch against a reference written from its definition, over
// float, fixed-point and grouped tensors, raw and as host floats; the fill
// value of raw Q8A tensors and its saturation; the row walk against the
// plain loop; pads at their limits; every refusal with its code and
// message.
#include "software_ops/qel_spacetobatch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "batchspace_support.h"
#include "qel_dnn_buf_attrs_imp.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSpaceToBatch;
using vorn_ext::BlockWalk;

/* Words: bh, bw, rows above, below, columns left, right. */
struct Pads {
  // Initialisers in the tables below follow this member order, so {2, 2, 1, 0, 2, 1} is a 2 x 2
  // block, one row above, none below, two columns left and one right. The kernels called directly
  // take only pt and pl, since pb and pr show up solely in the output's dimensions.
  uint32_t bh, bw, pt, pb, pl, pr;
  std::vector<uint32_t> Words() const { return {bh, bw, pt, pb, pl, pr}; }
};

// The divisions drop a remainder: 3 columns with pads 1 and 1 in blocks of 2 give 5 / 2 = 2
// columns. The sums are 32-bit and the blocks must not be 0, which is why the tests of extreme
// pads write their output dimensions by hand.
std::vector<unsigned> OutDims(const std::vector<unsigned> &d, const Pads &p) {
  return {p.bh * p.bw * d[0], d[1], (d[2] + p.pt + p.pb) / p.bh, (d[3] + p.pl + p.pr) / p.bw};
}

/* The definition: the input padded with fill, and output entry i holding
   block position s = i / B of input entry i % B, the block position giving
   row offset s / bw and column offset s % bw. */
std::vector<float> Reference(const std::vector<unsigned> &d, const std::vector<float> &x,
                             const Pads &p, float fill) {
  const std::vector<unsigned> o = OutDims(d, p);
  // Held in 64 bits, so neither the index products nor sums such as H + p.pt can wrap in 32.
  const uint64_t B = d[0], C = d[1], H = d[2], W = d[3];
  std::vector<float> y(size_t{o[0]} * o[1] * o[2] * o[3]);
  for (uint64_t i = 0; i < o[0]; ++i)
    for (uint64_t ch = 0; ch < C; ++ch)
      for (uint64_t j = 0; j < o[2]; ++j)
        for (uint64_t k = 0; k < o[3]; ++k) {
          // Traced for the row 7 8 9 with one column added on each side and blocks of 2: entry 0
          // has s = 0 and reads padded columns 0 and 2, giving fill and 8; entry 1 has s = 1 and
          // reads columns 1 and 3, giving 7 and 9. Padded column 4 is the dropped remainder.
          const uint64_t s = i / B, n = i % B;
          const uint64_t r = j * p.bh + s / p.bw, c = k * p.bw + s % p.bw;
          // r and c count in the padded image and are unsigned, so the lower bounds have to be
          // tested before the pads are subtracted: the input is indexed only where this holds, and
          // a position in the pad never forms an index.
          const bool inside = r >= p.pt && r < H + p.pt && c >= p.pl && c < W + p.pl;
          y[((i * C + ch) * o[2] + j) * o[3] + k] =
              inside ? x[((n * C + ch) * H + r - p.pt) * W + c - p.pl] : fill;
        }
  return y;
}

class SpaceToBatchTest : public BatchSpaceFixture<QelSpaceToBatch> {
 protected:
  /* Runs the operation from tensor 1 to tensor 2 and compares with the
     reference of what tensor 1 holds. */
  void RunAndCompare(const TensorKind &in, const TensorKind &out, const std::vector<unsigned> &d,
                     const Pads &p) {
    // Callers loop over many shapes with the same ids 1 and 2, so the tensors of the previous case
    // have to go before new ones are added.
    Clear();
    const TensorPlan si = in.make(d);
    ASSERT_NE(Add(1, si), nullptr);
    ASSERT_NE(Add(2, out.make(OutDims(d, p))), nullptr);
    Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3], si.format));
    auto op = MakeOp<QelSpaceToBatch>({1}, {2}, p.Words());
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // The reference starts from what tensor 1 reads back, not from the values handed to Fill, so a
    // loss in storing the input affects both sides alike and the comparison can be exact. Pads are
    // expected to read as 0 for every pair of kinds.
    EXPECT_EQ(Read(2), Reference(d, Read(1), p, 0.0f));
    EXPECT_TRUE(PaddingUntouched(2));
  }
};

TEST_F(SpaceToBatchTest, MatchesTheDefinition) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    Pads pads;
  };
  // Rows here are chosen by what their widths do to the blocks. In the last one 32 columns and a
  // left pad of 1 make 33, or 8 blocks of 4; those cover the pad and 31 columns of the image, so
  // the image's last column appears nowhere. A left pad of 5 in blocks of 2 is two whole blocks of
  // padding and one column of a third.
  const Case cases[] = {
      {"blocks of 1 and no pads copy", {2, 3, 4, 5}, {1, 1, 0, 0, 0, 0}},
      {"2 x 2 blocks of two batch entries", {2, 2, 4, 6}, {2, 2, 0, 0, 0, 0}},
      {"pads on every side", {1, 2, 3, 3}, {2, 2, 1, 0, 2, 1}},
      {"a remainder column is dropped", {1, 1, 2, 3}, {1, 2, 0, 0, 1, 1}},
      {"tall blocks", {1, 2, 6, 2}, {3, 1, 0, 0, 0, 0}},
      {"a block wider than the padded image", {1, 1, 2, 2}, {1, 5, 0, 0, 2, 1}},
      {"pads larger than a block", {2, 1, 2, 2}, {2, 2, 3, 1, 4, 2}},
      // Words four blocks at a time in registers, the last four again.
      {"2 x 2 blocks of rows with a ragged end", {1, 2, 2, 30}, {2, 2, 0, 0, 0, 0}},
      {"4 x 4 blocks of rows with a ragged end", {1, 2, 4, 44}, {4, 4, 0, 0, 0, 0}},
      {"padded rows of blocks with a ragged end", {1, 1, 4, 31}, {2, 2, 1, 1, 1, 0}},
      // A left pad off the block grid: blocks read from the row's first
      // column land in entries rotated by the pad, one column on for some.
      {"2 x 2 blocks of long rows padded by 1 all round", {1, 2, 4, 30}, {2, 2, 1, 1, 1, 1}},
      {"4 x 4 blocks of a left pad of 3 and a ragged end", {1, 1, 5, 45}, {4, 4, 1, 2, 3, 2}},
      {"a left pad past a block and off its grid", {1, 1, 2, 37}, {2, 2, 0, 0, 5, 0}},
      {"blocks of 3 with a left pad of 1 go as two groups", {1, 2, 3, 40}, {3, 3, 0, 0, 1, 2}},
      {"the left pad pushes the last column out", {1, 1, 2, 32}, {1, 4, 0, 0, 1, 0}},
  };
  for (const KindPair &k : kPairs)
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(k.in.name) + " to " + k.out.name + ": " + c.name);
      RunAndCompare(k.in, k.out, c.dims, c.pads);
    }
}

TEST_F(SpaceToBatchTest, MatchesTheDefinitionOverRandomShapes) {
  // A constant seed gives the same engine sequence on each run, so a round named in a failure's
  // trace can be repeated.
  std::mt19937 rng(118);
  for (int round = 0; round < 80; ++round)
    for (const KindPair &k : kPairs) {
      // Shapes are drawn inside the loop over kinds, so the pairs of one round get different
      // shapes. The elements of a braced list are evaluated left to right, which fixes the order
      // of the draws; as arguments of a function call their order would be unspecified.
      const std::vector<unsigned> d = {Pick(rng, 1, 3), Pick(rng, 1, 3), Pick(rng, 1, 7),
                                       Pick(rng, 1, 7)};
      const Pads p{Pick(rng, 1, 3), Pick(rng, 1, 3), Pick(rng, 0, 3),
                   Pick(rng, 0, 3), Pick(rng, 0, 3), Pick(rng, 0, 3)};
      // Converted tensors hold at least one value.
      if (d[2] + p.pt + p.pb < p.bh || d[3] + p.pl + p.pr < p.bw) continue;
      SCOPED_TRACE(std::string(k.in.name) + " round " + std::to_string(round));
      RunAndCompare(k.in, k.out, d, p);
      // An ASSERT inside RunAndCompare returns from that helper only. Without this check the loops
      // would carry on through the remaining rounds after a failure.
      if (HasFatalFailure()) return;
    }
}

// Uses neither OutDims nor Reference: dimensions and values are literals, so a misreading of the
// definition shared by the reference and the operation would still show here.
TEST_F(SpaceToBatchTest, SmallCasesWrittenOut) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims, out_dims;
    Pads pads;
    std::vector<float> in, want;
  };
  // For two entries holding 1 to 4 and 5 to 8, output entry i is position i / 2 of input entry i %
  // 2: entries 0 and 1 are the first values, 1 and 5, entries 2 and 3 the second ones, 2 and 6. In
  // the last case channels 1 2, 3 4 and 5 6 lose the third, and each output entry takes one column
  // of the other two: 1 3, then 2 4.
  const Case cases[] = {
      {"a 2 x 2 image into four entries", {1, 1, 2, 2}, {4, 1, 1, 1}, {2, 2, 0, 0, 0, 0},
       {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"two entries: block positions outermost", {2, 1, 2, 2}, {8, 1, 1, 1},
       {2, 2, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 5, 2, 6, 3, 7, 4, 8}},
      {"a row added above", {1, 1, 1, 2}, {2, 1, 1, 2}, {2, 1, 1, 0, 0, 0}, {7, 9},
       {0, 0, 7, 9}},
      {"five padded columns in blocks of 2", {1, 1, 1, 3}, {2, 1, 1, 2}, {1, 2, 0, 0, 1, 1},
       {7, 8, 9}, {0, 8, 7, 9}},
      {"fewer output channels take the first ones", {1, 3, 1, 2}, {2, 2, 1, 1},
       {1, 2, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}, {1, 3, 2, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in_dims)), nullptr);
    ASSERT_NE(Add(2, Float(c.out_dims)), nullptr);
    Fill(1, c.in);
    auto op = MakeOp<QelSpaceToBatch>({1}, {2}, c.pads.Words());
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), c.want);
  }
}

// The fill of a raw Q8A tensor is its zero point times 2^-exp, worked out as a 32-bit word and
// then cut to the element's low byte. So 3 x 2^4 = 48 survives whole, while 3 x 2^8 = 0x300 leaves
// 0. Saturation happens on the word, before the cut, which is why 2^31 gives 0xFF and not 0.
TEST_F(SpaceToBatchTest, RawFillIsTheScaledQ8AZeroPoint) {
  struct Case {
    const char *name;
    QelDnnBufAttrsMemFormat format;
    uint8_t want;
  };
  QelDnnBufAttrsMemFormat scaled = Q8AFormat(3, 1.0f);
  scaled.exp = -4;
  QelDnnBufAttrsMemFormat wide = Q8AFormat(3, 1.0f);
  wide.exp = -8;
  QelDnnBufAttrsMemFormat huge = Q8AFormat(128, 1.0f);
  huge.exp = -24;
  QelDnnBufAttrsMemFormat below = Q8AFormat(255, 1.0f);
  below.exp = -23;
  QelDnnBufAttrsMemFormat shift31 = Q8AFormat(5, 1.0f);
  // The shift is -exp taken mod 32, so an exponent of 1 becomes a shift of 31. As 1 << 31 is -2^31
  // in a signed word, 5 times it saturates to 0x80000000, whose low byte is 0.
  shift31.exp = 1;
  const Case cases[] = {
      {"Q8A zero point 128", Q8AFormat(128, 1.0f), 128},
      {"fixed point fills 0", FixedFormat(8, false, -3), 0},
      {"zero 3 times 2^4", scaled, 48},
      {"zero 3 times 2^8 keeps its low byte", wide, 0},
      {"128 x 2^24 = 2^31 saturates to 0x7FFFFFFF", huge, 0xFF},
      {"255 x 2^23 still fits 32 bits", below, 0x00},
      {"a shift of 31 is -2^31 and saturates low", shift31, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // One row added above a single value.
    ASSERT_NE(Add(1, Packed({1, 1, 1, 1}, c.format)), nullptr);
    ASSERT_NE(Add(2, Packed({1, 1, 2, 1}, c.format)), nullptr);
    // Written as a raw byte, not through Fill, so the check below sees whether the operation moves
    // the stored byte unchanged.
    Bytes(1)[0] = 0x5C;
    auto op = MakeOp<QelSpaceToBatch>({1}, {2}, {1, 1, 1, 0, 0, 0});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // The added row comes first in memory, so byte 0 is the fill and byte 1 the input's value.
    EXPECT_EQ(Bytes(2)[0], c.want);
    EXPECT_EQ(Bytes(2)[1], 0x5C);
  }
}

TEST_F(SpaceToBatchTest, FillWordSaturatesInsteadOfWrapping) {
  struct Case {
    int32_t exp;
    uint32_t fill;
    int32_t want;
  };
  // The expected word is the fill, rounded to single precision, times 1 << (-exp mod 32), clamped
  // to the signed 32-bit range. 255 x 2^23 = 2139095040 needs few significant bits and stays
  // exact, whereas 16777217 = 2^24 + 1 loses its last bit. INT32_MIN has no 32-bit negative, but
  // it is a multiple of 32, so its shift is 0 and 3 stays 3.
  const Case cases[] = {
      {0, 128, 128},
      {-30, 1, 1 << 30},
      {-30, 2, 2147483647},          // 2^31
      {-24, 255, 2147483647},        // 255 x 2^24
      {-31, 1, INT32_MIN},           // 1 << 31 is -2^31
      {-31, 2, INT32_MIN},           // -2^32
      {1, 0, 0},                     // shift 31 of nothing
      {-32, 7, 7},                   // the shift is taken mod 32
      {32, 7, 7},
      {INT32_MIN, 3, 3},
      {-20, 0xFFFFFFFFu, 2147483647},
      {-23, 255, 2139095040},        // exact in single precision
      {0, 16777217, 16777216},       // rounded to single precision first
  };
  for (const Case &c : cases)
    EXPECT_EQ(QelSpaceToBatch::FillWord(c.exp, c.fill), c.want) << c.exp << " " << c.fill;
}

// Calls the kernels directly to choose the walk: one input is written to tensor 2 by rows and to
// tensor 3 by the plain loop, and the two buffers must agree byte for byte. No reference is
// involved, so this shows agreement of the walks and leaves correctness to the tests above.
TEST_F(SpaceToBatchTest, RowWalkIsBitIdenticalToThePlainLoop) {
  std::mt19937 rng(6118);
  // Pointers, because kFloat is recognised below by its address; a copy of it would miss the
  // host-float branch and be dispatched by bit depth.
  const TensorKind *kinds[] = {&kFixed8, &kPadded16, &kPaddedFloat, &kFloat};
  for (int round = 0; round < 80; ++round)
    for (const TensorKind *kind : kinds) {
      // Rows long enough for whole register tiles, and ragged ends.
      const std::vector<unsigned> d = {Pick(rng, 1, 2), Pick(rng, 1, 2), Pick(rng, 1, 5),
                                       Pick(rng, 1, 70)};
      // Unlike the earlier random test nothing is skipped, so an output may have no rows, as with
      // one row in blocks of 3 and no pads: 1 / 3 = 0. The kernels must report success for that
      // too.
      const Pads p{Pick(rng, 1, 3), PickBlock(rng), Pick(rng, 0, 6),
                   Pick(rng, 0, 6), Pick(rng, 0, 6), Pick(rng, 0, 6)};
      SCOPED_TRACE(std::string(kind->name) + " round " + std::to_string(round));
      Clear();
      const TensorPlan si = kind->make(d), so = kind->make(OutDims(d, p));
      ASSERT_NE(Add(1, si), nullptr);
      ASSERT_NE(Add(2, so), nullptr);
      ASSERT_NE(Add(3, so), nullptr);
      Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3], si.format));
      const vorn::QelDnnBufAttrs &ai = *tensors[1]->GetAttrs(), &ao = *tensors[2]->GetAttrs();
      auto in = reinterpret_cast<const signed char *>(Bytes(1));
      QelSpaceToBatch op;
      for (uint32_t id : {2u, 3u}) {
        const BlockWalk walk = id == 2 ? BlockWalk::kRows : BlockWalk::kPlain;
        auto out = reinterpret_cast<signed char *>(Bytes(id));
        bool ok;
        // The float kernel counts its buffers in floats, hence the division by 4, and takes no
        // fill argument; the templated kernels count in bytes. Their fills are nonzero, and the
        // wider ones have differing low bytes, so a pad left unwritten or filled with one repeated
        // byte would not pass for a correct one.
        if (kind == &kFloat)
          // The host-float kernel, on dense floats.
          ok = op.spacetobatch(ai, ao, reinterpret_cast<const float *>(in),
                               ai.size() / 4, reinterpret_cast<float *>(out), ao.size() / 4,
                               p.bh, p.bw, p.pt, p.pl, walk);
        else if (si.format.bitdepth == 8)
          ok = op.spacetobatch<int8_t>(ai, ao, in, ai.size(), out, ao.size(), p.bh, p.bw, p.pt,
                                       p.pl, 77, walk);
        else if (si.format.bitdepth == 16)
          ok = op.spacetobatch<int16_t>(ai, ao, in, ai.size(), out, ao.size(), p.bh, p.bw, p.pt,
                                        p.pl, 0x1234, walk);
        else
          ok = op.spacetobatch<int32_t>(ai, ao, in, ai.size(), out, ao.size(), p.bh, p.bw, p.pt,
                                        p.pl, 0x5678, walk);
        ASSERT_TRUE(ok) << op.GetLastError()->GetName();
      }
      const size_t bytes = GetQelMemSize(table[2]);
      ASSERT_EQ(bytes, GetQelMemSize(table[3]));
      // Compares the whole allocations, gaps between rows and planes included. Equal buffers could
      // still both have been written in the gaps, so the check of tensor 2's padding is needed as
      // well.
      EXPECT_EQ(memcmp(BufferBytes(2), BufferBytes(3), bytes), 0);
      EXPECT_TRUE(PaddingUntouched(2));
    }
}

TEST_F(SpaceToBatchTest, PadsAtTheirLimits) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims, out_dims;
    Pads pads;
    bool ok;
    std::string message;
  };
  // In 32 bits 2 + 0xFFFFFFFF + 1 wraps to 2 and would match the declared width, and 2^16 x 2^16 x
  // 2 = 2^33 wraps to 0 and would match the declared batch, so the refusals need wider sums and
  // products. The accepted row case needs them too: 1 + (2^32 - 1) = 2^32, divided by 2^32 - 1, is
  // 1, where a wrapped sum would give 0 rows.
  const Case cases[] = {
      {"pads wrapping 32 bits to the input's width are refused", {1, 1, 1, 2}, {1, 1, 1, 2},
       {1, 1, 0, 0, 0xFFFFFFFFu, 1}, false, "SpaceToBatch Incorrect output width"},
      {"rows wrapping 32 bits are refused", {1, 1, 2, 1}, {1, 1, 2, 1},
       {1, 1, 0xFFFFFFFEu, 2, 0, 0}, false, "SpaceToBatch Incorrect output height"},
      {"a block count past 32 bits is refused", {2, 1, 1, 1}, {0, 1, 1, 1},
       {0x10000, 0x10000, 0, 0, 0, 0}, false, "SpaceToBatch Incorrect output batch"},
      {"rows summing to 2^32 in blocks of 2^32 - 1 give one row", {0, 1, 1, 1}, {0, 1, 1, 1},
       {0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0, 0, 0}, true, ""},
      {"block height 0 passes with no rows", {1, 1, 2, 2}, {0, 1, 0, 2}, {0, 1, 0, 0, 0, 0}, true,
       ""},
      {"block width 0 passes with no columns", {1, 1, 2, 2}, {0, 1, 2, 0}, {1, 0, 0, 0, 0, 0}, true,
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Fixed8(c.in_dims)), nullptr);
    ASSERT_NE(Add(2, Fixed8(c.out_dims)), nullptr);
    auto op = MakeOp<QelSpaceToBatch>({1}, {2}, c.pads.Words());
    const OpResult r = Run(*op);
    EXPECT_EQ(r.ok, c.ok) << r;
    if (!c.ok) {
      EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
      EXPECT_EQ(r.message, c.message);
    }
    // Holds for the accepted cases as well, since each of them declares an output of 0 entries.
    EXPECT_TRUE(PaddingUntouched(2)) << "nothing written";
  }
}

TEST_F(SpaceToBatchTest, WholeEntriesOfPadding) {
  // Two rows and three columns above and left of a 1 x 1 image in 2 x 2
  // blocks: only block position 3 of the second output row and column
  // holds the value.
  ASSERT_NE(Add(1, Fixed8({1, 1, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Fixed8({4, 1, 2, 2})), nullptr);
  Fill(1, {42});
  auto op = MakeOp<QelSpaceToBatch>({1}, {2}, {2, 2, 3, 0, 3, 0});
  ASSERT_TRUE(Run(*op).ok);
  std::vector<float> want(16, 0.0f);
  // With three rows and columns added the value sits at padded row 3 and column 3. 3 = 1 x 2 + 1
  // puts it in output row 1 and column 1 at block offset 1, 1, which is entry 1 x 2 + 1 = 3, so
  // the index is 15, the last element.
  want[3 * 4 + 1 * 2 + 1] = 42;
  EXPECT_EQ(Read(2), want);
}

TEST_F(SpaceToBatchTest, RefusalsLockNothing) {
  // These words turn tensor 1 into exactly the shape of tensor 2, so a case that changes one thing
  // is refused for that alone. Two columns added on the right make (4 + 2) / 2 = 3 columns against
  // the 2 declared, and two rows above do the same to the height.
  const std::vector<uint32_t> w = {2, 2, 0, 0, 0, 0};
  std::vector<Refusal> cases = CommonRefusals("SpaceToBatch");
  cases.insert(cases.end(), {
      {"two outputs", {1}, {2, 2}, w, QelRet::INVALID_ARGUMENT,
       "SpaceToBatch input or output buffer wrong size."},
      {"width", {1}, {2}, {2, 2, 0, 0, 0, 2}, QelRet::SW_LAYER_ERROR,
       "SpaceToBatch Incorrect output width"},
      {"height", {1}, {2}, {2, 2, 2, 0, 0, 0}, QelRet::SW_LAYER_ERROR,
       "SpaceToBatch Incorrect output height"},
      {"more output channels than the input's", {1}, {5}, w, QelRet::SW_LAYER_ERROR,
       "SpaceToBatch Incorrect output channels"},
  });
  ASSERT_NE(Add(1, Fixed8({1, 2, 4, 4})), nullptr);
  ASSERT_NE(Add(2, Fixed8({4, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(3, Float({2, 4, 4})), nullptr);
  ASSERT_NE(Add(4, Float({4, 2, 2, 2, 1})), nullptr);
  // Three channels against the input's two. Fewer than the input's would be accepted, as the small
  // written-out cases show.
  ASSERT_NE(Add(5, Fixed8({4, 3, 2, 2})), nullptr);
  ASSERT_NE(Add(6, Fixed8({1, 3, 4, 4})), nullptr);
  ASSERT_NE(Add(10, PaddedFixed16({4, 2, 2, 2})), nullptr);
  tensors[9] = nullptr;
  ExpectRefusalsLockNothing(cases, "qel_spacetobatch.cpp");
}

TEST_F(SpaceToBatchTest, KernelFailuresKeepTheirMessageAndUnlock) {
  const auto none = NoClaim;
  TensorPlan nhwc = Fixed8({1, 2, 3, 4});
  nhwc.order = vorn::QelDnnBufAttrs::ORDER_NHWC;  // named C 4, H 2, W 3
  TensorPlan short_floats = Float({1, 1, 2, 2});
  short_floats.size = 8;  // two of the four floats
  // Each pair has to agree on its shape to get as far as the kernel. That is why the channel claim
  // is set to 3 on both sides, and why the output for the NHWC input is 4 x 2 x 3, the sizes its
  // names give.
  const KernelFailure cases[] = {
      {"raw 12-bit data", Packed({1, 1, 2, 2}, FixedFormat(12, true, 0)),
       Packed({1, 1, 2, 2}, FixedFormat(12, true, 0)), none, QelRet::SW_LAYER_ERROR,
       "spacetobatch() - unhandled bitdepth!"},
      {"an input claiming more channels than stored", Fixed8({1, 1, 2, 2}), Fixed8({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &out) {
         in.set_channels(3);
         out.set_channels(3);
       },
       QelRet::FATAL_ERROR, "spacetobatch tries to access outside of allocated input buffer size."},
      {"an unknown input row stride of 0", Fixed8({1, 1, 2, 2}), Fixed8({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &) { in.set_f_stride(0); },
       QelRet::FATAL_ERROR, "spacetobatch tries to access outside of allocated input buffer size."},
      {"an unknown output row stride", PaddedFixed16({1, 1, 2, 2}), PaddedFixed16({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_f_stride(0xFFFFFFFFu); },
       QelRet::FATAL_ERROR,
       "spacetobatch tries to access outside of allocated output buffer size."},
      {"an output plane stride shorter than its rows", Fixed8({1, 2, 2, 2}), Fixed8({1, 2, 2, 2}),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_s_stride(2); },
       QelRet::FATAL_ERROR,
       "spacetobatch tries to access outside of allocated output buffer size."},
      {"a raw input whose order reads other dimensions by name", nhwc, Fixed8({1, 4, 2, 3}), none,
       QelRet::FATAL_ERROR, "spacetobatch tries to access outside of allocated input buffer size."},
      {"host floats fewer than the description's", short_floats, Grouped8({1, 1, 2, 2}), none,
       QelRet::FATAL_ERROR, "spacetobatch tries to access outside of allocated input buffer size."},
  };
  // Blocks of 1 and no pads make the operation a plain copy, so input and output dimensions can
  // simply be equal in the table.
  ExpectKernelFailures(cases, {1, 1, 0, 0, 0, 0}, "qel_spacetobatch.cpp", "SpaceToBatch algorithm");
}

TEST_F(SpaceToBatchTest, NullBuffersAreRefusedByTheKernel) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 1})), nullptr);
  const vorn::QelDnnBufAttrs &attrs = *tensors[1]->GetAttrs();
  QelSpaceToBatch op;
  float value = 0;
  // The float kernel is given a null input and the templated one, further down, a null output, so
  // both overloads and both sides of the check are covered.
  EXPECT_FALSE(op.spacetobatch(attrs, attrs, nullptr, 1, &value, 1, 1, 1, 0, 0));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(op.GetLastError()->GetName(), "spacetobatch input or output buffer is null.");
  // Position 0 means the place starts with the file and method; what follows the colon is left
  // open.
  EXPECT_EQ(op.GetLastError()->GetPlace().find("qel_spacetobatch.cpp:spacetobatch:"), 0u);
  EXPECT_FALSE(op.spacetobatch<int32_t>(attrs, attrs, reinterpret_cast<signed char *>(&value), 4,
                                        nullptr, 4, 1, 1, 0, 0, 0));
  EXPECT_EQ(op.GetLastError()->GetName(), "spacetobatch input or output buffer is null.");
}

TEST_F(SpaceToBatchTest, KernelsCalledAloneRefuseShapesThatWouldReadOutside) {
  ASSERT_NE(Add(1, Fixed8({1, 1, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Fixed8({1, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(3, Fixed8({0, 1, 2, 2})), nullptr);
  const vorn::QelDnnBufAttrs &one = *tensors[1]->GetAttrs(), &two = *tensors[2]->GetAttrs();
  const vorn::QelDnnBufAttrs &none = *tensors[3]->GetAttrs();
  auto in = reinterpret_cast<signed char *>(Bytes(1));
  auto out = reinterpret_cast<signed char *>(Bytes(2));
  QelSpaceToBatch op;
  // The output size of 8 is enough for two channels of 2 x 2, so only the input's 4 bytes can be
  // the reason for the refusal.
  EXPECT_FALSE(op.spacetobatch<int8_t>(one, two, in, 4, out, 8, 1, 1, 0, 0, 0))
      << "more channels out than in";
  EXPECT_EQ(op.GetLastError()->GetName(),
            "spacetobatch tries to access outside of allocated input buffer size.");
  // A block width of 0 is refused here because the output has an entry to fill; with an empty
  // output the whole operation accepts it.
  EXPECT_FALSE(op.spacetobatch<int8_t>(one, one, in, 4, out, 4, 1, 0, 0, 0, 0)) << "width 0";
  // The input entry is found as i % B, which has no meaning for a batch of 0 once there is an
  // output entry to produce.
  EXPECT_FALSE(op.spacetobatch<int8_t>(none, one, in, 0, out, 4, 1, 1, 0, 0, 0))
      << "no input entry";
  EXPECT_TRUE(PaddingUntouched(2));
}

TEST_F(SpaceToBatchTest, NothingStaleLeaksIntoAConvertedOutput) {
  // The output's floats live in a buffer kept between runs: every element,
  // padding included, is written again.
  ASSERT_NE(Add(1, Grouped8({1, 2, 3, 3})), nullptr);
  ASSERT_NE(Add(2, Grouped8({4, 2, 2, 2})), nullptr);
  // One operation object serves both runs, since a new one would not carry the kept buffer over.
  auto op = MakeOp<QelSpaceToBatch>({1}, {2}, {2, 2, 1, 0, 1, 0});
  // 2 x 3 x 3 = 18 values, all 9 in the first run and -5 to 12 in the second, so an image element
  // that was not rewritten would show up as a leftover 9.
  std::vector<float> first(18, 9.0f);
  std::vector<float> second(18);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i) - 5;
  for (const std::vector<float> *x : {&first, &second}) {
    Fill(1, *x);
    ASSERT_TRUE(Run(*op).ok);
    // Compares with the values passed to Fill, not with what tensor 1 reads back, so they must be
    // small integers the grouped format holds exactly.
    EXPECT_EQ(Read(2), Reference({1, 2, 3, 3}, *x, {2, 2, 1, 0, 1, 0}, 0.0f));
  }
}

TEST_F(SpaceToBatchTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ExpectOneMeasurementPerRun({1, 1, 2, 2}, {4, 1, 1, 1}, "SpaceToBatch algorithm");
}

}  // namespace
