// The emulated device's engine: command order, data movement by the command
// stream language, cancel, input waits and fences.
#include <dirent.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::MakeSubmit;
using emutest::Pos;
using emutest::ReadResponse;
using qelemu::FenceState;
using qelemu::Kind;
using qelemu::Program;
using qelemu::QelEmu;

class EmuEngine : public ::testing::Test {
 protected:
  void TearDown() override {
    auto v = emu.Violations();
    if (expect_clean) {
      EXPECT_TRUE(v.empty()) << v.front();
    }
  }
  // A command reading `in` (slot 1) and writing `out` (slot 2).
  qel_cmd_submit Cmd(uint32_t id, const Program &p, uint32_t in, uint32_t out,
                     uint32_t size = 64) {
    uint32_t stream = d.Stream(p.Bytes(), emu);
    return MakeSubmit(id, stream, {{in, 0, size, 1}, {out, 0, size, 2}}, 1);
  }
  std::vector<uint8_t> Read(uint32_t id, uint64_t off, uint64_t len) {
    return emu.ReadBuffer(d.fd, id, off, len);
  }
  QelEmu emu;
  Dev d;
  bool expect_clean = true;
};

TEST_F(EmuEngine, ProgramsMoveData) {
  uint32_t in = d.Buffer(256), out = d.Buffer(256);
  std::vector<uint8_t> src(64);
  for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, in, 0, src));
  float f[2] = {1.5f, -2.0f};
  std::vector<uint8_t> fb(8);
  std::memcpy(fb.data(), f, 8);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, in, 128, fb));

  // Positions: slot 1 = in[0, 64), slot 2 = out[16, 16+96), slot 3 = in[128, 136).
  Program p;
  p.Copy(2, 0, 1, 0, qelemu::kRest)  // all 64 bytes
      .Add(2, 0, 8, 1, 0xFF)          // -1 per byte, wrapping
      .Add(2, 8, 8, 4, 1000)          // per 32-bit word
      .Add(2, 16, 4, 2, -1)           // per 16-bit half-word
      .Fill(2, 64, 32, 0xEE)
      .Copy(3, 4, 3, 0, 4)            // in-place within a position
      .AddF32(3, 0, 8, 0.25f)
      .Time(123456789012ull);
  uint32_t stream = d.Stream(p.Bytes(), emu);
  auto m = MakeSubmit(0x00050001, stream, {{in, 0, 64, 1}, {in, 128, 8, 3}, {out, 16, 96, 2}}, 2);
  ASSERT_EQ(0, emutest::Submit(d.fd, m));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x00050001u, r.cmd_id);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(123456789012ull, r.value);

  auto o = Read(out, 0, 256);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, o[i]);  // before the position
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t>(i * 3 - 1), o[16 + i]) << i;
  uint32_t w;
  std::memcpy(&w, &o[16 + 8], 4);
  EXPECT_EQ((24u | 27u << 8 | 30u << 16 | 33u << 24) + 1000u, w);
  uint16_t h;
  std::memcpy(&h, &o[16 + 16], 2);
  EXPECT_EQ(static_cast<uint16_t>((48 | 51 << 8) - 1), h);
  for (int i = 20; i < 64; ++i) EXPECT_EQ(src[i], o[16 + i]) << i;
  for (int i = 64; i < 96; ++i) EXPECT_EQ(0xEE, o[16 + i]) << i;
  for (int i = 112; i < 256; ++i) EXPECT_EQ(0, o[i]) << i;
  auto g = Read(in, 128, 8);
  float got[2];
  std::memcpy(got, g.data(), 8);
  EXPECT_EQ(1.75f, got[0]);
  EXPECT_EQ(1.75f, got[1]);

  auto ops = emu.Events(Kind::CommandOp);
  EXPECT_EQ(8u, ops.size());
  EXPECT_EQ(1u, emu.Events(Kind::CommandStart).size());
}

