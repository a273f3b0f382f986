#ifndef QEL_VAA_H
#define QEL_VAA_H

/* The device virtual-address heap: a page allocator over one device's address
   range, one bit per page (set = in use) and a 16-bit run summary per 32-page
   word. It takes no lock; its owner serialises the calls. */

#include <stdint.h>

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelVaaHeap {
  uint64_t base;      /* device address of page 0 */
  uint64_t size;      /* bytes */
  uint32_t page_size; /* bytes, a power of 2 */
  uint8_t guard;      /* non-zero: every allocation takes one more page at its end */
  uint32_t word_count; /* pages / 32, rounded up */
  uint32_t *bitmap;   /* page p is bit p % 32 of word p / 32 */
  uint16_t *summary;  /* per word: bits 0-5 low run, 6-11 high run, 12-15 inner runs */
} QelVaaHeap;

/* A new heap over [base, base + size), or null after printing the reason to
   standard error. */
VORN_EXPORT QelVaaHeap *QelVaaHeapCreate(uint64_t base, uint64_t size,
                                         uint32_t page_size, uint8_t guard);

/* Reserves ceil(size / page_size) pages (plus the guard page) and returns the
   device address of the first, or 0 when no such range is free or size is 0. */
VORN_EXPORT uint64_t QelVaaHeapAlloc(QelVaaHeap *heap, uint64_t size);

/* Returns a range to the heap: address and size exactly as given to and
   returned by QelVaaHeapAlloc. A null address or a size of 0 does nothing. */
VORN_EXPORT void QelVaaHeapFree(QelVaaHeap *heap, uint64_t address, uint64_t size);

/* Releases the heap; null is ignored. */
VORN_EXPORT void QelVaaHeapDestroy(QelVaaHeap *heap);

#ifdef __cplusplus
}
#endif

#endif
