#ifndef QEL_FORMAT_CONVERTER_KERNELS_H
#define QEL_FORMAT_CONVERTER_KERNELS_H

// Walks of the packed device layout, generic over the value conversion.
//
// Each conversion ("op") converts one element (One) or a contiguous run of
// elements (Run) and gives the same bytes and counts both ways, at any
// kernel level (its `kernels`). The reference walks visit the packed buffer
// value by value with a running position and bound every access; the row
// walks assume a layout already verified to fit both buffers and move whole
// rows and channel groups through the op's Run.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qel_format_converter_isa.h"
#include "qel_format_converter_rules.h"
#include "qel_format_converter_simd.h"
#include "qel_format_converter_wide.h"
#include "qel_packed_layout.h"

namespace vorn {
namespace fmtconv {

template <typename T>
inline T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Host element index of (n, c, y, x) as a linear form, in host elements.
struct HostMap {
  uint64_t n = 0, c = 0, y = 0, x = 0;
  uint64_t operator()(uint32_t n_, uint32_t c_, uint32_t y_, uint32_t x_) const {
    return n_ * n + c_ * c + y_ * y + x_ * x;
  }
};

// ---------------------------------------------------------------- the ops

// Host to device.

struct PackWord {
  using Host = float;
  using Dev = float;
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) { std::memcpy(d, s, 4); }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) { std::memcpy(d, s, size_t{n} * 4); }
};

template <typename D>
struct PackFixed {
  using Host = float;
  using Dev = D;
  double scale;
  int32_t lo, hi;
  uint32_t over = 0, under = 0;
  // With 2^(-exp) a normal float the single-precision product is the same
  // correctly rounded value as the double product narrowed, so Run may work
  // in single precision.
  bool single;
  float fscale;
  Kernels kernels = BestKernels();

  PackFixed(int32_t exp, int32_t lo_, int32_t hi_)
      : scale(FixedPackScale(exp)), lo(lo_), hi(hi_), single(exp >= -127 && exp <= 126),
        fscale(single ? static_cast<float>(scale) : 0.0f) {}

  void One(const unsigned char* s, unsigned char* d) {
    Store<D>(d, static_cast<D>(FixedPack(Load<float>(s), scale, lo, hi, &over, &under)));
  }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) {
    uint32_t i = 0;
#if VORN_CONV_WIDE
    if (single && kernels == Kernels::Wide) i = wide::PackFixed<D>(s, d, n, fscale, lo, hi, &over, &under);
#endif
#if VORN_CONV_SIMD
    if (single && kernels != Kernels::Plain) {
      const simd::FixedConsts k{simd::SplatF(fscale), simd::SplatF(static_cast<float>(lo) - 1.0f),
                                simd::SplatF(static_cast<float>(hi) + 1.0f), simd::SplatI(lo),
                                simd::SplatI(hi)};
      simd::I4 o = simd::ZeroI(), u = simd::ZeroI();
      for (; i + 16 <= n; i += 16) simd::PackFixed16<D>(s + size_t{i} * 4, d + size_t{i} * sizeof(D), k, o, u);
      over += static_cast<uint32_t>(simd::SumI(o));
      under += static_cast<uint32_t>(simd::SumI(u));
    }
#endif
    for (; i < n; ++i) One(s + size_t{i} * 4, d + size_t{i} * sizeof(D));
  }
};

struct PackQ8A {
  using Host = float;
  using Dev = uint8_t;
  float scale, zero, lo, hi;
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) {
    *d = Q8AQuantise(Load<float>(s), scale, zero, lo, hi);
  }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) {
    uint32_t i = 0;
#if VORN_CONV_WIDE
    if (kernels == Kernels::Wide) i = wide::PackQ8A(s, d, n, scale, zero, lo, hi);
#endif
#if VORN_CONV_SIMD
    if (kernels != Kernels::Plain) {
      const simd::Q8AConsts k{simd::SplatF(scale), simd::SplatF(zero), simd::SplatF(lo), simd::SplatF(hi)};
      for (; i + 16 <= n; i += 16) simd::PackQ8A16(s + size_t{i} * 4, d + i, k, lo < 0.0f);
    }
#endif
    for (; i < n; ++i) d[i] = Q8AQuantise(Load<float>(s + size_t{i} * 4), scale, zero, lo, hi);
  }
};

// Byte to byte through a table of all 256 results (Q8A requantisation).
struct ByteTable {
  using Host = uint8_t;
  using Dev = uint8_t;
  uint8_t table[256];
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) { *d = table[*s]; }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) d[i] = table[s[i]];
  }
};

inline ByteTable RequantTable(int32_t zero_in, float scale_in, float scale_out, int32_t zero_out) {
  ByteTable t;
  for (int q = 0; q < 256; ++q)
    t.table[q] = Q8ARequantise(static_cast<uint8_t>(q), zero_in, scale_in, scale_out, zero_out);
  return t;
}

