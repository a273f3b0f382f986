#ifndef QEL_ARGMAX_H
#define QEL_ARGMAX_H

/* Argmax with top-k along one axis, or over each batch item as a whole. */

#include "qel_op_frame.h"

namespace vorn {

class QelArgmax : public QelBuiltinOperation {
 public:
  QelArgmax();
  ~QelArgmax() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* The kernel; counts are float elements. It reads the four fields below. */
  bool Argmax_v1(const QelDnnBufAttrs &attrs, float *in, uint32_t in_count, float *out,
                 uint32_t out_count);

 private:
  uint32_t axis = 0;
  bool has_axis = true;
  uint32_t top_k = 1;
  bool out_max_val = false;
};

}  // namespace vorn

#endif
