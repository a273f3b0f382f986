/*
 * Wraps the system calls in plain functions, gathers them in one constant table and keeps an
 * atomic pointer to the table in use. Callers fetch that pointer and call through it. An exchange
 * therefore redirects later fetches only: code still holding an earlier pointer goes on calling
 * the old table.
 */
#include "qel_syscalls.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>

namespace {

int sys_open(const char *path, int flags) { return ::open(path, flags); }
int sys_close(int fd) { return ::close(fd); }
int sys_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t sys_read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t sys_write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }
void *sys_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int sys_munmap(void *addr, size_t length) { return ::munmap(addr, length); }
int sys_pipe(int fds[2]) { return ::pipe(fds); }
long sys_page_size(void) { return ::sysconf(_SC_PAGESIZE); }

// Initialised by position, so the order must follow the fields of QelSyscalls.
const QelSyscalls kRealCalls = {sys_open, sys_close, sys_ioctl, sys_read, sys_write,
                                sys_poll, sys_mmap,  sys_munmap, sys_pipe, sys_page_size};

std::atomic<const QelSyscalls *> g_table{&kRealCalls};

}  // namespace

extern "C" const QelSyscalls *QelGetSyscalls(void) {
  return g_table.load(std::memory_order_acquire);
}

// The release half of the exchange makes the new table's contents visible to threads whose acquire
// load sees the pointer.
extern "C" const QelSyscalls *QelSetSyscalls(const QelSyscalls *table) {
  return g_table.exchange(table ? table : &kRealCalls, std::memory_order_acq_rel);
}
