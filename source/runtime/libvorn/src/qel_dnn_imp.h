#ifndef QEL_DNN_IMP_H
#define QEL_DNN_IMP_H

/* A network loaded for one device: its buffers, segments and execution
   tasks. Loading is in qel_dnn_imp_load.cpp, execution in
   qel_dnn_imp_execute.cpp, the software-segment places in
   qel_dnn_imp_sw.cpp. */

/* Lock order of the library, outermost first: a thread that holds one of
   these takes only those below it, and takes nothing while it holds a leaf.

     1. QelSessionImp::create_mutex_  one network creation (free ids, slots)
     2. QelDnnImp::mutex_             the network: Execute (not while it waits
                                      for a task), CancelExecute (with its
                                      join of the worker), CancelHwSegments,
                                      GetNotify, GetNetworkStatistics
     3. QelObserver::mutex_           the slot table and response queues
     4. QelDnnTask::mutex_            a task's lists and flags
     5. QelNotifyImp::mutex_          a notifier's state
     leaves:
        QelSessionImp::mutex_         the id pool
        QelDnnImp::freed_mutex_       the task-freed wake-up
        QelSharedError's mutex        a record that GetLastError hands out
        Qel::heap_mutex               the device-address heap
        Qel::cmd_mutex                the device's command counter

   Callbacks run under the observer mutex: a response handler takes task
   mutexes only, the session's event callback the id-pool mutex only, and
   neither calls the observer. Workers take 3, 4, 5 and leaves, never the
   network mutex, so the network may join a worker while it holds it. The
   notifier's timeout path releases its own mutex before it asks the network
   to cancel. */

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qel_dnn.h"
#include "qel_dnn_task.h"
#include "qel_error_imp.h"
#include "qel_mbs_parser.h"
#include "qel_memory_imp.h"
#include "qel_notify_imp.h"
#include "qel_observer.h"
#include "qel_shared_error.h"
#include "qel_sw_ops_factory.h"
#include "qel_uapi.h"

namespace vorn {

/* A record's count, never more than the parser's limit for it. */
inline uint32_t clamp_count(uint32_t count, uint32_t limit) { return count < limit ? count : limit; }

class QelDnnImp : public QelDnn, public QelNotifyOwner {
 public:
  static constexpr size_t kMaxNotifiers = 256;
  /* How long a drain waits for each response it is owed after a cancel. */
  static constexpr int32_t kDrainTimeoutMs = 10000;

  QelDnnImp(Qel *device, QelObserver *observer, uint32_t task_count);
  ~QelDnnImp() override;
  QelDnnImp(const QelDnnImp &) = delete;
  QelDnnImp &operator=(const QelDnnImp &) = delete;

  bool GetProperties(DnnNetworkProperties *properties) override;
  bool Execute(const DnnExecuteParams &params, QelNotify *notify) override;
  bool CancelExecute(QelNotify *notify) override;
  QelNotify *GetNotify(bool unused = false) override;
  const QelError *GetLastError() const override { return &error_; }
  void GetNetworkStatistics(std::vector<std::string> *lines) override;

  /* Every task got a usable response slot. */
  bool HasSlots() const { return slots_ok_; }
  void SetCachePolicy(uint32_t flags) { cache_policy_ = flags; }
  bool InitCustomLayers(const char *config_path);
  bool InitFromFile(const char *path);
  bool InitFromBuffer(const void *buffer, uint32_t size);
  bool Init(MBSParser *parser);

  /* The notifier's timeout path: cancels the hardware segments of the
     execution that holds notify. */
  bool CancelHwSegments(QelNotify *notify) override;

  /* How long Execute waits for a free task (60 s). */
  void SetTaskWaitLimit(std::chrono::milliseconds limit) { task_wait_limit_ = limit; }

  /* Read-only views for tests and the software-segment code. */
  const std::vector<QelMem *> &GetTable() const { return table_; }
  const DNNModelHeader &GetHeader() const { return *header_; }
  size_t GetTaskCount() const { return tasks_.size(); }
  QelDnnTask *GetTask(size_t i) const { return tasks_[i]->task.get(); }
  uint32_t GetOwedResponses(size_t i) const { return tasks_[i]->owed; }

 private:
  /* The names of a hardware segment's measurements on one task. */
  struct SegmentNames {
    std::string wait;   /* "... output wait time" */
    std::string total;  /* "... total execution" */
  };

  /* What one execution keeps, in its task's entry: the worker uses it until
     the task is free again, and the next Execute on the task joins that
     worker before it fills the record in anew (reusing its storage). */
  struct Execution {
    DnnExecuteParams params;
    QelNotifyImp *notify = nullptr;
    /* The network's table with this execution's inputs, outputs and internal
       buffers filled in, and the extra offsets by the same index. */
    std::vector<QelMem *> table;
    std::vector<uint32_t> offsets;
    /* Per network output: its offset and the shadow that stands in for it
       (null when the application's buffer is used directly). */
    std::vector<uint32_t> output_offsets;
    std::vector<QelMemoryImp *> output_shadows;
    int input_fence = -1;   /* merged input fence, closed when the run ends */
    int output_fence = -1;  /* handed to the application on success */
  };

