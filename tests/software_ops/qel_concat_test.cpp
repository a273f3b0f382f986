// Concat along every axis of four and five dimensions against a reference
// written from its definition, through float and converted tensors, its
// shape rules, refusals and lock handling.
#include "software_ops/qel_concat.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelConcat;

// Used both for counting kernel runs and in the full measurement sequence of the last test, so it
// must equal the operation's label exactly.
constexpr const char *kLabel = "Concat algorithm";

// The product is 0 as soon as one extent is 0, which the case with an empty input relies on, and 1
// for an empty list.
size_t Count(const std::vector<unsigned> &d) {
  size_t n = 1;
  for (unsigned v : d) n *= v;
  return n;
}

/* Distinct small integers per input, exact in 8 and 16 bits. */
std::vector<float> Values(size_t count, int input) {
  // Input 0 gets -60 to -24, input 1 gets -20 to 16 and input 2 gets 20 to 56. The ranges never
  // overlap, so a value taken from the wrong input is noticed. Input 3 would still fit signed 8
  // bits, but input 4 would reach 136. Within one input the values repeat after 37 elements.
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i)
    v[i] = static_cast<float>(input * 40 + static_cast<int>(i % 37) - 60);
  return v;
}

/* The definition: the output is the inputs side by side along the axis, in
   input order; an element takes the input whose range along the axis holds
   its index, at the index less the extents of the inputs before it. Row-major
   over the dimensions as given. */
std::vector<float> Joined(const std::vector<std::vector<unsigned>> &dims,
                          const std::vector<std::vector<float>> &values, unsigned axis) {
  // The output takes the first input's shape and adds the other extents along the axis only; the
  // remaining dimensions are assumed equal.
  std::vector<unsigned> out = dims[0];
  for (size_t i = 1; i < dims.size(); ++i) out[axis] += dims[i][axis];
  const size_t rank = out.size();
  std::vector<float> y;
  std::vector<unsigned> idx(rank, 0);
  // If any output extent is 0 the loop does not run, so the remainder and division below never
  // meet a zero.
  for (size_t k = 0; k < Count(out); ++k) {
    size_t rest = k;
    // Peels the position apart from the last dimension, which runs fastest. Testing before the
    // decrement lets the unsigned counter stop after dimension 0 without wrapping.
    for (size_t d = rank; d-- > 0;) {
      idx[d] = static_cast<unsigned>(rest % out[d]);
      rest /= out[d];
    }
    size_t input = 0;
    // With extents 3, 1 and 2, index 4 becomes 1 after the first input and 0 after the second, so
    // it is element 0 of the third. An input of extent 0 is stepped over because nothing is
    // subtracted. The walk ends because the index is below the sum of all extents.
    unsigned along = idx[axis];
    while (along >= dims[input][axis]) along -= dims[input++][axis];
    // Rebuilds the row-major position with the chosen input's own extents, which differ from the
    // output's along the axis.
    size_t at = 0;
    for (size_t d = 0; d < rank; ++d) at = at * dims[input][d] + (d == axis ? along : idx[d]);
    y.push_back(values[input][at]);
  }
  return y;
}

class ConcatTest : public SwOpFixture {
 protected:
  long Measured() {
    const std::vector<std::string> names = Measurements();
    return std::count(names.begin(), names.end(), kLabel);
  }
};

