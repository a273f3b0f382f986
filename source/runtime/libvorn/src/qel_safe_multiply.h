#ifndef QEL_SAFE_MULTIPLY_H
#define QEL_SAFE_MULTIPLY_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace vorn {

/* Product of the factors in 64 bits: above 0xFFFFFFFF the flag is set and the
   running product becomes 0; a zero factor returns 0 with the flag clear.
   Shared by the format converter and the software operations for sizes that
   come from model files. */
uint32_t safe_multiply(bool *overflow, std::initializer_list<uint32_t> factors);

/* Sizes from model files in 64 bits: a product or sum past 64 bits lies
   beyond any lock, so it saturates at UINT64_MAX and is refused like any
   other too large size. */
inline uint64_t QelSatMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t QelSatAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
/* The product of the factors, UINT64_MAX as soon as a step overflows (a
   later 0 does not bring it back). */
uint64_t QelSatProduct(std::initializer_list<uint64_t> factors);
/* The same over dims[from] to dims[to - 1]; 1 when the range is empty. */
uint64_t QelSatProduct(const std::vector<unsigned> &dims, size_t from, size_t to);

}  // namespace vorn

#endif
