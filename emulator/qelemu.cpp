// The emulator object and its seam table: device descriptors go to the
// emulated contexts, everything else to the real system calls.
#include "qelemu.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "qelemu_internal.h"

namespace qelemu {

// Decides for each system call on the seam whether an emulated device context or the real kernel
// handles it, by looking the descriptor up in the context table. The emu_ functions are plain
// functions without an object, so they reach the state through this one global pointer, which the
// constructor sets before it installs the table and the destructor clears last. A device call
// typically finds its context, builds an event, tries an injected fault, works under the context's
// mutex and logs the outcome. The state mutex guards the devices, contexts, faults and host
// mappings, and a separate log mutex guards events and violations.
std::atomic<QelEmu::State *> g_state{nullptr};

// The names follow the order of the enum, so a new kind needs its name at the same position. The
// assertion catches a missing name but not two swapped ones.
const char *KindName(Kind kind) {
  static const char *const kNames[] = {
      "Open",  "Close",   "GetProps",   "GetHeaps",  "Alloc",    "Import",       "Export",
      "Free",  "MapOnchip", "Map",      "Unmap",     "BufStatus", "Sync",        "Cancel",
      "UnknownIoctl", "Comment", "Submit", "BadWrite", "Read",   "PollDevice",   "PollOther",
      "Mmap",  "Munmap",  "Pipe",       "CommandStart", "CommandOp", "Response"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Kind::Count),
                "a name per kind");
  size_t i = static_cast<size_t>(kind);
  return i < static_cast<size_t>(Kind::Count) ? kNames[i] : "?";
}

DeviceConfig DeviceConfig::Default() {
  DeviceConfig c;
  c.props[QEL_PROPS_PRESENT_BYTE] = 1;
  c.heaps[0] = {1, QEL_HEAP_TYPE_UNIFIED, QEL_HEAP_ATTR_ALLOC};
  c.heaps[1] = {2, QEL_HEAP_TYPE_DMABUF, QEL_HEAP_ATTR_IMPORT};
  c.heaps[2] = {3, QEL_HEAP_TYPE_ANONYMOUS, QEL_HEAP_ATTR_IMPORT};
  c.heaps[3] = {4, QEL_HEAP_TYPE_OCM, QEL_HEAP_ATTR_ONCHIP};
  return c;
}

std::string Hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Works for steps that are not powers of two. For 5000 and 4096 the remainder is 904, so 3192 is
// added to give 8192. A step of 0 returns v unchanged instead of dividing by zero.
uint64_t RoundUp(uint64_t v, uint64_t to) {
  if (to == 0) return v;
  uint64_t r = v % to;
  return r == 0 ? v : v + (to - r);
}

long RealPageSize() { return ::sysconf(_SC_PAGESIZE); }

// Returns a shared pointer, so the context outlives the lock even if another thread closes the
// descriptor meanwhile.
std::shared_ptr<Context> FindContext(QelEmu::State *s, int fd) {
  std::lock_guard<std::mutex> lock(s->mu);
  auto it = s->contexts.find(fd);
  return it == s->contexts.end() ? nullptr : it->second;
}

void Log(QelEmu::State *s, Event e, TextFn text) {
  // With logging off, a successful call leaves here without taking the log mutex; failures are
  // still recorded.
  if (!s->logging.load(std::memory_order_relaxed) && e.err == 0) return;
  std::lock_guard<std::mutex> lock(s->log_mu);
  // Only the text function is stored here. LoggedEvents runs it when the events are read, so the
  // call itself does not pay for building the string.
  s->events.push_back(Logged{std::move(e), text});
}

// Marks the event and keeps the text in the violation list, but does not log the event; the caller
// still has to do that. Returning err lets a check be written as one assignment. Violations are
// kept even when event logging is off.
int Violation(QelEmu::State *s, Event *e, int err, const std::string &why) {
  e->err = err;
  e->text += " !! " + why;
  std::string line = std::string(KindName(e->kind)) + " (core " + std::to_string(e->core) +
                     ", fd " + std::to_string(e->fd) + "): " + why;
  std::lock_guard<std::mutex> lock(s->log_mu);
  s->violations.push_back(line);
  return err;
}

