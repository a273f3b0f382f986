/*
 * Runs a loaded network. Execute checks the request, claims a free task, fills a private copy of
 * the buffer table, submits the segments and starts the worker, then returns while the device may
 * still be busy. The worker walks the segments in submission order, takes their responses off the
 * task's slot, copies shadowed outputs back and posts the outcome to the notifier. Both sides use
 * the task's entry, whose count of owed responses says what must be drained before the slot serves
 * another execution. Failures before the worker starts go to the network's error record, those met
 * by the worker to the notifier.
 */
#include <cstring>
#include <optional>

#include "qel_dnn_imp.h"
#include "qel_log.h"
#include "qel_syscalls.h"

namespace vorn {

namespace {

const char kUapiFailure[] = "Fatal error from UAPI interface, for details check log with FATAL tag.";
const char kDriverFailure[] = "Fatal error from kernel driver, for details check kernel logs.";

// An empty list means offset 0 for each tensor. A non-empty list is indexed unchecked, so
// ValidateExecute must first have matched its length to the number of tensors.
uint32_t offset_of(const std::vector<uint32_t> &offsets, size_t n) {
  return offsets.empty() ? 0 : offsets[n];
}

uint32_t memory_size(QelMemory *memory) {
  QelMemory::MemProperties p;
  memory->GetProperties(&p);
  return p.size;
}

/* Copies size bytes from src + src_offset to dst + dst_offset through CPU
   locks; false when either side cannot be locked. */
bool copy_memory(QelMemory *src, uint32_t src_offset, QelMemory *dst, uint32_t dst_offset,
                 uint32_t size) {
  const auto *from = static_cast<const uint8_t *>(src->LockRead());
  if (!from) return false;
  auto *to = static_cast<uint8_t *>(dst->LockWrite());
  if (!to) {
    src->Unlock();
    return false;
  }
  // No bounds are checked here. On the application's side ValidateExecute has shown that offset +
  // size fits; on the shadow's side the offset is 0 and the shadow was allocated with the tensor's
  // size.
  std::memcpy(to + dst_offset, from + src_offset, size);
  dst->Unlock();
  src->Unlock();
  return true;
}

}  // namespace

bool QelDnnImp::Execute(const DnnExecuteParams &params, QelNotify *notify_in) {
  std::unique_lock<std::mutex> lock(mutex_);
  QelNotifyImp *notify = nullptr;
  if (!notify_in) {
    // Without a notifier the execution falls back to the one created last in the pool, so
    // GetNotify must have been called at least once.
    if (notifiers_.empty()) {
      error_.SetError(QelRet::INVALID_ARGUMENT, "No notifier provided!", QEL_ERROR_HERE);
      return false;
    }
    notify = notifiers_.back().get();
  } else {
    notify = dynamic_cast<QelNotifyImp *>(notify_in);
    if (!notify) {
      error_.SetError(QelRet::INVALID_ARGUMENT, "No notifier provided!", QEL_ERROR_HERE);
      return false;
    }
    // A timeout could not cancel an execution of a notifier of another pool.
    if (notify->GetOwner() != this) {
      error_.SetError(QelRet::INVALID_ARGUMENT, "Notifier does not belong to this network!",
                      QEL_ERROR_HERE);
      return false;
    }
  }
  if (!RebindNotifier(notify) || !ValidateExecute(params)) return false;

  TaskEntry *entry = nullptr;
  // Fixed once, before the loop: a waiter that wakes up and loses the task to another caller does
  // not start its wait limit anew.
  const auto deadline = std::chrono::steady_clock::now() + task_wait_limit_;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> freed(freed_mutex_);
      // Read before the search. A task freed between the search and the wait has then already
      // changed the count, so the wait returns at once instead of sleeping through that wake-up.
      seen = freed_count_;
    }
    entry = FindFreeTask();
    if (entry) break;
    // Tested after the search, so a task that became free just at the deadline is still used.
    if (std::chrono::steady_clock::now() >= deadline) {
      error_.SetError(QelRet::TIMEOUT, "Runtime lockup while waiting for the resources to be freed!",
                      QEL_ERROR_HERE);
      return false;
    }
    // The network mutex is given up for the wait, otherwise CancelExecute and GetNotify would
    // block for as long as no task is free. It also keeps freed_mutex_ a leaf: nothing else is
    // taken under it.
    lock.unlock();
    {
      std::unique_lock<std::mutex> freed(freed_mutex_);
      task_freed_.wait_until(freed, deadline, [&] { return freed_count_ != seen; });
    }
    lock.lock();
  }
  // Other executions ran while the mutex was released: one of them may hold
  // or have finished with this notifier by now.
  if (!RebindNotifier(notify)) return false;
  // An earlier drain may have timed out and left responses owed to this slot. They have to be gone
  // before new commands are submitted, or the new worker would receive answers to old ones.
  if (!DrainOwed(*entry, kDrainTimeoutMs)) {
    error_.SetError(QelRet::FATAL_ERROR, "Responses of an earlier execution are still outstanding!",
                    QEL_ERROR_HERE);
    return false;
  }

  QelDnnTask &task = *entry->task;
  NameSegments(*entry);
  // From here FindFreeTask passes over this task and FindTask can reach it from the notifier. The
  // network mutex has been held since the task was found, so no other Execute can have claimed it
  // in between.
  task.SetNotifier(notify);
  notify->ResetExecution();
  Execution &run = entry->run;
  // Copies the pointers, not the memory objects. The worker still uses them in CopyBackShadows and
  // ReleaseFences, so the application's buffers must live until the run has ended.
  run.params = params;
  run.notify = notify;
  // The record is reused, and its output fence may still be the number handed to the application
  // by the previous run. Without this reset, a set-up failing early would make AbandonExecution
  // close that descriptor.
  run.input_fence = -1;
  run.output_fence = -1;
  if (!SetupExecution(*entry, params, notify, &run) || !SubmitSegments(*entry, &run)) {
    AbandonExecution(*entry, &run);
    return false;
  }
  // Two pointers: the body fits in std::function itself, nothing allocated.
  task([this, entry] { Worker(*entry, entry->run); });
  // True means started, not finished: later failures reach the caller through the notifier alone.
  return true;
}

