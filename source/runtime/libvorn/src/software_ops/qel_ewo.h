#ifndef QEL_EWO_H
#define QEL_EWO_H

/* Element-wise multiply, add, divide and power. */

#include "qel_op_frame.h"

namespace vorn {

class QelEWO : public QelBuiltinOperation {
 public:
  /* The first parameter word; any other value is refused. */
  enum Method : uint32_t { MUL = 0, ADD = 1, DIV = 6, POW = 7 };

  /* The dimensions a loop runs over, read once from a description. */
  struct Shape {
    uint32_t N = 0, C = 0, H = 0, W = 0;
    static Shape Of(const QelDnnBufAttrs &attrs);
    uint64_t Elements() const { return uint64_t{N} * C * H * W; }
  };

  QelEWO();
  ~QelEWO() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

  /* Element indexes of inputs 0 (low 32 bits) and 1 (high 32 bits) for the
     position (n, c, h, w) of shape: a broadcast input's flagged dimensions
     have size 1 and index 0. The kernels take the shape read once and the
     two input pointers, not a description (a virtual call per dimension per
     value) and a copied pointer list (an allocation per call). */
  uint64_t calculate_broadcast_indexes(const Shape &shape, uint32_t n, uint32_t c, uint32_t h,
                                       uint32_t w) const;
  /* The broadcasting product and quotient over shape. */
  bool Mul(const float *in0, const float *in1, float *out, const Shape &shape) const;
  bool Div(const float *in0, const float *in1, float *out, const Shape &shape) const;
  /* The fast path of a product where neither input repeats: Mul's bits,
     several values at a time. */
  static void MulLanes(const float *in0, const float *in1, float *out, uint64_t count);
  /* ADD's loop, and its fast path with the same bits. */
  static void Add(const float *in, float scalar, float *out, uint64_t count);
  static void AddLanes(const float *in, float scalar, float *out, uint64_t count);
  /* full scaled by one value per channel of shape (full's). */
  bool Mul_NCHW_x_NC11(const float *full, const float *per_channel, float *out,
                       const Shape &shape) const;

  /* Decoded from the parameter words at each run; a word the list does not
     reach leaves its field as it was. */
  uint32_t method = MUL;
  float scalar = 1.0f;
  bool bcast0 = false, bcast1 = false;
  bool bcast0_n = false, bcast0_c = false, bcast0_h = false, bcast0_w = false;
  bool bcast1_n = false, bcast1_c = false, bcast1_h = false, bcast1_w = false;

 private:
  bool DecodeParams();
  /* Elements of input k that a broadcasting loop over shape reads. */
  uint64_t BroadcastExtent(const Shape &shape, int k) const;
  /* Whether input k is read at the output's own position. */
  bool ReadsInPlace(int k) const;
  template <class Op>
  bool Broadcast(const float *in0, const float *in1, float *out, const Shape &shape, Op op) const;
  bool MulOrDiv(QelOpRun &run, bool divide);
  bool ScalarMethod(QelOpRun &run);
};

}  // namespace vorn

#endif
