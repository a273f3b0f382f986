// Element-wise multiply, add, divide and power against references written
// from their definitions: broadcasting by masks (either input, or both),
// the per-channel scaling, the parameter words' positions, the refusals,
// the bound tests and the dense path's bits against the broadcasting loop.
#include "software_ops/qel_ewo.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelEWO;

using Dims = std::vector<unsigned>;

// W is the lowest bit. Bits combine: H | W is 3 and describes an input of one value per channel,
// dims (n, c, 1, 1).
enum Mask : unsigned { W = 1, H = 2, C = 4, N = 8 };

// Widening the first factor makes the whole product size_t, so large dims do not wrap in unsigned
// arithmetic. It reads four entries, so an empty Dims, the tables' mark for one input only, must
// not reach it.
size_t Count(const Dims &d) { return size_t{d[0]} * d[1] * d[2] * d[3]; }

/* Element (n, c, h, w) of an input of dims d whose masked dimensions have
   size 1 and repeat. */
size_t At(const Dims &d, unsigned mask, size_t n, size_t c, size_t h, size_t w) {
  // Zeroing a masked coordinate makes each of its positions land on the single stored value. With
  // d = {2, 3, 1, 1}, mask H | W and position (1, 2, 3, 4), h and w become 0 and the index is ((1
  // * 3 + 2) * 1 + 0) * 1 + 0 = 5. A masked dimension must have size 1 in d, otherwise its other
  // values are skipped.
  if (mask & N) n = 0;
  if (mask & C) c = 0;
  if (mask & H) h = 0;
  if (mask & W) w = 0;
  return ((n * d[1] + c) * d[2] + h) * d[3] + w;
}

/* What one case means, written out rather than decoded from its words. */
struct Meaning {
  // Reference handles '/' in its default branch, so a mistyped operator would be computed as a
  // quotient.
  char op;  // '*', '/', '+', '^'
  // 1 is also what the operation must use when its words carry no scalar: the case {1} expects x +
  // 1.
  float scalar = 1;
  // mask1 matters to products and quotients only; sums and powers look at mask0 alone.
  unsigned mask0 = 0, mask1 = 0;
};

/* The definitions: every output position of dims out from input 0 (and
   input 1 for a product or quotient) at its own broadcast position. */
std::vector<float> Reference(const Meaning &m, const Dims &d0, const std::vector<float> &x0,
                             const Dims &d1, const std::vector<float> &x1, const Dims &out) {
  // The loops nest N, C, H, W with W fastest, the same order At flattens to, so y[i] belongs to
  // the i-th element of the output.
  std::vector<float> y;
  for (size_t n = 0; n < out[0]; ++n)
    for (size_t c = 0; c < out[1]; ++c)
      for (size_t h = 0; h < out[2]; ++h)
        for (size_t w = 0; w < out[3]; ++w) {
          const float a = x0[At(d0, m.mask0, n, c, h, w)];
          // x1 is indexed in the product and quotient branches only, which is why callers may pass
          // an empty x1 and empty d1 for '+' and '^'.
          switch (m.op) {
            case '+':
              y.push_back(a + m.scalar);
              break;
            case '^':
              // The comparison is by bits, and powf(a, -1) need not round exactly like a division,
              // so the reciprocal is written as one.
              y.push_back(m.scalar == -1 ? 1.0f / a : powf(a, m.scalar));
              break;
            case '*':
              y.push_back(a * x1[At(d1, m.mask1, n, c, h, w)]);
              break;
            default:
              y.push_back(a / x1[At(d1, m.mask1, n, c, h, w)]);
          }
        }
  return y;
}

/* Values with few significant bits, a zero and negatives. */
std::vector<float> Values(size_t count, unsigned seed) {
  std::vector<float> v(count);
  // The remainder runs from 0 to 16, so values lie between -1.5 and 2.5 in steps of 0.25, all
  // exact in a float. The cast to int comes before the - 6, as unsigned arithmetic would wrap
  // there. Seed 1 starts at (3 - 6) * 0.25 = -0.75; seed 2 starts at (6 - 6) * 0.25 = 0, so a
  // quotient case divides by zero at its first value.
  for (size_t i = 0; i < count; ++i)
    v[i] = static_cast<float>(static_cast<int>((i * 7 + seed * 3) % 17) - 6) * 0.25f;
  return v;
}

