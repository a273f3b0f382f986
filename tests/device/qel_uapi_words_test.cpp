// Pure decisions of the device layer: MemFlags to driver words, the erratum
// 69315 shadow rules and the classification of responses.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "qel_mbs_parser.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"

namespace {

using namespace qel_uapi;

// Calls the conversion, rounding, erratum, status and comment-text functions directly on
// hand-built structs, without opening a device. Most tests walk a table of cases, and a scoped
// trace names the row that failed. Structs passed in are zeroed first where a test sets only some
// fields, so a result depends on those fields alone. Status rows also capture standard error,
// because the printed text is part of the expected result, while comment-text rows take their
// expectation from the C library's own formatting.
struct WordsCase {
  uint32_t flags;
  uint32_t alloc_attributes;
  uint32_t import_attributes;
  uint32_t heap_id;  // with alloc heap 7 and on-chip heap 9
  uint32_t access;
  int prot;
};

// Row 0x2013 shows how the words differ: allocation gets cache code 1 plus 0x20 for on-chip,
// import drops the 0x20, the heap is the on-chip one (9) and the access word is 4. In 0x917, bit
// 0x100 selects heap 7, while 0x800 gives access 8 and 0x4 adds 1, making 9.
const WordsCase kWords[] = {
    {0x13, 0x1, 0x1, 0, 0, PROT_READ | PROT_WRITE},
    {0x2013, 0x21, 0x1, 9, 4, PROT_READ | PROT_WRITE},
    {0x917, 0x1, 0x1, 7, 9, PROT_READ | PROT_WRITE},
    {0x0C | 0x20, 0x2, 0x2, 0, 1, PROT_NONE},      // both device bits: base 1
    {0x08 | 0x40, 0x4, 0x4, 0, 2, PROT_NONE},      // device write only
    {0x70 | 0x01, 0x1, 0x1, 0, 0, PROT_READ},      // CACHE_MODE_1 wins
    {0x60, 0x2, 0x2, 0, 0, PROT_NONE},             // then CACHE_MODE_2
    {0x4000 | 0x10, 0x11, 0x11, 0, 0, PROT_NONE},  // secure
    {0x6000, 0x30, 0x10, 9, 4, PROT_NONE},         // secure on-chip
    {0x2400, 0x20, 0x0, 7, 4, PROT_NONE},          // alloc heap beats on-chip
    {0x2800, 0x20, 0x0, 9, 8, PROT_NONE},          // attr 8 beats heap bit
    {0x200 | 0x4, 0x0, 0x0, 7, 5, PROT_NONE},
    {0x2, 0x0, 0x0, 0, 0, PROT_READ | PROT_WRITE}, // write alone maps read-write
    {0x0, 0x0, 0x0, 0, 0, PROT_NONE},
};

TEST(DriverWords, FromMemFlags) {
  Qel qel;
  memset(&qel, 0, sizeof qel);
  // The two ids differ from each other and from 0, so a wrong heap choice can't pass for the
  // default heap.
  qel.alloc_heap_id = 7;
  qel.onchip_heap_id = 9;
  for (const WordsCase &c : kWords) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    EXPECT_EQ(AllocAttributes(c.flags), c.alloc_attributes);
    EXPECT_EQ(ImportAttributes(c.flags), c.import_attributes);
    // The cache code is the low three bits of the import word; for flags 0x4010 that word is 0x11
    // and the code 1.
    EXPECT_EQ(CacheCode(c.flags), c.import_attributes & 0x7u);
    EXPECT_EQ(AllocHeapId(&qel, c.flags), c.heap_id);
    EXPECT_EQ(DeviceAccessWord(c.flags), c.access);
    EXPECT_EQ(HostProtection(c.flags), c.prot);
  }
}

