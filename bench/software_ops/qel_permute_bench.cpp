// The layout operations against memcpy, measured in the same run: Permute's
// fast paths (packed 8- and 16-bit channel-first to dense channel-last and
// back, plane packs 1, 4 and 16), data-stride conversion between plane
// packs (dense and padded layouts), and the general permutation of a float
// tensor in every order of its four axes, the kernel alone and the whole
// direct path, and (Bound/...) plain copies with the access patterns of
// the layouts that stay short of their targets. Each result carries two
// ratios (higher is faster): to a memcpy of the tensor's float buffer
// (x_memcpy_f32) and to a memcpy of the bytes the operation moves
// (x_memcpy_same).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "software_ops/qel_datastrideconv.h"
#include "software_ops/qel_permute.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;

struct Shape {
  const char *name;
  std::vector<unsigned> dims;
};
const Shape kShapes[] = {{"1x64x112x112", {1, 64, 112, 112}}, {"1x256x56x56", {1, 256, 56, 56}}};

size_t CountOf(const std::vector<unsigned> &d) {
  return std::accumulate(d.begin(), d.end(), size_t{1}, [](size_t a, unsigned b) { return a * b; });
}

/* Seconds of one memcpy of bytes between two buffers of that size, the
   mean of several after a first one that warms the caches, as the
   operation's time is a mean. Measured right after each benchmark, so that
   both sides of a ratio see the same load on the machine. */
double MemcpySeconds(size_t bytes) {
  static std::map<size_t, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> buffers;
  auto &ab = buffers[bytes];
  if (ab.first.size() != bytes) ab = {std::vector<uint8_t>(bytes, 1), std::vector<uint8_t>(bytes, 2)};
  memcpy(ab.second.data(), ab.first.data(), bytes);
  constexpr int kRounds = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    memcpy(ab.second.data(), ab.first.data(), bytes);
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / kRounds;
}

/* Ratios of memcpy's time to the operation's (higher is faster); the
   operation's time is its mean over the benchmark's iterations. */
void Ratios(benchmark::State &state, size_t moved_bytes, size_t float_bytes) {
  const double n = static_cast<double>(state.iterations());
  state.counters["x_memcpy_f32"] =
      benchmark::Counter(MemcpySeconds(float_bytes) * n, benchmark::Counter::kIsRate);
  state.counters["x_memcpy_same"] =
      benchmark::Counter(MemcpySeconds(moved_bytes) * n, benchmark::Counter::kIsRate);
}

/* The operations' test fixture, used outside a test to build the tensors. */
class Tensors : public SwOpFixture {
 public:
  void TestBody() override {}
  using SwOpFixture::Add;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;
};

/* One operation on two tensors, executed as the executor does. */
void RunOp(benchmark::State &state, const TensorPlan &in, const TensorPlan &out,
           std::unique_ptr<vorn::QelSwOperation> op, size_t moved_bytes, size_t float_bytes) {
  Tensors t;
  if (!t.Add(1, in) || !t.Add(2, out)) {
    state.SkipWithError("tensors refused");
    return;
  }
  if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) {
    state.SkipWithError(op->GetLastError()->GetName().c_str());
    return;
  }
  for (auto _ : state) {
    op->Execute(nullptr, t.table, t.offsets, t.tensors);
    benchmark::ClobberMemory();
  }
  Ratios(state, moved_bytes, float_bytes);
}

QelDnnBufAttrsMemFormat Format(unsigned bits, unsigned pack) {
  return bits == 32 ? FloatFormat(pack) : FixedFormat(bits, true, 0, pack);
}

std::vector<unsigned> ChannelsLast(const std::vector<unsigned> &d) { return {d[0], d[2], d[3], d[1]}; }

/* Rows rounded up past their values to a multiple of 32 bytes, planes 64
   bytes longer than their rows. */
TensorPlan Padded(const std::vector<unsigned> &dims, QelDnnBufAttrsMemFormat f) {
  TensorPlan s = Packed(dims, f);
  const Layout l = LayoutOf(s);
  s.row_stride = static_cast<unsigned>((l.W * l.p * l.b + 32) / 32 * 32);
  s.plane_stride = static_cast<unsigned>(l.H * s.row_stride + 64);
  return s;
}

template <class Op>
std::unique_ptr<vorn::QelSwOperation> Make(std::vector<uint32_t> words) {
  return MakeOp<Op>({1}, {2}, std::move(words));
}

