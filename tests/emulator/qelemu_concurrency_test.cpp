// The emulated device under concurrent submitters, cancels, memory requests
// and a response reader: every command is answered exactly once, each
// slot's completions arrive in submission order, and freed memory comes
// back zeroed.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::MakeSubmit;
using qelemu::Program;
using qelemu::QelEmu;

// Reads every answer of the device until the writers are done and each
// submitted command is answered; a lost answer fails the test rather than
// hanging the suite.
std::thread ReadAnswers(int fd, const std::atomic<bool> &writers_done,
                        const std::atomic<int> &submitted,
                        std::function<void(const qel_response_msg &)> on_answer) {
  // The thread holds references to both atomics, so the caller must join it before they go out of
  // scope. on_answer is copied and runs on this thread, so state it shares with others needs a
  // lock.
  return std::thread([fd, &writers_done, &submitted, on_answer] {
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // writers_done is set only after the writers are joined, so once it is seen true the submitted
    // count is final. Before that the counts prove nothing: an answer can arrive before its writer
    // has counted the submit.
    while (!(writers_done && answered == submitted)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "answers missing: " << submitted - answered;
        return;
      }
      qel_response_msg r;
      struct pollfd p = {fd, POLLIN, 0};
      // The short timeout brings the loop back to check the exit condition and the deadline even
      // when no answer arrives.
      if (emutest::Sys()->poll(&p, 1, 20) != 1) continue;
      ASSERT_EQ(32, emutest::Sys()->read(fd, &r, sizeof r));
      on_answer(r);
      ++answered;
    }
  });
}

TEST(EmuConcurrency, EveryCommandAnsweredOnceUnderCancels) {
  QelEmu emu;
  Dev d;
  const uint32_t in = d.Buffer(64), out = d.Buffer(64);
  // One stream finishes at once, one takes a while and one never ends by itself, so cancels meet
  // commands in different states.
  const uint32_t streams[] = {d.Stream(Program().Bytes(), emu),
                              d.Stream(Program().Delay(200).Bytes(), emu),
                              d.Stream(Program().Hang().Bytes(), emu)};
  constexpr int kSlots = 4, kPerSlot = 60;
  // Shared by all slots, so the ids inside one slot rise but have gaps.
  std::atomic<uint32_t> seq{0};
  std::atomic<int> submitted{0};
  std::mutex mu;
  std::map<uint32_t, std::vector<uint32_t>> done;  // slot -> completed ids in order
  std::map<uint32_t, int> cancelled;
  std::atomic<bool> writers_done{false};

  std::thread reader = ReadAnswers(d.fd, writers_done, submitted, [&](const qel_response_msg &r) {
      std::lock_guard<std::mutex> lock(mu);
      // A finished command is answered under its own id. A cancelled one is answered with low half
      // 0, which leaves only the slot to count it by.
      if (r.cmd_id & 0xFFFF) {
        EXPECT_EQ(0, r.status);
        done[r.cmd_id >> 16].push_back(r.cmd_id);
      } else {
        EXPECT_EQ(-ECANCELED, r.status);
        ++cancelled[r.cmd_id >> 16];
      }
  });

  std::vector<std::thread> writers;
  for (uint32_t slot = 1; slot <= kSlots; ++slot) {
    writers.emplace_back([&, slot] {
      // A fixed seed per slot repeats the same choices on each run; only the thread timing varies.
      std::mt19937 rng(slot);
      for (int i = 0; i < kPerSlot; ++i) {
        // Adding 1 keeps the low half off 0, which SUBMIT refuses. With 4 * 60 = 240 commands the
        // values run from 1 to 240 and do not wrap, which the order check at the end relies on.
        // The first command of slot 2 could be 0x00020001.
        uint32_t low = (seq.fetch_add(1) % 0xFFFF) + 1;
        uint32_t id = slot << 16 | low;
        uint32_t stream = streams[rng() % 3];
        auto m = MakeSubmit(id, stream, {{in, 0, 64, 1}, {out, 0, 64, 2}}, 1);
        ASSERT_EQ(0, emutest::Submit(d.fd, m));
        // Counted only after the write was accepted, so the reader does not wait for a command
        // that was never queued.
        ++submitted;
        if (rng() % 4 == 0) {
          ASSERT_EQ(0, d.Cancel(slot << 16));
        }
      }
      // A hanging command submitted last would otherwise stay unanswered and keep the reader
      // waiting until its deadline.
      ASSERT_EQ(0, d.Cancel(slot << 16));  // nothing of this slot may hang
    });
  }
  // Memory requests and fences of the same context meanwhile.
  std::thread memory([&] {
    Dev local_addr_space_user;  // another context, its own engine
    for (int i = 0; i < 100; ++i) {
      uint32_t id = 0;
      ASSERT_EQ(0, d.Alloc(4096, &id));
      // A fresh 64 KiB step each round, far above the addresses Buffer hands out.
      uint64_t addr = 0x80000000ull + static_cast<uint64_t>(i) * 0x10000;
      ASSERT_EQ(0, d.Map(id, addr));
      ASSERT_EQ(0, d.Status(id, QEL_BUF_STATUS_EMPTY));
      int fence = -1;
      // The fence is created while the buffer is EMPTY. Marking it FILLED must signal the fence by
      // the time that call returns, as it is polled right after without waiting.
      ASSERT_EQ(0, d.Sync(QEL_SYNC_CREATE_OUTPUT, {id}, &fence));
      ASSERT_EQ(0, d.Status(id, QEL_BUF_STATUS_FILLED));
      EXPECT_EQ(qelemu::FenceState::Signalled, qelemu::PollFence(fence));
      ::close(fence);
      ASSERT_EQ(0, d.Unmap(id));
      ASSERT_EQ(0, d.Free(id));
      uint32_t other = 0;
      ASSERT_EQ(0, local_addr_space_user.Alloc(4096, &other));
      ASSERT_EQ(0, local_addr_space_user.Free(other));
    }
  });
  for (auto &t : writers) t.join();
  memory.join();
  // Must come after the joins: set earlier, the reader could find the counts equal for a moment
  // and leave while commands were still being submitted.
  writers_done = true;
  reader.join();

  int total = 0;
  for (uint32_t slot = 1; slot <= kSlots; ++slot) {
    const auto &ids = done[slot];
    total += static_cast<int>(ids.size()) + cancelled[slot];
    // Strictly rising ids prove both submission order and that no id was completed twice. The maps
    // are read without the lock because the reader has been joined.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1] & 0xFFFF, ids[i] & 0xFFFF);
  }
  // Completed and cancelled answers together must make 240, so a lost or doubled answer shows up
  // here.
  EXPECT_EQ(kSlots * kPerSlot, total);
  EXPECT_TRUE(emu.WaitIdle(d.fd, 1000));
  EXPECT_TRUE(emu.Violations().empty());
}

