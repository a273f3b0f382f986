// The emulated device's driver requests, driven through the seam: what each
// accepts and answers, and every strict check a careful driver makes.
#include <sys/eventfd.h>

#include <functional>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::Sys;
using qelemu::Kind;
using qelemu::QelEmu;

// Sends requests to the emulated device and checks both the answer and the list of violations. A
// test that provokes a violation has to consume it with ExpectViolation; whatever is left fails
// the test in TearDown, so each refusal that is not followed by that call is also shown to be no
// violation.
class EmuRequests : public ::testing::Test {
 protected:
  void TearDown() override {
    if (expect_clean_) {
      auto v = emu.Violations();
      EXPECT_TRUE(v.empty()) << v.front();
    }
  }
  // The last request failed a strict check naming the text.
  void ExpectViolation(const std::string &text) {
    // Looks at the newest entry only, then clears the whole list, so the next check cannot match
    // an old message. Call it right after the request that should have failed.
    auto v = emu.Violations();
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v.back().find(text), std::string::npos) << v.back();
    emu.ClearViolations();
  }
  QelEmu emu;
  bool expect_clean_ = true;
};

TEST_F(EmuRequests, OpenConfiguredCoresOnly) {
  // Core 0 exists by default; this adds core 3 and leaves the numbers between them unconfigured.
  emu.AddDevice(3);
  struct {
    const char *path;
    int flags;
    int err;
  } cases[] = {
      {"/dev/qel0", O_RDWR, 0},        {"/dev/qel3", O_RDWR | O_CLOEXEC, 0},
      {"/dev/qel1", O_RDWR, ENOENT},   {"/dev/qel0x", O_RDWR, ENOENT},
      {"/dev/qel", O_RDWR, ENOENT},    {"/dev/null", O_RDWR, ENOENT},
      {"/dev/qel-1", O_RDWR, ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that a value left by an earlier case cannot satisfy the check below.
    errno = 0;
    int fd = Sys()->open(c.path, c.flags);
    if (c.err) {
      // Every other path is refused, even /dev/null, which exists on the host; open does not pass
      // unknown names through. None of these refusals is a violation.
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.err, errno);
    } else {
      ASSERT_GE(fd, 0);
      // The prefix "/dev/qel" is eight characters long, so index 8 holds the digit: '3' - '0'
      // gives core 3.
      EXPECT_EQ(c.path[8] - '0', emu.Core(fd));
      EXPECT_EQ(0, Sys()->close(fd));
      // Once closed, the descriptor no longer belongs to a core.
      EXPECT_EQ(-1, emu.Core(fd));
    }
  }
  EXPECT_TRUE(emu.DeviceFds().empty());
}

TEST_F(EmuRequests, OpenMustAskForReadAndWrite) {
  // The wrong mode is treated as a driver mistake, so unlike an unknown path it is recorded as
  // well as refused.
  EXPECT_EQ(-1, Sys()->open("/dev/qel0", O_RDONLY));
  EXPECT_EQ(EACCES, errno);
  ExpectViolation("reading and writing");
}

TEST_F(EmuRequests, EachOpenIsItsOwnContext) {
  Dev a, b;
  uint32_t ia = 0, ib = 0;
  ASSERT_EQ(0, a.Alloc(100, &ia));
  ASSERT_EQ(0, b.Alloc(100, &ib));
  // Numbering starts at 1 in each context, so the same id names different buffers in a and b.
  EXPECT_EQ(1u, ia);
  EXPECT_EQ(1u, ib);
  EXPECT_EQ((std::vector<int>{a.fd, b.fd}), emu.DeviceFds());
  // Each context has only buffer 1, so 2 is unknown.
  EXPECT_EQ(ENOENT, a.Free(2));
  ExpectViolation("unknown buffer 2");
}

