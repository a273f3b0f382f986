// Executions that do not end by themselves or end badly: timeouts, cancels,
// a hung device, driver errors, failed submissions, a dead response thread,
// and networks deleted while they run. After each, the task's slot owes
// nothing and the next execution on it runs normally.
#include <chrono>
#include <future>
#include <thread>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;
using vorn::QelRet;

class CancelTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    in_ = Mem(kBytes);
    out_ = Mem(kBytes, 0xEE);
    Fill(in_, 0, Ramp(kBytes, 7));
  }
  QelDnn::DnnExecuteParams Params() {
    QelDnn::DnnExecuteParams p;
    p.inputs = {in_};
    p.outputs = {out_};
    return p;
  }
  // The network runs normally afterwards: nothing owed poisons its slot.
  void ExpectHealthy(vorn::QelDnnImp *net, int segments) {
    emu_.ClearFaults();
    QelNotify *n = net->GetNotify();
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(net->Execute(Params(), n)) << net->GetLastError()->GetName();
    EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE) << n->GetLastError()->GetName();
    EXPECT_EQ(Read(out_, 0, kBytes), Plus(Ramp(kBytes, 7), segments));
    for (size_t t = 0; t < net->GetTaskCount(); ++t) EXPECT_EQ(net->GetOwedResponses(t), 0u);
  }
  // A final status can be seen before the worker has let go of the notifier.
  static void AwaitTaskFree(vorn::QelDnnImp *net) {
    for (int i = 0; i < 2500 && net->GetTask(0)->GetNotifier(); ++i) usleep(2000);
    EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
  }
  // A chain whose next execution hangs in the given segment (0-based).
  vorn::QelDnnImp *LoadHanging(int segment, int segments = 3) {
    Chain c;
    c.segments = segments;
    vorn::QelDnnImp *net = Load(c.Model());
    emu_.HangNth(segment + 1);
    return net;
  }

  vorn::QelMemory *in_ = nullptr;
  vorn::QelMemory *out_ = nullptr;
};

TEST_F(CancelTest, TimeoutCancelsAHungExecutionAndWaitsForItsWorker) {
  auto *net = LoadHanging(0);
  ASSERT_NE(net, nullptr);
  QelNotify *n = net->GetNotify();
  ASSERT_TRUE(net->Execute(Params(), n));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(n->WaitForCompletion(50), Status::TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
  EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::TIMEOUT);
  EXPECT_EQ(n->GetLastError()->GetName(), "Timeout!");
  // The worker has ended: the task holds nothing any more.
  EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
  EXPECT_FALSE(net->GetTask(0)->IsBusy());
  // Cancelled responses of all three segments were taken off the slot.
  ExpectHealthy(net, 3);
}

TEST_F(CancelTest, CancelStopsQueuedSegmentsAndReleasesTheFences) {
  for (int hang : {0, 1, 2}) {
    SCOPED_TRACE(hang);
    auto *net = LoadHanging(hang);
    ASSERT_NE(net, nullptr);
    QelNotify *n = net->GetNotify();
    ASSERT_TRUE(net->Execute(Params(), n));
    emu_.ClearEvents();
    EXPECT_TRUE(net->CancelExecute(n));
    // Returned only after the worker ended.
    EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
    EXPECT_EQ(n->GetStatus(), Status::CANCELLED);
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::SUCCESS);
    // One release request naming the input and the output.
    const auto syncs = emu_.Events(qelemu::Kind::Sync);
    ASSERT_FALSE(syncs.empty());
    EXPECT_NE(syncs.back().text.find("RELEASE"), std::string::npos) << syncs.back().text;
    ExpectHealthy(net, 3);
    Drop(net);
  }
}

TEST_F(CancelTest, CancelOfAFinishedOrNullNotifier) {
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  EXPECT_FALSE(net->CancelExecute(nullptr));
  EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(net->GetLastError()->GetName(), "No notifier provided!");
  QelNotify *n = net->GetNotify();
  ASSERT_TRUE(net->Execute(Params(), n));
  ASSERT_TRUE(n->WaitForStatus(5000));
  emu_.ClearEvents();
  EXPECT_TRUE(net->CancelExecute(n));
  EXPECT_TRUE(emu_.Events(qelemu::Kind::Cancel).empty());
  EXPECT_EQ(n->GetStatus(), Status::DONE);
  // A cancel that found nothing does not disable a later timeout.
  auto *hung = LoadHanging(0, 1);
  ASSERT_NE(hung, nullptr);
  QelNotify *h = hung->GetNotify();
  EXPECT_TRUE(hung->CancelExecute(h));
  ASSERT_TRUE(hung->Execute(Params(), h));
  EXPECT_EQ(h->WaitForCompletion(30), Status::TIMEOUT);
  EXPECT_EQ(hung->GetTask(0)->GetNotifier(), nullptr);
}

