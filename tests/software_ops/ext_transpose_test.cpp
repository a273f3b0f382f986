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

/* rows of pitch bytes, every byte told apart from its neighbours. */
std::vector<uint8_t> Source(uint32_t rows, size_t pitch) {
  std::vector<uint8_t> m(rows * pitch + 32);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 131 + 7);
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
