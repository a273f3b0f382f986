// Device memory buffers against the emulated device: driver words sent,
// host and on-chip mappings, imports, exports, and failure paths that give
// back every driver buffer and device address they took.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_protocol.h"
#include "qel_uapi_test_util.h"
#include "qel_vaa.h"
#include "qelemu.h"

namespace {

using qel_test::Captured;
using qel_test::Join;
using qel_test::ScopedEnv;
using qel_test::Sent;
using qelemu::DeviceConfig;
using qelemu::Kind;
using qelemu::QelEmu;

// A test may call Close and Open to reopen the device after changing its heaps or environment.
// TearDown fails the test on any violation the emulator noted, so tests that provoke one clear the
// list themselves.
class Mem : public testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    Close();
    EXPECT_TRUE(emu_.Violations().empty()) << Join(emu_.Violations());
  }
  void Open() {
    Captured cap(true);
    emu_.SetCpuPageSize(4096);  // expectations are for 4 KiB CPU pages
    qel_ = CreateQel(0);
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_NE(qel_, nullptr) << cap.err();
    // Drops the requests made by opening, so tests count only their own.
    emu_.ClearEvents();
  }
  void Close() {
    if (qel_) DestroyQel(qel_);
    // Reset so that TearDown's Close does nothing after a reopening that failed.
    qel_ = nullptr;
  }
  // Copies the page bitmap of the address heap. Equal copies before and after an operation mean
  // that no device address was lost.
  std::vector<uint32_t> HeapBits() const {
    return std::vector<uint32_t>(qel_->heap->bitmap, qel_->heap->bitmap + qel_->heap->word_count);
  }
  size_t DriverBuffers() const { return emu_.Buffers(qel_->fd).size(); }

  ScopedEnv env_{{}};
  QelEmu emu_;
  Qel *qel_ = nullptr;
};

TEST_F(Mem, CpuOnlyIsZeroedHostMemoryWithoutRequests) {
  // Flag 0x1000 asks for memory of the CPU alone. Such a buffer has no driver buffer and no device
  // mapping, so id 0 and the fixed address 0xBADADD take their place.
  QelMem *mem = AllocateQelMem(qel_, 100, 0x1000 | 0x3, 7, "cpu");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->id, 0u);
  EXPECT_EQ(mem->vaddr, 0xBADADDu);
  EXPECT_EQ(mem->size, 100u);
  EXPECT_EQ(mem->type, 7u);
  EXPECT_EQ(mem->sync_fd, -1);
  EXPECT_STREQ(GetQelMemName(mem), "cpu");
  const auto *bytes = static_cast<const uint8_t *>(mem->host_ptr);
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Map gives out the memory made at allocation, and Unmap must not drop it, as the next check
  // shows.
  EXPECT_EQ(Map(qel_, mem, 0x1), mem->host_ptr);
  Unmap(mem);
  EXPECT_EQ(GetHostMemPtr(mem), bytes);
  // There is no fence to handle, so both calls succeed without asking the driver; the empty event
  // list at the end confirms it.
  EXPECT_EQ(DnnNotifyBufferReady(qel_, mem), DNN_STATUS_OK);
  EXPECT_EQ(DnnPrepareBuffer(qel_, mem), DNN_STATUS_OK);
  FreeQelMem(qel_, mem);
  EXPECT_TRUE(emu_.Events().empty());
}

struct AllocCase {
  uint32_t flags;
  uint32_t attributes, heap_id, access;
};

