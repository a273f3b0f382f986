// Commands written to the emulated device: SUBMIT and capture comment, and
// the checks each must pass before anything runs.
#include <cerrno>
#include <functional>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::MakeSubmit;
using emutest::Sys;
using qelemu::Kind;
using qelemu::QelEmu;

// Fixture with one emulator, one open device and the buffers a valid SUBMIT needs. Tests start
// from the valid message of Good or CommentOf, change what they need, and compare the errno with
// the violations and events the emulator recorded.
class EmuCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    a = d.Buffer(4096);
    b = d.Buffer(4096);
    unmapped = 0;
    // Allocated but never mapped, for the cases that need a known id the device has no address
    // for.
    ASSERT_EQ(0, d.Alloc(4096, &unmapped));
    stream = d.Stream(qelemu::Program().Bytes(), emu);
  }
  qel_cmd_submit Good(uint32_t id = 0x00030001) {
    // The numbers sit on the limits: position 1 covers 1024 + 3072 = 4096, exactly the end of b.
    // Positions 0 and 1 are read and position 2 is written, to a part of b that position 1 leaves
    // alone. Slots 1, 3, 2 show that they need not follow position order, only lie in 1..3 without
    // repeats.
    return MakeSubmit(id, stream, {{a, 0, 4096, 1}, {b, 1024, 3072, 3}, {b, 0, 16, 2}}, 2);
  }
  std::vector<uint8_t> CommentOf(uint32_t id, const std::string &text) {
    // The header is three 32-bit words: id, type and a reserved word left at 0. The text follows
    // at byte 12 without a terminator.
    std::vector<uint8_t> m(12 + text.size(), 0);
    uint32_t head[2] = {id, QEL_CMD_REGCAP_COMMENT};
    std::memcpy(m.data(), head, 8);
    std::memcpy(m.data() + 12, text.data(), text.size());
    return m;
  }
  // Declared before d, so the emulator exists when the device is opened and outlives its close.
  QelEmu emu;
  Dev d;
  uint32_t a = 0, b = 0, unmapped = 0, stream = 0;
};

TEST_F(EmuCommands, WellFormedSubmitIsQueuedAndLogged) {
  auto m = Good();
  // Map id 0 means no on-chip mapping; any other id has to be a live one.
  m.onchip_map_id = 0;
  m.segment_word = 0xABCD;
  m.submit_word = 0x1122334455667788ull;
  m.workarounds = 1;
  ASSERT_EQ(0, emutest::Submit(d.fd, m));
  qel_response_msg r;
  // Waiting for the answer shows that the command ran, not just that the write was accepted.
  ASSERT_TRUE(emutest::ReadResponse(d.fd, &r));
  EXPECT_EQ(0x00030001u, r.cmd_id);
  auto ev = emu.Events(Kind::Submit);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(0, ev[0].err);
  EXPECT_EQ(0x00030001u, ev[0].cmd_id);
  ASSERT_EQ(sizeof m, ev[0].in.size());
  EXPECT_EQ(0, std::memcmp(&m, ev[0].in.data(), sizeof m));  // the bytes as written
  EXPECT_NE(ev[0].text.find("submit_word=0x1122334455667788"), std::string::npos) << ev[0].text;
  EXPECT_TRUE(emu.Violations().empty());
}

