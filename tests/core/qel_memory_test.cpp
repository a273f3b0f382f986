// Memory objects on the emulated device: locks, views at an offset, import,
// export, release and their statistics.
#include "qel_memory_imp.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "qel_logger.h"
#include "qelemu.h"

namespace vorn {
namespace {

// Drives QelMemoryImp on an emulated device and watches it from both sides: through returned
// pointers, properties and error lines, and through the buffers the emulator lists. The Memory
// fixture owns the emulator, opens a Qel on it for each test and closes it afterwards; the memory
// objects are locals of the test body, so they are gone before the Qel is destroyed. Refusals are
// checked by their null or false result and mostly also by the line that Printed captures and Says
// matches, which needs the error threshold set in SetUp. ImportOf supplies import handles with
// chosen contents.
constexpr uint32_t kRW = QelMemory::CPU_READ | QelMemory::CPU_WRITE;
// A buffer for the device carries exactly one cache bit beside the access bits; CPU-only memory
// below does without.
constexpr uint32_t kDefault = kRW | QelMemory::CACHE_MODE_1;      // 0x13
constexpr uint32_t kCpuOnly = kRW | QelMemory::CPU_ONLY;          // 0x1003

// An import handle that answers with the values it was built from. It neither closes the
// descriptor nor frees the pointer, so both stay with the test and must outlive the import that
// uses them.
class ImportOf : public QelImportHandle {
 public:
  ImportOf(BufType type, int32_t fd, void *ptr, uint64_t size, std::string name = "")
      : type_(type), fd_(fd), ptr_(ptr), size_(size), name_(std::move(name)) {}
  BufType GetBufType() const override { return type_; }
  int32_t GetBufFD() const override { return fd_; }
  void *GetBufPtr() const override { return ptr_; }
  uint64_t GetBufSize() const override { return size_; }
  std::string GetBufName() const override { return name_; }

