#ifndef CUSTOM_STUB_CLIENT_H
#define CUSTOM_STUB_CLIENT_H

/* Test access to the stand-in custom-layer libraries: their call log and
   count of live layer objects, whether a library is still mapped, and the
   configuration file that names them for a factory. */

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

// Keeps a stand-in loaded for the whole test and reads its call log.
class Stub {
 public:
  explicit Stub(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) return;
    log_ = reinterpret_cast<const char *(*)()>(dlsym(handle_, "qel_custom_stub_log"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "qel_custom_stub_reset"));
    live_ = reinterpret_cast<int (*)()>(dlsym(handle_, "qel_custom_stub_live"));
    delete_live_ = reinterpret_cast<void (*)()>(dlsym(handle_, "qel_custom_stub_delete_live"));
    if (reset_) reset_();
  }
  ~Stub() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ && log_ && reset_ && live_; }
  std::string log() const { return log_(); }
  int live() const { return live_(); }
  /* Deletes the objects a library without destroy_object leaves alive. */
  void DeleteLive() const {
    if (delete_live_) delete_live_();
  }

 private:
  void *handle_;
  const char *(*log_)() = nullptr;
  void (*reset_)() = nullptr;
  int (*live_)() = nullptr;
  void (*delete_live_)() = nullptr;
};

// Whether some handle still keeps the library mapped.
inline bool IsLoaded(const char *path) {
  void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// Lines of a stand-in's log that record a call of execute, of any layer
// object or of those whose label starts with label (e.g. "ADDER#").
inline size_t ExecuteLines(const std::string &log, const std::string &label = "") {
  const std::string start = "execute(" + label;
  size_t count = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, start.size(), start) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// A custom-layer configuration file serving each operation name from its
// library file; removed with the object.
class CustomConfig {
 public:
  explicit CustomConfig(const std::vector<std::pair<std::string, std::string>> &served) {
    char path[] = "/tmp/qel_custom_config_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    std::ofstream out(path_);
    out << "[";
    for (size_t i = 0; i < served.size(); ++i)
      out << (i ? ", " : "") << "{\"op_name\": \"" << served[i].first << "\", \"source_file\": \""
          << served[i].second << "\"}";
    out << "]";
  }
  ~CustomConfig() { unlink(path_.c_str()); }
  CustomConfig(const CustomConfig &) = delete;
  CustomConfig &operator=(const CustomConfig &) = delete;
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace
}  // namespace vorn

#endif