// Device to host. For these Run reads device values and writes host ones.

struct UnpackWord {
  using Host = float;
  using Dev = float;
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) { std::memcpy(d, s, 4); }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) { std::memcpy(d, s, size_t{n} * 4); }
};

template <typename D>
struct UnpackFixed {
  using Host = float;
  using Dev = D;
  float factor;
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) {
    Store<float>(d, FixedUnpack(Load<D>(s), factor));
  }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) {
    uint32_t i = 0;
#if VORN_CONV_WIDE
    if (kernels == Kernels::Wide) i = wide::UnpackFixed<D>(s, d, n, factor);
#endif
#if VORN_CONV_SIMD
    if (kernels != Kernels::Plain) {
      const simd::F4 k = simd::SplatF(factor);
      for (; i + 16 <= n; i += 16) simd::UnpackFixed16<D>(s + size_t{i} * sizeof(D), d + size_t{i} * 4, k);
    }
#endif
    for (; i < n; ++i) Store<float>(d + size_t{i} * 4, FixedUnpack(Load<D>(s + size_t{i} * sizeof(D)), factor));
  }
};

// Q8A bytes read as signed (int8_t) or unsigned (uint8_t).
template <typename Q>
struct UnpackQ8A {
  using Host = float;
  using Dev = uint8_t;
  float scale, zero;
  Kernels kernels = BestKernels();
  void One(const unsigned char* s, unsigned char* d) {
    Store<float>(d, Q8ADequantise(static_cast<Q>(*s), scale, zero));
  }
  void Run(const unsigned char* s, unsigned char* d, uint32_t n) {
    uint32_t i = 0;
#if VORN_CONV_WIDE
    if (kernels == Kernels::Wide) i = wide::UnpackQ8A<Q>(s, d, n, scale, zero);
#endif
#if VORN_CONV_SIMD
    if (kernels != Kernels::Plain) {
      const simd::F4 vs = simd::SplatF(scale), vz = simd::SplatF(zero);
      for (; i + 16 <= n; i += 16) simd::UnpackQ8A16<Q>(s + i, d + size_t{i} * 4, vs, vz);
    }
#endif
    for (; i < n; ++i) Store<float>(d + size_t{i} * 4, Q8ADequantise(static_cast<Q>(s[i]), scale, zero));
  }
};

// ------------------------------------------------------- reference walks

// Host element index for (n, c, y, x); false when the element has none.
// IndexFn: bool(uint32_t n, uint32_t c, uint32_t y, uint32_t x, uint64_t* index)

// Packing: rows and groups advance by the padding the layout leaves after
// them. Host reads are bounded by host_count, device writes by dev_count.
template <typename Op, typename IndexFn>
void PackReference(Op& op, const QelPackedLayout& L, IndexFn index, const unsigned char* host,
                   uint64_t host_count, unsigned char* dev, uint64_t dev_count) {
  const uint32_t b = L.value_bytes(), p = L.plane_pack(), sW = L.row_stride();
  const uint32_t row_bytes = L.row_bytes();
  const uint32_t row_pad = row_bytes % sW ? (sW - row_bytes % sW) / b : 0;
  const uint32_t group_pad = (L.plane_stride() - L.height() * sW) / b;
  uint32_t pos = 0;
  for (uint32_t n = 0; n < L.batch(); ++n) {
    for (uint32_t g = 0; g < L.groups(); ++g) {
      for (uint32_t y = 0; y < L.height(); ++y) {
        for (uint32_t x = 0; x < L.width(); ++x) {
          for (uint32_t l = 0; l < p; ++l, ++pos) {
            const uint32_t c = g * p + l;
            uint64_t h;
            if (c >= L.channels() || !index(n, c, y, x, &h)) continue;
            if (h < host_count && pos < dev_count)
              op.One(host + h * sizeof(typename Op::Host), dev + uint64_t{pos} * b);
          }
        }
        pos += row_pad;
      }
      pos += group_pad;
    }
  }
}

// Unpacking: the mirror, with the padding counted from the strides.
template <typename Op, typename IndexFn>
void UnpackReference(Op& op, const QelPackedLayout& L, IndexFn index, const unsigned char* dev,
                     uint64_t dev_count, unsigned char* host, uint64_t host_count) {
  const uint32_t b = L.value_bytes(), p = L.plane_pack(), sW = L.row_stride();
  const uint32_t row_pad = sW / b - L.width() * p;
  const uint32_t group_pad = L.plane_stride() / b - L.height() * (sW / b);
  uint32_t pos = 0;
  for (uint32_t n = 0; n < L.batch(); ++n) {
    for (uint32_t g = 0; g < L.groups(); ++g) {
      for (uint32_t y = 0; y < L.height(); ++y) {
        for (uint32_t x = 0; x < L.width(); ++x) {
          for (uint32_t l = 0; l < p; ++l, ++pos) {
            const uint32_t c = g * p + l;
            uint64_t h;
            if (c >= L.channels() || !index(n, c, y, x, &h)) continue;
            if (pos < dev_count && h < host_count)
              op.One(dev + uint64_t{pos} * b, host + h * sizeof(typename Op::Host));
          }
        }
        pos += row_pad;
      }
      pos += group_pad;
    }
  }
}

