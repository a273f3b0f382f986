// Depth to space against a reference written from its definition, on host
// floats and raw packed buffers, its skips and refusals, the row kernel bit
// for bit against the element loop, and the round trip after space to depth.
#include "software_ops/qel_depthtospace.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log_lines_support.h"
#include "qel_dnn_buf_attrs_imp.h"
#include "qel_logger.h"
#include "software_ops/ext_depthtospace.h"
#include "software_ops/qel_spacetodepth.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelDepthToSpace;
using vorn::QelSpaceToDepth;

/* Output (b, l, j, k) of C / (a x a) channels and a x H rows of a x W comes
   from input channel (a x (j mod a) + (k mod a)) x C' + l at (j / a, k / a). */
std::vector<float> DepthToSpace(const std::vector<unsigned> &d, unsigned a,
                                const std::vector<float> &x) {
  const unsigned B = d[0], C = d[1], H = d[2], W = d[3];
  const unsigned Co = C / (a * a), Ho = a * H, Wo = a * W;
  std::vector<float> y;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned l = 0; l < Co; ++l)
      for (unsigned j = 0; j < Ho; ++j)
        for (unsigned k = 0; k < Wo; ++k) {
          const unsigned ci = (a * (j % a) + k % a) * Co + l;
          y.push_back(x[((b * C + ci) * H + j / a) * W + k / a]);
        }
  return y;
}

/* Distinct values that every format of the tests stores exactly. */
std::vector<float> Values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>(i % 101) - 50);
  return v;
}

class DepthToSpaceTest : public SwOpFixture {};

TEST_F(DepthToSpaceTest, MovesAsDefined) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    TensorPlan in, out;
  };
  const auto s16 = FixedFormat(16, true, -4), u8 = FixedFormat(8, false, 0);
  const Case cases[] = {
      {"block 1 copies", {1}, Float({2, 3, 2, 5}), Float({2, 3, 2, 5})},
      {"block 2 over batches", {2}, Float({2, 8, 3, 5}), Float({2, 2, 6, 10})},
      {"block 3", {3}, Float({1, 18, 2, 3}), Float({1, 2, 6, 9})},
      {"block 4, odd width", {4}, Float({1, 16, 1, 3}), Float({1, 1, 4, 12})},
      {"channels past a x a x C' are not read", {2}, Float({1, 9, 2, 2}), Float({1, 2, 4, 4})},
      {"further words are ignored", {2, 7, 9}, Float({1, 4, 1, 1}), Float({1, 1, 2, 2})},
      {"raw 16-bit", {2}, Packed({1, 8, 2, 3}, s16), Packed({1, 2, 4, 6}, s16)},
      {"raw 8-bit", {3}, Packed({1, 9, 3, 1}, u8), Packed({1, 1, 9, 3}, u8)},
      {"8-bit with padded rows, through floats", {2}, Packed({1, 4, 2, 2}, u8, 5),
       Packed({1, 1, 4, 4}, u8, 6)},
      {"8-bit with padded planes, through floats", {2}, Packed({1, 4, 2, 2}, u8, 2, 6),
       Packed({1, 1, 4, 4}, u8)},
      {"host floats from 8-bit groups of 4", {2}, Packed({1, 8, 2, 2}, FixedFormat(8, true, 0, 4)),
       Float({1, 2, 4, 4})},
      {"host floats into 16-bit groups of 2", {2}, Float({2, 12, 1, 2}),
       Packed({2, 3, 2, 4}, FixedFormat(16, true, 0, 2))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunAndCompareOneToOne<QelDepthToSpace>(
        c.in, c.out, Values(LayoutOf(c.in).Count()), c.words,
        [&](const std::vector<float> &x) { return DepthToSpace(c.in.dims, c.words[0], x); }, 0);
  }
}