TEST(MemWords, AllocationSendsTheWordsOfItsFlags) {
  // Bits 4 to 7 of the flags become the low attribute bits, so 0x2C gives 0x2. Flag 0x4000 adds
  // attribute 0x10, which makes 0x12, and flag 0x2000 adds 0x20, which makes 0x21. Flag 0x2000
  // also selects heap 4, the default on-chip heap. Access bit 0x1 follows flag 0x4.
  const AllocCase cases[] = {
      {0x13, 0x1, 0, 0}, {0x2013, 0x21, 4, 4}, {0x917, 0x1, 1, 9}, {0x4000 | 0x2C, 0x12, 0, 1}};
  ScopedEnv env({{"QEL_VADDR_OFFS", "0x1000000000"}});
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  Captured quiet(true);
  Qel *qel = CreateQel(0);
  ASSERT_NE(qel, nullptr);
  for (const AllocCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    emu.ClearEvents();
    QelMem *mem = AllocateQelMem(qel, 5000, c.flags, 3, "words");
    ASSERT_NE(mem, nullptr);
    auto allocs = Sent<qel_alloc_req>(emu, Kind::Alloc);
    auto maps = Sent<qel_map_req>(emu, Kind::Map);
    ASSERT_EQ(allocs.size(), 1u);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(allocs[0].size, 5000u);
    EXPECT_EQ(allocs[0].attributes, c.attributes);
    EXPECT_EQ(allocs[0].heap_id, c.heap_id);
    EXPECT_EQ(maps[0].access, c.access);
    EXPECT_EQ(maps[0].buf_id, mem->id);
    // The offset is added only in the request to the driver; the record keeps the address without
    // it.
    EXPECT_EQ(maps[0].vaddr, mem->vaddr + 0x1000000000u);
    // 5000 bytes take two pages of 4096.
    EXPECT_EQ(mem->size, 8192u);  // the size the driver returned
    EXPECT_EQ(mem->flags, c.flags);
    EXPECT_EQ(mem->type, 3u);
    EXPECT_EQ(mem->host_ptr, nullptr);
    FreeQelMem(qel, mem);
  }
  DestroyQel(qel);
  EXPECT_TRUE(emu.Violations().empty()) << Join(emu.Violations());
}

TEST_F(Mem, LongNameIsCutForRecordAndDriver) {
  std::string name(100, 'n');
  // One different letter makes the comparison sensitive to position; a name of equal letters would
  // hide a shifted copy.
  name[5] = 'X';
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x13, 0, name.c_str());
  ASSERT_NE(mem, nullptr);
  // The record keeps 63 characters, leaving room for the terminating zero.
  EXPECT_EQ(std::string(mem->name), name.substr(0, 63));
  auto allocs = Sent<qel_alloc_req>(emu_, Kind::Alloc);
  ASSERT_EQ(allocs.size(), 1u);
  // Exactly 8 characters are taken, so the comparison does not depend on a terminator in the
  // request.
  EXPECT_EQ(std::string(allocs[0].name, 8), name.substr(0, 8));
  QelMem *unnamed = AllocateQelMem(qel_, 4096, 0x13, 0, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(unnamed->name, "");
  FreeQelMem(qel_, mem);
  FreeQelMem(qel_, unnamed);
}