TEST_F(CancelTest, ATimeoutWithoutExecutionDoesNotDisableALaterCancel) {
  auto *net = LoadHanging(0, 1);
  ASSERT_NE(net, nullptr);
  QelNotify *n = net->GetNotify();
  EXPECT_EQ(n->WaitForCompletion(10), Status::TIMEOUT);  // nothing ran
  ASSERT_TRUE(net->Execute(Params(), n));
  EXPECT_TRUE(net->CancelExecute(n));
  EXPECT_EQ(n->GetStatus(), Status::CANCELLED);
}

// A cancel that did not stop anything gives its claim back: the timeout of
// the execution (or of a later one) still cancels it instead of waiting for a
// hung device without end.
TEST_F(CancelTest, ACancelThatDidNotActLeavesTheTimeoutItsCancel) {
  struct Case {
    const char *name;
    bool execute_first;  // else the cancel finds no execution
    bool driver_refuses;
  };
  for (const Case &tc : {Case{"no execution yet", false, false},
                         Case{"driver refuses the cancel", true, true}}) {
    SCOPED_TRACE(tc.name);
    auto *net = LoadHanging(0, 1);
    ASSERT_NE(net, nullptr);
    QelNotify *n = net->GetNotify();
    if (tc.execute_first) {
      ASSERT_TRUE(net->Execute(Params(), n));
    }
    if (tc.driver_refuses) {
      emu_.FailNth(qelemu::Kind::Cancel, 1, EIO);
      EXPECT_FALSE(net->CancelExecute(n));
      EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::OPERATION_FAILED);
      EXPECT_EQ(net->GetLastError()->GetName(), "Failed cancelling execution!");
    } else {
      EXPECT_TRUE(net->CancelExecute(n));
    }
    // This execution, or the next one, times out; then one more does too.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      if (run > 0 || !tc.execute_first) {
        emu_.HangNth(1);
        ASSERT_TRUE(net->Execute(Params(), n)) << net->GetLastError()->GetName();
      }
      auto wait = std::async(std::launch::async, [n] { return n->WaitForCompletion(30); });
      if (wait.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the timeout did not cancel the hung execution";
        emu_.ClearFaults();
        net->CancelExecute(n);  // lets the wait end
      }
      EXPECT_EQ(wait.get(), Status::TIMEOUT);
      EXPECT_EQ(n->GetLastError()->GetName(), "Timeout!");
      EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
    }
    ExpectHealthy(net, 1);
    Drop(net);
  }
}

TEST_F(CancelTest, DriverErrorsMarkTheRunButTheLaterSegmentsStillRun) {
  struct Case {
    int32_t status;
    const char *text;
  };
  for (const Case &tc : {Case{-EIO, "hardware"}, Case{-ETIMEDOUT, "watchdog"},
                         Case{-ENOMEM, "other"}}) {
    SCOPED_TRACE(tc.text);
    Chain c;
    c.segments = 4;
    // The failing segment takes a while, so every later segment is queued
    // behind it (the device does not start a segment whose input buffer is
    // empty and written by nothing queued).
    c.extra = [](qelemu::Program &p, int i) {
      if (i == 1) p.Delay(20000);
    };
    auto *net = Load(c.Model());
    ASSERT_NE(net, nullptr);
    QelNotify *n = net->GetNotify();
    emu_.StatusNth(2, tc.status);
    ASSERT_TRUE(net->Execute(Params(), n));
    EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::EXECUTION_ERROR);
    EXPECT_EQ(n->GetLastError()->GetName(),
              "Fatal error from kernel driver, for details check kernel logs.");
    // The status is final at once; the worker goes on through segments 3
    // and 4, which are answered too.
    AwaitTaskFree(net);
    EXPECT_EQ(emu_.PendingCommands(Device()->fd), 0u);
    EXPECT_EQ(net->GetOwedResponses(0), 0u);
    ExpectHealthy(net, 4);
    Drop(net);
  }
}

TEST_F(CancelTest, CancelAfterAFailedSegmentStillStopsTheRun) {
  Chain c;
  c.segments = 2;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  QelNotify *n = net->GetNotify();
  emu_.StatusNth(1, -EIO);
  emu_.HangNth(2);
  ASSERT_TRUE(net->Execute(Params(), n));
  // The status is final while the second segment still hangs.
  for (int i = 0; i < 500 && n->GetLastError()->GetCode() == QelRet::SUCCESS; ++i) usleep(2000);
  ASSERT_EQ(n->GetLastError()->GetCode(), QelRet::EXECUTION_ERROR);
  EXPECT_NE(net->GetTask(0)->GetNotifier(), nullptr);
  EXPECT_TRUE(net->CancelExecute(n));
  EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
  EXPECT_EQ(n->GetStatus(), Status::ERROR);
  ExpectHealthy(net, 2);
}

