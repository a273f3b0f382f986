#ifndef QEL_UAPI_INTERNAL_H
#define QEL_UAPI_INTERNAL_H

/* Shared pieces of the device access layer's sources: the MemFlags bits it
   reads, their translation into driver words, and the few rules every file
   uses (error text, heap locking, rounding). Not exported. */

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "qel_uapi.h"
#include "qel_uapi_protocol.h"

namespace qel_uapi {

// MemFlags bits as the object layers pass them (held to QelMemory::MemFlags
// in qel_uapi_mem.cpp).
constexpr uint32_t kCpuRead = 0x1;
constexpr uint32_t kCpuWrite = 0x2;
constexpr uint32_t kDeviceRead = 0x4;
constexpr uint32_t kDeviceWrite = 0x8;
constexpr uint32_t kCacheMode1 = 0x10;
constexpr uint32_t kCacheMode2 = 0x20;
constexpr uint32_t kCacheMode4 = 0x40;
constexpr uint32_t kAllocHeap1 = 0x100;
constexpr uint32_t kAllocHeap2 = 0x200;
constexpr uint32_t kAllocHeap4 = 0x400;
constexpr uint32_t kMapAttr8 = 0x800;
constexpr uint32_t kCpuOnly = 0x1000;
constexpr uint32_t kOnChip = 0x2000;
constexpr uint32_t kSecure = 0x4000;

constexpr uint32_t kCpuAccessMask = kCpuRead | kCpuWrite;
constexpr uint32_t kAllocHeapMask = kAllocHeap1 | kAllocHeap2 | kAllocHeap4;

constexpr uint32_t kBrn69315 = 69315;

// Low half of a command id; 0 marks a cancelled command in a response.
constexpr uint32_t kCommandSequenceMax = 0xFFFF;

// Driver words made from MemFlags.
uint32_t CacheCode(uint32_t flags);
uint32_t AllocAttributes(uint32_t flags);
uint32_t ImportAttributes(uint32_t flags);
uint32_t AllocHeapId(const Qel *qel, uint32_t flags);
uint32_t DeviceAccessWord(uint32_t flags);
int HostProtection(uint32_t flags);

// CPU page size from the driver seam; 0 when it cannot be read.
uint64_t CpuPageSize();

// value rounded up to a multiple of align (non-zero); false on overflow.
bool RoundUp(uint64_t value, uint64_t align, uint64_t *out);

// Device-address heap, serialised per device. The heap and command mutexes
// are leaves of the lock order (qel_dnn_imp.h): nothing is taken under them.
uint64_t HeapReserve(Qel *qel, uint64_t size);
void HeapRelease(Qel *qel, uint64_t address, uint64_t size);

// Copies a name into the 64-byte record field (at most 63 characters) and
// into the driver's 8-byte field (not necessarily terminated).
void CopyMemName(char (&dst)[QEL_MEM_NAME_SIZE], const char *name);
void CopyDriverName(char *dst8, const char *name);

// Buffers that never reach the driver.
inline bool IsCpuOnly(const QelMem *mem) { return (mem->flags & kCpuOnly) != 0; }

// Next value of the device's command sequence: 1..65535, then 1 again.
uint32_t NextCommandSequence(Qel *qel);

// Fills a capture comment with its text (cut to 118 characters, followed by
// two zero bytes); returns the bytes to write.
size_t FormatRegcapComment(qel_cmd_comment *message, uint32_t cmd_id, const char *text);

// Room for the longest capture comment text and its terminator.
constexpr size_t kSubmitCommentTextSize = 96;

// The capture comment's text "--\n-- CNN SUBMIT: %s-- SegmentId: 0x%x\n--"
// with local in asctime's 25-character form (nothing when local is null or
// asctime cannot write it); terminated, returns its length. Written by hand
// for the usual field ranges, where it gives asctime's and printf's
// characters at a fraction of their cost.
size_t FormatSubmitCommentText(const struct tm *local, uint32_t segment_id,
                               char (&out)[kSubmitCommentTextSize]);

// Prints the refusal of a null or otherwise unusable argument.
void ReportInvalidArguments(const char *function);

}  // namespace qel_uapi

#endif
