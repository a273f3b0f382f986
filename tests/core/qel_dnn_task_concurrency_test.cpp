// Execution tasks: the worker and its Done guard, what an execution holds and
// releases, timing, and the profiler link's lifetime around the worker.
#include "qel_dnn_task.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qelemu.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Status = QelNotify::NotifyStatus;

// Answers false to every cancel request and keeps no state, so one instance can serve a whole
// test.
struct NoOwner : QelNotifyOwner {
  bool CancelHwSegments(QelNotify *) override { return false; }
};

// Points the profiler bridge at a library (or at none) for one scope.
class ScopedProfiler {
 public:
  explicit ScopedProfiler(const char *path) {
    // Null still sets a path, to a file that should not exist, so a value inherited from the
    // environment is overwritten too.
    if (path)
      setenv("GRAVIK_LIBRARY", path, 1);
    else
      setenv("GRAVIK_LIBRARY", "/nonexistent/libGravikDeveloper.so", 1);
  }
  // Unsets instead of restoring: once an inner scope ends, the outer one's path is gone as well.
  ~ScopedProfiler() { unsetenv("GRAVIK_LIBRARY"); }
};

// The emulator is declared first, so it exists before SetUp() opens the device and is still there
// when TearDown() closes it. Tasks and memory objects local to a test body are gone by then.
class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps what device creation prints out of the test output; the captured text is dropped.
    testing::internal::CaptureStdout();
    qel = CreateQel(0);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(qel, nullptr);
  }
  void TearDown() override { DestroyQel(qel); }

  qelemu::QelEmu emu;
  Qel *qel = nullptr;
  NoOwner owner;
  ScopedProfiler no_profiler{nullptr};
};

TEST_F(Task, FreshTaskWithoutProfiler) {
  QelDnnTask task(7);
  EXPECT_EQ(task.GetSlot(), 7);
  EXPECT_EQ(task.GetId(), -1);
  EXPECT_FALSE(task.IsBusy());
  EXPECT_EQ(task.GetNotifier(), nullptr);
  EXPECT_EQ(task.GetGravik(), nullptr);
  task.Wait();  // never ran: returns at once
  task.SetId(3);
  EXPECT_EQ(task.GetId(), 3);
  // The logger's default indent is 4.
  const size_t m = task.GetLogger().MeasureStart("x", -1);
  EXPECT_EQ(task.GetLogger().MeasurementGet(m).indent, 4);
}

TEST_F(Task, CommandIdsAreFirstInFirstOut) {
  QelDnnTask task(1);
  // Zero is queued as an ordinary id, yet an empty queue also peeks as 0, so the value alone
  // doesn't tell the two apart.
  for (int32_t id : {0x10001, 0, 0x10003}) task.AddSegmentCmdId(id);
  EXPECT_EQ(task.PeekCurrSegmentCmdId(), 0x10001);
  task.RemoveCurrSegmentCmdId();
  EXPECT_EQ(task.PeekCurrSegmentCmdId(), 0);
  task.RemoveCurrSegmentCmdId();
  EXPECT_EQ(task.PeekCurrSegmentCmdId(), 0x10003);
  // 0x10003 is still queued here, so the 0 read next shows that the detach removed it.
  task.DetachResources();  // empties them too
  EXPECT_EQ(task.PeekCurrSegmentCmdId(), 0);
}

