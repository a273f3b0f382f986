// Software tensors: locks raw and as floats for every format class, the
// write-back on unlock with the padding left alone, when no conversion is
// needed, where a view-less tensor finds its buffer, and lock failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSwTensor;

// Each element is computed from its index instead of by repeated adding, so rounding errors do not
// build up along the ramp. Ramp(4, 0, 0.75) gives 0, 0.75, 1.5, 2.25; Fill consumes the values in
// NCHW order, so x runs fastest.
std::vector<float> Ramp(size_t count, float start, float step) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

class SwTensorTest : public SwOpFixture {
 protected:
  // Copies the floats out before unlocking, because the pointer is only good for the duration of
  // the lock. An empty result can mean a failed lock or a tensor without values; ok tells the two
  // apart.
  std::vector<float> LockedFloats(QelSwTensor *t, bool *ok = nullptr) {
    signed char *data = nullptr;
    unsigned size = 0;
    const bool locked = t->LockAsInput(nullptr, table, offsets, &data, &size, false);
    if (ok) *ok = locked;
    std::vector<float> v;
    if (locked) {
      // The lock reports its size in bytes, so four of them make one float.
      v.resize(size / 4);
      memcpy(v.data(), data, v.size() * 4);
    }
    // This runs after a failed lock too: unlocking a tensor that is not locked must succeed and do
    // nothing.
    EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
    return v;
  }

  /* What the reference makes of values stored in the tensor's format. */
  std::vector<float> Stored(const TensorPlan &plan, const std::vector<float> &values) {
    std::vector<float> out;
    // Four bytes hold the widest stored value; StoreValue writes one, two or four of them
    // depending on the format.
    uint8_t cell[4];
    // Each value makes the round trip through its stored form, so the result carries the format's
    // rounding. With u16 and exp -8, 0.3 scales to 76.8, is stored as 77 and comes back as
    // 0.30078125.
    for (float x : values) {
      StoreValue(plan.format, x, cell);
      out.push_back(LoadValue(plan.format, cell));
    }
    return out;
  }
};

// One row of the format table. start and step feed Ramp, and must keep the values within the
// format's range if the rows are to test rounding and layout rather than clamping.
struct FormatCase {
  const char *name;
  TensorPlan plan;
  float start, step;
};

// The rows mix value formats with the ways a layout can leave gaps. In the first, 3 one-byte
// values sit in a 5-byte row and two rows (10 bytes) in a 12-byte plane. With 17 channels in packs
// of 16, the second group uses one lane and leaves 15 empty. No ramp here reaches a clamp: the
// first ends at 12.75, which is stored as 51 of 255.
std::vector<FormatCase> FormatCases() {
  return {
      {"u8 exp -2 padded rows", Packed({1, 3, 2, 3}, FixedFormat(8, false, -2), 5, 12), 0.0f, 0.75f},
      {"s8 exp 0 plane pack 4", Packed({2, 5, 2, 2}, FixedFormat(8, true, 0, 4)), -20.0f, 1.5f},
      {"s8 plane pack 16 of 17 channels", Packed({1, 17, 1, 2}, FixedFormat(8, true, -1, 16)), -8.0f, 0.5f},
      {"u16 exp -8", Packed({1, 2, 3, 3}, FixedFormat(16, false, -8), 8, 32), 0.0f, 0.3f},
      {"s16 exp 3 plane pack 4", Packed({1, 6, 2, 3}, FixedFormat(16, true, 3, 4)), -400.0f, 17.0f},
      {"q8a unsigned", Packed({1, 2, 2, 2}, Q8AFormat(128, 0.5f)), -10.0f, 2.25f},
      {"q8a signed plane pack 4", Packed({1, 4, 2, 2}, Q8AFormat(3, 0.25f, true, 4)), -5.0f, 0.7f},
      {"float with padded rows", Packed({1, 2, 3, 2}, FloatFormat(), 12, 40), -1.0f, 0.125f},
      {"float plane pack 4", Packed({1, 6, 2, 2}, FloatFormat(4)), 3.0f, -0.5f},
  };
}