TEST_F(Mem, NoAllocationHeapRefusesEveryDriverAllocation) {
  // The heaps are read when the device is opened, so it has to be closed before the change and
  // opened again after it.
  Close();
  DeviceConfig config = DeviceConfig::Default();
  // Slot 0 held the default allocation heap. Without it even the on-chip request 0x2013 is
  // refused, and before anything is sent to the driver.
  config.heaps[0] = {};
  emu_.AddDevice(0, config);
  Open();
  for (uint32_t flags : {0x13u, 0x2013u, 0x113u}) {
    Captured cap;
    EXPECT_EQ(AllocateQelMem(qel_, 4096, flags, 0, "x"), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: No heap capable to alloc from\n");
  }
  EXPECT_TRUE(emu_.Events(Kind::Alloc).empty());
}

TEST_F(Mem, AllocationFailuresGiveEverythingBack) {
  const auto heap_before = HeapBits();
  {
    // Fails at the first step, when there is nothing to give back yet.
    emu_.FailNth(Kind::Alloc, 1, ENOMEM);
    Captured cap;
    EXPECT_EQ(AllocateQelMem(qel_, 4096, 0x13, 0, "a"), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: failed to allocate 4096 bytes\n");
  }
  {
    // Here the driver buffer and the address range already exist, so both have to be released; the
    // single Free request shows the first.
    emu_.FailNth(Kind::Map, 1, EBUSY);
    Captured cap;
    // One page plus its guard page needs two pages. Page 30 lies at 0x40000000 + 30 * 0x1000 =
    // 0x4001e000.
    EXPECT_EQ(AllocateQelMem(qel_, 4096, 0x13, 0, "a"), nullptr);
    // First range of an empty guarded heap: pages 30 and 31 of word 0.
    EXPECT_EQ(cap.err(),
              "FATAL: failed to map buf 1 into the device at vaddr 4001e000: Device or resource "
              "busy\n");
    EXPECT_EQ(emu_.Events(Kind::Free).size(), 1u);
  }
  {
    Captured cap;
    // These 16 GiB exceed the address range too, but the message is the driver's refusal: the
    // driver buffer is requested before an address is reserved.
    EXPECT_EQ(AllocateQelMem(qel_, 0x400000000ull, 0x13, 0, "huge"), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: failed to allocate 17179869184 bytes\n");  // driver refused
  }
  // Checked once after all three failures, so something lost by any of them shows up here.
  EXPECT_EQ(DriverBuffers(), 0u);
  EXPECT_EQ(HeapBits(), heap_before);
}

TEST(MemHeap, ExhaustedAddressSpaceFreesTheDriverBuffer) {
  ScopedEnv env({{"QEL_VADDR_SIZE", "0x10000"}});
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  Qel *qel = nullptr;
  {
    Captured quiet(true);
    qel = CreateQel(0);
  }
  ASSERT_NE(qel, nullptr);
  {
    Captured cap;
    // The heap has 16 pages and the request needs 16 plus the guard. The driver buffer has been
    // made by then, so it must be freed again, and no map request may follow.
    EXPECT_EQ(AllocateQelMem(qel, 0x10000, 0x13, 0, "big"), nullptr);  // + guard page
    EXPECT_EQ(cap.err(),
              "FATAL: failed to allocate 65536 bytes of device virtual address space\n");
  }
  EXPECT_TRUE(emu.Buffers(qel->fd).empty());
  EXPECT_TRUE(emu.Events(Kind::Map).empty());
  DestroyQel(qel);
}

TEST_F(Mem, FreeSendsUnmapAndFreeAndReturnsTheRange) {
  const auto heap_before = HeapBits();
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x13, 0, "f");
  ASSERT_NE(mem, nullptr);
  // Copied now, because the record must not be read after FreeQelMem.
  uint32_t id = mem->id;
  emu_.ClearEvents();
  FreeQelMem(qel_, mem);
  auto unmaps = Sent<qel_unmap_req>(emu_, Kind::Unmap);
  auto frees = Sent<qel_free_req>(emu_, Kind::Free);
  ASSERT_EQ(unmaps.size(), 1u);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(unmaps[0].buf_id, id);
  EXPECT_EQ(frees[0].buf_id, id);
  EXPECT_EQ(HeapBits(), heap_before);
}

TEST_F(Mem, FreeFailuresAreReported) {
  const auto heap_before = HeapBits();
  QelMem *a = AllocateQelMem(qel_, 4096, 0x13, 0, "a");
  QelMem *b = AllocateQelMem(qel_, 4096, 0x13, 0, "b");
  ASSERT_TRUE(a && b);
  const auto heap_with_both = HeapBits();
  // A failed unmap is reported but does not stop the free, which the Free request counted below
  // proves.
  emu_.FailNth(Kind::Unmap, 1, EINVAL);
  {
    Captured cap;
    FreeQelMem(qel_, a);  // goes on with the free
    EXPECT_EQ(cap.err(), "FATAL: failed to unmap buf 1 from the device: Invalid argument\n");
  }
  EXPECT_EQ(emu_.Events(Kind::Free).size(), 1u);
  emu_.FailNth(Kind::Free, 1, EBUSY);
  // Kept for the check after b has been freed.
  uint64_t b_vaddr = b->vaddr;
  {
    Captured cap;
    FreeQelMem(qel_, b);  // the range stays reserved: the driver may still use it
    EXPECT_EQ(cap.err(), "FATAL: failed to free QEL buffer 2: Device or resource busy\n");
  }
  QelMem *c = AllocateQelMem(qel_, 4096, 0x13, 0, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->vaddr, b_vaddr);
  FreeQelMem(qel_, c);
  // The pages of b remain marked in the bitmap after everything else was returned, so it must
  // differ from the first copy.
  EXPECT_NE(HeapBits(), heap_before);
  (void)heap_with_both;
  // The injected failures leave violations in the emulator, which TearDown would otherwise report.
  emu_.ClearViolations();
}

// Records the mmap calls and forwards everything to the emulator.
struct MmapRecorder {
  // Static for the same reason as in any replaced syscall: the table entry is a plain function
  // pointer with no object behind it. Only one recorder may be alive at a time.
  static inline const QelSyscalls *inner = nullptr;
  static inline std::vector<std::pair<size_t, off_t>> calls;
  static inline std::vector<int> prots;
  static void *Mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    calls.emplace_back(length, offset);
    prots.push_back(prot);
    return inner->mmap(addr, length, prot, flags, fd, offset);
  }
  QelSyscalls table;
  explicit MmapRecorder(const QelSyscalls *emu) {
    inner = emu;
    calls.clear();
    prots.clear();
    // All entries except mmap stay those of the emulator, and the destructor installs its table
    // again.
    table = *emu;
    table.mmap = Mmap;
    QelSetSyscalls(&table);
  }
  ~MmapRecorder() { QelSetSyscalls(inner); }
};

TEST(MemMap, HostOffsetIsCpuPageTimesIdWhateverTheHeapPage) {
  for (long cpu_page : {4096L, 16384L, 65536L}) {
    SCOPED_TRACE(cpu_page);
    // The heap page differs from every CPU page tried, so an offset or length computed from it by
    // mistake would show.
    ScopedEnv env({{"QEL_VADDR_PAGESIZE", "0x2000"}});
    QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
    emu.SetCpuPageSize(cpu_page);
    Captured quiet(true);
    Qel *qel = CreateQel(0);
    ASSERT_NE(qel, nullptr);
    MmapRecorder recorder(emu.Table());
    std::vector<QelMem *> mems;
    // Ids are handed out from 1, so the fifth buffer has id 5. Mapping that one tells the id apart
    // from an index or a fixed offset.
    for (int i = 0; i < 5; ++i) mems.push_back(AllocateQelMem(qel, 100, 0x13, 0, "m"));
    ASSERT_EQ(mems[4]->id, 5u);
    auto *p = static_cast<uint8_t *>(Map(qel, mems[4], 0x3));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The 100 bytes are rounded up to one CPU page. With 64 KiB pages the offset is 5 * 65536 =
    // 327680, whereas the heap page would give 5 * 0x2000 = 40960.
    EXPECT_EQ(recorder.calls[0].first, static_cast<size_t>(cpu_page));
    EXPECT_EQ(recorder.calls[0].second, 5 * cpu_page);
    // Written through the mapping and read back from the emulator's buffer 5, which shows that the
    // offset reached the right memory.
    p[99] = 0xAB;
    EXPECT_EQ(emu.ReadBuffer(qel->fd, 5, 99, 1), std::vector<uint8_t>{0xAB});
    for (QelMem *mem : mems) {
      // Only the fifth buffer was mapped; for the others there is nothing to undo.
      Unmap(mem);
      FreeQelMem(qel, mem);
    }
    DestroyQel(qel);
    EXPECT_TRUE(emu.Violations().empty()) << Join(emu.Violations());
  }
}

TEST_F(Mem, MapFollowsTheRequestedAccessExactly) {
  MmapRecorder recorder(emu_.Table());
  // Created write-only and never mapped: a read request, then a write one.
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x12, 0, "rw");
  ASSERT_NE(mem, nullptr);
  // The two lowest flag bits hold the access of the current mapping, 0x1 for reading and 0x2 for
  // writing. Map replaces them with the requested ones instead of refusing a read on a buffer
  // created for writing.
  void *r = Map(qel_, mem, 0x1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(mem->flags & 0x3, 0x1u);
  EXPECT_EQ(Map(qel_, mem, 0x1), r);  // same access: same mapping
  // A different access replaces the mapping, so r must not be used from here on.
  auto *w = static_cast<uint8_t *>(Map(qel_, mem, 0x3));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(mem->flags & 0x3, 0x3u);
  w[0] = 1;  // must be writable
  // The first of the two calls maps anew and the other returns the same address, so it does not
  // matter which one runs first.
  EXPECT_EQ(Map(qel_, mem, 0x2), Map(qel_, mem, 0x2));
  EXPECT_EQ(mem->flags & 0x3, 0x2u);
  // The bits outside the access field must survive every change.
  EXPECT_EQ(mem->flags & ~0x3u, 0x10u);
  // Three mappings were made, for 0x1, 0x3 and 0x2; the repeated requests added none. Write access
  // alone is mapped readable as well. The first two mappings were removed when they were replaced,
  // hence two munmap calls before the explicit Unmap.
  ASSERT_EQ(recorder.prots.size(), 3u);
  EXPECT_EQ(recorder.prots[0], PROT_READ);
  EXPECT_EQ(recorder.prots[1], PROT_READ | PROT_WRITE);
  EXPECT_EQ(recorder.prots[2], PROT_READ | PROT_WRITE);
  EXPECT_EQ(emu_.Events(Kind::Munmap).size(), 2u);
  Unmap(mem);
  EXPECT_EQ(mem->host_ptr, nullptr);
  EXPECT_EQ(mem->flags & 0x3, 0u);
  Unmap(mem);  // nothing left to unmap
  EXPECT_EQ(emu_.Events(Kind::Munmap).size(), 3u);
  FreeQelMem(qel_, mem);
}

TEST_F(Mem, MapFailures) {
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x13, 0, "m");
  ASSERT_NE(mem, nullptr);
  {
    Captured cap;
    // Flag 0x4000 marks secure memory, which is refused before any mmap is attempted.
    EXPECT_EQ(Map(qel_, mem, 0x4003), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: Can't map secure memory!\n");
  }
  emu_.FailNth(Kind::Mmap, 1, ENOMEM);
  {
    Captured cap;
    EXPECT_EQ(Map(qel_, mem, 0x3), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: failed to map buffer 4096 into host: Cannot allocate memory\n");
  }
  // A failed mapping leaves no host address behind, so the next Map tries again and succeeds.
  EXPECT_EQ(mem->host_ptr, nullptr);
  ASSERT_NE(Map(qel_, mem, 0x3), nullptr);
  emu_.FailNth(Kind::Munmap, 1, EINVAL);
  {
    Captured cap;
    Unmap(mem);
    EXPECT_EQ(cap.err(), "FATAL: munmap failed: Invalid argument\n");
  }
  // The address is forgotten even though munmap failed, so neither Map nor a later Unmap works
  // with the old mapping.
  EXPECT_EQ(mem->host_ptr, nullptr);
  FreeQelMem(qel_, mem);
}

TEST_F(Mem, PointerImport) {
  const long page = sysconf(_SC_PAGESIZE);
  void *ptr = nullptr;
  // Uses the real page size of the system, because imported CPU memory has to be aligned.
  ASSERT_EQ(posix_memalign(&ptr, page, 2 * page), 0);
  QelMem *mem = ImportQelMemPtr(qel_, ptr, 2 * page, "user", 0x4000 | 0x1F);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->host_ptr, ptr);
  EXPECT_EQ(mem->user_ptr, 1);
  EXPECT_EQ(mem->type, 0u);
  auto imports = Sent<qel_import_req>(emu_, Kind::Import);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].addr_or_fd, reinterpret_cast<uintptr_t>(ptr));
  // Heap 3 is the pointer import heap of the default device.
  EXPECT_EQ(imports[0].heap_id, 3u);
  // Built as for allocations: 0x1 from bits 4 to 7 and 0x10 for flag 0x4000. The access value 1
  // below comes from flag 0x4.
  EXPECT_EQ(imports[0].attributes, 0x11u);
  EXPECT_EQ(imports[0].size, static_cast<uint64_t>(2 * page));
  EXPECT_EQ(Sent<qel_map_req>(emu_, Kind::Map).at(0).access, 1u);
  // The user's pointer is the host address whatever access is asked for.
  EXPECT_EQ(Map(qel_, mem, 0x1 & ~0x4000u), ptr);
  Unmap(mem);
  // The memory belongs to the user, so Unmap leaves the address in the record.
  EXPECT_EQ(mem->host_ptr, ptr);
  // The driver must let go of the memory before the user frees it. FreeQelMem does not free it, so
  // the test does.
  FreeQelMem(qel_, mem);
  free(ptr);
  EXPECT_TRUE(emu_.Events(Kind::Mmap).empty());
}

