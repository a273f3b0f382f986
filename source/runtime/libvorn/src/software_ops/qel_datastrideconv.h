#ifndef QEL_DATASTRIDECONV_H
#define QEL_DATASTRIDECONV_H

/* Data-stride conversion: a tensor copied between two packed layouts. The
   copy itself, convertStride, is shared with Permute. */

#include <stdint.h>

#include <string>

#include "qel_op_frame.h"

namespace vorn {

class QelDataStrideConv : public QelBuiltinOperation {
 public:
  QelDataStrideConv();
  ~QelDataStrideConv() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;
};

}  // namespace vorn

/* Copies the 4-D tensor that src_attrs describes at src into the layout that
   dst_attrs describes at dst: one block when the layouts are the same, row
   by row when only the strides differ, cell by cell when the plane pack
   differs. Every byte of dst that receives no value (padding, lanes without
   a channel) becomes 0, except that a row copy carries the source row's
   padding as far as the destination row reaches. Refuses (recorded in
   error, messages beginning with name) formats of another bit depth or
   kind, shapes that differ, layouts it cannot address and layouts that lie
   beyond either size; nothing is written then. Measures "Data Stride Conv
   algorithm" on logger when the formats agree. */
bool convertStride(const signed char *src, uint32_t src_size, const vorn::QelDnnBufAttrs &src_attrs,
                   signed char *dst, uint32_t dst_size, const vorn::QelDnnBufAttrs &dst_attrs,
                   vorn::QelErrorImp &error, vorn::QelPerfLogger *logger, const std::string &name);

/* The re-interleaving copy of convertStride for elements of T (float: 4
   bytes, signed char: 1, short: 2), moved bit for bit: dst zeroed, then each
   channel's value placed in plane c / plane_pack, lane c mod plane_pack of
   the destination. Does nothing for layouts that convertStride refuses. */
template <class T>
void copy(const signed char *src, uint32_t src_size, const vorn::QelDnnBufAttrs &src_attrs,
          signed char *dst, uint32_t dst_size, const vorn::QelDnnBufAttrs &dst_attrs);

extern template void copy<float>(const signed char *, uint32_t, const vorn::QelDnnBufAttrs &,
                                 signed char *, uint32_t, const vorn::QelDnnBufAttrs &);
extern template void copy<signed char>(const signed char *, uint32_t, const vorn::QelDnnBufAttrs &,
                                       signed char *, uint32_t, const vorn::QelDnnBufAttrs &);
extern template void copy<short>(const signed char *, uint32_t, const vorn::QelDnnBufAttrs &,
                                 signed char *, uint32_t, const vorn::QelDnnBufAttrs &);

#endif
