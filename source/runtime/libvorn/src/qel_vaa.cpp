// Device virtual-address heap: first-fit page allocation over a bitmap, with
// a run summary per 32-page word so that searches never walk single pages.
#include "qel_vaa.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Entry n holds the n lowest bits.
const uint32_t qel_vma_num_to_mask[33] = {
    0x00000000u, 0x00000001u, 0x00000003u, 0x00000007u, 0x0000000Fu, 0x0000001Fu,
    0x0000003Fu, 0x0000007Fu, 0x000000FFu, 0x000001FFu, 0x000003FFu, 0x000007FFu,
    0x00000FFFu, 0x00001FFFu, 0x00003FFFu, 0x00007FFFu, 0x0000FFFFu, 0x0001FFFFu,
    0x0003FFFFu, 0x0007FFFFu, 0x000FFFFFu, 0x001FFFFFu, 0x003FFFFFu, 0x007FFFFFu,
    0x00FFFFFFu, 0x01FFFFFFu, 0x03FFFFFFu, 0x07FFFFFFu, 0x0FFFFFFFu, 0x1FFFFFFFu,
    0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};

constexpr uint64_t kMaxHeapBytes = 0x10000000000ull;  // 1 TiB
// Beyond this the word count no longer fits its 32-bit field.
constexpr uint64_t kMaxHeapPages = 0x100000000ull;
constexpr uint16_t kFreeWord = 0x0820;
constexpr uint32_t kUsedWord = 0xFFFFFFFFu;

// Bits b .. b + n - 1 (b + n <= 32).
inline uint32_t range_mask(uint32_t b, uint32_t n) { return qel_vma_num_to_mask[n] << b; }

inline uint32_t low_run(uint16_t s) { return s & 0x3F; }
inline uint32_t high_run(uint16_t s) { return (s >> 6) & 0x3F; }
inline uint32_t inner_runs(uint16_t s) { return (s >> 12) & 0xF; }

inline uint16_t make_summary(uint32_t low, uint32_t high, uint32_t inner) {
  // Masked so that a range freed twice cannot spill one field into another.
  return static_cast<uint16_t>((low & 0x3F) | ((high & 0x3F) << 6) | ((inner & 0xF) << 12));
}

// Pages that an allocation of size bytes (> 0) takes, guard page included;
// 0 when that is more than the heap holds (with 1-byte pages and a guard the
// count would otherwise wrap to 0 and take nothing).
inline uint64_t pages_for(const QelVaaHeap *heap, uint64_t size) {
  uint64_t n = (size - 1) / heap->page_size + 1;
  uint64_t pages = heap->size / heap->page_size;
  if (n > pages || (heap->guard && n == pages)) return 0;
  return n + (heap->guard ? 1 : 0);
}

// Index of the lowest used bit at or above `from` (from < 32; 32 when none).
inline uint32_t lowest_used_from(uint32_t word, uint32_t from) {
  uint32_t above = word & ~qel_vma_num_to_mask[from];
  return above ? static_cast<uint32_t>(__builtin_ctz(above)) : 32;
}

// Whether the word has n (1..31) free pages in a row: bit i of `run` stays set
// while pages i .. i + len - 1 are all free, len doubling up to n.
inline bool has_free_run(uint32_t word, uint32_t n) {
  uint32_t run = ~word;
  uint32_t len = 1;
  while (run && 2 * len <= n) {
    run &= run >> len;
    len *= 2;
  }
  if (len < n) run &= run >> (n - len);
  return run != 0;
}

// Fit of n < 32 pages inside one word; the bit of the first page or -1.
int QelVaaFfOptLt32(QelVaaHeap *heap, uint32_t w, uint32_t n) {
  uint32_t word = heap->bitmap[w];
  uint16_t s = heap->summary[w];
  uint32_t low = low_run(s), high = high_run(s), inner = inner_runs(s);

  if (low >= n) {
    uint32_t first = low - n;
    heap->bitmap[w] = word | range_mask(first, n);
    heap->summary[w] = make_summary(first, low == 32 ? 0 : high, inner);
    return static_cast<int>(first);
  }

  // Any free run is the low run, an inner run or the high run; a word that
  // has none long enough (often, in a fragmented heap) needs no scan.
  if (!has_free_run(word, n)) return -1;

  // Inner runs lie between the end of the low run (a used bit) and the
  // start of the high run.
  uint32_t pos = low;
  for (uint32_t k = 0; k < inner; ++k) {
    uint32_t free_above = ~word & ~qel_vma_num_to_mask[pos];
    if (!free_above) break;
    uint32_t start = static_cast<uint32_t>(__builtin_ctz(free_above));
    uint32_t end = lowest_used_from(word, start);
    if (end - start >= n) {
      heap->bitmap[w] = word | range_mask(start, n);
      if (end - start == n) heap->summary[w] = make_summary(low, high, inner - 1);
      return static_cast<int>(start);
    }
    pos = end;
  }

  if (high >= n) {
    uint32_t first = 32 - high;
    heap->bitmap[w] = word | range_mask(first, n);
    heap->summary[w] = make_summary(low, high - n, inner);
    return static_cast<int>(first);
  }
  return -1;
}

