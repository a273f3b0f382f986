// What may follow the coefficients: the end of the data, the extension
// section or, after a gather operation, general blobs; and lengths of
// streams, coefficients and blobs that reach past the end.
#include <gtest/gtest.h>

#include <functional>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Fatal;
using mbs_test::Recorder;
using mbs_writer::Image;
using mbs_writer::Model;

// The message goes on after 0x with a part the tests leave open, so the tables add "..." to match
// it as a prefix.
const std::string kReadFailure = Fatal("read failure (0x");

// Minimal model with a software segment, optionally holding a gather.
Model Base(bool gather) {
  Model m = mbs_writer::MinimalModel(15);
  mbs_writer::Segment sw;
  sw.type = mbs_writer::kSegmentSw;
  mbs_writer::Operation op;
  // The operation type decides how bytes after the coefficients are taken: a gather leads to
  // blobs, type 2 does not.
  op.type = gather ? mbs_writer::kOpGather : 2;
  sw.ops = {op};
  m.segments.push_back(sw);
  // Eight bytes are two words, so a patched coefficient length of 3 already reaches past the end.
  m.coefficients = {1, 2, 3, 4, 5, 6, 7, 8};
  return m;
}

// Lowest byte first, so Words({4}) gives the bytes 4, 0, 0, 0.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// A case changes the model through describe before it is written, or the written bytes through
// patch. Patching a length afterwards gives a file whose counts disagree with its contents.
struct TailCase {
  const char* name;
  bool gather;
  std::function<void(Model&)> describe;
  std::function<void(Image&)> patch;  // may be null
  bool ok;
  // Expected stderr: exact lines; a line ending in "..." matches as a prefix.
  std::vector<std::string> lines;
  // Exact when the parse succeeds; an upper limit when it fails.
  size_t blob_events;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

// Splits err after each newline and wants the same number of lines in the same order; two empty
// sides match. Text after the last newline counts as a line of its own.
bool LinesMatch(const std::string& err, const std::vector<std::string>& want) {
  std::vector<std::string> got;
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    size_t end = nl == std::string::npos ? err.size() : nl + 1;
    got.push_back(err.substr(at, end - at));
    at = end;
  }
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& w = want[i];
    // The dots stand for any rest of the line, including its newline. The size check makes a bare
    // "..." compare literally.
    if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0) {
      if (got[i].compare(0, w.size() - 3, w, 0, w.size() - 3) != 0) return false;
    } else if (got[i] != w) {
      return false;
    }
  }
  return true;
}

