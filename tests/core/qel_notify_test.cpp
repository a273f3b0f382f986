#include "qel_notify_imp.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using Status = QelNotify::NotifyStatus;

class FakeOwner : public QelNotifyOwner {
 public:
  bool CancelHwSegments(QelNotify *notify) override {
    ++calls;
    last = notify;
    return answer;
  }
  int calls = 0;
  QelNotify *last = nullptr;
  bool answer = false;
};

class Notify : public ::testing::Test {
 protected:
  FakeOwner owner;
  QelNotifyImp n{&owner};
};

short PollEvents(int fd) {
  pollfd p{fd, 0, 0};
  EXPECT_GE(poll(&p, 1, 0), 0);
  return p.revents;
}

TEST_F(Notify, FirstFinalStatusStays) {
  struct Case {
    std::vector<std::function<void(QelNotifyImp &)>> steps;
    Status expected;
  };
  auto err = [](QelNotifyImp &x) { x.SetError(QelRet::SW_LAYER_ERROR, "op", "f", "g", 1); };
  auto done = [](QelNotifyImp &x) { x.Update(Status::DONE); };
  auto cancelled = [](QelNotifyImp &x) { x.Update(Status::CANCELLED); };
  auto pending = [](QelNotifyImp &x) { x.Update(Status::PENDING); };
  const Case cases[] = {
      {{err, done}, Status::ERROR},
      {{done, err}, Status::DONE},
      {{cancelled, done, err}, Status::CANCELLED},
      {{pending, done}, Status::DONE},  // PENDING is not final
      {{}, Status::PENDING},
  };
  for (const auto &c : cases) {
    QelNotifyImp x(&owner);
    ASSERT_TRUE(x.Acquire());
    for (const auto &step : c.steps) step(x);
    EXPECT_EQ(x.GetStatus(), c.expected);
  }
  // A later error still lands in the record, after a final status too.
  QelNotifyImp x(&owner);
  ASSERT_TRUE(x.Acquire());
  done(x);
  err(x);
  EXPECT_EQ(x.GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(x.GetLastError()->GetName(), "op");
}

TEST_F(Notify, AcquireNeedsTheFinalStatusSeen) {
  ASSERT_TRUE(n.Acquire());
  EXPECT_FALSE(n.Acquire());  // pending
  n.SetError(QelRet::EXECUTION_ERROR, "hw failed", "f", "g", 3);
  EXPECT_FALSE(n.Acquire());  // final, but nobody has looked
  EXPECT_EQ(n.GetLastError()->GetCode(), QelRet::EXECUTION_ERROR);
  EXPECT_EQ(n.GetStatus(), Status::ERROR);
  ASSERT_TRUE(n.Acquire());
  EXPECT_EQ(n.GetStatus(), Status::PENDING);
  EXPECT_EQ(n.GetLastError()->GetCode(), QelRet::SUCCESS);
  EXPECT_EQ(n.GetLastError()->GetName(), "");
  EXPECT_EQ(n.GetLastError()->GetPlace(), ":");
}

TEST_F(Notify, CompletionWaitOnFinishedStatusReturnsAtOnce) {
  ASSERT_TRUE(n.Acquire());
  n.Update(Status::DONE);
  for (int32_t timeout : {0, -5, 10000}) {
    EXPECT_EQ(n.WaitForCompletion(timeout), Status::DONE);
    EXPECT_TRUE(n.WaitForStatus(timeout));
  }
  EXPECT_EQ(owner.calls, 0);
  EXPECT_TRUE(n.Acquire());  // the wait freed it
}

TEST_F(Notify, CompletionWaitOnFinalStatusWaitsForTheWorkerToLetGo) {
  // The worker sets DONE, then drops its hold and signals a moment later; the
  // wait must not return in between, or an Execute right after it finds the
  // notifier still held. With a deadline, a hold that outlasts it is left.
  struct Case {
    bool status_wait;  // WaitForStatus rather than WaitForCompletion
    int32_t timeout;
    int release_after_ms;
    bool returns_before_release;
  } cases[] = {{false, 0, 50, false},   {false, -1, 50, false}, {false, 5000, 50, false},
               {false, 20, 300, true},  {true, 0, 50, false},   {true, 5000, 50, false},
               {true, 20, 300, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.status_wait << " " << c.timeout);
    QelNotifyImp notify{&owner};
    ASSERT_TRUE(notify.Acquire());
    notify.Ref();
    notify.Update(Status::DONE);
    std::atomic<bool> released{false};
    std::thread worker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after_ms));
      released = true;
      notify.Unref();
      notify.Signal();
    });
    if (c.status_wait)
      EXPECT_TRUE(notify.WaitForStatus(c.timeout));
    else
      EXPECT_EQ(notify.WaitForCompletion(c.timeout), Status::DONE);
    EXPECT_EQ(released.load(), !c.returns_before_release);
    worker.join();
  }
  EXPECT_EQ(owner.calls, 0);
}

