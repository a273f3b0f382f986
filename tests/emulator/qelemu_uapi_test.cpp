// End to end: the device access layer against the emulated device, with no
// strict check failing on the way.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include "emu_test_support.h"
#include "qel_mbs_parser.h"
#include "qel_uapi.h"

namespace {

using qelemu::Kind;
using qelemu::Program;
using qelemu::QelEmu;

// Drives the device access layer against an in-process emulator, checking each result from both
// sides: what the layer returns, and what the emulator recorded or holds in its buffers. A test
// allocates buffers, builds a command stream and segment description, fills the buffer table,
// submits under a slot number and reads the answer for that slot. The fixture shares one device
// handle, the table and the allocation list among these steps. Submission needs table entries 1 to
// 3 in place, and buffers are released before the handle is destroyed.
constexpr uint32_t kCpuRw = 0x3, kDevRead = 0x4, kCache1 = 0x10, kHeap1 = 0x100;
constexpr uint32_t kFlags = kCpuRw | kDevRead | kCache1 | kHeap1;

class EmuUapi : public ::testing::Test {
 protected:
  void SetUp() override {
    qel = CreateQel(0);
    ASSERT_NE(nullptr, qel);
  }
  void TearDown() override {
    // The handle is null when SetUp failed, or when a test has already destroyed it and cleared
    // the pointer.
    if (qel) {
      CancelQelResponse(qel);
      ::close(qel->pipe_write);
      DestroyQel(qel);
    }
    // Read after the handle is destroyed, so that a strict check failing during shutdown counts
    // too. The message is evaluated only on failure, so front() is not called on an empty list.
    auto v = emu.Violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  QelMem *Alloc(uint64_t size, uint32_t type, const char *name) {
    QelMem *m = AllocateQelMem(qel, size, kFlags, type, name);
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_NE(nullptr, m);
    mems.push_back(m);
    return m;
  }
  void FreeAll() {
    // Covers the command buffer too, since Segment allocates it through Alloc. The pointers in
    // cmds and table dangle afterwards, so this comes after the last use of either.
    for (QelMem *m : mems) {
      Unmap(m);
      FreeQelMem(qel, m);
    }
    mems.clear();
  }
  // A hardware segment reading `in` (slot 1) and writing `out` (slot 2),
  // model buffers 1, 2 and 3 (the command stream).
  void Segment(const Program &p, uint32_t size) {
    // Only table entry 3 is filled here; the test must set entries 1 and 2 before submitting. The
    // program has to fit in these 4096 bytes.
    cmds = Alloc(4096, DNN_BUF_CMDS, "cmds");
    auto bytes = p.Bytes();
    void *host = Map(qel, cmds, kCpuRw);
    ASSERT_NE(nullptr, host);
    std::memcpy(host, bytes.data(), bytes.size());
    // seg has no initializer, so this gives every field not set below, mapping[0] among them, a
    // defined zero.
    std::memset(&seg, 0, sizeof seg);
    seg.type = DNN_SEGMENT_HW;
    seg.id = 0x2a;
    seg.input_count = 1;
    seg.inputs[0].buffer_index = 1;
    seg.inputs[0].size = size;
    seg.output_count = 1;
    seg.outputs[0].buffer_index = 2;
    seg.outputs[0].size = size;
    seg.cmd_buffer_index = 3;
    seg.mapping_count = 3;
    seg.mapping[1] = 1;
    seg.mapping[2] = 2;
    table[3] = cmds;
  }
  QelEmu emu;
  Qel *qel = nullptr;
  std::vector<QelMem *> mems;
  QelMem *cmds = nullptr;
  QelMem *table[4] = {};
  uint32_t offsets[4] = {};
  DNNModelSegment seg;
};

TEST_F(EmuUapi, OpenAllocateMapExportFree) {
  EXPECT_NE(0u, qel->alloc_heap_id);
  ASSERT_EQ(1u, emu.DeviceFds().size());
  EXPECT_EQ(qel->fd, emu.DeviceFds()[0]);
  QelMem *m = Alloc(1000, DNN_BUF_INT, "tensor");
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(qel->fd, m->id, &info));
  EXPECT_TRUE(info.device_mapped);
  EXPECT_EQ(m->vaddr + qel->vaddr_offset, info.device_addr);
  EXPECT_EQ("tensor", info.name);
  auto *p = static_cast<uint8_t *>(Map(qel, m, kCpuRw));
  ASSERT_NE(nullptr, p);
  // Byte 999 is the last of the 1000 requested. Finding it through the emulator and again through
  // the exported descriptor shows that all three views share one memory.
  p[999] = 0x5C;
  EXPECT_EQ(0x5C, emu.ReadBuffer(qel->fd, m->id, 999, 1).at(0));
  int fd = ExportQelMemFD(qel, m, kCache1);
  ASSERT_GE(fd, 0);
  void *q = ::mmap(nullptr, m->size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, q);
  EXPECT_EQ(0x5C, static_cast<uint8_t *>(q)[999]);
  ::munmap(q, m->size);
  ::close(fd);
  FreeAll();
  EXPECT_TRUE(emu.Buffers(qel->fd).empty());
}

TEST_F(EmuUapi, SubmittedSegmentMovesDataAndIsAnswered) {
  QelMem *in = Alloc(64, DNN_BUF_INPUT, "in");
  QelMem *out = Alloc(64, DNN_BUF_OUTPUT, "out");
  // Copies 16 bytes from slot 1 to slot 2, then adds 1 to each in place: input byte 15 ends as 16.
  // The 42 given to Time comes back as the value in the response.
  Segment(Program().Copy(2, 0, 1, 0, 16).Add(2, 0, 16, 1, 1).Time(42), 16);
  auto *pin = static_cast<uint8_t *>(Map(qel, in, kCpuRw));
  ASSERT_NE(nullptr, pin);
  for (int i = 0; i < 16; ++i) pin[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupInputBuffer(qel, table, in, 1, -1));
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupOutputBuffer(qel, table, out, 2));
  uint32_t cmd_id = 0;
  ASSERT_EQ(DNN_STATUS_OK, DnnSubmitSegment(qel, 5, 0x77, table, offsets, 3, nullptr, &seg, &cmd_id));
  // The upper half of the command id is the slot passed to the submit, the same number
  // GetQelResponse returns.
  EXPECT_EQ(5u, cmd_id >> 16);
  QelResponse *r = nullptr;
  ASSERT_EQ(5, GetQelResponse(qel, &r));
  uint64_t value = 0;
  EXPECT_EQ(DNN_STATUS_OK, DnnProcessSegmentStatus(r, &seg, cmd_id, &value));
  EXPECT_EQ(42u, value);
  ReleaseQelResponse(r);
  auto *pout = static_cast<uint8_t *>(Map(qel, out, 0x1));
  ASSERT_NE(nullptr, pout);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i + 1, pout[i]);
  // The comment went first and took the value before the SUBMIT's.
  auto comments = emu.Events(Kind::Comment);
  auto submits = emu.Events(Kind::Submit);
  ASSERT_EQ(1u, comments.size());
  ASSERT_EQ(1u, submits.size());
  // The mask drops the slot and compares the low 16 bits alone: for an id of 0x50002 the comment
  // must carry 1.
  EXPECT_EQ((cmd_id - 1) & 0xFFFF, comments[0].cmd_id);
  EXPECT_NE(comments[0].text.find("SegmentId: 0x2a"), std::string::npos);
  FreeAll();
}

