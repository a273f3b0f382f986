// Matrix multiply of 256 x 256 by 256 x 256 floats: the plain one-output
// loop against the tiled kernel and the whole operation, in one run; the
// ratio of PlainLoop's time to Tiled's (and to Operation's) is the figure to
// watch. Both kernels' results are compared bit for bit before timing.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "software_ops/qel_matmul.h"
#include "sw_op_test_support.h"

namespace {

constexpr unsigned kN = 256;
// A 256 x 256 matrix as 256 channels of 16 x 16.
const std::vector<unsigned> kDims = {1, kN, 16, 16};

std::vector<float> Values(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> v(-1.0f, 1.0f);
  std::vector<float> x(size_t{kN} * kN);
  for (float &f : x) f = v(rng);
  return x;
}

struct Matrices {
  vorn::QelDnnBufAttrsImp attrs;
  std::vector<float> a = Values(1), b = Values(2), out = std::vector<float>(size_t{kN} * kN);
  Matrices() {
    attrs.set_dims_size(4);
    attrs.set_dimensions(kDims.data());
  }
};

template <void (*Kernel)(float *, const float *, const vorn::QelDnnBufAttrs &, const float *,
                         const vorn::QelDnnBufAttrs &)>
void Run(benchmark::State &state) {
  Matrices m;
  std::vector<float> plain(m.out.size());
  vorn::ABPlain(plain.data(), m.a.data(), m.attrs, m.b.data(), m.attrs);
  Kernel(m.out.data(), m.a.data(), m.attrs, m.b.data(), m.attrs);
  if (memcmp(plain.data(), m.out.data(), plain.size() * sizeof(float)) != 0)
    state.SkipWithError("results differ from the plain loop");
  for (auto _ : state) {
    Kernel(m.out.data(), m.a.data(), m.attrs, m.b.data(), m.attrs);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kN * kN * kN);
}

void PlainLoop(benchmark::State &state) { Run<vorn::ABPlain<float>>(state); }
BENCHMARK(PlainLoop)->Unit(benchmark::kMillisecond);

void Tiled(benchmark::State &state) { Run<vorn::AB<float>>(state); }
BENCHMARK(Tiled)->Unit(benchmark::kMillisecond);

/* The operation tests' tensors, outside a test. */
struct Tensors : vorn_test::SwOpFixture {
  void TestBody() override {}
  using SwOpFixture::Add;
  using SwOpFixture::Bytes;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;
};

void Operation(benchmark::State &state) {
  Tensors t;
  Matrices m;
  t.Add(1, vorn_test::Float(kDims));
  t.Add(2, vorn_test::Float(kDims));
  t.Add(3, vorn_test::Float(kDims));
  memcpy(t.Bytes(1), m.a.data(), m.a.size() * sizeof(float));
  memcpy(t.Bytes(2), m.b.data(), m.b.size() * sizeof(float));
  auto op = vorn_test::MakeOp<vorn::QelMatMul>({1, 2}, {3}, {0});
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kN * kN * kN);
}
BENCHMARK(Operation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
