// Sessions: the device that may be missing, memory objects, the cache policy
// and queue depth of new networks, and the pool of response slots.
#include <sys/mman.h>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelIdPool;
using vorn::QelMemory;
using vorn::QelRet;

// Ranges() maps the last free id of a run to its first, so {7, 5} stands for the free ids 5, 6 and
// 7. Keyed this way, the untouched tail of the pool keeps the key 64000 while its first id moves
// up with each Take().
TEST(IdPool, HandsOutLowestFirstAndMergesWhatComesBack) {
  QelIdPool pool;
  EXPECT_EQ(pool.FreeCount(), 64000u);
  for (uint32_t id = 1; id <= 10; ++id) EXPECT_EQ(pool.Take(), id);
  // Id 6 is still held, so 5 and 7 cannot join and stay two runs of one id.
  pool.Give(5);
  pool.Give(7);
  EXPECT_EQ(pool.Ranges(), (std::map<uint32_t, uint32_t>{{5, 5}, {7, 7}, {64000, 11}}));
  // 6 touches both neighbours, so three pieces must become one run, not two that lie side by side.
  pool.Give(6);
  EXPECT_EQ(pool.Ranges(), (std::map<uint32_t, uint32_t>{{7, 5}, {64000, 11}}));
  pool.Give(6);  // already free inside a range: nothing changes
  pool.Give(7);
  pool.Give(0);  // outside the pool
  pool.Give(64001);
  EXPECT_EQ(pool.Ranges(), (std::map<uint32_t, uint32_t>{{7, 5}, {64000, 11}}));
  EXPECT_EQ(pool.Take(), 5u);
  // After Take() removed 5, the low run is 6 to 7. Giving 10 touches only the run that starts at
  // 11, which grows downwards to 10, while 8 and 9 stay held.
  pool.Give(10);
  EXPECT_EQ(pool.Ranges(), (std::map<uint32_t, uint32_t>{{7, 6}, {64000, 10}}));
  // Seven ids are still out: 1 to 5, 8 and 9. The repeated and out-of-range returns above must not
  // have raised the count.
  EXPECT_EQ(pool.FreeCount(), 64000u - 7);
}

TEST(IdPool, AnEmptyPoolHandsOutNothing) {
  QelIdPool pool;
  // ASSERT stops at the first wrong id, which keeps a broken pool from printing up to 64000
  // failures.
  for (uint32_t i = 0; i < 64000; ++i) ASSERT_EQ(pool.Take(), i + 1);
  EXPECT_TRUE(pool.Ranges().empty());
  // Ids start at 1, so 0 is free to mean that nothing is left.
  EXPECT_EQ(pool.Take(), 0u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  // No run is left to extend here, so the returned id must start a new one.
  pool.Give(64000);
  EXPECT_EQ(pool.Take(), 64000u);
}

TEST(SessionWithoutDevice, ReportsItAndRefusesWhatNeedsTheDevice) {
  qelemu::QelEmu emu;
  for (int index : {3, -1}) {
    SCOPED_TRACE(index);
    // The session object exists even without its device; a caller learns of the failure from
    // GetLastError(), not from a null pointer.
    std::unique_ptr<vorn::QelSession> s(CreateQelSession(index));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetLastError()->GetCode(), QelRet::DEVICE_NOT_FOUND);
    EXPECT_EQ(s->GetLastError()->GetName(), "Device not found!");
    EXPECT_EQ(s->AllocateMemory(64, "x", kFlags), nullptr);
    EXPECT_EQ(s->GetLastError()->GetCode(), QelRet::DEVICE_NOT_FOUND);
    vorn::QelImportHandle handle;
    EXPECT_EQ(s->ImportMemory(&handle, kFlags), nullptr);
    // Other tests load this same model successfully, so the refusal comes from the missing device
    // and not from the bytes.
    const std::vector<uint8_t> model = mbs_writer::Write(Chain().Model()).bytes;
    EXPECT_EQ(s->CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr),
              nullptr);
    EXPECT_EQ(s->CreateDnnNetwork("/tmp/none.mbs", nullptr), nullptr);
    EXPECT_EQ(s->GetLastError()->GetCode(), QelRet::DEVICE_NOT_FOUND);
    // Cache policy and queue depth are accepted without a device, and the depth limit is still
    // enforced: 65 reports LIMIT_EXCEEDED instead of DEVICE_NOT_FOUND.
    EXPECT_TRUE(s->SetInternalCachePolicy(QelMemory::CACHE_MODE_2));
    EXPECT_TRUE(s->SetExecQueueDepth(7));
    EXPECT_FALSE(s->SetExecQueueDepth(65));
    EXPECT_EQ(s->GetLastError()->GetCode(), QelRet::LIMIT_EXCEEDED);
    s->ReleaseMemory(nullptr);
  }
}

