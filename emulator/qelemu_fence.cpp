// Sync files of the emulated device: pipe read ends. Signalled = a byte is
// written and the write end closed (POLLIN); error = the write end closed
// with nothing written (POLLHUP only).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "qelemu_internal.h"

namespace qelemu {

namespace {

// The caller guarantees a reader (its own read end or a duplicate of it).
void SignalPipe(int *write_fd, bool ok) {
  if (*write_fd < 0) return;
  if (ok) {
    char b = 1;
    (void)!::write(*write_fd, &b, 1);
  }
  ::close(*write_fd);
  *write_fd = -1;
}

}  // namespace

bool MakeFencePipe(int *read_fd, FenceWriter *writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int keep = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
  if (keep < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  *read_fd = fds[0];
  writer->write_fd = fds[1];
  writer->keep_fd = keep;
  return true;
}

void SignalFence(FenceWriter *writer, bool ok) {
  SignalPipe(&writer->write_fd, ok);
  if (writer->keep_fd >= 0) ::close(writer->keep_fd);
  writer->keep_fd = -1;
}

FenceState PollFence(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return FenceState::Error;
  if (r == 0) return FenceState::Pending;
  if (p.revents & POLLIN) return FenceState::Signalled;
  return FenceState::Error;
}

Fence::Fence() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}
Fence::~Fence() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}
// The Fence holds its read end until it is destroyed: there is always a reader.
void Fence::Signal() { SignalPipe(&write_fd_, true); }
void Fence::SignalError() { SignalPipe(&write_fd_, false); }

void CheckOutFences(Context *c) {
  auto &fences = c->out_fences;
  for (auto it = fences.begin(); it != fences.end();) {
    bool all = std::all_of(it->ids.begin(), it->ids.end(), [&](uint32_t id) {
      auto b = c->bufs.find(id);
      return b != c->bufs.end() && b->second->status == QEL_BUF_STATUS_FILLED;
    });
    if (all) {
      SignalFence(&it->writer, true);
      it = fences.erase(it);
    } else {
      ++it;
    }
  }
}

void FailOutFences(Context *c, uint32_t buf_id) {
  auto &fences = c->out_fences;
  for (auto it = fences.begin(); it != fences.end();) {
    if (std::find(it->ids.begin(), it->ids.end(), buf_id) != it->ids.end()) {
      SignalFence(&it->writer, false);
      it = fences.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits on the inputs of every merged fence; a merged fence signals once all
// its inputs did, and fails at the first input that fails.
void WatcherMain(std::shared_ptr<Context> c) {
  for (;;) {
    std::vector<std::shared_ptr<MergeFence>> merges;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closing) break;
      merges = c->merges;
    }
    std::vector<struct pollfd> fds;
    fds.push_back({c->merge_wake_fd, POLLIN, 0});
    std::vector<std::pair<MergeFence *, size_t>> who;
    for (auto &m : merges) {
      for (size_t i = 0; i < m->inputs.size(); ++i) {
        if (m->inputs[i] < 0) continue;
        fds.push_back({m->inputs[i], POLLIN, 0});
        who.push_back({m.get(), i});
      }
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(c->merge_wake_fd, &v, sizeof v);
    }
    std::lock_guard<std::mutex> lock(c->mu);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      MergeFence *m = who[k - 1].first;
      int &in = m->inputs[who[k - 1].second];
      if (!(fds[k].revents & POLLIN)) m->failed = true;
      ::close(in);
      in = -1;
    }
    for (auto it = c->merges.begin(); it != c->merges.end();) {
      MergeFence *m = it->get();
      bool done = std::all_of(m->inputs.begin(), m->inputs.end(), [](int fd) { return fd < 0; });
      if (m->failed || done) {
        for (int &fd : m->inputs) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        SignalFence(&m->writer, !m->failed);
        it = c->merges.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard<std::mutex> lock(c->mu);
  for (auto &m : c->merges) {
    for (int &fd : m->inputs) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    SignalFence(&m->writer, false);
  }
  c->merges.clear();
}

}  // namespace qelemu
