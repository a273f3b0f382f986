// Element-wise add and multiply, softmax and L2 normalisation of dense
// float 1x64x112x112 tensors through Execute, beside memcpy of the bytes
// they move, measured in the same program and run. Counters:
//   vs_memcpy      time of memcpy(bytes read + written) / time of the op
//                  (1 = as fast as that copy; the copy itself moves twice
//                  those bytes, so 0.5 is the op at memcpy's bandwidth)
//   vs_pass        for softmax and L2 normalisation: time of one plain
//                  pass over the data (y = expf(x) for softmax, a copy
//                  for L2 normalisation) / time of the op
//   allocs_per_call  operator new calls per Execute after the first, the
//                  tensors' logger null
//
//   qel_elementwise_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qel_logger.h"
#include "software_ops/qel_ewo.h"
#include "software_ops/qel_l2norm.h"
#include "software_ops/qel_softmax.h"
#include "sw_op_test_support.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Counting allocation: every form of operator new ends here. Not inlined,
// so the compiler does not pair malloc and free across the replacements.
#define VORN_BENCH_ALLOC __attribute__((noinline))
VORN_BENCH_ALLOC void *operator new(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
VORN_BENCH_ALLOC void *operator new[](size_t size) { return operator new(size); }
VORN_BENCH_ALLOC void *operator new(size_t size, const std::nothrow_t &) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
VORN_BENCH_ALLOC void *operator new[](size_t size, const std::nothrow_t &t) noexcept {
  return operator new(size, t);
}
VORN_BENCH_ALLOC void operator delete(void *p) noexcept { std::free(p); }
VORN_BENCH_ALLOC void operator delete[](void *p) noexcept { std::free(p); }
VORN_BENCH_ALLOC void operator delete(void *p, size_t) noexcept { std::free(p); }
VORN_BENCH_ALLOC void operator delete[](void *p, size_t) noexcept { std::free(p); }
VORN_BENCH_ALLOC void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
VORN_BENCH_ALLOC void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using vorn::QelEWO;
using vorn::QelL2Norm;
using vorn::QelSoftmax;
using vorn_test::Float;
using vorn_test::MakeOp;
using vorn_test::Word;

const std::vector<unsigned> kDims = {1, 64, 112, 112};
const size_t kCount = size_t{64} * 112 * 112;

/* The operation tests' fixture, for its tensors on CPU-only memory. */
struct Tensors : vorn_test::SwOpFixture {
  void TestBody() override {}
  using SwOpFixture::Add;
  using SwOpFixture::Fill;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;

  explicit Tensors(int inputs) {
    std::vector<float> x(kCount);
    for (size_t i = 0; i < kCount; ++i) x[i] = static_cast<float>(i % 97) * 0.03f - 1.2f;
    for (int id = 1; id <= inputs + 1; ++id) {
      Add(id, Float(kDims));
      Fill(id, x);
    }
  }
};

/* Time per call of fn over reps calls. */
template <class Fn>
double Nanos(size_t reps, Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < reps; ++i) {
    fn();
    benchmark::ClobberMemory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps);
}

/* base's best time over op's best time, in rounds that alternate, so both
   see the same load of the machine. */
template <class Op, class Base>
double Ratio(Op op, Base base) {
  double best_op = 1e300, best_base = 1e300;
  for (int round = 0; round < 7; ++round) {
    best_op = std::min(best_op, Nanos(20, op));
    best_base = std::min(best_base, Nanos(20, base));
  }
  return best_base / best_op;
}

struct Copy {
  explicit Copy(size_t bytes) : a(bytes, 1), b(bytes, 2) {}
  void operator()() { std::memcpy(b.data(), a.data(), a.size()); }
  std::vector<unsigned char> a, b;
};

/* One pass over the data through expf: the floor of a softmax's cost. */
struct ExpPass {
  std::vector<float> x = std::vector<float>(kCount, 0.5f), y = std::vector<float>(kCount);
  void operator()() {
    for (size_t i = 0; i < kCount; ++i) y[i] = expf(x[i]);
  }
};

enum class Pass { NONE, EXP, COPY };

/* Runs op through Execute: the benchmark's loop times the calls after the
   first and counts their allocations, then the ratios are taken; moved is
   the bytes the op reads and writes. */