// Checks both directions against the fixture's own packer and unpacker, so a layout error in the
// tensor cannot cancel itself out between lock and unlock. Comparisons are exact because the
// expected values have been through the same rounding in Stored.
TEST_F(SwTensorTest, LocksEveryFormatAsFloatsAndPacksBack) {
  uint32_t id = 1;
  for (const FormatCase &c : FormatCases()) {
    SCOPED_TRACE(c.name);
    QelSwTensor *t = Add(id, c.plan);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->ConversionNeeded());
    const Layout l = LayoutOf(c.plan);
    const std::vector<float> values = Ramp(l.Count(), c.start, c.step);
    Fill(id, values);
    const std::vector<float> expected = Stored(c.plan, values);

    // Read side: the auxiliary buffer holds the unpacked floats.
    bool ok = false;
    EXPECT_EQ(LockedFloats(t, &ok), expected);
    ASSERT_TRUE(ok) << t->GetLastError()->GetName();
    // The auxiliary buffer is sized by values, not by stored bytes: the first row has 18 values
    // and so takes 72 bytes, although its packed form spans 36.
    EXPECT_EQ(t->GetMemUsage(), l.Count() * 4);

    // Write side: floats written into the lock reach the packed bytes on
    // unlock, and nothing else in the buffer changes.
    signed char *data = nullptr;
    unsigned size = 0;
    ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
    ASSERT_EQ(size, l.Count() * 4);
    // The ramp is shifted by one from what Fill stored, so an unlock that wrote nothing back would
    // leave values that do not match.
    const std::vector<float> written = Ramp(l.Count(), c.start + 1.0f, c.step);
    memcpy(data, written.data(), size);
    ASSERT_TRUE(t->Unlock(nullptr, table, offsets)) << t->GetLastError()->GetName();
    EXPECT_EQ(Read(id), Stored(c.plan, written));
    EXPECT_TRUE(PaddingUntouched(id));
    // A new id gives the next case its own buffer. Buffer returns the existing one for a known
    // index, with the old size and contents instead of fresh sentinels.
    ++id;
  }
}

TEST_F(SwTensorTest, RawLockHandsOutTheStoredBytesAndTheWholeView) {
  // Rows of 2 values are padded to 8 bytes, so the three planes take 3 x 2 x 8 = 48 bytes. With
  // the offset of 4 and the 16 bytes of slack the buffer has 68, and a 64-byte view from offset 4
  // ends exactly at its end.
  TensorPlan plan = Packed({1, 3, 2, 2}, FixedFormat(8, false, 0), 8);
  plan.offset = 4;
  plan.size = 64;  // the description's size bounds the view
  QelSwTensor *t = Add(1, plan);
  ASSERT_NE(t, nullptr);
  signed char *data = nullptr;
  unsigned size = 0;
  ASSERT_TRUE(t->LockAsInput(nullptr, table, offsets, &data, &size, true));
  // The lock returns the address of the stored bytes, offset included, and not a copy.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(data), Bytes(1));
  EXPECT_EQ(size, 64u);
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(t->GetMemUsage(), 0u) << "a raw lock needs no auxiliary buffer";

  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, true));
  data[0] = 42;
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(Bytes(1)[0], 42);
  EXPECT_EQ(Bytes(1)[1], kSentinel) << "a raw unlock packs nothing";
}

TEST_F(SwTensorTest, DenseFloatsLockDirectlyWithTheSizeCutToTheValues) {
  TensorPlan plan = Float({2, 3, 2, 5});
  // The 60 floats take 240 bytes and the description claims 252. The extra 12 stay inside the 16
  // bytes of slack, so the view still fits its buffer.
  plan.size = 2 * 3 * 2 * 5 * 4 + 12;
  QelSwTensor *t = Add(1, plan);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->ConversionNeeded());
  signed char *data = nullptr;
  unsigned size = 0;
  ASSERT_TRUE(t->LockAsInput(nullptr, table, offsets, &data, &size, false));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(data), Bytes(1));
  EXPECT_EQ(size, 2u * 3 * 2 * 5 * 4);
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  ASSERT_TRUE(t->LockAsInput(nullptr, table, offsets, &data, &size, true));
  EXPECT_EQ(size, plan.size) << "raw access keeps the whole view";
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(t->GetMemUsage(), 0u);
}

