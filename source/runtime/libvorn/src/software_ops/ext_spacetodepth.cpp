/*
 * Moves each a x a square of input pixels into a x a groups of output channels, one element or one
 * row at a time. Callers with tensor descriptions enter through the spacetodepth overloads, which
 * turn them into a geometry of element counts and row lengths and pass it to spacetodepth_rows.
 * That walk deals whole input rows out to output rows, and hands over to spacetodepth_plain when
 * the two buffers' extents overlap. Both walks take the geometry as given, so its sizes must fit
 * the buffers beforehand.
 */
#include "ext_spacetodepth.h"

#include <string.h>

#include "qel_safe_multiply.h"

namespace vorn_ext {

namespace {

// Saturating steps: an index that would pass 64 bits lies beyond any
// buffer.
using vorn::QelSatAdd;
using vorn::QelSatMul;

/* (rows - 1) x row + columns: one past the last value of rows rows. */
uint64_t Extent(uint64_t rows, uint64_t row, uint64_t columns) {
  // Without this return, rows - 1 would wrap for zero rows. With 3 rows of length 8 and 5 columns
  // the result is 2 x 8 + 5 = 21: padding after the last row is not counted.
  if (rows == 0 || columns == 0) return 0;
  return QelSatAdd(QelSatMul(rows - 1, row), columns);
}

/* d s[x] = in[a x + s] for x below n: one row dealt out to two or four, in
   blocks of a fixed size that compilers turn into vector shuffles. */
constexpr uint64_t kBlock = 8, kBlock4 = 4;

// n counts the elements of one output row, so 2n are read from in. For n = 11 the blocked loop
// moves 0 to 7 and the tail 8 to 10.
template <class T>
void Deinterleave2(T *__restrict d0, T *__restrict d1, const T *__restrict in, uint64_t n) {
  uint64_t x = 0;
  for (; x + kBlock <= n; x += kBlock)
    for (uint64_t j = 0; j < kBlock; ++j) {
      const uint64_t i = x + j;
      d0[i] = in[2 * i];
      d1[i] = in[2 * i + 1];
    }
  for (; x < n; ++x) {
    d0[x] = in[2 * x];
    d1[x] = in[2 * x + 1];
  }
}

template <class T>
void Deinterleave4(T *__restrict d0, T *__restrict d1, T *__restrict d2, T *__restrict d3,
                   const T *__restrict in, uint64_t n) {
  uint64_t x = 0;
  for (; x + kBlock4 <= n; x += kBlock4)
    for (uint64_t j = 0; j < kBlock4; ++j) {
      const uint64_t i = x + j;
      d0[i] = in[4 * i];
      d1[i] = in[4 * i + 1];
      d2[i] = in[4 * i + 2];
      d3[i] = in[4 * i + 3];
    }
  for (; x < n; ++x) {
    d0[x] = in[4 * x];
    d1[x] = in[4 * x + 1];
    d2[x] = in[4 * x + 2];
    d3[x] = in[4 * x + 3];
  }
}

}  // namespace

// Batches, channels and rows form one stack of B x C x H rows, because a plane is exactly H rows
// of R with no gap between planes.
uint64_t SpaceToDepthGeometry::InputExtent() const {
  return Extent(QelSatMul(QelSatMul(B, C), H), R, W);
}
uint64_t SpaceToDepthGeometry::OutputExtent() const {
  return Extent(QelSatMul(QelSatMul(B, C2), H2), R2, W2);
}

// The batch count comes from the input alone. Rows are dense here, so the row lengths equal the
// widths.
SpaceToDepthGeometry spacetodepth_float_geometry(const vorn::QelDnnBufAttrs &in_attrs,
                                                 const vorn::QelDnnBufAttrs &out_attrs,
                                                 uint32_t block) {
  SpaceToDepthGeometry g;
  g.B = in_attrs.batch();
  g.C = in_attrs.channels();
  g.H = in_attrs.height();
  g.W = in_attrs.width();
  g.R = g.W;
  g.C2 = out_attrs.channels();
  g.H2 = out_attrs.height();
  g.W2 = out_attrs.width();
  g.R2 = g.W2;
  g.a = block;
  return g;
}

SpaceToDepthGeometry spacetodepth_raw_geometry(const vorn::QelDnnBufAttrs &in_attrs,
                                               const vorn::QelDnnBufAttrs &out_attrs,
                                               uint32_t block, uint64_t element_bytes) {
  SpaceToDepthGeometry g = spacetodepth_float_geometry(in_attrs, out_attrs, block);
  // The stride is in bytes and the kernels step in elements: 64 bytes of int16_t make rows of 32.
  // The division drops a remainder, so strides must be multiples of element_bytes.
  g.R = in_attrs.f_stride() / element_bytes;
  g.R2 = out_attrs.f_stride() / element_bytes;
  return g;
}

template <class T>
void spacetodepth_plain(const SpaceToDepthGeometry &g, const T *in, T *out) {
  // A zero block has to leave here, before j % a and j / a divide by it.
  if (g.B == 0 || g.H == 0 || g.W == 0 || g.C == 0 || g.a == 0) return;
  const uint64_t a = g.a, in_plane = g.H * g.R, out_plane = g.H2 * g.R2;
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t j = 0; j < g.H; ++j)
      for (uint64_t k = 0; k < g.W; ++k) {
        // Both indexes are for channel 0; channel l lies l planes further on in either buffer.
        // With a = 2 and C = 3, row 3, column 4, channel 1 goes to channel (2 x 1 + 0) x 3 + 1 =
        // 7, row 1, column 2.
        const uint64_t to =
            ((b * g.C2 + (a * (j % a) + k % a) * g.C) * g.H2 + j / a) * g.R2 + k / a;
        const uint64_t from = b * g.C * in_plane + j * g.R + k;
        for (uint64_t l = 0; l < g.C; ++l) out[to + l * out_plane] = in[from + l * in_plane];
      }
}

