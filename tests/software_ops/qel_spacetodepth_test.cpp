// Space to depth against a reference written from its definition, on host
// floats and raw packed buffers with their own row lengths, its shape rules
// and refusals, and the row kernel bit for bit against the element loop.
#include "software_ops/qel_spacetodepth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "software_ops/ext_spacetodepth.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSpaceToDepth;

/* Input (b, l, j, k) goes to output channel (a x (j mod a) + (k mod a)) x C
   + l, row j / a, column k / a, of a x a x C channels of H / a x W / a. */
std::vector<float> SpaceToDepth(const std::vector<unsigned> &d, unsigned a,
                                const std::vector<float> &x) {
  // The divisions round down, so the reference holds only when the block divides both height and
  // width. With W = 3 and a = 2, W2 is 1, yet column 2 maps to output column 1, which lies past
  // the row.
  const unsigned B = d[0], C = d[1], H = d[2], W = d[3];
  const unsigned C2 = a * a * C, H2 = H / a, W2 = W / a;
  // Widening the first factor to size_t makes the whole product size_t, so the element count is
  // not computed in 32 bits.
  std::vector<float> y(size_t{B} * C2 * H2 * W2);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned l = 0; l < C; ++l)
      for (unsigned j = 0; j < H; ++j)
        for (unsigned k = 0; k < W; ++k) {
          // With a = 2 and C = 3, input channel 1 at row 3, column 4 has j % a = 1 and k % a = 0,
          // so it goes to channel (2 x 1 + 0) x 3 + 1 = 7, at row 1, column 2. The place inside
          // the block picks a group of C channels, and l picks the channel within that group.
          const unsigned c = (a * (j % a) + k % a) * C + l;
          // Both sides are indexed as dense batch, channel, row, column arrays. Padding in the
          // tensors under test plays no part here and must be dealt with before and after this
          // function.
          y[((b * C2 + c) * H2 + j / a) * W2 + k / a] = x[((b * C + l) * H + j) * W + k];
        }
  return y;
}

// Gives whole numbers from -50 to 50, starting again every 101 elements, so they fit signed 8-bit
// tensors. The remainder is cast to int before the subtraction because in size_t the values for i
// % 101 below 50 would wrap to huge numbers instead of going negative.
std::vector<float> Values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>(i % 101) - 50);
  return v;
}

class SpaceToDepthTest : public SwOpFixture {};