// Producers that succeed, fail or are cancelled while readers of their
// outputs queue from other slots: nothing waits for ever, and a reader
// succeeds exactly when its producer did.
TEST(EmuConcurrency, ReadersFollowTheirProducersOutcome) {
  QelEmu emu;
  Dev d;
  const uint32_t in = d.Buffer(64);
  // The random kind below indexes this array: 0 and 1 succeed, 2 reports status -5, and 3 hangs
  // until it is cancelled.
  const uint32_t streams[] = {d.Stream(Program().Bytes(), emu),
                              d.Stream(Program().Delay(100).Bytes(), emu),
                              d.Stream(Program().Status(-5).Bytes(), emu),
                              d.Stream(Program().Hang().Bytes(), emu)};
  const uint32_t reader_stream = d.Stream(Program().Bytes(), emu);
  constexpr int kThreads = 3, kPerThread = 40;
  uint32_t produced_into[kThreads], read_into[kThreads];  // Dev::Buffer is not thread-safe
  for (int t = 0; t < kThreads; ++t) {
    produced_into[t] = d.Buffer(64);
    read_into[t] = d.Buffer(64);
  }
  std::atomic<int> submitted{0};
  std::atomic<bool> writers_done{false};
  std::mutex mu;
  std::map<uint32_t, int32_t> answers;  // explicit ids only
  int cancelled = 0;

  std::thread reader = ReadAnswers(d.fd, writers_done, submitted, [&](const qel_response_msg &r) {
      std::lock_guard<std::mutex> lock(mu);
      if (r.cmd_id & 0xFFFF) {
        // emplace refuses a key that is already there, so a second answer for one id fails the
        // test.
        EXPECT_TRUE(answers.emplace(r.cmd_id, r.status).second) << "answered twice";
      } else {
        EXPECT_EQ(-ECANCELED, r.status);
        ++cancelled;
      }
  });
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread owns two slots: thread 0 has 1 and 2, thread 2 has 5 and 6. Cancelling the
      // producer's slot therefore never touches a reader's commands.
      const uint32_t producer_slot = 2 * t + 1, reader_slot = 2 * t + 2;
      const uint32_t x = produced_into[t], y = read_into[t];
      std::mt19937 rng(t + 7);
      for (uint32_t i = 1; i <= kPerThread; ++i) {
        const int kind = static_cast<int>(rng() % 4);
        ASSERT_EQ(0, emutest::Submit(d.fd, MakeSubmit(producer_slot << 16 | i, streams[kind],
                                                      {{in, 0, 64, 1}, {x, 0, 64, 2}}, 1)));
        ++submitted;
        // Yielding at random varies how far the producer has got when its reader is queued.
        if (rng() % 2) std::this_thread::yield();
        ASSERT_EQ(0, emutest::Submit(d.fd, MakeSubmit(reader_slot << 16 | i, reader_stream,
                                                      {{x, 0, 64, 1}, {y, 0, 64, 2}}, 1)));
        ++submitted;
        // The reader is already queued when the hanging producer is cancelled, so it has to be
        // released by that cancel. The cancel names the whole slot and can also take earlier
        // producers that are still pending.
        if (kind == 3) {
          ASSERT_EQ(0, d.Cancel(producer_slot << 16));
        }
      }
    });
  }
  for (auto &t : writers) t.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(kThreads * kPerThread * 2, static_cast<int>(answers.size()) + cancelled);
  for (uint32_t t = 0; t < kThreads; ++t) {
    for (uint32_t i = 1; i <= kPerThread; ++i) {
      const uint32_t producer = (2 * t + 1) << 16 | i, reader_id = (2 * t + 2) << 16 | i;
      // Reader slots are not cancelled, so each reader must have been answered under its own id.
      ASSERT_TRUE(answers.count(reader_id)) << "reader " << std::hex << reader_id;
      // Judged by the recorded answer and not by the kind submitted, since a producer that would
      // have succeeded may have been cancelled along with a later one. Such a producer has no
      // entry under its id.
      const bool produced = answers.count(producer) && answers[producer] == 0;
      // The reader gets -EIO whether its producer failed or was cancelled; it does not get
      // -ECANCELED.
      EXPECT_EQ(produced ? 0 : -EIO, answers[reader_id]) << std::hex << reader_id;
    }
  }
  EXPECT_TRUE(emu.WaitIdle(d.fd, 1000));
  EXPECT_TRUE(emu.Violations().empty());
}

