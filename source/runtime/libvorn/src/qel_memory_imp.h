#ifndef QEL_MEMORY_IMP_H
#define QEL_MEMORY_IMP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qel_memory.h"
#include "qel_perf_logger.h"
#include "qel_ref.h"
#include "qel_uapi.h"

namespace vorn {

/* The export handle inside a memory object. */
class QelExtMem : public QelExportHandle {
 public:
  int32_t GetBufFD() const override { return fd; }
  uint64_t GetBufSize() const override { return size; }
  std::string GetBufName() const override { return name; }

  int32_t fd = -1;
  uint64_t size = 0;
  std::string name;
};

class QelMemoryImp : public QelMemory, public vorn_utils::QelRef {
 public:
  static constexpr uint32_t kDefaultFlags = CPU_READ | CPU_WRITE | CACHE_MODE_1;

  /* Empty: Allocate or Import gives it a buffer. */
  explicit QelMemoryImp(Qel *device);
  /* A view of another buffer, not owned: the given flags ORed with the
     buffer's; size 0 reaches to the buffer's end. */
  QelMemoryImp(Qel *device, QelMem *mem, uint32_t offset, uint32_t flags, uint32_t size);
  QelMemoryImp(Qel *device, QelMem *mem, uint32_t offset);
  ~QelMemoryImp() override;
  QelMemoryImp(const QelMemoryImp &) = delete;
  QelMemoryImp &operator=(const QelMemoryImp &) = delete;

  void *LockRead() override;
  void *LockWrite() override;
  void Unlock() override;
  void GetProperties(MemProperties *properties) override;
  void GetPerfStatistics(std::vector<std::string> *lines) override;

  bool Allocate(uint64_t size, const char *name, uint32_t flags);
  bool Import(const QelImportHandle *handle, uint32_t flags);
  QelExportHandle *Export(uint32_t flags);

  QelMem *GetHandle() const { return mem_; }
  void SetOwnership() { owned_ = true; }
  void DumpData(const char *label) const;
  /* For internal views whose timings nobody reads: their locks record
     nothing (and so allocate nothing). */
  void SetUntimed() { timed_ = false; }

 private:
  /* The host address for the object's flags, or null (logged). */
  uint8_t *HostAddress();
  void ReleaseBuffer();
  QelPerfLogger *Timings() { return timed_ ? &logger_ : nullptr; }

  Qel *device_;
  QelMem *mem_ = nullptr;
  uint32_t flags_ = kDefaultFlags;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
  bool locked_for_write_ = false;
  bool owned_ = false;
  bool timed_ = true;
  QelPerfLogger logger_;
  QelExtMem ext_;
};

}  // namespace vorn

#endif
