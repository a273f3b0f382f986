// One open of an emulated core: socket pair, wake-ups, engine and fence
// watcher threads, and the teardown that releases all of it.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qelemu_internal.h"

namespace qelemu {

Buf::~Buf() {
  // An allocation's memory goes back with the backing.
  if (!backing && view) ::munmap(view, view_len);
  if (!backing && memfd >= 0) ::close(memfd);
  if (input_fence >= 0) ::close(input_fence);
}

Command::~Command() {
  for (auto &d : deps)
    if (d.fence >= 0) ::close(d.fence);
}

void Context::Wake() {
  uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  cv.notify_all();
  answered_cv.notify_all();
}

void Context::WakeInputs() {
  uint64_t one = 1;
  if (engine_in_inputs && wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

std::shared_ptr<Context> OpenContext(QelEmu::State *s, int core, const DeviceConfig &cfg) {
  auto c = std::make_shared<Context>();
  c->core = core;
  c->cfg = cfg;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  c->lib_fd = sv[0];
  c->emu_fd = sv[1];
  c->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  c->merge_wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (c->wake_fd < 0 || c->merge_wake_fd < 0) {
    int e = errno;
    for (int fd : {c->lib_fd, c->emu_fd, c->wake_fd, c->merge_wake_fd})
      if (fd >= 0) ::close(fd);
    errno = e;
    return nullptr;
  }
  c->engine = std::thread(EngineMain, s, c);
  c->watcher = std::thread(WatcherMain, c);
  return c;
}

void CloseContext(QelEmu::State *s, std::shared_ptr<Context> c) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->closing = true;
  }
  // Unblocks an engine stuck sending to a full socket.
  ::shutdown(c->emu_fd, SHUT_WR);
  c->Wake();
  uint64_t one = 1;
  (void)!::write(c->merge_wake_fd, &one, sizeof one);
  c->engine.join();
  c->watcher.join();

  // Anything the library wrote straight to the socket bypassed the seam.
  char probe[8];
  if (::recv(c->emu_fd, probe, sizeof probe, MSG_DONTWAIT) > 0) {
    Event e;
    e.kind = Kind::Close;
    e.core = c->core;
    e.fd = c->lib_fd;
    Violation(s, &e, EINVAL, "data written to the device descriptor outside the seam");
    Log(s, e);
  }
  std::lock_guard<std::mutex> lock(c->mu);
  for (auto &f : c->out_fences) SignalFence(&f.writer, false);
  c->out_fences.clear();
  c->run_queue.clear();
  c->unanswered.clear();
  c->bufs.clear();
  c->onchip.clear();
  c->ranges.clear();
  c->pool->Close();
  {
    std::lock_guard<std::mutex> send_lock(c->send_mu);
    ::close(c->emu_fd);
    c->emu_fd = -1;
  }
  ::close(c->wake_fd);
  ::close(c->merge_wake_fd);
  c->wake_fd = c->merge_wake_fd = -1;
  c->cv.notify_all();
  c->answered_cv.notify_all();
}

}  // namespace qelemu
