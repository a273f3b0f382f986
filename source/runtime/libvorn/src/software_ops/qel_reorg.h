#ifndef QEL_REORG_H
#define QEL_REORG_H

/* Reorg: channel groups moved into s x s spatial blocks (forward), or back. */

#include "qel_op_frame.h"

namespace vorn {

class QelReorg : public QelBuiltinOperation {
 public:
  QelReorg();
  ~QelReorg() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* The kernel over w x h x c x b elements of src and dst. */
  template <class T>
  bool Reorg(T *src, uint32_t w, uint32_t h, uint32_t c, uint32_t b, uint32_t stride, bool forward,
             T *dst);
};

}  // namespace vorn

#endif