TEST_F(Notify, StatusWaitTimesOutWithoutCancelling) {
  ASSERT_TRUE(n.Acquire());
  EXPECT_FALSE(n.WaitForStatus(30));
  EXPECT_EQ(owner.calls, 0);
  EXPECT_EQ(n.GetStatus(), Status::PENDING);
  EXPECT_FALSE(n.Acquire());  // still acquired
  EXPECT_NE(n.GetCancelFd(), -1);
}

TEST_F(Notify, CompletionTimeoutWithNothingRunning) {
  // Whether the owner finds an execution or not, nothing holds the notifier,
  // so the wait returns at its deadline.
  for (bool found : {false, true}) {
    owner.answer = found;
    owner.calls = 0;
    ASSERT_TRUE(n.Acquire());
    EXPECT_EQ(n.WaitForCompletion(20), Status::TIMEOUT);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.last, &n);
    EXPECT_EQ(n.GetCurrentTimeout(), 20);
    EXPECT_EQ(n.GetLastError()->GetCode(), QelRet::TIMEOUT);
    EXPECT_EQ(n.GetLastError()->GetName(), "Timeout!");
    EXPECT_TRUE(n.IsTimingOut());
    EXPECT_FALSE(n.SetCancelling());  // the timeout path owns it now
    n.Update(Status::CANCELLED);
    EXPECT_EQ(n.GetStatus(), Status::TIMEOUT);
  }
}

TEST_F(Notify, CancellingKeepsTheTimeoutPathFromCancelling) {
  ASSERT_TRUE(n.Acquire());
  EXPECT_TRUE(n.SetCancelling());
  EXPECT_TRUE(n.SetCancelling());  // still ours
  EXPECT_FALSE(n.IsTimingOut());
  EXPECT_EQ(n.WaitForCompletion(10), Status::TIMEOUT);
  EXPECT_EQ(owner.calls, 0);
  EXPECT_FALSE(n.IsTimingOut());
  // The next execution starts unclaimed.
  ASSERT_TRUE(n.Acquire());
  EXPECT_FALSE(n.IsTimingOut());
  EXPECT_TRUE(n.SetCancelling());
  // A cancel that found nothing to cancel gives its claim back: a pending
  // notifier executed later still times out through its owner.
  n.ReleaseCancelling();
  EXPECT_EQ(n.WaitForCompletion(10), Status::TIMEOUT);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_TRUE(n.IsTimingOut());
  n.ReleaseCancelling();  // only the cancel path's own claim
  EXPECT_TRUE(n.IsTimingOut());
  EXPECT_FALSE(n.SetCancelling());
}

TEST_F(Notify, CancelPipeFollowsTheExecution) {
  EXPECT_EQ(n.GetCancelFd(), -1);  // free
  ASSERT_TRUE(n.Acquire());
  const int fd = n.GetCancelFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PollEvents(fd) & (POLLERR | POLLHUP), 0);
  n.Cancel();
  EXPECT_NE(PollEvents(fd) & POLLERR, 0);  // read end closed
  EXPECT_EQ(n.GetCancelFd(), fd);          // still pending
  n.Update(Status::CANCELLED);
  EXPECT_EQ(n.GetCancelFd(), -1);
  EXPECT_EQ(n.GetStatus(), Status::CANCELLED);

  // The broken pair is replaced by a fresh pipe when acquired again.
  ASSERT_TRUE(n.Acquire());
  const int fresh = n.GetCancelFd();
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(PollEvents(fresh) & (POLLERR | POLLHUP), 0);
  n.Update(Status::DONE);
  EXPECT_EQ(n.GetStatus(), Status::DONE);
  // An intact pair is kept.
  ASSERT_TRUE(n.Acquire());
  EXPECT_EQ(n.GetCancelFd(), fresh);
  // Cancel does nothing once the status is final.
  n.Update(Status::DONE);
  n.Cancel();
  EXPECT_EQ(n.GetStatus(), Status::DONE);
  ASSERT_TRUE(n.Acquire());
  EXPECT_EQ(PollEvents(n.GetCancelFd()) & (POLLERR | POLLHUP), 0);
}

TEST_F(Notify, OutputSyncOnlyWhileAcquired) {
  n.SetOutputSync(17);
  EXPECT_EQ(n.GetOutputSync(), -1);
  ASSERT_TRUE(n.Acquire());
  n.SetOutputSync(17);
  EXPECT_EQ(n.GetOutputSync(), 17);
  n.Update(Status::DONE);
  EXPECT_EQ(n.GetStatus(), Status::DONE);
  n.SetOutputSync(18);  // free again
  EXPECT_EQ(n.GetOutputSync(), 17);
  ASSERT_TRUE(n.Acquire());
  EXPECT_EQ(n.GetOutputSync(), -1);
}

TEST_F(Notify, InUseCountIsShared) {
  vorn_utils::QelRef &ref = n;
  EXPECT_EQ(ref.RefCount(), 0);
  ref.Ref();
  ref.Ref();
  EXPECT_EQ(n.RefCount(), 2);
  ref.Unref();
  ref.Unref();
  EXPECT_EQ(n.RefCount(), 0);
}

}  // namespace
}  // namespace vorn
