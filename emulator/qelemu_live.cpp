// What the emulated device holds live: the objects it made and has not yet
// seen released, counted from its own state, and the descriptors it handed
// out that are still open.
#include <sys/stat.h>

#include "qelemu_internal.h"

namespace qelemu {

namespace {

bool Identify(int fd, uint64_t *dev, uint64_t *ino) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace

void HandOut(QelEmu::State *s, int fd, const std::string &what) {
  HandedFd h;
  h.what = what;
  if (!Identify(fd, &h.dev, &h.ino)) return;
  std::lock_guard<std::mutex> lock(s->mu);
  // A number handed out again was closed in between, wherever that happened.
  s->handed[fd] = h;
}

void TakeBack(QelEmu::State *s, int fd) {
  std::lock_guard<std::mutex> lock(s->mu);
  s->handed.erase(fd);
}

bool operator==(const LiveObjects &a, const LiveObjects &b) {
  return a.contexts == b.contexts && a.buffers == b.buffers && a.device_maps == b.device_maps &&
         a.cpu_maps == b.cpu_maps && a.commands == b.commands && a.fences == b.fences &&
         a.input_fences == b.input_fences && a.descriptors == b.descriptors;
}

std::ostream &operator<<(std::ostream &os, const LiveObjects &l) {
  os << "{contexts " << l.contexts << ", buffers " << l.buffers << ", device maps "
     << l.device_maps << ", cpu maps " << l.cpu_maps << ", commands " << l.commands
     << ", fences " << l.fences << ", input fences " << l.input_fences << ", descriptors "
     << l.descriptors << ", kept for reuse " << l.kept_for_reuse;
  for (const std::string &name : l.descriptor_names) os << "; " << name;
  return os << "}";
}

LiveObjects QelEmu::Live() const {
  State *s = state_.get();
  LiveObjects l;
  std::vector<std::shared_ptr<Context>> contexts;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto &kv : s->contexts) contexts.push_back(kv.second);
    l.cpu_maps = s->host_maps.size();
  }
  l.contexts = contexts.size();
  for (auto &c : contexts) {
    std::lock_guard<std::mutex> lock(c->mu);
    l.buffers += c->bufs.size();
    for (auto &kv : c->bufs)
      if (kv.second->input_fence >= 0) ++l.input_fences;
    l.device_maps += c->ranges.size();
    l.commands += c->unanswered.size();
    l.fences += c->out_fences.size() + c->merges.size();
    l.kept_for_reuse += c->pool->Kept();
  }
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto it = s->handed.begin(); it != s->handed.end();) {
    // Closed outside the seam: the number is free or refers to another file.
    uint64_t dev = 0, ino = 0;
    if (!Identify(it->first, &dev, &ino) || dev != it->second.dev || ino != it->second.ino) {
      it = s->handed.erase(it);
      continue;
    }
    ++l.descriptors;
    l.descriptor_names.push_back(std::to_string(it->first) + " " + it->second.what);
    ++it;
  }
  return l;
}

}  // namespace qelemu
