#ifndef QEL_FORMAT_CONVERTER_RULES_H
#define QEL_FORMAT_CONVERTER_RULES_H

// The value rules of the format converter, one function each. Every kernel,
// plain or vectorised, produces exactly what these produce. Conversions that
// C++ leaves undefined (NaN or out-of-range float to integer) are pinned to
// what the AArch64 conversion instructions do, so x86 builds give the
// target's bytes: they saturate, and NaN becomes 0.

#include <cmath>
#include <cstdint>

namespace vorn {
namespace fmtconv {

// Float to signed 64-bit, nearest with ties to even (FCVTNS).
inline int64_t RoundToInt64(float f) {
  if (!(f == f)) return 0;
  if (f >= 9223372036854775808.0f) return INT64_MAX;
  if (f < -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(std::nearbyint(f));
}

// Float to unsigned 32-bit, toward zero (FCVTZU): NaN and negatives give 0.
inline uint32_t TruncToU32(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(f);
}

// Float to signed 32-bit, toward zero (FCVTZS).
inline int32_t TruncToI32(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Ceiling of a single-precision quotient, as the geometry is derived.
inline uint32_t CeilQuotient(uint32_t num, uint32_t den) {
  return TruncToU32(std::ceil(static_cast<float>(num) / static_cast<float>(den)));
}

// Fixed point. A stored integer q stands for q x 2^exp.

// 2^(-exp) in double precision (exact, or 0 / infinity beyond double range).
inline double FixedPackScale(int32_t exp) {
  const int64_t e = -static_cast<int64_t>(exp);
  return std::ldexp(1.0, static_cast<int>(e > 100000 ? 100000 : e));
}

// x x 2^(-exp) multiplied in double, rounded to single, then to the nearest
// integer (ties to even) and clamped to [lo, hi], counting what was clamped.
inline int32_t FixedPack(float x, double scale, int32_t lo, int32_t hi, uint32_t* over,
                         uint32_t* under) {
  const float f = static_cast<float>(static_cast<double>(x) * scale);
  const int64_t q = RoundToInt64(f);
  if (q > hi) {
    ++*over;
    return hi;
  }
  if (q < lo) {
    ++*under;
    return lo;
  }
  return static_cast<int32_t>(q);
}

// 2^exp formed in double precision and rounded to single.
inline float FixedUnpackFactor(int32_t exp) {
  return static_cast<float>(std::ldexp(1.0, exp));
}

inline float FixedUnpack(int32_t q, float factor) { return static_cast<float>(q) * factor; }

// Q8A. A stored byte q stands for scale x (q - zero).

// x / scale + zero, moved half a unit away from zero, clamped to [lo, hi] and
// truncated toward zero; written with selects only so loops vectorise.
inline uint8_t Q8AQuantise(float x, float scale, float zero, float lo, float hi) {
  float v = x / scale + zero;
  v = v > 0.0f ? v + 0.5f : v - 0.5f;
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  v = v == v ? v : 0.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// q is the stored byte already read with the format's signedness.
inline float Q8ADequantise(int32_t q, float scale, float zero) {
  return scale * (static_cast<float>(q) - zero);
}

// Re-scales a byte between two Q8A formats: no rounding, no clamp; the result
// is truncated to unsigned 32 bits and its low byte kept.
inline uint8_t Q8ARequantise(uint8_t q, int32_t zero_in, float scale_in, float scale_out,
                             int32_t zero_out) {
  const float v = static_cast<float>(static_cast<int32_t>(q) - zero_in) * scale_in / scale_out +
                  static_cast<float>(zero_out);
  return static_cast<uint8_t>(TruncToU32(v));
}

}  // namespace fmtconv
}  // namespace vorn

#endif
