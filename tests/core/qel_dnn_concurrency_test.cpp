// Stress: several application threads execute two networks (two tasks each)
// at once, wait with short deadlines so that timeouts cancel executions,
// while another thread cancels executions at random and reads statistics.
// Bounded in time; at the end every notifier holds a final status, every
// finished output is right, nothing leaked and nothing deadlocked. Once with
// hardware segments only, once with software segments between them (built-in
// operations, host layers and a custom layer).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "qel_dnn_software_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;

constexpr int kWorkers = 4;
constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr auto kDeadlock = std::chrono::seconds(120);

// A network under stress and what it adds to every input byte.
struct Net {
  vorn::QelDnnImp *net = nullptr;
  int adds = 0;
};

struct Slot {
  vorn::QelDnnImp *net = nullptr;
  int segments = 0;  // what the network adds to every byte
  QelNotify *notify = nullptr;
  vorn::QelMemory *in = nullptr;
  vorn::QelMemory *out = nullptr;
  uint8_t seed = 0;
};

class StressTest : public NetTest {
 protected:
  // The stress on two networks loaded after Mark(); host layers, if any,
  // go to handler.
  void Stress(const std::vector<Net> &nets, vorn::QelDnnLayerHandler *handler = nullptr);
};

TEST_F(StressTest, ExecutionsCancelsAndTimeoutsOnTwoNetworks) {
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  Mark();
  Chain a, b;
  a.segments = 2;
  b.segments = 3;
  a.extra = b.extra = [](qelemu::Program &p, int) { p.Delay(700); };
  const std::vector<Net> nets = {{Load(a.Model()), 2}, {Load(b.Model()), 3}};
  Stress(nets);
}

// One network of version 15 (a custom layer, then a host layer) and one of
// version 14 (a built-in add, then a host layer chosen by its type number
// in a second software segment), both with hardware segments around.
TEST_F(StressTest, ExecutionsCancelsAndTimeoutsWithSoftwareSegments) {
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  Mark();
  const CustomConfig config{{{"ADDER", QEL_CUSTOM_STUB_PATH}}};
  auto delay = [](qelemu::Program &p, int) { p.Delay(700); };
  MixedNet a;
  a.version = 15;
  a.soft_sizes = {kBytes};
  a.extra = delay;
  a.sw[1] = {{a.StageRef(1, 0)},
             {a.StageRef(2, 1)},
             {SwRef(a.Soft(0), 2, {1, kBytes, 1, 1})},
             {Named("ADDER", "a1", R"({"add": 1})", {0}, {2}),
              Named("Copy", "c1", "{}", {2}, {1})}};
  MixedNet b;
  b.kinds = "HSHS";
  b.extra = delay;
  b.sw[1] = {{b.StageRef(1, 0)}, {b.StageRef(2, 1)}, {}, {AddScalar(2.0f, 0, 1)}};
  b.sw[3] = {{b.StageRef(3, 0)}, {b.StageRef(4, 1)}, {}, {Op(99, {0}, {1})}};
  Layers layers;
  layers.On("c1", CopyPlus(1)).On("", CopyPlus(3));
  const std::vector<Net> nets = {{Load(a.Model(), config.path()), a.HardwareAdds() + 1 + 1},
                                 {Load(b.Model()), b.HardwareAdds() + 2 + 3}};
  Stress(nets, &layers);
  EXPECT_GT(layers.Calls(), 0);
}

void StressTest::Stress(const std::vector<Net> &nets, vorn::QelDnnLayerHandler *handler) {
  ASSERT_EQ(nets.size(), 2u);
  for (const Net &n : nets) ASSERT_NE(n.net, nullptr) << S().GetLastError()->GetName();

  // Each worker owns two slots (one per network); the canceller may pick any.
  std::vector<Slot> slots;
  for (int w = 0; w < kWorkers; ++w)
    for (int k = 0; k < 2; ++k) {
      Slot s;
      s.net = nets[k].net;
      s.segments = nets[k].adds;
      s.notify = nets[k].net->GetNotify();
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
      p.layer_handler = handler;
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
  for (const Net &n : nets)
    for (size_t t = 0; t < n.net->GetTaskCount(); ++t) {
      EXPECT_EQ(n.net->GetTask(t)->GetNotifier(), nullptr);
      EXPECT_FALSE(n.net->GetTask(t)->IsBusy());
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
    p.layer_handler = handler;
    ASSERT_TRUE(nets[k].net->Execute(p, slots[k].notify));
    EXPECT_EQ(slots[k].notify->WaitForCompletion(0), Status::DONE);
    EXPECT_EQ(Read(slots[k].out, 0, kBytes),
              Plus(Ramp(kBytes, slots[k].seed, 3), slots[k].segments));
  }
  nets_.clear();
  memory_.clear();
  EXPECT_EQ(Settled(start_), start_);
}

}  // namespace
}  // namespace dnntest
