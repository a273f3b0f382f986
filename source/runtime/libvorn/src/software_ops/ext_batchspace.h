#ifndef EXT_BATCHSPACE_H
#define EXT_BATCHSPACE_H

/* What space to batch and batch to space share: where a tensor's elements
   lie for their kernels, and which walk a kernel takes. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qel_dnn_buf_attrs.h"
#include "qel_safe_multiply.h"
#include "qel_packed_layout.h"

// 32-bit words of 2 or 4 columns a block go through 16-byte registers with
// SSE2 on x86-64 and NEON on AArch64; word by word with VORN_CONV_NO_SIMD
// and elsewhere. Words are only moved, so both give the same bytes.
#if defined(VORN_CONV_NO_SIMD)
#define VORN_BLOCK_WORDS_SIMD 0
#elif defined(__SSE2__)
#include <emmintrin.h>
#define VORN_BLOCK_WORDS_SIMD 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define VORN_BLOCK_WORDS_SIMD 1
#else
#define VORN_BLOCK_WORDS_SIMD 0
#endif

namespace vorn_ext {

/* A tensor as the kernels see it: its named dimensions and the steps, in
   elements, from one row, channel plane and batch entry to the next. */
struct BlockTensor {
  uint64_t n = 0, c = 0, h = 0, w = 0;
  uint64_t row = 0, plane = 0, batch = 0;
};

/* Blocks of bh x bw and the rows and columns added (space to batch) or
   cropped (batch to space) above and on the left. */
struct Blocks {
  uint64_t bh, bw, top, left;
};

/* An output with no element: nothing to write, nothing to read. */
inline bool NoElements(const vorn::QelDnnBufAttrs &out) {
  return out.batch() == 0 || out.channels() == 0 || out.height() == 0 || out.width() == 0;
}

/* Host floats: dense NCHW. False when the lock holds fewer than the
   description's elements. */
inline bool DenseBlockTensor(const vorn::QelDnnBufAttrs &a, uint32_t count, BlockTensor *t) {
  BlockTensor d;
  d.n = a.batch(), d.c = a.channels(), d.h = a.height(), d.w = a.width();
  d.row = d.w, d.plane = d.h * d.w, d.batch = d.c * d.plane;
  // Two 32-bit factors fit 64 bits; the third and fourth may not.
  if (vorn::QelSatProduct({d.c, d.plane, d.n}) > count) return false;
  *t = d;
  return true;
}

/* The stored buffer of a plane_pack 1 tensor of element_bytes values. False
   unless its strides make a consistent layout, the layout read by position
   is the tensor its named dimensions give, and all of it lies within bytes.
   Channels advance by the plane stride (H rows of the row stride when it is
   0), as the packed layout stores them. */
inline bool RawBlockTensor(const vorn::QelDnnBufAttrs &a, uint32_t element_bytes, uint32_t bytes,
                           BlockTensor *t) {
  vorn::QelPackedLayout l;
  if (a.dims_size() != 4 || !l.Init(a) || l.plane_pack() != 1 || l.value_bytes() != element_bytes ||
      l.batch() != a.batch() || l.channels() != a.channels() || l.height() != a.height() ||
      l.width() != a.width() || l.extent_bytes() > bytes)
    return false;
  BlockTensor d;
  d.n = l.batch(), d.c = l.channels(), d.h = l.height(), d.w = l.width();
  d.row = l.row_stride() / element_bytes;
  d.plane = l.plane_stride() / element_bytes;
  d.batch = l.batch_bytes() / element_bytes;
  *t = d;
  return true;
}

/* Both tensors of a kernel call: host floats (element_bytes 0, sizes in
   elements) or stored values of element_bytes (sizes in bytes). 0 when both
   fit, else the side that its description overruns: 1 the input, 2 the
   output. */
inline int BlockTensors(const vorn::QelDnnBufAttrs &in_attrs, uint32_t in_size,
                        const vorn::QelDnnBufAttrs &out_attrs, uint32_t out_size,
                        uint32_t element_bytes, BlockTensor *from, BlockTensor *to) {
  auto one = [&](const vorn::QelDnnBufAttrs &a, uint32_t size, BlockTensor *t) {
    return element_bytes == 0 ? DenseBlockTensor(a, size, t)
                              : RawBlockTensor(a, element_bytes, size, t);
  };
  if (!one(in_attrs, in_size, from)) return 1;
  if (!one(out_attrs, out_size, to)) return 2;
  return 0;
}