const std::vector<TailCase>& AllTails() {
  // These helpers capture by value, because the closures they return stay in the static table
  // after the arguments are gone.
  auto ext = [](std::vector<mbs_writer::ExtensionBlock> blocks) {
    return [blocks](Model& m) {
      m.has_extension = true;
      m.extension = blocks;
    };
  };
  auto trailing = [](std::vector<uint8_t> bytes) {
    return [bytes](Model& m) { m.trailing = bytes; };
  };
  auto blobs = [](std::vector<mbs_writer::Blob> b) { return [b](Model& m) { m.blobs = b; }; };
  // Numbers behind some rows: a trailing word 0x0AB12D34 opens an extension, while 0x0AB12D35 is
  // just excess. A block header holds its payload size from bit 8 up, so 9 << 8 asks for nine
  // bytes where eight follow. With 5 << 8 the five bytes are there, but the patch cuts off the
  // three bytes of padding. A length of 0x40000001 words is 0x100000004 bytes, which 32-bit
  // arithmetic would shorten to 4.
  static const std::vector<TailCase> cases = {
      {"EndAfterCoefficients", false, nullptr, nullptr, true, {}, 0},
      {"NoCoefficients", false, [](Model& m) { m.coefficients.clear(); }, nullptr, true, {}, 0},
      {"ExtraWord", false, trailing(Words({0x0AB12D35})), nullptr, false,
       {Fatal("MBS file is too long\n")}, 0},
      {"ExtraBytes", false, trailing({0x34, 0x2D}), nullptr, false,
       {kReadFailure + "...", Fatal("MBS file is too long\n")}, 0},
      {"ExtensionNoBlocks", false, ext({}), nullptr, true, {}, 0},
      {"ExtensionBlocks", false, ext({{0xFF, {1, 2, 3, 4, 5}}, {0, {}}, {7, {9, 9, 9, 9}}}),
       nullptr, true, {}, 0},
      {"BytesAfterLastBlockIgnored", false,
       [](Model& m) {
         m.has_extension = true;
         m.extension = {{0, {1}}};
         m.trailing = Words({0xDEADBEEF, 1, 2});
       },
       nullptr, true, {}, 0},
      {"ExtensionBlockCountMissing", false, trailing(Words({0x0AB12D34})), nullptr, false,
       {kReadFailure + "...", Fatal("Failed to read extension block count\n")}, 0},
      {"ExtensionBlockHeaderMissing", false, ext({{0, {1, 2, 3, 4}}}),
       [](Image& img) { img.set_word("extension.block_count", 2); }, false,
       {Fatal("Failed to read Extension block subbock header\n")}, 0},
      {"ExtensionPayloadShort", false, trailing(Words({0x0AB12D34, 1, 9 << 8, 1, 2})), nullptr,
       false, {kReadFailure + "...", Fatal("Failed to read extension sub block\n")}, 0},
      {"ExtensionPaddingMissing", false, trailing(Words({0x0AB12D34, 1, 5 << 8, 1, 0x22})),
       [](Image& img) { img.bytes.resize(img.bytes.size() - 3); }, false,
       {kReadFailure + "...", Fatal("Failed to read extension sub block\n")}, 0},
      {"ExtensionPayloadHuge", false, trailing(Words({0x0AB12D34, 1, 0xFFFFFF00, 1})), nullptr,
       false, {kReadFailure + "...", Fatal("Failed to read extension sub block\n")}, 0},
      {"GatherNoBlobs", true, nullptr, nullptr, true, {}, 0},
      {"GatherBlobs", true, blobs({{3, {1, 2, 3}}, {4, {}}, {5, std::vector<uint8_t>(9, 7)}}),
       nullptr, true, {}, 3},
      {"GatherExtensionIsBlob", true, ext({}),
       nullptr, false, {kReadFailure + "..."}, 0},
      {"BlobPastEnd", true, blobs({{3, {1, 2, 3, 4}}}),
       [](Image& img) { img.set_word("blobs[0].size", 5); }, false, {kReadFailure + "..."}, 1},
      {"BlobSizeHuge", true, blobs({{3, {1, 2, 3, 4}}}),
       [](Image& img) { img.set_word("blobs[0].size", 0xFFFFFFFF); }, false,
       {kReadFailure + "..."}, 1},
      {"BlobIndexMissing", true, trailing(Words({4})), nullptr, false, {kReadFailure + "..."},
       0},
      {"BlobSizeCut", true, trailing({1, 0}), nullptr, false, {kReadFailure + "..."}, 0},
      {"CoefficientsPastEnd", false, nullptr,
       [](Image& img) { img.set_word("coefficients.length", 3); }, false,
       {kReadFailure + "..."}, 0},
      {"CoefficientsLengthWraps", false, nullptr,
       [](Image& img) { img.set_word("coefficients.length", 0x40000001); }, false,
       {kReadFailure + "..."}, 0},
      {"CommandStreamPastEnd", false, nullptr,
       [](Image& img) { img.set_word("segments[0].cmd_length", 1000); }, false,
       {kReadFailure + "..."}, 0},
      {"CommandStreamLengthWraps", false, nullptr,
       [](Image& img) { img.set_word("segments[0].cmd_length", 0x40000001); }, false,
       {kReadFailure + "..."}, 0},
  };
  return cases;
}

class Tails : public testing::TestWithParam<TailCase> {};

