// Pad: every mode on every axis, with zero and non-zero pads and empty
// dimensions, on the packed layout itself and on host floats, against a
// reference written from the definition of each pad; the examples of the
// modes, the constant's conversions, the refusals and the measurement.
#include "software_ops/qel_pad.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelPad;

const std::vector<uint32_t> kNCHW = {0, 1, 2, 3};
const std::vector<uint32_t> kNHWC = {0, 2, 3, 1};

enum { COPY = 0, REFLECT = 1, EDGE = 2, SYMMETRIC = 3, CONSTANT = 4 };

// pads: N, C, H, W, each before and after.
std::vector<uint32_t> Words(uint32_t mode, uint32_t c, const std::vector<uint32_t> &pads,
                            const std::vector<uint32_t> &order = kNCHW) {
  std::vector<uint32_t> w = {mode, c};
  w.insert(w.end(), pads.begin(), pads.end());
  w.insert(w.end(), order.begin(), order.end());
  return w;
}

std::vector<unsigned> Grown(const std::vector<unsigned> &d, const std::vector<uint32_t> &p) {
  return {d[0] + p[0] + p[1], d[1] + p[2] + p[3], d[2] + p[4] + p[5], d[3] + p[6] + p[7]};
}

constexpr int64_t kZero = -1;  // a pad whose value is 0
constexpr int64_t kPad = -2;   // a pad of the constant or copy-only modes

// The input index that output index o of a dimension of size d shows: the
// interior itself, or for pad i (counted outwards from the interior)
// reflect's and symmetric's mirror image (index k + i before, d - 1 - k - i
// after, for i below d - k, else 0), edge's border value.
int64_t Source(int64_t o, int64_t before, int64_t d, int mode) {
  if (o >= before && o < before + d) return o - before;
  const bool is_before = o < before;
  const int64_t i = is_before ? before - 1 - o : o - before - d;
  switch (mode) {
    case REFLECT:
    case SYMMETRIC: {
      const int64_t k = mode == REFLECT ? 1 : 0;
      if (i < d - k) return is_before ? k + i : d - 1 - k - i;
      return kZero;
    }
    case EDGE:
      return d == 0 ? kZero : is_before ? 0 : d - 1;
    default:
      return kPad;
  }
}

// The padded tensor: each element shows the input at the sources of its
// four coordinates; a pad of the constant mode shows the value, of the
// copy-only mode what the output held, and of the mirroring modes 0 where
// any coordinate has no source.
std::vector<float> Reference(const std::vector<unsigned> &d, const std::vector<float> &in,
                             int mode, const std::vector<uint32_t> &p, float value,
                             const std::vector<float> &prior) {
  const std::vector<unsigned> o = Grown(d, p);
  std::vector<float> out;
  size_t i = 0;
  for (int64_t n = 0; n < o[0]; ++n)
    for (int64_t c = 0; c < o[1]; ++c)
      for (int64_t h = 0; h < o[2]; ++h)
        for (int64_t w = 0; w < o[3]; ++w, ++i) {
          const int64_t s[4] = {Source(n, p[0], d[0], mode), Source(c, p[2], d[1], mode),
                                Source(h, p[4], d[2], mode), Source(w, p[6], d[3], mode)};
          if (std::count(s, s + 4, kPad)) {
            out.push_back(mode == CONSTANT ? value : prior[i]);
          } else if (std::count(s, s + 4, kZero)) {
            out.push_back(0.0f);
          } else {
            out.push_back(in[((s[0] * d[1] + s[1]) * d[2] + s[2]) * d[3] + s[3]]);
          }
        }
  return out;
}

std::vector<float> Values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>((i * 7) % 23) - 11);
  return v;
}

