#ifndef QEL_SOFTMAX_H
#define QEL_SOFTMAX_H

/* Softmax of a 4-D float tensor along batch, channels, height or width. */

#include "qel_op_frame.h"

namespace vorn {

/* Lines that a tile walks together. */
constexpr uint32_t kSoftmaxTile = 64;

/* Softmax of `lines` lines whose starts follow one another (line j starts at
   x + j), each of `length` values `stride` apart: the plain per-line loop,
   and the tile that runs the same arithmetic over all lines at once (a
   faster walk of the same memory, bit-identical results). */
void SoftmaxLines(const float *x, float *y, uint64_t stride, uint64_t length, uint32_t lines);
void SoftmaxTile(const float *x, float *y, uint64_t stride, uint64_t length, uint32_t lines);

class QelSoftmax : public QelBuiltinOperation {
 public:
  QelSoftmax();
  ~QelSoftmax() override = default;

  /* The text form {"axis": n} of the one parameter word. */
  bool AddParamsTxt(const char *params_str) override;
  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

  /* The kernel; counts are float elements. */
  bool Softmax_v1(const QelDnnBufAttrs &attrs, uint32_t axis, float *in, uint32_t in_count,
                  float *out, uint32_t out_count);
};

}  // namespace vorn

#endif
