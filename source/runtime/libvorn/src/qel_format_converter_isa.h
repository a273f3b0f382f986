#ifndef QEL_FORMAT_CONVERTER_ISA_H
#define QEL_FORMAT_CONVERTER_ISA_H

// Which kernels a conversion runs: the plain loops, the 128-bit vector ones
// (SSE2 or NEON) or the 256-bit ones (AVX2, on x86-64 CPUs that have it).
// Every level gives the same bytes and counts.

#include <cstdint>

#include "qel_format_converter_simd.h"

#if VORN_CONV_SIMD && defined(__x86_64__) && defined(__GNUC__)
#define VORN_CONV_WIDE 1
#else
#define VORN_CONV_WIDE 0
#endif

namespace vorn {
namespace fmtconv {

enum class Kernels : uint8_t { Plain, Vector, Wide };

// Whether this build and CPU can run the level.
inline bool KernelsRun(Kernels k) {
  switch (k) {
    case Kernels::Plain: return true;
    case Kernels::Vector: return VORN_CONV_SIMD != 0;
    case Kernels::Wide:
#if VORN_CONV_WIDE
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

// The widest level that runs here, found once.
inline Kernels BestKernels() {
  static const Kernels best = KernelsRun(Kernels::Wide)     ? Kernels::Wide
                              : KernelsRun(Kernels::Vector) ? Kernels::Vector
                                                            : Kernels::Plain;
  return best;
}

}  // namespace fmtconv
}  // namespace vorn

#endif
