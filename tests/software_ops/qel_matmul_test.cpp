// Matrix multiply against products written from the definition (float
// products summed in double in index order, narrowed once), its operand and
// output rules, its refusals, and the tiled kernel bit for bit against the
// one-output loop.
#include "software_ops/qel_matmul.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelMatMul;

/* Batch b's C x (H x W) matrix of an NCHW tensor, row r = channel r. */
struct Matrix {
  // Borrows the values through v, so the vector given to Of must outlive the Matrix.
  unsigned B, rows, cols;
  const std::vector<float> *v;
  // For dimensions {2, 3, 2, 2} there are 3 rows of 4 columns, and batch 1, row 2, column 1 is
  // value (1 * 3 + 2) * 4 + 1 = 21. No bounds are checked.
  float at(unsigned b, unsigned r, unsigned c) const { return (*v)[(b * rows + r) * cols + c]; }
};
// Needs four dimensions. Height and width are joined into one row, so 2 x 3 planes give 6 columns.
Matrix Of(const std::vector<unsigned> &d, const std::vector<float> &v) {
  return {d[0], d[1], d[2] * d[3], &v};
}

// The reference for one output value. The factors come through functions so that a row can meet
// either a column or another row.
float Dot(unsigned n, const std::function<float(unsigned)> &x,
          const std::function<float(unsigned)> &y) {
  double s = 0;
  // The product is rounded to float before it is widened. Widening the factors first would keep
  // the exact product and could give other bits than the definition.
  for (unsigned i = 0; i < n; ++i) s += static_cast<double>(x(i) * y(i));
  return static_cast<float>(s);
}

/* Left times right for the left's batch count; right's rows are its
   channels. */
std::vector<float> Product(const Matrix &l, const Matrix &r) {
  // The inner index runs over the left's columns, so extra rows on the right are never read. They
  // still count in the right's batch stride, because at uses the right's own row count.
  std::vector<float> out;
  for (unsigned b = 0; b < l.B; ++b)
    for (unsigned j = 0; j < l.rows; ++j)
      for (unsigned k = 0; k < r.cols; ++k)
        out.push_back(Dot(
            l.cols, [&](unsigned i) { return l.at(b, j, i); },
            [&](unsigned i) { return r.at(b, i, k); }));
  return out;
}

/* Each batch's matrix times its transpose. */
std::vector<float> WithTranspose(const Matrix &a) {
  // Both factors are rows of the same batch, so the result is rows x rows whatever the number of
  // columns, and symmetric.
  std::vector<float> out;
  for (unsigned b = 0; b < a.B; ++b)
    for (unsigned j = 0; j < a.rows; ++j)
      for (unsigned k = 0; k < a.rows; ++k)
        out.push_back(Dot(
            a.cols, [&](unsigned i) { return a.at(b, j, i); },
            [&](unsigned i) { return a.at(b, k, i); }));
  return out;
}

/* Values whose sums depend on their order: products of 2^54 cancel exactly
   and swallow the small ones added while they stand, so a float sum
   differs in about a third of the outputs and a reversed one in a few in a
   hundred. */
std::vector<float> Values(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  // Near 2^54 neighbouring doubles are 4 apart: adding 1 there is lost and adding 3 counts as 4.
  // What survives once the large products cancel thus depends on when the small ones were added.
  const float magnitudes[] = {0x1p27f, 1.0f, 3.0f};
  std::vector<float> v(count);
  for (float &x : v) x = (rng() & 1 ? -1.0f : 1.0f) * magnitudes[rng() % 3];
  return v;
}

std::vector<float> Small(size_t count) {
  std::vector<float> v(count);
  // Whole numbers from -3 to 3. The remainder becomes an int before 3 is taken off, since 0 - 3 in
  // size_t would wrap to a huge value.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>(i * 5 % 7) - 3);
  return v;
}

/* A product with an empty extent: its operands, and whether the output
   holds zeros after the run (else nothing is written). */
