#ifndef QEL_BATCHTOSPACE_H
#define QEL_BATCHTOSPACE_H

/* Batch to space: batch groups gathered into spatial blocks, cropped. */

#include "ext_batchspace.h"
#include "qel_op_frame.h"

namespace vorn {

class QelBatchToSpace : public QelBuiltinOperation {
 public:
  QelBatchToSpace();
  ~QelBatchToSpace() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* The kernels: blocks bh x bw, ct rows cropped at the top and cl columns
     on the left. Host floats (counts in elements) or stored elements T
     (sizes in bytes). Both refuse buffers that the descriptions overrun and
     crops or blocks that would read outside the input. */
  bool batchtospace(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const float *in, uint32_t in_count, float *out, uint32_t out_count, uint32_t bh,
                    uint32_t bw, uint32_t ct, uint32_t cl,
                    vorn_ext::BlockWalk walk = vorn_ext::BlockWalk::kRows);
  template <class T>
  bool batchtospace(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const signed char *in, uint32_t in_bytes, signed char *out, uint32_t out_bytes,
                    uint32_t bh, uint32_t bw, uint32_t ct, uint32_t cl,
                    vorn_ext::BlockWalk walk = vorn_ext::BlockWalk::kRows);

 private:
  /* Rules the output's shape must follow, checked in 64 bits. */
  bool ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out);
  template <class T>
  bool Kernel(const signed char *in, const vorn_ext::BlockTensor &from, signed char *out,
              const vorn_ext::BlockTensor &to, uint32_t bh, uint32_t bw, uint32_t ct, uint32_t cl,
              vorn_ext::BlockWalk walk);
};

}  // namespace vorn

#endif
