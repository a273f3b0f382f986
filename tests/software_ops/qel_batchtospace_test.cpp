// Batch to space against a reference written from its definition, over
// float, fixed-point and grouped tensors, raw and as host floats; the round
// trip after space to batch; the row walk against the plain loop; crops at
// their limits; every refusal with its code and message.
#include "software_ops/qel_batchtospace.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "batchspace_support.h"
#include "qel_dnn_buf_attrs_imp.h"
#include "software_ops/qel_spacetobatch.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelBatchToSpace;
using vorn::QelSpaceToBatch;
using vorn_ext::BlockWalk;

/* Words: bh, bw, rows cropped at the top, bottom, columns left, right. */
struct Crops {
  uint32_t bh, bw, ct, cb, cl, cr;
  std::vector<uint32_t> Words() const { return {bh, bw, ct, cb, cl, cr}; }
};

std::vector<unsigned> OutDims(const std::vector<unsigned> &d, const Crops &c) {
  return {d[0] / (c.bh * c.bw), d[1], c.bh * d[2] - c.ct - c.cb, c.bw * d[3] - c.cl - c.cr};
}

/* The definition: uncropped position (y, x) of output entry b comes from
   input entry s x Bo + b, s = (y mod bh) x bw + x mod bw its position in
   the block, at row y / bh and column x / bw. */
std::vector<float> Reference(const std::vector<unsigned> &d, const std::vector<float> &x,
                             const Crops &c) {
  const std::vector<unsigned> o = OutDims(d, c);
  const uint64_t C = d[1], H = d[2], W = d[3], Bo = o[0];
  std::vector<float> y(size_t{o[0]} * o[1] * o[2] * o[3]);
  for (uint64_t b = 0; b < Bo; ++b)
    for (uint64_t ch = 0; ch < C; ++ch)
      for (uint64_t r = 0; r < o[2]; ++r)
        for (uint64_t k = 0; k < o[3]; ++k) {
          const uint64_t row = r + c.ct, col = k + c.cl;
          const uint64_t s = (row % c.bh) * c.bw + col % c.bw;
          y[((b * C + ch) * o[2] + r) * o[3] + k] =
              x[(((s * Bo + b) * C + ch) * H + row / c.bh) * W + col / c.bw];
        }
  return y;
}

class BatchToSpaceTest : public BatchSpaceFixture<QelBatchToSpace> {
 protected:
  /* Runs the operation from tensor 1 to tensor 2 and compares with the
     reference of what tensor 1 holds. */
  void RunAndCompare(const TensorKind &in, const TensorKind &out, const std::vector<unsigned> &d,
                     const Crops &c) {
    Clear();
    const TensorPlan si = in.make(d);
    ASSERT_NE(Add(1, si), nullptr);
    ASSERT_NE(Add(2, out.make(OutDims(d, c))), nullptr);
    Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3], si.format));
    auto op = MakeOp<QelBatchToSpace>({1}, {2}, c.Words());
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), Reference(d, Read(1), c));
    EXPECT_TRUE(PaddingUntouched(2));
  }
};

TEST_F(BatchToSpaceTest, MatchesTheDefinition) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    Crops crops;
  };
  const Case cases[] = {
      {"blocks of 1 and no crops copy", {2, 3, 4, 5}, {1, 1, 0, 0, 0, 0}},
      {"2 x 2 blocks into two entries", {8, 2, 2, 3}, {2, 2, 0, 0, 0, 0}},
      {"crops on every side", {4, 2, 3, 3}, {2, 2, 1, 2, 2, 1}},
      {"tall blocks", {3, 2, 2, 2}, {3, 1, 0, 0, 0, 0}},
      {"wide blocks cropped to one column", {4, 1, 2, 1}, {1, 4, 0, 0, 2, 1}},
      {"entries past a whole number of blocks are not read", {7, 1, 2, 2}, {2, 3, 0, 1, 1, 0}},
      // Words four blocks at a time in registers, the last four again.
      {"2 x 2 blocks of rows with a ragged end", {4, 2, 2, 15}, {2, 2, 0, 0, 0, 0}},
      {"4 x 4 blocks of rows with a ragged end", {16, 1, 2, 11}, {4, 4, 0, 0, 0, 0}},
      {"cropped rows of blocks with a ragged end", {4, 1, 3, 16}, {2, 2, 1, 0, 1, 2}},
  };
  for (const KindPair &k : kPairs)
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(k.in.name) + " to " + k.out.name + ": " + c.name);
      RunAndCompare(k.in, k.out, c.dims, c.crops);
    }
}