TEST_F(Task, ExecutionHoldsAndReleases) {
  QelDnnTask task(1);
  task.SetId(0);
  QelNotifyImp n(&owner);
  ASSERT_TRUE(n.Acquire());
  QelMemoryImp in(qel), out(qel);
  task.SetNotifier(&n);
  task.AttachResource(&in);
  task.AttachResource(&out);
  // Holds count per attach, not per object: the second attach takes this one to 2, and both must
  // be released.
  task.AttachResource(&in);
  EXPECT_EQ(n.RefCount(), 1);
  EXPECT_EQ(in.RefCount(), 2);
  EXPECT_EQ(out.RefCount(), 1);
  EXPECT_EQ(task.GetNotifier(), &n);

  std::atomic<int> callbacks{0};
  std::atomic<bool> busy_inside{false};
  task([&] {
    QelDnnTask::Done done(task, [&] { ++callbacks; });
    busy_inside.store(task.IsBusy());
    // Sleeping takes wall time but hardly any CPU time, which gives the idle measurement below
    // something to report.
    std::this_thread::sleep_for(20ms);  // waiting, not computing
    // Called while the guard is still in scope, yet the waiter below expects every hold to be gone
    // when it wakes.
    n.Update(Status::DONE);
  });
  // A timeout of 0 can't be a mere poll here: the worker sleeps 20 ms before it reports DONE.
  EXPECT_EQ(n.WaitForCompletion(0), Status::DONE);
  // Woken by the signal, the holds are already gone: executing again works.
  EXPECT_EQ(n.RefCount(), 0);
  EXPECT_EQ(in.RefCount(), 0);
  EXPECT_EQ(out.RefCount(), 0);
  // The signal can arrive before the worker has finished, so the busy flag, the notifier and the
  // callback count are checked only after this join.
  task.Wait();
  EXPECT_TRUE(busy_inside.load());
  EXPECT_FALSE(task.IsBusy());
  EXPECT_EQ(task.GetNotifier(), nullptr);
  EXPECT_EQ(callbacks.load(), 1);

  std::vector<QelPerfLogger::MeasurementData> r;
  task.GetLogger().GetMeasurements(&r);
  ASSERT_EQ(r.size(), 2u);
  // The number in brackets is the id given to SetId(), 0, not the slot, which is 1.
  EXPECT_EQ(r[0].name, "[0] Network execution total");
  EXPECT_EQ(r[0].indent, 0);
  // Durations are in microseconds: the 20 ms sleep gives at least 20000.
  EXPECT_GE(r[0].duration, 20000.0);
  EXPECT_EQ(r[1].name, "[0] CPU idle total");
  EXPECT_EQ(r[1].external, 1);
  EXPECT_EQ(r[1].indent, 0);
  EXPECT_GT(r[1].duration, 0.0);
  EXPECT_LE(r[1].duration, r[0].duration);
}

TEST_F(Task, ReexecutingRightAfterTheWaitFindsTheNotifierFree) {
  QelDnnTask task(1);
  task.SetId(1);
  QelNotifyImp n(&owner);
  for (int round = 0; round < 50; ++round) {
    // Comes before any join of the last worker, so it relies on the signal alone having freed the
    // notifier.
    ASSERT_TRUE(n.Acquire()) << round;
    // Every other round starts without joining the last worker first: the
    // task joins it itself instead of replacing a joinable thread.
    if (round % 2 == 0) task.Wait();
    task.SetNotifier(&n);
    task([&] {
      QelDnnTask::Done done(task, nullptr);
      std::this_thread::sleep_for(1ms);
      n.Update(Status::DONE);
    });
    ASSERT_EQ(n.WaitForCompletion(5000), Status::DONE);
    EXPECT_EQ(n.RefCount(), 0) << round;
  }
  // The notifier is declared after the task and so is destroyed first; joining here keeps the last
  // worker from outliving it.
  task.Wait();
}

TEST_F(Task, DetachUndoesWithoutSignalling) {
  QelDnnTask task(1);
  QelNotifyImp n(&owner);
  ASSERT_TRUE(n.Acquire());
  QelMemoryImp m(qel);
  task.SetNotifier(&n);
  task.AttachResource(&m);
  task.AddSegmentCmdId(5);
  task.DetachResources();
  EXPECT_EQ(n.RefCount(), 0);
  EXPECT_EQ(m.RefCount(), 0);
  EXPECT_EQ(task.GetNotifier(), nullptr);
  EXPECT_EQ(n.GetStatus(), Status::PENDING);
  // No worker was started and the detach left the status at PENDING, so this wait has to run out.
  EXPECT_FALSE(n.WaitForStatus(20));  // nobody signalled
}