// Buffers freed while queued commands still read them come back to later
// allocations only once the engine lets go of them, zeroed, while another
// thread allocates the same size all along.
TEST(EmuConcurrency, MemoryFreedUnderQueuedCommandsComesBackZeroed) {
  QelEmu emu;
  Dev d;
  const uint32_t out = d.Buffer(64);
  const uint32_t stream = d.Stream(Program().Delay(100).Bytes(), emu);
  // Both threads allocate this same size, so memory released by one can be handed to the other.
  constexpr size_t kLen = 8192;
  constexpr int kRounds = 60;
  std::atomic<int> submitted{0};
  std::atomic<bool> writers_done{false};
  std::thread reader = ReadAnswers(d.fd, writers_done, submitted, [](const qel_response_msg &r) {
    EXPECT_EQ(0, r.status);
  });
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t id = 0;
      ASSERT_EQ(0, d.Alloc(kLen, &id));
      // The buffer is freed without an unmap while a command may still use it, so each round takes
      // an address of its own.
      ASSERT_EQ(0, d.Map(id, 0x80000000ull + static_cast<uint64_t>(i) * 0x10000));
      // A non-zero fill makes leftover contents visible to the allocator thread.
      ASSERT_TRUE(emu.WriteBuffer(d.fd, id, 0, std::vector<uint8_t>(kLen, 0xEE)));
      auto m = MakeSubmit(1u << 16 | static_cast<uint32_t>(i + 1), stream,
                          {{id, 0, kLen, 1}, {out, 0, 64, 2}}, 1);
      ASSERT_EQ(0, emutest::Submit(d.fd, m));
      ++submitted;
      ASSERT_EQ(0, d.Free(id));  // the queued command still holds it
    }
  });
  std::thread allocator([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t id = 0;
      ASSERT_EQ(0, d.Alloc(kLen, &id));
      // Any 0xEE from the producer or 0x11 from an earlier round here would mean that memory came
      // back without being cleared.
      EXPECT_EQ(std::vector<uint8_t>(kLen, 0), emu.ReadBuffer(d.fd, id, 0, kLen));
      ASSERT_TRUE(emu.WriteBuffer(d.fd, id, 0, std::vector<uint8_t>(kLen, 0x11)));
      ASSERT_EQ(0, d.Free(id));
      // Spreads the allocations over the time in which the delayed commands still hold freed
      // buffers.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  producer.join();
  allocator.join();
  writers_done = true;
  reader.join();
  // Answers alone do not show that the engine has finished, so idleness is checked separately.
  EXPECT_TRUE(emu.WaitIdle(d.fd, 1000));
  EXPECT_TRUE(emu.Violations().empty());
}

}  // namespace