TEST_F(EmuRequests, PropertiesAndHeapsAsConfigured) {
  Dev d;
  qel_core_props props;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_GET_PROPS, &props));
  EXPECT_NE(0, props.raw[QEL_PROPS_PRESENT_BYTE]);
  qel_heaps heaps;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_GET_HEAPS, &heaps));
  const qel_heap_info want[] = {{1, QEL_HEAP_TYPE_UNIFIED, QEL_HEAP_ATTR_ALLOC},
                                {2, QEL_HEAP_TYPE_DMABUF, QEL_HEAP_ATTR_IMPORT},
                                {3, QEL_HEAP_TYPE_ANONYMOUS, QEL_HEAP_ATTR_IMPORT},
                                {4, QEL_HEAP_TYPE_OCM, QEL_HEAP_ATTR_ONCHIP}};
  // Both the contents and the order have to match the configuration.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(want[i].id, heaps.heaps[i].id);
    EXPECT_EQ(want[i].type, heaps.heaps[i].type);
    EXPECT_EQ(want[i].attributes, heaps.heaps[i].attributes);
  }
  // Type 0 marks the unused rest of the table.
  for (int i = 4; i < QEL_MAX_HEAPS; ++i) EXPECT_EQ(0u, heaps.heaps[i].type);

  // A dummy device with an odd table: returned byte for byte.
  qelemu::DeviceConfig odd = qelemu::DeviceConfig::Default();
  odd.props.fill(0x5A);
  // Every other byte is 0x5A, so a reply that was filled in or corrected on the way would differ
  // somewhere.
  odd.props[QEL_PROPS_PRESENT_BYTE] = 0;
  odd.heaps = {};
  // The last slot, with values no real table would carry and a gap before it. It catches code that
  // stops at the first empty entry.
  odd.heaps[15] = {77, 99, 0xFFFFFFFF};
  odd.heaps[0] = {5, QEL_HEAP_TYPE_UNIFIED, QEL_HEAP_ATTR_ALLOC};
  odd.heaps[1] = {6, QEL_HEAP_TYPE_UNIFIED, QEL_HEAP_ATTR_ALLOC};
  emu.AddDevice(1, odd);
  Dev o(1);
  ASSERT_EQ(0, o.Ioctl(QEL_IOCTL_GET_PROPS, &props));
  // The whole record is compared, not just the fields that have names.
  EXPECT_EQ(0, std::memcmp(props.raw, odd.props.data(), QEL_PROPS_SIZE));
  ASSERT_EQ(0, o.Ioctl(QEL_IOCTL_GET_HEAPS, &heaps));
  EXPECT_EQ(0, std::memcmp(&heaps, odd.heaps.data(), sizeof heaps));
  auto ev = emu.Events(Kind::GetHeaps);
  // One event from each device, in order. The second is from core 1 and keeps the complete reply.
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(1, ev[1].core);
  EXPECT_EQ(sizeof(qel_heaps), ev[1].out.size());
}

TEST_F(EmuRequests, AllocRoundsAndRecords) {
  qelemu::DeviceConfig cfg = qelemu::DeviceConfig::Default();
  // Core 2 rounds sizes to 64 KiB, core 0 to the default 4096.
  cfg.alloc_rounding = 65536;
  emu.AddDevice(2, cfg);
  struct {
    int core;
    uint64_t size;
    uint32_t heap;
    uint32_t attr;
    // The size after rounding up: on core 0, 4096 stays as it is and 4097 becomes 8192; on core 2,
    // 65537 becomes 131072.
    uint64_t got;
  } cases[] = {
      {0, 1, 1, 1, 4096},         {0, 4096, 0, 0, 4096},        {0, 4097, 1, 0x11, 8192},
      {0, 100, 4, 0x21, 4096},    {2, 100, 1, 4, 65536},        {2, 65537, 1, 2, 131072},
  };
  for (const auto &c : cases) {
    // A new context for every case, closed at the end of the loop body.
    Dev d(c.core);
    uint32_t id = 0;
    uint64_t got = 0;
    ASSERT_EQ(0, d.Alloc(c.size, &id, c.heap, c.attr, &got)) << c.size;
    EXPECT_EQ(c.got, got);
    qelemu::BufferInfo info;
    ASSERT_TRUE(emu.Buffer(d.fd, id, &info));
    // The buffer records the rounded size, which is also what later requests such as an export
    // must name.
    EXPECT_EQ(c.got, info.size);
    // Heap and attributes are kept as requested; heap 0 is accepted and not replaced by a real id.
    EXPECT_EQ(c.heap, info.heap_id);
    EXPECT_EQ(c.attr, info.attributes);
    EXPECT_EQ("buf", info.name);
    EXPECT_FALSE(info.device_mapped);
    // A new buffer starts out filled, so it needs no status request before its first use.
    EXPECT_EQ(QEL_BUF_STATUS_FILLED, info.status);
    // Fresh memory reads as zeros.
    auto bytes = emu.ReadBuffer(d.fd, id, 0, got);
    EXPECT_EQ(std::vector<uint8_t>(got, 0), bytes);
  }
  auto ev = emu.Events(Kind::Alloc);
  // One event per case, in the order of the table.
  ASSERT_EQ(6u, ev.size());
  EXPECT_NE(ev[0].text.find("name='buf'"), std::string::npos) << ev[0].text;
}

TEST_F(EmuRequests, AllocTooLargeIsARefusalNotAViolation) {
  Dev d;
  uint32_t id;
  // One byte more than 4 GiB. The next request uses the largest 64-bit size, where rounding up
  // would wrap round to a small number if the size were not checked first.
  EXPECT_EQ(ENOMEM, d.Alloc((1ull << 32) + 1, &id));
  EXPECT_EQ(ENOMEM, d.Alloc(~0ull, &id));
  EXPECT_TRUE(emu.Violations().empty());
}

