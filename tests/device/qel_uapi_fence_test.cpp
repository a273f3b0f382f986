// Sync-file fences against the emulated device (requests split at 16
// entries) and the input wait with fences, the cancel pipe and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_protocol.h"
#include "qel_uapi_test_util.h"
#include "qelemu.h"

namespace {

using qel_test::Captured;
using qel_test::ScopedEnv;
using qel_test::Sent;
using qelemu::Fence;
using qelemu::FenceState;
using qelemu::Kind;
using qelemu::QelEmu;

// F_GETFD changes nothing and fails on a closed descriptor. It checks the number only, so a number
// that has been reused also counts as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Waits up to two seconds for a fence to signal (merges complete in the
// background in the emulator).
bool Signals(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // A timeout makes poll return 0 and so gives false. POLLIN is tested as well because poll also
  // returns 1 for a descriptor that only reports an error.
  return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN);
}

// Records the descriptors closed through the seam.
struct CloseRecorder {
  // The syscall table holds plain function pointers, which carry no object, so the state Close
  // needs is static. Two recorders must therefore not be alive at the same time.
  static inline const QelSyscalls *inner = nullptr;
  static inline std::vector<int> closed;
  static int Close(int fd) {
    closed.push_back(fd);
    return inner->close(fd);
  }
  QelSyscalls table;
  explicit CloseRecorder(const QelSyscalls *emu) {
    inner = emu;
    // The list outlives each recorder, so entries of an earlier test are dropped here.
    closed.clear();
    // Copying the emulator's table keeps every other call going to the emulator; only close is
    // replaced. The installed table is a member, so it exists until the destructor puts the
    // emulator's table back.
    table = *emu;
    table.close = Close;
    QelSetSyscalls(&table);
  }
  ~CloseRecorder() { QelSetSyscalls(inner); }
};

class Fences : public qel_test::OpenedDevice {
 protected:
  void TearDown() override {
    // Buffers go first, because freeing them still needs the open device.
    for (QelMem *mem : mems_) FreeQelMem(qel_, mem);
    DestroyQel(qel_);
  }
  // Allocates n one-page buffers, which TearDown frees, and returns their ids in order. The events
  // are cleared at the end, so a test sees only the requests it causes itself.
  std::vector<uint32_t> Buffers(size_t n) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < n; ++i) {
      mems_.push_back(AllocateQelMem(qel_, 4096, 0x13, 0, "o"));
      ids.push_back(mems_.back()->id);
    }
    emu_.ClearEvents();
    return ids;
  }
  std::vector<qel_sync_req> Syncs() const { return Sent<qel_sync_req>(emu_, Kind::Sync); }
  // Descriptors the driver returned, request by request.
  std::vector<int> Returned() const {
    std::vector<int> fds;
    for (const auto &e : emu_.Events(Kind::Sync)) {
      qel_sync_req r;
      memset(&r, 0, sizeof r);
      // A request without output is reported as -1 and keeps its place, so index i of the result
      // still belongs to request i. The copy is limited to the shorter of record and output.
      r.fd = -1;
      if (!e.out.empty()) memcpy(&r, e.out.data(), std::min(sizeof r, e.out.size()));
      fds.push_back(r.fd);
    }
    return fds;
  }

  std::vector<QelMem *> mems_;
};

TEST_F(Fences, OutputSyncOfFewOutputsIsOneRequest) {
  auto ids = Buffers(3);
  int fd = DnnCreateOutputSync(qel_, 3, ids.data());
  ASSERT_GE(fd, 0);
  auto syncs = Syncs();
  // Three ids fit into one request of 16, so there is nothing to merge and the driver's fence is
  // returned directly.
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].op, QEL_SYNC_CREATE_OUTPUT);
  EXPECT_EQ(syncs[0].count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(syncs[0].entries, syncs[0].entries + 3), ids);
  close(fd);
}

