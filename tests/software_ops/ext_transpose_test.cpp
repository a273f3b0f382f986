// The shared cell transpose against a plain loop, bit for bit: every cell
// width it treats apart, whole tiles and ragged edges, tight and padded
// pitches (which choose between the square tiles and the interleaving
// kernels), and no byte written outside the destination cells. The build
// with VORN_CONV_NO_SIMD runs the same table over the scalar walk.
#include "software_ops/ext_transpose.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

constexpr uint8_t kUntouched = 0x5A;

/* rows of pitch bytes, every byte told apart from its neighbours; the high
   bits of the position are mixed in, so rows and blocks whose distance is a
   multiple of 256 bytes differ too. */
std::vector<uint8_t> Source(uint32_t rows, size_t pitch) {
  std::vector<uint8_t> m(rows * pitch + 32);
  for (size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 29 + (i >> 16) * 17 + 7);
  return m;
}

TEST(TransposeCellsTest, MatchesThePlainLoopBitForBit) {
  const uint32_t cells[] = {1, 2, 4, 8, 16, 32, 64, 3, 12};
  const uint32_t extents[] = {1, 2, 3, 4, 5, 8, 15, 16, 17, 33, 64, 65, 130};
  SCOPED_TRACE(vorn_ext::TransposeUsesSimd() ? "vector tiles" : "scalar walk");
  for (uint32_t cell : cells)
    for (uint32_t rows : extents)
      for (uint32_t cols : extents)
        for (int padded = 0; padded < 2; ++padded) {
          SCOPED_TRACE("cell " + std::to_string(cell) + ", " + std::to_string(rows) + " x " +
                       std::to_string(cols) + (padded ? ", padded" : ", tight"));
          // Padding by an odd number of bytes also unaligns every row.
          const size_t sp = size_t{cols} * cell + (padded ? 5 : 0);
          const size_t dp = size_t{rows} * cell + (padded ? 3 : 0);
          const std::vector<uint8_t> src = Source(rows, sp);
          std::vector<uint8_t> dst(cols * dp + 16, kUntouched), want(dst);
          for (uint32_t i = 0; i < rows; ++i)
            for (uint32_t j = 0; j < cols; ++j)
              for (uint32_t b = 0; b < cell; ++b)
                want[j * dp + i * cell + b] = src[i * sp + j * cell + b];
          vorn_ext::TransposeCells(src.data(), sp, dst.data(), dp, rows, cols, cell);
          ASSERT_EQ(dst, want);
        }
}

/* TransposeCells against the plain loop on a matrix of cell-byte cells with
   the given pitches (at least a row of cells each), every other byte of the
   destination left as it was. */
::testing::AssertionResult MatchesPlainLoop(uint32_t cell, uint32_t rows, uint32_t cols, size_t sp,
                                            size_t dp) {
  const std::vector<uint8_t> src = Source(rows, sp);
  std::vector<uint8_t> dst(cols * dp + 16, kUntouched), want(dst);
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j)
      for (uint32_t b = 0; b < cell; ++b) want[j * dp + i * cell + b] = src[i * sp + j * cell + b];
  vorn_ext::TransposeCells(src.data(), sp, dst.data(), dp, rows, cols, cell);
  if (dst == want) return ::testing::AssertionSuccess();
  for (size_t k = 0; k < dst.size(); ++k)
    if (dst[k] != want[k])
      return ::testing::AssertionFailure() << "destination byte " << k << " (row " << k / dp
                                           << ") differs";
  return ::testing::AssertionFailure();
}

