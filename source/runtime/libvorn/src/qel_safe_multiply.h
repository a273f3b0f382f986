#ifndef QEL_SAFE_MULTIPLY_H
#define QEL_SAFE_MULTIPLY_H

#include <stdint.h>

#include <initializer_list>

namespace vorn {

/* Product of the factors in 64 bits: above 0xFFFFFFFF the flag is set and the
   running product becomes 0; a zero factor returns 0 with the flag clear.
   Shared by the format converter and the software operations for sizes that
   come from model files. */
uint32_t safe_multiply(bool *overflow, std::initializer_list<uint32_t> factors);

}  // namespace vorn

#endif
