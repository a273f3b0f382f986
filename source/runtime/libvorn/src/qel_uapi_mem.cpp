// Device memory buffers: allocate, import, export, free, host and on-chip
// mapping, and the driver words made from MemFlags.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "qel_memory.h"
#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"

namespace qel_uapi {

// The bits read here are the applications' MemFlags: a change of either side
// alone must not build.
using Flags = vorn::QelMemory::MemFlags;
static_assert(kCpuRead == Flags::CPU_READ, "CPU_READ");
static_assert(kCpuWrite == Flags::CPU_WRITE, "CPU_WRITE");
static_assert(kDeviceRead == Flags::DEVICE_READ, "DEVICE_READ");
static_assert(kDeviceWrite == Flags::DEVICE_WRITE, "DEVICE_WRITE");
static_assert(kCacheMode1 == Flags::CACHE_MODE_1, "CACHE_MODE_1");
static_assert(kCacheMode2 == Flags::CACHE_MODE_2, "CACHE_MODE_2");
static_assert(kCacheMode4 == Flags::CACHE_MODE_4, "CACHE_MODE_4");
static_assert(kAllocHeap1 == Flags::ALLOC_HEAP_1, "ALLOC_HEAP_1");
static_assert(kAllocHeap2 == Flags::ALLOC_HEAP_2, "ALLOC_HEAP_2");
static_assert(kAllocHeap4 == Flags::ALLOC_HEAP_4, "ALLOC_HEAP_4");
static_assert(kMapAttr8 == Flags::MAP_ATTR_8, "MAP_ATTR_8");
static_assert(kCpuOnly == Flags::CPU_ONLY, "CPU_ONLY");
static_assert(kOnChip == Flags::ON_CHIP, "ON_CHIP");
static_assert(kSecure == Flags::SECURE, "SECURE");

// Returns a single code even if several cache bits are set; the lowest bit wins. Flags 0x30, modes
// 1 and 2 together, give QEL_CACHE_CODE_1.
uint32_t CacheCode(uint32_t flags) {
  if (flags & kCacheMode1) return QEL_CACHE_CODE_1;
  if (flags & kCacheMode2) return QEL_CACHE_CODE_2;
  if (flags & kCacheMode4) return QEL_CACHE_CODE_4;
  return 0;
}

// The cache code uses the low bits and the attributes are or-ed above them. Flags 0x4020, secure
// with cache mode 2, give 0x10 | 2 = 0x12.
uint32_t AllocAttributes(uint32_t flags) {
  uint32_t attributes = CacheCode(flags);
  if (flags & kSecure) attributes |= QEL_ATTR_SECURE;
  if (flags & kOnChip) attributes |= QEL_ATTR_ONCHIP;
  return attributes;
}

// Leaves the on-chip bit out, because the protocol defines that attribute for allocations alone.
uint32_t ImportAttributes(uint32_t flags) {
  uint32_t attributes = CacheCode(flags);
  if (flags & kSecure) attributes |= QEL_ATTR_SECURE;
  return attributes;
}

// An allocation heap bit takes precedence over the on-chip bit. With neither set the request
// carries heap id 0.
uint32_t AllocHeapId(const Qel *qel, uint32_t flags) {
  if (flags & kAllocHeapMask) return qel->alloc_heap_id;
  if (flags & kOnChip) return qel->onchip_heap_id;
  return 0;
}

// Builds the word from two independent choices: one for the direction, one for the kind of memory.
// The bits do not overlap, so adding them equals or-ing them. Flags 0x104, device read on
// allocation heap 1, give 1 + 4 = 5; flags 0x808, device write with map attribute 8, give 2 + 8 =
// 10.
uint32_t DeviceAccessWord(uint32_t flags) {
  uint32_t access = 0;
  if (flags & kDeviceRead)
    access = QEL_ACCESS_DEVICE_READ;
  else if (flags & kDeviceWrite)
    access = QEL_ACCESS_DEVICE_WRITE;
  if (flags & kMapAttr8)
    access += QEL_ACCESS_ATTR_8;
  else if (flags & (kAllocHeapMask | kOnChip))
    access += QEL_ACCESS_HEAP;
  return access;
}

// Write access brings read access with it, so a request for writing alone is mapped PROT_READ |
// PROT_WRITE.
int HostProtection(uint32_t flags) {
  if (flags & kCpuWrite) return PROT_READ | PROT_WRITE;
  if (flags & kCpuRead) return PROT_READ;
  return PROT_NONE;
}

}  // namespace qel_uapi