// Padding matters only when it falls between values. With plane pack 16, 20 channels fill 80 of
// 128 bytes and the gap comes last, so one batch item is dense; a second item starts at byte 128
// instead of 80 and needs converting. With plane pack 4 and two columns, channel 0's second value
// lies at byte 16, after the first values of channels 1 to 3.
TEST_F(SwTensorTest, NoConversionOnlyWhereTheStoredBytesAreDenseFloats) {
  struct Case {
    const char *name;
    TensorPlan plan;
    bool conversion;
  };
  const Case cases[] = {
      {"dense NCHW floats", Float({1, 4, 3, 5}), false},
      {"dense 3-D floats", Float({4, 3, 5}), false},
      {"floats with padded rows", Packed({1, 2, 3, 5}, FloatFormat(), 24), true},
      {"floats with padded planes", Packed({1, 2, 3, 5}, FloatFormat(), 20, 64), true},
      {"plane pack 16, 32 channels, one value each", Packed({1, 32, 1, 1}, FloatFormat(16)), false},
      {"plane pack 16, 20 channels, one batch item", Packed({1, 20, 1, 1}, FloatFormat(16)), false},
      {"plane pack 16, 20 channels, two batch items", Packed({2, 20, 1, 1}, FloatFormat(16)), true},
      {"plane pack 16, 32 channels, two batch items", Packed({2, 32, 1, 1}, FloatFormat(16)), false},
      {"plane pack 4 with two columns", Packed({1, 8, 1, 2}, FloatFormat(4)), true},
      {"8-bit fixed point", Packed({1, 4, 1, 1}, FixedFormat(8, true, 0)), true},
  };
  uint32_t id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QelSwTensor *t = Add(id, c.plan);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ConversionNeeded(), c.conversion);
    // Either way the floats read back are the values stored.
    const std::vector<float> values = Ramp(LayoutOf(c.plan).Count(), -2.0f, 1.0f);
    Fill(id, values);
    EXPECT_EQ(LockedFloats(t), Stored(c.plan, values));
    ++id;
  }

  // A float description of another bit depth is not handed out as floats.
  TensorPlan half = Float({1, 2, 1, 2});
  // Only the bit depth changes; is_float stays set. ValueBytes still counts four bytes for such a
  // value, so the buffer is as large as for 32-bit floats and its size cannot be the cause of the
  // refusal.
  half.format.bitdepth = 16;
  QelSwTensor *t = Add(50, half);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->ConversionNeeded());
  // Starts as true so that the false expected below must come from the lock.
  bool ok = true;
  LockedFloats(t, &ok);
  EXPECT_FALSE(ok) << "the converter refuses 16-bit floats";
}

TEST_F(SwTensorTest, AnOutputSeesTheAuxiliaryBufferOfItsLastUse) {
  const TensorPlan plan = Packed({1, 2, 1, 2}, FixedFormat(8, true, 0));
  QelSwTensor *t = Add(1, plan);
  ASSERT_NE(t, nullptr);
  signed char *data = nullptr;
  unsigned size = 0;
  // The stored bytes still hold the sentinel, which would read as -91 in this format. The zeros
  // checked next therefore show that an output lock does not unpack what the buffer holds.
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  // Never written: zeros, which is what an untouched output packs.
  EXPECT_EQ(std::vector<float>(reinterpret_cast<float *>(data), reinterpret_cast<float *>(data) + 4),
            std::vector<float>(4, 0.0f));
  const float values[4] = {1, 2, 3, 4};
  memcpy(data, values, sizeof values);
  ASSERT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(Read(1), std::vector<float>({1, 2, 3, 4}));

  signed char *again = nullptr;
  // The second lock returns the same memory with the earlier floats in it. An operation that skips
  // a value of its output therefore packs whatever its last use left there.
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &again, &size, false));
  EXPECT_EQ(again, data);
  EXPECT_EQ(memcmp(again, values, sizeof values), 0);
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
}