bool TakeFault(QelEmu::State *s, Kind kind, Fault *out) {
  std::lock_guard<std::mutex> lock(s->mu);
  bool fired = false;
  for (auto it = s->faults.begin(); it != s->faults.end();) {
    // Each request of the kind counts down all faults of that kind, not just the first. With two
    // faults at n = 1 and n = 2, the first request fires one and brings the other to 1, so the
    // second request fires it.
    if (it->kind == kind && --it->n <= 0) {
      // Only one fault fires per request. Another that is due at the same time stays in the list
      // with its count at 0 or below, and fires on the next request of the kind.
      if (!fired) {
        *out = *it;
        fired = true;
        it = s->faults.erase(it);
        continue;
      }
    }
    ++it;
  }
  return fired;
}

// An injected failure, logged with the errno the call then sets.
static int FailInjected(QelEmu::State *s, Event e, int err) {
  e.err = err;
  Log(s, e);
  // Set after logging, because the work done in Log may itself change errno.
  errno = err;
  return -1;
}

namespace {

// The acquire load pairs with the exchange in the constructor, so a thread that sees the pointer
// also sees the state filled in before it.
QelEmu::State *St() { return g_state.load(std::memory_order_acquire); }

Event BaseEvent(Kind kind, const Context *c, int fd) {
  Event e;
  e.kind = kind;
  e.core = c ? c->core : -1;
  e.fd = fd;
  return e;
}

int emu_open(const char *path, int flags) {
  QelEmu::State *s = St();
  Event e = BaseEvent(Kind::Open, nullptr, -1);
  e.text = std::string("open ") + (path ? path : "(null)");
  int core = -1, used = 0;
  // %n stores how many characters were read and is not counted in the result, so 1 means the
  // number was found. The check of path[used] then refuses trailing text: "/dev/qel0x" gives core
  // 0 and used 9, and path[9] is 'x'.
  if (!path || std::sscanf(path, "/dev/qel%d%n", &core, &used) != 1 ||
      path[used] != '\0') {
    e.err = ENOENT;
    Log(s, e);
    errno = ENOENT;
    return -1;
  }
  DeviceConfig cfg;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->devices.find(core);
    if (it == s->devices.end()) {
      core = -1;
    } else {
      // Copied, so the context can be opened without holding the state mutex.
      cfg = it->second;
    }
  }
  e.core = core;
  if (core < 0) {
    e.err = ENOENT;
    Log(s, e);
    errno = ENOENT;
    return -1;
  }
  Fault f;
  // Tried only after the core is known to exist, so opening a wrong path or an unconfigured core
  // does not use up a fault's count.
  if (TakeFault(s, Kind::Open, &f)) {
    e.text += " (injected)";
    return FailInjected(s, e, f.err);
  }
  if ((flags & O_ACCMODE) != O_RDWR) {
    Violation(s, &e, EACCES, "device must be opened for reading and writing");
    Log(s, e);
    errno = EACCES;
    return -1;
  }
  auto c = OpenContext(s, core, cfg);
  if (!c) {
    e.err = errno;
    Log(s, e);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // From here on the other seam calls recognise the descriptor as a device; order keeps the
    // sequence of opens for DeviceFds.
    s->contexts[c->lib_fd] = c;
    s->order.push_back(c->lib_fd);
  }
  e.fd = c->lib_fd;
  Log(s, e);
  return c->lib_fd;
}