using namespace qel_uapi;

namespace {

// The zeroed record is what FreeQelMem relies on: id, vaddr and the on-chip list stay 0 until the
// matching step has succeeded, so a half-built record can be passed to it. sync_fd starts at -1
// because 0 could be a real descriptor.
QelMem *NewMemRecord(uint64_t size, uint32_t flags, uint32_t type, const char *name) {
  QelMem *mem = static_cast<QelMem *>(calloc(1, sizeof(QelMem)));
  if (!mem) return nullptr;
  mem->size = size;
  mem->flags = flags;
  mem->type = type;
  mem->sync_fd = -1;
  CopyMemName(mem->name, name);
  return mem;
}

// Reserves device addresses for a buffer the driver holds and maps it there.
// On failure the driver buffer is freed with the record.
QelMem *MapOnDevice(Qel *qel, QelMem *mem, bool print_offset_address) {
  // HeapReserve reports failure as address 0, so 0 can also stand for "not mapped" in the record.
  uint64_t address = HeapReserve(qel, mem->size);
  if (address == 0) {
    fprintf(stderr, "FATAL: failed to allocate %zu bytes of device virtual address space\n",
            static_cast<size_t>(mem->size));
    // vaddr is still 0 here, so FreeQelMem frees the driver buffer and the record but neither
    // unmaps nor releases an address.
    FreeQelMem(qel, mem);
    return nullptr;
  }
  qel_map_req req;
  memset(&req, 0, sizeof req);
  // The offset is added just for the driver. The record and HeapRelease work with the plain heap
  // address.
  req.vaddr = address + qel->vaddr_offset;
  req.buf_id = mem->id;
  req.access = DeviceAccessWord(mem->flags);
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_MAP, &req) < 0) {
    // errno is saved first, since the release and the printing that follow may change it.
    int err = errno;
    // The range must be returned here: the record does not hold the address yet, so FreeQelMem
    // would not release it.
    HeapRelease(qel, address, mem->size);
    fprintf(stderr, "FATAL: failed to map buf %d into the device at vaddr %llx: %s\n",
            static_cast<int>(mem->id),
            static_cast<unsigned long long>(print_offset_address ? req.vaddr : address),
            strerror(err));
    FreeQelMem(qel, mem);
    return nullptr;
  }
  // Set only after the driver accepted the mapping, because a non-zero vaddr makes FreeQelMem send
  // an unmap request.
  mem->vaddr = address;
  return mem;
}

// Builds a buffer from ordinary zeroed heap memory without any driver request. The record owns
// that memory, and FreeQelMem returns it with free().
QelMem *AllocateCpuOnly(uint64_t size, uint32_t flags, uint32_t type, const char *name) {
  QelMem *mem = NewMemRecord(size, flags, type, name);
  if (!mem) {
    fprintf(stderr, "FATAL: %s", "failed to allocate QelMem struct\n");
    return nullptr;
  }
  mem->vaddr = QEL_CPU_ONLY_VADDR;
  // A size of 0 still allocates one byte, so a null pointer here means failure. The comparison
  // with SIZE_MAX stops a 64-bit size from being cut short where size_t has 32 bits.
  mem->host_ptr = size <= SIZE_MAX ? calloc(1, size ? static_cast<size_t>(size) : 1) : nullptr;
  if (!mem->host_ptr) {
    fprintf(stderr, "FATAL: failed to allocate %zu bytes\n", static_cast<size_t>(size));
    free(mem);
    return nullptr;
  }
  return mem;
}