class PadTest : public SwOpFixture {
 protected:
  // Raw access clears a zeroed plane whole: bytes of the output that hold
  // no value are 0 in such a plane and the sentinel everywhere else.
  ::testing::AssertionResult RawPadding(uint32_t id, const TensorPlan &plan,
                                        const std::function<bool(uint64_t, uint64_t)> &cleared) {
    const Layout l = LayoutOf(plan);
    std::vector<bool> value(l.Bytes(), false);
    for (uint64_t n = 0; n < l.N; ++n)
      for (uint64_t c = 0; c < l.C; ++c)
        for (uint64_t y = 0; y < l.H; ++y)
          for (uint64_t x = 0; x < l.W; ++x)
            for (uint64_t k = 0; k < l.b; ++k) value[l.Offset(n, c, y, x) + k] = true;
    const uint8_t *bytes = Bytes(id);
    for (uint64_t at = 0; at < l.Bytes(); ++at) {
      if (value[at]) continue;
      const uint64_t plane = at / l.sH;
      const uint8_t want = cleared(plane / l.C, plane % l.C) ? 0 : kSentinel;
      if (bytes[at] != want)
        return ::testing::AssertionFailure()
               << "padding byte " << at << " is " << int{bytes[at]} << ", not " << int{want};
    }
    for (uint64_t at = 0; at < plan.offset; ++at)
      if (BufferBytes(id)[at] != kSentinel)
        return ::testing::AssertionFailure() << "byte " << at << " before the tensor changed";
    for (uint64_t at = l.Bytes(); at < l.Bytes() + plan.slack; ++at)
      if (bytes[at] != kSentinel)
        return ::testing::AssertionFailure() << "byte " << at << " after the tensor changed";
    return ::testing::AssertionSuccess();
  }
};

// How the tensors are stored, which decides the access.
struct Kind {
  const char *name;
  std::function<TensorPlan(const std::vector<unsigned> &)> in, out;
  std::vector<uint32_t> order;
  bool raw;         // the output is walked in its packed layout
  bool prior_kept;  // copy-only pads keep the output's bytes
  bool empty_ok;    // no conversion: the tensors' converter refuses empty buffers
};

std::vector<Kind> Kinds() {
  auto with_offset = [](TensorPlan s, unsigned offset) {
    s.offset = offset;
    return s;
  };
  return {
      {"raw 32-bit float, padded rows and planes",
       [=](const std::vector<unsigned> &d) { return with_offset(Float(d), 8); },
       [](const std::vector<unsigned> &d) {
         return Packed(d, FloatFormat(), d[3] * 4 + 8, d[2] * (d[3] * 4 + 8) + 12);
       },
       kNCHW, true, true, true},
      {"raw 16-bit from plane pack 4",
       [](const std::vector<unsigned> &d) { return Packed(d, FixedFormat(16, true, 0, 4)); },
       [](const std::vector<unsigned> &d) {
         return Packed(d, FixedFormat(16, true, 0), d[3] * 2 + 4);
       },
       kNCHW, true, true, true},
      {"raw 8-bit at odd offsets",
       [=](const std::vector<unsigned> &d) {
         return with_offset(Packed(d, FixedFormat(8, true, -1)), 3);
       },
       [=](const std::vector<unsigned> &d) {
         return with_offset(Packed(d, FixedFormat(8, true, -1), d[3] + 3, d[2] * (d[3] + 3) + 5),
                            1);
       },
       kNCHW, true, true, true},
      {"host floats into a packed float output", [](const std::vector<unsigned> &d) { return Float(d); },
       [](const std::vector<unsigned> &d) { return Packed(d, FloatFormat(4)); }, kNCHW, false,
       false, false},
      {"host floats from and to packed 8-bit",
       [](const std::vector<unsigned> &d) { return Packed(d, FixedFormat(8, true, 0, 4)); },
       [](const std::vector<unsigned> &d) { return Packed(d, FixedFormat(8, true, 0, 16)); },
       kNCHW, false, false, false},
      {"host floats by the NHWC order words",
       [](const std::vector<unsigned> &d) { return Packed(d, FixedFormat(8, true, 0, 4)); },
       [=](const std::vector<unsigned> &d) { return with_offset(Float(d), 4); }, kNHWC, false,
       true, false},
      {"host floats of dense floats by the NHWC order words",
       [](const std::vector<unsigned> &d) { return Float(d); },
       [=](const std::vector<unsigned> &d) { return with_offset(Float(d), 4); }, kNHWC, false,
       true, true},
  };
}