/* Equal bits, or both NaN. */
::testing::AssertionResult SameFloats(const std::vector<float> &got,
                                      const std::vector<float> &want) {
  // Sizes come first because the loop indexes want with got's length.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " values, want " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    // NaNs are accepted whatever their sign and payload. They do occur: POW 0.5 meets the negative
    // numbers from Values.
    if (isnan(got[i]) && isnan(want[i])) continue;
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
    if (memcmp(&got[i], &want[i], 4) != 0)
      return ::testing::AssertionFailure() << "value " << i << " is " << got[i] << ", want "
                                           << want[i];
  }
  return ::testing::AssertionSuccess();
}

class EWOTest : public SwOpFixture {};

TEST_F(EWOTest, MethodsAndBroadcastsAsTheWordsSay) {
  struct Case {
    const char *name;
    // Layout as the cases use it: method, scalar flag, scalar, mask 0 flag, mask 0, mask 1 flag,
    // mask 1. A value word is present only if its flag is 1, so later positions shift: {0, 1,
    // Word(9), 0, 1, C} is MUL, a scalar of 9, no mask 0, then mask 1 = C. Words left off the end
    // count as flags that are not set.
    std::vector<uint32_t> words;
    Meaning m;
    Dims d0, d1, out;  // d1 empty: one input
  };
  // Four different extents, so confusing two axes changes the indices and shows in the result.
  const Dims f = {2, 3, 4, 5};
  // The Meaning column reads operator, scalar, mask 0, mask 1, with the defaults for what is left
  // out. Masked dimensions have size 1 in the matching Dims; a new row must keep the two in step,
  // since Reference trusts the Meaning and the tensors are built from the Dims.
  const Case cases[] = {
      {"ADD with the default scalar", {1}, {'+'}, f, {}, f},
      {"ADD without a scalar word", {1, 0}, {'+'}, f, {}, f},
      {"ADD 2.5", {1, 1, Word(2.5f)}, {'+', 2.5f}, f, {}, f},
      {"ADD ignores words after the last mask", {1, 1, Word(-2), 0, 0, 99}, {'+', -2}, f, {}, f},
      {"POW -1 is the reciprocal", {7, 1, Word(-1)}, {'^', -1}, f, {}, f},
      {"POW 2 squares", {7, 1, Word(2)}, {'^', 2}, f, {}, f},
      {"POW 0.5", {7, 1, Word(0.5f)}, {'^', 0.5f}, f, {}, f},
      {"MUL same shapes", {0}, {'*'}, f, f, f},
      {"DIV same shapes", {6}, {'/'}, f, f, f},
      {"MUL input 1 per channel", {0, 0, 0, 1, H | W}, {'*', 1, 0, H | W}, f, {2, 3, 1, 1}, f},
      {"MUL input 0 per channel", {0, 0, 1, H | W}, {'*', 1, H | W}, {2, 3, 1, 1}, f, f},
      {"MUL input 1 repeats along W", {0, 0, 0, 1, W}, {'*', 1, 0, W}, f, {2, 3, 4, 1}, f},
      {"MUL input 0 repeats along W", {0, 0, 1, W}, {'*', 1, W}, {2, 3, 4, 1}, f, f},
      {"DIV input 0 repeats along N", {6, 0, 1, N}, {'/', 1, N}, {1, 3, 4, 5}, f, f},
      {"DIV input 1 per channel", {6, 0, 0, 1, H | W}, {'/', 1, 0, H | W}, f, {2, 3, 1, 1}, f},
      {"MUL input 0 per channel, input 1 per pixel", {0, 0, 1, H | W, 1, N | C},
       {'*', 1, H | W, N | C}, {2, 3, 1, 1}, {1, 1, 4, 5}, f},
      {"DIV both repeat", {6, 0, 1, W, 1, N | H}, {'/', 1, W, N | H}, {2, 3, 4, 1}, {1, 3, 1, 5},
       f},
      {"a scalar word before the masks", {0, 1, Word(9), 0, 1, C}, {'*', 1, 0, C}, f,
       {2, 1, 4, 5}, f},
      {"mask bits above N ignored", {0, 0, 0, 1, 0xF0 | W}, {'*', 1, 0, W}, f, {2, 3, 4, 1}, f},
      {"a flag with no mask bits", {0, 0, 1, 0}, {'*'}, f, f, f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.d0)), nullptr);
    // Input 2 is listed only if the case has one, so the sums and powers here run with a single
    // input.
    std::vector<uint32_t> ins = {1};
    if (!c.d1.empty()) {
      ASSERT_NE(Add(2, Float(c.d1)), nullptr);
      ins.push_back(2);
    }
    ASSERT_NE(Add(3, Float(c.out)), nullptr);
    const std::vector<float> x0 = Values(Count(c.d0), 1);
    // The empty d1 is tested before Count, which would index past its end. The other seed keeps
    // the two inputs different, so a quotient taken the wrong way round does not pass.
    const std::vector<float> x1 = c.d1.empty() ? std::vector<float>() : Values(Count(c.d1), 2);
    Fill(1, x0);
    if (!c.d1.empty()) Fill(2, x1);
    auto op = MakeOp<QelEWO>(ins, {3}, c.words);
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_TRUE(SameFloats(Read(3), Reference(c.m, c.d0, x0, c.d1, x1, c.out)));
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

