#ifndef QEL_FORMAT_CONVERTER_SIMD_H
#define QEL_FORMAT_CONVERTER_SIMD_H

// Sixteen values at a time of the value rules, with SSE2 on x86-64 and NEON
// on AArch64 (VORN_CONV_SIMD is 0 elsewhere and the callers stay scalar).
// Each block gives exactly the bytes and counts of the scalar rules:
// - fixed-point packing clamps to one past the range before rounding (any
//   value beyond saturates the same way), rounds to nearest even, counts
//   against the range and lets the saturating narrow do the clamp;
// - its scale multiply is single precision, which equals the double-precision
//   product narrowed whenever the scale 2^(-exp) is a normal float (callers
//   only come here then);
// - NaN becomes 0 before anything else. In Q8A quantisation that equals the
//   rule's order because 0 lies inside both clamp ranges.

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(VORN_CONV_NO_SIMD)
// The portable fallback alone, to test it on any machine.
#define VORN_CONV_SIMD 0
#elif defined(__SSE2__)
#include <emmintrin.h>
#define VORN_CONV_SIMD 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define VORN_CONV_SIMD 1
#else
#define VORN_CONV_SIMD 0
#endif

namespace vorn {
namespace fmtconv {
namespace simd {

#if VORN_CONV_SIMD

#if defined(__SSE2__)

typedef __m128 F4;
typedef __m128i I4;

inline F4 LoadF(const unsigned char *p) { return _mm_loadu_ps(reinterpret_cast<const float *>(p)); }
inline void StoreF(unsigned char *p, F4 v) { _mm_storeu_ps(reinterpret_cast<float *>(p), v); }
inline I4 LoadI(const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void StoreI(unsigned char *p, I4 v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline F4 SplatF(float x) { return _mm_set1_ps(x); }
inline I4 SplatI(int32_t x) { return _mm_set1_epi32(x); }
inline I4 ZeroI() { return _mm_setzero_si128(); }
inline int32_t SumI(I4 v) {
  int32_t lanes[4];
  std::memcpy(lanes, &v, 16);
  return static_cast<int32_t>(static_cast<uint32_t>(lanes[0]) + static_cast<uint32_t>(lanes[1]) +
                              static_cast<uint32_t>(lanes[2]) + static_cast<uint32_t>(lanes[3]));
}

// Rounds scale * x to an integer clamped to [lo - 1, hi + 1], counting
// results above hi and below lo.
struct FixedConsts {
  F4 scale, lo1, hi1;
  I4 lo, hi;
};
inline I4 FixedRound(F4 x, const FixedConsts &k, I4 &over, I4 &under) {
  F4 f = _mm_mul_ps(x, k.scale);
  f = _mm_and_ps(f, _mm_cmpord_ps(f, f));
  f = _mm_min_ps(_mm_max_ps(f, k.lo1), k.hi1);
  // Rounds as the scalar rule does: in the current mode, nearest-even by
  // default.
  const I4 q = _mm_cvtps_epi32(f);
  over = _mm_sub_epi32(over, _mm_cmpgt_epi32(q, k.hi));
  under = _mm_sub_epi32(under, _mm_cmplt_epi32(q, k.lo));
  return q;
}

// Saturating narrows of 16 (8-bit) or 8 (16-bit) int32 values.
inline void StoreU8(unsigned char *d, I4 a, I4 b, I4 c, I4 e) {
  StoreI(d, _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
}
inline void StoreS8(unsigned char *d, I4 a, I4 b, I4 c, I4 e) {
  StoreI(d, _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
}
inline void StoreS16(unsigned char *d, I4 a, I4 b) { StoreI(d, _mm_packs_epi32(a, b)); }
inline void StoreU16(unsigned char *d, I4 a, I4 b) {
  const I4 bias = _mm_set1_epi32(32768);
  StoreI(d, _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)),
                          _mm_set1_epi16(static_cast<short>(0x8000))));
}

// Widening loads to int32.
inline void LoadU8(const unsigned char *s, I4 out[4]) {
  const I4 v = LoadI(s), z = _mm_setzero_si128();
  const I4 lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  out[0] = _mm_unpacklo_epi16(lo, z);
  out[1] = _mm_unpackhi_epi16(lo, z);
  out[2] = _mm_unpacklo_epi16(hi, z);
  out[3] = _mm_unpackhi_epi16(hi, z);
}
inline void LoadS8(const unsigned char *s, I4 out[4]) {
  const I4 v = LoadI(s);
  const I4 lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8), hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
  out[0] = _mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16);
  out[1] = _mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16);
  out[2] = _mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16);
  out[3] = _mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16);
}
inline void LoadU16(const unsigned char *s, I4 out[2]) {
  const I4 v = LoadI(s), z = _mm_setzero_si128();
  out[0] = _mm_unpacklo_epi16(v, z);
  out[1] = _mm_unpackhi_epi16(v, z);
}
inline void LoadS16(const unsigned char *s, I4 out[2]) {
  const I4 v = LoadI(s);
  out[0] = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
  out[1] = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}