int emu_close(int fd) {
  QelEmu::State *s = St();
  std::shared_ptr<Context> c;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->contexts.find(fd);
    if (it != s->contexts.end()) {
      c = it->second;
      // Taken out of the table under the lock, so of two threads closing the same descriptor only
      // one gets the context to shut down.
      s->contexts.erase(it);
      s->order.erase(std::remove(s->order.begin(), s->order.end(), fd), s->order.end());
    }
  }
  if (!c) {
    // Done before the real close: once the number is free, the kernel may give it to another
    // thread.
    TakeBack(s, fd);
    return ::close(fd);
  }
  CloseContext(s, c);
  Event e = BaseEvent(Kind::Close, c.get(), fd);
  e.text = "close";
  Log(s, e);
  // The number is released last, so no new descriptor can receive it while the context is still
  // being shut down.
  return ::close(fd);
}

int emu_ioctl(int fd, unsigned long request, void *arg) {
  QelEmu::State *s = St();
  auto c = FindContext(s, fd);
  if (!c) return ::ioctl(fd, request, arg);
  // The kind is a starting value; HandleIoctl gets the event to fill in.
  Event e = BaseEvent(Kind::UnknownIoctl, c.get(), fd);
  e.request = static_cast<uint32_t>(request);
  TextFn text = nullptr;
  int err;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    err = HandleIoctl(s, c.get(), request, arg, &e, &text);
  }
  // On failure the text function is dropped, because running it later would overwrite the reason
  // that Violation put into the event's text.
  Log(s, std::move(e), err ? nullptr : text);
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

ssize_t emu_write(int fd, const void *buf, size_t count) {
  QelEmu::State *s = St();
  auto c = FindContext(s, fd);
  if (!c) return ::write(fd, buf, count);
  Event e = BaseEvent(Kind::BadWrite, c.get(), fd);
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  // The message type is the second 32-bit word, so at least 8 bytes are needed to tell what the
  // write is. memcpy is used because the caller's buffer need not be aligned.
  if (b && count >= 8) {
    uint32_t type;
    std::memcpy(&type, b + 4, 4);
    if (type == QEL_CMD_SUBMIT) e.kind = Kind::Submit;
    if (type == QEL_CMD_REGCAP_COMMENT) e.kind = Kind::Comment;
  }
  // The copy kept for the log is capped at 4096 bytes; HandleWrite still gets the whole message.
  if (b) e.in.assign(b, b + std::min<size_t>(count, 4096));
  Fault f;
  if (e.kind != Kind::BadWrite && TakeFault(s, e.kind, &f)) {
    e.text = std::string(KindName(e.kind)) + " dropped (injected)";
    // The message never reaches HandleWrite here; the caller is only told that n bytes were
    // written, and n is never more than it passed.
    if (f.action == FaultAction::Short) {
      size_t n = std::min(f.bytes, count);
      e.text += ", short write of " + std::to_string(n);
      Log(s, e);
      return static_cast<ssize_t>(n);
    }
    e.err = f.err;
    Log(s, e);
    errno = f.err;
    return -1;
  }
  int err;
  std::shared_ptr<Command> now;
  TextFn text = nullptr;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    err = HandleWrite(s, c.get(), b, count, &e, &now, &text);
  }
  // After unlocking: an engine woken under the mutex would only block on it.
  if (!err && e.kind == Kind::Submit && !now) c->cv.notify_all();
  Log(s, std::move(e), err ? nullptr : text);
  // When HandleWrite hands back a command, it is run on this thread, after the context mutex is
  // released and the submit is logged, so whatever the run logs comes after the submit.
  if (now) RunAtOnce(s, c.get(), now);
  if (err) {
    errno = err;
    return -1;
  }
  return static_cast<ssize_t>(count);
}

