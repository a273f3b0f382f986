/*
 * Converts between float arrays and the fixed-point or Q8A values of the device, 32 values per
 * round, and leaves the remainder to the caller through the returned count. Packing scales four
 * vectors of eight floats, replaces NaN with zero, clamps, converts to int32 and narrows with
 * saturation. Unpacking widens to int32 first and then applies the scale in float. Loads and
 * stores are unaligned, so source and destination need no alignment.
 */
#include "qel_format_converter_wide.h"

#if VORN_CONV_WIDE

#include <immintrin.h>

#include <cstring>
#include <type_traits>

namespace vorn {
namespace fmtconv {
namespace wide {
namespace {

typedef __m256 F8;
typedef __m256i I8;

VORN_AVX2 inline F8 LoadF(const unsigned char *p) {
  return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
}
VORN_AVX2 inline void StoreF(unsigned char *p, F8 v) {
  _mm256_storeu_ps(reinterpret_cast<float *>(p), v);
}
VORN_AVX2 inline void StoreI(unsigned char *p, I8 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
// Adds the eight lanes through a copy in memory; used once after a loop, so its cost does not
// matter per block.
VORN_AVX2 inline uint32_t Sum(I8 v) {
  uint32_t lanes[8];
  std::memcpy(lanes, &v, 32);
  uint32_t s = 0;
  for (uint32_t x : lanes) s += x;
  return s;
}

// The in-lane packs leave 4-byte (8-bit) or 8-byte (16-bit) pieces in lane
// order; these put them back in element order.
VORN_AVX2 inline I8 Bytes(I8 ab, I8 ce, bool is_signed) {
  // The 256-bit pack works in each 128-bit half, which gives the 4-byte pieces a0 b0 c0 e0 a1 b1
  // c1 e1; the index list 0,4,1,5,2,6,3,7 pairs the halves again.
  const I8 v = is_signed ? _mm256_packs_epi16(ab, ce) : _mm256_packus_epi16(ab, ce);
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
VORN_AVX2 inline I8 Halves(I8 a, I8 b, bool is_signed) {
  if (is_signed) return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  // Shifting by 32768 maps 0..65535 onto the signed range, so the signed pack saturates at the
  // right ends, and the xor shifts back. For 65536: minus the bias is 32768, saturated 32767, xor
  // 0x8000 gives 65535.
  const I8 bias = _mm256_set1_epi32(32768);
  const I8 v = _mm256_packs_epi32(_mm256_sub_epi32(a, bias), _mm256_sub_epi32(b, bias));
  return _mm256_permute4x64_epi64(_mm256_xor_si256(v, _mm256_set1_epi16(static_cast<short>(0x8000))),
                                  0xD8);
}

// 32 int32 values (four vectors) narrowed with saturation into D.
template <typename D>
VORN_AVX2 inline void Narrow(unsigned char *d, const I8 (&q)[4]) {
  constexpr bool is_signed = std::is_signed<D>::value;
  // Bytes need two packs, through int16 with signed saturation, so -1 is still negative when the
  // unsigned byte pack turns it into 0.
  if (sizeof(D) == 1) {
    StoreI(d, Bytes(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]), is_signed));
  } else {
    StoreI(d, Halves(q[0], q[1], is_signed));
    StoreI(d + 32, Halves(q[2], q[3], is_signed));
  }
}

// 32 device values of D widened to int32.
template <typename D>
VORN_AVX2 inline void Widen(const unsigned char *s, I8 (&q)[4]) {
  constexpr bool is_signed = std::is_signed<D>::value;
  for (int k = 0; k < 4; ++k) {
    if (sizeof(D) == 1) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 8 * k));
      q[k] = is_signed ? _mm256_cvtepi8_epi32(v) : _mm256_cvtepu8_epi32(v);
    } else {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * k));
      q[k] = is_signed ? _mm256_cvtepi16_epi32(v) : _mm256_cvtepu16_epi32(v);
    }
  }
}

}  // namespace

