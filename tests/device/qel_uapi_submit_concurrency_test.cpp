// Segments of several networks submitted at once on one device: every
// comment and SUBMIT gets its own value of the command sequence, and each
// thread's SUBMITs carry its own slot.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "qel_mbs_parser.h"
#include "qel_uapi.h"
#include "qel_uapi_test_util.h"
#include "qelemu.h"

namespace {

// Four threads submit the same hardware segment 50 times each through one Qel on the emulator, and
// each thread keeps the returned ids in its own vector. An id carries the slot in its upper 16
// bits and the sequence value in its lower 16, so slot 3 gives 0x0003 followed by the sequence.
// Once the threads are joined, the ids are checked first, then the emulator's log of what was
// sent.
TEST(SubmitConcurrency, CommandSequenceIsSharedWithoutDuplicates) {
  qel_test::ScopedEnv env({});
  qelemu::QelEmu emu;
  Qel *qel = nullptr;
  {
    qel_test::Captured quiet(true);
    qel = CreateQel(0);
  }
  ASSERT_NE(qel, nullptr);
  std::vector<QelMem *> table = {nullptr, AllocateQelMem(qel, 4096, 0x13, DNN_BUF_CMDS, "c"),
                                 AllocateQelMem(qel, 4096, 0x13, DNN_BUF_INT, "i")};
  std::vector<uint32_t> offsets(3, 0);
  auto segment = std::make_unique<DNNModelSegment>();
  memset(segment.get(), 0, sizeof *segment);
  segment->type = DNN_SEGMENT_HW;
  // Entry 0 of the table is null, so the command buffer is entry 1 and the mapped buffer entry 2.
  segment->cmd_buffer_index = 1;
  segment->mapping_count = 2;
  segment->mapping[1] = 2;

  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t id = 0;
        EXPECT_EQ(DnnSubmitSegment(qel, t + 1, 0, table.data(), offsets.data(), 2, nullptr,
                                   segment.get(), &id),
                  DNN_STATUS_OK);
        ids[t].push_back(id);
      }
    });
  for (auto &thread : threads) thread.join();

  std::set<uint32_t> low;
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t id : ids[t]) {
      EXPECT_EQ(id >> 16, static_cast<uint32_t>(t + 1));
      low.insert(id & 0xFFFF);
    }
  EXPECT_EQ(low.size(), static_cast<size_t>(kThreads * kEach));
  std::set<uint32_t> all;
  for (const auto &e : emu.Events())
    if (e.kind == qelemu::Kind::Comment || e.kind == qelemu::Kind::Submit) {
      uint32_t id;
      memcpy(&id, e.in.data(), 4);
      all.insert(id & 0xFFFF);
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(2 * kThreads * kEach));
  // The 200 segments take two values each, one for the comment and one for the submit: 400
  // distinct values, the highest being 400.
  EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(2 * kThreads * kEach));
  // The wait comes before the frees so that the emulator is done with the buffers by then.
  EXPECT_TRUE(emu.WaitIdle(qel->fd, 10000));
  for (QelMem *mem : table)
    if (mem) FreeQelMem(qel, mem);
  DestroyQel(qel);
}

}  // namespace
