#ifndef QEL_DEPTHTOSPACE_H
#define QEL_DEPTHTOSPACE_H

/* Depth to space: blocks of channels moved into spatial positions. */

#include "qel_op_frame.h"

namespace vorn {

class QelDepthToSpace : public QelBuiltinOperation {
 public:
  QelDepthToSpace();
  ~QelDepthToSpace() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

 private:
  /* The kernel on the locked buffers as elements of T. */
  template <class T>
  bool Move(const QelOpRun &run, uint32_t block);
};

}  // namespace vorn

#endif