// Shared body of both imports; from_ptr selects the heap, the meaning of the 64-bit address field
// and the messages. On success the caller gets a record already mapped on the device, which
// FreeQelMem disposes of. Imported CPU memory stays the property of the caller.
QelMem *Import(Qel *qel, bool from_ptr, void *ptr, int fd, uint64_t size, const char *name,
               uint32_t flags) {
  // A heap id of 0 means the device offers no heap for this kind of import.
  uint32_t heap_id = from_ptr ? qel->import_ptr_heap_id : qel->import_fd_heap_id;
  if (heap_id == 0) {
    fprintf(stderr, "WARNING: %s",
            from_ptr ? "No heap capable to import cpu pointer\n"
                     : "No heap capable to import file descriptor\n");
    return nullptr;
  }
  QelMem *mem = NewMemRecord(size, flags, 0, name);
  if (!mem) {
    fprintf(stderr, "FATAL: %s", "failed to allocate buffer structure\n");
    return nullptr;
  }
  if (from_ptr) {
    mem->host_ptr = ptr;
    // Marks host_ptr as foreign memory: Unmap must not munmap it, and Map must not replace it when
    // other access is asked for.
    mem->user_ptr = 1;
  }
  if (flags & kCpuOnly) {
    fprintf(stderr, "FATAL: %s", "failed to import, CPU ONLY flag set\n");
    // Plain free() matters here. The record carries the CPU-only flag, so FreeQelMem would also
    // free host_ptr, which is the caller's memory.
    free(mem);
    return nullptr;
  }
  qel_import_req req;
  memset(&req, 0, sizeof req);
  req.size = size;
  // The signed step keeps a negative descriptor negative in 64 bits: 5 is sent as 5, and -1 as a
  // field with all bits set.
  req.addr_or_fd = from_ptr ? reinterpret_cast<uintptr_t>(ptr)
                            : static_cast<uint64_t>(static_cast<int64_t>(fd));
  req.heap_id = heap_id;
  req.attributes = ImportAttributes(flags);
  CopyDriverName(req.name, name);
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_IMPORT, &req) < 0) {
    if (from_ptr && ptr)
      fprintf(stderr,
              "WARNING: Importing %lu bytes of CPU memory has failed (most probably memory not "
              "aligned) - shadow buffers will be used.\n",
              static_cast<unsigned long>(size));
    else
      fprintf(stderr, "FATAL: failed to import %lu bytes", static_cast<unsigned long>(size));
    // The driver holds nothing yet, so dropping the record is enough.
    free(mem);
    return nullptr;
  }
  // From here on the driver buffer belongs to the record, and MapOnDevice frees both if it fails.
  mem->id = req.buf_id;
  return MapOnDevice(qel, mem, false);
}

}  // namespace

// CPU-only requests are served before the device is looked at, so they work with a null qel. For
// the others the order is driver buffer, record, device mapping, and a failure at any step undoes
// the earlier ones before null is returned.
extern "C" QelMem *AllocateQelMem(Qel *qel, uint64_t size, uint32_t flags, uint32_t type,
                                  const char *name) {
  if (flags & kCpuOnly) return AllocateCpuOnly(size, flags, type, name);
  if (!qel) {
    ReportInvalidArguments("AllocateQelMem");
    return nullptr;
  }
  // This check precedes the choice of heap, so an on-chip request is refused too when the device
  // has no allocation heap.
  if (qel->alloc_heap_id == 0) {
    fprintf(stderr, "FATAL: %s", "No heap capable to alloc from\n");
    return nullptr;
  }
  const QelSyscalls *sys = QelGetSyscalls();
  qel_alloc_req req;
  memset(&req, 0, sizeof req);
  req.size = size;
  req.heap_id = AllocHeapId(qel, flags);
  req.attributes = AllocAttributes(flags);
  CopyDriverName(req.name, name);
  if (sys->ioctl(qel->fd, QEL_IOCTL_ALLOC, &req) < 0) {
    fprintf(stderr, "FATAL: failed to allocate %lu bytes\n", static_cast<unsigned long>(size));
    return nullptr;
  }
  // The driver writes the allocated size back into the request. The record keeps that value rather
  // than the wanted one, so the address reservation and the host mapping cover the whole buffer.
  QelMem *mem = NewMemRecord(req.size, flags, type, name);
  if (!mem) {
    // The driver buffer must not outlive the failed call.
    fprintf(stderr, "FATAL: %s", "failed to allocate QelMem struct\n");
    // Without a record FreeQelMem cannot be used, so the buffer is freed by its id directly.
    qel_free_req free_req = {req.buf_id};
    sys->ioctl(qel->fd, QEL_IOCTL_FREE, &free_req);
    return nullptr;
  }
  mem->id = req.buf_id;
  return MapOnDevice(qel, mem, true);
}