struct EmptyCase {
  const char *name;
  // One id means that a is the only operand and b is ignored; two ids use both.
  std::vector<uint32_t> ins;
  uint32_t mode;
  TensorPlan a, b;
  bool zeros = false; /* an empty inner length stores zeros; else nothing is written */
};

class MatMulTest : public SwOpFixture {
 protected:
  /* Runs each case into a 1 x 2 x 1 x 2 float output, which must succeed. */
  template <size_t N>
  void ExpectEmptyProducts(const EmptyCase (&cases)[N]) {
    for (const EmptyCase &c : cases) {
      SCOPED_TRACE(c.name);
      // The cases reuse ids 1 to 3, so the tensors left from the case before are dropped.
      Clear();
      ASSERT_NE(Add(1, c.a), nullptr);
      if (c.ins.size() > 1) {
        ASSERT_NE(Add(2, c.b), nullptr);
      }
      ASSERT_NE(Add(3, Float({1, 2, 1, 2})), nullptr);
      auto op = MakeOp<QelMatMul>(c.ins, {3}, {c.mode});
      const OpResult r = Run(*op);
      ASSERT_TRUE(r.ok) << r;
      if (c.zeros) {
        // A sum over no terms is 0, and it has to be stored: leaving the output alone would keep
        // the sentinel bytes.
        EXPECT_EQ(Read(3), std::vector<float>(4, 0.0f));
      } else {
        // The 16 bytes are the output's four floats, still as the fixture filled them.
        EXPECT_TRUE(AllSentinel(Bytes(3), 16));
      }
    }
  }
};

TEST_F(MatMulTest, MultipliesAsDefined) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins;
    uint32_t mode;
    TensorPlan a, b, out;
    // Chooses the reference, not the op's behaviour: mode 1 with two operands still expects the
    // ordinary product.
    bool transposed;
  };
  // The output's own shape need not match the product's: the first case puts a 2 x 2 result into
  // {1, 1, 2, 2}. In the cases with {2, 5, 1, 3} the left has 4 columns, so the right's fifth row
  // is unused but still shifts its second batch.
  const Case cases[] = {
      {"one operand, mode 1: with its transpose", {1}, 1, Float({1, 2, 2, 3}), {},
       Float({1, 1, 2, 2}), true},
      {"one operand, mode 0: the square matrix times itself", {1}, 0, Float({1, 4, 2, 2}), {},
       Float({1, 4, 2, 2}), false},
      {"one operand, another mode is mode 0", {1}, 7, Float({2, 6, 3, 2}), {},
       Float({2, 6, 3, 2}), false},
      {"two operands, batch by batch", {1, 2}, 0, Float({2, 3, 2, 2}), Float({2, 5, 1, 3}),
       Float({2, 3, 1, 3}), false},
      {"two operands ignore mode 1", {1, 2}, 1, Float({2, 3, 2, 2}), Float({2, 5, 1, 3}),
       Float({2, 3, 1, 3}), false},
      {"ragged tiles", {1, 2}, 0, Float({1, 9, 1, 13}), Float({1, 13, 1, 11}),
       Float({1, 9, 1, 11}), false},
      {"full tiles", {1, 2}, 0, Float({1, 32, 4, 8}), Float({1, 32, 4, 8}),
       Float({1, 32, 4, 8}), false},
      {"transpose of ragged rows", {1}, 1, Float({3, 7, 1, 9}), {}, Float({3, 7, 1, 7}), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.a), nullptr);
    // Seeds 1 and 2 give the operands different values, so mixing them up would show.
    const std::vector<float> x = Values(LayoutOf(c.a).Count(), 1);
    Fill(1, x);
    std::vector<float> y;
    if (c.ins.size() > 1) {
      ASSERT_NE(Add(2, c.b), nullptr);
      y = Values(LayoutOf(c.b).Count(), 2);
      Fill(2, y);
    }
    ASSERT_NE(Add(3, c.out), nullptr);
    auto op = MakeOp<QelMatMul>(c.ins, {3}, {c.mode});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    const Matrix left = Of(c.a.dims, x);
    // Without a second operand the left matrix is passed on both sides, which is the square
    // product that mode 0 stands for.
    const std::vector<float> want =
        c.transposed ? WithTranspose(left)
                     : Product(left, c.ins.size() > 1 ? Of(c.b.dims, y) : left);
    EXPECT_EQ(Read(3), want);
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