TEST_F(EmuEngine, StreamWithoutMagicCompletesAndStatusIsReported) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  uint32_t opaque = d.Stream({1, 2, 3, 4, 5, 6, 7, 8}, emu);
  ASSERT_EQ(0, emutest::Submit(d.fd, MakeSubmit(0x10001, opaque, {{in, 0, 64, 1}, {out, 0, 64, 2}}, 1)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x10002, Program().Status(-110), in, out)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x10003, Program().Status(-5).Time(7), in, out)));
  struct {
    uint32_t id;
    int32_t status;
  } want[] = {{0x10001, 0}, {0x10002, -110}, {0x10003, -5}};
  for (const auto &w : want) {
    qel_response_msg r;
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(w.id, r.cmd_id);
    EXPECT_EQ(w.status, r.status);
  }
  EXPECT_TRUE(emutest::NoResponse(d.fd));
  EXPECT_EQ(3u, emu.Events(Kind::Response).size());
}

TEST_F(EmuEngine, CommandsRunInOrderWhateverTheirLength) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  const uint32_t delays[] = {30000, 10000, 0, 5000, 0};
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x20001 + i, Program().Delay(delays[i]), in, out)));
  for (uint32_t i = 0; i < 5; ++i) {
    qel_response_msg r;
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(0x20001 + i, r.cmd_id);
    if (delays[i]) {
      EXPECT_GE(r.value, delays[i]);  // the run time in microseconds
    }
  }
  EXPECT_TRUE(emu.WaitIdle(d.fd, 1000));
  EXPECT_EQ(0u, emu.PendingCommands(d.fd));
}

// A command with nothing to wait for is answered by its SUBMIT itself, as an
// interrupt would be, but only when nothing is queued or running before it.
TEST_F(EmuEngine, CommandsAnsweredAtOnceKeepTheirPlace) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  const struct {
    uint32_t id;
    uint32_t delay_us;  // 0: no delay instruction
    size_t pending;     // unanswered commands right after the SUBMIT
  } steps[] = {
      {0x20001, 0, 0},       // alone: answered before the write returns
      {0x20002, 200000, 1},  // waits: the engine runs it
      {0x20003, 0, 2},       // behind it: queued too
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.id);
    Program p;
    p.Fill(2, 0, 64, s.id & 0xFF);
    if (s.delay_us) p.Delay(s.delay_us);
    ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(s.id, p, in, out)));
    EXPECT_EQ(s.pending, emu.PendingCommands(d.fd));
  }
  for (const auto &s : steps) {
    qel_response_msg r;
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(s.id, r.cmd_id);
    EXPECT_EQ(0, r.status);
  }
  EXPECT_EQ(std::vector<uint8_t>(64, 0x03), Read(out, 0, 64));  // the last one wrote last
  // Each command started once, in order; the one answered at once after its
  // SUBMIT was logged (the engine may log a queued one's start first).
  auto ev = emu.Events();
  std::vector<uint32_t> order, started;
  for (const auto &e : ev) {
    if (e.cmd_id == 0x20001 && (e.kind == Kind::Submit || e.kind == Kind::CommandStart))
      order.push_back(static_cast<uint32_t>(e.kind));
    if (e.kind == Kind::CommandStart) started.push_back(e.cmd_id);
  }
  EXPECT_EQ(std::vector<uint32_t>({static_cast<uint32_t>(Kind::Submit),
                                   static_cast<uint32_t>(Kind::CommandStart)}),
            order);
  EXPECT_EQ(std::vector<uint32_t>({0x20001, 0x20002, 0x20003}), started);
}

// A stream that fills its 4096-byte buffer and ends inside an instruction.
std::vector<uint32_t> CutAtTheEnd() {
  Program pad;
  for (int i = 0; i < 510; ++i) pad.Status(0);
  std::vector<uint32_t> w = pad.Words();
  w.pop_back();  // the End
  w.insert(w.end(), {0x0501, 1, 0});
  EXPECT_EQ(1024u, w.size());
  return w;
}

