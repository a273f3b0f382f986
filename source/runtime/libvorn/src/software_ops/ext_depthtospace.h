#ifndef EXT_DEPTHTOSPACE_H
#define EXT_DEPTHTOSPACE_H

/* The depth-to-space rearrangement, shared by operations: an input of C
   channels and H x W becomes C' = C / (a x a) channels of (a x H) x (a x W);
   output channel l at row j, column k comes from input channel
   (a x (j mod a) + (k mod a)) x C' + l at row j / a, column k / a. Tensors
   are addressed densely in elements of T, which are moved and never looked
   at. Input channels from a x a x C' on are not read. */

#include <stdint.h>

#include "qel_dnn_buf_attrs.h"

namespace vorn_ext {

/* count and in_count are the elements of T that the output and the input
   hold. An element whose destination or source lies at or beyond them is
   skipped; the first skip of a call logs the warning "buffer overflow
   attempt". Indexes are 64-bit, and a block whose square exceeds C leaves
   no output channel, so nothing is written. The block is unsigned: it is a
   model word. When every element lies within both buffers the rows are
   moved whole, with the same result as depthtospace_plain. */
template <class T>
void depthtospace(T *out, const T *in, uint32_t block, const vorn::QelDnnBufAttrs &in_attrs,
                  uint64_t count, uint64_t in_count);

/* The same, element by element in output order: what depthtospace must
   equal. */
template <class T>
void depthtospace_plain(T *out, const T *in, uint32_t block, const vorn::QelDnnBufAttrs &in_attrs,
                        uint64_t count, uint64_t in_count);

}  // namespace vorn_ext

#endif
