// Sync-file fences, the input wait of software segments, and the shadow
// buffer decisions of erratum BRN 69315.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "qel_mbs_parser.h"
#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"

using namespace qel_uapi;

namespace {

// One sync request of at most QEL_SYNC_MAX_ENTRIES entries: the resulting
// descriptor (or 0 for a release), or the negated error number.
int SyncRequest(Qel *qel, uint32_t op, uint32_t count, const uint32_t *entries) {
  // Zeroing the whole record also clears the unused entries and the reserved word, so no stack
  // bytes reach the driver.
  qel_sync_req req;
  memset(&req, 0, sizeof req);
  req.op = op;
  req.count = count;
  if (count) memcpy(req.entries, entries, count * sizeof(uint32_t));
  req.fd = -1;
  // The -EIO fallback keeps a failure negative even when errno is 0, since callers tell failure
  // from a descriptor by the sign alone.
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_SYNC, &req) < 0) return errno ? -errno : -EIO;
  return op == QEL_SYNC_RELEASE ? 0 : req.fd;
}

// Merges descriptors into one, 16 at a time. Descriptors marked owned were
// made here and are closed once merged; the caller's are left open.
int MergeAll(Qel *qel, std::vector<uint32_t> fds, std::vector<bool> owned) {
  const QelSyscalls *sys = QelGetSyscalls();
  auto close_owned = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (owned[i]) sys->close(static_cast<int>(fds[i]));
  };
  // Each round turns groups of up to 16 descriptors into one. With 300 descriptors the first round
  // leaves 19, the second leaves 2, and the request after the loop makes the final one.
  while (fds.size() > QEL_SYNC_MAX_ENTRIES) {
    std::vector<uint32_t> merged;
    for (size_t i = 0; i < fds.size(); i += QEL_SYNC_MAX_ENTRIES) {
      size_t n = fds.size() - i < QEL_SYNC_MAX_ENTRIES ? fds.size() - i : QEL_SYNC_MAX_ENTRIES;
      int result = SyncRequest(qel, QEL_SYNC_MERGE_INPUTS, static_cast<uint32_t>(n), &fds[i]);
      // The group is closed whether or not its merge worked, so the failure path below has just
      // the later groups and this round's results left to close.
      close_owned(i, i + n);
      if (result < 0) {
        close_owned(i + n, fds.size());
        for (uint32_t fd : merged) sys->close(static_cast<int>(fd));
        return result;
      }
      merged.push_back(static_cast<uint32_t>(result));
    }
    fds.swap(merged);
    // What a round produced belongs to this function, so from the second round on each input is
    // closed after use.
    owned.assign(fds.size(), true);
  }
  int result =
      SyncRequest(qel, QEL_SYNC_MERGE_INPUTS, static_cast<uint32_t>(fds.size()), fds.data());
  close_owned(0, fds.size());
  return result;
}

// A null array is accepted when count is 0, because nothing is read from it then.
bool CheckSyncArgs(const Qel *qel, uint32_t count, const void *entries, const char *function) {
  if (!qel || (count && !entries)) {
    ReportInvalidArguments(function);
    return false;
  }
  return true;
}

// The monotonic clock is not moved by changes of the wall clock, so a deadline built on it stays
// correct.
int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

extern "C" int DnnCreateOutputSync(Qel *qel, uint32_t count, const uint32_t *buffer_ids) {
  if (!CheckSyncArgs(qel, count, buffer_ids, "DnnCreateOutputSync")) return -EINVAL;
  int result;
  // A count of 0 also takes this path and sends one request without entries.
  if (count <= QEL_SYNC_MAX_ENTRIES) {
    result = SyncRequest(qel, QEL_SYNC_CREATE_OUTPUT, count, buffer_ids);
  } else {
    // One fence per chunk of outputs, merged into one.
    std::vector<uint32_t> fences;
    result = 0;
    // The loop ends at the first failing chunk, and result then holds its error. 40 buffers are
    // sent as 16, 16 and 8.
    for (uint32_t i = 0; i < count && result >= 0; i += QEL_SYNC_MAX_ENTRIES) {
      uint32_t n = count - i < QEL_SYNC_MAX_ENTRIES ? count - i : QEL_SYNC_MAX_ENTRIES;
      result = SyncRequest(qel, QEL_SYNC_CREATE_OUTPUT, n, buffer_ids + i);
      if (result >= 0) fences.push_back(static_cast<uint32_t>(result));
    }
    if (result >= 0) {
      // All chunk fences are passed as owned, so MergeAll closes them on success and on failure
      // alike and nothing is left to close here.
      result = MergeAll(qel, fences, std::vector<bool>(fences.size(), true));
    } else {
      for (uint32_t fd : fences) QelGetSyscalls()->close(static_cast<int>(fd));
    }
  }
  if (result < 0) fprintf(stderr, "FATAL: failed to create output sync_file: %s\n", strerror(-result));
  return result;
}

extern "C" int DnnMergeInputSyncs(Qel *qel, uint32_t count, const int *fds) {
  if (!CheckSyncArgs(qel, count, fds, "DnnMergeInputSyncs")) return -EINVAL;
  // The copy has the unsigned element type of the request record, and the casts back to int in
  // MergeAll restore the descriptors.
  std::vector<uint32_t> entries(fds, fds + count);
  int result = count <= QEL_SYNC_MAX_ENTRIES
                   ? SyncRequest(qel, QEL_SYNC_MERGE_INPUTS, count, entries.data())
                   : MergeAll(qel, entries, std::vector<bool>(count, false));
  if (result < 0) fprintf(stderr, "FATAL: failed to merge input sync_files: %s\n", strerror(-result));
  return result;
}

