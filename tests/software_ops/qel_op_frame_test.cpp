// What the frame does for every built-in operation beyond the steps the
// Softmax test shows: tensors whose model offset breaks the alignment of
// what the kernels read through them are refused after locking, an output
// that cannot be written back after a successful kernel fails the run, and
// everything is unlocked again.
#include "software_ops/qel_op_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "software_ops/qel_depthtospace.h"
#include "software_ops/qel_softmax.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;

class OpFrameTest : public SwOpFixture {};

TEST_F(OpFrameTest, MisalignedTensorsAreRefused) {
  struct Case {
    const char *name;
    bool raw_op;
    TensorPlan in;
    unsigned in_offset;
    QelRet code;
    std::string message;
  };
  const TensorPlan s16 = Packed({1, 4, 1, 2}, FixedFormat(16, true, 0));
  const Case cases[] = {
      {"floats at offset 4", false, Float({1, 4, 1, 2}), 4, QelRet::SUCCESS, ""},
      {"floats at offset 2", false, Float({1, 4, 1, 2}), 2, QelRet::FATAL_ERROR,
       "Softmax tensor with id: 1 is not aligned to its elements."},
      {"converted 8-bit at offset 1: the floats are the tensor's own", false,
       Packed({1, 4, 1, 2}, FixedFormat(8, true, 0)), 1, QelRet::SUCCESS, ""},
      {"raw 16-bit at offset 2", true, s16, 2, QelRet::SUCCESS, ""},
      {"raw 16-bit at offset 1", true, s16, 1, QelRet::FATAL_ERROR,
       "DepthToSpace tensor with id: 1 is not aligned to its elements."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    TensorPlan in = c.in;
    in.offset = c.in_offset;
    ASSERT_NE(Add(1, in), nullptr);
    ASSERT_NE(Add(2, c.in), nullptr);
    Fill(1, std::vector<float>(8, 1.0f));
    OpResult r;
    if (c.raw_op) {
      auto op = MakeOp<vorn::QelDepthToSpace>({1}, {2}, {1});
      r = Run(*op);
    } else {
      auto op = MakeOp<vorn::QelSoftmax>({1}, {2});
      r = Run(*op);
    }
    EXPECT_EQ(r.ok, c.code == QelRet::SUCCESS) << r;
    if (c.code != QelRet::SUCCESS) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, c.message);
      EXPECT_TRUE(PaddingUntouched(2)) << "nothing written";
    }
  }
}

TEST_F(OpFrameTest, OverlappingTensorsAreRefusedUnlessExactlyInPlace) {
  struct Case {
    const char *name;
    bool softmax; /* reads each value before writing its place */
    unsigned out_offset;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"softmax in place", true, 0, true, ""},
      {"softmax one value apart", true, 4, false,
       "Softmax input and output tensors overlap."},
      {"softmax right after its input", true, 32, true, ""},
      {"depth to space in place", false, 0, false,
       "DepthToSpace input and output tensors overlap."},
      {"depth to space half over its input", false, 16, false,
       "DepthToSpace input and output tensors overlap."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Buffer(1, 256), nullptr);
    TensorPlan in = Float({1, 4, 1, 2}), out = in;
    out.offset = c.out_offset;
    ASSERT_NE(Add(1, in, 1), nullptr);
    ASSERT_NE(Add(2, out, 1), nullptr);
    Fill(1, std::vector<float>(8, 0.5f));
    OpResult r;
    if (c.softmax) {
      auto op = MakeOp<vorn::QelSoftmax>({1}, {2});
      r = Run(*op);
    } else {
      auto op = MakeOp<vorn::QelDepthToSpace>({1}, {2}, {1});
      r = Run(*op);
    }
    EXPECT_EQ(r.ok, c.ok) << r;
    if (!c.ok) {
      EXPECT_EQ(r.code, QelRet::INVALID_ARGUMENT);
      EXPECT_EQ(r.message, c.message);
    }
  }
}

// The kernel succeeds; packing its floats into the output then fails. The
// run fails with the output's record, the input was released before it,
// and nothing is left locked.
TEST_F(OpFrameTest, AnOutputThatCannotBeWrittenBackFailsTheRun) {
  enum class Break { TABLE_TOO_SHORT, ENTRY_WITHOUT_BUFFER, VIEW_TOO_SMALL };
  struct Case {
    const char *name;
    Break fault;
    QelRet code;
    std::string message;
    std::string place; /* the tensor's place, which became the file */
  };
  const Case cases[] = {
      {"its table entry is missing", Break::TABLE_TOO_SHORT, QelRet::INVALID_ARGUMENT,
       "Buffer with id: 2 not found.", "qel_sw_tensor.cpp:PackFromAuxBuffer:"},
      {"its table entry holds no buffer", Break::ENTRY_WITHOUT_BUFFER, QelRet::MEMORY_ERROR,
       "Cannot lock buffer with id: 2", "qel_sw_tensor.cpp:PackFromAuxBuffer:"},
      {"its buffer is too small for the packed values", Break::VIEW_TOO_SMALL,
       QelRet::INVALID_ARGUMENT, "Output buffer too small", "qel_format_converter_imp.cpp:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 2, 1, 2})), nullptr);
    TensorPlan out = Packed({1, 2, 1, 2}, FixedFormat(16, true, -8));
    if (c.fault == Break::VIEW_TOO_SMALL)
      out.size = 7;  // one byte short of the packed values
    else
      out.view = false;  // found in the table at each lock and unlock
    ASSERT_NE(Add(2, out), nullptr);
    Fill(1, {1, 2, 3, 4});
    if (c.fault == Break::TABLE_TOO_SHORT) {
      table.resize(2);
      offsets.resize(2);
    }
    if (c.fault == Break::ENTRY_WITHOUT_BUFFER) table[2] = nullptr;
    auto op = MakeOp<vorn::QelSoftmax>({1}, {2});
    const OpResult r = Run(*op);  // also checks that both tensors are unlocked
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().rfind(c.place, 0), 0u)
        << op->GetLastError()->GetPlace();
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Softmax algorithm"), 1) << "the kernel ran";
    EXPECT_EQ(std::count(names.begin(), names.end(), "Unlock input buff"), 1)
        << "the input was released";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Bytes(2)[i], kSentinel) << "nothing written back";
  }
}

}  // namespace