// The pitches choose how the tiles are walked: source rows spread over the
// cache sets, or crowded in a few while the destination rows crowd theirs
// more (bands walked down), and source rows in few sets otherwise (strips),
// rows back to back on one side or padded. Several bands, steps and strips
// and ragged edges on both sides, for every cell width with a vector tile
// or a whole move.
TEST(TransposeCellsTest, EveryWalkMatchesThePlainLoop) {
  // A pitch is the tight one plus pad bytes, rounded up to a multiple of
  // round.
  const struct {
    const char *name;
    uint32_t rows, cols;
    size_t sp_pad, sp_round, dp_pad, dp_round;
  } cases[] = {
      {"tight on both sides", 300, 70, 0, 1, 0, 1},
      {"padded rows a few bytes apart", 131, 97, 3, 1, 9, 1},
      {"destination rows 4 KiB apart", 529, 37, 0, 1, 1, 4096},
      {"source rows 4 KiB apart", 45, 263, 1, 4096, 0, 1},
      {"source rows 1 KiB apart, destination rows 4 KiB", 70, 45, 1, 1024, 1, 4096},
      {"both sides 4 KiB apart", 67, 69, 1, 4096, 1, 4096},
      {"destination rows 256 bytes apart", 83, 300, 5, 1, 1, 256},
      // 16 four-byte cells a row packed tight (a pixel of a group of 16)
      // against padded rows, either way round: whole blocks of 16 lines
      // and the rest in fours, the last four shifted back (117 = 7 x 16 + 5).
      {"16 columns of tight rows into padded rows", 117, 16, 0, 1, 9, 1},
      {"padded rows into 16 tight rows", 16, 117, 7, 1, 0, 1},
      {"16 columns of tight rows into rows 4 KiB apart", 48, 16, 0, 1, 1, 4096},
  };
  SCOPED_TRACE(vorn_ext::TransposeUsesSimd() ? "vector tiles" : "scalar walk");
  for (uint32_t cell : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", cell " + std::to_string(cell) + ", " +
                   std::to_string(c.rows) + " x " + std::to_string(c.cols));
      auto pitch = [](size_t tight, size_t pad, size_t round) {
        return (tight + pad + round - 1) / round * round;
      };
      const size_t sp = pitch(size_t{c.cols} * cell, c.sp_pad, c.sp_round);
      const size_t dp = pitch(size_t{c.rows} * cell, c.dp_pad, c.dp_round);
      EXPECT_TRUE(MatchesPlainLoop(cell, c.rows, c.cols, sp, dp)) << "pitches " << sp << ", " << dp;
    }
}

// Few rows or columns packed tight on their other side: the interleaving
// kernels (narrow cells) and the gathers and scatters (wide cells), each
// with a ragged last block.
TEST(TransposeCellsTest, FewRowsOrColumnsPackedTight) {
  for (uint32_t cell : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
    for (uint32_t few : {2u, 4u, 8u})
      for (uint32_t many : {7u, 16u, 21u, 56u, 113u}) {
        SCOPED_TRACE("cell " + std::to_string(cell) + ", " + std::to_string(few) + " and " +
                     std::to_string(many));
        // few source rows into destination rows of exactly their cells...
        EXPECT_TRUE(MatchesPlainLoop(cell, few, many, size_t{many} * cell + 7, size_t{few} * cell));
        // ...and source rows of exactly few cells into few destination rows.
        EXPECT_TRUE(MatchesPlainLoop(cell, many, few, size_t{few} * cell, size_t{many} * cell + 5));
      }
}

TEST(TransposeCellsTest, VectorTilesAreBuiltUnlessTheFallbackIsAskedFor) {
#if defined(VORN_CONV_NO_SIMD)
  EXPECT_FALSE(vorn_ext::TransposeUsesSimd());
#elif defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
  EXPECT_TRUE(vorn_ext::TransposeUsesSimd());
#endif
}

TEST(TransposeCellsTest, EmptyMatricesWriteNothing) {
  const uint8_t src[64] = {1};
  const struct {
    uint32_t rows, cols, cell;
  } cases[] = {{0, 4, 4}, {4, 0, 4}, {4, 4, 0}};
  for (const auto &c : cases) {
    std::vector<uint8_t> dst(64, kUntouched);
    vorn_ext::TransposeCells(src, 16, dst.data(), 16, c.rows, c.cols, c.cell);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, kUntouched));
  }
}

TEST(CopyCellsTest, MovesCellsApartOnBothSides) {
  for (uint32_t cell : {1u, 2u, 3u, 4u, 8u, 12u}) {
    SCOPED_TRACE("cell " + std::to_string(cell));
    const uint32_t count = 9;
    const size_t ss = cell + 5, ds = cell + 2;
    std::vector<uint8_t> src(count * ss);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> dst(count * ds + 8, kUntouched), want(dst);
    for (uint32_t j = 0; j < count; ++j)
      for (uint32_t b = 0; b < cell; ++b) want[j * ds + b] = src[j * ss + b];
    vorn_ext::CopyCells(src.data(), ss, dst.data(), ds, count, cell);
    EXPECT_EQ(dst, want);
  }
}

}  // namespace