TEST_F(SpaceToDepthTest, MovesAsDefined) {
  struct Case {
    const char *name;
    // The first word is the block size. One case passes a second word, 5, which the expected
    // values ignore, so an extra word must not change the result.
    std::vector<uint32_t> words;
    TensorPlan in, out;
  };
  const auto s16 = FixedFormat(16, true, -4), s8 = FixedFormat(8, true, 0);
  // Strides given to Packed are in bytes: a row of six 16-bit values takes 12 bytes, and a stride
  // of 16 leaves 4 bytes of padding. In each case the output has block x block times the input
  // channels, as in 2 x 2 x 3 = 12.
  const Case cases[] = {
      {"block 1 copies", {1}, Float({2, 3, 2, 5}), Float({2, 3, 2, 5})},
      {"block 2 over batches", {2}, Float({2, 3, 4, 6}), Float({2, 12, 2, 3})},
      {"block 3", {3}, Float({1, 2, 6, 3}), Float({1, 18, 2, 1})},
      {"block 2, odd output width", {2, 5}, Float({1, 2, 2, 6}), Float({1, 8, 1, 3})},
      {"raw 16-bit", {2}, Packed({1, 2, 4, 4}, s16), Packed({1, 8, 2, 2}, s16)},
      {"raw 8-bit", {3}, Packed({2, 1, 3, 6}, s8), Packed({2, 9, 1, 2}, s8)},
      // Rows padded, each tensor by its own amount: the row lengths come from
      // each tensor's stride and the output's padding stays untouched.
      {"raw 16-bit, padded rows", {2}, Packed({1, 2, 4, 6}, s16, 16),
       Packed({1, 8, 2, 3}, s16, 10)},
      {"raw 8-bit, padded rows", {2}, Packed({1, 3, 2, 4}, s8, 7), Packed({1, 12, 1, 2}, s8, 5)},
      {"8-bit with padded planes, through floats", {2}, Packed({1, 2, 2, 4}, s8, 4, 12),
       Packed({1, 8, 1, 2}, s8, 2, 5)},
      {"raw float, padded rows", {2}, Packed({1, 1, 2, 2}, FloatFormat(), 12),
       Packed({1, 4, 1, 1}, FloatFormat(), 8)},
      {"host floats from 8-bit groups of 4", {2}, Packed({1, 3, 2, 4}, FixedFormat(8, true, 0, 4)),
       Float({1, 12, 1, 2})},
      {"host floats into 16-bit groups of 2", {2}, Float({2, 3, 2, 2}),
       Packed({2, 12, 1, 1}, FixedFormat(16, true, 0, 2))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The input is filled with as many values as its layout counts, and the reference runs on the
    // logical dimensions alone. One reference therefore serves float, raw and padded layouts
    // alike.
    RunAndCompareOneToOne<QelSpaceToDepth>(
        c.in, c.out, Values(LayoutOf(c.in).Count()), c.words,
        [&](const std::vector<float> &x) { return SpaceToDepth(c.in.dims, c.words[0], x); }, 0);
  }
}

TEST_F(SpaceToDepthTest, TheExampleOfTheDefinition) {
  ASSERT_NE(Add(1, Float({1, 1, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 1, 1})), nullptr);
  Fill(1, {10, 11, 20, 21});  // v(0,0), v(0,1), v(1,0), v(1,1)
  auto op = MakeOp<QelSpaceToDepth>({1}, {2}, {2});
  ASSERT_TRUE(Run(*op).ok);
  // With one channel and block 2 the output channel is 2 x row + column, so 20 at (1, 0) lands in
  // channel 2 and the flat order stays as it was. Swapping row and column in the channel formula
  // would give 10, 20, 11, 21.
  EXPECT_EQ(Read(2), std::vector<float>({10, 11, 20, 21}));
}

TEST_F(SpaceToDepthTest, ShapeRules) {
  struct Case {
    const char *name;
    uint32_t block;
    std::vector<unsigned> in, out;
    std::string message; /* empty: accepted */
  };
  // Apart from the first, each case breaks a rule with its own message, and the text shows which
  // check fired. For {1, 3, 2, 2} and block 2 the rule asks for 2 x 2 x 3 = 12 channels, so 12
  // pass and 11 fail.
  const Case cases[] = {
      {"twelve channels pass", 2, {1, 3, 2, 2}, {1, 12, 1, 1}, ""},
      {"eleven channels fail", 2, {1, 3, 2, 2}, {1, 11, 1, 1},
       "SpaceToDepth Incorrect output channels"},
      {"batch", 2, {2, 3, 2, 2}, {1, 12, 1, 1}, "SpaceToDepth Incorrect output batch"},
      {"width", 2, {1, 1, 2, 4}, {1, 4, 1, 1}, "SpaceToDepth Incorrect output width"},
      {"height", 2, {1, 1, 4, 2}, {1, 4, 1, 1}, "SpaceToDepth Incorrect output height"},
      // In 32 bits 65536 x 65536 x 1 is 0, and so are both divisions.
      {"block square past 32 bits", 65536, {1, 1, 1, 1}, {1, 0, 0, 0},
       "SpaceToDepth Incorrect output channels"},
      // Width 3 / 2 = 1 passes the width rule, but the last column would land
      // past the output row.
      {"width not a multiple of the block", 2, {1, 1, 2, 3}, {1, 4, 1, 1},
       "SpaceToDepth input width is not a multiple of the block size"},
      {"height not a multiple of the block", 2, {1, 1, 3, 2}, {1, 4, 1, 1},
       "SpaceToDepth input height is not a multiple of the block size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Ids 1 and 2 are used again for every case, so the tensors of the case before have to go
    // first.
    Clear();
    ASSERT_NE(Add(1, Float(c.in)), nullptr);
    ASSERT_NE(Add(2, Float(c.out)), nullptr);
    auto op = MakeOp<QelSpaceToDepth>({1}, {2}, {c.block});
    const OpResult r = Run(*op);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok) << r;
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
    // A shape refusal leaves no measurement, unlike the failures after locking further down, which
    // leave exactly one.
    EXPECT_TRUE(Measurements().empty()) << "refused before locking";
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(SpaceToDepthTest, RefusalsLockNothing) {
  // Each entry gives input ids, output ids and parameter words, then the code and message wanted.
  // The ids refer to the tensors added below the table; 7 and 8 are never added, while 9 has an
  // entry that holds no tensor.
  const Refusal cases[] = {
      {"no tensors", {}, {}, {2}, QelRet::INVALID_ARGUMENT,
       "SpaceToDepth input or output buffer wrong size."},
      {"two outputs", {1}, {2, 2}, {2}, QelRet::INVALID_ARGUMENT,
       "SpaceToDepth input or output buffer wrong size."},
      {"no word", {1}, {2}, {}, QelRet::INVALID_ARGUMENT,
       "SpaceToDepth missing block size parameter."},
      {"block 0", {1}, {2}, {0}, QelRet::INVALID_ARGUMENT,
       "SpaceToDepth block size must not be 0."},
      {"missing input", {7}, {2}, {2}, QelRet::SW_LAYER_ERROR,
       "SpaceToDepth no input tensor with id: 7"},
      {"missing output", {1}, {8}, {2}, QelRet::SW_LAYER_ERROR,
       "SpaceToDepth no output tensor with id: 8"},
      {"output holds no tensor", {1}, {9}, {2}, QelRet::SW_LAYER_ERROR,
       "SpaceToDepth no output tensor with id: 9"},
      {"input of rank 3", {4}, {2}, {2}, QelRet::OPERATION_FAILED,
       "SpaceToDepth input tensor attrs should have 4 dimensions, not 3"},
      {"output of rank 3", {1}, {4}, {2}, QelRet::OPERATION_FAILED,
       "SpaceToDepth output tensor attrs should have 4 dimensions, not 3"},
      // 16-bit values at 8-bit row lengths would run past the output.
      {"raw bit depths differ", {3}, {5}, {2}, QelRet::SW_LAYER_ERROR,
       "SpaceToDepth expected bitdepth of input and output to match"},
  };
  // Groups of 4 make this 8-bit tensor one that is read through converted floats. A lock would
  // have to allocate that float buffer, which is why a memory use of 0 can show that no lock took
  // place.
  ASSERT_NE(Add(1, Packed({1, 2, 2, 2}, FixedFormat(8, true, 0, 4))), nullptr);
  ASSERT_NE(Add(2, Float({1, 8, 1, 1})), nullptr);
  // Tensors 3 and 5 have shapes that fit block 2, with 2 channels of 2 x 2 becoming 8 of 1 x 1, so
  // the difference in bit depth is the only thing left to refuse.
  ASSERT_NE(Add(3, Packed({1, 2, 2, 2}, FixedFormat(16, true, 0))), nullptr);
  ASSERT_NE(Add(4, Float({8, 1, 1})), nullptr);
  ASSERT_NE(Add(5, Packed({1, 8, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  tensors[9] = nullptr;
  ExpectRefusals<QelSpaceToDepth>(cases, [&](const QelSpaceToDepth &) {
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
    // Eight floats take 32 bytes and the eight 8-bit values of tensor 5 take 8, so these checks
    // cover the outputs completely.
    EXPECT_TRUE(AllSentinel(Bytes(2), 32));
    EXPECT_TRUE(AllSentinel(Bytes(5), 8));
  });
}

TEST_F(SpaceToDepthTest, FailuresAfterLockingAreMeasuredAndUnlock) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    unsigned in_row, out_row; /* row strides to claim; 0: as laid out */
    unsigned claimed_channels; /* input channels to claim; 0: as laid out */
    uint32_t block;
    QelRet code;
    std::string message;
  };
  const auto b4 = FixedFormat(4, false, 0), s16 = FixedFormat(16, true, 0);
  const std::string past_input =
      "SpaceToDepth tries to access outside of allocated input buffer size.";
  const std::string past_output =
      "SpaceToDepth tries to access outside of allocated output buffer size.";
  // The shapes in every case satisfy the shape rules, so a run gets as far as the buffer checks or
  // the kernel. Claiming 4 input channels of 2 x 2 needs 16 floats where the buffer holds 4, and
  // the output is given 16 channels so that the channel rule still passes.
  const Case cases[] = {
      {"raw bit depth 4", Packed({1, 1, 2, 2}, b4), Packed({1, 4, 1, 1}, b4), 0, 0, 0, 2,
       QelRet::SW_LAYER_ERROR, "spacetodepth() - unhandled bitdepth!"},
      {"unknown input row stride 0", Packed({1, 1, 2, 2}, s16), Packed({1, 4, 1, 1}, s16), 0xF0,
       0, 0, 2, QelRet::FATAL_ERROR, past_input},
      {"input row stride past the buffer", Packed({1, 1, 2, 2}, s16), Packed({1, 4, 1, 1}, s16),
       0xFFFFFFFF, 0, 0, 2, QelRet::FATAL_ERROR, past_input},
      {"output row stride shorter than its row", Packed({1, 1, 4, 4}, s16),
       Packed({1, 4, 2, 2}, s16), 0, 2, 0, 2, QelRet::FATAL_ERROR, past_output},
      {"output row stride past the buffer", Packed({1, 1, 4, 4}, s16), Packed({1, 4, 2, 2}, s16),
       0, 64, 0, 2, QelRet::FATAL_ERROR, past_output},
      {"raw input description past its buffer", Float({1, 1, 2, 2}), Float({1, 16, 1, 1}), 0, 0,
       4, 2, QelRet::FATAL_ERROR, past_input},
      // Float groups of 4 of one pixel are host floats as stored.
      {"host floats, input description past its buffer", Packed({1, 4, 1, 1}, FloatFormat(4)),
       Float({1, 16, 1, 1}), 0, 0, 16, 1, QelRet::FATAL_ERROR, past_input},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    // Rewritten descriptions keep the buffers as they were laid out.
    auto redescribe = [&](uint32_t id, unsigned row, unsigned channels) {
      auto attrs = tensors[id]->GetAttrs()->clone();
      // Since 0 in the table means leave the stride alone, 0xF0 is the marker that asks for a real
      // stride of 0. A case that needs a true stride of 0xF0 would have to use another marker.
      if (row) attrs->set_f_stride(row == 0xF0 ? 0 : row);
      if (channels) attrs->set_channels(channels);
      // The tensor is set up again from a changed clone of its description, while its buffer keeps
      // the old size. That mismatch is what the bounds checks must notice.
      tensors[id]->Init(std::move(attrs), nullptr, 0);
    };
    if (c.in_row || c.claimed_channels) redescribe(1, c.in_row, c.claimed_channels);
    if (c.out_row) redescribe(2, c.out_row, 0);
    auto op = MakeOp<QelSpaceToDepth>({1}, {2}, {c.block});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // A position of 0 means the place begins with the operation's own source file, so the error
    // was raised there and not in a helper.
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_spacetodepth.cpp"), 0u);
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "SpaceToDepth algorithm"), 1);
    // The size comes from the planned layout, not from the rewritten description, so the whole
    // real output buffer is checked for stray writes.
    EXPECT_TRUE(AllSentinel(Bytes(2), LayoutOf(c.out).Bytes()));
  }
}

TEST_F(SpaceToDepthTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 1, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 1, 1})), nullptr);
  auto op = MakeOp<QelSpaceToDepth>({1}, {2}, {2});
  ExpectMeasuredOnlyWithALogger(*op, "SpaceToDepth algorithm");
}