TEST_F(EmuEngine, MalformedProgramsFailTheCommand) {
  expect_clean = false;
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  struct {
    const char *name;
    std::vector<uint32_t> words;
    int32_t status;
    const char *why;
  } cases[] = {
      {"unknown opcode", {qelemu::kProgramMagic, 0x63}, -EINVAL, "unknown instruction"},
      {"wrong operand count", {qelemu::kProgramMagic, 0x0201}, -EINVAL, "operands"},
      {"cut instruction", CutAtTheEnd(), -EINVAL, "past the stream"},
      {"slot not submitted", Program().Fill(5, 0, 1, 0).Words(), -EFAULT, "slot 5"},
      {"past the position", Program().Fill(2, 60, 8, 0).Words(), -EFAULT, "outside"},
      {"offset past the end", Program().Copy(2, 0, 1, 65, qelemu::kRest).Words(), -EFAULT,
       "outside"},
      {"bad width", Program().Add(2, 0, 8, 3, 1).Words(), -EINVAL, "width"},
      {"ragged width", Program().Add(2, 0, 6, 4, 1).Words(), -EINVAL, "multiple"},
  };
  uint32_t id = 0x30001;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.words.size() * 4);
    std::memcpy(bytes.data(), c.words.data(), bytes.size());
    uint32_t stream = d.Stream(bytes, emu);
    ASSERT_EQ(0, emutest::Submit(d.fd, MakeSubmit(id, stream, {{in, 0, 64, 1}, {out, 0, 64, 2}}, 1)));
    qel_response_msg r;
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(id, r.cmd_id);
    EXPECT_EQ(c.status, r.status);
    auto v = emu.Violations();
    ASSERT_EQ(1u, v.size());
    EXPECT_NE(v[0].find(c.why), std::string::npos) << v[0];
    emu.ClearViolations();
    ++id;
  }
}

TEST_F(EmuEngine, CancelAnswersEachUnansweredCommandOnce) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  // Slot 7: one hanging, two queued behind it; slot 8: one queued.
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x70001, Program().Hang(), in, out)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x70002, Program(), in, out)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x80003, Program().Fill(2, 0, 1, 9), in, out)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x70004, Program(), in, out)));
  EXPECT_TRUE(emutest::NoResponse(d.fd));
  EXPECT_EQ(4u, emu.PendingCommands(d.fd));

  ASSERT_EQ(0, d.Cancel(0x70000));
  qel_response_msg r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(0x70000u, r.cmd_id);  // low half 0 marks a cancelled command
    EXPECT_EQ(-ECANCELED, r.status);
  }
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x80003u, r.cmd_id);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(9, Read(out, 0, 1)[0]);
  // Nothing is answered twice, and cancelling an idle slot answers nothing.
  ASSERT_EQ(0, d.Cancel(0x70000));
  ASSERT_EQ(0, d.Cancel(0x80000));
  EXPECT_TRUE(emutest::NoResponse(d.fd));
  auto ev = emu.Events(Kind::Cancel);
  ASSERT_EQ(3u, ev.size());
  EXPECT_NE(ev[0].text.find("3 cancelled"), std::string::npos) << ev[0].text;
}

TEST_F(EmuEngine, CancelWithAnExactMaskAndDuringADelay) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x90001, Program().Delay(10000000), in, out)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x90002, Program(), in, out)));
  ASSERT_EQ(0, d.Cancel(0x90001, 0xFFFFFFFF));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r, 2000));
  EXPECT_EQ(0x90000u, r.cmd_id);
  ASSERT_TRUE(ReadResponse(d.fd, &r, 2000));
  EXPECT_EQ(0x90002u, r.cmd_id);
  EXPECT_EQ(0, r.status);
}

// A command waits for its inputs: EMPTY until a producer fills them, and a
// sync file given with FILLED until it signals.
TEST_F(EmuEngine, CommandsWaitForTheirInputs) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, d.Status(out, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xA0001, Program().Copy(2, 0, 1, 0, 4), in, out)));
  EXPECT_TRUE(emutest::NoResponse(d.fd, 100));
  // The CPU writes the input (a software segment) and hands it over.
  ASSERT_TRUE(emu.WriteBuffer(d.fd, in, 0, {4, 3, 2, 1}));
  qelemu::Fence fence;
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_FILLED, fence.fd()));
  EXPECT_TRUE(emutest::NoResponse(d.fd, 100));
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, in, &info));
  EXPECT_TRUE(info.has_input_fence);
  fence.Signal();
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xA0001u, r.cmd_id);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(emutest::Bytes({4, 3, 2, 1}), Read(out, 0, 4));
  ASSERT_TRUE(emu.Buffer(d.fd, out, &info));
  EXPECT_EQ(QEL_BUF_STATUS_FILLED, info.status);  // the command wrote it
  auto ops = emu.Events(Kind::CommandOp);
  ASSERT_FALSE(ops.empty());
  EXPECT_NE(ops[0].text.find("waiting"), std::string::npos);  // the wait was noted
}

TEST_F(EmuEngine, AFillBeforeTheSubmitNeedsNoWait) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_FILLED));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xA1001, Program(), in, out)));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xA1001u, r.cmd_id);
}

