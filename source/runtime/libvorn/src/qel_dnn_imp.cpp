#include "qel_dnn_imp.h"
#include "qel_sw_ops_executor.h"

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_log.h"

namespace vorn {

QelDnnImp::QelDnnImp(Qel *device, QelObserver *observer, uint32_t task_count)
    : device_(device), observer_(observer), table_(1, nullptr),
      header_(std::make_unique<DNNModelHeader>()) {
  for (uint32_t id = 0; id < task_count; ++id) {
    const int32_t slot = observer_->Register();
    if (slot < 1) {
      // The pool was empty: give the placeholder back and create no task on it.
      observer_->Unregister(slot);
      slots_ok_ = false;
      break;
    }
    auto entry = std::make_unique<TaskEntry>();
    entry->task = std::make_unique<QelDnnTask>(slot);
    entry->task->SetId(static_cast<int32_t>(id));
    tasks_.push_back(std::move(entry));
  }
}

QelDnnImp::~QelDnnImp() {
  // A running execution could wait for the device without end: stop the
  // slot's commands first, then wait for the worker, then take off the slot
  // whatever is still owed, so no response arrives for an unregistered slot.
  for (auto &entry : tasks_) {
    if (entry->task->IsBusy()) {
      DnnCancelSegments(device_, entry->task->GetSlot());
      // Also ends a software segment's wait for its input fence.
      if (QelNotifyImp *n = entry->task->GetNotifier()) n->Cancel();
    }
    entry->task->Wait();
    DrainOwed(*entry, kDrainTimeoutMs);
    observer_->Unregister(entry->task->GetSlot());
  }
  for (QelMem *mem : table_) {
    if (!mem || mem == tmp_buffer_ || mem == local_buffer_) continue;
    Unmap(mem);
    FreeQelMem(device_, mem);
  }
  if (tmp_buffer_) FreeQelMem(device_, tmp_buffer_);
  if (local_buffer_) FreeQelMem(device_, local_buffer_);
  factory_.reset();
  output_shadows_.clear();
  input_shadows_.clear();
  segments_.clear();
  tasks_.clear();
  notifiers_.clear();
}

bool QelDnnImp::GetProperties(DnnNetworkProperties *properties) {
  if (!properties) return false;
  const DNNModelHeader &h = *header_;
  const uint32_t inputs = h.input_count < MBS_MAX_NETWORK_INPUTS ? h.input_count
                                                                 : MBS_MAX_NETWORK_INPUTS;
  const uint32_t outputs = h.output_count < MBS_MAX_NETWORK_OUTPUTS ? h.output_count
                                                                    : MBS_MAX_NETWORK_OUTPUTS;
  // A header tensor without a buffer record gets id 0: no table entry is 0.
  for (uint32_t n = 0; n < inputs; ++n)
    properties->inputs.push_back(std::make_shared<QelDnnBufAttrsImp>(
        h.inputs[n], n < input_indices_.size() ? input_indices_[n] : 0));
  for (uint32_t n = 0; n < outputs; ++n)
    properties->outputs.push_back(std::make_shared<QelDnnBufAttrsImp>(
        h.outputs[n], n < output_indices_.size() ? output_indices_[n] : 0));
  return true;
}

QelNotify *QelDnnImp::GetNotify(bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &n : notifiers_)
    if (n->RefCount() == 0 && n->Acquire()) return n.get();
  if (notifiers_.size() >= kMaxNotifiers) {
    error_.SetError(QelRet::LIMIT_EXCEEDED, "Max number of notifiers reached.", QEL_ERROR_HERE);
    return nullptr;
  }
  notifiers_.push_back(std::make_unique<QelNotifyImp>(this));
  notifiers_.back()->Acquire();
  return notifiers_.back().get();
}