TEST_P(Tails, EndOfData) {
  const TailCase& c = GetParam();
  Model m = Base(c.gather);
  // An empty std::function throws when called, so rows with nullptr are skipped here and at patch.
  if (c.describe) c.describe(m);
  Image img = mbs_writer::Write(m);
  if (c.patch) c.patch(img);
  Recorder rec;
  rec.max_destination = 1 << 20;
  auto out = mbs_test::ParseBytes(img.bytes, rec);
  EXPECT_EQ(out.rc, c.ok ? 0 : -1);
  EXPECT_TRUE(LinesMatch(out.err, c.lines)) << out.err;
  size_t blob_events = std::count(rec.types.begin(), rec.types.end(), MBS_EVENT_GENERAL_BLOB);
  if (c.ok) {
    EXPECT_EQ(blob_events, c.blob_events);
    ASSERT_EQ(rec.blobs.size(), m.blobs.size());
    for (size_t i = 0; i < m.blobs.size(); ++i) {
      EXPECT_EQ(rec.blobs[i].index, m.blobs[i].buffer_index);
      EXPECT_EQ(rec.blobs[i].bytes, m.blobs[i].data);
    }
  } else {
    // A length past the end may be refused before or after its event.
    EXPECT_LE(blob_events, c.blob_events);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Tails, testing::ValuesIn(AllTails()),
                         [](const auto& info) { return std::string(info.param.name); });

// A length past the end is a short read; the callback never sees a size
// that differs from the section's 64-bit byte count.
TEST(Lengths, PastTheEndAreShortReads) {
  for (const char* field : {"coefficients.length", "segments[0].cmd_length"}) {
    // 3 is one word more than the coefficients hold. Multiplied by four in 32 bits, the other
    // values would come out as 4, 0 and 0xFFFFFFFC, so 0x80000000 words could pass for an empty
    // section.
    for (uint32_t len : {3u, 0x40000001u, 0x80000000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::string(field) + " " + std::to_string(len));
      Image img = mbs_writer::Write(Base(false));
      img.set_word(field, len);
      Recorder rec;
      auto out = mbs_test::ParseBytes(img.bytes, rec);
      EXPECT_EQ(out.rc, -1);
      EXPECT_TRUE(mbs_test::AllFatalLines(out.err)) << out.err;
      // The length may be refused before the section is announced, so the event is optional. If it
      // came last, its size must be the 64-bit product: 0x40000001 gives 0x100000004.
      if (!rec.types.empty() && rec.types.back() == MBS_EVENT_COEFFICIENTS) {
        EXPECT_EQ(rec.presets.back().size, uint64_t{len} * 4);
      }
    }
  }
}

// A page count past the end is a short read before the segment event (and
// before any page list is allocated for it).
TEST(Lengths, PageCountPastTheEnd) {
  // 100 is simply more than the file holds; 0x40000000 times four would be 0 in 32 bits.
  for (uint32_t count : {100u, 0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    Image img = mbs_writer::Write(Base(false));
    img.set_word("segments[0].page_count", count);
    Recorder rec;
    auto out = mbs_test::ParseBytes(img.bytes, rec);
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(LinesMatch(out.err, {kReadFailure + "..."})) << out.err;
    // The model has one buffer, so the list ends where the segment event would come.
    EXPECT_EQ(rec.types, (std::vector<uint32_t>{MBS_EVENT_HEADER, MBS_EVENT_BUFFER}));
  }
}

// The blob state belongs to one parse: a gather in one model does not make
// the next model expect blobs.
TEST(BlobState, NotCarriedToTheNextParse) {
  Model first = Base(true);
  first.blobs = {{2, {1, 2}}};
  Recorder r1;
  ASSERT_EQ(mbs_test::ParseBytes(mbs_writer::Write(first).bytes, r1).rc, 0);
  ASSERT_EQ(r1.blobs.size(), 1u);

  Model second = Base(false);
  // A blob starts with its size and then its index, so 8 and 2 would read as an eight-byte blob
  // for buffer 2 if the gather were remembered. With no data behind them that would be a read
  // failure; the message expected below shows that the words were taken as excess.
  second.trailing = Words({8, 2});
  Recorder r2;
  auto out = mbs_test::ParseBytes(mbs_writer::Write(second).bytes, r2);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, Fatal("MBS file is too long\n"));
  EXPECT_TRUE(r2.blobs.empty());
}

}  // namespace
