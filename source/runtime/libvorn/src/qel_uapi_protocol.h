/*
 * Fixes the numbers and record layouts that user space and the kernel driver exchange, and makes
 * the build fail if one of them shifts. The heap table supplies the heap ids that allocation and
 * import requests name; those two return a buf_id, which the mapping, export, status, sync and
 * free requests and the submit command then refer to. Commands and responses are separate records
 * that carry a cmd_id made of a slot and a sequence number. Request numbers contain the size of
 * their record, so changing a record means changing its number and the checks at the end too.
 */
#ifndef QEL_UAPI_PROTOCOL_H
#define QEL_UAPI_PROTOCOL_H

/* The kernel driver's wire protocol: request numbers, request records,
   commands written to the device and responses read from it. Shared by the
   device access layer and the emulated device, so both agree byte for byte.
   All records are little-endian; every size, offset and number is pinned
   below. */

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C and C++ spell the compile-time check differently, and the header serves both. The macro is
   removed again at the end. */
#define QEL_PROTO_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QEL_PROTO_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Device node of core n. */
#define QEL_DEVICE_PATH_FORMAT "/dev/qel%d"

/* Used by the checks at the end to rebuild each request number; the numbers themselves are written
   out as literals. */
#define QEL_IOCTL_TYPE 'q' /* 0x71 */

/* ---- Core properties (QEL_IOCTL_GET_PROPS) ---------------------------- */

#define QEL_PROPS_SIZE 40
/* Byte of the properties that is 0 for a dummy device (no accelerator). */
#define QEL_PROPS_PRESENT_BYTE 33

/* Kept as raw bytes, read by index such as QEL_PROPS_PRESENT_BYTE, so no padding or byte order
   question arises for the record as a whole. */
struct qel_core_props {
  uint8_t raw[QEL_PROPS_SIZE];
};

/* ---- Memory heaps (QEL_IOCTL_GET_HEAPS) ------------------------------- */

#define QEL_MAX_HEAPS 16

/* Zero marks an unused slot, so a table cleared before the request reads as empty. */
#define QEL_HEAP_TYPE_UNUSED 0
#define QEL_HEAP_TYPE_UNIFIED 1
#define QEL_HEAP_TYPE_CARVEOUT 2
#define QEL_HEAP_TYPE_ION 3
#define QEL_HEAP_TYPE_DMABUF 4
#define QEL_HEAP_TYPE_COHERENT 5
#define QEL_HEAP_TYPE_ANONYMOUS 6
#define QEL_HEAP_TYPE_OCM 7

/* Heap attribute bits the library looks at. */
#define QEL_HEAP_ATTR_ALLOC 0x1u  /* allocations */
#define QEL_HEAP_ATTR_IMPORT 0x2u /* imports (dma-buf for ion/dmabuf, pointers for anonymous) */
/* Attributes are separate bits and can be combined, while a heap has a single type. */
#define QEL_HEAP_ATTR_ONCHIP 0x8u /* on-chip memory (ocm) */

/* Three 32-bit words without padding, 12 bytes per heap. */
struct qel_heap_info {
  uint32_t id;
  uint32_t type;
  uint32_t attributes;
};

/* There is no count field: a reader goes through the 16 slots and skips those of type
   QEL_HEAP_TYPE_UNUSED. 16 * 12 gives the 192 bytes (0xC0) found in QEL_IOCTL_GET_HEAPS. */
struct qel_heaps {
  struct qel_heap_info heaps[QEL_MAX_HEAPS];
};

/* ---- Buffers ---------------------------------------------------------- */

#define QEL_BUF_NAME_LEN 8 /* not necessarily NUL-terminated */

/* Allocation attribute word: cache code plus these bits. */
#define QEL_CACHE_CODE_1 1u
/* The cache codes occupy the low three bits, and the attributes start at 0x10, so they combine
   without clashing: code 2, secure and on-chip give 0x32. */
#define QEL_CACHE_CODE_2 2u
#define QEL_CACHE_CODE_4 4u
#define QEL_ATTR_SECURE 0x10u
#define QEL_ATTR_ONCHIP 0x20u /* allocation only */

