// Segment submission against the emulated device: golden SUBMIT and comment
// messages, command-id sequencing, refusals, buffer hand-over, responses.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qel_mbs_parser.h"
#include "qel_uapi.h"
#include "qel_uapi_protocol.h"
#include "qel_uapi_test_util.h"
#include "qelemu.h"
#include "qelemu_program.h"

namespace {

using qel_test::Captured;
using qel_test::Join;
using qel_test::ScopedEnv;
using qel_test::Sent;
using qelemu::Kind;
using qelemu::QelEmu;

// The whole struct is zeroed because the library looks at mapping entries beyond mapping_count
// too: one of the refusal cases plants a stray index in mapping[15] and is turned down for it.
// Tests therefore set only the fields they care about.
std::unique_ptr<DNNModelSegment> NewSegment(uint32_t type) {
  auto segment = std::make_unique<DNNModelSegment>();
  memset(segment.get(), 0, sizeof *segment);
  segment->type = type;
  return segment;
}

// The index refers to the fixture's table, and the offset is relative to that table entry's own
// value in offsets_. The sum of the two is what a network buffer's message position carries.
DNNModelSegmentBuffer Tensor(uint32_t buffer_index, uint32_t offset, uint32_t size) {
  DNNModelSegmentBuffer t;
  memset(&t, 0, sizeof t);
  t.buffer_index = buffer_index;
  t.offset = offset;
  t.size = size;
  return t;
}

// Fixture that owns the buffers of a submission. table_ and offsets_ run in parallel, and index 0
// stays null, so a buffer's index is also its 1-based position. A test that nulls an entry has to
// put it back, because TearDown frees only what it still finds in the table.
class Segment : public qel_test::OpenedDevice {
 protected:
  // Buffers go before the device, since FreeQelMem needs the open device. Violations are read
  // last, so a rule broken while freeing or destroying also fails the test.
  void TearDown() override {
    for (QelMem *mem : table_)
      if (mem) FreeQelMem(qel_, mem);
    if (qel_) DestroyQel(qel_);
    if (check_violations_) {
      EXPECT_TRUE(emu_.Violations().empty()) << Join(emu_.Violations());
    }
  }
  // Adds a buffer to the table at the next index.
  uint32_t Add(uint64_t size, uint32_t type) {
    // The first call adds the null placeholder, so the first buffer lands at index 1 and the table
    // then has size 2.
    if (table_.empty()) table_.push_back(nullptr);
    QelMem *mem = AllocateQelMem(qel_, size, 0x13, type, "t");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. A failed allocation still takes up an index.
    EXPECT_NE(mem, nullptr);
    table_.push_back(mem);
    // Growing the vector appends zeros and keeps the offsets already set for earlier buffers.
    offsets_.resize(table_.size(), 0);
    return static_cast<uint32_t>(table_.size() - 1);
  }
  // The placeholder is not counted. At least one Add must come first, as the unsigned subtraction
  // would wrap on an empty table.
  uint32_t Count() const { return static_cast<uint32_t>(table_.size() - 1); }
  // Submits with the fixture's table and offsets. The id starts as 0xDEAD, so a caller that
  // receives another value knows the library wrote it, for example the 0 expected for a software
  // segment.
  int Submit(const DNNModelSegment &segment, uint32_t slot = 5, uint32_t *cmd_id = nullptr,
             const QelOnChipMemMap *onchip = nullptr, uint64_t submit_word = 0) {
    uint32_t id = 0xDEAD;
    int r = DnnSubmitSegment(qel_, slot, submit_word, table_.data(), offsets_.data(), Count(),
                             onchip, &segment, &id);
    if (cmd_id) *cmd_id = id;
    return r;
  }
  // A hardware segment over register slots 1..n naming these buffers.
  std::unique_ptr<DNNModelSegment> Hw(uint32_t cmd_index, std::vector<uint32_t> map) {
    auto segment = NewSegment(DNN_SEGMENT_HW);
    segment->id = 0x2a;
    segment->cmd_buffer_index = cmd_index;
    // The count includes the unused entry 0: two buffers fill slots 1 and 2 and give a count of 3.
    // One buffer gives 2, the smallest count the library accepts.
    segment->mapping_count = static_cast<uint32_t>(map.size() + 1);
    for (size_t k = 0; k < map.size(); ++k) segment->mapping[k + 1] = map[k];
    return segment;
  }

