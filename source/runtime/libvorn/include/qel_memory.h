#ifndef QEL_MEMORY_H
#define QEL_MEMORY_H

/* Device memory as applications see it, and the handles through which they
   import memory they hold or receive exported dma-buf descriptors. */

#include <stdint.h>

#include <string>
#include <vector>

namespace vorn {

class QelMemory {
 public:
  /* Exactly one cache bit unless CPU_ONLY; the default is 0x13. */
  enum MemFlags : uint32_t {
    CPU_READ = 0x1,
    CPU_WRITE = 0x2,
    DEVICE_READ = 0x4,
    DEVICE_WRITE = 0x8,
    CACHE_MODE_1 = 0x10,
    CACHE_MODE_2 = 0x20,
    CACHE_MODE_4 = 0x40,
    ALLOC_HEAP_1 = 0x100,
    ALLOC_HEAP_2 = 0x200,
    ALLOC_HEAP_4 = 0x400,
    MAP_ATTR_8 = 0x800,
    CPU_ONLY = 0x1000,
    ON_CHIP = 0x2000,
    SECURE = 0x4000
  };

  struct MemProperties {
    uint32_t size = 0;  /* usable bytes */
    uint32_t flags = 0; /* MemFlags */
  };

  /* A CPU pointer to the first byte, or null (the reason is logged). */
  virtual void *LockRead() = 0;
  virtual void *LockWrite() = 0;
  virtual void Unlock() = 0;
  virtual void GetProperties(MemProperties *properties) = 0;
  virtual ~QelMemory() = default;
  /* Appends one line per lock measurement since the last call. */
  virtual void GetPerfStatistics(std::vector<std::string> *lines) = 0;
};

class QelHandleBase {
 public:
  enum BufType : int32_t { BUF_TYPE_UNKNOWN = -1, BUF_TYPE_DMABUF_FD = 0, BUF_TYPE_USER_PTR = 1 };

  virtual uint64_t GetBufSize() const { return 0; }
  virtual std::string GetBufName() const { return std::string(); }
  virtual ~QelHandleBase() = default;
};

/* Implemented by the application to describe memory it imports. */
class QelImportHandle : public QelHandleBase {
 public:
  virtual BufType GetBufType() const { return BUF_TYPE_UNKNOWN; }
  virtual int32_t GetBufFD() const { return 0; }
  virtual void *GetBufPtr() const { return nullptr; }
};

/* Returned by an export; part of its memory object. */
class QelExportHandle : public QelHandleBase {
 public:
  virtual int32_t GetBufFD() const = 0;
};

}  // namespace vorn

#endif