/* Device access word of QEL_IOCTL_MAP. */
#define QEL_ACCESS_DEVICE_READ 1u
#define QEL_ACCESS_DEVICE_WRITE 2u
/* DeviceAccessWord sends either this bit or QEL_ACCESS_ATTR_8, not both. */
#define QEL_ACCESS_HEAP 4u
#define QEL_ACCESS_ATTR_8 8u

/* Goes both ways: the driver overwrites size and fills buf_id, so callers must read both after the
   call. The fields add up to 28 bytes, and reserved fills the record to 32, a multiple of the
   8-byte alignment of size. Without it the padding would depend on the compiler's target. */
struct qel_alloc_req {
  uint64_t size;       /* in: wanted; out: allocated */
  uint32_t heap_id;
  uint32_t attributes;
  char name[QEL_BUF_NAME_LEN];
  /* The handle for later requests on this buffer. FreeQelMem takes 0 to mean that there is no
     buffer. */
  uint32_t buf_id;     /* out */
  uint32_t reserved;
};

/* The record has no field telling an address from a descriptor; the caller expresses the choice
   through heap_id, using a different heap for each kind. */
struct qel_import_req {
  uint64_t size;
  uint64_t addr_or_fd; /* CPU address, or the dma-buf descriptor sign-extended */
  uint32_t heap_id;
  uint32_t attributes;
  char name[QEL_BUF_NAME_LEN];
  uint32_t buf_id;     /* out */
  uint32_t reserved;
};

/* reserved0 keeps size on an 8-byte boundary at offset 8, and reserved2 fills the record to 32
   bytes. */
struct qel_export_req {
  uint32_t buf_id;
  uint32_t reserved0;
  uint64_t size;
  uint32_t cache_attr;
  uint32_t reserved1;
  /* Signed, so that a caller can preset it to -1, a value no valid descriptor has. */
  int32_t fd;          /* out */
  uint32_t reserved2;
};

struct qel_free_req {
  uint32_t buf_id;
};

/* A longer page list has to be split over several requests, as MapToOnChipRam does. */
#define QEL_ONCHIP_MAX_PAGES 128

/* The page array has a fixed length, so the record is 536 bytes even for one page: 20 bytes of
   header, 512 of pages and 4 for map_id. */
struct qel_map_onchip_req {
  uint64_t vaddr;      /* device address plus the address offset */
  uint32_t buf_id;
  uint32_t param;
  uint32_t page_count; /* 1..QEL_ONCHIP_MAX_PAGES */
  uint32_t pages[QEL_ONCHIP_MAX_PAGES];
  /* Comes back from the driver although the request is numbered as _IOW. Callers should clear it
     first, so that 0 afterwards means no mapping was given. */
  uint32_t map_id;     /* written back by the driver */
};

/* The address here includes the device's address offset, unlike the one kept in QelMem. */
struct qel_map_req {
  uint64_t vaddr;      /* device address plus the address offset */
  uint32_t buf_id;
  uint32_t access;
};

/* Names the buffer alone; no address is needed to remove its device mapping. */
struct qel_unmap_req {
  uint32_t buf_id;
  uint32_t reserved;
};

#define QEL_BUF_STATUS_EMPTY 0u  /* to be written by its producer */
#define QEL_BUF_STATUS_FILLED 1u /* filled */

/* sync_fd is signed because -1 stands for no fence; 0 would be read as a descriptor. */
struct qel_buf_status_req {
  uint32_t buf_id;
  uint32_t status;
  int32_t sync_fd;     /* -1 for none */
  uint32_t reserved;
};

#define QEL_SYNC_CREATE_OUTPUT 0u
#define QEL_SYNC_MERGE_INPUTS 1u
#define QEL_SYNC_RELEASE 2u
/* Part of the record layout, not just a limit: another value changes the size of qel_sync_req and
   with it QEL_IOCTL_SYNC. */
#define QEL_SYNC_MAX_ENTRIES 16