void RegisterFastPaths() {
  for (const Shape &s : kShapes)
    for (unsigned bits : {8u, 16u})
      for (unsigned pack : {1u, 4u, 16u}) {
        const size_t count = CountOf(s.dims), moved = count * bits / 8;
        const TensorPlan packed = Packed(s.dims, Format(bits, pack));
        const TensorPlan last = Packed(ChannelsLast(s.dims), Format(bits, 1));
        const std::string tail = "/" + std::to_string(bits) + "bit/p" + std::to_string(pack) + "/" + s.name;
        benchmark::RegisterBenchmark(("Unpack" + tail).c_str(), [=](benchmark::State &st) {
          RunOp(st, packed, last, Make<vorn::QelPermute>({0, 2, 3, 1}), moved, count * 4);
        })->UseRealTime();
        benchmark::RegisterBenchmark(("Pack" + tail).c_str(), [=](benchmark::State &st) {
          RunOp(st, last, packed, Make<vorn::QelPermute>({0, 3, 1, 2}), moved, count * 4);
        })->UseRealTime();
      }
}

void RegisterStrideConversions() {
  for (const Shape &s : kShapes)
    for (unsigned bits : {8u, 16u, 32u})
      for (unsigned from : {1u, 4u, 16u})
        for (unsigned to : {1u, 4u, 16u})
          for (bool padded : {false, true}) {
            if (from == to && !padded) continue;  // one block: a memcpy
            const size_t count = CountOf(s.dims), moved = count * bits / 8;
            // Equal plane packs: the row copy from dense rows into padded.
            const TensorPlan in = padded && from != to ? Padded(s.dims, Format(bits, from))
                                                       : Packed(s.dims, Format(bits, from));
            const TensorPlan out =
                padded ? Padded(s.dims, Format(bits, to)) : Packed(s.dims, Format(bits, to));
            const std::string name = "DataStrideConv/" + std::to_string(bits) + "bit/p" +
                                     std::to_string(from) + "-p" + std::to_string(to) +
                                     (padded ? "/padded/" : "/dense/") + s.name;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
              RunOp(st, in, out, Make<vorn::QelDataStrideConv>({}), moved, count * 4);
            })->UseRealTime();
          }
}

std::string Text(const std::vector<uint32_t> &axes) {
  std::string t;
  for (uint32_t a : axes) t += std::to_string(a);
  return t;
}

void PermuteKernel(benchmark::State &state, const std::vector<unsigned> &dims,
                   const std::vector<uint32_t> &axes) {
  vorn::QelDnnBufAttrsImp attrs;
  attrs.set_dims_size(4);
  attrs.set_dimensions(dims.data());
  const size_t count = CountOf(dims);
  std::vector<float> in(count), out(count);
  std::iota(in.begin(), in.end(), 0.0f);
  auto op = MakeOp<vorn::QelPermute>({1}, {2}, axes);
  const uint32_t n = static_cast<uint32_t>(count);
  for (auto _ : state) {
    op->Permute_v1<float>(attrs, in.data(), n, out.data(), n);
    benchmark::ClobberMemory();
  }
  Ratios(state, count * 4, count * 4);
}

void RegisterPermutations() {
  for (const Shape &s : kShapes) {
    std::vector<uint32_t> axes = {0, 1, 2, 3};
    do {
      const std::vector<unsigned> dims = s.dims;
      benchmark::RegisterBenchmark(("Permute_v1/f32/" + Text(axes) + "/" + s.name).c_str(),
                                   [=](benchmark::State &st) { PermuteKernel(st, dims, axes); })
          ->UseRealTime();
    } while (std::next_permutation(axes.begin(), axes.end()));
    // The whole direct path of a dense float tensor: into the first buffer,
    // permuted, back out.
    for (std::vector<uint32_t> order : {std::vector<uint32_t>{0, 2, 3, 1}, {0, 1, 3, 2}, {0, 3, 2, 1}}) {
      std::vector<unsigned> out_dims;
      for (uint32_t a : order) out_dims.push_back(s.dims[a]);
      const TensorPlan in = Float(s.dims), out = Float(out_dims);
      const size_t count = CountOf(s.dims);
      // {0, 2, 3, 1} on dense floats is the unpack fast path: a plane pack
      // of 4 sends it the direct way.
      const TensorPlan from = order[1] == 2 && order[3] == 1 ? Packed(s.dims, FloatFormat(4)) : in;
      benchmark::RegisterBenchmark(("PermuteOp/f32/" + Text(order) + "/" + s.name).c_str(),
                                   [=](benchmark::State &st) {
                                     RunOp(st, from, out, Make<vorn::QelPermute>(order), count * 4,
                                           count * 4);
                                   })
          ->UseRealTime();
    }
  }
}