// The dependency is fixed when the SUBMIT arrives: emptying a buffer again
// for a later segment does not stall a command queued to read it.
TEST_F(EmuEngine, ReusedBufferDoesNotStallAQueuedReader) {
  uint32_t a = d.Buffer(64), x = d.Buffer(64), y = d.Buffer(64), z = d.Buffer(64);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, a, 0, {7}));
  ASSERT_EQ(0, d.Status(x, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xA2001, Program().Copy(2, 0, 1, 0, 1), a, x)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xA2002, Program().Delay(100000), a, z)));
  ASSERT_EQ(0, d.Status(y, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xA2003, Program().Copy(2, 0, 1, 0, 1), x, y)));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xA2001u, r.cmd_id);
  // A later segment's output preparation, while the delay runs.
  ASSERT_EQ(0, d.Status(x, QEL_BUF_STATUS_EMPTY));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xA2003u, r.cmd_id);
  EXPECT_EQ(7, Read(y, 0, 1)[0]);
}

TEST_F(EmuEngine, AnInputFenceErrorFailsTheCommand) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  qelemu::Fence fence;
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_FILLED, fence.fd()));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xB0001, Program().Fill(2, 0, 1, 1), in, out)));
  fence.SignalError();
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xB0001u, r.cmd_id);
  EXPECT_EQ(-EIO, r.status);
  EXPECT_EQ(0, Read(out, 0, 1)[0]);  // did not run
}

TEST_F(EmuEngine, HardwareAfterHardwareNeedsNoHandOver) {
  uint32_t a = d.Buffer(64), b = d.Buffer(64), c = d.Buffer(64);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, a, 0, {10}));
  // The library empties each segment's outputs before submitting it.
  ASSERT_EQ(0, d.Status(b, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xC0001, Program().Delay(20000).Copy(2, 0, 1, 0, 1).Add(2, 0, 1, 1, 1), a, b)));
  ASSERT_EQ(0, d.Status(c, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xC0002, Program().Copy(2, 0, 1, 0, 1).Add(2, 0, 1, 1, 1), b, c)));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xC0002u, r.cmd_id);
  EXPECT_EQ(12, Read(c, 0, 1)[0]);
}

// A command whose producer failed or was cancelled is answered with -EIO,
// and so are the commands reading what it writes: none waits for a write
// that will never come, whether the producer is still queued when the
// readers arrive or was answered before.
struct FailedProducerCase {
  const char *name;
  bool cancelled;        // else answered with status -5
  uint32_t writer_slot, reader_slot;
  bool answered_first;   // the producer's answer comes before the readers' SUBMIT
  bool emptied;          // its output was emptied first, as the library does
};

void PrintTo(const FailedProducerCase &k, std::ostream *os) { *os << k.name; }

class EmuFailedProducer : public EmuEngine,
                          public ::testing::WithParamInterface<FailedProducerCase> {};

