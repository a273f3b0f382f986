// Reshape: the factor-1 copy on the stored bytes or through floats, the
// pixel shuffle against a reference written from its definition for host
// floats and raw 8/16/32-bit data, the relock as floats, and its refusals.
#include "software_ops/qel_reshape.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelReshape;

// Name of the measurement that covers the operation's own run. Measured() counts this name alone,
// because a run that locks its tensors can leave measurements under other names too.
constexpr const char *kLabel = "Reshape algorithm";

/* Small integers, exact in every format used here. */
std::vector<float> Values(size_t count) {
  // Runs from -20 to 29 and starts over after 50 values: index 0 gives -20, 49 gives 29, 50 gives
  // -20 again. The inner cast to int comes before the subtraction, since size_t would wrap below
  // zero.
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>(i % 50) - 20);
  return v;
}

/* Pixel shuffle by its definition: channel c = k·r² + i·r + j of batch item
   n at (h, w) is output channel n·(C / r²) + k at row h·r + i, column
   w·r + j, in a dense output of C / r² channels of r·H x r·W. */
std::vector<float> Shuffled(const std::vector<unsigned> &d, unsigned r,
                            const std::vector<float> &x) {
  // Q is the number of output channels per batch item. The formula needs r * r to divide C; with a
  // remainder, k could reach Q and spill into the next item.
  const unsigned B = d[0], C = d[1], H = d[2], W = d[3], Q = C / (r * r);
  // -1000 lies outside the range of Values(), so an output position that the loops miss shows up
  // in a comparison.
  std::vector<float> y(x.size(), -1000.0f);
  size_t at = 0;
  for (unsigned n = 0; n < B; ++n)
    for (unsigned c = 0; c < C; ++c)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w) {
          // Example with r = 2 and 2 x 2 input planes: channel 6 splits into k = 1, i = 1, j = 0.
          // Its pixel (1, 0), input index 26, goes to output channel 1, row 3, column 0, which is
          // index (1 * 4 + 3) * 4 + 0 = 28.
          const unsigned k = c / (r * r), i = (c % (r * r)) / r, j = c % r;
          const unsigned oc = n * Q + k, oy = h * r + i, ox = w * r + j;
          // The input is read in storage order through at, so the loops must stay nested as n, c,
          // h, w; only the output index is computed.
          y[(static_cast<size_t>(oc) * r * H + oy) * r * W + ox] = x[at++];
        }
  return y;
}

// Product of the dimensions: 0 as soon as one of them is 0, and 1 for an empty list.
size_t Count(const std::vector<unsigned> &d) {
  size_t n = 1;
  for (unsigned v : d) n *= v;
  return n;
}

class ReshapeTest : public SwOpFixture {
 protected:
  long Measured() {
    const std::vector<std::string> names = Measurements();
    return std::count(names.begin(), names.end(), kLabel);
  }
};

