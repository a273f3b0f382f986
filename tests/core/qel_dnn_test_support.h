// Networks on the emulated device for the session and network tests: chain
// models whose hardware segments move real bytes, a fixture owning the
// device, the session, the networks and the memory objects, and the counts
// that show a leak (what the device holds, address pages, threads).
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mbs_writer.h"
#include "qel_dnn_imp.h"
#include "qel_session_imp.h"
#include "qel_vaa.h"
#include "qelemu.h"
#include "qelemu_program.h"

namespace dnntest {

using vorn::QelNotify;
using Status = vorn::QelNotify::NotifyStatus;

constexpr uint32_t kBytes = 16;
constexpr uint32_t kFlags =
    vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE | vorn::QelMemory::CACHE_MODE_1;

// A chain of hardware segments: segment i reads stage i and writes stage
// i + 1 (stage 0 the first network input, the last stage every output) and
// adds 1 to each byte, so each output is input + segments. Buffer indices:
// inputs 1..I, outputs I+1..I+O, one CMDS per segment, one INT per inner
// stage.
struct Chain {
  int segments = 2;
  uint32_t inputs = 1;
  uint32_t outputs = 1;
  uint32_t bytes = kBytes;
  std::vector<uint32_t> brns;
  // Appends to segment i's program after its copy and add.
  std::function<void(qelemu::Program &, int)> extra;

  uint32_t Input(uint32_t n) const { return 1 + n; }
  uint32_t Output(uint32_t n) const { return 1 + inputs + n; }
  uint32_t Cmds(int i) const { return 1 + inputs + outputs + static_cast<uint32_t>(i); }
  uint32_t Int(int i) const { return Cmds(segments) + static_cast<uint32_t>(i); }
  uint32_t Stage(int i) const { return i == 0 ? Input(0) : Int(i - 1); }

  mbs_writer::Tensor Ref(uint32_t buffer) const {
    mbs_writer::Tensor t = mbs_writer::MakeTensor({1, bytes, 1, 1});
    t.buffer_index = buffer;
    return t;
  }

