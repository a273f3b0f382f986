// Depth to space and space to depth of a float 1x64x112x112 tensor (stored
// words, so the operations move them raw) against a memcpy of the same
// bytes, in one run: the ratio of Memcpy's time to each operation's is the
// figure to watch. The plain element loops that the row kernels are tested
// against run beside them for scale.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "software_ops/ext_depthtospace.h"
#include "software_ops/ext_spacetodepth.h"
#include "software_ops/qel_depthtospace.h"
#include "software_ops/qel_spacetodepth.h"
#include "sw_op_test_support.h"

namespace {

constexpr unsigned kC = 64, kH = 112, kW = 112;
constexpr size_t kBytes = size_t{kC} * kH * kW * 4;

/* The operation tests' tensors, outside a test: input 1 and output 2. */
struct Tensors : vorn_test::SwOpFixture {
  void TestBody() override {}
  using SwOpFixture::Bytes;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;

  Tensors(const std::vector<unsigned> &in, const std::vector<unsigned> &out) {
    Add(1, vorn_test::Float(in));
    Add(2, vorn_test::Float(out));
    auto *p = reinterpret_cast<float *>(Bytes(1));
    for (size_t i = 0; i < kBytes / 4; ++i) p[i] = static_cast<float>(i % 1000) * 0.5f;
  }
  const vorn::QelDnnBufAttrs &attrs(uint32_t id) { return *tensors[id]->GetAttrs(); }
  int32_t *words(uint32_t id) { return reinterpret_cast<int32_t *>(Bytes(id)); }
};

std::vector<unsigned> Image() { return {1, kC, kH, kW}; }
std::vector<unsigned> Deep(unsigned b) { return {1, kC * b * b, kH / b, kW / b}; }
std::vector<unsigned> Wide(unsigned b) { return {1, kC / (b * b), kH * b, kW * b}; }

void Memcpy(benchmark::State &state) {
  std::vector<char> from(kBytes, 1), to(kBytes, 0);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(Memcpy);

/* Argument: block size. */
template <class Op>
void Operation(benchmark::State &state, const std::vector<unsigned> &in,
               const std::vector<unsigned> &out) {
  const uint32_t b = static_cast<uint32_t>(state.range(0));
  Tensors t(in, out);
  auto op = vorn_test::MakeOp<Op>({1}, {2}, {b});
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void DepthToSpace(benchmark::State &state) {
  const unsigned b = static_cast<unsigned>(state.range(0));
  Operation<vorn::QelDepthToSpace>(state, Image(), Wide(b));
}
BENCHMARK(DepthToSpace)->Arg(2)->Arg(1)->Arg(4);

void SpaceToDepth(benchmark::State &state) {
  const unsigned b = static_cast<unsigned>(state.range(0));
  Operation<vorn::QelSpaceToDepth>(state, Image(), Deep(b));
}
BENCHMARK(SpaceToDepth)->Arg(2)->Arg(1)->Arg(4);

void DepthToSpacePlainLoop(benchmark::State &state) {
  Tensors t(Image(), Wide(2));
  for (auto _ : state) {
    vorn_ext::depthtospace_plain(t.words(2), t.words(1), 2, t.attrs(1), kBytes / 4, kBytes / 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(DepthToSpacePlainLoop);

void SpaceToDepthPlainLoop(benchmark::State &state) {
  Tensors t(Image(), Deep(2));
  const vorn_ext::SpaceToDepthGeometry g =
      vorn_ext::spacetodepth_raw_geometry(t.attrs(1), t.attrs(2), 2, 4);
  for (auto _ : state) {
    vorn_ext::spacetodepth_plain(g, t.words(1), t.words(2));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(SpaceToDepthPlainLoop);

}  // namespace

BENCHMARK_MAIN();