inline F4 ToFloat(I4 v) { return _mm_cvtepi32_ps(v); }
inline F4 Mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
inline F4 Sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }

// Q8A quantisation of 4 floats to int32 in [lo, hi].
struct Q8AConsts {
  F4 scale, zero, lo, hi;
};
inline I4 Q8ARound(F4 x, const Q8AConsts &k) {
  F4 v = _mm_add_ps(_mm_div_ps(x, k.scale), k.zero);
  const F4 pos = _mm_cmpgt_ps(v, _mm_setzero_ps());
  const F4 half = _mm_or_ps(_mm_and_ps(pos, _mm_set1_ps(0.5f)), _mm_andnot_ps(pos, _mm_set1_ps(-0.5f)));
  v = _mm_add_ps(v, half);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, k.lo), k.hi);
  return _mm_cvttps_epi32(v);
}

// 4 x 4 transpose of floats.
inline void Transpose4(F4 &a, F4 &b, F4 &c, F4 &d) { _MM_TRANSPOSE4_PS(a, b, c, d); }

#else  // NEON

typedef float32x4_t F4;
typedef int32x4_t I4;

inline F4 LoadF(const unsigned char *p) { return vreinterpretq_f32_u8(vld1q_u8(p)); }
inline void StoreF(unsigned char *p, F4 v) { vst1q_u8(p, vreinterpretq_u8_f32(v)); }
inline F4 SplatF(float x) { return vdupq_n_f32(x); }
inline I4 SplatI(int32_t x) { return vdupq_n_s32(x); }
inline I4 ZeroI() { return vdupq_n_s32(0); }
inline int32_t SumI(I4 v) {
  return static_cast<int32_t>(vaddvq_u32(vreinterpretq_u32_s32(v)));
}

struct FixedConsts {
  F4 scale, lo1, hi1;
  I4 lo, hi;
};
inline I4 FixedRound(F4 x, const FixedConsts &k, I4 &over, I4 &under) {
  F4 f = vmulq_f32(x, k.scale);
  f = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(f), vceqq_f32(f, f)));
  f = vminq_f32(vmaxq_f32(f, k.lo1), k.hi1);
  const I4 q = vcvtnq_s32_f32(f);
  over = vsubq_s32(over, vreinterpretq_s32_u32(vcgtq_s32(q, k.hi)));
  under = vsubq_s32(under, vreinterpretq_s32_u32(vcltq_s32(q, k.lo)));
  return q;
}