TEST_F(MatMulTest, TheTransposeProductOfTheExample) {
  // C = 2 rows of M = 6: the 2 x 2 pairwise dot products, symmetric.
  ASSERT_NE(Add(1, Float({1, 2, 2, 3})), nullptr);
  ASSERT_NE(Add(2, Float({1, 1, 2, 2})), nullptr);
  // The rows are 1 to 6 and -1, 0, 1, 0, -1, 2.
  Fill(1, {1, 2, 3, 4, 5, 6, -1, 0, 1, 0, -1, 2});
  auto op = MakeOp<QelMatMul>({1}, {2}, {1});
  ASSERT_TRUE(Run(*op).ok);
  // 91 is 1 + 4 + 9 + 16 + 25 + 36. Both mixed entries are -1 + 0 + 3 + 0 - 5 + 12 = 9, and the
  // last is 1 + 0 + 1 + 0 + 1 + 4 = 7.
  EXPECT_EQ(Read(2), std::vector<float>({91, 9, 9, 7}));
}

TEST_F(MatMulTest, ComputesForEveryStoredFormat) {
  // The locks give floats whatever the operands' stored bit depth.
  const std::vector<unsigned> a = {1, 3, 2, 2}, b = {1, 4, 1, 3}, o = {1, 3, 1, 3};
  struct Case {
    const char *name;
    TensorPlan left, right, out;
  };
  const Case cases[] = {
      {"8-bit operands, 16-bit output", Packed(a, FixedFormat(8, true, 0, 4)),
       Packed(b, FixedFormat(8, true, 0)), Packed(o, FixedFormat(16, true, 0))},
      {"16-bit operands, float output", Packed(a, FixedFormat(16, true, 0)),
       Packed(b, FixedFormat(16, true, 0, 2)), Float(o)},
      {"float operands, 8-bit output", Float(a), Float(b), Packed(o, FixedFormat(8, true, 0, 4))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.left), nullptr);
    ASSERT_NE(Add(2, c.right), nullptr);
    ASSERT_NE(Add(3, c.out), nullptr);
    // Each output sums 4 products of at most 9 in size, so it stays within 36 either way and fits
    // a signed 8-bit value.
    Fill(1, Small(12));
    Fill(2, Small(12));
    auto op = MakeOp<QelMatMul>({1, 2}, {3}, {0});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    // Reads the operands back from the tensors, so the expected product starts from what they hold
    // in their own format.
    const std::vector<float> x = Read(1), y = Read(2);
    // Small integers: every product and sum is exact in each format.
    EXPECT_EQ(Read(3), Product(Of(a, x), Of(b, y)));
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

TEST_F(MatMulTest, OneOperandWhenTheOperandsAreOne) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins;
    uint32_t mode;
    bool transposed;
  };
  // Mode 1 matters only for a single operand, so getting the transpose product shows that the two
  // entries were taken as one. For two tensors on one buffer, the second's 16 x 1 shape must not
  // be used.
  const Case cases[] = {
      {"second entry holds no tensor, mode 1", {1, 9}, 1, true},
      {"second entry holds no tensor, mode 0", {1, 9}, 0, false},
      {"the same tensor twice, mode 1", {1, 1}, 1, true},
      {"the same tensor twice, mode 0", {1, 1}, 0, false},
      {"two tensors on one buffer, mode 1", {1, 2}, 1, true},
  };
  const std::vector<unsigned> d = {1, 4, 2, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, Float(d)), nullptr);
    // Tensor 2 describes other dimensions on tensor 1's buffer: one operand,
    // described by the first.
    ASSERT_NE(Add(2, Float({1, 16, 1, 1}), 1), nullptr);
    ASSERT_NE(Add(3, Float({1, 4, 2, 2})), nullptr);
    // The id is present without a tensor, which for the second input means no second operand. An
    // id missing from the table is refused instead.
    tensors[9] = nullptr;
    const std::vector<float> x = Values(16, 3);
    Fill(1, x);
    auto op = MakeOp<QelMatMul>(c.ins, {3}, {c.mode});
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    const Matrix a = Of(d, x);
    EXPECT_EQ(Read(3), c.transposed ? WithTranspose(a) : Product(a, a));
  }
}

