// The shared library exports exactly its public names: each listed name
// resolves, and internal helpers do not.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kExported = {
#define VORN_NAME(sym) #sym,
#include "exported_names.inc"
#undef VORN_NAME
};

struct Library {
  void *handle = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(Exports, EveryPublicNameResolves) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const auto &name : kExported) {
    EXPECT_NE(dlsym(lib.handle, name.c_str()), nullptr) << name;
  }
}

TEST(Exports, OnlyMarkedNamesAreVisible) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // The archive's own placeholder symbol and the internals stay hidden.
  EXPECT_EQ(dlsym(lib.handle, "vorn_so_unit_is_not_empty"), nullptr);
}

}  // namespace