template <typename D>
VORN_AVX2 uint32_t PackFixed(const unsigned char *s, unsigned char *d, uint32_t n, float scale,
                             int32_t lo, int32_t hi, uint32_t *over, uint32_t *under) {
  const F8 k = _mm256_set1_ps(scale);
  // The clamp stops one step outside [lo, hi]: far values stay convertible to int32 yet still
  // compare as out of range. With hi 127, a scaled 300 becomes 128, counts as over and is narrowed
  // to 127.
  const F8 lo1 = _mm256_set1_ps(static_cast<float>(lo) - 1.0f);
  const F8 hi1 = _mm256_set1_ps(static_cast<float>(hi) + 1.0f);
  const I8 vlo = _mm256_set1_epi32(lo), vhi = _mm256_set1_epi32(hi);
  I8 o = _mm256_setzero_si256(), u = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    I8 q[4];
    for (int j = 0; j < 4; ++j) {
      F8 f = _mm256_mul_ps(LoadF(s + (size_t{i} + 8 * j) * 4), k);
      // NaN compares unordered with itself, so the mask turns it into 0. Left in, it would come
      // out of the max as lo1 and count as an underflow.
      f = _mm256_and_ps(f, _mm256_cmp_ps(f, f, _CMP_ORD_Q));
      f = _mm256_min_ps(_mm256_max_ps(f, lo1), hi1);
      q[j] = _mm256_cvtps_epi32(f);
      // A true comparison is -1 in its lane, so subtracting it adds one to the count.
      o = _mm256_sub_epi32(o, _mm256_cmpgt_epi32(q[j], vhi));
      u = _mm256_sub_epi32(u, _mm256_cmpgt_epi32(vlo, q[j]));
    }
    Narrow<D>(d + size_t{i} * sizeof(D), q);
  }
  *over += Sum(o);
  *under += Sum(u);
  return i;
}

VORN_AVX2 uint32_t PackQ8A(const unsigned char *s, unsigned char *d, uint32_t n, float scale,
                           float zero, float lo, float hi) {
  const F8 vs = _mm256_set1_ps(scale), vz = _mm256_set1_ps(zero);
  const F8 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  const F8 up = _mm256_set1_ps(0.5f), down = _mm256_set1_ps(-0.5f);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    I8 q[4];
    for (int j = 0; j < 4; ++j) {
      F8 v = _mm256_add_ps(_mm256_div_ps(LoadF(s + (size_t{i} + 8 * j) * 4), vs), vz);
      // Adding a half with the sign of the value before the truncating conversion rounds halves
      // away from zero: 2.5 gives 3 and -2.5 gives -3.
      v = _mm256_add_ps(v, _mm256_blendv_ps(down, up, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS)));
      v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
      v = _mm256_min_ps(_mm256_max_ps(v, vlo), vhi);
      q[j] = _mm256_cvttps_epi32(v);
    }
    // A negative lower limit means the range is that of int8_t; otherwise the bytes are unsigned.
    if (lo < 0.0f)
      Narrow<int8_t>(d + i, q);
    else
      Narrow<uint8_t>(d + i, q);
  }
  return i;
}

template <typename D>
VORN_AVX2 uint32_t UnpackFixed(const unsigned char *s, unsigned char *d, uint32_t n, float factor) {
  const F8 k = _mm256_set1_ps(factor);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    I8 q[4];
    // Both source widths go through int32, from which the conversion to float is exact for 8-bit
    // and 16-bit values.
    Widen<D>(s + size_t{i} * sizeof(D), q);
    for (int j = 0; j < 4; ++j)
      StoreF(d + (size_t{i} + 8 * j) * 4, _mm256_mul_ps(_mm256_cvtepi32_ps(q[j]), k));
  }
  return i;
}

template <typename Q>
VORN_AVX2 uint32_t UnpackQ8A(const unsigned char *s, unsigned char *d, uint32_t n, float scale,
                             float zero) {
  const F8 vs = _mm256_set1_ps(scale), vz = _mm256_set1_ps(zero);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    I8 q[4];
    Widen<Q>(s + i, q);
    for (int j = 0; j < 4; ++j)
      StoreF(d + (size_t{i} + 8 * j) * 4, _mm256_mul_ps(vs, _mm256_sub_ps(_mm256_cvtepi32_ps(q[j]), vz)));
  }
  return i;
}

// The templates are defined in this source file, so other files can link only to the
// instantiations listed here.
#define VORN_WIDE_FIXED(D)                                                                         \
  template uint32_t PackFixed<D>(const unsigned char *, unsigned char *, uint32_t, float, int32_t, \
                                 int32_t, uint32_t *, uint32_t *);                                 \
  template uint32_t UnpackFixed<D>(const unsigned char *, unsigned char *, uint32_t, float);
VORN_WIDE_FIXED(unsigned char)
VORN_WIDE_FIXED(signed char)
VORN_WIDE_FIXED(unsigned short)
VORN_WIDE_FIXED(short)
#undef VORN_WIDE_FIXED
template uint32_t UnpackQ8A<int8_t>(const unsigned char *, unsigned char *, uint32_t, float, float);
template uint32_t UnpackQ8A<uint8_t>(const unsigned char *, unsigned char *, uint32_t, float, float);

}  // namespace wide
}  // namespace fmtconv
}  // namespace vorn

#endif
