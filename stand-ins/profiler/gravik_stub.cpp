// A stand-in for the Gravik developer profiler: the twelve entry points, each
// of which appends one line describing its call to a log that tests read with
// gvkStubLog(). Built three ways: complete, with an initialise that refuses to
// connect (GVK_STUB_FAIL_INIT), and without gvkCountersUpdate (GVK_STUB_PARTIAL).
#include <stdint.h>

#include <mutex>
#include <sstream>
#include <string>

#define GVK_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_log;
int g_connection;  // its address is the connection handle

void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log += line;
  g_log += '\n';
}

// The handle a forwarder passed, as the log shows it.
const char *conn_text(void *conn) { return conn == &g_connection ? "conn" : "BADCONN"; }

// The bytes as given; a zero byte shows as \0 so the log stays one string.
std::string text(const char *name, uint32_t length) {
  if (!name) return "(null)";
  std::string out;
  for (uint32_t i = 0; i < length; ++i) out += name[i] ? std::string(1, name[i]) : "\\0";
  return out;
}

}  // namespace

GVK_API const char *gvkStubLog() {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_mutex);
  copy = g_log;
  return copy.c_str();
}

GVK_API void gvkStubReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
}

GVK_API void *gvkInitialise(const char *name, uint32_t length) {
  std::ostringstream s;
  s << "gvkInitialise(" << text(name, length) << "," << length << ")";
  note(s.str());
#ifdef GVK_STUB_FAIL_INIT
  return nullptr;
#else
  return &g_connection;
#endif
}

GVK_API void gvkShutdown(void *conn) { note(std::string("gvkShutdown(") + conn_text(conn) + ")"); }

GVK_API int32_t gvkWaitForConnection(void *conn, uint32_t *value, uint32_t a, uint32_t b) {
  std::ostringstream s;
  s << "gvkWaitForConnection(" << conn_text(conn) << "," << (value ? "ptr" : "null") << "," << a
    << "," << b << ")";
  note(s.str());
  if (value) *value = 42;
  return 11;
}

GVK_API uint64_t gvkGetTimeUS(void *conn) {
  note(std::string("gvkGetTimeUS(") + conn_text(conn) + ")");
  return 123456789012ull;
}

GVK_API int32_t gvkSendMark(void *conn, const char *name, uint32_t length) {
  note(std::string("gvkSendMark(") + conn_text(conn) + "," + text(name, length) + ")");
  return 12;
}

GVK_API int32_t gvkSendProcessingBegin(void *conn, const char *name, uint32_t length,
                                       uint32_t flags) {
  std::ostringstream s;
  s << "gvkSendProcessingBegin(" << conn_text(conn) << "," << text(name, length) << "," << length
    << "," << flags << ")";
  note(s.str());
  return 13;
}

GVK_API int32_t gvkSendProcessingEnd(void *conn) {
  note(std::string("gvkSendProcessingEnd(") + conn_text(conn) + ")");
  return 14;
}

GVK_API void *gvkLibraryCreate(void *conn, const char *name, uint32_t length) {
  note(std::string("gvkLibraryCreate(") + conn_text(conn) + "," + text(name, length) + ")");
  return &g_connection + 1;
}

GVK_API void *gvkLibraryDirtyGetFirst(void *conn, void *library, uint32_t *index,
                                      uint32_t flags) {
  std::ostringstream s;
  s << "gvkLibraryDirtyGetFirst(" << conn_text(conn) << ","
    << (library == &g_connection + 1 ? "lib" : "otherlib") << "," << (index ? "ptr" : "null")
    << "," << flags << ")";
  note(s.str());
  if (index) *index = 7;
  return library;
}

GVK_API void *gvkCountersCreate(void *conn, void *library, uint32_t count) {
  std::ostringstream s;
  s << "gvkCountersCreate(" << conn_text(conn) << ","
    << (library == &g_connection + 1 ? "lib" : "otherlib") << "," << count << ")";
  note(s.str());
  return library;
}

#ifndef GVK_STUB_PARTIAL
GVK_API int32_t gvkCountersUpdate(void *conn, void *counters) {
  note(std::string("gvkCountersUpdate(") + conn_text(conn) + "," +
       (counters == &g_connection + 1 ? "lib" : "other") + ")");
  return 15;
}
#endif

GVK_API int32_t gvkSendFlush(void *conn) {
  note(std::string("gvkSendFlush(") + conn_text(conn) + ")");
  return 16;
}
