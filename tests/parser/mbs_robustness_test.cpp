// Damaged models: every cut of rich models and many single-word changes
// must end in a clean success or a clean failure (the sanitizer build
// checks every access), with events that are a prefix of the full parse.
#include <gtest/gtest.h>

#include <algorithm>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Recorder;
using mbs_writer::Image;
using mbs_writer::Tail;

// Offsets by which an event's data is complete: `least` is where the event is
// raised at the latest (its section fully present), `most` where it may be
// raised at the earliest (a copying event may precede its bytes).
struct EventSpan {
  size_t least, most;
};

std::vector<EventSpan> Spans(const Image& img, const Recorder& full) {
  std::vector<EventSpan> spans;
  size_t buffer = 0, segment = 0, blob = 0;
  for (uint32_t type : full.types) {
    std::string seg = "segments[" + std::to_string(segment) + "]";
    switch (type) {
      case MBS_EVENT_HEADER:
        spans.push_back({img.end("header"), img.end("header")});
        break;
      case MBS_EVENT_BUFFER: {
        size_t e = img.end("buffers[" + std::to_string(buffer++) + "]");
        spans.push_back({e, e});
        break;
      }
      case MBS_EVENT_SEGMENT:
        spans.push_back({img.end(seg + ".pages"), img.end(seg + ".pages")});
        break;
      case MBS_EVENT_CMD_STREAM:
        spans.push_back({img.end(seg + ".cmd_stream"), img.end(seg + ".cmd_buffer_index")});
        ++segment;
        break;
      case MBS_EVENT_SW_OP_STREAM:
        spans.push_back({img.end(seg), img.end(seg)});
        ++segment;
        break;
      case MBS_EVENT_COEFFICIENTS:
        spans.push_back({img.end("coefficients"), img.end("coefficients.length")});
        break;
      case MBS_EVENT_GENERAL_BLOB: {
        std::string b = "blobs[" + std::to_string(blob++) + "]";
        spans.push_back({img.end(b), img.end(b + ".buffer_index")});
        break;
      }
    }
  }
  return spans;
}

// Offsets at which the model may end.
std::vector<size_t> ValidEnds(const Image& img, size_t blobs) {
  std::vector<size_t> ends = {img.end("coefficients"), img.bytes.size()};
  for (size_t i = 0; i < blobs; ++i) ends.push_back(img.end("blobs[" + std::to_string(i) + "]"));
  return ends;
}

struct SweepCase {
  uint32_t version;
  Tail tail;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << "version " << c.version << " tail " << static_cast<int>(c.tail);
}

class Sweep : public testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    model_ = mbs_writer::RichModel(GetParam().version, GetParam().tail);
    img_ = mbs_writer::Write(model_);
    auto out = mbs_test::ParseBytes(img_.bytes, full_);
    ASSERT_EQ(out.rc, 0) << out.err;
  }

  bool IsPrefix(const std::vector<uint32_t>& types) const {
    return types.size() <= full_.types.size() &&
           std::equal(types.begin(), types.end(), full_.types.begin());
  }

  mbs_writer::Model model_;
  Image img_;
  Recorder full_;
};

TEST_P(Sweep, TruncatedAtEveryByte) {
  std::vector<EventSpan> spans = Spans(img_, full_);
  std::vector<size_t> ends = ValidEnds(img_, model_.blobs.size());
  for (size_t n = 0; n < img_.bytes.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    std::vector<uint8_t> cut(img_.bytes.begin(), img_.bytes.begin() + n);
    Recorder rec;
    auto out = mbs_test::ParseBytes(cut, rec);
    bool valid_end = std::find(ends.begin(), ends.end(), n) != ends.end();
    ASSERT_EQ(out.rc, valid_end ? 0 : -1) << out.err;
    if (valid_end) {
      ASSERT_EQ(out.err, "");
    } else {
      // Nothing read before the cut changed, so the data running out is the
      // only reason to fail; an extension cut between blocks finds no
      // header word at all. No bytes at all are refused at creation.
      ASSERT_TRUE(n == 0 || out.err.rfind(mbs_test::Fatal("read failure (0x"), 0) == 0 ||
                  out.err == mbs_test::Fatal("Failed to read Extension block subbock header\n"))
          << out.err;
      ASSERT_TRUE(mbs_test::AllFatalLines(out.err)) << out.err;
    }
    ASSERT_TRUE(IsPrefix(rec.types));
    size_t least = 0, most = 0;
    for (const EventSpan& s : spans) {
      least += s.least <= n;
      most += s.most <= n;
    }
    ASSERT_GE(rec.types.size(), least);
    ASSERT_LE(rec.types.size(), most);
  }
}

TEST_P(Sweep, EveryWordChanged) {
  const uint32_t kValues[] = {0, 1, 2, 3, 4, 6, 7, 15, 16, 17, 21, 51, 0x100, 0xFFFF,
                              0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  // Every aligned word and every field that blobs moved off the grid.
  std::vector<size_t> offsets = img_.word_offsets();
  for (size_t at = 0; at + 4 <= img_.bytes.size(); at += 4) offsets.push_back(at);
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  size_t failures = 0;
  for (size_t at : offsets) {
    uint32_t original = 0;
    for (int i = 3; i >= 0; --i) original = original << 8 | img_.bytes[at + i];
    std::vector<uint32_t> values(std::begin(kValues), std::end(kValues));
    values.insert(values.end(), {original + 1, original - 1, original ^ 0x00800000,
                                 original ^ 0x00000070, original << 1});
    for (uint32_t v : values) {
      if (v == original) continue;
      SCOPED_TRACE("word at " + std::to_string(at) + " (" + img_.name_at(at) + ") = " +
                   std::to_string(v));
      Image changed = img_;
      changed.set_word_at(at, v);
      Recorder rec;
      rec.max_destination = 1 << 20;
      auto out = mbs_test::ParseBytes(changed.bytes, rec);
      ASSERT_TRUE(out.rc == 0 || out.rc == -1) << out.rc;
      if (out.rc == 0) {
        ASSERT_EQ(out.err, "");
      } else {
        ++failures;
        ASSERT_FALSE(out.err.empty());
        ASSERT_TRUE(mbs_test::AllFatalLines(out.err)) << out.err;
      }
    }
  }
  EXPECT_GT(failures, 0u);
}

std::string SweepName(const testing::TestParamInfo<SweepCase>& info) {
  static const char* const kTails[] = {"End", "Blobs", "Extension"};
  return "V" + std::to_string(info.param.version) + kTails[static_cast<int>(info.param.tail)];
}

INSTANTIATE_TEST_SUITE_P(RichModels, Sweep,
                         testing::Values(SweepCase{11, Tail::kBlobs},
                                         SweepCase{12, Tail::kExtension},
                                         SweepCase{13, Tail::kNone},
                                         SweepCase{15, Tail::kExtension},
                                         SweepCase{15, Tail::kBlobs}),
                         SweepName);

}  // namespace