// Marks the run that starts at word s's high run, covers the wholly free
// words s + 1 .. last - 1 and the first d pages of word `last` (d = 0: the
// run ends with word last - 1). Returns the run's first page.
uint64_t take_run(QelVaaHeap *heap, uint64_t s, uint64_t last, uint32_t d) {
  uint32_t high = high_run(heap->summary[s]);
  uint64_t first_page = s * 32 + 32 - high;
  if (high == 32) {
    heap->bitmap[s] = kUsedWord;
    heap->summary[s] = 0;
  } else {
    heap->bitmap[s] |= range_mask(32 - high, high);
    heap->summary[s] = make_summary(low_run(heap->summary[s]), 0, inner_runs(heap->summary[s]));
  }
  for (uint64_t i = s + 1; i < last; ++i) {
    heap->bitmap[i] = kUsedWord;
    heap->summary[i] = 0;
  }
  if (d > 0) {
    uint32_t word = heap->bitmap[last];
    uint16_t sum = heap->summary[last];
    heap->bitmap[last] = word | qel_vma_num_to_mask[d];
    if (word == 0) {
      heap->summary[last] = make_summary(0, 32 - d, 0);
    } else {
      // The rest of the old low run, if any, is now bounded by used pages.
      uint32_t inner = inner_runs(sum) + (low_run(sum) > d ? 1 : 0);
      heap->summary[last] = make_summary(0, high_run(sum), inner);
    }
  }
  return first_page;
}

// Summary of word w after pages up to bit 31 were freed, starting at bit b
// (b > 0 unless the word is wholly free): the freed pages joined the high run.
void rebuild_after_high_free(QelVaaHeap *heap, uint64_t w, uint32_t b) {
  uint32_t word = heap->bitmap[w];
  uint16_t s = heap->summary[w];
  if (word == 0) {
    heap->summary[w] = kFreeWord;
  } else if (word & (1u << (b - 1))) {
    heap->summary[w] = make_summary(low_run(s), 32 - b, inner_runs(s));
  } else {
    uint32_t high = static_cast<uint32_t>(__builtin_clz(word));
    heap->summary[w] = make_summary(low_run(s), high, inner_runs(s) - 1);
  }
}

// Summary of word w after pages 0 .. r - 1 were freed (r < 32 unless the word
// is wholly free): the freed pages joined the low run.
void rebuild_after_low_free(QelVaaHeap *heap, uint64_t w, uint32_t r) {
  uint32_t word = heap->bitmap[w];
  uint16_t s = heap->summary[w];
  if (word == 0) {
    heap->summary[w] = kFreeWord;
  } else if (word & (1u << r)) {
    heap->summary[w] = make_summary(r, high_run(s), inner_runs(s));
  } else {
    uint32_t low = static_cast<uint32_t>(__builtin_ctz(word));
    heap->summary[w] = make_summary(low, high_run(s), inner_runs(s) - 1);
  }
}

void print_fatal(const char *reason) { fprintf(stderr, "FATAL: %s", reason); }

}  // namespace

