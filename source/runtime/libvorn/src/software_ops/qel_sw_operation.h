#ifndef QEL_SW_OPERATION_H
#define QEL_SW_OPERATION_H

/* Base of every operation of a software segment: the built-in operations,
   host layers and custom layers. The executor builds each one while the
   network loads (constructor, Init for version-15 models, inputs, outputs,
   parameter words or text, Configure) and then runs it once per execution
   on its task's worker thread (SetLogger, SetAppHandler, Execute). An
   operation belongs to one executor and takes no locks. */

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_dnn_layer_handler.h"
#include "qel_error_imp.h"
#include "qel_perf_logger.h"
#include "qel_sw_tensor.h"
#include "qel_uapi.h"

namespace vorn {

/* The executor's tensors by tensor id; an entry may hold no tensor. */
using QelSwTensorMap = std::map<uint32_t, std::unique_ptr<QelSwTensor>>;

class QelSwOperation {
 public:
  QelSwOperation() = default;
  virtual ~QelSwOperation() = default;
  QelSwOperation(const QelSwOperation &) = delete;
  QelSwOperation &operator=(const QelSwOperation &) = delete;

  virtual bool AddInput(uint32_t id);
  virtual bool AddOutput(uint32_t id);
  virtual bool AddParam(uint32_t word);
  /* Reads a JSON object's members into params_txt; an empty text adds
     nothing. */
  virtual bool AddParamsTxt(const char *params_str);
  /* Null or empty texts give "generic_op" and "generic_layer". */
  virtual bool Init(const char *op_name, const char *layer);
  virtual void SetAppHandler(QelDnnLayerHandler *handler);
  virtual bool Configure(const QelSwTensorMap &tensors);
  virtual void SetLogger(QelPerfLogger *log);
  virtual uint32_t GetMemUsage();
  /* qel, buffers and offsets are only passed on to the tensors' locks. */
  virtual bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                       const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) = 0;

  const QelError *GetLastError() const { return &error; }

  /* Resolve inputs / outputs to tensors, appended to *found; false (code 7)
     at the first id without a tensor, keeping those found before it. */
  bool GetInputTensors(const QelSwTensorMap &tensors, std::vector<QelSwTensor *> *found);
  bool GetOutputTensors(const QelSwTensorMap &tensors, std::vector<QelSwTensor *> *found);

  /* Unlocks the inputs, then the outputs, in order. Without force every
     failure is copied into error (the last one stays) and the result is
     false; with force results are ignored. */
  bool UnlockAllSwTensors(Qel *qel, const std::vector<QelMem *> &buffers,
                          const std::vector<uint32_t> &offsets,
                          const std::vector<QelSwTensor *> &in,
                          const std::vector<QelSwTensor *> &out, bool force);

  /* How host and custom layers name themselves: name + ":" + layer_name. */
  std::string LayerLabel() const { return name + ":" + layer_name; }

  /* For code outside the library that reads each tensor by its description
     (host and custom layers): locks every input, then, only when all
     locked, every output, raw as the device stores them; a lock that gives
     fewer bytes than the description's size fails as a refused one does.
     Each failure is copied into error and the rest of that direction is
     still tried; false when any failed (nothing is unlocked here). With
     give_logger each tensor first gets the operation's logger. */
  bool LockRawForLayer(Qel *qel, const std::vector<QelMem *> &buffers,
                       const std::vector<uint32_t> &offsets, const std::vector<QelSwTensor *> &in,
                       const std::vector<QelSwTensor *> &out, std::vector<signed char *> *in_data,
                       std::vector<signed char *> *out_data, bool give_logger);

  /* Read-only views for the executor and tests. */
  const std::string &GetName() const { return name; }
  const std::string &GetLayerName() const { return layer_name; }
  const std::vector<uint32_t> &GetInputs() const { return inputs; }
  const std::vector<uint32_t> &GetOutputs() const { return outputs; }
  const std::vector<uint32_t> &GetParams() const { return params; }
  const std::unordered_map<std::string, std::string> &GetParamsTxt() const { return params_txt; }

 protected:
  QelErrorImp error;
  std::string name;
  std::string layer_name;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::vector<uint32_t> params;
  std::unordered_map<std::string, std::string> params_txt;
  /* The keys a derived operation reads from params_txt. */
  std::vector<std::string> params_txt_keys;
  QelPerfLogger *logger = nullptr;

 private:
  bool GetTensors(const QelSwTensorMap &tensors, const std::vector<uint32_t> &ids,
                  const char *direction, const char *function,
                  std::vector<QelSwTensor *> *found);
};

namespace sw_ops_parser {

/* The members of a JSON object as texts into *map (a name given again
   replaces the entry); false with a message in *error for text that is not
   JSON, a root that is not an object (null has no members: true), or a
   member without a text form (array, object). */
bool ParseKeyValuePairs(std::string text, std::unordered_map<std::string, std::string> *map,
                        std::string *error);

/* The elements of a JSON array as texts appended to *values; a scalar root
   has none (true). False for text that is not JSON, an object root with
   members, or an element without a text form. */
bool ParseTensor(std::string text, std::vector<std::string> *values, std::string *error);

}  // namespace sw_ops_parser

}  // namespace vorn

#endif
