// Executions on the emulated device: the main road on one and several
// tasks, the refusals of Execute, notifier re-use, fences, shadows and the
// statistics.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;
using vorn::QelRet;

// Adds to NetTest a helper for the plain case of one input, one output and a wait. Tests that need
// offsets, fences or executions in flight at the same time fill in DnnExecuteParams themselves.
class ExecuteTest : public NetTest {
 protected:
  // One run of a 1-input 1-output chain, waited for.
  Status RunOnce(vorn::QelDnnImp *net, QelNotify *n, vorn::QelMemory *in, vorn::QelMemory *out,
                 int32_t wait = 5000) {
    QelDnn::DnnExecuteParams p;
    p.inputs = {in};
    p.outputs = {out};
    // A refused Execute comes back as PENDING. The callers all compare with DONE, so a refusal
    // fails their check; its reason is then in the network's last error, not in the notifier's.
    if (!net->Execute(p, n)) return Status::PENDING;
    return n->WaitForCompletion(wait);
  }
};

TEST_F(ExecuteTest, MainRoadMovesTheBytesThroughEverySegment) {
  Chain c;
  c.segments = 3;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  // The output starts as 0xEE so that bytes the network never wrote fail the comparison in the
  // first run.
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  Fill(in, 0, Ramp(kBytes, 5, 3));
  QelNotify *n = net->GetNotify();
  ASSERT_NE(n, nullptr);
  // The same notifier serves three runs in a row, which shows that a final status does not use it
  // up. Each of the three segments adds 1 to every byte, hence the 3 given to Plus.
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(RunOnce(net, n, in, out), Status::DONE) << n->GetLastError()->GetName();
    EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 5, 3), 3));
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::SUCCESS);
    // No output fence was asked for, so the notifier reports -1 instead of a descriptor.
    EXPECT_EQ(n->GetOutputSync(), -1);
  }
  EXPECT_EQ(net->GetOwedResponses(0), 0u);
}

TEST_F(ExecuteTest, StatisticsListEveryMeasurementOnceAndThenOnlyTheTotal) {
  Chain c;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelNotify *n = net->GetNotify();
  ASSERT_EQ(RunOnce(net, n, in, out), Status::DONE);
  std::vector<std::string> lines;
  net->GetNetworkStatistics(&lines);
  std::vector<std::string> names;
  // Cuts off the measured time, which differs from run to run. The closing memory line has no such
  // marker: find gives npos and substr then keeps the whole line.
  for (const auto &l : lines) names.push_back(l.substr(0, l.find(", time: ")));
  const std::vector<std::string> expected_prefix = {
      "Setup buffers",
      "Submit segments",
      "[0] Network execution total",
      "  [0] Hardware Segment ID:1 output wait time",
      "  [0] Hardware Segment ID:1 total execution",
      "  [0] Hardware Segment ID:2 output wait time",
      "  [0] Hardware Segment ID:2 total execution"};
  // Seven measurements plus the closing memory line make at least 8. This must be an ASSERT,
  // because the next line forms begin() + 7 and would run past a shorter vector.
  ASSERT_GE(names.size(), expected_prefix.size() + 1);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), expected_prefix);
  // Stops before the last line, which is a byte count and has no unit of time. Writing i + 1 <
  // size() also avoids the unsigned wrap that size() - 1 would give on an empty list.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(lines[i].size() - 5), " usec") << lines[i];
  EXPECT_EQ(lines.back(), "\nTotal SW memory used(bytes):0");
  lines.clear();
  net->GetNetworkStatistics(&lines);
  // Reading takes the measurements out of the network: a second call with no run in between finds
  // just the memory total.
  EXPECT_EQ(lines, std::vector<std::string>{"\nTotal SW memory used(bytes):0"});
  // A null list must be tolerated. There is nothing to compare, so the check is that the call
  // returns.
  net->GetNetworkStatistics(nullptr);
}

TEST_F(ExecuteTest, StatisticsLeaveARunningTaskAlone) {
  Chain c;
  // The delay in every segment keeps the worker running while the statistics are read below.
  c.extra = [](qelemu::Program &p, int) { p.Delay(40000); };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelNotify *n = net->GetNotify();
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  ASSERT_TRUE(net->Execute(p, n));
  std::vector<std::string> lines;
  net->GetNetworkStatistics(&lines);  // the worker is writing its logger
  // Even the set-up and submit lines, whose steps are over by now, are held back until the task is
  // idle.
  EXPECT_EQ(lines, std::vector<std::string>{"\nTotal SW memory used(bytes):0"});
  ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE);
  // DONE can be seen before the task stops being busy, and a busy task is left out of the
  // statistics. The loop therefore polls, for about half a second at least, before it reads again.
  for (int i = 0; i < 500 && net->GetTask(0)->IsBusy(); ++i) usleep(1000);
  lines.clear();
  net->GetNetworkStatistics(&lines);
  // Seven measurements and the memory total, as in the statistics test above. None were lost
  // through the early call made during the run.
  EXPECT_GE(lines.size(), 8u);  // the run's lines come now, once
}

