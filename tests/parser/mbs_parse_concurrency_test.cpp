// Parses on different threads keep their own state: the version of one model
// and the blob expectation set by a gather operation never leak into another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Recorder;
using mbs_writer::Tail;

struct Outcome {
  int32_t rc;
  std::vector<uint32_t> types;
  uint32_t version;
  std::vector<mbs_test::Blob> blobs;
  std::string op_name;
};

Outcome ParseOnce(const std::vector<uint8_t>& bytes) {
  Recorder rec;
  MBSParser* parser = nullptr;
  Outcome run{-2, {}, 0, {}, {}};
  if (MBSParserCreateFromBuffer(&parser, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                &Recorder::Callback, &rec) != 0)
    return run;
  run.rc = MBSParserParse(parser);
  MBSParserDestroy(parser);
  run.types = rec.types;
  run.version = rec.header ? rec.header->version : 0;
  run.blobs = std::move(rec.blobs);
  if (!rec.sw_streams.empty()) run.op_name = rec.sw_streams[0]->ops[0].name;
  return run;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.rc != b.rc || a.types != b.types || a.version != b.version || a.op_name != b.op_name ||
      a.blobs.size() != b.blobs.size())
    return false;
  for (size_t i = 0; i < a.blobs.size(); ++i)
    if (a.blobs[i].index != b.blobs[i].index || a.blobs[i].bytes != b.blobs[i].bytes) return false;
  return true;
}

TEST(ParseConcurrency, TwoThreadsDoNotInterfere) {
  // One model with blobs in version 11, one whose extension section would be
  // misread as blobs, in version 15, and a plain version-13 model.
  const std::vector<std::vector<uint8_t>> models = {
      mbs_writer::Write(mbs_writer::RichModel(11, Tail::kBlobs)).bytes,
      mbs_writer::Write(mbs_writer::RichModel(15, Tail::kExtension)).bytes,
      mbs_writer::Write(mbs_writer::RichModel(13, Tail::kNone)).bytes,
  };
  std::vector<Outcome> expected;
  for (const auto& m : models) {
    expected.push_back(ParseOnce(m));
    ASSERT_EQ(expected.back().rc, 0);
  }
  ASSERT_EQ(expected[0].blobs.size(), 3u);

  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  std::atomic<int> mismatches[2] = {{0}, {0}};
  auto worker = [&](int id) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int r = 0; r < kRounds; ++r) {
      // Thread 0 alternates 0 and 2, thread 1 keeps parsing model 1, so
      // the gather model runs beside the extension model all the time.
      size_t which = id == 1 ? 1 : (r % 2 ? 2 : 0);
      if (!Same(ParseOnce(models[which]), expected[which])) mismatches[id].fetch_add(1);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches[0].load(), 0);
  EXPECT_EQ(mismatches[1].load(), 0);
}

}  // namespace
