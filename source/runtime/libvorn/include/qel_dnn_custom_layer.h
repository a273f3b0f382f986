#ifndef QEL_DNN_CUSTOM_LAYER_H
#define QEL_DNN_CUSTOM_LAYER_H

/* The interface a custom-layer library implements. The runtime loads the
   library named for an operation in the custom-layer configuration and calls
   its two C entry points:

     extern "C" vorn::QelDnnCustomLayer *create_object(const std::string &op_name);
     extern "C" void destroy_object(vorn::QelDnnCustomLayer *layer);

   create_object returns a new layer object for the operation name, or null
   when the library has no such operation; destroy_object destroys an object
   that create_object of the same library returned. */

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_dnn_buf_attrs.h"

namespace vorn {

class QelDnnCustomLayer {
 public:
  /* Called once while the network loads with the operation's key/value
     parameters and clones of its input and output tensor descriptions, in
     order. The clones are destroyed right after the call: copy what you keep.
     Return false to refuse the parameters or tensors. */
  virtual bool Configure(std::unordered_map<std::string, std::string> &params,
                         std::vector<std::unique_ptr<QelDnnBufAttrs>> &inputs,
                         std::vector<std::unique_ptr<QelDnnBufAttrs>> &outputs) = 0;

  /* Called at every execution with one pointer per input and per output
     tensor, in order, each at the tensor's bytes in the device's packed
     layout as its description gives it. The outputs must be written when this
     returns; the arrays and pointers are valid only during the call. The
     runtime does not look at the result. */
  virtual bool Execute(signed char **inputs, signed char **outputs) = 0;

  virtual ~QelDnnCustomLayer() = default;
};

/* The entry points' types, for a loader's dlsym results. */
typedef QelDnnCustomLayer *(*QelCustomLayerCreateFn)(const std::string &op_name);
typedef void (*QelCustomLayerDestroyFn)(QelDnnCustomLayer *layer);

}  // namespace vorn

#endif
