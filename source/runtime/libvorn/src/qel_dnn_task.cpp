#include "qel_dnn_task.h"

#include <time.h>

namespace vorn {

namespace {

constexpr size_t kLoggerRecords = 1024;
/* Enough for thousands of executions between two statistics reads. */
constexpr size_t kUnreadRecords = 64 * 1024;
constexpr int32_t kTaskIndent = 4;
const char kProfilerName[] = "LIBVORN";

int64_t thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

QelDnnTask::QelDnnTask(int32_t slot) : slot_(slot), logger_(kLoggerRecords) {
  SetId(id_);
  gravik_ = gvkInitialise(kProfilerName, sizeof(kProfilerName));
  if (gravik_) {
    uint32_t result = 0;
    gvkWaitForConnection(gravik_, &result, 1, 5000);
    logger_.SetGravik(gravik_);
  }
  logger_.SetIndent(kTaskIndent);
}

QelDnnTask::~QelDnnTask() {
  // The worker may still be sending marks through the link: join it before
  // the link goes.
  Wait();
  if (gravik_) {
    logger_.SetGravik(nullptr);
    gvkSendFlush(gravik_);
    gvkShutdown(gravik_);
    gravik_ = nullptr;
  }
  executors_.clear();
  buffers_.clear();
}

void QelDnnTask::SetId(int32_t id) {
  id_ = id;
  const std::string prefix = "[" + std::to_string(id) + "] ";
  total_name_ = prefix + "Network execution total";
  idle_name_ = prefix + "CPU idle total";
}

bool QelDnnTask::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

QelNotifyImp *QelDnnTask::GetNotifier() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifier_;
}

void QelDnnTask::Wait() {
  if (worker_.joinable()) worker_.join();
}

void QelDnnTask::AddSegmentCmdId(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cmd_ids_.push_back(id);
}

int32_t QelDnnTask::PeekCurrSegmentCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cmd_ids_.empty() ? 0 : cmd_ids_.front();
}

void QelDnnTask::RemoveCurrSegmentCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cmd_ids_.empty()) cmd_ids_.pop_front();
}

void QelDnnTask::SetNotifier(QelNotifyImp *notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifier_ = notifier;
  if (notifier) notifier->Ref();
}

void QelDnnTask::AttachResource(QelMemoryImp *memory) {
  if (!memory) return;
  std::lock_guard<std::mutex> lock(mutex_);
  memory->Ref();
  resources_.push_back(memory);
}

void QelDnnTask::Release(bool signal) {
  for (QelMemoryImp *m : resources_) m->Unref();
  resources_.clear();
  cmd_ids_.clear();
  if (notifier_) {
    // Counts first: a caller woken by the signal may execute again at once
    // and must not find the notifier still in use.
    notifier_->Unref();
    if (signal) notifier_->Signal();
    notifier_ = nullptr;
  }
}

void QelDnnTask::DetachResources() {
  std::lock_guard<std::mutex> lock(mutex_);
  Release(false);
}

void QelDnnTask::Finalize() {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
  Release(true);
}

void QelDnnTask::RegisterBuffer(int32_t index, QelMemoryImp *memory) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (memory) memory->SetOwnership();
  auto &slot = buffers_[index];
  if (slot.get() != memory) slot.reset(memory);
}

const std::map<int32_t, std::unique_ptr<QelMemoryImp>> &QelDnnTask::GetBuffers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_;
}

void QelDnnTask::RegisterSwExecutor(int32_t segment_id,
                                    std::shared_ptr<QelSwOpsExecutor> executor) {
  std::lock_guard<std::mutex> lock(mutex_);
  executors_[segment_id] = std::move(executor);
}

QelSwOpsExecutor *QelDnnTask::GetSwExecutor(int32_t segment_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = executors_.find(segment_id);
  return it == executors_.end() ? nullptr : it->second.get();
}

const std::map<int32_t, std::shared_ptr<QelSwOpsExecutor>> &QelDnnTask::GetSwExecutors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return executors_;
}

void QelDnnTask::TrimUnreadTimings() {
  if (logger_.Count() >= kUnreadRecords) logger_.Reset();
}

void QelDnnTask::operator()(std::function<void()> body) {
  // Replacing a joinable worker would end the program; the previous one needs
  // the mutex to finish, so it is joined before taking it.
  Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = true;
    measurement_ = logger_.MeasureStart(total_name_, 0);
  }
  // Started after the set-up and outside the mutex: the new thread then never
  // sleeps on the mutex in its Done guard, and its start orders everything
  // written here before the body.
  worker_ = std::thread(std::move(body));
}

QelDnnTask::Done::Done(QelDnnTask &task, std::function<void()> callback)
    : task_(task), callback_(std::move(callback)) {
  // The set-up is finished before the thread starts; this only keeps the
  // guard's hand-off with operator() explicit, and is uncontended.
  std::lock_guard<std::mutex> lock(task_.mutex_);
}

QelDnnTask::Done::~Done() {
  QelPerfLogger &log = task_.logger_;
  log.MeasureEnd(task_.measurement_);
  double duration;
  int32_t indent;
  log.MeasurementTimes(task_.measurement_, &duration, &indent);
  const int64_t cpu = thread_cpu_us();
  const int64_t wall = static_cast<int64_t>(duration);
  if (cpu < wall)
    log.AppendExtMeasurement(task_.idle_name_, static_cast<double>(wall - cpu), indent);
  task_.Finalize();
  if (callback_) callback_();
}

}  // namespace vorn
