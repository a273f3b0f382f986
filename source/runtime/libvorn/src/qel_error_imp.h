#ifndef QEL_ERROR_IMP_H
#define QEL_ERROR_IMP_H

#include <stdint.h>

#include <string>

#include "qel_error.h"
#include "qel_log.h"

/* Source place of the recording code, for the last three SetError arguments. */
#define QEL_ERROR_HERE QEL_LOG_SOURCE_FILE, __func__, __LINE__

namespace vorn {

class QelErrorImp : public QelError {
 public:
  QelErrorImp() = default;

  /* Replaces all five fields at once. */
  void SetError(QelRet code, const std::string &message, const std::string &file,
                const std::string &function, int32_t line);

  /* Records a part's error the one way the library copies errors: its code,
     prefix + its message, its whole place as the file, no function, line 0. */
  void CopyFrom(const QelError &part, const std::string &prefix = std::string());

  std::string GetName() const override;
  std::string GetPlace() const override;
  QelRet GetCode() const override;

 private:
  std::string message_;
  std::string file_;
  std::string function_;
  int32_t line_ = 0;
  QelRet code_ = QelRet::SUCCESS;
};

/* The same copy for an owner whose own SetError does more than record (the
   notifier also changes its status), so the owner's wrapper is the one called. */
template <class Owner>
void QelCopyError(Owner &owner, const QelError &part, const std::string &prefix = std::string()) {
  owner.SetError(part.GetCode(), prefix + part.GetName(), part.GetPlace(), "", 0);
}

}  // namespace vorn

#endif
