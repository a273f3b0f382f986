#ifndef QEL_SYSCALLS_H
#define QEL_SYSCALLS_H

/* The one path by which the device access layer reaches the kernel driver.
   Every entry behaves like the system call of the same name (-1 and errno on
   failure), so error reporting is the same whichever table is installed. The
   default table makes the real calls; an emulated device installs its own.
   This is a test hook, not application interface: it is not installed, and
   libvornsession.so exports only QelSetSyscalls, so that an emulated device
   linked beside the shared library can install itself. */

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelSyscalls {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout_ms);
  void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *addr, size_t length);
  int (*pipe)(int fds[2]);
  long (*page_size)(void);
} QelSyscalls;

/* The table in use; never null. Not exported: only the library itself and
   programs linking its layer archives call it. */
const QelSyscalls *QelGetSyscalls(void);

/* Installs a table (null restores the real calls) and returns the previous one.
   The table must stay valid until it is replaced. */
VORN_EXPORT const QelSyscalls *QelSetSyscalls(const QelSyscalls *table);

/* Closes *fd through the table when it is open (not negative) and marks it
   closed (-1), so a second call does nothing. */
static inline void QelCloseFd(int *fd) {
  if (*fd >= 0) QelGetSyscalls()->close(*fd);
  *fd = -1;
}

#ifdef __cplusplus
}
#endif

#endif
