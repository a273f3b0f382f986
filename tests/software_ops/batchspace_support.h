#ifndef BATCHSPACE_SUPPORT_H
#define BATCHSPACE_SUPPORT_H

/* What the space-to-batch and batch-to-space tests share: the tensor kinds
   their tables run over, values each kind stores exactly, and random shapes
   for the properties. */

#include <stdint.h>

#include <random>
#include <vector>

#include "sw_op_test_support.h"

namespace vorn_test {

/* One way of storing a tensor, and whether the operations take it raw. */
struct TensorKind {
  const char *name;
  TensorSpec (*make)(const std::vector<unsigned> &dims);
};

inline TensorSpec DenseFloat(const std::vector<unsigned> &d) { return Float(d); }
inline TensorSpec Fixed8(const std::vector<unsigned> &d) {
  return Packed(d, FixedFormat(8, true, 0));
}
/* 16-bit values with 3 words of padding after each row and 2 after each
   plane. */
inline TensorSpec PaddedFixed16(const std::vector<unsigned> &d) {
  const unsigned row = d[3] * 2 + 6;
  return Packed(d, FixedFormat(16, true, 0), row, d[2] * row + 4);
}
/* Float words whose rows hold one word of padding. */
inline TensorSpec PaddedFloat(const std::vector<unsigned> &d) {
  TensorSpec s = Float(d);
  s.row_stride = d[3] * 4 + 4;
  return s;
}
/* 8 bits in channel groups of 4: only ever seen as host floats. */
inline TensorSpec Grouped8(const std::vector<unsigned> &d) {
  return Packed(d, FixedFormat(8, true, 0, 4));
}
inline TensorSpec GroupedFloat(const std::vector<unsigned> &d) {
  return Packed(d, FloatFormat(4));
}

inline const TensorKind kFloat{"float words, raw", DenseFloat};
inline const TensorKind kPaddedFloat{"float words with padded rows, raw", PaddedFloat};
inline const TensorKind kFixed8{"8-bit, raw", Fixed8};
inline const TensorKind kPadded16{"16-bit with padded rows and planes, raw", PaddedFixed16};
inline const TensorKind kGrouped8{"8-bit in groups of 4, as floats", Grouped8};
inline const TensorKind kGroupedFloat{"float in groups of 4, as floats", GroupedFloat};

/* Input and output kinds that go together: raw pairs share a bit depth. */
struct KindPair {
  const TensorKind &in, &out;
};
inline const KindPair kPairs[] = {
    {kFloat, kFloat},       {kPaddedFloat, kFloat}, {kFixed8, kFixed8},
    {kPadded16, kPadded16}, {kGrouped8, kGrouped8}, {kFixed8, kGroupedFloat},
};

/* Values the format stores exactly, mostly different from each other. */
inline std::vector<float> Values(size_t count, const QelDnnBufAttrsMemFormat &f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    if (f.is_float)
      v[i] = static_cast<float>(i) * 0.25f - 50.0f;
    else if (f.bitdepth == 16)
      v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 65535) - 32767);
    else
      v[i] = static_cast<float>(static_cast<int64_t>((i * 37) % 255) - 127);
  }
  return v;
}

inline unsigned Pick(std::mt19937 &rng, unsigned lo, unsigned hi) {
  return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
}

/* A block width, the ones with walks of their own (1, 2, 4) often. */
inline unsigned PickBlock(std::mt19937 &rng) {
  static const unsigned widths[] = {1, 2, 2, 3, 4, 4, 5, 8};
  return widths[Pick(rng, 0, 7)];
}

}  // namespace vorn_test

#endif