TEST_F(EWOTest, SmallCasesOfTheDefinition) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    // The expected values are worked out by hand and do not pass through Reference, so they also
    // hold against a mistake made there. The quotient row, for instance, is 1 / 0, -1 / 0, 6 / -2
    // and 3 / 4.
    std::vector<float> x0, x1, want;
  };
  const Case cases[] = {
      {"reciprocal of 0 is +infinity", {7, 1, Word(-1)}, {0, 2, -4, 0.5f}, {}, {inf, 0.5f, -0.25f, 2}},
      {"quotients by 0", {6}, {1, -1, 6, 3}, {0, 0, -2, 4}, {inf, -inf, -3, 0.75f}},
      {"powers of a negative number", {7, 1, Word(3)}, {-2, 2, -1, 0}, {}, {-8, 8, -1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const Dims d = {1, 1, 2, 2};
    ASSERT_NE(Add(1, Float(d)), nullptr);
    ASSERT_NE(Add(2, Float(d)), nullptr);
    ASSERT_NE(Add(3, Float(d)), nullptr);
    Fill(1, c.x0);
    if (!c.x1.empty()) Fill(2, c.x1);
    auto op = MakeOp<QelEWO>({1, 2}, {3}, c.words);
    ASSERT_TRUE(Run(*op).ok);
    EXPECT_TRUE(SameFloats(Read(3), c.want));
  }
  // 0 / 0 and a negative base to a fractional power give NaN.
  Clear();
  ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 2})), nullptr);
  Fill(1, {0, -2});
  Fill(2, {0, 1});
  // Tensor 2 is both the divisor and the output, so the quotients replace {0, 1}. Position 0 is 0
  // / 0, the NaN checked below; position 1 is an ordinary -2 / 1.
  auto div = MakeOp<QelEWO>({1, 2}, {2}, {6});
  ASSERT_TRUE(Run(*div).ok);
  EXPECT_TRUE(isnan(Read(2)[0]));
  Fill(1, {0, -2});
  // Position 1 is the one to check here: -2 to the power 0.5 has no real result, while 0 to the
  // power 0.5 is simply 0.
  auto pow = MakeOp<QelEWO>({1}, {2}, {7, 1, Word(0.5f)});
  ASSERT_TRUE(Run(*pow).ok);
  EXPECT_TRUE(isnan(Read(2)[1]));
}

TEST_F(EWOTest, PackedTensorsThroughTheTensors) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    Meaning m;
    TensorPlan in0, in1, out;
    // Empty when input 1 takes no part in the result. That tensor is then still added and passed
    // to the operation, but not filled.
    Dims d1;
    double tolerance;  // the output format's step
  };
  const Dims f = {1, 5, 3, 4};
  const Case cases[] = {
      {"MUL 8-bit by a 16-bit per-channel input into 16 bits", {0, 0, 0, 1, H | W},
       {'*', 1, 0, H | W}, Packed(f, FixedFormat(8, true, -2, 4)),
       Packed({1, 5, 1, 1}, FixedFormat(16, true, -8)), Packed(f, FixedFormat(16, true, -8)),
       {1, 5, 1, 1}, 1.0 / 256},
      {"ADD to a 16-bit input into 8 bits", {1, 1, Word(0.75f)}, {'+', 0.75f},
       Packed(f, FixedFormat(16, true, -6, 16)), Float({1}), Packed(f, FixedFormat(8, true, -3, 4)),
       {}, 1.0 / 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in0), nullptr);
    ASSERT_NE(Add(2, c.in1), nullptr);
    ASSERT_NE(Add(3, c.out), nullptr);
    Fill(1, Values(Count(f), 1));
    if (!c.d1.empty()) Fill(2, Values(Count(c.d1), 2));
    auto op = MakeOp<QelEWO>({1, 2}, {3}, c.words);
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // The reference starts from the inputs as read back from their packed tensors, not from the
    // numbers given to Fill. Any rounding on the way in is thus in both sides, and the tolerance
    // has to cover the output format alone.
    const std::vector<float> want = Reference(c.m, f, Read(1), c.d1, Read(2), f);
    const std::vector<float> got = Read(3);
    // Must stop the test on a mismatch, because the loop indexes got with want's length.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], c.tolerance) << i;
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

