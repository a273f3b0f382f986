// Two tasks' tensors over one network buffer, locked from two worker threads
// at once (as two executions of one network read the same application
// input): each thread converts through its own auxiliary buffer and reads
// the same floats, and the memory use is read meanwhile from a third thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;

class SwTensorConcurrencyTest : public SwOpFixture {};

TEST_F(SwTensorConcurrencyTest, TwoTasksLockTheSameBufferAtOnce) {
  // One buffer, index 1: a fixed-view tensor and a view-less one per task.
  const TensorPlan packed = Packed({1, 6, 3, 5}, FixedFormat(8, true, -2, 4), 24);
  TensorPlan viewless = packed;
  viewless.view = false;
  ASSERT_NE(Add(10, packed, 1), nullptr);
  ASSERT_NE(Add(11, viewless, 1), nullptr);
  ASSERT_NE(Add(20, packed, 1), nullptr);
  ASSERT_NE(Add(21, viewless, 1), nullptr);
  std::vector<float> values(6 * 3 * 5);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 13) - 6.0f;
  Fill(10, values);
  const std::vector<float> want = Read(10);

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  auto task = [&](uint32_t fixed_id, uint32_t viewless_id) {
    vorn::QelPerfLogger own(64);
    for (int run = 0; run < 300; ++run) {
      for (uint32_t id : {fixed_id, viewless_id}) {
        vorn::QelSwTensor *t = tensors.at(id).get();
        t->SetLogger(&own);
        signed char *data = nullptr;
        unsigned size = 0;
        if (!t->LockAsInput(nullptr, table, offsets, &data, &size, false) ||
            size != want.size() * 4 || memcmp(data, want.data(), size) != 0)
          ++mismatches;
        t->Unlock(nullptr, table, offsets);
      }
      own.Reset();
    }
  };
  std::thread statistics([&] {
    uint64_t seen = 0;
    while (!stop.load())
      for (auto &t : tensors) seen += t.second->GetMemUsage();
    (void)seen;
  });
  std::thread a(task, 10, 11), b(task, 20, 21);
  a.join();
  b.join();
  stop = true;
  statistics.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (auto &t : tensors) EXPECT_EQ(t.second->GetMemUsage(), want.size() * 4);
}

}  // namespace