TEST_F(BatchToSpaceTest, MatchesTheDefinitionOverRandomShapes) {
  std::mt19937 rng(119);
  for (int round = 0; round < 80; ++round)
    for (const KindPair &k : kPairs) {
      Crops c{Pick(rng, 1, 3), Pick(rng, 1, 3), 0, 0, 0, 0};
      const std::vector<unsigned> d = {c.bh * c.bw * Pick(rng, 1, 2) + Pick(rng, 0, 2),
                                       Pick(rng, 1, 3), Pick(rng, 1, 5), Pick(rng, 1, 5)};
      // Crops leave at least one row and column.
      c.ct = Pick(rng, 0, c.bh * d[2] - 1);
      c.cb = Pick(rng, 0, c.bh * d[2] - 1 - c.ct);
      c.cl = Pick(rng, 0, c.bw * d[3] - 1);
      c.cr = Pick(rng, 0, c.bw * d[3] - 1 - c.cl);
      SCOPED_TRACE(std::string(k.in.name) + " round " + std::to_string(round));
      RunAndCompare(k.in, k.out, d, c);
      if (HasFatalFailure()) return;
    }
}

TEST_F(BatchToSpaceTest, SmallCasesWrittenOut) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims, out_dims;
    Crops crops;
    std::vector<float> in, want;
  };
  const Case cases[] = {
      {"four entries into a 2 x 2 image", {4, 1, 1, 1}, {1, 1, 2, 2}, {2, 2, 0, 0, 0, 0},
       {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"the top row cropped", {4, 1, 1, 1}, {1, 1, 1, 2}, {2, 2, 1, 0, 0, 0}, {1, 2, 3, 4},
       {3, 4}},
      {"the left column cropped", {4, 1, 1, 1}, {1, 1, 2, 1}, {2, 2, 0, 0, 1, 0}, {1, 2, 3, 4},
       {2, 4}},
      {"a fifth entry is not read", {5, 1, 1, 1}, {1, 1, 2, 2}, {2, 2, 0, 0, 0, 0},
       {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
      {"block positions outermost", {8, 1, 1, 1}, {2, 1, 2, 2}, {2, 2, 0, 0, 0, 0},
       {1, 5, 2, 6, 3, 7, 4, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in_dims)), nullptr);
    ASSERT_NE(Add(2, Float(c.out_dims)), nullptr);
    Fill(1, c.in);
    auto op = MakeOp<QelBatchToSpace>({1}, {2}, c.crops.Words());
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), c.want);
  }
}

TEST_F(BatchToSpaceTest, UndoesSpaceToBatchOverRandomShapes) {
  std::mt19937 rng(6119);
  int runs = 0;
  for (int round = 0; round < 80; ++round)
    for (const KindPair &k : kPairs) {
      const uint32_t bh = Pick(rng, 1, 4), bw = Pick(rng, 1, 4);
      const std::vector<unsigned> d = {Pick(rng, 1, 3), Pick(rng, 1, 3), Pick(rng, 1, 7),
                                       Pick(rng, 1, 7)};
      // Pads that fill whole blocks, so that nothing is dropped.
      const uint32_t pt = Pick(rng, 0, 2 * bh), pl = Pick(rng, 0, 2 * bw);
      const uint32_t pb = Pick(rng, 0, bh) * bh + (bh - (d[2] + pt) % bh) % bh;
      const uint32_t pr = Pick(rng, 0, bw) * bw + (bw - (d[3] + pl) % bw) % bw;
      const std::vector<uint32_t> words = {bh, bw, pt, pb, pl, pr};
      const std::vector<unsigned> mid = {bh * bw * d[0], d[1], (d[2] + pt + pb) / bh,
                                         (d[3] + pl + pr) / bw};
      SCOPED_TRACE(std::string(k.in.name) + " round " + std::to_string(round));
      Clear();
      const TensorPlan si = k.in.make(d);
      ASSERT_NE(Add(1, si), nullptr);
      ASSERT_NE(Add(2, k.out.make(mid)), nullptr);
      ASSERT_NE(Add(3, k.in.make(d)), nullptr);
      Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3], si.format));
      auto there = MakeOp<QelSpaceToBatch>({1}, {2}, words);
      auto back = MakeOp<QelBatchToSpace>({2}, {3}, words);
      ASSERT_TRUE(Run(*there).ok);
      const OpResult r = Run(*back);
      ASSERT_TRUE(r.ok) << r;
      EXPECT_EQ(Read(3), Read(1));
      EXPECT_TRUE(PaddingUntouched(3));
      ++runs;
    }
  EXPECT_EQ(runs, 80 * 6);
}