TEST_F(PadTest, EveryModeOnEveryAxis) {
  const std::vector<std::vector<unsigned>> shapes = {{2, 3, 2, 3}, {1, 2, 0, 3}, {1, 1, 1, 1}};
  std::vector<std::vector<uint32_t>> pad_sets = {{0, 0, 0, 0, 0, 0, 0, 0},
                                                 {1, 1, 2, 1, 1, 3, 3, 1}};
  for (int axis = 0; axis < 4; ++axis)
    for (const std::pair<uint32_t, uint32_t> &ba :
         std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {3, 0}, {0, 3}}) {
      std::vector<uint32_t> p(8, 0);
      p[2 * axis] = ba.first;
      p[2 * axis + 1] = ba.second;
      pad_sets.push_back(p);
    }
  for (const Kind &kind : Kinds())
    for (const std::vector<unsigned> &d : shapes)
      for (const std::vector<uint32_t> &p : pad_sets)
        for (int mode : {COPY, REFLECT, EDGE, SYMMETRIC, CONSTANT}) {
          if (!kind.empty_ok && std::count(d.begin(), d.end(), 0u)) continue;
          std::string trace = std::string(kind.name) + ", mode " + std::to_string(mode) + ", in";
          for (unsigned x : d) trace += " " + std::to_string(x);
          trace += ", pads";
          for (uint32_t x : p) trace += " " + std::to_string(x);
          SCOPED_TRACE(trace);
          Clear();
          const TensorPlan in = kind.in(d), out = kind.out(Grown(d, p));
          ASSERT_NE(Add(1, in), nullptr);
          ASSERT_NE(Add(2, out), nullptr);
          Fill(1, Values(size_t{d[0]} * d[1] * d[2] * d[3]));
          const std::vector<float> prior = Read(2);
          auto op = MakeOp<QelPad>({1}, {2}, Words(mode, 5, p, kind.order));
          const OpResult r = Run(*op);
          ASSERT_TRUE(r.ok) << r;
          const std::vector<float> want = Reference(d, Read(1), mode, p, 5.0f, prior);
          const std::vector<float> got = Read(2);
          ASSERT_EQ(got.size(), want.size());
          if (mode == COPY && !kind.prior_kept) {
            // Pads of an auxiliary float buffer hold whatever it held.
            const std::vector<float> interior = Reference(d, Read(1), COPY, p, 0, got);
            EXPECT_EQ(got, interior);
          } else {
            EXPECT_EQ(got, want);
          }
          if (kind.raw) {
            const bool mirror = mode == REFLECT || mode == SYMMETRIC || mode == EDGE;
            // The C pass zeroes planes of the interior batches, the N pass whole
            // batches; batches copied by the N pass get values, not padding.
            EXPECT_TRUE(RawPadding(2, out, [&](uint64_t n, uint64_t c) {
              const bool interior = n >= p[0] && n < p[0] + d[0];
              return mirror && (Source(n, p[0], d[0], mode) == kZero ||
                                (interior && Source(c, p[2], d[1], mode) == kZero));
            }));
          } else {
            EXPECT_TRUE(PaddingUntouched(2));
          }
          EXPECT_TRUE(PaddingUntouched(1)) << "the input is only read";
        }
}

