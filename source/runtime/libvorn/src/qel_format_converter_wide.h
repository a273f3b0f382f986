#ifndef QEL_FORMAT_CONVERTER_WIDE_H
#define QEL_FORMAT_CONVERTER_WIDE_H

// The value kernels 32 values at a time with AVX2, built for run-time
// dispatch (the rest of the library stays at the baseline ISA). Each converts
// the longest prefix of n that whole blocks cover and returns its length;
// the caller finishes the rest. Same bytes and counts as the 128-bit blocks.

#include <cstdint>

#include "qel_format_converter_isa.h"

#if VORN_CONV_WIDE
// Only these functions may use AVX2; the dispatch calls them where the CPU
// has it.
#define VORN_AVX2 __attribute__((target("avx2")))

namespace vorn {
namespace fmtconv {
namespace wide {

// D is one of the four fixed-point device types.
template <typename D>
VORN_AVX2 uint32_t PackFixed(const unsigned char *s, unsigned char *d, uint32_t n, float scale, int32_t lo,
                   int32_t hi, uint32_t *over, uint32_t *under);
VORN_AVX2 uint32_t PackQ8A(const unsigned char *s, unsigned char *d, uint32_t n, float scale,
                           float zero, float lo, float hi);
template <typename D>
VORN_AVX2 uint32_t UnpackFixed(const unsigned char *s, unsigned char *d, uint32_t n, float factor);
// Q is int8_t or uint8_t, as the bytes are read.
template <typename Q>
VORN_AVX2 uint32_t UnpackQ8A(const unsigned char *s, unsigned char *d, uint32_t n, float scale, float zero);

}  // namespace wide
}  // namespace fmtconv
}  // namespace vorn
#endif

#endif