TEST_F(CancelTest, AFailedSubmissionCancelsWhatWasWritten) {
  for (int nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    Chain c;
    c.segments = 3;
    auto *net = Load(c.Model());
    ASSERT_NE(net, nullptr);
    QelNotify *n = net->GetNotify();
    emu_.FailNth(qelemu::Kind::Submit, nth, EIO);
    EXPECT_FALSE(net->Execute(Params(), n));
    EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::FATAL_ERROR);
    EXPECT_EQ(net->GetLastError()->GetName(),
              "Fatal error from UAPI interface, for details check log with FATAL tag.");
    EXPECT_EQ(net->GetOwedResponses(0), 0u);
    EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
    // The notifier stays acquired and pending; the next run uses it as is.
    EXPECT_EQ(n->GetStatus(), Status::PENDING);
    emu_.ClearFaults();
    ASSERT_TRUE(net->Execute(Params(), n));
    EXPECT_EQ(n->WaitForCompletion(5000), Status::DONE);
    Drop(net);
  }
}

TEST_F(CancelTest, ResponsesOfAnotherCommandAreSkippedAndALostOneEndsTheRun) {
  Chain c;
  c.segments = 2;
  auto *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  QelNotify *n = net->GetNotify();
  // Segment 1 is answered with segment 2's id: the awaited answer never
  // comes, and the run ends instead of waiting for ever.
  ASSERT_TRUE(net->Execute(Params(), n));
  ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE);
  AwaitTaskFree(net);
  const uint32_t slot = static_cast<uint32_t>(net->GetTask(0)->GetSlot());
  const auto submits = emu_.Events(qelemu::Kind::Submit);
  ASSERT_GE(submits.size(), 2u);
  const uint32_t next = (submits.back().cmd_id & 0xFFFF) + 4;  // comment + submit per segment
  emu_.ResponseIdNth(1, slot << 16 | next);
  ASSERT_TRUE(net->Execute(Params(), n));
  EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
  EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::INVALID_STATE);
  EXPECT_EQ(n->GetLastError()->GetName(), "Bad state while waiting for the response!");
  ExpectHealthy(net, 2);
}

TEST_F(CancelTest, ADeadResponseThreadFailsEveryLaterWait) {
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  ASSERT_TRUE(emu_.SendResponse(Device()->fd, 999u << 16 | 1, 0, 0));
  QelNotify *n = net->GetNotify();
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(net->Execute(Params(), n)) << net->GetLastError()->GetName();
    EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::RESPONSE_ERROR);
    EXPECT_EQ(n->GetLastError()->GetName(),
              "Error, key(slot) does not exist in the map. Incorrect slot ID: 999");
    // The status can be final before the worker lets go of the notifier.
    AwaitTaskFree(net);
  }
}

TEST_F(CancelTest, DeletingARunningNetworkStopsItAndKeepsTheSessionAlive) {
  Mark();
  {
    auto *net = LoadHanging(1);
    ASSERT_NE(net, nullptr);
    ASSERT_TRUE(net->Execute(Params(), net->GetNotify()));
    Drop(net);  // must not hang nor leave responses for a dead slot
  }
  EXPECT_EQ(Settled(start_), start_);
  // The response thread survived: another network's hardware waits succeed.
  auto *other = Load(Chain().Model());
  ASSERT_NE(other, nullptr);
  ExpectHealthy(other, 2);
}

TEST_F(CancelTest, TimeoutAndCancelRacingOnOneExecutionActOnce) {
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  for (int round = 0; round < 20; ++round) {
    QelNotify *n = net->GetNotify();
    emu_.ClearEvents();
    emu_.HangNth(1);
    ASSERT_TRUE(net->Execute(Params(), n));
    bool cancelled = false;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
      cancelled = net->CancelExecute(n);
    });
    const Status s = n->WaitForCompletion(2);
    canceller.join();
    EXPECT_TRUE(s == Status::TIMEOUT || s == Status::CANCELLED) << static_cast<int>(s);
    if (s == Status::CANCELLED) {
      std::string requests;
      for (const auto &e : emu_.Events(qelemu::Kind::Cancel)) requests += " [" + e.text + "]";
      EXPECT_TRUE(cancelled) << "round " << round << ", cancel requests:" << requests;
    }
    EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
    EXPECT_EQ(net->GetOwedResponses(0), 0u);
  }
}

}  // namespace
}  // namespace dnntest
