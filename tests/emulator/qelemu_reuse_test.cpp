// Memory of freed allocations, given again to allocations of the same size:
// it reads as zeroes like fresh memory, comes back only once nothing can
// reach it any more, and is counted apart from what the device holds live.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::Sys;
using qelemu::QelEmu;

constexpr uint64_t kSize = 4 * 4096 + 100;  // five device pages
constexpr size_t kLen = 5 * 4096;
// Memory of another length under any CPU page up to 64 KiB.
constexpr uint64_t kOtherSize = kSize + (128u << 10);

// Where the seam maps buffer id.
off_t Offset(const QelEmu &e, uint32_t id) { return e.CpuPageSize() * static_cast<off_t>(id); }

class EmuReuse : public ::testing::Test {
 protected:
  void TearDown() override {
    auto v = emu.Violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  uint32_t Alloc(Dev &d, uint64_t size = kSize) {
    uint32_t id = 0;
    EXPECT_EQ(0, d.Alloc(size, &id));
    return id;
  }
  // Reads as zeroes through the device and through a new host mapping.
  void ExpectZeroes(Dev &d, uint32_t id, size_t len = kLen) {
    const std::vector<uint8_t> bytes = emu.ReadBuffer(d.fd, id, 0, len);
    ASSERT_EQ(len, bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(len, 0), bytes);
    auto *p = static_cast<uint8_t *>(Sys()->mmap(nullptr, len, PROT_READ, MAP_SHARED, d.fd,
                                                 Offset(emu, id)));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(p));
    EXPECT_EQ(std::vector<uint8_t>(len, 0), std::vector<uint8_t>(p, p + len));
    EXPECT_EQ(0, Sys()->munmap(p, len));
  }
  size_t Kept() const { return emu.Live().kept_for_reuse; }
  QelEmu emu;
};

TEST_F(EmuReuse, FreedMemoryComesBackZeroed) {
  const struct Case {
    const char *name;
    std::function<void(QelEmu &, Dev &, uint32_t)> fill;
  } cases[] = {
      {"nothing written", [](QelEmu &, Dev &, uint32_t) {}},
      {"a few bytes in some pages",
       [](QelEmu &e, Dev &d, uint32_t id) {
         for (uint64_t at : {uint64_t{0}, uint64_t{3 * 4096 + 5}, uint64_t{kLen - 1}})
           ASSERT_TRUE(e.WriteBuffer(d.fd, id, at, {0xA5}));
       }},
      {"every byte",
       [](QelEmu &e, Dev &d, uint32_t id) {
         ASSERT_TRUE(e.WriteBuffer(d.fd, id, 0, std::vector<uint8_t>(kLen, 0xFF)));
       }},
      {"through a host mapping",
       [](QelEmu &e, Dev &d, uint32_t id) {
         void *p = Sys()->mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd,
                               Offset(e, id));
         ASSERT_NE(MAP_FAILED, p);
         std::memset(p, 0x3C, kLen);
         ASSERT_EQ(0, Sys()->munmap(p, kLen));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dev d;
    const uint32_t first = Alloc(d);
    c.fill(emu, d, first);
    ASSERT_EQ(0, d.Free(first));
    EXPECT_EQ(1u, Kept());
    const uint32_t again = Alloc(d);
    EXPECT_EQ(0u, Kept()) << "the freed memory is given again";
    ExpectZeroes(d, again);
  }
}

TEST_F(EmuReuse, OnlyTheSameLengthTakesIt) {
  Dev d;
  ASSERT_EQ(0, d.Free(Alloc(d)));
  const uint32_t other = Alloc(d, kOtherSize);
  EXPECT_EQ(1u, Kept());
  ExpectZeroes(d, other, kOtherSize);
  Alloc(d);
  EXPECT_EQ(0u, Kept());
}

// Memory that a mapping or a descriptor still reaches is not given again
// while it does; exported memory never is.
TEST_F(EmuReuse, ReachableMemoryStaysOut) {
  const struct Case {
    const char *name;
    // Frees the buffer while it is reachable, then ends what reaches it.
    std::function<void(QelEmu &, Dev &, uint32_t)> free_while_reached;
    size_t kept_at_last;
  } cases[] = {
      {"mapped on the host",
       [](QelEmu &e, Dev &d, uint32_t id) {
         auto *p = static_cast<uint8_t *>(Sys()->mmap(
             nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, Offset(e, id)));
         ASSERT_NE(MAP_FAILED, static_cast<void *>(p));
         ASSERT_EQ(0, d.Free(id));
         EXPECT_EQ(0u, e.Live().kept_for_reuse);
         p[kLen - 1] = 7;  // still this process's memory
         ASSERT_EQ(0, Sys()->munmap(p, kLen));
       },
       1},
      {"exported",
       [](QelEmu &e, Dev &d, uint32_t id) {
         qel_export_req ex{};
         ex.buf_id = id;
         ex.size = kLen;
         ex.cache_attr = 1;
         ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_EXPORT, &ex));
         ASSERT_EQ(0, d.Free(id));
         EXPECT_EQ(0u, e.Live().kept_for_reuse);
         ::close(ex.fd);
       },
       0},
      {"grown for a larger CPU page",
       [](QelEmu &e, Dev &d, uint32_t id) {
         const long page = e.CpuPageSize(), larger = 256 << 10;  // above any real page
         e.SetCpuPageSize(larger);
         auto *p = static_cast<uint8_t *>(Sys()->mmap(
             nullptr, larger, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, Offset(e, id)));
         ASSERT_NE(MAP_FAILED, static_cast<void *>(p));
         p[larger - 1] = 9;  // past the allocation's own length
         ASSERT_EQ(0, Sys()->munmap(p, larger));
         e.SetCpuPageSize(page);
         ASSERT_EQ(0, d.Free(id));
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dev d;
    c.free_while_reached(emu, d, Alloc(d));
    EXPECT_EQ(c.kept_at_last, Kept());
    ExpectZeroes(d, Alloc(d));
  }
}

int OpenDescriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST_F(EmuReuse, KeptMemoryIsNothingLiveAndGoesWithTheDevice) {
  const int descriptors = OpenDescriptors();
  {
    Dev d;
    const qelemu::LiveObjects open = emu.Live();
    const int with_device = OpenDescriptors();
    ASSERT_EQ(0, d.Free(Alloc(d)));
    ASSERT_EQ(0, d.Free(Alloc(d, kOtherSize)));
    const qelemu::LiveObjects freed = emu.Live();
    EXPECT_EQ(open, freed);
    EXPECT_EQ(0u, freed.buffers);
    EXPECT_EQ(2u, freed.kept_for_reuse);
    EXPECT_EQ(with_device + 2, OpenDescriptors()) << "a memfd each";
  }
  EXPECT_EQ(0u, Kept());
  EXPECT_EQ(descriptors, OpenDescriptors());
}

}  // namespace
