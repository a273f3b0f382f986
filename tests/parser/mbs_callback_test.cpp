// A callback's refusal of each event, and the destinations it supplies for
// command streams, coefficients and blobs.
#include <gtest/gtest.h>

#include <cstdio>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Fatal;
using mbs_test::Recorder;
using mbs_writer::Model;

// Events of the rich version-11 model with blobs, in order.
Model Rich() { return mbs_writer::RichModel(11, mbs_writer::Tail::kBlobs); }

struct Refusal {
  // Also becomes the last part of the test's name through the lambda at the end of the table, so
  // it must be unique and made of letters, digits or underscores.
  const char* name;
  uint32_t type;
  size_t occurrence;  // refuse the n-th event of the type (0-based)
  // What the callback returns. Anything but 0 refuses the event, negative or positive, and the
  // parse gives -1 whichever it was.
  int32_t value;
  std::string line;
};

// GoogleTest finds this overload by the argument's type and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, StopTheParseAtTheRefusedEvent) {
  const Refusal& c = GetParam();
  Recorder full;
  std::vector<uint8_t> bytes = mbs_writer::Write(Rich()).bytes;
  // A first, accepting parse gives the complete sequence of events, which the test then expects to
  // see cut short.
  ASSERT_EQ(mbs_test::ParseBytes(bytes, full).rc, 0);
  // Where the refused event lies in the complete sequence.
  size_t stop = 0, seen = 0;
  // seen goes up only on events of the wanted type, because && skips its right side otherwise. For
  // LastBuffer, with occurrence 7, seven buffer events are passed and the loop breaks on the
  // eighth.
  for (; stop < full.types.size(); ++stop)
    if (full.types[stop] == c.type && seen++ == c.occurrence) break;
  // If the model had too few events of the type, stop would run to the end and no event would be
  // refused.
  ASSERT_LT(stop, full.types.size());

  Recorder rec;
  size_t calls = 0;
  rec.hook = [&](const MBSParserEvent& e, MBSParserInput*) -> int32_t {
    // Events are counted by position over all types, so this picks the same event that the first
    // parse located; the type check below confirms it.
    if (calls++ != stop) return 0;
    EXPECT_EQ(e.type, c.type);
    return c.value;
  };
  auto out = mbs_test::ParseBytes(bytes, rec);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, Fatal(c.line));
  // The + 1 keeps the refused event itself: the recorder has noted it by the time the hook's
  // answer takes effect. Nothing may follow it.
  EXPECT_EQ(rec.types, std::vector<uint32_t>(full.types.begin(), full.types.begin() + stop + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(
        Refusal{"Header", MBS_EVENT_HEADER, 0, 1,
                "parsing header section - callback function returned error\n"},
        Refusal{"FirstBuffer", MBS_EVENT_BUFFER, 0, 1,
                "parsing buffer section - callback function returned error\n"},
        Refusal{"LastBuffer", MBS_EVENT_BUFFER, 7, -1,
                "parsing buffer section - callback function returned error\n"},
        Refusal{"HwSegment", MBS_EVENT_SEGMENT, 0, 2,
                "parsing HW segment section - callback function returned error\n"},
        Refusal{"SwSegment", MBS_EVENT_SEGMENT, 1, 1,
                "parsing HW segment section - callback function returned error\n"},
        Refusal{"CommandStream", MBS_EVENT_CMD_STREAM, 0, 7,
                "parsing command stream section - callback function returned error: 7\n"},
        Refusal{"SwOperations", MBS_EVENT_SW_OP_STREAM, 0, 1,
                "parsing sw operations section - callback function returned error\n"},
        Refusal{"Coefficients", MBS_EVENT_COEFFICIENTS, 0, -2,
                "parsing coefficient section - callback function returned error:-2\n"},
        Refusal{"FirstBlob", MBS_EVENT_GENERAL_BLOB, 0, 5,
                "parsing blob section - callback function returned error:5\n"},
        Refusal{"EmptyBlob", MBS_EVENT_GENERAL_BLOB, 1, 1,
                "parsing blob section - callback function returned error:1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Destinations: what the callback leaves in the input decides whether the
// bytes are copied. The hook rewrites buf/size after the recorder's choice.
struct Destination {
  const char* name;
  uint32_t type;
  size_t occurrence;
  // Relative to the bytes the section needs: no buffer but the right size, one byte too few, just
  // enough, eight too many, and a real buffer with size 0.
  enum { kNull, kShort, kExact, kLarger, kZero } kind;
  bool ok;
  const char* line;  // printf format with (need, size, buf) where it applies
};

// The same purpose as the overload for Refusal: failures show the case name.
void PrintTo(const Destination& c, std::ostream* os) { *os << c.name; }

class Destinations : public testing::TestWithParam<Destination> {};

TEST_P(Destinations, CheckedBeforeTheCopy) {
  const Destination& c = GetParam();
  Model m = Rich();
  std::vector<uint8_t> bytes = mbs_writer::Write(m).bytes;
  // These variables live outside the hook because the parse writes into dest after the hook has
  // returned, and because the checks below need the values the hook left behind.
  size_t seen = 0;
  uint32_t need = 0;
  void* buf = nullptr;
  uint32_t size = 0;
  std::vector<uint8_t> dest;
  Recorder rec;
  rec.hook = [&](const MBSParserEvent& e, MBSParserInput* in) -> int32_t {
    if (e.type != c.type || seen++ != c.occurrence) return 0;
    // For coefficients and blobs the preset size says how much is needed. For the command stream
    // the test uses its own number instead: 6 words of 4 bytes are 24.
    need = c.type == MBS_EVENT_CMD_STREAM ? 24 : in->size;  // the rich stream is 6 words
    // Eight bytes more than needed, filled with a pattern, so that a copy that runs too far can be
    // seen even when the size given to the parser allows for it.
    dest.assign(need + 8, 0xEE);
    switch (c.kind) {
      case Destination::kNull: in->buf = nullptr; in->size = need; break;
      case Destination::kShort: in->buf = dest.data(); in->size = need - 1; break;
      case Destination::kExact: in->buf = dest.data(); in->size = need; break;
      case Destination::kLarger: in->buf = dest.data(); in->size = need + 8; break;
      case Destination::kZero: in->buf = dest.data(); in->size = 0; break;
    }
    // The error line prints the pointer and size as the parser saw them, so they are kept for
    // building the expected text.
    buf = in->buf;
    size = in->size;
    return 0;
  };
  auto out = mbs_test::ParseBytes(bytes, rec);
  // Makes sure that the hook reached its event; otherwise the result would say nothing about the
  // destination.
  ASSERT_GT(seen, c.occurrence);
  EXPECT_EQ(out.rc, c.ok ? 0 : -1);
  if (c.ok) {
    EXPECT_EQ(out.err, "");
    // Exactly need bytes were copied, nothing beyond.
    for (size_t i = need; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xEE) << i;
  } else {
    char line[256];
    // The formats without placeholders ignore the extra arguments, so a single call serves every
    // row. In the others the needed size comes before the given one.
    std::snprintf(line, sizeof line, c.line, need, size, buf);
    EXPECT_EQ(out.err, Fatal(line));
    EXPECT_EQ(rec.types.back(), c.type) << "no event after the failure";
  }
}

// BlobShort and BlobExact use the third blob, the rest the first. The second is empty, so need - 1
// would wrap round there; EmptyDestinations covers it.
INSTANTIATE_TEST_SUITE_P(
    Table, Destinations,
    testing::Values(
        Destination{"CmdNull", MBS_EVENT_CMD_STREAM, 0, Destination::kNull, false,
                    "invalid input buffer\n"},
        Destination{"CmdShort", MBS_EVENT_CMD_STREAM, 0, Destination::kShort, false,
                    "invalid input buffer\n"},
        Destination{"CmdZero", MBS_EVENT_CMD_STREAM, 0, Destination::kZero, false,
                    "invalid input buffer\n"},
        Destination{"CmdExact", MBS_EVENT_CMD_STREAM, 0, Destination::kExact, true, ""},
        Destination{"CmdLarger", MBS_EVENT_CMD_STREAM, 0, Destination::kLarger, true, ""},
        Destination{"CoeffNull", MBS_EVENT_COEFFICIENTS, 0, Destination::kNull, false,
                    "invalid coeff buffer: size:%u/%u ptr:%p\n"},
        Destination{"CoeffShort", MBS_EVENT_COEFFICIENTS, 0, Destination::kShort, false,
                    "invalid coeff buffer: size:%u/%u ptr:%p\n"},
        Destination{"CoeffZero", MBS_EVENT_COEFFICIENTS, 0, Destination::kZero, false,
                    "invalid coeff buffer: size:%u/%u ptr:%p\n"},
        Destination{"CoeffExact", MBS_EVENT_COEFFICIENTS, 0, Destination::kExact, true, ""},
        Destination{"CoeffLarger", MBS_EVENT_COEFFICIENTS, 0, Destination::kLarger, true, ""},
        Destination{"BlobNull", MBS_EVENT_GENERAL_BLOB, 0, Destination::kNull, false,
                    "invalid general blob buffer: size:%u/%u ptr:%p\n"},
        Destination{"BlobShort", MBS_EVENT_GENERAL_BLOB, 2, Destination::kShort, false,
                    "invalid general blob buffer: size:%u/%u ptr:%p\n"},
        Destination{"BlobZero", MBS_EVENT_GENERAL_BLOB, 0, Destination::kZero, false,
                    "invalid general blob buffer: size:%u/%u ptr:%p\n"},
        Destination{"BlobExact", MBS_EVENT_GENERAL_BLOB, 2, Destination::kExact, true, ""},
        Destination{"BlobLarger", MBS_EVENT_GENERAL_BLOB, 0, Destination::kLarger, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sections of no bytes need no destination: a coefficient length of 0 and
// an empty blob are accepted with the input left as preset.
TEST(Destinations, EmptySectionsNeedNone) {
  Model m = Rich();
  m.coefficients.clear();
  Recorder rec;
  auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
  ASSERT_EQ(out.rc, 0) << out.err;
  // Coefficient and blob presets follow the command stream's.
  ASSERT_EQ(rec.presets.size(), 5u);
  // Entry 0 is the command stream's, 1 the coefficients', and blob i is at 2 + i, so entry 3 below
  // belongs to blobs[1]. A shift in the event order would break these indices.
  EXPECT_EQ(rec.presets[1].size, 0u);
  EXPECT_EQ(rec.presets[1].buf, nullptr);
  EXPECT_EQ(rec.presets[3].size, 0u);
  // An empty blob still says which buffer it belongs to.
  EXPECT_EQ(rec.presets[3].index, m.blobs[1].buffer_index);
  EXPECT_TRUE(rec.coefficients.empty());
  EXPECT_TRUE(rec.blobs[1].bytes.empty());
}

// Sections of no bytes: what the callback may leave in the input. The
// coefficients and blobs accept an empty destination, and a buffer of any
// size; a size without a buffer is refused. A command stream always needs a
// buffer, even for no words.
struct EmptyDestination {
  const char* name;
  uint32_t type;
  size_t occurrence;
  // False leaves a null pointer while size can still claim room, which is the combination that
  // coefficients and blobs refuse.
  bool give_buf;
  uint32_t size;
  bool ok;
  const char* line;  // printf format with (need 0, size, buf) where it applies
};

// Again only for readable failures, as with the other two parameter types.
void PrintTo(const EmptyDestination& c, std::ostream* os) { *os << c.name; }

class EmptyDestinations : public testing::TestWithParam<EmptyDestination> {};

TEST_P(EmptyDestinations, NothingIsCopied) {
  const EmptyDestination& c = GetParam();
  Model m = Rich();
  // The model's second blob is empty already, so only these two sections have to be emptied for
  // the table.
  m.coefficients.clear();
  m.segments[0].cmd_stream.clear();
  std::vector<uint8_t> dest(16, 0xEE);
  size_t seen = 0;
  void* buf = nullptr;
  Recorder rec;
  rec.hook = [&](const MBSParserEvent& e, MBSParserInput* in) -> int32_t {
    if (e.type != c.type || seen++ != c.occurrence) return 0;
    // The size is set independently of the pointer, so a row can claim 16 bytes without giving a
    // buffer. dest really has 16, the largest size in the table.
    in->buf = c.give_buf ? dest.data() : nullptr;
    in->size = c.size;
    buf = in->buf;
    return 0;
  };
  auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
  ASSERT_GT(seen, c.occurrence);
  EXPECT_EQ(out.rc, c.ok ? 0 : -1);
  if (c.ok) {
    EXPECT_EQ(out.err, "");
  } else {
    char line[256];
    // The needed size is 0 for each row, so CoeffSizeWithoutBuffer expects "size:0/16" followed by
    // the null pointer.
    std::snprintf(line, sizeof line, c.line, 0u, c.size, buf);
    EXPECT_EQ(out.err, Fatal(line));
    EXPECT_EQ(rec.types.back(), c.type) << "no event after the failure";
  }
  // Checked for refused rows as well: with nothing to copy, the pattern must survive whatever the
  // outcome.
  EXPECT_EQ(dest, std::vector<uint8_t>(16, 0xEE));
}

// CmdBufferSizeZero passes here, while CmdZero in the table above fails with the same destination:
// that stream needs 24 bytes and this one none. CmdNone fails only for its missing buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, EmptyDestinations,
    testing::Values(
        EmptyDestination{"CoeffNone", MBS_EVENT_COEFFICIENTS, 0, false, 0, true, ""},
        EmptyDestination{"CoeffBufferSizeZero", MBS_EVENT_COEFFICIENTS, 0, true, 0, true, ""},
        EmptyDestination{"CoeffBuffer", MBS_EVENT_COEFFICIENTS, 0, true, 16, true, ""},
        EmptyDestination{"CoeffSizeWithoutBuffer", MBS_EVENT_COEFFICIENTS, 0, false, 16, false,
                         "invalid coeff buffer: size:%u/%u ptr:%p\n"},
        EmptyDestination{"BlobNone", MBS_EVENT_GENERAL_BLOB, 1, false, 0, true, ""},
        EmptyDestination{"BlobBuffer", MBS_EVENT_GENERAL_BLOB, 1, true, 16, true, ""},
        EmptyDestination{"BlobSizeWithoutBuffer", MBS_EVENT_GENERAL_BLOB, 1, false, 4, false,
                         "invalid general blob buffer: size:%u/%u ptr:%p\n"},
        EmptyDestination{"CmdNone", MBS_EVENT_CMD_STREAM, 0, false, 0, false,
                         "invalid input buffer\n"},
        EmptyDestination{"CmdBufferSizeZero", MBS_EVENT_CMD_STREAM, 0, true, 0, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
