#ifndef QEL_UAPI_H
#define QEL_UAPI_H

/* Device access layer: a thin wrapper of the Qel kernel driver's protocol.
   Opens a core, manages device buffers (allocate, import, export, host and
   on-chip mapping), submits segments and reads their responses, and hands
   buffers and sync-file fences between producers and consumers. Failures are
   printed to standard error ("FATAL: " / "WARNING: ") whatever the log
   threshold, and returned as null, a negative error number or a status. */

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QelVaaHeap;
struct DNNModelHeader;
struct DNNModelSegment;

/* Results of the segment functions. */
enum {
  DNN_STATUS_UAPI_ERROR = 0,   /* failure on the library side */
  DNN_STATUS_OK = 1,           /* success; the expected command completed */
  DNN_STATUS_SW_SEGMENT = 2,   /* software segment: nothing submitted */
  DNN_STATUS_OTHER_CMD = 3,    /* response of another command of the slot */
  DNN_STATUS_DRIVER_ERROR = 4, /* driver refused or device reported failure */
  DNN_STATUS_CANCELLED = 5
};

/* Bit 0 of Qel::workarounds: hardware erratum BRN 69315 (shadow buffers). */
#define QEL_WORKAROUND_BRN69315 0x1ull

/* One opened core. Fields up to `workarounds` are the driver-facing record;
   `heap_mutex` serialises every use of `heap`, which allocations, imports,
   on-chip mappings and frees reach from many threads. */
typedef struct Qel {
  int32_t fd;
  int32_t pipe_read;
  int32_t pipe_write;
  uint64_t vaddr_base;
  uint64_t vaddr_size;
  uint64_t vaddr_offset; /* added to every device address sent to the driver */
  uint32_t page_size;    /* page size of the device-address heap */
  struct QelVaaHeap *heap;
  uint8_t props[40];     /* core properties as the driver returns them */
  uint32_t alloc_heap_id;
  uint32_t import_fd_heap_id;
  uint32_t import_ptr_heap_id;
  uint32_t onchip_heap_id;
  uint32_t cmd_counter;  /* guarded by cmd_mutex */
  pthread_mutex_t cmd_mutex;
  uint64_t workarounds;
  pthread_mutex_t heap_mutex;
} Qel;

/* One on-chip mapping of a buffer. Entries never move while the buffer lives:
   callers keep pointers to them. */
typedef struct QelOnChipMemMap {
  uint64_t size;
  uint32_t map_id;
  uint64_t vaddr; /* without vaddr_offset */
} QelOnChipMemMap;

/* Device address of CPU-only memory. */
#define QEL_CPU_ONLY_VADDR 0xBADADDull
#define QEL_MEM_NAME_SIZE 64

/* One device buffer. */
typedef struct QelMem {
  uint64_t size;
  uint32_t id;        /* driver buffer id; 0 for CPU-only memory */
  uint64_t vaddr;     /* without vaddr_offset; 0 while not mapped on the device */
  void *host_ptr;     /* null while not mapped in the host */
  uint8_t user_ptr;   /* imported from a user CPU pointer */
  uint32_t type;      /* buffer kind (DNN_BUF_*), 0 for application memory */
  uint32_t flags;     /* MemFlags; bits 0-1 follow the current host mapping */
  char name[QEL_MEM_NAME_SIZE];
  uint32_t onchip_count;
  QelOnChipMemMap **onchip_maps; /* onchip_count entries, each owned */
  int32_t sync_fd;    /* input fence sent with the FILLED status; -1 for none */
} QelMem;

/* One response read from the device (32 bytes as read). */
typedef struct QelResponse {
  uint32_t cmd_id;
  int32_t status;     /* 0 or a negative error number */
  uint64_t value;     /* hardware execution time in microseconds */
  uint8_t reserved[16];
} QelResponse;

/* ---- Device open ---------------------------------------------------------- */

/* Opens "/dev/qel<index>"; null after printing the reason. */
VORN_EXPORT Qel *CreateQel(int32_t index);
/* Destroys the heap, closes the device and releases the record. The shutdown
   pipe is closed by CancelQelResponse and the response reader. */
VORN_EXPORT void DestroyQel(Qel *qel);

/* ---- Device memory --------------------------------------------------------- */

VORN_EXPORT QelMem *AllocateQelMem(Qel *qel, uint64_t size, uint32_t flags, uint32_t type,
                                   const char *name);