TEST_F(Task, BuffersAreOwnedAndReplaced) {
  // Later counts are relative to this one, so buffers that the device already holds don't matter.
  const size_t before = emu.Buffers(qel->fd).size();
  {
    QelDnnTask task(1);
    auto *first = new QelMemoryImp(qel);
    ASSERT_TRUE(first->Allocate(4096, "int", QelMemoryImp::kDefaultFlags));
    auto *second = new QelMemoryImp(qel);
    ASSERT_TRUE(second->Allocate(4096, "int", QelMemoryImp::kDefaultFlags));
    // A view registered as an internal buffer becomes its owner.
    QelMem *raw = AllocateQelMem(qel, 4096, QelMemoryImp::kDefaultFlags, 0, "view");
    ASSERT_NE(raw, nullptr);
    auto *view = new QelMemoryImp(qel, raw, 0);
    // Three buffers for three objects: the view wraps the raw one and allocates none of its own.
    EXPECT_EQ(emu.Buffers(qel->fd).size(), before + 3);
    // The task owns what is registered, so the test never deletes these objects itself.
    task.RegisterBuffer(3, first);
    task.RegisterBuffer(3, second);  // deletes the first
    task.RegisterBuffer(3, second);  // the same object again: kept
    task.RegisterBuffer(4, view);
    EXPECT_EQ(emu.Buffers(qel->fd).size(), before + 2);
    const auto &buffers = task.GetBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers.at(3).get(), second);
    EXPECT_EQ(buffers.at(4).get(), view);
    EXPECT_EQ(task.GetSwExecutor(1), nullptr);
    EXPECT_TRUE(task.GetSwExecutors().empty());
  }
  // Destroying the task freed the last two: the second buffer and the raw one behind the view.
  EXPECT_EQ(emu.Buffers(qel->fd).size(), before);
}

// Reads the stand-in profiler's log while the test keeps it loaded.
class StubLog {
 public:
  // Loading the same path again yields the same library instance, so this handle sees the log the
  // task writes to and keeps it readable after the task lets go of the library.
  StubLog() : handle_(dlopen(GVK_STUB_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_) {
      log_ = reinterpret_cast<const char *(*)()>(dlsym(handle_, "gvkStubLog"));
      auto reset = reinterpret_cast<void (*)()>(dlsym(handle_, "gvkStubReset"));
      if (reset) reset();
    }
  }
  ~StubLog() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return log_ != nullptr; }
  // Calls the pointer unchecked, so ok() has to be asserted first.
  std::string log() const { return log_(); }

 private:
  void *handle_;
  const char *(*log_)() = nullptr;
};

TEST_F(Task, ProfilerLinkOutlivesTheWorker) {
  StubLog stub;
  ASSERT_TRUE(stub.ok());
  // Replaces the fixture's missing path, and must come before the task is created for the link to
  // be found.
  ScopedProfiler profiler(GVK_STUB_PATH);
  QelNotifyImp n(&owner);
  ASSERT_TRUE(n.Acquire());
  {
    QelDnnTask task(2);
    task.SetId(0);
    ASSERT_NE(task.GetGravik(), nullptr);
    task.SetNotifier(&n);
    task([&] {
      QelDnnTask::Done done(task, nullptr);
      // Keeps the worker running while the block ends and the task's destructor starts.
      std::this_thread::sleep_for(30ms);
      gvkSendMark(task.GetGravik(), "worker end", 10);
      n.Update(Status::DONE);
    });
    // Destroyed while the worker still runs.
  }
  // The worker's mark has to appear before the end, flush and shutdown calls, which shows that
  // destruction waited for the worker before closing the link. The 27 is the length of "[0]
  // Network execution total".
  EXPECT_EQ(stub.log(),
            "gvkInitialise(LIBVORN\\0,8)\n"
            "gvkWaitForConnection(conn,ptr,1,5000)\n"
            "gvkSendProcessingBegin(conn,[0] Network execution total,27,0)\n"
            "gvkSendMark(conn,worker end)\n"
            "gvkSendProcessingEnd(conn)\n"
            "gvkSendFlush(conn)\n"
            "gvkShutdown(conn)\n");
  EXPECT_EQ(n.GetStatus(), Status::DONE);
}

}  // namespace
}  // namespace vorn
