#ifndef QEL_NOTIFY_IMP_H
#define QEL_NOTIFY_IMP_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "qel_error_imp.h"
#include "qel_notify.h"
#include "qel_ref.h"
#include "qel_shared_error.h"

namespace vorn {

/* What a notifier needs of the network whose pool holds it: cancelling the
   execution that holds the notifier when a completion wait times out. The
   call takes the network's mutex, so it is made without the notifier's. */
class QelNotifyOwner {
 public:
  /* True when an execution held the notifier and its segments were asked to
     stop. */
  virtual bool CancelHwSegments(QelNotify *notify) = 0;

 protected:
  ~QelNotifyOwner() = default;
};

/* Its mutex ranks below the task's (lock order in qel_dnn_imp.h). */
class QelNotifyImp : public QelNotify, public vorn_utils::QelRef {
 public:
  explicit QelNotifyImp(QelNotifyOwner *owner);
  ~QelNotifyImp() override;
  QelNotifyImp(const QelNotifyImp &) = delete;
  QelNotifyImp &operator=(const QelNotifyImp &) = delete;

  NotifyStatus WaitForCompletion(int32_t timeout) override;
  bool WaitForStatus(int32_t timeout) override;
  int32_t GetOutputSync() override;
  NotifyStatus GetStatus() override;
  const QelError *GetLastError() const override;

  /* Takes a free notifier for a new execution; false (and no change) when
     the application has not yet seen the final status of the last one. */
  bool Acquire();
  /* Sets the status while it is PENDING: the first final status stays. */
  void Update(NotifyStatus status);
  /* Records the error and then Update(ERROR). */
  void SetError(QelRet code, const std::string &message, const std::string &file,
                const std::string &function, int32_t line);
  void SetOutputSync(int32_t descriptor);
  int32_t GetCurrentTimeout();

  /* The cancel path and the timeout path of one execution claim it through a
     single state, so at most one of them acts. SetCancelling claims it for
     the cancel path unless the timeout path already has; it returns whether
     the cancel path holds the claim. */
  bool SetCancelling();
  bool IsTimingOut();
  /* Gives the cancel path's claim back when it found no execution to cancel
     or could not stop it (call it under the network mutex, where no
     execution can start), so a timeout can still act. */
  void ReleaseCancelling();

  /* Closes the cancel pipe's read end, which wakes an input wait polling the
     write end; only while an execution is pending. */
  void Cancel();
  /* The cancel pipe's write end while an execution is pending, else -1. */
  int32_t GetCancelFd();
  /* An execution binds the notifier: what an earlier cancel, timeout or
     completion wait left behind must not act on this one. */
  void ResetExecution();
  /* The execution has ended: wakes every waiter. */
  void Signal();

  QelNotifyOwner *GetOwner() const { return owner_; }

 private:
  enum class Claim { NONE, CANCELLING, TIMING_OUT };

  void TimeoutPath(std::unique_lock<std::mutex> &lock);
  void WaitForRelease(std::unique_lock<std::mutex> &lock, int32_t timeout,
                      std::chrono::steady_clock::time_point begin);
  /* Cancels the execution through the owner, without our mutex. */
  void CancelThroughOwner(std::unique_lock<std::mutex> &lock);

  /* Read by the application while the worker may still record. */
  QelSharedError error_;
  QelNotifyOwner *owner_;
  std::condition_variable condition_;
  std::mutex mutex_;
  bool free_ = true;
  int32_t output_sync_ = -1;
  NotifyStatus status_ = NotifyStatus::PENDING;
  int32_t current_timeout_ = 0;
  bool signalled_ = false;
  Claim claim_ = Claim::NONE;
  /* Counts the executions that bound the notifier, so a timeout acts only on
     the one it waited for. */
  uint64_t execution_ = 0;
  bool timeout_cancel_in_flight_ = false;
  NotifyStatus deferred_status_ = NotifyStatus::PENDING;
  QelErrorImp deferred_error_;
  int32_t cancel_read_ = -1;
  int32_t cancel_write_ = -1;
};

}  // namespace vorn

#endif