class SessionTest : public NetTest {};

TEST_F(SessionTest, QueueDepthLimits) {
  // Both ends of the accepted range, 0 and 64, are valid. Above it the code is LIMIT_EXCEEDED,
  // below it INVALID_ARGUMENT, so callers can tell the two apart.
  EXPECT_TRUE(S().SetExecQueueDepth(64));
  EXPECT_TRUE(S().SetExecQueueDepth(0));
  EXPECT_FALSE(S().SetExecQueueDepth(65));
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::LIMIT_EXCEEDED);
  EXPECT_EQ(S().GetLastError()->GetName(),
            "Can't set queue depth(65). Value exceeds max concurrent tasks(64)!");
  EXPECT_FALSE(S().SetExecQueueDepth(-1));
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(S().GetLastError()->GetName(), "Can't set queue depth(-1). Value is negative!");
  EXPECT_FALSE(S().SetExecQueueDepth(INT32_MIN));
  // The refused values changed nothing: networks get the last good depth.
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  // The last accepted depth was 0, not 64, so the network loads but has no tasks.
  EXPECT_EQ(net->GetTaskCount(), 0u);
}

TEST_F(SessionTest, CachePolicyTakesExactlyOneCacheBit) {
  struct Case {
    uint32_t flags;
    bool ok;
  };
  // Just one of the bits 0x10, 0x20 and 0x40 may be set, and the low bits do not matter: 0x13 and
  // 0x47 pass, 0x30 has two, 0x70 has three and 0x03 has none.
  for (const Case &c : {Case{0x13, true}, Case{0x20, true}, Case{0x47, true}, Case{0x30, false},
                        Case{0x03, false}, Case{0x70, false}}) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(S().SetInternalCachePolicy(c.flags), c.ok);
    if (!c.ok) {
      EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
      EXPECT_EQ(S().GetLastError()->GetName(), "Wrong cache flags provided!");
    }
  }
  ASSERT_TRUE(S().SetInternalCachePolicy(QelMemory::CACHE_MODE_4 | QelMemory::CPU_READ));
  auto *net = Load(Chain().Model());
  ASSERT_NE(net, nullptr);
  // The mask drops the two lowest bits, so the comparison holds whatever they are.
  EXPECT_EQ(GetQelMemFlags(net->GetTable()[3]) & ~3u, 0x944u);
}

TEST_F(SessionTest, MemoryObjects) {
  Mark();
  QelMemory *m = S().AllocateMemory(1000, "data", kFlags);
  ASSERT_NE(m, nullptr);
  QelMemory::MemProperties p;
  m->GetProperties(&p);
  // The allocation may be larger than the request, which is why the export below is compared with
  // p.size and not with 1000.
  EXPECT_GE(p.size, 1000u);
  EXPECT_EQ(p.flags, kFlags);
  vorn::QelExportHandle *e = S().ExportMemory(m, kFlags);
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->GetBufFD(), 0);
  EXPECT_EQ(e->GetBufSize(), p.size);
  // The exported descriptor is the caller's to close; releasing the memory object is a separate
  // step.
  close(e->GetBufFD());
  S().ReleaseMemory(m);
  S().ReleaseMemory(nullptr);

  EXPECT_EQ(S().AllocateMemory(64, "x", 0x33), nullptr);  // two cache bits
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::MEMORY_ERROR);
  EXPECT_EQ(S().GetLastError()->GetName(), "Memory allocation failed!");

  QelMemory *cpu = S().AllocateMemory(64, "cpu", QelMemory::CPU_ONLY | 0x3);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(S().ExportMemory(cpu, kFlags), nullptr);
  EXPECT_EQ(S().GetLastError()->GetName(), "Memory export failed!");
  S().ReleaseMemory(cpu);

  // A QelMemory that no session made. ExportMemory must recognise that it is not its own and
  // refuse it like a null pointer.
  struct Foreign : QelMemory {
    void *LockRead() override { return nullptr; }
    void *LockWrite() override { return nullptr; }
    void Unlock() override {}
    void GetProperties(MemProperties *) override {}
    void GetPerfStatistics(std::vector<std::string> *) override {}
  } foreign;
  EXPECT_EQ(S().ExportMemory(&foreign, kFlags), nullptr);
  EXPECT_EQ(S().ExportMemory(nullptr, kFlags), nullptr);
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::MEMORY_ERROR);

  struct Pointer : vorn::QelImportHandle {
    void *ptr = nullptr;
    BufType GetBufType() const override { return BUF_TYPE_USER_PTR; }
    void *GetBufPtr() const override { return ptr; }
    uint64_t GetBufSize() const override { return 4096; }
    std::string GetBufName() const override { return "user"; }
  } handle;
  handle.ptr = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(handle.ptr, MAP_FAILED);
  QelMemory *imported = S().ImportMemory(&handle, kFlags);
  ASSERT_NE(imported, nullptr);
  // Getting the same address back shows that the import uses the caller's pages and does not copy
  // them.
  EXPECT_EQ(imported->LockWrite(), handle.ptr);
  imported->Unlock();
  // The imported object goes first, because it refers to pages that munmap takes away.
  S().ReleaseMemory(imported);
  munmap(handle.ptr, 4096);

  vorn::QelImportHandle unknown;
  EXPECT_EQ(S().ImportMemory(&unknown, kFlags), nullptr);
  EXPECT_EQ(S().GetLastError()->GetName(), "Memory import failed!");
  EXPECT_EQ(S().ImportMemory(nullptr, kFlags), nullptr);
  EXPECT_EQ(Settled(start_), start_);
}