// With zero batch items the layout has no bytes and the buffer consists of the 16 bytes of slack.
// The format still counts as one to convert, so both locks take the converting path with a count
// of zero.
TEST_F(SwTensorTest, AnEmptyTensorLocksWithNothingToConvert) {
  QelSwTensor *t = Add(1, Packed({0, 4, 2, 2}, FixedFormat(8, true, 0, 4)));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->ConversionNeeded());
  signed char *data = nullptr;
  // Starts at 1 so that the 0 expected below must have been written by the lock.
  unsigned size = 1;
  ASSERT_TRUE(t->LockAsInput(nullptr, table, offsets, &data, &size, false))
      << t->GetLastError()->GetName();
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  EXPECT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_TRUE(PaddingUntouched(1));
}

TEST_F(SwTensorTest, ViewlessTensorsFindTheirBufferInTheExecutionTable) {
  // Add alone would allocate 8 + 8 + 16 = 32 bytes. The execution's offset moves the values to
  // bytes 24 to 31, and the check behind them reads byte 32, so the test allocates 64 bytes before
  // calling Add.
  TensorPlan plan = Packed({1, 2, 2, 2}, FixedFormat(8, false, 0));
  plan.view = false;
  plan.offset = 8;
  // The execution's own offset for the entry adds to the tensor's.
  QelMem *mem = Buffer(3, 64);
  ASSERT_NE(mem, nullptr);
  // Tensor id 5 and buffer index 3 differ on purpose: the description's id picks the table entry,
  // not the key in the tensor map.
  QelSwTensor *t = Add(5, plan, 3);
  ASSERT_NE(t, nullptr);
  // Set after Init, so the lock must take the offset from the table it is passed. Fill and Read
  // know only the plan's offset, which is why the bytes are written and checked by hand here.
  offsets[3] = 16;
  uint8_t *at = static_cast<uint8_t *>(GetHostMemPtr(mem)) + 8 + 16;
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(10 + i);
  EXPECT_EQ(LockedFloats(t), std::vector<float>({10, 11, 12, 13, 14, 15, 16, 17}));

  signed char *data = nullptr;
  unsigned size = 0;
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  reinterpret_cast<float *>(data)[7] = 99.0f;
  ASSERT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(at[7], 99);
  EXPECT_EQ(at[8], kSentinel);
}