  std::vector<QelMem *> table_;
  std::vector<uint32_t> offsets_;
  bool check_violations_ = true;
};

// Compares one SUBMIT byte for byte with a hand-built message. The segment mixes network,
// internal, coefficient and temporary buffers, so the order, offset and size rules of each sort
// show up in a single message.
TEST_F(Segment, GoldenSubmitAndComment) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t in = Add(8192, DNN_BUF_INPUT);
  uint32_t out_int = Add(4096, DNN_BUF_INT);
  uint32_t coef = Add(12288, DNN_BUF_COEF);
  uint32_t in_int = Add(4096, DNN_BUF_INT);
  uint32_t tmp = Add(4096, DNN_BUF_TMP);
  uint32_t net_out = Add(4096, DNN_BUF_OUTPUT);
  // Only the two network buffers get a table offset. It is added to the tensor offset: 512 + 64 =
  // 576 for the input and 256 + 32 = 288 for the output.
  offsets_[in] = 512;
  offsets_[net_out] = 256;
  qelemu::Fence fence;
  // The descriptor placed here has to turn up again in the "filled" request that precedes the
  // SUBMIT, which the order check at the end confirms.
  table_[in]->sync_fd = fence.fd();

  auto segment = Hw(cmds, {in, out_int, coef, in_int, tmp, net_out});
  segment->segment_word = 0xABCD;
  segment->input_count = 2;
  segment->inputs[0] = Tensor(in, 64, 100);
  segment->inputs[1] = Tensor(in_int, 8, 16);
  segment->output_count = 2;
  segment->outputs[0] = Tensor(out_int, 0, 128);
  segment->outputs[1] = Tensor(net_out, 32, 64);
  auto header = std::make_unique<DNNModelHeader>();
  memset(header.get(), 0, sizeof *header);
  header->brn_count = 1;
  header->brns[0] = 69315;
  // Must run before the submit: the expected message has workarounds set to 1 with this header's
  // single BRN entry in effect.
  DnnSetupInfo(qel_, header.get());
  const uint32_t pages[] = {3, 4};
  const QelOnChipMemMap *onchip = MapToOnChipRam(qel_, table_[tmp], 0, 2, pages);
  ASSERT_NE(onchip, nullptr);

  // Drops the events of the allocations and the on-chip mapping, so the counts and the order below
  // cover the submission alone.
  emu_.ClearEvents();
  uint32_t cmd_id = 0;
  ASSERT_EQ(Submit(*segment, 5, &cmd_id, onchip, 0x1122334455667788ull), DNN_STATUS_OK);
  // The slot sits in the upper 16 bits and the counter in the lower 16. The comment message used
  // counter value 1, so the SUBMIT gets 2.
  EXPECT_EQ(cmd_id, 0x00050002u);

  qel_cmd_submit want;
  memset(&want, 0, sizeof want);
  want.cmd_id = 0x00050002;
  want.cmd_type = QEL_CMD_SUBMIT;
  want.mapping_count = 7;
  // Three positions count as inputs: the network input, the coefficients and the internal input.
  // The field holds that number plus one.
  want.input_count_plus1 = 4;
  want.cmd_buf_id = table_[cmds]->id;
  // Inputs come first, then the remaining buffers, each group in slot order; the slot field keeps
  // the register slot from the segment's mapping. Network buffers are sent with their tensor's
  // offset and size. Internal ones are sent whole from offset 0: in_int's tensor is 16 bytes at
  // offset 8, yet its position reads 0 and 4096.
  struct {
    uint32_t index, offset, size, slot;
  } positions[] = {
      {in, 576, 100, 1},  {coef, 0, 12288, 3}, {in_int, 0, 4096, 4},
      {out_int, 0, 4096, 2}, {tmp, 0, 4096, 5},  {net_out, 288, 64, 6},
  };
  // Entries past the sixth stay zero from the memset, and the memcmp requires the library to leave
  // them zero as well.
  for (size_t p = 0; p < 6; ++p) {
    want.buf_ids[p] = table_[positions[p].index]->id;
    want.offsets[p] = positions[p].offset;
    want.sizes[p] = positions[p].size;
    want.slots[p] = static_cast<uint8_t>(positions[p].slot);
  }
  want.onchip_map_id = onchip->map_id;
  want.segment_word = 0xABCD;
  want.submit_word = 0x1122334455667788ull;
  want.workarounds = 1;
  auto submits = emu_.Events(Kind::Submit);
  ASSERT_EQ(submits.size(), 1u);
  // The size is asserted first because memcmp would otherwise read past a shorter message.
  ASSERT_EQ(submits[0].in.size(), sizeof want);
  EXPECT_EQ(memcmp(submits[0].in.data(), &want, sizeof want), 0) << submits[0].text;