inline void StoreU8(unsigned char *d, I4 a, I4 b, I4 c, I4 e) {
  const int16x8_t ab = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
  const int16x8_t ce = vcombine_s16(vqmovn_s32(c), vqmovn_s32(e));
  vst1q_u8(d, vcombine_u8(vqmovun_s16(ab), vqmovun_s16(ce)));
}
inline void StoreS8(unsigned char *d, I4 a, I4 b, I4 c, I4 e) {
  const int16x8_t ab = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
  const int16x8_t ce = vcombine_s16(vqmovn_s32(c), vqmovn_s32(e));
  vst1q_u8(d, vreinterpretq_u8_s8(vcombine_s8(vqmovn_s16(ab), vqmovn_s16(ce))));
}
inline void StoreS16(unsigned char *d, I4 a, I4 b) {
  vst1q_u8(d, vreinterpretq_u8_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))));
}
inline void StoreU16(unsigned char *d, I4 a, I4 b) {
  vst1q_u8(d, vreinterpretq_u8_u16(vcombine_u16(vqmovun_s32(a), vqmovun_s32(b))));
}

inline void LoadU8(const unsigned char *s, I4 out[4]) {
  const uint8x16_t v = vld1q_u8(s);
  const uint16x8_t lo = vmovl_u8(vget_low_u8(v)), hi = vmovl_u8(vget_high_u8(v));
  out[0] = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(lo)));
  out[1] = vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(lo)));
  out[2] = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(hi)));
  out[3] = vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(hi)));
}
inline void LoadS8(const unsigned char *s, I4 out[4]) {
  const int8x16_t v = vreinterpretq_s8_u8(vld1q_u8(s));
  const int16x8_t lo = vmovl_s8(vget_low_s8(v)), hi = vmovl_s8(vget_high_s8(v));
  out[0] = vmovl_s16(vget_low_s16(lo));
  out[1] = vmovl_s16(vget_high_s16(lo));
  out[2] = vmovl_s16(vget_low_s16(hi));
  out[3] = vmovl_s16(vget_high_s16(hi));
}
inline void LoadU16(const unsigned char *s, I4 out[2]) {
  const uint16x8_t v = vreinterpretq_u16_u8(vld1q_u8(s));
  out[0] = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(v)));
  out[1] = vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(v)));
}
inline void LoadS16(const unsigned char *s, I4 out[2]) {
  const int16x8_t v = vreinterpretq_s16_u8(vld1q_u8(s));
  out[0] = vmovl_s16(vget_low_s16(v));
  out[1] = vmovl_s16(vget_high_s16(v));
}

inline F4 ToFloat(I4 v) { return vcvtq_f32_s32(v); }
inline F4 Mul(F4 a, F4 b) { return vmulq_f32(a, b); }
inline F4 Sub(F4 a, F4 b) { return vsubq_f32(a, b); }

struct Q8AConsts {
  F4 scale, zero, lo, hi;
};
inline I4 Q8ARound(F4 x, const Q8AConsts &k) {
  F4 v = vaddq_f32(vdivq_f32(x, k.scale), k.zero);
  const uint32x4_t pos = vcgtq_f32(v, vdupq_n_f32(0.0f));
  v = vaddq_f32(v, vbslq_f32(pos, vdupq_n_f32(0.5f), vdupq_n_f32(-0.5f)));
  v = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(v), vceqq_f32(v, v)));
  v = vminq_f32(vmaxq_f32(v, k.lo), k.hi);
  return vcvtq_s32_f32(v);
}

inline void Transpose4(F4 &a, F4 &b, F4 &c, F4 &d) {
  const float32x4_t ab0 = vtrn1q_f32(a, b), ab1 = vtrn2q_f32(a, b);
  const float32x4_t cd0 = vtrn1q_f32(c, d), cd1 = vtrn2q_f32(c, d);
  a = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(ab0), vreinterpretq_f64_f32(cd0)));
  b = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(ab1), vreinterpretq_f64_f32(cd1)));
  c = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(ab0), vreinterpretq_f64_f32(cd0)));
  d = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(ab1), vreinterpretq_f64_f32(cd1)));
}

#endif

// ------------------------------------------------ blocks of 16 values