// Texts of requests that pass are built only when the log is read: they
// must read as the failures' texts do, field for field.
TEST_F(EmuCommands, LoggedTextsOfPassingAndFailingRequests) {
  qel_buf_status_req st{};
  st.buf_id = b;
  st.status = QEL_BUF_STATUS_EMPTY;
  st.sync_fd = -1;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_BUF_STATUS, &st));
  st.status = QEL_BUF_STATUS_FILLED;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_BUF_STATUS, &st));
  // Only the reserved word differs from the request that just passed, so the two logged texts must
  // be equal up to the reason after "!!".
  st.reserved = 1;
  ASSERT_EQ(EINVAL, d.Ioctl(QEL_IOCTL_BUF_STATUS, &st));
  const std::string text = "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n-- SegmentId: 0x1f\n--";
  auto comment = CommentOf(0x0004, text);
  ASSERT_EQ(0, emutest::WriteMsg(d.fd, comment.data(), comment.size()));
  auto slotted = CommentOf(0x10004, text);
  ASSERT_EQ(EINVAL, emutest::WriteMsg(d.fd, slotted.data(), slotted.size()));
  auto m = Good(0x00030005);
  m.segment_word = 0xAB;
  ASSERT_EQ(0, emutest::Submit(d.fd, m));
  qel_response_msg r;
  // Reading the answer here puts the command start, response and read entries in the log before
  // they are looked up below.
  ASSERT_TRUE(emutest::ReadResponse(d.fd, &r));
  // The check stops at the first bad position, so the expected text for this message ends at
  // position 1 and does not show position 2.
  m.buf_ids[1] = 98;
  ASSERT_EQ(ENOENT, emutest::Submit(d.fd, m));

  const std::string sb = std::to_string(b), sa = std::to_string(a);
  const std::string head = "SUBMIT id=0x30005 mappings=4 inputs+1=3 cmd_buf=" +
                           std::to_string(stream) +
                           " map_id=0 segment_word=0xab submit_word=0x0 workarounds=0x0";
  const std::string first = " [0: id=" + sa + " off=0 size=4096 slot=1]";
  const struct {
    Kind kind;
    // Index among the events of the same kind, in the order the requests were made above. Adding a
    // request in between shifts these numbers.
    size_t n;
    std::string text;
  } want[] = {
      {Kind::BufStatus, 0, "BUF_STATUS id=" + sb + " EMPTY sync_fd=-1"},
      {Kind::BufStatus, 1, "BUF_STATUS id=" + sb + " FILLED sync_fd=-1"},
      {Kind::BufStatus, 2, "BUF_STATUS id=" + sb + " FILLED sync_fd=-1 !! reserved word not 0"},
      {Kind::Comment, 0, "COMMENT id=0x4 text='" + text + "'"},
      {Kind::Comment, 1, "COMMENT id=0x10004 text='" + text + "' !! comment id has a slot"},
      {Kind::Submit, 0,
       head + first + " [1: id=" + sb + " off=1024 size=3072 slot=3] [2: id=" + sb +
           " off=0 size=16 slot=2]"},
      {Kind::Submit, 1,
       head + first + " [1: id=98 off=1024 size=3072 slot=3] !! position 1: unknown buffer 98"},
      {Kind::CommandStart, 0, "command 0x30005"},
      {Kind::Response, 0, "response 0x30005 status 0 value " + std::to_string(r.value)},
      {Kind::Read, 0, "read of 32 bytes"},
  };
  // The value in the response text is taken from the answer that was read, since the test does not
  // fix it in advance.
  for (const auto &w : want) {
    SCOPED_TRACE(w.text);
    auto ev = emu.Events(w.kind);
    ASSERT_LT(w.n, ev.size());
    EXPECT_EQ(w.text, ev[w.n].text);
  }
  // Three of the requests were meant to be refused, and each left a violation behind.
  emu.ClearViolations();
}

