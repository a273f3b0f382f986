// Reorg forward and reverse against the partner positions of its definition,
// the block layout it produces, the round trip, its refusals (parameter
// count, sizes, channels that are no multiple of s x s) and its kernel
// failures with their log lines and records.
#include "software_ops/qel_reorg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_lines_support.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelReorg;

/* Every input position (bi, k, j, i) and its partner in a tensor of width
   w x s, height h x s and c / (s x s) channels: forward moves the value to
   the partner, reverse fetches it from there. */
std::vector<float> Reference(const std::vector<unsigned> &d, unsigned s, bool forward,
                             const std::vector<float> &src) {
  const unsigned b = d[0], c = d[1], h = d[2], w = d[3], out_c = c / (s * s);
  std::vector<float> dst(src.size(), -1.0f);
  for (unsigned bi = 0; bi < b; ++bi)
    for (unsigned k = 0; k < c; ++k)
      for (unsigned j = 0; j < h; ++j)
        for (unsigned i = 0; i < w; ++i) {
          const unsigned in_index = i + w * (j + h * (k + c * bi));
          const unsigned c2 = k % out_c, offset = k / out_c;
          const unsigned w2 = i * s + offset % s, h2 = j * s + offset / s;
          const unsigned out_index = w2 + w * s * (h2 + h * s * (c2 + out_c * bi));
          if (forward)
            dst[out_index] = src[in_index];
          else
            dst[in_index] = src[out_index];
        }
  return dst;
}

std::vector<float> Counting(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i);
  return v;
}

class ReorgTest : public SwOpFixture {
 protected:
  OpResult Reorg(std::vector<uint32_t> words, std::vector<LogLine> *log = nullptr) {
    auto op = MakeOp<QelReorg>({1}, {2}, std::move(words));
    OpResult r;
    const std::vector<LogLine> lines = CaptureLog(LIBVORN_LOG_ERROR, [&] { r = Run(*op); });
    if (log) *log = lines;
    return r;
  }
};

TEST_F(ReorgTest, MovesEveryValueToItsPartner) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<uint32_t> words;
    QelDnnBufAttrsMemFormat in = FloatFormat(), out = FloatFormat();
  };
  const Case cases[] = {
      {"four channels into one block", {1, 4, 1, 1}, {2, 1}},
      {"one block back into four channels", {1, 4, 1, 1}, {2, 0}},
      {"2x2 planes, forward", {1, 4, 2, 2}, {2, 1}},
      {"2x2 planes, reverse", {1, 4, 2, 2}, {2, 0}},
      {"two batch items, two channel groups", {2, 8, 3, 2}, {2, 1}},
      {"two batch items, reverse", {2, 8, 3, 2}, {2, 0}},
      {"any non-zero direction is forward", {2, 8, 3, 2}, {2, 7}},
      {"stride 3", {1, 9, 2, 3}, {3, 1}},
      {"stride 3, reverse", {1, 18, 1, 2}, {3, 0}},
      {"stride 1 copies", {1, 3, 2, 2}, {1, 1}},
      {"8-bit input, 16-bit output",
       {1, 8, 2, 3},
       {2, 1},
       FixedFormat(8, true, 0, 4),
       FixedFormat(16, true, 0, 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed(c.dims, c.in)), nullptr);
    ASSERT_NE(Add(2, Packed(c.dims, c.out)), nullptr);
    const size_t count = size_t{c.dims[0]} * c.dims[1] * c.dims[2] * c.dims[3];
    Fill(1, Counting(count));
    const OpResult r = Reorg(c.words);
    ASSERT_TRUE(r.ok) << r;
    const std::vector<float> got = Read(2);
    EXPECT_EQ(got, Reference(c.dims, c.words[0], c.words[1] != 0, Counting(count)));
    std::vector<float> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, Counting(count)) << "every value exactly once";
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(ReorgTest, ChannelsBecomeSpatialBlocks) {
  // Channel k, row j, column i of a 1x4x2x2 input lands at row 2j + k / 2,
  // column 2i + k mod 2 of one 4x4 plane.
  ASSERT_NE(Add(1, Float({1, 4, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 4, 4})), nullptr);
  std::vector<float> x(16);
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned i = 0; i < 2; ++i)
        x[(k * 2 + j) * 2 + i] = static_cast<float>(100 * k + 10 * j + i);
  Fill(1, x);
  ASSERT_TRUE(Reorg({2, 1}).ok);
  const std::vector<float> plane = Read(2);
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(plane[(2 * j + k / 2) * 4 + 2 * i + k % 2],
                  static_cast<float>(100 * k + 10 * j + i))
            << "k " << k << " j " << j << " i " << i;
}

