#include "ext_depthtospace.h"

#include <string.h>

#include "qel_log.h"
#include "qel_safe_multiply.h"

namespace vorn_ext {

namespace {

// Saturating steps: an index that would pass 64 bits lies beyond any
// buffer.
using vorn::QelSatAdd;
using vorn::QelSatMul;

/* Element (n, c, y, x) of a dense tensor of C x H x W elements a batch
   entry. */
inline uint64_t At(uint64_t n, uint64_t c, uint64_t y, uint64_t x, uint64_t C, uint64_t H,
                   uint64_t W) {
  return QelSatAdd(QelSatMul(QelSatAdd(QelSatMul(QelSatAdd(QelSatMul(n, C), c), H), y), W), x);
}

struct Geometry {
  uint64_t B, C, H, W, a, Co, Ho, Wo;

  Geometry(uint32_t block, const vorn::QelDnnBufAttrs &attrs)
      : B(attrs.batch()), C(attrs.channels()), H(attrs.height()), W(attrs.width()), a(block) {
    // a x a fits 64 bits; a square above C leaves no output channel.
    Co = a == 0 ? 0 : C / (a * a);
    Ho = a * H;
    Wo = a * W;
  }
  // An output without columns has nothing to write either: its rows and
  // channels, which a model may make 2^30, are not walked.
  bool Empty() const { return B == 0 || Ho == 0 || Co == 0 || Wo == 0; }
  uint64_t Destination(uint64_t b, uint64_t l, uint64_t j, uint64_t k) const {
    return At(b, l, j, k, Co, Ho, Wo);
  }
  uint64_t Source(uint64_t b, uint64_t l, uint64_t j, uint64_t k) const {
    const uint64_t ci = (a * (j % a) + k % a) * Co + l;
    return At(b, ci, j / a, k / a, C, H, W);
  }
};

/* out[a x + s] = from s[x] for x below n: two or four rows woven into one,
   in blocks of a fixed size that compilers turn into vector interleaves. */
constexpr uint64_t kBlock = 8, kBlock4 = 4;

template <class T>
void Interleave2(T *__restrict out, const T *__restrict s0, const T *__restrict s1, uint64_t n) {
  uint64_t x = 0;
  for (; x + kBlock <= n; x += kBlock)
    for (uint64_t j = 0; j < kBlock; ++j) {
      const uint64_t i = x + j;
      out[2 * i] = s0[i];
      out[2 * i + 1] = s1[i];
    }
  for (; x < n; ++x) {
    out[2 * x] = s0[x];
    out[2 * x + 1] = s1[x];
  }
}

template <class T>
void Interleave4(T *__restrict out, const T *__restrict s0, const T *__restrict s1,
                 const T *__restrict s2, const T *__restrict s3, uint64_t n) {
  uint64_t x = 0;
  for (; x + kBlock4 <= n; x += kBlock4)
    for (uint64_t j = 0; j < kBlock4; ++j) {
      const uint64_t i = x + j;
      out[4 * i] = s0[i];
      out[4 * i + 1] = s1[i];
      out[4 * i + 2] = s2[i];
      out[4 * i + 3] = s3[i];
    }
  for (; x < n; ++x) {
    out[4 * x] = s0[x];
    out[4 * x + 1] = s1[x];
    out[4 * x + 2] = s2[x];
    out[4 * x + 3] = s3[x];
  }
}

template <class T>
bool Overlap(const T *a, uint64_t a_count, const T *b, uint64_t b_count) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + b_count * sizeof(T) && b0 < a0 + a_count * sizeof(T);
}

}  // namespace

template <class T>
void depthtospace_plain(T *out, const T *in, uint32_t block, const vorn::QelDnnBufAttrs &in_attrs,
                        uint64_t count, uint64_t in_count) {
  const Geometry g(block, in_attrs);
  if (g.Empty()) return;
  bool warned = false;
  auto skip = [&warned] {
    if (!warned) QEL_LOG_WARNING("buffer overflow attempt");
    warned = true;
  };
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t j = 0; j < g.Ho; ++j)
      for (uint64_t k = 0; k < g.Wo; ++k) {
        // Destinations grow with each of b, j, k and l: once the one of l = 0
        // reaches count every later one does, so the walk ends there and is
        // never longer than count.
        if (g.Destination(b, 0, j, k) >= count) return skip();
        for (uint64_t l = 0; l < g.Co; ++l) {
          const uint64_t to = g.Destination(b, l, j, k);
          if (to >= count) {
            skip();
            break;
          }
          const uint64_t from = g.Source(b, l, j, k);
          if (from >= in_count) {
            skip();
            continue;
          }
          out[to] = in[from];
        }
      }
}

template <class T>
void depthtospace(T *out, const T *in, uint32_t block, const vorn::QelDnnBufAttrs &in_attrs,
                  uint64_t count, uint64_t in_count) {
  const Geometry g(block, in_attrs);
  if (g.Empty()) return;
  const uint64_t out_elements = QelSatMul(QelSatMul(QelSatMul(g.B, g.Co), g.Ho), g.Wo);
  const uint64_t in_elements = QelSatMul(QelSatMul(QelSatMul(g.B, g.C), g.H), g.W);
  // Skips, and buffers that share memory (whose result depends on the
  // order of the moves), take the element loop.
  if (out_elements > count || in_elements > in_count ||
      Overlap(out, out_elements, in, in_elements))
    return depthtospace_plain(out, in, block, in_attrs, count, in_count);
  // Output rows j = a y + r in order, each woven from a input rows (one per
  // block column s) at a stride of a.
  const uint64_t a = g.a, W = g.W;
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t l = 0; l < g.Co; ++l)
      for (uint64_t y = 0; y < g.H; ++y)
        for (uint64_t r = 0; r < a; ++r) {
          T *row = out + ((b * g.Co + l) * g.Ho + a * y + r) * g.Wo;
          // Row y of input channel (a r + s) C' + l.
          auto from = [&](uint64_t s) {
            return in + ((b * g.C + (a * r + s) * g.Co + l) * g.H + y) * W;
          };
          if (a == 1) {
            memcpy(row, from(0), W * sizeof(T));
          } else if (a == 2) {
            Interleave2(row, from(0), from(1), W);
          } else if (a == 4) {
            Interleave4(row, from(0), from(1), from(2), from(3), W);
          } else {
            for (uint64_t s = 0; s < a; ++s) {
              const T *src = from(s);
              for (uint64_t x = 0; x < W; ++x) row[x * a + s] = src[x];
            }
          }
        }
}

template void depthtospace<int32_t>(int32_t *, const int32_t *, uint32_t,
                                    const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);
template void depthtospace<int16_t>(int16_t *, const int16_t *, uint32_t,
                                    const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);
template void depthtospace<int8_t>(int8_t *, const int8_t *, uint32_t,
                                   const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);
template void depthtospace_plain<int32_t>(int32_t *, const int32_t *, uint32_t,
                                          const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);
template void depthtospace_plain<int16_t>(int16_t *, const int16_t *, uint32_t,
                                          const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);
template void depthtospace_plain<int8_t>(int8_t *, const int8_t *, uint32_t,
                                         const vorn::QelDnnBufAttrs &, uint64_t, uint64_t);

}  // namespace vorn_ext