// Every malformed request is refused with its errno and recorded.
TEST_F(EmuRequests, StrictChecksOfMemoryRequests) {
  Dev d;
  uint32_t a = d.Buffer(4096);  // mapped at 0x40000000
  uint32_t b = 0;
  // Left unmapped, and two pages long for the range checks. At 0x3FFFF000 it would reach
  // 0x40001000 and so cover the page of a; at 0xFFFFFFFFFFFFF000 it would run past the end of the
  // address space.
  ASSERT_EQ(0, d.Alloc(8192, &b));
  struct Case {
    const char *name;
    // Breaks a single rule where possible and keeps the rest valid, so that the check under test
    // is the one that answers.
    std::function<int()> request;
    int err;
    const char *why;
  };
  const Case cases[] = {
      {"alloc size 0", [&] { uint32_t x = 0; return d.Alloc(0, &x); }, EINVAL, "size 0"},
      {"alloc unknown heap", [&] { uint32_t x = 0; return d.Alloc(64, &x, 9); }, EINVAL,
       "unknown heap id 9"},
      {"alloc from import heap", [&] { uint32_t x = 0; return d.Alloc(64, &x, 2); }, EINVAL,
       "cannot allocate"},
      {"alloc cache code 3", [&] { uint32_t x = 0; return d.Alloc(64, &x, 1, 3); }, EINVAL,
       "attributes"},
      {"alloc high attribute", [&] { uint32_t x = 0; return d.Alloc(64, &x, 1, 0x41); }, EINVAL,
       "attributes"},
      {"alloc reserved",
       [&] {
         qel_alloc_req r{};
         r.size = 64;
         r.reserved = 1;
         return d.Ioctl(QEL_IOCTL_ALLOC, &r);
       },
       EINVAL, "reserved"},
      {"map unknown", [&] { return d.Map(99, 0x50000000); }, ENOENT, "unknown buffer 99"},
      {"map twice", [&] { return d.Map(a, 0x50000000); }, EBUSY, "already device-mapped"},
      {"map unaligned", [&] { return d.Map(b, 0x50000800); }, EINVAL, "not aligned"},
      {"map at 0", [&] { return d.Map(b, 0); }, EINVAL, "address 0"},
      {"map overlapping", [&] { return d.Map(b, 0x3FFFF000); }, EEXIST, "overlaps"},
      {"map inside", [&] { return d.Map(b, 0x40000000); }, EEXIST, "overlaps"},
      {"map wrapping", [&] { return d.Map(b, 0xFFFFFFFFFFFFF000ull); }, EINVAL, "wraps"},
      {"map access 3", [&] { return d.Map(b, 0x50000000, 3); }, EINVAL, "access word"},
      {"map access 12", [&] { return d.Map(b, 0x50000000, 12); }, EINVAL, "access word"},
      {"map access 16", [&] { return d.Map(b, 0x50000000, 16); }, EINVAL, "access word"},
      {"unmap unknown", [&] { return d.Unmap(77); }, ENOENT, "unknown buffer 77"},
      {"unmap not mapped", [&] { return d.Unmap(b); }, EINVAL, "not device-mapped"},
      {"unmap reserved",
       [&] {
         // Buffer a really is mapped, so only the second word can be the reason.
         qel_unmap_req r{a, 5};
         return d.Ioctl(QEL_IOCTL_UNMAP, &r);
       },
       EINVAL, "reserved"},
      {"free unknown", [&] { return d.Free(0); }, ENOENT, "unknown buffer 0"},
      {"export unknown",
       [&] {
         qel_export_req r{};
         r.buf_id = 42;
         return d.Ioctl(QEL_IOCTL_EXPORT, &r);
       },
       ENOENT, "unknown buffer 42"},
      {"export wrong size",
       [&] {
         qel_export_req r{};
         r.buf_id = b;
         // Buffer b has 8192 bytes.
         r.size = 4096;
         return d.Ioctl(QEL_IOCTL_EXPORT, &r);
       },
       EINVAL, "export size"},
      {"export cache 3",
       [&] {
         qel_export_req r{};
         r.buf_id = b;
         // The right size this time, so the request gets as far as the cache check.
         r.size = 8192;
         r.cache_attr = 3;
         return d.Ioctl(QEL_IOCTL_EXPORT, &r);
       },
       EINVAL, "cache"},
      {"status unknown", [&] { return d.Status(50, 0); }, ENOENT, "unknown buffer 50"},
      {"status 2", [&] { return d.Status(a, 2); }, EINVAL, "invalid status"},
      {"empty with fence", [&] { return d.Status(a, 0, 0); }, EINVAL, "EMPTY status"},
      {"filled with closed fence", [&] { return d.Status(a, 1, 999); }, EBADF, "not open"},
      {"sync op 3", [&] { return d.Sync(3, {a}); }, EINVAL, "unknown sync operation"},
      {"sync 17 entries",
       [&] {
         qel_sync_req r{};
         r.op = QEL_SYNC_CREATE_OUTPUT;
         // One more than the limit; the entries themselves stay zero.
         r.count = 17;
         return d.Ioctl(QEL_IOCTL_SYNC, &r);
       },
       EINVAL, "more than 16"},
      {"sync entry past count",
       [&] {
         qel_sync_req r{};
         r.op = QEL_SYNC_CREATE_OUTPUT;
         r.count = 1;
         r.entries[0] = a;
         // Names an existing buffer, so it is the position beyond the count that is refused, not
         // the id.
         r.entries[1] = a;
         return d.Ioctl(QEL_IOCTL_SYNC, &r);
       },
       EINVAL, "past the count"},
      {"sync no entries", [&] { return d.Sync(QEL_SYNC_MERGE_INPUTS, {}); }, EINVAL, "no entries"},
      {"output sync unknown", [&] { return d.Sync(QEL_SYNC_CREATE_OUTPUT, {a, 60}); }, ENOENT,
       "unknown buffer 60"},
      {"release unknown", [&] { return d.Sync(QEL_SYNC_RELEASE, {61}); }, ENOENT,
       "unknown buffer 61"},
      {"merge closed fd", [&] { return d.Sync(QEL_SYNC_MERGE_INPUTS, {998}); }, EBADF, "not open"},
      {"cancel mask 0", [&] { return d.Cancel(0x10001, 0); }, EINVAL, "mask 0"},
      {"request number 1", [&] { return d.Ioctl(_IOR('q', 1, qel_core_props), &b); }, ENOTTY,
       "unknown request number"},
      {"wrong size number", [&] { return d.Ioctl(_IOW('q', 6, uint64_t), &b); }, ENOTTY,
       "unknown request number"},
      {"null record", [&] { return d.Ioctl(QEL_IOCTL_MAP, nullptr); }, EFAULT, "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err, c.request());
    // Also empties the list, so each case is judged by its own message.
    ExpectViolation(c.why);
  }
  // Nothing above changed the state.
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, a, &info));
  // The refused second mapping and the refused unmap both left the first mapping in place.
  EXPECT_TRUE(info.device_mapped);
  EXPECT_EQ(0x40000000u, info.device_addr);
  ASSERT_TRUE(emu.Buffer(d.fd, b, &info));
  EXPECT_FALSE(info.device_mapped);
  // Only a and b exist: none of the refused allocations left a buffer behind.
  EXPECT_EQ(2u, emu.Buffers(d.fd).size());
}

