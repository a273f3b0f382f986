#include "qel_sw_ops_factory.h"

#include <dlfcn.h>
#include <json/json.h>

#include <exception>
#include <fstream>
#include <iterator>

#include "qel_dnn_custom_layer.h"
#include "qel_json_text.h"

namespace vorn {

namespace {

const char kDefaultLibrary[] = "libxolcustom.so";

/* The operations a model may name that the default library serves, when no
   configuration file is given. */
const char *const kDefaultOps[] = {"SOFTMAX",   "RESHAPE",      "MATMUL",       "DATA_STRIDE_CONV",
                                   "BROADCAST", "ARGMAX",       "NORMALIZE",    "PERMUTE",
                                   "SWCONCAT",  "DEPTHTOSPACE", "PAD",          "GATHER",
                                   "ELTWISE",   "SPACETOBATCH", "SPACETODEPTH", "BATCHTOSPACE"};

/* The whole file; false when it can not be opened or read (a directory
   opens but fails to read, and the stream buffer throws then). */
bool ReadFile(const char *path, std::string *text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  try {
    text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception &) {
    return false;
  }
  return !file.bad();
}

/* Looks an entry point up; on failure returns false with the loader's text in
 *why (read before anything else can overwrite it). */
bool LookUp(void *library, const char *symbol, void **address, std::string *why) {
  dlerror();
  *address = dlsym(library, symbol);
  const char *text = dlerror();
  if (text) {
    *why = text;
    return false;
  }
  if (!*address) {
    *why = std::string(symbol) + ": symbol has a null address";
    return false;
  }
  return true;
}

}  // namespace

#define QEL_FACTORY_FAIL(message) Fail((message), __func__, __LINE__)

void QelSwOpsFactory::Fail(const std::string &message, const char *function, int32_t line) {
  error_.SetError(QelRet::INVALID_ARGUMENT, message, QEL_LOG_SOURCE_FILE, function, line);
}

bool QelSwOpsFactory::Init(const char *config_path) {
  if (!config_path || !*config_path) {
    for (const char *op : kDefaultOps) op_sources_[op] = kDefaultLibrary;
    configured_ = true;
    return true;
  }

  std::string text;
  if (!ReadFile(config_path, &text)) {
    QEL_FACTORY_FAIL(std::string("Could not open config file: ") + config_path);
    configured_ = false;
    return false;
  }

  /* Parsed from a string the reader keeps: its stream parse leaves the
     error positions pointing into a freed copy of the text. */
  Json::Value root;
  std::string parse_errors;
  if (!QelJsonParse(text, &root, &parse_errors)) {
    QEL_FACTORY_FAIL("Json parser error: " + parse_errors);
    configured_ = false;
    return false;
  }

  /* Only an array has elements to read; a scalar or null root has none.
     Every check below comes before the JsonCpp call that would throw. */
  if (root.isObject() && root.size() > 0) {
    QEL_FACTORY_FAIL("Custom layer config file is not an array of objects.");
    configured_ = false;
    return false;
  }
  const Json::ArrayIndex count = root.size();
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const Json::Value &element = root[i];
    std::string problem, op_name, source_file;
    if (!element.isObject() && !element.isNull()) {
      problem = "Element " + std::to_string(i) + " of custom layer config file is not an object.";
    } else if (!element.isMember("op_name")) {
      problem = "op_name tag missing in custom layer config file.";
    } else if (!element.isMember("source_file")) {
      problem = "source_file tag missing in custom layer config file.";
    } else if (!QelJsonText(element["op_name"], &op_name)) {
      problem = "op_name tag in custom layer config file is not a text.";
    } else if (!QelJsonText(element["source_file"], &source_file)) {
      problem = "source_file tag in custom layer config file is not a text.";
    }
    if (!problem.empty()) {
      QEL_FACTORY_FAIL(problem);
      configured_ = false;
      return false;
    }
    op_sources_[op_name] = source_file;
  }