TEST_F(EWOTest, InPlaceOnAnInputsBuffer) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    Meaning m;
  };
  const Case cases[] = {
      {"MUL", {0}, {'*'}},
      {"ADD", {1, 1, Word(3)}, {'+', 3}},
      {"MUL input 1 repeats along H", {0, 0, 0, 1, H}, {'*', 1, 0, H}},
  };
  const Dims d = {1, 2, 3, 4};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // The only mask in this table is H, and these dims fit that one alone. A case with another
    // mask needs its own d1.
    const Dims d1 = c.m.mask1 ? Dims{1, 2, 1, 4} : d;
    ASSERT_NE(Add(1, Float(d)), nullptr);
    ASSERT_NE(Add(2, Float(d1)), nullptr);
    // The run overwrites tensor 1, so the reference needs these copies of the inputs; reading
    // tensor 1 back afterwards would give the results instead.
    const std::vector<float> x0 = Values(Count(d), 1), x1 = Values(Count(d1), 2);
    Fill(1, x0);
    Fill(2, x1);
    // Output id 1 is also the first input. No case repeats input 0, so each of its values is
    // needed only for the position that overwrites it.
    auto op = MakeOp<QelEWO>({1, 2}, {1}, c.words);
    ASSERT_TRUE(Run(*op).ok);
    EXPECT_TRUE(SameFloats(Read(1), Reference(c.m, d, x0, d1, x1, d)));
  }
}

TEST_F(EWOTest, OtherInputsOfAddAreLockedButNotRead) {
  ASSERT_NE(Add(1, Float({1, 2, 2, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 1})), nullptr);  // far too small to be read
  ASSERT_NE(Add(3, Float({1, 2, 2, 2})), nullptr);
  const std::vector<float> x = Values(8, 1);
  Fill(1, x);
  auto op = MakeOp<QelEWO>({1, 2}, {3}, {1, 1, Word(0.5f)});
  ASSERT_TRUE(Run(*op).ok);
  EXPECT_TRUE(SameFloats(Read(3), Reference({'+', 0.5f}, {1, 2, 2, 2}, x, {}, {}, {1, 2, 2, 2})));
  const std::vector<std::string> names = Measurements();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Lock input buff"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Unlock input buff"), 2);
}