void QelDnnImp::NameSegments(TaskEntry &entry) {
  // The names are built once per task and kept, so later runs do no string work. A changed segment
  // count or task id rebuilds them.
  if (entry.names.size() == segments_.size() && entry.names_id == entry.task->GetId()) return;
  entry.names_id = entry.task->GetId();
  entry.names.assign(segments_.size(), SegmentNames{});
  const std::string prefix = "[" + std::to_string(entry.task->GetId()) + "] Hardware Segment ID:";
  for (size_t n = 0; n < segments_.size(); ++n) {
    if (segments_[n].segment.type != DNN_SEGMENT_HW) continue;
    // For task 0 and segment 3 the names become "[0] Hardware Segment ID:3 output wait time" and
    // "[0] Hardware Segment ID:3 total execution".
    const std::string name = prefix + std::to_string(segments_[n].segment.id);
    entry.names[n].wait = name + " output wait time";
    entry.names[n].total = name + " total execution";
  }
}

// Execute calls this twice, before and after the wait for a task, since the notifier's state can
// change while the network mutex is released. A pending notifier is taken as it is; one with
// another status must be acquired again.
bool QelDnnImp::RebindNotifier(QelNotifyImp *notify) {
  if (notify->RefCount() != 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Notifier already in use!", QEL_ERROR_HERE);
    return false;
  }
  if (notify->GetStatus() != QelNotify::NotifyStatus::PENDING && !notify->Acquire()) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Cannot re-use notifier: already in use!",
                    QEL_ERROR_HERE);
    return false;
  }
  return true;
}

