// Stress: several application threads execute two networks (two tasks each)
// at once, wait with short deadlines so that timeouts cancel executions,
// while another thread cancels executions at random and reads statistics.
// Bounded in time; at the end every notifier holds a final status, every
// finished output is right, nothing leaked and nothing deadlocked.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;

constexpr int kWorkers = 4;
constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr auto kDeadlock = std::chrono::seconds(120);

struct Slot {
  vorn::QelDnnImp *net = nullptr;
  int segments = 0;
  QelNotify *notify = nullptr;
  vorn::QelMemory *in = nullptr;
  vorn::QelMemory *out = nullptr;
  uint8_t seed = 0;
};

class StressTest : public NetTest {};

TEST_F(StressTest, ExecutionsCancelsAndTimeoutsOnTwoNetworks) {
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  Mark();
  Chain a, b;
  a.segments = 2;
  b.segments = 3;
  a.extra = b.extra = [](qelemu::Program &p, int) { p.Delay(700); };
  vorn::QelDnnImp *nets[2] = {Load(a.Model()), Load(b.Model())};
  ASSERT_NE(nets[0], nullptr);
  ASSERT_NE(nets[1], nullptr);
  const int segments[2] = {2, 3};

  // Each worker owns two slots (one per network); the canceller may pick any.
  std::vector<Slot> slots;
  for (int w = 0; w < kWorkers; ++w)
    for (int k = 0; k < 2; ++k) {
      Slot s;
      s.net = nets[k];
      s.segments = segments[k];
      s.notify = nets[k]->GetNotify();
      s.in = Mem(kBytes);
      s.out = Mem(kBytes);
      s.seed = static_cast<uint8_t>(17 * (2 * w + k));
      Fill(s.in, 0, Ramp(kBytes, s.seed, 3));
      slots.push_back(s);
    }

  std::atomic<bool> stop{false};
  std::atomic<int> executed{0}, done{0}, timeouts{0}, cancels{0}, refused{0};
  std::mutex report_mutex;
  std::vector<std::string> problems;
  auto problem = [&](const std::string &p) {
    std::lock_guard<std::mutex> lock(report_mutex);
    problems.push_back(p);
  };

  auto worker = [&](int w) {
    std::mt19937 rng(1234 + w);
    while (!stop) {
      Slot &s = slots[2 * w + (rng() & 1)];
      QelDnn::DnnExecuteParams p;
      p.inputs = {s.in};
      p.outputs = {s.out};
      if (!s.net->Execute(p, s.notify)) {
        // A final status can be seen an instant before the worker lets go
        // of the notifier (or while a cancel still joins it).
        if (s.net->GetLastError()->GetName() == "Notifier already in use!") {
          ++refused;
          std::this_thread::yield();
        } else {
          problem(std::string("Execute: ") + s.net->GetLastError()->GetName());
        }
        continue;
      }
      ++executed;
      const int32_t wait = static_cast<int32_t>(rng() % 5);  // 0 waits without limit
      const Status st = s.notify->WaitForCompletion(wait);
      if (st == Status::DONE) {
        ++done;
        if (Read(s.out, 0, kBytes) != Plus(Ramp(kBytes, s.seed, 3), s.segments))
          problem("wrong output");
      } else if (st == Status::TIMEOUT) {
        ++timeouts;
      } else if (st == Status::CANCELLED) {
        ++cancels;
      } else {
        problem("status " + std::to_string(static_cast<int>(st)) + ": " +
                s.notify->GetLastError()->GetName());
      }
    }
  };
  auto canceller = [&] {
    std::mt19937 rng(99);
    while (!stop) {
      Slot &s = slots[rng() % slots.size()];
      if (rng() % 8 == 0) {
        std::vector<std::string> lines;
        s.net->GetNetworkStatistics(&lines);
        if (lines.empty()) problem("no statistics");
      } else {
        s.net->CancelExecute(s.notify);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 800));
    }
  };

  auto all = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, w);
    threads.emplace_back(canceller);
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (auto &t : threads) t.join();
  });
  if (all.wait_for(kDeadlock) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the stress threads did not finish\n");
    std::abort();
  }
  all.get();

  for (const Slot &s : slots) {
    const Status st = s.notify->WaitForCompletion(0);
    EXPECT_NE(st, Status::PENDING);
  }
  for (vorn::QelDnnImp *net : nets)
    for (size_t t = 0; t < net->GetTaskCount(); ++t) {
      EXPECT_EQ(net->GetTask(t)->GetNotifier(), nullptr);
      EXPECT_FALSE(net->GetTask(t)->IsBusy());
    }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  EXPECT_GT(done.load(), 0);
  EXPECT_GT(timeouts.load() + cancels.load(), 0);
  std::printf("executed %d: done %d, timeout %d, cancelled %d; %d retries while still held\n",
              executed.load(), done.load(), timeouts.load(), cancels.load(), refused.load());
  // Both networks still work, and deleting them gives everything back.
  for (int k = 0; k < 2; ++k) {
    QelDnn::DnnExecuteParams p;
    p.inputs = {slots[k].in};
    p.outputs = {slots[k].out};
    ASSERT_TRUE(nets[k]->Execute(p, slots[k].notify));
    EXPECT_EQ(slots[k].notify->WaitForCompletion(0), Status::DONE);
  }
  nets_.clear();
  memory_.clear();
  EXPECT_EQ(Settled(start_), start_);
}

}  // namespace
}  // namespace dnntest