void RegisterMemcpy() {
  for (const Shape &s : kShapes)
    for (unsigned bytes : {1u, 2u, 4u}) {
      const size_t size = CountOf(s.dims) * bytes;
      benchmark::RegisterBenchmark(("Memcpy/" + std::to_string(size) + "B/" + s.name).c_str(),
                                   [=](benchmark::State &st) {
                                     std::vector<uint8_t> a(size, 1), b(size, 2);
                                     for (auto _ : st) {
                                       memcpy(b.data(), a.data(), size);
                                       benchmark::ClobberMemory();
                                     }
                                     Ratios(st, size, CountOf(s.dims) * 4);
                                   })
          ->UseRealTime();
    }
}

/* What bounds the layouts that stay short of their targets: plain copies of
   64-byte pieces (or whole lane runs) that touch the same source and
   destination lines in the same order as the operation, without moving any
   value within a piece. */
inline void Piece(uint8_t *d, const uint8_t *s, size_t bytes) {
  if (bytes == 64)
    memcpy(d, s, 64);  // inline moves, as the operation's tiles
  else
    memcpy(d, s, bytes);
}

void RegisterBounds() {
  for (const Shape &s : kShapes) {
    const size_t C = s.dims[1], H = s.dims[2], W = s.dims[3], count = CountOf(s.dims);
    // Channel-first rows into pixel rows of all channels (orders 0231, 2031,
    // 2301, 2310): a line of every channel plane per 16 pixels.
    benchmark::RegisterBenchmark(("Bound/PlanesIntoPixels/f32/" + std::string(s.name)).c_str(),
                                 [=](benchmark::State &st) {
                                   std::vector<uint8_t> in(count * 4, 1), out(count * 4);
                                   const size_t plane = H * W * 4;
                                   for (auto _ : st) {
                                     uint8_t *d = out.data();
                                     for (size_t x = 0; x < plane; x += 64)
                                       for (size_t c = 0; c < C; ++c, d += 64)
                                         Piece(d, in.data() + c * plane + x, 64);
                                     benchmark::ClobberMemory();
                                   }
                                   Ratios(st, count * 4, count * 4);
                                 })
        ->UseRealTime();
    // Every axis reversed (orders 0321, 3021, 3201, 3210): per input row h,
    // a line of each channel's row h per 16 columns, into the 16 output rows
    // of those columns at that row's place.
    benchmark::RegisterBenchmark(("Bound/ReversedAxes/f32/" + std::string(s.name)).c_str(),
                                 [=](benchmark::State &st) {
                                   std::vector<uint8_t> in(count * 4, 1), out(count * 4);
                                   const size_t out_row = H * C * 4;
                                   for (auto _ : st) {
                                     for (size_t h = 0; h < H; ++h)
                                       for (size_t x = 0; x < W; x += 16)
                                         for (size_t c = 0; c < C; ++c)
                                           Piece(out.data() + (x + c % 16) * out_row +
                                                     (h * C + c / 16 * 16) * 4,
                                                 in.data() + ((c * H + h) * W + x) * 4,
                                                 W - x < 16 ? (W - x) * 4 : 64);
                                     benchmark::ClobberMemory();
                                   }
                                   Ratios(st, count * 4, count * 4);
                                 })
        ->UseRealTime();
    // Padded groups of p floats into padded planes: each source row's lane
    // runs copied whole into the p destination rows, their padding zeroed.
    for (unsigned pack : {4u, 16u}) {
      const TensorPlan from = Padded(s.dims, FloatFormat(pack));
      const TensorPlan to = Padded(s.dims, FloatFormat(1));
      const std::string name = "Bound/GroupRowsIntoPlanes/32bit/p" + std::to_string(pack) +
                               "-p1/padded/" + s.name;
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
        const Layout a = LayoutOf(from), b = LayoutOf(to);
        std::vector<uint8_t> in(a.Bytes(), 1), out(b.Bytes());
        const size_t run = W * 4;
        for (auto _ : st) {
          for (size_t g = 0; g < a.G; ++g)
            for (size_t y = 0; y < H; ++y)
              for (size_t k = 0; k < pack; ++k) {
                uint8_t *row = out.data() + (g * pack + k) * b.sH + y * b.sW;
                Piece(row, in.data() + g * a.sH + y * a.sW + k * run, run);
                memset(row + run, 0, b.sW - run);
              }
          benchmark::ClobberMemory();
        }
        Ratios(st, count * 4, count * 4);
      })->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  RegisterMemcpy();
  RegisterFastPaths();
  RegisterStrideConversions();
  RegisterPermutations();
  RegisterBounds();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
