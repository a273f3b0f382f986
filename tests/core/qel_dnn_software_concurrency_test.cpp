// Software segments of one network run by several tasks at once: each
// execution works on its own software buffers, and the statistics read
// the executors' memory use while workers allocate their float buffers.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qel_dnn_software_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;

// Holds each caller until `parties` have arrived, or until the time runs
// out; says whether they all met.
class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return true;
    }
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return round_ != round; });
  }

 private:
  const int parties_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int round_ = 0;
};

class SoftwareConcurrencyTest : public NetTest {};

// The first host layer writes the software buffer and waits there until all
// three executions have written theirs; the second reads it back. Shared by
// the tasks, the buffer would hold one execution's bytes for all three. The
// software segment comes first: the device runs commands in order, so
// software segments behind hardware ones would take turns.
TEST_F(SoftwareConcurrencyTest, ConcurrentExecutionsKeepTheirSoftwareBuffersApart) {
  constexpr int kTasks = 3;
  ASSERT_TRUE(S().SetExecQueueDepth(kTasks));
  MixedNet m;
  m.version = 15;
  m.kinds = "SH";
  m.soft_sizes = {kBytes};
  m.sw[0] = {{m.StageRef(0, 0)},
             {m.StageRef(1, 1)},
             {SwRef(m.Soft(0), 2, {1, kBytes, 1, 1})},
             {Named("Stash", "s1", "{}", {0}, {2}), Named("Take", "t1", "{}", {2}, {1})}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  ASSERT_EQ(net->GetTaskCount(), static_cast<size_t>(kTasks));

  Barrier all_stashed(kTasks);
  std::atomic<int> missed{0};
  const Layers::Fn stash = CopyPlus(0);
  Layers layers;
  layers.On("s1", [&](vorn::QelDnnLayerHandler::HostExecuteParams &p) {
    const bool ok = stash(p);
    if (!all_stashed.Arrive()) ++missed;
    return ok;
  });
  layers.On("t1", CopyPlus(1));

  std::vector<vorn::QelMemory *> ins, outs;
  std::vector<QelNotify *> ns;
  for (int k = 0; k < kTasks; ++k) {
    ins.push_back(Mem(kBytes));
    outs.push_back(Mem(kBytes, 0xEE));
    Fill(ins[k], 0, Ramp(kBytes, static_cast<uint8_t>(50 * k), static_cast<uint8_t>(k + 1)));
    ns.push_back(net->GetNotify());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int k = 0; k < kTasks; ++k) {
      QelDnn::DnnExecuteParams p;
      p.inputs = {ins[k]};
      p.outputs = {outs[k]};
      p.layer_handler = &layers;
      ASSERT_TRUE(net->Execute(p, ns[k])) << net->GetLastError()->GetName();
    }
    for (int k = 0; k < kTasks; ++k) {
      ASSERT_EQ(ns[k]->WaitForCompletion(30000), Status::DONE) << ns[k]->GetLastError()->GetName();
      EXPECT_EQ(Read(outs[k], 0, kBytes),
                Plus(Ramp(kBytes, static_cast<uint8_t>(50 * k), static_cast<uint8_t>(k + 1)), 2))
          << "execution " << k;
    }
  }
  EXPECT_EQ(missed.load(), 0) << "the executions did not all overlap";
  EXPECT_EQ(layers.Calls(), 2 * 3 * kTasks);
}

// Every task's first run allocates its tensors' float buffers while another
// thread reads the statistics, which add up every executor's memory use.
// A host layer holds each execution until all three run at once, so that
// each has a task of its own.
TEST_F(SoftwareConcurrencyTest, StatisticsReadTheSoftwareMemoryWhileWorkersAllocate) {
  constexpr int kTasks = 3;
  // Every task's copy of the software buffer; per task, the float buffers of
  // the add's two 8-bit tensors (the host layer locks raw).
  constexpr int64_t kBuffers = kTasks * kBytes, kPerTask = 2 * kBytes * 4;
  ASSERT_TRUE(S().SetExecQueueDepth(kTasks));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MixedNet m;
    m.kinds = "SH";
    m.soft_sizes = {kBytes};
    m.sw[0] = {{m.StageRef(0, 0)},
               {m.StageRef(1, 1)},
               {SwRef(m.Soft(0), 2, {1, kBytes, 1, 1})},
               {AddScalar(1.0f, 0, 2), Op(99, {2}, {1})}};
    vorn::QelDnnImp *net = Load(m.Model());
    ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
    Barrier all_running(kTasks);
    std::atomic<int> missed{0};
    const Layers::Fn copy = CopyPlus(0);
    Layers layers;
    layers.On("", [&](vorn::QelDnnLayerHandler::HostExecuteParams &p) {
      if (!all_running.Arrive()) ++missed;
      return copy(p);
    });

    std::atomic<bool> stop{false};
    std::vector<int64_t> seen;
    std::thread reader([&] {
      const std::string prefix = "\nTotal SW memory used(bytes):";
      // At least one read, however fast the executions end.
      do {
        std::vector<std::string> lines;
        net->GetNetworkStatistics(&lines);
        if (!lines.empty() && lines.back().rfind(prefix, 0) == 0)
          seen.push_back(std::stoll(lines.back().substr(prefix.size())));
      } while (!stop);
    });
    std::vector<vorn::QelMemory *> outs;
    std::vector<QelNotify *> ns;
    for (int k = 0; k < kTasks; ++k) {
      auto *in = Mem(kBytes);
      Fill(in, 0, Ramp(kBytes, static_cast<uint8_t>(k)));
      outs.push_back(Mem(kBytes));
      ns.push_back(net->GetNotify());
      QelDnn::DnnExecuteParams p;
      p.inputs = {in};
      p.outputs = {outs[k]};
      p.layer_handler = &layers;
      EXPECT_TRUE(net->Execute(p, ns[k])) << net->GetLastError()->GetName();
    }
    for (int k = 0; k < kTasks; ++k) {
      EXPECT_EQ(ns[k]->WaitForCompletion(30000), Status::DONE);
      EXPECT_EQ(Read(outs[k], 0, kBytes), Plus(Ramp(kBytes, static_cast<uint8_t>(k)), 2));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(missed.load(), 0) << "the executions did not all overlap";
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ((seen[i] - kBuffers) % 64, 0) << seen[i];  // whole float buffers only
      EXPECT_LE(seen[i], kBuffers + kTasks * kPerTask);
      if (i > 0) {
        EXPECT_GE(seen[i], seen[i - 1]);
      }
    }
    std::vector<std::string> lines;
    net->GetNetworkStatistics(&lines);
    EXPECT_EQ(lines.back(), "\nTotal SW memory used(bytes):" +
                                std::to_string(kBuffers + kTasks * kPerTask));
    Drop(net);
  }
}

}  // namespace
}  // namespace dnntest
