#ifndef QEL_SW_OPS_FACTORY_H
#define QEL_SW_OPS_FACTORY_H

/* A network's custom-layer factory: which library serves which operation
   name, and the creation and destruction of layer objects through those
   libraries. Shared (std::shared_ptr) by the network, its executors and its
   custom layers; used only while a network loads and while it is destroyed,
   so it takes no locks. */

#include <string>
#include <unordered_map>

#include "qel_error_imp.h"

namespace vorn {

class QelDnnCustomLayer;

class QelSwOpsFactory {
 public:
  QelSwOpsFactory() = default;
  /* Closes no library and destroys no layer object: each custom layer
     deletes its own object through DeleteCustomOp while it holds a share. */
  ~QelSwOpsFactory() = default;
  QelSwOpsFactory(const QelSwOpsFactory &) = delete;
  QelSwOpsFactory &operator=(const QelSwOpsFactory &) = delete;

  /* Reads the custom-layer configuration file; a null or empty path selects
     the default table. */
  bool Init(const char *config_path);
  bool IsCustomOpAvailable(const std::string &op_name);
  /* Loads the library that serves op_name and has it create a layer object,
     stored through layer (null on failure). */
  bool CreateCustomOp(const std::string &op_name, QelDnnCustomLayer **layer);
  /* Has the library that created layer destroy it, then closes the library. */
  bool DeleteCustomOp(QelDnnCustomLayer *layer);
  const QelError *GetLastError() const { return &error_; }

 private:
  /* Records message with code 1 at the reporting function's place. */
  void Fail(const std::string &message, const char *function, int32_t line);

  QelErrorImp error_;
  bool configured_ = false;
  std::unordered_map<std::string, std::string> op_sources_;
  /* Every layer object made here and not yet deleted, with the handle of the
     library that made it. */
  std::unordered_map<QelDnnCustomLayer *, void *> layer_handles_;
};

}  // namespace vorn

#endif