/* The row kernel against the element loop, bit for bit, for each element
   type and block, with padded rows on both sides. */
template <class T>
void CompareKernels(std::mt19937 &rng) {
  auto pick = [&](unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 40; ++trial) {
    vorn_ext::SpaceToDepthGeometry g;
    g.a = pick(1, 4);
    g.B = pick(1, 2);
    g.C = pick(1, 3);
    g.H2 = pick(1, 3);
    g.W2 = pick(1, 5);
    // Height and width are built up from the block instead of being picked at random, because the
    // block has to divide both. A block of 3 with 2 output rows gives a height of 6.
    g.H = g.a * g.H2;
    g.W = g.a * g.W2;
    g.C2 = g.a * g.a * g.C;
    // Each side gets 0 to 3 spare elements per row, drawn separately, so a kernel that used one
    // row length for both sides would be caught.
    g.R = g.W + pick(0, 3);
    g.R2 = g.W2 + pick(0, 3);
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << g.B << "x" << g.C << "x" << g.H
                                      << "x" << g.W << " rows " << g.R << "/" << g.R2
                                      << " block " << g.a);
    std::vector<T> in(g.InputExtent());
    // For float the cast converts the number and does not reinterpret its bits, so no NaN can
    // appear. A NaN would compare unequal to itself and fail the test even when both kernels
    // agree.
    for (T &v : in) v = static_cast<T>(rng());
    // Both outputs start from the same fill. The gaps between rows are compared too, so a kernel
    // that writes into padding the other leaves alone makes the vectors differ.
    std::vector<T> rows(g.OutputExtent(), T(0x5A)), plain(rows);
    vorn_ext::spacetodepth_rows(g, in.data(), rows.data());
    vorn_ext::spacetodepth_plain(g, in.data(), plain.data());
    EXPECT_EQ(rows, plain);
  }
}