template <class T>
void spacetodepth_rows(const SpaceToDepthGeometry &g, const T *in, T *out) {
  if (g.B == 0 || g.H == 0 || g.W == 0 || g.C == 0 || g.a == 0) return;
  // Buffers that share memory give results that depend on the order of the
  // moves: those take the element loop.
  const uintptr_t i0 = reinterpret_cast<uintptr_t>(in), o0 = reinterpret_cast<uintptr_t>(out);
  // Half-open byte ranges, so buffers that merely touch still take the row walk. The extents
  // include padding between rows, so sharing only that also counts as overlap. The memcpy and
  // __restrict pointers below rely on this test.
  if (i0 < o0 + g.OutputExtent() * sizeof(T) && o0 < i0 + g.InputExtent() * sizeof(T))
    return spacetodepth_plain(g, in, out);
  // Input rows j = a y + r in order, each dealt out to a output rows (one
  // per block column s) at a stride of a.
  const uint64_t a = g.a, W = g.W, H2 = g.H / a, W2 = g.W / a;
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t l = 0; l < g.C; ++l)
      for (uint64_t y = 0; y < H2; ++y)
        for (uint64_t r = 0; r < a; ++r) {
          const T *row = in + ((b * g.C + l) * g.H + a * y + r) * g.R;
          // Row y of output channel (a r + s) C + l.
          auto to = [&](uint64_t s) {
            // With a = 2, C = 3, l = 1 and r = 1, to(0) is in channel 7 and to(1) in channel 10.
            return out + ((b * g.C2 + (a * r + s) * g.C + l) * g.H2 + y) * g.R2;
          };
          if (a == 1) {
            // Copies W values, not the row length, so padding in the output rows stays untouched.
            memcpy(to(0), row, W * sizeof(T));
          } else if (a == 2) {
            Deinterleave2(to(0), to(1), row, W2);
          } else if (a == 4) {
            Deinterleave4(to(0), to(1), to(2), to(3), row, W2);
          } else {
            // Other block sizes pass over the row once per s: for a = 3, s = 1 takes columns 1, 4,
            // 7 and so on.
            for (uint64_t s = 0; s < a; ++s) {
              T *dst = to(s);
              for (uint64_t x = 0; x < W2; ++x) dst[x] = row[x * a + s];
            }
          }
        }
}

void spacetodepth(const vorn::QelDnnBufAttrs &in_attrs, const vorn::QelDnnBufAttrs &out_attrs,
                  const float *in, float *out, uint32_t block) {
  spacetodepth_rows(spacetodepth_float_geometry(in_attrs, out_attrs, block), in, out);
}

template <class T>
void spacetodepth(const vorn::QelDnnBufAttrs &in_attrs, const vorn::QelDnnBufAttrs &out_attrs,
                  const T *in, T *out, uint32_t block) {
  spacetodepth_rows(spacetodepth_raw_geometry(in_attrs, out_attrs, block, sizeof(T)), in, out);
}

// The template bodies are in this source file, so an element type used elsewhere needs its
// instantiation here to link.
template void spacetodepth<int32_t>(const vorn::QelDnnBufAttrs &, const vorn::QelDnnBufAttrs &,
                                    const int32_t *, int32_t *, uint32_t);
template void spacetodepth<int16_t>(const vorn::QelDnnBufAttrs &, const vorn::QelDnnBufAttrs &,
                                    const int16_t *, int16_t *, uint32_t);
template void spacetodepth<int8_t>(const vorn::QelDnnBufAttrs &, const vorn::QelDnnBufAttrs &,
                                   const int8_t *, int8_t *, uint32_t);
template void spacetodepth_rows<float>(const SpaceToDepthGeometry &, const float *, float *);
template void spacetodepth_rows<int32_t>(const SpaceToDepthGeometry &, const int32_t *, int32_t *);
template void spacetodepth_rows<int16_t>(const SpaceToDepthGeometry &, const int16_t *, int16_t *);
template void spacetodepth_rows<int8_t>(const SpaceToDepthGeometry &, const int8_t *, int8_t *);
template void spacetodepth_plain<float>(const SpaceToDepthGeometry &, const float *, float *);
template void spacetodepth_plain<int32_t>(const SpaceToDepthGeometry &, const int32_t *, int32_t *);
template void spacetodepth_plain<int16_t>(const SpaceToDepthGeometry &, const int16_t *, int16_t *);
template void spacetodepth_plain<int8_t>(const SpaceToDepthGeometry &, const int8_t *, int8_t *);

}  // namespace vorn_ext
