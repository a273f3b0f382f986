// Format converter throughput beside memcpy of the same tensor's host float
// buffer. Each conversion reports bytes/s of host floats and "vs_memcpy":
// its speed as a fraction of memcpy's (1 = as fast as copying the floats).
//
//   qel_format_converter_bench [--benchmark_filter=...] [--dims=N,C,H,W]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_imp.h"
#include "qel_logger.h"

namespace {

using vorn::QelDnnBufAttrsImp;
using vorn::QelDnnBufAttrsMemFormat;
using vorn::QelFormatConverter;
using vorn::QelFormatConverterImp;

// Large enough that memcpy runs at memory speed rather than from cache.
unsigned g_dims[4] = {1, 128, 256, 256};

// Everything but the name, which goes into the benchmark's name, is copied into the device
// descriptor by MakeTensor. The strides there count whole bytes, so bits must be a multiple of 8.
struct DeviceFormat {
  const char *name;
  uint32_t bits;
  bool is_signed, q8a;
  int32_t exp;
};

const DeviceFormat kFormats[] = {
    {"u8", 8, false, false, -4},   {"s8", 8, true, false, -4},   {"u16", 16, false, false, -8},
    {"s16", 16, true, false, -8},  {"q8a", 8, false, true, 0},
};

// The same tensor twice: host holds tightly packed floats, dev the layout that desc describes. dev
// has more elements than host when the last plane group is only partly filled.
struct Tensor {
  QelDnnBufAttrsImp desc;
  std::vector<float> host;
  std::vector<unsigned char> dev;
};

Tensor MakeTensor(const DeviceFormat &f, uint32_t p) {
  Tensor t;
  const unsigned N = g_dims[0], C = g_dims[1], H = g_dims[2], W = g_dims[3];
  const unsigned b = f.bits / 8;
  // Planes are stored in groups of p that share their rows, so a row holds W * p elements and C is
  // rounded up to whole groups. With the default size, u8 and p = 16: sW = 256 * 16 = 4096, sH =
  // 256 * 4096 = 1048576 and G = 143 / 16 = 8. With p = 1 this is plain NCHW.
  const unsigned sW = W * p * b, sH = H * sW, G = (C + p - 1) / p;
  const unsigned dims[4] = {N, C, H, W};
  const unsigned strides[4] = {N * G * sH, G * sH, sH, sW};
  t.desc.set_dimensions(dims);
  t.desc.set_strides(strides);
  QelDnnBufAttrsMemFormat m;
  m.bitdepth = f.bits;
  m.plane_pack = p;
  m.exp = f.exp;
  m.is_signed = f.is_signed;
  m.is_Q8A = f.q8a;
  m.Q8A_zero = 128;
  m.Q8A_scale = 0.05f;
  t.desc.set_format(m);
  t.host.resize(size_t{N} * C * H * W);
  std::mt19937 rng(7);
  // Unsigned formats get no negative values, which they could not hold. For q8a the range fits a
  // byte: 6 / 0.05 = 120 steps either side of the zero point 128, so 8 to 248.
  std::uniform_real_distribution<float> dist(f.is_signed || f.q8a ? -6.0f : 0.0f, 6.0f);
  for (auto &x : t.host) x = dist(rng);
  t.dev.assign(size_t{N} * G * sH, 0);
  return t;
}

// Nanoseconds per copy: each round averages reps copies and the fastest of three rounds counts, so
// one disturbed round does not skew the reference. reps divides, so it must not be zero.
double MemcpyNanos(size_t bytes, size_t reps) {
  std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reps; ++i) {
      std::memcpy(b.data(), a.data(), bytes);
      benchmark::ClobberMemory();
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
  }
  return best;
}