  mbs_writer::Model Model() const {
    mbs_writer::Model m;
    m.version = 15;
    m.brns = brns;
    for (uint32_t n = 0; n < inputs; ++n)
      m.inputs.push_back(mbs_writer::MakeTensor({1, bytes, 1, 1}, mbs_writer::Format{}.word(),
                                                "in" + std::to_string(n)));
    for (uint32_t n = 0; n < outputs; ++n)
      m.outputs.push_back(mbs_writer::MakeTensor({1, bytes, 1, 1}, mbs_writer::Format{}.word(),
                                                 "out" + std::to_string(n)));
    for (uint32_t n = 0; n < inputs; ++n) m.buffers.push_back({1, bytes});
    for (uint32_t n = 0; n < outputs; ++n) m.buffers.push_back({2, bytes});
    std::vector<mbs_writer::Segment> segs;
    for (int i = 0; i < segments; ++i) {
      mbs_writer::Segment s;
      s.id = static_cast<uint32_t>(i + 1);
      std::vector<uint32_t> from = {Stage(i)};
      if (i == 0)
        for (uint32_t n = 1; n < inputs; ++n) from.push_back(Input(n));
      std::vector<uint32_t> to;
      if (i + 1 == segments)
        for (uint32_t n = 0; n < outputs; ++n) to.push_back(Output(n));
      else
        to.push_back(Int(i));
      qelemu::Program p;
      const uint32_t first_out = static_cast<uint32_t>(from.size()) + 1;
      for (uint32_t k = 0; k < to.size(); ++k) {
        p.Copy(first_out + k, 0, 1, 0, bytes);
        p.Add(first_out + k, 0, bytes, 1, 1);
      }
      if (extra) extra(p, i);
      for (uint32_t b : from) s.inputs.push_back(Ref(b));
      for (uint32_t b : to) s.outputs.push_back(Ref(b));
      s.mapping = from;
      s.mapping.insert(s.mapping.end(), to.begin(), to.end());
      s.cmd_buffer_index = Cmds(i);
      s.cmd_stream = p.Bytes();
      segs.push_back(s);
    }
    for (int i = 0; i < segments; ++i)
      m.buffers.push_back({4, static_cast<uint32_t>(segs[i].cmd_stream.size() + 64)});
    for (int i = 0; i + 1 < segments; ++i) m.buffers.push_back({3, bytes});
    m.segments = segs;
    return m;
  }
};

// How long what ends on other threads may take to be gone; far more than it
// ever needs, so that only a leak fails a check.
constexpr std::chrono::seconds kSettleTime{5};

// Threads of the process, by id, in order.
inline std::vector<int> ThreadIds() {
  std::vector<int> ids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Threads running now that `before` did not have.
inline std::vector<int> NewThreads(const std::vector<int> &before) {
  std::vector<int> now = ThreadIds(), added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

// The threads started since `before` that are still running once those that
// ended had time to go: a joined thread can stay listed for a moment (longer
// under user-mode emulation), one left running never goes.
inline std::vector<int> ThreadsLeftSince(const std::vector<int> &before) {
  const auto until = std::chrono::steady_clock::now() + kSettleTime;
  std::vector<int> added = NewThreads(before);
  while (!added.empty() && std::chrono::steady_clock::now() < until) {
    usleep(2000);
    added = NewThreads(before);
  }
  return added;
}

// Descriptors open in the process, for the few the library opens outside the
// device (a model file): the device counts every other one exactly.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Address pages in use in the device's heap.
inline uint64_t UsedPages(Qel *qel) {
  if (!qel || !qel->heap) return 0;
  pthread_mutex_lock(&qel->heap_mutex);
  uint64_t n = 0;
  for (uint32_t w = 0; w < qel->heap->word_count; ++w)
    n += static_cast<uint64_t>(__builtin_popcount(qel->heap->bitmap[w]));
  pthread_mutex_unlock(&qel->heap_mutex);
  return n;
}

// What the library holds, as far as a leak would show: objects of the
// emulated device (buffers, mappings, commands, fences, the descriptors it
// handed out), address pages, and threads.
struct Usage {
  qelemu::LiveObjects device;
  uint64_t pages = 0;
  std::vector<int> new_threads;  // running, and not when the baseline was taken
  bool operator==(const Usage &o) const {
    return device == o.device && pages == o.pages && new_threads == o.new_threads;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Usage &u) {
  os << "{device " << u.device << ", pages " << u.pages << ", new threads";
  for (int id : u.new_threads) os << " " << id;
  return os << "}";
}

inline Usage Measure(const qelemu::QelEmu &emu, Qel *qel, const std::vector<int> &threads) {
  Usage u;
  u.device = emu.Live();
  // The sync file given with a buffer's last FILLED status is the device's to
  // keep until that buffer's status changes.
  u.device.input_fences = 0;
  u.pages = UsedPages(qel);
  u.new_threads = NewThreads(threads);
  return u;
}

// Holds the device, one session and what the test creates on it; destroyed
// in the order the library needs (networks, memory, session, device).
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated device signals a merged fence by writing to its pipe even
    // when the library has already closed the fence (a failed execution).
    signal(SIGPIPE, SIG_IGN);
    session_.reset(static_cast<vorn::QelSessionImp *>(CreateQelSession(0)));
    ASSERT_EQ(session_->GetLastError()->GetCode(), vorn::QelRet::SUCCESS);
    start_ = Usage();
  }
  void TearDown() override {
    nets_.clear();
    memory_.clear();
    session_.reset();
  }

  vorn::QelSessionImp &S() { return *session_; }
  Qel *Device() { return session_->GetDevice(); }
  Usage Now() { return Measure(emu_, Device(), threads_); }
  // The device signals merged fences and the workers let go of finished
  // executions on threads of their own, and a joined thread can stay listed
  // for a moment: give the counts time to come back before calling anything
  // a leak.
  Usage Settled(const Usage &want) {
    const auto until = std::chrono::steady_clock::now() + kSettleTime;
    Usage u = Now();
    while (!(u == want) && std::chrono::steady_clock::now() < until) {
      usleep(2000);
      u = Now();
    }
    return u;
  }
  // The baseline for leak checks.
  void Mark() {
    threads_ = ThreadIds();
    start_ = Now();
  }

  vorn::QelDnnImp *Load(const mbs_writer::Model &m, const char *config = nullptr) {
    const mbs_writer::Image image = mbs_writer::Write(m);
    vorn::QelDnn *n = session_->CreateDnnNetwork(
        image.bytes.data(), static_cast<uint32_t>(image.bytes.size()), config);
    if (!n) return nullptr;
    nets_.emplace_back(n);
    return static_cast<vorn::QelDnnImp *>(n);
  }
  void Drop(vorn::QelDnn *net) {
    for (auto it = nets_.begin(); it != nets_.end(); ++it)
      if (it->get() == net) {
        nets_.erase(it);
        return;
      }
  }

  vorn::QelMemory *Mem(uint32_t size, uint8_t fill = 0, uint32_t flags = kFlags) {
    vorn::QelMemory *m = session_->AllocateMemory(size, "test", flags);
    EXPECT_NE(m, nullptr);
    if (!m) return nullptr;
    auto *p = static_cast<uint8_t *>(m->LockWrite());
    if (p) std::memset(p, fill, size);
    m->Unlock();
    memory_.emplace_back(m);
    return m;
  }
  void Fill(vorn::QelMemory *m, uint32_t offset, const std::vector<uint8_t> &bytes) {
    auto *p = static_cast<uint8_t *>(m->LockWrite());
    ASSERT_NE(p, nullptr);
    std::memcpy(p + offset, bytes.data(), bytes.size());
    m->Unlock();
  }
  std::vector<uint8_t> Read(vorn::QelMemory *m, uint32_t offset, uint32_t size) {
    const auto *p = static_cast<const uint8_t *>(m->LockRead());
    std::vector<uint8_t> v;
    if (p) v.assign(p + offset, p + offset + size);
    m->Unlock();
    return v;
  }
  static std::vector<uint8_t> Ramp(uint32_t n, uint8_t start = 0, uint8_t step = 1) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + step * i);
    return v;
  }
  static std::vector<uint8_t> Plus(std::vector<uint8_t> v, int k) {
    for (auto &b : v) b = static_cast<uint8_t>(b + k);
    return v;
  }

  qelemu::QelEmu emu_;
  std::unique_ptr<vorn::QelSessionImp> session_;
  std::vector<std::unique_ptr<vorn::QelMemory>> memory_;
  std::vector<std::unique_ptr<vorn::QelDnn>> nets_;
  Usage start_;
  std::vector<int> threads_;  // at the baseline
};

}  // namespace dnntest