TEST_F(EWOTest, FastPathsGiveThePlainLoopsBits) {
  const float inf = std::numeric_limits<float>::infinity();
  // Both signs of zero and infinity, a NaN, two subnormals (1e-40 and -3e-39) and a number just
  // below the float maximum. A path that flushed subnormals or lost the sign of a zero would
  // differ in its bits.
  const float special[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                           1e-40f, -3e-39f, 3.4e38f, 1.0f / 3, -7.5f, 1e-20f};
  // Full blocks of eight and ragged tails.
  const Dims shapes[] = {{1, 1, 1, 1}, {1, 1, 1, 7}, {1, 1, 1, 8}, {1, 3, 5, 7},
                         {2, 4, 8, 16}, {1, 1, 1, 67}, {3, 1, 1, 33}};
  QelEWO op;  // no broadcast flags: Mul reads both inputs in place
  // The shapes hold 1, 7, 8, 105, 1024, 67 and 99 values. 67, for example, is eight blocks of
  // eight and a tail of 3, while 7 is a tail alone.
  for (const Dims &d : shapes) {
    SCOPED_TRACE(::testing::Message() << d[0] << "x" << d[1] << "x" << d[2] << "x" << d[3]);
    const size_t count = Count(d);
    std::vector<float> a(count), b(count);
    // The factor i % 5 + 1 varies the special values and pushes some over the range: at i = 7,
    // 3.4e38 * 3 becomes infinity. Every third b is the plain number i - 9, which gives signed
    // zeros too: at i = 9 the product is -37.5 * 0 = -0.
    for (size_t i = 0; i < count; ++i) {
      // A NaN in one operand only: with two the payload kept is the
      // machine's choice.
      a[i] = special[i % 11] * static_cast<float>(i % 5 + 1);
      b[i] = i % 3 ? special[(i * 7 + 4) % 11] : static_cast<float>(i) - 9.0f;
      if (isnan(a[i]) && isnan(b[i])) b[i] = 2;
    }
    const QelEWO::Shape s{d[0], d[1], d[2], d[3]};
    // One element more than needed, preset to 5, acts as a guard. The memcmp calls cover count + 1
    // values and so include it.
    std::vector<float> plain(count + 1, 5.0f), fast(count + 1, 5.0f);
    ASSERT_TRUE(op.Mul(a.data(), b.data(), plain.data(), s));
    QelEWO::MulLanes(a.data(), b.data(), fast.data(), count);
    EXPECT_EQ(memcmp(plain.data(), fast.data(), (count + 1) * 4), 0) << "MUL";
    // None of the scalars is a NaN, so each sum has at most one NaN operand. -inf meets +inf in a
    // and gives a NaN, and 3.0e38 overflows when added to 3.4e38.
    for (float k : {0.5f, -inf, 1e-40f, 3.0e38f}) {
      QelEWO::Add(a.data(), k, plain.data(), count);
      QelEWO::AddLanes(a.data(), k, fast.data(), count);
      EXPECT_EQ(memcmp(plain.data(), fast.data(), (count + 1) * 4), 0) << "ADD " << k;
    }
    // Needed besides memcmp, which would still pass if both versions wrote the same value past the
    // end.
    EXPECT_EQ(fast[count], 5.0f) << "written past the end";
  }
}

TEST_F(EWOTest, RefusalsLockNothing) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  // Some rows also fix the order of the checks: "no words" names tensors 7 and 8, which do not
  // exist, yet the missing method must be reported. The list is cut right after a set flag each
  // time; in {1, 1, Word(2), 1} the scalar moves the mask 0 flag from position 2 to position 3.
  const Case cases[] = {
      {"no tensors", {}, {}, {1}, QelRet::INVALID_ARGUMENT, "EWO input or output buffer wrong size."},
      {"no output", {1}, {}, {1}, QelRet::INVALID_ARGUMENT,
       "EWO input or output buffer wrong size."},
      {"two outputs", {1}, {2, 2}, {1}, QelRet::INVALID_ARGUMENT,
       "EWO input or output buffer wrong size."},
      {"no words, before any look-up", {7}, {8}, {}, QelRet::SW_LAYER_ERROR,
       "EWO operation needs at least 1 parameter in the MBS: method"},
      {"scalar announced, list ends", {1}, {2}, {1, 1}, QelRet::INVALID_ARGUMENT,
       "EWO parameter list ends before the scalar its flag announces."},
      {"mask 0 announced, list ends", {1, 1}, {2}, {0, 0, 1}, QelRet::INVALID_ARGUMENT,
       "EWO parameter list ends before the broadcast mask 0 its flag announces."},
      {"mask 0 announced after a scalar", {1}, {2}, {1, 1, Word(2), 1}, QelRet::INVALID_ARGUMENT,
       "EWO parameter list ends before the broadcast mask 0 its flag announces."},
      {"mask 1 announced, list ends", {1, 1}, {2}, {0, 0, 0, 1}, QelRet::INVALID_ARGUMENT,
       "EWO parameter list ends before the broadcast mask 1 its flag announces."},
      {"MUL with one input", {1}, {2}, {0}, QelRet::SW_LAYER_ERROR,
       "EWO MUL needs a second input."},
      {"DIV with one input", {1}, {2}, {6, 0, 0, 1, W}, QelRet::SW_LAYER_ERROR,
       "EWO DIV needs a second input."},
      {"missing input", {1, 7}, {2}, {0}, QelRet::SW_LAYER_ERROR, "Unable to find input tensor"},
      {"input without a tensor", {1, 3}, {2}, {0}, QelRet::SW_LAYER_ERROR,
       "EWO no input tensor with id: 3"},
      {"missing output", {1}, {8}, {1}, QelRet::SW_LAYER_ERROR, "EWO no output tensor with id: 8"},
  };
  ASSERT_NE(Add(1, Packed({1, 2, 1, 1}, FixedFormat(8, true, 0))), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  // Id 3 is known but has no tensor behind it, whereas id 7 is not there at all. The two must give
  // different messages.
  tensors[3] = nullptr;
  // The cases share one set of tensors without Clear, which works because no refused run may lock
  // or change them.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelEWO>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
    EXPECT_TRUE(Measurements().empty());
  }
}