/* One record serves three operations. For CREATE_OUTPUT and RELEASE the entries are buffer ids,
   for MERGE_INPUTS they are sync-file descriptors. fd carries a result for the first two
   operations in the list above and has no meaning for a release. */
struct qel_sync_req {
  uint32_t op;
  uint32_t count;      /* at most QEL_SYNC_MAX_ENTRIES */
  uint32_t entries[QEL_SYNC_MAX_ENTRIES]; /* buffer ids or descriptors */
  int32_t fd;          /* out */
  uint32_t reserved;
};

/* Mask of QEL_IOCTL_CANCEL that selects every command of one slot. */
#define QEL_CANCEL_SLOT_MASK 0xFFFF0000u

/* Bits that are clear in mask do not take part in the comparison. With QEL_CANCEL_SLOT_MASK, a
   cmd_id of 0x00030000 selects the commands of slot 3 whatever their sequence number. */
struct qel_cancel_req {
  uint32_t cmd_id;
  uint32_t mask;
};

/* ---- Request numbers (Linux _IOC encoding, type 'q') ------------------ */

#define QEL_IOCTL_GET_PROPS 0x80287100u
/* number 1 is not used */
#define QEL_IOCTL_GET_HEAPS 0x80C07102u
/* How to read a number: the top two bits give the direction, the next 14 the record size, then one
   byte for the type and one for the request. 0xC0207103 is read and write, 0x20 = 32 bytes, type
   0x71, request 3. */
#define QEL_IOCTL_ALLOC 0xC0207103u
#define QEL_IOCTL_IMPORT 0xC0287104u
#define QEL_IOCTL_EXPORT 0xC0207105u
#define QEL_IOCTL_FREE 0x40047106u
/* The size reaches into the top byte here: 0x4218 is the write direction plus 0x218 = 536 bytes. */
#define QEL_IOCTL_MAP_ONCHIP 0x42187107u
#define QEL_IOCTL_MAP 0x40107108u
#define QEL_IOCTL_UNMAP 0x40087109u
#define QEL_IOCTL_BUF_STATUS 0x4010710Au
#define QEL_IOCTL_SYNC 0xC050710Bu
#define QEL_IOCTL_CANCEL 0x4008710Cu

/* ---- Commands written to the device ----------------------------------- */

#define QEL_CMD_SUBMIT 0x00010101u
/* The type word is the second field of both commands, at offset 4, so a reader can tell them apart
   before knowing the rest. */
#define QEL_CMD_REGCAP_COMMENT 0x00000102u

/* Bounds the four per-position arrays of the submit command together. */
#define QEL_SUBMIT_MAX_POSITIONS 16
#define QEL_SUBMIT_SIZE 248

/* Command ids: slot in the high half, command sequence in the low half. */
#define QEL_CMD_SLOT_SHIFT 16
/* Command id 0x0002000A stands for slot 2 and sequence number 10. */
#define QEL_CMD_SEQ_MASK 0xFFFFu

/* The four arrays run in parallel: entry i of buf_ids, offsets, sizes and slots describes the same
   position. The command has one fixed size of 248 bytes, however few positions are used. */
struct qel_cmd_submit {
  uint32_t cmd_id;
  uint32_t cmd_type;         /* QEL_CMD_SUBMIT */
  uint16_t reserved;
  uint8_t mapping_count;     /* register-map entries including slot 0 */
  /* Three input positions are stored as 4, so a count of none is stored as 1. */
  uint8_t input_count_plus1; /* input positions + 1 */
  uint32_t cmd_buf_id;       /* command-stream buffer */
  uint32_t buf_ids[QEL_SUBMIT_MAX_POSITIONS];
  uint32_t offsets[QEL_SUBMIT_MAX_POSITIONS];
  uint32_t sizes[QEL_SUBMIT_MAX_POSITIONS];
  uint8_t slots[QEL_SUBMIT_MAX_POSITIONS]; /* register slot per position */
  uint32_t onchip_map_id;
  uint32_t segment_word;
  /* Offset 232 is a multiple of 8, so the two 64-bit words follow the 32-bit ones without hidden
     padding. */
  uint64_t submit_word;
  uint64_t workarounds;
};

