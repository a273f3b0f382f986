/*
 * Hands out memory objects and networks on one device and keeps the ids that response slots use.
 * The session opens the device, then fills an id pool, then starts an observer whose callback
 * draws ids from that pool and returns them. Network creation checks the pool, builds the network
 * with the configured queue depth, applies the cache policy and custom layers, and loads the model
 * last. One mutex spans a whole creation; the other guards the pool and is also taken inside the
 * callback. Failures end up in the session's error record.
 */
#include "qel_session_imp.h"

#include <iterator>
#include <string>

#include "qel_dnn_imp.h"
#include "qel_memory_imp.h"
#include "qel_syscalls.h"

namespace vorn {

namespace {

constexpr uint32_t kCacheBits =
    QelMemory::CACHE_MODE_1 | QelMemory::CACHE_MODE_2 | QelMemory::CACHE_MODE_4;

const char kNoDevice[] = "Device not found!";

}  // namespace

// Cuts the id off the front of the lowest range. Only the mapped first id moves, so the key stays
// valid: {64000: 1} gives 1 and becomes {64000: 2}. A range of one id is erased instead.
uint32_t QelIdPool::Take() {
  if (free_.empty()) return 0;
  auto it = free_.begin();
  const uint32_t id = it->second;
  if (id == it->first)
    free_.erase(it);
  else
    it->second = id + 1;
  return id;
}

void QelIdPool::Give(uint32_t id) {
  if (id < kLowest || id > kHighest) return;
  // An id that is free already changes nothing: ranges never overlap.
  auto holder = free_.lower_bound(id);
  if (holder != free_.end() && holder->second <= id) return;
  free_.emplace(id, id);
  // Merge every range with the one that follows it when they touch.
  for (auto it = free_.begin(); it != free_.end();) {
    auto next = std::next(it);
    // The later range absorbs the earlier one because its key, the last id, stays right. With 1-4
    // and 6-64000 free, giving 5 back first makes 1-5, then the same loop joins that to 1-64000.
    if (next != free_.end() && next->second == it->first + 1) {
      next->second = it->second;
      it = free_.erase(it);
    } else {
      it = next;
    }
  }
}

uint64_t QelIdPool::FreeCount() const {
  uint64_t n = 0;
  for (const auto &r : free_) n += uint64_t{r.first} - r.second + 1;
  return n;
}

QelSessionImp::QelSessionImp(int32_t index) {
  device_ = CreateQel(index);
  if (!device_) {
    error_.SetError(QelRet::DEVICE_NOT_FOUND, kNoDevice, QEL_ERROR_HERE);
    return;
  }
  // Created before the observer, whose callback needs a pool to serve a registration.
  pool_ = std::make_unique<QelIdPool>();
  observer_ = new QelObserver(device_, [this](QelObserver::EventType type, int32_t &id) {
    OnEvent(type, id);
  });
}

QelSessionImp::~QelSessionImp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on OnEvent finds no pool: a registration gets id 0 and a returned id is dropped.
    pool_.reset();
  }
  // Deleted with mutex_ released, since an event raised meanwhile takes it in OnEvent, and before
  // the device it was given.
  delete observer_;
  observer_ = nullptr;
  // A response thread that ended on a read error never saw the shutdown
  // pipe close, so its end of the pipe is still open.
  if (device_) {
    QelCloseFd(&device_->pipe_write);
    DestroyQel(device_);
  }
  device_ = nullptr;
}

void QelSessionImp::OnEvent(QelObserver::EventType type, int32_t &id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) {
    if (type == QelObserver::EventType::REGISTER) id = 0;
    return;
  }
  if (type == QelObserver::EventType::REGISTER)
    id = static_cast<int32_t>(pool_->Take());  // 0 when the pool is empty
  else if (id > 0)
    pool_->Give(static_cast<uint32_t>(id));
}

uint64_t QelSessionImp::FreeIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_ ? pool_->FreeCount() : 0;
}

std::map<uint32_t, uint32_t> QelSessionImp::FreeRanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_ ? pool_->Ranges() : std::map<uint32_t, uint32_t>();
}

bool QelSessionImp::CheckDevice() {
  if (device_) return true;
  // Recorded again at each refused call, because another failure may have replaced the
  // constructor's record.
  error_.SetError(QelRet::DEVICE_NOT_FOUND, kNoDevice, QEL_ERROR_HERE);
  return false;
}

QelMemory *QelSessionImp::AllocateMemory(uint64_t size, const char *name, uint32_t flags) {
  if (!CheckDevice()) return nullptr;
  auto *memory = new QelMemoryImp(device_);
  if (!memory->Allocate(size, name, flags)) {
    delete memory;
    error_.SetError(QelRet::MEMORY_ERROR, "Memory allocation failed!", QEL_ERROR_HERE);
    return nullptr;
  }
  return memory;
}