TEST_F(SwTensorTest, LockFailuresLeaveTheTensorUnlocked) {
  struct Case {
    const char *name;
    bool raw;
    QelRet code;
    std::string message;
  };
  // Tensor 7 of buffer 7 with only seven table entries.
  TensorPlan missing = Float({1, 1, 1, 4});
  missing.view = false;
  Buffer(6, 16);
  QelSwTensor *absent = Add(7, missing, 7);
  ASSERT_NE(absent, nullptr);
  // Seven entries end at index 6, so index 7 is the first one out of range. The buffer is not
  // leaked by this: the table only borrows it, and Clear frees it through buffers_.
  table.resize(7);
  offsets.resize(7);
  signed char *data = nullptr;
  unsigned size = 0;
  // Both kinds of lock must look up the buffer first and fail in the same way, before any
  // conversion is tried.
  for (bool raw : {true, false}) {
    EXPECT_FALSE(absent->LockAsInput(nullptr, table, offsets, &data, &size, raw));
    EXPECT_EQ(absent->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
    EXPECT_EQ(absent->GetLastError()->GetName(), "Buffer with id: 7 not found.");
    EXPECT_EQ(absent->GetLockState(), 0u);
  }

  // A table entry without a buffer (an application input not given).
  TensorPlan unset = Packed({1, 1, 1, 4}, FixedFormat(8, true, 0));
  unset.view = false;
  Buffer(2, 32);
  QelSwTensor *t = Add(2, unset);
  ASSERT_NE(t, nullptr);
  table[2] = nullptr;
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "as floats");
    EXPECT_FALSE(t->LockAsInput(nullptr, table, offsets, &data, &size, raw));
    EXPECT_EQ(t->GetLastError()->GetCode(), QelRet::MEMORY_ERROR);
    EXPECT_EQ(t->GetLastError()->GetName(), "Cannot lock buffer with id: 2");
    EXPECT_EQ(t->GetLockState(), 0u);
    EXPECT_FALSE(t->LockAsOutput(nullptr, table, offsets, &data, &size, true));
    EXPECT_EQ(t->GetLockState(), 0u);
  }

  // A view whose offset lies past its buffer.
  TensorPlan past = Float({1, 1, 1, 4});
  QelMem *small = Buffer(9, 8);
  ASSERT_NE(small, nullptr);
  auto attrs = std::make_unique<vorn::QelDnnBufAttrsImp>();
  attrs->set_id(9);
  QelSwTensor beyond;
  // Init accepts the view although it starts at byte 64 of an 8-byte buffer; the mismatch shows up
  // only when the memory is locked.
  ASSERT_TRUE(beyond.Init(std::move(attrs),
                          std::make_unique<vorn::QelMemoryImp>(nullptr, small, 64,
                                                               vorn::QelMemory::CPU_READ, 4),
                          64));
  EXPECT_FALSE(beyond.LockAsInput(nullptr, table, offsets, &data, &size, true));
  EXPECT_EQ(beyond.GetLastError()->GetName(), "Cannot lock buffer with id: 9");

  // A packed tensor whose buffer is smaller than its layout: the converter's
  // refusal is the tensor's.
  TensorPlan cut = Packed({1, 2, 4, 4}, FixedFormat(8, true, 0));
  // The layout needs 2 x 4 x 4 = 32 bytes and the buffer has 48 with its slack. Only the view,
  // which Add sizes from the description, is cut to 8, so the refusal must come from the size of
  // the view.
  cut.size = 8;
  QelSwTensor *short_view = Add(11, cut);
  ASSERT_NE(short_view, nullptr);
  EXPECT_FALSE(short_view->LockAsInput(nullptr, table, offsets, &data, &size, false));
  EXPECT_EQ(short_view->GetLastError()->GetName(), "Input buffer too small");
  EXPECT_EQ(short_view->GetLockState(), 0u);
  EXPECT_TRUE(short_view->Unlock(nullptr, table, offsets)) << "not locked: nothing to do";
}

