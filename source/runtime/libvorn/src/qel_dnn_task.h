#ifndef QEL_DNN_TASK_H
#define QEL_DNN_TASK_H

/* One execution context of a network: its response slot, its own internal
   buffers and software-segment executors, its logger and profiler link, and
   the worker thread of its current execution with what that execution holds. */

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GravikComms.h"
#include "qel_memory_imp.h"
#include "qel_notify_imp.h"
#include "qel_perf_logger.h"

namespace vorn {

class QelSwOpsExecutor;

/* Its mutex ranks below the network's and the observer's (qel_dnn_imp.h). */
class QelDnnTask {
 public:
  /* Created first by the worker body; its destructor ends the execution:
     timing, Finalize, then the callback. */
  class Done {
   public:
    Done(QelDnnTask &task, std::function<void()> callback);
    ~Done();
    Done(const Done &) = delete;
    Done &operator=(const Done &) = delete;

   private:
    QelDnnTask &task_;
    std::function<void()> callback_;
  };

  explicit QelDnnTask(int32_t slot);
  ~QelDnnTask();
  QelDnnTask(const QelDnnTask &) = delete;
  QelDnnTask &operator=(const QelDnnTask &) = delete;

  int32_t GetSlot() const { return slot_; }
  int32_t GetId() const { return id_; }
  /* Also names the task's per-execution measurements. */
  void SetId(int32_t id);
  QelPerfLogger &GetLogger() { return logger_; }
  /* Drops the timings of earlier executions once they pile up unread (an
     application that never asks for statistics); called between executions,
     when no measurement is open. */
  void TrimUnreadTimings();
  GravikCommsData *GetGravik() const { return gravik_; }
  bool IsBusy();
  QelNotifyImp *GetNotifier();

  /* Joins the last worker, if there is one to join. */
  void Wait();

  void AddSegmentCmdId(int32_t id);
  int32_t PeekCurrSegmentCmdId();
  void RemoveCurrSegmentCmdId();

  void SetNotifier(QelNotifyImp *notifier);
  void AttachResource(QelMemoryImp *memory);
  /* Undoes an execution that was set up but never started: no signal. */
  void DetachResources();
  /* Ends an execution: releases what it held, then signals its notifier. */
  void Finalize();

  /* Takes ownership; an object stored before under the index is deleted. */
  void RegisterBuffer(int32_t index, QelMemoryImp *memory);
  /* Safe to use without the mutex: buffers are registered only while the
     network loads, before any execution or other thread sees the task. */
  const std::map<int32_t, std::unique_ptr<QelMemoryImp>> &GetBuffers();

  /* The executor is owned by the task from here on (shared only so this
     header needs no executor definition); one stored before is deleted. */
  void RegisterSwExecutor(int32_t segment_id, std::shared_ptr<QelSwOpsExecutor> executor);
  QelSwOpsExecutor *GetSwExecutor(int32_t segment_id);
  /* Safe to use without the mutex for the same reason as GetBuffers. */
  const std::map<int32_t, std::shared_ptr<QelSwOpsExecutor>> &GetSwExecutors();

  /* Starts an execution: busy and the execution's total measurement, then
     the worker running body. */
  void operator()(std::function<void()> body);

 private:
  /* Drops every hold of the current execution; with signal, wakes the
     notifier after its count has dropped. Called with the mutex held. */
  void Release(bool signal);

  int32_t slot_;
  int32_t id_ = -1;
  bool busy_ = false;
  QelNotifyImp *notifier_ = nullptr;
  std::thread worker_;
  std::mutex mutex_;
  QelPerfLogger logger_;
  GravikCommsData *gravik_ = nullptr;
  std::map<int32_t, std::unique_ptr<QelMemoryImp>> buffers_;
  std::map<int32_t, std::shared_ptr<QelSwOpsExecutor>> executors_;
  std::vector<QelMemoryImp *> resources_;
  std::deque<int32_t> cmd_ids_;
  size_t measurement_ = 0;
  /* Built when the id is set, not per execution. */
  std::string total_name_;
  std::string idle_name_;
};

}  // namespace vorn

#endif