TEST_F(Fences, OutputSyncOfTwentyOutputsIsSplitAndMerged) {
  auto ids = Buffers(20);
  // Prepared buffers keep the fence pending until DnnNotifyBufferReady has been called for them,
  // which the last checks of this test rely on.
  for (QelMem *mem : mems_) DnnPrepareBuffer(qel_, mem);
  emu_.ClearEvents();
  // Only closes made through the syscall table are recorded; the test's own close(fd) at the end
  // is not.
  CloseRecorder closes(emu_.Table());
  int fd = DnnCreateOutputSync(qel_, 20, ids.data());
  ASSERT_GE(fd, 0);
  auto returned = Returned();
  // 20 ids need a request of 16, a request of 4 and one that merges the two resulting fences. The
  // merged fence goes to the caller, and the two chunk fences must be closed once it exists.
  ASSERT_EQ(returned.size(), 3u);
  EXPECT_EQ(returned[2], fd);
  EXPECT_EQ(closes.closed, (std::vector<int>{returned[0], returned[1]}));  // chunk fences
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].op, QEL_SYNC_CREATE_OUTPUT);
  EXPECT_EQ(syncs[0].count, 16u);
  EXPECT_EQ(syncs[1].op, QEL_SYNC_CREATE_OUTPUT);
  EXPECT_EQ(syncs[1].count, 4u);
  // The second chunk starts at id 16, so its entry 3 is id 19, the last one.
  EXPECT_EQ(syncs[1].entries[3], ids[19]);
  EXPECT_EQ(syncs[2].op, QEL_SYNC_MERGE_INPUTS);
  EXPECT_EQ(syncs[2].count, 2u);
  EXPECT_EQ(qelemu::PollFence(fd), FenceState::Pending);
  for (QelMem *mem : mems_) DnnNotifyBufferReady(qel_, mem);
  EXPECT_TRUE(Signals(fd));
  close(fd);
}

TEST_F(Fences, MergeOfManyInputsKeepsTheApplicationsDescriptors) {
  std::vector<std::unique_ptr<Fence>> fences;
  std::vector<int> fds;
  for (int i = 0; i < 35; ++i) {
    fences.push_back(std::make_unique<Fence>());
    fds.push_back(fences.back()->fd());
  }
  CloseRecorder closes(emu_.Table());
  int merged = DnnMergeInputSyncs(qel_, 35, fds.data());
  ASSERT_GE(merged, 0);
  auto returned = Returned();
  // 35 descriptors give three chunk requests and one merge of their results. Only these three
  // intermediate fences may be closed, because the inputs still belong to the application.
  ASSERT_EQ(returned.size(), 4u);
  EXPECT_EQ(returned[3], merged);
  EXPECT_EQ(closes.closed, (std::vector<int>{returned[0], returned[1], returned[2]}));
  for (int fd : fds) EXPECT_TRUE(IsOpen(fd));
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 4u);  // 16 + 16 + 3, then the three results
  const uint32_t counts[] = {16, 16, 3, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(syncs[i].op, QEL_SYNC_MERGE_INPUTS);
    EXPECT_EQ(syncs[i].count, counts[i]);
  }
  // All but the last input signal, and the merged fence must still wait. Input 34 is the last
  // entry of the third chunk, so this also shows that the short chunk takes part in the merge.
  for (int i = 0; i < 34; ++i) fences[i]->Signal();
  EXPECT_EQ(qelemu::PollFence(merged), FenceState::Pending);
  fences[34]->Signal();
  EXPECT_TRUE(Signals(merged));
  close(merged);

  // Up to 16 descriptors are one request.
  emu_.ClearEvents();
  // The first 16 fences have all signalled by now, so the merged one needs no further action to
  // signal.
  merged = DnnMergeInputSyncs(qel_, 16, fds.data());
  ASSERT_GE(merged, 0);
  EXPECT_EQ(Syncs().size(), 1u);
  EXPECT_TRUE(Signals(merged));
  close(merged);
}

TEST_F(Fences, ReleaseInChunksGoesOnAfterAFailure) {
  auto ids = Buffers(20);
  EXPECT_EQ(DnnReleaseSyncs(qel_, 20, ids.data()), 0);
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].op, QEL_SYNC_RELEASE);
  EXPECT_EQ(syncs[0].count, 16u);
  EXPECT_EQ(syncs[1].count, 4u);
  EXPECT_EQ(syncs[1].entries[0], ids[16]);

  emu_.ClearEvents();
  // The first chunk fails, yet the second is still sent, so one bad chunk does not keep the other
  // syncs from being released. The error is returned at the end.
  emu_.FailNth(Kind::Sync, 1, EINVAL);
  Captured cap;
  EXPECT_EQ(DnnReleaseSyncs(qel_, 20, ids.data()), -EINVAL);
  EXPECT_EQ(cap.err(), "FATAL: failed to release sync_files: Invalid argument\n");
  EXPECT_EQ(Syncs().size(), 2u);
}

