// Rules shared by the device access layer's sources.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "qel_syscalls.h"
#include "qel_uapi_internal.h"
#include "qel_vaa.h"

namespace qel_uapi {

// A failed query (-1) becomes 0, so callers must test for 0 before dividing by the result.
uint64_t CpuPageSize() {
  long page = QelGetSyscalls()->page_size();
  return page > 0 ? static_cast<uint64_t>(page) : 0;
}

// align must not be 0 but need not be a power of two. For value 0x1234 and align 0x1000, rest is
// 0x234, pad 0xDCC and the result 0x2000. When the sum would wrap, it returns false and leaves
// *out untouched.
bool RoundUp(uint64_t value, uint64_t align, uint64_t *out) {
  uint64_t rest = value % align;
  if (rest == 0) {
    *out = value;
    return true;
  }
  uint64_t pad = align - rest;
  if (value > UINT64_MAX - pad) return false;
  *out = value + pad;
  return true;
}

uint64_t HeapReserve(Qel *qel, uint64_t size) {
  pthread_mutex_lock(&qel->heap_mutex);
  uint64_t address = QelVaaHeapAlloc(qel->heap, size);
  pthread_mutex_unlock(&qel->heap_mutex);
  return address;
}

void HeapRelease(Qel *qel, uint64_t address, uint64_t size) {
  pthread_mutex_lock(&qel->heap_mutex);
  QelVaaHeapFree(qel->heap, address, size);
  pthread_mutex_unlock(&qel->heap_mutex);
}

void CopyMemName(char (&dst)[QEL_MEM_NAME_SIZE], const char *name) {
  memset(dst, 0, sizeof dst);
  if (name) strncpy(dst, name, sizeof dst - 1);
}

// Unlike CopyMemName, a name of 8 or more characters fills the field with no terminating zero.
void CopyDriverName(char *dst8, const char *name) {
  memset(dst8, 0, 8);
  if (name) strncpy(dst8, name, 8);
}

uint32_t NextCommandSequence(Qel *qel) {
  pthread_mutex_lock(&qel->cmd_mutex);
  // Runs from 1 to kCommandSequenceMax and then back to 1, so 0 is never handed out.
  qel->cmd_counter = qel->cmd_counter % kCommandSequenceMax + 1;
  uint32_t value = qel->cmd_counter;
  pthread_mutex_unlock(&qel->cmd_mutex);
  return value;
}

void ReportInvalidArguments(const char *function) {
  fprintf(stderr, "FATAL: %s: invalid arguments\n", function);
}

}  // namespace qel_uapi
