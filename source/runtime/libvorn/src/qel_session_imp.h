#ifndef QEL_SESSION_IMP_H
#define QEL_SESSION_IMP_H

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>

#include "qel_error_imp.h"
#include "qel_observer.h"
#include "qel_session.h"
#include "qel_shared_error.h"
#include "qel_uapi.h"

namespace vorn {

class QelDnnImp;

/* The unique response slots of one session: ranges of free ids, keyed by
   their last id, never touching. */
class QelIdPool {
 public:
  static constexpr uint32_t kLowest = 1;
  static constexpr uint32_t kHighest = 64000;

  QelIdPool() { free_[kHighest] = kLowest; }
  /* The lowest free id, or 0 when none is free. */
  uint32_t Take();
  /* Ids outside the pool's range are ignored. */
  void Give(uint32_t id);
  uint64_t FreeCount() const;
  /* The pool has no lock of its own: callers hold the session mutex for as
     long as they use the reference (FreeRanges returns a copy). */
  const std::map<uint32_t, uint32_t> &Ranges() const { return free_; }

 private:
  std::map<uint32_t, uint32_t> free_;
};

/* Its mutexes' places in the lock order are in qel_dnn_imp.h. */
class QelSessionImp : public QelSession {
 public:
  static constexpr int32_t kMaxQueueDepth = 64;

  explicit QelSessionImp(int32_t index);
  ~QelSessionImp() override;
  QelSessionImp(const QelSessionImp &) = delete;
  QelSessionImp &operator=(const QelSessionImp &) = delete;

  QelMemory *AllocateMemory(uint64_t size, const char *name, uint32_t flags) override;
  QelMemory *ImportMemory(QelImportHandle *handle, uint32_t flags) override;
  QelExportHandle *ExportMemory(QelMemory *memory, uint32_t flags) override;
  void ReleaseMemory(const QelMemory *memory) override;
  bool SetInternalCachePolicy(uint32_t flags) override;
  bool SetExecQueueDepth(int32_t depth) override;
  QelDnn *CreateDnnNetwork(const char *path, const char *custom_config) override;
  QelDnn *CreateDnnNetwork(const void *buffer, uint32_t size, const char *custom_config) override;
  const QelError *GetLastError() const override { return &error_; }

  Qel *GetDevice() const { return device_; }
  QelObserver *GetObserver() const { return observer_; }
  /* Free ids, under the session mutex. */
  uint64_t FreeIds();
  std::map<uint32_t, uint32_t> FreeRanges();

 private:
  /* The observer's event callback; runs under the observer mutex. */
  void OnEvent(QelObserver::EventType type, int32_t &id);
  bool CheckDevice();
  /* Steps shared by both forms of network creation; load does the model. */
  template <class Load>
  QelDnn *CreateNetwork(const char *custom_config, const char *prefix, Load load);

  Qel *device_ = nullptr;
  /* Application threads may fail and read at once. */
  QelSharedError error_;
  uint32_t cache_policy_ = QelMemory::CPU_READ | QelMemory::CPU_WRITE | QelMemory::CACHE_MODE_1;
  QelObserver *observer_ = nullptr;
  std::mutex mutex_;
  std::unique_ptr<QelIdPool> pool_;
  int32_t queue_depth_ = 1;
  /* Keeps the free-id check and the slot registrations of one network
     creation together; taken before the observer's mutex. */
  std::mutex create_mutex_;
};

}  // namespace vorn

#endif