TEST_F(EmuUapi, HardwareWaitsForTheSoftwareProducer) {
  QelMem *mid = Alloc(64, DNN_BUF_INT, "mid");
  QelMem *out = Alloc(64, DNN_BUF_OUTPUT, "out");
  Segment(Program().Copy(2, 0, 1, 0, 4), 4);
  table[1] = mid;
  // Must precede the submit: it marks the buffer as not yet produced, which is what holds the
  // hardware back until DnnNotifyBufferReady.
  ASSERT_EQ(DNN_STATUS_OK, DnnPrepareBuffer(qel, mid));  // a software segment's output
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupOutputBuffer(qel, table, out, 2));
  uint32_t cmd_id = 0;
  ASSERT_EQ(DNN_STATUS_OK, DnnSubmitSegment(qel, 9, 0, table, offsets, 3, nullptr, &seg, &cmd_id));
  EXPECT_TRUE(emutest::NoResponse(qel->fd, 100));
  auto *p = static_cast<uint8_t *>(Map(qel, mid, kCpuRw));
  ASSERT_NE(nullptr, p);
  // Written before the notification, since the copy may start as soon as the buffer is ready.
  std::memcpy(p, "\x01\x02\x03\x04", 4);
  ASSERT_EQ(DNN_STATUS_OK, DnnNotifyBufferReady(qel, mid));
  QelResponse *r = nullptr;
  ASSERT_EQ(9, GetQelResponse(qel, &r));
  EXPECT_EQ(DNN_STATUS_OK, DnnProcessSegmentStatus(r, &seg, cmd_id, nullptr));
  ReleaseQelResponse(r);
  EXPECT_EQ(emutest::Bytes({1, 2, 3, 4}), emu.ReadBuffer(qel->fd, out->id, 0, 4));
  FreeAll();
}