// ------------------------------------------------------------ row walks

// out[x * P + l] = lane l's x-th value, for P lanes of S bytes each.
template <uint32_t P, uint32_t S>
inline void InterleaveFixed(const unsigned char* lanes, uint32_t lane_stride, unsigned char* out,
                            uint32_t count) {
  for (uint32_t x = 0; x < count; ++x)
    for (uint32_t l = 0; l < P; ++l)
      std::memcpy(out + (size_t{x} * P + l) * S, lanes + size_t{l} * lane_stride + size_t{x} * S, S);
}

template <uint32_t P, uint32_t S>
inline void DeinterleaveFixed(const unsigned char* in, unsigned char* lanes, uint32_t lane_stride,
                              uint32_t count) {
  for (uint32_t x = 0; x < count; ++x)
    for (uint32_t l = 0; l < P; ++l)
      std::memcpy(lanes + size_t{l} * lane_stride + size_t{x} * S, in + (size_t{x} * P + l) * S, S);
}

// Any lane count: writes only lanes 0..used-1 of each group of p.
template <uint32_t S>
inline void Interleave(const unsigned char* lanes, uint32_t lane_stride, uint32_t used, uint32_t p,
                       unsigned char* out, uint32_t count) {
  if (used == p) {
    switch (p) {
      case 2: return InterleaveFixed<2, S>(lanes, lane_stride, out, count);
      case 4: return InterleaveFixed<4, S>(lanes, lane_stride, out, count);
      case 8: return InterleaveFixed<8, S>(lanes, lane_stride, out, count);
      case 16: return InterleaveFixed<16, S>(lanes, lane_stride, out, count);
      default: break;
    }
  }
  for (uint32_t l = 0; l < used; ++l)
    for (uint32_t x = 0; x < count; ++x)
      std::memcpy(out + (size_t{x} * p + l) * S, lanes + size_t{l} * lane_stride + size_t{x} * S, S);
}

template <uint32_t S>
inline void Deinterleave(const unsigned char* in, uint32_t used, uint32_t p, unsigned char* lanes,
                         uint32_t lane_stride, uint32_t count) {
  if (used == p) {
    switch (p) {
      case 2: return DeinterleaveFixed<2, S>(in, lanes, lane_stride, count);
      case 4: return DeinterleaveFixed<4, S>(in, lanes, lane_stride, count);
      case 8: return DeinterleaveFixed<8, S>(in, lanes, lane_stride, count);
      case 16: return DeinterleaveFixed<16, S>(in, lanes, lane_stride, count);
      default: break;
    }
  }
  for (uint32_t l = 0; l < used; ++l)
    for (uint32_t x = 0; x < count; ++x)
      std::memcpy(lanes + size_t{l} * lane_stride + size_t{x} * S, in + (size_t{x} * p + l) * S, S);
}

// Copies count elements of S bytes between strided and dense storage.
template <uint32_t S>
inline void Gather(const unsigned char* src, uint64_t stride, unsigned char* dst, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) std::memcpy(dst + size_t{i} * S, src + i * stride * S, S);
}

template <uint32_t S>
inline void Scatter(const unsigned char* src, unsigned char* dst, uint64_t stride, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) std::memcpy(dst + i * stride * S, src + size_t{i} * S, S);
}

// Moves runs of `run` elements of S bytes from every src_step to every
// dst_step elements; fixed run lengths become single moves.
template <uint32_t S>
inline void MoveRuns(const unsigned char* src, uint64_t src_step, unsigned char* dst, uint64_t dst_step,
                     uint32_t run, uint32_t count) {
  const size_t bytes = size_t{run} * S;
  switch (run) {
    case 4:
      for (uint32_t i = 0; i < count; ++i)
        std::memcpy(dst + i * dst_step * S, src + i * src_step * S, 4 * S);
      return;
    case 16:
      for (uint32_t i = 0; i < count; ++i)
        std::memcpy(dst + i * dst_step * S, src + i * src_step * S, 16 * S);
      return;
    default:
      for (uint32_t i = 0; i < count; ++i) std::memcpy(dst + i * dst_step * S, src + i * src_step * S, bytes);
  }
}

// The row walks' scratch, kept by the converter and grown only, so that its
// conversions after the first allocate nothing.
class ScratchPool {
 public:
  // At least bytes + 1 bytes (a walk that needs none still gets a pointer),
  // or null when the memory cannot be had.
  unsigned char* Get(int slot, size_t bytes) {
    Slot& s = slots_[slot];
    if (!s.data || s.size < bytes + 1) {
      s.data.reset(new (std::nothrow) unsigned char[bytes + 1]);
      s.size = s.data ? bytes + 1 : 0;
    }
    return s.data.get();
  }

