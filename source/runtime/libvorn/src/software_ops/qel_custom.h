#ifndef QEL_CUSTOM_H
#define QEL_CUSTOM_H

/* A custom layer: a version-15 operation computed by the library that the
   custom-layer configuration names for it. The network's factory has that
   library create the layer object in Init and destroy it with the operation;
   the object sees the tensors raw, as the device stores them. */

#include <memory>

#include "qel_sw_operation.h"

namespace vorn {

class QelDnnCustomLayer;
class QelSwOpsFactory;

class QelCustom : public QelSwOperation {
 public:
  explicit QelCustom(std::shared_ptr<QelSwOpsFactory> factory);
  ~QelCustom() override;

  bool Init(const char *op_name, const char *layer) override;
  bool Configure(const QelSwTensorMap &tensors) override;
  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

 private:
  /* Made and destroyed through the factory, never deleted here. */
  QelDnnCustomLayer *custom_layer = nullptr;
  std::shared_ptr<QelSwOpsFactory> factory;
};

}  // namespace vorn

#endif