// Compares the operation with the reference for every supported axis of both ranks, with one to
// three inputs.
TEST_F(ConcatTest, JoinsAlongEveryAxisInInputOrder) {
  struct Case {
    const char *name;
    unsigned axis;
    std::vector<std::vector<unsigned>> dims;  // inputs, in input order
    // Only four-dimensional cases use these two; five-dimensional tensors are always stored as
    // floats below.
    QelDnnBufAttrsMemFormat in_format, out_format;
  };
  const QelDnnBufAttrsMemFormat f = FloatFormat();
  // Both formats hold the small integers exactly, so converted results can be compared for
  // equality.
  const QelDnnBufAttrsMemFormat s8 = FixedFormat(8, true, 0, 4), s16 = FixedFormat(16, true, 0);
  // The converted channel case joins 5 and 3 channels, and 5 is not a multiple of the pack of 4,
  // so the join falls inside a pack. The single-input rows must come out as plain copies, and the
  // empty input must add nothing between its neighbours.
  const Case cases[] = {
      {"channels", 1, {{2, 3, 2, 3}, {2, 1, 2, 3}, {2, 2, 2, 3}}, f, f},
      {"height", 2, {{2, 3, 1, 4}, {2, 3, 3, 4}}, f, f},
      {"width", 3, {{2, 2, 3, 1}, {2, 2, 3, 4}, {2, 2, 3, 2}}, f, f},
      {"channels of converted tensors", 1, {{1, 5, 2, 2}, {1, 3, 2, 2}}, s8, s16},
      {"width of converted tensors", 3, {{2, 3, 2, 3}, {2, 3, 2, 1}}, s16, s8},
      {"5-D axis 0", 0, {{1, 2, 2, 1, 3}, {2, 2, 2, 1, 3}}, f, f},
      {"5-D axis 1", 1, {{2, 1, 3, 2, 2}, {2, 3, 3, 2, 2}}, f, f},
      {"5-D axis 2", 2, {{2, 2, 1, 2, 3}, {2, 2, 2, 2, 3}, {2, 2, 3, 2, 3}}, f, f},
      {"5-D axis 3", 3, {{2, 1, 2, 3, 2}, {2, 1, 2, 1, 2}}, f, f},
      {"5-D axis 4", 4, {{1, 2, 2, 2, 1}, {1, 2, 2, 2, 4}}, f, f},
      {"channels of one input", 1, {{2, 3, 2, 2}}, f, f},
      {"height of one input", 2, {{2, 3, 2, 2}}, f, f},
      {"width of one input", 3, {{2, 3, 2, 2}}, f, f},
      {"5-D axis 0 of one input", 0, {{2, 1, 2, 1, 3}}, f, f},
      {"5-D axis 4 of one input", 4, {{2, 1, 2, 1, 3}}, f, f},
      {"an empty input", 1, {{1, 2, 1, 2}, {1, 0, 1, 2}, {1, 1, 1, 2}}, f, f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // Ids out of order: the input order, not the ids, decides.
    std::vector<uint32_t> ids;
    std::vector<std::vector<float>> values;
    std::vector<unsigned> out = c.dims[0];
    for (size_t i = 0; i < c.dims.size(); ++i) {
      // Three inputs get the ids 3, 2 and 1. An operation that walked its tensors by ascending id
      // would join them backwards.
      const uint32_t id = static_cast<uint32_t>(c.dims.size() - i);
      ids.push_back(id);
      ASSERT_NE(Add(id, Packed(c.dims[i], c.dims[i].size() == 4 ? c.in_format : f)), nullptr);
      values.push_back(Values(Count(c.dims[i]), static_cast<int>(i)));
      Fill(id, values.back());
      if (i > 0) out[c.axis] += c.dims[i][c.axis];
    }
    // Id 9 stays clear of the input ids, which are at most 3 here.
    ASSERT_NE(Add(9, Packed(out, out.size() == 4 ? c.out_format : f)), nullptr);
    auto op = MakeOp<QelConcat>(ids, {9}, {c.axis});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(Read(9), Joined(c.dims, values, c.axis));
    EXPECT_TRUE(PaddingUntouched(9));
    EXPECT_EQ(Measured(), 1);
  }
}

// Every row passes the checks made in Execute and is refused by the kernel itself, so the error
// must name the kernel function, the run must be measured and the output must stay as it was.
TEST_F(ConcatTest, ShapeRulesOfTheKernels) {
  struct Case {
    const char *name;
    unsigned axis;
    std::vector<std::vector<unsigned>> dims;
    // The function expected in the error's place. The first input's rank decides it: five
    // dimensions followed by four is reported by concat_5d, and four followed by five by concat.
    std::string message, function;
  };
  const Case cases[] = {
      {"batch differs along height", 2, {{1, 2, 2, 2}, {2, 2, 1, 2}},
       "Unsupported software concat axis", "concat"},
      {"batch differs along channels", 1, {{2, 2, 2, 2}, {1, 4, 2, 2}},
       "Unsupported software concat axis", "concat"},
      {"height: width differs", 2, {{1, 2, 2, 2}, {1, 2, 1, 3}},
       "All tensors must have the same width, channels for height-concat", "concat"},
      {"height: channels differ", 2, {{1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}},
       "All tensors must have the same width, channels for height-concat", "concat"},
      {"width: height differs", 3, {{1, 2, 2, 2}, {1, 2, 1, 2}},
       "All tensors must have the same height, channels for width-concat", "concat"},
      {"width: channels differ", 3, {{1, 2, 2, 2}, {1, 3, 2, 2}},
       "All tensors must have the same height, channels for width-concat", "concat"},
      {"channels: height differs", 1, {{1, 2, 2, 2}, {1, 2, 3, 2}},
       "All tensors must have the same height, width for channel-concat", "concat"},
      {"channels: width differs between the second and third", 1,
       {{1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 1}},
       "All tensors must have the same height, width for channel-concat", "concat"},
      {"4-D axis 0", 0, {{1, 2, 2, 2}, {1, 2, 2, 2}},
       "Concat does not support axis 0 of 4 dimensions", "concat"},
      {"4-D axis 4", 4, {{1, 2, 2, 2}}, "Concat does not support axis 4 of 4 dimensions", "concat"},
      {"5-D then 4-D", 1, {{1, 2, 2, 2, 1}, {1, 2, 2, 2}},
       "All tensors must have the same number of dimensions", "concat_5d"},
      {"4-D then 5-D", 1, {{1, 2, 2, 2}, {1, 2, 2, 2, 1}},
       "All tensors must have the same number of dimensions", "concat"},
      {"5-D: another dimension differs", 2, {{1, 2, 2, 2, 2}, {1, 2, 3, 2, 1}},
       "All tensors must have the same dimensions (except for the concat dimension)", "concat_5d"},
      {"5-D axis 5", 5, {{1, 2, 2, 2, 2}, {1, 2, 2, 2, 2}},
       "Concat does not support axis 5 of 5 dimensions", "concat_5d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    std::vector<uint32_t> ids;
    // Sums the elements of all inputs to size a flat output of 1 x 1 x 1 x total. Its shape is not
    // a valid join, but its count is right, which is enough to get past the size check.
    size_t total = 0;
    for (size_t i = 0; i < c.dims.size(); ++i) {
      ids.push_back(static_cast<uint32_t>(i + 1));
      ASSERT_NE(Add(ids.back(), Float(c.dims[i])), nullptr);
      total += Count(c.dims[i]);
    }
    // The output's count agrees, so the kernel's rules decide.
    ASSERT_NE(Add(9, Float({1, 1, 1, static_cast<unsigned>(total)})), nullptr);
    auto op = MakeOp<QelConcat>(ids, {9}, {c.axis});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::INVALID_ARGUMENT);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_concat.cpp:" + c.function + ":"), 0u)
        << op->GetLastError()->GetPlace();
    EXPECT_EQ(Measured(), 1) << "the kernel ran";
    // Four bytes for each float, so the whole output is checked.
    for (size_t i = 0; i < total * 4; ++i)
      ASSERT_EQ(Bytes(9)[i], kSentinel) << "output written at " << i;
  }
}

TEST_F(ConcatTest, RefusalsBeforeTheKernel) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  // Some rows fix the order of the checks. With no word and the unknown id 7, the parameter
  // message wins, so words are checked before look-ups. An input id that is absent and one whose
  // tensor is null get different messages, while an output gets the same one for both. In the last
  // row the inputs give 8 + 8 = 16 values against the output's 12.
  const Case cases[] = {
      {"no input", {}, {9}, {1}, QelRet::INVALID_ARGUMENT,
       "Concat input or output buffer wrong size."},
      {"two outputs", {1}, {9, 9}, {1}, QelRet::INVALID_ARGUMENT,
       "Concat input or output buffer wrong size."},
      {"no word, before the look-ups", {7}, {9}, {}, QelRet::SW_LAYER_ERROR,
       "Concat needs 1 parameter in the MBS: axis"},
      {"two words", {1}, {9}, {1, 1}, QelRet::SW_LAYER_ERROR,
       "Concat needs 1 parameter in the MBS: axis"},
      {"id not in the map", {1, 7}, {9}, {1}, QelRet::SW_LAYER_ERROR,
       "Unable to find input tensor"},
      {"id without a tensor", {1, 3}, {9}, {1}, QelRet::SW_LAYER_ERROR,
       "Concat no input tensor with id: 3"},
      {"output missing", {1}, {8}, {1}, QelRet::SW_LAYER_ERROR,
       "Concat no output tensor with id: 8"},
      {"output without a tensor", {1}, {3}, {1}, QelRet::SW_LAYER_ERROR,
       "Concat no output tensor with id: 3"},
      {"3-D input", {1, 4}, {9}, {1}, QelRet::OPERATION_FAILED,
       "Concat input tensor attrs should have 4 or 5 dimensions, not 3"},
      {"6-D input", {5}, {9}, {1}, QelRet::OPERATION_FAILED,
       "Concat input tensor attrs should have 4 or 5 dimensions, not 6"},
      {"counts do not add up", {1, 1}, {9}, {1}, QelRet::SW_LAYER_ERROR,
       "Concat expected size mismatch"},
  };
  ASSERT_NE(Add(1, Packed({1, 2, 2, 2}, FixedFormat(8, true, 0, 4))), nullptr);
  ASSERT_NE(Add(4, Float({2, 2, 2})), nullptr);
  ASSERT_NE(Add(5, Float({1, 1, 2, 1, 2, 2})), nullptr);
  ASSERT_NE(Add(9, Packed({1, 2, 2, 3}, FixedFormat(8, true, 0, 4))), nullptr);
  // Leaves id 3 present in the map but without a tensor, which is a different case from id 7,
  // never added at all.
  tensors[3] = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    logger.Reset();
    auto op = MakeOp<QelConcat>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(op->GetLastError()->GetPlace().find("qel_concat.cpp:Execute:"), 0u);
    EXPECT_EQ(Measured(), 0);
    // Tensor 9 is shared by all rows, so its usage has to stay at zero through the whole loop.
    EXPECT_EQ(tensors[9]->GetMemUsage(), 0u) << "the output was never locked";
  }
}

