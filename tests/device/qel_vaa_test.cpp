// The device virtual-address heap: addresses handed out, summaries kept exact,
// refusals, and a long random allocate/free run against a plain page model.
#include "qel_vaa.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Exercises a page heap that keeps one bit per page, set while in use, and a 16-bit summary per
// 32-page word. Tests read both arrays directly: the helpers below recompute each summary from its
// bits, so an allocation or free that updates only one of them is caught at once. Fixed sequences
// pin the exact page chosen, while the random run compares the heap with a plain model and accepts
// any valid placement. Both end by freeing what is left and comparing with a snapshot of the fresh
// heap. A free has to pass the same byte size as its allocation.
constexpr uint64_t kBase = 0x40000000;
constexpr uint32_t kPage = 4096;

// Lets a test leave early through a failed ASSERT without leaking the heap.
struct HeapDeleter {
  void operator()(QelVaaHeap *h) const { QelVaaHeapDestroy(h); }
};
using Heap = std::unique_ptr<QelVaaHeap, HeapDeleter>;

// The page count is 64 bits wide, so the product with the page size is too. The result is null
// when the heap refuses the arguments.
Heap MakeHeap(uint64_t base, uint64_t pages, uint32_t page_size = kPage, uint8_t guard = 0) {
  return Heap(QelVaaHeapCreate(base, pages * page_size, page_size, guard));
}

uint64_t PageCount(const QelVaaHeap *h) { return h->size / h->page_size; }

// Page p is bit p % 32 of word p / 32; page 40 is bit 8 of word 1.
bool PageUsed(const QelVaaHeap *h, uint64_t p) { return (h->bitmap[p / 32] >> (p % 32)) & 1; }

// The summary a word must have, worked out bit by bit.
uint16_t SummaryFromBits(uint32_t word) {
  // Low counts the free pages from bit 0 up, high those from bit 31 down, and inner the free runs
  // that touch neither end. With bits 0 and 10 in use, low is 0, high is 21 and inner is 1, giving
  // 0x1540.
  uint32_t low = 0, high = 0, inner = 0;
  while (low < 32 && !((word >> low) & 1)) ++low;
  while (high < 32 && !((word >> (31 - high)) & 1)) ++high;
  if (low < 32) {
    bool in_run = false;
    // The bounds leave out the low and high runs, so only runs with a used page on both sides are
    // counted. There can be at most 15 of them in a word, which fits the four bits left above bit
    // 11.
    for (uint32_t b = low; b < 32 - high; ++b) {
      bool free_bit = !((word >> b) & 1);
      if (free_bit && !in_run) ++inner;
      in_run = free_bit;
    }
  } else {
    // A wholly free word counts as 32 from both ends with no inner run: 32 + (32 << 6) = 0x0820,
    // the value the tests below expect for a fresh word.
    high = 32;
  }
  // Six bits each for low and high are needed because both can reach 32.
  return static_cast<uint16_t>(low | (high << 6) | (inner << 12));
}

// Every summary matches its word, and the pages that must never be handed
// out (page 0 at base 0, the padding of the last word) are in use.
testing::AssertionResult HeapIsConsistent(const QelVaaHeap *h) {
  uint64_t pages = PageCount(h);
  // A partly filled last word still counts, so 40 pages need two words.
  if (h->word_count != (pages + 31) / 32)
    return testing::AssertionFailure() << "word_count " << h->word_count;
  for (uint64_t w = 0; w < h->word_count; ++w) {
    uint16_t want = SummaryFromBits(h->bitmap[w]);
    if (h->summary[w] != want)
      return testing::AssertionFailure() << "word " << w << " bits 0x" << std::hex << h->bitmap[w]
                                         << " summary 0x" << h->summary[w] << " expected 0x" << want;
  }
  // Padding bits stay set because a free one would let an allocation run past the end of the heap.
  // The word count is widened first, as 2^27 words times 32 no longer fits in 32 bits.
  for (uint64_t p = pages; p < uint64_t(h->word_count) * 32; ++p)
    if (!PageUsed(h, p)) return testing::AssertionFailure() << "padding page " << p << " free";
  if (h->base == 0 && !PageUsed(h, 0)) return testing::AssertionFailure() << "page 0 free";
  return testing::AssertionSuccess();
}

// --- Creation -------------------------------------------------------------