TEST_F(ExecuteTest, ParametersAreRefusedInOrder) {
  Chain c;
  c.inputs = 2;
  c.outputs = 2;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  // Buffers asked for with kBytes still report 4096 bytes in the messages below. That is why input
  // offset 4081 is the first one refused for a 16-byte tensor: 4081 + 16 = 4097.
  auto *a = Mem(kBytes), *b = Mem(kBytes), *big = Mem(4096);
  struct Case {
    const char *name;
    std::function<void(QelDnn::DnnExecuteParams &)> edit;
    QelRet code;
    std::string message;
  };
  // Each edit spoils one thing in parameters that are otherwise valid. In the last case 0xFFFFFFF8
  // + 16 would wrap to 8 in 32-bit arithmetic and seem to fit, so the refusal shows that the end
  // of the range is computed without wrapping.
  const std::vector<Case> cases = {
      {"no inputs", [](QelDnn::DnnExecuteParams &p) { p.inputs.clear(); },
       QelRet::INVALID_ARGUMENT, "Invalid input/output params!"},
      {"one output short", [](QelDnn::DnnExecuteParams &p) { p.outputs.pop_back(); },
       QelRet::INVALID_ARGUMENT, "Invalid input/output params!"},
      {"null entry", [](QelDnn::DnnExecuteParams &p) { p.inputs[1] = nullptr; },
       QelRet::INVALID_ARGUMENT, "Invalid input/output params!"},
      {"one input offset", [](QelDnn::DnnExecuteParams &p) { p.input_offsets = {0}; },
       QelRet::INVALID_BUFFER, "If buffer offsets used, they must match number of input buffers."},
      {"three output offsets", [](QelDnn::DnnExecuteParams &p) { p.output_offsets = {0, 0, 0}; },
       QelRet::INVALID_BUFFER,
       "If buffer offsets used, they must match number of output buffers."},
      {"outputs overlap",
       [&](QelDnn::DnnExecuteParams &p) {
         // Both outputs lie in one buffer: bytes 0 to 15 and 10 to 25 share bytes 10 to 15.
         p.outputs = {big, big};
         p.output_offsets = {0, 10};
       },
       QelRet::INVALID_ARGUMENT,
       "Provided output buffers overlap! Buf1: idx=0 offset=0 size=16 vs Buf2: idx=1 offset=10 "
       "size=16"},
      {"outputs touch but do not overlap",
       [&](QelDnn::DnnExecuteParams &p) {
         // Bytes 16 to 31 and 0 to 15 meet without sharing a byte, so this must run. The higher
         // range comes first, so the check cannot rely on ascending offsets.
         p.outputs = {big, big};
         p.output_offsets = {16, 0};
       },
       QelRet::SUCCESS, ""},
      {"input one byte short",
       [&](QelDnn::DnnExecuteParams &p) { p.input_offsets = {0, 4081}; },
       QelRet::INVALID_BUFFER,
       "Input buffer too small for its tensor! idx=1 offset=4081 size=16 buffer size=4096"},
      {"output offset past the end",
       [&](QelDnn::DnnExecuteParams &p) {
         // 4090 + 16 = 4106 goes past 4096. The second output is a different buffer, so the
         // overlap check cannot answer first.
         p.outputs = {big, b};
         p.output_offsets = {4090, 0};
       },
       QelRet::INVALID_BUFFER,
       "Output buffer too small for its tensor! idx=0 offset=4090 size=16 buffer size=4096"},
      {"offset near the 32-bit limit",
       [&](QelDnn::DnnExecuteParams &p) { p.input_offsets = {0xFFFFFFF8u, 0}; },
       QelRet::INVALID_BUFFER,
       "Input buffer too small for its tensor! idx=0 offset=4294967288 size=16 buffer size=" +
           std::to_string(4096)},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    QelDnn::DnnExecuteParams p;
    p.inputs = {a, b};
    p.outputs = {Mem(kBytes), Mem(kBytes)};
    tc.edit(p);
    // A new notifier for each case: one whose execution was refused stays acquired, and the ten
    // cases stay far below the pool's limit of 256.
    QelNotify *n = net->GetNotify();
    ASSERT_NE(n, nullptr);
    const bool ok = net->Execute(p, n);
    EXPECT_EQ(ok, tc.code == QelRet::SUCCESS);
    if (ok) {
      EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
      continue;
    }
    EXPECT_EQ(net->GetLastError()->GetCode(), tc.code);
    EXPECT_EQ(net->GetLastError()->GetName(), tc.message);
  }
}

