#ifndef QEL_OBSERVER_H
#define QEL_OBSERVER_H

/* The session's response demultiplexer: one thread reads every response of
   the device and queues it under its slot; each execution task waits for the
   responses of its own slot. */

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "qel_error_imp.h"
#include "qel_uapi.h"

namespace vorn {

/* Its mutex ranks below the network's, above the task's (qel_dnn_imp.h). */
class QelObserver {
 public:
  enum class EventType { REGISTER, UNREGISTER };

  /* REGISTER: the callee stores a free slot id in the argument; UNREGISTER:
     the argument is the slot that goes back. Runs under the observer mutex. */
  using EventCallback = std::function<void(EventType, int32_t &)>;
  /* Gets the QelResponse; true accepts it and ends the wait. Runs under the
     observer mutex, so it must be short and not call the observer. */
  using ResponseHandler = std::function<bool(void *)>;

  struct ObserverData {
    ObserverData(int32_t s, QelResponse *r) : slot(s), response(r) {}
    ~ObserverData() { ReleaseQelResponse(response); }
    ObserverData(const ObserverData &) = delete;
    ObserverData &operator=(const ObserverData &) = delete;
    int32_t slot;
    QelResponse *response;
  };

  /* Starts the response thread. */
  QelObserver(Qel *device, EventCallback callback);
  /* Stops the thread: cancels the pending read and joins it. */
  ~QelObserver();
  QelObserver(const QelObserver &) = delete;
  QelObserver &operator=(const QelObserver &) = delete;

  int32_t Register();
  void Unregister(int32_t slot);

  /* Hands the slot's responses, oldest first, to handler until it accepts
     one (true). False when the slot is unknown, the thread has failed or a
     positive timeout (ms) passed; then failure, when given, receives a copy
     of the record made under the mutex, as another worker may overwrite the
     record as soon as the mutex is released. */
  bool HandleResponse(int32_t slot, const ResponseHandler &handler, int32_t timeout,
                      QelErrorImp *failure = nullptr);

  /* The record itself, read without the mutex: safe only once the response
     thread has ended and no worker waits; CopyLastError otherwise. */
  const QelError *GetLastError() const { return &error_record_; }
  /* A consistent copy of the record. */
  QelErrorImp CopyLastError();

 private:
  /* One slot's responses and the wake-up of its waiter alone, so a response
     wakes no worker of another slot. Shared so that a waiter keeps the
     condition alive when the slot is unregistered under it. */
  struct Queue {
    std::deque<std::shared_ptr<ObserverData>> items;
    std::condition_variable ready;
    bool gone = false; /* unregistered: its waiters look the slot up again */
  };

  void Run();
  /* The thread has failed: every waiter of every slot must see it. Called
     with the mutex held. */
  void WakeAll();

  Qel *device_;
  bool running_ = true;
  bool error_ = false;
  std::mutex mutex_;
  std::thread thread_;
  EventCallback callback_;
  QelErrorImp error_record_;
  std::map<int32_t, std::shared_ptr<Queue>> queues_;
};

}  // namespace vorn

#endif