TEST_F(PadTest, ExamplesOfTheModes) {
  struct Case {
    const char *name;
    std::vector<unsigned> dims;
    std::vector<float> in;
    int mode;
    std::vector<uint32_t> pads;
    std::vector<float> want;
  };
  const float s = LoadValue(FloatFormat(), std::vector<uint8_t>(4, kSentinel).data());
  const std::vector<float> row = {1, 2, 3, 4};
  const std::vector<uint32_t> w32 = {0, 0, 0, 0, 0, 0, 3, 2};
  const Case cases[] = {
      {"reflect", {1, 1, 1, 4}, row, REFLECT, w32, {4, 3, 2, 1, 2, 3, 4, 3, 2}},
      {"symmetric", {1, 1, 1, 4}, row, SYMMETRIC, w32, {3, 2, 1, 1, 2, 3, 4, 4, 3}},
      {"edge", {1, 1, 1, 4}, row, EDGE, w32, {1, 1, 1, 1, 2, 3, 4, 4, 4}},
      {"constant 7", {1, 1, 1, 4}, row, CONSTANT, w32, {7, 7, 7, 1, 2, 3, 4, 7, 7}},
      {"copy only", {1, 1, 1, 4}, row, COPY, w32, {s, s, s, 1, 2, 3, 4, s, s}},
      {"reflect past its limit in every row of every plane",
       {1, 2, 2, 3},
       {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3},
       REFLECT,
       {0, 0, 0, 0, 0, 0, 4, 3},
       {0, 0, 3, 2, 1, 2, 3, 2, 1, 0, 0, 0, 3, 2, 1, 2, 3, 2, 1, 0,
        0, 0, 3, 2, 1, 2, 3, 2, 1, 0, 0, 0, 3, 2, 1, 2, 3, 2, 1, 0}},
      {"reflect of two rows",
       {1, 1, 2, 2},
       {1, 2, 3, 4},
       REFLECT,
       {0, 0, 0, 0, 3, 3, 0, 0},
       {0, 0, 0, 0, 3, 4, 1, 2, 3, 4, 1, 2, 0, 0, 0, 0}},
      {"symmetric of two rows",
       {1, 1, 2, 2},
       {1, 2, 3, 4},
       SYMMETRIC,
       {0, 0, 0, 0, 3, 3, 0, 0},
       {0, 0, 3, 4, 1, 2, 1, 2, 3, 4, 3, 4, 1, 2, 0, 0}},
      {"reflect of two batches",
       {2, 2, 1, 1},
       {1, 2, 3, 4},
       REFLECT,
       {1, 2, 0, 0, 0, 0, 0, 0},
       {3, 4, 1, 2, 3, 4, 1, 2, 0, 0}},
      {"corners take the padded rows", {1, 1, 2, 2}, {1, 2, 3, 4}, EDGE,
       {0, 0, 0, 0, 1, 1, 1, 1},
       {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.dims)), nullptr);
    ASSERT_NE(Add(2, Float(Grown(c.dims, c.pads))), nullptr);
    Fill(1, c.in);
    auto op = MakeOp<QelPad>({1}, {2}, Words(c.mode, 7, c.pads));
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(2), c.want);
  }
}

TEST_F(PadTest, TheConstant) {
  struct Case {
    const char *name;
    QelDnnBufAttrsMemFormat in;
    QelDnnBufAttrsMemFormat out;
    uint32_t c;
    std::vector<uint8_t> want;  // the pad's bytes
  };
  auto f32 = [](float f) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &f, 4);
    return b;
  };
  auto i16 = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}; };
  auto i32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  const Case cases[] = {
      // Host floats (a packed float output).
      {"Q8A input", Q8AFormat(128, 0.5f), FloatFormat(4), 120, f32(-4.0f)},
      {"Q8A input, the largest word", Q8AFormat(128, 0.5f), FloatFormat(4), 0xFFFFFFFF,
       f32(2147483520.0f)},
      {"float input", FloatFormat(), FloatFormat(4), 3, f32(3.0f)},
      {"float input, the largest word", FloatFormat(), FloatFormat(4), 0xFFFFFFFF,
       f32(4294967296.0f)},
      // Raw access: the word in the input's fixed-point format.
      {"16-bit exp -4", FixedFormat(16, true, -4), FixedFormat(16, true, -4), 3, i16(48)},
      {"16-bit exp 2 truncates", FixedFormat(16, true, 2), FixedFormat(16, true, 2), 10, i16(2)},
      {"8-bit exp -1", FixedFormat(8, false, -1), FixedFormat(8, false, -1), 200, {144}},
      {"8-bit keeps the low bits", FixedFormat(8, true, 0), FixedFormat(8, true, 0), 300, {44}},
      {"16-bit saturates at the signed range", FixedFormat(16, true, -20),
       FixedFormat(16, true, -20), 0xFFFFFFFF, i16(0xFFFF)},
      {"16-bit: 2^31 after rounding saturates", FixedFormat(16, true, 1), FixedFormat(16, true, 1),
       0xFFFFFFFF, i16(0xFFFF)},
      {"8-bit saturates at the unsigned range", FixedFormat(8, true, -8), FixedFormat(8, true, -8),
       0x80000000, {0xFF}},
      {"an infinite product saturates", FixedFormat(16, true, -2000), FixedFormat(16, true, -2000),
       1, i16(0xFFFF)},
      {"the most negative exponent", FixedFormat(16, true, INT32_MIN),
       FixedFormat(16, true, INT32_MIN), 1, i16(0xFFFF)},
      {"zero times infinity gives 0", FixedFormat(8, true, -2000), FixedFormat(8, true, -2000), 0,
       {0}},
      {"a vanishing product gives 0", FixedFormat(16, true, INT32_MAX),
       FixedFormat(16, true, INT32_MAX), 7, i16(0)},
      {"Q8A bytes raw", Q8AFormat(128, 0.5f), Q8AFormat(128, 0.5f), 120, {120}},
      {"32-bit float words take the value", FloatFormat(), FloatFormat(), 5, f32(5.0f)},
      {"32-bit integer words", FixedFormat(32, true, -1), FixedFormat(32, true, -1), 7, i32(14)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Packed({1, 1, 1, 1}, c.in)), nullptr);
    const TensorPlan out = Packed({1, 1, 1, 2}, c.out);
    ASSERT_NE(Add(2, out), nullptr);
    auto op = MakeOp<QelPad>({1}, {2}, Words(CONSTANT, c.c, {0, 0, 0, 0, 0, 0, 1, 0}));
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // The pad is column 0.
    const uint8_t *pad = Bytes(2) + LayoutOf(out).Offset(0, 0, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(pad, pad + c.want.size()), c.want);
  }
}