 private:
  BufType type_;
  int32_t fd_;
  void *ptr_;
  uint64_t size_;
  std::string name_;
};

class Memory : public ::testing::Test {
 protected:
  // The threshold is saved before anything here can fail, since TearDown restores it in every
  // case.
  void SetUp() override {
    saved_ = libvorn_log_treshold;
    libvorn_log_treshold = LIBVORN_LOG_ERROR;
    // Whatever CreateQel prints is taken and dropped. The capture ends before the assertion, so a
    // failure message still reaches the console.
    testing::internal::CaptureStdout();
    qel = CreateQel(0);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(qel, nullptr);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, hence the check for a null qel.
  void TearDown() override {
    if (qel) DestroyQel(qel);
    libvorn_log_treshold = saved_;
  }
  // Counts the buffers the emulator holds for this descriptor, which shows releases that the
  // memory object itself could not prove.
  size_t DriverBuffers() const { return emu.Buffers(qel->fd).size(); }

  // Runs f and returns what it printed to standard output.
  template <class F>
  static std::string Printed(F f) {
    // f must not capture standard output itself, as only one such capture can be active.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  // The output has to start with the error prefix of the memory code, and the message must end its
  // line; what stands between, such as a position in the source, is left open.
  static bool Says(const std::string &out, const std::string &message) {
    return out.rfind("[ERROR] qel_memory_imp", 0) == 0 &&
           out.find(": " + message + "\n") != std::string::npos;
  }

  // As a member, the emulator exists before SetUp runs and outlives TearDown, so the Qel is opened
  // and destroyed while it is present.
  qelemu::QelEmu emu;
  Qel *qel = nullptr;
  int saved_ = 0;
};

// A requested size of 0 means the rest of the buffer, and a larger request is cut to that rest: at
// offset 100 of 1000 bytes both 0 and 2000 give 900. At or past the end the size is 0, so offset
// 1001 does not wrap to a huge number.
TEST_F(Memory, ViewSizesAtAnOffset) {
  QelMemoryImp owner(qel);
  ASSERT_TRUE(owner.Allocate(1000, "buf", kCpuOnly));
  struct Case {
    uint32_t offset, size, expected;
  };
  const Case cases[] = {
      {100, 0, 900}, {100, 2000, 900}, {100, 50, 50}, {1000, 0, 0}, {1001, 10, 0}, {0, 0, 1000},
  };
  for (const auto &c : cases) {
    QelMemoryImp view(qel, owner.GetHandle(), c.offset, QelMemory::DEVICE_READ, c.size);
    QelMemory::MemProperties p;
    view.GetProperties(&p);
    EXPECT_EQ(p.size, c.expected) << c.offset << " " << c.size;
    // A view reports the owner's flags joined with its own.
    EXPECT_EQ(p.flags, kCpuOnly | QelMemory::DEVICE_READ);
  }
  // With flags and size left out, the view covers everything after the offset and adds no flags of
  // its own.
  QelMemoryImp whole(qel, owner.GetHandle(), 100);
  QelMemory::MemProperties p;
  whole.GetProperties(&p);
  EXPECT_EQ(p.size, 900u);
  EXPECT_EQ(p.flags, kCpuOnly);
  // A null target is allowed; the check is simply that the call returns.
  whole.GetProperties(nullptr);

  // A view reads the owner's bytes at its offset; one past the end fails.
  auto *base = static_cast<uint8_t *>(owner.LockWrite());
  ASSERT_NE(base, nullptr);
  // The write lock is released first; base then serves only as an address to compare with.
  owner.Unlock();
  EXPECT_EQ(whole.LockRead(), base + 100);
  // An offset equal to the size is still accepted and gives the address just past the last byte,
  // with nothing to read there. Only 1001 is refused.
  QelMemoryImp at_end(qel, owner.GetHandle(), 1000);
  EXPECT_EQ(at_end.LockRead(), base + 1000);
  QelMemoryImp beyond(qel, owner.GetHandle(), 1001);
  void *r = nullptr;
  const std::string out = Printed([&] { r = beyond.LockRead(); });
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(Says(out, "Error: offset is greater than mem size.")) << out;
}

TEST_F(Memory, LargeBuffersDoNotWrapTheirSize) {
  // A record of more than 4 GiB, as the driver might describe one; only read.
  QelMem big{};
  big.size = (5ull << 30) + 8;
  big.flags = kCpuOnly;
  // The explicit size of 100 fits in 32 bits although the buffer behind it does not, so it is
  // reported as asked.
  QelMemoryImp bounded(qel, &big, 16, 0, 100);
  QelMemory::MemProperties p;
  bounded.GetProperties(&p);
  EXPECT_EQ(p.size, 100u);
  // No size is given, so the rest counts: 5 GiB + 8 - 8 = 5 GiB, above the 32-bit limit. p still
  // holds 100 from the query before, so the 0 below shows that the refusal writes the field.
  QelMemoryImp whole(qel, &big, 8);
  std::string out = Printed([&] { whole.GetProperties(&p); });
  EXPECT_EQ(p.size, 0u);  // 5 GiB does not fit: refused rather than wrapped
  EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
  big.size = (4ull << 30) + 8;  // wraps to 0 after the offset in 32 bits
  QelMemoryImp near(qel, &big, 8, 0, 0);
  out = Printed([&] { near.GetProperties(&p); });
  EXPECT_EQ(p.size, 0u);
  // Here a wrapped size would be 0 as well, so only the message tells the refusal from a wrap.
  EXPECT_NE(out.find("does not fit"), std::string::npos);
}

// Follows one buffer through a write lock, a refused read lock, and a read lock after the release.
TEST_F(Memory, LocksOnTheDevice) {
  QelMemoryImp m(qel);
  ASSERT_TRUE(m.Allocate(256, "tensor", kDefault));
  EXPECT_EQ(DriverBuffers(), 1u);
  auto *w = static_cast<uint8_t *>(m.LockWrite());
  ASSERT_NE(w, nullptr);
  memcpy(w, "hello", 5);
  void *r = nullptr;
  // An open write lock shuts out readers, even on the same object.
  std::string out = Printed([&] { r = m.LockRead(); });
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(Says(out, "Error: Memory already locked for writing.")) << out;
  m.Unlock();
  r = m.LockRead();
  EXPECT_EQ(r, w);  // the mapping is kept across unlocks
  // The bytes are fetched by buffer id through the emulator and not through the mapping, which
  // shows that the write reached the device's buffer.
  const auto bytes = emu.ReadBuffer(qel->fd, GetQelMemId(m.GetHandle()), 0, 5);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
  // The read lock taken above is still held at this point.
  EXPECT_EQ(m.LockWrite(), w);  // a read lock does not block a write lock
}

// The access bits given at allocation decide which lock succeeds. The secure buffer has both bits
// and can be allocated, yet fails one step later, when it is mapped.
TEST_F(Memory, AccessFollowsTheFlags) {
  struct Case {
    uint32_t flags;
    bool write;
    const char *message;  // null: succeeds
  };
  const Case cases[] = {
      {QelMemory::CPU_READ | QelMemory::CACHE_MODE_1, true,
       "Error: Attempting to write non-writeable buffer."},
      {QelMemory::CPU_READ | QelMemory::CACHE_MODE_1, false, nullptr},
      {QelMemory::CPU_WRITE | QelMemory::CACHE_MODE_2, false,
       "Error: Attempting to read non-readable buffer."},
      {QelMemory::CPU_WRITE | QelMemory::CACHE_MODE_2, true, nullptr},
      {kDefault | QelMemory::SECURE, false, "Error: Mapping memory failed."},
  };
  for (const auto &c : cases) {
    // A new object for each case, so no lock or mapping carries over from the one before.
    QelMemoryImp m(qel);
    ASSERT_TRUE(m.Allocate(64, nullptr, c.flags));
    void *p = nullptr;
    // Standard error is swallowed apart from standard output; the empty check on success therefore
    // speaks of standard output alone.
    testing::internal::CaptureStderr();
    const std::string out = Printed([&] { p = c.write ? m.LockWrite() : m.LockRead(); });
    testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_EQ(p, nullptr) << c.flags;
      EXPECT_TRUE(Says(out, c.message)) << out;
    } else {
      EXPECT_NE(p, nullptr) << c.flags;
      EXPECT_EQ(out, "");
    }
  }
}

// Device memory needs exactly one of the bits 0x10, 0x20 and 0x40 on top of the access bits 0x03:
// 0x33 has two and 0x73 all three, so both are refused.
TEST_F(Memory, AllocationChecksCacheFlags) {
  struct Case {
    uint32_t flags;
    bool ok;
  };
  const Case cases[] = {
      {0x33, false},     // two cache bits
      {0x03, false},     // none
      {0x73, false},
      {kCpuOnly, true},  // CPU-only needs none
      {0x13, true},
      {0x23, true},
      {0x43, true},
  };
  for (const auto &c : cases) {
    QelMemoryImp m(qel);
    bool ok = false;
    const std::string out = Printed([&] { ok = m.Allocate(128, "a", c.flags); });
    EXPECT_EQ(ok, c.ok) << std::hex << c.flags;
    // A refused allocation leaves the object without a handle, as if it had never been tried.
    EXPECT_EQ(m.GetHandle() != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Says(out, "Error: Wrong cache flags provided.")) << out;
    }
  }
  EXPECT_EQ(DriverBuffers(), 0u);  // all released with their objects
}

TEST_F(Memory, EmptyObjectsRefuseEverything) {
  QelMemoryImp m(qel);
  std::string out = Printed([&] {
    EXPECT_EQ(m.LockRead(), nullptr);
    EXPECT_EQ(m.LockWrite(), nullptr);
    EXPECT_EQ(m.Export(0), nullptr);
  });
  // Finding the message once is enough here; the three calls are told apart by their null results
  // above.
  EXPECT_EQ(out.find("Error: Memory not allocated.\n") != std::string::npos, true) << out;
  QelMemory::MemProperties p;
  m.GetProperties(&p);
  EXPECT_EQ(p.size, 0u);
  // Without memory the size is 0, but the flags are already the default set and not 0.
  EXPECT_EQ(p.flags, kDefault);
  // The lines are errors: silent below that level.
  libvorn_log_treshold = LIBVORN_LOG_NONE;
  EXPECT_EQ(Printed([&] { m.LockRead(); }), "");
}

// Each refusal rests on the type or the flags alone, so the handle can carry an arbitrary
// descriptor and a null pointer.
TEST_F(Memory, ImportRefusals) {
  struct Case {
    QelHandleBase::BufType type;
    uint32_t flags;
    const char *message;
  };
  const Case cases[] = {
      {QelHandleBase::BUF_TYPE_UNKNOWN, kDefault, "Error: Can't import unknown buffer type."},
      {QelHandleBase::BUF_TYPE_USER_PTR, kCpuOnly, "Error: Can't import cpu only accessible memory."},
      {QelHandleBase::BUF_TYPE_USER_PTR, 0x33, "Error: Wrong cache flags provided."},
      {QelHandleBase::BUF_TYPE_DMABUF_FD, 0x03, "Error: Wrong cache flags provided."},
  };
  for (const auto &c : cases) {
    QelMemoryImp m(qel);
    ImportOf h(c.type, 3, nullptr, 4096);
    // Starts as true, so the false checked below has to come from Import.
    bool ok = true;
    const std::string out = Printed([&] { ok = m.Import(&h, c.flags); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Says(out, c.message)) << out;
  }
  QelMemoryImp m(qel);
  // The base class can be used directly and describes nothing: unknown type, size 0, empty name.
  // Importing it fails just as a null handle does.
  QelImportHandle plain;  // every default: type -1
  EXPECT_EQ(plain.GetBufType(), QelHandleBase::BUF_TYPE_UNKNOWN);
  EXPECT_EQ(plain.GetBufSize(), 0u);
  EXPECT_EQ(plain.GetBufName(), "");
  EXPECT_FALSE(m.Import(&plain, kDefault));
  EXPECT_FALSE(m.Import(nullptr, kDefault));
}

TEST_F(Memory, ImportUserMemory) {
  const long page = emu.CpuPageSize();
  // aligned_alloc wants a size that is a multiple of the alignment; one whole page satisfies that
  // and gives the import page-aligned memory.
  void *user = aligned_alloc(static_cast<size_t>(page), static_cast<size_t>(page));
  ASSERT_NE(user, nullptr);
  {
    QelMemoryImp m(qel);
    ImportOf h(QelHandleBase::BUF_TYPE_USER_PTR, 0, user, static_cast<uint64_t>(page), "user");
    ASSERT_TRUE(m.Import(&h, kDefault));
    EXPECT_EQ(DriverBuffers(), 1u);
    auto *w = static_cast<char *>(m.LockWrite());
    // The lock returns the user's own address, so the import shares the memory and a write through
    // the object shows up in it directly.
    EXPECT_EQ(w, user);
    strcpy(w, "from the object");
    m.Unlock();
    EXPECT_STREQ(static_cast<char *>(user), "from the object");
  }
  // The inner scope has ended the import, so the driver no longer lists the buffer when the memory
  // is freed. Freeing stays with the test.
  EXPECT_EQ(DriverBuffers(), 0u);
  free(user);
}

TEST_F(Memory, ExportAndImportBack) {
  QelMemoryImp a(qel);
  ASSERT_TRUE(a.Allocate(4096, "exported", kDefault));
  QelExportHandle *h = a.Export(0);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->GetBufFD(), 0);
  EXPECT_EQ(h->GetBufSize(), GetQelMemSize(a.GetHandle()));
  EXPECT_EQ(h->GetBufName(), "exported");

  QelMemoryImp b(qel);
  // For this type the descriptor identifies the memory, so the pointer stays null.
  ImportOf in(QelHandleBase::BUF_TYPE_DMABUF_FD, h->GetBufFD(), nullptr, h->GetBufSize(), "back");
  ASSERT_TRUE(b.Import(&in, kDefault));
  // The import is listed as a buffer of its own, although it came from the exported one.
  EXPECT_EQ(DriverBuffers(), 2u);
  QelMemory::MemProperties p;
  b.GetProperties(&p);
  EXPECT_EQ(p.size, h->GetBufSize());

  QelMemoryImp cpu(qel);
  ASSERT_TRUE(cpu.Allocate(64, nullptr, kCpuOnly));
  QelExportHandle *none = nullptr;
  const std::string out = Printed([&] { none = cpu.Export(0); });
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(Says(out, "Error: Can't export cpu only accessible memory.")) << out;
}

TEST_F(Memory, ViewsLeaveTheirBufferAlone) {
  QelMemoryImp owner(qel);
  ASSERT_TRUE(owner.Allocate(512, "base", kDefault));
  {
    // A view does not own its buffer by default: it goes away at the end of the scope and the
    // owner's buffer stays listed.
    QelMemoryImp view(qel, owner.GetHandle(), 64);
    ASSERT_NE(view.LockRead(), nullptr);
  }
  EXPECT_EQ(DriverBuffers(), 1u);
  // Given ownership, a view frees the buffer with itself.
  QelMem *mem = AllocateQelMem(qel, 512, kDefault, 0, "other");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(DriverBuffers(), 2u);
  {
    QelMemoryImp adopter(qel, mem, 0);
    ASSERT_NE(adopter.LockWrite(), nullptr);
    // Ownership can be handed over after construction and after a lock. Without this call the
    // count would stay at 2, and the buffer would still have to be freed by hand.
    adopter.SetOwnership();
  }
  EXPECT_EQ(DriverBuffers(), 1u);
}

// Each lock and unlock leaves one timed line in call order, while Allocate leaves none: four calls
// and the line already there make five.
TEST_F(Memory, StatisticsLinesAndTheirBound) {
  QelMemoryImp m(qel);
  ASSERT_TRUE(m.Allocate(64, "s", kDefault));
  m.LockRead();
  m.Unlock();
  m.LockWrite();
  m.Unlock();
  // The first entry shows that statistics are appended to the caller's list and do not replace it.
  std::vector<std::string> lines{"kept"};
  m.GetPerfStatistics(&lines);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "kept");
  const char *names[] = {"LockRead()", "UnLock()", "LockWrite()", "UnLock()"};
  for (int i = 0; i < 4; ++i) {
    // The parentheses in the names would form a group in the pattern, so each gets a backslash
    // first: LockRead() turns into LockRead\(\).
    const std::regex form(std::string("^") + std::regex_replace(names[i], std::regex("[()]"), "\\$&") +
                          ", time: [0-9]+\\.[0-9]{6} usec$");
    EXPECT_TRUE(std::regex_match(lines[i + 1], form)) << lines[i + 1];
  }
  lines.clear();
  m.GetPerfStatistics(&lines);  // read and reset
  EXPECT_TRUE(lines.empty());
  m.GetPerfStatistics(nullptr);

  // An object nobody asks keeps a bounded record of its locks.
  for (int i = 0; i < 5000; ++i) {
    m.LockRead();
    m.Unlock();
  }
  m.GetPerfStatistics(&lines);
  EXPECT_LE(lines.size(), 1024u);
  EXPECT_GE(lines.size(), 512u);
  EXPECT_EQ(lines.back().rfind("UnLock()", 0), 0u);
}

}  // namespace
}  // namespace vorn
