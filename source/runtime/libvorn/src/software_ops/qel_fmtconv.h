#ifndef QEL_FMTCONV_H
#define QEL_FMTCONV_H

/* Format conversion of a tensor inside a software segment: packed
   fixed-point or Q8A data to floats, float or Q8A data to a packed layout,
   packed Q8A to dense Q8A. Both tensors are locked raw. */

#include "qel_op_frame.h"

namespace vorn {

class QelFmtConv : public QelBuiltinOperation {
 public:
  QelFmtConv();
  ~QelFmtConv() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

 private:
  /* Picks the conversion by the two formats and runs it; false with the
     record set. */
  bool Convert(const QelOpTensor &in, const QelOpTensor &out);
  /* The packed directions, through a converter of this execution. */
  bool Pack(const QelOpTensor &in, const QelOpTensor &out);
  bool Unpack(const QelOpTensor &in, const QelOpTensor &out);
  /* The element kernels' values must lie within the input lock. */
  bool InputHolds(const QelOpTensor &in, uint64_t values, uint32_t value_bytes,
                  uint32_t out_count, const char *kernel);
};

/* Values of a description walked flat: the product of all its dimensions,
   1 when it has none; saturates at UINT64_MAX. */
uint64_t QelFlatCount(const QelDnnBufAttrs &attrs);

/* Element kernels: input value i becomes output float i, for i below both
   the input's flat count and out_count; the caller has checked that the
   input holds them. out points at out_count floats at any alignment. */
void copy_and_convert_q8a(const unsigned char *in, void *out, const QelDnnBufAttrs &attrs,
                          uint32_t out_count);
/* W: short for 16-bit words, signed char for 8-bit ones. */
template <class W>
void copy_and_convert_fixed(const void *in, void *out, const QelDnnBufAttrs &attrs,
                            uint32_t out_count);

}  // namespace vorn

#endif