TEST_F(ConcatTest, FailedInputLocksEndBeforeTheKernelWithTheLastFailure) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
  // Ids 2 and 3 have a valid description but no memory behind them, so they pass the look-ups and
  // the size check and fail only when locked.
  for (uint32_t id : {2u, 3u}) {
    TensorPlan gone = Float({1, 1, 1, 2});
    gone.view = false;
    ASSERT_NE(Add(id, gone), nullptr);
    table[id] = nullptr;
  }
  // A tensor that can be locked follows the two failures, so a later success must not clear the
  // error.
  ASSERT_NE(Add(4, Float({1, 1, 1, 2})), nullptr);
  // The four inputs of 1 x 1 x 2 add up to these 4 channels, which keeps the size check from
  // ending the run first.
  ASSERT_NE(Add(9, Packed({1, 4, 1, 2}, FixedFormat(8, true, 0, 4))), nullptr);
  auto op = MakeOp<QelConcat>({1, 2, 3, 4}, {9}, {1});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  // Naming 3 rather than 2 shows that each new failure replaces the one before.
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 3") << "locking went on past the first failure";
  EXPECT_EQ(Measured(), 0);
  EXPECT_EQ(tensors[9]->GetMemUsage(), 0u) << "the output was never locked";
}

TEST_F(ConcatTest, DescriptionsBeyondTheLockedValuesAreRefused) {
  // The input claims four channels but its buffer holds two; the output's
  // count agrees with the claim.
  ASSERT_NE(Add(1, Float({1, 2, 2, 2})), nullptr);
  // The claimed 1 x 4 x 2 x 2 gives 16 values, equal to the output's count, while the input buffer
  // holds only 8. Comparing counts therefore cannot catch it, and the kernel's own bounds check
  // has to.
  ASSERT_NE(Add(9, Float({1, 4, 2, 2})), nullptr);
  auto attrs = tensors[1]->GetAttrs()->clone();
  attrs->set_channels(4);
  ASSERT_TRUE(tensors[1]->Init(std::move(attrs), nullptr, 0));
  auto op = MakeOp<QelConcat>({1}, {9}, {1});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
  EXPECT_EQ(r.message, "concat tries to access outside of allocated input buffer size.");
  // The fault is found inside the measured kernel, not before it.
  EXPECT_EQ(Measured(), 1);
}

TEST_F(ConcatTest, MeasuredOnlyWithALogger) {
  ASSERT_NE(Add(1, Float({1, 1, 1, 2})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 1, 3})), nullptr);
  ASSERT_NE(Add(9, Float({1, 1, 1, 5})), nullptr);
  auto op = MakeOp<QelConcat>({1, 2}, {9}, {3});
  // Runs without a logger first: the operation must succeed and record nothing. The same object
  // then runs with one, so the logger is the only difference.
  ASSERT_TRUE(Run(*op, false).ok);
  EXPECT_TRUE(Measurements().empty());
  ASSERT_TRUE(Run(*op).ok);
  // Pins the whole sequence, not only the kernel's label: both inputs are locked before the
  // output, the kernel runs once, and the inputs are released before the output. Changing the lock
  // order or merging the per-input entries breaks this comparison.
  EXPECT_EQ(Measurements(),
            std::vector<std::string>({"Lock input buff", "Lock input buff", "Lock output buff",
                                      kLabel, "Unlock input buff", "Unlock input buff",
                                      "Unlock output buff"}));
}

}  // namespace