TEST_F(DepthToSpaceTest, TheExampleOfTheDefinition) {
  // Output channel l at (j, k) holds input channel (2 j + k) x 2 + l.
  ASSERT_NE(Add(1, Float({1, 8, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 2, 2})), nullptr);
  Fill(1, {0, 1, 2, 3, 4, 5, 6, 7});
  auto op = MakeOp<QelDepthToSpace>({1}, {2}, {2});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_EQ(Read(2), std::vector<float>({0, 2, 4, 6, 1, 3, 5, 7}));
}

TEST_F(DepthToSpaceTest, RawPatternsMoveUnchanged) {
  // Float NaN payloads and arbitrary 16-bit words are moved, never read as
  // values.
  struct Case {
    const char *name;
    QelDnnBufAttrsMemFormat format;
    unsigned bytes;
  };
  const Case cases[] = {
      {"float words", FloatFormat(), 4},
      {"16-bit words", FixedFormat(16, false, 3), 2},
      {"8-bit bytes", FixedFormat(8, true, -2), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed({1, 4, 1, 2}, c.format)), nullptr);
    ASSERT_NE(Add(2, Packed({1, 1, 2, 4}, c.format)), nullptr);
    std::mt19937 rng(5);
    uint8_t *in = Bytes(1);
    for (unsigned i = 0; i < 8 * c.bytes; ++i) in[i] = static_cast<uint8_t>(rng());
    const uint32_t nan = 0x7FA00001u;  // a signalling NaN
    if (c.bytes == 4) memcpy(in, &nan, 4);
    auto op = MakeOp<QelDepthToSpace>({1}, {2}, {2});
    ASSERT_TRUE(Run(*op).ok);
    // Output (j, k) of the one channel comes from input channel
    // 2 (j mod 2) + k mod 2, column k / 2.
    const uint8_t *out = Bytes(2);
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned from = (2 * (j % 2) + k % 2) * 2 + k / 2;
        EXPECT_EQ(memcmp(out + (j * 4 + k) * c.bytes, in + from * c.bytes, c.bytes), 0)
            << j << ", " << k;
      }
    EXPECT_TRUE(PaddingUntouched(2));
  }
}

TEST_F(DepthToSpaceTest, EmptyGeometriesWriteNothing) {
  struct Case {
    const char *name;
    uint32_t block;
    std::vector<unsigned> in;
  };
  const Case cases[] = {
      {"block square above the channels", 3, {1, 8, 2, 2}},
      {"block whose 32-bit square overflows", 46341, {1, 8, 2, 2}},
      {"block whose 32-bit square is 0", 65536, {1, 8, 2, 2}},
      {"largest block", 0xFFFFFFFF, {1, 8, 2, 2}},
      {"height 0", 2, {1, 8, 0, 2}},
      {"batch 0", 2, {0, 8, 2, 2}},
      // Fuzzer finds: an input of width 0 and 2^30 - 1 channels (no values,
      // so the tensors accept it) kept the row loop busy for seconds. An
      // input of this kind in tests/fuzz/sw_ops_regressions guards the time
      // under the fuzzer's per-input timeout; here, the result.
      {"width 0, block 1, whole rows", 1, {1, 0x3FFFFFFF, 1, 0}},
      {"width 0, block 3, column by column", 3, {1, 0x3FFFFFF7, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in)), nullptr);
    ASSERT_NE(Add(2, Float({1, 2, 4, 4})), nullptr);
    auto op = MakeOp<QelDepthToSpace>({1}, {2}, {c.block});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_TRUE(AllSentinel(Bytes(2), 32 * 4));
  }
}

