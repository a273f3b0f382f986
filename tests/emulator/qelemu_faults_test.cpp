// Fault injection of the emulated device: failed, short and odd requests,
// reads, polls and responses, each exactly where it was armed.
#include <cerrno>
#include <functional>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::MakeSubmit;
using emutest::ReadResponse;
using emutest::Sys;
using qelemu::Kind;
using qelemu::Program;
using qelemu::QelEmu;

// Each test arms a fault on emu, then sends requests through d or straight through Sys(), and
// checks which one was hit. The member order matters: emu is built before d and destroyed after
// it, so the device is opened and closed while the emulator still exists.
class EmuFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    // An injected fault must not register as a broken driver rule, so even these tests end with no
    // violations. v.front() is evaluated only when the check fails, so an empty list is never
    // dereferenced.
    auto v = emu.Violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  // Builds a SUBMIT without sending it. The two 64-byte buffers are made on the first call and
  // shared by later ones, so a test that never calls this starts with no buffers. The stream is
  // stored anew on each call, which costs device requests; build commands before arming a fault
  // that those requests could use up.
  qel_cmd_submit Cmd(uint32_t id, const Program &p = Program()) {
    if (!in) {
      in = d.Buffer(64);
      out = d.Buffer(64);
    }
    return MakeSubmit(id, d.Stream(p.Bytes(), emu), {{in, 0, 64, 1}, {out, 0, 64, 2}}, 1);
  }
  QelEmu emu;
  Dev d;
  uint32_t in = 0, out = 0;
};

// The n-th request of a kind fails with the errno; the others go through.
TEST_F(EmuFaults, FailNthRequestOfAKind) {
  struct {
    const char *name;
    Kind kind;
    int err;
    // The lambdas capture by reference and run only in the loop below. Cmd is never called in this
    // test, so in stays 0 and the status request names buffer 1.
    std::function<int()> request;
  } cases[] = {
      {"alloc", Kind::Alloc, ENOMEM, [&] { uint32_t x = 0; return d.Alloc(64, &x); }},
      {"map", Kind::Map, EIO,
       [&] {
         uint32_t x = 0;
         // Every call needs a fresh buffer, since mapping the same one twice is refused with
         // EBUSY.
         d.Alloc(64, &x);
         // The address moves on by 0x10000 each time. A fixed one would overlap the previous
         // mapping and fail without any fault.
         d.next_addr += 0x10000;
         return d.Map(x, d.next_addr);
       }},
      {"get props", Kind::GetProps, EIO,
       [&] {
         qel_core_props p;
         return d.Ioctl(QEL_IOCTL_GET_PROPS, &p);
       }},
      {"get heaps", Kind::GetHeaps, EFAULT,
       [&] {
         qel_heaps h;
         return d.Ioctl(QEL_IOCTL_GET_HEAPS, &h);
       }},
      {"buf status", Kind::BufStatus, EINVAL, [&] { return d.Status(in ? in : 1, 1); }},
      {"sync", Kind::Sync, EMFILE, [&] { return d.Sync(QEL_SYNC_CREATE_OUTPUT, {1}); }},
      {"cancel", Kind::Cancel, EPERM, [&] { return d.Cancel(0x10000); }},
  };
  uint32_t first = 0;
  ASSERT_EQ(0, d.Alloc(64, &first));  // buffer 1 for the requests naming it
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Counting starts here, not at the first request of the test: the allocation above does not
    // count, so the next request passes, the second fails and the third passes again.
    emu.FailNth(c.kind, 2, c.err);
    EXPECT_EQ(0, c.request());
    EXPECT_EQ(c.err, c.request());
    EXPECT_EQ(0, c.request());
    // The three requests just made are the newest of their kind, so the failed one is second from
    // the end. For alloc the earlier setup call is logged too, which is why the size is only
    // bounded from below.
    auto ev = emu.Events(c.kind);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(c.err, ev[ev.size() - 2].err);
    EXPECT_NE(ev[ev.size() - 2].text.find("injected"), std::string::npos);
  }
}

TEST_F(EmuFaults, FailedAllocLeavesNoBuffer) {
  // With n = 1 the very next allocation fails.
  emu.FailNth(Kind::Alloc, 1, ENOMEM);
  uint32_t x = 0;
  EXPECT_EQ(ENOMEM, d.Alloc(64, &x));
  EXPECT_TRUE(emu.Buffers(d.fd).empty());
}