  auto comments = emu_.Events(Kind::Comment);
  ASSERT_EQ(comments.size(), 1u);
  const std::vector<uint8_t> &c = comments[0].in;
  // The text follows a 12-byte header, so a longer message is required before the header is copied
  // out and the rest is taken as text.
  ASSERT_GT(c.size(), 12u);
  qel_cmd_comment head;
  memcpy(&head, c.data(), 12);
  EXPECT_EQ(head.cmd_id, 1u);
  EXPECT_EQ(head.cmd_type, QEL_CMD_REGCAP_COMMENT);
  EXPECT_EQ(head.reserved0 | head.reserved1, 0);
  std::string text(c.begin() + 12, c.end());
  // The line holds the current time, so its shape is matched instead of a fixed string. The 0x2a
  // is the id that Hw gives the segment.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("--\n-- CNN SUBMIT: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d "
                       "\\d\\d:\\d\\d:\\d\\d \\d{4}\n-- SegmentId: 0x2a\n--")))
      << text;

  // Order: outputs prepared, comment, network input filled with its fence, SUBMIT.
  std::vector<std::string> order;
  // Reduces the events to readable strings, with a non-zero status meaning filled. Only out_int
  // appears as "empty": the network output is left out here, as its status request belongs to
  // DnnSetupOutputBuffer.
  for (const auto &e : emu_.Events()) {
    if (e.kind == Kind::BufStatus) {
      qel_buf_status_req req;
      memcpy(&req, e.in.data(), sizeof req);
      order.push_back((req.status ? "filled " : "empty ") + std::to_string(req.buf_id) + " " +
                      std::to_string(req.sync_fd));
    } else if (e.kind == Kind::Comment || e.kind == Kind::Submit) {
      order.push_back(qelemu::KindName(e.kind));
    }
  }
  std::vector<std::string> want_order = {
      "empty " + std::to_string(table_[out_int]->id) + " -1", "Comment",
      "filled " + std::to_string(table_[in]->id) + " " + std::to_string(fence.fd()), "Submit"};
  EXPECT_EQ(order, want_order);
  // The input was handed over with an unsignalled fence, so the signal comes before the wait. The
  // device has to be idle before TearDown frees the buffers.
  fence.Signal();
  EXPECT_TRUE(emu_.WaitIdle(qel_->fd, 5000));
}

// Runs a real copy program, so a wrong offset shows up as misplaced bytes. The input starts at 512
// + 64 = 576 and the output at 1024 + 8 = 1032.
TEST_F(Segment, PositionsMoveRealDataAtTheirOffsets) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t in = Add(4096, DNN_BUF_INPUT);
  uint32_t out = Add(4096, DNN_BUF_OUTPUT);
  offsets_[in] = 512;
  offsets_[out] = 1024;
  auto *input = static_cast<uint8_t *>(Map(qel_, table_[in], 0x3));
  ASSERT_NE(input, nullptr);
  for (int i = 0; i < 100; ++i) input[576 + i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> program = qelemu::Program().Copy(2, 0, 1, 0, qelemu::kRest).Bytes();
  auto *stream = static_cast<uint8_t *>(Map(qel_, table_[cmds], 0x3));
  ASSERT_NE(stream, nullptr);
  memcpy(stream, program.data(), program.size());

  auto segment = Hw(cmds, {in, out});
  segment->input_count = 1;
  segment->inputs[0] = Tensor(in, 64, 100);
  segment->output_count = 1;
  segment->outputs[0] = Tensor(out, 8, 100);
  ASSERT_EQ(Submit(*segment), DNN_STATUS_OK);
  QelResponse *response = nullptr;
  // Waits for the job and returns its slot, here Submit's default of 5. The output may only be
  // inspected after this.
  ASSERT_EQ(GetQelResponse(qel_, &response), 5);
  EXPECT_EQ(response->status, 0);
  ReleaseQelResponse(response);
  auto *output = static_cast<uint8_t *>(Map(qel_, table_[out], 0x1));
  ASSERT_NE(output, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(output[1032 + i], i + 1) << i;
  // The bytes on either side of the output, 1031 and 1032 + 100 = 1132, must be untouched. This
  // shows that the copy kept to the tensor's start and size.
  EXPECT_EQ(output[1031], 0);
  EXPECT_EQ(output[1132], 0);
  for (uint32_t b : {cmds, in, out}) Unmap(table_[b]);
}

// With a, o and b in slots 1, 2 and 3, the inputs move ahead of the output, so the slots are sent
// as 1, 3, 2. Reading positions as slot numbers would therefore swap o and b.
TEST_F(Segment, SlotLayoutOfInputsAroundAnOutput) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t a = Add(4096, DNN_BUF_INT);
  uint32_t o = Add(4096, DNN_BUF_INT);
  uint32_t b = Add(4096, DNN_BUF_INT);
  auto segment = Hw(cmds, {a, o, b});
  segment->input_count = 2;
  segment->inputs[0] = Tensor(a, 0, 16);
  segment->inputs[1] = Tensor(b, 0, 16);
  segment->output_count = 1;
  segment->outputs[0] = Tensor(o, 0, 16);
  emu_.ClearEvents();
  ASSERT_EQ(Submit(*segment), DNN_STATUS_OK);
  auto m = Sent<qel_cmd_submit>(emu_, Kind::Submit).at(0);
  EXPECT_EQ(m.mapping_count, 4);
  EXPECT_EQ(m.input_count_plus1, 3);
  EXPECT_EQ(m.slots[0], 1);
  EXPECT_EQ(m.slots[1], 3);
  EXPECT_EQ(m.slots[2], 2);
  EXPECT_EQ(m.buf_ids[2], table_[o]->id);
  EXPECT_EQ(m.buf_ids[3], 0u);
  EXPECT_TRUE(emu_.WaitIdle(qel_->fd, 5000));
}

