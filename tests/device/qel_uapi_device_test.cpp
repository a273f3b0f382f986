// Device open: environment settings, heap selection, warnings and every
// failure path releasing what it made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qel_uapi.h"
#include "qel_uapi_protocol.h"
#include "qel_uapi_test_util.h"
#include "qel_vaa.h"
#include "qelemu.h"

namespace {

using qel_test::Captured;
using qel_test::ScopedEnv;
using qelemu::DeviceConfig;
using qelemu::Kind;
using qelemu::QelEmu;

TEST(CreateQel, DefaultsWithoutEnvironment) {
  ScopedEnv env({});
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  Captured cap(true);
  Qel *qel = CreateQel(0);
  ASSERT_NE(qel, nullptr) << cap.err();
  EXPECT_EQ(cap.out(),
            "INFO: Heap :unified (0x1)\nINFO: Heap :dmabuf (0x2)\n"
            "INFO: Heap :anonymous (0x2)\nINFO: Heap :ocm (0x8)\n");
  EXPECT_EQ(cap.err(), "");
  // The default range starts at 0x40000000 and is 0x3C0000000 bytes long, so it ends at
  // 0x400000000, which is 16 GiB.
  EXPECT_EQ(qel->vaddr_base, 0x40000000u);
  EXPECT_EQ(qel->vaddr_size, 0x3C0000000u);
  EXPECT_EQ(qel->vaddr_offset, 0u);
  EXPECT_EQ(qel->page_size, 0x1000u);
  ASSERT_NE(qel->heap, nullptr);
  EXPECT_EQ(qel->heap->base, 0x40000000u);
  EXPECT_EQ(qel->heap->size, 0x3C0000000u);
  EXPECT_EQ(qel->heap->page_size, 0x1000u);
  EXPECT_NE(qel->heap->guard, 0);
  // The four ids come from the default heap records of the emulated device, one role for each; an
  // id of 0 would mean that no heap was found for the role.
  EXPECT_EQ(qel->alloc_heap_id, 1u);
  EXPECT_EQ(qel->import_fd_heap_id, 2u);
  EXPECT_EQ(qel->import_ptr_heap_id, 3u);
  EXPECT_EQ(qel->onchip_heap_id, 4u);
  EXPECT_EQ(qel->cmd_counter, 0u);
  EXPECT_EQ(qel->workarounds, 0u);
  EXPECT_EQ(qel->props[QEL_PROPS_PRESENT_BYTE], 1);
  // Comparing the whole list also shows that opening left no second device descriptor behind.
  EXPECT_EQ(emu.DeviceFds(), std::vector<int>{qel->fd});
  EXPECT_GE(qel->pipe_read, 0);
  EXPECT_GE(qel->pipe_write, 0);
  EXPECT_EQ(emu.Events(Kind::GetProps).size(), 1u);
  EXPECT_EQ(emu.Events(Kind::GetHeaps).size(), 1u);
  DestroyQel(qel);
  EXPECT_TRUE(emu.DeviceFds().empty());
}

// A null string is a setting the row leaves out, shown as "-" in the trace. The want_ fields count
// only when opens is true.
struct EnvCase {
  const char *base, *size, *offs, *page;
  bool opens;
  uint64_t want_base, want_size, want_offs;
  uint32_t want_page;
  const char *err_part;  // expected inside standard error, or ""
};

// Numbers are read as hexadecimal with or without 0x, so "800" is 0x800. Base 0 is a real address,
// while size 0 and page size 0 select the defaults. A base too large for 64 bits, or with all 64
// bits set, also gives the default 0x40000000. Size 0x1001 is no whole number of 0x1000 pages and
// 0x3000 is no power of two, so those rows fail to open.
const EnvCase kEnvCases[] = {
    {"0", nullptr, nullptr, nullptr, true, 0, 0x3C0000000, 0, 0x1000, ""},
    {"0x80000000", "100000", "0x1000000000", nullptr, true, 0x80000000, 0x100000, 0x1000000000,
     0x1000, ""},
    {"FFFFFFFFFFFFFFFFFFFF", "0", nullptr, "0", true, 0x40000000, 0x3C0000000, 0, 0x1000, ""},
    {"ffffffffffffffff", nullptr, "0", nullptr, true, 0x40000000, 0x3C0000000, 0, 0x1000, ""},
    {nullptr, nullptr, nullptr, "0x10000", true, 0x40000000, 0x3C0000000, 0, 0x10000, ""},
    {nullptr, nullptr, nullptr, "800", true, 0x40000000, 0x3C0000000, 0, 0x800,
     "WARNING: Page size used by virtual memory allocator is not CPU page size aligned!\n"},
    {nullptr, "1001", nullptr, nullptr, false, 0, 0, 0, 0,
     "FATAL: could not create virtual address heap\n"},
    {nullptr, nullptr, nullptr, "3000", false, 0, 0, 0, 0,
     "FATAL: could not create virtual address heap\n"},
    {nullptr, "1000", nullptr, nullptr, false, 0, 0, 0, 0,  // one page only
     "FATAL: could not create virtual address heap\n"},
};

TEST(CreateQel, EnvironmentTable) {
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  for (const EnvCase &c : kEnvCases) {
    SCOPED_TRACE(testing::Message() << "base " << (c.base ? c.base : "-") << " size "
                                    << (c.size ? c.size : "-") << " page " << (c.page ? c.page : "-"));
    ScopedEnv env({{"QEL_VADDR_BASE", c.base},
                   {"QEL_VADDR_SIZE", c.size},
                   {"QEL_VADDR_OFFS", c.offs},
                   {"QEL_VADDR_PAGESIZE", c.page}});
    Captured cap(true);
    Qel *qel = CreateQel(0);
    // An empty err_part is found in any text, so the check below is what demands silence for those
    // rows.
    EXPECT_NE(cap.err().find(c.err_part), std::string::npos) << cap.err();
    if (!*c.err_part) {
      EXPECT_EQ(cap.err(), "");
    }
    ASSERT_EQ(qel != nullptr, c.opens);
    if (qel) {
      EXPECT_EQ(qel->vaddr_base, c.want_base);
      EXPECT_EQ(qel->vaddr_size, c.want_size);
      EXPECT_EQ(qel->vaddr_offset, c.want_offs);
      EXPECT_EQ(qel->page_size, c.want_page);
      DestroyQel(qel);
    }
    // Runs for rows that fail to open as well: the device descriptor must be closed on that path
    // too.
    EXPECT_TRUE(emu.DeviceFds().empty());
  }
}

TEST(CreateQel, HeapAtBaseZeroNeverHandsOutAddressZero) {
  // The range holds 0x10000 / 0x1000 = 16 pages and includes address 0, which the heap must pass
  // over when it places the buffer.
  ScopedEnv env({{"QEL_VADDR_BASE", "0"}, {"QEL_VADDR_SIZE", "0x10000"}});
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  Captured cap(true);
  Qel *qel = CreateQel(0);
  ASSERT_NE(qel, nullptr);
  QelMem *mem = AllocateQelMem(qel, 4096, 0x13, 0, "a");
  ASSERT_NE(mem, nullptr) << cap.err();
  EXPECT_NE(mem->vaddr, 0u);
  FreeQelMem(qel, mem);
  DestroyQel(qel);
}

TEST(CreateQel, PageSizeWarningFollowsTheSeamsCpuPage) {
  QelEmu emu;
  for (long cpu_page : {4096L, 16384L, 65536L}) {
    // The page strings are hexadecimal: 4096, 16384 and 65536 bytes. With a CPU page of 16384 only
    // "1000" warns; with 65536 both "1000" and "4000" do. A warning does not stop the device from
    // opening.
    for (const char *page : {"1000", "4000", "10000"}) {
      SCOPED_TRACE(testing::Message() << "cpu page " << cpu_page << " heap page " << page);
      emu.SetCpuPageSize(cpu_page);
      ScopedEnv env({{"QEL_VADDR_PAGESIZE", page}});
      Captured cap(true);
      Qel *qel = CreateQel(0);
      ASSERT_NE(qel, nullptr);
      bool aligned = qel->page_size % cpu_page == 0;
      EXPECT_EQ(cap.err().find("not CPU page size aligned") != std::string::npos, !aligned);
      DestroyQel(qel);
    }
  }
}

// Each heap record is written as id, type, attributes. An expected id of 0 means that no heap took
// the role.
struct HeapCase {
  const char *what;
  std::vector<qel_heap_info> heaps;
  uint32_t alloc, import_fd, import_ptr, onchip;
  const char *out;
};

TEST(CreateQel, HeapSelectionTable) {
  // Attribute 0x1 offers allocation, 0x2 import and 0x8 on-chip memory, but the type decides too.
  // Import goes to the pointer role for type 6 and to the descriptor role for types 3 and 4, and
  // 0x8 counts only with type 7. A later match replaces an earlier one, and one heap may take
  // several roles, as {9, 7, 0x9} does. Records of type 0 are skipped even when their other fields
  // are set.
  const HeapCase cases[] = {
      {"later alloc heap wins", {{5, 1, 0x1}, {6, 2, 0x1}}, 6, 0, 0, 0,
       "INFO: Heap :unified (0x1)\nINFO: Heap :carveout (0x1)\n"},
      {"anonymous import is the pointer heap", {{7, 6, 0x2}}, 0, 0, 7, 0,
       "INFO: Heap :anonymous (0x2)\n"},
      {"anonymous 0xA is never on-chip", {{7, 6, 0xA}, {8, 7, 0x0}}, 0, 0, 7, 0,
       "INFO: Heap :anonymous (0xa)\nINFO: Heap :ocm (0)\n"},
      {"ion and dmabuf import descriptors", {{3, 3, 0x2}, {4, 4, 0x2}}, 0, 4, 0, 0,
       "INFO: Heap :ion (0x2)\nINFO: Heap :dmabuf (0x2)\n"},
      {"coherent import is no import heap", {{3, 5, 0x2}}, 0, 0, 0, 0,
       "INFO: Heap :coherent (0x2)\n"},
      {"ocm alloc and on-chip", {{9, 7, 0x9}}, 9, 0, 0, 9, "INFO: Heap :ocm (0x9)\n"},
      {"on-chip bit needs type ocm", {{9, 1, 0x8}}, 0, 0, 0, 0, "INFO: Heap :unified (0x8)\n"},
      {"anonymous alloc and pointer", {{2, 6, 0x3}}, 2, 0, 2, 0, "INFO: Heap :anonymous (0x3)\n"},
      {"unused records skipped, unknown named", {{1, 0, 0x1}, {0, 0, 0}, {12, 42, 0x1}}, 12, 0, 0, 0,
       "INFO: Heap :unknown (0x1)\n"},
      {"no heaps at all", {}, 0, 0, 0, 0, ""},
  };
  QelEmu emu(false);
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  for (const HeapCase &c : cases) {
    SCOPED_TRACE(c.what);
    DeviceConfig config = DeviceConfig::Default();
    // Emptied first, so the slots a case does not fill hold type 0. For a third heap, index 2 +
    // QEL_MAX_HEAPS - 3 is the last slot, which is reached only if the scan goes on past the empty
    // ones.
    config.heaps = {};
    for (size_t i = 0; i < c.heaps.size(); ++i)
      config.heaps[i + (i == 2 ? QEL_MAX_HEAPS - 3 : 0)] = c.heaps[i];  // one at the far end
    emu.AddDevice(2, config);
    Captured cap(true);
    Qel *qel = CreateQel(2);
    ASSERT_NE(qel, nullptr) << cap.err();
    EXPECT_EQ(qel->alloc_heap_id, c.alloc);
    EXPECT_EQ(qel->import_fd_heap_id, c.import_fd);
    EXPECT_EQ(qel->import_ptr_heap_id, c.import_ptr);
    EXPECT_EQ(qel->onchip_heap_id, c.onchip);
    EXPECT_EQ(cap.out(), c.out);
    DestroyQel(qel);
  }
}

TEST(CreateQel, DummyDeviceWarnsAndOpens) {
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  DeviceConfig config = DeviceConfig::Default();
  // A zero in this byte marks the dummy device. The value in props[0] shows that the properties
  // are still handed over after the warning.
  config.props[QEL_PROPS_PRESENT_BYTE] = 0;
  config.props[0] = 0x5A;
  emu.AddDevice(0, config);
  Captured cap(true);
  Qel *qel = CreateQel(0);
  ASSERT_NE(qel, nullptr);
  EXPECT_EQ(cap.err(),
            "WARNING: /dev/qel0 is a dummy device. NO CNN DEVICES FOUND. The kernel module may "
            "need to be rebuilt\n");
  EXPECT_EQ(qel->props[0], 0x5A);
  DestroyQel(qel);
}

TEST(CreateQel, MissingNodeNamesThePathOfTheIndex) {
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  for (int index : {0, 3, -1}) {
    // The default emulator has a node for index 0, so it is removed first; 3 and -1 have none. The
    // index goes into the path unchecked, which gives "/dev/qel-1" for -1.
    if (index == 0) emu.RemoveDevice(0);
    Captured cap;
    EXPECT_EQ(CreateQel(index), nullptr);
    EXPECT_EQ(cap.err(), "FATAL: could not open driver '/dev/qel" + std::to_string(index) +
                             "': No such file or directory\n");
  }
}

struct FailCase {
  Kind kind;
  int err;
  const char *line;
};

TEST(CreateQel, EveryFailureReleasesWhatItMade) {
  // The rows follow the steps of opening, so each later one leaves more to release: after Pipe
  // fails, the device descriptor is already open. Every message ends with the system's text for
  // the injected errno.
  const FailCase cases[] = {
      {Kind::Open, EACCES, "FATAL: could not open driver '/dev/qel0': Permission denied\n"},
      {Kind::GetProps, EIO,
       "FATAL: failed to get core properties from QEL device /dev/qel0: Input/output error\n"},
      {Kind::GetHeaps, EFAULT, "FATAL: failed to get memory heaps info /dev/qel0: Bad address\n"},
      {Kind::Pipe, EMFILE,
       "FATAL: could not create shutdown pipe '/dev/qel0': Too many open files\n"},
  };
  ScopedEnv env({});
  QelEmu emu;
  emu.SetCpuPageSize(4096);  // expectations below are for 4 KiB CPU pages
  for (const FailCase &c : cases) {
    SCOPED_TRACE(qelemu::KindName(c.kind));
    // Taken before the fault is set, so comparing it after the failed open shows any object that
    // was left behind.
    const qelemu::LiveObjects before = emu.Live();
    emu.FailNth(c.kind, 1, c.err);
    Captured cap(true);
    EXPECT_EQ(CreateQel(0), nullptr);
    EXPECT_EQ(cap.err(), c.line);
    EXPECT_TRUE(emu.DeviceFds().empty());
    EXPECT_EQ(emu.Live(), before);
  }
  // And the device still opens afterwards.
  Captured cap(true);
  // Each fault hit one call only, so the same emulator must now open normally.
  Qel *qel = CreateQel(0);
  ASSERT_NE(qel, nullptr);
  DestroyQel(qel);
}

TEST(DestroyQel, NullIsIgnored) { DestroyQel(nullptr); }

}  // namespace