TEST_F(EmuUapi, CancelledSegmentIsReportedCancelled) {
  QelMem *in = Alloc(64, DNN_BUF_INT, "in");
  QelMem *out = Alloc(64, DNN_BUF_OUTPUT, "out");
  // The program does not finish by itself, so the response read below can only result from the
  // cancel.
  Segment(Program().Hang(), 16);
  table[1] = in;
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupOutputBuffer(qel, table, out, 2));
  int fence = DnnCreateOutputSync(qel, 1, &out->id);
  ASSERT_GE(fence, 0);
  uint32_t cmd_id = 0;
  ASSERT_EQ(DNN_STATUS_OK, DnnSubmitSegment(qel, 3, 0, table, offsets, 3, nullptr, &seg, &cmd_id));
  EXPECT_EQ(0, DnnWaitForInput(qel, fence, 50, -1));  // not signalled yet
  // Cancels by slot, not by command id; the segment is still answered, and its response must be
  // read and released as usual.
  ASSERT_EQ(DNN_STATUS_OK, DnnCancelSegments(qel, 3));
  QelResponse *r = nullptr;
  ASSERT_EQ(3, GetQelResponse(qel, &r));
  EXPECT_EQ(DNN_STATUS_CANCELLED, DnnProcessSegmentStatus(r, &seg, cmd_id, nullptr));
  ReleaseQelResponse(r);
  // The same 0 as for the timeout above; a fence that signals without error gives 1, as the fence
  // test shows.
  EXPECT_EQ(0, DnnWaitForInput(qel, fence, 1000, -1));  // signalled with an error
  EXPECT_EQ(0, DnnReleaseSyncs(qel, 1, &out->id));
  ::close(fence);
  FreeAll();
}

TEST_F(EmuUapi, FencesThroughTheDeviceLayer) {
  QelMem *in = Alloc(64, DNN_BUF_INPUT, "in");
  QelMem *out = Alloc(64, DNN_BUF_OUTPUT, "out");
  Segment(Program().Copy(2, 0, 1, 0, 8), 8);
  qelemu::Fence f1, f2;
  int fds[2] = {f1.fd(), f2.fd()};
  // The merged fence stands for both inputs, and handing it to the input setup makes the submitted
  // segment wait for it.
  int merged = DnnMergeInputSyncs(qel, 2, fds);
  ASSERT_GE(merged, 0);
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupInputBuffer(qel, table, in, 1, merged));
  ASSERT_EQ(DNN_STATUS_OK, DnnSetupOutputBuffer(qel, table, out, 2));
  int out_fence = DnnCreateOutputSync(qel, 1, &out->id);
  ASSERT_GE(out_fence, 0);
  uint32_t cmd_id = 0;
  ASSERT_EQ(DNN_STATUS_OK, DnnSubmitSegment(qel, 4, 0, table, offsets, 3, nullptr, &seg, &cmd_id));
  // The submit has succeeded, but neither input fence is signalled, so the output fence must still
  // be pending.
  EXPECT_EQ(0, DnnWaitForInput(qel, out_fence, 50, -1));
  f1.Signal();
  f2.Signal();
  EXPECT_EQ(1, DnnWaitForInput(qel, merged, 2000, -1));
  EXPECT_EQ(1, DnnWaitForInput(qel, out_fence, 2000, -1));
  QelResponse *r = nullptr;
  ASSERT_EQ(4, GetQelResponse(qel, &r));
  EXPECT_EQ(DNN_STATUS_OK, DnnProcessSegmentStatus(r, &seg, cmd_id, nullptr));
  ReleaseQelResponse(r);
  uint32_t ids[2] = {in->id, out->id};
  EXPECT_EQ(0, DnnReleaseSyncs(qel, 2, ids));
  ::close(merged);
  ::close(out_fence);
  FreeAll();
}

TEST_F(EmuUapi, ResponseReaderFaults) {
  struct {
    const char *name;
    std::function<void()> arm;
    int want;
  } cases[] = {
      {"poll error", [&] { emu.PollEventsNth(1, POLLERR); }, -5},
      {"poll failure", [&] { emu.FailNth(Kind::PollDevice, 1, ENOMEM); }, -5},
      {"short read",
       [&] {
         // A response is queued first so that there is something to read; the read is then cut to
         // 16 bytes.
         emu.SendResponse(qel->fd, 0x10001, 0, 0);
         emu.ShortNth(Kind::Read, 1, 16);
       },
       -5},
      {"raw short packet", [&] { emu.SendRaw(qel->fd, std::vector<uint8_t>(8, 0)); }, -5},
      {"unregistered slot", [&] { emu.SendResponse(qel->fd, 0xFA000001, 0, 0); }, 0xFA00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Armed right before its own read, so one case's fault cannot hit another. The last case needs
    // no submit: 0xFA000001 >> 16 is 0xFA00, returned as the slot.
    c.arm();
    QelResponse *r = nullptr;
    EXPECT_EQ(c.want, GetQelResponse(qel, &r));
    if (r) ReleaseQelResponse(r);
  }
  // Shutdown wakes a reader blocked on an idle device.
  std::thread reader([&] {
    QelResponse *r = nullptr;
    EXPECT_EQ(-32, GetQelResponse(qel, &r));
  });
  // Gives the reader time to block, so that the cancel has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, CancelQelResponse(qel));
  // Joined before the destroy, because the reader uses the handle until its call returns.
  reader.join();
  DestroyQel(qel);
  // Keeps TearDown from destroying the handle a second time.
  qel = nullptr;
}

}  // namespace
