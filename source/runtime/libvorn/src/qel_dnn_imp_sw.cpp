/* Where software segments join a network: their operation streams while
   loading (one executor per task), general blobs, and the worker's step that
   runs a segment's operations. */

#include "qel_dnn_imp.h"
#include "qel_sw_ops_executor.h"

namespace vorn {

int32_t QelDnnImp::OnSwOpStream(const DNNModelSwOperationStream &stream) {
  if (segments_.empty()) {
    error_.SetError(QelRet::MODEL_ERROR, "MBS parse error.", QEL_ERROR_HERE);
    return -1;
  }
  const DNNModelSegment &segment = segments_.back().segment;
  if (!CheckReferences(stream.buffers, clamp_count(stream.buffer_count, MBS_MAX_SW_BUFFERS),
                       "Incorrect sw buffer, id: ", segment.id))
    return -1;
  // A second stream for the same segment id would silently replace the first
  // segment's executors.
  for (const auto &entry : tasks_) {
    if (entry->task->GetSwExecutor(static_cast<int32_t>(segment.id))) {
      error_.SetError(QelRet::MODEL_ERROR,
                      "Duplicate software segment id: " + std::to_string(segment.id),
                      QEL_ERROR_HERE);
      return -1;
    }
  }
  for (const auto &entry : tasks_) {
    QelDnnTask &task = *entry->task;
    // The task's own internal and software buffers, each at its index.
    std::vector<QelMem *> table = table_;
    PutTaskBuffers(task, &table);
    auto executor = std::make_shared<QelSwOpsExecutor>();
    if (!executor->Init(device_, header_->version, factory_, table, stream, segment)) {
      error_.CopyFrom(*executor->GetLastError());
      return -1;
    }
    task.RegisterSwExecutor(static_cast<int32_t>(segment.id), std::move(executor));
  }
  return 0;
}

bool QelDnnImp::SetupGeneralBlob(MBSParserInput *input) {
  if (!input) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Invalid pointer to parser input", QEL_ERROR_HERE);
    return false;
  }
  if (input->index == 0 || input->index >= table_.size()) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid buffer id", QEL_ERROR_HERE);
    return false;
  }
  QelMem *mem = table_[input->index];
  if (!mem) {
    error_.SetError(QelRet::MEMORY_ERROR, "Cannot map the buffer to user space", QEL_ERROR_HERE);
    return false;
  }
  if (!(GetQelMemFlags(mem) & QelMemory::CPU_ONLY)) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "General blob buffer isn't SW buffer",
                    QEL_ERROR_HERE);
    return false;
  }
  const uint64_t size = GetQelMemSize(mem);
  input->buf = GetHostMemPtr(mem);
  input->size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return true;
}

bool QelDnnImp::SoftwareSegmentStep(TaskEntry &entry, Execution &run, const SegmentEntry &s) {
  QelDnnTask &task = *entry.task;
  QelPerfLogger &log = task.GetLogger();
  const std::string prefix = "[" + std::to_string(task.GetId()) + "] ";
  const std::string id = std::to_string(s.segment.id);
  QelSwOpsExecutor *executor = task.GetSwExecutor(static_cast<int32_t>(s.segment.id));
  if (!executor) {
    run.notify->SetError(QelRet::SW_LAYER_ERROR, "Host layer error - no executor for Host Segment!",
                         QEL_ERROR_HERE);
  } else {
    if (DnnIsSegmentInput(device_, run.table.data(), static_cast<uint32_t>(run.table.size() - 1),
                          &s.segment)) {
      int waited;
      {
        QelScopedMeasure wait(log, prefix + "Software Segment ID:" + id + " input wait time", 2);
        waited = DnnWaitForInput(device_, run.input_fence, 60000, run.notify->GetCancelFd());
      }
      if (waited == DNN_STATUS_CANCELLED) {
        EndCancelled(entry, run);
        return false;
      }
      if (waited != DNN_STATUS_OK) {
        run.notify->SetError(QelRet::SW_LAYER_ERROR, "Failed waiting for inputs!", QEL_ERROR_HERE);
        return false;
      }
    }
    bool ran;
    {
      QelScopedMeasure total(log, prefix + "Software Segment ID:" + id + " total execution", 2);
      ran = executor->Execute(device_, run.table, run.offsets, run.params.layer_handler, &log);
    }
    // The execution goes on: later segments still run and outputs get ready.
    if (!ran) QelCopyError(*run.notify, *executor->GetLastError());
  }
  bool refused = false;
  {
    QelScopedMeasure ready(log, prefix + "Software segment ID:" + id + " output ready time", 2);
    const uint32_t outputs = clamp_count(s.segment.output_count, MBS_MAX_SEGMENT_OUTPUTS);
    for (uint32_t i = 0; i < outputs; ++i) {
      const uint32_t index = s.segment.outputs[i].buffer_index;
      if (index < run.table.size() && run.table[index] &&
          DnnNotifyBufferReady(device_, run.table[index]) != DNN_STATUS_OK)
        refused = true;
    }
  }
  if (refused) {
    // The hardware segments that read these buffers would wait for them for
    // ever: the device answers them as cancelled, and the walk ends there.
    run.notify->SetError(QelRet::EXECUTION_ERROR,
                         "Fatal error from kernel driver, for details check kernel logs.",
                         QEL_ERROR_HERE);
    DnnCancelSegments(device_, static_cast<uint32_t>(task.GetSlot()));
  }
  return true;
}

}  // namespace vorn