// An output that fails to unlock: one that packs floats back is unlocked
// after the attempt whatever failed in it, one locked directly stays locked
// when its buffer cannot be found, so that the caller can retry.
TEST_F(SwTensorTest, AFailedOutputUnlockResetsTheStateOnlyAfterAPackAttempt) {
  enum class Break { TABLE_TOO_SHORT, ENTRY_WITHOUT_BUFFER, VIEW_TOO_SMALL };
  struct Case {
    const char *name;
    TensorPlan plan;
    Break fault;
    QelRet code;
    std::string message;
    // Lock state expected after the failed unlock: 0 is unlocked, 2 is a tensor still locked as
    // output.
    uint32_t state_after;
  };
  const TensorPlan packed = Packed({1, 2, 1, 2}, FixedFormat(8, true, 0));
  TensorPlan viewless = packed, direct = Float({1, 1, 1, 4}), cut = packed;
  viewless.view = false;
  direct.view = false;
  cut.size = 3;  // one byte short of the packed values
  const Case cases[] = {
      {"packed, table too short", viewless, Break::TABLE_TOO_SHORT, QelRet::INVALID_ARGUMENT,
       "Buffer with id: 3 not found.", 0},
      {"packed, entry without a buffer", viewless, Break::ENTRY_WITHOUT_BUFFER,
       QelRet::MEMORY_ERROR, "Cannot lock buffer with id: 3", 0},
      {"packed, view too small for the layout", cut, Break::VIEW_TOO_SMALL,
       QelRet::INVALID_ARGUMENT, "Output buffer too small", 0},
      {"direct, table too short", direct, Break::TABLE_TOO_SHORT, QelRet::INVALID_ARGUMENT,
       "Buffer with id: 3 not found.", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses id 3, so the previous tensor and buffer have to go first; otherwise the
    // sentinels could not be relied on.
    Clear();
    QelSwTensor *t = Add(3, c.plan);
    ASSERT_NE(t, nullptr);
    signed char *data = nullptr;
    unsigned size = 0;
    // This lock succeeds even with the view one byte short: an output lock does not compare the
    // view with the layout, and the shortage appears when the floats are packed on unlock.
    ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false))
        << t->GetLastError()->GetName();
    // The fault goes into a copy of the table. The lock has already used the intact one, and the
    // retry at the end of the case needs it again.
    std::vector<QelMem *> at_unlock = table;
    if (c.fault == Break::TABLE_TOO_SHORT) at_unlock.resize(3);
    if (c.fault == Break::ENTRY_WITHOUT_BUFFER) at_unlock[3] = nullptr;
    EXPECT_FALSE(t->Unlock(nullptr, at_unlock, offsets));
    EXPECT_EQ(t->GetLastError()->GetCode(), c.code);
    EXPECT_EQ(t->GetLastError()->GetName(), c.message);
    EXPECT_EQ(t->GetLockState(), c.state_after);
    // A pack would have written the zeros of the fresh float buffer.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(3)[i], kSentinel) << "nothing was written back";
    if (c.state_after != 0) {
      EXPECT_TRUE(t->Unlock(nullptr, table, offsets)) << "found again, it unlocks";
      EXPECT_EQ(t->GetLockState(), 0u);
    }
  }
}

TEST_F(SwTensorTest, InitRefusesDescriptionsItCannotAddress) {
  // One tensor goes through all the Init calls, so the last one also shows that a refusal does not
  // prevent a later Init from succeeding.
  QelSwTensor t;
  auto none = std::make_unique<vorn::QelDnnBufAttrsImp>();
  none->set_id(4);
  none->set_dims_size(0);
  EXPECT_FALSE(t.Init(std::move(none), nullptr, 0));
  EXPECT_EQ(t.GetLastError()->GetName(), "Tensor with id: 4 has no dimensions.");

  // 4 x 65536 x 65536 bytes do not fit the 32-bit sizes of a lock.
  auto huge = std::make_unique<vorn::QelDnnBufAttrsImp>();
  huge->set_id(5);
  const unsigned dims[4] = {1, 1, 65536, 65536};
  huge->set_dimensions(dims);
  EXPECT_FALSE(t.Init(std::move(huge), nullptr, 0));
  EXPECT_EQ(t.GetLastError()->GetName(), "Tensor with id: 5 is too large.");

  // A tensor without values whose other extents are huge: kernels walk
  // every dimension, so it is as large as one with them.
  auto empty = std::make_unique<vorn::QelDnnBufAttrsImp>();
  empty->set_id(6);
  // The plain product of these extents is 0 and would pass a size check. Without the zero they
  // come to 65536 x 65536 = 2^32 values, more than 32 bits can count even before the four bytes
  // per float.
  const unsigned zero_among_huge[4] = {65536, 0, 65536, 1};
  empty->set_dimensions(zero_among_huge);
  EXPECT_FALSE(t.Init(std::move(empty), nullptr, 0));
  EXPECT_EQ(t.GetLastError()->GetName(), "Tensor with id: 6 is too large.");
  auto small_empty = std::make_unique<vorn::QelDnnBufAttrsImp>();
  small_empty->set_id(7);
  // Without the zero these extents come to 4 x 1000 x 1000 floats, or 16,000,000 bytes, which fits
  // easily, so this empty tensor is accepted.
  const unsigned zero_among_small[4] = {0, 4, 1000, 1000};
  small_empty->set_dimensions(zero_among_small);
  EXPECT_TRUE(t.Init(std::move(small_empty), nullptr, 0)) << t.GetLastError()->GetName();
}

