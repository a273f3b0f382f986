/*
 * Defines the pointer types and the record that bind the profiler by symbol name at run time. Each
 * type fixes the signature used to call an address found in the loaded library, and the record
 * keeps those addresses together with the library handle and the connection they need.
 */
#ifndef GRAVIK_COMMS_H
#define GRAVIK_COMMS_H

/* The bridge record behind the exported gvk forwarders. The profiler's own
   entry points take its connection handle where the forwarders take the
   record. */

#include <stdint.h>

#include "qel_gravik_comms.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *GvkConnection;

/* Takes no connection because it produces one; null means failure. Addresses are cast to these
   types, so the compiler cannot detect a signature that differs from the library's. */
typedef GvkConnection (*GvkInitialiseFn)(const char *name, uint32_t length);
typedef void (*GvkShutdownFn)(GvkConnection conn);
typedef int32_t (*GvkWaitForConnectionFn)(GvkConnection conn, uint32_t *value, uint32_t arg1,
                                          uint32_t arg2);
typedef uint64_t (*GvkGetTimeUSFn)(GvkConnection conn);
typedef int32_t (*GvkSendMarkFn)(GvkConnection conn, const char *name, uint32_t length);
typedef int32_t (*GvkSendProcessingBeginFn)(GvkConnection conn, const char *name, uint32_t length,
                                            uint32_t flags);
typedef int32_t (*GvkSendProcessingEndFn)(GvkConnection conn);
typedef void *(*GvkLibraryCreateFn)(GvkConnection conn, const char *name, uint32_t length);
typedef void *(*GvkLibraryDirtyGetFirstFn)(GvkConnection conn, void *library, uint32_t *index,
                                           uint32_t flags);
typedef void *(*GvkCountersCreateFn)(GvkConnection conn, void *library, uint32_t count);
typedef int32_t (*GvkCountersUpdateFn)(GvkConnection conn, void *counters);
typedef int32_t (*GvkSendFlushFn)(GvkConnection conn);

/* Filled by gvkInitialise and only read by the forwarders until gvkShutdown deletes it. */
struct GravikCommsData {
  GvkConnection connection; /* non-null once connected */
  /* Has to stay open as long as the function pointers below are in use, since they point into it. */
  void *library;            /* dlopen handle */
  GvkInitialiseFn initialise;
  GvkShutdownFn shutdown;
  GvkWaitForConnectionFn wait_for_connection;
  GvkGetTimeUSFn get_time_us;
  GvkSendMarkFn send_mark;
  GvkSendProcessingBeginFn send_processing_begin;
  GvkSendProcessingEndFn send_processing_end;
  GvkLibraryCreateFn library_create;
  GvkLibraryDirtyGetFirstFn library_dirty_get_first;
  GvkCountersCreateFn counters_create;
  GvkCountersUpdateFn counters_update;
  GvkSendFlushFn send_flush;
};

#ifdef __cplusplus
}
#endif

#endif
