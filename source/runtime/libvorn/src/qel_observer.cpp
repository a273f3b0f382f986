/*
 * A thread reads the responses of one device and sorts them into queues by slot, and
 * HandleResponse takes them out again, oldest first, for the caller's handler. One mutex guards
 * the queues, the flags and the error record. A slot has to be registered before its first
 * response arrives, since a response for an unknown slot ends the thread just as a failed read
 * does. That failure is final: waits on registered slots return false from then on.
 */
#include "qel_observer.h"

#include <chrono>
#include <string>

namespace vorn {

namespace {

const char kUnknownSlot[] = "Error, key(slot) does not exist in the map. Incorrect slot ID: ";

}  // namespace

QelObserver::QelObserver(Qel *device, EventCallback callback)
    : device_(device), callback_(std::move(callback)) {
  // Started in the body, once every member is built, because Run uses members declared after
  // thread_.
  thread_ = std::thread(&QelObserver::Run, this);
}

QelObserver::~QelObserver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  // Cancelled with running_ already cleared and the mutex free: Run must take the mutex again
  // before it can leave its loop and be joined.
  CancelQelResponse(device_);
  if (thread_.joinable()) thread_.join();
}

void QelObserver::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_ && !error_) {
    lock.unlock();
    QelResponse *response = nullptr;
    const int slot = GetQelResponse(device_, &response);
    lock.lock();
    if (slot < 1) {
      ReleaseQelResponse(response);  // a response of slot 0 is dropped, not kept
      error_record_.SetError(QelRet::RESPONSE_ERROR, "Error reading response from QEL device.",
                             QEL_ERROR_HERE);
      error_ = true;
    } else {
      auto it = queues_.find(slot);
      if (it == queues_.end()) {
        ReleaseQelResponse(response);
        error_record_.SetError(QelRet::RESPONSE_ERROR, kUnknownSlot + std::to_string(slot),
                               QEL_ERROR_HERE);
        error_ = true;
      } else {
        // This reference keeps the queue and its condition alive through the notify, as Unregister
        // may erase the slot once the mutex is free.
        std::shared_ptr<Queue> queue = it->second;
        queue->items.push_back(std::make_shared<ObserverData>(slot, response));
        // Woken outside the mutex, so the waiter does not block on it at once.
        lock.unlock();
        queue->ready.notify_one();
        queue.reset();
        lock.lock();
        continue;
      }
    }
    WakeAll();
  }
}

void QelObserver::WakeAll() {
  for (auto &kv : queues_) kv.second->ready.notify_all();
}

int32_t QelObserver::Register() {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t slot = 0;
  if (callback_) callback_(EventType::REGISTER, slot);
  auto &queue = queues_[slot];
  if (!queue) queue = std::make_shared<Queue>();
  return slot;
}

void QelObserver::Unregister(int32_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(slot);
  if (it == queues_.end()) return;
  Queue &queue = *it->second;
  queue.items.clear();  // releases every response still queued
  queue.gone = true;
  // Waiters are told before the erase, which may drop the last reference to the queue.
  queue.ready.notify_all();
  queues_.erase(it);
  if (callback_) callback_(EventType::UNREGISTER, slot);
}

QelErrorImp QelObserver::CopyLastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_record_;
}

bool QelObserver::HandleResponse(int32_t slot, const ResponseHandler &handler, int32_t timeout,
                                 QelErrorImp *failure) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto fail = [&] {
    if (failure) *failure = error_record_;
    return false;
  };
  for (;;) {
    auto it = queues_.find(slot);
    if (it == queues_.end()) {
      error_record_.SetError(QelRet::INVALID_ARGUMENT, kUnknownSlot + std::to_string(slot),
                             QEL_ERROR_HERE);
      return fail();
    }
    // Held while waiting: the slot may be unregistered meanwhile.
    const std::shared_ptr<Queue> queue = it->second;
    auto ready = [&] { return error_ || queue->gone || !queue->items.empty(); };
    // Each pass sets a new deadline: with 100 ms, a response refused after 80 ms leaves the next
    // one until 180 ms. Zero or less waits without limit.
    if (timeout > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      queue->ready.wait_until(lock, deadline, ready);
    } else {
      queue->ready.wait(lock, ready);
    }
    if (error_) return fail();
    if (queue->gone) continue;  // unregistered meanwhile: reported above
    if (queue->items.empty()) {
      error_record_.SetError(QelRet::TIMEOUT,
                             "Application timeout expired! No response from QEL for: " +
                                 std::to_string(timeout) + " ms",
                             QEL_ERROR_HERE);
      return fail();
    }
    std::shared_ptr<ObserverData> data = std::move(queue->items.front());
    queue->items.pop_front();
    // Without a handler nothing is accepted. The response is released right after the call, so the
    // handler must copy what it wants to keep.
    const bool accepted = handler && handler(data->response);
    data.reset();
    if (accepted) return true;
  }
}

}  // namespace vorn