TEST_F(DepthToSpaceTest, WhatLiesBeyondTheOutputIsSkippedWithOneWarning) {
  ASSERT_NE(Add(1, Float({1, 8, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);  // half of what the geometry needs
  Fill(1, {0, 1, 2, 3, 4, 5, 6, 7});
  auto op = MakeOp<QelDepthToSpace>({1}, {2}, {2});
  OpResult first, second;
  const std::vector<LogLine> log = CaptureLog(LIBVORN_LOG_WARNING, [&] {
    first = Run(*op);
    second = Run(*op);
  });
  ASSERT_TRUE(first.ok) << first;
  ASSERT_TRUE(second.ok) << second;
  EXPECT_EQ(Read(2), std::vector<float>({0, 2, 4, 6}));
  EXPECT_TRUE(PaddingUntouched(2));
  // One line per execution, however many elements were skipped.
  const LogLine warning{"WARNING", "buffer overflow attempt"};
  EXPECT_EQ(log, std::vector<LogLine>({warning, warning}));
}

TEST_F(DepthToSpaceTest, UnwrittenOutputHoldsNothingStale) {
  // A converted output larger than the geometry, or left without a channel:
  // what the kernel does not write packs as zeros, not as old data.
  struct Case {
    const char *name;
    uint32_t block;
    std::vector<unsigned> in;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"output larger than the geometry", 2, {1, 8, 1, 1},
       {0, 2, 4, 6, 1, 3, 5, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no output channel", 2, {1, 3, 1, 1}, std::vector<float>(16, 0.0f)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in)), nullptr);
    ASSERT_NE(Add(2, Packed({1, 4, 2, 2}, FixedFormat(8, true, 0, 4))), nullptr);
    std::vector<float> x(c.in[1]);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    Fill(1, x);
    auto op = MakeOp<QelDepthToSpace>({1}, {2}, {c.block});
    ASSERT_TRUE(Run(*op).ok);
    EXPECT_EQ(Read(2), c.want);
  }
}

TEST_F(DepthToSpaceTest, RefusalsLockNothing) {
  const Refusal cases[] = {
      {"no tensors", {}, {}, {2}, QelRet::INVALID_ARGUMENT,
       "DepthToSpace input or output buffer wrong size."},
      {"two inputs", {1, 1}, {2}, {2}, QelRet::INVALID_ARGUMENT,
       "DepthToSpace input or output buffer wrong size."},
      {"no word", {1}, {2}, {}, QelRet::INVALID_ARGUMENT,
       "DepthToSpace missing block size parameter."},
      {"block 0", {1}, {2}, {0}, QelRet::INVALID_ARGUMENT,
       "DepthToSpace block size must not be 0."},
      {"missing input", {7}, {2}, {2}, QelRet::SW_LAYER_ERROR,
       "DepthToSpace no input tensor with id: 7"},
      {"input holds no tensor", {9}, {2}, {2}, QelRet::SW_LAYER_ERROR,
       "DepthToSpace no input tensor with id: 9"},
      {"missing output", {1}, {8}, {2}, QelRet::SW_LAYER_ERROR,
       "DepthToSpace no output tensor with id: 8"},
      {"input of rank 3", {4}, {2}, {2}, QelRet::OPERATION_FAILED,
       "DepthToSpace input tensor attrs should have 4 dimensions, not 3"},
      {"raw bit depths differ", {3}, {5}, {2}, QelRet::SW_LAYER_ERROR,
       "DepthToSpace expected bitdepth of input and output to match"},
  };
  ASSERT_NE(Add(1, Packed({1, 8, 1, 1}, FixedFormat(8, true, 0, 4))), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(3, Packed({1, 8, 1, 1}, FixedFormat(16, true, 0))), nullptr);
  ASSERT_NE(Add(4, Float({8, 1, 1})), nullptr);
  ASSERT_NE(Add(5, Packed({1, 2, 2, 2}, FixedFormat(8, true, 0))), nullptr);
  tensors[9] = nullptr;
  ExpectRefusals<QelDepthToSpace>(cases, [&](const QelDepthToSpace &) {
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
    EXPECT_TRUE(AllSentinel(Bytes(2), 32));
    EXPECT_TRUE(AllSentinel(Bytes(5), 8));
  });
}

TEST_F(DepthToSpaceTest, FailuresAfterLockingAreMeasuredAndUnlock) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    unsigned claimed_channels; /* 0: the description is the buffer's */
    QelRet code;
    std::string message;
    bool unknown_output_row = false; /* the output's row stride claimed 0 */
  };
  const auto b4 = FixedFormat(4, false, 0), s8 = FixedFormat(8, true, 0);
  const Case cases[] = {
      {"raw bit depth 4", Packed({1, 4, 1, 1}, b4), Packed({1, 1, 2, 2}, b4), 0,
       QelRet::SW_LAYER_ERROR, "depthtospace() - unhandled bitdepth!"},
      {"input description past its buffer", Float({1, 4, 1, 1}), Float({1, 4, 2, 2}), 16,
       QelRet::FATAL_ERROR,
       "DepthToSpace tries to access outside of allocated input buffer size."},
      {"raw output row stride unknown (0)", Packed({1, 4, 1, 1}, s8), Packed({1, 1, 2, 2}, s8),
       0, QelRet::FATAL_ERROR,
       "DepthToSpace tries to access outside of allocated output buffer size.", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    if (c.claimed_channels) {
      auto attrs = tensors[1]->GetAttrs()->clone();
      attrs->set_channels(c.claimed_channels);
      tensors[1]->Init(std::move(attrs), nullptr, 0);
    }
    if (c.unknown_output_row) {
      auto attrs = tensors[2]->GetAttrs()->clone();
      attrs->set_f_stride(0);
      attrs->set_s_stride(0);
      tensors[2]->Init(std::move(attrs), nullptr, 0);
    }
    auto op = MakeOp<QelDepthToSpace>({1}, {2}, {2});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_depthtospace.cpp"), 0u);
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DepthToSpace algorithm"), 1);
    EXPECT_TRUE(AllSentinel(Bytes(2), LayoutOf(c.out).Bytes()));
  }
}

TEST_F(DepthToSpaceTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 4, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);
  auto op = MakeOp<QelDepthToSpace>({1}, {2}, {2});
  ExpectMeasuredOnlyWithALogger(*op, "DepthToSpace algorithm");
}

TEST_F(DepthToSpaceTest, RoundTripAfterSpaceToDepth) {
  // Random shapes that satisfy the rules, in every way of locking.
  struct Way {
    const char *name;
    QelDnnBufAttrsMemFormat in, mid;
  };
  const Way ways[] = {
      {"host floats, raw 32-bit", FloatFormat(), FloatFormat()},
      {"raw 16-bit", FixedFormat(16, true, 0), FixedFormat(16, true, 0)},
      {"raw 8-bit", FixedFormat(8, false, 0), FixedFormat(8, false, 0)},
      {"converted", FixedFormat(8, true, 0, 4), FixedFormat(16, true, 0, 2)},
  };
  std::mt19937 rng(17);
  auto pick = [&](unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 60; ++trial) {
    const Way &w = ways[trial % 4];
    const unsigned a = pick(1, 4), B = pick(1, 2), C = pick(1, 5), h = pick(1, 3), wd = pick(1, 4);
    const std::vector<unsigned> in = {B, C, a * h, a * wd}, mid = {B, a * a * C, h, wd};
    SCOPED_TRACE(::testing::Message() << w.name << ": " << B << "x" << C << "x" << a * h << "x"
                                      << a * wd << " block " << a);
    Clear();
    ASSERT_NE(Add(1, Packed(in, w.in)), nullptr);
    ASSERT_NE(Add(2, Packed(mid, w.mid)), nullptr);
    ASSERT_NE(Add(3, Packed(in, w.in)), nullptr);
    std::vector<float> x(LayoutOf(Packed(in, w.in)).Count());
    for (float &v : x) v = static_cast<float>(static_cast<int>(pick(0, 200)) - 100);
    if (!w.in.is_signed) {
      for (float &v : x) v = fabsf(v);
    }
    Fill(1, x);
    auto down = MakeOp<QelSpaceToDepth>({1}, {2}, {a});
    auto up = MakeOp<QelDepthToSpace>({2}, {3}, {a});
    const OpResult there = Run(*down);
    ASSERT_TRUE(there.ok) << there;
    const OpResult back = Run(*up);
    ASSERT_TRUE(back.ok) << back;
    EXPECT_EQ(Read(3), x);
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

/* The row kernel against the element loop, bit for bit, for each element
   type and block, with odd widths and unread channels. */
template <class T>
void CompareKernels(std::mt19937 &rng) {
  auto pick = [&](unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 40; ++trial) {
    const unsigned a = pick(1, 4), B = pick(1, 2), C = a * a * pick(1, 3) + pick(0, 2);
    const unsigned H = pick(1, 3), W = pick(1, 5);
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << B << "x" << C << "x" << H << "x"
                                      << W << " block " << a);
    vorn::QelDnnBufAttrsImp attrs;
    const unsigned d[4] = {B, C, H, W};
    attrs.set_dims_size(4);
    attrs.set_dimensions(d);
    std::vector<T> in(size_t{B} * C * H * W);
    for (T &v : in) v = static_cast<T>(rng());
    const size_t count = size_t{B} * (C / (a * a)) * a * H * a * W;
    std::vector<T> rows(count, T(0x5A)), plain(rows);
    vorn_ext::depthtospace(rows.data(), in.data(), a, attrs, count, in.size());
    vorn_ext::depthtospace_plain(plain.data(), in.data(), a, attrs, count, in.size());
    EXPECT_EQ(rows, plain);
  }
}

TEST(DepthToSpaceKernel, RowsEqualThePlainLoop) {
  std::mt19937 rng(23);
  CompareKernels<int8_t>(rng);
  CompareKernels<int16_t>(rng);
  CompareKernels<int32_t>(rng);
}

TEST(DepthToSpaceKernel, SharedMemoryTakesTheElementLoop) {
  // An output that overlaps the input sees the element loop's order of moves.
  vorn::QelDnnBufAttrsImp attrs;
  const unsigned d[4] = {1, 8, 2, 3};
  attrs.set_dims_size(4);
  attrs.set_dimensions(d);
  for (size_t shift : {0u, 5u, 47u}) {
    SCOPED_TRACE(shift);
    std::vector<int32_t> rows(96), plain;
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
    plain = rows;
    vorn_ext::depthtospace(rows.data() + shift, rows.data(), 2, attrs, 48, 48);
    vorn_ext::depthtospace_plain(plain.data() + shift, plain.data(), 2, attrs, 48, 48);
    EXPECT_EQ(rows, plain);
  }
}

TEST(DepthToSpaceKernel, NeverReadsPastTheInput) {
  // Buffers of exactly the counts given: elements whose source lies beyond
  // the input are skipped like those beyond the output.
  vorn::QelDnnBufAttrsImp attrs;
  const unsigned d[4] = {1, 8, 1, 2};
  attrs.set_dims_size(4);
  attrs.set_dimensions(d);
  const std::vector<int32_t> in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // 10 of 16
  std::vector<int32_t> out(16, -1);
  const std::vector<LogLine> log = CaptureLog(LIBVORN_LOG_WARNING, [&] {
    vorn_ext::depthtospace(out.data(), in.data(), 2, attrs, out.size(), in.size());
  });
  EXPECT_EQ(log, std::vector<LogLine>({{"WARNING", "buffer overflow attempt"}}));
  // Output channel l, row j, column k from input channel (2 j + k % 2) x 2
  // + l, column k / 2: elements 2 x channel + column.
  std::vector<int32_t> want;
  for (unsigned l = 0; l < 2; ++l)
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned from = ((2 * j + k % 2) * 2 + l) * 2 + k / 2;
        want.push_back(from < in.size() ? static_cast<int32_t>(from) : -1);
      }
  EXPECT_EQ(out, want);
}

}  // namespace
