#ifndef QEL_L2NORM_H
#define QEL_L2NORM_H

/* L2 normalisation of a 4-D float tensor, per batch item or per channel, with a scale. */

#include <vector>

#include "qel_op_frame.h"

namespace vorn {

class QelL2Norm : public QelBuiltinOperation {
 public:
  QelL2Norm();
  ~QelL2Norm() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

  /* The kernel; counts are float elements. Reads the three fields below. */
  bool L2norm_v1(const QelDnnBufAttrs &attrs, float *in, uint32_t in_count, float *out,
                 uint32_t out_count);

  /* A group's sum of squares: fmaf(x, x, sum) value by value in order, and
     the fast path with the same bits. */
  static float SumSquares(const float *x, uint64_t count);
  static float SumSquaresFast(const float *x, uint64_t count);

  /* Decoded from the parameter words at each run. */
  bool across_spatial = true;  /* one norm per batch item, else one per channel */
  bool channel_shared = true;  /* one scale for all channels, else one per channel */
  std::vector<float> scale;
};

}  // namespace vorn

#endif
