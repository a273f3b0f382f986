/* The places where software segments join a network: their operation
   streams while loading, general blobs, and the worker's step for them. The
   executors that run a segment's operations plug in here. */

#include "qel_dnn_imp.h"

namespace vorn {

int32_t QelDnnImp::OnSwOpStream(const DNNModelSwOperationStream &stream) {
  if (segments_.empty()) {
    error_.SetError(QelRet::MODEL_ERROR, "MBS parse error.", QEL_ERROR_HERE);
    return -1;
  }
  const DNNModelSegment &segment = segments_.back().segment;
  const uint32_t count =
      stream.buffer_count < MBS_MAX_SW_BUFFERS ? stream.buffer_count : MBS_MAX_SW_BUFFERS;
  for (uint32_t i = 0; i < count; ++i) {
    const DNNModelSegmentBuffer &b = stream.buffers[i];
    if (!IsBufferCorrect(b.buffer_index, uint64_t{b.offset} + b.size)) {
      error_.SetError(QelRet::MODEL_ERROR,
                      "Incorrect sw buffer, id: " + std::to_string(b.buffer_index) +
                          " Segment: " + std::to_string(segment.id),
                      QEL_ERROR_HERE);
      return -1;
    }
  }
  // One executor per task is built here from the stream; without one the
  // segment fails at execution with the no-executor error.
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
  const std::string prefix = "[" + std::to_string(task.GetId()) + "] ";
  const std::string id = std::to_string(s.segment.id);
  if (!task.GetSwExecutor(static_cast<int32_t>(s.segment.id))) {
    run.notify->SetError(QelRet::SW_LAYER_ERROR, "Host layer error - no executor for Host Segment!",
                         QEL_ERROR_HERE);
  }
  // The executor's input wait and run go here.
  QelPerfLogger &log = task.GetLogger();
  const size_t m = log.MeasureStart(prefix + "Software segment ID:" + id + " output ready time", 2);
  const uint32_t outputs = s.segment.output_count < MBS_MAX_SEGMENT_OUTPUTS
                               ? s.segment.output_count
                               : MBS_MAX_SEGMENT_OUTPUTS;
  for (uint32_t i = 0; i < outputs; ++i) {
    const uint32_t index = s.segment.outputs[i].buffer_index;
    if (index < run.table.size() && run.table[index])
      DnnNotifyBufferReady(device_, run.table[index]);
  }
  log.MeasureEnd(m);
  return true;
}

}  // namespace vorn