 private:
  struct Slot {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
  };
  Slot slots_[3];
};

class Scratch {
 public:
  Scratch(ScratchPool& pool, int slot, size_t bytes) : data_(pool.Get(slot, bytes)) {}
  unsigned char* get() const { return data_; }

 private:
  unsigned char* data_;
};

// Most pixels per block of a channel-last host, and the bytes of one block
// that is transposed to planar rows (long rows keep few in flight).
constexpr uint32_t kPixelColumns = 256;
constexpr uint32_t kPlaneBudget = 32768;

// Columns per block: up to 256, 1024 for groups of 9 to 16 narrow lanes
// (their channel rows are many streams, so longer runs of each pay; the
// scratch stays below 96 KiB), fewer for wider groups.
inline uint32_t BlockColumns(uint32_t lanes, uint32_t device_bytes) {
  if (lanes > 8 && lanes <= 16 && device_bytes <= 2) return 1024;
  return lanes <= 16 ? 256 : (lanes < 4096 ? 4096 / lanes : 1);
}

// Groups of more than 16 narrow lanes from channel rows go through in
// chunks of a few bytes of each device pixel over long column blocks: few
// host streams at a time, each a long run of floats.
struct WideBlocks {
  uint32_t columns;      // per block
  uint32_t chunk_bytes;  // of each device pixel per pass
  uint32_t row_pad;      // bytes between the chunk's scratch rows
};
// Packing: half lines over 4096 columns (16 KiB host runs), 128 KiB of
// scratch.
constexpr WideBlocks kPackWide{4096, 32, 0};
// Unpacking reads whole 64-byte device lines, since half lines are read
// twice once the block has left L2; rows a line more than the run apart
// keep rows a multiple of 4 KiB apart out of the same L1 sets. About 130
// KiB of scratch.
constexpr WideBlocks kUnpackWide{2048, 64, 64};

// Pixels per block of a channel-last host: the block's converted values stay
// in L1 while every group takes its lanes from them.
inline uint32_t PixelBlock(uint32_t channels, uint32_t host_bytes, uint32_t columns,
                           uint32_t budget = 32768) {
  const uint32_t bytes = channels * host_bytes;
  const uint32_t px = bytes != 0 ? budget / bytes : 1;
  return px < 1 ? 1 : (px > columns ? columns : px);
}

// Blocks of the narrow planar transpose: up to kNarrowChannels channels of
// as many pixels as keep the block's converted values and their transpose
// within kNarrowBudget bytes each (in L2), at least one whole tile and whole
// tiles where the row allows. Few channels and long pixel runs give few,
// long device row runs.
constexpr uint32_t kNarrowBudget = 32768;
constexpr uint32_t kNarrowChannels = 1024;
inline uint32_t NarrowChannels(uint32_t channels) {
  return channels < kNarrowChannels ? channels : kNarrowChannels;
}
inline uint32_t NarrowBlock(uint32_t channels, uint32_t device_bytes, uint32_t width) {
  const uint32_t tile = 16 / device_bytes;
  const uint64_t bytes = uint64_t{channels} * device_bytes;
  uint32_t px = bytes ? static_cast<uint32_t>(kNarrowBudget / bytes) : tile;
  px = px < tile ? tile : px / tile * tile;
  return px < width ? px : width;
}

// Rows of one plane that are dense on both sides are one run.
inline uint32_t DenseRows(const QelPackedLayout& L, const HostMap& map) {
  const uint32_t lanes = L.plane_pack() == 1 ? 1 : L.channels();
  return L.row_stride() == L.row_bytes() && map.y == uint64_t{L.width()} * lanes ? L.height() : 1;
}