TEST_F(Fences, SyncFailuresReturnTheNegatedErrno) {
  auto ids = Buffers(20);
  Fence a, b;
  int fds[] = {a.fd(), b.fd()};
  // nth selects the request that fails. With 20 outputs, 2 is the second chunk and 3 the merge of
  // the chunk fences, which is reported as an output failure because the caller asked for an
  // output fence.
  struct Case {
    int nth;
    uint32_t count;
    bool merge;
    const char *line;
  } cases[] = {
      {1, 3, false, "FATAL: failed to create output sync_file: Invalid argument\n"},
      {2, 20, false, "FATAL: failed to create output sync_file: Invalid argument\n"},
      {3, 20, false, "FATAL: failed to create output sync_file: Invalid argument\n"},
      {1, 2, true, "FATAL: failed to merge input sync_files: Invalid argument\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nth);
    emu_.ClearEvents();
    emu_.FailNth(Kind::Sync, c.nth, EINVAL);
    CloseRecorder closes(emu_.Table());
    Captured cap;
    int r = c.merge ? DnnMergeInputSyncs(qel_, c.count, fds) : DnnCreateOutputSync(qel_, c.count, ids.data());
    EXPECT_EQ(r, -EINVAL);
    EXPECT_EQ(cap.err(), c.line);
    // Every fence made before the failure is closed again.
    std::vector<int> made;
    for (int fd : Returned())
      if (fd >= 0) made.push_back(fd);
    // Only the nth - 1 requests before the failing one made a fence: two chunk fences for nth 3,
    // none for nth 1.
    made.resize(c.nth - 1);
    EXPECT_EQ(closes.closed, made);
  }
  emu_.ClearFaults();
}

// Records the timeouts of polls that are not on a device descriptor and
// lets the first one be interrupted after a pause.
struct PollRecorder {
  static inline const QelSyscalls *inner = nullptr;
  static inline std::vector<int> timeouts;
  static inline int interrupt_after_ms = -1;
  // The first call never reaches the emulator: it sleeps and then fails with EINTR, as a poll
  // interrupted by a signal would. Later calls are passed on. "First" is judged by the size of
  // timeouts, so clearing that list arms the interruption again.
  static int Poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    timeouts.push_back(timeout_ms);
    if (interrupt_after_ms >= 0 && timeouts.size() == 1) {
      // The pause is given in nanoseconds, 60 ms being 60000000, and has to stay below one second
      // to be a valid tv_nsec.
      struct timespec pause = {0, interrupt_after_ms * 1000000L};
      nanosleep(&pause, nullptr);
      errno = EINTR;
      return -1;
    }
    return inner->poll(fds, n, timeout_ms);
  }
  QelSyscalls table;
  PollRecorder(const QelSyscalls *emu, int interrupt_ms) {
    inner = emu;
    timeouts.clear();
    interrupt_after_ms = interrupt_ms;
    table = *emu;
    table.poll = Poll;
    QelSetSyscalls(&table);
  }
  ~PollRecorder() { QelSetSyscalls(inner); }
};

