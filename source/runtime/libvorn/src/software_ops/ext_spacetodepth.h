#ifndef EXT_SPACETODEPTH_H
#define EXT_SPACETODEPTH_H

/* The space-to-depth rearrangement, shared by operations: input position
   (row j, column k, channel l) goes to output channel
   (a x (j mod a) + (k mod a)) x C + l, row j / a, column k / a, the exact
   inverse of depth to space. Elements of T are moved and never looked at. */

#include <stdint.h>

#include "qel_dnn_buf_attrs.h"

namespace vorn_ext {

/* One call's extents in elements: the input's batch B, channels C, rows H,
   columns W and row length R; the output's channels C2, rows H2, columns W2
   and row length R2; the block a. A channel plane is H rows of R (H2 of R2
   in the output). */
struct SpaceToDepthGeometry {
  uint64_t B = 0, C = 0, H = 0, W = 0, R = 0;
  uint64_t C2 = 0, H2 = 0, W2 = 0, R2 = 0;
  uint64_t a = 0;

  /* Elements from each buffer's start to one past its last value
     (saturating; 0 when it holds none). */
  uint64_t InputExtent() const;
  uint64_t OutputExtent() const;
};

/* The kernels, under the contract of spacetodepth_rows. Host floats: rows
   of W and W2 elements. */
void spacetodepth(const vorn::QelDnnBufAttrs &in_attrs, const vorn::QelDnnBufAttrs &out_attrs,
                  const float *in, float *out, uint32_t block);

/* Packed buffers: rows of f_stride() / sizeof(T) elements of each tensor. */
template <class T>
void spacetodepth(const vorn::QelDnnBufAttrs &in_attrs, const vorn::QelDnnBufAttrs &out_attrs,
                  const T *in, T *out, uint32_t block);

/* The geometries the two above use. */
SpaceToDepthGeometry spacetodepth_float_geometry(const vorn::QelDnnBufAttrs &in_attrs,
                                                 const vorn::QelDnnBufAttrs &out_attrs,
                                                 uint32_t block);
SpaceToDepthGeometry spacetodepth_raw_geometry(const vorn::QelDnnBufAttrs &in_attrs,
                                               const vorn::QelDnnBufAttrs &out_attrs,
                                               uint32_t block, uint64_t element_bytes);

/* Nothing is checked: the caller keeps both extents within its buffers,
   H = a x H2 and W = a x W2. Whole rows at a time, with the same result as
   spacetodepth_plain. */
template <class T>
void spacetodepth_rows(const SpaceToDepthGeometry &g, const T *in, T *out);

/* Element by element in input order, channel innermost: what
   spacetodepth_rows must equal. */
template <class T>
void spacetodepth_plain(const SpaceToDepthGeometry &g, const T *in, T *out);

}  // namespace vorn_ext

#endif