TEST_F(EWOTest, AnUnknownMethodFailsAfterLockingAndUnlocks) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  // The other tests run methods 0, 1, 6 and 7. These are values between them, the one just above,
  // and the largest a word can hold.
  for (uint32_t method : {2u, 3u, 5u, 8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(method);
    // The list checked below is exact, so measurements from the previous method must be gone.
    logger.Reset();
    auto op = MakeOp<QelEWO>({1}, {2}, {method});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, "EWO operation not supported as a callback");
    EXPECT_EQ(Measurements(), std::vector<std::string>({"Lock input buff", "Lock output buff",
                                                        "Unlock input buff", "Unlock output buff"}))
        << "locked, released, not measured";
  }
}

TEST_F(EWOTest, BroadcastsOverShapesWithoutValuesSucceed) {
  // Fuzzer find: the broadcasting loop ran over N x C x H of a shape of no
  // values (W = 0, which the tensors accept with N = 2^30 - 1), for seconds.
  // An input of this kind in tests/fuzz/sw_ops_regressions guards the time
  // under the fuzzer's per-input timeout; here, the result.
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    Dims in0, in1;
  };
  // The product of these dims is 0 although N is huge, so there is no output position to compute.
  const Dims empty = {0x3FFFFFFF, 1, 1, 0};
  const Case cases[] = {
      {"MUL, input 1 repeated over input 0's shape", {0, 0, 0, 1, W | H | C}, empty, {1, 1, 1, 1}},
      {"DIV, input 0 repeated over input 1's shape", {6, 0, 1, W}, {1, 1, 1, 1}, empty},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(c.in0)), nullptr);
    ASSERT_NE(Add(2, Float(c.in1)), nullptr);
    ASSERT_NE(Add(3, Float(empty)), nullptr);
    auto op = MakeOp<QelEWO>({1, 2}, {3}, c.words);
    const OpResult r = Run(*op);
    // Nothing is filled or compared, as the output has no values; success is the whole
    // expectation.
    EXPECT_TRUE(r.ok) << r;
  }
}