TEST_F(Mem, ImportRefusals) {
  const auto heap_before = HeapBits();
  char unaligned[64];
  struct Case {
    bool ptr_import;
    void *ptr;
    int fd;
    uint32_t flags;
    const char *line;
  } cases[] = {
      {true, unaligned + 1, -1, 0x13,
       "WARNING: Importing 64 bytes of CPU memory has failed (most probably memory not aligned) "
       "- shadow buffers will be used.\n"},
      {true, nullptr, -1, 0x13, "FATAL: failed to import 64 bytes"},
      {false, nullptr, -1, 0x13, "FATAL: failed to import 64 bytes"},
      {true, unaligned, -1, 0x1013, "FATAL: failed to import, CPU ONLY flag set\n"},
      {false, nullptr, 0, 0x1013, "FATAL: failed to import, CPU ONLY flag set\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    Captured cap;
    QelMem *mem = c.ptr_import ? ImportQelMemPtr(qel_, c.ptr, 64, "i", c.flags)
                               : ImportQelMemFD(qel_, c.fd, 64, "i", c.flags);
    EXPECT_EQ(mem, nullptr);
    EXPECT_EQ(cap.err(), c.line);
  }
  auto imports = Sent<qel_import_req>(emu_, Kind::Import);
  // Only the first three rows reach the driver; the two with the CPU only flag do not.
  ASSERT_EQ(imports.size(), 3u);
  EXPECT_EQ(imports[2].addr_or_fd, UINT64_MAX);  // descriptor -1 sign-extended
  EXPECT_EQ(DriverBuffers(), 0u);
  EXPECT_EQ(HeapBits(), heap_before);
  // Refused requests are noted as violations, which are expected here.
  emu_.ClearViolations();
}

TEST_F(Mem, ImportWithoutHeapWarns) {
  Close();
  DeviceConfig config = DeviceConfig::Default();
  // Slots 1 and 2 hold the default descriptor and pointer import heaps. The allocation heap stays,
  // so the refusals below concern importing alone.
  config.heaps[1] = {};
  config.heaps[2] = {};
  emu_.AddDevice(0, config);
  Open();
  {
    Captured cap;
    // Any pointer that is not null will do, because the missing heap is noticed before the pointer
    // is used.
    EXPECT_EQ(ImportQelMemPtr(qel_, this, 64, "p", 0x13), nullptr);
    EXPECT_EQ(cap.err(), "WARNING: No heap capable to import cpu pointer\n");
  }
  {
    Captured cap;
    EXPECT_EQ(ImportQelMemFD(qel_, 0, 64, "p", 0x13), nullptr);
    EXPECT_EQ(cap.err(), "WARNING: No heap capable to import file descriptor\n");
  }
  EXPECT_TRUE(emu_.Events().empty());
}

TEST_F(Mem, ExportThenImportTheDescriptor) {
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x13, 0, "exp");
  ASSERT_NE(mem, nullptr);
  auto *p = static_cast<uint8_t *>(Map(qel_, mem, 0x3));
  ASSERT_NE(p, nullptr);
  // Written before the export and read through a separate mapping of the descriptor, which shows
  // that both refer to the same memory and not to a copy.
  p[10] = 0x5C;
  int fd = ExportQelMemFD(qel_, mem, 0x43);  // cache code 4
  ASSERT_GE(fd, 0);
  auto exports = Sent<qel_export_req>(emu_, Kind::Export);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].buf_id, mem->id);
  EXPECT_EQ(exports[0].size, 4096u);
  EXPECT_EQ(exports[0].cache_attr, 4u);
  void *view = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(static_cast<uint8_t *>(view)[10], 0x5C);
  munmap(view, 4096);

  QelMem *imported = ImportQelMemFD(qel_, fd, 4096, "imp", 0x13);
  ASSERT_NE(imported, nullptr);
  auto imports = Sent<qel_import_req>(emu_, Kind::Import);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].addr_or_fd, static_cast<uint64_t>(fd));
  EXPECT_EQ(imports[0].heap_id, 2u);
  EXPECT_EQ(imported->user_ptr, 0);
  EXPECT_EQ(imported->host_ptr, nullptr);
  // The import is a buffer of its own with its own device address, although it shares the memory.
  // Both buffers are therefore freed separately.
  EXPECT_NE(imported->vaddr, mem->vaddr);
  FreeQelMem(qel_, imported);
  // Importing leaves the descriptor with the caller, who still has to close it.
  close(fd);
  Unmap(mem);
  FreeQelMem(qel_, mem);
}

