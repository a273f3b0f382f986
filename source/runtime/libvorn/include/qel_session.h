#ifndef QEL_SESSION_H
#define QEL_SESSION_H

/* An application's handle on one accelerator core: memory objects, the
   cache policy and queue depth of new networks, and network creation. */

#include <stdint.h>

#include "qel_dnn.h"
#include "qel_error.h"
#include "qel_memory.h"
#include "vorn_export.h"

namespace vorn {

class QelSession {
 public:
  /* A new memory object owned by the caller (release it with ReleaseMemory),
     or null. */
  virtual QelMemory *AllocateMemory(uint64_t size, const char *name, uint32_t flags) = 0;
  virtual QelMemory *ImportMemory(QelImportHandle *handle, uint32_t flags) = 0;
  /* The export handle is part of the memory object. */
  virtual QelExportHandle *ExportMemory(QelMemory *memory, uint32_t flags) = 0;
  virtual void ReleaseMemory(const QelMemory *memory) = 0;
  /* Exactly one of the cache bits 0x10, 0x20, 0x40; reaches networks
     created afterwards. */
  virtual bool SetInternalCachePolicy(uint32_t flags) = 0;
  /* Execution tasks of each network created afterwards; 0 to 64. */
  virtual bool SetExecQueueDepth(int32_t depth) = 0;
  /* A new network owned by the caller (delete it before the session), or
     null. The custom-layer configuration path may be null or empty. */
  virtual QelDnn *CreateDnnNetwork(const char *path, const char *custom_config) = 0;
  virtual QelDnn *CreateDnnNetwork(const void *buffer, uint32_t size,
                                   const char *custom_config) = 0;
  virtual const QelError *GetLastError() const = 0;
  virtual ~QelSession() = default;
};

}  // namespace vorn

/* A new session on core index, owned by the caller; never null: a session
   whose device could not be opened reports it through GetLastError(). */
extern "C" VORN_EXPORT vorn::QelSession *CreateQelSession(int32_t index);

#endif