bool QelDnnImp::ValidateExecute(const DnnExecuteParams &params) {
  const size_t ins = params.inputs.size(), outs = params.outputs.size();
  bool entries_ok = true;
  // A dynamic_cast of null gives null, so this refuses null entries as well as foreign memory
  // types. The static_casts in the set-up, in ReleaseFences and in the output sync code rely on
  // it.
  for (QelMemory *m : params.inputs) entries_ok = entries_ok && dynamic_cast<QelMemoryImp *>(m);
  for (QelMemory *m : params.outputs) entries_ok = entries_ok && dynamic_cast<QelMemoryImp *>(m);
  // Every entry must be a memory object of this library: the set-up needs
  // its device buffer.
  if (ins == 0 || ins != input_indices_.size() || outs == 0 || outs != output_indices_.size() ||
      !entries_ok) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Invalid input/output params!", QEL_ERROR_HERE);
    return false;
  }
  // Entry 0 of the table is the null placeholder made by the constructor, so valid indices run
  // from 1 to the table size minus 1. SetupExecution writes offsets at these indices unchecked.
  for (uint32_t index : input_indices_)
    if (index == 0 || index >= table_.size()) {
      error_.SetError(QelRet::INVALID_BUFFER, "Invalid input buffer index!", QEL_ERROR_HERE);
      return false;
    }
  for (uint32_t index : output_indices_)
    if (index == 0 || index >= table_.size()) {
      error_.SetError(QelRet::INVALID_BUFFER, "Invalid output buffer index!", QEL_ERROR_HERE);
      return false;
    }
  // The code below and the set-up index the header's tensor arrays with the caller's counts, so
  // the counts must agree before any size is read.
  if (ins != header_->input_count) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid number of input buffers!", QEL_ERROR_HERE);
    return false;
  }
  if (outs != header_->output_count) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid number of output buffers!", QEL_ERROR_HERE);
    return false;
  }
  if (!params.input_offsets.empty() && params.input_offsets.size() != ins) {
    error_.SetError(QelRet::INVALID_BUFFER,
                    "If buffer offsets used, they must match number of input buffers.",
                    QEL_ERROR_HERE);
    return false;
  }
  if (!params.output_offsets.empty() && params.output_offsets.size() != outs) {
    error_.SetError(QelRet::INVALID_BUFFER,
                    "If buffer offsets used, they must match number of output buffers.",
                    QEL_ERROR_HERE);
    return false;
  }
  for (size_t k = 1; k < outs; ++k) {
    // The sums are formed in 64 bits and the ranges are half-open. Two 100-byte tensors in one
    // memory object at offsets 0 and 100 may touch, because 100 < 0 + 100 is false; at offsets 0
    // and 99 both tests hold and the call is refused. Outputs in different memory objects are not
    // compared.
    const uint64_t ok_ = offset_of(params.output_offsets, k), sk = header_->outputs[k].size;
    for (size_t j = k; j-- > 0;) {
      const uint64_t oj = offset_of(params.output_offsets, j), sj = header_->outputs[j].size;
      if (params.outputs[j] == params.outputs[k] && ok_ < oj + sj && oj < ok_ + sk) {
        error_.SetError(QelRet::INVALID_ARGUMENT,
                        "Provided output buffers overlap! Buf1: idx=" + std::to_string(j) +
                            " offset=" + std::to_string(oj) + " size=" + std::to_string(sj) +
                            " vs Buf2: idx=" + std::to_string(k) + " offset=" +
                            std::to_string(ok_) + " size=" + std::to_string(sk),
                        QEL_ERROR_HERE);
        return false;
      }
    }
  }
  // The device and the shadow copies reach offset + size of each tensor:
  // it must lie inside the application's memory object.
  auto inside = [&](const char *what, QelMemory *m, size_t n, uint32_t offset, uint32_t size) {
    const uint32_t have = memory_size(m);
    // Widened before the addition: in 32 bits, offset 4294967295 plus size 2 would wrap to 1 and
    // pass.
    if (uint64_t{offset} + size <= have) return true;
    error_.SetError(QelRet::INVALID_BUFFER,
                    std::string(what) + " buffer too small for its tensor! idx=" +
                        std::to_string(n) + " offset=" + std::to_string(offset) +
                        " size=" + std::to_string(size) + " buffer size=" + std::to_string(have),
                    QEL_ERROR_HERE);
    return false;
  };
  for (size_t n = 0; n < ins; ++n)
    if (!inside("Input", params.inputs[n], n, offset_of(params.input_offsets, n),
                header_->inputs[n].size))
      return false;
  for (size_t n = 0; n < outs; ++n)
    if (!inside("Output", params.outputs[n], n, offset_of(params.output_offsets, n),
                header_->outputs[n].size))
      return false;
  return true;
}

