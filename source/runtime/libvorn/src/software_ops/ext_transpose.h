#ifndef EXT_TRANSPOSE_H
#define EXT_TRANSPOSE_H

/* The transpose that the layout operations share: a matrix of cells (runs
   of bytes moved whole) turned so that what were its rows become columns.
   Packed layouts and dense tensors meet this way wherever channels change
   from interleaved to planar or axes trade places: the cell is a whole
   channel group's values of one pixel, or one element. */

#include <stddef.h>
#include <stdint.h>

namespace vorn_ext {

/* dst[j * dst_pitch + i * cell ...] = src[i * src_pitch + j * cell ...], cell
   bytes each, for i < rows and j < cols; pitches in bytes. The cells of a
   source row are contiguous, and so are those of a destination row. Only
   those cells are read and written (some twice, with the same bytes, where
   a ragged edge is covered by a shifted tile). Cells of 1, 2, 4 and 8 bytes
   go through registers a tile of 16 bytes square at a time, wider ones as
   whole moves, in an order chosen from the two pitches so that the cache
   lines it keeps open fit their cache sets. */
void TransposeCells(const uint8_t *src, size_t src_pitch, uint8_t *dst, size_t dst_pitch,
                    uint32_t rows, uint32_t cols, uint32_t cell);

/* dst[j * dst_step ...] = src[j * src_step ...], cell bytes each, for
   j < count: the one-row case whose cells lie apart on both sides (a channel
   group's lanes that a partly filled group does not fill). */
void CopyCells(const uint8_t *src, size_t src_step, uint8_t *dst, size_t dst_step, uint32_t count,
               uint32_t cell);

/* Whether TransposeCells uses vector registers in this build (not with
   VORN_CONV_NO_SIMD, nor on targets without SSE2 or NEON). */
bool TransposeUsesSimd();

}  // namespace vorn_ext

#endif