// The scratch of one row walk, sized alike for both directions but for the
// wide groups' blocks; ok() is false when the memory cannot be had.
template <uint32_t HS, uint32_t DS>
struct RowScratch {
  // Inlined so that the walks see how their block sizes were derived.
  __attribute__((always_inline)) RowScratch(const QelPackedLayout& L, const HostMap& map,
                                            ScratchPool& pool, const WideBlocks& wb)
      : channels_last(map.c == 1 && map.x == L.channels()),
        wide(!channels_last && DS <= 2 && L.plane_pack() > 16 && map.x == 1 && map.c != 1),
        X(wide ? wb.columns : BlockColumns(L.lanes(0), DS)),
        wide_chunk(wb.chunk_bytes / DS),
        wide_pitch(size_t{X} * DS + wb.row_pad),
        // Planar device rows of narrow values with pixel-major host data.
        narrow_planar(channels_last && L.plane_pack() == 1 && L.channels() > 1 && DS <= 2),
        nc(narrow_planar ? NarrowChannels(L.channels()) : 0),
        // Planes dense on both sides are walked as one long row.
        planar_rows(narrow_planar && L.row_stride() == L.row_bytes() &&
                            map.y == uint64_t{L.width()} * L.channels()
                        ? 1
                        : L.height()),
        planar_width(planar_rows == 1 ? L.height() * L.width() : L.width()),
        nx(narrow_planar ? NarrowBlock(nc, DS, planar_width) : 0),
        // Only the group blocks use the lane scratch.
        lanes(pool, 0,
              !channels_last && !wide && !(L.plane_pack() == 1 && map.x == 1)
                  ? LaneBytes(L) * (HS + DS)
                  : 0),
        chan(pool, 1,
             channels_last && !narrow_planar
                 ? size_t{PixelBlock(L.channels(), DS, kPixelColumns)} * L.channels() * DS
                 : 0),
        plane(pool, 2,
              channels_last && L.plane_pack() == 1
                  ? (narrow_planar ? size_t{nx} * nc * DS * 2
                                   : size_t{PixelBlock(L.channels(), 4, kPixelColumns, kPlaneBudget)} *
                                         L.channels() * 8)
                  : (wide ? wide_chunk * wide_pitch : 0)),
        tmp_h(lanes.get()),
        tmp_d(tmp_h ? tmp_h + LaneBytes(L) * HS : nullptr) {}
  bool ok() const { return lanes.get() && chan.get() && plane.get(); }

  // Lanes times columns of one group block.
  size_t LaneBytes(const QelPackedLayout& L) const { return size_t{L.lanes(0)} * X; }

  const bool channels_last, wide;
  const uint32_t X;
  // Lanes per pass of a wide group and the pitch of their scratch rows.
  const uint32_t wide_chunk;
  const size_t wide_pitch;
  const bool narrow_planar;
  const uint32_t nc, planar_rows, planar_width, nx;
  const Scratch lanes, chan, plane;
  unsigned char* const tmp_h;
  unsigned char* const tmp_d;
};

// The group loop both row walks end in: `whole(n, g, y, count)` converts
// `count` values of rows already in device order, `block(n, g, y, x0, bw)`
// columns x0..x0+bw-1 of row y of group g.
template <typename Whole, typename Block>
inline void WalkGroups(const QelPackedLayout& L, const HostMap& map, uint32_t X, bool channels_last,
                       Whole& whole, Block& block) {
  const uint32_t N = L.batch(), G = L.groups(), H = L.height(), W = L.width();
  const bool in_order = channels_last || (L.plane_pack() == 1 && map.x == 1);
  const uint32_t dense_rows = in_order ? DenseRows(L, map) : 1;
  const bool flat_rows = map.x == 1 && map.y == W && L.row_stride() == L.row_bytes();
  for (uint32_t n = 0; n < N; ++n) {
    for (uint32_t g = 0; g < G; ++g) {
      for (uint32_t y = 0; y < H; y += dense_rows) {
        if (in_order) {
          whole(n, g, y, W * L.plane_pack() * dense_rows);
          continue;
        }
        if (flat_rows) {
          // Rows dense on both sides: the group's plane is one long row.
          const uint32_t cols = H * W;
          for (uint32_t x0 = 0; x0 < cols; x0 += X) block(n, g, 0, x0, cols - x0 < X ? cols - x0 : X);
          break;
        }
        for (uint32_t x0 = 0; x0 < W; x0 += X) block(n, g, y, x0, W - x0 < X ? W - x0 : X);
      }
    }
  }
}