TEST_F(SwTensorTest, InitAgainWithALargerTensorGrowsTheAuxiliaryBuffer) {
  QelSwTensor *t = Add(1, Packed({1, 1, 1, 2}, FixedFormat(8, true, 0)));
  ASSERT_NE(t, nullptr);
  signed char *data = nullptr;
  unsigned size = 0;
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  ASSERT_TRUE(t->Unlock(nullptr, table, offsets));
  EXPECT_EQ(t->GetMemUsage(), 8u);

  // The memory comes from the fixture so that Clear frees it. The fixture's plan for tensor 1
  // still describes the old shape, so Bytes, Fill and Read must not be used on it after the second
  // Init.
  QelMem *mem = Buffer(2, 64);
  auto attrs = std::make_unique<vorn::QelDnnBufAttrsImp>();
  attrs->set_id(2);
  const unsigned dims[4] = {1, 1, 4, 4};
  attrs->set_dimensions(dims);
  QelDnnBufAttrsMemFormat f = FixedFormat(8, true, 0);
  attrs->set_format(f);
  // Strides are in bytes of the stored format: a row is 4 one-byte values and a plane is 4 such
  // rows, or 16 bytes, which is also the whole tensor.
  attrs->set_f_stride(4);
  attrs->set_s_stride(16);
  attrs->set_size(16);
  ASSERT_TRUE(t->Init(std::move(attrs),
                      std::make_unique<vorn::QelMemoryImp>(nullptr, mem, 0, 0x3, 16), 0));
  ASSERT_TRUE(t->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  EXPECT_EQ(size, 64u);
  memset(data, 0, size);  // the whole new size is writable
  ASSERT_TRUE(t->Unlock(nullptr, table, offsets));
  // 16 floats take 64 bytes. The 8 bytes of the first shape are not added on top, so the larger
  // buffer replaces the old one.
  EXPECT_EQ(t->GetMemUsage(), 64u);
}

// The order of the records shows where converting happens: an input is unpacked within its lock
// and an output is packed within its unlock, before the buffer is released. The dense tensor has
// no conversion record, and neither does unlocking an input, as nothing is written back.
TEST_F(SwTensorTest, LocksAreTimedInTheTensorsLogger) {
  QelSwTensor *direct = Add(1, Float({1, 1, 1, 4}));
  QelSwTensor *packed = Add(2, Packed({1, 1, 1, 4}, FixedFormat(8, true, 0)));
  ASSERT_TRUE(direct && packed);
  direct->SetLogger(&logger);
  packed->SetLogger(&logger);
  signed char *data;
  unsigned size;
  ASSERT_TRUE(direct->LockAsInput(nullptr, table, offsets, &data, &size, false));
  ASSERT_TRUE(direct->Unlock(nullptr, table, offsets));
  ASSERT_TRUE(packed->LockAsInput(nullptr, table, offsets, &data, &size, false));
  ASSERT_TRUE(packed->Unlock(nullptr, table, offsets));
  ASSERT_TRUE(packed->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  ASSERT_TRUE(packed->Unlock(nullptr, table, offsets));
  EXPECT_EQ(Measurements(),
            std::vector<std::string>({"Lock input buff", "Unlock input buff", "Lock input buff",
                                      "Input conversion", "Unlock input buff", "Lock output buff",
                                      "Output conversion", "Unlock output buff"}));
  std::vector<vorn::QelPerfLogger::MeasurementData> records;
  logger.GetMeasurements(&records);
  // An end of 0 marks a measurement that was started and never finished, which the comparison of
  // names above would not notice.
  for (const auto &r : records) EXPECT_NE(r.end, 0) << r.name << " left open";
}

}  // namespace
