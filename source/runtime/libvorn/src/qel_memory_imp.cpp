/*
 * Wraps one block of device or host memory, either borrowed from elsewhere or owned through
 * Allocate or Import. Locking resolves the block to a host address, checks the access flags and
 * returns that address plus the object's offset. Mappings are kept across Unlock and undone only
 * when an owned block is released. Lock and unlock calls are timed into a bounded logger, which
 * the statistics call empties. Replacing or destroying the memory goes through ReleaseBuffer, so
 * pointers from earlier locks must not be used afterwards.
 */
#include "qel_memory_imp.h"

#include "qel_log.h"

namespace vorn {

namespace {

// Most objects see a few locks between statistics reads, or are never read
// at all (views, the network's own buffers): start small, and keep what the
// unread ones collect bounded.
constexpr size_t kLoggerReserve = 16;
constexpr size_t kLoggerLimit = 1024;
constexpr uint32_t kCacheBits = QelMemory::CACHE_MODE_1 | QelMemory::CACHE_MODE_2 |
                                QelMemory::CACHE_MODE_4;

// True for exactly one cache mode. c & (c - 1) clears the lowest set bit, so 0100 gives 0, while
// 0110 leaves 0100 and is refused.
bool one_cache_bit(uint32_t flags) {
  const uint32_t c = flags & kCacheBits;
  return c != 0 && (c & (c - 1)) == 0;
}

}  // namespace

// The other constructors delegate here, so the logger limit applies to them too.
QelMemoryImp::QelMemoryImp(Qel *device) : device_(device), logger_(kLoggerReserve) {
  logger_.SetLimit(kLoggerLimit);
}

// Borrows mem without marking it as owned, so it has to outlive this object. The flags are the
// union of the caller's and the memory's own.
QelMemoryImp::QelMemoryImp(Qel *device, QelMem *mem, uint32_t offset, uint32_t flags,
                           uint32_t size)
    : QelMemoryImp(device) {
  mem_ = mem;
  offset_ = offset;
  size_ = size;
  flags_ = flags | (mem ? GetQelMemFlags(mem) : 0);
}

QelMemoryImp::QelMemoryImp(Qel *device, QelMem *mem, uint32_t offset) : QelMemoryImp(device) {
  mem_ = mem;
  offset_ = offset;
  flags_ = mem ? GetQelMemFlags(mem) : 0;
}

QelMemoryImp::~QelMemoryImp() { ReleaseBuffer(); }

// Owned memory is unmapped before it is freed; borrowed memory is only forgotten. Clearing both
// fields makes a repeated call do nothing.
void QelMemoryImp::ReleaseBuffer() {
  if (mem_ && owned_) {
    Unmap(mem_);
    FreeQelMem(device_, mem_);
  }
  mem_ = nullptr;
  owned_ = false;
}

// Returns the start of the block, not the offset position; the lock methods add offset_
// themselves. They also check mem_ first, since it is used here without a test.
uint8_t *QelMemoryImp::HostAddress() {
  if (uint64_t{offset_} > GetQelMemSize(mem_)) {
    QEL_LOG_ERROR("Error: offset is greater than mem size.");
    return nullptr;
  }
  // Host-only memory already has a host pointer; other memory has to be mapped.
  if (flags_ & CPU_ONLY) {
    void *p = GetHostMemPtr(mem_);
    if (!p) QEL_LOG_ERROR("Error: Getting host memory failed or memory not allocated.");
    return static_cast<uint8_t *>(p);
  }
  void *p = Map(device_, mem_, flags_);
  if (!p) QEL_LOG_ERROR("Error: Mapping memory failed.");
  return static_cast<uint8_t *>(p);
}

void *QelMemoryImp::LockRead() {
  if (!mem_) {
    QEL_LOG_ERROR("Error: Memory not allocated.");
    return nullptr;
  }
  if (locked_for_write_) {
    QEL_LOG_ERROR("Error: Memory already locked for writing.");
    return nullptr;
  }
  QelScopedMeasure m(Timings(), "LockRead()", -1);
  uint8_t *host = HostAddress();
  // Ended on failure too, so no record is left open with a negative time.
  m.End();
  if (!host) return nullptr;
  // Asks the memory itself rather than flags_, which may also hold bits added by the constructor's
  // caller.
  if (!(GetQelMemFlags(mem_) & CPU_READ)) {
    QEL_LOG_ERROR("Error: Attempting to read non-readable buffer.");
    return nullptr;
  }
  return host + offset_;
}

void *QelMemoryImp::LockWrite() {
  if (!mem_) {
    QEL_LOG_ERROR("Error: Memory not allocated.");
    return nullptr;
  }
  QelScopedMeasure m(Timings(), "LockWrite()", -1);
  uint8_t *host = HostAddress();
  m.End();
  if (!host) return nullptr;
  if (!(GetQelMemFlags(mem_) & CPU_WRITE)) {
    QEL_LOG_ERROR("Error: Attempting to write non-writeable buffer.");
    return nullptr;
  }
  // Set only once all checks have passed, so a failed call does not block later reads. Until
  // Unlock, LockRead refuses.
  locked_for_write_ = true;
  return host + offset_;
}

// Ends the write state but leaves the mapping in place.
void QelMemoryImp::Unlock() {
  QelScopedMeasure m(Timings(), "UnLock()", -1);
  locked_for_write_ = false;
}

// A size of 0 is reported when there is no memory, when the offset lies at or past its end, or
// when the size does not fit 32 bits. With 4096 bytes and offset 1024, size_ 0 gives 3072, 512
// gives 512, and 8000 is cut to 3072.
void QelMemoryImp::GetProperties(MemProperties *properties) {
  if (!properties) return;
  properties->flags = flags_;
  properties->size = 0;
  if (!mem_) return;
  const uint64_t total = GetQelMemSize(mem_);
  // Must come before the subtraction, which would wrap for an offset past the end.
  if (uint64_t{offset_} >= total) return;
  uint64_t usable = total - offset_;
  if (size_ != 0 && size_ < usable) usable = size_;
  if (usable > UINT32_MAX) {
    QEL_LOG_ERROR("Error: memory size %llu does not fit the properties.",
                  static_cast<unsigned long long>(usable));
    return;
  }
  properties->size = static_cast<uint32_t>(usable);
}

// Reading empties the logger, so a record is reported once. Lines are appended to what the vector
// already holds.
void QelMemoryImp::GetPerfStatistics(std::vector<std::string> *lines) {
  if (!lines) return;
  std::vector<QelPerfLogger::MeasurementData> records;
  logger_.GetMeasurements(&records);
  logger_.Reset();
  for (const auto &r : records) lines->push_back(QelStatisticsLine(r, QelStatsStyle::FIXED_INDENTED));
}

// Flags are checked before the old buffer is released, so a refused call keeps it. A failed
// allocation comes after the release and leaves the object without memory.
bool QelMemoryImp::Allocate(uint64_t size, const char *name, uint32_t flags) {
  if (!(flags & CPU_ONLY) && !one_cache_bit(flags)) {
    QEL_LOG_ERROR("Error: Wrong cache flags provided.");
    return false;
  }
  ReleaseBuffer();
  mem_ = AllocateQelMem(device_, size, flags, 0, name);
  flags_ = flags;
  owned_ = mem_ != nullptr;
  return mem_ != nullptr;
}

bool QelMemoryImp::Import(const QelImportHandle *handle, uint32_t flags) {
  if (flags & CPU_ONLY) {
    QEL_LOG_ERROR("Error: Can't import cpu only accessible memory.");
    return false;
  }
  if (!one_cache_bit(flags)) {
    QEL_LOG_ERROR("Error: Wrong cache flags provided.");
    return false;
  }
  if (!handle) {
    QEL_LOG_ERROR("Error: No import handle provided.");
    return false;
  }
  QelMem *mem = nullptr;
  const std::string name = handle->GetBufName();
  switch (handle->GetBufType()) {
    case QelHandleBase::BUF_TYPE_DMABUF_FD:
      // Released inside the known cases, not before the switch, so an unknown type leaves the
      // current memory in place. A failed import does not.
      ReleaseBuffer();
      mem = ImportQelMemFD(device_, handle->GetBufFD(), handle->GetBufSize(), name.c_str(), flags);
      break;
    case QelHandleBase::BUF_TYPE_USER_PTR:
      ReleaseBuffer();
      mem = ImportQelMemPtr(device_, handle->GetBufPtr(), handle->GetBufSize(), name.c_str(),
                            flags);
      break;
    default:
      QEL_LOG_ERROR("Error: Can't import unknown buffer type.");
      return false;
  }
  mem_ = mem;
  owned_ = mem != nullptr;
  flags_ = flags;
  return mem != nullptr;
}

// The result points to a member of this object: the next successful Export overwrites it, it ends
// with the object, and the caller must not delete it.
QelExportHandle *QelMemoryImp::Export(uint32_t flags) {
  if (!mem_) {
    QEL_LOG_ERROR("Error: Memory not allocated.");
    return nullptr;
  }
  if (flags_ & CPU_ONLY) {
    QEL_LOG_ERROR("Error: Can't export cpu only accessible memory.");
    return nullptr;
  }
  const int fd = ExportQelMemFD(device_, mem_, flags);
  if (fd < 0) {
    QEL_LOG_ERROR("Error: Can't export the memory.");
    return nullptr;
  }
  ext_.fd = fd;
  // The exported size covers the whole block, without regard to offset_ or size_.
  ext_.size = GetQelMemSize(mem_);
  ext_.name = GetQelMemName(mem_);
  return &ext_;
}

// Does nothing and writes no output.
void QelMemoryImp::DumpData(const char *) const {}

}  // namespace vorn
