/*
 * Builds and runs the operations of one software segment. Init first turns the segment's input,
 * output and stream buffer records into tensors keyed by tensor id, then creates each operation,
 * feeds it its ids and parameters, and lets it configure itself against that tensor map. Execute
 * then runs the operations in the same order, passing each one the execution's buffers and offsets
 * along with the shared tensors. The first failure stops either phase, and its reason is kept in
 * the executor's error.
 */
#include "qel_sw_ops_executor.h"

#include <string.h>

#include <string>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_memory_imp.h"
#include "software_ops/qel_builtin_ops.h"
#include "software_ops/qel_custom.h"
#include "software_ops/qel_generic.h"

namespace vorn {

namespace {

// Counts come from the model records while the arrays have fixed sizes, so a larger count is cut
// to the array: bounded(9, 4) is 4.
uint32_t bounded(uint32_t count, uint32_t limit) { return count < limit ? count : limit; }

/* A record's NUL-terminated text, never read past its array. */
template <size_t N>
std::string text_of(const char (&field)[N]) {
  // strnlen returns N when there is no NUL, so a completely filled array yields all N characters.
  return std::string(field, strnlen(field, N));
}

}  // namespace

QelSwOpsExecutor::~QelSwOpsExecutor() {
  // Tensors first, then operations in order: a custom layer's destructor
  // calls into the factory and its library.
  tensors.clear();
  // Reset one by one because a vector promises no order when it destroys its elements.
  for (auto &op : operations) op.reset();
}

bool QelSwOpsExecutor::AddTensors(Qel *device, const DNNModelSegmentBuffer *records,
                                  uint32_t count, uint32_t access,
                                  const std::vector<QelMem *> &buffers) {
  for (uint32_t i = 0; i < count; ++i) {
    const DNNModelSegmentBuffer &r = records[i];
    auto attrs = std::make_unique<QelDnnBufAttrsImp>(r, r.buffer_index);
    std::unique_ptr<QelMemoryImp> view;
    // The loader refuses references past the table; a null entry is a
    // network input or output, found in the execution's table at each lock.
    if (r.buffer_index < buffers.size() && buffers[r.buffer_index])
      view = std::make_unique<QelMemoryImp>(device, buffers[r.buffer_index], r.offset, access,
                                            r.size);
    auto tensor = std::make_unique<QelSwTensor>();
    if (!tensor->Init(std::move(attrs), std::move(view), r.offset)) {
      error.CopyFrom(*tensor->GetLastError());
      return false;
    }
    // A repeated tensor id replaces the earlier entry. Init adds the stream's buffers last, so a
    // tensor listed both as segment input and in the stream ends up with the read and write view.
    tensors[r.tensor_id] = std::move(tensor);
  }
  return true;
}

bool QelSwOpsExecutor::AddInputSegmentTensors(Qel *device, const DNNModelSegment &segment,
                                              const std::vector<QelMem *> &buffers) {
  return AddTensors(device, segment.inputs, bounded(segment.input_count, MBS_MAX_SEGMENT_INPUTS),
                    QelMemory::CPU_READ, buffers);
}

bool QelSwOpsExecutor::AddOutputSegmentTensors(Qel *device, const DNNModelSegment &segment,
                                               const std::vector<QelMem *> &buffers) {
  return AddTensors(device, segment.outputs,
                    bounded(segment.output_count, MBS_MAX_SEGMENT_OUTPUTS), QelMemory::CPU_WRITE,
                    buffers);
}

bool QelSwOpsExecutor::AddSoftwareSegmentTensors(Qel *device,
                                                 const std::vector<QelMem *> &buffers,
                                                 const DNNModelSwOperationStream &stream) {
  return AddTensors(device, stream.buffers, bounded(stream.buffer_count, MBS_MAX_SW_BUFFERS),
                    QelMemory::CPU_READ | QelMemory::CPU_WRITE, buffers);
}

bool QelSwOpsExecutor::Init(Qel *device, uint32_t version,
                            std::shared_ptr<QelSwOpsFactory> factory,
                            const std::vector<QelMem *> &buffers,
                            const DNNModelSwOperationStream &stream,
                            const DNNModelSegment &segment) {
  if (!AddInputSegmentTensors(device, segment, buffers) ||
      !AddOutputSegmentTensors(device, segment, buffers) ||
      !AddSoftwareSegmentTensors(device, buffers, stream))
    return false;

  // Version 14 and below pick operations by type and carry parameter records; from 15 on the name
  // counts and parameters are one text.
  const bool by_name = version > 14;
  const uint32_t count = bounded(stream.op_count, MBS_MAX_SW_OPS);
  for (uint32_t i = 0; i < count; ++i) {
    const DNNModelSwOperation &record = stream.ops[i];
    const std::string op_name = text_of(record.name);
    const std::string layer_name = text_of(record.layer_name);

    std::unique_ptr<QelSwOperation> op;
    if (by_name) {
      // A configured custom operation takes precedence even over the built-in format conversion.
      // Without one, a named operation of another type falls through to QelGeneric.
      if (factory && factory->IsCustomOpAvailable(op_name))
        op = std::make_unique<QelCustom>(factory);
      else if (record.type == DNN_SW_OP_FMTCONV)
        op = QelCreateBuiltinOperation(record.type);
    } else {
      op = QelCreateBuiltinOperation(record.type);
    }
    if (!op) op = std::make_unique<QelGeneric>();
    operations.push_back(std::move(op));
    // Refers to the operation itself, not to its slot in the vector, so the reference does not
    // depend on the vector's storage.
    QelSwOperation &added = *operations.back();

    if (by_name && !added.Init(op_name.c_str(), layer_name.c_str())) {
      error.SetError(QelRet::SW_INIT_ERROR,
                     layer_name + ": error initialization failed, due to: " +
                         added.GetLastError()->GetName(),
                     QEL_ERROR_HERE);
      return false;
    }
    for (uint32_t k = 0; k < bounded(record.input_count, MBS_MAX_OP_INPUTS); ++k)
      added.AddInput(record.inputs[k]);
    for (uint32_t k = 0; k < bounded(record.output_count, MBS_MAX_OP_OUTPUTS); ++k)
      added.AddOutput(record.outputs[k]);
    if (!by_name) {
      for (uint32_t k = 0; k < bounded(record.param_count, MBS_MAX_OP_PARAMS); ++k)
        added.AddParam(record.params[k]);
    } else if (!added.AddParamsTxt(text_of(record.params_text).c_str())) {
      error.SetError(QelRet::SW_INIT_ERROR,
                     layer_name + ": error wrongly formatted parameters string.", QEL_ERROR_HERE);
      return false;
    }
    // Comes after the ids and parameters are added, and after the tensors of the whole segment are
    // in the map.
    if (!added.Configure(tensors)) {
      error.CopyFrom(*added.GetLastError());
      return false;
    }
  }
  return true;
}

bool QelSwOpsExecutor::Execute(Qel *device, const std::vector<QelMem *> &buffers,
                               const std::vector<uint32_t> &offsets, QelDnnLayerHandler *handler,
                               QelPerfLogger *logger) {
  for (auto &op : operations) {
    // Set anew at each run, since logger and handler are arguments of this execution and may
    // differ from those of the last.
    op->SetLogger(logger);
    op->SetAppHandler(handler);
    if (!op->Execute(device, buffers, offsets, tensors)) {
      error.CopyFrom(*op->GetLastError());
      // Later operations are not run, while the earlier ones have already done their work on the
      // buffers.
      return false;
    }
  }
  return true;
}

// Walks both containers without a lock, which relies on neither gaining nor losing entries once
// Init is done.
uint32_t QelSwOpsExecutor::GetMemUsage() {
  uint32_t total = 0;
  for (auto &t : tensors)
    if (t.second) total += t.second->GetMemUsage();
  for (auto &op : operations) total += op->GetMemUsage();
  return total;
}

}  // namespace vorn