TEST_F(ReorgTest, ForwardThenReverseRestores) {
  const std::vector<unsigned> d = {2, 8, 3, 5};
  const std::vector<float> x = Counting(2 * 8 * 3 * 5);
  ASSERT_NE(Add(1, Float(d)), nullptr);
  ASSERT_NE(Add(2, Float(d)), nullptr);
  ASSERT_NE(Add(3, Float(d)), nullptr);
  Fill(1, x);
  ASSERT_TRUE(Reorg({2, 1}).ok);
  auto back = MakeOp<QelReorg>({2}, {3}, {2, 0});
  ASSERT_TRUE(Run(*back).ok);
  EXPECT_EQ(Read(3), x);
}

TEST_F(ReorgTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<unsigned> in, out;
    std::vector<uint32_t> words;
    std::string message;
  };
  const Case cases[] = {
      {"no words",
       {1, 4, 1, 1},
       {1, 4, 1, 1},
       {},
       "Reorg needs 2 parameters (stride and forward).But there are 0 params provided."},
      {"one word",
       {1, 4, 1, 1},
       {1, 4, 1, 1},
       {2},
       "Reorg needs 2 parameters (stride and forward).But there are 1 params provided."},
      {"three words",
       {1, 4, 1, 1},
       {1, 4, 1, 1},
       {2, 1, 0},
       "Reorg needs 2 parameters (stride and forward).But there are 3 params provided."},
      {"output smaller",
       {1, 4, 1, 1},
       {1, 3, 1, 1},
       {2, 1},
       "Output buffer too small (12).Should be >= 16"},
      // These would write some outputs twice and leave others unwritten.
      {"5 channels, stride 2",
       {1, 5, 1, 2},
       {1, 5, 1, 2},
       {2, 1},
       "Reorg channels (5) must be a multiple of stride^2 (4)."},
      {"6 channels, stride 2, reverse",
       {2, 6, 2, 2},
       {2, 6, 2, 2},
       {2, 0},
       "Reorg channels (6) must be a multiple of stride^2 (4)."},
      {"12 channels, stride 3",
       {1, 12, 1, 1},
       {1, 12, 1, 1},
       {3, 1},
       "Reorg channels (12) must be a multiple of stride^2 (9)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in)), nullptr);
    ASSERT_NE(Add(2, Float(c.out)), nullptr);
    const OpResult r = Reorg(c.words);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(Measurements().empty()) << "nothing locked, nothing measured";
    EXPECT_TRUE(PaddingUntouched(2));
    const Layout l = LayoutOf(Float(c.out));
    EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + l.Bytes()),
              std::vector<uint8_t>(l.Bytes(), kSentinel));
  }
}

TEST_F(ReorgTest, LookupsAndCounts) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs;
    QelRet code;
    std::string message;
  };
  const Case cases[] = {
      {"no tensors", {}, {}, QelRet::INVALID_ARGUMENT, "Reorg input or output buffer wrong size."},
      {"two inputs",
       {1, 1},
       {2},
       QelRet::INVALID_ARGUMENT,
       "Reorg input or output buffer wrong size."},
      {"missing input", {5}, {2}, QelRet::SW_LAYER_ERROR, "Reorg no input tensor with id: 5"},
      {"missing output", {1}, {6}, QelRet::SW_LAYER_ERROR, "Reorg no output tensor with id: 6"},
  };
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 1, 1})), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelReorg>(c.ins, c.outs, {2, 1});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