TEST_F(MatMulTest, EmptyShapes) {
  // The first four have no output values at all, so nothing may be written. In the last, height 0
  // leaves 0 columns on the left but a 2 x 2 output, which has to be filled with zeros.
  const EmptyCase cases[] = {
      {"no channels, transpose", {1}, 1, Float({1, 0, 2, 2}), {}, false},
      {"no left rows", {1, 2}, 0, Float({1, 0, 2, 2}), Float({1, 4, 1, 2}), false},
      {"no right columns", {1, 2}, 0, Float({1, 2, 2, 2}), Float({1, 4, 0, 2}), false},
      {"no batch", {1, 2}, 0, Float({0, 2, 2, 2}), Float({1, 4, 1, 2}), false},
      {"inner length 0", {1, 2}, 0, Float({1, 2, 0, 3}), Float({1, 3, 1, 2}), true},
  };
  ExpectEmptyProducts(cases);
}

TEST_F(MatMulTest, ProductsWithoutOutputsSucceedWritingNothing) {
  // Fuzzer find: with no output columns (or channels) the kernels still
  // looped over every batch item, of which a tensor without values may
  // claim 2^30 - 1, for seconds.
  // An input of this kind in tests/fuzz/sw_ops_regressions guards the time
  // under the fuzzer's per-input timeout; here, the result.
  const EmptyCase cases[] = {
      {"one operand, no columns", {1}, 0, Float({0x3FFFFFFF, 1, 1, 0}), {}},
      {"transpose, no channels", {1}, 1, Float({0x3FFFFFFF, 0, 1, 1}), {}},
      {"two operands, no right columns", {1, 2}, 0, Float({0x3FFFFFFF, 1, 0, 1}),
       Float({1, 1, 1, 0})},
  };
  // All cases leave zeros at false: with no output columns or rows there is nowhere to store a 0,
  // even where the inner length is 0. The two-operand case also has a single right batch item
  // against 2^30 - 1 on the left, and must still succeed as none is read.
  ExpectEmptyProducts(cases);
}

TEST_F(MatMulTest, OnlyTheFirstOutputIsUsed) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 2})), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 1, 2})), nullptr);
  Fill(1, {1, 2, 3, 4});
  // No tensor has id 99, so a look-up of the second output would fail the run.
  auto op = MakeOp<QelMatMul>({1}, {3, 99}, {0});
  ASSERT_TRUE(Run(*op).ok);
  // The matrix 1, 2 / 3, 4 times itself: 1 + 6, 2 + 8, 3 + 12 and 6 + 16.
  EXPECT_EQ(Read(3), std::vector<float>({7, 10, 15, 22}));
}

