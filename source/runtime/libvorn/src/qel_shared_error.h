#ifndef QEL_SHARED_ERROR_H
#define QEL_SHARED_ERROR_H

/* The record that GetLastError hands out of an object used by several
   threads at once: the application reads it at any time, through the
   pointer, while other calls (or a worker) record new failures. Each call
   reads or replaces the whole record under the record's own mutex, which is
   taken last (see the lock order in qel_dnn_imp.h); two getters called one
   after the other may still see two different records. */

#include <stdint.h>

#include <mutex>
#include <string>

#include "qel_error_imp.h"

namespace vorn {

class QelSharedError : public QelError {
 public:
  QelSharedError() = default;
  QelSharedError(const QelSharedError &) = delete;
  QelSharedError &operator=(const QelSharedError &) = delete;

  void SetError(QelRet code, const std::string &message, const std::string &file,
                const std::string &function, int32_t line) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.SetError(code, message, file, function, line);
  }
  /* The copy convention of QelErrorImp::CopyFrom; part is read before the
     mutex is taken. */
  void CopyFrom(const QelError &part, const std::string &prefix = std::string()) {
    QelCopyError(*this, part, prefix);
  }
  void Set(const QelErrorImp &record) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = record;
  }

  std::string GetName() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.GetName();
  }
  std::string GetPlace() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.GetPlace();
  }
  QelRet GetCode() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.GetCode();
  }

 private:
  mutable std::mutex mutex_;
  QelErrorImp record_;
};

}  // namespace vorn

#endif
