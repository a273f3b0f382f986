// Costs of the network runtime on the emulated device, each set beside a
// reference measured in the same run:
// - one Execute + WaitForCompletion round trip on a device that answers at
//   once, beside starting and joining one thread (every execution starts one
//   worker; the rest should cost little more), and beside the same threads
//   and hand-overs in plain code (the floor of the execution's structure);
// - loading a model with large coefficients from a file, beside reading the
//   same file into a warm buffer and into fresh device memory, and
//   destroying the network, timed apart;
// - the round trip of a network whose hardware segment is followed by a
//   software segment holding one element-wise add of a 1x16x1x1 tensor,
//   beside the same network without the software segment (the software step
//   should add little beyond its operation).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mbs_writer.h"
#include "qel_dnn.h"
#include "qel_mbs_parser.h"
#include "qel_session.h"
#include "qel_uapi.h"
#include "qelemu.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBytes = 64;

mbs_writer::Model OneSegment(uint32_t coefficient_bytes) {
  mbs_writer::Model m;
  m.version = 15;
  m.inputs = {mbs_writer::MakeTensor({1, kBytes, 1, 1}, mbs_writer::Format{}.word(), "in")};
  m.outputs = {mbs_writer::MakeTensor({1, kBytes, 1, 1}, mbs_writer::Format{}.word(), "out")};
  m.buffers = {{1, kBytes}, {2, kBytes}, {4, 64}};
  mbs_writer::Segment s;
  s.id = 1;
  mbs_writer::Tensor in = mbs_writer::MakeTensor({1, kBytes, 1, 1});
  in.buffer_index = 1;
  mbs_writer::Tensor out = in;
  out.buffer_index = 2;
  s.inputs = {in};
  s.outputs = {out};
  s.mapping = {1, 2};
  s.cmd_buffer_index = 3;
  s.cmd_stream = {0, 0, 0, 0};  // not a program: the device answers at once
  if (coefficient_bytes) {
    m.buffers.push_back({5, coefficient_bytes});
    m.coefficients.assign(coefficient_bytes, 0x5A);
    s.mapping.push_back(4);
  }
  m.segments = {s};
  return m;
}

constexpr uint32_t kSoftwareBytes = 16;

// Hardware segment 1 (answered at once) writes the output, or an internal
// buffer that software segment 2 adds 1.0 to (EWO ADD of a scalar) into the
// output.
mbs_writer::Model HardwareThenSoftware(bool with_software) {
  const uint32_t n = kSoftwareBytes;
  mbs_writer::Model m;
  m.version = 14;
  m.inputs = {mbs_writer::MakeTensor({1, n, 1, 1}, mbs_writer::Format{}.word(), "in")};
  m.outputs = {mbs_writer::MakeTensor({1, n, 1, 1}, mbs_writer::Format{}.word(), "out")};
  m.buffers = {{1, n}, {2, n}, {4, 64}};
  const uint32_t written = with_software ? 4 : 2;
  if (with_software) m.buffers.push_back({3, n});
  mbs_writer::Tensor in = mbs_writer::MakeTensor({1, n, 1, 1});
  in.buffer_index = 1;
  mbs_writer::Tensor mid = in;
  mid.buffer_index = written;
  mbs_writer::Segment hw;
  hw.id = 1;
  hw.inputs = {in};
  hw.outputs = {mid};
  hw.mapping = {1, written};
  hw.cmd_buffer_index = 3;
  hw.cmd_stream = {0, 0, 0, 0};
  m.segments = {hw};
  if (with_software) {
    mbs_writer::Segment sw;
    sw.id = 2;
    sw.type = mbs_writer::kSegmentSw;
    mbs_writer::Tensor a = mid, b = mid;
    a.tensor_id = 0;
    b.buffer_index = 2;
    b.tensor_id = 1;
    sw.inputs = {a};
    sw.outputs = {b};
    const float scalar = 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &scalar, 4);
    mbs_writer::Operation add;
    add.type = 12;  // element-wise operation
    add.params = {1, 1, bits};  // ADD, with a scalar
    add.inputs = {0};
    add.outputs = {1};
    sw.ops = {add};
    m.segments.push_back(sw);
  }
  return m;
}

// Nanoseconds per call of f, averaged over n calls.
template <class F>
double NsPerCall(int n, F f) {
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / n;
}

