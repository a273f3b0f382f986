// Memory of allocations: made fresh from a memfd, or taken back from what the
// context freed before, zeroed where it holds data.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qelemu_internal.h"

namespace qelemu {

namespace {

// More than a network's buffers; beyond it freed memory goes to the kernel.
constexpr size_t kMaxKeptBytes = size_t{256} << 20;

Backing *Fresh(size_t len) {
  int fd = ::memfd_create("qelemu-buf", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto *b = new Backing;
  b->memfd = fd;
  b->view = static_cast<uint8_t *>(p);
  b->len = len;
  return b;
}

// Holes of the memfd read as zeroes already; writing them would only make
// the kernel allocate their pages. Its block count (swapped pages included)
// spares the walk over the pages when all or none hold data.
void ZeroData(const Backing &b) {
  const off_t end = static_cast<off_t>(b.len);
  struct stat st;
  if (::fstat(b.memfd, &st) == 0) {
    const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512u;
    if (held == 0) return;
    if (held >= b.len) {
      std::memset(b.view, 0, b.len);
      return;
    }
  }
  off_t at = 0;
  while (at < end) {
    off_t data = ::lseek(b.memfd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return;  // no data from here on
      data = at;                   // cannot tell: zero the rest
    }
    off_t hole = ::lseek(b.memfd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    std::memset(b.view + data, 0, static_cast<size_t>(hole - data));
    at = hole;
  }
}

}  // namespace

Backing::~Backing() {
  if (view) ::munmap(view, len);
  if (memfd >= 0) ::close(memfd);
}

std::shared_ptr<Backing> Pool::Take(size_t len) {
  std::unique_ptr<Backing> b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(len);
    if (it != kept_.end()) {
      b = std::move(it->second);
      kept_.erase(it);
      kept_bytes_ -= len;
    }
  }
  if (b) {
    ZeroData(*b);
  } else {
    b.reset(Fresh(len));
    if (!b) return nullptr;
  }
  std::shared_ptr<Pool> self = shared_from_this();
  return std::shared_ptr<Backing>(b.release(), [self](Backing *m) { self->Give(m); });
}

void Pool::Give(Backing *b) {
  std::unique_ptr<Backing> owned(b);
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_ || !b->reusable.load() || kept_bytes_ + b->len > kMaxKeptBytes) return;
  kept_bytes_ += b->len;
  kept_.emplace(b->len, std::move(owned));
}

size_t Pool::Kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

void Pool::Close() {
  std::multimap<size_t, std::unique_ptr<Backing>> drop;
  std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
  drop.swap(kept_);
  kept_bytes_ = 0;
}

}  // namespace qelemu