// Packs with every host element addressed by `map`. Needs a layout of the
// op's value size and buffers that hold every addressed element; false when
// the sizes differ or the scratch memory cannot be had (nothing written then).
//
// Every value goes through the op's Run over a contiguous run: host rows
// that are already in device order are converted in place, others are first
// rearranged as host elements (4 x 4 transposes for float hosts) so that
// padding lanes are never touched.
template <typename Op>
bool PackRows(Op& op, const QelPackedLayout& L, const HostMap& map, const unsigned char* host,
              unsigned char* dev, ScratchPool& pool) {
  constexpr uint32_t HS = sizeof(typename Op::Host);
  constexpr uint32_t DS = sizeof(typename Op::Dev);
  if (L.value_bytes() != DS) return false;
  const RowScratch<HS, DS> s(L, map, pool, kPackWide);
  if (!s.ok()) return false;
  const uint32_t N = L.batch(), C = L.channels(), H = L.height(), W = L.width();
  const uint32_t p = L.plane_pack(), G = L.groups();
  const uint32_t X = s.X, nc = s.nc, nx = s.nx;
  const bool channels_last = s.channels_last, narrow_planar = s.narrow_planar;
  unsigned char* const tmp_h = s.tmp_h;
  unsigned char* const tmp_d = s.tmp_d;
  const bool vec = op.kernels != Kernels::Plain;

  if constexpr (DS <= 2) if (narrow_planar) {
    // One run converts a block of whole pixels, the narrow results are
    // transposed in cache into channel rows, and each row leaves in one
    // piece (rows a plane apart share cache sets, so they are not written
    // a tile at a time).
    unsigned char* conv = s.plane.get();
    unsigned char* rows = conv + size_t{nx} * nc * DS;
    const uint32_t PH = s.planar_rows, PW = s.planar_width;
    for (uint32_t n = 0; n < N; ++n)
      for (uint32_t y = 0; y < PH; ++y)
        for (uint32_t c0 = 0; c0 < C; c0 += nc) {
          const uint32_t cc = C - c0 < nc ? C - c0 : nc;
          for (uint32_t x0 = 0; x0 < PW; x0 += nx) {
            const uint32_t bw = PW - x0 < nx ? PW - x0 : nx;
            const unsigned char* in = host + map(n, c0, y, x0) * HS;
            if (cc == C)
              op.Run(in, conv, bw * cc);
            else
              for (uint32_t i = 0; i < bw; ++i) op.Run(in + size_t{i} * C * HS, conv + size_t{i} * cc * DS, cc);
            simd::TransposeNarrow<DS>(vec, conv, size_t{cc} * DS, rows, size_t{bw} * DS, bw, cc);
            // A group per channel: each next row is a plane further on.
            unsigned char* out = dev + L.Offset(n, c0, y, x0);
            for (uint32_t c = 0; c < cc; ++c)
              std::memcpy(out + uint64_t{c} * L.plane_stride(), rows + size_t{c} * bw * DS, size_t{bw} * DS);
          }
        }
    return true;
  }

  if (channels_last && p != C) {
    // A block of whole pixels is contiguous in the host: one run converts it,
    // then each group takes its lanes of every pixel.
    const uint32_t px = PixelBlock(C, DS, kPixelColumns);
    unsigned char* conv = s.chan.get();
    if (HS == 4 && p == 1) {
      // Planar device rows: copy the block in, transpose it in cache as
      // floats, then one run per channel row.
      const uint32_t tx = PixelBlock(C, 4, kPixelColumns, kPlaneBudget);
      unsigned char* a = s.plane.get();
      unsigned char* t = a + size_t{tx} * C * 4;
      for (uint32_t n = 0; n < N; ++n)
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x0 = 0; x0 < W; x0 += tx) {
            const uint32_t bw = W - x0 < tx ? W - x0 : tx;
            std::memcpy(a, host + map(n, 0, y, x0) * 4, size_t{bw} * C * 4);
            simd::Transpose32(vec, a, C, t, bw, bw, C);
            unsigned char* out = dev + L.Offset(n, 0, y, x0);
            for (uint32_t c = 0; c < C; ++c)
              op.Run(t + size_t{c} * bw * 4, out + uint64_t{c} * L.plane_stride(), bw);
          }
      return true;
    }
    for (uint32_t n = 0; n < N; ++n)
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x0 = 0; x0 < W; x0 += px) {
          const uint32_t bw = W - x0 < px ? W - x0 : px;
          op.Run(host + map(n, 0, y, x0) * HS, conv, bw * C);
          for (uint32_t g = 0; g < G; ++g) {
            const unsigned char* from = conv + size_t{g} * p * DS;
            unsigned char* out = dev + L.Offset(n, g, y, x0);
            if (p == 1)
              Gather<DS>(from, C, out, bw);
            else
              MoveRuns<DS>(from, C, out, p, L.lanes(g), bw);
          }
        }
    return true;
  }

  // Columns x0..x0+bw-1 of row y of group g.
  auto block = [&](uint32_t n, uint32_t g, uint32_t y, uint32_t x0, uint32_t bw) {
    const uint32_t lanes = L.lanes(g);
    const unsigned char* base = host + map(n, g * p, y, x0) * HS;
    unsigned char* out = dev + L.Offset(n, g, y, x0);
    if (map.c == 1 && lanes == p) {
      // Adjacent host channels: gather pixel runs.
      MoveRuns<HS>(base, map.x, tmp_h, lanes, lanes, bw);
      op.Run(tmp_h, out, bw * lanes);
      return;
    }
    if constexpr (DS <= 2) {
      if (s.wide) {
        // A chunk of channel rows at a time: convert each, then transpose
        // the narrow results into the chunk's bytes of every device pixel.
        unsigned char* rows = s.plane.get();
        for (uint32_t l0 = 0; l0 < lanes; l0 += s.wide_chunk) {
          const uint32_t k = lanes - l0 < s.wide_chunk ? lanes - l0 : s.wide_chunk;
          for (uint32_t l = 0; l < k; ++l) op.Run(base + (l0 + l) * map.c * HS, rows + l * s.wide_pitch, bw);
          simd::TransposeNarrow<DS>(vec, rows, s.wide_pitch, out + size_t{l0} * DS, size_t{p} * DS, k, bw);
        }
        return;
      }
      if (map.x == 1 && lanes == p && (p & (p - 1)) == 0 && p <= 16) {
        // Channel rows: convert each row, then interleave the narrow results
        // in registers straight into the device row.
        const size_t pitch = size_t{X} * DS;
        for (uint32_t l = 0; l < lanes; ++l) op.Run(base + l * map.c * HS, tmp_d + size_t{l} * X * DS, bw);
        switch (p) {
          case 1: std::memcpy(out, tmp_d, size_t{bw} * DS); break;
          case 2: simd::InterleaveNarrow<DS, 2>(vec, tmp_d, pitch, out, bw); break;
          case 4: simd::InterleaveNarrow<DS, 4>(vec, tmp_d, pitch, out, bw); break;
          case 8: simd::InterleaveNarrow<DS, 8>(vec, tmp_d, pitch, out, bw); break;
          case 16: simd::InterleaveNarrow<DS, 16>(vec, tmp_d, pitch, out, bw); break;
        }
        return;
      }
    }
    if (HS == 4 && map.x == 1 && lanes == p) {
      // Channel rows: interleave them as floats, then one run.
      simd::Transpose32(vec, base, static_cast<size_t>(map.c), tmp_h, p, lanes, bw);
      op.Run(tmp_h, out, bw * lanes);
      return;
    }
    for (uint32_t l = 0; l < lanes; ++l) {
      const unsigned char* src = base + l * map.c * HS;
      if (map.x != 1) {
        Gather<HS>(src, map.x, tmp_h, bw);
        src = tmp_h;
      }
      op.Run(src, tmp_d + size_t{l} * X * DS, bw);
    }
    Interleave<DS>(tmp_d, X * DS, lanes, p, out, bw);
  };

  // Already in device order (the group is every channel, or planar): whole rows.
  auto whole = [&](uint32_t n, uint32_t g, uint32_t y, uint32_t count) {
    op.Run(host + map(n, g * p, y, 0) * HS, dev + L.Offset(n, g, y, 0), count);
  };
  WalkGroups(L, map, X, channels_last, whole, block);
  return true;
}