// The record's host pointer is ptr from the start, so Map returns ptr itself without a new
// mapping.
extern "C" QelMem *ImportQelMemPtr(Qel *qel, void *ptr, uint64_t size, const char *name,
                                   uint32_t flags) {
  if (!qel) {
    ReportInvalidArguments("ImportQelMemPtr");
    return nullptr;
  }
  return Import(qel, true, ptr, -1, size, name, flags);
}

// The record has no host pointer until Map creates a mapping. The descriptor is not closed here,
// whatever the outcome.
extern "C" QelMem *ImportQelMemFD(Qel *qel, int fd, uint64_t size, const char *name,
                                  uint32_t flags) {
  if (!qel) {
    ReportInvalidArguments("ImportQelMemFD");
    return nullptr;
  }
  return Import(qel, false, nullptr, fd, size, name, flags);
}

// Returns the new descriptor or a negated error number. Of flags just the cache bits are used; the
// access bits do not matter.
extern "C" int ExportQelMemFD(Qel *qel, QelMem *mem, uint32_t flags) {
  if (!qel || !mem) {
    ReportInvalidArguments("ExportQelMemFD");
    return -EINVAL;
  }
  qel_export_req req;
  memset(&req, 0, sizeof req);
  req.buf_id = mem->id;
  req.size = mem->size;
  req.cache_attr = CacheCode(flags);
  req.fd = -1;
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_EXPORT, &req) < 0) {
    // Saved before fprintf, which may change errno.
    int err = errno;
    fprintf(stderr, "FATAL: failed to export %lu bytes from '%s' buf (%d)\n",
            static_cast<unsigned long>(mem->size), mem->name, static_cast<int>(mem->id));
    return err ? -err : -EIO;
  }
  return req.fd;
}

// Undoes the construction in reverse: device mapping, driver buffer, device address, then the
// on-chip ranges and the record. It also serves as the cleanup for records whose device mapping
// failed, so each step first checks that there is something to undo. Errors are printed and do not
// stop the rest.
extern "C" void FreeQelMem(Qel *qel, QelMem *mem) {
  if (!mem) return;
  // Comes before the device check, since CPU-only buffers may have been made without a device.
  if (IsCpuOnly(mem)) {
    free(mem->host_ptr);
    free(mem);
    return;
  }
  if (!qel) {
    ReportInvalidArguments("FreeQelMem");
    return;
  }
  const QelSyscalls *sys = QelGetSyscalls();
  if (mem->vaddr) {
    qel_unmap_req req = {mem->id, 0};
    if (sys->ioctl(qel->fd, QEL_IOCTL_UNMAP, &req) < 0)
      fprintf(stderr, "FATAL: failed to unmap buf %d from the device: %s\n",
              static_cast<int>(mem->id), strerror(errno));
  }
  // The address range goes back to the heap only after the driver has freed the buffer. If that
  // fails the range stays reserved, so no later buffer is placed where the driver may still have
  // this one.
  if (mem->id) {
    qel_free_req req = {mem->id};
    if (sys->ioctl(qel->fd, QEL_IOCTL_FREE, &req) < 0)
      fprintf(stderr, "FATAL: failed to free QEL buffer %u: %s\n", mem->id, strerror(errno));
    else if (mem->vaddr)
      HeapRelease(qel, mem->vaddr, mem->size);
  }
  // Each on-chip mapping reserved a range of its own, of the buffer's size, separate from
  // mem->vaddr.
  for (uint32_t i = 0; i < mem->onchip_count; ++i) {
    HeapRelease(qel, mem->onchip_maps[i]->vaddr, mem->onchip_maps[i]->size);
    free(mem->onchip_maps[i]);
  }
  free(mem->onchip_maps);
  free(mem);
}