TEST(VaaHeapCreate, FieldsAndInitialSummaries) {
  // The summaries follow from which pages start in use. With 40 pages the last word has 8 free at
  // the bottom, so its summary is 8. At base 0, page 0 is taken, which leaves a high run of 31.
  // With 10 pages at base 0, the free pages 1 to 9 lie between page 0 and the padding and form one
  // inner run.
  struct Case {
    uint64_t base;
    uint64_t pages;
    uint32_t word_count;
    uint16_t first_summary;
    uint16_t last_summary;
  } cases[] = {
      {kBase, 64, 2, 0x0820, 0x0820},
      {kBase, 40, 2, 0x0820, 8},           // pages 40..63 in use
      {0, 64, 2, 31 << 6, 0x0820},         // page 0 reserved
      {0, 40, 2, 31 << 6, 8},
      {0, 10, 1, 1 << 12, 1 << 12},        // one inner run: pages 1..9
      {0, 2, 1, 1 << 12, 1 << 12},
      {kBase, 2, 1, 2, 2},
      {kBase, 33, 2, 0x0820, 1},
      {kBase, 0x3C0000, 0x1E000, 0x0820, 0x0820},  // the default 15 GiB
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << " pages " << c.pages);
    Heap h = MakeHeap(c.base, c.pages, kPage, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->base, c.base);
    EXPECT_EQ(h->size, c.pages * kPage);
    EXPECT_EQ(h->page_size, kPage);
    EXPECT_EQ(h->guard, 1);
    EXPECT_EQ(h->word_count, c.word_count);
    EXPECT_EQ(h->summary[0], c.first_summary);
    EXPECT_EQ(h->summary[h->word_count - 1], c.last_summary);
    EXPECT_TRUE(HeapIsConsistent(h.get()));
  }
}