TEST_P(EmuFailedProducer, ReadersFailToo) {
  const FailedProducerCase &k = GetParam();
  uint32_t a = d.Buffer(64), x = d.Buffer(64), y = d.Buffer(64), z = d.Buffer(64);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, a, 0, {7}));
  if (k.emptied) {
    ASSERT_EQ(0, d.Status(x, QEL_BUF_STATUS_EMPTY));
  }
  ASSERT_EQ(0, d.Status(y, QEL_BUF_STATUS_EMPTY));
  int y_fence = -1;
  ASSERT_EQ(0, d.Sync(QEL_SYNC_CREATE_OUTPUT, {y}, &y_fence));
  const uint32_t w = k.writer_slot << 16, rd = k.reader_slot << 16;
  Program producer = Program().Copy(2, 0, 1, 0, 1);
  if (k.cancelled) {
    producer.Hang();
  } else {
    producer.Status(-5);
  }
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(w | 1, producer, a, x)));
  qel_response_msg r;
  if (k.answered_first) {
    if (k.cancelled) {
      ASSERT_EQ(0, d.Cancel(w));
    }
    ASSERT_TRUE(ReadResponse(d.fd, &r));
    EXPECT_EQ(k.cancelled ? w : (w | 1), r.cmd_id);
    qelemu::BufferInfo info;
    ASSERT_TRUE(emu.Buffer(d.fd, x, &info));
    EXPECT_TRUE(info.producer_failed);
  }
  // x -> y, then y -> z: the second fails because the first did.
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(rd | 2, Program().Fill(2, 0, 1, 9), x, y)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(rd | 3, Program().Fill(2, 0, 1, 9), y, z)));
  if (!k.answered_first && k.cancelled) {
    ASSERT_EQ(0, d.Cancel(w));
  }
  std::map<uint32_t, int32_t> got;
  for (int n = k.answered_first ? 2 : 3; n > 0; --n) {
    ASSERT_TRUE(ReadResponse(d.fd, &r)) << "a reader waits for ever";
    got[r.cmd_id] = r.status;
  }
  if (!k.answered_first) {
    EXPECT_EQ(k.cancelled ? -ECANCELED : -5, got.count(w | 1) ? got[w | 1] : got[w]);
  }
  EXPECT_EQ(-EIO, got[rd | 2]);
  EXPECT_EQ(-EIO, got[rd | 3]);
  EXPECT_EQ(0, Read(y, 0, 1)[0]);  // the readers did not run
  EXPECT_EQ(0, Read(z, 0, 1)[0]);
  EXPECT_EQ(FenceState::Error, qelemu::PollFence(y_fence));
  for (uint32_t id : {x, y, z}) {
    qelemu::BufferInfo info;
    ASSERT_TRUE(emu.Buffer(d.fd, id, &info));
    EXPECT_TRUE(info.producer_failed) << id;
  }
  EXPECT_EQ(0u, emu.PendingCommands(d.fd));
  auto ops = emu.Events(Kind::CommandOp);
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const qelemu::Event &e) {
    return e.cmd_id == (rd | 2) && e.text.find("failed or was cancelled") != std::string::npos;
  }));
  ::close(y_fence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuFailedProducer,
    ::testing::Values(
        FailedProducerCase{"StatusSameSlotQueued", false, 1, 1, false, true},
        FailedProducerCase{"StatusOtherSlotQueued", false, 1, 2, false, false},
        FailedProducerCase{"CancelledOtherSlotQueued", true, 1, 2, false, true},
        FailedProducerCase{"StatusAnsweredFirstOutputEmptied", false, 1, 1, true, true},
        FailedProducerCase{"StatusAnsweredFirstStaleBytes", false, 1, 2, true, false},
        FailedProducerCase{"CancelledAnsweredFirst", true, 1, 2, true, true}),
    [](const ::testing::TestParamInfo<FailedProducerCase> &i) { return i.param.name; });

// The failure lasts only until someone provides the bytes again: a CPU fill
// (even one arriving after the reader's SUBMIT, before it runs) or a
// successful writer.
TEST_F(EmuEngine, AFillOrAGoodWriterEndsAProducerFailure) {
  uint32_t a = d.Buffer(64), x = d.Buffer(64), y = d.Buffer(64), z = d.Buffer(64);
  ASSERT_TRUE(emu.WriteBuffer(d.fd, a, 0, {7}));
  ASSERT_EQ(0, d.Status(x, QEL_BUF_STATUS_EMPTY));
  qel_response_msg r;
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120001, Program().Status(-5), a, x)));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  ASSERT_EQ(-5, r.status);

  // The reader comes while a long command runs; the CPU fills x meanwhile.
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120002, Program().Delay(100000), a, z)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120003, Program().Copy(2, 0, 1, 0, 1), x, y)));
  ASSERT_TRUE(emu.WriteBuffer(d.fd, x, 0, {5}));
  ASSERT_EQ(0, d.Status(x, QEL_BUF_STATUS_FILLED));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x120002u, r.cmd_id);
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x120003u, r.cmd_id);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(5, Read(y, 0, 1)[0]);

  // Failed again, then a writer that succeeds: its readers run.
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120004, Program().Status(-5), a, x)));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120005, Program().Copy(2, 0, 1, 0, 1), a, x)));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0, r.status);
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, x, &info));
  EXPECT_FALSE(info.producer_failed);
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x120006, Program().Copy(2, 0, 1, 0, 1), x, y)));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(7, Read(y, 0, 1)[0]);
}

