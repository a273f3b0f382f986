#ifndef QEL_DNN_H
#define QEL_DNN_H

/* A compiled network loaded for one session's device: the descriptions of
   its input and output tensors, asynchronous execution with notifiers and
   sync-file fences, cancellation, the notifier pool and timing statistics. */

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error.h"
#include "qel_memory.h"
#include "qel_notify.h"

namespace vorn {

class QelDnnLayerHandler;

class QelDnn {
 public:
  /* What one execution works on; copied whole by Execute. The memory objects
     and the handler must stay valid until the execution has ended. */
  struct DnnExecuteParams {
    std::vector<QelMemory *> inputs;   /* one per network input, header order */
    std::vector<QelMemory *> outputs;  /* one per network output */
    QelDnnLayerHandler *layer_handler = nullptr;
    std::vector<uint32_t> input_offsets;  /* bytes; empty means all 0 */
    std::vector<uint32_t> output_offsets;
    bool create_output_sync = false;  /* an output fence for the notifier */
    std::vector<int32_t> input_syncs; /* sync files the inputs wait for */
  };

  struct DnnNetworkProperties {
    std::vector<std::shared_ptr<QelDnnBufAttrs>> inputs;
    std::vector<std::shared_ptr<QelDnnBufAttrs>> outputs;
  };

  /* Appends one description per network input and output. */
  virtual bool GetProperties(DnnNetworkProperties *properties) = 0;
  /* Starts one execution; true means it runs and will end with a status on
     the notifier (null: the most recently pooled one). False leaves the
     reason in GetLastError(). */
  virtual bool Execute(const DnnExecuteParams &params, QelNotify *notify) = 0;
  /* Cancels the execution that holds the notifier and waits for it to end. */
  virtual bool CancelExecute(QelNotify *notify) = 0;
  /* A free notifier of the network's pool (at most 256), owned by the
     network; null when all are in use. */
  virtual QelNotify *GetNotify(bool unused = false) = 0;
  virtual const QelError *GetLastError() const = 0;
  /* Appends the timing lines collected since the last call, then the
     software-memory line. */
  virtual void GetNetworkStatistics(std::vector<std::string> *lines) = 0;
  virtual ~QelDnn() = default;
};

}  // namespace vorn

#endif
