#ifndef QEL_BROADCAST_H
#define QEL_BROADCAST_H

/* Broadcast of a tensor along C, H and W: every output element of batch
   item 0 takes the input element at its position with the index of each
   broadcast dimension replaced by 0. */

#include "qel_op_frame.h"

namespace vorn {

class QelBroadcast : public QelBuiltinOperation {
 public:
  QelBroadcast();
  ~QelBroadcast() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* On host floats; counts are float elements. */
  bool Broadcast_v1(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const float *in, uint32_t in_count, float *out, uint32_t out_count,
                    uint32_t along_c, uint32_t along_h, uint32_t along_w);
  /* On the stored layout, moving words of type T; sizes are bytes. */
  template <class T>
  bool Broadcast_v1(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                    const signed char *in, uint32_t in_bytes, signed char *out, uint32_t out_bytes,
                    uint32_t along_c, uint32_t along_h, uint32_t along_w);

 private:
  /* Where rows and planes of batch item 0 start, in bytes. */
  struct Geometry {
    uint64_t row = 0, plane = 0;
  };
  /* The shared walk: output planes and rows formed from the input, then
     repeated by block copies. */
  template <class T>
  static void Spread(const signed char *in, Geometry from, signed char *out, Geometry to,
                     const QelDnnBufAttrs &out_attrs, bool along_c, bool along_h, bool along_w);
  /* Whether the input's extents hold every index the walk reads; false
     (recorded) otherwise. */
  bool InputCovers(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs, bool along_c,
                   bool along_h, bool along_w);
};

}  // namespace vorn

#endif