QelMemory *QelSessionImp::ImportMemory(QelImportHandle *handle, uint32_t flags) {
  if (!CheckDevice()) return nullptr;
  auto *memory = new QelMemoryImp(device_);
  if (!handle || !memory->Import(handle, flags)) {
    delete memory;
    error_.SetError(QelRet::MEMORY_ERROR, "Memory import failed!", QEL_ERROR_HERE);
    return nullptr;
  }
  return memory;
}

QelExportHandle *QelSessionImp::ExportMemory(QelMemory *memory, uint32_t flags) {
  // A null pointer or a foreign QelMemory implementation casts to null and ends in the same error
  // as a failed export.
  auto *imp = dynamic_cast<QelMemoryImp *>(memory);
  QelExportHandle *handle = imp ? imp->Export(flags) : nullptr;
  if (!handle) error_.SetError(QelRet::MEMORY_ERROR, "Memory export failed!", QEL_ERROR_HERE);
  return handle;
}

void QelSessionImp::ReleaseMemory(const QelMemory *memory) { delete memory; }

bool QelSessionImp::SetInternalCachePolicy(uint32_t flags) {
  const uint32_t cache = flags & kCacheBits;
  cache_policy_ = cache;
  // Accepts exactly one cache bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero needs its own
  // test, as it would pass the second one.
  if (cache != 0 && (cache & (cache - 1)) == 0) return true;
  error_.SetError(QelRet::INVALID_ARGUMENT, "Wrong cache flags provided!", QEL_ERROR_HERE);
  return false;
}

bool QelSessionImp::SetExecQueueDepth(int32_t depth) {
  if (depth > kMaxQueueDepth) {
    error_.SetError(QelRet::LIMIT_EXCEEDED,
                    "Can't set queue depth(" + std::to_string(depth) +
                        "). Value exceeds max concurrent tasks(" +
                        std::to_string(kMaxQueueDepth) + ")!",
                    QEL_ERROR_HERE);
    return false;
  }
  // A negative depth would reach the network as a huge task count.
  if (depth < 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT,
                    "Can't set queue depth(" + std::to_string(depth) + "). Value is negative!",
                    QEL_ERROR_HERE);
    return false;
  }
  queue_depth_ = depth;
  return true;
}

template <class Load>
QelDnn *QelSessionImp::CreateNetwork(const char *custom_config, const char *prefix, Load load) {
  if (!CheckDevice()) return nullptr;
  // Held until the function returns, so creations in one session, model loading included, run one
  // at a time.
  std::lock_guard<std::mutex> create(create_mutex_);
  const uint32_t depth = static_cast<uint32_t>(queue_depth_);
  {
    // Must be released before the network is built: registering its slots enters OnEvent, which
    // locks this same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // The test for no ranges matters at depth 0, where the count comparison can never be true.
    if (!pool_ || pool_->Ranges().empty() || pool_->FreeCount() < depth) {
      error_.SetError(QelRet::LIMIT_EXCEEDED, "No unique ids available to create the network!",
                      QEL_ERROR_HERE);
      return nullptr;
    }
  }
  std::unique_ptr<QelDnnImp> network(new QelDnnImp(device_, observer_, depth));
  if (!network->HasSlots()) {
    error_.SetError(QelRet::LIMIT_EXCEEDED, "No unique ids available to create the network!",
                    QEL_ERROR_HERE);
    return nullptr;
  }
  network->SetCachePolicy(cache_policy_);
  if (!network->InitCustomLayers(custom_config)) {
    // Copied while the network is alive; the return destroys it together with its error record.
    error_.CopyFrom(*network->GetLastError(),
                    "Initialising dnn network failed due to custom layers init, details: ");
    return nullptr;
  }
  if (!load(*network)) {
    error_.CopyFrom(*network->GetLastError(), prefix);
    return nullptr;
  }
  return network.release();
}

QelDnn *QelSessionImp::CreateDnnNetwork(const char *path, const char *custom_config) {
  return CreateNetwork(custom_config, "Initialising dnn network from file failed because of: ",
                       [path](QelDnnImp &n) { return n.InitFromFile(path); });
}

QelDnn *QelSessionImp::CreateDnnNetwork(const void *buffer, uint32_t size,
                                        const char *custom_config) {
  return CreateNetwork(custom_config, "Initialising dnn network from buffer failed because of: ",
                       [buffer, size](QelDnnImp &n) { return n.InitFromBuffer(buffer, size); });
}

}  // namespace vorn

extern "C" VORN_EXPORT vorn::QelSession *CreateQelSession(int32_t index) {
  // A missing device still yields a session, so callers learn of it from GetLastError and not from
  // a null pointer.
  return new vorn::QelSessionImp(index);
}