void QelDnnImp::GetNetworkStatistics(std::vector<std::string> *lines) {
  if (!lines) return;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = sw_memory_;
  for (auto &entry : tasks_) {
    QelDnnTask &task = *entry->task;
    // A running worker writes its logger: its lines come with a later call.
    if (task.IsBusy()) continue;
    std::vector<QelPerfLogger::MeasurementData> records;
    task.GetLogger().GetMeasurements(&records);
    task.GetLogger().Reset();
    for (const auto &r : records)
      lines->push_back(QelStatisticsLine(r, QelStatsStyle::STREAM_INDENTED));
  }
  // Every task's executors, busy or not: their counts are atomic.
  for (auto &entry : tasks_)
    for (const auto &kv : entry->task->GetSwExecutors())
      if (kv.second) total += kv.second->GetMemUsage();
  lines->push_back("\nTotal SW memory used(bytes):" + std::to_string(static_cast<int64_t>(total)));
}

bool QelDnnImp::CancelExecute(QelNotify *notify) {
  auto *n = dynamic_cast<QelNotifyImp *>(notify);
  if (!n) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "No notifier provided!", QEL_ERROR_HERE);
    return false;
  }
  if (n->GetOwner() != this) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Notifier does not belong to this network!",
                    QEL_ERROR_HERE);
    return false;
  }
  // Claimed under the network mutex, where Execute binds notifiers: a claim
  // can then never outlive the search below into another execution.
  std::lock_guard<std::mutex> lock(mutex_);
  // The timeout path of WaitForCompletion owns this execution.
  if (!n->SetCancelling()) return false;
  TaskEntry *entry = FindTask(n);
  if (!entry) {
    // Nothing to cancel: the claim goes back, so a timeout can still act.
    n->ReleaseCancelling();
    n->GetStatus();  // a final status marks the notifier free
    return true;
  }
  // Decided by the task's hold, not by the status: after a failed segment the
  // status is final while the later segments still run.
  if (DnnCancelSegments(device_, static_cast<uint32_t>(entry->task->GetSlot())) !=
      DNN_STATUS_OK) {
    // The execution runs on; its timeout may still try to stop it.
    n->ReleaseCancelling();
    error_.SetError(QelRet::OPERATION_FAILED, "Failed cancelling execution!", QEL_ERROR_HERE);
    return false;
  }
  n->Cancel();
  entry->task->Wait();
  return true;
}

bool QelDnnImp::CancelHwSegments(QelNotify *notify) {
  if (!notify) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskEntry *entry = FindTask(notify);
  if (!entry) return false;
  DnnCancelSegments(device_, static_cast<uint32_t>(entry->task->GetSlot()));
  return true;
}

QelDnnImp::TaskEntry *QelDnnImp::FindFreeTask() {
  for (auto &entry : tasks_) {
    QelDnnTask &task = *entry->task;
    if (!task.IsBusy() && !task.GetNotifier()) {
      task.Wait();
      return entry.get();
    }
  }
  return nullptr;
}

QelDnnImp::TaskEntry *QelDnnImp::FindTask(QelNotify *notify) {
  if (!notify) return nullptr;
  for (auto &entry : tasks_)
    if (entry->task->GetNotifier() == notify) return entry.get();
  return nullptr;
}

bool QelDnnImp::DrainOwed(TaskEntry &entry, int32_t timeout_ms) {
  if (entry.owed == 0) return true;
  const int32_t slot = entry.task->GetSlot();
  DnnCancelSegments(device_, static_cast<uint32_t>(slot));
  while (entry.owed > 0) {
    QelErrorImp failure;
    const bool got = observer_->HandleResponse(
        slot,
        [&entry](void *) {
          --entry.owed;
          return true;
        },
        timeout_ms, &failure);
    if (got) continue;
    if (failure.GetCode() != QelRet::TIMEOUT) {
      // The response thread has ended: nothing will reach the slot any more.
      entry.owed = 0;
      return true;
    }
    QEL_LOG_WARNING("Warning: %u responses of slot %d not received.", entry.owed, slot);
    return false;
  }
  return true;
}

void QelDnnImp::WakeTaskWaiters() {
  {
    std::lock_guard<std::mutex> lock(freed_mutex_);
    ++freed_count_;
  }
  task_freed_.notify_all();
}

}  // namespace vorn