TEST_F(EmuEngine, OutputFencesFollowTheirBuffers) {
  uint32_t in = d.Buffer(64), o1 = d.Buffer(64), o2 = d.Buffer(64);
  auto fence_of = [&](std::vector<uint32_t> ids) {
    int fd = -1;
    EXPECT_EQ(0, d.Sync(QEL_SYNC_CREATE_OUTPUT, ids, &fd));
    return fd;
  };
  // Buffers already filled: signalled at once.
  int now = fence_of({o1, o2});
  EXPECT_EQ(FenceState::Signalled, qelemu::PollFence(now));
  ::close(now);

  ASSERT_EQ(0, d.Status(o1, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, d.Status(o2, QEL_BUF_STATUS_EMPTY));
  int both = fence_of({o1, o2});
  int first = fence_of({o1});
  EXPECT_EQ(FenceState::Pending, qelemu::PollFence(both));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xD0001, Program().Fill(2, 0, 1, 1), in, o1)));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(FenceState::Signalled, qelemu::PollFence(first));
  EXPECT_EQ(FenceState::Pending, qelemu::PollFence(both));
  // A software segment fills the other.
  ASSERT_EQ(0, d.Status(o2, QEL_BUF_STATUS_FILLED));
  EXPECT_EQ(FenceState::Signalled, qelemu::PollFence(both));

  // A failing command and a cancelled one signal their fences with an error.
  ASSERT_EQ(0, d.Status(o1, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, d.Status(o2, QEL_BUF_STATUS_EMPTY));
  int failing = fence_of({o1});
  int cancelled = fence_of({o2});
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xD0002, Program().Status(-5), in, o1)));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xE0003, Program().Hang(), in, o2)));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(FenceState::Error, qelemu::PollFence(failing));
  EXPECT_EQ(FenceState::Pending, qelemu::PollFence(cancelled));
  ASSERT_EQ(0, d.Cancel(0xE0000));
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(FenceState::Error, qelemu::PollFence(cancelled));
  for (int fd : {both, first, failing, cancelled}) ::close(fd);
}

TEST_F(EmuEngine, ReleaseDropsFencesOfTheBuffers) {
  uint32_t a = d.Buffer(64), b = d.Buffer(64);
  ASSERT_EQ(0, d.Status(b, QEL_BUF_STATUS_EMPTY));
  int out = -1;
  ASSERT_EQ(0, d.Sync(QEL_SYNC_CREATE_OUTPUT, {b}, &out));
  qelemu::Fence in;
  ASSERT_EQ(0, d.Status(a, QEL_BUF_STATUS_FILLED, in.fd()));
  ASSERT_EQ(0, d.Sync(QEL_SYNC_RELEASE, {a, b}));
  EXPECT_EQ(FenceState::Error, qelemu::PollFence(out));  // never signalled
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, a, &info));
  EXPECT_FALSE(info.has_input_fence);
  ASSERT_EQ(0, d.Sync(QEL_SYNC_RELEASE, {}));
  ::close(out);
}

TEST_F(EmuEngine, MergedFenceSignalsWhenAllInputsDid) {
  struct {
    const char *name;
    bool first_ok;
    bool second_ok;
    FenceState want;
  } cases[] = {
      {"both signal", true, true, FenceState::Signalled},
      {"first fails", false, true, FenceState::Error},
      {"second fails", true, false, FenceState::Error},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qelemu::Fence f1, f2;
    int merged = -1;
    ASSERT_EQ(0, d.Sync(QEL_SYNC_MERGE_INPUTS,
                        {static_cast<uint32_t>(f1.fd()), static_cast<uint32_t>(f2.fd())}, &merged));
    EXPECT_EQ(FenceState::Pending, qelemu::PollFence(merged));
    c.first_ok ? f1.Signal() : f1.SignalError();
    if (c.first_ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(FenceState::Pending, qelemu::PollFence(merged));
    }
    c.second_ok ? f2.Signal() : f2.SignalError();
    struct pollfd p = {merged, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 2000));
    EXPECT_EQ(c.want, qelemu::PollFence(merged));
    ::close(merged);
  }
}

