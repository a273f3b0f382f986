// Broadcast along C, H and W on raw 8/16/32-bit data (padded rows and
// planes) and on converted floats, against the definition's examples; batch
// items past the first, the refusals and the kernel's own failures.
#include "software_ops/qel_broadcast.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelBroadcast;

// The tests count this name among the measurements the operation records, so it has to match the
// operation's own label letter for letter.
constexpr const char *kLabel = "Broadcast algorithm";

/* How a case's two tensors are stored, given their dimensions. */
struct Storage {
  const char *name;
  // Functions rather than finished plans, because one storage is applied to the dimensions of
  // every case, and input and output are described separately so that their formats or strides can
  // differ.
  std::function<TensorPlan(const std::vector<unsigned> &)> in, out;
};

std::vector<Storage> Storages() {
  auto packed = [](QelDnnBufAttrsMemFormat f, unsigned row = 0, unsigned plane = 0) {
    // Captured by copy: the returned function outlives this call, and references to f, row and
    // plane would dangle.
    return [=](const std::vector<unsigned> &d) { return Packed(d, f, row, plane); };
  };
  // The padding leaves real gaps for the 1 x 2 x 2 x 3 output. A row of three 16-bit values is 6
  // bytes in 8, and a plane of two 3-byte rows is 6 bytes in 8. The padded 32-bit rows are 16
  // bytes on the input and 20 on the output, so using one side's stride for the other would
  // misplace data.
  return {
      {"dense floats, moved as raw words", packed(FloatFormat()), packed(FloatFormat())},
      {"raw 16-bit rows padded to 8 bytes", packed(FixedFormat(16, true, 0), 8),
       packed(FixedFormat(16, true, 0), 8)},
      {"raw 8-bit planes padded to 8 bytes", packed(FixedFormat(8, true, 0), 3, 8),
       packed(FixedFormat(8, true, 0), 3, 8)},
      {"raw 32-bit floats with padded rows", packed(FloatFormat(), 16), packed(FloatFormat(), 20)},
      {"8-bit plane pack 4 into 16-bit plane pack 2, through floats",
       packed(FixedFormat(8, true, 0, 4)), packed(FixedFormat(16, true, 0, 2))},
      {"dense floats into 8-bit plane pack 4, through floats", packed(FloatFormat()),
       packed(FixedFormat(8, false, 0, 4))},
  };
}

class BroadcastTest : public SwOpFixture {
 protected:
  // Counts only the kernel's own label, so other measurements taken during a run do not disturb
  // the result.
  long Measured() {
    const std::vector<std::string> names = Measurements();
    return std::count(names.begin(), names.end(), kLabel);
  }
};

