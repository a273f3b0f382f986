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
    product *= f;
    if (product > UINT32_MAX) {
      *overflow = true;
      product = 0;
    }
  }
  return static_cast<uint32_t>(product);
}

}  // namespace vorn