extern "C" int DnnReleaseSyncs(Qel *qel, uint32_t count, const uint32_t *buffer_ids) {
  if (!CheckSyncArgs(qel, count, buffer_ids, "DnnReleaseSyncs")) return -EINVAL;
  // Every chunk is released even when an earlier one failed; the first
  // failure is returned.
  int result = 0;
  uint32_t i = 0;
  // The body runs before the test, so a count of 0 still sends one release request without
  // entries.
  do {
    uint32_t n = count - i < QEL_SYNC_MAX_ENTRIES ? count - i : QEL_SYNC_MAX_ENTRIES;
    int r = SyncRequest(qel, QEL_SYNC_RELEASE, n, buffer_ids + i);
    if (r < 0 && result == 0) result = r;
    i += n;
  } while (i < count);
  if (result < 0) fprintf(stderr, "FATAL: failed to release sync_files: %s\n", strerror(-result));
  return result;
}

// Copies the errata listed in a model header into the device's workaround bits. Bits are added
// here and not removed, so one affected model switches the shadow buffer rules on for the whole
// device. The atomic OR keeps bits set by other threads at the same moment. The count is clamped
// so that a header with a larger number cannot lead the loop past the end of brns.
extern "C" void DnnSetupInfo(Qel *qel, const DNNModelHeader *header) {
  if (!qel || !header) return;
  uint32_t count = header->brn_count < MBS_MAX_BRNS ? header->brn_count : MBS_MAX_BRNS;
  for (uint32_t i = 0; i < count; ++i)
    if (header->brns[i] == kBrn69315)
      __atomic_fetch_or(&qel->workarounds, QEL_WORKAROUND_BRN69315, __ATOMIC_RELAXED);
}

namespace {

// A null device counts as not affected, which lets both decisions below accept one.
bool Brn69315(const Qel *qel) {
  return qel && (__atomic_load_n(&qel->workarounds, __ATOMIC_RELAXED) & QEL_WORKAROUND_BRN69315);
}

}  // namespace

// On an affected device, offset 512 needs no shadow buffer, while 128 does.
extern "C" bool DnnNeedsShadowInput(const Qel *qel, uint32_t offset) {
  return Brn69315(qel) && offset % 256 != 0;
}

// Start and end have different rules: the start must be a multiple of 256, the end a multiple of
// 128. Offset 256 with size 128 ends at 384 and passes; size 100 ends at 356 and needs a shadow.
// The 32-bit sum may wrap without changing the answer, because 2^32 is itself a multiple of 128.
extern "C" bool DnnNeedsShadowOutput(const Qel *qel, uint32_t offset, uint32_t size) {
  return Brn69315(qel) && (offset % 256 != 0 || static_cast<uint32_t>(offset + size) % 128 != 0);
}

extern "C" int DnnWaitForInput(Qel *, int fence_fd, int timeout_ms, int cancel_fd) {
  // Descriptor 0 is treated like a negative one: there is no fence, so the input is ready.
  if (fence_fd <= 0) return DNN_STATUS_OK;
  struct pollfd fds[2];
  memset(fds, 0, sizeof fds);
  fds[0].fd = fence_fd;
  fds[0].events = POLLIN;
  fds[1].fd = cancel_fd;
  fds[1].events = 0;  // only its error conditions
  nfds_t count = cancel_fd > 0 ? 2 : 1;

  // The deadline is fixed before the first poll, so repeated signals cannot stretch the wait. With
  // a negative timeout it is not used, and remaining stays negative, which poll takes as no limit.
  const int64_t deadline = MonotonicMs() + timeout_ms;
  int remaining = timeout_ms;
  int ready;
  for (;;) {
    ready = QelGetSyscalls()->poll(fds, count, remaining);
    if (ready >= 0 || errno != EINTR) break;
    // Interrupted by a signal: wait again for what is left of the time.
    if (timeout_ms >= 0) {
      int64_t left = deadline - MonotonicMs();
      // Once the time is used up, a zero timeout gives one last poll that does not block, so a
      // fence that signalled in the meantime is still noticed.
      remaining = left > 0 ? static_cast<int>(left) : 0;
    }
  }
  if (ready < 0) {
    fprintf(stderr, "FATAL: Failed waiting on input sync_file FD=%d: %s\n", fence_fd,
            strerror(errno));
    return -1;
  }
  if (ready == 0) {
    fprintf(stderr, "FATAL: Timeout waiting on input sync_file FD=%d\n", fence_fd);
    return DNN_STATUS_UAPI_ERROR;
  }
  // Cancellation is tested before the fence, so it wins when both are reported by the same poll.
  if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) return DNN_STATUS_CANCELLED;
  // A fence can wake poll with an error condition and no POLLIN; that case falls through to the
  // error below.
  if (fds[0].revents & POLLIN) return DNN_STATUS_OK;
  fprintf(stderr, "FATAL: Input sync_file FD=%d signalled with errors\n", fence_fd);
  return DNN_STATUS_UAPI_ERROR;
}
