// Responses: reading, classification, cancelling and the shutdown pipe.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_mbs_parser.h"
#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"

using namespace qel_uapi;

// GetQelResponse reads device bytes straight into a QelResponse, so its size and field offsets
// must equal those of qel_response_msg; moving a field in just one of the two stops the build
// here.
static_assert(sizeof(QelResponse) == sizeof(qel_response_msg), "response record");
static_assert(offsetof(QelResponse, cmd_id) == offsetof(qel_response_msg, cmd_id), "cmd_id");
static_assert(offsetof(QelResponse, status) == offsetof(qel_response_msg, status), "status");
static_assert(offsetof(QelResponse, value) == offsetof(qel_response_msg, value), "value");

// Blocks until the device has a record or the pipe signals shutdown. Success returns the slot,
// taken from the upper bits of cmd_id, with a heap record that the caller gives back through
// ReleaseQelResponse; failures return a negative errno value.
extern "C" int GetQelResponse(Qel *qel, QelResponse **response_out) {
  if (!qel || !response_out) {
    ReportInvalidArguments("GetQelResponse");
    return -EINVAL;
  }
  const QelSyscalls *sys = QelGetSyscalls();
  struct pollfd fds[2];
  memset(fds, 0, sizeof fds);
  fds[0].fd = qel->fd;
  fds[0].events = POLLIN;
  fds[1].fd = qel->pipe_write;
  fds[1].events = 0;  // only its error conditions wake the reader
  int ready;
  do {
    ready = sys->poll(fds, 2, -1);
  } while (ready < 0 && errno == EINTR);  // a signal must not end the reader
  if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL))) {
    fprintf(stderr, "FATAL: %s", "failed to poll for response from QEL device\n");
    return -EIO;
  }
  // Device data is tested before the pipe, so a response that is already readable is still
  // delivered when shutdown arrives at the same moment.
  if (fds[0].revents & POLLIN) {
    QelResponse *response = static_cast<QelResponse *>(calloc(1, sizeof(QelResponse)));
    if (!response) {
      fprintf(stderr, "FATAL: failed to allocate response memory: %s\n", strerror(errno));
      return -ENOMEM;
    }
    ssize_t got;
    do {
      got = sys->read(qel->fd, response, sizeof(QelResponse));
    } while (got < 0 && errno == EINTR);
    // A short record must not pass: calloc left the unread fields zero, and a zero status would
    // look like success.
    if (got == static_cast<ssize_t>(sizeof(QelResponse))) {
      *response_out = response;
      return static_cast<int>(response->cmd_id >> QEL_CMD_SLOT_SHIFT);
    }
    fprintf(stderr,
            "FATAL: invalid response from QEL device: %s\nMessage size too small (%d/%d). "
            "Probably user space and kernel space are out of step\n",
            got < 0 ? strerror(errno) : "", static_cast<int>(got),
            static_cast<int>(sizeof(QelResponse)));
    free(response);
    return -EIO;
  }
  if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
    QelCloseFd(&qel->pipe_write);
    return -EPIPE;
  }
  *response_out = nullptr;
  return -ENOENT;
}

extern "C" void ReleaseQelResponse(QelResponse *response) { free(response); }

// Closing the read end makes poll in GetQelResponse report an error on the write end, so a blocked
// reader wakes, closes that end and returns -EPIPE.
extern "C" int CancelQelResponse(Qel *qel) {
  if (!qel) {
    ReportInvalidArguments("CancelQelResponse");
    return -1;
  }
  return QelGetSyscalls()->close(qel->pipe_read);
}

extern "C" int DnnProcessSegmentStatus(const QelResponse *response,
                                       const DNNModelSegment *segment, uint32_t expected_cmd_id,
                                       uint64_t *value_out) {
  // Tested before the null check because a software segment is not submitted to the device and may
  // come without a response.
  if (segment && segment->type == DNN_SEGMENT_SW) return DNN_STATUS_SW_SEGMENT;
  if (!response || !segment) {
    ReportInvalidArguments("DnnProcessSegmentStatus");
    return DNN_STATUS_UAPI_ERROR;
  }
  // Zero sequence bits mean cancelled; value_out stays unwritten on this path.
  if ((response->cmd_id & QEL_CMD_SEQ_MASK) == 0) return DNN_STATUS_CANCELLED;
  if (value_out) *value_out = response->value;
  switch (response->status) {
    case 0:
      // The id is compared on success only; an error status gives DNN_STATUS_DRIVER_ERROR
      // whichever command it belongs to.
      return response->cmd_id == expected_cmd_id ? DNN_STATUS_OK : DNN_STATUS_OTHER_CMD;
    case -ETIMEDOUT:
      fprintf(stderr,
              "FATAL: CNN device timeout failure: %s\nMost probably the hardware watchdog timer "
              "needs to be increased\n",
              strerror(ETIMEDOUT));
      return DNN_STATUS_DRIVER_ERROR;
    case -EIO:
      fprintf(stderr,
              "FATAL: CNN device hardware failure: %s\ncheck the kernel logs for more details\n",
              strerror(EIO));
      return DNN_STATUS_DRIVER_ERROR;
    default:
      // A status of -22 is looked up as 22. INT32_MIN has no positive counterpart, so negating it
      // would overflow.
      fprintf(stderr, "FATAL: CNN device reports failure: %s\n",
              strerror(response->status == INT32_MIN ? INT32_MAX : -response->status));
      return DNN_STATUS_DRIVER_ERROR;
  }
}

extern "C" int DnnCancelSegments(Qel *qel, uint32_t slot) {
  if (!qel) {
    ReportInvalidArguments("DnnCancelSegments");
    return DNN_STATUS_DRIVER_ERROR;
  }
  qel_cancel_req req;
  // No sequence number goes in, so the request names the slot and not a single command.
  req.cmd_id = slot << QEL_CMD_SLOT_SHIFT;
  req.mask = QEL_CANCEL_SLOT_MASK;
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_CANCEL, &req) < 0) {
    fprintf(stderr, "FATAL: failed to cancel execution: %s\n", strerror(errno));
    return DNN_STATUS_DRIVER_ERROR;
  }
  return DNN_STATUS_OK;
}