TEST_F(EmuCommands, SubmitChecks) {
  struct Case {
    const char *name;
    // Changes one thing in a valid message, so the refusal can have only one cause. Some cases
    // capture the fixture because the id of the unmapped buffer is known only at run time.
    std::function<void(qel_cmd_submit &)> spoil;
    int err;
    const char *why;
  };
  // Ids that do not exist give ENOENT and other faults EINVAL. Several values lie one step past a
  // limit: 1024 + 3073 = 4097 in a 4096-byte buffer, slot 4 for three positions, 17 mappings where
  // 16 are allowed. The huge offset matters because 0xFFFFFFFF + 4096 wraps to 4095 in 32 bits and
  // would then seem to fit.
  const Case cases[] = {
      {"low half 0", [](qel_cmd_submit &m) { m.cmd_id = 0x00030000; }, EINVAL, "low half 0"},
      {"reserved", [](qel_cmd_submit &m) { m.reserved = 1; }, EINVAL, "reserved"},
      {"one mapping", [](qel_cmd_submit &m) { m.mapping_count = 1; }, EINVAL, "outside 2..16"},
      {"17 mappings", [](qel_cmd_submit &m) { m.mapping_count = 17; }, EINVAL, "outside 2..16"},
      {"inputs beyond", [](qel_cmd_submit &m) { m.input_count_plus1 = 5; }, EINVAL,
       "above the positions"},
      {"inputs 0", [](qel_cmd_submit &m) { m.input_count_plus1 = 0; }, EINVAL,
       "above the positions"},
      {"unknown command buffer", [](qel_cmd_submit &m) { m.cmd_buf_id = 99; }, ENOENT,
       "command buffer 99 unknown"},
      {"unmapped command buffer", [this](qel_cmd_submit &m) { m.cmd_buf_id = unmapped; }, EINVAL,
       "not device-mapped"},
      {"unknown buffer", [](qel_cmd_submit &m) { m.buf_ids[1] = 98; }, ENOENT,
       "position 1: unknown buffer 98"},
      {"unmapped buffer", [this](qel_cmd_submit &m) { m.buf_ids[2] = unmapped; }, EINVAL,
       "position 2: buffer"},
      {"past the buffer", [](qel_cmd_submit &m) { m.sizes[1] = 3073; }, EINVAL,
       "outside buffer of 4096"},
      {"offset past the buffer", [](qel_cmd_submit &m) { m.offsets[2] = 4096; }, EINVAL,
       "outside buffer"},
      {"huge offset", [](qel_cmd_submit &m) { m.offsets[0] = 0xFFFFFFFF; }, EINVAL,
       "outside buffer"},
      {"slot 0", [](qel_cmd_submit &m) { m.slots[0] = 0; }, EINVAL, "register slot 0"},
      {"slot beyond", [](qel_cmd_submit &m) { m.slots[0] = 4; }, EINVAL, "register slot 4"},
      {"slot twice", [](qel_cmd_submit &m) { m.slots[2] = 1; }, EINVAL, "repeated"},
      {"position past count", [](qel_cmd_submit &m) { m.sizes[3] = 1; }, EINVAL,
       "set past the mapping count"},
      {"unknown map id", [](qel_cmd_submit &m) { m.onchip_map_id = 5; }, ENOENT,
       "on-chip map id 5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Good();
    c.spoil(m);
    EXPECT_EQ(c.err, emutest::Submit(d.fd, m));
    auto v = emu.Violations();
    // Exactly one violation per refusal. This must be an ASSERT, since the next line reads v[0].
    ASSERT_EQ(1u, v.size());
    EXPECT_NE(v[0].find(c.why), std::string::npos) << v[0];
    // Without clearing, the count in the next case would include this one.
    emu.ClearViolations();
  }
  // A size other than 248 bytes.
  auto m = Good();
  // One byte short and one byte long. The longer buffer begins with a complete valid message, so
  // only its length can be the reason for the refusal.
  EXPECT_EQ(EINVAL, emutest::WriteMsg(d.fd, &m, 247));
  uint8_t longer[249] = {};
  std::memcpy(longer, &m, sizeof m);
  EXPECT_EQ(EINVAL, emutest::WriteMsg(d.fd, longer, sizeof longer));
  EXPECT_EQ(2u, emu.Violations().size());
  emu.ClearViolations();
  // Nothing reached the engine.
  EXPECT_TRUE(emutest::NoResponse(d.fd));
  // A refused command must leave no trace: no answer to read, nothing pending and no start event.
  EXPECT_EQ(0u, emu.PendingCommands(d.fd));
  EXPECT_TRUE(emu.Events(Kind::CommandStart).empty());
}

TEST_F(EmuCommands, SubmitWithALiveOnchipMapping) {
  qel_map_onchip_req r{};
  r.vaddr = 0x60000000;
  r.buf_id = b;
  // pages[0] stays 0 from the initialiser, so the two pages mapped are 0 and 1.
  r.page_count = 2;
  r.pages[1] = 1;
  ASSERT_EQ(0, d.Ioctl(QEL_IOCTL_MAP_ONCHIP, &r));
  auto m = Good();
  // The ioctl filled in map_id. The same field set to an id that was never handed out is refused
  // in SubmitChecks.
  m.onchip_map_id = r.map_id;
  ASSERT_EQ(0, emutest::Submit(d.fd, m));
  qel_response_msg resp;
  ASSERT_TRUE(emutest::ReadResponse(d.fd, &resp));
  EXPECT_TRUE(emu.Violations().empty());
}

TEST_F(EmuCommands, CommentsAreCheckedAndNeverAnswered) {
  const std::string good = "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n-- SegmentId: 0x1f\n--";
  // Ids 0x0001 and 0xFFFF are the two ends of the allowed range: the low half must not be 0 and
  // the upper half must be empty.
  auto ok = CommentOf(0x0001, good);
  ASSERT_EQ(0, emutest::WriteMsg(d.fd, ok.data(), ok.size()));
  auto ok2 = CommentOf(0xFFFF, "--\n-- CNN SUBMIT: Mon Jan  1 00:00:00 2024\n-- SegmentId: 0x0\n--");
  ASSERT_EQ(0, emutest::WriteMsg(d.fd, ok2.data(), ok2.size()));
  // A text cut to 118 characters and followed by two zero bytes.
  std::string cut_text = "--\n-- CNN SUBMIT: " + std::string(100, 'x');
  auto cut = CommentOf(0x0002, cut_text);
  // The header of 12, the text of 118 and two zeros make 132 bytes, the largest comment accepted.
  // In this form the segment id line may be missing, as the text was cut before it.
  cut.resize(QEL_COMMENT_MAX_SIZE, 0);
  ASSERT_EQ(0, emutest::WriteMsg(d.fd, cut.data(), cut.size()));
  EXPECT_TRUE(emutest::NoResponse(d.fd));
  EXPECT_TRUE(emu.Violations().empty());
  auto ev = emu.Events(Kind::Comment);
  ASSERT_EQ(3u, ev.size());
  EXPECT_NE(ev[0].text.find("SegmentId: 0x1f"), std::string::npos);

  // Each entry breaks one rule of the comment format, and why is a piece of the violation text
  // that must name that rule.
  struct {
    const char *name;
    std::vector<uint8_t> msg;
    const char *why;
  } bad[] = {
      {"slot in the id", CommentOf(0x10001, good), "has a slot"},
      {"id 0", CommentOf(0, good), "comment id 0"},
      {"header only", CommentOf(1, ""), "submit header"},
      {"wrong start", CommentOf(1, "-- CNN SUBMIT: x"), "submit header"},
      {"upper-case id", CommentOf(1, "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n-- SegmentId: 0x1F\n--"),
       "lower-case hex"},
      {"no trailer", CommentOf(1, "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n-- SegmentId: 0x1f\n"),
       "lower-case hex"},
      {"no id line", CommentOf(1, "--\n-- CNN SUBMIT: Fri Dec 18 21:04:45 2026\n--"),
       "segment id line"},
      {"no time", CommentOf(1, "--\n-- CNN SUBMIT: -- SegmentId: 0x1\n--"), "segment id line"},
      {"terminator inside", CommentOf(1, good + std::string(1, '\0')), "NUL"},
      {"too long", CommentOf(1, good + std::string(80, '-')), "bytes"},
      {"cut without zeros", CommentOf(1, "--\n-- CNN SUBMIT: " + std::string(102, 'x')),
       "two zero bytes"},
      {"too short", std::vector<uint8_t>(8, 0), "neither"},
  };
  // Addressed by index, so an entry inserted before "too long" means changing the 9. At 133 bytes
  // the message is one above the limit of 132.
  bad[9].msg.resize(133);  // 12 + 121 bytes
  for (auto &c : bad) {
    SCOPED_TRACE(c.name);
    // The "too short" message must keep its type word at 0, because it is expected to be refused
    // as neither a SUBMIT nor a comment.
    if (c.msg.size() >= 8 && std::string(c.name) != "too short") {
      uint32_t type = QEL_CMD_REGCAP_COMMENT;
      std::memcpy(c.msg.data() + 4, &type, 4);
    }
    EXPECT_EQ(EINVAL, emutest::WriteMsg(d.fd, c.msg.data(), c.msg.size()));
    auto v = emu.Violations();
    ASSERT_EQ(1u, v.size());
    EXPECT_NE(v[0].find(c.why), std::string::npos) << v[0];
    emu.ClearViolations();
  }
  // The first three words replace the header of a valid comment, so the non-zero third word is the
  // only thing wrong.
  uint32_t reserved_set[4] = {1, QEL_CMD_REGCAP_COMMENT, 0x10000, 0};
  auto msg = CommentOf(1, good);
  std::memcpy(msg.data(), reserved_set, 12);
  EXPECT_EQ(EINVAL, emutest::WriteMsg(d.fd, msg.data(), msg.size()));
  EXPECT_EQ(1u, emu.Violations().size());
  emu.ClearViolations();
}

TEST_F(EmuCommands, OtherWritesAreRefused) {
  // The second word is the message type, and this one matches no known command. The write is
  // logged as BadWrite as well as recorded as a violation.
  uint32_t junk[4] = {1, 0x12345678, 0, 0};
  EXPECT_EQ(EINVAL, emutest::WriteMsg(d.fd, junk, sizeof junk));
  ASSERT_EQ(1u, emu.Violations().size());
  EXPECT_NE(emu.Violations()[0].find("neither"), std::string::npos);
  EXPECT_EQ(1u, emu.Events(Kind::BadWrite).size());
  emu.ClearViolations();
}

}  // namespace
