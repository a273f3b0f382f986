#include "ext_transpose.h"

#include <string.h>

// Sixteen-byte tiles with SSE2 on x86-64 and NEON on AArch64; the scalar
// walk alone with VORN_CONV_NO_SIMD (to test it on any machine) and
// elsewhere. Cells are only moved, so both give the same bytes.
#if defined(VORN_CONV_NO_SIMD)
#define VORN_TRANSPOSE_SIMD 0
#elif defined(__SSE2__)
#include <emmintrin.h>
#define VORN_TRANSPOSE_SIMD 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define VORN_TRANSPOSE_SIMD 1
#else
#define VORN_TRANSPOSE_SIMD 0
#endif

namespace vorn_ext {
namespace {

template <uint32_t S>
inline void Move(uint8_t *d, const uint8_t *s) {
  memcpy(d, s, S);
}

#if VORN_TRANSPOSE_SIMD
#if defined(__SSE2__)
typedef __m128i V;
inline V Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void Store(uint8_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
template <uint32_t S>
V ZipLo(V a, V b);
template <uint32_t S>
V ZipHi(V a, V b);
template <>
inline V ZipLo<1>(V a, V b) { return _mm_unpacklo_epi8(a, b); }
template <>
inline V ZipHi<1>(V a, V b) { return _mm_unpackhi_epi8(a, b); }
template <>
inline V ZipLo<2>(V a, V b) { return _mm_unpacklo_epi16(a, b); }
template <>
inline V ZipHi<2>(V a, V b) { return _mm_unpackhi_epi16(a, b); }
template <>
inline V ZipLo<4>(V a, V b) { return _mm_unpacklo_epi32(a, b); }
template <>
inline V ZipHi<4>(V a, V b) { return _mm_unpackhi_epi32(a, b); }
template <>
inline V ZipLo<8>(V a, V b) { return _mm_unpacklo_epi64(a, b); }
template <>
inline V ZipHi<8>(V a, V b) { return _mm_unpackhi_epi64(a, b); }
#else
typedef uint8x16_t V;
inline V Load(const uint8_t *p) { return vld1q_u8(p); }
inline void Store(uint8_t *p, V v) { vst1q_u8(p, v); }
template <uint32_t S>
V ZipLo(V a, V b);
template <uint32_t S>
V ZipHi(V a, V b);
template <>
inline V ZipLo<1>(V a, V b) { return vzip1q_u8(a, b); }
template <>
inline V ZipHi<1>(V a, V b) { return vzip2q_u8(a, b); }
template <>
inline V ZipLo<2>(V a, V b) {
  return vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
template <>
inline V ZipHi<2>(V a, V b) {
  return vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
template <>
inline V ZipLo<4>(V a, V b) {
  return vreinterpretq_u8_u32(vzip1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
}
template <>
inline V ZipHi<4>(V a, V b) {
  return vreinterpretq_u8_u32(vzip2q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
}
template <>
inline V ZipLo<8>(V a, V b) {
  return vreinterpretq_u8_u64(vzip1q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
}
template <>
inline V ZipHi<8>(V a, V b) {
  return vreinterpretq_u8_u64(vzip2q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
}
#endif

// P vectors of 16 / S cells each, read as one matrix whose (vector, cell)
// index is a single bit string: interleaving vectors i and i + P/2 cell by
// cell rotates that string left by one place, so k rounds rotate it by k.
template <uint32_t S, int P>
inline void Rotate(V (&r)[P], int k) {
  V t[P];
#pragma GCC unroll 4
  for (int round = 0; round < k; ++round) {
#pragma GCC unroll 8
    for (int i = 0; i < P / 2; ++i) {
      t[2 * i] = ZipLo<S>(r[i], r[i + P / 2]);
      t[2 * i + 1] = ZipHi<S>(r[i], r[i + P / 2]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < P; ++i) r[i] = t[i];
  }
}

constexpr int Log2(uint32_t v) { return v <= 1 ? 0 : 1 + Log2(v / 2); }

// A square tile: T = 16 / S rows of T cells, turned by log2(T) rounds.
template <uint32_t S>
inline void Tile(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp) {
  constexpr int T = 16 / S;
  V r[T];
#pragma GCC unroll 16
  for (int i = 0; i < T; ++i) r[i] = Load(src + i * sp);
  Rotate<S, T>(r, Log2(T));
#pragma GCC unroll 16
  for (int i = 0; i < T; ++i) Store(dst + i * dp, r[i]);
}

// R source rows (R below T) into destination rows of exactly R cells, which
// then lie back to back: T columns at a time, log2(R) rounds.
template <uint32_t S, int R>
void Interleave(const uint8_t *src, size_t sp, uint8_t *dst, uint32_t cols) {
  constexpr uint32_t T = 16 / S;
  uint32_t j = 0;
  for (; j + T <= cols; j += T) {
    V r[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) r[i] = Load(src + i * sp + size_t{j} * S);
    Rotate<S, R>(r, Log2(R));
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) Store(dst + (size_t{j} * R + i * T) * S, r[i]);
  }
  for (; j < cols; ++j)
    for (int i = 0; i < R; ++i) Move<S>(dst + (size_t{j} * R + i) * S, src + i * sp + size_t{j} * S);
}

// The inverse: source rows of exactly K cells (K below T) back to back into
// K destination rows, T source rows at a time, log2(T) rounds.
template <uint32_t S, int K>
void Deinterleave(const uint8_t *src, uint8_t *dst, size_t dp, uint32_t rows) {
  constexpr uint32_t T = 16 / S;
  uint32_t i = 0;
  for (; i + T <= rows; i += T) {
    V r[K];
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) r[j] = Load(src + (size_t{i} * K + j * T) * S);
    Rotate<S, K>(r, Log2(T));
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) Store(dst + j * dp + size_t{i} * S, r[j]);
  }
  for (; i < rows; ++i)
    for (int j = 0; j < K; ++j) Move<S>(dst + j * dp + size_t{i} * S, src + (size_t{i} * K + j) * S);
}

// Matrices too short for a square tile whose short side is packed tight:
// true when one of the two kernels above took it.
template <uint32_t S>
bool Short(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows, uint32_t cols) {
  constexpr uint32_t T = 16 / S;
  if (rows < T && dp == size_t{rows} * S) {
    switch (rows) {
      case 2: Interleave<S, 2>(src, sp, dst, cols); return true;
      case 4: Interleave<S, 4>(src, sp, dst, cols); return true;
      case 8: Interleave<S, 8>(src, sp, dst, cols); return true;
      default: return false;
    }
  }
  if (cols < T && sp == size_t{cols} * S) {
    switch (cols) {
      case 2: Deinterleave<S, 2>(src, dst, dp, rows); return true;
      case 4: Deinterleave<S, 4>(src, dst, dp, rows); return true;
      case 8: Deinterleave<S, 8>(src, dst, dp, rows); return true;
      default: return false;
    }
  }
  return false;
}
#endif

// Cells one at a time, destination row by destination row: the edges the
// tiles leave, and the whole matrix without vector registers.
template <uint32_t S>
void Cells(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t i0, uint32_t i1,
           uint32_t j0, uint32_t j1) {
  if (i0 >= i1) return;
  for (uint32_t j = j0; j < j1; ++j)
    for (uint32_t i = i0; i < i1; ++i) Move<S>(dst + j * dp + size_t{i} * S, src + i * sp + size_t{j} * S);
}

// Blocks of 64 x 64 bytes: one cache line of each of the block's source
// rows and of each of its destination rows, every one of them used whole
// within the block. Inside, tile columns go top to bottom, so the
// destination lines open at any time are those of one tile column (few
// even when a large power-of-two pitch maps all rows to one cache set).
// Blocks go down the source rows first: a strip of destination rows fills
// front to back before the next strip starts.
template <uint32_t S>
void Narrow(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows, uint32_t cols) {
  constexpr uint32_t B = 64 / S;
#if VORN_TRANSPOSE_SIMD
  if (Short<S>(src, sp, dst, dp, rows, cols)) return;
  constexpr uint32_t T = 16 / S;
  const uint32_t tiled_rows = rows / T * T, tiled_cols = cols / T * T;
  // Pointers step from tile to tile: the loops must stay in registers, as a
  // tile costs only a few cycles.
  if (tiled_rows == T) {
    const uint8_t *s = src;
    uint8_t *d = dst;
    for (uint32_t j = 0; j < tiled_cols; j += T, s += T * S, d += T * dp) Tile<S>(s, sp, d, dp);
  } else {
    for (uint32_t j0 = 0; j0 < tiled_cols; j0 += B) {
      const uint32_t jn = tiled_cols - j0 < B ? tiled_cols - j0 : B;
      for (uint32_t i0 = 0; i0 < tiled_rows; i0 += B) {
        const uint32_t in = tiled_rows - i0 < B ? tiled_rows - i0 : B;
        const uint8_t *s0 = src + i0 * sp + size_t{j0} * S;
        uint8_t *d0 = dst + j0 * dp + size_t{i0} * S;
        for (uint32_t j = 0; j < jn; j += T, s0 += T * S, d0 += T * dp) {
          const uint8_t *s = s0;
          uint8_t *d = d0;
          for (uint32_t i = 0; i < in; i += T, s += T * sp, d += T * S) Tile<S>(s, sp, d, dp);
        }
      }
    }
  }
  Cells<S>(src, sp, dst, dp, 0, tiled_rows, tiled_cols, cols);
  Cells<S>(src, sp, dst, dp, tiled_rows, rows, 0, cols);
#else
  for (uint32_t j0 = 0; j0 < cols; j0 += B)
    for (uint32_t i0 = 0; i0 < rows; i0 += B)
      Cells<S>(src, sp, dst, dp, i0, rows - i0 < B ? rows : i0 + B, j0, cols - j0 < B ? cols : j0 + B);
#endif
}

// Cells of 16 bytes and more move whole, in blocks as above.
template <uint32_t S>
void Wide(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows, uint32_t cols) {
  constexpr uint32_t B = S >= 64 ? 1 : 64 / S;
  for (uint32_t j0 = 0; j0 < cols; j0 += B)
    for (uint32_t i0 = 0; i0 < rows; i0 += B)
      Cells<S>(src, sp, dst, dp, i0, rows - i0 < B ? rows : i0 + B, j0, cols - j0 < B ? cols : j0 + B);
}

void AnyWidth(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows,
              uint32_t cols, uint32_t cell) {
  const uint32_t B = cell >= 64 ? 1 : 64 / cell;
  for (uint32_t j0 = 0; j0 < cols; j0 += B)
    for (uint32_t i0 = 0; i0 < rows; i0 += B)
      for (uint32_t j = j0; j < cols && j < j0 + B; ++j)
        for (uint32_t i = i0; i < rows && i < i0 + B; ++i)
          memcpy(dst + j * dp + size_t{i} * cell, src + i * sp + size_t{j} * cell, cell);
}

}  // namespace

void TransposeCells(const uint8_t *src, size_t src_pitch, uint8_t *dst, size_t dst_pitch,
                    uint32_t rows, uint32_t cols, uint32_t cell) {
  if (rows == 0 || cols == 0 || cell == 0) return;
  switch (cell) {
    case 1: return Narrow<1>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 2: return Narrow<2>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 4: return Narrow<4>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 8: return Narrow<8>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 16: return Wide<16>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 32: return Wide<32>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 64: return Wide<64>(src, src_pitch, dst, dst_pitch, rows, cols);
    default: return AnyWidth(src, src_pitch, dst, dst_pitch, rows, cols, cell);
  }
}

void CopyCells(const uint8_t *src, size_t src_step, uint8_t *dst, size_t dst_step, uint32_t count,
               uint32_t cell) {
  switch (cell) {
    case 1: for (uint32_t j = 0; j < count; ++j) Move<1>(dst + j * dst_step, src + j * src_step); return;
    case 2: for (uint32_t j = 0; j < count; ++j) Move<2>(dst + j * dst_step, src + j * src_step); return;
    case 4: for (uint32_t j = 0; j < count; ++j) Move<4>(dst + j * dst_step, src + j * src_step); return;
    case 8: for (uint32_t j = 0; j < count; ++j) Move<8>(dst + j * dst_step, src + j * src_step); return;
    default: for (uint32_t j = 0; j < count; ++j) memcpy(dst + j * dst_step, src + j * src_step, cell); return;
  }
}

bool TransposeUsesSimd() { return VORN_TRANSPOSE_SIMD != 0; }

}  // namespace vorn_ext