TEST(RoundUp, ExactAndOverflow) {
  uint64_t out = 0;
  EXPECT_TRUE(RoundUp(0, 4096, &out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(RoundUp(1, 16384, &out));
  EXPECT_EQ(out, 16384u);
  EXPECT_TRUE(RoundUp(65536, 65536, &out));
  EXPECT_EQ(out, 65536u);
  // The next multiple of 4096 would be 2^64, which doesn't fit in 64 bits, so the call has to
  // report failure instead of wrapping to 0.
  EXPECT_FALSE(RoundUp(UINT64_MAX - 10, 4096, &out));
}

// Starts each test with no workaround bit set and an empty erratum list, so a bit seen later comes
// from the entries the test wrote.
class Erratum : public testing::Test {
 protected:
  void SetUp() override {
    memset(&qel_, 0, sizeof qel_);
    header_ = std::make_unique<DNNModelHeader>();
    memset(header_.get(), 0, sizeof *header_);
  }
  Qel qel_;
  std::unique_ptr<DNNModelHeader> header_;
};

// The match sits in the second entry, so the search must go on past one that doesn't match. The
// second call shows that the bit belongs to the Qel: a later model that lists nothing leaves it
// set.
TEST_F(Erratum, ListedBrnSetsTheBitForGood) {
  header_->brn_count = 2;
  header_->brns[0] = 12;
  header_->brns[1] = 69315;
  DnnSetupInfo(&qel_, header_.get());
  EXPECT_EQ(qel_.workarounds, 1u);
  header_->brn_count = 0;
  DnnSetupInfo(&qel_, header_.get());
  EXPECT_EQ(qel_.workarounds, 1u);
}

// With a count of 1 only entry 0 is looked at, still 0 from SetUp, so the 69315 at index 1 has no
// effect.
TEST_F(Erratum, OnlyTheCountedEntriesAreRead) {
  header_->brn_count = 1;
  header_->brns[1] = 69315;
  DnnSetupInfo(&qel_, header_.get());
  EXPECT_EQ(qel_.workarounds, 0u);
  header_->brn_count = 1000;  // beyond the list: read up to its end only
  header_->brns[127] = 69315;
  DnnSetupInfo(&qel_, header_.get());
  EXPECT_EQ(qel_.workarounds, 1u);
}

// The rows fit these rules: an input needs a shadow when its offset isn't a multiple of 256, an
// output also when offset plus size isn't a multiple of 128. So 256 + 200 = 456 needs one for
// output, while 256 + 128 = 384 doesn't. The end is taken in 32 bits, hence the wrapping row.
TEST_F(Erratum, ShadowDecisions) {
  struct Case {
    uint32_t offset, size;
    bool input, output;
  } cases[] = {
      {0, 128, false, false},   {128, 0, true, true},      {256, 200, false, true},
      {256, 128, false, false}, {512, 384, false, false},  {1, 0, true, true},
      {0, 1, false, true},      {0xFFFFFF00u, 0x100, false, false},  // end wraps to 0
  };
  // With the bit clear no row may ask for a shadow, whatever its alignment.
  for (bool bit : {false, true}) {
    qel_.workarounds = bit ? 1 : 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "bit " << bit << " offset " << c.offset << " size " << c.size);
      EXPECT_EQ(DnnNeedsShadowInput(&qel_, c.offset), bit && c.input);
      EXPECT_EQ(DnnNeedsShadowOutput(&qel_, c.offset, c.size), bit && c.output);
    }
  }
}

// The rows fix the order of the decisions. A command id whose low 16 bits are 0 means cancelled,
// even when it equals the expected id or comes with an error status. Next, a non-zero status is a
// driver error even if the id belongs to another command. Only with status 0 does the id decide
// between OK and OTHER_CMD. INT32_MIN is included because it has no positive counterpart in 32
// bits.
TEST(SegmentStatus, Classification) {
  auto segment = std::make_unique<DNNModelSegment>();
  memset(segment.get(), 0, sizeof *segment);
  segment->type = DNN_SEGMENT_HW;
  struct Case {
    uint32_t cmd_id;
    int32_t status;
    uint32_t expected;
    int result;
    const char *line;  // start of the standard-error text, or ""
    bool value_stored;
  } cases[] = {
      {0x00050007, 0, 0x00050007, DNN_STATUS_OK, "", true},
      {0x00050008, 0, 0x00050007, DNN_STATUS_OTHER_CMD, "", true},
      {0x00050000, 0, 0x00050000, DNN_STATUS_CANCELLED, "", false},
      {0x00050000, -ECANCELED, 0x00050007, DNN_STATUS_CANCELLED, "", false},
      {0x00050007, -110, 0x00050007, DNN_STATUS_DRIVER_ERROR,
       "FATAL: CNN device timeout failure: Connection timed out\nMost probably the hardware "
       "watchdog timer needs to be increased\n",
       true},
      {0x00060001, -110, 0x00050007, DNN_STATUS_DRIVER_ERROR, "FATAL: CNN device timeout", true},
      {0x00050007, -5, 0x00050007, DNN_STATUS_DRIVER_ERROR,
       "FATAL: CNN device hardware failure: Input/output error\ncheck the kernel logs for more "
       "details\n",
       true},
      {0x00050009, -ENOMEM, 0x00050007, DNN_STATUS_DRIVER_ERROR,
       "FATAL: CNN device reports failure: Cannot allocate memory\n", true},
      {0x00050007, INT32_MIN, 0x00050007, DNN_STATUS_DRIVER_ERROR, "FATAL: CNN device reports", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cmd_id << " status " << std::dec << c.status);
    QelResponse response{c.cmd_id, c.status, 1234, {}};
    // Starting from 0 makes a skipped store visible, as the response carries 1234.
    uint64_t value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DnnProcessSegmentStatus(&response, segment.get(), c.expected, &value), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    // A non-empty line is matched only as a prefix, so rows may leave off the rest of the message;
    // an empty one demands that nothing was printed.
    if (*c.line)
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    else
      EXPECT_EQ(err, "");
    EXPECT_EQ(value, c.value_stored ? 1234u : 0u);
    // The value pointer is optional and must not change the result. This call runs outside the
    // capture, so error rows print their message into the test log.
    EXPECT_EQ(DnnProcessSegmentStatus(&response, segment.get(), c.expected, nullptr), c.result);
  }
}