// Fixed-point packing of 16 floats into D (one of the four integer types).
template <typename D>
inline void PackFixed16(const unsigned char *s, unsigned char *d, const FixedConsts &k, I4 &over,
                        I4 &under) {
  const I4 a = FixedRound(LoadF(s), k, over, under);
  const I4 b = FixedRound(LoadF(s + 16), k, over, under);
  const I4 c = FixedRound(LoadF(s + 32), k, over, under);
  const I4 e = FixedRound(LoadF(s + 48), k, over, under);
  if (sizeof(D) == 1) {
    if (std::is_signed<D>::value)
      StoreS8(d, a, b, c, e);
    else
      StoreU8(d, a, b, c, e);
  } else if (std::is_signed<D>::value) {
    StoreS16(d, a, b);
    StoreS16(d + 16, c, e);
  } else {
    StoreU16(d, a, b);
    StoreU16(d + 16, c, e);
  }
}

inline void PackQ8A16(const unsigned char *s, unsigned char *d, const Q8AConsts &k, bool is_signed) {
  const I4 a = Q8ARound(LoadF(s), k), b = Q8ARound(LoadF(s + 16), k);
  const I4 c = Q8ARound(LoadF(s + 32), k), e = Q8ARound(LoadF(s + 48), k);
  if (is_signed)
    StoreS8(d, a, b, c, e);
  else
    StoreU8(d, a, b, c, e);
}

// 16 device values of D widened to int32.
template <typename D>
inline void Widen16(const unsigned char *s, I4 q[4]) {
  if (sizeof(D) == 1) {
    if (std::is_signed<D>::value)
      LoadS8(s, q);
    else
      LoadU8(s, q);
  } else if (std::is_signed<D>::value) {
    LoadS16(s, q);
    LoadS16(s + 16, q + 2);
  } else {
    LoadU16(s, q);
    LoadU16(s + 16, q + 2);
  }
}

// float(q) x factor.
template <typename D>
inline void UnpackFixed16(const unsigned char *s, unsigned char *d, F4 factor) {
  I4 q[4];
  Widen16<D>(s, q);
  for (int i = 0; i < 4; ++i) StoreF(d + 16 * i, Mul(ToFloat(q[i]), factor));
}

// scale x (float(q) - zero).
template <typename Q>
inline void UnpackQ8A16(const unsigned char *s, unsigned char *d, F4 scale, F4 zero) {
  I4 q[4];
  Widen16<Q>(s, q);
  for (int i = 0; i < 4; ++i) StoreF(d + 16 * i, Mul(scale, Sub(ToFloat(q[i]), zero)));
}

#endif  // VORN_CONV_SIMD

// The walks below take `vec`: false keeps them to their plain loops (the
// same bytes), so that one build runs and tests both.

// dst[j][i] = src[i][j] for i < rows, j < cols: 32-bit elements, strides in
// elements. Whole 4 x 4 blocks go through registers. The walk sweeps four
// source rows at a time, or four destination rows with dst_major, so that
// the side in memory (not in the scratch) is streamed through few rows.
inline void Transpose32(bool vec, const unsigned char *src, size_t src_stride, unsigned char *dst,
                        size_t dst_stride, uint32_t rows, uint32_t cols, bool dst_major = false) {
  static_cast<void>(dst_major);  // only the block order uses it
  auto one = [&](uint32_t i, uint32_t j) {
    std::memcpy(dst + (j * dst_stride + i) * 4, src + (i * src_stride + j) * 4, 4);
  };
  vec = vec && VORN_CONV_SIMD;
  const uint32_t rows4 = vec ? rows / 4 * 4 : 0;
  const uint32_t cols4 = vec ? cols / 4 * 4 : 0;
#if VORN_CONV_SIMD
  auto block = [&](uint32_t i, uint32_t j) {
    const unsigned char *s = src + (i * src_stride + j) * 4;
    F4 a = LoadF(s), b = LoadF(s + src_stride * 4), c = LoadF(s + src_stride * 8),
       d = LoadF(s + src_stride * 12);
    Transpose4(a, b, c, d);
    unsigned char *o = dst + (j * dst_stride + i) * 4;
    StoreF(o, a);
    StoreF(o + dst_stride * 4, b);
    StoreF(o + dst_stride * 8, c);
    StoreF(o + dst_stride * 12, d);
  };
  if (dst_major) {
    for (uint32_t j = 0; j < cols4; j += 4)
      for (uint32_t i = 0; i < rows4; i += 4) block(i, j);
  } else {
    for (uint32_t i = 0; i < rows4; i += 4)
      for (uint32_t j = 0; j < cols4; j += 4) block(i, j);
  }
#endif
  // The edges: columns past the last whole block, then rows past it.
  for (uint32_t i = 0; i < rows4; ++i)
    for (uint32_t j = cols4; j < cols; ++j) one(i, j);
  for (uint32_t i = rows4; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) one(i, j);
}