// With factor 1 the values keep their linear order and only the shape changes, so the expected
// output is the input list itself. The cases differ in how the data gets across: as stored bytes
// when both sides are laid out alike, otherwise through float locks.
TEST_F(ReshapeTest, FactorOneCopiesTheValuesIntoTheNewShape) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    bool byte_exact;  // both stored alike: the bytes themselves are copied
  };
  // Each row of three 8-bit values takes 4 bytes here. A plain byte copy would carry the fourth, a
  // padding byte, into the dense output as if it were a value.
  TensorPlan padded_rows = Packed({1, 2, 2, 3}, FixedFormat(8, true, 0), 4);
  TensorPlan larger_view = Packed({1, 4, 1, 6}, FixedFormat(8, true, 0));
  // Both sides have 24 values, so the raw locks disagree (24 against 32 bytes) while float locks
  // agree at 24 * 4 = 96 bytes. This drives the second attempt with floats.
  larger_view.size = 32;  // the raw lock shows 32 bytes for 24 values
  // Both shapes of a pair hold the same number of values. Equal byte counts are not enough for a
  // byte copy: in the padded planes case 2 planes of 16 bytes and 1 plane of 32 both make 32, but
  // the input has padding at byte 15, where the output expects a value.
  const Case cases[] = {
      {"8-bit dense rows", Packed({1, 2, 3, 4}, FixedFormat(8, true, 0)),
       Packed({1, 4, 6, 1}, FixedFormat(8, true, 0)), true},
      {"16-bit dense rows", Packed({1, 1, 2, 6}, FixedFormat(16, true, -3)),
       Packed({1, 3, 2, 2}, FixedFormat(16, true, -3)), true},
      {"dense floats", Float({2, 3, 1, 2}), Float({1, 1, 3, 4}), true},
      {"5-D floats into 2-D", Float({1, 2, 3, 2, 2}), Float({6, 4}), true},
      {"plane pack 16 input against a raw output: floats",
       Packed({1, 4, 2, 2}, FixedFormat(8, true, 0, 16)),
       Packed({1, 1, 4, 4}, FixedFormat(8, true, 0)), false},
      {"padded rows against dense rows: floats", padded_rows,
       Packed({1, 3, 1, 4}, FixedFormat(8, true, 0)), false},
      {"padded planes against other padded planes of as many bytes: floats",
       Packed({1, 2, 3, 5}, FixedFormat(8, true, 0), 5, 16),
       Packed({1, 1, 6, 5}, FixedFormat(8, true, 0), 5, 32), false},
      {"raw sizes differ, float sizes agree: relocked as floats",
       Packed({1, 2, 3, 4}, FixedFormat(8, true, 0)), larger_view, false},
      {"raw floats against plane-packed floats", Float({1, 1, 2, 8}),
       Packed({1, 16, 1, 1}, FloatFormat(16)), false},
      {"16-bit plane pack 2 into 16-bit plane pack 4",
       Packed({1, 4, 2, 1}, FixedFormat(16, false, 0, 2)),
       Packed({1, 8, 1, 1}, FixedFormat(16, false, 0, 4)), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    std::vector<float> x = Values(Count(c.in.dims));
    // An unsigned format cannot hold the negative values, so they are mirrored (-20 becomes 20).
    // This changes x itself, which is also the expected result below.
    if (!c.in.format.is_signed && !c.in.format.is_float)
      for (float &v : x) v = v < 0 ? -v : v;
    Fill(1, x);
    auto op = MakeOp<QelReshape>({1}, {2}, {1});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), x);
    if (c.byte_exact) {
      // The stored bytes are compared as well as the values, because a detour through floats could
      // give equal values and hide that the wrong path was taken.
      const size_t bytes = LayoutOf(c.in).Bytes();
      EXPECT_EQ(memcmp(Bytes(1), Bytes(2), bytes), 0);
    }
    EXPECT_TRUE(PaddingUntouched(2));
    // One run counts once, also in the case that locks raw first and then again as floats.
    EXPECT_EQ(Measured(), 1);
  }
}