// Returns the existing host pointer where it fits and otherwise maps the buffer through the device
// descriptor. The CPU access bits in mem->flags serve as the record of how the current mapping was
// made.
extern "C" void *Map(Qel *qel, QelMem *mem, uint32_t flags) {
  if (!mem) {
    ReportInvalidArguments("Map");
    return nullptr;
  }
  if (flags & kSecure) {
    fprintf(stderr, "FATAL: %s", "Can't map secure memory!\n");
    return nullptr;
  }
  // A mapping with other access is dropped first. A buffer mapped with read (0x1) and now wanted
  // with read and write (0x3) is unmapped and mapped again below. For CPU-only buffers Unmap does
  // nothing, so their pointer is kept.
  if ((mem->flags & kCpuAccessMask) != (flags & kCpuAccessMask) && !mem->user_ptr) Unmap(mem);
  // Stands before the device check, so a buffer that already has a host pointer needs no device.
  if (mem->host_ptr) return mem->host_ptr;
  if (!qel) {
    ReportInvalidArguments("Map");
    return nullptr;
  }

  uint64_t page = CpuPageSize();
  uint64_t length = 0;
  // The length is rounded up to whole pages: 5000 bytes with 4096-byte pages give 8192. A page
  // size of 0 is caught first, because RoundUp needs a non-zero alignment.
  if (page == 0 || !RoundUp(mem->size, page, &length) || length > SIZE_MAX) {
    fprintf(stderr, "FATAL: failed to map buffer %lu into host: %s\n",
            static_cast<unsigned long>(mem->size), strerror(page == 0 ? EINVAL : EOVERFLOW));
    return nullptr;
  }
  // The offset selects the buffer, not a position inside it.
  void *addr = QelGetSyscalls()->mmap(nullptr, static_cast<size_t>(length), HostProtection(flags),
                                      MAP_SHARED, qel->fd,
                                      static_cast<off_t>(qel_mmap_offset(page, mem->id)));
  if (addr == MAP_FAILED) {
    fprintf(stderr, "FATAL: failed to map buffer %lu into host: %s\n",
            static_cast<unsigned long>(length), strerror(errno));
    return nullptr;
  }
  mem->host_ptr = addr;
  // Exactly the access of this mapping: stale bits would let a later write
  // request reuse a read-only mapping.
  mem->flags = (mem->flags & ~kCpuAccessMask) | (flags & kCpuAccessMask);
  return addr;
}

// Does nothing for memory that did not come from mmap: CPU-only buffers come from calloc, and
// imported pointers belong to the caller. Calling it twice is harmless, because the pointer is
// cleared.
extern "C" void Unmap(QelMem *mem) {
  if (!mem || !mem->host_ptr || IsCpuOnly(mem) || mem->user_ptr) return;
  // munmap works on whole pages, so the unrounded size removes the same pages Map created; 5000
  // bytes cover two pages of 4096.
  if (QelGetSyscalls()->munmap(mem->host_ptr, static_cast<size_t>(mem->size)) < 0)
    fprintf(stderr, "FATAL: munmap failed: %s\n", strerror(errno));
  // Pointer and access bits are cleared even if munmap failed, so the next Map makes a new
  // mapping.
  mem->host_ptr = nullptr;
  mem->flags &= ~kCpuAccessMask;
}