TEST_F(ExecuteTest, NotifierRules) {
  Chain c;
  // The delays keep an execution in flight long enough for the second call with its notifier to be
  // refused.
  c.extra = [](qelemu::Program &p, int) { p.Delay(50000); };
  auto *net = Load(c.Model());
  auto *other = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};

  EXPECT_FALSE(net->Execute(p, nullptr));  // empty pool
  EXPECT_EQ(net->GetLastError()->GetName(), "No notifier provided!");
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);

  QelNotify *n = net->GetNotify();
  // A notifier belongs to the network that handed it out; another network refuses it, even though
  // it is idle.
  EXPECT_FALSE(net->Execute(p, other->GetNotify()));
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);

  ASSERT_TRUE(net->Execute(p, nullptr));  // the most recently pooled one
  // This refusal also proves which notifier the null argument picked: n was the only one in this
  // network's pool, and it is now bound to the running execution.
  EXPECT_FALSE(net->Execute(p, n));
  EXPECT_EQ(net->GetLastError()->GetName(), "Notifier already in use!");
  EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);

  // Re-executed after its final status, without waiting on it first.
  ASSERT_TRUE(net->Execute(p, n));
  ASSERT_TRUE(n->WaitForStatus(5000));
  ASSERT_TRUE(net->Execute(p, n));
  EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
}

TEST_F(ExecuteTest, NotifierPoolHoldsAtMost256) {
  Chain c;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  std::vector<QelNotify *> all;
  // None of these is executed in between, so GetNotify has to create a new one each time. The set
  // below would be smaller than 256 if one were handed out twice.
  for (int i = 0; i < 256; ++i) all.push_back(net->GetNotify());
  EXPECT_EQ(std::set<QelNotify *>(all.begin(), all.end()).size(), 256u);
  EXPECT_EQ(net->GetNotify(), nullptr);
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::LIMIT_EXCEEDED);
  EXPECT_EQ(net->GetLastError()->GetName(), "Max number of notifiers reached.");
  // Once one has been executed and its status seen, it is handed out again.
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  ASSERT_EQ(RunOnce(net, all[17], in, out), Status::DONE);
  // all[17] is the only entry that has run and been waited for; the other 255 are still held by
  // their caller. It comes from the middle of the pool, so looking at the newest or oldest entry
  // alone would not find it.
  EXPECT_EQ(net->GetNotify(), all[17]);
}

TEST_F(ExecuteTest, SeveralTasksRunAtOnceEachOverItsOwnBuffers) {
  // The depth is set before Load because the network gets its tasks there, one per unit of depth.
  ASSERT_TRUE(S().SetExecQueueDepth(3));
  Chain c;
  c.segments = 3;
  c.extra = [](qelemu::Program &p, int) { p.Delay(20000); };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->GetTaskCount(), 3u);
  std::vector<vorn::QelMemory *> ins, outs;
  std::vector<QelNotify *> ns;
  const auto begin = std::chrono::steady_clock::now();
  for (int k = 0; k < 3; ++k) {
    ins.push_back(Mem(kBytes));
    outs.push_back(Mem(kBytes));
    // The inputs start at 0, 40 and 80, so a task that read or wrote another task's buffers would
    // give visibly different bytes.
    Fill(ins[k], 0, Ramp(kBytes, static_cast<uint8_t>(40 * k), 1));
    ns.push_back(net->GetNotify());
    QelDnn::DnnExecuteParams p;
    p.inputs = {ins[k]};
    p.outputs = {outs[k]};
    ASSERT_TRUE(net->Execute(p, ns[k])) << net->GetLastError()->GetName();
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ns[k]->WaitForCompletion(5000), Status::DONE);
    EXPECT_EQ(Read(outs[k], 0, kBytes), Plus(Ramp(kBytes, static_cast<uint8_t>(40 * k), 1), 3));
  }
  (void)begin;
  // Every task has a slot of its own and its own internal buffers.
  std::set<int32_t> slots;
  std::set<QelMem *> ints;
  for (size_t t = 0; t < 3; ++t) {
    slots.insert(net->GetTask(t)->GetSlot());
    for (const auto &kv : net->GetTask(t)->GetBuffers()) ints.insert(kv.second->GetHandle());
  }
  EXPECT_EQ(slots.size(), 3u);
  // Three segments have two internal buffers between them, and three tasks hold 2 each: 6 handles.
  // A buffer shared between tasks would make the set smaller.
  EXPECT_EQ(ints.size(), 6u);
}

