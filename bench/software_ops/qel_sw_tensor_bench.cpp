// A software tensor against the format converter it wraps, in one run: an
// 8-bit packed 1x64x56x56 tensor locked as floats for reading and for
// writing (unpack, then pack on unlock), and the converter's own unpack and
// pack of the same buffers. The "allocs" counter is operator new calls per
// iteration after the first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_imp.h"
#include "qel_memory_imp.h"
#include "qel_sw_tensor.h"
#include "qel_uapi.h"

namespace {

// Times two routes from the same packed 8-bit tensor to floats and back, and counts heap
// allocations on one of them. Both benchmarks build a Packed8, which allocates the buffer and
// describes its layout; one hands that buffer and its own float vector straight to the converter,
// the other goes through the tensor's lock and unlock calls. The global operator new replaced at
// the end feeds this counter, which the lock benchmark reads before and after its timed loop.
std::atomic<uint64_t> g_allocations{0};

constexpr unsigned kN = 1, kC = 64, kH = 56, kW = 56, kPack = 16;

struct Packed8 {
  Packed8() {
    attrs.set_id(1);
    const unsigned dims[4] = {kN, kC, kH, kW};
    attrs.set_dimensions(dims);
    vorn::QelDnnBufAttrsMemFormat f;
    f.bitdepth = 8;
    f.plane_pack = kPack;
    f.is_signed = true;
    f.exp = -3;
    attrs.set_format(f);
    // A row is 56 x 16 = 896 bytes of data plus 64 of padding, 960 in all, so a plane takes 56 x
    // 960 = 53760 bytes.
    const unsigned row = kW * kPack + 64;  // padded rows
    const unsigned plane = kH * row;
    // Channels round up to whole groups: (64 + 15) / 16 = 4, which makes the buffer 4 x 53760 =
    // 215040 bytes.
    const unsigned groups = (kC + kPack - 1) / kPack;
    const unsigned strides[4] = {kN * groups * plane, groups * plane, plane, row};
    attrs.set_strides(strides);
    bytes = kN * groups * plane;
    attrs.set_size(bytes);
    mem = AllocateQelMem(nullptr, bytes,
                         vorn::QelMemory::CPU_ONLY | vorn::QelMemory::CPU_READ |
                             vorn::QelMemory::CPU_WRITE,
                         7, "bench");
    auto *p = static_cast<uint8_t *>(GetHostMemPtr(mem));
    // Padding bytes are filled too. As 7 is odd, the pattern runs through all 256 byte values
    // before it repeats.
    for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 7);
    table = {nullptr, mem};
    offsets = {0, 0};
  }
  ~Packed8() { FreeQelMem(nullptr, mem); }

  vorn::QelDnnBufAttrsImp attrs;
  unsigned bytes = 0;
  QelMem *mem = nullptr;
  std::vector<QelMem *> table;
  std::vector<uint32_t> offsets;
};

void ConverterUnpackPack(benchmark::State &state) {
  Packed8 t;
  std::vector<float> host(size_t{kN} * kC * kH * kW);
  vorn::QelFormatConverterImp converter;
  vorn::QelDnnBufAttrsMemFormat host_format;
  host_format.is_float = true;
  host_format.plane_pack = 0;
  char *device = static_cast<char *>(GetHostMemPtr(t.mem));
  const unsigned host_bytes = static_cast<unsigned>(host.size() * 4);
  for (auto _ : state) {
    // The two directions swap source and destination, so the buffers are set again before each
    // conversion, inside the timed loop.
    converter.SetBuffsForHostConversion(device, t.bytes, reinterpret_cast<char *>(host.data()),
                                        host_bytes);
    converter.ConvertToHostFormat(host_format, t.attrs);
    converter.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), host_bytes,
                                      device, t.bytes);
    converter.ConvertToHWFormat(host_format, t.attrs);
    benchmark::ClobberMemory();
  }
  // Each iteration makes two passes, both counted by the size of the float side: 200704 floats, or
  // 802816 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * host_bytes);
}
BENCHMARK(ConverterUnpackPack)->Unit(benchmark::kMicrosecond);

void TensorLockUnlock(benchmark::State &state) {
  Packed8 t;
  // Declared after t, so it is destroyed first, before t frees the memory.
  vorn::QelSwTensor tensor;
  tensor.Init(t.attrs.clone(),
              std::make_unique<vorn::QelMemoryImp>(nullptr, t.mem, 0, 0x3, t.bytes), 0);
  signed char *data;
  unsigned size;
  auto once = [&] {
    tensor.LockAsInput(nullptr, t.table, t.offsets, &data, &size, false);
    tensor.Unlock(nullptr, t.table, t.offsets);
    tensor.LockAsOutput(nullptr, t.table, t.offsets, &data, &size, false);
    tensor.Unlock(nullptr, t.table, t.offsets);
  };
  once();  // the first execution allocates the auxiliary buffer
  // Read after the warm-up call, so what that call allocates stays out of the per-iteration
  // figure.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    once();
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * size);
}
BENCHMARK(TensorLockUnlock)->Unit(benchmark::kMicrosecond);

}  // namespace

// Replaces the allocator for the whole program, so allocations made inside the libraries count as
// well. Relaxed order is enough for a plain total. A size of 0 asks malloc for one byte, because
// malloc(0) may return null and that would be taken for a failure.
__attribute__((noinline)) void *operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
__attribute__((noinline)) void *operator new[](size_t size) { return operator new(size); }
// Not inlined: the compiler would pair a new-expression with free() and warn.
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
// Memory from the operators above comes from malloc, so each delete form has to release it with
// free.
__attribute__((noinline)) void operator delete[](void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept { free(p); }

BENCHMARK_MAIN();
