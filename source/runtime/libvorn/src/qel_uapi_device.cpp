// Device open: environment, core properties, driver heaps, address heap,
// shutdown pipe.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"
#include "qel_vaa.h"

namespace {

// The default range covers 15 GiB and ends at 0x40000000 + 0x3C0000000 = 0x400000000, the 16 GiB
// mark.
constexpr uint64_t kDefaultVaddrBase = 0x40000000ull;
constexpr uint64_t kDefaultVaddrSize = 0x3C0000000ull;
constexpr uint32_t kDefaultPageSize = 0x1000u;

// Hexadecimal with or without 0x; strtoull gives all ones on overflow.
bool ReadHexEnv(const char *variable, uint64_t *value) {
  // An unset variable leaves *value alone and returns false; text without hexadecimal digits
  // returns true with 0.
  const char *text = getenv(variable);
  if (!text) return false;
  *value = strtoull(text, nullptr, 16);
  return true;
}

void ReadAddressSettings(Qel *qel) {
  uint64_t value = 0;
  qel->vaddr_base = kDefaultVaddrBase;
  // All ones is what an overflowing number parses to, so it keeps the default base.
  if (ReadHexEnv("QEL_VADDR_BASE", &value) && value != UINT64_MAX) qel->vaddr_base = value;
  qel->vaddr_size = kDefaultVaddrSize;
  // Zero, which unreadable text also gives, would leave no address range, so the default stays.
  if (ReadHexEnv("QEL_VADDR_SIZE", &value) && value != 0) qel->vaddr_size = value;
  qel->vaddr_offset = 0;
  if (ReadHexEnv("QEL_VADDR_OFFS", &value)) qel->vaddr_offset = value;
  qel->page_size = kDefaultPageSize;
  if (ReadHexEnv("QEL_VADDR_PAGESIZE", &value) && value != 0)
    qel->page_size = static_cast<uint32_t>(value);
}

const char *HeapTypeName(uint32_t type) {
  switch (type) {
    case QEL_HEAP_TYPE_UNIFIED: return "unified";
    case QEL_HEAP_TYPE_CARVEOUT: return "carveout";
    case QEL_HEAP_TYPE_ION: return "ion";
    case QEL_HEAP_TYPE_DMABUF: return "dmabuf";
    case QEL_HEAP_TYPE_COHERENT: return "coherent";
    case QEL_HEAP_TYPE_ANONYMOUS: return "anonymous";
    case QEL_HEAP_TYPE_OCM: return "ocm";
    default: return "unknown";
  }
}

// Later records override earlier ones.
void ChooseHeaps(Qel *qel, const qel_heaps &heaps) {
  // An id stays 0 when no heap record offers that role.
  qel->alloc_heap_id = 0;
  qel->import_fd_heap_id = 0;
  qel->import_ptr_heap_id = 0;
  qel->onchip_heap_id = 0;
  for (const qel_heap_info &heap : heaps.heaps) {
    if (heap.type == QEL_HEAP_TYPE_UNUSED) continue;
    printf("INFO: Heap :%s (%#x)\n", HeapTypeName(heap.type), heap.attributes);
    // The roles are tested independently, so one heap can fill several: an ION heap with both the
    // alloc and import attributes sets alloc_heap_id and import_fd_heap_id.
    if (heap.attributes & QEL_HEAP_ATTR_ALLOC) qel->alloc_heap_id = heap.id;
    if (heap.attributes & QEL_HEAP_ATTR_IMPORT) {
      // The import attribute alone does not select a heap: ION and dmabuf heaps serve imports by
      // file descriptor, anonymous ones imports by pointer, and other types are passed over.
      if (heap.type == QEL_HEAP_TYPE_ION || heap.type == QEL_HEAP_TYPE_DMABUF)
        qel->import_fd_heap_id = heap.id;
      if (heap.type == QEL_HEAP_TYPE_ANONYMOUS) {
        qel->import_ptr_heap_id = heap.id;
        continue;
      }
    }
    if ((heap.attributes & QEL_HEAP_ATTR_ONCHIP) && heap.type == QEL_HEAP_TYPE_OCM)
      qel->onchip_heap_id = heap.id;
  }
}

// Steps after the device is open; false after printing the reason.
bool SetUpOpenDevice(Qel *qel, const char *path) {
  // The caller owns the open descriptor and the record, and releases both on failure. This
  // function undoes only what it creates itself, and the pipe comes last so that only the address
  // heap ever needs undoing.
  const QelSyscalls *sys = QelGetSyscalls();
  ReadAddressSettings(qel);

  qel_core_props props;
  memset(&props, 0, sizeof props);
  if (sys->ioctl(qel->fd, QEL_IOCTL_GET_PROPS, &props) < 0) {
    fprintf(stderr, "FATAL: failed to get core properties from QEL device %s: %s\n", path,
            strerror(errno));
    return false;
  }
  // Stops the build if the two records differ in size, since the copy below would then read past
  // props.raw or drop part of it.
  static_assert(sizeof qel->props == sizeof props.raw, "props record");
  memcpy(qel->props, props.raw, sizeof qel->props);
  // A dummy device only draws a warning; opening goes on.
  if (qel->props[QEL_PROPS_PRESENT_BYTE] == 0)
    fprintf(stderr,
            "WARNING: %s is a dummy device. NO CNN DEVICES FOUND. The kernel module may need "
            "to be rebuilt\n",
            path);

  const uint64_t cpu_page = qel_uapi::CpuPageSize();
  // The zero test keeps an unknown CPU page size out of the modulus. With the default 0x1000 on a
  // CPU with 64 KiB pages, 0x1000 % 0x10000 is 0x1000, so the warning appears, but the setting is
  // kept.
  if (cpu_page != 0 && qel->page_size % cpu_page != 0)
    fprintf(stderr, "WARNING: %s",
            "Page size used by virtual memory allocator is not CPU page size aligned!\n");

  qel_heaps heaps;
  memset(&heaps, 0, sizeof heaps);
  if (sys->ioctl(qel->fd, QEL_IOCTL_GET_HEAPS, &heaps) < 0) {
    fprintf(stderr, "FATAL: failed to get memory heaps info %s: %s\n", path, strerror(errno));
    return false;
  }
  ChooseHeaps(qel, heaps);

  // Uses the settings read at the top, so ReadAddressSettings must have run before this.
  qel->heap = QelVaaHeapCreate(qel->vaddr_base, qel->vaddr_size, qel->page_size, 1);
  if (!qel->heap) {
    fprintf(stderr, "FATAL: %s", "could not create virtual address heap\n");
    return false;
  }

  // From 0, the first NextCommandSequence call returns 1.
  qel->cmd_counter = 0;
  int fds[2];
  if (sys->pipe(fds) < 0) {
    fprintf(stderr, "FATAL: could not create shutdown pipe '%s': %s\n", path, strerror(errno));
    // The caller's failure path does not destroy the heap, so it has to go here.
    QelVaaHeapDestroy(qel->heap);
    qel->heap = nullptr;
    return false;
  }
  qel->pipe_read = fds[0];
  qel->pipe_write = fds[1];
  return true;
}

}  // namespace

