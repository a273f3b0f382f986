// Pad of a dense float 1x64x112x112 tensor by 1 on each side of H and W,
// beside a memcpy of the output's bytes measured in the same run. Each pad
// reports bytes per second of output and "vs_memcpy", its speed as a
// fraction of memcpy's; the target is at least 0.5 for constant and edge.
// "raw" is the NCHW order words (the packed layout walked in place), "host"
// the NHWC ones (host floats; dense floats need no conversion).
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "software_ops/qel_pad.h"
#include "sw_op_test_support.h"

namespace {

constexpr unsigned kC = 64, kH = 112, kW = 112;
constexpr size_t kOutputBytes = size_t{kC} * (kH + 2) * (kW + 2) * 4;

/* The operation tests' tensors, outside a test. */
class Tensors : public vorn_test::SwOpFixture {
 public:
  ~Tensors() override = default;
  void TestBody() override {}
  using SwOpFixture::Add;
  using SwOpFixture::Fill;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;
};

double MemcpyNanos(size_t bytes, size_t reps) {
  std::vector<char> from(bytes, 1), to(bytes, 2);
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reps; ++i) {
      memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
  }
  return best;
}

void BM_Memcpy(benchmark::State &state) {
  std::vector<char> from(kOutputBytes, 1), to(kOutputBytes, 0);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

void BM_Pad(benchmark::State &state, uint32_t mode, bool raw) {
  Tensors t;
  t.Add(1, vorn_test::Float({1, kC, kH, kW}));
  t.Add(2, vorn_test::Float({1, kC, kH + 2, kW + 2}));
  std::vector<float> values(size_t{kC} * kH * kW);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251);
  t.Fill(1, values);
  const std::vector<uint32_t> order = raw ? std::vector<uint32_t>{0, 1, 2, 3}
                                          : std::vector<uint32_t>{0, 2, 3, 1};
  std::vector<uint32_t> words = {mode, 3, 0, 0, 0, 0, 1, 1, 1, 1};
  words.insert(words.end(), order.begin(), order.end());
  auto op = vorn_test::MakeOp<vorn::QelPad>({1}, {2}, words);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) {
      state.SkipWithError(op->GetLastError()->GetName().c_str());
      return;
    }
    benchmark::ClobberMemory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double per = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                     static_cast<double>(state.iterations());
  const size_t reps = std::max<size_t>(1, std::min<size_t>(state.iterations(), 50));
  state.counters["vs_memcpy"] = MemcpyNanos(kOutputBytes, reps) / per;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("memcpy_output_bytes", BM_Memcpy);
  const struct {
    const char *name;
    uint32_t mode;
  } modes[] = {{"constant", 4}, {"edge", 2}, {"reflect", 1}, {"symmetric", 3}};
  for (const auto &m : modes)
    for (bool raw : {true, false}) {
      const std::string name = std::string("pad_") + m.name + (raw ? "/raw" : "/host");
      benchmark::RegisterBenchmark(name.c_str(), BM_Pad, m.mode, raw);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