TEST_F(ExecuteTest, ASecondExecutionWaitsForTheTaskAndGivesUpAtTheLimit) {
  Chain c;
  c.extra = [](qelemu::Program &p, int i) {
    if (i == 0) p.Delay(100000);
  };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes), *out2 = Mem(kBytes);
  QelNotify *a = net->GetNotify(), *b = net->GetNotify();
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  ASSERT_TRUE(net->Execute(p, a));
  p.outputs = {out2};
  // Waits for the first execution to end (no wake-up lost), then runs.
  ASSERT_TRUE(net->Execute(p, b));
  // No wait on a is needed: b could start only once the single task was free, and that comes after
  // a's final status.
  EXPECT_EQ(a->GetStatus(), Status::DONE);
  EXPECT_EQ(b->WaitForCompletion(5000), Status::DONE);

  // Shortened only now, because the wait above had to outlast the first execution. The delayed
  // segment runs much longer than 30 ms, so the next refusal is certain to come while a still
  // holds the task.
  net->SetTaskWaitLimit(std::chrono::milliseconds(30));
  p.outputs = {out};
  ASSERT_TRUE(net->Execute(p, a));
  p.outputs = {out2};
  EXPECT_FALSE(net->Execute(p, b));
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::TIMEOUT);
  EXPECT_EQ(net->GetLastError()->GetName(),
            "Runtime lockup while waiting for the resources to be freed!");
  // The call that gave up must not have disturbed the execution it was waiting for.
  EXPECT_EQ(a->WaitForCompletion(5000), Status::DONE);
}

// Two calls with one notifier both pass the first checks while every task is
// busy; whichever gets a task second finds the notifier bound by the first.
TEST_F(ExecuteTest, ANotifierIsCheckedAgainWhenItIsBound) {
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  Chain c;
  c.segments = 1;
  c.extra = [](qelemu::Program &p, int) { p.Delay(100000); };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes);
  QelNotify *busy[2] = {net->GetNotify(), net->GetNotify()};
  QelNotify *shared = net->GetNotify();
  // Occupies both tasks, so that the two calls below have to wait after their first look at the
  // shared notifier.
  for (QelNotify *b : busy) {
    QelDnn::DnnExecuteParams p;
    p.inputs = {in};
    p.outputs = {Mem(kBytes)};
    ASSERT_TRUE(net->Execute(p, b));
  }
  vorn::QelMemory *outs[2] = {Mem(kBytes), Mem(kBytes)};
  auto call = [&](int k) {
    QelDnn::DnnExecuteParams p;
    p.inputs = {in};
    p.outputs = {outs[k]};
    return net->Execute(p, shared);
  };
  auto first = std::async(std::launch::async, call, 0);
  auto second = std::async(std::launch::async, call, 1);
  const bool a = first.get(), b = second.get();
  // Exactly one call wins, and which one is left to the scheduler. Two successes would mean one
  // notifier bound to two tasks.
  EXPECT_NE(a, b);
  EXPECT_EQ(net->GetLastError()->GetName(), "Notifier already in use!");
  EXPECT_EQ(shared->WaitForCompletion(5000), Status::DONE);
  for (QelNotify *n : busy) EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
  // Picks the output of the call that won: outs[0] if a is true, else outs[1]. The input was never
  // filled, so its zero bytes become 1 after the single segment.
  EXPECT_EQ(Read(outs[a ? 0 : 1], 0, kBytes), Plus(Ramp(kBytes, 0, 0), 1));
}

TEST_F(ExecuteTest, QueueDepthZeroGivesNetworksWithoutTasks) {
  ASSERT_TRUE(S().SetExecQueueDepth(0));
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->GetTaskCount(), 0u);
  // No task will ever become free, so Execute can end only through this limit. 20 ms keeps the
  // test short.
  net->SetTaskWaitLimit(std::chrono::milliseconds(20));
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  EXPECT_FALSE(net->Execute(p, net->GetNotify()));
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::TIMEOUT);
}