TEST_F(PadTest, OutputsWithoutValuesSucceedWritingNothing) {
  // Fuzzer find: an input of width 0 and 2^30 - 1 items (no values, so the
  // tensors accept it), padded by nothing, had its rows copied and padded
  // one by one, for seconds.
  // An input of this kind in tests/fuzz/sw_ops_regressions guards the time
  // under the fuzzer's per-input timeout; here, the result.
  struct Case {
    const char *name;
    TensorPlan in, out;
    uint32_t mode;
    std::vector<uint32_t> order;
  };
  const std::vector<unsigned> empty = {0x3FFFFFFF, 1, 1, 0};
  const TensorPlan raw8 = Packed(empty, FixedFormat(8, true, 0));
  const Case cases[] = {
      {"host floats, constant", raw8, Float(empty), CONSTANT, kNHWC},
      {"host floats, edge", raw8, Float(empty), EDGE, kNHWC},
      {"raw 8-bit, copy only", raw8, raw8, COPY, kNCHW},
      {"raw 8-bit, reflect", raw8, raw8, REFLECT, kNCHW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelPad>({1}, {2}, Words(c.mode, 7, {0, 0, 0, 0, 0, 0, 0, 0}, c.order));
    const OpResult r = Run(*op);
    EXPECT_TRUE(r.ok) << r;
    // The fixture's padding check walks the items itself: the slack alone.
    EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 16), std::vector<uint8_t>(16, kSentinel));
  }
}

