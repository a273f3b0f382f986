/*
 * Stores one error, its code, message and source place, which SetError replaces as a whole and
 * CopyFrom fills from another error.
 */
#include "qel_error_imp.h"

namespace vorn {

void QelErrorImp::SetError(QelRet code, const std::string &message, const std::string &file,
                           const std::string &function, int32_t line) {
  message_ = message;
  file_ = file;
  function_ = function;
  line_ = line;
  code_ = code;
}

void QelErrorImp::CopyFrom(const QelError &part, const std::string &prefix) {
  QelCopyError(*this, part, prefix);
}

std::string QelErrorImp::GetName() const { return message_; }

std::string QelErrorImp::GetPlace() const {
  std::string place = file_ + ":" + function_;
  if (line_ > 0) place += ":" + std::to_string(line_);
  return place;
}

QelRet QelErrorImp::GetCode() const { return code_; }

}  // namespace vorn