VORN_EXPORT QelMem *ImportQelMemPtr(Qel *qel, void *ptr, uint64_t size, const char *name,
                                    uint32_t flags);
VORN_EXPORT QelMem *ImportQelMemFD(Qel *qel, int fd, uint64_t size, const char *name,
                                   uint32_t flags);
/* A new dma-buf descriptor, or the negated error number. */
VORN_EXPORT int ExportQelMemFD(Qel *qel, QelMem *mem, uint32_t flags);
VORN_EXPORT void FreeQelMem(Qel *qel, QelMem *mem);
/* Host address for the CPU access that flags bits 0-1 ask for. */
VORN_EXPORT void *Map(Qel *qel, QelMem *mem, uint32_t flags);
VORN_EXPORT void Unmap(QelMem *mem);
VORN_EXPORT QelOnChipMemMap *MapToOnChipRam(Qel *qel, QelMem *mem, uint32_t parameter,
                                            uint32_t count, const uint32_t *pages);

VORN_EXPORT uint64_t GetQelMemSize(const QelMem *mem);
VORN_EXPORT uint32_t GetQelMemFlags(const QelMem *mem);
VORN_EXPORT uint32_t GetQelMemType(const QelMem *mem);
VORN_EXPORT const char *GetQelMemName(const QelMem *mem);
VORN_EXPORT uint32_t GetQelMemId(const QelMem *mem);
VORN_EXPORT void *GetHostMemPtr(const QelMem *mem);
VORN_EXPORT void *GetQelMemPtr(const QelMem *mem);

/* ---- Segments, responses and fences --------------------------------------- */

/* table: buffers by model buffer index (entry 0 unused), buffer_count entries
   after entry 0; offsets: extra byte offsets by the same index. */
VORN_EXPORT int DnnSubmitSegment(Qel *qel, uint32_t slot, uint64_t submit_word, QelMem **table,
                                 const uint32_t *offsets, uint32_t buffer_count,
                                 const QelOnChipMemMap *onchip_map,
                                 const struct DNNModelSegment *segment, uint32_t *cmd_id_out);

/* Blocks for a response or a cancel: the response's slot, or -5 (poll or read
   failure), -12 (no memory), -32 (cancelled), -2 (nothing). */
VORN_EXPORT int GetQelResponse(Qel *qel, QelResponse **response_out);
VORN_EXPORT void ReleaseQelResponse(QelResponse *response);
VORN_EXPORT int CancelQelResponse(Qel *qel);

VORN_EXPORT int DnnProcessSegmentStatus(const QelResponse *response,
                                        const struct DNNModelSegment *segment,
                                        uint32_t expected_cmd_id, uint64_t *value_out);
VORN_EXPORT int DnnCancelSegments(Qel *qel, uint32_t slot);

VORN_EXPORT int DnnNotifyBufferReady(Qel *qel, QelMem *mem);
VORN_EXPORT int DnnPrepareBuffer(Qel *qel, QelMem *mem);
VORN_EXPORT int DnnSetupInputBuffer(Qel *qel, QelMem **table, QelMem *mem, uint32_t index,
                                    int sync_fd);
VORN_EXPORT int DnnSetupOutputBuffer(Qel *qel, QelMem **table, QelMem *mem, uint32_t index);

/* New sync-file descriptor, or the negated error number. */
VORN_EXPORT int DnnCreateOutputSync(Qel *qel, uint32_t count, const uint32_t *buffer_ids);
VORN_EXPORT int DnnMergeInputSyncs(Qel *qel, uint32_t count, const int *fds);
/* 0, or the negated error number. */
VORN_EXPORT int DnnReleaseSyncs(Qel *qel, uint32_t count, const uint32_t *buffer_ids);

VORN_EXPORT void DnnSetupInfo(Qel *qel, const struct DNNModelHeader *header);
VORN_EXPORT bool DnnNeedsShadowInput(const Qel *qel, uint32_t offset);
VORN_EXPORT bool DnnNeedsShadowOutput(const Qel *qel, uint32_t offset, uint32_t size);
VORN_EXPORT bool DnnIsSegmentInput(const Qel *qel, QelMem *const *table, uint32_t buffer_count,
                                   const struct DNNModelSegment *segment);

/* 1 ready (or no fence), 5 cancelled, 0 time-out or fence error, -1 poll failure. */
VORN_EXPORT int DnnWaitForInput(Qel *qel, int fence_fd, int timeout_ms, int cancel_fd);

#ifdef __cplusplus
}
#endif

#endif
