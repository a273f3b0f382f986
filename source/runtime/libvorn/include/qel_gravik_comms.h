#ifndef QEL_GRAVIK_COMMS_H
#define QEL_GRAVIK_COMMS_H

/* Forwarders to the optional Gravik developer profiler, exported under the
   profiler's own entry-point names. gvkInitialise loads the library named by
   "GRAVIK_LIBRARY" (default "libGravikDeveloper.so") and connects; it returns
   null when the library is absent, incomplete or does not connect, and a null
   record means there is no profiler. Every other forwarder takes the record
   first and calls the library's function of the same name with the
   connection in its place, returning its result unchanged. */

#include <stdint.h>

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GravikCommsData GravikCommsData;

VORN_EXPORT GravikCommsData *gvkInitialise(const char *name, uint32_t length);
VORN_EXPORT void gvkShutdown(GravikCommsData *comms);
VORN_EXPORT int32_t gvkWaitForConnection(GravikCommsData *comms, uint32_t *value, uint32_t arg1,
                                         uint32_t arg2);
VORN_EXPORT uint64_t gvkGetTimeUS(GravikCommsData *comms);
VORN_EXPORT int32_t gvkSendMark(GravikCommsData *comms, const char *name, uint32_t length);
VORN_EXPORT int32_t gvkSendProcessingBegin(GravikCommsData *comms, const char *name,
                                           uint32_t length, uint32_t flags);
VORN_EXPORT int32_t gvkSendProcessingEnd(GravikCommsData *comms);
VORN_EXPORT void *gvkLibraryCreate(GravikCommsData *comms, const char *name, uint32_t length);
VORN_EXPORT void *gvkLibraryDirtyGetFirst(GravikCommsData *comms, void *library, uint32_t *index,
                                          uint32_t flags);
VORN_EXPORT void *gvkCountersCreate(GravikCommsData *comms, void *library, uint32_t count);
VORN_EXPORT int32_t gvkCountersUpdate(GravikCommsData *comms, void *counters);
VORN_EXPORT int32_t gvkSendFlush(GravikCommsData *comms);

#ifdef __cplusplus
}
#endif

#endif