// The kernel's failures are logged as before and now also recorded with
// code 7 and a message (they left code 0 and an empty message).
TEST_F(ReorgTest, KernelFailuresAreLoggedAndRecorded) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    std::string log_start, message;
  };
  const Case cases[] = {
      {"stride above the channels",
       {3, 1},
       "The stride is too big for given channels numer. Should be >= stride^2.\n"
       "Current values are: c=4, s=3",
       "Reorg stride is too big for the channels: c=4, s=3, c should be >= s^2."},
      // 65536 x 65536 is 0 in 32 bits: no division by zero.
      {"stride squared past 32 bits",
       {65536, 1},
       "The stride is too big for given channels numer. Should be >= stride^2.\n"
       "Current values are: c=4, s=65536",
       "Reorg stride is too big for the channels: c=4, s=65536, c should be >= s^2."},
      {"stride 0",
       {0, 1},
       "Wrong dimensions or buffer addreses. Verify: w=1, h=1, c=4, b=1, s=0, in=0x",
       "Reorg wrong dimensions or buffer addresses: w=1, h=1, c=4, b=1, s=0."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
    ASSERT_NE(Add(2, Float({1, 4, 1, 1})), nullptr);
    std::vector<LogLine> log;
    auto op = MakeOp<QelReorg>({1}, {2}, c.words);
    OpResult r;
    log = CaptureLog(LIBVORN_LOG_ERROR, [&] { r = Run(*op); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_reorg.cpp:Reorg:"), 0u)
        << "the kernel's place became the file";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, "ERROR");
    EXPECT_EQ(log[0].text.find(c.log_start), 0u) << log[0];
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Reorg algorithm"), 1);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 16), std::vector<uint8_t>(16, kSentinel));
  }
}

// Channels that are no multiple of s x s only reach the kernel directly: with
// c = 5, s = 2, w = 2 channel 4's second column has partner 10 = end.
TEST_F(ReorgTest, KernelStopsAtAPartnerOutOfRange) {
  QelReorg op;
  std::vector<float> src = Counting(10), dst(10, -1.0f);
  bool ok = true;
  const std::vector<LogLine> log = CaptureLog(LIBVORN_LOG_ERROR, [&] {
    ok = op.Reorg<float>(src.data(), 2, 1, 5, 1, 2, true, dst.data());
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(log, std::vector<LogLine>({{"ERROR", "out_index (10) out of range (10)"}}));
  EXPECT_EQ(op.GetLastError()->GetName(), "Reorg out_index (10) out of range (10).");
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
  // Channels 0 to 3 fill the 2x2 blocks of the 4x2 plane, channel 4's first
  // column reached position 8; position 9 was never written.
  EXPECT_EQ(dst, std::vector<float>({0, 2, 1, 3, 4, 6, 5, 7, 8, -1}));
}

// The byte-size test compares device sizes; the host buffers must hold the
// w x h x c x b values the kernel touches.
TEST_F(ReorgTest, HostBuffersSmallerThanTheWalkAreRefused) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    std::string message;
  };
  TensorPlan short_in = Float({1, 4, 2, 2});
  short_in.size = 32;  // half of the 16 values stored
  TensorPlan short_out = Float({1, 4, 1, 2});
  short_out.size = 64;  // passes the size test, holds 8 of 16 values
  short_out.slack = 48;
  const Case cases[] = {
      {"input", short_in, Float({1, 4, 2, 2}),
       "Reorg tries to access outside of allocated input buffer size."},
      {"output", Float({1, 4, 2, 2}), short_out,
       "Reorg tries to access outside of allocated output buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    const OpResult r = Reorg({2, 1});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(PaddingUntouched(2));
    const Layout l = LayoutOf(c.out);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + l.Bytes()),
              std::vector<uint8_t>(l.Bytes(), kSentinel))
        << "nothing written";
  }
}

TEST_F(ReorgTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 1, 1})), nullptr);
  auto op = MakeOp<QelReorg>({1}, {2}, {2, 1});
  ASSERT_TRUE(Run(*op, false).ok);
  EXPECT_TRUE(Measurements().empty());
  ASSERT_TRUE(Run(*op).ok);
  const std::vector<std::string> names = Measurements();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Reorg algorithm"), 1);
}

}  // namespace