// Each submission takes two counter values, one for the comment and one for the SUBMIT. From 65533
// the first uses 65534 and 65535. The next continues with 1 and 2, because 0 is skipped on
// wrapping, and the third uses 3 and 4. Comment ids carry no slot in their upper half.
TEST_F(Segment, CommandIdsAreConsecutiveAndWrapPast65535) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t a = Add(4096, DNN_BUF_INT);
  auto segment = Hw(cmds, {a});
  qel_->cmd_counter = 65533;
  emu_.ClearEvents();
  uint32_t ids[3];
  for (uint32_t &id : ids) ASSERT_EQ(Submit(*segment, 64000, &id), DNN_STATUS_OK);
  std::vector<uint32_t> seen;
  for (const auto &e : emu_.Events())
    if (e.kind == Kind::Comment || e.kind == Kind::Submit) {
      uint32_t id;
      // Both message kinds begin with the command id, so the first four bytes serve for either.
      memcpy(&id, e.in.data(), 4);
      seen.push_back(id);
    }
  const uint32_t high = 64000u << 16;
  EXPECT_EQ(seen, (std::vector<uint32_t>{65534, high | 65535, 1, high | 2, 3, high | 4}));
  EXPECT_EQ(ids[0], high | 65535);
  EXPECT_EQ(ids[1], high | 2);
  EXPECT_TRUE(emu_.WaitIdle(qel_->fd, 5000));
}

// One way to spoil a valid segment. line is the complete expected error output, and
// comment_written tells whether the check comes after the comment message has gone out, which
// fixes the order of the library's checks.
struct RefusalCase {
  const char *what;
  void (*setup)(DNNModelSegment *segment, std::vector<QelMem *> *table, std::vector<uint32_t> *offsets);
  const char *line;
  bool comment_written;
};

