#ifndef QEL_SPACETODEPTH_H
#define QEL_SPACETODEPTH_H

/* Space to depth: spatial blocks moved into channels. */

#include "qel_op_frame.h"

namespace vorn {

class QelSpaceToDepth : public QelBuiltinOperation {
 public:
  QelSpaceToDepth();
  ~QelSpaceToDepth() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

 private:
  /* The raw kernel of element type T on the locked buffers. */
  template <class T>
  bool MoveRaw(const QelOpRun &run, uint32_t block);
};

}  // namespace vorn

#endif