TEST_F(EmuRequests, MappingLifecycleFreesItsRange) {
  Dev d;
  uint32_t a = 0, b = 0;
  ASSERT_EQ(0, d.Alloc(8192, &a));
  ASSERT_EQ(0, d.Alloc(4096, &b));
  // Covers 0x40000000 up to, but not including, 0x40002000, which is where b is placed next.
  ASSERT_EQ(0, d.Map(a, 0x40000000, 9));
  // Adjacent ranges are fine; the range is exactly the buffer size.
  ASSERT_EQ(0, d.Map(b, 0x40002000, 2));
  ASSERT_EQ(0, d.Unmap(b));
  // The sum is 0x40002000, the address just given up, now with a different access word.
  ASSERT_EQ(0, d.Map(b, 0x40001000 + 0x1000, 6));
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, b, &info));
  // The word from the new mapping has replaced the 2 of the old one.
  EXPECT_EQ(6u, info.access);
  // Freeing a still-mapped buffer releases its range too.
  ASSERT_EQ(0, d.Free(a));
  EXPECT_FALSE(emu.Buffer(d.fd, a, &info));
  uint32_t c = 0;
  ASSERT_EQ(0, d.Alloc(8192, &c));
  // This would fail with EEXIST if the range of the freed buffer were still taken.
  EXPECT_EQ(0, d.Map(c, 0x40000000));
  // The id is gone for good here: the new buffer c did not receive it, so a second free is caught
  // instead of hitting c.
  EXPECT_EQ(ENOENT, d.Free(a));
  ExpectViolation("unknown buffer");
  EXPECT_EQ(ENOENT, d.Unmap(a));
  ExpectViolation("unknown buffer");
}

