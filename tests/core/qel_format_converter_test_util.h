// Shared pieces of the converter tests.
#pragma once

#include "qel_logger.h"

namespace vorn {
namespace conv_test {

// Sets the log threshold for one scope.
class LogLevel {
 public:
  explicit LogLevel(int level) : saved_(libvorn_log_treshold) { libvorn_log_treshold = level; }
  ~LogLevel() { libvorn_log_treshold = saved_; }
  LogLevel(const LogLevel &) = delete;
  LogLevel &operator=(const LogLevel &) = delete;

 private:
  int saved_;
};

}  // namespace conv_test
}  // namespace vorn
