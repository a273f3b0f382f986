#ifndef QEL_DNN_LAYER_HANDLER_H
#define QEL_DNN_LAYER_HANDLER_H

/* The interface an application implements to compute host layers: software
   operations of a network that the runtime does not compute itself. Pass the
   handler with each execution (QelDnn::DnnExecuteParams::layer_handler); the
   runtime calls Execute once per host layer from the execution's worker
   thread, with no lock held, so with a queue depth above 1 one handler may be
   called from several threads at once, each call with its own parameters.
   The runtime never creates, copies or destroys a handler. */

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_dnn_buf_attrs.h"

namespace vorn {

class QelDnnLayerHandler {
 public:
  /* What one host layer receives; built for the call and destroyed right
     after it. */
  struct HostExecuteParams {
    /* One pointer per input tensor, in the operation's input order, at the
       tensor's bytes in the device's packed layout as input_attrs gives it
       (bit depth, plane packing, exponent, Q8A fields, strides). */
    std::vector<void *> inputs;
    std::vector<std::unique_ptr<QelDnnBufAttrs>> input_attrs;
    /* One writable pointer per output tensor, in output order, laid out as
       output_attrs gives it. */
    std::vector<void *> outputs;
    std::vector<std::unique_ptr<QelDnnBufAttrs>> output_attrs;
    /* The key/value parameters of a version-15 operation; empty for older
       models. */
    std::unordered_map<std::string, std::string> params;
    std::string op_name;
    std::string layer_name;
  };

  /* Computes the layer and writes its outputs; false fails the execution.
     The data pointers are valid only during the call. */
  virtual bool Execute(HostExecuteParams &params) = 0;

  virtual ~QelDnnLayerHandler() = default;
};

}  // namespace vorn

#endif
