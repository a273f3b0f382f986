#ifndef QEL_NOTIFY_H
#define QEL_NOTIFY_H

/* Completion notifier of one asynchronous network execution. Notifiers come
   from their network's pool and are reused once their final status has been
   seen. */

#include <stdint.h>

#include "qel_error.h"

namespace vorn {

class QelNotify {
 public:
  enum class NotifyStatus : int32_t {
    PENDING = 0,
    DONE = 1,
    TIMEOUT = 2,
    ERROR = 3,
    CANCELLED = 4
  };

  /* Waits for the final status; timeout in milliseconds, 0 or less waits
     without limit. At the deadline a still running execution is cancelled and
     TIMEOUT returned once its worker has ended. */
  virtual NotifyStatus WaitForCompletion(int32_t timeout) = 0;
  /* Waits for a final status without cancelling anything; false when the
     deadline passed first. */
  virtual bool WaitForStatus(int32_t timeout) = 0;
  /* Sync-file descriptor of the output fence, -1 when none; not closed by
     the library. */
  virtual int32_t GetOutputSync() = 0;
  virtual NotifyStatus GetStatus() = 0;
  virtual const QelError *GetLastError() const = 0;
  virtual ~QelNotify() = default;
};

}  // namespace vorn

#endif