// Table: 1 commands, 2 input (network input, 4096), 3 output (4096), 4 int.
const RefusalCase kRefusals[] = {
    {"one mapping", [](DNNModelSegment *s, auto *, auto *) { s->mapping_count = 1; },
     "FATAL: wrong number of register buffer mappings: 0. Expecting at least 2 mappings\n", true},
    {"more mappings than buffers", [](DNNModelSegment *s, auto *, auto *) { s->mapping_count = 5; },
     "FATAL: buffers count (4) less than expected register buffer mappings: 5\n", true},
    {"input smaller than tensor",
     [](DNNModelSegment *s, auto *, auto *) { s->inputs[0].size = 5000; },
     "FATAL: input (4096/5000) input buffer too small\n", true},
    {"input offsets past the end",
     [](DNNModelSegment *s, auto *, std::vector<uint32_t> *o) {
       (*o)[2] = 512;
       // 512 + 64 + 4000 = 4576 bytes are needed from a 4096-byte buffer, although the tensor
       // alone would fit.
       s->inputs[0].offset = 64;
       s->inputs[0].size = 4000;
     },
     "FATAL: input (4096/4576) input buffer too small\n", true},
    {"input offsets beyond 32 bits",
     [](DNNModelSegment *s, auto *, std::vector<uint32_t> *o) {
       (*o)[2] = 0xFFFFFF00u;
       // The offsets and the 4096-byte size add up to 0x100001100, which 32 bits cannot hold. The
       // message has to show the need capped at 4294967295, not the wrapped value 4352.
       s->inputs[0].offset = 0x200;
     },
     "FATAL: input (4096/4294967295) input buffer too small\n", true},
    {"internal input smaller than tensor",
     [](DNNModelSegment *s, auto *, auto *) {
       // Points slot 1 and the input tensor at the internal buffer. Such a buffer is sent whole,
       // but the tensor must still fit in it, and 4097 is one byte too many.
       s->mapping[1] = 4;
       s->inputs[0].buffer_index = 4;
       s->inputs[0].size = 4097;
     },
     "FATAL: input (4096/4097) input buffer too small\n", true},
    {"output smaller than tensor",
     [](DNNModelSegment *s, auto *, auto *) { s->outputs[0].size = 8192; },
     "FATAL: output (4096/8192) output buffer too small\n", true},
    {"output offset past the end",
     [](DNNModelSegment *s, auto *, std::vector<uint32_t> *o) {
       (*o)[3] = 4096;
       // The smallest overrun: an offset at the very end plus one byte needs 4097.
       s->outputs[0].size = 1;
     },
     "FATAL: output (4096/4097) output buffer too small\n", true},
    {"count mismatch", [](DNNModelSegment *s, auto *, auto *) { s->mapping_count = 4; },
     "FATAL: wrong number of buffers: 2+1 != 4\n", true},
    {"null register buffer",
     [](DNNModelSegment *s, std::vector<QelMem *> *t, auto *) {
       // Adds a third register slot and then removes its buffer. Register map entries are checked
       // before the comment is written, so none is expected.
       s->mapping[3] = 4;
       s->mapping_count = 4;
       t->at(4) = nullptr;
     },
     "FATAL: register map buffer 4 missing from the buffer table\n", false},
    {"register index outside the table",
     [](DNNModelSegment *s, auto *, auto *) { s->mapping[2] = 9; },
     "FATAL: register map buffer index 9 outside the buffer table (4 entries)\n", false},
    {"stray entry after the count",
     [](DNNModelSegment *s, auto *, auto *) { s->mapping[15] = 77; },
     "FATAL: register map buffer index 77 outside the buffer table (4 entries)\n", false},
    {"null command buffer",
     [](DNNModelSegment *s, std::vector<QelMem *> *t, auto *) {
       (void)s;
       // The command buffer is not part of the register map, so the early map checks pass and the
       // refusal comes only after the comment.
       t->at(1) = nullptr;
     },
     "FATAL: command stream buffer 1 missing from the buffer table\n", true},
    {"too many inputs", [](DNNModelSegment *s, auto *, auto *) { s->input_count = 17; },
     "FATAL: invalid segment tensor counts: 17 inputs, 1 outputs\n", false},
};

TEST_F(Segment, RefusalsSendNoSubmit) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t in = Add(4096, DNN_BUF_INPUT);
  uint32_t out = Add(4096, DNN_BUF_OUTPUT);
  Add(4096, DNN_BUF_INT);
  // Each case starts from a fresh valid segment, so its setup function is the sole cause of the
  // refusal.
  for (const RefusalCase &c : kRefusals) {
    SCOPED_TRACE(c.what);
    auto segment = Hw(cmds, {in, out});
    segment->input_count = 1;
    segment->inputs[0] = Tensor(in, 0, 4096);
    segment->output_count = 1;
    segment->outputs[0] = Tensor(out, 0, 4096);
    // Setup functions may null table entries or change offsets. Without restoring the copies,
    // later cases would inherit the damage and TearDown would miss those buffers.
    std::vector<QelMem *> saved = table_;
    std::vector<uint32_t> saved_offsets = offsets_;
    c.setup(segment.get(), &table_, &offsets_);
    emu_.ClearEvents();
    {
      Captured cap;
      EXPECT_EQ(Submit(*segment), DNN_STATUS_UAPI_ERROR);
      EXPECT_EQ(cap.err(), c.line);
    }
    EXPECT_EQ(emu_.Events(Kind::Comment).size(), c.comment_written ? 1u : 0u);
    EXPECT_TRUE(emu_.Events(Kind::Submit).empty());
    table_ = saved;
    offsets_ = saved_offsets;
  }
}