TEST_F(EmuRequests, DevicePageSizeIsConfigurable) {
  qelemu::DeviceConfig cfg = qelemu::DeviceConfig::Default();
  cfg.device_page_size = 0x800;
  emu.AddDevice(1, cfg);
  Dev d(1);
  uint32_t id = 0;
  ASSERT_EQ(0, d.Alloc(100, &id));
  // A multiple of 0x800 but not of 4096, so the default configuration would refuse it.
  EXPECT_EQ(0, d.Map(id, 0x40000800));
}

TEST_F(EmuRequests, OnchipMappingsContinueAndCheckPages) {
  qelemu::DeviceConfig cfg = qelemu::DeviceConfig::Default();
  // More than two full requests of 128 pages, and not a multiple of 128.
  cfg.onchip_page_count = 300;
  emu.AddDevice(1, cfg);
  Dev d(1);
  // Buffer also maps it to the device at 0x40000000, which the overlap case below relies on.
  uint32_t tmp = d.Buffer(65536);
  auto onchip = [&](uint64_t vaddr, uint32_t id, uint32_t param, uint32_t first, uint32_t count,
                    uint32_t *map_id) {
    qel_map_onchip_req r{};
    r.vaddr = vaddr;
    r.buf_id = id;
    r.param = param;
    r.page_count = count;
    // The second bound protects the array when a case asks for 129 pages; page_count still carries
    // the excessive number to the device.
    for (uint32_t i = 0; i < count && i < QEL_ONCHIP_MAX_PAGES; ++i) r.pages[i] = first + i;
    int err = d.Ioctl(QEL_IOCTL_MAP_ONCHIP, &r);
    if (map_id) *map_id = r.map_id;
    return err;
  };
  // 300 pages in requests of 128, 128 and 44 form one mapping.
  uint32_t m1 = 0, m2 = 0, m3 = 0;
  // The same address, buffer and parameter on each call mark the later ones as continuations. They
  // add pages 128 to 255 and 256 to 299 and return the id of the first.
  ASSERT_EQ(0, onchip(0x60000000, tmp, 7, 0, 128, &m1));
  ASSERT_EQ(0, onchip(0x60000000, tmp, 7, 128, 128, &m2));
  ASSERT_EQ(0, onchip(0x60000000, tmp, 7, 256, 44, &m3));
  EXPECT_NE(0u, m1);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1, m3);
  auto maps = emu.OnchipMaps(d.fd);
  ASSERT_EQ(1u, maps.size());
  EXPECT_EQ(300u, maps[0].pages.size());
  // Counting from 0, page 299 is the last of the 300.
  EXPECT_EQ(299u, maps[0].pages.back());
  EXPECT_EQ(7u, maps[0].param);
  // A second mapping of the same buffer elsewhere gets its own id.
  uint32_t m4 = 0;
  // This address lies 65536 bytes, the size of tmp, past the first mapping. Page 0 is used a
  // second time, which is allowed.
  ASSERT_EQ(0, onchip(0x60010000, tmp, 7, 0, 1, &m4));
  EXPECT_NE(m1, m4);

  struct {
    const char *name;
    uint64_t vaddr;
    uint32_t id;
    // For the page beyond the end, 299 with a count of 2 asks for 299 and 300, and only the second
    // is out of range.
    uint32_t first, count;
    int err;
    const char *why;
  } bad[] = {
      {"no pages", 0x70000000, tmp, 0, 0, EINVAL, "outside 1..128"},
      {"129 pages", 0x70000000, tmp, 0, 129, EINVAL, "outside 1..128"},
      {"page beyond", 0x70000000, tmp, 299, 2, EINVAL, "not below 300"},
      {"unknown buffer", 0x70000000, 55, 0, 1, ENOENT, "unknown buffer 55"},
      {"unaligned", 0x70000100, tmp, 0, 1, EINVAL, "not aligned"},
      {"over device mapping", 0x40000000, tmp, 0, 1, EEXIST, "overlaps"},
      {"over on-chip mapping", 0x60008000, tmp, 0, 1, EEXIST, "overlaps"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.name);
    // The same parameter as before, so the refusals do not depend on it.
    EXPECT_EQ(c.err, onchip(c.vaddr, c.id, 7, c.first, c.count, nullptr));
    ExpectViolation(c.why);
  }
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, tmp, &info));
  // In the order they were made, with nothing added by the refused requests.
  EXPECT_EQ((std::vector<uint32_t>{m1, m4}), info.onchip_map_ids);
  // Freeing the buffer drops its on-chip mappings and their ranges.
  ASSERT_EQ(0, d.Unmap(tmp));
  ASSERT_EQ(0, d.Free(tmp));
  EXPECT_TRUE(emu.OnchipMaps(d.fd).empty());
  uint32_t other = 0;
  ASSERT_EQ(0, d.Alloc(65536, &other));
  // Fits only because both on-chip ranges went with the buffer.
  EXPECT_EQ(0, d.Map(other, 0x60000000));
}