TEST_F(SessionTest, SlotsRunOutAndComeBackLowestFirst) {
  vorn::QelObserver *observer = S().GetObserver();
  // Registering slots straight at the observer drains the pool without loading hundreds of
  // networks.
  std::vector<int32_t> held;
  while (S().FreeIds() > 130) held.push_back(observer->Register());
  ASSERT_TRUE(S().SetExecQueueDepth(64));
  auto *a = Load(Chain().Model());
  auto *b = Load(Chain().Model());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each network takes 64 ids, so 130 - 2 * 64 leaves 2, too few for a third.
  EXPECT_EQ(S().FreeIds(), 2u);
  EXPECT_EQ(Load(Chain().Model()), nullptr);
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::LIMIT_EXCEEDED);
  EXPECT_EQ(S().GetLastError()->GetName(), "No unique ids available to create the network!");
  EXPECT_EQ(S().FreeIds(), 2u);  // the refused creation registered nothing

  const int32_t first_of_a = a->GetTask(0)->GetSlot();
  Drop(a);
  auto *c = Load(Chain().Model());
  ASSERT_NE(c, nullptr);
  // The slots of a lie below those of b and below the two spare ids, so lowest-first makes c reuse
  // them.
  EXPECT_EQ(c->GetTask(0)->GetSlot(), first_of_a);
  Drop(b);
  Drop(c);
  for (int32_t slot : held) observer->Unregister(slot);
  // With everything returned, the pieces must have merged into the single run 1 to 64000.
  EXPECT_EQ(S().FreeRanges(), (std::map<uint32_t, uint32_t>{{64000, 1}}));
}

TEST_F(SessionTest, ANetworkNeverRegistersFromAnEmptyPool) {
  vorn::QelObserver *observer = S().GetObserver();
  std::vector<int32_t> held;
  while (S().FreeIds() > 0) held.push_back(observer->Register());
  // Built directly, without the session's check, the network must cope by itself: HasSlots()
  // reports the failed registration and no task is made.
  vorn::QelDnnImp direct(Device(), observer, 2);
  EXPECT_FALSE(direct.HasSlots());
  EXPECT_EQ(direct.GetTaskCount(), 0u);
  // Depth 0 asks for no tasks, yet creation is still refused while the pool is empty.
  ASSERT_TRUE(S().SetExecQueueDepth(0));
  EXPECT_EQ(Load(Chain().Model()), nullptr);  // no free range at all
  EXPECT_EQ(S().GetLastError()->GetName(), "No unique ids available to create the network!");
  for (int32_t slot : held) observer->Unregister(slot);
  EXPECT_EQ(S().FreeIds(), 64000u);
}

TEST_F(SessionTest, ConcurrentCreationsNeverOverdrawThePool) {
  vorn::QelObserver *observer = S().GetObserver();
  std::vector<int32_t> held;
  while (S().FreeIds() > 100) held.push_back(observer->Register());
  ASSERT_TRUE(S().SetExecQueueDepth(30));
  const std::vector<uint8_t> model = mbs_writer::Write(Chain().Model()).bytes;
  // The vector has its full size before the threads start, so the references stay valid and each
  // thread writes only its own element.
  std::vector<std::unique_ptr<vorn::QelDnn>> made(8);
  std::vector<std::thread> threads;
  for (auto &slot : made)
    threads.emplace_back([&] {
      slot.reset(S().CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr));
    });
  for (auto &t : threads) t.join();
  int created = 0;
  for (auto &n : made) {
    if (!n) continue;
    ++created;
    EXPECT_TRUE(static_cast<vorn::QelDnnImp *>(n.get())->HasSlots());
  }
  // Three networks use 90 of the 100 ids and the 10 left cannot serve a fourth, so the count is 3
  // in whatever order the threads run.
  EXPECT_EQ(created, 3);
  // The networks must go before the final count, since they hold ids of their own besides those in
  // held.
  made.clear();
  for (int32_t slot : held) observer->Unregister(slot);
  EXPECT_EQ(S().FreeIds(), 64000u);
}

}  // namespace
}  // namespace dnntest