TEST_F(ExecuteTest, InputFencesHoldTheDeviceBackAndAreMergedOnce) {
  Chain c;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  Fill(in, 0, Ramp(kBytes));
  QelNotify *n = net->GetNotify();
  // Counted after loading and after taking the notifier, so that only descriptors opened by the
  // executions themselves can make a difference.
  const size_t descriptors_before = emu_.Live().descriptors;
  for (int run = 0; run < 4; ++run) {
    // Declared inside the loop so that the test's own fences are gone before the descriptors are
    // counted again.
    qelemu::Fence f1, f2;
    QelDnn::DnnExecuteParams p;
    p.inputs = {in};
    p.outputs = {out};
    p.input_syncs = {f1.fd(), f2.fd()};
    ASSERT_TRUE(net->Execute(p, n));
    EXPECT_FALSE(n->WaitForStatus(30));  // nothing runs before both fences
    f1.Signal();
    // One signal of two is not enough: the merged fence holds the device back until both have
    // come.
    EXPECT_FALSE(n->WaitForStatus(30));
    f2.Signal();
    EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
    EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes), 2));
  }
  // The merged fences were closed when their executions ended.
  EXPECT_EQ(emu_.Live().descriptors, descriptors_before) << emu_.Live();

  qelemu::Fence bad;
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  p.input_syncs = {bad.fd()};
  // Execute succeeds because the fence is still pending at this point. The error arrives later and
  // therefore shows up in the notifier, not in the return value.
  ASSERT_TRUE(net->Execute(p, n));
  bad.SignalError();
  EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
  EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::EXECUTION_ERROR);
}

TEST_F(ExecuteTest, FailedFenceRequestsFailTheExecutionAndLeakNothing) {
  Chain c;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelNotify *n = net->GetNotify();
  Mark();
  struct Case {
    bool input_fence;
    bool output_fence;
    std::string message;
  };
  for (const Case &tc : {Case{true, false, "Merging input sync files failed!"},
                         Case{false, true, "Creating output sync file failed!"},
                         Case{true, true, "Creating output sync file failed!"}}) {
    SCOPED_TRACE(tc.message);
    {
      // Lives in a scope of its own, so that it is closed before the resources are compared with
      // the mark.
      qelemu::Fence f;
      f.Signal();
      QelDnn::DnnExecuteParams p;
      p.inputs = {in};
      p.outputs = {out};
      if (tc.input_fence) p.input_syncs = {f.fd()};
      p.create_output_sync = tc.output_fence;
      // Merging the inputs is the first Sync request and creating the output fence the second.
      // Failing number 2 when both are wanted leaves a merged fence already made, which the
      // failure path has to close.
      emu_.FailNth(qelemu::Kind::Sync, tc.input_fence && tc.output_fence ? 2 : 1, EINVAL);
      EXPECT_FALSE(net->Execute(p, n));
      EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::FATAL_ERROR);
      EXPECT_EQ(net->GetLastError()->GetName(), tc.message);
      EXPECT_EQ(n->GetOutputSync(), -1);
    }
    EXPECT_EQ(Settled(start_), start_);
    // The set-up measurement was ended on the failure path too.
    std::vector<std::string> lines;
    net->GetNetworkStatistics(&lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Setup buffers, time: ", 0), 0u) << lines[0];
    // The first ": " in the line is the one after "time", so the number starts two characters
    // further on; stod stops at the blank before "usec".
    const double us = std::stod(lines[0].substr(lines[0].find(": ") + 2));
    EXPECT_GE(us, 0.0);
    // Between zero and one second, in microseconds. A measurement without a proper end would be
    // likely to fall outside.
    EXPECT_LT(us, 1e6);
    // The task was given back and the notifier stays usable as it is.
    EXPECT_EQ(RunOnce(net, n, in, out), Status::DONE);
  }
  emu_.ClearFaults();
}

TEST_F(ExecuteTest, OutputFenceSignalsWhenTheOutputsAreWritten) {
  Chain c;
  // The delay sits in the second and last segment, the one that writes the output, so the fence is
  // still pending when it is polled right after Execute.
  c.extra = [](qelemu::Program &p, int i) {
    if (i == 1) p.Delay(30000);
  };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  QelNotify *n = net->GetNotify();
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  p.create_output_sync = true;
  ASSERT_TRUE(net->Execute(p, n));
  // The fence can be fetched as soon as Execute returns, so an application can pass it on without
  // waiting for the run.
  const int fence = n->GetOutputSync();
  ASSERT_GE(fence, 0);
  EXPECT_EQ(qelemu::PollFence(fence), qelemu::FenceState::Pending);
  EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
  EXPECT_EQ(qelemu::PollFence(fence), qelemu::FenceState::Signalled);
  EXPECT_EQ(n->GetOutputSync(), fence);
  close(fence);  // the application's
}