TEST_F(EmuRequests, OnchipWithoutMapIdWhenConfigured) {
  qelemu::DeviceConfig cfg = qelemu::DeviceConfig::Default();
  cfg.onchip_no_map_id = true;
  emu.AddDevice(1, cfg);
  Dev d(1);
  uint32_t tmp = d.Buffer(4096);
  qel_map_onchip_req r{};
  r.vaddr = 0x60000000;
  r.buf_id = tmp;
  r.page_count = 1;
  // Set beforehand so that the 0 below shows the device wrote the field and did not just leave it
  // alone.
  r.map_id = 123;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_MAP_ONCHIP, &r));
  EXPECT_EQ(0u, r.map_id);
}

// Host mappings, exports and imports all reach the same bytes.
class EmuMemory : public EmuRequests, public ::testing::WithParamInterface<long> {};

TEST_P(EmuMemory, HostMappingExportAndImportShareBytes) {
  const long page = GetParam();
  // Set before anything is mapped, because the page size determines both the offsets and the
  // lengths used below.
  emu.SetCpuPageSize(page);
  ASSERT_EQ(page, Sys()->page_size());
  Dev d;
  uint32_t spare = d.Buffer(100);  // so the buffer under test has id 2
  uint32_t id = d.Buffer(5000);
  // The offset of this buffer is then two pages, which tells a correct decoding from one that
  // always takes the first buffer.
  ASSERT_EQ(2u, id);
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, id, &info));
  // Rounds up to whole CPU pages. The buffer holds 8192 bytes after allocation, so this gives 8192
  // with 4 KiB pages, 16384 with 16 KiB and 65536 with 64 KiB.
  const size_t len = (info.size + page - 1) / page * page;
  void *p = Sys()->mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, page * id);
  ASSERT_NE(MAP_FAILED, p);
  // The last of the 5000 requested bytes, in the second 4 KiB page.
  static_cast<uint8_t *>(p)[4999] = 0xAB;
  EXPECT_EQ(0xAB, emu.ReadBuffer(d.fd, id, 4999, 1).at(0));
  ASSERT_TRUE(emu.WriteBuffer(d.fd, id, 0, {1, 2, 3}));
  EXPECT_EQ(2, static_cast<uint8_t *>(p)[1]);

  qel_export_req ex{};
  ex.buf_id = id;
  // The rounded size; the 5000 asked for would be refused.
  ex.size = info.size;
  ex.cache_attr = 1;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_EXPORT, &ex));
  ASSERT_GE(ex.fd, 0);
  // Mapped with the system call and from offset 0, since an exported descriptor stands for one
  // buffer and needs no id.
  void *q = ::mmap(nullptr, info.size, PROT_READ | PROT_WRITE, MAP_SHARED, ex.fd, 0);
  ASSERT_NE(MAP_FAILED, q);
  EXPECT_EQ(0xAB, static_cast<uint8_t *>(q)[4999]);

  // The exported descriptor imported again, as the dma-buf heap does.
  qel_import_req im{};
  im.size = 5000;
  // Widened through a signed type first, because the device expects the descriptor sign-extended.
  im.addr_or_fd = static_cast<uint64_t>(static_cast<int64_t>(ex.fd));
  im.heap_id = 2;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_IMPORT, &im));
  ::close(ex.fd);  // the import keeps its own duplicate
  // Written through the first export's mapping after its descriptor was closed; the imported
  // buffer still sees the change.
  static_cast<uint8_t *>(q)[10] = 0x77;
  EXPECT_EQ(0x77, emu.ReadBuffer(d.fd, im.buf_id, 10, 1).at(0));
  ASSERT_TRUE(emu.Buffer(d.fd, im.buf_id, &info));
  EXPECT_EQ(qelemu::BufferOrigin::ImportFd, info.origin);
  // The import has an id of its own and is mapped by that, like an allocated buffer.
  void *r = Sys()->mmap(nullptr, page, PROT_READ, MAP_SHARED, d.fd, page * im.buf_id);
  ASSERT_NE(MAP_FAILED, r);
  EXPECT_EQ(0x77, static_cast<uint8_t *>(r)[10]);

  // The seam's munmap removes the whole mapping even for a length of `size`.
  EXPECT_EQ(0, Sys()->munmap(p, 5000));
  EXPECT_EQ(0, Sys()->munmap(r, 5000));
  ::munmap(q, info.size);
  auto ev = emu.Events(Kind::Mmap);
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(id, ev[0].buf_id);
  EXPECT_EQ(2u, emu.Events(Kind::Munmap).size());
  (void)spare;
}