TEST_F(EmuFaults, OpenAndPipeFailures) {
  // The fixture's own open happened before this, so the next open is number 1.
  emu.FailNth(Kind::Open, 1, EBUSY);
  // Calls through the seam report failure as -1 plus errno, whereas the helpers of d return the
  // errno itself.
  EXPECT_EQ(-1, Sys()->open("/dev/qel0", O_RDWR));
  EXPECT_EQ(EBUSY, errno);
  int fd = Sys()->open("/dev/qel0", O_RDWR);
  EXPECT_GE(fd, 0);
  Sys()->close(fd);
  emu.FailNth(Kind::Pipe, 1, EMFILE);
  int p[2];
  EXPECT_EQ(-1, Sys()->pipe(p));
  EXPECT_EQ(EMFILE, errno);
  // An assertion rather than an expectation, because the closes below need the descriptors that
  // only this successful call fills in.
  ASSERT_EQ(0, Sys()->pipe(p));
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(EmuFaults, FailedAndShortWritesDropTheMessage) {
  // One message is reused for every attempt, so the final success shows that nothing about the
  // message itself caused the drops.
  auto submit = Cmd(0x10001);
  struct {
    const char *name;
    bool short_write;
    // Used by the short writes only, as err is by the failed one.
    size_t bytes;
    int err;
  } cases[] = {
      {"failed", false, 0, EIO},
      {"short", true, 100, 0},
      {"nothing written", true, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.short_write) {
      emu.ShortNth(Kind::Submit, 1, c.bytes);
    } else {
      emu.FailNth(Kind::Submit, 1, c.err);
    }
    ssize_t n = Sys()->write(d.fd, &submit, sizeof submit);
    if (c.short_write) {
      EXPECT_EQ(static_cast<ssize_t>(c.bytes), n);
    } else {
      EXPECT_EQ(-1, n);
      EXPECT_EQ(c.err, errno);
    }
    EXPECT_TRUE(emutest::NoResponse(d.fd));
    // A partly written message is discarded whole. It is neither queued nor kept waiting for a
    // remainder.
    EXPECT_EQ(0u, emu.PendingCommands(d.fd));
  }
  // Comments likewise.
  const char text[] = "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n-- SegmentId: 0x1f\n--";
  // Twelve header bytes, then the text without its terminating zero. Only the first eight header
  // bytes are filled below; the other four stay zero from the vector's initialisation.
  std::vector<uint8_t> comment(12 + sizeof text - 1);
  uint32_t head[2] = {1, QEL_CMD_REGCAP_COMMENT};
  std::memcpy(comment.data(), head, 8);
  std::memcpy(comment.data() + 12, text, sizeof text - 1);
  emu.FailNth(Kind::Comment, 1, ENOSPC);
  EXPECT_EQ(-1, Sys()->write(d.fd, comment.data(), comment.size()));
  EXPECT_EQ(ENOSPC, errno);
  // Twelve bytes cover just the header, so none of the text is accepted. The full write that
  // follows succeeds because each fault is spent after one use.
  emu.ShortNth(Kind::Comment, 1, 12);
  EXPECT_EQ(12, Sys()->write(d.fd, comment.data(), comment.size()));
  EXPECT_EQ(static_cast<ssize_t>(comment.size()), Sys()->write(d.fd, comment.data(), comment.size()));
  // The SUBMIT after them still goes through.
  ASSERT_EQ(0, emutest::Submit(d.fd, submit));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x10001u, r.cmd_id);
}

TEST_F(EmuFaults, ShortAndFailedReads) {
  ASSERT_TRUE(emu.SendResponse(d.fd, 0x10001, 0, 5));
  ASSERT_TRUE(emu.SendResponse(d.fd, 0x10002, 0, 6));
  ASSERT_TRUE(emu.SendResponse(d.fd, 0x10003, 0, 7));
  // Both faults count from the same moment: read 1 is cut to 16 bytes, read 2 fails, and reads 3
  // and 4 deliver the second and third responses.
  emu.ShortNth(Kind::Read, 1, 16);
  emu.FailNth(Kind::Read, 2, EIO);
  uint8_t buf[32];
  EXPECT_EQ(16, Sys()->read(d.fd, buf, 32));  // the rest of the packet is gone
  EXPECT_EQ(-1, Sys()->read(d.fd, buf, 32));
  EXPECT_EQ(EIO, errno);
  qel_response_msg r;
  ASSERT_EQ(32, Sys()->read(d.fd, &r, 32));  // the failed read consumed nothing
  EXPECT_EQ(0x10002u, r.cmd_id);
  ASSERT_EQ(32, Sys()->read(d.fd, &r, 32));
  EXPECT_EQ(0x10003u, r.cmd_id);
}

TEST_F(EmuFaults, RawPacketsAndUnregisteredSlots) {
  ASSERT_TRUE(emu.SendRaw(d.fd, std::vector<uint8_t>(20, 0xFF)));
  // No command with this id was ever submitted; the response is delivered regardless.
  ASSERT_TRUE(emu.SendResponse(d.fd, 0xFA000001, -5, 99));
  uint8_t buf[32];
  // The read asks for 32 bytes but ends at the 20-byte packet, although another packet is already
  // waiting.
  EXPECT_EQ(20, Sys()->read(d.fd, buf, 32));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xFA000001u, r.cmd_id);
  EXPECT_EQ(-5, r.status);
  EXPECT_EQ(99u, r.value);
  EXPECT_FALSE(emu.SendResponse(12345, 1, 0, 0));  // no such device
}

