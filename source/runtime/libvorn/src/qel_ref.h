#ifndef QEL_REF_H
#define QEL_REF_H

/* In-use count of notifiers and memory objects: raised by an execution task
   for each object an execution uses and lowered when it ends; non-zero means
   an execution holds the object. */

#include <stdint.h>

#include <atomic>

namespace vorn_utils {

class QelRef {
 public:
  virtual ~QelRef() = default;

  void Ref() { count_.fetch_add(1); }
  void Unref() { count_.fetch_sub(1); }
  int32_t RefCount() const { return count_.load(); }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace vorn_utils

#endif