TEST_F(Mem, ExportFailureReturnsTheNegatedErrno) {
  QelMem *mem = AllocateQelMem(qel_, 4096, 0x13, 0, "named");
  ASSERT_NE(mem, nullptr);
  emu_.FailNth(Kind::Export, 1, EPERM);
  Captured cap;
  EXPECT_EQ(ExportQelMemFD(qel_, mem, 0x13), -EPERM);
  // This message names the buffer and its id but not the cause; the cause is only in the return
  // value.
  EXPECT_EQ(cap.err(), "FATAL: failed to export 4096 bytes from 'named' buf (1)\n");
  FreeQelMem(qel_, mem);
}

TEST_F(Mem, ImportMapFailurePrintsTheAddressWithoutOffset) {
  Close();
  // Has to be set between Close and Open, because the environment is read when the device is
  // opened.
  ScopedEnv env({{"QEL_VADDR_OFFS", "0x100000000"}});
  Open();
  // An in-memory file serves as the descriptor to import; it starts empty and needs its length set
  // first.
  int fd = memfd_create("dmabuf", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  emu_.FailNth(Kind::Map, 1, EFAULT);
  Captured cap;
  EXPECT_EQ(ImportQelMemFD(qel_, fd, 4096, "d", 0x13), nullptr);
  // The driver was sent the address plus 0x100000000, but the message shows the heap's own
  // address, 0x40000000 + 0x1e000.
  EXPECT_EQ(cap.err(),
            "FATAL: failed to map buf 1 into the device at vaddr 4001e000: Bad address\n");
  // The import had already made a driver buffer when the mapping failed, so it must be gone again.
  EXPECT_EQ(DriverBuffers(), 0u);
  close(fd);
}

// Page indexes stay within 0 to 255 and are not in rising order: entry 37 is 259 % 256 = 3. The
// first 256 are all different, because 7 and 256 share no factor.
std::vector<uint32_t> Pages(uint32_t count) {
  std::vector<uint32_t> pages(count);
  for (uint32_t i = 0; i < count; ++i) pages[i] = (i * 7) % 256;
  return pages;
}

TEST_F(Mem, OnChipMappingInChunksOf128) {
  Close();
  ScopedEnv env({{"QEL_VADDR_OFFS", "0x10000"}});
  Open();
  QelMem *tmp = AllocateQelMem(qel_, 8192, 0x2013, 6, "TMP-1");
  ASSERT_NE(tmp, nullptr);
  emu_.ClearEvents();
  const auto pages = Pages(300);
  QelOnChipMemMap *first = MapToOnChipRam(qel_, tmp, 0x77, 300, pages.data());
  ASSERT_NE(first, nullptr);
  auto requests = Sent<qel_map_onchip_req>(emu_, Kind::MapOnchip);
  // 300 pages are sent as 128 + 128 + 44. The requests share address, buffer and param, and differ
  // only in the pages they carry, with chunk r starting at entry r * 128.
  ASSERT_EQ(requests.size(), 3u);
  const uint32_t counts[] = {128, 128, 44};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(requests[r].page_count, counts[r]);
    EXPECT_EQ(requests[r].vaddr, first->vaddr + 0x10000);
    EXPECT_EQ(requests[r].buf_id, tmp->id);
    EXPECT_EQ(requests[r].param, 0x77u);
    for (uint32_t i = 0; i < counts[r]; ++i) ASSERT_EQ(requests[r].pages[i], pages[r * 128 + i]);
  }
  // The mapping covers the size of the buffer, whatever the number of pages listed.
  EXPECT_EQ(first->size, 8192u);
  EXPECT_NE(first->map_id, 0u);
  EXPECT_NE(first->vaddr, tmp->vaddr);

  // Later mappings of the same buffer leave earlier entries where they are.
  const QelOnChipMemMap saved = *first;
  std::vector<QelOnChipMemMap *> entries{first};
  for (int i = 0; i < 8; ++i) {
    entries.push_back(MapToOnChipRam(qel_, tmp, i, 1 + i, pages.data()));
    ASSERT_NE(entries.back(), nullptr);
  }
  EXPECT_EQ(tmp->onchip_count, 9u);
  EXPECT_EQ(first->map_id, saved.map_id);
  EXPECT_EQ(first->vaddr, saved.vaddr);
  // The buffer's list must hold the very pointers that were returned, in order. Callers keep them,
  // so growing the list must not move the entries.
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(tmp->onchip_maps[i], entries[i]);
  // Frees the nine mappings together with their buffer; TearDown reports it if the emulator
  // objects.
  FreeQelMem(qel_, tmp);
}