ssize_t emu_read(int fd, void *buf, size_t count) {
  QelEmu::State *s = St();
  auto c = FindContext(s, fd);
  if (!c) return ::read(fd, buf, count);
  Event e = BaseEvent(Kind::Read, c.get(), fd);
  TextFn text = nullptr;
  Fault f;
  // Taken before the real read, so a failing fault returns with the response still waiting in the
  // socket and a later read can get it.
  bool fault = TakeFault(s, Kind::Read, &f);
  if (fault && f.action == FaultAction::Fail) {
    e.text = "read failed (injected)";
    return FailInjected(s, e, f.err);
  }
  // No lock is held here, as the read may block until a response arrives.
  ssize_t n = ::read(fd, buf, count);
  if (n < 0) {
    e.err = errno;
    e.text = "read failed";
    Log(s, e);
    errno = e.err;
    return n;
  }
  // The packet has already been consumed whole; only the reported length shrinks. With 16 bytes
  // read and a fault of 4, the caller sees 4 and the other 12 are not offered again.
  if (fault) n = std::min<ssize_t>(n, static_cast<ssize_t>(f.bytes));
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  e.in.assign(b, b + n);
  // The command id and status fill the first 8 bytes; a shorter result leaves both at 0 in the
  // event.
  if (n >= 8) {
    std::memcpy(&e.cmd_id, b, 4);
    std::memcpy(&e.status, b + 4, 4);
  }
  if (fault)
    e.text = "short read (injected) of " + std::to_string(n) + " bytes";
  else
    text = [](const Event &r) { return "read of " + std::to_string(r.in.size()) + " bytes"; };
  Log(s, std::move(e), text);
  return n;
}

int emu_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
  QelEmu::State *s = St();
  int device = -1;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The first device descriptor found decides the kind and is the one an injected answer is
    // placed on.
    for (nfds_t i = 0; i < nfds && device < 0; ++i)
      if (s->contexts.count(fds[i].fd)) device = static_cast<int>(i);
  }
  Kind kind = device >= 0 ? Kind::PollDevice : Kind::PollOther;
  Fault f;
  if (TakeFault(s, kind, &f)) {
    Event e = BaseEvent(kind, nullptr, device >= 0 ? fds[device].fd : -1);
    if (f.action == FaultAction::PollEvents && device >= 0) {
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
      fds[device].revents = f.revents;
      // The cast stops sign extension: a revents of -1 prints as 0xffff, not as sixteen digits.
      e.text = "poll answered with revents " + Hex(static_cast<uint16_t>(f.revents)) +
               " (injected)";
      Log(s, e);
      return 1;
    }
    e.err = f.err;
    e.text = "poll failed (injected)";
    Log(s, e);
    errno = f.err;
    return -1;
  }
  // Device descriptors are real sockets, so the kernel can wait on a mixed set directly. Polls
  // without a fault are not logged.
  return ::poll(fds, nfds, timeout_ms);
}