// A lost comment is only logged and the submission still succeeds, while a lost SUBMIT fails it. A
// failed write reports its own errno text, and a shortened one is reported as an input/output
// error.
TEST_F(Segment, FailedWrites) {
  uint32_t cmds = Add(4096, DNN_BUF_CMDS);
  uint32_t a = Add(4096, DNN_BUF_INT);
  auto segment = Hw(cmds, {a});
  struct Case {
    Kind kind;
    bool shorten;
    int result;
    const char *line;
  } cases[] = {
      {Kind::Submit, false, DNN_STATUS_UAPI_ERROR,
       "FATAL: failed to send SUBMIT message to QEL device: No space left on device\n"},
      {Kind::Submit, true, DNN_STATUS_UAPI_ERROR,
       "FATAL: failed to send SUBMIT message to QEL device: Input/output error\n"},
      {Kind::Comment, false, DNN_STATUS_OK,
       "FATAL: failed to send regcap comment to QEL: No space left on device\n"},
      {Kind::Comment, true, DNN_STATUS_OK,
       "FATAL: failed to send regcap comment to QEL: Input/output error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    if (c.shorten)
      emu_.ShortNth(c.kind, 1, 10);
    else
      emu_.FailNth(c.kind, 1, ENOSPC);
    Captured cap;
    EXPECT_EQ(Submit(*segment), c.result);
    EXPECT_EQ(cap.err(), c.line);
  }
  // The two comment cases did submit work, which has to finish before its buffers are freed.
  EXPECT_TRUE(emu_.WaitIdle(qel_->fd, 5000));
}

// A software segment sends no command and uses no counter value. It only marks its internal output
// empty, and its own status tells the caller that the host must run it.
TEST_F(Segment, SoftwareSegmentPreparesItsOutputsOnly) {
  uint32_t sw = Add(4096, DNN_BUF_SW);
  uint32_t net_out = Add(4096, DNN_BUF_OUTPUT);
  auto segment = NewSegment(DNN_SEGMENT_SW);
  segment->output_count = 2;
  segment->outputs[0] = Tensor(sw, 0, 16);
  segment->outputs[1] = Tensor(net_out, 0, 16);
  emu_.ClearEvents();
  uint32_t cmd_id = 99;
  EXPECT_EQ(Submit(*segment, 5, &cmd_id), DNN_STATUS_SW_SEGMENT);
  EXPECT_EQ(cmd_id, 0u);
  auto statuses = Sent<qel_buf_status_req>(emu_, Kind::BufStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].buf_id, table_[sw]->id);
  EXPECT_EQ(statuses[0].status, QEL_BUF_STATUS_EMPTY);
  EXPECT_EQ(statuses[0].sync_fd, -1);
  EXPECT_TRUE(emu_.Events(Kind::Comment).empty());
  EXPECT_TRUE(emu_.Events(Kind::Submit).empty());
  EXPECT_EQ(qel_->cmd_counter, 0u);

  // The pointer is kept aside so that it can go back into the table for TearDown after the
  // missing-buffer check.
  QelMem *saved = table_[sw];
  table_[sw] = nullptr;
  Captured cap;
  EXPECT_EQ(Submit(*segment), DNN_STATUS_UAPI_ERROR);
  EXPECT_EQ(cap.err(), "FATAL: output buffer 1 missing from the buffer table\n");
  table_[sw] = saved;
}

TEST_F(Segment, BufferHandOver) {
  // A local table is used, so the fixture does not know these buffers and the test frees them
  // itself at the end.
  std::vector<QelMem *> table(4, nullptr);
  QelMem *in = AllocateQelMem(qel_, 4096, 0x13, 0, "in");
  QelMem *out = AllocateQelMem(qel_, 4096, 0x13, 0, "out");
  ASSERT_TRUE(in && out);
  emu_.ClearEvents();
  EXPECT_EQ(DnnSetupInputBuffer(qel_, table.data(), in, 2, 42), DNN_STATUS_OK);
  EXPECT_EQ(DnnSetupOutputBuffer(qel_, table.data(), out, 3), DNN_STATUS_OK);
  EXPECT_EQ(table[2], in);
  EXPECT_EQ(table[3], out);
  EXPECT_EQ(in->type, static_cast<uint32_t>(DNN_BUF_INPUT));
  EXPECT_EQ(in->sync_fd, 42);
  EXPECT_EQ(out->type, static_cast<uint32_t>(DNN_BUF_OUTPUT));
  // 42 is just a marker, not an open fence. It is cleared because notifying sends the buffer's
  // descriptor to the device.
  in->sync_fd = -1;
  EXPECT_EQ(DnnNotifyBufferReady(qel_, in), DNN_STATUS_OK);
  auto statuses = Sent<qel_buf_status_req>(emu_, Kind::BufStatus);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].status, QEL_BUF_STATUS_EMPTY);
  EXPECT_EQ(statuses[0].sync_fd, -1);
  EXPECT_EQ(statuses[2].status, QEL_BUF_STATUS_FILLED);
  EXPECT_EQ(statuses[2].buf_id, in->id);

  // The injected failure applies to one request only, so it is armed again before the prepare
  // call.
  emu_.FailNth(Kind::BufStatus, 1, EINVAL);
  {
    Captured cap;
    EXPECT_EQ(DnnNotifyBufferReady(qel_, in), DNN_STATUS_DRIVER_ERROR);
    EXPECT_EQ(cap.err(), "FATAL: failed to notify buffer id: 1: Invalid argument\n");
  }
  emu_.FailNth(Kind::BufStatus, 1, EINVAL);
  {
    Captured cap;
    EXPECT_EQ(DnnPrepareBuffer(qel_, out), DNN_STATUS_DRIVER_ERROR);
    EXPECT_EQ(cap.err(), "FATAL: failed to prepare buffer id: 2: Invalid argument\n");
  }
  FreeQelMem(qel_, in);
  FreeQelMem(qel_, out);
}

