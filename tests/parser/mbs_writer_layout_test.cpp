// The model writer's byte layout, word by word against the file tables, so
// that the parser tests do not rest on a writer that shares a misreading.
#include <gtest/gtest.h>

#include <algorithm>

#include "mbs_writer.h"

namespace {

using mbs_writer::Model;

std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 4, 0u);
  std::vector<uint32_t> w(bytes.size() / 4);
  for (size_t i = 0; i < w.size(); ++i)
    for (int b = 3; b >= 0; --b) w[i] = w[i] << 8 | bytes[4 * i + b];
  return w;
}

TEST(WriterLayout, Version12HardwareModel) {
  Model m;
  m.version = 12;
  m.submit_word = 0x0123456789ABCDEFull;
  mbs_writer::Tensor in = mbs_writer::MakeTensor({2, 4}, 0x00800004, "abc");
  in.q8a_scale = 0.5f;
  in.innermost_stride = 8;
  in.order = 7;
  m.inputs = {in};
  m.buffers = {{4, 16}};
  mbs_writer::Segment s;
  s.id = 5;
  s.segment_word = 0x77;
  mbs_writer::Tensor t = mbs_writer::MakeTensor({4}, 4);
  t.offset = 4;
  t.tensor_id = 9;
  s.inputs = {t};
  s.pages = {3, 4};
  s.mapping = {1};
  s.cmd_buffer_index = 1;
  s.cmd_stream = {1, 2, 3, 4};
  m.segments = {s};
  mbs_writer::Image img = mbs_writer::Write(m);
  const std::vector<uint32_t> want = {
      0x42BEEF42, 12, 0, 0, 0x89ABCDEF, 0x01234567,  // header words
      1,                                             // inputs
      8, 2, 2, 4, 0x00800004, 0x3F000000, 8, 0, 7, 3, 0x00636261,
      0,                                              // outputs
      1, 4, 16,                                       // buffers
      1,                                              // segments
      5, 1, 0x77,                                     // id, type, word
      1, 1, 4, 4, 4, 0, 0, 0, 1, 4, 9, 0,             // one input
      0,                                              // outputs
      0, 2, 3, 4,                                     // on-chip, pages
      1, 1, 1, 1, 0x04030201,                         // map, stream
      0,                                              // coefficients
  };
  EXPECT_EQ(Words(img.bytes), want);
  EXPECT_EQ(img.offset("inputs[0].scale"), 12 * 4u);
  EXPECT_EQ(img.offset("inputs[0].name"), 17 * 4u);
  EXPECT_EQ(img.field("inputs[0].name").size, 3u);
  EXPECT_EQ(img.offset("segments[0].inputs[0].tensor_id"), 36 * 4u);
  EXPECT_EQ(img.offset("segments[0].pages[1]"), 42 * 4u);
  EXPECT_EQ(img.offset("segments[0].cmd_stream"), 47 * 4u);
  EXPECT_EQ(img.end("segments"), 48 * 4u);
  EXPECT_EQ(img.offset("coefficients.length"), 48 * 4u);
  EXPECT_EQ(img.offset("end"), img.bytes.size());
  EXPECT_EQ(img.word("segments[0].page_count"), 2u);
}

// Software tails of versions 14 and 15, with BRNs, a 13+ stride list, blobs
// and an extension block.
TEST(WriterLayout, SoftwareTailsAndTrailers) {
  for (uint32_t version : {14u, 15u}) {
    SCOPED_TRACE(version);
    Model m;
    m.version = version;
    m.brns = {69315};
    m.buffers = {{7, 8}};
    mbs_writer::Segment s;
    s.id = 2;
    s.type = mbs_writer::kSegmentSw;
    mbs_writer::Tensor b = mbs_writer::MakeTensor({3}, 4, "ignored");
    b.strides = {3};
    b.tensor_id = 6;
    s.sw_buffers = {b};
    mbs_writer::Operation op;
    op.type = 4;
    op.name = "Ga";
    op.params_text = "{}";
    op.params = {5, 6};
    op.inputs = {7};
    s.ops = {op};
    m.segments = {s};
    m.coefficients = {9};
    m.blobs = {{1, {0xAA, 0xBB, 0xCC, 0xDD}}};
    m.has_extension = true;
    m.extension = {{0x11, {1, 2, 3, 4, 5}}};
    std::vector<uint32_t> want = {0x42BEEF42, version, 0, 0, 0, 0, 0, 0, 1, 69315,
                                  1, 7, 8, 1, 2, 3, 0, 0, 0, 0, 0};
    // Software buffer: index, offset, size, format, stride list, order,
    // dims, tensor id; no name.
    want.insert(want.end(), {1, 1, 0, 3, 4, 1, 3, 0, 1, 3, 6});
    want.insert(want.end(), {1, 4});
    if (version == 15)
      want.insert(want.end(), {2, 0x6147, 0, 2, 0x7D7B});
    else
      want.insert(want.end(), {2, 5, 6});
    want.insert(want.end(), {1, 7, 0});
    want.insert(want.end(), {1, 9});                       // coefficients
    want.insert(want.end(), {4, 1, 0xDDCCBBAA});           // blob
    want.insert(want.end(), {0x0AB12D34, 1, 5 << 8 | 0x11, 0x04030201, 5});
    mbs_writer::Image img = mbs_writer::Write(m);
    EXPECT_EQ(Words(img.bytes), want);
    EXPECT_EQ(img.field("blobs[0].data").size, 4u);
    EXPECT_EQ(img.field("extension.blocks[0].payload").size, 5u);
  }
}

// Word fields after an unpadded blob lie off the 4-byte grid; the list of
// word offsets names them so that sweeps can reach them.
TEST(WriterLayout, WordOffsetsFollowUnpaddedBlobs) {
  Model m;
  m.buffers = {{7, 8}};
  m.segments = {mbs_writer::Segment{}};
  m.segments[0].mapping = {1};
  m.blobs = {{1, {1, 2, 3}}, {2, {}}};
  mbs_writer::Image img = mbs_writer::Write(m);
  const size_t second = img.offset("blobs[1].size");
  EXPECT_EQ(second, img.end("blobs[0].data"));
  EXPECT_EQ(second % 4, 3u);
  const std::vector<size_t> at = img.word_offsets();
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  for (const char* path : {"magic", "segments[0].mapping[0]", "coefficients.length",
                           "blobs[0].buffer_index", "blobs[1].size", "blobs[1].buffer_index"})
    EXPECT_EQ(std::count(at.begin(), at.end(), img.offset(path)), 1) << path;
  EXPECT_EQ(std::count(at.begin(), at.end(), img.offset("blobs[0].data")), 0);
  EXPECT_EQ(at.back() + 4, img.bytes.size());
}

}  // namespace
