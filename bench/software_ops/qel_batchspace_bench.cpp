// Space to batch and batch to space of a float 1x64x112x112 tensor (stored
// words, so the operations move them raw) against a memcpy of the same
// bytes, in one run: the ratio of each operation's time to Memcpy's is the
// figure to watch. The plain element loops that the row walks are tested
// against run beside them for scale, and plain copies of runs with the
// operations' access patterns for what bounds them.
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

/* What bounds the block layouts: plain copies with the operations' access
   pattern, each row's whole blocks moved as contiguous runs of words
   (memcpy) rather than split into or merged from the bw rows word by word,
   the edge words and padded rows as the operations write them. Arguments
   as above. */
void SpaceToBatchRunsCopy(benchmark::State &state) {
  const uint64_t b = static_cast<uint64_t>(state.range(0));
  const uint64_t pad = static_cast<uint64_t>(state.range(1));
  const uint64_t Ho = (kH + 2 * pad) / b, Wo = (kW + 2 * pad) / b, entry = kC * Ho * Wo;
  const uint64_t k0 = (pad + b - 1) / b, k1 = (kW + pad) / b;  // whole blocks, as the row walk
  std::vector<float> in(size_t{kC} * kH * kW, 1.0f), out(size_t{b * b} * entry);
  for (auto _ : state) {
    for (uint64_t ch = 0; ch < kC; ++ch)
      for (uint64_t j = 0; j < Ho; ++j)
        for (uint64_t oy = 0; oy < b; ++oy) {
          const uint64_t r = j * b + oy;
          for (uint64_t ox = 0; ox < b; ++ox) {
            float *row = out.data() + (oy * b + ox) * entry + (ch * Ho + j) * Wo;
            if (r < pad || r >= kH + pad) {
              memset(row, 0, Wo * 4);
              continue;
            }
            const float *from = in.data() + (ch * kH + r - pad) * kW;
            for (uint64_t k = 0; k < k0; ++k) row[k] = 0.0f;
            memcpy(row + k0, from + ox * (k1 - k0), (k1 - k0) * 4);
            for (uint64_t k = k1; k < Wo; ++k) row[k] = from[kW - 1];
          }
        }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * 4));
}
BENCHMARK(SpaceToBatchRunsCopy)->Args({2, 0})->Args({4, 0})->Args({2, 1});

void BatchToSpaceRunsCopy(benchmark::State &state) {
  const uint64_t b = static_cast<uint64_t>(state.range(0));
  const uint64_t crop = static_cast<uint64_t>(state.range(1));
  const uint64_t Hi = (kH + 2 * crop) / b, Wi = (kW + 2 * crop) / b, entry = kC * Hi * Wi;
  const uint64_t m0 = (crop + b - 1) / b, m1 = (crop + kW) / b;  // whole blocks, as the row walk
  std::vector<float> in(size_t{b * b} * entry, 1.0f), out(size_t{kC} * kH * kW);
  for (auto _ : state) {
    for (uint64_t ch = 0; ch < kC; ++ch)
      for (uint64_t j = 0; j < kH; ++j) {
        const uint64_t y = j + crop;
        float *row = out.data() + (ch * kH + j) * kW;
        for (uint64_t ox = 0; ox < b; ++ox) {
          const float *from = in.data() + ((y % b) * b + ox) * entry + (ch * Hi + y / b) * Wi;
          if (ox == 0 && m0 * b > crop) row[0] = from[0];
          memcpy(row + m0 * b - crop + ox * (m1 - m0), from + m0, (m1 - m0) * 4);
          if (ox == b - 1 && m1 * b < crop + kW) row[kW - 1] = from[m1];
        }
      }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * 4));
}
BENCHMARK(BatchToSpaceRunsCopy)->Args({2, 0})->Args({4, 0})->Args({2, 1});

}  // namespace

BENCHMARK_MAIN();