// One network input among the tensors is enough, wherever it stands in the list. An index beyond
// the table counts as no match and is not an error.
TEST_F(Segment, IsSegmentInput) {
  uint32_t a = Add(4096, DNN_BUF_INT);
  uint32_t b = Add(4096, DNN_BUF_INPUT);
  auto segment = NewSegment(DNN_SEGMENT_SW);
  segment->input_count = 1;
  segment->inputs[0] = Tensor(a, 0, 16);
  EXPECT_FALSE(DnnIsSegmentInput(qel_, table_.data(), Count(), segment.get()));
  segment->input_count = 2;
  segment->inputs[1] = Tensor(b, 0, 16);
  EXPECT_TRUE(DnnIsSegmentInput(qel_, table_.data(), Count(), segment.get()));
  segment->inputs[1].buffer_index = 7;  // outside the table
  EXPECT_FALSE(DnnIsSegmentInput(qel_, table_.data(), Count(), segment.get()));
}

// Adds a minimal submission for tests that need a command in flight. Others inject responses into
// the emulator and allocate no buffers.
class Responses : public Segment {
 protected:
  // Submits a one-buffer segment; returns its command id.
  uint32_t SubmitOne(uint32_t slot) {
    // The two buffers are created on the first call and reused by later ones.
    if (table_.empty()) {
      cmds_ = Add(4096, DNN_BUF_CMDS);
      buf_ = Add(4096, DNN_BUF_INT);
    }
    auto segment = Hw(cmds_, {buf_});
    uint32_t id = 0;
    EXPECT_EQ(Submit(*segment, slot, &id), DNN_STATUS_OK);
    return id;
  }
  uint32_t cmds_ = 0, buf_ = 0;
};

TEST_F(Responses, CompletedCommandIsReadAndClassified) {
  uint32_t id = SubmitOne(7);
  QelResponse *response = nullptr;
  ASSERT_EQ(GetQelResponse(qel_, &response), 7);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->cmd_id, id);
  EXPECT_EQ(response->status, 0);
  auto hw = NewSegment(DNN_SEGMENT_HW);
  EXPECT_EQ(DnnProcessSegmentStatus(response, hw.get(), id, nullptr), DNN_STATUS_OK);
  // The whole id is compared, so a response from the same slot with another counter value is
  // reported as belonging to another command.
  EXPECT_EQ(DnnProcessSegmentStatus(response, hw.get(), id + 1, nullptr), DNN_STATUS_OTHER_CMD);
  ReleaseQelResponse(response);
}

TEST_F(Responses, SignalDuringPollIsRetried) {
  emu_.FailNth(Kind::PollDevice, 1, EINTR);
  // The response is queued beforehand, so the repeated poll finds it at once. The slot, 3, is the
  // upper half of 0x00030001.
  ASSERT_TRUE(emu_.SendResponse(qel_->fd, 0x00030001, 0, 5));
  QelResponse *response = nullptr;
  Captured cap;
  EXPECT_EQ(GetQelResponse(qel_, &response), 3);
  EXPECT_EQ(cap.err(), "");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->value, 5u);
  ReleaseQelResponse(response);
}