void *emu_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  QelEmu::State *s = St();
  auto c = FindContext(s, fd);
  if (!c) return ::mmap(addr, length, prot, flags, fd, offset);
  Event e = BaseEvent(Kind::Mmap, c.get(), fd);
  // This is the emulated page size, which may differ from the real one; it is read once so that
  // all checks in this call agree.
  long page = s->page_size.load();
  e.text = "mmap length=" + std::to_string(length) + " offset=" + Hex(offset) +
           " prot=" + Hex(prot);
  Fault f;
  if (TakeFault(s, Kind::Mmap, &f)) {
    e.text += " (injected)";
    FailInjected(s, e, f.err);
    return MAP_FAILED;
  }
  int err = 0;
  // Holds the buffer after the context mutex is released, so its memfd can still be used for the
  // real mapping below.
  std::shared_ptr<Buf> b;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (offset < 0 || offset % page != 0) {
      err = Violation(s, &e, EINVAL, "mmap offset is not a multiple of the CPU page size");
    } else {
      // The offset names a buffer, not a position inside one: with 4096-byte pages, offset 0x3000
      // means buffer 3.
      uint64_t id = static_cast<uint64_t>(offset) / static_cast<uint64_t>(page);
      auto it = c->bufs.find(static_cast<uint32_t>(id));
      // The lookup key was cut to 32 bits, so the full id is tested as well; without that, id
      // 0x100000001 would match buffer 1.
      if (id > 0xFFFFFFFFu || it == c->bufs.end()) {
        err = Violation(s, &e, EINVAL, "mmap of unknown buffer " + std::to_string(id));
      } else {
        b = it->second;
        e.buf_id = b->id;
        if (b->origin == BufferOrigin::ImportPtr)
          err = Violation(s, &e, EINVAL, "mmap of a pointer import");
        else if (length == 0 || length > RoundUp(b->size, page))
          err = Violation(s, &e, EINVAL,
                          "mmap length " + std::to_string(length) + " outside buffer of " +
                              std::to_string(b->size));
        else if (!(flags & MAP_SHARED))
          err = Violation(s, &e, EINVAL, "mmap of a buffer must be shared");
        // The page size may have grown since the allocation: keep the whole
        // mapping backed.
        if (!err && b->origin == BufferOrigin::Alloc && length > b->file_len &&
            ::ftruncate(b->memfd, static_cast<off_t>(length)) == 0) {
          b->file_len = length;
          b->backing->reusable = false;  // bytes past its length
        }
      }
    }
  }
  if (err) {
    Log(s, e);
    errno = err;
    return MAP_FAILED;
  }
  // Populated at once: a fault per page costs more than the whole mapping.
  void *p = ::mmap(addr, length, prot, flags | MAP_POPULATE, b->memfd, 0);
  if (p == MAP_FAILED) {
    e.err = errno;
    Log(s, e);
    errno = e.err;
    return p;
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Keyed by address, because munmap receives no descriptor; the entry supplies the descriptor,
    // buffer id and length for that call.
    s->host_maps[reinterpret_cast<uintptr_t>(p)] = HostMap{length, fd, b->id, b->backing};
  }
  Log(s, e);
  return p;
}

int emu_munmap(void *addr, size_t length) {
  QelEmu::State *s = St();
  HostMap m;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->host_maps.find(reinterpret_cast<uintptr_t>(addr));
    if (it != s->host_maps.end()) {
      m = it->second;
      known = true;
      // Removed before the real unmapping. Once the address is free, another thread's mmap may get
      // it and add its own entry, which must not be erased here.
      s->host_maps.erase(it);
    }
  }
  if (!known) return ::munmap(addr, length);
  Event e = BaseEvent(Kind::Munmap, FindContext(s, m.fd).get(), m.fd);
  e.buf_id = m.buf_id;
  e.text = "munmap length=" + std::to_string(length) + " of mapping " + std::to_string(m.len);
  Fault f;
  if (TakeFault(s, Kind::Munmap, &f)) {
    std::lock_guard<std::mutex> lock(s->mu);
    // The mapping still exists after an injected failure, so its entry goes back and a second
    // attempt will find it.
    s->host_maps[reinterpret_cast<uintptr_t>(addr)] = m;
    e.text += " (injected)";
    return FailInjected(s, e, f.err);
  }
  // A kernel with this page size would round the length up to the mapping.
  long page = s->page_size.load();
  // Lengths are compared after rounding up to emulated pages. For a mapping of 5000 bytes and
  // 4096-byte pages, 4097 rounds to 8192 and covers it, while 4096 does not.
  if (length == 0 || RoundUp(length, page) < m.len)
    Violation(s, &e, EINVAL, "munmap leaves part of a buffer mapping");
  // The real kernel rounds to its own page size. If 16384 bytes are mapped with emulated pages of
  // 16384, a length of 5000 passes the check, yet real pages of 4096 would free only 8192, so the
  // larger length is used.
  int r = ::munmap(addr, std::max(length, m.len));
  Log(s, e);
  return r;
}