TEST_F(Fences, WaitForInputTable) {
  enum FenceMode { kNone, kPending, kSignalled, kError };
  // kCancelled closes the read end of the pipe before the wait, and kCancelIdle leaves both ends
  // open. With kNoCancel the descriptor stays 0, which means there is no cancel pipe.
  enum CancelMode { kNoCancel, kCancelIdle, kCancelled };
  struct Case {
    const char *what;
    FenceMode fence;
    CancelMode cancel;
    int timeout;
    int result;
    const char *line;  // %d is the fence descriptor
  } cases[] = {
      {"no fence", kNone, kCancelled, 100, DNN_STATUS_OK, ""},
      {"signalled", kSignalled, kCancelIdle, 100, DNN_STATUS_OK, ""},
      {"signalled, no cancel pipe", kSignalled, kNoCancel, 100, DNN_STATUS_OK, ""},
      {"never signals", kPending, kCancelIdle, 100, DNN_STATUS_UAPI_ERROR,
       "FATAL: Timeout waiting on input sync_file FD=%d\n"},
      {"error", kError, kCancelIdle, 100, DNN_STATUS_UAPI_ERROR,
       "FATAL: Input sync_file FD=%d signalled with errors\n"},
      {"cancelled", kPending, kCancelled, -1, DNN_STATUS_CANCELLED, ""},
      {"cancel wins over a signalled fence", kSignalled, kCancelled, 100, DNN_STATUS_CANCELLED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fence fence;
    if (c.fence == kSignalled) fence.Signal();
    if (c.fence == kError) fence.SignalError();
    int pipe_fds[2] = {-1, -1};
    int cancel_fd = 0;
    if (c.cancel != kNoCancel) {
      ASSERT_EQ(pipe(pipe_fds), 0);
      // The wait watches the write end. Once the read end is closed, poll reports an error
      // condition there, and that is the cancel signal; nothing is written to the pipe.
      cancel_fd = pipe_fds[1];
      if (c.cancel == kCancelled) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
      }
    }
    // With fence -1 the call returns at once, without any poll, so even an already cancelled pipe
    // is not noticed in the first row.
    int fence_fd = c.fence == kNone ? -1 : fence.fd();
    emu_.ClearEvents();
    Captured cap;
    EXPECT_EQ(DnnWaitForInput(qel_, fence_fd, c.timeout, cancel_fd), c.result);
    char line[128];
    // Lines without %d ignore the extra argument, so one call serves every row.
    snprintf(line, sizeof line, c.line, fence_fd);
    EXPECT_EQ(cap.err(), line);
    if (c.fence == kNone) {
      EXPECT_TRUE(emu_.Events(Kind::PollOther).empty());
    }
    // Skips ends that were never opened or were already closed to cancel.
    for (int fd : pipe_fds)
      if (fd >= 0) close(fd);
  }
  EXPECT_EQ(DnnWaitForInput(qel_, 0, 100, 0), DNN_STATUS_OK);  // 0 is no fence either
}

TEST_F(Fences, WaitForInputPollFailure) {
  Fence fence;
  // An error other than an interruption is not retried: the call returns -1 and names the cause.
  emu_.FailNth(Kind::PollOther, 1, ENOMEM);
  Captured cap;
  EXPECT_EQ(DnnWaitForInput(qel_, fence.fd(), 100, 0), -1);
  EXPECT_EQ(cap.err(), "FATAL: Failed waiting on input sync_file FD=" +
                           std::to_string(fence.fd()) + ": Cannot allocate memory\n");
}

TEST_F(Fences, SignalDuringWaitRetriesWithTheTimeLeft) {
  Fence fence;
  // The first poll is interrupted after 60 of the 100 ms, so the retry may use at most 40. A slow
  // machine can sleep longer, which is why 0 is accepted as the lower limit.
  PollRecorder recorder(emu_.Table(), 60);
  Captured cap;
  EXPECT_EQ(DnnWaitForInput(qel_, fence.fd(), 100, 0), DNN_STATUS_UAPI_ERROR);
  EXPECT_EQ(cap.err(), "FATAL: Timeout waiting on input sync_file FD=" +
                           std::to_string(fence.fd()) + "\n");
  ASSERT_EQ(recorder.timeouts.size(), 2u);
  EXPECT_EQ(recorder.timeouts[0], 100);
  EXPECT_GE(recorder.timeouts[1], 0);
  EXPECT_LE(recorder.timeouts[1], 40);

  // Without a limit the retry waits without a limit too.
  fence.Signal();
  // Arms the interruption again for the second wait. The timeout -1 must be passed on unchanged,
  // because subtracting the elapsed time from it would make no sense. The fence has already
  // signalled, so the unlimited retry ends.
  recorder.timeouts.clear();
  EXPECT_EQ(DnnWaitForInput(qel_, fence.fd(), -1, 0), DNN_STATUS_OK);
  ASSERT_EQ(recorder.timeouts.size(), 2u);
  EXPECT_EQ(recorder.timeouts[1], -1);
}

}  // namespace