TEST_F(BatchToSpaceTest, RowWalkIsBitIdenticalToThePlainLoop) {
  std::mt19937 rng(9119);
  const TensorKind *kinds[] = {&kFixed8, &kPadded16, &kPaddedFloat, &kFloat};
  for (int round = 0; round < 80; ++round)
    for (const TensorKind *kind : kinds) {
      // Rows long enough for whole register tiles, and ragged ends.
      Crops c{Pick(rng, 1, 3), PickBlock(rng), 0, 0, 0, 0};
      const std::vector<unsigned> d = {c.bh * c.bw * Pick(rng, 1, 2) + Pick(rng, 0, 1),
                                       Pick(rng, 1, 2), Pick(rng, 1, 4), Pick(rng, 1, 40)};
      c.ct = Pick(rng, 0, std::min(c.bh * d[2] - 1, 2 * c.bh));
      c.cb = Pick(rng, 0, std::min(c.bh * d[2] - 1 - c.ct, 2 * c.bh));
      c.cl = Pick(rng, 0, std::min(c.bw * d[3] - 1, 2 * c.bw));
      c.cr = Pick(rng, 0, std::min(c.bw * d[3] - 1 - c.cl, 2 * c.bw));
      SCOPED_TRACE(std::string(kind->name) + " round " + std::to_string(round));
      Clear();
      const TensorPlan si = kind->make(d), so = kind->make(OutDims(d, c));
      ASSERT_NE(Add(1, si), nullptr);
      ASSERT_NE(Add(2, so), nullptr);
      ASSERT_NE(Add(3, so), nullptr);
      Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3], si.format));
      const vorn::QelDnnBufAttrs &ai = *tensors[1]->GetAttrs(), &ao = *tensors[2]->GetAttrs();
      auto in = reinterpret_cast<const signed char *>(Bytes(1));
      QelBatchToSpace op;
      for (uint32_t id : {2u, 3u}) {
        const BlockWalk walk = id == 2 ? BlockWalk::kRows : BlockWalk::kPlain;
        auto out = reinterpret_cast<signed char *>(Bytes(id));
        bool ok;
        if (kind == &kFloat)
          // The host-float kernel, on dense floats.
          ok = op.batchtospace(ai, ao, reinterpret_cast<const float *>(in), ai.size() / 4,
                               reinterpret_cast<float *>(out), ao.size() / 4, c.bh, c.bw, c.ct,
                               c.cl, walk);
        else if (si.format.bitdepth == 8)
          ok = op.batchtospace<int8_t>(ai, ao, in, ai.size(), out, ao.size(), c.bh, c.bw, c.ct,
                                       c.cl, walk);
        else if (si.format.bitdepth == 16)
          ok = op.batchtospace<int16_t>(ai, ao, in, ai.size(), out, ao.size(), c.bh, c.bw, c.ct,
                                        c.cl, walk);
        else
          ok = op.batchtospace<int32_t>(ai, ao, in, ai.size(), out, ao.size(), c.bh, c.bw, c.ct,
                                        c.cl, walk);
        ASSERT_TRUE(ok) << op.GetLastError()->GetName();
      }
      const size_t bytes = GetQelMemSize(table[2]);
      ASSERT_EQ(bytes, GetQelMemSize(table[3]));
      EXPECT_EQ(memcmp(BufferBytes(2), BufferBytes(3), bytes), 0);
      EXPECT_TRUE(PaddingUntouched(2));
    }
}

