#ifndef QEL_SPACETOBATCH_H
#define QEL_SPACETOBATCH_H

/* Space to batch: padded spatial blocks split across batch entries. */

#include "ext_batchspace.h"
#include "qel_op_frame.h"

namespace vorn {

class QelSpaceToBatch : public QelBuiltinOperation {
 public:
  QelSpaceToBatch();
  ~QelSpaceToBatch() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* The kernels: blocks bh x bw, pt rows added above and pl columns on the
     left. Host floats (counts in elements) are padded with 0.0; stored
     elements T (sizes in bytes) with FillWord(input exp, fill) kept to T's
     low bits. Both refuse buffers that the descriptions overrun. */
  bool spacetobatch(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const float *in, uint32_t in_count, float *out, uint32_t out_count, uint32_t bh,
                    uint32_t bw, uint32_t pt, uint32_t pl,
                    vorn_ext::BlockWalk walk = vorn_ext::BlockWalk::kRows);
  template <class T>
  bool spacetobatch(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const signed char *in, uint32_t in_bytes, signed char *out, uint32_t out_bytes,
                    uint32_t bh, uint32_t bw, uint32_t pt, uint32_t pl, uint32_t fill,
                    vorn_ext::BlockWalk walk = vorn_ext::BlockWalk::kRows);

  /* The stored fill value: fill x 2^((-exp) mod 32) (the power a signed
     32-bit 1 shifted left, so -2^31 for a shift of 31), truncated toward
     zero and saturated to 32 bits. */
  static int32_t FillWord(int32_t exp, uint32_t fill);

 private:
  /* Rules the output's shape must follow, checked in 64 bits. */
  bool ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out);
  template <class T>
  bool Kernel(const signed char *in, const vorn_ext::BlockTensor &from, signed char *out,
              const vorn_ext::BlockTensor &to, uint32_t bh, uint32_t bw, uint32_t pt, uint32_t pl,
              T fill, vorn_ext::BlockWalk walk);
};

}  // namespace vorn

#endif