// Makes the shadow at first use and keeps it for later executions, with the flags of the
// application buffer seen then. A failed allocation leaves the slot empty, so the next execution
// tries again. The shadows belong to the network and are shared by its tasks, which is why callers
// check the reference count before they use one.
QelMemoryImp *QelDnnImp::Shadow(std::unique_ptr<QelMemoryImp> *shadow, QelMemory *app,
                                uint32_t size, const char *name) {
  if (*shadow) return shadow->get();
  QelMemory::MemProperties p;
  app->GetProperties(&p);
  auto made = std::make_unique<QelMemoryImp>(device_);
  if (!made->Allocate(size, name, p.flags ? p.flags : QelMemoryImp::kDefaultFlags)) return nullptr;
  *shadow = std::move(made);
  return shadow->get();
}

bool QelDnnImp::SetupExecution(TaskEntry &entry, const DnnExecuteParams &params,
                               QelNotifyImp *notify, Execution *run) {
  QelDnnTask &task = *entry.task;
  task.TrimUnreadTimings();
  QelScopedMeasure setup(task.GetLogger(), "Setup buffers", 0);
  // Each run works on its own copy, so executions on other tasks do not see this one's inputs and
  // outputs in the table.
  run->table = table_;
  run->offsets.assign(table_.size(), 0);
  QelMem **table = run->table.data();

  if (!params.input_syncs.empty()) {
    const int fence = DnnMergeInputSyncs(device_, static_cast<uint32_t>(params.input_syncs.size()),
                                         params.input_syncs.data());
    if (fence < 0) {
      error_.SetError(QelRet::FATAL_ERROR, "Merging input sync files failed!", QEL_ERROR_HERE);
      return false;
    }
    // Stored as soon as it exists, so that AbandonExecution closes it if a later step of the
    // set-up fails.
    run->input_fence = fence;
  }

  for (size_t n = 0; n < params.inputs.size(); ++n) {
    auto *app = static_cast<QelMemoryImp *>(params.inputs[n]);
    const uint32_t offset = offset_of(params.input_offsets, n);
    const uint32_t index = input_indices_[n];
    const uint32_t size = header_->inputs[n].size;
    int result;
    if (DnnNeedsShadowInput(device_, offset)) {
      QelMemoryImp *shadow = Shadow(&input_shadows_[n], app, size, "SHDIN");
      if (!shadow) {
        error_.SetError(QelRet::MEMORY_ERROR, "Input shadow buffer allocation failed!",
                        QEL_ERROR_HERE);
        return false;
      }
      if (shadow->RefCount() != 0) {
        error_.SetError(QelRet::INVALID_ARGUMENT, "Shadow input buffer already in use!",
                        QEL_ERROR_HERE);
        return false;
      }
      task.AttachResource(shadow);
      // Exactly the tensor: the shadow may be larger than asked for.
      if (!copy_memory(app, offset, shadow, 0, size)) {
        error_.SetError(QelRet::INVALID_BUFFER, "Cannot read the input buffer to fill its shadow!",
                        QEL_ERROR_HERE);
        return false;
      }
      result = DnnSetupInputBuffer(device_, table, shadow->GetHandle(), index, run->input_fence);
    } else {
      result = DnnSetupInputBuffer(device_, table, app->GetHandle(), index, run->input_fence);
      // Set for the direct case only. A shadow holds the tensor from its first byte, so its entry
      // keeps the extra offset 0.
      run->offsets[index] = offset;
    }
    if (result != DNN_STATUS_OK) {
      error_.SetError(QelRet::FATAL_ERROR, kDriverFailure, QEL_ERROR_HERE);
      return false;
    }
  }

  run->output_offsets.assign(params.outputs.size(), 0);
  run->output_shadows.assign(params.outputs.size(), nullptr);
  for (size_t n = 0; n < params.outputs.size(); ++n) {
    auto *app = static_cast<QelMemoryImp *>(params.outputs[n]);
    task.AttachResource(app);
    const uint32_t offset = offset_of(params.output_offsets, n);
    const uint32_t index = output_indices_[n];
    const uint32_t size = header_->outputs[n].size;
    // Kept apart from run->offsets, which stays 0 for a shadowed output: CopyBackShadows needs to
    // know where in the application's buffer the tensor belongs.
    run->output_offsets[n] = offset;
    int result;
    if (DnnNeedsShadowOutput(device_, offset, size)) {
      QelMemoryImp *shadow = Shadow(&output_shadows_[n], app, size, "SHDOUT");
      if (!shadow) {
        error_.SetError(QelRet::MEMORY_ERROR, "Output shadow buffer allocation failed!",
                        QEL_ERROR_HERE);
        return false;
      }
      if (shadow->RefCount() != 0) {
        error_.SetError(QelRet::INVALID_ARGUMENT, "Shadow output buffer already in use!",
                        QEL_ERROR_HERE);
        return false;
      }
      task.AttachResource(shadow);
      // A non-null entry is what makes CopyBackShadows copy this output when the run ends.
      run->output_shadows[n] = shadow;
      result = DnnSetupOutputBuffer(device_, table, shadow->GetHandle(), index);
    } else {
      result = DnnSetupOutputBuffer(device_, table, app->GetHandle(), index);
      run->offsets[index] = offset;
    }
    if (result != DNN_STATUS_OK) {
      error_.SetError(QelRet::FATAL_ERROR, kDriverFailure, QEL_ERROR_HERE);
      return false;
    }
  }

  if (params.create_output_sync) {
    // The fence is created over the application's own buffers, even where a shadow stands in for
    // one of them in the table.
    std::vector<uint32_t> ids;
    for (QelMemory *m : params.outputs)
      ids.push_back(GetQelMemId(static_cast<QelMemoryImp *>(m)->GetHandle()));
    const int fence = DnnCreateOutputSync(device_, static_cast<uint32_t>(ids.size()), ids.data());
    if (fence < 0) {
      error_.SetError(QelRet::FATAL_ERROR, "Creating output sync file failed!", QEL_ERROR_HERE);
      return false;
    }
    run->output_fence = fence;
    notify->SetOutputSync(fence);
  }

  PutTaskBuffers(task, &run->table);
  return true;
}