// Narrow tiles. Interleaving two rows lane by lane, applied to rows i and
// i + T/2 of a T x T tile, rotates each element's (row, column) bit string by
// one; log2(T) rounds of it transpose the tile: 16 x 16 bytes in four, 8 x 8
// halves in three.
#if VORN_CONV_SIMD
#if defined(__SSE2__)
typedef __m128i B16;
inline B16 Zip8Lo(B16 a, B16 b) { return _mm_unpacklo_epi8(a, b); }
inline B16 Zip8Hi(B16 a, B16 b) { return _mm_unpackhi_epi8(a, b); }
inline B16 Zip16Lo(B16 a, B16 b) { return _mm_unpacklo_epi16(a, b); }
inline B16 Zip16Hi(B16 a, B16 b) { return _mm_unpackhi_epi16(a, b); }
#else
typedef uint8x16_t B16;
inline B16 Zip8Lo(B16 a, B16 b) { return vzip1q_u8(a, b); }
inline B16 Zip8Hi(B16 a, B16 b) { return vzip2q_u8(a, b); }
inline B16 Zip16Lo(B16 a, B16 b) {
  return vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
inline B16 Zip16Hi(B16 a, B16 b) {
  return vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
#endif
inline B16 LoadB(const unsigned char *p) {
  B16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void StoreB(unsigned char *p, B16 v) { std::memcpy(p, &v, 16); }

// P vectors of S-byte elements, seen as a P x (16 / S) matrix whose (row,
// column) index is one bit string: each round rotates it left by one.
template <uint32_t S, int P>
inline void ZipRounds(B16 (&r)[P], int rounds) {
  B16 t[P];
#pragma GCC unroll 4
  for (int round = 0; round < rounds; ++round) {
#pragma GCC unroll 8
    for (int i = 0; i < P / 2; ++i) {
      t[2 * i] = S == 1 ? Zip8Lo(r[i], r[i + P / 2]) : Zip16Lo(r[i], r[i + P / 2]);
      t[2 * i + 1] = S == 1 ? Zip8Hi(r[i], r[i + P / 2]) : Zip16Hi(r[i], r[i + P / 2]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < P; ++i) r[i] = t[i];
  }
}

constexpr int Log2(int v) { return v <= 1 ? 0 : 1 + Log2(v / 2); }

// One tile: T rows of 16 bytes from src (row pitch ss bytes) to dst (ds).
template <uint32_t S>
inline void TransposeTile(const unsigned char *src, size_t ss, unsigned char *dst, size_t ds) {
  constexpr int T = 16 / S;
  B16 r[T];
#pragma GCC unroll 16
  for (int i = 0; i < T; ++i) r[i] = LoadB(src + i * ss);
  ZipRounds<S, T>(r, Log2(T));
#pragma GCC unroll 16
  for (int i = 0; i < T; ++i) StoreB(dst + i * ds, r[i]);
}

// P lane rows of 16 / S elements (pitch ss bytes) into 16 / S groups of P,
// contiguous at dst: rotating (lane, x) to (x, lane) takes log2(P) rounds.
template <uint32_t S, int P>
inline void InterleaveTile(const unsigned char *src, size_t ss, unsigned char *dst) {
  B16 r[P];
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) r[i] = LoadB(src + i * ss);
  ZipRounds<S, P>(r, Log2(P));
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) StoreB(dst + 16 * i, r[i]);
}

// The inverse: the rest of the full rotation, log2(16 / S) rounds.
template <uint32_t S, int P>
inline void DeinterleaveTile(const unsigned char *src, unsigned char *dst, size_t ds) {
  B16 r[P];
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) r[i] = LoadB(src + 16 * i);
  ZipRounds<S, P>(r, Log2(16 / S));
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) StoreB(dst + i * ds, r[i]);
}
#endif