TEST_F(MatMulTest, Refusals) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs, words;
    QelRet code;
    std::string message;
  };
  // The checks run in a fixed order: number of words, number of tensors, look-up, rank. With
  // neither a word nor a tensor, the words are therefore what the message names.
  const Case cases[] = {
      {"no word, no tensors", {}, {}, {}, QelRet::INVALID_ARGUMENT,
       "Matmul wrong number of parameters."},
      {"two words", {1}, {3}, {0, 0}, QelRet::INVALID_ARGUMENT,
       "Matmul wrong number of parameters."},
      {"no tensors", {}, {}, {0}, QelRet::INVALID_ARGUMENT,
       "Matmul input or output buffer wrong size."},
      {"three inputs", {1, 2, 1}, {3}, {0}, QelRet::INVALID_ARGUMENT,
       "Matmul input or output buffer wrong size."},
      {"no output", {1}, {}, {0}, QelRet::INVALID_ARGUMENT,
       "Matmul input or output buffer wrong size."},
      {"missing first input", {7}, {3}, {0}, QelRet::SW_LAYER_ERROR,
       "Matmul no input tensor with id: 7"},
      {"first input holds no tensor", {9}, {3}, {0}, QelRet::SW_LAYER_ERROR,
       "Matmul no input tensor with id: 9"},
      {"missing second input", {1, 8}, {3}, {0}, QelRet::SW_LAYER_ERROR,
       "Matmul no input tensor with id: 8"},
      {"missing output", {1}, {6}, {0}, QelRet::SW_LAYER_ERROR,
       "Matmul no output tensor with id: 6"},
      {"output holds no tensor", {1}, {9}, {0}, QelRet::SW_LAYER_ERROR,
       "Matmul no output tensor with id: 9"},
      {"first input of rank 3", {4}, {3}, {1}, QelRet::OPERATION_FAILED,
       "Matmul input tensor attrs should have 4 dimensions, not 3"},
      {"second input of rank 3", {1, 4}, {3}, {0}, QelRet::OPERATION_FAILED,
       "Matmul input tensor attrs should have 4 dimensions, not 3"},
  };
  ASSERT_NE(Add(1, Packed({1, 2, 2, 2}, FixedFormat(8, true, 0, 4))), nullptr);
  ASSERT_NE(Add(2, Float({1, 4, 1, 2})), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 1, 2})), nullptr);
  // Holds 8 values like tensor 1, but in three dimensions, so its rank is what gets it refused.
  ASSERT_NE(Add(4, Float({2, 2, 2})), nullptr);
  tensors[9] = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelMatMul>(c.ins, c.outs, c.words);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(tensors[1]->GetMemUsage(), 0u) << "nothing was locked";
  }
}

TEST_F(MatMulTest, ShapesPastTheBuffersAreRefused) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins;
    uint32_t mode;
    TensorPlan a, b, out;
    QelRet code;
    std::string message;
  };
  // The first two compare 4 left columns with 3 and with 2 right rows. Next, two batch items need
  // 8 right values where 4 exist, a 2 x 3 product needs 6 outputs where 4 exist, and two 3 x 3
  // transpose products need 18 where 16 exist.
  const Case cases[] = {
      {"right rows fewer than left columns", {1, 2}, 0, Float({1, 2, 2, 2}), Float({1, 3, 1, 2}),
       Float({1, 2, 1, 2}), QelRet::SW_LAYER_ERROR,
       "Matmul right matrix has fewer rows than the left matrix has columns."},
      {"one operand, not square", {1}, 0, Float({1, 2, 2, 2}), {}, Float({1, 2, 2, 2}),
       QelRet::SW_LAYER_ERROR,
       "Matmul right matrix has fewer rows than the left matrix has columns."},
      {"right holds fewer batch items than the left", {1, 2}, 0, Float({2, 2, 1, 2}),
       Float({1, 2, 1, 2}), Float({2, 2, 1, 2}), QelRet::FATAL_ERROR,
       "Matmul tries to access outside of allocated input buffer size."},
      {"output too small for the product", {1, 2}, 0, Float({1, 2, 1, 2}), Float({1, 2, 1, 3}),
       Float({1, 2, 1, 2}), QelRet::FATAL_ERROR,
       "Matmul tries to access outside of allocated output buffer size."},
      {"output too small for the transpose product", {1}, 1, Float({2, 3, 1, 1}), {},
       Float({2, 1, 2, 4}), QelRet::FATAL_ERROR,
       "Matmul tries to access outside of allocated output buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_NE(Add(1, c.a), nullptr);
    if (c.ins.size() > 1) {
      ASSERT_NE(Add(2, c.b), nullptr);
    }
    ASSERT_NE(Add(3, c.out), nullptr);
    auto op = MakeOp<QelMatMul>(c.ins, {3}, {c.mode});
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(PaddingUntouched(3));
    // Looks at the output values themselves, where the line above covers only the padding: the
    // refusal must come before the first write.
    EXPECT_TRUE(AllSentinel(Bytes(3), LayoutOf(c.out).Bytes())) << "nothing written";
  }

  // A first input whose description claims more than its buffer holds.
  Clear();
  ASSERT_NE(Add(1, Float({1, 2, 1, 2})), nullptr);
  // Room for 8 x 8 = 64 values, just what the transpose product of the claimed 8 rows needs. The
  // output check thus passes and the input check has to refuse.
  ASSERT_NE(Add(3, Float({1, 8, 1, 8})), nullptr);
  auto attrs = tensors[1]->GetAttrs()->clone();
  // Claims 8 rows of 2, or 16 values, over a buffer of 4.
  attrs->set_channels(8);
  tensors[1]->Init(std::move(attrs), nullptr, 0);
  auto op = MakeOp<QelMatMul>({1}, {3}, {1});
  const OpResult r = Run(*op);
  EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
  EXPECT_EQ(r.message, "Matmul tries to access outside of allocated input buffer size.");
}