extern "C" {

QelVaaHeap *QelVaaHeapCreate(uint64_t base, uint64_t size, uint32_t page_size, uint8_t guard) {
  if (page_size == 0 || (page_size & (page_size - 1)) != 0) {
    print_fatal("Page size has to be power of 2!\n");
    return nullptr;
  }
  if (size % page_size != 0) {
    print_fatal("Heap size has to be page_size aligned!\n");
    return nullptr;
  }
  uint64_t pages = size / page_size;
  if (size > kMaxHeapBytes || pages > kMaxHeapPages) {
    print_fatal("Maximum heap size exceeded!\n");
    return nullptr;
  }
  if (pages < 2) {
    print_fatal("Heap size must be more than 1 page!\n");
    return nullptr;
  }
  if (base != 0 && size > 0 - base) {
    // Addresses past 2^64 would wrap, and one of them could be 0.
    print_fatal("Heap range exceeds the device address space!\n");
    return nullptr;
  }

  QelVaaHeap *heap = static_cast<QelVaaHeap *>(calloc(1, sizeof(QelVaaHeap)));
  if (!heap) {
    print_fatal("Failed allocating heap_ptr descriptor!\n");
    return nullptr;
  }
  uint64_t words = (pages + 31) / 32;
  heap->bitmap = static_cast<uint32_t *>(calloc(words, sizeof(uint32_t)));
  if (!heap->bitmap) {
    print_fatal("Failed allocating heap_ptr allocation map!\n");
    free(heap);
    return nullptr;
  }
  heap->summary = static_cast<uint16_t *>(malloc(words * sizeof(uint16_t)));
  if (!heap->summary) {
    print_fatal("Failed allocating heap_ptr allocation map auxiliary data!\n");
    free(heap->bitmap);
    free(heap);
    return nullptr;
  }
  heap->base = base;
  heap->size = size;
  heap->page_size = page_size;
  heap->guard = guard ? 1 : 0;
  heap->word_count = static_cast<uint32_t>(words);
  for (uint64_t i = 0; i < words; ++i) heap->summary[i] = kFreeWord;

  if (base == 0) {
    // Address 0 means failure, so page 0 is never handed out.
    heap->bitmap[0] = 1;
    heap->summary[0] = make_summary(0, 31, 0);
  }
  uint32_t tail = static_cast<uint32_t>(pages % 32);
  if (tail != 0) {
    uint64_t last = words - 1;
    heap->bitmap[last] |= ~qel_vma_num_to_mask[tail];
    if (last == 0 && base == 0)
      heap->summary[last] = make_summary(0, 0, 1);
    else
      heap->summary[last] = make_summary(tail, 0, 0);
  }
  return heap;
}

uint64_t QelVaaHeapAlloc(QelVaaHeap *heap, uint64_t size) {
  if (!heap || !heap->bitmap || size == 0) return 0;
  uint64_t n = pages_for(heap, size);
  if (n == 0) return 0;

  uint64_t s = 0;  // start word of the candidate run
  uint64_t e = 0;  // free pages of the candidate so far; 0 = no candidate
  for (uint64_t i = 0; i < heap->word_count; ++i) {
    uint32_t word = heap->bitmap[i];
    uint16_t sum = heap->summary[i];
    if (word == kUsedWord) {
      e = 0;
      continue;
    }
    if (e > 0) {
      uint64_t d = n - e;
      if (low_run(sum) >= d) {
        return heap->base + take_run(heap, s, i, static_cast<uint32_t>(d)) * heap->page_size;
      }
      if (word == 0) {
        e += 32;
        if (e == n) return heap->base + take_run(heap, s, i + 1, 0) * heap->page_size;
        continue;
      }
    }
    if (n < 32) {
      int bit = QelVaaFfOptLt32(heap, static_cast<uint32_t>(i), static_cast<uint32_t>(n));
      if (bit >= 0) return heap->base + (i * 32 + static_cast<uint64_t>(bit)) * heap->page_size;
    }
    s = i;
    e = high_run(sum);
    if (e > 0 && e == n) return heap->base + take_run(heap, s, i + 1, 0) * heap->page_size;
  }
  return 0;
}

void QelVaaHeapFree(QelVaaHeap *heap, uint64_t address, uint64_t size) {
  if (!heap || !heap->bitmap || address == 0 || size == 0) return;
  uint64_t n = pages_for(heap, size);
  uint64_t pages = heap->size / heap->page_size;
  // A range the heap cannot have handed out would clear pages outside the
  // arrays or the padding that fences them; leave the heap as it is.
  if (n == 0 || address < heap->base) return;
  uint64_t offset = address - heap->base;
  if (offset % heap->page_size != 0) return;
  uint64_t p = offset / heap->page_size;
  if (p >= pages || n > pages - p) return;

  uint64_t w = p / 32;
  uint32_t b = static_cast<uint32_t>(p % 32);

  if (n <= 32 - b) {
    uint32_t cnt = static_cast<uint32_t>(n);
    uint32_t word = heap->bitmap[w] & ~range_mask(b, cnt);
    heap->bitmap[w] = word;
    uint16_t s = heap->summary[w];
    uint32_t end = b + cnt;  // first bit after the range
    bool used_below = (word & qel_vma_num_to_mask[b]) != 0;
    bool used_above = end < 32 && (word & ~qel_vma_num_to_mask[end]) != 0;
    if (word == 0) {
      heap->summary[w] = kFreeWord;
    } else if (used_below && used_above) {
      bool below_used = (word >> (b - 1)) & 1;
      bool above_used = (word >> end) & 1;
      uint32_t inner = inner_runs(s);
      if (below_used && above_used)
        ++inner;
      else if (!below_used && !above_used)
        --inner;
      heap->summary[w] = make_summary(low_run(s), high_run(s), inner);
    } else if (!used_below) {
      rebuild_after_low_free(heap, w, end);
    } else {
      rebuild_after_high_free(heap, w, b);
    }
    return;
  }

  heap->bitmap[w] &= qel_vma_num_to_mask[b];
  rebuild_after_high_free(heap, w, b);
  uint64_t rest = n - (32 - b);
  uint64_t i = w + 1;
  for (; rest >= 32; rest -= 32, ++i) {
    heap->bitmap[i] = 0;
    heap->summary[i] = kFreeWord;
  }
  if (rest > 0) {
    uint32_t r = static_cast<uint32_t>(rest);
    heap->bitmap[i] &= ~qel_vma_num_to_mask[r];
    rebuild_after_low_free(heap, i, r);
  }
}

void QelVaaHeapDestroy(QelVaaHeap *heap) {
  if (!heap || !heap->bitmap) return;
  free(heap->bitmap);
  free(heap->summary);
  memset(heap, 0, sizeof(*heap));
  free(heap);
}

}  // extern "C"