// Submits in segment order and stops at the first failure. Segments accepted before it stay with
// the driver; entry.owed counts them, so AbandonExecution can drain their responses.
bool QelDnnImp::SubmitSegments(TaskEntry &entry, Execution *run) {
  QelDnnTask &task = *entry.task;
  QelScopedMeasure submit(task.GetLogger(), "Submit segments", 0);
  const uint32_t slot = static_cast<uint32_t>(task.GetSlot());
  // The placeholder at index 0 is not counted: a table of 6 entries gives 5 buffers.
  const uint32_t count = static_cast<uint32_t>(run->table.size() - 1);
  for (const SegmentEntry &s : segments_) {
    uint32_t cmd_id = 0;
    const int result = DnnSubmitSegment(device_, slot, header_->submit_word, run->table.data(),
                                        run->offsets.data(), count, s.onchip, &s.segment, &cmd_id);
    if (result == DNN_STATUS_UAPI_ERROR) {
      error_.SetError(QelRet::FATAL_ERROR, kUapiFailure, QEL_ERROR_HERE);
      return false;
    }
    if (result == DNN_STATUS_DRIVER_ERROR) {
      error_.SetError(QelRet::FATAL_ERROR, kDriverFailure, QEL_ERROR_HERE);
      return false;
    }
    // Segments that owe no response get an entry too. RunSegments takes one id off this queue per
    // segment, so a skipped entry would shift all later ones.
    task.AddSegmentCmdId(static_cast<int32_t>(cmd_id));
    if (result == DNN_STATUS_OK) ++entry.owed;
  }
  return true;
}

