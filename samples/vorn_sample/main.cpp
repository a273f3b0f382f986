// The main road of libvornsession.so on the emulated device: open a session,
// load a network of two hardware segments with a software segment between
// them (first from a model file, then from the same bytes in memory), fill
// its input, execute it a few times with notifiers and a host-layer handler,
// and print what each segment produced, the completion status and the
// network statistics.
//
// The hardware segments' command streams are small programs of the emulated
// device (qelemu_program.h). The first copies the 16-byte image into an
// internal buffer and adds 1 to every byte: 16 class scores. The software
// segment runs on the CPU: the built-in Softmax turns the scores into
// probabilities, the built-in Argmax picks the three best classes, and a
// host layer (this program's handler) reads all three, prints them and
// writes each class's probability in percent. The second hardware segment
// copies those percentages into the output.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mbs_writer.h"
#include "qel_dnn.h"
#include "qel_dnn_layer_handler.h"
#include "qel_session.h"
#include "qelemu.h"
#include "qelemu_program.h"

namespace {

constexpr uint32_t kClasses = 16;
constexpr uint32_t kTop = 3;
constexpr int kRuns = 3;
constexpr int32_t kWaitMs = 5000;

// Buffer indices of the model.
enum : uint32_t {
  kInput = 1,
  kOutput = 2,
  kCmds1 = 3,
  kCmds2 = 4,
  kScores = 5,       // written by the first hardware segment
  kPercent = 6,      // written by the host layer, read by the second
  kProbability = 7,  // software buffers: the Softmax result
  kBest = 8,         // and the Argmax result
};

// Operation types of version 11-14 models; 99 is no built-in operation,
// so it becomes a host layer.
enum : uint32_t { kSoftmax = 2, kArgmax = 8, kHostLayer = 99 };

uint32_t FloatFormat() {
  mbs_writer::Format f;
  f.bitdepth_code = 8;  // 32 bits
  f.is_float = true;
  f.is_signed = true;
  return f.word();
}

// A dense tensor of `count` values in buffer `buffer` (the parser fills in
// the strides), known to the software segment's operations as `id`.
mbs_writer::Tensor SegmentTensor(uint32_t buffer, uint32_t count, uint32_t id = 0,
                                 bool is_float = false) {
  mbs_writer::Tensor t = mbs_writer::MakeTensor(
      {1, count, 1, 1}, is_float ? FloatFormat() : mbs_writer::Format{}.word());
  if (is_float) t.size *= 4;
  t.buffer_index = buffer;
  t.tensor_id = id;
  return t;
}

// Slot 1 is the segment's input, slot 2 its output.
mbs_writer::Segment Stage(uint32_t id, uint32_t from, uint32_t to, uint32_t cmds, int32_t add) {
  mbs_writer::Segment s;
  s.id = id;
  s.inputs = {SegmentTensor(from, kClasses)};
  s.outputs = {SegmentTensor(to, kClasses)};
  s.mapping = {from, to};
  s.cmd_buffer_index = cmds;
  s.cmd_stream =
      qelemu::Program().Copy(2, 0, 1, 0, kClasses).Add(2, 0, kClasses, 1, add).Bytes();
  return s;
}

mbs_writer::Operation Operation(uint32_t type, std::vector<uint32_t> inputs,
                                std::vector<uint32_t> outputs, std::vector<uint32_t> words) {
  mbs_writer::Operation op;
  op.type = type;
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  op.params = std::move(words);
  return op;
}

// Tensor ids in the software segment: 0 the scores, 1 the percentages,
// 2 the probabilities, 3 the three best classes.
mbs_writer::Segment SoftwareStage() {
  mbs_writer::Segment s;
  s.id = 2;
  s.type = mbs_writer::kSegmentSw;
  s.inputs = {SegmentTensor(kScores, kClasses, 0)};
  s.outputs = {SegmentTensor(kPercent, kClasses, 1)};
  s.sw_buffers = {SegmentTensor(kProbability, kClasses, 2, true),
                  SegmentTensor(kBest, kTop, 3, true)};
  s.ops = {Operation(kSoftmax, {0}, {2}, {1}),             // over the channels
           Operation(kArgmax, {2}, {3}, {1, 1, kTop}),     // channels, top 3
           Operation(kHostLayer, {0, 2, 3}, {1}, {})};
  return s;
}

std::vector<uint8_t> WriteModel() {
  mbs_writer::Model m;
  m.version = 14;  // operations chosen by type
  m.inputs = {mbs_writer::MakeTensor({1, kClasses, 1, 1}, mbs_writer::Format{}.word(), "image")};
  m.outputs = {mbs_writer::MakeTensor({1, kClasses, 1, 1}, mbs_writer::Format{}.word(), "percent")};
  mbs_writer::Segment first = Stage(1, kInput, kScores, kCmds1, 1);
  mbs_writer::Segment last = Stage(3, kPercent, kOutput, kCmds2, 0);
  const uint32_t stream = static_cast<uint32_t>(first.cmd_stream.size() + 16);
  m.buffers = {{1, kClasses},     {2, kClasses},         {4, stream},     {4, stream},
               {3, kClasses},     {3, kClasses},         {7, 4 * kClasses}, {7, 4 * kTop}};
  m.segments = {first, SoftwareStage(), last};
  return mbs_writer::Write(m).bytes;
}

float FloatAt(const void *base, uint32_t i) {
  float x;
  std::memcpy(&x, static_cast<const uint8_t *>(base) + 4 * i, 4);
  return x;
}

// The host layer: gets the scores (8-bit), the probabilities and the three
// best classes (floats), in the device's layout, which for these dense
// tensors is plain arrays. Prints them when asked, checks that they agree
// and writes each class's probability in percent.
class Report : public vorn::QelDnnLayerHandler {
 public:
  bool Execute(HostExecuteParams &p) override {
    if (p.inputs.size() != 3 || p.outputs.size() != 1) return false;
    const auto *scores = static_cast<const uint8_t *>(p.inputs[0]);
    auto *percent = static_cast<uint8_t *>(p.outputs[0]);
    float sum = 0.0f;
    uint32_t best = 0;
    for (uint32_t c = 0; c < kClasses; ++c) {
      const float q = FloatAt(p.inputs[1], c);
      sum += q;
      if (q > FloatAt(p.inputs[1], best)) best = c;
      percent[c] = static_cast<uint8_t>(std::lround(100.0f * q));
    }
    last_.assign(percent, percent + kClasses);
    agree_ = std::fabs(sum - 1.0f) < 1e-4f && FloatAt(p.inputs[2], 0) == static_cast<float>(best);
    if (print_) {
      std::printf("  hardware segment 1, scores:");
      for (uint32_t c = 0; c < kClasses; ++c) std::printf(" %u", scores[c]);
      std::printf("\n  Softmax, probabilities:");
      for (uint32_t c = 0; c < kClasses; ++c) std::printf(" %.3f", FloatAt(p.inputs[1], c));
      std::printf("\n  Argmax, best %u classes:", kTop);
      for (uint32_t k = 0; k < kTop; ++k) {
        const float c = FloatAt(p.inputs[2], k);
        std::printf(" %.0f (%.1f%%)", c, 100.0f * FloatAt(p.inputs[1], static_cast<uint32_t>(c)));
      }
      std::printf("\n  host layer, percent written:");
      for (uint8_t v : last_) std::printf(" %u", v);
      std::printf("\n");
      print_ = false;
    }
    return true;
  }
  void PrintNextCall() { print_ = true; }
  bool Agreed() const { return agree_; }
  const std::vector<uint8_t> &Last() const { return last_; }