TEST_P(EmuMemory, MmapChecks) {
  const long page = GetParam();
  emu.SetCpuPageSize(page);
  Dev d;
  // Rounded to 4096 bytes, so it lies within one CPU page at every tested size and two pages are
  // too long for it.
  uint32_t id = d.Buffer(100);
  struct {
    const char *name;
    size_t len;
    off_t off;
    int flags;
    const char *why;
  } cases[] = {
      {"offset not a page multiple", 4096, page * id + 512, MAP_SHARED, "multiple"},
      {"unknown id", 4096, page * 9, MAP_SHARED, "unknown buffer 9"},
      {"id 0", 4096, 0, MAP_SHARED, "unknown buffer 0"},
      {"too long", static_cast<size_t>(page) * 2, page * id, MAP_SHARED, "outside buffer"},
      {"private", 4096, page * id, MAP_PRIVATE, "shared"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MAP_FAILED, Sys()->mmap(nullptr, c.len, PROT_READ, c.flags, d.fd, c.off));
    // Even an unknown buffer gives EINVAL here, where the driver requests answer ENOENT.
    EXPECT_EQ(EINVAL, errno);
    ExpectViolation(c.why);
  }
}

// Runs each EmuMemory test three times, with CPU pages of 4, 16 and 64 KiB.
INSTANTIATE_TEST_SUITE_P(PageSizes, EmuMemory, ::testing::Values(4096L, 16384L, 65536L));

TEST_F(EmuRequests, MappingStaysBackedWhenThePageSizeGrows) {
  Dev d;
  // Allocated under the default page size, before the change below.
  uint32_t id = d.Buffer(100);
  emu.SetCpuPageSize(65536);
  auto *p = static_cast<uint8_t *>(
      Sys()->mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 65536L * id));
  ASSERT_NE(MAP_FAILED, static_cast<void *>(p));
  // Touching a page that lies wholly beyond the end of a mapped file raises this signal, so the
  // memory behind the buffer has to reach the end of the larger page.
  p[65535] = 1;  // no SIGBUS
  p[99] = 2;
  EXPECT_EQ(2, emu.ReadBuffer(d.fd, id, 99, 1).at(0));
  EXPECT_EQ(0, Sys()->munmap(p, 100));
}

TEST_F(EmuRequests, EventLoggingCanBeTurnedOff) {
  Dev d;
  // Drops what opening the device has logged, so the counts below start from zero.
  emu.ClearEvents();
  emu.SetEventLogging(false);
  // Allocates and maps, and neither leaves an event.
  uint32_t id = d.Buffer(100);
  EXPECT_TRUE(emu.Events().empty());
  EXPECT_EQ(ENOENT, d.Free(id + 1));  // failures are still logged
  ExpectViolation("unknown buffer");
  EXPECT_EQ(1u, emu.Events().size());
  emu.SetEventLogging(true);
  EXPECT_EQ(0, d.Free(id));
  // The earlier failure plus this successful free.
  EXPECT_EQ(2u, emu.Events().size());
}

TEST_F(EmuRequests, PointerImportsKeepThePointer) {
  Dev d;
  const long page = emu.CpuPageSize();
  void *mem = nullptr;
  // Page-aligned, as the import demands.
  ASSERT_EQ(0, posix_memalign(&mem, page, page * 2));
  qel_import_req im{};
  im.size = page * 2;
  im.addr_or_fd = reinterpret_cast<uintptr_t>(mem);
  im.heap_id = 3;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_IMPORT, &im));
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, im.buf_id, &info));
  EXPECT_EQ(qelemu::BufferOrigin::ImportPtr, info.origin);
  // The very address that was passed in: the device works on the application's memory, not on a
  // copy.
  EXPECT_EQ(mem, info.memory);
  // Not mappable through the device, not exportable.
  EXPECT_EQ(MAP_FAILED, Sys()->mmap(nullptr, page, PROT_READ, MAP_SHARED, d.fd, page * im.buf_id));
  ExpectViolation("pointer import");
  qel_export_req ex{};
  ex.buf_id = im.buf_id;
  ex.size = page * 2;
  // Refused but not recorded. The empty list checked further down covers this request too, as the
  // last clearing was just before it.
  EXPECT_EQ(EINVAL, d.Ioctl(QEL_IOCTL_EXPORT, &ex));
  // An unaligned pointer is refused like a driver refuses it: no violation.
  qel_import_req un = im;
  // Eight bytes off a page boundary.
  un.addr_or_fd += 8;
  EXPECT_EQ(EINVAL, d.Ioctl(QEL_IOCTL_IMPORT, &un));
  un.addr_or_fd = 0;
  EXPECT_EQ(EFAULT, d.Ioctl(QEL_IOCTL_IMPORT, &un));
  un = im;
  // Equals 0xFFFFFFFFFFFFF000, a multiple of 4096, so it is the amount that is refused and not the
  // alignment.
  un.size = ~0ull - 4095;
  EXPECT_EQ(ENOMEM, d.Ioctl(QEL_IOCTL_IMPORT, &un));
  EXPECT_TRUE(emu.Violations().empty());
  // The buffer goes first because it still refers to mem; the memory itself stays the
  // application's to free.
  ASSERT_EQ(0, d.Free(im.buf_id));
  free(mem);
}