TEST_F(PadTest, PadPlanesWithoutValuesAreClearedWithinTheLockOnly) {
  // The mirroring modes clear pad planes whole, padding too, also when the
  // output has no values; the walk over 3.6 x 10^8 such batches ends with the
  // lock's 16 bytes. Batches of 3 planes of 4 bytes: the C pads of batch 0
  // (bytes 0 and 8) and the first of batch 1 (byte 12) lie within it.
  const std::vector<unsigned> in = {0x15555555, 1, 1, 0}, out = {0x15555555, 3, 1, 0};
  ASSERT_NE(Add(1, Packed(in, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Packed(out, FixedFormat(8, true, 0))), nullptr);
  auto attrs = tensors[2]->GetAttrs()->clone();
  attrs->set_s_stride(4);
  ASSERT_TRUE(tensors[2]->Init(std::move(attrs), nullptr, 0));
  auto op = MakeOp<QelPad>({1}, {2}, Words(REFLECT, 0, {0, 0, 1, 1, 0, 0, 0, 0}));
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  std::vector<uint8_t> want(16, 0);
  std::fill(want.begin() + 4, want.begin() + 8, kSentinel);  // the interior plane
  EXPECT_EQ(std::vector<uint8_t>(Bytes(2), Bytes(2) + 16), want);
}

TEST_F(PadTest, RefusalsBeforeLocking) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    TensorPlan out;
    QelRet code;
    std::string message;
  };
  const std::vector<uint32_t> w = Words(EDGE, 0, {0, 0, 0, 0, 1, 1, 0, 0});
  const TensorPlan fits = Float({1, 2, 4, 3});
  const Case cases[] = {
      {"no tensors", {}, {}, w, fits, QelRet::INVALID_ARGUMENT,
       "Pad input or output buffer wrong size."},
      {"two inputs", {1, 1}, {2}, w, fits, QelRet::INVALID_ARGUMENT,
       "Pad input or output buffer wrong size."},
      {"no words", {1}, {2}, {}, fits, QelRet::INVALID_ARGUMENT,
       "Pad needs 14 operation parameters, got 0."},
      {"three words", {1}, {2}, {2, 0, 1}, fits, QelRet::INVALID_ARGUMENT,
       "Pad needs 14 operation parameters, got 3."},
      {"thirteen words", {1}, {2}, std::vector<uint32_t>(w.begin(), w.end() - 1), fits,
       QelRet::INVALID_ARGUMENT, "Pad needs 14 operation parameters, got 13."},
      {"missing input", {7}, {2}, w, fits, QelRet::SW_LAYER_ERROR,
       "Pad no input tensor with id: 7"},
      {"missing output", {1}, {8}, w, fits, QelRet::SW_LAYER_ERROR,
       "Pad no output tensor with id: 8"},
      {"output not grown by the pads", {1}, {2}, w, Float({1, 2, 3, 3}), QelRet::INVALID_ARGUMENT,
       "Pad output dimensions are not the input's grown by the pads."},
      {"output too wide", {1}, {2}, w, Float({1, 2, 4, 4}), QelRet::INVALID_ARGUMENT,
       "Pad output dimensions are not the input's grown by the pads."},
      {"raw words of another width", {1}, {2}, w, Packed({1, 2, 4, 3}, FixedFormat(8, true, 0)),
       QelRet::INVALID_ARGUMENT, "Pad input and output bit depths differ."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float({1, 2, 2, 3})), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelPad>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(Measurements().empty()) << "nothing locked or measured";
    const Layout l = LayoutOf(c.out);
    for (uint64_t i = 0; i < l.Bytes(); ++i)
      ASSERT_EQ(Bytes(2)[i], kSentinel) << "output byte " << i << " written";
  }
}

TEST_F(PadTest, RefusalsAfterLocking) {
  struct Case {
    const char *name;
    TensorPlan in, out;
    std::vector<uint32_t> order;
    QelRet code;
    std::string message;
  };
  const std::vector<unsigned> d = {1, 2, 2, 3}, o = {1, 2, 4, 3};
  TensorPlan short_in = Float(d);
  short_in.size = 40;
  TensorPlan short_out = Float(o);
  short_out.size = 92;
  TensorPlan nhwc_in = Float(d), nhwc_out = Float(o);
  nhwc_in.order = nhwc_out.order = vorn::QelDnnBufAttrs::ORDER_NHWC;
  // The input reads alike by name and by position; the output's named H of
  // 4 (the input's 2 grown by the pads) is its C by position.
  nhwc_in.dims = {1, 2, 2, 2};
  nhwc_out.dims = {1, 4, 2, 2};
  const Case cases[] = {
      {"unknown order words", Float(d), Float(o), {1, 0, 2, 3}, QelRet::INVALID_ARGUMENT,
       "qel_pad : Unknown format not supported."},
      {"raw words of 24 bits", Packed(d, FixedFormat(24, true, 0)),
       Packed(o, FixedFormat(24, true, 0)), kNCHW, QelRet::SW_LAYER_ERROR,
       "CopyBuffer_v1() - unhandled bitdepth!"},
      {"raw input past its lock", short_in, Float(o), kNCHW, QelRet::FATAL_ERROR,
       "CopyBuffer_v1 tries to access outside of allocated input buffer size."},
      {"raw output past its lock", Float(d), short_out, kNCHW, QelRet::FATAL_ERROR,
       "CopyBuffer_v1 tries to access outside of allocated output buffer size."},
      {"host floats past the input's lock", short_in, Float(o), kNHWC, QelRet::FATAL_ERROR,
       "CopyBuffer_v1 tries to access outside of allocated input buffer size."},
      {"host floats past the output's lock", Float(d), short_out, kNHWC, QelRet::FATAL_ERROR,
       "CopyBuffer_v1 tries to access outside of allocated output buffer size."},
      {"named dimensions that the layout does not have", nhwc_in, nhwc_out, kNCHW,
       QelRet::FATAL_ERROR, "CopyBuffer_v1 raw tensor with id: 2 is not in NCHW order."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in), nullptr);
    ASSERT_NE(Add(2, c.out), nullptr);
    auto op = MakeOp<QelPad>({1}, {2}, Words(EDGE, 0, {0, 0, 0, 0, 1, 1, 0, 0}, c.order));
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_pad.cpp"), 0u);
    const std::vector<std::string> m = Measurements();
    EXPECT_EQ(std::count(m.begin(), m.end(), "Pad algorithm"), 1) << "measured, then released";
    const Layout l = LayoutOf(c.out);
    for (uint64_t i = 0; i < l.Bytes(); ++i)
      ASSERT_EQ(Bytes(2)[i], kSentinel) << "output byte " << i << " written";
  }
}

