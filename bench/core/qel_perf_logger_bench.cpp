// Cost of timing on the execution path: one start/end pair into reserved
// storage, and reading the records back afterwards.
#include <benchmark/benchmark.h>

#include <vector>

#include "qel_perf_logger.h"

namespace {

constexpr size_t kRecords = 1024;

void BM_MeasureStartEnd(benchmark::State &state) {
  vorn::QelPerfLogger log(kRecords);
  // Built once, outside the loop, so that making the string is not timed.
  const std::string name = "Software Segment ID:3 total execution";
  size_t n = 0;
  for (auto _ : state) {
    log.MeasureEnd(log.MeasureStart(name, 2));
    // Emptying the log after every 1024 pairs keeps it within the storage reserved for it; the
    // clock is stopped so that Reset does not count.
    if (++n == kRecords) {
      state.PauseTiming();
      log.Reset();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MeasureStartEnd);

void BM_BoundedMeasureStartEnd(benchmark::State &state) {
  vorn::QelPerfLogger log(kRecords);
  log.SetLimit(kRecords);
  // No Reset here: the loop may run far past 1024 pairs, with the limit set above in force.
  for (auto _ : state) log.MeasureEnd(log.MeasureStart("LockRead()", -1));
}
BENCHMARK(BM_BoundedMeasureStartEnd);

void BM_GetMeasurements(benchmark::State &state) {
  vorn::QelPerfLogger log(kRecords);
  for (size_t i = 0; i < kRecords; ++i) log.MeasureEnd(log.MeasureStart("op", -1));
  std::vector<vorn::QelPerfLogger::MeasurementData> out;
  out.reserve(kRecords);
  for (auto _ : state) {
    // clear keeps the reserved capacity, so refilling with 1024 records needs no new allocation.
    out.clear();
    log.GetMeasurements(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}
BENCHMARK(BM_GetMeasurements);

}  // namespace

BENCHMARK_MAIN();