int emu_pipe(int fds[2]) {
  QelEmu::State *s = St();
  Fault f;
  // Tried before the pipe exists, so a failure leaves no descriptors to close.
  if (TakeFault(s, Kind::Pipe, &f)) {
    Event e = BaseEvent(Kind::Pipe, nullptr, -1);
    e.text = "pipe failed (injected)";
    return FailInjected(s, e, f.err);
  }
  if (::pipe(fds) != 0) return -1;
  HandOut(s, fds[0], "pipe read end");
  HandOut(s, fds[1], "pipe write end");
  return 0;
}

long emu_page_size() { return St()->page_size.load(); }

}  // namespace

// ---- QelEmu

QelEmu::QelEmu(bool default_core) : state_(new State) {
  state_->page_size = RealPageSize();
  state_->table = QelSyscalls{emu_open, emu_close, emu_ioctl, emu_read,  emu_write,
                              emu_poll, emu_mmap,  emu_munmap, emu_pipe, emu_page_size};
  if (default_core) state_->devices[0] = DeviceConfig::Default();
  State *expected = nullptr;
  // The exchange succeeds only while no other emulator is registered. The table and page size are
  // set before it, since other threads may use the state as soon as the pointer is visible.
  if (!g_state.compare_exchange_strong(expected, state_.get())) {
    std::fprintf(stderr, "qelemu: only one emulator may exist at a time\n");
    std::abort();
  }
  // Installed last, because the emu_ functions read the global pointer without checking it for
  // null.
  previous_ = QelSetSyscalls(&state_->table);
}

QelEmu::~QelEmu() {
  // The old table goes back first, so that later seam calls no longer start in the emulator while
  // its contexts are being closed.
  QelSetSyscalls(previous_);
  std::vector<std::pair<int, std::shared_ptr<Context>>> open;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The contexts are moved to a local list so that CloseContext runs without the state mutex
    // held.
    for (auto &kv : state_->contexts) open.push_back(kv);
    state_->contexts.clear();
    state_->order.clear();
  }
  for (auto &kv : open) {
    CloseContext(state_.get(), kv.second);
    ::close(kv.first);
  }
  // Only after this can another QelEmu be created.
  g_state.store(nullptr);
}

void QelEmu::AddDevice(int core, const DeviceConfig &config) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->devices[core] = config;
}

// Affects later opens only, which then fail with ENOENT; contexts already open on the core stay in
// the table.
void QelEmu::RemoveDevice(int core) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->devices.erase(core);
}

// Takes effect at once, also for buffers that already exist: the mmap offset of buffer 3 changes
// from 0x3000 with 4096-byte pages to 0xc000 with 16384.
void QelEmu::SetCpuPageSize(long bytes) { state_->page_size = bytes; }
long QelEmu::CpuPageSize() const { return state_->page_size.load(); }
const QelSyscalls *QelEmu::Table() const { return &state_->table; }

std::vector<int> QelEmu::DeviceFds() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->order;
}

int QelEmu::Core(int fd) const {
  auto c = FindContext(state_.get(), fd);
  return c ? c->core : -1;
}

namespace {
// The caller must hold the context's mutex. The memory field is a bare pointer to the live bytes,
// not a copy.
BufferInfo Info(const Context &c, const Buf &b) {
  BufferInfo i;
  i.id = b.id;
  i.size = b.size;
  i.heap_id = b.heap_id;
  i.attributes = b.attributes;
  i.origin = b.origin;
  i.name = b.name;
  i.device_mapped = b.mapped;
  i.device_addr = b.addr;
  i.access = b.access;
  i.status = b.status;
  i.has_input_fence = b.input_fence >= 0;
  i.producer_failed = b.producer_failed;
  // One buffer can have several on-chip mappings, so the whole table is searched.
  for (auto &kv : c.onchip)
    if (kv.second.buf_id == b.id) i.onchip_map_ids.push_back(kv.first);
  i.memory = b.mem;
  return i;
}
}  // namespace