// Each refusal prints exactly one line and returns null. Besides the 1 TiB size limit there is a
// limit of 2^32 pages: the row with one page more is well below 1 TiB at 64 bytes a page and is
// still refused. Size 0 is a multiple of any page size, so it gets past the alignment check and is
// refused as too small.
TEST(VaaHeapCreate, RefusesWithItsLine) {
  const uint64_t tib = 0x10000000000ull;
  struct Case {
    const char *what;
    uint64_t base;
    uint64_t size;
    uint32_t page_size;
    const char *line;
  } cases[] = {
      {"page size 3000", kBase, 3000 * 4, 3000, "FATAL: Page size has to be power of 2!\n"},
      {"page size 0", kBase, 0x10000, 0, "FATAL: Page size has to be power of 2!\n"},
      {"page size 0x3000", kBase, 0x30000, 0x3000, "FATAL: Page size has to be power of 2!\n"},
      {"size not aligned", kBase, 0x10800, kPage, "FATAL: Heap size has to be page_size aligned!\n"},
      {"one page above 1 TiB", kBase, tib + kPage, kPage, "FATAL: Maximum heap size exceeded!\n"},
      {"all ones", kBase, ~0ull & ~uint64_t(kPage - 1), kPage, "FATAL: Maximum heap size exceeded!\n"},
      {"2^33 pages of 128 bytes", kBase, tib, 128, "FATAL: Maximum heap size exceeded!\n"},
      {"2^32 + 1 pages", kBase, (0x100000001ull) * 64, 64, "FATAL: Maximum heap size exceeded!\n"},
      {"size of one page", kBase, kPage, kPage, "FATAL: Heap size must be more than 1 page!\n"},
      {"size 0", kBase, 0, kPage, "FATAL: Heap size must be more than 1 page!\n"},
      {"size 0 at base 0", 0, 0, kPage, "FATAL: Heap size must be more than 1 page!\n"},
      {"range past 2^64", ~0ull - kPage + 1, 2 * kPage, kPage,
       "FATAL: Heap range exceeds the device address space!\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    QelVaaHeap *h = QelVaaHeapCreate(c.base, c.size, c.page_size, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(err, c.line) << c.what;
    // Destroying null does nothing; if a row were accepted by mistake, this would release the
    // heap.
    QelVaaHeapDestroy(h);
  }
}

// These rows sit right on the limits that the refusals lie beyond. With 2^32 pages the bitmap
// alone takes 512 MiB, so this test needs far more memory than the others. In the last row base
// plus size is exactly 2^64, which wraps to 0 and must still be accepted.
TEST(VaaHeapCreate, AcceptsTheLargestRanges) {
  struct Case {
    const char *what;
    uint64_t base;
    uint64_t size;
    uint32_t page_size;
  } cases[] = {
      {"exactly 1 TiB", kBase, 0x10000000000ull, kPage},
      // 2^32 pages: the word count only fits when computed in 64 bits.
      {"2^32 pages of 256 bytes", kBase, 0x10000000000ull, 256},
      {"range ending at 2^64", 0 - 2 * uint64_t(kPage), 2 * kPage, kPage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    Heap h(QelVaaHeapCreate(c.base, c.size, c.page_size, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(h, nullptr);
    uint64_t pages = c.size / c.page_size;
    EXPECT_EQ(h->word_count, (pages + 31) / 32);
    EXPECT_EQ(h->summary[h->word_count - 1], pages % 32 ? pages % 32 : 0x0820);
    uint64_t a = QelVaaHeapAlloc(h.get(), c.page_size);
    EXPECT_NE(a, 0u);
    EXPECT_GE(a, c.base);
    // Comparing offsets from the base avoids computing the end address, which wraps to 0 in the
    // last row.
    EXPECT_LE(a - c.base, c.size - c.page_size);
    QelVaaHeapFree(h.get(), a, c.page_size);
    // After the free, word 0 is as it was at the start: wholly free, or with a low run of 2 in the
    // two-page heap.
    EXPECT_EQ(h->summary[0], pages >= 32 ? 0x0820 : pages);
  }
}

// --- Sequences ------------------------------------------------------------

// One step: allocate `pages` pages (or `bytes` when set) and expect the given
// page index (-1: failure), or free the allocation made at step `free_step`.
struct Step {
  // The page expected is an index from the heap base, not an address, and free_step is the index
  // of an earlier step in the same sequence.
  enum Kind { kAlloc, kFree } kind;
  uint64_t pages;
  int64_t expect_page;
  int free_step = -1;
  uint64_t bytes = 0;
};

Step A(uint64_t pages, int64_t expect_page) { return {Step::kAlloc, pages, expect_page}; }
// Passes the byte size as it is, so rounding is tested too: kPage + 1 bytes must take two pages.
Step AB(uint64_t bytes, int64_t expect_page) { return {Step::kAlloc, 0, expect_page, -1, bytes}; }
Step F(int step) { return {Step::kFree, 0, 0, step}; }

struct Sequence {
  const char *name;
  uint64_t base;
  uint64_t pages;
  uint8_t guard;
  std::vector<Step> steps;
  bool restores = true;  // freeing everything gives back the fresh heap
};

// 32 single pages that fill word w (the words before it full) from bit 31
// down to bit 0: step k of them holds bit 31 - k.
std::vector<Step> FillWord(int w) {
  std::vector<Step> s;
  // For word 1, step 0 of this list expects page 63 and step 31 page 32.
  for (int k = 0; k < 32; ++k) s.push_back(A(1, 32 * w + 31 - k));
  return s;
}

// Steps of b are renumbered by being appended: after one FillWord they start at 32, and an F in b
// counts from the start of the joined list.
std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Sequence> Sequences() {
  // Word 1 has only 8 real pages here, so after pages 31 to 0 the next ones come from 39 down to
  // 32, and the 41st request fails.
  std::vector<Step> forty;
  for (int k = 0; k < 32; ++k) forty.push_back(A(1, 31 - k));
  for (int k = 0; k < 8; ++k) forty.push_back(A(1, 39 - k));
  forty.push_back(A(1, -1));

  // The rows pin the placement order. In a wholly free word or a low run, pages are taken from the
  // top; in an inner or high run, from the bottom. Inner runs are tried before the high run of the
  // same word, lowest first. A guard adds one page to each request, so one page asked from a fresh
  // word takes pages 30 and 31 and returns 30. A high run may be joined with the free pages at the
  // start of the next word.
  return {
      {"base 0 never returns page 0", 0, 64, 0, {A(1, 1), A(1, 2), A(30, 3), A(1, 33)}},
      {"guard pages from the top of word 0", kBase, 64, 1, {A(1, 30), A(1, 28), A(2, 25)}},
      {"33 pages start at page 0", kBase, 64, 0, {A(33, 0), A(31, 33), A(1, -1)}},
      {"one byte and one page take the same range", kBase, 64, 0,
       {AB(1, 31), F(0), AB(kPage, 31), F(2), AB(kPage + 1, 30)}},
      {"40 pages, then exhaustion", kBase, 40, 0, forty},
      {"exactly one wholly free word", kBase, 96, 0, {A(1, 31), A(32, 32), A(32, 64), A(31, 0)}},
      {"run over several words", kBase, 256, 0, {A(1, 31), A(100, 32), A(64, 132), A(60, 196)}},
      {"a low run too short moves on to the next word", kBase, 96, 0,
       {A(2, 30), A(31, 33), F(0), A(2, 30)}},
      {"inner runs before the high run", kBase, 64, 0,
       Concat(FillWord(0), {F(10), F(20), A(1, 11), A(1, 21), A(1, 63)})},
      {"longer inner run, split at its bottom", kBase, 64, 0,
       Concat(FillWord(0), {F(10), F(11), F(12), F(20), A(2, 19), A(1, 11), A(1, 21)})},
      {"high-run fit at its bottom", kBase, 64, 0,
       Concat(FillWord(0), {F(0), F(1), F(2), F(3), A(2, 28), A(1, 30), A(1, 31)})},
      {"low-run fit takes its top", kBase, 64, 0,
       Concat(FillWord(0), {F(28), F(29), F(30), F(31), A(3, 1), A(1, 0), A(1, 63)})},
      {"high run and next low run make one run", kBase, 128, 0,
       Concat(FillWord(0), {F(2), F(1), F(0), F(10), A(4, 29), A(1, 21)})},
      // Word 0 keeps a high run of 3, word 1 an inner run at pages 42..45.
      {"inner fit in the word that cannot finish a candidate", kBase, 128, 0,
       Concat(Concat(FillWord(0), FillWord(1)),
              {F(0), F(1), F(2), F(53), F(52), F(51), F(50), A(4, 42), A(3, 29)})},
      // Word 0: high run 5; word 1: low run 3, pages 35..43 in use, high run 20.
      {"candidate replaced when the next word cannot finish it", kBase, 128, 0,
       {A(5, 27), A(27, 0), A(20, 44), A(9, 35), A(3, 32), F(0), F(4), F(2), A(25, 44),
        A(8, 27)}},
      {"too large", kBase, 64, 0, {A(65, -1), A(64, 0), A(1, -1)}},
      {"too large with guard", kBase, 64, 1, {A(64, -1), A(63, 0), A(1, -1)}},
      {"free of a crossing run restores neighbours", kBase, 128, 1,
       {A(1, 30), A(40, 32), A(50, 73), F(1), A(1, 28), F(2), F(0), F(4)}},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Sequence &seq, std::ostream *os) { *os << seq.name; }

class VaaHeapSequence : public testing::TestWithParam<Sequence> {};

// Replays one sequence, checking the page returned by each allocation and the whole heap after
// each step. If the sequence allows it, what is still allocated is then freed, and the heap must
// match its fresh state bit for bit.
TEST_P(VaaHeapSequence, AddressesAndSummaries) {
  const Sequence &seq = GetParam();
  Heap h = MakeHeap(seq.base, seq.pages, kPage, seq.guard);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> fresh_bits(h->bitmap, h->bitmap + h->word_count);
  std::vector<uint16_t> fresh_summary(h->summary, h->summary + h->word_count);

  // Both lists are indexed by step, so a free can look up its allocation. An address of 0 means
  // that the step has nothing to free.
  std::vector<uint64_t> addr(seq.steps.size(), 0), size(seq.steps.size(), 0);
  for (size_t i = 0; i < seq.steps.size(); ++i) {
    const Step &st = seq.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (st.kind == Step::kAlloc) {
      size[i] = st.bytes ? st.bytes : st.pages * kPage;
      addr[i] = QelVaaHeapAlloc(h.get(), size[i]);
      if (st.expect_page < 0)
        EXPECT_EQ(addr[i], 0u);
      else
        EXPECT_EQ(addr[i], seq.base + uint64_t(st.expect_page) * kPage)
            << "page " << (addr[i] - seq.base) / kPage;
    } else {
      // Stops the test when a free refers to an allocation that failed or was already freed.
      ASSERT_NE(addr[st.free_step], 0u);
      QelVaaHeapFree(h.get(), addr[st.free_step], size[st.free_step]);
      // Keeps the cleanup loop from freeing this range a second time.
      addr[st.free_step] = 0;
    }
    ASSERT_TRUE(HeapIsConsistent(h.get()));
  }
  if (!seq.restores) return;
  for (size_t i = 0; i < addr.size(); ++i)
    if (addr[i]) QelVaaHeapFree(h.get(), addr[i], size[i]);
  EXPECT_EQ(std::vector<uint32_t>(h->bitmap, h->bitmap + h->word_count), fresh_bits);
  EXPECT_EQ(std::vector<uint16_t>(h->summary, h->summary + h->word_count), fresh_summary);
}

INSTANTIATE_TEST_SUITE_P(Table, VaaHeapSequence, testing::ValuesIn(Sequences()),
                         [](const testing::TestParamInfo<Sequence> &info) {
                           std::string n = info.param.name;
                           // Test names may hold only letters, digits and underscores. The cast is
                           // needed because isalnum is undefined for negative char values.
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// --- Calls that do nothing ------------------------------------------------

TEST(VaaHeapNoOps, AllocOfNothingAndHeapsWithoutBitmap) {
  Heap h = MakeHeap(kBase, 64);
  EXPECT_EQ(QelVaaHeapAlloc(h.get(), 0), 0u);
  EXPECT_EQ(QelVaaHeapAlloc(h.get(), ~0ull), 0u);
  EXPECT_EQ(QelVaaHeapAlloc(nullptr, kPage), 0u);
  // The failed allocations above must leave both words wholly free.
  EXPECT_EQ(h->summary[0], 0x0820);
  EXPECT_EQ(h->summary[1], 0x0820);

  // This heap has believable sizes but null arrays, so the calls have to test the pointers
  // themselves; a look at the word count would not stop them.
  QelVaaHeap bare;
  memset(&bare, 0, sizeof bare);
  bare.base = kBase;
  bare.size = 64 * kPage;
  bare.page_size = kPage;
  bare.word_count = 2;
  EXPECT_EQ(QelVaaHeapAlloc(&bare, kPage), 0u);
  QelVaaHeapFree(&bare, kBase, kPage);
  QelVaaHeapFree(nullptr, kBase, kPage);
  QelVaaHeapDestroy(&bare);  // left alone: it is not on the C heap
  QelVaaHeapDestroy(nullptr);
  EXPECT_EQ(bare.base, kBase);
}

// The page count of such sizes must not wrap (1-byte pages with a guard
// page: 2^64 - 1 bytes would be 2^64 pages, i.e. 0) and take nothing.
TEST(VaaHeapNoOps, SizesBeyondTheHeapTakeNothing) {
  // Each size needs more than the 64 pages of the heap once rounded up and given its guard: 64
  // one-byte pages plus a guard make 65, and 64 * kPage + 1 bytes round up to 65 pages.
  struct Case {
    uint32_t page_size;
    uint8_t guard;
    uint64_t size;
  } cases[] = {
      {1, 1, ~0ull}, {1, 0, ~0ull}, {1, 1, 64}, {1, 0, 65},
      {kPage, 1, 64 * kPage}, {kPage, 0, 64 * kPage + 1}, {kPage, 1, ~0ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page_size << " guard " << int(c.guard)
                                    << " size " << c.size);
    Heap h = MakeHeap(kBase, 64, c.page_size, c.guard);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> bits(h->bitmap, h->bitmap + h->word_count);
    std::vector<uint16_t> sums(h->summary, h->summary + h->word_count);
    EXPECT_EQ(QelVaaHeapAlloc(h.get(), c.size), 0u);
    // Freeing must refuse such a size as well, even though the address itself is the valid start
    // of the heap.
    QelVaaHeapFree(h.get(), kBase, c.size);
    EXPECT_EQ(std::vector<uint32_t>(h->bitmap, h->bitmap + h->word_count), bits);
    EXPECT_EQ(std::vector<uint16_t>(h->summary, h->summary + h->word_count), sums);
    // The largest size that fits still does.
    uint64_t fits = (64 - c.guard) * uint64_t(c.page_size);
    // With the guard, the largest fitting request is 63 pages; 63 + 1 fills the heap, so the only
    // possible address is the base.
    EXPECT_EQ(QelVaaHeapAlloc(h.get(), fits), kBase);
  }
}

TEST(VaaHeapNoOps, FreesOutsideTheHeapLeaveItUnchanged) {
  Heap h = MakeHeap(kBase, 40, kPage, 1);
  // A live allocation gives a wrong free something to clear. Three pages plus the guard take pages
  // 28 to 31, so freeing size 0 at this address would release a page if only the guard were
  // counted.
  uint64_t a = QelVaaHeapAlloc(h.get(), 3 * kPage);
  ASSERT_NE(a, 0u);
  std::vector<uint32_t> bits(h->bitmap, h->bitmap + h->word_count);
  std::vector<uint16_t> sums(h->summary, h->summary + h->word_count);
  // The row at page 38 asks for two pages plus the guard, 38 to 40, and page 40 is already
  // padding. Freeing it would make a page beyond the end available.
  struct Case {
    uint64_t address;
    uint64_t size;
  } cases[] = {
      {0, kPage},                       // null address
      {a, 0},                           // size 0
      {kBase - kPage, kPage},           // below the base
      {kBase + 40 * kPage, kPage},      // the padding after the last page
      {kBase + 38 * kPage, 2 * kPage},  // guard page would pass the end
      {kBase + 1, kPage},               // not on a page
      {kBase, ~0ull},                   // more pages than the heap
      {~0ull - kPage + 1, kPage},
  };
  for (const auto &c : cases) {
    QelVaaHeapFree(h.get(), c.address, c.size);
    EXPECT_EQ(std::vector<uint32_t>(h->bitmap, h->bitmap + h->word_count), bits) << c.address;
    EXPECT_EQ(std::vector<uint16_t>(h->summary, h->summary + h->word_count), sums) << c.address;
  }
  QelVaaHeapFree(h.get(), a, 3 * kPage);
  // The proper free returns the guard page too, so word 0 is wholly free again.
  EXPECT_EQ(h->summary[0], 0x0820);
}

// --- Random soak ----------------------------------------------------------

struct SoakConfig {
  uint64_t base;
  uint64_t pages;
  uint32_t page_size;
  uint8_t guard;
  unsigned seed;
};

// First page of a free run of n pages in the model, or -1.
int64_t FindFreeRun(const std::vector<bool> &used, uint64_t n) {
  // Counts free pages in a row and starts over at a used one. When the count reaches n at page p,
  // the run began at p + 1 - n: with only page 0 used and n = 2, that happens at p = 2 and gives
  // 1.
  uint64_t run = 0;
  for (uint64_t p = 0; p < used.size(); ++p) {
    run = used[p] ? 0 : run + 1;
    if (run == n) return int64_t(p + 1 - n);
  }
  return -1;
}

void PrintTo(const SoakConfig &c, std::ostream *os) {
  *os << "base 0x" << std::hex << c.base << std::dec << ", " << c.pages << " pages of "
      << c.page_size << " bytes, guard " << int(c.guard) << ", seed " << c.seed;
}

class VaaHeapSoak : public testing::TestWithParam<SoakConfig> {};

// Runs 20000 random operations on the heap and on a list of used pages in step. The model doesn't
// predict which address is chosen; it checks that a range is aligned, inside the heap and unused,
// and that a refusal is justified.
TEST_P(VaaHeapSoak, NoOverlapNothingOutsideExactRestoration) {
  const SoakConfig &cfg = GetParam();
  Heap h = MakeHeap(cfg.base, cfg.pages, cfg.page_size, cfg.guard);
  ASSERT_NE(h, nullptr);
  const uint64_t ps = cfg.page_size;
  std::vector<uint32_t> fresh_bits(h->bitmap, h->bitmap + h->word_count);
  std::vector<uint16_t> fresh_summary(h->summary, h->summary + h->word_count);

  std::vector<bool> used(cfg.pages, false);
  // At base 0 the heap keeps page 0 for itself, so address 0 can only mean failure.
  if (cfg.base == 0) used[0] = true;

  // The size is kept in bytes because the free needs it as requested, while count holds the pages
  // really taken, guard included.
  struct Live {
    uint64_t address, size, first, count;
  };
  std::vector<Live> live;
  std::mt19937_64 rng(cfg.seed);
  // Five of the eight draws are small, 1 to 12 pages and sometimes one byte short, which must
  // still round up to the same number. The others aim at sizes below a page, at ranges across
  // words and at whole multiples of 32 pages.
  auto pick_size = [&]() -> uint64_t {
    switch (rng() % 8) {
      case 0: return 1 + rng() % ps;                         // under one page
      case 1: return (32 + rng() % 100) * ps - rng() % ps;   // crosses words
      case 2: return (1 + rng() % 8) * 32 * ps;              // whole words
      default: return (1 + rng() % 12) * ps - rng() % 2;     // small
    }
  };

  uint64_t allocs = 0, failures = 0;
  for (int op = 0; op < 20000; ++op) {
    // Below 60 live ranges allocations are favoured, 60 to 40; from there on frees are, 65 to 35.
    // This keeps the heap crowded and broken up without leaving it full for good.
    bool do_alloc = live.empty() || (rng() % 100) < (live.size() < 60 ? 60u : 35u);
    if (do_alloc) {
      uint64_t size = pick_size();
      // This must match the heap's own count: with 4096-byte pages and a guard, 4097 bytes take 2
      // + 1 = 3 pages.
      uint64_t n = (size + ps - 1) / ps + (cfg.guard ? 1 : 0);
      uint64_t a = QelVaaHeapAlloc(h.get(), size);
      if (a == 0) {
        ++failures;
        // Failure is right only if the model has no run of n free pages anywhere, so the heap's
        // search may not overlook one, even where it crosses words.
        ASSERT_EQ(FindFreeRun(used, n), -1) << "a free run of " << n << " pages was missed";
      } else {
        ++allocs;
        ASSERT_GE(a, cfg.base);
        ASSERT_EQ((a - cfg.base) % ps, 0u);
        uint64_t first = (a - cfg.base) / ps;
        // The guard page counts as part of the range and has to lie inside the heap too.
        ASSERT_LE(first + n, cfg.pages) << "range leaves the heap";
        for (uint64_t p = first; p < first + n; ++p) {
          ASSERT_FALSE(used[p]) << "page " << p << " handed out twice";
          used[p] = true;
        }
        live.push_back({a, size, first, n});
      }
    } else {
      size_t k = rng() % live.size();
      // The entry is copied before its slot is overwritten by the last one; the order of the live
      // list doesn't matter.
      Live l = live[k];
      live[k] = live.back();
      live.pop_back();
      QelVaaHeapFree(h.get(), l.address, l.size);
      for (uint64_t p = l.first; p < l.first + l.count; ++p) used[p] = false;
    }
    ASSERT_TRUE(HeapIsConsistent(h.get())) << "after op " << op;
    // Comparing each page after each operation reports a wrong bit at the operation that caused
    // it, not much later when a page is handed out twice.
    for (uint64_t p = 0; p < cfg.pages; ++p)
      ASSERT_EQ(PageUsed(h.get(), p), used[p]) << "page " << p << " after op " << op;
  }
  // These two checks make sure that the run did real work and also reached the refusal path.
  EXPECT_GT(allocs, 1000u);
  EXPECT_GT(failures, 0u) << "the run never filled the heap";

  // Freeing in random order shows that neighbouring runs join up again whatever the order, down to
  // the exact fresh summaries.
  std::shuffle(live.begin(), live.end(), rng);
  for (const Live &l : live) QelVaaHeapFree(h.get(), l.address, l.size);
  EXPECT_EQ(std::vector<uint32_t>(h->bitmap, h->bitmap + h->word_count), fresh_bits);
  EXPECT_EQ(std::vector<uint16_t>(h->summary, h->summary + h->word_count), fresh_summary);
}

// Page counts of 1000, 777 and 45 leave the last word partly padded, while 1024 and 2048 fill it.
// The seeds are fixed, so a failing run can be repeated.
INSTANTIATE_TEST_SUITE_P(Seeded, VaaHeapSoak,
                         testing::Values(SoakConfig{kBase, 1024, kPage, 1, 1},
                                         SoakConfig{0, 1000, kPage, 0, 2},
                                         SoakConfig{0, 777, 65536, 1, 3},
                                         SoakConfig{kBase, 2048, 256, 0, 4},
                                         SoakConfig{0x1000, 45, kPage, 1, 5}));

}  // namespace
