// Concat of two dense float 1x64x112x112 tensors along channels, height and
// width, beside a memcpy of the same bytes measured in the same run. Both
// report bytes per second of data moved (each byte read once and written
// once); the ratio concat / memcpy should be at least 0.5.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <vector>

#include "software_ops/qel_concat.h"
#include "sw_op_test_support.h"

namespace {

constexpr unsigned kC = 64, kH = 112, kW = 112;
constexpr size_t kInputBytes = size_t{kC} * kH * kW * 4;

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

void BM_Memcpy(benchmark::State &state) {
  std::vector<char> from(2 * kInputBytes, 1), to(2 * kInputBytes, 0);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Concat(benchmark::State &state) {
  const unsigned axis = static_cast<unsigned>(state.range(0));
  Tensors t;
  std::vector<unsigned> out = {1, kC, kH, kW};
  out[axis] *= 2;
  t.Add(1, vorn_test::Float({1, kC, kH, kW}));
  t.Add(2, vorn_test::Float({1, kC, kH, kW}));
  t.Add(3, vorn_test::Float(out));
  std::vector<float> values(kInputBytes / 4, 1.5f);
  t.Fill(1, values);
  t.Fill(2, values);
  auto op = vorn_test::MakeOp<vorn::QelConcat>({1, 2}, {3}, {axis});
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) {
      state.SkipWithError(op->GetLastError()->GetName().c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kInputBytes));
}
BENCHMARK(BM_Concat)->ArgName("axis")->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
