#ifndef QEL_ERROR_H
#define QEL_ERROR_H

/* The last-error record that sessions, networks, notifiers and the other
   objects that can fail expose through GetLastError(). */

#include <stdint.h>

#include <string>

namespace vorn {

/* Result codes; the values are fixed (11 is not used). */
enum class QelRet : int32_t {
  SUCCESS = 0,
  INVALID_ARGUMENT = 1,
  TIMEOUT = 2,
  MEMORY_ERROR = 3,
  DEVICE_NOT_FOUND = 4,
  FATAL_ERROR = 5,
  RESPONSE_ERROR = 6,
  SW_LAYER_ERROR = 7,
  SW_INIT_ERROR = 8,
  MODEL_ERROR = 9,
  INVALID_BUFFER = 10,
  EXECUTION_ERROR = 12,
  INVALID_STATE = 13,
  LIMIT_EXCEEDED = 14,
  OPERATION_FAILED = 15
};

class QelError {
 public:
  /* The message. */
  virtual std::string GetName() const = 0;
  /* "file:function", followed by ":line" when the line is above 0. */
  virtual std::string GetPlace() const = 0;
  virtual QelRet GetCode() const = 0;
  virtual ~QelError() = default;
};

}  // namespace vorn

#endif
