// The response observer on the emulated device: responses reach only their
// own slot, waits end by response, deadline or thread failure, and the thread
// ends for good at a read error or a response for an unknown slot.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel_observer_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using observertest::Cmd;

class Observer : public observertest::ObserverTest {
 public:
  // Blocks until the response thread has failed (a wait on a quiet slot ends).
  void AwaitThreadFailure(int32_t quiet_slot) {
    EXPECT_EQ(Take(quiet_slot, 0), 0u);
  }
};

TEST_F(Observer, ResponsesReachOnlyTheirSlot) {
  const int32_t a = observer->Register();
  const int32_t b = observer->Register();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  std::thread sender([&] {
    for (uint32_t n = 1; n <= 20; ++n) Send(n % 3 == 0 ? a : b, n);
  });
  std::vector<uint32_t> got_a, got_b;
  std::thread other([&] {
    for (int i = 0; i < 14; ++i) got_b.push_back(Take(b));
  });
  for (int i = 0; i < 6; ++i) got_a.push_back(Take(a));
  other.join();
  sender.join();
  std::vector<uint32_t> want_a, want_b;
  for (uint32_t n = 1; n <= 20; ++n) (n % 3 == 0 ? want_a : want_b).push_back(Cmd(n % 3 == 0 ? a : b, n));
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
}

TEST_F(Observer, WaitWithDeadlineTimesOut) {
  const int32_t a = observer->Register();
  QelErrorImp failure;
  EXPECT_EQ(Take(a, 50, &failure), 0u);
  EXPECT_EQ(failure.GetCode(), QelRet::TIMEOUT);
  EXPECT_EQ(failure.GetName(), "Application timeout expired! No response from QEL for: 50 ms");
  EXPECT_EQ(observer->CopyLastError().GetName(), failure.GetName());
  // A response later is still delivered.
  Send(a, 4);
  EXPECT_EQ(Take(a, 5000), Cmd(a, 4));
}

TEST_F(Observer, WaitWithoutDeadlineBlocksUntilAResponse) {
  const int32_t a = observer->Register();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    sent.store(true);
    Send(a, 9);
  });
  EXPECT_EQ(Take(a, 0), Cmd(a, 9));
  EXPECT_TRUE(sent.load());
  sender.join();
}

TEST_F(Observer, RefusedResponsesAreConsumed) {
  const int32_t a = observer->Register();
  for (uint32_t n = 1; n <= 3; ++n) Send(a, n);
  std::vector<uint32_t> seen;
  EXPECT_TRUE(observer->HandleResponse(
      a,
      [&](void *r) {
        seen.push_back(static_cast<QelResponse *>(r)->cmd_id);
        return seen.size() == 3;
      },
      1000));
  EXPECT_EQ(seen, (std::vector<uint32_t>{Cmd(a, 1), Cmd(a, 2), Cmd(a, 3)}));
  EXPECT_EQ(Take(a, 20), 0u);  // nothing left
}

TEST_F(Observer, EachFailedWaitGetsItsOwnRecord) {
  // Workers failing at the same time overwrite the shared record; what each
  // one is handed must still be its own failure.
  const int32_t a = observer->Register();
  struct Waiter {
    int32_t slot, timeout;
    QelRet code;
    std::string message;
  };
  const Waiter waiters[] = {
      {a, 1, QelRet::TIMEOUT, "Application timeout expired! No response from QEL for: 1 ms"},
      {a, 2, QelRet::TIMEOUT, "Application timeout expired! No response from QEL for: 2 ms"},
      {77, 0, QelRet::INVALID_ARGUMENT,
       "Error, key(slot) does not exist in the map. Incorrect slot ID: 77"},
      {78, 5, QelRet::INVALID_ARGUMENT,
       "Error, key(slot) does not exist in the map. Incorrect slot ID: 78"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto &w : waiters) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        QelErrorImp failure;
        if (Take(w.slot, w.timeout, &failure) != 0u || failure.GetCode() != w.code ||
            failure.GetName() != w.message)
          ++wrong;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Observer, UnknownSlotsAreRefused) {
  QelErrorImp failure;
  EXPECT_EQ(Take(7, 10, &failure), 0u);
  EXPECT_EQ(failure.GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(failure.GetName(), "Error, key(slot) does not exist in the map. Incorrect slot ID: 7");
  // The thread is unharmed.
  const int32_t a = observer->Register();
  Send(a, 1);
  EXPECT_EQ(Take(a, 5000), Cmd(a, 1));
}

TEST_F(Observer, ResponseForUnregisteredSlotEndsTheThread) {
  const int32_t a = observer->Register();
  const int32_t b = observer->Register();
  Send(a, 1);  // queued before the failure
  Send(9, 2);
  AwaitThreadFailure(b);
  QelErrorImp failure;
  EXPECT_EQ(Take(a, 0, &failure), 0u);  // queued, but not handed out any more
  EXPECT_EQ(failure.GetCode(), QelRet::RESPONSE_ERROR);
  EXPECT_EQ(failure.GetName(), "Error, key(slot) does not exist in the map. Incorrect slot ID: 9");
  Send(a, 3);
  EXPECT_EQ(Take(a, 50), 0u);  // for good
}

TEST_F(Observer, ReadFailuresEndTheThread) {
  struct Case {
    const char *what;
    std::function<void(Observer &)> fault;
  };
  // Each case needs a fresh thread: the fixture's observer is replaced.
  const Case cases[] = {
      {"read error", [](Observer &t) { t.emu.FailNth(qelemu::Kind::Read, 1, EIO); t.Send(1, 1); }},
      {"slot 0", [](Observer &t) { t.Send(0, 5); }},
      {"short read", [](Observer &t) { t.emu.ShortNth(qelemu::Kind::Read, 1, 8); t.Send(1, 1); }},
  };
  for (const auto &c : cases) {
    // A device whose response read was cancelled cannot be read again.
    TearDown();
    SetUp();
    const int32_t a = observer->Register();
    Send(a, 100);
    ASSERT_EQ(Take(a, 5000), Cmd(a, 100)) << c.what;  // healthy until the fault
    testing::internal::CaptureStderr();
    c.fault(*this);
    QelErrorImp failure;
    EXPECT_EQ(Take(a, 0, &failure), 0u) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure.GetCode(), QelRet::RESPONSE_ERROR) << c.what;
    EXPECT_EQ(failure.GetName(), "Error reading response from QEL device.") << c.what;
    observer->Unregister(a);
  }
}

TEST_F(Observer, UnregisterReturnsTheSlotAndDropsItsResponses) {
  const int32_t a = observer->Register();
  Send(a, 1);
  Send(a, 2);
  Send(a, 3);
  // Wait until all three are queued: the third is taken, two stay.
  std::vector<uint32_t> seen;
  observer->HandleResponse(
      a,
      [&](void *r) {
        seen.push_back(static_cast<QelResponse *>(r)->cmd_id);
        return false;
      },
      100);
  EXPECT_EQ(seen.size(), 3u);  // refused ones are consumed too
  Send(a, 4);
  Send(a, 5);
  std::this_thread::sleep_for(20ms);
  observer->Unregister(a);  // releases what is still queued
  observer->Unregister(a);  // unknown now: ignored
  ASSERT_EQ(pool.events.size(), 2u);
  EXPECT_EQ(pool.events[1].first, QelObserver::EventType::UNREGISTER);
  EXPECT_EQ(pool.events[1].second, a);
  EXPECT_EQ(observer->Register(), a);  // back in the pool, with an empty queue
  EXPECT_EQ(Take(a, 20), 0u);
}

}  // namespace
}  // namespace vorn
