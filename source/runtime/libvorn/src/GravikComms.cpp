/*
 * Routes profiler calls to a library that is loaded at run time, so nothing here links against it.
 * gvkInitialise opens the library, resolves its entry points into a new record and connects. The
 * other forwarders take that record, replace it with the stored connection handle and call through
 * the matching pointer. gvkShutdown frees the record, so it has to be the last call made with it.
 * No lock guards the record here.
 */
#include "GravikComms.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <new>

namespace {

const char kDefaultLibrary[] = "libGravikDeveloper.so";

// Stores what dlsym found even when the result is false, so a failed lookup can leave null or a
// forwarder's own address in the record.
template <class Fn>
bool lookup(void *library, const char *name, Fn *out, Fn ours) {
  *out = reinterpret_cast<Fn>(dlsym(library, name));
  // A "library" that resolves to these forwarders (the main program's handle
  // for an empty name, or this library itself) would call itself forever.
  return *out != nullptr && *out != ours;
}

/* All twelve or nothing: a library without one of them is treated as absent,
   so no forwarder can ever call through a missing entry point. */
bool lookup_all(GravikCommsData *d) {
  void *l = d->library;
  // The chain stops at the first failed name and leaves later pointers null, so the caller must
  // discard the record on false.
  return lookup(l, "gvkInitialise", &d->initialise,
                reinterpret_cast<GvkInitialiseFn>(&gvkInitialise)) &&
         lookup(l, "gvkShutdown", &d->shutdown, reinterpret_cast<GvkShutdownFn>(&gvkShutdown)) &&
         lookup(l, "gvkWaitForConnection", &d->wait_for_connection,
                reinterpret_cast<GvkWaitForConnectionFn>(&gvkWaitForConnection)) &&
         lookup(l, "gvkGetTimeUS", &d->get_time_us,
                reinterpret_cast<GvkGetTimeUSFn>(&gvkGetTimeUS)) &&
         lookup(l, "gvkSendMark", &d->send_mark, reinterpret_cast<GvkSendMarkFn>(&gvkSendMark)) &&
         lookup(l, "gvkSendProcessingBegin", &d->send_processing_begin,
                reinterpret_cast<GvkSendProcessingBeginFn>(&gvkSendProcessingBegin)) &&
         lookup(l, "gvkSendProcessingEnd", &d->send_processing_end,
                reinterpret_cast<GvkSendProcessingEndFn>(&gvkSendProcessingEnd)) &&
         lookup(l, "gvkLibraryCreate", &d->library_create,
                reinterpret_cast<GvkLibraryCreateFn>(&gvkLibraryCreate)) &&
         lookup(l, "gvkLibraryDirtyGetFirst", &d->library_dirty_get_first,
                reinterpret_cast<GvkLibraryDirtyGetFirstFn>(&gvkLibraryDirtyGetFirst)) &&
         lookup(l, "gvkCountersCreate", &d->counters_create,
                reinterpret_cast<GvkCountersCreateFn>(&gvkCountersCreate)) &&
         lookup(l, "gvkCountersUpdate", &d->counters_update,
                reinterpret_cast<GvkCountersUpdateFn>(&gvkCountersUpdate)) &&
         lookup(l, "gvkSendFlush", &d->send_flush, reinterpret_cast<GvkSendFlushFn>(&gvkSendFlush));
}

}  // namespace

// A null record means there is no profiler: every forwarder then does nothing.
extern "C" {

GravikCommsData *gvkInitialise(const char *name, uint32_t length) {
  // The empty parentheses zero every member. An allocation failure becomes the same null that
  // means no profiler.
  GravikCommsData *d = new (std::nothrow) GravikCommsData();
  if (!d) return nullptr;
  // Ignored in set-user-id programs, where it would load code of the caller's
  // choosing.
  const char *path = secure_getenv("GRAVIK_LIBRARY");
  // A variable that is set but empty is not null, so it does not select the default name.
  // RTLD_LOCAL keeps the library's gvk names, which equal the ones defined here, out of global
  // symbol lookup.
  d->library = dlopen(path ? path : kDefaultLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!d->library) {
    delete d;
    return nullptr;
  }
  d->connection = nullptr;
  // Lookup must come first because the connection is made through a pointer it stores. A null
  // connection is handled like a missing symbol: the library is closed, then the record that holds
  // its handle is freed.
  if (!lookup_all(d) || !(d->connection = d->initialise(name, length))) {
    dlclose(d->library);
    delete d;
    return nullptr;
  }
  return d;
}

void gvkShutdown(GravikCommsData *comms) {
  if (!comms) return;
  // The order is fixed: the profiler's shutdown code lives in the library, so it has to run before
  // dlclose, and the handle is read from the record before delete.
  comms->shutdown(comms->connection);
  dlclose(comms->library);
  delete comms;
}

int32_t gvkWaitForConnection(GravikCommsData *comms, uint32_t *value, uint32_t arg1,
                             uint32_t arg2) {
  // Without a record, value is left unwritten, so a caller that reads it must have set it
  // beforehand.
  if (!comms) return 0;
  return comms->wait_for_connection(comms->connection, value, arg1, arg2);
}

uint64_t gvkGetTimeUS(GravikCommsData *comms) {
  return comms ? comms->get_time_us(comms->connection) : 0;
}

int32_t gvkSendMark(GravikCommsData *comms, const char *name, uint32_t length) {
  if (!comms) return {};
  return comms->send_mark(comms->connection, name, length);
}

int32_t gvkSendProcessingBegin(GravikCommsData *comms, const char *name, uint32_t length,
                               uint32_t flags) {
  if (!comms) return {};
  return comms->send_processing_begin(comms->connection, name, length, flags);
}

int32_t gvkSendProcessingEnd(GravikCommsData *comms) {
  return comms ? comms->send_processing_end(comms->connection) : 0;
}

void *gvkLibraryCreate(GravikCommsData *comms, const char *name, uint32_t length) {
  if (!comms) return {};
  return comms->library_create(comms->connection, name, length);
}

void *gvkLibraryDirtyGetFirst(GravikCommsData *comms, void *library, uint32_t *index,
                              uint32_t flags) {
  // As with a null record elsewhere, nothing is written through index; the null result is the only
  // sign.
  if (!comms) return {};
  return comms->library_dirty_get_first(comms->connection, library, index, flags);
}

void *gvkCountersCreate(GravikCommsData *comms, void *library, uint32_t count) {
  // The record is tested before library is used, so the null that gvkLibraryCreate returns without
  // a profiler can be passed straight in.
  if (!comms) return {};
  return comms->counters_create(comms->connection, library, count);
}

int32_t gvkCountersUpdate(GravikCommsData *comms, void *counters) {
  if (!comms) return {};
  return comms->counters_update(comms->connection, counters);
}

int32_t gvkSendFlush(GravikCommsData *comms) {
  return comms ? comms->send_flush(comms->connection) : 0;
}

}  // extern "C"