  /* One execution task and what the network keeps about it. */
  struct TaskEntry {
    std::unique_ptr<QelDnnTask> task;
    /* Per segment, in segment order; built by the first Execute on the task
       (the task id and the segments no longer change then), empty for
       segments that are not hardware segments. */
    std::vector<SegmentNames> names;
    int32_t names_id = -1; /* the task id they were built with */
    /* Responses the device still owes the task's slot (commands accepted by
       the driver and not yet answered). Written by Execute and by the task's
       worker, never at once: Execute only touches a joined task. */
    uint32_t owed = 0;
    Execution run;
  };

  /* The segment as loaded, with its on-chip mapping (null without pages). */
  struct SegmentEntry {
    DNNModelSegment segment;
    const QelOnChipMemMap *onchip;
  };

  static int32_t QelDnnParserCb(MBSParser *parser, const MBSParserEvent *event, void *user);
  int32_t OnHeader(const DNNModelHeader &header);
  int32_t OnBuffer(const DNNModelBuffer &record);
  int32_t OnSegment(const DNNModelSegment &segment);
  int32_t OnCmdStream(const DNNModelSegment &segment, MBSParserInput *input);
  int32_t OnSwOpStream(const DNNModelSwOperationStream &stream);
  bool SetupParserInput(uint32_t index, uint32_t kind, MBSParserInput *input);
  bool SetupGeneralBlob(MBSParserInput *input);
  bool IsBufferCorrect(uint32_t index, uint64_t needed);
  /* IsBufferCorrect of each reference; the first failure is recorded as
     MODEL_ERROR message + index + " Segment: " + id. */
  bool CheckReferences(const DNNModelSegmentBuffer *references, uint32_t count,
                       const char *message, uint32_t segment_id);
  /* The task's own internal and software buffers into a copy of the table. */
  static void PutTaskBuffers(QelDnnTask &task, std::vector<QelMem *> *table);
  std::string GetBufferName(const DNNModelBuffer &record);
  bool AllocateShared(QelMem **buffer, uint32_t size, uint32_t flags, uint32_t kind,
                      const char *prefix, const std::vector<uint32_t> &indices);

  /* Called with the network mutex held. */
  TaskEntry *FindFreeTask();
  TaskEntry *FindTask(QelNotify *notify);
  bool ValidateExecute(const DnnExecuteParams &params);
  bool RebindNotifier(QelNotifyImp *notify);
  bool SetupExecution(TaskEntry &entry, const DnnExecuteParams &params, QelNotifyImp *notify,
                      Execution *run);
  bool SubmitSegments(TaskEntry &entry, Execution *run);
  void AbandonExecution(TaskEntry &entry, Execution *run);
  /* Asks the driver to cancel the slot's commands and takes their responses
     off the slot, so none reaches a later execution or an unregistered slot. */
  bool DrainOwed(TaskEntry &entry, int32_t timeout_ms);
  void WakeTaskWaiters();

  QelMemoryImp *Shadow(std::unique_ptr<QelMemoryImp> *shadow, QelMemory *app, uint32_t size,
                       const char *name);
  void Worker(TaskEntry &entry, Execution &run);
  /* False when the walk stopped before the last segment. */
  bool RunSegments(TaskEntry &entry, Execution &run);
  bool WaitHardware(TaskEntry &entry, Execution &run, const SegmentEntry &s,
                    const SegmentNames &names, int *status);
  void NameSegments(TaskEntry &entry);
  bool SoftwareSegmentStep(TaskEntry &entry, Execution &run, const SegmentEntry &s);
  void ReleaseFences(const Execution &run);
  /* A cancelled execution's end: fences released, owed answers drained,
     then the status. */
  void EndCancelled(TaskEntry &entry, Execution &run);
  void CopyBackShadows(Execution &run);

  /* Refusals of CancelExecute are recorded before the network mutex, and the
     application reads the record at any time: it guards itself. */
  QelSharedError error_;
  Qel *device_;
  QelObserver *observer_;
  uint32_t cache_policy_ = QelMemoryImp::kDefaultFlags;
  std::mutex mutex_;
  /* The task-freed wake-up. Workers never take the network mutex, so it has
     its own mutex and a count that a waiter compares, which no wake-up can
     slip past. */
  std::mutex freed_mutex_;
  std::condition_variable task_freed_;
  uint64_t freed_count_ = 0;
  std::chrono::milliseconds task_wait_limit_{60000};
  std::vector<QelMem *> table_;
  std::vector<std::unique_ptr<QelNotifyImp>> notifiers_;
  std::vector<std::unique_ptr<TaskEntry>> tasks_;
  bool slots_ok_ = true;
  uint64_t sw_memory_ = 0;
  std::vector<SegmentEntry> segments_;
  QelMem *tmp_buffer_ = nullptr;
  uint32_t tmp_size_ = 0;
  QelMem *local_buffer_ = nullptr;
  uint32_t local_size_ = 0;
  std::vector<std::unique_ptr<QelMemoryImp>> input_shadows_;
  std::vector<std::unique_ptr<QelMemoryImp>> output_shadows_;
  std::shared_ptr<QelSwOpsFactory> factory_;
  std::unique_ptr<DNNModelHeader> header_;
  uint32_t coef_index_ = 0;
  std::vector<uint32_t> tmp_indices_;
  std::vector<uint32_t> local_indices_;
  std::vector<uint32_t> sw_indices_;
  std::vector<uint32_t> input_indices_;
  std::vector<uint32_t> output_indices_;
};

}  // namespace vorn

#endif
