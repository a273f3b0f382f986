/*
 * Multiplies size factors and catches overflow: one form reports it through a flag at 32 bits, the
 * others saturate at 64.
 */
#include "qel_safe_multiply.h"

namespace vorn {

uint32_t safe_multiply(bool *overflow, std::initializer_list<uint32_t> factors) {
  *overflow = false;
  uint64_t product = 1;
  for (uint32_t f : factors) {
    if (f == 0) {
      *overflow = false;
      return 0;
    }
    // The product is at most 0xFFFFFFFF before each step, so one more 32-bit factor can not wrap
    // 64 bits.
    product *= f;
    if (product > UINT32_MAX) {
      *overflow = true;
      product = 0;
    }
  }
  return static_cast<uint32_t>(product);
}

uint64_t QelSatProduct(std::initializer_list<uint64_t> factors) {
  uint64_t n = 1;
  for (uint64_t d : factors)
    if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX;
  return n;
}

uint64_t QelSatProduct(const std::vector<unsigned> &dims, size_t from, size_t to) {
  uint64_t n = 1;
  for (size_t i = from; i < to; ++i)
    if (__builtin_mul_overflow(n, uint64_t{dims[i]}, &n)) return UINT64_MAX;
  return n;
}

}  // namespace vorn
