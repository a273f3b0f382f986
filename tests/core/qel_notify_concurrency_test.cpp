// Notifiers between an application thread, a worker and the network: waits
// end when the worker ends, and of a cancellation and a timeout racing on one
// execution exactly one acts, without either waiting on the other.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "qel_notify_imp.h"

namespace vorn {
namespace {

using Status = QelNotify::NotifyStatus;
using namespace std::chrono_literals;

// One execution on a worker thread, run until it is told to stop (or for a
// while), finishing as a task does: status, hold dropped, then the signal.
class Worker {
 public:
  Worker(QelNotifyImp &n, std::chrono::milliseconds run) : n_(n) {
    n_.Ref();
    thread_ = std::thread([this, run] {
      const auto until = std::chrono::steady_clock::now() + run;
      while (!stop.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      n_.Update(stop.load() ? Status::CANCELLED : Status::DONE);
      n_.Unref();
      ended.store(true);
      n_.Signal();
    });
  }
  ~Worker() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};

 private:
  QelNotifyImp &n_;
  std::thread thread_;
};

// The network side: its mutex, the cancel of the timeout path, and the
// application's CancelExecute, in the lock order the library uses.
class FakeNetwork : public QelNotifyOwner {
 public:
  bool CancelHwSegments(QelNotify *) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!worker || worker->ended.load()) return false;
    ++acted;
    worker->stop.store(true);
    return true;
  }
  bool CancelExecute(QelNotifyImp &n) {
    if (!n.SetCancelling() || n.IsTimingOut()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (n.GetStatus() == Status::PENDING && worker) {
      ++acted;
      n.Cancel();
      worker->stop.store(true);
      worker->Join();  // under the network mutex, as the network does
    }
    return true;
  }
  // Hands the running execution to the network, as Execute does.
  void Attach(Worker &w) {
    std::lock_guard<std::mutex> lock(mutex);
    worker = &w;
  }
  std::mutex mutex;
  Worker *worker = nullptr;
  std::atomic<int> acted{0};
};

TEST(NotifyConcurrency, WaitsEndWhenTheWorkerEnds) {
  for (int32_t timeout : {0, -1, 5000}) {
    FakeNetwork net;
    QelNotifyImp n(&net);
    ASSERT_TRUE(n.Acquire());
    Worker w(n, 30ms);
    EXPECT_EQ(n.WaitForCompletion(timeout), Status::DONE) << timeout;
    w.Join();
    EXPECT_EQ(net.acted.load(), 0);
  }
  FakeNetwork net;
  QelNotifyImp n(&net);
  ASSERT_TRUE(n.Acquire());
  Worker w(n, 30ms);
  EXPECT_TRUE(n.WaitForStatus(0));
  EXPECT_EQ(n.GetStatus(), Status::DONE);
}

TEST(NotifyConcurrency, TimeoutCancelsAndWaitsForTheWorker) {
  FakeNetwork net;
  QelNotifyImp n(&net);
  ASSERT_TRUE(n.Acquire());
  Worker w(n, 60s);
  net.Attach(w);
  EXPECT_EQ(n.WaitForCompletion(50), Status::TIMEOUT);
  EXPECT_TRUE(w.ended.load());  // returned only after the worker ended
  EXPECT_EQ(net.acted.load(), 1);
  EXPECT_EQ(n.GetLastError()->GetCode(), QelRet::TIMEOUT);
  EXPECT_EQ(n.GetLastError()->GetName(), "Timeout!");
  EXPECT_EQ(n.GetStatus(), Status::TIMEOUT);  // the worker's CANCELLED did not replace it
}

TEST(NotifyConcurrency, StatusWaitDoesNotCancel) {
  FakeNetwork net;
  QelNotifyImp n(&net);
  ASSERT_TRUE(n.Acquire());
  Worker w(n, 60s);
  net.Attach(w);
  EXPECT_FALSE(n.WaitForStatus(30));
  EXPECT_EQ(net.acted.load(), 0);
  EXPECT_FALSE(w.ended.load());
  EXPECT_TRUE(net.CancelExecute(n));
  EXPECT_EQ(n.WaitForCompletion(0), Status::CANCELLED);
}

TEST(NotifyConcurrency, CancelAndTimeoutRaceOneActs) {
  for (int round = 0; round < 200; ++round) {
    FakeNetwork net;
    QelNotifyImp n(&net);
    ASSERT_TRUE(n.Acquire());
    Worker w(n, 60s);
    net.Attach(w);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 300));
      net.CancelExecute(n);
    });
    go.store(true);
    const Status s = n.WaitForCompletion(1 + round % 3);
    canceller.join();
    w.Join();
    EXPECT_EQ(net.acted.load(), 1) << "round " << round;
    EXPECT_TRUE(s == Status::TIMEOUT || s == Status::CANCELLED) << static_cast<int>(s);
    EXPECT_TRUE(w.ended.load());
  }
}

TEST(NotifyConcurrency, CancelWakesAnInputWait) {
  FakeNetwork net;
  QelNotifyImp n(&net);
  ASSERT_TRUE(n.Acquire());
  const int fd = n.GetCancelFd();
  ASSERT_GE(fd, 0);
  std::atomic<short> revents{0};
  std::thread waiter([&] {
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 10000) > 0) revents.store(p.revents);
  });
  std::this_thread::sleep_for(20ms);
  n.Cancel();
  waiter.join();
  EXPECT_NE(revents.load() & POLLERR, 0);
}

TEST(NotifyConcurrency, AbandonedHoldDoesNotBlockTheTimeout) {
  // An execution set up and then undone drops its hold without a signal.
  FakeNetwork net;
  QelNotifyImp n(&net);
  ASSERT_TRUE(n.Acquire());
  n.Ref();
  std::thread undo([&] {
    std::this_thread::sleep_for(60ms);
    n.Unref();
  });
  EXPECT_EQ(n.WaitForCompletion(20), Status::TIMEOUT);
  undo.join();
}

}  // namespace
}  // namespace vorn
