#ifndef BATCHSPACE_SUPPORT_H
#define BATCHSPACE_SUPPORT_H

/* What the space-to-batch and batch-to-space tests share: the tensor kinds
   their tables run over, values each kind stores exactly, random shapes
   for the properties, and the checks of failures and measurements. */

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace vorn_test {

/* One way of storing a tensor, and whether the operations take it raw. */
struct TensorKind {
  const char *name;
  TensorPlan (*make)(const std::vector<unsigned> &dims);
};

inline TensorPlan DenseFloat(const std::vector<unsigned> &d) { return Float(d); }
inline TensorPlan Fixed8(const std::vector<unsigned> &d) {
  return Packed(d, FixedFormat(8, true, 0));
}
/* 16-bit values with 3 words of padding after each row and 2 after each
   plane. */
inline TensorPlan PaddedFixed16(const std::vector<unsigned> &d) {
  const unsigned row = d[3] * 2 + 6;
  return Packed(d, FixedFormat(16, true, 0), row, d[2] * row + 4);
}
/* Float words whose rows hold one word of padding. */
inline TensorPlan PaddedFloat(const std::vector<unsigned> &d) {
  TensorPlan s = Float(d);
  s.row_stride = d[3] * 4 + 4;
  return s;
}
/* 8 bits in channel groups of 4: only ever seen as host floats. */
inline TensorPlan Grouped8(const std::vector<unsigned> &d) {
  return Packed(d, FixedFormat(8, true, 0, 4));
}
inline TensorPlan GroupedFloat(const std::vector<unsigned> &d) {
  return Packed(d, FloatFormat(4));
}

inline const TensorKind kFloat{"float words, raw", DenseFloat};
inline const TensorKind kPaddedFloat{"float words with padded rows, raw", PaddedFloat};
inline const TensorKind kFixed8{"8-bit, raw", Fixed8};
inline const TensorKind kPadded16{"16-bit with padded rows and planes, raw", PaddedFixed16};
inline const TensorKind kGrouped8{"8-bit in groups of 4, as floats", Grouped8};
inline const TensorKind kGroupedFloat{"float in groups of 4, as floats", GroupedFloat};

/* Input and output kinds that go together: raw pairs share a bit depth. */
struct KindPair {
  const TensorKind &in, &out;
};
inline const KindPair kPairs[] = {
    {kFloat, kFloat},       {kPaddedFloat, kFloat}, {kFixed8, kFixed8},
    {kPadded16, kPadded16}, {kGrouped8, kGrouped8}, {kFixed8, kGroupedFloat},
};

/* Values the format stores exactly, mostly different from each other. */
inline std::vector<float> Values(size_t count, const QelDnnBufAttrsMemFormat &f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    if (f.is_float)
      v[i] = static_cast<float>(i) * 0.25f - 50.0f;
    else if (f.bitdepth == 16)
      v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 65535) - 32767);
    else
      v[i] = static_cast<float>(static_cast<int64_t>((i * 37) % 255) - 127);
  }
  return v;
}

inline unsigned Pick(std::mt19937 &rng, unsigned lo, unsigned hi) {
  return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
}

/* A block width, the ones with walks of their own (1, 2, 4) often. */
inline unsigned PickBlock(std::mt19937 &rng) {
  static const unsigned widths[] = {1, 2, 2, 3, 4, 4, 5, 8};
  return widths[Pick(rng, 0, 7)];
}

/* The refusals both operations give alike, named op: tensor 1 a valid
   input for tensor 2, 3 of rank 3, 4 of rank 5, 10 of another raw bit
   depth than 1; 7 and 8 missing and 9 without a tensor. */
