#ifndef QEL_SW_OPS_EXECUTOR_H
#define QEL_SW_OPS_EXECUTOR_H

/* One software segment of one execution task: its tensors and operations,
   built while the network loads and run in record order at each execution
   by the task's worker thread. Takes no locks; only the memory use is read
   from other threads (network statistics). */

#include <stdint.h>

#include <memory>
#include <vector>

#include "qel_error_imp.h"
#include "qel_mbs_parser.h"
#include "qel_perf_logger.h"
#include "qel_sw_ops_factory.h"
#include "qel_uapi.h"
#include "software_ops/qel_sw_operation.h"

namespace vorn {

class QelSwOpsExecutor {
 public:
  QelSwOpsExecutor() = default;
  ~QelSwOpsExecutor();
  QelSwOpsExecutor(const QelSwOpsExecutor &) = delete;
  QelSwOpsExecutor &operator=(const QelSwOpsExecutor &) = delete;

  /* buffers: the network's table with the task's own internal buffers and
     null entries for the network inputs and outputs. */
  bool Init(Qel *device, uint32_t version, std::shared_ptr<QelSwOpsFactory> factory,
            const std::vector<QelMem *> &buffers, const DNNModelSwOperationStream &stream,
            const DNNModelSegment &segment);
  /* buffers and offsets: the execution's table and extra byte offsets. */
  bool Execute(Qel *device, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, QelDnnLayerHandler *handler,
               QelPerfLogger *logger);
  uint32_t GetMemUsage();
  const QelError *GetLastError() const { return &error; }

  bool AddInputSegmentTensors(Qel *device, const DNNModelSegment &segment,
                              const std::vector<QelMem *> &buffers);
  bool AddOutputSegmentTensors(Qel *device, const DNNModelSegment &segment,
                               const std::vector<QelMem *> &buffers);
  bool AddSoftwareSegmentTensors(Qel *device, const std::vector<QelMem *> &buffers,
                                 const DNNModelSwOperationStream &stream);

  const std::vector<std::unique_ptr<QelSwOperation>> &GetOperations() const { return operations; }
  const QelSwTensorMap &GetTensors() const { return tensors; }

 private:
  bool AddTensors(Qel *device, const DNNModelSegmentBuffer *records, uint32_t count,
                  uint32_t access, const std::vector<QelMem *> &buffers);

  std::vector<std::unique_ptr<QelSwOperation>> operations;
  QelSwTensorMap tensors;
  QelErrorImp error;
};

}  // namespace vorn

#endif