void QelDnnImp::AbandonExecution(TaskEntry &entry, Execution *run) {
  if (run->output_fence >= 0) {
    // Withdrawn from the notifier before it is closed, so the application is not given the number
    // of a closed descriptor.
    run->notify->SetOutputSync(-1);
    QelCloseFd(&run->output_fence);
  }
  QelCloseFd(&run->input_fence);
  // Segments already written would answer into the next execution.
  DrainOwed(entry, kDrainTimeoutMs);
  entry.task->DetachResources();
  // No worker was started, so its Done object cannot do this: callers waiting in Execute are told
  // here to search again.
  WakeTaskWaiters();
}

void QelDnnImp::Worker(TaskEntry &entry, Execution &run) {
  // Created first, so it ends the execution last, whichever way this ends.
  QelDnnTask::Done done(*entry.task, [this] { WakeTaskWaiters(); });
  if (RunSegments(entry, run)) {
    // Before the DONE status, so a caller that sees it finds the results in its own buffers rather
    // than in the shadows.
    CopyBackShadows(run);
    run.notify->Update(QelNotify::NotifyStatus::DONE);
  }
  // After a stop the device may still owe responses for later segments.
  DrainOwed(entry, kDrainTimeoutMs);
  // Reached however the walk ended. The output fence is left alone, as it now belongs to the
  // application.
  QelCloseFd(&run.input_fence);
}

// Keeps the queue of command ids in step with the segment list: its front is the id of the segment
// being handled. After a UAPI or driver error the walk goes on, because the later segments are
// already submitted and their responses still have to be taken.
bool QelDnnImp::RunSegments(TaskEntry &entry, Execution &run) {
  QelDnnTask &task = *entry.task;
  for (size_t n = 0; n < segments_.size(); ++n) {
    const SegmentEntry &s = segments_[n];
    int status = -1;
    if (s.segment.type == DNN_SEGMENT_SW) {
      // A software segment is expected to carry command id 0. Another value at the front means
      // that queue and segment list no longer match, and the walk cannot go on.
      if (task.PeekCurrSegmentCmdId() != 0) {
        run.notify->SetError(QelRet::INVALID_STATE, "SW segment expected in task segments queue",
                             QEL_ERROR_HERE);
        return false;
      }
      // No device response belongs to a software segment, so its status is asked for with a null
      // response and the expected id 0.
      status = DnnProcessSegmentStatus(nullptr, &s.segment, 0, nullptr);
      task.RemoveCurrSegmentCmdId();
    } else if (!WaitHardware(entry, run, s, entry.names[n], &status)) {
      return false;
    }
    switch (status) {
      case DNN_STATUS_OK:
        break;
      case DNN_STATUS_UAPI_ERROR:
        run.notify->SetError(QelRet::EXECUTION_ERROR, kUapiFailure, QEL_ERROR_HERE);
        break;
      case DNN_STATUS_DRIVER_ERROR:
        run.notify->SetError(QelRet::EXECUTION_ERROR, kDriverFailure, QEL_ERROR_HERE);
        break;
      case DNN_STATUS_CANCELLED:
        EndCancelled(entry, run);
        // EndCancelled has set the final status; returning false keeps the worker from copying
        // shadows back and reporting DONE.
        return false;
      case DNN_STATUS_SW_SEGMENT:
        if (!SoftwareSegmentStep(entry, run, s)) return false;
        break;
      default:
        run.notify->SetError(QelRet::INVALID_STATE, "Bad state while waiting for the response!",
                             QEL_ERROR_HERE);
        return false;
    }
  }
  return true;
}