extern "C" Qel *CreateQel(int32_t index) {
  // Zeroed memory, so fields that setup does not reach read as 0 or null.
  Qel *qel = static_cast<Qel *>(calloc(1, sizeof(Qel)));
  if (!qel) return nullptr;

  char path[32];
  snprintf(path, sizeof path, QEL_DEVICE_PATH_FORMAT, index);
  const QelSyscalls *sys = QelGetSyscalls();
  qel->fd = sys->open(path, O_RDWR);
  if (qel->fd < 0) {
    fprintf(stderr, "FATAL: could not open driver '%s': %s\n", path, strerror(errno));
    free(qel);
    return nullptr;
  }
  if (!SetUpOpenDevice(qel, path)) {
    sys->close(qel->fd);
    free(qel);
    return nullptr;
  }
  // Setup takes neither mutex, so they can wait until it has succeeded, and the failure paths
  // above have none to destroy.
  pthread_mutex_init(&qel->cmd_mutex, nullptr);
  pthread_mutex_init(&qel->heap_mutex, nullptr);
  return qel;
}

// Accepts null. No other thread may still be using the device: the heap is destroyed without
// taking heap_mutex, and then both mutexes and the record itself go.
extern "C" void DestroyQel(Qel *qel) {
  if (!qel) return;
  QelVaaHeapDestroy(qel->heap);
  QelGetSyscalls()->close(qel->fd);
  pthread_mutex_destroy(&qel->cmd_mutex);
  pthread_mutex_destroy(&qel->heap_mutex);
  free(qel);
}