 private:
  bool print_ = false;
  bool agree_ = false;
  std::vector<uint8_t> last_;
};

const char *StatusName(vorn::QelNotify::NotifyStatus s) {
  switch (s) {
    case vorn::QelNotify::NotifyStatus::PENDING: return "PENDING";
    case vorn::QelNotify::NotifyStatus::DONE: return "DONE";
    case vorn::QelNotify::NotifyStatus::TIMEOUT: return "TIMEOUT";
    case vorn::QelNotify::NotifyStatus::ERROR: return "ERROR";
    case vorn::QelNotify::NotifyStatus::CANCELLED: return "CANCELLED";
  }
  return "?";
}

int Fail(const char *what, const vorn::QelError *e) {
  std::fprintf(stderr, "%s: %s (code %d, %s)\n", what, e ? e->GetName().c_str() : "?",
               e ? static_cast<int>(e->GetCode()) : -1, e ? e->GetPlace().c_str() : "");
  return 1;
}

void PrintTensor(const char *what, const vorn::QelDnnBufAttrs &a) {
  std::printf("  %s '%s': %u bytes, %u x %u x %u x %u, %u-bit\n", what, a.name().c_str(), a.size(),
              a.batch(), a.channels(), a.height(), a.width(), a.format().bitdepth);
}

// Executes the network kRuns times on the same input and output.
int Run(vorn::QelSession &session, vorn::QelDnn &net, const char *label) {
  std::printf("%s\n", label);
  vorn::QelDnn::DnnNetworkProperties props;
  net.GetProperties(&props);
  for (const auto &in : props.inputs) PrintTensor("input", *in);
  for (const auto &out : props.outputs) PrintTensor("output", *out);

  const uint32_t flags = vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE |
                         vorn::QelMemory::CACHE_MODE_1;
  vorn::QelMemory *input = session.AllocateMemory(props.inputs[0]->size(), "image", flags);
  vorn::QelMemory *output = session.AllocateMemory(props.outputs[0]->size(), "percent", flags);
  if (!input || !output) return Fail("AllocateMemory", session.GetLastError());
  auto *in = static_cast<uint8_t *>(input->LockWrite());
  for (uint32_t i = 0; i < kClasses; ++i) in[i] = static_cast<uint8_t>(i * 7 % kClasses);
  input->Unlock();

  Report report;
  report.PrintNextCall();
  vorn::QelDnn::DnnExecuteParams params;
  params.inputs = {input};
  params.outputs = {output};
  params.layer_handler = &report;
  vorn::QelNotify *notify = net.GetNotify();
  int failures = 0;
  for (int k = 0; k < kRuns; ++k) {
    if (!net.Execute(params, notify)) {
      failures += Fail("Execute", net.GetLastError());
      break;
    }
    const vorn::QelNotify::NotifyStatus status = notify->WaitForCompletion(kWaitMs);
    std::printf("  run %d: %s", k + 1, StatusName(status));
    if (status != vorn::QelNotify::NotifyStatus::DONE) {
      std::printf(" - %s\n", notify->GetLastError()->GetName().c_str());
      ++failures;
      continue;
    }
    const auto *out = static_cast<const uint8_t *>(output->LockRead());
    std::printf(", output:");
    for (uint32_t i = 0; i < kClasses; ++i) std::printf(" %u", out[i]);
    std::printf("\n");
    // The second hardware segment copied what the host layer wrote.
    if (!report.Agreed() || std::vector<uint8_t>(out, out + kClasses) != report.Last()) {
      std::printf("  the segments' results do not agree\n");
      ++failures;
    }
    output->Unlock();
  }

  std::vector<std::string> lines;
  net.GetNetworkStatistics(&lines);
  std::printf("  statistics:\n");
  for (const std::string &l : lines) std::printf("%s\n", l.c_str());
  session.ReleaseMemory(input);
  session.ReleaseMemory(output);
  return failures;
}

}  // namespace