// The threads of one execution without the library: the application hands
// the device's answer to a long-lived response thread, starts a worker
// (joined by the next execution), the response thread hands the answer to
// the worker, and the worker wakes the application.
class PlainRoundTrip {
 public:
  PlainRoundTrip() : response_([this] { RespondLoop(); }) {}
  ~PlainRoundTrip() {
    if (worker_.joinable()) worker_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    answer_cv_.notify_one();
    response_.join();
  }
  PlainRoundTrip(const PlainRoundTrip &) = delete;
  PlainRoundTrip &operator=(const PlainRoundTrip &) = delete;

  void Run() {
    if (worker_.joinable()) worker_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answered_ = true;
    }
    answer_cv_.notify_one();
    worker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      handed_cv_.wait(lock, [this] { return handed_; });
      handed_ = false;
      done_ = true;
      lock.unlock();
      done_cv_.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  void RespondLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      answer_cv_.wait(lock, [this] { return answered_ || stop_; });
      if (stop_) return;
      answered_ = false;
      handed_ = true;
      lock.unlock();
      handed_cv_.notify_one();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable answer_cv_, handed_cv_, done_cv_;
  bool answered_ = false, handed_ = false, done_ = false, stop_ = false;
  std::thread worker_;
  std::thread response_;
};

void BM_ExecuteRoundTrip(benchmark::State &state) {
  qelemu::QelEmu device;
  std::unique_ptr<vorn::QelSession> session(CreateQelSession(0));
  const std::vector<uint8_t> model = mbs_writer::Write(OneSegment(0)).bytes;
  std::unique_ptr<vorn::QelDnn> net(
      session->CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr));
  if (!net) {
    state.SkipWithError("network not loaded");
    return;
  }
  const uint32_t flags = vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE |
                         vorn::QelMemory::CACHE_MODE_1;
  std::unique_ptr<vorn::QelMemory> in(session->AllocateMemory(kBytes, "in", flags));
  std::unique_ptr<vorn::QelMemory> out(session->AllocateMemory(kBytes, "out", flags));
  vorn::QelDnn::DnnExecuteParams params;
  params.inputs = {in.get()};
  params.outputs = {out.get()};
  vorn::QelNotify *notify = net->GetNotify();
  const double thread_ns = NsPerCall(2000, [] { std::thread([] {}).join(); });
  double floor_ns;
  {
    PlainRoundTrip plain;
    floor_ns = NsPerCall(2000, [&] { plain.Run(); });
  }
  int64_t failures = 0;
  const auto begin = Clock::now();
  for (auto _ : state) {
    if (!net->Execute(params, notify) ||
        notify->WaitForCompletion(0) != vorn::QelNotify::NotifyStatus::DONE)
      ++failures;
  }
  const double round_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - begin).count() /
      static_cast<double>(state.iterations());
  if (failures) state.SkipWithError("an execution failed");
  state.counters["thread_start_join_ns"] = thread_ns;
  state.counters["round_trip_ns"] = round_ns;
  state.counters["floor_ns"] = floor_ns;
  state.counters["ratio_to_thread"] = round_ns / thread_ns;
  state.counters["ratio_to_floor"] = round_ns / floor_ns;
}
BENCHMARK(BM_ExecuteRoundTrip)->UseRealTime();

// Reads the whole file into n bytes at dst; false when it holds fewer.
bool ReadFile(const char *path, void *dst, size_t n) {
  const int f = open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(f, static_cast<uint8_t *>(dst) + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(f);
  return got == n;
}

// Nanoseconds since begin.
double NsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
}