std::vector<BufferInfo> QelEmu::Buffers(int fd) const {
  // An unknown descriptor gives the same empty list as a context without buffers.
  std::vector<BufferInfo> out;
  auto c = FindContext(state_.get(), fd);
  if (!c) return out;
  std::lock_guard<std::mutex> lock(c->mu);
  for (auto &kv : c->bufs) out.push_back(Info(*c, *kv.second));
  return out;
}

bool QelEmu::Buffer(int fd, uint32_t id, BufferInfo *out) const {
  auto c = FindContext(state_.get(), fd);
  if (!c) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  auto it = c->bufs.find(id);
  if (it == c->bufs.end()) return false;
  *out = Info(*c, *it->second);
  return true;
}

std::vector<uint8_t> QelEmu::ReadBuffer(int fd, uint32_t id, uint64_t offset,
                                        uint64_t len) const {
  auto c = FindContext(state_.get(), fd);
  if (!c) return {};
  std::lock_guard<std::mutex> lock(c->mu);
  auto it = c->bufs.find(id);
  if (it == c->bufs.end()) return {};
  const Buf &b = *it->second;
  // Subtracting instead of adding offset and len keeps a huge len from wrapping past the check.
  // With size 4096 and offset 4000, 96 bytes remain, so a len of 200 is refused with an empty
  // result.
  if (offset > b.size || len > b.size - offset) return {};
  return std::vector<uint8_t>(b.mem + offset, b.mem + offset + len);
}

bool QelEmu::WriteBuffer(int fd, uint32_t id, uint64_t offset, const std::vector<uint8_t> &bytes) {
  auto c = FindContext(state_.get(), fd);
  if (!c) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  auto it = c->bufs.find(id);
  if (it == c->bufs.end()) return false;
  Buf &b = *it->second;
  if (offset > b.size || bytes.size() > b.size - offset) return false;
  // Changes the bytes only; the buffer's status and fences stay as they were.
  std::memcpy(b.mem + offset, bytes.data(), bytes.size());
  return true;
}

std::vector<OnchipMapInfo> QelEmu::OnchipMaps(int fd) const {
  std::vector<OnchipMapInfo> out;
  auto c = FindContext(state_.get(), fd);
  if (!c) return out;
  std::lock_guard<std::mutex> lock(c->mu);
  for (auto &kv : c->onchip)
    out.push_back({kv.second.map_id, kv.second.buf_id, kv.second.addr, kv.second.param,
                   kv.second.pages});
  return out;
}

size_t QelEmu::PendingCommands(int fd) const {
  auto c = FindContext(state_.get(), fd);
  if (!c) return 0;
  std::lock_guard<std::mutex> lock(c->mu);
  return c->unanswered.size();
}

bool QelEmu::WaitIdle(int fd, int timeout_ms) const {
  auto c = FindContext(state_.get(), fd);
  // A descriptor without a context counts as idle.
  if (!c) return true;
  std::unique_lock<std::mutex> lock(c->mu);
  // The wait releases the context mutex, so commands can be answered meanwhile. The condition is
  // tested once more at the time-out, so a last answer that arrives just then still returns true.
  return c->answered_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return c->unanswered.empty(); });
}

namespace {
// Under the log mutex: the texts left for later, built once.
std::vector<Event> LoggedEvents(QelEmu::State *s, const Kind *only) {
  std::vector<Event> out;
  out.reserve(s->events.size());
  for (Logged &l : s->events) {
    if (l.text) {
      // Runs with the log mutex held, so a text function must not log or report a violation
      // itself. The result replaces any text the event had, and clearing the function keeps it
      // from being built again.
      l.e.text = l.text(l.e);
      l.text = nullptr;
    }
    // Filtered only after the text is built, so asking for one kind also completes the texts of
    // the others.
    if (!only || l.e.kind == *only) out.push_back(l.e);
  }
  return out;
}
}  // namespace