#if VORN_BLOCK_WORDS_SIMD
namespace block_words {
#if defined(__SSE2__)
typedef __m128 V;
inline V Load(const signed char *p) { return _mm_loadu_ps(reinterpret_cast<const float *>(p)); }
inline void Store(signed char *p, V v) { _mm_storeu_ps(reinterpret_cast<float *>(p), v); }
/* Words 0, 2 of a then of b; words 1, 3 likewise. */
inline V Even(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline V Odd(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
/* Words 0, 1 of a and b alternating; words 2, 3 likewise. */
inline V Low(V a, V b) { return _mm_unpacklo_ps(a, b); }
inline V High(V a, V b) { return _mm_unpackhi_ps(a, b); }
#else
typedef uint32x4_t V;
inline V Load(const signed char *p) {
  return vreinterpretq_u32_u8(vld1q_u8(reinterpret_cast<const uint8_t *>(p)));
}
inline void Store(signed char *p, V v) {
  vst1q_u8(reinterpret_cast<uint8_t *>(p), vreinterpretq_u8_u32(v));
}
inline V Even(V a, V b) { return vuzp1q_u32(a, b); }
inline V Odd(V a, V b) { return vuzp2q_u32(a, b); }
inline V Low(V a, V b) { return vzip1q_u32(a, b); }
inline V High(V a, V b) { return vzip2q_u32(a, b); }
#endif
}  // namespace block_words
#endif

/* Blocks of K 32-bit words side by side in src, split so that word j of
   block k lands at word k of row dst[j]. Rows apart, not a pitch: a left
   pad off the block grid sends a block's words to rows that start at
   different columns. src and the rows must not overlap: a ragged end
   rewrites words already written. */
template <int K>
__attribute__((always_inline)) inline void SplitWords(const signed char *src,
                                                      signed char *const *dst, uint64_t blocks) {
  static_assert(K == 2 || K == 4, "2 or 4 columns a block");
  uint64_t k = 0;
#if VORN_BLOCK_WORDS_SIMD
  using namespace block_words;
  // Held apart from dst: a store through signed char could reach the
  // pointers themselves, which would then be reloaded after every store.
  signed char *const d0 = dst[0], *const d1 = dst[1];
  signed char *const d2 = dst[K - 2], *const d3 = dst[K - 1];
  auto four = [&](uint64_t at) {
    const signed char *s = src + at * K * 4;
    const uint64_t d = at * 4;
    if (K == 2) {
      const V a = Load(s), b = Load(s + 16);
      Store(d0 + d, Even(a, b));
      Store(d1 + d, Odd(a, b));
    } else {
      const V a = Load(s), b = Load(s + 16), c = Load(s + 32), e = Load(s + 48);
      const V t0 = Even(a, b), t1 = Odd(a, b), t2 = Even(c, e), t3 = Odd(c, e);
      Store(d0 + d, Even(t0, t2));
      Store(d1 + d, Even(t1, t3));
      Store(d2 + d, Odd(t0, t2));
      Store(d3 + d, Odd(t1, t3));
    }
  };
  for (; k + 4 <= blocks; k += 4) four(k);
  // The last four blocks once more, over some already written: the same
  // words again, and no word-by-word tail.
  if (k < blocks && blocks >= 4) return four(blocks - 4);
#endif
  for (; k < blocks; ++k)
    for (int j = 0; j < K; ++j) memcpy(dst[j] + k * 4, src + (k * K + j) * 4, 4);
}

/* The inverse: word k of K rows pitch bytes apart makes block k, the rows'
   words side by side in dst (not overlapping src). */
template <int K>
void MergeWords(const signed char *src, size_t pitch, signed char *dst, uint64_t blocks) {
  static_assert(K == 2 || K == 4, "2 or 4 columns a block");
  uint64_t k = 0;
#if VORN_BLOCK_WORDS_SIMD
  using namespace block_words;
  auto four = [&](uint64_t at) {
    const signed char *s = src + at * 4;
    signed char *d = dst + at * K * 4;
    if (K == 2) {
      const V a = Load(s), b = Load(s + pitch);
      Store(d, Low(a, b));
      Store(d + 16, High(a, b));
    } else {
      const V a = Load(s), b = Load(s + pitch), c = Load(s + 2 * pitch), e = Load(s + 3 * pitch);
      const V t0 = Low(a, c), t1 = High(a, c), t2 = Low(b, e), t3 = High(b, e);
      Store(d, Low(t0, t2));
      Store(d + 16, High(t0, t2));
      Store(d + 32, Low(t1, t3));
      Store(d + 48, High(t1, t3));
    }
  };
  for (; k + 4 <= blocks; k += 4) four(k);
  if (k < blocks && blocks >= 4) return four(blocks - 4);
#endif
  for (; k < blocks; ++k)
    for (int j = 0; j < K; ++j) memcpy(dst + (k * K + j) * 4, src + j * pitch + k * 4, 4);
}

/* Rows at a time, or the plain element loop that the row walk is tested
   against. */
enum class BlockWalk { kRows, kPlain };

}  // namespace vorn_ext

#endif