int main() {
  qelemu::QelEmu device;  // the emulated core 0 stands in for the kernel driver
  const std::vector<uint8_t> model = WriteModel();
  char path[] = "/tmp/vorn_sample_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, model.data(), model.size()) != static_cast<ssize_t>(model.size())) {
    std::perror("writing the model file");
    return 1;
  }
  close(fd);

  vorn::QelSession *session = CreateQelSession(0);
  if (session->GetLastError()->GetCode() != vorn::QelRet::SUCCESS) {
    const int r = Fail("CreateQelSession", session->GetLastError());
    delete session;
    unlink(path);
    return r;
  }
  int failures = 0;
  vorn::QelDnn *from_file = session->CreateDnnNetwork(path, nullptr);
  if (!from_file) {
    failures += Fail("CreateDnnNetwork(file)", session->GetLastError());
  } else {
    failures += Run(*session, *from_file, "network from file:");
    delete from_file;
  }
  vorn::QelDnn *from_buffer =
      session->CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr);
  if (!from_buffer) {
    failures += Fail("CreateDnnNetwork(buffer)", session->GetLastError());
  } else {
    failures += Run(*session, *from_buffer, "network from buffer:");
    delete from_buffer;
  }
  delete session;
  unlink(path);
  std::printf("%s\n", failures ? "FAILED" : "OK");
  return failures ? 1 : 0;
}
