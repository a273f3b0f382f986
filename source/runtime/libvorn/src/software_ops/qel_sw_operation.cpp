/*
 * Stores an operation's tensor ids and parameters, then turns those ids into tensors and locks or
 * unlocks them for the code that runs the layer. The ids are looked up in the executor's tensor
 * map, and the resulting pointer lists are what the lock and unlock helpers take, so lookup comes
 * first. Failures return false and leave their reason in the shared error object. Text parameters
 * pass through the JSON helpers at the end, which report problems as a string and leave the error
 * code to their caller.
 */
#include "qel_sw_operation.h"

#include "qel_json_text.h"

namespace vorn {

// Ids keep their order and duplicates, because the position is the operand's number: entry i here
// becomes entry i of the resolved tensor list.
bool QelSwOperation::AddInput(uint32_t id) {
  inputs.push_back(id);
  return true;
}

bool QelSwOperation::AddOutput(uint32_t id) {
  outputs.push_back(id);
  return true;
}

// Words are positional too: space to batch, for one, reads the block height from params[0] and the
// width from params[1].
bool QelSwOperation::AddParam(uint32_t word) {
  params.push_back(word);
  return true;
}

bool QelSwOperation::AddParamsTxt(const char *params_str) {
  if (!params_str) {
    error.SetError(QelRet::INVALID_ARGUMENT, "params_str is null.", QEL_ERROR_HERE);
    return false;
  }
  if (!*params_str) return true;
  std::string why;
  // Repeated calls merge into params_txt, a later value replacing an earlier one under the same
  // key.
  if (!sw_ops_parser::ParseKeyValuePairs(params_str, &params_txt, &why)) {
    error.SetError(QelRet::INVALID_ARGUMENT, why, QEL_ERROR_HERE);
    return false;
  }
  return true;
}

bool QelSwOperation::Init(const char *op_name, const char *layer) {
  name = op_name && *op_name ? op_name : "generic_op";
  layer_name = layer && *layer ? layer : "generic_layer";
  return true;
}

void QelSwOperation::SetAppHandler(QelDnnLayerHandler *) {}

bool QelSwOperation::Configure(const QelSwTensorMap &) { return true; }

void QelSwOperation::SetLogger(QelPerfLogger *log) { logger = log; }

uint32_t QelSwOperation::GetMemUsage() { return 0; }

// The function argument is the public caller's name, so the recorded error points to that caller
// rather than to this shared lookup.
bool QelSwOperation::GetTensors(const QelSwTensorMap &tensors, const std::vector<uint32_t> &ids,
                                const char *direction, const char *function,
                                std::vector<QelSwTensor *> *found) {
  for (uint32_t id : ids) {
    auto entry = tensors.find(id);
    std::string problem;
    if (entry == tensors.end())
      problem = std::string("Unable to find ") + direction + " tensor ID: ";
    else if (!entry->second)
      problem = std::string(" null ") + direction + " tensor with ID: ";
    if (!problem.empty()) {
      error.SetError(QelRet::SW_LAYER_ERROR, LayerLabel() + problem + std::to_string(id),
                     QEL_LOG_SOURCE_FILE, function, __LINE__);
      return false;
    }
    // The map keeps ownership, so the pointer is good only while its entry lives.
    found->push_back(entry->second.get());
  }
  return true;
}

bool QelSwOperation::GetInputTensors(const QelSwTensorMap &tensors,
                                     std::vector<QelSwTensor *> *found) {
  return GetTensors(tensors, inputs, "input", "GetInputTensors", found);
}

bool QelSwOperation::GetOutputTensors(const QelSwTensorMap &tensors,
                                      std::vector<QelSwTensor *> *found) {
  return GetTensors(tensors, outputs, "output", "GetOutputTensors", found);
}

bool QelSwOperation::UnlockAllSwTensors(Qel *qel, const std::vector<QelMem *> &buffers,
                                        const std::vector<uint32_t> &offsets,
                                        const std::vector<QelSwTensor *> &in,
                                        const std::vector<QelSwTensor *> &out, bool force) {
  bool all = true;
  for (const std::vector<QelSwTensor *> *list : {&in, &out}) {
    for (QelSwTensor *tensor : *list) {
      // Unlock is evaluated before force, so a forced call still tries each non-null tensor;
      // testing force first would leave them locked.
      if (!tensor || tensor->Unlock(qel, buffers, offsets) || force) continue;
      error.CopyFrom(*tensor->GetLastError());
      all = false;
    }
  }
  return force || all;
}

bool QelSwOperation::LockRawForLayer(Qel *qel, const std::vector<QelMem *> &buffers,
                                     const std::vector<uint32_t> &offsets,
                                     const std::vector<QelSwTensor *> &in,
                                     const std::vector<QelSwTensor *> &out,
                                     std::vector<signed char *> *in_data,
                                     std::vector<signed char *> *out_data, bool give_logger) {
  auto lock_all = [&](const std::vector<QelSwTensor *> &tensors, bool output,
                      std::vector<signed char *> *data) {
    bool all = true;
    // One slot per tensor, so that data[i] belongs to tensors[i]; whatever the caller's vector
    // held before is dropped.
    data->assign(tensors.size(), nullptr);
    for (size_t i = 0; i < tensors.size(); ++i) {
      QelSwTensor *t = tensors[i];
      if (give_logger) t->SetLogger(logger);
      unsigned size = 0;
      const bool locked =
          output ? t->LockAsOutput(qel, buffers, offsets, &(*data)[i], &size, true)
                 : t->LockAsInput(qel, buffers, offsets, &(*data)[i], &size, true);
      // A short buffer counts as a failure although its lock succeeded: with 4000 bytes given for
      // a description of 4096, the tensor stays locked and the caller has to unlock it.
      if (!locked) {
        error.CopyFrom(*t->GetLastError());
        all = false;
      } else if (size < t->GetAttrs()->size()) {
        // The layer's code reads the description's size: it must all be there.
        error.SetError(QelRet::MEMORY_ERROR,
                       "Buffer with id: " + std::to_string(t->GetAttrs()->id()) + " holds " +
                           std::to_string(size) + " bytes, fewer than its tensor's " +
                           std::to_string(t->GetAttrs()->size()) + ".",
                       QEL_ERROR_HERE);
        all = false;
      }
    }
    return all;
  };
  // When an input fails, the && skips the outputs entirely, so out_data keeps its earlier content
  // and must not be read.
  return lock_all(in, false, in_data) && lock_all(out, true, out_data);
}

namespace sw_ops_parser {

namespace {

bool parse(const std::string &text, Json::Value *root, std::string *error) {
  std::string messages;
  if (QelJsonParse(text, root, &messages)) return true;
  *error = "Json parser error: " + messages;
  return false;
}

}  // namespace

bool ParseKeyValuePairs(std::string text, std::unordered_map<std::string, std::string> *map,
                        std::string *error) {
  Json::Value root;
  if (!parse(text, &root, error)) return false;
  if (root.isNull()) return true;
  // Only an object has member names; JsonCpp throws when asked for those of
  // anything else.
  if (!root.isObject()) {
    *error = "Parameters are not a JSON object.";
    return false;
  }
  // Every value is checked before the map changes, so a refused text adds
  // nothing.
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string &key : root.getMemberNames()) {
    std::string value;
    if (!QelJsonText(root[key], &value)) {
      *error = "Parameter " + key + " is not a single value.";
      return false;
    }
    members.emplace_back(key, std::move(value));
  }
  // With axis = 1 in the map, a text giving axis 2 and an array under another key is refused above
  // and axis stays 1.
  for (auto &m : members) (*map)[m.first] = std::move(m.second);
  return true;
}

bool ParseTensor(std::string text, std::vector<std::string> *values, std::string *error) {
  Json::Value root;
  if (!parse(text, &root, error)) return false;
  // An empty object passes this test and then counts as a list without elements, as a scalar does.
  if (root.isObject() && root.size() > 0) {
    *error = "Parameter list is an object, not an array.";
    return false;
  }
  if (!root.isArray()) return true;
  // Texts gather here first, so [1, [2]] fails at element 1 without having added the 1 to the
  // caller's values.
  std::vector<std::string> found;
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    std::string value;
    if (!QelJsonText(root[i], &value)) {
      *error = "Element " + std::to_string(i) + " of the parameter list is not a single value.";
      return false;
    }
    found.push_back(std::move(value));
  }
  values->insert(values->end(), found.begin(), found.end());
  return true;
}

}  // namespace sw_ops_parser

}  // namespace vorn
