// Wake-ups of the response observer's waiters: each slot has its own, so
// these check that no waiter is left asleep when its slot goes, when several
// wait on one slot, or when the response thread fails.
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel_observer_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using observertest::Cmd;

class Wakeup : public observertest::ObserverTest {
 public:
  // A wait on the slot in another thread: the command id taken, 0 on failure.
  std::future<uint32_t> Waiter(int32_t slot, int32_t timeout, QelErrorImp *failure) {
    return std::async(std::launch::async, [=] { return Take(slot, timeout, failure); });
  }
};

TEST_F(Wakeup, UnregisteringTheSlotEndsAWaitWithoutDeadline) {
  const int32_t a = observer->Register();
  QelErrorImp failure;
  std::future<uint32_t> waiter = Waiter(a, 0, &failure);
  std::this_thread::sleep_for(30ms);  // let it block
  observer->Unregister(a);
  const bool ended = waiter.wait_for(10s) == std::future_status::ready;
  // Left asleep, it is freed by a response for the unknown slot, which ends
  // the thread: the test fails instead of hanging.
  if (!ended) emu.SendResponse(qel->fd, Cmd(a, 1), 0, 1);
  ASSERT_TRUE(ended);
  EXPECT_EQ(waiter.get(), 0u);
  EXPECT_EQ(failure.GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(failure.GetName(),
            "Error, key(slot) does not exist in the map. Incorrect slot ID: " + std::to_string(a));
}

TEST_F(Wakeup, EveryWaiterOfOneSlotGetsOneResponse) {
  const int32_t a = observer->Register();
  constexpr uint32_t kWaiters = 4;
  std::vector<QelErrorImp> failures(kWaiters);
  std::vector<std::future<uint32_t>> waiters;
  for (uint32_t i = 0; i < kWaiters; ++i) waiters.push_back(Waiter(a, 10000, &failures[i]));
  std::this_thread::sleep_for(20ms);
  for (uint32_t n = 1; n <= kWaiters; ++n) ASSERT_TRUE(emu.SendResponse(qel->fd, Cmd(a, n), 0, 1));
  std::set<uint32_t> got;
  for (auto &w : waiters) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    got.insert(w.get());
  }
  std::set<uint32_t> want;
  for (uint32_t n = 1; n <= kWaiters; ++n) want.insert(Cmd(a, n));
  EXPECT_EQ(got, want);
}

TEST_F(Wakeup, ThreadFailureEndsTheWaitsOfEverySlot) {
  const int32_t a = observer->Register();
  const int32_t b = observer->Register();
  QelErrorImp fa, fb;
  std::future<uint32_t> wa = Waiter(a, 0, &fa), wb = Waiter(b, 0, &fb);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(emu.SendResponse(qel->fd, Cmd(9, 1), 0, 1));  // slot 9 was never registered
  for (auto *w : {&wa, &wb}) {
    ASSERT_EQ(w->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w->get(), 0u);
  }
  for (const QelErrorImp *f : {&fa, &fb}) {
    EXPECT_EQ(f->GetCode(), QelRet::RESPONSE_ERROR);
    EXPECT_EQ(f->GetName(), "Error, key(slot) does not exist in the map. Incorrect slot ID: 9");
  }
  observer->Unregister(a);
  observer->Unregister(b);
}

}  // namespace
}  // namespace vorn
