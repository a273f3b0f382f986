// The profiler bridge against our stand-in profiler libraries: complete,
// refusing to connect, lacking an entry point, and absent.
#include "GravikComms.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "qel_perf_logger.h"

namespace {

// Keeps a stand-in loaded for the whole test and reads its call log.
class Stub {
 public:
  explicit Stub(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) return;
    log_ = reinterpret_cast<const char *(*)()>(dlsym(handle_, "gvkStubLog"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "gvkStubReset"));
    // A library that stayed mapped after an earlier test would still hold that test's lines.
    if (reset_) reset_();
  }
  ~Stub() {
    if (handle_) dlclose(handle_);
  }
  // log() calls its pointer unchecked, so a test has to assert this first.
  bool ok() const { return handle_ && log_ && reset_; }
  std::string log() const { return log_(); }

 private:
  void *handle_;
  const char *(*log_)() = nullptr;
  void (*reset_)() = nullptr;
};

// GRAVIK_LIBRARY decides which library gvkInitialise opens. It is process-wide, so TearDown
// removes it to keep one test's choice from reaching the next.
class GravikComms : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("GRAVIK_LIBRARY"); }
  static GravikCommsData *Connect(const char *path) {
    setenv("GRAVIK_LIBRARY", path, 1);
    return gvkInitialise("LIBVORN", 7);
  }
};

TEST_F(GravikComms, ForwardsEveryEntryPointWithTheConnection) {
  Stub stub(GVK_STUB_PATH);
  ASSERT_TRUE(stub.ok()) << dlerror();
  GravikCommsData *d = Connect(GVK_STUB_PATH);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->connection, nullptr);

  uint32_t value = 0;
  EXPECT_EQ(gvkWaitForConnection(d, &value, 1, 5000), 11);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(gvkGetTimeUS(d), 123456789012ull);
  EXPECT_EQ(gvkSendMark(d, "mark", 4), 12);
  EXPECT_EQ(gvkSendProcessingBegin(d, "LockRead()", 10, 0), 13);
  EXPECT_EQ(gvkSendProcessingEnd(d), 14);
  void *lib = gvkLibraryCreate(d, "lib", 3);
  ASSERT_NE(lib, nullptr);
  uint32_t index = 0;
  EXPECT_EQ(gvkLibraryDirtyGetFirst(d, lib, &index, 3), lib);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(gvkCountersCreate(d, lib, 9), lib);
  EXPECT_EQ(gvkCountersUpdate(d, lib), 15);
  EXPECT_EQ(gvkSendFlush(d), 16);
  gvkShutdown(d);

  // "conn" appears only when the forwarder passes on the handle that the library returned. Passing
  // the bridge pointer d itself would be logged as BADCONN.
  EXPECT_EQ(stub.log(),
            "gvkInitialise(LIBVORN,7)\n"
            "gvkWaitForConnection(conn,ptr,1,5000)\n"
            "gvkGetTimeUS(conn)\n"
            "gvkSendMark(conn,mark)\n"
            "gvkSendProcessingBegin(conn,LockRead(),10,0)\n"
            "gvkSendProcessingEnd(conn)\n"
            "gvkLibraryCreate(conn,lib)\n"
            "gvkLibraryDirtyGetFirst(conn,lib,ptr,3)\n"
            "gvkCountersCreate(conn,lib,9)\n"
            "gvkCountersUpdate(conn,lib)\n"
            "gvkSendFlush(conn)\n"
            "gvkShutdown(conn)\n");
}

TEST_F(GravikComms, UnusableLibrariesGiveNoBridge) {
  struct Case {
    const char *path;
    const char *expected_log;  // what the stand-in saw
  };
  const Case cases[] = {
      // Refuses to connect: asked once, then closed.
      {GVK_STUB_FAILING_PATH, "gvkInitialise(LIBVORN,7)\n"},
      // Lacks an entry point: never called at all.
      {GVK_STUB_PARTIAL_PATH, ""},
  };
  for (const auto &c : cases) {
    // Loaded before Connect, so that the log outlives the bridge closing its own handle. Each
    // round constructs a new Stub and so starts from an empty log.
    Stub stub(c.path);
    ASSERT_TRUE(stub.ok()) << c.path;
    EXPECT_EQ(Connect(c.path), nullptr) << c.path;
    EXPECT_EQ(stub.log(), c.expected_log) << c.path;
  }
  EXPECT_EQ(Connect("/nonexistent/libGravikDeveloper.so"), nullptr);
  // An empty name opens the main program, whose lookups find these very
  // forwarders: refused instead of calling itself without end.
  ASSERT_NE(dlsym(dlopen(nullptr, RTLD_LAZY), "gvkInitialise"), nullptr);
  EXPECT_EQ(Connect(""), nullptr);
  unsetenv("GRAVIK_LIBRARY");  // the default name is not installed here
  EXPECT_EQ(gvkInitialise("LIBVORN", 7), nullptr);
}

TEST_F(GravikComms, NullBridgeDoesNothing) {
  uint32_t value = 5, index = 6;
  EXPECT_EQ(gvkWaitForConnection(nullptr, &value, 1, 5000), 0);
  EXPECT_EQ(gvkGetTimeUS(nullptr), 0u);
  EXPECT_EQ(gvkSendMark(nullptr, "m", 1), 0);
  EXPECT_EQ(gvkSendProcessingBegin(nullptr, "m", 1, 0), 0);
  EXPECT_EQ(gvkSendProcessingEnd(nullptr), 0);
  EXPECT_EQ(gvkLibraryCreate(nullptr, "l", 1), nullptr);
  EXPECT_EQ(gvkLibraryDirtyGetFirst(nullptr, nullptr, &index, 0), nullptr);
  EXPECT_EQ(gvkCountersCreate(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(gvkCountersUpdate(nullptr, nullptr), 0);
  EXPECT_EQ(gvkSendFlush(nullptr), 0);
  gvkShutdown(nullptr);
  // The out-parameters keep their starting values 5 and 6, so a null bridge must not write through
  // them either.
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(index, 6u);
}

TEST_F(GravikComms, LoggerMarksReachTheProfiler) {
  Stub stub(GVK_STUB_PATH);
  ASSERT_TRUE(stub.ok());
  GravikCommsData *d = Connect(GVK_STUB_PATH);
  ASSERT_NE(d, nullptr);
  vorn::QelPerfLogger log(16);
  log.SetGravik(d);
  // The name has 13 characters, which is the length expected in the log. The external measurement
  // on the next line adds nothing to it.
  log.MeasureEnd(log.MeasureStart("Setup buffers", 0));
  log.AppendExtMeasurement("external", 3, 0);
  // Detached before the shutdown, so the logger does not keep a pointer to a closed bridge.
  log.SetGravik(nullptr);
  gvkShutdown(d);
  EXPECT_EQ(stub.log(),
            "gvkInitialise(LIBVORN,7)\n"
            "gvkSendProcessingBegin(conn,Setup buffers,13,0)\n"
            "gvkSendProcessingEnd(conn)\n"
            "gvkShutdown(conn)\n");
}

}  // namespace