/* Two 32-bit and two 16-bit fields come before the text: 4 + 4 + 2 + 2 = 12. */
#define QEL_COMMENT_HEADER_SIZE 12
#define QEL_COMMENT_MAX_TEXT 118
/* A cut text is followed by two zero bytes. */
#define QEL_COMMENT_MAX_SIZE (QEL_COMMENT_HEADER_SIZE + QEL_COMMENT_MAX_TEXT + 2)

/* Unlike the submit command this one varies in length: the number of bytes written ends with the
   text, so the reader takes the text length from it. The struct is the longest case, 12 + 118 + 2
   = 132 bytes. */
struct qel_cmd_comment {
  uint32_t cmd_id;   /* low half from the command sequence, high half 0 */
  uint32_t cmd_type; /* QEL_CMD_REGCAP_COMMENT */
  uint16_t reserved0;
  uint16_t reserved1;
  char text[QEL_COMMENT_MAX_TEXT + 2]; /* not terminated unless cut */
};

/* ---- Responses read from the device ----------------------------------- */

#define QEL_RESPONSE_SIZE 32

/* Each response has the same 32 bytes. cmd_id says which command it belongs to, and a low half of
   0 marks a cancelled one. */
struct qel_response_msg {
  uint32_t cmd_id;
  int32_t status;   /* 0 or a negative error number */
  uint64_t value;   /* hardware execution time in microseconds */
  uint8_t reserved[16];
};

/* ---- Host mapping ------------------------------------------------------ */

/* mmap offset of a buffer on the device descriptor: CPU page size times id. */
static inline uint64_t qel_mmap_offset(uint64_t cpu_page_size, uint32_t buf_id) {
  /* The result is a multiple of the page size, as mmap demands of an offset. Buffer 3 with
     4096-byte pages is at 12288. Both sides must use the same page size, or the offset names
     another buffer. */
  return cpu_page_size * (uint64_t)buf_id;
}

/* ---- Layout checks ----------------------------------------------------- */

QEL_PROTO_ASSERT(sizeof(struct qel_core_props) == 40, "props size");

/* Size and offsets are checked together, because swapping two fields of equal width would leave
   the size unchanged. */
QEL_PROTO_ASSERT(sizeof(struct qel_heap_info) == 12, "heap record size");
QEL_PROTO_ASSERT(offsetof(struct qel_heap_info, id) == 0, "heap id");
QEL_PROTO_ASSERT(offsetof(struct qel_heap_info, type) == 4, "heap type");
QEL_PROTO_ASSERT(offsetof(struct qel_heap_info, attributes) == 8, "heap attributes");
QEL_PROTO_ASSERT(sizeof(struct qel_heaps) == 192, "heaps size");

/* Any edit to a record has to be matched by its block here, the reserved fields included. */
QEL_PROTO_ASSERT(sizeof(struct qel_alloc_req) == 32, "alloc size");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, size) == 0, "alloc size field");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, heap_id) == 8, "alloc heap");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, attributes) == 12, "alloc attributes");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, name) == 16, "alloc name");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, buf_id) == 24, "alloc id");
QEL_PROTO_ASSERT(offsetof(struct qel_alloc_req, reserved) == 28, "alloc reserved");

QEL_PROTO_ASSERT(sizeof(struct qel_import_req) == 40, "import size");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, size) == 0, "import size field");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, addr_or_fd) == 8, "import address");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, heap_id) == 16, "import heap");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, attributes) == 20, "import attributes");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, name) == 24, "import name");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, buf_id) == 32, "import id");
QEL_PROTO_ASSERT(offsetof(struct qel_import_req, reserved) == 36, "import reserved");

QEL_PROTO_ASSERT(sizeof(struct qel_export_req) == 32, "export size");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, buf_id) == 0, "export id");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, reserved0) == 4, "export reserved0");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, size) == 8, "export size field");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, cache_attr) == 16, "export cache");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, reserved1) == 20, "export reserved1");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, fd) == 24, "export fd");
QEL_PROTO_ASSERT(offsetof(struct qel_export_req, reserved2) == 28, "export reserved2");

