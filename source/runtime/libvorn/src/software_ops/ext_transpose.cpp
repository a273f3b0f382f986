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
// Always inlined: a call would cost as much as the tile.
template <uint32_t S>
__attribute__((always_inline)) inline void Tile(const uint8_t *src, size_t sp, uint8_t *dst,
                                                size_t dp) {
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
  if (j == cols) return;
  if (cols < T) {
    for (; j < cols; ++j)
      for (int i = 0; i < R; ++i) Move<S>(dst + (size_t{j} * R + i) * S, src + i * sp + size_t{j} * S);
    return;
  }
  // The last T columns once more: the cells they share with the block
  // before get the same bytes again.
  Interleave<S, R>(src + size_t{cols - T} * S, sp, dst + size_t{cols - T} * R * S, T);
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
  if (i == rows) return;
  if (rows < T) {
    for (; i < rows; ++i)
      for (int j = 0; j < K; ++j) Move<S>(dst + j * dp + size_t{i} * S, src + (size_t{i} * K + j) * S);
    return;
  }
  Deinterleave<S, K>(src + size_t{rows - T} * K * S, dst + size_t{rows - T} * S, dp, T);
}

// Four-byte cells with one side of 16 cells in rows of one cache line
// each (a pixel of 16 channels against 16 planes): 16 lines at a time, so
// that each 64-byte line on the other side is filled by four stores in a
// row. Ragged ends: the lines left in fours, then the last four lines once
// more for the rest.
template <bool kFromLines>
void Lines16(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t lines) {
  auto quads = [&](uint32_t i, uint32_t end) {
#pragma GCC unroll 4
    for (uint32_t q = 0; q < 4; ++q)
#pragma GCC unroll 4
      for (uint32_t k = i; k < end; k += 4) {
        if (kFromLines)
          Tile<4>(src + k * sp + q * 16, sp, dst + q * 4 * dp + size_t{k} * 4, dp);
        else
          Tile<4>(src + q * 4 * sp + size_t{k} * 4, sp, dst + k * dp + q * 16, dp);
      }
  };
  uint32_t i = 0;
  for (; i + 16 <= lines; i += 16) quads(i, i + 16);
  const uint32_t fours = lines / 4 * 4;
  if (i < fours) quads(i, fours);
  if (fours < lines) quads(lines - 4, lines);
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

// Cells one at a time, destination row by destination row: matrices too
// small for a tile.
template <uint32_t S>
void Cells(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t i0, uint32_t i1,
           uint32_t j0, uint32_t j1) {
  if (i0 >= i1) return;
  for (uint32_t j = j0; j < j1; ++j)
    for (uint32_t i = i0; i < i1; ++i) Move<S>(dst + j * dp + size_t{i} * S, src + i * sp + size_t{j} * S);
}

// What the walks move at once: a square tile of T x T cells through
// registers for narrow cells, a single cell otherwise.
template <uint32_t S>
constexpr uint32_t Side() {
  return VORN_TRANSPOSE_SIMD && S < 16 ? 16 / S : 1;
}

template <uint32_t S>
__attribute__((always_inline)) inline void Block(const uint8_t *src, size_t sp, uint8_t *dst,
                                                 size_t dp) {
#if VORN_TRANSPOSE_SIMD
  if constexpr (S < 16) {
    Tile<S>(src, sp, dst, dp);
    return;
  }
#endif
  (void)sp, (void)dp;
  Move<S>(dst, src);
}

// The level-1 data cache the walks plan for: 64-byte lines in 64 sets, so
// that addresses a multiple of 4 KiB apart share a set of 8 ways.
constexpr size_t kLine = 64, kWay = 4096;

// Of n rows pitch bytes apart, how many start in the busiest set: their
// starts repeat every kWay / gcd(pitch, kWay) rows (kWay is a power of
// two), and spread over all sets when that is more rows than there are
// sets.
uint32_t RowsPerSet(size_t pitch, uint32_t n) {
  const int shift = pitch % kWay == 0 ? 12 : __builtin_ctzll(pitch);
  const size_t apart = kWay >> shift < kWay / kLine ? kWay >> shift : kWay / kLine;
  return static_cast<uint32_t>((n + apart - 1) / apart);
}

// How whole blocks are walked, the blocks of a step of step columns (one
// source line) always going column by column. Down, the source goes by
// bands of band rows, each band step by step: the blocks write their
// destination rows whole, in runs of band cells (256 bytes), while the
// band's source lines stay until the step ends. In strips, each strip of
// step columns goes down all rows in squares of one line each way, each
// line used whole within its square, the strip's destination rows filled
// front to back. A large power-of-two pitch puts rows in few sets, which
// hold only a few lines each: down is taken when the band's source lines
// fit their sets easily, or at all while the destination rows of a strip
// would crowd theirs; strips otherwise.
enum class Order { kDown, kStrips };

struct Walk {
  Order order;
  uint32_t band, step;
};

template <uint32_t S>
Walk Plan(size_t sp, size_t dp) {
  constexpr uint32_t T = Side<S>();
  constexpr uint32_t line = kLine / S > T ? kLine / S : T;
  constexpr uint32_t down = 4 * kLine / S > T ? 4 * kLine / S : T;
  // Of the 8 ways, at most half for the lines a walk keeps.
  const uint32_t source = RowsPerSet(sp, down);
  if (source <= 2 || (source <= 4 && RowsPerSet(dp, line) > 4))
    return Walk{Order::kDown, down, line};
  return Walk{Order::kStrips, line, line};
}

// rows x cols blocks from s to d, column by column. Pointers step from
// block to block: a tile costs only a few cycles.
template <uint32_t S>
inline void Down(const uint8_t *s0, size_t sp, uint8_t *d0, size_t dp, uint32_t rows,
                 uint32_t cols) {
  constexpr uint32_t T = Side<S>();
  for (uint32_t j = 0; j < cols; j += T, s0 += T * S, d0 += T * dp) {
    const uint8_t *s = s0;
    uint8_t *d = d0;
    for (uint32_t i = 0; i < rows; i += T, s += T * sp, d += T * S) Block<S>(s, sp, d, dp);
  }
}

// The walk over rows x cols cells, both multiples of the block side. A
// single row or column of blocks needs no plan: each block uses its lines
// whole.
template <uint32_t S>
void Blocks(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows, uint32_t cols) {
  constexpr uint32_t T = Side<S>();
  if (rows == T) {
    for (uint32_t j = 0; j < cols; j += T, src += T * S, dst += T * dp) Block<S>(src, sp, dst, dp);
    return;
  }
  if (cols == T) {
    for (uint32_t i = 0; i < rows; i += T, src += T * sp, dst += T * S) Block<S>(src, sp, dst, dp);
    return;
  }
  const Walk w = Plan<S>(sp, dp);
  auto at = [&](uint32_t i0, uint32_t j0) {
    Down<S>(src + i0 * sp + size_t{j0} * S, sp, dst + j0 * dp + size_t{i0} * S, dp,
            rows - i0 < w.band ? rows - i0 : w.band, cols - j0 < w.step ? cols - j0 : w.step);
  };
  if (w.order == Order::kStrips) {
    for (uint32_t j0 = 0; j0 < cols; j0 += w.step)
      for (uint32_t i0 = 0; i0 < rows; i0 += w.band) at(i0, j0);
    return;
  }
  for (uint32_t i0 = 0; i0 < rows; i0 += w.band)
    for (uint32_t j0 = 0; j0 < cols; j0 += w.step) at(i0, j0);
}

// Two, four or eight rows whose destination rows hold exactly their cells,
// or as many columns whose source rows do, for cells moved whole: each
// destination row is gathered, or each source row scattered, at once.
template <uint32_t S, int K>
void Gather(const uint8_t *src, size_t sp, uint8_t *dst, uint32_t cols) {
  for (uint32_t j = 0; j < cols; ++j, src += S, dst += K * S)
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) Move<S>(dst + i * S, src + i * sp);
}

