#ifndef CUSTOM_STUB_CLIENT_H
#define CUSTOM_STUB_CLIENT_H

/* Test access to the stand-in custom-layer libraries: their call log and
   count of live layer objects, and whether a library is still mapped. */

#include <dlfcn.h>

#include <string>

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

}  // namespace
}  // namespace vorn

#endif