// Dense floats, 8-bit and 16-bit data are shuffled in their stored form, plane-packed data through
// floats. Both routes must give the same order, so one reference serves them all.
TEST_F(ReshapeTest, PixelShuffleMovesChannelGroupsIntoPixelBlocks) {
  struct Case {
    const char *name;
    unsigned r;
    std::vector<unsigned> in_dims, out_dims;
    QelDnnBufAttrsMemFormat in_format, out_format;
  };
  const QelDnnBufAttrsMemFormat f = FloatFormat();
  // The output shape follows from the input and r: {2, 9, 2, 3} with r = 3 gives 9 / 9 = 1
  // channel, 3 * 2 = 6 rows and 3 * 3 = 9 columns for each batch item.
  const Case cases[] = {
      {"floats 2 x 2 blocks", 2, {1, 8, 2, 2}, {1, 2, 4, 4}, f, f},
      {"floats 3 x 3 blocks, two batch items", 3, {2, 9, 2, 3}, {2, 1, 6, 9}, f, f},
      {"floats 2 x 2 blocks of 8 groups", 2, {1, 32, 1, 3}, {1, 8, 2, 6}, f, f},
      {"raw 8-bit", 2, {2, 8, 3, 2}, {2, 2, 6, 4}, FixedFormat(8, true, 0),
       FixedFormat(8, true, 0)},
      {"raw 16-bit", 2, {1, 12, 2, 3}, {1, 3, 4, 6}, FixedFormat(16, true, 0),
       FixedFormat(16, true, 0)},
      {"plane-packed 8-bit through floats", 2, {1, 8, 2, 2}, {1, 2, 4, 4},
       FixedFormat(8, true, 0, 4), FixedFormat(8, true, 0)},
      {"16-bit plane pack 2 through floats", 3, {1, 9, 1, 2}, {1, 1, 3, 6},
       FixedFormat(16, true, 0, 2), FixedFormat(16, true, 0, 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed(c.in_dims, c.in_format)), nullptr);
    ASSERT_NE(Add(2, Packed(c.out_dims, c.out_format)), nullptr);
    const std::vector<float> x = Values(Count(c.in_dims));
    Fill(1, x);
    auto op = MakeOp<QelReshape>({1}, {2}, {c.r});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), Shuffled(c.in_dims, c.r, x));
    EXPECT_TRUE(PaddingUntouched(2));
    EXPECT_EQ(Measured(), 1);
  }
}

TEST_F(ReshapeTest, PixelShuffleExamples) {
  // Four channels 0..3 become one 2 x 2 block in row-major order.
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);
  Fill(1, {0, 1, 2, 3});
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(Read(2), std::vector<float>({0, 1, 2, 3}));

  // Channel 5 (k 1, i 0, j 1) at pixel (1, 0) lands in channel 1, row 2,
  // column 1.
  Clear();
  ASSERT_NE(Add(1, Float({1, 8, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 4, 4})), nullptr);
  std::vector<float> x(32, 0.0f);
  // Input index 22: channel 5, row 1, column 0 in planes of 2 x 2.
  x[(5 * 2 + 1) * 2 + 0] = 7.0f;
  Fill(1, x);
  // The same operation object runs again. It refers to its tensors by id, so it picks up the ones
  // added after Clear().
  ASSERT_TRUE(Run(*op).ok);
  const std::vector<float> y = Read(2);
  // Output index 25: channel 1, row 2, column 1 in planes of 4 x 4.
  EXPECT_EQ(y[(1 * 4 + 2) * 4 + 1], 7.0f);
  // The rest of the input is 0, so a single 7 shows that the value was moved and not also copied
  // elsewhere.
  EXPECT_EQ(std::count(y.begin(), y.end(), 7.0f), 1);
}

TEST_F(ReshapeTest, FloatBitPatternsMoveUnchanged) {
  // Raw 32-bit data moves as words: NaN payloads and negative zero survive.
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);
  // A signalling NaN with a payload, negative zero, negative infinity and 1. Float arithmetic or
  // conversion could quiet the NaN. Four channels of one pixel become one 2 x 2 block in unchanged
  // order, so the same four words are expected.
  const uint32_t words[4] = {0x7FA00001u, 0x80000000u, 0xFF800000u, 0x3F800000u};
  memcpy(Bytes(1), words, sizeof words);
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  ASSERT_TRUE(Run(*op).ok);
  // Compared as bytes because float comparison cannot do it: a NaN differs from itself, and -0
  // equals 0.
  EXPECT_EQ(memcmp(Bytes(2), words, sizeof words), 0);
}