TEST_F(Mem, OnChipFailuresReturnTheRange) {
  const auto heap_before = HeapBits();
  QelMem *tmp = AllocateQelMem(qel_, 8192, 0x2013, 6, "TMP");
  ASSERT_NE(tmp, nullptr);
  // Includes the pages of tmp, so it is the state to return to when only a mapping fails.
  const auto heap_with_tmp = HeapBits();
  const auto pages = Pages(300);
  {
    Captured cap;
    EXPECT_EQ(MapToOnChipRam(qel_, tmp, 0, 300, nullptr), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: Invalid page idxs array\n");
  }
  emu_.ClearEvents();
  // The first chunk succeeds and the second fails. The third must not be sent, and the address
  // range reserved for the mapping goes back although part of it had been mapped.
  emu_.FailNth(Kind::MapOnchip, 2, EINVAL);
  {
    Captured cap;
    EXPECT_EQ(MapToOnChipRam(qel_, tmp, 0, 300, pages.data()), nullptr);
    EXPECT_EQ(cap.err(), "WARNING: Mapping to the on chip ram failed, continuing...\n");
  }
  EXPECT_EQ(emu_.Events(Kind::MapOnchip).size(), 2u);
  // A failed mapping must not be listed in the buffer, or freeing the buffer would release its
  // range a second time.
  EXPECT_EQ(tmp->onchip_count, 0u);
  EXPECT_EQ(HeapBits(), heap_with_tmp);
  FreeQelMem(qel_, tmp);
  EXPECT_EQ(HeapBits(), heap_before);
  emu_.ClearViolations();
}

TEST(MemAccessors, ReadTheRecordAndTolerateNull) {
  QelMem mem;
  // The record is filled by hand, so no device is needed; zeroing it first gives the fields not
  // set here a defined value.
  memset(&mem, 0, sizeof mem);
  mem.size = 77;
  mem.flags = 0x13;
  mem.type = 5;
  mem.id = 9;
  // Points at the record itself only to have a known address that is not null.
  mem.host_ptr = &mem;
  strcpy(mem.name, "acc");
  EXPECT_EQ(GetQelMemSize(&mem), 77u);
  EXPECT_EQ(GetQelMemFlags(&mem), 0x13u);
  EXPECT_EQ(GetQelMemType(&mem), 5u);
  EXPECT_EQ(GetQelMemId(&mem), 9u);
  EXPECT_STREQ(GetQelMemName(&mem), "acc");
  EXPECT_EQ(GetHostMemPtr(&mem), &mem);
  EXPECT_EQ(GetQelMemPtr(&mem), &mem);
  // A null record reads as size 0 and as a null pointer, and the two calls at the end must simply
  // return.
  EXPECT_EQ(GetQelMemSize(nullptr), 0u);
  EXPECT_EQ(GetQelMemPtr(nullptr), nullptr);
  FreeQelMem(nullptr, nullptr);
  Unmap(nullptr);
}

}  // namespace