// Maps the buffer at a second device address through a list of on-chip pages. The returned entry
// is owned by mem and lives until FreeQelMem, so callers must not free it.
extern "C" QelOnChipMemMap *MapToOnChipRam(Qel *qel, QelMem *mem, uint32_t parameter,
                                           uint32_t count, const uint32_t *pages) {
  if (!pages) {
    fprintf(stderr, "FATAL: %s", "Invalid page idxs array\n");
    return nullptr;
  }
  if (!qel || !mem) {
    ReportInvalidArguments("MapToOnChipRam");
    return nullptr;
  }
  uint64_t address = HeapReserve(qel, mem->size);
  if (address == 0) {
    fprintf(stderr, "FATAL: failed to allocate %zu bytes of device virtual address space\n",
            static_cast<size_t>(mem->size));
    return nullptr;
  }

  qel_map_onchip_req req;
  uint32_t done = 0;
  bool failed = false;
  do {
    // 300 pages are sent as 128, 128 and 44.
    uint32_t chunk = count - done > QEL_ONCHIP_MAX_PAGES ? QEL_ONCHIP_MAX_PAGES : count - done;
    // Clearing the record for each chunk also clears map_id, so the value tested after the loop
    // comes from the last request.
    memset(&req, 0, sizeof req);
    req.vaddr = address + qel->vaddr_offset;
    req.buf_id = mem->id;
    req.param = parameter;
    req.page_count = chunk;
    memcpy(req.pages, pages + done, chunk * sizeof(uint32_t));
    if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_MAP_ONCHIP, &req) < 0) {
      fprintf(stderr, "WARNING: %s\n", "Mapping to the on chip ram failed, continuing...");
      failed = true;
      break;
    }
    done += chunk;
  } while (done < count);

  // A map_id of 0 means the driver gave no mapping, and is handled like a failed request.
  if (!failed && req.map_id != 0) {
    // Entries are allocated one by one so that pointers handed out stay valid
    // when the list grows.
    QelOnChipMemMap *entry = static_cast<QelOnChipMemMap *>(calloc(1, sizeof(QelOnChipMemMap)));
    // The result goes to a separate variable because a failed realloc leaves the old list valid,
    // and mem must keep pointing to it.
    QelOnChipMemMap **grown = entry ? static_cast<QelOnChipMemMap **>(realloc(
                                          mem->onchip_maps, (mem->onchip_count + 1) *
                                                                sizeof(QelOnChipMemMap *)))
                                    : nullptr;
    if (grown) {
      entry->size = mem->size;
      entry->map_id = req.map_id;
      entry->vaddr = address;
      mem->onchip_maps = grown;
      mem->onchip_maps[mem->onchip_count++] = entry;
      return entry;
    }
    free(entry);
    fprintf(stderr, "FATAL: failed to reallocate on-chip mem map struct, buf %u\n", mem->id);
  }
  // No entry took over the range on this path, so it is returned here.
  HeapRelease(qel, address, mem->size);
  return nullptr;
}

// For buffers from AllocateQelMem this is the size the driver reported, which can differ from the
// requested one.
extern "C" uint64_t GetQelMemSize(const QelMem *mem) { return mem ? mem->size : 0; }
// The CPU access bits in the result change over time, as Map and Unmap rewrite them.
extern "C" uint32_t GetQelMemFlags(const QelMem *mem) { return mem ? mem->flags : 0; }
extern "C" uint32_t GetQelMemType(const QelMem *mem) { return mem ? mem->type : 0; }
// Points into the record, so it is valid until FreeQelMem.
extern "C" const char *GetQelMemName(const QelMem *mem) { return mem ? mem->name : nullptr; }
extern "C" uint32_t GetQelMemId(const QelMem *mem) { return mem ? mem->id : 0; }
// For driver buffers this is null until Map succeeds and again after Unmap. CPU-only buffers and
// imported pointers have it from the start.
extern "C" void *GetHostMemPtr(const QelMem *mem) { return mem ? mem->host_ptr : nullptr; }
extern "C" void *GetQelMemPtr(const QelMem *mem) { return mem ? mem->host_ptr : nullptr; }