void Convert(benchmark::State &state, DeviceFormat f, uint32_t p, bool to_device, bool nhwc) {
  libvorn_log_treshold = LIBVORN_LOG_NONE;
  Tensor t = MakeTensor(f, p);
  QelDnnBufAttrsMemFormat host;
  host.bitdepth = 32;
  host.is_float = true;
  QelFormatConverterImp conv;
  const unsigned host_bytes = static_cast<unsigned>(t.host.size() * 4);
  char *h = reinterpret_cast<char *>(t.host.data());
  char *d = reinterpret_cast<char *>(t.dev.data());
  const unsigned dev_bytes = static_cast<unsigned>(t.dev.size());
  if (!to_device) {
    // Unpack what packing made.
    conv.SetBuffsForHWConversion(h, host_bytes, d, dev_bytes);
    // Packs from NCHW order in the nhwc case too; there only the timed unpacking reorders.
    conv.ConvertToHWFormat(host, t.desc);
  }
  // The reorder calls take the dimensions in the source's order: N,H,W,C for host floats being
  // packed, N,C,H,W for a device tensor being unpacked.
  const unsigned nhwc_dims[4] = {g_dims[0], g_dims[2], g_dims[3], g_dims[1]};
  const unsigned nchw_dims[4] = {g_dims[0], g_dims[1], g_dims[2], g_dims[3]};
  auto once = [&]() {
    bool ok;
    if (to_device) {
      conv.SetBuffsForHWConversion(h, host_bytes, d, dev_bytes);
      ok = nhwc ? conv.ReorderAndConvertToHWFormat(nhwc_dims, QelFormatConverter::NHWC_to_NCHW, host, t.desc)
                : conv.ConvertToHWFormat(host, t.desc);
    } else {
      conv.SetBuffsForHostConversion(d, dev_bytes, h, host_bytes);
      ok = nhwc ? conv.ReorderAndConvertToHostFormat(nchw_dims, QelFormatConverter::NCHW_to_NHWC, host, t.desc)
                : conv.ConvertToHostFormat(host, t.desc);
    }
    return ok;
  };
  // This untimed trial reports a combination that the converter turns down as an error instead of
  // timing it.
  if (!once()) {
    state.SkipWithError("conversion refused");
    return;
  }
  std::vector<std::string> drop;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    benchmark::ClobberMemory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  conv.GetPerfStatistics(&drop);
  const double per = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                     static_cast<double>(state.iterations());
  // As many copies as conversions, held between 1 and 50 so that a fast conversion does not bring
  // on a long reference run. A copy of 4 ms beside a conversion of 16 ms gives 0.25.
  const size_t reps = std::max<size_t>(1, std::min<size_t>(state.iterations(), 50));
  state.counters["vs_memcpy"] = MemcpyNanos(host_bytes, reps) / per;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * host_bytes);
}

void Memcpy(benchmark::State &state) {
  const size_t bytes = size_t{g_dims[0]} * g_dims[1] * g_dims[2] * g_dims[3] * 4;
  std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dims=", 7) == 0) {
      std::sscanf(argv[i] + 7, "%u,%u,%u,%u", &g_dims[0], &g_dims[1], &g_dims[2], &g_dims[3]);
      // Closes the gap in argv, then steps i back so that the argument that slid into this place
      // is examined too.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::RegisterBenchmark("memcpy_host_floats", Memcpy);
  // Registers 2 directions * 5 formats * 6 packings * 2 host orders = 120 conversions, with names
  // such as pack_f32_to_u8/p16/nhwc. Convert reads g_dims only when it runs, after --dims was
  // parsed.
  for (bool to_device : {true, false})
    for (const DeviceFormat &f : kFormats)
      for (uint32_t p : {1u, 4u, 16u, 32u, 64u, 128u})
        for (bool nhwc : {false, true}) {
          const std::string name = std::string(to_device ? "pack_f32_to_" : "unpack_to_f32_from_") +
                                   f.name + "/p" + std::to_string(p) + (nhwc ? "/nhwc" : "/nchw");
          benchmark::RegisterBenchmark(name.c_str(), Convert, f, p, to_device, nhwc);
        }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