// Erratum 69315: unaligned offsets go through shadow buffers, which the
// driver may make larger than asked; exactly the tensor moves in and back.
TEST_F(ExecuteTest, ShadowsCopyExactlyTheTensorInAndBack) {
  Chain c;
  c.brns = {12, 69315};
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(Device()->workarounds & QEL_WORKAROUND_BRN69315);
  // The fill bytes around the tensors, 0x11 and 0xEE, show up any copy that moves more than the
  // tensor.
  auto *in = Mem(4096, 0x11), *out = Mem(4096, 0xEE);
  Fill(in, 100, Ramp(kBytes, 1));
  QelNotify *n = net->GetNotify();
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  // Neither 100 nor 300 is a multiple of 128, so both the input and the output need a shadow.
  p.input_offsets = {100};
  p.output_offsets = {300};
  for (int run = 0; run < 2; ++run) {
    const size_t buffers = emu_.Buffers(Device()->fd).size();
    ASSERT_TRUE(net->Execute(p, n)) << net->GetLastError()->GetName();
    ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE) << n->GetLastError()->GetName();
    // Compares the whole buffer: only bytes 300 to 315 may change. If the copy back used the
    // shadow's size, which may be larger, the 0xEE after them would be lost.
    std::vector<uint8_t> want(4096, 0xEE);
    const auto result = Plus(Ramp(kBytes, 1), 2);
    std::copy(result.begin(), result.end(), want.begin() + 300);
    EXPECT_EQ(Read(out, 0, 4096), want);
    // Two shadows on the first run, kept for the second.
    EXPECT_EQ(emu_.Buffers(Device()->fd).size(), buffers + (run == 0 ? 2 : 0));
  }
  std::vector<std::string> names;
  for (const auto &b : emu_.Buffers(Device()->fd)) names.push_back(b.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SHDIN"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SHDOUT"), 1);

  // Aligned offsets need no shadow: the device gets the application's buffer.
  p.input_offsets = {256};
  p.output_offsets = {256};
  Fill(in, 256, Ramp(kBytes, 50));
  ASSERT_TRUE(net->Execute(p, n));
  ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE);
  // The runs above wrote only bytes 300 to 315, so 256 to 271 still held 0xEE and a match can come
  // only from this run.
  EXPECT_EQ(Read(out, 256, kBytes), Plus(Ramp(kBytes, 50), 2));
}

TEST_F(ExecuteTest, AShadowServesOneExecutionAtATime) {
  // With two tasks the second execution gets a task at once and reaches the shadow check. With one
  // it would just wait for the first to end.
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  Chain c;
  c.brns = {69315};
  c.extra = [](qelemu::Program &p, int) { p.Delay(50000); };
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  auto *in = Mem(4096), *out1 = Mem(4096), *out2 = Mem(4096);
  QelNotify *a = net->GetNotify(), *b = net->GetNotify();
  QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out1};
  p.input_offsets = {8};
  ASSERT_TRUE(net->Execute(p, a));
  p.outputs = {out2};
  // The output shadow is taken as well, but the message names the input: inputs are prepared
  // before outputs.
  EXPECT_FALSE(net->Execute(p, b));
  EXPECT_EQ(net->GetLastError()->GetName(), "Shadow input buffer already in use!");
  // A 16-byte output ends off the 128-byte grid at any offset: shadowed too.
  p.input_offsets = {0};
  // At offset 0 the input needs no shadow, so this time the refusal comes from the output.
  EXPECT_FALSE(net->Execute(p, b));
  EXPECT_EQ(net->GetLastError()->GetName(), "Shadow output buffer already in use!");
  EXPECT_EQ(a->WaitForCompletion(5000), Status::DONE);
  // Both shadows are free again once the first execution has ended.
  p.input_offsets = {8};
  // This also shows that the two refused calls gave back their task and left notifier b usable.
  ASSERT_TRUE(net->Execute(p, b));
  EXPECT_EQ(b->WaitForCompletion(5000), Status::DONE);
}

}  // namespace
}  // namespace dnntest