inline std::vector<Refusal> CommonRefusals(const std::string &op) {
  const std::vector<uint32_t> w = {2, 2, 0, 0, 0, 0};
  return {
      {"no tensors", {}, {}, w, QelRet::INVALID_ARGUMENT,
       op + " input or output buffer wrong size."},
      {"no words", {1}, {2}, {}, QelRet::INVALID_ARGUMENT,
       op + " needs 6 parameters in the MBS, not 0"},
      {"five words", {1}, {2}, {2, 2, 0, 0, 0}, QelRet::INVALID_ARGUMENT,
       op + " needs 6 parameters in the MBS, not 5"},
      {"words are checked before the look-ups", {7}, {2}, {2}, QelRet::INVALID_ARGUMENT,
       op + " needs 6 parameters in the MBS, not 1"},
      {"missing input", {7}, {2}, w, QelRet::SW_LAYER_ERROR, op + " no input tensor with id: 7"},
      {"input without a tensor", {9}, {2}, w, QelRet::SW_LAYER_ERROR,
       op + " no input tensor with id: 9"},
      {"missing output", {1}, {8}, w, QelRet::SW_LAYER_ERROR, op + " no output tensor with id: 8"},
      {"3-D input", {3}, {2}, w, QelRet::OPERATION_FAILED,
       op + " input tensor attrs should have 4 dimensions, not 3"},
      {"5-D output", {1}, {4}, w, QelRet::OPERATION_FAILED,
       op + " output tensor attrs should have 4 dimensions, not 5"},
      {"batch", {1}, {2}, {1, 2, 0, 0, 0, 0}, QelRet::SW_LAYER_ERROR,
       op + " Incorrect output batch"},
      {"raw bit depths differ", {1}, {10}, w, QelRet::SW_LAYER_ERROR,
       op + " expected bitdepth of input and output to match"},
  };
}

/* A kernel's refusal after the locks: tensors 1 and 2 laid out as in and
   out, then described by claim as something else. */
struct KernelFailure {
  const char *name;
  TensorPlan in, out;
  void (*claim)(vorn::QelDnnBufAttrs &in, vorn::QelDnnBufAttrs &out);
  QelRet code;
  std::string message;
};

inline void NoClaim(vorn::QelDnnBufAttrs &, vorn::QelDnnBufAttrs &) {}

/* The fixture of both operations; file is the operation's source file and
   label its measurement. */
template <class Op>
class BatchSpaceFixture : public SwOpFixture {
 protected:
  /* Refusals before any lock keep the frame's place and measure nothing. */
  void ExpectRefusalsLockNothing(const std::vector<Refusal> &cases, const std::string &file) {
    ExpectRefusals<Op>(cases, [&](const Op &op) {
      EXPECT_EQ(op.GetLastError()->GetPlace().find(file + ":Execute:"), 0u);
      EXPECT_TRUE(Measurements().empty()) << "nothing was locked";
    });
  }

  /* Each failure keeps the kernel's message under the file's place, is
     measured once, and writes nothing. */
  template <size_t N>
  void ExpectKernelFailures(const KernelFailure (&cases)[N], const std::vector<uint32_t> &words,
                            const std::string &file, const std::string &label) {
    for (const KernelFailure &c : cases) {
      SCOPED_TRACE(c.name);
      Clear();
      ASSERT_NE(Add(1, c.in), nullptr);
      ASSERT_NE(Add(2, c.out), nullptr);
      auto in = tensors[1]->GetAttrs()->clone();
      auto out = tensors[2]->GetAttrs()->clone();
      c.claim(*in, *out);
      ASSERT_TRUE(tensors[1]->Init(std::move(in), nullptr, 0));
      ASSERT_TRUE(tensors[2]->Init(std::move(out), nullptr, 0));
      auto op = MakeOp<Op>({1}, {2}, words);
      const OpResult r = Run(*op);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(op->GetLastError()->GetPlace().find(file + ":"), 0u)
          << "the kernel's place became the file";
      EXPECT_EQ(op->GetLastError()->GetPlace().back(), ':') << "function and line cleared";
      const std::vector<std::string> names = Measurements();
      EXPECT_EQ(std::count(names.begin(), names.end(), label), 1)
          << "measured although it failed";
      EXPECT_TRUE(PaddingUntouched(2)) << "nothing written";
    }
  }

  /* One run from in to out (blocks of 2 x 2, a further word ignored):
     nothing measured without a logger, then the locks and label in order. */
  void ExpectOneMeasurementPerRun(const std::vector<unsigned> &in, const std::vector<unsigned> &out,
                                  const std::string &label) {
    ASSERT_NE(Add(1, Float(in)), nullptr);
    ASSERT_NE(Add(2, Float(out)), nullptr);
    auto op = MakeOp<Op>({1}, {2}, {2, 2, 0, 0, 0, 0, 99});
    ExpectMeasuredOnlyWithALogger(*op, label, "further words are ignored");
  }
};

}  // namespace vorn_test

#endif