TEST_F(EmuRequests, ImportChecks) {
  Dev d;
  // An open descriptor with no memory behind it, so it passes the open check and fails later with
  // EINVAL.
  int efd = ::eventfd(0, EFD_CLOEXEC);
  int memfd = ::memfd_create("t", MFD_CLOEXEC);
  ASSERT_EQ(0, ::ftruncate(memfd, 4096));
  auto import = [&](uint64_t size, uint64_t src, uint32_t heap, uint32_t attr) {
    qel_import_req im{};
    im.size = size;
    im.addr_or_fd = src;
    im.heap_id = heap;
    im.attributes = attr;
    return d.Ioctl(QEL_IOCTL_IMPORT, &im);
  };
  // Refusals of what the application handed over (no violation).
  EXPECT_EQ(EBADF, import(4096, static_cast<uint64_t>(-1ll), 2, 0));
  EXPECT_EQ(EINVAL, import(4096, static_cast<uint64_t>(efd), 2, 0));
  // Twice the size of the file.
  EXPECT_EQ(EINVAL, import(8192, static_cast<uint64_t>(memfd), 2, 0));
  // Checked at this point because ExpectViolation clears the list further down.
  EXPECT_TRUE(emu.Violations().empty());
  EXPECT_EQ(0, import(4096, static_cast<uint64_t>(memfd), 2, 0x14));
  // Malformed requests.
  EXPECT_EQ(EINVAL, import(4096, 0x100000000ull | static_cast<uint32_t>(memfd), 2, 0));
  ExpectViolation("sign-extended");
  // Heap 1 is for allocation only.
  EXPECT_EQ(EINVAL, import(4096, static_cast<uint64_t>(memfd), 1, 0));
  ExpectViolation("cannot import");
  EXPECT_EQ(EINVAL, import(4096, static_cast<uint64_t>(memfd), 2, 0x20));
  ExpectViolation("attributes");
  EXPECT_EQ(EINVAL, import(0, static_cast<uint64_t>(memfd), 2, 0));
  ExpectViolation("size 0");
  ::close(efd);
  ::close(memfd);
}

TEST_F(EmuRequests, OtherDescriptorsPassThrough) {
  int fds[2];
  // These descriptors are not devices, so reading, writing and polling them have to behave just as
  // they do on the system.
  ASSERT_EQ(0, Sys()->pipe(fds));
  ASSERT_EQ(1, Sys()->write(fds[1], "x", 1));
  struct pollfd p = {fds[0], POLLIN, 0};
  EXPECT_EQ(1, Sys()->poll(&p, 1, 1000));
  char c = 0;
  EXPECT_EQ(1, Sys()->read(fds[0], &c, 1));
  EXPECT_EQ('x', c);
  EXPECT_EQ(0, Sys()->close(fds[0]));
  EXPECT_EQ(0, Sys()->close(fds[1]));
  // The second close gets the system's own answer and is no violation.
  EXPECT_EQ(-1, Sys()->close(fds[1]));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(EmuRequests, WritesThatBypassTheSeamAreCaught) {
  int fd = Sys()->open("/dev/qel0", O_RDWR);
  ASSERT_GE(fd, 0);
  // The plain system call succeeds because the device is backed by a real descriptor, so the
  // caller notices nothing. The violation is what brings the bypass to light.
  ASSERT_EQ(4, ::write(fd, "oops", 4));
  EXPECT_EQ(0, Sys()->close(fd));
  ExpectViolation("outside the seam");
}

// Does without the fixture because the emulator's own construction and destruction are under test.
TEST(EmuSeam, InstallsAndRestoresTheSeam) {
  // Kept from before the emulator exists, to compare with what is in place afterwards.
  const QelSyscalls *real = QelGetSyscalls();
  int fd = -1;
  {
    QelEmu emu;
    // Constructing the emulator is enough to put its table in place.
    EXPECT_EQ(emu.Table(), QelGetSyscalls());
    // Never closed here, unlike d, which closes itself before emu is destroyed.
    fd = Sys()->open("/dev/qel0", O_RDWR);
    ASSERT_GE(fd, 0);
    Dev d;
    d.Buffer(4096);
    // Left open on purpose: the emulator closes what is left.
  }
  EXPECT_EQ(real, QelGetSyscalls());
  // Asked of the system directly, since the seam is no longer emulated. A failure means the number
  // is not open any more.
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
}

}  // namespace
