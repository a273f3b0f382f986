// A stand-in custom-layer library. Its layer objects copy the first input's
// bytes into every output, each byte plus the parameter "add" when given.
// The parameter "throw" set to "configure" or "execute" makes that call
// throw; create_object throws for the operation name "THROWING", and
// destroy_object throws (after destroying the object) for objects made for
// "THROWING_DESTROY". Every entry-point call appends one line to a log that
// tests read with qel_custom_stub_log(); a configure line also lists the
// parameters by name and the ids of the descriptions it was given, in order.
// Built four ways: complete, without create_object
// (QEL_CUSTOM_STUB_NO_CREATE), without destroy_object
// (QEL_CUSTOM_STUB_NO_DESTROY), and with a create_object that serves no name
// (QEL_CUSTOM_STUB_NULL).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_dnn_custom_layer.h"

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_log;
std::set<const void *> g_live;   // objects made here and still alive
[[maybe_unused]] int g_next_id;  // unused by the variant that creates nothing

// Not std::to_string: its inline tables would be unique symbols, which keep
// a library mapped after its last dlclose, and the tests check unloading.
std::string num(size_t value) {
  char text[24];
  snprintf(text, sizeof text, "%zu", value);
  return text;
}

void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log += line;
  g_log += '\n';
}

// "name=value" of every parameter, sorted by name, comma-separated.
std::string texts(const std::unordered_map<std::string, std::string> &params) {
  std::vector<std::string> pairs;
  for (const auto &p : params) pairs.push_back(p.first + "=" + p.second);
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (const std::string &p : pairs) text += (text.empty() ? "" : ",") + p;
  return text;
}

// The descriptions' ids in the order given, comma-separated ("-" for none).
std::string ids(const std::vector<std::unique_ptr<vorn::QelDnnBufAttrs>> &attrs) {
  std::string text;
  for (const auto &a : attrs) text += (text.empty() ? "" : ",") + (a ? num(a->id()) : "-");
  return text;
}

class StubLayer : public vorn::QelDnnCustomLayer {
 public:
  StubLayer(const std::string &op_name, int id) : op_name_(op_name), id_(id) {}
  ~StubLayer() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.erase(this);
  }

  // Refuses parameters holding "reject"; keeps the sizes Execute needs.
  bool Configure(std::unordered_map<std::string, std::string> &params,
                 std::vector<std::unique_ptr<vorn::QelDnnBufAttrs>> &inputs,
                 std::vector<std::unique_ptr<vorn::QelDnnBufAttrs>> &outputs) override {
    note("configure(" + label() + ",params=" + num(params.size()) + ",in=" + num(inputs.size()) +
         ",out=" + num(outputs.size()) + ") params{" + texts(params) + "} in{" + ids(inputs) +
         "} out{" + ids(outputs) + "}");
    input_size_ = inputs.empty() || !inputs[0] ? 0 : inputs[0]->size();
    output_sizes_.clear();
    for (const auto &out : outputs) output_sizes_.push_back(out ? out->size() : 0);
    auto add = params.find("add");
    add_ = add == params.end() ? 0 : atoi(add->second.c_str());
    auto thrown = params.find("throw");
    throw_in_ = thrown == params.end() ? "" : thrown->second;
    if (throw_in_ == "configure") throw std::runtime_error("stub configure failure");
    return params.count("reject") == 0;
  }

  bool Execute(signed char **inputs, signed char **outputs) override {
    note("execute(" + label() + ")");
    if (throw_in_ == "execute") throw std::runtime_error("stub execute failure");
    for (size_t i = 0; i < output_sizes_.size(); ++i) {
      const unsigned n = std::min(input_size_, output_sizes_[i]);
      for (unsigned k = 0; k < n; ++k)
        outputs[i][k] = static_cast<signed char>(static_cast<unsigned char>(inputs[0][k]) + add_);
    }
    return true;
  }

  std::string label() const { return op_name_ + "#" + num(id_); }
  const std::string &op_name() const { return op_name_; }

 private:
  std::string op_name_;
  int id_;
  unsigned input_size_ = 0;
  std::vector<unsigned> output_sizes_;
  int add_ = 0;
  std::string throw_in_;
};

}  // namespace

// Valid until the next call. Not thread_local: a thread-local destructor
// would keep the library mapped until the thread ends.
STUB_API const char *qel_custom_stub_log() {
  static std::string copy;
  std::lock_guard<std::mutex> lock(g_mutex);
  copy = g_log;
  return copy.c_str();
}

STUB_API void qel_custom_stub_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
}

// Deletes every object still alive, for tests of the variant whose objects
// the runtime cannot have destroyed.
STUB_API void qel_custom_stub_delete_live() {
  std::set<const void *> live;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    live = g_live;
  }
  for (const void *p : live) delete static_cast<const StubLayer *>(p);
}

// Objects created and not yet destroyed.
STUB_API int qel_custom_stub_live() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_live.size());
}

#ifndef QEL_CUSTOM_STUB_NO_CREATE
STUB_API vorn::QelDnnCustomLayer *create_object(const std::string &op_name) {
#ifdef QEL_CUSTOM_STUB_NULL
  note("create(" + op_name + ")->null");
  return nullptr;
#else
  if (op_name == "THROWING") throw std::runtime_error("stub create failure");
  int id;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    id = ++g_next_id;
  }
  StubLayer *layer = new StubLayer(op_name, id);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.insert(layer);
  }
  note("create(" + op_name + ")->" + layer->label());
  return layer;
#endif
}
#endif

#ifndef QEL_CUSTOM_STUB_NO_DESTROY
STUB_API void destroy_object(vorn::QelDnnCustomLayer *layer) {
  bool ours;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ours = g_live.count(layer) == 1;
  }
  if (!ours) {
    note("destroy(foreign)");
    return;
  }
  StubLayer *stub = static_cast<StubLayer *>(layer);
  note("destroy(" + stub->label() + ")");
  const bool throws = stub->op_name() == "THROWING_DESTROY";
  delete stub;
  if (throws) throw std::runtime_error("stub destroy failure");
}
#endif
