#include "qel_notify_imp.h"

#include <algorithm>
#include <chrono>

#include "qel_syscalls.h"

namespace vorn {

using Status = QelNotify::NotifyStatus;

namespace {
constexpr int kHoldPollMs = 10;
}  // namespace

QelNotifyImp::QelNotifyImp(QelNotifyOwner *owner) : owner_(owner) {}

QelNotifyImp::~QelNotifyImp() {
  QelCloseFd(&cancel_read_);
  QelCloseFd(&cancel_write_);
}

bool QelNotifyImp::Acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!free_) return false;
  status_ = Status::PENDING;
  error_.SetError(QelRet::SUCCESS, "", "", "", 0);
  output_sync_ = -1;
  if ((cancel_read_ < 0) != (cancel_write_ < 0)) {
    QelCloseFd(&cancel_read_);
    QelCloseFd(&cancel_write_);
  }
  if (cancel_read_ < 0) {
    int fds[2];
    if (QelGetSyscalls()->pipe(fds) == 0) {
      cancel_read_ = fds[0];
      cancel_write_ = fds[1];
    }
  }
  free_ = false;
  claim_ = Claim::NONE;
  return true;
}

void QelNotifyImp::Update(NotifyStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timeout_cancel_in_flight_) {
    // The timeout path is cancelling without our mutex: what the worker sees
    // of that cancel must not overtake the TIMEOUT it is about to set.
    if (deferred_status_ == Status::PENDING) deferred_status_ = status;
    return;
  }
  if (status_ == Status::PENDING) status_ = status;
}

void QelNotifyImp::SetError(QelRet code, const std::string &message, const std::string &file,
                            const std::string &function, int32_t line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timeout_cancel_in_flight_) {
    if (deferred_status_ == Status::PENDING) {
      deferred_error_.SetError(code, message, file, function, line);
      deferred_status_ = Status::ERROR;
    }
    return;
  }
  error_.SetError(code, message, file, function, line);
  if (status_ == Status::PENDING) status_ = Status::ERROR;
}

void QelNotifyImp::SetOutputSync(int32_t descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!free_) output_sync_ = descriptor;
}

int32_t QelNotifyImp::GetOutputSync() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_sync_;
}

QelNotify::NotifyStatus QelNotifyImp::GetStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::PENDING) free_ = true;
  return status_;
}

const QelError *QelNotifyImp::GetLastError() const { return &error_; }

int32_t QelNotifyImp::GetCurrentTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_timeout_;
}

bool QelNotifyImp::SetCancelling() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claim_ == Claim::NONE) claim_ = Claim::CANCELLING;
  return claim_ == Claim::CANCELLING;
}

void QelNotifyImp::ReleaseCancelling() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claim_ == Claim::CANCELLING) claim_ = Claim::NONE;
}

bool QelNotifyImp::IsTimingOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claim_ == Claim::TIMING_OUT;
}

void QelNotifyImp::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!free_ && status_ == Status::PENDING) QelCloseFd(&cancel_read_);
}

int32_t QelNotifyImp::GetCancelFd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_ || status_ != Status::PENDING) return -1;
  return cancel_write_;
}

void QelNotifyImp::ResetExecution() {
  std::lock_guard<std::mutex> lock(mutex_);
  claim_ = Claim::NONE;
  signalled_ = false;
  free_ = false;
  ++execution_;
}

void QelNotifyImp::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  condition_.notify_all();
}

void QelNotifyImp::WaitForRelease(std::unique_lock<std::mutex> &lock, int32_t timeout,
                                  std::chrono::steady_clock::time_point begin) {
  // The worker makes the status final an instant before it lets the notifier
  // go: wait for that, so the caller can execute it again at once. A status
  // made final while later segments still run is returned at the deadline,
  // like any final status.
  const auto deadline = begin + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  while (!signalled_ && RefCount() != 0) {
    auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldPollMs);
    if (timeout > 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      wake = std::min(wake, deadline);
    }
    condition_.wait_until(lock, wake);
  }
}

bool QelNotifyImp::WaitForStatus(int32_t timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto begin = std::chrono::steady_clock::now();
  if (timeout > 0) {
    const auto deadline = begin + std::chrono::milliseconds(timeout);
    while (status_ == Status::PENDING) {
      if (condition_.wait_until(lock, deadline) == std::cv_status::timeout &&
          status_ == Status::PENDING)
        return false;
    }
  } else {
    condition_.wait(lock, [this] { return status_ != Status::PENDING; });
  }
  WaitForRelease(lock, timeout, begin);
  free_ = true;
  return true;
}

QelNotify::NotifyStatus QelNotifyImp::WaitForCompletion(int32_t timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto begin = std::chrono::steady_clock::now();
  signalled_ = false;
  if (status_ != Status::PENDING) {
    WaitForRelease(lock, timeout, begin);
    free_ = true;
    return status_;
  }
  current_timeout_ = timeout;
  if (timeout > 0) {
    const auto deadline = begin + std::chrono::milliseconds(timeout);
    while (status_ == Status::PENDING) {
      if (condition_.wait_until(lock, deadline) == std::cv_status::timeout &&
          status_ == Status::PENDING) {
        TimeoutPath(lock);
        break;
      }
    }
  } else {
    condition_.wait(lock, [this] { return status_ != Status::PENDING; });
  }
  free_ = true;
  return status_;
}

void QelNotifyImp::TimeoutPath(std::unique_lock<std::mutex> &lock) {
  const uint64_t execution = execution_;
  bool tried = false;
  for (;;) {
    // Claiming and testing the claim is one step under the mutex, so at most
    // one of this path and CancelExecute acts on the execution. A cancel that
    // could not stop it gives its claim back: then this path tries.
    if (!tried && claim_ == Claim::NONE && execution_ == execution) {
      tried = true;
      claim_ = Claim::TIMING_OUT;
      if (owner_) CancelThroughOwner(lock);
    }
    // The worker's own later status changes do not replace TIMEOUT; wait for
    // it to end so the caller may reuse what the execution used. An execution
    // that is abandoned before it starts drops its hold without signalling,
    // so the count is looked at again now and then.
    if (signalled_ || RefCount() == 0) break;
    condition_.wait_for(lock, std::chrono::milliseconds(kHoldPollMs));
  }
  if (status_ == Status::PENDING) {
    // Nothing runs for this notifier (never executed, or its execution was
    // abandoned): report the timeout rather than wait any longer.
    status_ = Status::TIMEOUT;
    error_.SetError(QelRet::TIMEOUT, "Timeout!", QEL_ERROR_HERE);
  }
}

void QelNotifyImp::CancelThroughOwner(std::unique_lock<std::mutex> &lock) {
  // The owner takes the network's mutex, which is taken before a notifier's:
  // never call it with ours held. Status changes of the worker meanwhile are
  // held back, as they would be if the cancel ran under our mutex.
  timeout_cancel_in_flight_ = true;
  deferred_status_ = Status::PENDING;
  lock.unlock();
  const bool cancelled = owner_->CancelHwSegments(this);
  lock.lock();
  timeout_cancel_in_flight_ = false;
  if (cancelled) {
    QelCloseFd(&cancel_read_);
    if (status_ == Status::PENDING) {
      status_ = Status::TIMEOUT;
      error_.SetError(QelRet::TIMEOUT, "Timeout!", QEL_ERROR_HERE);
    }
  } else if (status_ == Status::PENDING && deferred_status_ != Status::PENDING) {
    if (deferred_status_ == Status::ERROR) error_.Set(deferred_error_);
    status_ = deferred_status_;
  }
}

}  // namespace vorn
