// Allocations, imports, on-chip mappings and frees of one device from many
// threads share its address heap: ranges never overlap and everything is
// given back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qel_uapi.h"
#include "qel_uapi_test_util.h"
#include "qel_vaa.h"
#include "qelemu.h"

namespace {

using qel_test::Captured;
using qel_test::ScopedEnv;

// Live device ranges, checked for overlap as they are added.
class Ranges {
 public:
  // Adds the range and returns true, or returns false and changes nothing if it overlaps a live
  // one. live_ maps each start to its exclusive end. As live ranges never overlap, only the
  // neighbours on either side need a look: with 0x1000 to 0x3000 live, a start of 0x2000 is
  // refused and 0x3000 accepted.
  bool Add(uint64_t start, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = live_.lower_bound(start);
    if (next != live_.end() && next->first < start + size) return false;
    if (next != live_.begin() && std::prev(next)->second > start) return false;
    live_[start] = start + size;
    return true;
  }
  void Remove(uint64_t start) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(start);
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> live_;
};

TEST(HeapConcurrency, ThreadsShareOneDevicesHeap) {
  ScopedEnv env({});
  qelemu::QelEmu emu;
  Qel *qel = nullptr;
  {
    Captured quiet(true);
    qel = CreateQel(0);
  }
  ASSERT_NE(qel, nullptr);
  // A copy of the page bitmap, compared after the join to find any page that was not given back.
  const std::vector<uint32_t> before(qel->heap->bitmap, qel->heap->bitmap + qel->heap->word_count);
  const long page = sysconf(_SC_PAGESIZE);
  Ranges ranges;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it. The locals taken by reference stay alive
    // until every thread has been joined.
    threads.emplace_back([&, t] {
      void *user = nullptr;
      ASSERT_EQ(posix_memalign(&user, page, page), 0);
      const uint32_t pages[] = {1, 2, 3};
      for (int i = 0; i < 40; ++i) {
        QelMem *mems[3] = {
            AllocateQelMem(qel, 4096u * (1 + (i + t) % 5), 0x13, 0, "c"),
            ImportQelMemPtr(qel, user, page, "u", 0x13),
            AllocateQelMem(qel, 8192, 0x2013, 6, "TMP"),
        };
        for (QelMem *mem : mems) {
          ASSERT_NE(mem, nullptr);
          EXPECT_TRUE(ranges.Add(mem->vaddr, mem->size)) << std::hex << mem->vaddr;
        }
        QelOnChipMemMap *onchip = MapToOnChipRam(qel, mems[2], 0, 3, pages);
        ASSERT_NE(onchip, nullptr);
        EXPECT_TRUE(ranges.Add(onchip->vaddr, onchip->size));
        // A range leaves the checker before the device gets it back. In the opposite order another
        // thread could be given the same address first and its Add would fail. The on-chip mapping
        // goes with its buffer mems[2], so it is removed before the loop below.
        ranges.Remove(onchip->vaddr);
        for (QelMem *mem : mems) {
          ranges.Remove(mem->vaddr);
          FreeQelMem(qel, mem);
        }
      }
      free(user);
    });
  }
  for (auto &thread : threads) thread.join();
  const std::vector<uint32_t> after(qel->heap->bitmap, qel->heap->bitmap + qel->heap->word_count);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(emu.Buffers(qel->fd).empty());
  DestroyQel(qel);
}

}  // namespace