template <uint32_t S, int K>
void Scatter(const uint8_t *src, uint8_t *dst, size_t dp, uint32_t rows) {
  for (uint32_t i = 0; i < rows; ++i, src += K * S, dst += S)
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) Move<S>(dst + j * dp, src + j * S);
}

template <uint32_t S>
bool Few(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows, uint32_t cols) {
  if (dp == size_t{rows} * S) {
    switch (rows) {
      case 2: Gather<S, 2>(src, sp, dst, cols); return true;
      case 4: Gather<S, 4>(src, sp, dst, cols); return true;
      case 8: Gather<S, 8>(src, sp, dst, cols); return true;
      default: break;
    }
  }
  if (sp == size_t{cols} * S) {
    switch (cols) {
      case 2: Scatter<S, 2>(src, dst, dp, rows); return true;
      case 4: Scatter<S, 4>(src, dst, dp, rows); return true;
      case 8: Scatter<S, 8>(src, dst, dp, rows); return true;
      default: break;
    }
  }
  return false;
}

template <uint32_t S>
void Transpose(const uint8_t *src, size_t sp, uint8_t *dst, size_t dp, uint32_t rows,
               uint32_t cols) {
  constexpr uint32_t T = Side<S>();
#if VORN_TRANSPOSE_SIMD
  if constexpr (S < 16)
    if (Short<S>(src, sp, dst, dp, rows, cols)) return;
  if constexpr (S == 4) {
    if (cols == 16 && sp == 64 && rows >= 16) return Lines16<true>(src, sp, dst, dp, rows);
    if (rows == 16 && dp == 64 && cols >= 16) return Lines16<false>(src, sp, dst, dp, cols);
  }
#endif
  if constexpr (T == 1)
    if (Few<S>(src, sp, dst, dp, rows, cols)) return;
  if (rows < T || cols < T) return Cells<S>(src, sp, dst, dp, 0, rows, 0, cols);
  const uint32_t tiled_rows = rows / T * T, tiled_cols = cols / T * T;
  Blocks<S>(src, sp, dst, dp, tiled_rows, tiled_cols);
  // Ragged edges: blocks shifted back onto the last T columns and rows;
  // the cells they share with the blocks before get the same bytes again.
  if (tiled_cols < cols)
    Blocks<S>(src + size_t{cols - T} * S, sp, dst + (cols - T) * dp, dp, tiled_rows, T);
  if (tiled_rows < rows) {
    const uint8_t *s = src + (rows - T) * sp;
    uint8_t *d = dst + size_t{rows - T} * S;
    Blocks<S>(s, sp, d, dp, T, tiled_cols);
    if (tiled_cols < cols) Block<S>(s + size_t{cols - T} * S, sp, d + (cols - T) * dp, dp);
  }
}

// Other cell widths: cell by cell, in blocks of a cache line of cells.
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
    case 1: return Transpose<1>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 2: return Transpose<2>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 4: return Transpose<4>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 8: return Transpose<8>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 16: return Transpose<16>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 32: return Transpose<32>(src, src_pitch, dst, dst_pitch, rows, cols);
    case 64: return Transpose<64>(src, src_pitch, dst, dst_pitch, rows, cols);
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