TEST_F(EWOTest, BoundTestsRefuseBeforeReadingOrWriting) {
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    TensorPlan in0, in1, out;
    std::string label, message;
  };
  TensorPlan short8 = Float({1, 2, 2, 2});
  short8.size = 16;  // the lock holds 4 of its 8 values
  const TensorPlan f = Float({1, 2, 2, 2});
  // Each row is short in one place. In the last, the output's shape 1x2x2x3 rules: input 0 without
  // W needs 4 values and has them, but input 1 without H needs 1 * 2 * 3 = 6 and has 4. In the
  // per-channel row, N x C is 2 * 3 = 6 against 3 values. In "DIV over input 1's shape", 8
  // quotients meet an output of 4.
  const Case cases[] = {
      {"ADD input", {1}, short8, f, f, "EWO ADD algorithm",
       "EWO tries to access outside of allocated input buffer size."},
      {"ADD output", {1}, f, f, Float({1, 2, 1, 2}), "EWO ADD algorithm",
       "EWO tries to access outside of allocated output buffer size."},
      {"POW input", {7, 1, Word(2)}, short8, f, f, "EWO POW algorithm",
       "EWO tries to access outside of allocated input buffer size."},
      {"MUL second input", {0}, f, Float({1, 2, 2, 1}), f, "EWO MUL algorithm",
       "Mul tries to access outside of allocated input buffer size."},
      {"MUL output", {0}, f, f, Float({1, 2, 2, 1}), "EWO MUL algorithm",
       "Mul tries to access outside of allocated output buffer size."},
      {"MUL per-channel input short of N x C", {0, 0, 0, 1, H | W}, Float({2, 3, 2, 2}),
       Float({1, 3, 1, 1}), Float({2, 3, 2, 2}), "EWO MUL algorithm",
       "Mul_NCHW_x_NC11 tries to access outside of allocated input buffer size."},
      {"MUL per-channel output", {0, 0, 1, H | W}, Float({1, 2, 1, 1}), f, Float({1, 2, 1, 1}),
       "EWO MUL algorithm", "Mul_NCHW_x_NC11 tries to access outside of allocated output buffer size."},
      {"DIV repeated input short of its extent", {6, 0, 0, 1, W}, f, Float({1, 2, 1, 1}), f,
       "EWO DIV algorithm", "Div tries to access outside of allocated input buffer size."},
      {"DIV over input 1's shape, output short", {6, 0, 1, W}, Float({1, 2, 2, 1}), f,
       Float({1, 2, 2, 1}), "EWO DIV algorithm",
       "Div tries to access outside of allocated output buffer size."},
      {"DIV both repeat, over the output's shape", {6, 0, 1, W, 1, H}, Float({1, 2, 2, 1}),
       Float({1, 2, 1, 2}), Float({1, 2, 2, 3}), "EWO DIV algorithm",
       "Div tries to access outside of allocated input buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.in0), nullptr);
    ASSERT_NE(Add(2, c.in1), nullptr);
    ASSERT_NE(Add(3, c.out), nullptr);
    auto op = MakeOp<QelEWO>({1, 2}, {3}, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    // Buffers that are too short have their own code, distinct from INVALID_ARGUMENT and
    // SW_LAYER_ERROR, which the refusals before locking give.
    EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
    EXPECT_EQ(r.message, c.message);
    // Position 0 means the place starts with the bare file name, with no directory before it.
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_ewo.cpp"), 0u);
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), c.label), 1) << "measured although it failed";
    EXPECT_TRUE(PaddingUntouched(3)) << "nothing written";
  }
}

TEST_F(EWOTest, FailedInputLocksAllTriedAndTheLastKept) {
  TensorPlan gone = Float({1, 2, 1, 1});
  gone.view = false;
  ASSERT_NE(Add(1, gone), nullptr);
  ASSERT_NE(Add(2, gone), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(4, gone), nullptr);
  // The ids can still be looked up, so the run gets past the refusals and fails at the lock
  // itself.
  table[1] = table[2] = table[4] = nullptr;
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs;
    std::string message;
  };
  // In the first row the message names id 2, not 1: a failed lock does not end the loop over the
  // inputs, and a later failure replaces the earlier one. In the second row input 3 locks after
  // input 1 has failed, and that success must not clear the error.
  const Case cases[] = {
      {"both inputs fail", {1, 2}, {3}, "Cannot lock buffer with id: 2"},
      {"the first input fails", {1, 3}, {3}, "Cannot lock buffer with id: 1"},
      {"the output fails", {3, 3}, {4}, "Cannot lock buffer with id: 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelEWO>(c.ins, c.outs, {0});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(EWOTest, OneMeasurementPerRunWithTheMethodsLabel) {
  struct Case {
    std::vector<uint32_t> words;
    const char *label;
  };
  const Case cases[] = {{{0}, "EWO MUL algorithm"},
                        {{1}, "EWO ADD algorithm"},
                        {{6}, "EWO DIV algorithm"},
                        {{7}, "EWO POW algorithm"}};
  ASSERT_NE(Add(1, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(2, Float({1, 2, 1, 1})), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 1, 1})), nullptr);
  Fill(1, {1, 2});
  Fill(2, {3, 4});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    auto op = MakeOp<QelEWO>({1, 2}, {3}, c.words);
    logger.Reset();
    // With false the run must succeed without recording anything, so the list checked after the
    // second run holds that run's entries alone.
    ASSERT_TRUE(Run(*op, false).ok);
    EXPECT_TRUE(Measurements().empty());
    ASSERT_TRUE(Run(*op).ok);
    // The order is part of the check: inputs, output, the algorithm, then the inputs and the
    // output released. ADD and POW lock both listed inputs as well, so one expected list serves
    // all four methods.
    EXPECT_EQ(Measurements(),
              std::vector<std::string>({"Lock input buff", "Lock input buff", "Lock output buff",
                                        c.label, "Unlock input buff", "Unlock input buff",
                                        "Unlock output buff"}));
  }
}

}  // namespace