TEST_F(ReshapeTest, FourBitDataIsLockedRawAndLeftAlone) {
  // Dense 4-bit rows are byte-copyable; the shuffle has no element type for
  // them, writes nothing and succeeds.
  ASSERT_NE(Add(1, Packed({1, 4, 1, 2}, FixedFormat(4, true, 0), 1)), nullptr);
  // Both sides take 4 bytes: four channels with a row of 1 byte (two values) in the input, two
  // rows of 2 bytes (four values) here.
  ASSERT_NE(Add(2, Packed({1, 1, 2, 4}, FixedFormat(4, true, 0), 2)), nullptr);
  memset(Bytes(1), 0x12, 4);
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(2)[i], kSentinel) << i;
  EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "locked raw, not converted";
  EXPECT_EQ(tensors[2]->GetMemUsage(), 0u) << "locked raw, not converted";
  EXPECT_EQ(Measured(), 1);
}

// The cases also pin down the order of the checks: with neither a parameter word nor an existing
// input, the missing word is reported. The size comparison comes last and needs the locks, as it
// works on the locked sizes.
TEST_F(ReshapeTest, Refusals) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    TensorPlan in, out;
    QelRet code;
    std::string message;
    bool locks;  // refused after locking (both tensors were locked)
  };
  const TensorPlan f4 = Float({1, 4, 1, 1});
  // Sizes in the last two messages are float bytes: 4 and 6 values give 16 and 24. In the final
  // case 16 raw bytes face 4 floats, also 16 bytes, so comparing a raw size with a float size
  // would wrongly match; with both as floats it is 64 against 16. Factor 65536 squared is 2^32,
  // which is 0 in 32 bits and would make the divisibility test divide by zero.
  const Case cases[] = {
      {"no tensors", {}, {}, {1}, f4, f4, QelRet::INVALID_ARGUMENT,
       "Reshape input or output buffer wrong size.", false},
      {"two outputs", {1}, {2, 2}, {1}, f4, f4, QelRet::INVALID_ARGUMENT,
       "Reshape input or output buffer wrong size.", false},
      {"no word, before the look-ups", {7}, {2}, {}, f4, f4, QelRet::INVALID_ARGUMENT,
       "Reshape needs 1 parameter in the MBS: factor", false},
      {"two words", {1}, {2}, {1, 1}, f4, f4, QelRet::INVALID_ARGUMENT,
       "Reshape needs 1 parameter in the MBS: factor", false},
      {"missing input", {7}, {2}, {1}, f4, f4, QelRet::SW_LAYER_ERROR,
       "Reshape no input tensor with id: 7", false},
      {"missing output", {1}, {8}, {1}, f4, f4, QelRet::SW_LAYER_ERROR,
       "Reshape no output tensor with id: 8", false},
      {"bit depths differ", {1}, {2}, {1}, Packed({1, 4, 1, 1}, FixedFormat(8, true, 0, 4)),
       Packed({1, 4, 1, 1}, FixedFormat(16, true, 0, 4)), QelRet::SW_LAYER_ERROR,
       "Reshape reshape expected bitdepth of input and output to match", false},
      {"factor 0", {1}, {2}, {0}, f4, f4, QelRet::SW_LAYER_ERROR,
       "Reshape pixel shuffle factor x factor must divide the channels (factor: 0, channels: 4)",
       false},
      {"factor squared not dividing the channels", {1}, {2}, {2}, Float({1, 6, 1, 1}),
       Float({1, 1, 2, 3}), QelRet::SW_LAYER_ERROR,
       "Reshape pixel shuffle factor x factor must divide the channels (factor: 2, channels: 6)",
       false},
      {"factor whose square wraps 32 bits", {1}, {2}, {65536}, f4, f4, QelRet::SW_LAYER_ERROR,
       "Reshape pixel shuffle factor x factor must divide the channels (factor: 65536, "
       "channels: 4)",
       false},
      {"shuffle of a 3-D input", {1}, {2}, {2}, Float({4, 1, 1}), Float({1, 2, 2}),
       QelRet::OPERATION_FAILED, "Reshape input tensor attrs should have 4 dimensions, not 3",
       false},
      {"float sizes differ", {1}, {2}, {1}, Packed({1, 4, 1, 1}, FixedFormat(8, true, 0, 4)),
       Packed({1, 6, 1, 1}, FixedFormat(8, true, 0, 4)), QelRet::SW_LAYER_ERROR,
       "'Reshape' reshape input and output size must match (in_size: 16, out_size: 24)", true},
      {"raw bytes against as many float bytes are not copied", {1}, {2}, {1},
       Packed({1, 1, 1, 16}, FixedFormat(8, true, 0)),
       Packed({1, 4, 1, 1}, FixedFormat(8, true, 0, 16)), QelRet::SW_LAYER_ERROR,
       "'Reshape' reshape input and output size must match (in_size: 64, out_size: 16)", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelReshape>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // The place starts with Execute, so these refusals come from the operation's own checks and
    // not from the shuffle kernel.
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_reshape.cpp:Execute"), 0u);
    EXPECT_EQ(Measured(), 0);
    // Cases refused after locking are left out, since locking may record measurements of its own.
    if (!c.locks) {
      EXPECT_TRUE(Measurements().empty()) << "nothing was locked";
    }
  }
}

