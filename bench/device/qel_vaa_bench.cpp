// Device-address heap speed on the default device range (15 GiB from
// 0x40000000 in 4 KiB pages, guard pages on, as a device open makes it),
// beside the cost of the cheapest system calls that surround every heap call
// in a real allocation (the driver's ioctls).
#include "qel_vaa.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr uint64_t kBase = 0x40000000;
constexpr uint64_t kSize = 0x3C0000000;  // 15 GiB
constexpr uint32_t kPage = 4096;

struct HeapDeleter {
  void operator()(QelVaaHeap *h) const { QelVaaHeapDestroy(h); }
};
using Heap = std::unique_ptr<QelVaaHeap, HeapDeleter>;

Heap DefaultHeap() {
  Heap h(QelVaaHeapCreate(kBase, kSize, kPage, 1));
  if (!h) abort();
  return h;
}

// Makes the first `words` words useless for runs of 3 or more pages: the
// range is taken in one allocation, then two pages of every four are given
// back (each free of 4096 bytes returns one page and its guard page).
void Fragment(QelVaaHeap *h, uint64_t words) {
  if (words == 0) return;
  uint64_t a = QelVaaHeapAlloc(h, (words * 32 - 1) * kPage);
  if (a != kBase) abort();
  for (uint64_t p = 0; p < words * 32; p += 4) QelVaaHeapFree(h, kBase + p * kPage, kPage);
}

// Allocate and free on an empty heap: the cost grows with the words that the
// range covers, not with the heap.
void BM_AllocFreeEmpty(benchmark::State &state) {
  Heap h = DefaultHeap();
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    uint64_t a = QelVaaHeapAlloc(h.get(), size);
    benchmark::DoNotOptimize(a);
    QelVaaHeapFree(h.get(), a, size);
  }
  state.counters["pages"] = static_cast<double>(size / kPage);
}
BENCHMARK(BM_AllocFreeEmpty)
    ->Arg(4096)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Arg(1 << 30);

// Two pages plus guard behind `words` fragmented words: the search walks
// them all, through each word's summary and its inner runs.
void BM_AllocFreeFragmented(benchmark::State &state) {
  Heap h = DefaultHeap();
  const uint64_t words = static_cast<uint64_t>(state.range(0));
  Fragment(h.get(), words);
  for (auto _ : state) {
    uint64_t a = QelVaaHeapAlloc(h.get(), 2 * kPage);
    if (a == 0) {
      state.SkipWithError("heap exhausted");
      break;
    }
    benchmark::DoNotOptimize(a);
    QelVaaHeapFree(h.get(), a, 2 * kPage);
  }
  state.counters["words"] = static_cast<double>(words);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AllocFreeFragmented)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(32768)
    ->Arg(122879)  // all but the last word of the 15 GiB range
    ->Complexity(benchmark::oN);

// A 64 MiB range behind the same fragmented words: long runs are built from
// high runs, wholly free words and low runs, never page by page.
void BM_AllocFreeLargeFragmented(benchmark::State &state) {
  Heap h = DefaultHeap();
  const uint64_t words = static_cast<uint64_t>(state.range(0));
  Fragment(h.get(), words);
  const uint64_t size = 64 << 20;
  for (auto _ : state) {
    uint64_t a = QelVaaHeapAlloc(h.get(), size);
    if (a == 0) {
      state.SkipWithError("heap exhausted");
      break;
    }
    benchmark::DoNotOptimize(a);
    QelVaaHeapFree(h.get(), a, size);
  }
  state.counters["words"] = static_cast<double>(words);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AllocFreeLargeFragmented)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(65536)
    ->Arg(114000)
    ->Complexity(benchmark::oN);

// The worst case: a full heap, searched to its end for one page.
void BM_AllocFailsOnFullHeap(benchmark::State &state) {
  Heap h = DefaultHeap();
  if (QelVaaHeapAlloc(h.get(), kSize - kPage) != kBase) abort();
  for (auto _ : state) benchmark::DoNotOptimize(QelVaaHeapAlloc(h.get(), kPage));
  state.counters["words"] = static_cast<double>(h->word_count);
}
BENCHMARK(BM_AllocFailsOnFullHeap);

// Baselines: every device allocation also makes driver requests.
void BM_SyscallGetppid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_SyscallGetppid);

void BM_SyscallIoctlFionread(benchmark::State &state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  int pending = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ioctl(fds[0], FIONREAD, &pending));
    benchmark::DoNotOptimize(pending);
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_SyscallIoctlFionread);

}  // namespace

BENCHMARK_MAIN();