void RunOp(benchmark::State &state, vorn::QelSwOperation &op, Tensors &t, size_t moved,
           Pass pass) {
  libvorn_log_treshold = LIBVORN_LOG_NONE;
  op.SetLogger(nullptr);
  auto once = [&] { return op.Execute(nullptr, t.table, t.offsets, t.tensors); };
  if (!once()) {
    state.SkipWithError(op.GetLastError()->GetName().c_str());
    return;
  }
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    benchmark::ClobberMemory();
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] = static_cast<double>(g_allocs.load() - allocs0) / calls;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * moved));
  state.counters["vs_memcpy"] = Ratio(once, Copy(moved));
  // One pass reads and writes every value once: expf from x into y, or a
  // copy of the values (memcpy of half the bytes the op moves).
  if (pass == Pass::EXP) state.counters["vs_pass"] = Ratio(once, ExpPass());
  if (pass == Pass::COPY) state.counters["vs_pass"] = Ratio(once, Copy(moved / 2));
}

void EwoAdd(benchmark::State &state) {
  Tensors t(1);
  auto op = MakeOp<QelEWO>({1}, {2}, {1, 1, Word(0.5f)});
  RunOp(state, *op, t, 8 * kCount, Pass::NONE);
}

void EwoMul(benchmark::State &state) {
  Tensors t(2);
  auto op = MakeOp<QelEWO>({1, 2}, {3}, {0});
  RunOp(state, *op, t, 12 * kCount, Pass::NONE);
}

/* The broadcasting loop alone on the same dense data, to show what the
   fast path gains. */
void EwoMulBroadcastLoop(benchmark::State &state) {
  std::vector<float> a(kCount, 1.5f), b(kCount, 0.75f), y(kCount);
  QelEWO op;
  const QelEWO::Shape s{kDims[0], kDims[1], kDims[2], kDims[3]};
  auto once = [&] { op.Mul(a.data(), b.data(), y.data(), s); };
  for (auto _ : state) {
    once();
    benchmark::ClobberMemory();
  }
  state.counters["vs_memcpy"] = Ratio(once, Copy(12 * kCount));
}

/* ADD's plain loop on the same data, to show what its fast path gains. */
void EwoAddPlainLoop(benchmark::State &state) {
  std::vector<float> a(kCount, 1.5f), y(kCount);
  auto once = [&] { QelEWO::Add(a.data(), 0.5f, y.data(), kCount); };
  for (auto _ : state) {
    once();
    benchmark::ClobberMemory();
  }
  state.counters["vs_memcpy"] = Ratio(once, Copy(8 * kCount));
}

void EwoMulPerChannel(benchmark::State &state) {
  Tensors t(1);
  t.Add(3, Float({1, 64, 1, 1}));
  auto op = MakeOp<QelEWO>({1, 3}, {2}, {0, 0, 0, 1, 3});
  RunOp(state, *op, t, 8 * kCount, Pass::NONE);
}

void SoftmaxChannels(benchmark::State &state) {
  Tensors t(1);
  auto op = MakeOp<QelSoftmax>({1}, {2}, {1});
  RunOp(state, *op, t, 8 * kCount, Pass::EXP);
}

void L2NormPerChannel(benchmark::State &state) {
  Tensors t(1);
  auto op = MakeOp<QelL2Norm>({1}, {2}, {0, 0, Word(2.0f)});
  RunOp(state, *op, t, 8 * kCount, Pass::COPY);
}

void L2NormPerItem(benchmark::State &state) {
  Tensors t(1);
  auto op = MakeOp<QelL2Norm>({1}, {2}, {1, 1, Word(2.0f)});
  RunOp(state, *op, t, 8 * kCount, Pass::COPY);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("ewo_add_scalar", EwoAdd)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ewo_add_plain_loop", EwoAddPlainLoop)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ewo_mul_dense", EwoMul)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ewo_mul_broadcast_loop_on_dense", EwoMulBroadcastLoop)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ewo_mul_per_channel", EwoMulPerChannel)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("softmax_channels", SoftmaxChannels)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("l2norm_per_channel", L2NormPerChannel)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("l2norm_per_item", L2NormPerItem)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