// Each iteration times, one after the other on the same machine: reading the
// file into a warm buffer; reading it into device memory of the file's size,
// freshly allocated and mapped as a load maps its coefficients (the floor of
// any load into fresh device memory; freeing it is not timed); loading the
// network; destroying it.
void BM_LoadLargeCoefficients(benchmark::State &state) {
  const uint32_t coefficient_bytes = static_cast<uint32_t>(state.range(0));
  qelemu::QelEmu device;
  std::unique_ptr<vorn::QelSession> session(CreateQelSession(0));
  Qel *qel = CreateQel(0);
  char path[] = "/tmp/qel_dnn_bench_XXXXXX";
  const int fd = mkstemp(path);
  const mbs_writer::Image image = mbs_writer::Write(OneSegment(coefficient_bytes));
  const size_t file_bytes = image.bytes.size();
  if (!qel || fd < 0 ||
      write(fd, image.bytes.data(), file_bytes) != static_cast<ssize_t>(file_bytes)) {
    state.SkipWithError("model file not written");
    if (fd >= 0) unlink(path);
    DestroyQel(qel);
    return;
  }
  close(fd);
  const uint32_t coefficient_flags = vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE |
                                     vorn::QelMemory::CACHE_MODE_1 |
                                     vorn::QelMemory::ALLOC_HEAP_1 |
                                     vorn::QelMemory::MAP_ATTR_8 | vorn::QelMemory::DEVICE_READ;
  std::vector<uint8_t> warm(file_bytes);
  double read_ns = 0, fresh_ns = 0, load_ns = 0, destroy_ns = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    if (!ReadFile(path, warm.data(), file_bytes)) ++failures;
    benchmark::DoNotOptimize(warm.data());
    read_ns += NsSince(begin);

    begin = Clock::now();
    QelMem *mem = AllocateQelMem(qel, file_bytes, coefficient_flags, DNN_BUF_COEF, "COEF");
    void *host = mem ? Map(qel, mem, vorn::QelMemory::CPU_WRITE) : nullptr;
    if (!host || !ReadFile(path, host, file_bytes)) ++failures;
    Unmap(mem);
    fresh_ns += NsSince(begin);
    FreeQelMem(qel, mem);

    begin = Clock::now();
    std::unique_ptr<vorn::QelDnn> net(session->CreateDnnNetwork(path, nullptr));
    load_ns += NsSince(begin);
    if (!net) ++failures;
    begin = Clock::now();
    net.reset();
    destroy_ns += NsSince(begin);
  }
  unlink(path);
  DestroyQel(qel);
  if (failures) state.SkipWithError("a read or a load failed");
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file_bytes));
  state.counters["read_file_ns"] = read_ns / n;
  state.counters["fresh_device_read_ns"] = fresh_ns / n;
  state.counters["load_ns"] = load_ns / n;
  state.counters["destroy_ns"] = destroy_ns / n;
  state.counters["ratio_to_read"] = load_ns / read_ns;
  state.counters["ratio_to_fresh_read"] = load_ns / fresh_ns;
}
BENCHMARK(BM_LoadLargeCoefficients)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

// Each iteration runs both networks once, timed apart, so that both see the
// same machine.
void BM_SoftwareSegmentRoundTrip(benchmark::State &state) {
  qelemu::QelEmu device;
  std::unique_ptr<vorn::QelSession> session(CreateQelSession(0));
  std::unique_ptr<vorn::QelDnn> nets[2];
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint8_t> model = mbs_writer::Write(HardwareThenSoftware(k == 1)).bytes;
    nets[k].reset(
        session->CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr));
    if (!nets[k]) {
      state.SkipWithError("network not loaded");
      return;
    }
  }
  const uint32_t flags = vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE |
                         vorn::QelMemory::CACHE_MODE_1;
  std::unique_ptr<vorn::QelMemory> in(session->AllocateMemory(kSoftwareBytes, "in", flags));
  std::unique_ptr<vorn::QelMemory> out(session->AllocateMemory(kSoftwareBytes, "out", flags));
  vorn::QelDnn::DnnExecuteParams params;
  params.inputs = {in.get()};
  params.outputs = {out.get()};
  vorn::QelNotify *notify[2] = {nets[0]->GetNotify(), nets[1]->GetNotify()};
  double total_ns[2] = {0, 0};
  int64_t failures = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto begin = Clock::now();
      if (!nets[k]->Execute(params, notify[k]) ||
          notify[k]->WaitForCompletion(0) != vorn::QelNotify::NotifyStatus::DONE)
        ++failures;
      total_ns[k] += std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    }
    // Keeps the timing lines from piling up in the task loggers, and shows
    // that the add ran.
    std::vector<std::string> lines;
    nets[0]->GetNetworkStatistics(&lines);
    nets[1]->GetNetworkStatistics(&lines);
    bool added = false;
    for (const std::string &l : lines) added = added || l.find("EWO ADD algorithm") != l.npos;
    if (!added) ++failures;
  }
  if (failures) state.SkipWithError("an execution failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["hardware_only_ns"] = total_ns[0] / n;
  state.counters["with_software_ns"] = total_ns[1] / n;
  state.counters["ratio_to_hardware_only"] = total_ns[1] / total_ns[0];
}
BENCHMARK(BM_SoftwareSegmentRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