// The mirror of PackRows.
template <typename Op>
bool UnpackRows(Op& op, const QelPackedLayout& L, const HostMap& map, const unsigned char* dev,
                unsigned char* host, ScratchPool& pool) {
  constexpr uint32_t HS = sizeof(typename Op::Host);
  constexpr uint32_t DS = sizeof(typename Op::Dev);
  if (L.value_bytes() != DS) return false;
  const RowScratch<HS, DS> s(L, map, pool, kUnpackWide);
  if (!s.ok()) return false;
  const uint32_t N = L.batch(), C = L.channels(), H = L.height(), W = L.width();
  const uint32_t p = L.plane_pack(), G = L.groups();
  const uint32_t X = s.X, nc = s.nc, nx = s.nx;
  const bool channels_last = s.channels_last, narrow_planar = s.narrow_planar;
  unsigned char* const tmp_h = s.tmp_h;
  unsigned char* const tmp_d = s.tmp_d;
  const bool vec = op.kernels != Kernels::Plain;

  if constexpr (DS <= 2) if (narrow_planar) {
    // Each channel row enters in one piece, the block is transposed in
    // cache to whole pixels, and one run converts it into the host.
    unsigned char* conv = s.plane.get();
    unsigned char* rows = conv + size_t{nx} * nc * DS;
    const uint32_t PH = s.planar_rows, PW = s.planar_width;
    for (uint32_t n = 0; n < N; ++n)
      for (uint32_t y = 0; y < PH; ++y)
        for (uint32_t c0 = 0; c0 < C; c0 += nc) {
          const uint32_t cc = C - c0 < nc ? C - c0 : nc;
          for (uint32_t x0 = 0; x0 < PW; x0 += nx) {
            const uint32_t bw = PW - x0 < nx ? PW - x0 : nx;
            const unsigned char* in = dev + L.Offset(n, c0, y, x0);
            for (uint32_t c = 0; c < cc; ++c)
              std::memcpy(rows + size_t{c} * bw * DS, in + uint64_t{c} * L.plane_stride(), size_t{bw} * DS);
            simd::TransposeNarrow<DS>(vec, rows, size_t{bw} * DS, conv, size_t{cc} * DS, cc, bw);
            unsigned char* out = host + map(n, c0, y, x0) * HS;
            if (cc == C)
              op.Run(conv, out, bw * cc);
            else
              for (uint32_t i = 0; i < bw; ++i) op.Run(conv + size_t{i} * cc * DS, out + size_t{i} * C * HS, cc);
          }
        }
    return true;
  }

  if (channels_last && p != C) {
    const uint32_t px = PixelBlock(C, DS, kPixelColumns);
    unsigned char* conv = s.chan.get();
    if (HS == 4 && p == 1) {
      const uint32_t tx = PixelBlock(C, 4, kPixelColumns, kPlaneBudget);
      unsigned char* a = s.plane.get();
      unsigned char* t = a + size_t{tx} * C * 4;
      for (uint32_t n = 0; n < N; ++n)
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x0 = 0; x0 < W; x0 += tx) {
            const uint32_t bw = W - x0 < tx ? W - x0 : tx;
            const unsigned char* in = dev + L.Offset(n, 0, y, x0);
            for (uint32_t c = 0; c < C; ++c)
              op.Run(in + uint64_t{c} * L.plane_stride(), t + size_t{c} * bw * 4, bw);
            simd::Transpose32(vec, t, bw, a, C, C, bw);
            std::memcpy(host + map(n, 0, y, x0) * 4, a, size_t{bw} * C * 4);
          }
      return true;
    }
    for (uint32_t n = 0; n < N; ++n)
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x0 = 0; x0 < W; x0 += px) {
          const uint32_t bw = W - x0 < px ? W - x0 : px;
          for (uint32_t g = 0; g < G; ++g) {
            const unsigned char* in = dev + L.Offset(n, g, y, x0);
            unsigned char* to = conv + size_t{g} * p * DS;
            if (p == 1)
              Scatter<DS>(in, to, C, bw);
            else
              MoveRuns<DS>(in, p, to, C, L.lanes(g), bw);
          }
          op.Run(conv, host + map(n, 0, y, x0) * HS, bw * C);
        }
    return true;
  }

  auto block = [&](uint32_t n, uint32_t g, uint32_t y, uint32_t x0, uint32_t bw) {
    const uint32_t lanes = L.lanes(g);
    unsigned char* base = host + map(n, g * p, y, x0) * HS;
    const unsigned char* in = dev + L.Offset(n, g, y, x0);
    if (map.c == 1 && lanes == p) {
      op.Run(in, tmp_h, bw * lanes);
      MoveRuns<HS>(tmp_h, lanes, base, map.x, lanes, bw);
      return;
    }
    if constexpr (DS <= 2) {
      if (s.wide) {
        unsigned char* rows = s.plane.get();
        for (uint32_t l0 = 0; l0 < lanes; l0 += s.wide_chunk) {
          const uint32_t k = lanes - l0 < s.wide_chunk ? lanes - l0 : s.wide_chunk;
          simd::TransposeNarrow<DS>(vec, in + size_t{l0} * DS, size_t{p} * DS, rows, s.wide_pitch, bw, k);
          for (uint32_t l = 0; l < k; ++l) op.Run(rows + l * s.wide_pitch, base + (l0 + l) * map.c * HS, bw);
        }
        return;
      }
      if (map.x == 1 && lanes == p && (p & (p - 1)) == 0 && p <= 16) {
        const size_t pitch = size_t{X} * DS;
        switch (p) {
          case 1: std::memcpy(tmp_d, in, size_t{bw} * DS); break;
          case 2: simd::DeinterleaveNarrow<DS, 2>(vec, in, tmp_d, pitch, bw); break;
          case 4: simd::DeinterleaveNarrow<DS, 4>(vec, in, tmp_d, pitch, bw); break;
          case 8: simd::DeinterleaveNarrow<DS, 8>(vec, in, tmp_d, pitch, bw); break;
          case 16: simd::DeinterleaveNarrow<DS, 16>(vec, in, tmp_d, pitch, bw); break;
        }
        for (uint32_t l = 0; l < lanes; ++l) op.Run(tmp_d + size_t{l} * X * DS, base + l * map.c * HS, bw);
        return;
      }
    }
    if (HS == 4 && map.x == 1 && lanes == p) {
      op.Run(in, tmp_h, bw * lanes);
      simd::Transpose32(vec, tmp_h, p, base, static_cast<size_t>(map.c), bw, lanes, true);
      return;
    }
    Deinterleave<DS>(in, lanes, p, tmp_d, X * DS, bw);
    for (uint32_t l = 0; l < lanes; ++l) {
      unsigned char* dst = base + l * map.c * HS;
      if (map.x != 1) {
        op.Run(tmp_d + size_t{l} * X * DS, tmp_h, bw);
        Scatter<HS>(tmp_h, dst, map.x, bw);
      } else {
        op.Run(tmp_d + size_t{l} * X * DS, dst, bw);
      }
    }
  };

  auto whole = [&](uint32_t n, uint32_t g, uint32_t y, uint32_t count) {
    op.Run(dev + L.Offset(n, g, y, 0), host + map(n, g * p, y, 0) * HS, count);
  };
  WalkGroups(L, map, X, channels_last, whole, block);
  return true;
}

}  // namespace fmtconv
}  // namespace vorn

#endif