QEL_PROTO_ASSERT(sizeof(struct qel_free_req) == 4, "free size");
QEL_PROTO_ASSERT(offsetof(struct qel_free_req, buf_id) == 0, "free id");

QEL_PROTO_ASSERT(sizeof(struct qel_map_onchip_req) == 536, "map onchip size");
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, vaddr) == 0, "onchip vaddr");
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, buf_id) == 8, "onchip id");
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, param) == 12, "onchip param");
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, page_count) == 16, "onchip count");
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, pages) == 20, "onchip pages");
/* 20 bytes of header plus 128 * 4 bytes of pages put map_id at 532. */
QEL_PROTO_ASSERT(offsetof(struct qel_map_onchip_req, map_id) == 532, "onchip map id");

QEL_PROTO_ASSERT(sizeof(struct qel_map_req) == 16, "map size");
QEL_PROTO_ASSERT(offsetof(struct qel_map_req, vaddr) == 0, "map vaddr");
QEL_PROTO_ASSERT(offsetof(struct qel_map_req, buf_id) == 8, "map id");
QEL_PROTO_ASSERT(offsetof(struct qel_map_req, access) == 12, "map access");

QEL_PROTO_ASSERT(sizeof(struct qel_unmap_req) == 8, "unmap size");
QEL_PROTO_ASSERT(offsetof(struct qel_unmap_req, buf_id) == 0, "unmap id");
QEL_PROTO_ASSERT(offsetof(struct qel_unmap_req, reserved) == 4, "unmap reserved");

QEL_PROTO_ASSERT(sizeof(struct qel_buf_status_req) == 16, "buf status size");
QEL_PROTO_ASSERT(offsetof(struct qel_buf_status_req, buf_id) == 0, "status id");
QEL_PROTO_ASSERT(offsetof(struct qel_buf_status_req, status) == 4, "status word");
QEL_PROTO_ASSERT(offsetof(struct qel_buf_status_req, sync_fd) == 8, "status fd");
QEL_PROTO_ASSERT(offsetof(struct qel_buf_status_req, reserved) == 12, "status reserved");

QEL_PROTO_ASSERT(sizeof(struct qel_sync_req) == 80, "sync size");
QEL_PROTO_ASSERT(offsetof(struct qel_sync_req, op) == 0, "sync op");
QEL_PROTO_ASSERT(offsetof(struct qel_sync_req, count) == 4, "sync count");
QEL_PROTO_ASSERT(offsetof(struct qel_sync_req, entries) == 8, "sync entries");
/* 8 bytes of header plus 16 * 4 bytes of entries put fd at 72. */
QEL_PROTO_ASSERT(offsetof(struct qel_sync_req, fd) == 72, "sync fd");
QEL_PROTO_ASSERT(offsetof(struct qel_sync_req, reserved) == 76, "sync reserved");

QEL_PROTO_ASSERT(sizeof(struct qel_cancel_req) == 8, "cancel size");
QEL_PROTO_ASSERT(offsetof(struct qel_cancel_req, cmd_id) == 0, "cancel id");
QEL_PROTO_ASSERT(offsetof(struct qel_cancel_req, mask) == 4, "cancel mask");

/* Each literal is compared with the number that the kernel's macros build from direction, type,
   request and record size. A changed record therefore stops the build instead of sending a request
   the driver does not know. */
QEL_PROTO_ASSERT(QEL_IOCTL_GET_PROPS == _IOR(QEL_IOCTL_TYPE, 0, struct qel_core_props), "GET_PROPS");
QEL_PROTO_ASSERT(QEL_IOCTL_GET_HEAPS == _IOR(QEL_IOCTL_TYPE, 2, struct qel_heaps), "GET_HEAPS");
QEL_PROTO_ASSERT(QEL_IOCTL_ALLOC == _IOWR(QEL_IOCTL_TYPE, 3, struct qel_alloc_req), "ALLOC");
QEL_PROTO_ASSERT(QEL_IOCTL_IMPORT == _IOWR(QEL_IOCTL_TYPE, 4, struct qel_import_req), "IMPORT");
QEL_PROTO_ASSERT(QEL_IOCTL_EXPORT == _IOWR(QEL_IOCTL_TYPE, 5, struct qel_export_req), "EXPORT");
QEL_PROTO_ASSERT(QEL_IOCTL_FREE == _IOW(QEL_IOCTL_TYPE, 6, struct qel_free_req), "FREE");
/* _IOW describes the direction from user space to the driver; map_id is the one field that travels
   back. */