TEST_F(Responses, CancelledReadReturnsMinus32AndClosesThePipe) {
  // The cancellation comes before any read and must not be lost: the next read returns -32 instead
  // of waiting.
  ASSERT_EQ(CancelQelResponse(qel_), 0);
  QelResponse *response = reinterpret_cast<QelResponse *>(this);
  EXPECT_EQ(GetQelResponse(qel_, &response), -32);
  EXPECT_EQ(qel_->pipe_write, -1);
}

TEST_F(Responses, BlockedReaderWakesWhenCancelled) {
  int result = 0;
  std::thread reader([&] {
    QelResponse *response = nullptr;
    result = GetQelResponse(qel_, &response);
  });
  usleep(20000);  // let the reader block first; the result is the same either way
  EXPECT_EQ(CancelQelResponse(qel_), 0);
  // result is written by the other thread, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(result, -32);
  EXPECT_EQ(qel_->pipe_write, -1);
}

TEST_F(Responses, ReadFailures) {
  struct Case {
    const char *what;
    std::function<void(QelEmu &, int)> provoke;
    int result;
    const char *line;
  } cases[] = {
      {"short response", [](QelEmu &emu, int fd) { emu.SendRaw(fd, std::vector<uint8_t>(10, 1)); },
       -5,
       "FATAL: invalid response from QEL device: \nMessage size too small (10/32). Probably user "
       "space and kernel space are out of step\n"},
      {"failed read",
       [](QelEmu &emu, int fd) {
         // A valid response is queued first so that poll reports data and the read is reached,
         // where the injected error strikes. Its slot is 0x10001 >> 16 = 1, the value the last
         // read of this test expects.
         emu.SendResponse(fd, 0x10001, 0, 0);
         emu.FailNth(Kind::Read, 1, EIO);
       },
       -5,
       "FATAL: invalid response from QEL device: Input/output error\nMessage size too small "
       "(-1/32). Probably user space and kernel space are out of step\n"},
      {"poll error", [](QelEmu &emu, int) { emu.PollEventsNth(1, POLLERR); }, -5,
       "FATAL: failed to poll for response from QEL device\n"},
      {"invalid descriptor", [](QelEmu &emu, int) { emu.PollEventsNth(1, POLLNVAL); }, -5,
       "FATAL: failed to poll for response from QEL device\n"},
      {"poll failure", [](QelEmu &emu, int) { emu.FailNth(Kind::PollDevice, 1, ENOMEM); }, -5,
       "FATAL: failed to poll for response from QEL device\n"},
      {"hang-up only", [](QelEmu &emu, int) { emu.PollEventsNth(1, POLLHUP); }, -2, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.provoke(emu_, qel_->fd);
    // The pointer starts out non-null, so the hang-up case can show that it was reset to null.
    QelResponse *response = reinterpret_cast<QelResponse *>(this);
    Captured cap;
    EXPECT_EQ(GetQelResponse(qel_, &response), c.result);
    EXPECT_EQ(cap.err(), c.line);
    if (c.result == -2) {
      EXPECT_EQ(response, nullptr);
    }
  }
  // The read of the failed case consumed nothing: that response is still there.
  QelResponse *response = nullptr;
  EXPECT_EQ(GetQelResponse(qel_, &response), 1);
  ReleaseQelResponse(response);
}

TEST_F(Responses, CancelAnswersTheSlotsCommandsAsCancelled) {
  // The job is made to hang so that the command is still pending when the cancel request arrives.
  emu_.HangNth(1);
  uint32_t id = SubmitOne(9);
  emu_.ClearEvents();
  ASSERT_EQ(DnnCancelSegments(qel_, 9), DNN_STATUS_OK);
  auto cancels = Sent<qel_cancel_req>(emu_, Kind::Cancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].cmd_id, 0x00090000u);
  // The mask compares only the slot half of the id, so 0x00090000 matches commands of slot 9
  // whatever their counter value.
  EXPECT_EQ(cancels[0].mask, 0xFFFF0000u);
  QelResponse *response = nullptr;
  ASSERT_EQ(GetQelResponse(qel_, &response), 9);
  auto hw = NewSegment(DNN_SEGMENT_HW);
  EXPECT_EQ(DnnProcessSegmentStatus(response, hw.get(), id, nullptr), DNN_STATUS_CANCELLED);
  ReleaseQelResponse(response);

  emu_.FailNth(Kind::Cancel, 1, EINVAL);
  Captured cap;
  EXPECT_EQ(DnnCancelSegments(qel_, 9), DNN_STATUS_DRIVER_ERROR);
  EXPECT_EQ(cap.err(), "FATAL: failed to cancel execution: Invalid argument\n");
}

}  // namespace