// Runs seven flag combinations in six storages, 42 runs in all. Every storage must give the same
// values, whether the data is moved raw or through floats.
TEST_F(BroadcastTest, ExamplesOfTheDefinitionInEveryStorage) {
  struct Case {
    const char *name;
    // Zero or one here, but a set flag reaches the operation as 7 for C, 0x80000000 for H and 1
    // for W. Comparing with 1 would miss C, and a signed test for greater than zero would miss H.
    uint32_t c, h, w;
    // Holds 1 along each flagged axis and the output's extent along the others.
    std::vector<unsigned> in_dims;
    std::vector<float> in, want;  // the output is 1 x 2 x 2 x 3
  };
  // Values are listed with W running fastest, then H, then C. For "only H", channel 0 has the
  // single row 1 2 3, which fills both output rows before 4 5 6 does the same in channel 1. For "C
  // and W", the rows 1 1 1 and 2 2 2 form one plane, which is then repeated for the second
  // channel.
  const Case cases[] = {
      {"C, H and W", 1, 1, 1, {1, 1, 1, 1}, {1}, std::vector<float>(12, 1.0f)},
      {"only C", 1, 0, 0, {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {"only H", 0, 1, 0, {1, 2, 1, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"only W", 0, 0, 1, {1, 2, 2, 1}, {1, 2, 3, 4}, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
      {"C and W", 1, 0, 1, {1, 1, 2, 1}, {1, 2}, {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}},
      {"H and W", 0, 1, 1, {1, 2, 1, 1}, {1, 2}, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
      {"C and H", 1, 1, 0, {1, 1, 1, 3}, {1, 2, 3}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
  };
  const std::vector<unsigned> out_dims = {1, 2, 2, 3};
  for (const Storage &s : Storages()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      // Ids 1 and 2 are reused by every combination, so each one starts from an emptied fixture.
      Clear();
      ASSERT_NE(Add(1, s.in(c.in_dims)), nullptr);
      ASSERT_NE(Add(2, s.out(out_dims)), nullptr);
      Fill(1, c.in);
      // Any non-zero word sets a flag.
      auto op = MakeOp<QelBroadcast>({1}, {2}, {0, c.c * 7, c.h * 0x80000000u, c.w});
      const OpResult r = Run(*op);
      ASSERT_TRUE(r.ok) << r;
      EXPECT_EQ(Read(2), c.want);
      EXPECT_TRUE(PaddingUntouched(2));
      EXPECT_EQ(Measured(), 1);
    }
  }
}

// The first word is 1 here and the three flags are zero, which shows that the first word does not
// act as a flag. Input and output have equal shapes, so a plain copy would be possible, yet none
// may happen and the run still succeeds.
TEST_F(BroadcastTest, NoFlagLeavesTheOutputAsItWas) {
  ASSERT_NE(Add(1, Float({1, 2, 2, 3})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 2, 3})), nullptr);
  Fill(1, std::vector<float>(12, 5.0f));
  auto op = MakeOp<QelBroadcast>({1}, {2}, {1, 0, 0, 0});
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  // 48 bytes are the whole output: 12 floats of 4 bytes.
  for (int i = 0; i < 48; ++i) ASSERT_EQ(Bytes(2)[i], kSentinel) << i;
  EXPECT_EQ(Measured(), 1);
}

TEST_F(BroadcastTest, OnlyTheFirstBatchItemIsWritten) {
  // Stored as they are: the second item keeps its bytes.
  ASSERT_NE(Add(1, Packed({1, 1, 1, 3}, FixedFormat(16, true, 0))), nullptr);
  // Each batch item holds 2 x 1 x 3 = 6 values of 2 bytes, so the first item is bytes 0 to 11 and
  // the second is bytes 12 to 23.
  ASSERT_NE(Add(2, Packed({2, 2, 1, 3}, FixedFormat(16, true, 0))), nullptr);
  Fill(1, {1, 2, 3});
  auto op = MakeOp<QelBroadcast>({1}, {2}, {0, 1, 0, 0});
  ASSERT_TRUE(Run(*op).ok);
  const std::vector<float> got = Read(2);
  // Only the first six values are compared; the other six would be sentinel bytes read as numbers.
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 6),
            std::vector<float>({1, 2, 3, 1, 2, 3}));
  for (int i = 12; i < 24; ++i) EXPECT_EQ(Bytes(2)[i], kSentinel) << i;
}

TEST_F(BroadcastTest, ConvertedOutputsGetNothingStaleInTheirOtherBatchItems) {
  // Through floats the whole output is packed from the auxiliary buffer:
  // the items Broadcast does not write come out as zeros, on the first run
  // and on later ones, whatever the buffer held before.
  ASSERT_NE(Add(1, Packed({1, 1, 1, 3}, FixedFormat(8, true, 0, 4))), nullptr);
  ASSERT_NE(Add(2, Packed({2, 2, 1, 3}, FixedFormat(8, true, 0, 4))), nullptr);
  // Old output contents of 9 would show up in the second item if the packing skipped it.
  Fill(2, std::vector<float>(12, 9.0f));
  auto op = MakeOp<QelBroadcast>({1}, {2}, {0, 1, 0, 0});
  // The same operation runs twice with different values, so anything left from the first run, 1 to
  // 3, cannot be mistaken for the second run's 20 to 22.
  for (float base : {1.0f, 20.0f}) {
    SCOPED_TRACE(base);
    Fill(1, {base, base + 1, base + 2});
    ASSERT_TRUE(Run(*op).ok);
    const std::vector<float> want = {base, base + 1, base + 2, base, base + 1, base + 2,
                                     0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Read(2), want);
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

// Each row breaks one precondition and expects the code and the exact message of that check. All
// of them must be found in Execute before any buffer is locked.
TEST_F(BroadcastTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"no tensors", {}, {}, {0, 1, 0, 0}, QelRet::INVALID_ARGUMENT,
       "Broadcast input or output buffer wrong size."},
      {"two inputs", {1, 1}, {2}, {0, 1, 0, 0}, QelRet::INVALID_ARGUMENT,
       "Broadcast input or output buffer wrong size."},
      {"missing input", {7}, {2}, {0, 1, 0, 0}, QelRet::SW_LAYER_ERROR,
       "Broadcast no input tensor with id: 7"},
      {"missing output", {1}, {8}, {0, 1, 0, 0}, QelRet::SW_LAYER_ERROR,
       "Broadcast no output tensor with id: 8"},
      {"no words", {1}, {2}, {}, QelRet::INVALID_ARGUMENT,
       "Broadcast needs 4 parameters in the MBS, not 0"},
      {"three words", {1}, {2}, {0, 1, 1}, QelRet::INVALID_ARGUMENT,
       "Broadcast needs 4 parameters in the MBS, not 3"},
      {"3-D input", {3}, {2}, {0, 1, 0, 0}, QelRet::OPERATION_FAILED,
       "Broadcast input tensor attrs should have 4 dimensions, not 3"},
      {"5-D output", {1}, {4}, {0, 1, 0, 0}, QelRet::OPERATION_FAILED,
       "Broadcast output tensor attrs should have 4 dimensions, not 5"},
      {"raw bit depths differ", {1}, {5}, {0, 1, 0, 0}, QelRet::SW_LAYER_ERROR,
       "Broadcast expected bitdepth of input and output to match"},
  };
  // Tensors 1 and 2 form a valid pair, and the others each bring one fault: 3 has three
  // dimensions, 4 has five, and 5 is 16-bit against the 8-bit input. Ids 7 and 8 are left out on
  // purpose. One set serves all rows, since a refused run must not change it.
  ASSERT_NE(Add(1, Packed({1, 1, 2, 3}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Packed({1, 2, 2, 3}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 3})), nullptr);
  ASSERT_NE(Add(4, Float({1, 2, 2, 3, 1})), nullptr);
  ASSERT_NE(Add(5, Packed({1, 2, 2, 3}, FixedFormat(16, true, 0))), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the check for no measurements would also see what earlier rows recorded.
    logger.Reset();
    auto op = MakeOp<QelBroadcast>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // Finding the text at position 0 pins the file and function but leaves the line number free to
    // move.
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_broadcast.cpp:Execute:"), 0u);
    EXPECT_TRUE(Measurements().empty()) << "nothing was locked";
  }
}

// These faults pass the checks of the other refusals and surface only in the kernel, after
// locking. The message must come through unchanged, the run must still be measured, and the output
// must stay unwritten.
TEST_F(BroadcastTest, KernelFailuresKeepTheirMessageAndUnlock) {
  struct Case {
    const char *name;
    std::vector<unsigned> in_dims;
    QelDnnBufAttrsMemFormat format;
    // Edits the descriptions after the buffers have been made, so that they disagree with the
    // memory behind them.
    std::function<void(vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &out)> claim;
    QelRet code;
    std::string message;
  };
  const auto none = [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &) {};
  // The extents show why each row must fail. An input of width 1 without the W flag is too short
  // for rows of 3. Six claimed channels of 2 x 3 bytes need 36 bytes where 6 are stored. A row
  // stride of 2 cannot hold a row of 3 bytes.
  const Case cases[] = {
      {"raw 12-bit data", {1, 1, 2, 3}, FixedFormat(12, true, 0), none, QelRet::SW_LAYER_ERROR,
       "Broadcast_v1() - unhandled bitdepth!"},
      {"an input narrower than the output", {1, 1, 2, 1}, FixedFormat(8, true, 0), none,
       QelRet::FATAL_ERROR, "Broadcast_v1 tries to access outside of allocated input buffer size."},
      {"an input claiming more channels than stored", {1, 1, 2, 3}, FixedFormat(8, true, 0),
       [](vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &) { in.set_channels(6); },
       QelRet::FATAL_ERROR, "Broadcast_v1 tries to access outside of allocated input buffer size."},
      {"an output row stride shorter than a row", {1, 1, 2, 3}, FixedFormat(8, true, 0),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_f_stride(2); },
       QelRet::FATAL_ERROR,
       "Broadcast_v1 tries to access outside of allocated output buffer size."},
      {"an unknown output plane stride", {1, 1, 2, 3}, FixedFormat(16, true, 0),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) { out.set_s_stride(0xFFFFFFFFu); },
       QelRet::FATAL_ERROR,
       "Broadcast_v1 tries to access outside of allocated output buffer size."},
      // Named dimensions in NHWC order are not the layout's by position: the
      // walk would leave the extent that was checked.
      {"a raw output in NHWC order", {1, 1, 2, 3}, FixedFormat(8, true, 0),
       [](vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &out) {
         out.set_order(vorn::QelDnnBufAttrs::ORDER_NHWC);
       },
       QelRet::FATAL_ERROR, "Broadcast_v1 raw tensor with id: 2 is not in NCHW order."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed(c.in_dims, c.format)), nullptr);
    ASSERT_NE(Add(2, Packed({1, 2, 2, 3}, c.format)), nullptr);
    // The claim works on clones, which then replace the tensors' descriptions through Init. It has
    // to run before the moves, which give the clones away.
    auto in = tensors[1]->GetAttrs()->clone();
    auto out = tensors[2]->GetAttrs()->clone();
    c.claim(*in, *out);
    ASSERT_TRUE(tensors[1]->Init(std::move(in), nullptr, 0));
    ASSERT_TRUE(tensors[2]->Init(std::move(out), nullptr, 0));
    auto op = MakeOp<QelBroadcast>({1}, {2}, {0, 1, 0, 0});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_broadcast.cpp:"), 0u)
        << "the kernel's place became the file";
    // A trailing colon means nothing follows the last separator, unlike the refusals above, whose
    // place names Execute.
    EXPECT_EQ(op->GetLastError()->GetPlace().back(), ':') << "function and line cleared";
    EXPECT_EQ(Measured(), 1) << "measured although it failed";
    // Twelve bytes cover all 1 x 2 x 2 x 3 values of the 8-bit output; for the wider formats they
    // cover its beginning.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(Bytes(2)[i], kSentinel) << "output written at " << i;
  }
}