TEST_F(BatchToSpaceTest, CropsAtTheirLimits) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims, out_dims;
    Crops crops;
    std::string message;  // empty: accepted
    std::vector<float> want;
  };
  // Input: four entries of 1 x 2 x 2 holding 10 x entry + position.
  const std::vector<unsigned> four = {4, 1, 2, 2};
  const Case cases[] = {
      {"a top crop of 2^32 - 1 wrapping to an ordinary height is refused", four, {1, 1, 4, 4},
       {2, 2, 0xFFFFFFFFu, 1, 0, 0}, "BatchToSpace Incorrect output height", {}},
      {"a left crop of 2^32 - 1 wrapping to an ordinary width is refused", four, {1, 1, 4, 4},
       {2, 2, 0, 0, 0xFFFFFFFFu, 1}, "BatchToSpace Incorrect output width", {}},
      {"crops one more than the image are refused", four, {1, 1, 0, 4}, {2, 2, 3, 2, 0, 0},
       "BatchToSpace Incorrect output height", {}},
      {"crops of the whole height leave no rows", four, {1, 1, 0, 4}, {2, 2, 3, 1, 0, 0}, "", {}},
      {"crops of the whole width leave no columns", four, {1, 1, 4, 0}, {2, 2, 0, 0, 4, 0}, "", {}},
      {"all but the last row and column cropped", four, {1, 1, 1, 1}, {2, 2, 3, 0, 3, 0}, "",
       {33}},
      {"all but the first row and column cropped", four, {1, 1, 1, 1}, {2, 2, 0, 3, 0, 3}, "",
       {0}},
      {"block height 0 passes with no entries or rows", four, {0, 1, 0, 4}, {0, 2, 0, 0, 0, 0}, "",
       {}},
  };
  std::vector<float> x(16);
  for (unsigned i = 0; i < 16; ++i) x[i] = static_cast<float>(10 * (i / 4) + i % 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Fixed8(c.in_dims)), nullptr);
    ASSERT_NE(Add(2, Fixed8(c.out_dims)), nullptr);
    Fill(1, x);
    auto op = MakeOp<QelBatchToSpace>({1}, {2}, c.crops.Words());
    const OpResult r = Run(*op);
    EXPECT_EQ(r.ok, c.message.empty()) << r;
    if (!c.message.empty()) {
      EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
      EXPECT_EQ(r.message, c.message);
    } else {
      EXPECT_EQ(Read(2), c.want);
    }
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(BatchToSpaceTest, RefusalsLockNothing) {
  const std::vector<uint32_t> w = {2, 2, 0, 0, 0, 0};
  std::vector<Refusal> cases = CommonRefusals("BatchToSpace");
  cases.insert(cases.end(), {
      {"two inputs", {1, 1}, {2}, w, QelRet::INVALID_ARGUMENT,
       "BatchToSpace input or output buffer wrong size."},
      {"channels", {1}, {5}, w, QelRet::SW_LAYER_ERROR, "BatchToSpace Incorrect output channels"},
      {"height", {1}, {2}, {2, 2, 1, 0, 0, 0}, QelRet::SW_LAYER_ERROR,
       "BatchToSpace Incorrect output height"},
      {"width", {1}, {2}, {2, 2, 0, 0, 0, 1}, QelRet::SW_LAYER_ERROR,
       "BatchToSpace Incorrect output width"},
  });
  ASSERT_NE(Add(1, Fixed8({4, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Fixed8({1, 2, 4, 4})), nullptr);
  ASSERT_NE(Add(3, Float({8, 2, 2})), nullptr);
  ASSERT_NE(Add(4, Float({1, 2, 4, 4, 1})), nullptr);
  ASSERT_NE(Add(5, Fixed8({1, 3, 4, 4})), nullptr);
  ASSERT_NE(Add(10, PaddedFixed16({1, 2, 4, 4})), nullptr);
  tensors[9] = nullptr;
  ExpectRefusalsLockNothing(cases, "qel_batchtospace.cpp");
}

TEST_F(BatchToSpaceTest, KernelFailuresKeepTheirMessageAndUnlock) {
  const auto none = NoClaim;
  TensorPlan nhwc = Fixed8({4, 2, 3, 1});
  nhwc.order = vorn::QelDnnBufAttrs::ORDER_NHWC;  // named C 1, H 2, W 3
  TensorPlan short_floats = Float({4, 1, 1, 1});
  short_floats.size = 8;  // two of the four floats
  const KernelFailure cases[] = {
      {"raw 12-bit data", Packed({4, 1, 1, 1}, FixedFormat(12, true, 0)),
       Packed({1, 1, 2, 2}, FixedFormat(12, true, 0)), none, QelRet::SW_LAYER_ERROR,
       "batchtospace() - unhandled bitdepth!"},
      {"an input claiming more entries than stored", Fixed8({4, 1, 1, 1}), Fixed8({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &out) {
         in.set_batch(8);
         out.set_batch(2);
       },
       QelRet::FATAL_ERROR, "batchtospace tries to access outside of allocated input buffer size."},
      {"an unknown input row stride of 0", Fixed8({4, 1, 1, 1}), Fixed8({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &) { in.set_f_stride(0); },
       QelRet::FATAL_ERROR, "batchtospace tries to access outside of allocated input buffer size."},
      {"an unknown output row stride", PaddedFixed16({4, 1, 1, 1}), PaddedFixed16({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_f_stride(0xFFFFFFFFu); },
       QelRet::FATAL_ERROR,
       "batchtospace tries to access outside of allocated output buffer size."},
      {"an output plane stride shorter than its rows", Fixed8({4, 1, 1, 1}), Fixed8({1, 1, 2, 2}),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_s_stride(1); },
       QelRet::FATAL_ERROR,
       "batchtospace tries to access outside of allocated output buffer size."},
      {"a raw input whose order reads other dimensions by name", nhwc, Fixed8({1, 1, 4, 6}), none,
       QelRet::FATAL_ERROR, "batchtospace tries to access outside of allocated input buffer size."},
      {"host floats fewer than the description's", short_floats, Grouped8({1, 1, 2, 2}), none,
       QelRet::FATAL_ERROR, "batchtospace tries to access outside of allocated input buffer size."},
  };
  ExpectKernelFailures(cases, {2, 2, 0, 0, 0, 0}, "qel_batchtospace.cpp", "BatchToSpace algorithm");
}

TEST_F(BatchToSpaceTest, NullBuffersAreRefusedByTheKernel) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 1})), nullptr);
  const vorn::QelDnnBufAttrs &attrs = *tensors[1]->GetAttrs();
  QelBatchToSpace op;
  float value = 0;
  EXPECT_FALSE(op.batchtospace(attrs, attrs, &value, 1, nullptr, 1, 1, 1, 0, 0));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(op.GetLastError()->GetName(), "batchtospace input or output buffer is null.");
  EXPECT_EQ(op.GetLastError()->GetPlace().find("qel_batchtospace.cpp:batchtospace:"), 0u);
  EXPECT_FALSE(op.batchtospace<int16_t>(attrs, attrs, nullptr, 4,
                                        reinterpret_cast<signed char *>(&value), 4, 1, 1, 0, 0));
  EXPECT_EQ(op.GetLastError()->GetName(), "batchtospace input or output buffer is null.");
}

