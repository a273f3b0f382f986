#ifndef QEL_PAD_H
#define QEL_PAD_H

/* Pad of a 4-D tensor: the input copied into the interior of a larger
   output, whose border in N, C, H and W is filled by reflect, edge,
   symmetric or constant mode, or left as it was. Works on the packed layout
   itself (output plane_pack 1, NCHW order words) or on host floats. */

#include "qel_op_frame.h"

namespace vorn {

class QelPad : public QelBuiltinOperation {
 public:
  /* The pad amounts of the parameter words, before and after each axis. */
  struct Pads {
    uint32_t nb = 0, na = 0, cb = 0, ca = 0, hb = 0, ha = 0, wb = 0, wa = 0;
  };

  /* Where the kernels find and place elements, counted in elements of the
     word they move. Input (n, c, h, w) is element n x in_batch +
     (c / in_pack) x in_plane + h x in_row + w x in_pack + c % in_pack;
     output (n, c, h, w) is n x out_batch + c x out_plane + h x out_row + w.
     Execute builds it from the descriptions after checking that every
     element lies within the locks; out_bytes bounds whole-plane clears. */
  struct Geometry {
    uint64_t n = 0, c = 0, h = 0, w = 0;
    uint64_t in_pack = 1, in_row = 0, in_plane = 0, in_batch = 0;
    uint64_t out_n = 0, out_c = 0, out_h = 0, out_w = 0;
    uint64_t out_row = 0, out_plane = 0, out_batch = 0;
    uint64_t out_bytes = 0;
  };

  QelPad();
  ~QelPad() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

  /* The kernels, for T = float (host floats) and the stored words int16_t,
     int32_t and int8_t (raw access). Each fails only on a null pointer. */
  template <class T>
  bool CopyBuffer_v1(const Geometry &g, const Pads &p, const signed char *in, signed char *out);
  template <class T>
  bool Pad_reflectsymm_v1(const Geometry &g, const Pads &p, bool reflect, signed char *out);
  template <class T>
  bool Pad_edge_repli_v1(const Geometry &g, const Pads &p, signed char *out);
  template <class T>
  bool Pad_const_v1(const Geometry &g, T value, const Pads &p, signed char *out);

  /* The copy, then the mode's kernel (1 reflect, 2 edge, 3 symmetric, 4
     constant with value, any other: the copy alone). */
  template <class T>
  bool Kernels(const Geometry &g, uint32_t mode, T value, const Pads &p, const signed char *in,
               signed char *out);

  /* The word that raw access pads with in mode 4. */
  template <class T>
  static T RawConstant(uint32_t c, const QelDnnBufAttrsMemFormat &format);

 private:
  bool ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out, const Pads &p, bool raw);
  bool RawGeometry(const QelOpTensor &in, const QelOpTensor &out, uint32_t word, Geometry *g);
  bool FloatGeometry(const QelOpTensor &in, const QelOpTensor &out, Geometry *g);
};

}  // namespace vorn

#endif