// Calls the kernel directly, without Execute, so its place still names Broadcast_v1. The
// one-element shape fits both sides, which leaves the null pointer as the only fault.
TEST_F(BroadcastTest, NullBuffersAreRefusedByTheKernel) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 1})), nullptr);
  const vorn::QelDnnBufAttrs &attrs = *tensors[1]->GetAttrs();
  QelBroadcast op;
  float value = 0;
  EXPECT_FALSE(op.Broadcast_v1(attrs, attrs, nullptr, 1, &value, 1, 1, 0, 0));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(op.GetLastError()->GetName(), "Broadcast_v1 input or output buffer is null.");
  EXPECT_EQ(op.GetLastError()->GetPlace().find("qel_broadcast.cpp:Broadcast_v1:"), 0u);
  // The second call swaps the null to the output side and names the element type, so both pointers
  // are checked and more than one instantiation is covered.
  EXPECT_FALSE(op.Broadcast_v1<int16_t>(attrs, attrs, reinterpret_cast<signed char *>(&value), 4,
                                        nullptr, 4, 0, 0, 1));
  EXPECT_EQ(op.GetLastError()->GetName(), "Broadcast_v1 input or output buffer is null.");
}

// One value spread over two channels is the smallest run that succeeds with real work to measure.
TEST_F(BroadcastTest, MeasuredOnlyWithALogger) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  auto op = MakeOp<QelBroadcast>({1}, {2}, {0, 1, 0, 0});
  ExpectMeasuredOnlyWithALogger(*op, kLabel);
}

}  // namespace