  if (count > 0) configured_ = true;
  return true;
}

bool QelSwOpsFactory::IsCustomOpAvailable(const std::string &op_name) {
  if (!configured_) {
    QEL_FACTORY_FAIL("Custom layer: " + op_name +
                     " - not available due to lack of custom layer configuration file.");
    return false;
  }
  return op_sources_.count(op_name) != 0;
}

bool QelSwOpsFactory::CreateCustomOp(const std::string &op_name, QelDnnCustomLayer **layer) {
  if (!layer) {
    QEL_FACTORY_FAIL("Can not create custom layer: " + op_name + " - no place for the layer.");
    return false;
  }
  *layer = nullptr;
  if (!configured_) {
    QEL_FACTORY_FAIL("Can not create custom layer: " + op_name +
                     " - no custom layer configuration file.");
    return false;
  }
  auto source = op_sources_.find(op_name);
  if (source == op_sources_.end()) {
    QEL_FACTORY_FAIL("Can not create custom layer: " + op_name + " - no configuration info.");
    return false;
  }
  const std::string &file = source->second;

  /* The name goes to the loader exactly as configured. The loader would read
     an empty name as the main program and stop a name at a NUL, so neither
     could open the library the configuration names. */
  const char *refusal = nullptr;
  if (file.empty())
    refusal = "empty library file name";
  else if (file.find('\0') != std::string::npos)
    refusal = "library file name holds a NUL character";
  if (refusal) {
    QEL_FACTORY_FAIL("Can not open library: " + std::string(file.c_str()) + "\n(" + refusal + ")");
    return false;
  }

  dlerror();
  void *library = dlopen(file.c_str(), RTLD_LAZY);
  if (!library) {
    const char *text = dlerror();
    QEL_FACTORY_FAIL("Can not open library: " + file + "\n(" + (text ? text : "") + ")");
    return false;
  }

  void *create = nullptr;
  std::string why;
  if (!LookUp(library, "create_object", &create, &why)) {
    QEL_FACTORY_FAIL("Can not load symbol 'create_object', error: " + why);
    dlclose(library);
    return false;
  }

  /* The library's code: what it throws must not leave the loading thread
     with the library still open. */
  QelDnnCustomLayer *object = nullptr;
  std::string thrown;
  try {
    object = reinterpret_cast<QelCustomLayerCreateFn>(create)(op_name);
  } catch (const std::exception &e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (!thrown.empty()) {
    QEL_FACTORY_FAIL("Can not create custom layer: " + op_name +
                     " - create_object threw: " + thrown);
    dlclose(library);
    return false;
  }
  *layer = object;
  if (!object) {
    QEL_FACTORY_FAIL("Can not create custom layer: " + op_name +
                     " no operation defined in dynamic library: " + file);
    dlclose(library);
    return false;
  }
  layer_handles_[object] = library;
  return true;
}

bool QelSwOpsFactory::DeleteCustomOp(QelDnnCustomLayer *layer) {
  auto entry = layer_handles_.find(layer);
  if (entry == layer_handles_.end()) {
    QEL_FACTORY_FAIL("Cannot delete custom layer");
    return false;
  }
  void *library = entry->second;

  void *destroy = nullptr;
  std::string why;
  if (!LookUp(library, "destroy_object", &destroy, &why)) {
    QEL_FACTORY_FAIL("Can not load symbol 'destroy_object', error: " + why);
    /* The object lives on, so its library stays loaded: its code and the
       handle kept for it must stay valid. */
    return false;
  }

  layer_handles_.erase(entry);
  std::string thrown;
  try {
    reinterpret_cast<QelCustomLayerDestroyFn>(destroy)(layer);
  } catch (const std::exception &e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  dlclose(library);
  if (!thrown.empty()) {
    QEL_FACTORY_FAIL("Cannot delete custom layer - destroy_object threw: " + thrown);
    return false;
  }
  return true;
}

}  // namespace vorn