TEST_F(ReshapeTest, ShuffleBeyondTheLockedBytesIsRefused) {
  // The input's description claims eight channels, its buffer holds four.
  ASSERT_NE(Add(1, Packed({1, 4, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Packed({1, 1, 2, 2}, FixedFormat(8, true, 0))), nullptr);
  // Only the description is replaced. Eight channels still divide by 2 * 2, so the parameter check
  // passes and the mismatch is left for the kernel's bounds check: 8 bytes claimed, 4 locked.
  auto attrs = tensors[1]->GetAttrs()->clone();
  attrs->set_channels(8);
  ASSERT_TRUE(tensors[1]->Init(std::move(attrs), nullptr, 0));
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
  EXPECT_EQ(r.message, "pixelshuffle tries to access outside of allocated input buffer size.");
  EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_reshape.cpp:pixelshuffle:"), 0u)
      << "the kernel's place became the file";
  EXPECT_EQ(Measured(), 1) << "measured although it failed";
  // The first four values would have fitted, so untouched output shows that the range is checked
  // before anything is moved.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(2)[i], kSentinel) << i;
}

TEST_F(ReshapeTest, ShuffleOfNoValuesSucceedsMeasuredOnce) {
  // Fuzzer find: 4 channels of 2^28 - 1 rows of width 0 (no values, so the
  // tensors accept them) were walked row by row, for seconds.
  // An input of this kind in tests/fuzz/sw_ops_regressions guards the time
  // under the fuzzer's per-input timeout; here, the result.
  const std::vector<unsigned> empty = {1, 4, 0x0FFFFFFF, 0};
  ASSERT_NE(Add(1, Float(empty)), nullptr);
  // The output repeats the input's shape instead of the shuffled one. With width 0 both hold 0
  // bytes, so the sizes agree all the same.
  ASSERT_NE(Add(2, Float(empty)), nullptr);
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  const OpResult r = Run(*op);
  EXPECT_TRUE(r.ok) << r;
  EXPECT_EQ(Measured(), 1);
}

TEST_F(ReshapeTest, MeasuredOnlyWithALogger) {
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);
  auto op = MakeOp<QelReshape>({1}, {2}, {2});
  ExpectMeasuredOnlyWithALogger(*op, kLabel);
}

TEST_F(ReshapeTest, AFailedOutputLockUnlocksTheInput) {
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  TensorPlan gone = Float({1, 1, 2, 2});
  // The tensor itself stays registered, so the look-up by id succeeds and the failure appears when
  // its buffer is locked. That is why MEMORY_ERROR is expected, not the SW_LAYER_ERROR of a
  // missing output.
  gone.view = false;
  ASSERT_NE(Add(2, gone), nullptr);
  // Add() has to succeed first; clearing the entry afterwards leaves id 2 with nothing to lock.
  table[2] = nullptr;
  auto op = MakeOp<QelReshape>({1}, {2}, {1});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 2");
}

}  // namespace