TEST(SpaceToDepthKernel, RowsEqualThePlainLoop) {
  // The fixed seed lets a failing trial be repeated. The generator is passed by reference, so each
  // type carries on from where the last one stopped and sees other geometries.
  std::mt19937 rng(29);
  CompareKernels<int8_t>(rng);
  CompareKernels<int16_t>(rng);
  CompareKernels<int32_t>(rng);
  CompareKernels<float>(rng);
}

TEST(SpaceToDepthKernel, SharedMemoryTakesTheElementLoop) {
  // An output that overlaps the input sees the element loop's order of moves.
  vorn_ext::SpaceToDepthGeometry g;
  g.a = 2;
  g.B = 1;
  g.C = 2;
  g.H = 4;
  g.W = 6;
  g.R = 6;
  g.C2 = 8;
  g.H2 = 2;
  g.W2 = 3;
  g.R2 = 3;
  // Input and output hold 48 elements each. Shift 0 puts them on the same memory, 5 overlaps them
  // in part, and 47 leaves only the last input element shared. The largest shift ends at element
  // 95, inside the 96 allocated.
  for (size_t shift : {0u, 5u, 47u}) {
    SCOPED_TRACE(shift);
    std::vector<int32_t> rows(96), plain;
    // Every element starts with a different value, so any change in the order of moves that
    // matters shows up as a wrong number.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
    plain = rows;
    vorn_ext::spacetodepth_rows(g, rows.data(), rows.data() + shift);
    vorn_ext::spacetodepth_plain(g, plain.data(), plain.data() + shift);
    // The whole buffer is compared, including the input elements that were overwritten during the
    // run.
    EXPECT_EQ(rows, plain);
  }
}

}  // namespace