TEST_F(EmuFaults, PollFailuresAndOddEvents) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  struct pollfd set[2] = {{d.fd, POLLIN, 0}, {fds[1], 0, 0}};
  emu.PollEventsNth(1, POLLERR);
  // With a timeout of -1 and nothing to read, this would block; the forced event is what makes it
  // return.
  EXPECT_EQ(1, Sys()->poll(set, 2, -1));
  EXPECT_EQ(POLLERR, set[0].revents);
  EXPECT_EQ(0, set[1].revents);
  emu.PollEventsNth(1, POLLNVAL);
  EXPECT_EQ(1, Sys()->poll(set, 2, -1));
  EXPECT_EQ(POLLNVAL, set[0].revents);
  emu.FailNth(Kind::PollDevice, 1, EINTR);
  EXPECT_EQ(-1, Sys()->poll(set, 2, -1));
  EXPECT_EQ(EINTR, errno);
  // Polls without a device descriptor are counted apart.
  emu.FailNth(Kind::PollOther, 1, ENOMEM);
  struct pollfd other = {fds[0], POLLIN, 0};
  // This set contains the device, so it counts as a device poll and leaves the fault armed for the
  // next line.
  EXPECT_EQ(0, Sys()->poll(set, 2, 0));
  EXPECT_EQ(-1, Sys()->poll(&other, 1, 0));
  EXPECT_EQ(ENOMEM, errno);
  EXPECT_EQ(0, Sys()->poll(&other, 1, 0));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(EmuFaults, MmapAndMunmapFailures) {
  uint32_t id = d.Buffer(4096);
  long page = emu.CpuPageSize();
  emu.FailNth(Kind::Mmap, 1, ENOMEM);
  // The offset selects the buffer: page size times buffer id.
  EXPECT_EQ(MAP_FAILED, Sys()->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, d.fd, page * id));
  EXPECT_EQ(ENOMEM, errno);
  void *p = Sys()->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, d.fd, page * id);
  ASSERT_NE(MAP_FAILED, p);
  emu.FailNth(Kind::Munmap, 1, EINVAL);
  EXPECT_EQ(-1, Sys()->munmap(p, 4096));
  EXPECT_EQ(0, Sys()->munmap(p, 4096));  // still tracked after the failure
}

// Faults on the n-th SUBMIT accepted from the moment they are armed.
TEST_F(EmuFaults, ResponseFaults) {
  // Submit i carries id 0x10000 + i. So the first answers under another id, the second with status
  // -110, the third late, the fourth never, and the fifth normally.
  emu.ResponseIdNth(1, 0x10077);
  emu.StatusNth(2, -110);
  emu.DelayNth(3, 30000);
  emu.HangNth(4);
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x10000 + i)));
  struct {
    uint32_t id;
    int32_t status;
  } want[] = {{0x10077, 0}, {0x10002, -110}, {0x10003, 0}};
  qel_response_msg r;
  for (const auto &w : want) {
    // Answers come in submission order; the delayed third is simply waited for.
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(w.id, r.cmd_id);
    EXPECT_EQ(w.status, r.status);
  }
  // The hung command holds up the one behind it until cancelled.
  EXPECT_TRUE(emutest::NoResponse(d.fd, 100));
  EXPECT_EQ(2u, emu.PendingCommands(d.fd));
  // The full mask picks out 0x10004 alone, so 0x10005 survives and completes with status 0.
  ASSERT_EQ(0, d.Cancel(0x10004, 0xFFFFFFFF));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  // The cancel is answered first, under an id that none of the submits used.
  EXPECT_EQ(0x10000u, r.cmd_id);
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x10005u, r.cmd_id);
  EXPECT_EQ(0, r.status);
}

TEST_F(EmuFaults, ResponseDelayAndClearFaults) {
  // Both commands are built before the allocation fault is armed, so storing their streams cannot
  // advance its count.
  auto first = Cmd(0x20001), second = Cmd(0x20002);
  emu.SetResponseDelay(50000);
  emu.FailNth(Kind::Alloc, 3, ENOMEM);
  ASSERT_EQ(0, emutest::Submit(d.fd, first));
  // The wait is much shorter than the delay.
  EXPECT_TRUE(emutest::NoResponse(d.fd, 10));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_GE(r.value, 50000u);  // the time includes the delay
  emu.ClearFaults();
  ASSERT_EQ(0, emutest::Submit(d.fd, second));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_LT(r.value, 50000u);
  uint32_t x = 0;
  // Four allocations go past the third, where the cleared fault would have struck.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, d.Alloc(64, &x));
}

}  // namespace