std::vector<Event> QelEmu::Events() const {
  std::lock_guard<std::mutex> lock(state_->log_mu);
  return LoggedEvents(state_.get(), nullptr);
}

std::vector<Event> QelEmu::Events(Kind kind) const {
  std::lock_guard<std::mutex> lock(state_->log_mu);
  return LoggedEvents(state_.get(), &kind);
}

// Events already stored stay until ClearEvents.
void QelEmu::SetEventLogging(bool on) { state_->logging = on; }

void QelEmu::ClearEvents() {
  std::lock_guard<std::mutex> lock(state_->log_mu);
  state_->events.clear();
}

std::vector<std::string> QelEmu::Violations() const {
  std::lock_guard<std::mutex> lock(state_->log_mu);
  return state_->violations;
}

void QelEmu::ClearViolations() {
  std::lock_guard<std::mutex> lock(state_->log_mu);
  state_->violations.clear();
}

namespace {
void AddFault(QelEmu::State *s, const Fault &f) {
  std::lock_guard<std::mutex> lock(s->mu);
  // Added at the end, which gives the older fault precedence when two are due on the same request.
  s->faults.push_back(f);
}
}  // namespace

void QelEmu::FailNth(Kind kind, int n, int err) {
  AddFault(state_.get(), Fault{kind, n, FaultAction::Fail, err, 0, 0});
}

void QelEmu::ShortNth(Kind kind, int n, size_t bytes) {
  AddFault(state_.get(), Fault{kind, n, FaultAction::Short, 0, bytes, 0});
}

void QelEmu::PollEventsNth(int n, short revents) {
  AddFault(state_.get(), Fault{Kind::PollDevice, n, FaultAction::PollEvents, 0, 0, revents});
}

namespace {
void AddCmdFault(QelEmu::State *s, int n, CmdFaultKind kind, uint64_t value) {
  std::lock_guard<std::mutex> lock(s->mu);
  // Kept apart from the request faults because these count accepted commands. The one value field
  // carries the delay, the id or the status, depending on the kind.
  s->cmd_faults.push_back(CmdFault{n, kind, value});
}
}  // namespace

void QelEmu::HangNth(int n) { AddCmdFault(state_.get(), n, CmdFaultKind::Hang, 0); }
void QelEmu::DelayNth(int n, uint32_t micros) {
  AddCmdFault(state_.get(), n, CmdFaultKind::Delay, micros);
}
void QelEmu::ResponseIdNth(int n, uint32_t cmd_id) {
  AddCmdFault(state_.get(), n, CmdFaultKind::Id, cmd_id);
}
void QelEmu::StatusNth(int n, int32_t status) {
  // Going through uint32_t keeps the upper half of the 64-bit value zero: -5 is stored as
  // 0xfffffffb.
  AddCmdFault(state_.get(), n, CmdFaultKind::Status, static_cast<uint32_t>(status));
}
void QelEmu::SetResponseDelay(uint32_t micros) { state_->response_delay_us = micros; }

void QelEmu::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.clear();
  state_->cmd_faults.clear();
  // The standing delay set by SetResponseDelay is cleared together with the one-time faults.
  state_->response_delay_us = 0;
}

bool QelEmu::SendResponse(int fd, uint32_t cmd_id, int32_t status, uint64_t value) {
  auto c = FindContext(state_.get(), fd);
  return c && SendResponseMsg(c.get(), cmd_id, status, value);
}

bool QelEmu::SendRaw(int fd, const std::vector<uint8_t> &bytes) {
  auto c = FindContext(state_.get(), fd);
  if (!c) return false;
  // Held across both the descriptor check and the send, so packets from different threads go out
  // one at a time.
  std::lock_guard<std::mutex> lock(c->send_mu);
  // MSG_NOSIGNAL turns a closed peer into an error return; without it the process would get
  // SIGPIPE.
  return c->emu_fd >= 0 && ::send(c->emu_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
}

}  // namespace qelemu
