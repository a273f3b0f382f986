// Space to batch and batch to space of a float 1x64x112x112 tensor (stored
// words, so the operations move them raw) against a memcpy of the same
// bytes, in one run: the ratio of each operation's time to Memcpy's is the
// figure to watch. The plain element loops that the row walks are tested
// against run beside them for scale.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <vector>

#include "software_ops/qel_batchtospace.h"
#include "software_ops/qel_spacetobatch.h"
#include "sw_op_test_support.h"

namespace {

using vorn_ext::BlockWalk;

constexpr unsigned kC = 64, kH = 112, kW = 112;
constexpr size_t kBytes = size_t{kC} * kH * kW * 4;

/* The operation tests' tensors, outside a test. */
struct Tensors : vorn_test::SwOpFixture {
  void TestBody() override {}
  using SwOpFixture::Add;
  using SwOpFixture::Bytes;
  using SwOpFixture::offsets;
  using SwOpFixture::table;
  using SwOpFixture::tensors;

  /* Input 1 of 1 x 64 x 112 x 112 floats and output 2 of the given shape. */
  explicit Tensors(const std::vector<unsigned> &in, const std::vector<unsigned> &out) {
    Add(1, vorn_test::Float(in));
    Add(2, vorn_test::Float(out));
    auto *p = reinterpret_cast<float *>(Bytes(1));
    const size_t count = size_t{in[0]} * in[1] * in[2] * in[3];
    for (size_t i = 0; i < count; ++i) p[i] = static_cast<float>(i % 1000) * 0.5f;
  }
};

std::vector<unsigned> Image() { return {1, kC, kH, kW}; }
std::vector<unsigned> Blocks(unsigned b, unsigned pad) {
  return {b * b, kC, (kH + 2 * pad) / b, (kW + 2 * pad) / b};
}

void Memcpy(benchmark::State &state) {
  std::vector<char> from(kBytes, 1), to(kBytes, 0);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(Memcpy);

/* Arguments: block size, pad (or crop) on every side. */
void SpaceToBatch(benchmark::State &state) {
  const unsigned b = static_cast<unsigned>(state.range(0)),
                 pad = static_cast<unsigned>(state.range(1));
  Tensors t(Image(), Blocks(b, pad));
  auto op = vorn_test::MakeOp<vorn::QelSpaceToBatch>({1}, {2}, {b, b, pad, pad, pad, pad});
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  // The bytes written: more than the image's with pads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          t.tensors[2]->GetAttrs()->size());
}
BENCHMARK(SpaceToBatch)->Args({2, 0})->Args({1, 0})->Args({4, 0})->Args({2, 1});

void BatchToSpace(benchmark::State &state) {
  const unsigned b = static_cast<unsigned>(state.range(0)),
                 crop = static_cast<unsigned>(state.range(1));
  // The crops take back what space to batch's pads added.
  Tensors t(Blocks(b, crop), Image());
  auto op = vorn_test::MakeOp<vorn::QelBatchToSpace>({1}, {2}, {b, b, crop, crop, crop, crop});
  for (auto _ : state) {
    if (!op->Execute(nullptr, t.table, t.offsets, t.tensors)) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  // The bytes written: the image's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          t.tensors[2]->GetAttrs()->size());
}
BENCHMARK(BatchToSpace)->Args({2, 0})->Args({1, 0})->Args({4, 0})->Args({2, 1});

void SpaceToBatchPlainLoop(benchmark::State &state) {
  Tensors t(Image(), Blocks(2, 0));
  vorn::QelSpaceToBatch op;
  const vorn::QelDnnBufAttrs &in = *t.tensors[1]->GetAttrs(), &out = *t.tensors[2]->GetAttrs();
  for (auto _ : state) {
    op.spacetobatch<int32_t>(in, out, reinterpret_cast<signed char *>(t.Bytes(1)), in.size(),
                             reinterpret_cast<signed char *>(t.Bytes(2)), out.size(), 2, 2, 0, 0, 0,
                             BlockWalk::kPlain);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(SpaceToBatchPlainLoop);

void BatchToSpacePlainLoop(benchmark::State &state) {
  Tensors t(Blocks(2, 0), Image());
  vorn::QelBatchToSpace op;
  const vorn::QelDnnBufAttrs &in = *t.tensors[1]->GetAttrs(), &out = *t.tensors[2]->GetAttrs();
  for (auto _ : state) {
    op.batchtospace<int32_t>(in, out, reinterpret_cast<signed char *>(t.Bytes(1)), in.size(),
                             reinterpret_cast<signed char *>(t.Bytes(2)), out.size(), 2, 2, 0, 0,
                             BlockWalk::kPlain);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BatchToSpacePlainLoop);

}  // namespace

BENCHMARK_MAIN();