bool QelDnnImp::WaitHardware(TaskEntry &entry, Execution &run, const SegmentEntry &s,
                             const SegmentNames &names, int *status) {
  QelDnnTask &task = *entry.task;
  QelPerfLogger &log = task.GetLogger();
  std::optional<QelScopedMeasure> wait;
  if (s.segment.type == DNN_SEGMENT_HW) wait.emplace(log, names.wait, 2);
  // What the handler reads and writes, behind one reference: the handler
  // then fits in std::function itself, nothing allocated per response.
  struct Awaited {
    TaskEntry &entry;
    const DNNModelSegment &segment;
    int *status;
    uint64_t hw_time;
    bool lost;
  } a{entry, s.segment, status, 0, false};
  QelErrorImp failure;
  const bool got = observer_->HandleResponse(
      task.GetSlot(),
      [&a](void *response) {
        QelDnnTask &t = *a.entry.task;
        // Each response received pays off one owed command, even one that answers another command.
        // The test keeps the unsigned count from wrapping below 0.
        if (a.entry.owed > 0) --a.entry.owed;
        const uint32_t expected = static_cast<uint32_t>(t.PeekCurrSegmentCmdId());
        *a.status = DnnProcessSegmentStatus(static_cast<const QelResponse *>(response),
                                            &a.segment, expected, &a.hw_time);
        // The front id stays in the queue here. With two responses owed, a first stray answer
        // leaves one and the wait goes on; a second leaves none, so the awaited one is given up as
        // lost.
        if (*a.status == DNN_STATUS_OTHER_CMD) {
          // Every response of the slot answers one of its commands: when
          // none is owed any more, the one awaited will never come.
          if (a.entry.owed > 0) return false;
          a.lost = true;
          return true;
        }
        // Moves the queue on, so the next segment is matched against its own id.
        t.RemoveCurrSegmentCmdId();
        return true;
      },
      0, &failure);
  const uint64_t hw_time = a.hw_time;
  const bool lost = a.lost;
  if (wait) {
    wait->End();
    log.MeasureSub(wait->Index(), static_cast<int64_t>(hw_time));
    // A cancelled or unanswered segment gets no total, which would otherwise mix with the times of
    // completed ones.
    if (got && *status != DNN_STATUS_CANCELLED)
      log.AppendExtMeasurement(names.total, static_cast<double>(hw_time), 2);
  }
  if (!got) {
    QelCopyError(*run.notify, failure);
    return false;
  }
  // No case in RunSegments matches -1, so a lost response ends the walk there with INVALID_STATE.
  if (lost) *status = -1;
  return true;
}

void QelDnnImp::EndCancelled(TaskEntry &entry, Execution &run) {
  // Released before the drain, which may wait up to 10 seconds for a response: users of these
  // buffers need not wait for that as well.
  ReleaseFences(run);
  // The rest of the slot's cancelled answers first: a caller that sees the
  // final status should find the execution all but over.
  DrainOwed(entry, kDrainTimeoutMs);
  run.notify->Update(QelNotify::NotifyStatus::CANCELLED);
}

void QelDnnImp::ReleaseFences(const Execution &run) {
  std::vector<uint32_t> ids;
  for (QelMemory *m : run.params.inputs)
    ids.push_back(GetQelMemId(static_cast<QelMemoryImp *>(m)->GetHandle()));
  for (QelMemory *m : run.params.outputs)
    ids.push_back(GetQelMemId(static_cast<QelMemoryImp *>(m)->GetHandle()));
  DnnReleaseSyncs(device_, static_cast<uint32_t>(ids.size()), ids.data());
}

void QelDnnImp::CopyBackShadows(Execution &run) {
  for (size_t n = 0; n < run.output_shadows.size(); ++n) {
    QelMemoryImp *shadow = run.output_shadows[n];
    // Null means the device wrote straight into the application's buffer. Otherwise a 1000-byte
    // tensor with offset 64 goes from shadow bytes 0 to 999 into application bytes 64 to 1063. A
    // failed copy is recorded and the remaining outputs are still copied.
    if (!shadow) continue;
    // Exactly the tensor, not the shadow's (possibly rounded-up) size.
    if (!copy_memory(shadow, 0, run.params.outputs[n], run.output_offsets[n],
                     header_->outputs[n].size))
      run.notify->SetError(QelRet::MEMORY_ERROR, "Copying output shadow buffer failed!",
                           QEL_ERROR_HERE);
  }
}

}  // namespace vorn