TEST(SegmentStatus, SoftwareSegmentIgnoresTheResponse) {
  auto segment = std::make_unique<DNNModelSegment>();
  memset(segment.get(), 0, sizeof *segment);
  segment->type = DNN_SEGMENT_SW;
  // A null response is accepted here, so the segment type has to be looked at before the response
  // is read.
  EXPECT_EQ(DnnProcessSegmentStatus(nullptr, segment.get(), 0, nullptr), DNN_STATUS_SW_SEGMENT);
}

}  // namespace

namespace {

// The message size is a 12-byte header plus the text, up to 118 characters: 70 gives 82 and 118
// gives 130. Longer text is cut to 118 and followed by two zero bytes, 12 + 118 + 2 = 132, so 119
// and 200 end up the same size.
TEST(RegcapComment, LengthAndCut) {
  struct Case {
    size_t text_length;
    size_t size;
  } cases[] = {{0, 12}, {70, 82}, {118, 130}, {119, 132}, {200, 132}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text_length);
    std::string text(c.text_length, 'c');
    // A repeating alphabet, unlike a single letter, reveals text copied from the wrong position.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    qel_cmd_comment message;
    // The 0xEE fill makes sure that zeros found later were written by the function.
    memset(&message, 0xEE, sizeof message);
    ASSERT_EQ(qel_uapi::FormatRegcapComment(&message, 0x1234, text.c_str()), c.size);
    EXPECT_EQ(message.cmd_id, 0x1234u);
    EXPECT_EQ(message.cmd_type, QEL_CMD_REGCAP_COMMENT);
    EXPECT_EQ(message.reserved0, 0);
    EXPECT_EQ(message.reserved1, 0);
    size_t kept = std::min<size_t>(c.text_length, 118);
    EXPECT_EQ(std::string(message.text, kept), text.substr(0, kept));
    if (c.size == 132) {
      EXPECT_EQ(message.text[118], 0);
      EXPECT_EQ(message.text[119], 0);
    }
  }
}

}  // namespace

namespace {

// The text as asctime and printf write it, for comparison.
std::string ReferenceCommentText(const struct tm *local, uint32_t segment_id) {
  char when[32];
  // A null time, or one asctime_r refuses, becomes empty text. A time it does format ends in a
  // newline, which is why the format string below has none after %s.
  if (!local || !asctime_r(local, when)) when[0] = '\0';
  char text[256];
  snprintf(text, sizeof text, "--\n-- CNN SUBMIT: %s-- SegmentId: 0x%x\n--", when, segment_id);
  return text;
}

// Expected texts come from the reference function and not from literals, so the out-of-range rows
// hold the formatter to what the C library does with them. The first row becomes "Sat Dec  5
// 21:04:45 2026"; the day name follows tm_wday, with no check against the date.
TEST(RegcapComment, TextMatchesAsctimeAndPrintf) {
  struct Case {
    const char *name;
    int year, mon, mday, hour, min, sec, wday;
    uint32_t segment;
  } cases[] = {
      {"one-digit day", 2026, 11, 5, 21, 4, 45, 6, 0x1f},
      {"two-digit day, midnight", 2024, 0, 31, 0, 0, 0, 3, 0},
      {"leap second, last month", 1999, 11, 10, 23, 59, 60, 5, 0xFFFFFFFFu},
      {"first four-digit year", 1000, 5, 1, 12, 30, 9, 0, 0xabc},
      {"last four-digit year", 9999, 1, 28, 1, 2, 3, 1, 7},
      {"three-digit year", 999, 3, 9, 8, 7, 6, 2, 1},
      {"five-digit year", 10000, 3, 9, 8, 7, 6, 2, 1},
      {"negative year", -5, 3, 9, 8, 7, 6, 2, 1},
      {"day name out of range", 2026, 3, 9, 8, 7, 6, 7, 1},
      {"month out of range", 2026, 12, 9, 8, 7, 6, 2, 1},
      {"day 0", 2026, 3, 0, 8, 7, 6, 2, 1},
      {"hour 24", 2026, 3, 9, 24, 7, 6, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct tm t;
    memset(&t, 0, sizeof t);
    // A tm counts years from 1900, so year 999 is stored as -901; months in the table are already
    // zero-based.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    t.tm_wday = c.wday;
    char out[qel_uapi::kSubmitCommentTextSize];
    const size_t length = qel_uapi::FormatSubmitCommentText(&t, c.segment, out);
    const std::string want = ReferenceCommentText(&t, c.segment);
    EXPECT_EQ(want, out);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(want.size(), length);
  }
  char out[qel_uapi::kSubmitCommentTextSize];
  // The formatter runs while the arguments are evaluated, so the buffer is filled before the
  // string constructor reads it with the returned length.
  EXPECT_EQ(ReferenceCommentText(nullptr, 0x2a), std::string(out, qel_uapi::FormatSubmitCommentText(
                                                                    nullptr, 0x2a, out)));
  // Today's local time, as a submit formats it.
  const time_t now = time(nullptr);
  struct tm local;
  ASSERT_TRUE(localtime_r(&now, &local));
  qel_uapi::FormatSubmitCommentText(&local, 3, out);
  EXPECT_EQ(ReferenceCommentText(&local, 3), out);
}

}  // namespace
