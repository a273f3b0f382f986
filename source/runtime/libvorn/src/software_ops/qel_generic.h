#ifndef QEL_GENERIC_H
#define QEL_GENERIC_H

/* A host layer: an operation the library does not compute. Its tensors, raw
   as the device stores them, and its parameters go to the application's
   handler given with the execution. */

#include "qel_sw_operation.h"

namespace vorn {

class QelGeneric : public QelSwOperation {
 public:
  QelGeneric() = default;
  ~QelGeneric() override = default;

  void SetAppHandler(QelDnnLayerHandler *handler) override { layer_handler = handler; }
  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

 private:
  /* The application's, replaced before every run. */
  QelDnnLayerHandler *layer_handler = nullptr;
};

}  // namespace vorn

#endif
