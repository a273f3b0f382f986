#ifndef QEL_MATMUL_H
#define QEL_MATMUL_H

/* Matrix multiply, batch by batch. A tensor of batch b is read as a C x (H x W)
   matrix whose row r is channel r. Every output is a sum of single-precision
   products added into a double from 0 in increasing index order, narrowed
   once when stored. */

#include "qel_op_frame.h"

namespace vorn {

class QelMatMul : public QelBuiltinOperation {
 public:
  QelMatMul();
  ~QelMatMul() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;
};

/* Each batch's matrix times its own transpose: C x C outputs per batch item,
   each pair (j, k) summed once and stored at (j, k) and (k, j). Sizes are not
   checked. */
template <class T>
void AAT(T *out, const T *in, const QelDnnBufAttrs &in_attrs);

/* Left (C1 x K, K = H1 x W1) times right (rows of N = H2 x W2 columns, C2 of
   them per batch item), for the left's batch count. Several outputs are
   summed side by side, each still in increasing index order, so the result
   equals ABPlain bit for bit. Sizes are not checked. */
template <class T>
void AB(T *out, const T *left, const QelDnnBufAttrs &left_attrs, const T *right,
        const QelDnnBufAttrs &right_attrs);

/* AB one output at a time in the defined order: what AB must equal. */
template <class T>
void ABPlain(T *out, const T *left, const QelDnnBufAttrs &left_attrs, const T *right,
             const QelDnnBufAttrs &right_attrs);

}  // namespace vorn

#endif