TEST_F(MatMulTest, OneMeasurementPerRunAndNoneWithoutALogger) {
  ASSERT_NE(Add(1, Float({1, 2, 1, 2})), nullptr);
  ASSERT_NE(Add(3, Float({1, 2, 1, 2})), nullptr);
  auto op = MakeOp<QelMatMul>({1}, {3}, {1});
  ASSERT_TRUE(Run(*op, false).ok);
  EXPECT_TRUE(Measurements().empty());
  ASSERT_TRUE(Run(*op).ok);
  const std::vector<std::string> names = Measurements();
  // Still one after two runs, as the run without a logger added none.
  EXPECT_EQ(std::count(names.begin(), names.end(), "MatMul algorithm"), 1);
}

/* The tiled kernel against the one-output loop, bit for bit, on full tiles
   and every kind of ragged edge. */
TEST(MatMulKernel, TiledEqualsPlainBitForBit) {
  struct Shape {
    unsigned B, C1, K, N;
  };
  std::vector<Shape> shapes;
  // Sizes on, just below and just above multiples of 4, so the last rows and columns leave
  // different remainders. K of 0 covers the empty sum.
  for (unsigned C1 : {1u, 3u, 4u, 5u, 8u, 11u})
    for (unsigned N : {1u, 3u, 4u, 7u, 8u, 12u})
      for (unsigned K : {0u, 1u, 5u, 16u}) shapes.push_back({2, C1, K, N});
  shapes.push_back({1, 64, 64, 64});
  shapes.push_back({1, 67, 33, 69});
  // Raised for each operand, so no two matrices share their values.
  unsigned seed = 10;
  for (const Shape &s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.B << " x " << s.C1 << " x " << s.K << " x " << s.N);
    vorn::QelDnnBufAttrsImp left, right;
    const unsigned ld[4] = {s.B, s.C1, 1, s.K};
    // More right rows than the product uses, so the batch stride shows.
    const unsigned rd[4] = {s.B, s.K + 2, 1, s.N};
    left.set_dims_size(4);
    left.set_dimensions(ld);
    right.set_dims_size(4);
    right.set_dimensions(rd);
    const std::vector<float> a = Values(size_t{s.B} * s.C1 * s.K, seed++);
    const std::vector<float> b = Values(size_t{s.B} * (s.K + 2) * s.N, seed++);
    // Both outputs start at -1. An output that only one kernel writes then shows as a difference,
    // unless its value happens to be -1.
    std::vector<float> tiled(size_t{s.B} * s.C1 * s.N, -1.0f), plain(tiled);
    vorn::AB(tiled.data(), a.data(), left, b.data(), right);
    vorn::ABPlain(plain.data(), a.data(), left, b.data(), right);
    // Comparing bytes also tells 0 from -0, which == would call equal.
    EXPECT_EQ(memcmp(tiled.data(), plain.data(), tiled.size() * sizeof(float)), 0);
  }
}

}  // namespace