TEST_F(PadTest, KernelsRefuseNullBuffersAndAFailedCopyStops) {
  QelPad op;
  QelPad::Geometry g;
  g.n = g.c = g.h = 1, g.w = 2;
  g.in_row = 2, g.in_plane = 2, g.in_batch = 2;
  g.out_n = g.out_c = g.out_h = 1, g.out_w = 4;
  g.out_row = g.out_plane = g.out_batch = 4;
  g.out_bytes = 16;
  QelPad::Pads p;
  p.wb = p.wa = 1;
  std::vector<signed char> out(16, 0x11);
  const signed char in[8] = {};
  struct Case {
    const char *name;
    std::function<bool()> call;
    std::string message;
  };
  const Case cases[] = {
      {"copy without input", [&] { return op.CopyBuffer_v1<float>(g, p, nullptr, out.data()); },
       "Pad_reflect_v1 input or output buffer is null."},
      {"copy without output", [&] { return op.CopyBuffer_v1<int16_t>(g, p, in, nullptr); },
       "Pad_reflect_v1 input or output buffer is null."},
      {"reflect", [&] { return op.Pad_reflectsymm_v1<int8_t>(g, p, true, nullptr); },
       "Pad_reflect_v1 input or output buffer is null."},
      {"edge", [&] { return op.Pad_edge_repli_v1<int32_t>(g, p, nullptr); },
       "Pad_edge_repli_v1 input or output buffer is null."},
      {"constant", [&] { return op.Pad_const_v1<float>(g, 1.0f, p, nullptr); },
       "Pad_const_v1 input or output buffer is null."},
      {"a failed copy runs no mode kernel",
       [&] { return op.Kernels<float>(g, CONSTANT, 9.0f, p, nullptr, out.data()); },
       "Pad_reflect_v1 input or output buffer is null."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
    EXPECT_EQ(op.GetLastError()->GetName(), c.message);
    EXPECT_EQ(out, std::vector<signed char>(16, 0x11)) << "nothing written";
  }
}

TEST_F(PadTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 4})), nullptr);
  auto op = MakeOp<QelPad>({1}, {2}, Words(EDGE, 0, {0, 0, 0, 0, 0, 0, 1, 1}));
  ExpectMeasuredOnlyWithALogger(*op, "Pad algorithm");
}

TEST_F(PadTest, AFailedOutputLockUnlocksTheInput) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
  TensorPlan gone = Float({1, 1, 1, 4});
  gone.view = false;
  ASSERT_NE(Add(2, gone), nullptr);
  table[2] = nullptr;
  auto op = MakeOp<QelPad>({1}, {2}, Words(EDGE, 0, {0, 0, 0, 0, 0, 0, 1, 1}));
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 2");
}

}  // namespace