TEST_F(BatchToSpaceTest, KernelsCalledAloneRefuseShapesThatWouldReadOutside) {
  struct Case {
    const char *name;
    std::vector<unsigned> out_dims;
    Crops crops;
  };
  // From four entries of 1 x 1 x 2.
  const Case cases[] = {
      {"block height 0", {1, 1, 2, 4}, {0, 2, 0, 0, 0, 0}},
      {"block width 0", {1, 1, 2, 4}, {2, 0, 0, 0, 0, 0}},
      {"more entries than the blocks hold", {2, 1, 2, 4}, {2, 2, 0, 0, 0, 0}},
      {"more channels than the input's", {1, 2, 2, 4}, {2, 2, 0, 0, 0, 0}},
      {"a top crop past the rows", {1, 1, 2, 4}, {2, 2, 1, 0, 0, 0}},
      {"a left crop past the columns", {1, 1, 2, 4}, {2, 2, 0, 0, 1, 0}},
      {"a top crop of 2^32 - 1", {1, 1, 1, 4}, {2, 2, 0xFFFFFFFFu, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Fixed8({4, 1, 1, 2})), nullptr);
    ASSERT_NE(Add(2, Fixed8(c.out_dims)), nullptr);
    const vorn::QelDnnBufAttrs &ai = *tensors[1]->GetAttrs(), &ao = *tensors[2]->GetAttrs();
    QelBatchToSpace op;
    for (BlockWalk walk : {BlockWalk::kRows, BlockWalk::kPlain}) {
      EXPECT_FALSE(op.batchtospace<int8_t>(ai, ao, reinterpret_cast<signed char *>(Bytes(1)),
                                           ai.size(), reinterpret_cast<signed char *>(Bytes(2)),
                                           ao.size(), c.crops.bh, c.crops.bw, c.crops.ct,
                                           c.crops.cl, walk));
      EXPECT_EQ(op.GetLastError()->GetName(),
                "batchtospace tries to access outside of allocated input buffer size.");
    }
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(BatchToSpaceTest, NothingStaleLeaksIntoAConvertedOutput) {
  // The output's floats live in a buffer kept between runs: every element
  // is written again.
  ASSERT_NE(Add(1, Grouped8({4, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Grouped8({1, 2, 3, 3})), nullptr);
  const Crops c{2, 2, 1, 0, 1, 0};
  auto op = MakeOp<QelBatchToSpace>({1}, {2}, c.Words());
  std::vector<float> first(32, 9.0f), second(32);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i) - 5;
  for (const std::vector<float> *x : {&first, &second}) {
    Fill(1, *x);
    ASSERT_TRUE(Run(*op).ok);
    EXPECT_EQ(Read(2), Reference({4, 2, 2, 2}, *x, c));
  }
}

TEST_F(BatchToSpaceTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ExpectOneMeasurementPerRun({4, 1, 1, 1}, {1, 1, 2, 2}, "BatchToSpace algorithm");
}

}  // namespace
