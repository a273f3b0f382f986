#ifndef QEL_SW_TENSOR_H
#define QEL_SW_TENSOR_H

/* One tensor of a software segment as the CPU operations see it: a
   description plus the place of its data in a network buffer. A lock hands
   out either the stored bytes (raw) or dense 32-bit host floats, converted
   through an auxiliary buffer when the stored layout is not already that;
   unlocking an output packs the floats back. Owned by one executor and used
   by one worker thread at a time, so it takes no locks; only the memory use
   is read from other threads (network statistics). */

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error_imp.h"
#include "qel_memory_imp.h"
#include "qel_perf_logger.h"
#include "qel_uapi.h"

namespace vorn {

class QelFormatConverterImp;

class QelSwTensor {
 public:
  enum LockState : uint32_t { UNLOCKED = 0, LOCKED_INPUT = 1, LOCKED_OUTPUT = 2 };

  QelSwTensor();
  ~QelSwTensor();
  QelSwTensor(const QelSwTensor &) = delete;
  QelSwTensor &operator=(const QelSwTensor &) = delete;

  /* Takes the description and, when given, a fixed view of the tensor's
     network buffer; without a view the data is found at each lock in the
     execution's buffer table, at offset plus the table entry's offset.
     False (recorded) for a description the tensor cannot address. */
  bool Init(std::unique_ptr<QelDnnBufAttrs> attrs, std::unique_ptr<QelMemoryImp> memory,
            unsigned offset);

  /* buffers and offsets are the execution's table (one entry per network
     buffer index) and its extra byte offsets; a lock and its unlock get the
     same ones. */
  bool LockAsInput(Qel *device, const std::vector<QelMem *> &buffers,
                   const std::vector<unsigned> &offsets, signed char **data, unsigned *size,
                   bool raw);
  bool LockAsOutput(Qel *device, const std::vector<QelMem *> &buffers,
                    const std::vector<unsigned> &offsets, signed char **data, unsigned *size,
                    bool raw);
  bool Unlock(Qel *device, const std::vector<QelMem *> &buffers,
              const std::vector<unsigned> &offsets);

  bool UnpackToAuxBuffer(Qel *device, const std::vector<QelMem *> &buffers,
                         const std::vector<unsigned> &offsets);
  bool PackFromAuxBuffer(Qel *device, const std::vector<QelMem *> &buffers,
                         const std::vector<unsigned> &offsets);

  /* The auxiliary float buffer, allocated (zeroed) on first use; null when
     it cannot be allocated. */
  signed char *GetAuxBuffer();

  const QelDnnBufAttrs *GetAttrs() const { return attrs.get(); }
  const QelError *GetLastError() const { return &error; }
  void SetLogger(QelPerfLogger *log) { logger = log; }
  /* Bytes of the auxiliary buffer once it exists, else 0; safe to read from
     any thread. */
  uint32_t GetMemUsage() const { return mem_usage.load(std::memory_order_relaxed); }

  bool ConversionNeeded() const { return conversion_needed; }
  uint32_t GetLockState() const { return lock_state; }

 private:
  /* The network buffer of one lock: the fixed view, or a temporary view over
     the execution's table entry that lives as long as this object. */
  class Place;

  /* False (recorded, naming function) when the execution's table has no
     entry for the tensor. */
  bool Resolve(Place &place, Qel *device, const std::vector<QelMem *> &buffers,
               const std::vector<unsigned> &offsets, uint32_t access, const char *function);
  void CannotLock(const char *function, int32_t line);
  /* Resolves and locks the network buffer itself, measured under the lock
     label of its direction; null (recorded, naming function) when it cannot. */
  signed char *LockPlace(Place &place, Qel *device, const std::vector<QelMem *> &buffers,
                         const std::vector<unsigned> &offsets, bool for_write,
                         const char *function);
  /* Makes the converter on first use: Init makes one only for stored
     layouts that need converting, but unpack and pack may be called on any. */
  void EnsureConverter();
  /* Both public locks: an input converts (or dumps) what is stored now, an
     output only at unlock. */
  bool Lock(Qel *device, const std::vector<QelMem *> &buffers, const std::vector<unsigned> &offsets,
            signed char **data, unsigned *size, bool want_raw, bool as_output);

  bool conversion_needed = true;
  uint32_t unpacked_size = 0;
  uint32_t lock_state = UNLOCKED;
  std::unique_ptr<QelDnnBufAttrs> attrs;
  std::unique_ptr<QelMemoryImp> memory;
  uint32_t memory_size = 0;
  std::unique_ptr<signed char[]> aux;
  uint32_t aux_size = 0;
  /* Bytes of aux as allocated; aux_size may change with a later Init. */
  uint32_t aux_allocated = 0;
  std::unique_ptr<QelFormatConverterImp> converter;
  QelPerfLogger *logger = nullptr;
  uint32_t offset = 0;
  bool raw = false;
  QelErrorImp error;
  std::atomic<uint32_t> mem_usage{0};
};

}  // namespace vorn

#endif