QEL_PROTO_ASSERT(QEL_IOCTL_MAP_ONCHIP == _IOW(QEL_IOCTL_TYPE, 7, struct qel_map_onchip_req),
                 "MAP_ONCHIP");
QEL_PROTO_ASSERT(QEL_IOCTL_MAP == _IOW(QEL_IOCTL_TYPE, 8, struct qel_map_req), "MAP");
QEL_PROTO_ASSERT(QEL_IOCTL_UNMAP == _IOW(QEL_IOCTL_TYPE, 9, struct qel_unmap_req), "UNMAP");
QEL_PROTO_ASSERT(QEL_IOCTL_BUF_STATUS == _IOW(QEL_IOCTL_TYPE, 10, struct qel_buf_status_req),
                 "BUF_STATUS");
QEL_PROTO_ASSERT(QEL_IOCTL_SYNC == _IOWR(QEL_IOCTL_TYPE, 11, struct qel_sync_req), "SYNC");
QEL_PROTO_ASSERT(QEL_IOCTL_CANCEL == _IOW(QEL_IOCTL_TYPE, 12, struct qel_cancel_req), "CANCEL");

/* The submit command has no request number that would reveal a changed size, so these checks alone
   guard its layout. */
QEL_PROTO_ASSERT(sizeof(struct qel_cmd_submit) == QEL_SUBMIT_SIZE, "submit size");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, cmd_id) == 0, "submit id");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, cmd_type) == 4, "submit type");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, reserved) == 8, "submit reserved");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, mapping_count) == 10, "submit mappings");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, input_count_plus1) == 11, "submit inputs");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, cmd_buf_id) == 12, "submit cmd buffer");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, buf_ids) == 16, "submit ids");
/* Each 16-entry array of 32-bit words takes 64 bytes, which gives the steps 16, 80, 144 and 208;
   the byte-wide slots then take 16 up to 224. */
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, offsets) == 80, "submit offsets");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, sizes) == 144, "submit sizes");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, slots) == 208, "submit slots");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, onchip_map_id) == 224, "submit map id");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, segment_word) == 228, "submit segment word");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, submit_word) == 232, "submit word");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_submit, workarounds) == 240, "submit workarounds");

/* Ties the struct to the size computed from header, text and the two closing zero bytes, so
   changing one without the other does not build. */
QEL_PROTO_ASSERT(sizeof(struct qel_cmd_comment) == QEL_COMMENT_MAX_SIZE, "comment size");
QEL_PROTO_ASSERT(QEL_COMMENT_MAX_SIZE == 132, "comment max size");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_comment, cmd_id) == 0, "comment id");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_comment, cmd_type) == 4, "comment type");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_comment, reserved0) == 8, "comment reserved0");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_comment, reserved1) == 10, "comment reserved1");
QEL_PROTO_ASSERT(offsetof(struct qel_cmd_comment, text) == QEL_COMMENT_HEADER_SIZE, "comment text");

/* value falls on offset 8, its natural alignment, so no padding is inserted and the reserved bytes
   fill the second half. */
QEL_PROTO_ASSERT(sizeof(struct qel_response_msg) == QEL_RESPONSE_SIZE, "response size");
QEL_PROTO_ASSERT(offsetof(struct qel_response_msg, cmd_id) == 0, "response id");
QEL_PROTO_ASSERT(offsetof(struct qel_response_msg, status) == 4, "response status");
QEL_PROTO_ASSERT(offsetof(struct qel_response_msg, value) == 8, "response value");
QEL_PROTO_ASSERT(offsetof(struct qel_response_msg, reserved) == 16, "response reserved");

#undef QEL_PROTO_ASSERT

#endif