// Descriptors the device holds of its own are in none of its counts: only
// the process's descriptors show them.
int OpenDescriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Closing a sync file before it signals is legal: signalling it later must
// neither raise SIGPIPE (which would end this process) nor leak descriptors.
TEST_F(EmuEngine, FencesClosedBeforeTheySignal) {
  uint32_t a = d.Buffer(64);
  struct Case {
    const char *name;
    bool merged;
    std::function<void(Dev &, uint32_t, qelemu::Fence &)> provoke;
  } cases[] = {
      {"output fence filled", false,
       [](Dev &dev, uint32_t id, qelemu::Fence &) { dev.Status(id, QEL_BUF_STATUS_FILLED); }},
      {"output fence released", false,
       [](Dev &dev, uint32_t id, qelemu::Fence &) { dev.Sync(QEL_SYNC_RELEASE, {id}); }},
      {"merged fence signalled", true, [](Dev &, uint32_t, qelemu::Fence &f) { f.Signal(); }},
      {"merged fence failed", true, [](Dev &, uint32_t, qelemu::Fence &f) { f.SignalError(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_unique<qelemu::Fence>();
    const qelemu::LiveObjects live = emu.Live();
    const int before = OpenDescriptors();
    ASSERT_EQ(0, d.Status(a, QEL_BUF_STATUS_EMPTY));
    int fd = -1;
    if (c.merged)
      ASSERT_EQ(0, d.Sync(QEL_SYNC_MERGE_INPUTS, {static_cast<uint32_t>(input->fd())}, &fd));
    else
      ASSERT_EQ(0, d.Sync(QEL_SYNC_CREATE_OUTPUT, {a}, &fd));
    ASSERT_EQ(FenceState::Pending, qelemu::PollFence(fd));
    ::close(fd);
    c.provoke(d, a, *input);
    // Merged fences are signalled by the emulator's watcher thread, which
    // closes what it held of one in the step that forgets it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (emu.Live().fences != live.fences && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(emu.Live(), live);
    // The input fence's own write end is gone once it signalled.
    EXPECT_EQ(OpenDescriptors(), before - (c.merged ? 1 : 0));
  }
}

TEST_F(EmuEngine, MergedFenceAsTheInputFenceOfACommand) {
  // An application's eventfd is a fence too: readable once written.
  int efd = ::eventfd(0, EFD_CLOEXEC);
  qelemu::Fence f;
  int merged = -1;
  ASSERT_EQ(0, d.Sync(QEL_SYNC_MERGE_INPUTS,
                      {static_cast<uint32_t>(efd), static_cast<uint32_t>(f.fd())}, &merged));
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_FILLED, merged));
  ::close(merged);  // the device keeps its own reference
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0xF0001, Program(), in, out)));
  f.Signal();
  EXPECT_TRUE(emutest::NoResponse(d.fd, 100));
  uint64_t one = 1;
  ASSERT_EQ(8, ::write(efd, &one, 8));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0xF0001u, r.cmd_id);
  ::close(efd);
}

TEST_F(EmuEngine, FreedBuffersStayAliveForQueuedCommands) {
  uint32_t in = d.Buffer(64), out = d.Buffer(64);
  ASSERT_EQ(0, d.Status(in, QEL_BUF_STATUS_EMPTY));
  ASSERT_EQ(0, emutest::Submit(d.fd, Cmd(0x110001, Program().Copy(2, 0, 1, 0, 4), in, out)));
  qelemu::BufferInfo info;
  ASSERT_TRUE(emu.Buffer(d.fd, out, &info));
  ASSERT_EQ(0, d.Free(out));
  ASSERT_EQ(0, d.Cancel(0x110000));
  qel_response_msg r;
  ASSERT_TRUE(ReadResponse(d.fd, &r));
  EXPECT_EQ(0x110000u, r.cmd_id);
}

TEST_F(EmuEngine, ClosingWithCommandsInFlight) {
  Dev other;
  uint32_t in = other.Buffer(64), out = other.Buffer(64);
  uint32_t stream = other.Stream(Program().Hang().Bytes(), emu);
  ASSERT_EQ(0, emutest::Submit(other.fd, MakeSubmit(0x10001, stream, {{in, 0, 64, 1}, {out, 0, 64, 2}}, 1)));
  ASSERT_EQ(0, other.Status(out, QEL_BUF_STATUS_EMPTY));
  int fence = -1;
  ASSERT_EQ(0, other.Sync(QEL_SYNC_CREATE_OUTPUT, {out}, &fence));
  ASSERT_EQ(0, emutest::Sys()->close(other.fd));
  other.fd = -1;
  EXPECT_EQ(FenceState::Error, qelemu::PollFence(fence));
  ::close(fence);
}

}  // namespace
