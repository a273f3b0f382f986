#ifndef QEL_RESHAPE_H
#define QEL_RESHAPE_H

/* Reshape, with pixel shuffle: a factor of 1 copies the bytes into the new
   shape; a factor r turns groups of r x r channels into r x r pixel blocks. */

#include "qel_op_frame.h"

namespace vorn {

class QelReshape : public QelBuiltinOperation {
 public:
  QelReshape();
  ~QelReshape() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

 private:
  /* The copy or the shuffle on the locked tensors; false (recorded) when
     the shuffle would reach past a lock. */
  bool Reshape(const QelOpTensor &in, const QelOpTensor &out, uint32_t factor);
};

/* Channel c = k·r² + i·r + j of batch item n at (h, w) goes to channel
   n·(C / r²) + k, row h·r + i, column w·r + j of a dense output; B, C, H, W
   are attrs' named dimensions. The caller makes sure that r >= 1, r² divides
   C and both buffers hold B·C·H·W values. Values are moved bit for bit. */
template <class T>
void pixelshuffle(signed char *out, const signed char *in, uint32_t r,
                  const QelDnnBufAttrs &attrs) {
  const uint64_t B = attrs.batch(), C = attrs.channels(), H = attrs.height(), W = attrs.width();
  // Nothing to move; extents beside an empty one may be 2^30 and are not
  // walked.
  if (B == 0 || C == 0 || H == 0 || W == 0) return;
  const uint64_t rr = uint64_t{r} * r, Q = C / rr, rH = r * H, rW = r * W;
  uint64_t at = 0;
  for (uint64_t n = 0; n < B; ++n)
    for (uint64_t c = 0; c < C; ++c)
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t w = 0; w < W; ++w, ++at) {
          const uint64_t to = ((n * Q + c / rr) * rH + h * r + (c / r) % r) * rW + w * r + c % r;
          QelStore<T>(out + to * sizeof(T), QelLoad<T>(in + at * sizeof(T)));
        }
}

}  // namespace vorn

#endif