// out[x * P + l] = lanes[l][x] for x < count, P of 2, 4, 8 or 16 lanes of
// S-byte elements (lane pitch in bytes); whole tiles through registers.
template <uint32_t S, int P>
inline void InterleaveNarrow(bool vec, const unsigned char *lanes, size_t pitch, unsigned char *out,
                             uint32_t count) {
  uint32_t x = 0;
  static_cast<void>(vec);  // unused without vector paths
#if VORN_CONV_SIMD
  constexpr uint32_t M = 16 / S;
  for (; vec && x + M <= count; x += M) InterleaveTile<S, P>(lanes + size_t{x} * S, pitch, out + size_t{x} * P * S);
#endif
  for (; x < count; ++x)
    for (int l = 0; l < P; ++l) std::memcpy(out + (size_t{x} * P + l) * S, lanes + l * pitch + size_t{x} * S, S);
}

template <uint32_t S, int P>
inline void DeinterleaveNarrow(bool vec, const unsigned char *in, unsigned char *lanes, size_t pitch,
                               uint32_t count) {
  uint32_t x = 0;
  static_cast<void>(vec);  // unused without vector paths
#if VORN_CONV_SIMD
  constexpr uint32_t M = 16 / S;
  for (; vec && x + M <= count; x += M) DeinterleaveTile<S, P>(in + size_t{x} * P * S, lanes + size_t{x} * S, pitch);
#endif
  for (; x < count; ++x)
    for (int l = 0; l < P; ++l) std::memcpy(lanes + l * pitch + size_t{x} * S, in + (size_t{x} * P + l) * S, S);
}

// dst[j][i] = src[i][j] for i < rows, j < cols: elements of S (1 or 2)
// bytes, pitches in bytes. Whole tiles of 16 / S go through registers, the
// ragged edges element by element; both sides are written nowhere else.
template <uint32_t S>
inline void TransposeNarrow(bool vec, const unsigned char *src, size_t src_pitch, unsigned char *dst,
                            size_t dst_pitch, uint32_t rows, uint32_t cols) {
  static_assert(S == 1 || S == 2, "bytes or halves");
  auto one = [&](uint32_t i, uint32_t j) {
    std::memcpy(dst + j * dst_pitch + size_t{i} * S, src + i * src_pitch + size_t{j} * S, S);
  };
  constexpr uint32_t T = 16 / S;
  vec = vec && VORN_CONV_SIMD;
  const uint32_t rowsT = vec ? rows / T * T : 0;
  const uint32_t colsT = vec ? cols / T * T : 0;
#if VORN_CONV_SIMD
  for (uint32_t i = 0; i < rowsT; i += T)
    for (uint32_t j = 0; j < colsT; j += T)
      TransposeTile<S>(src + i * src_pitch + size_t{j} * S, src_pitch, dst + j * dst_pitch + size_t{i} * S,
                       dst_pitch);
#endif
  for (uint32_t i = 0; i < rowsT; ++i)
    for (uint32_t j = colsT; j < cols; ++j) one(i, j);
  for (uint32_t i = rowsT; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) one(i, j);
}

}  // namespace simd
}  // namespace fmtconv
}  // namespace vorn

#endif
