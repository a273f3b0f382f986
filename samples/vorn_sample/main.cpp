// The main road of libvornsession.so on the emulated device: open a session,
// load a network of two hardware segments (first from a model file, then
// from the same bytes in memory), fill its input, execute it a few times
// with notifiers, and print the outputs, the completion status and the
// network statistics.
//
// The command streams are small programs of the emulated device
// (qelemu_program.h): the first segment copies the input into an internal
// buffer and adds 1 to every byte, the second copies that into the output
// and adds 2, so each output byte is the input byte + 3.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mbs_writer.h"
#include "qel_dnn.h"
#include "qel_session.h"
#include "qelemu.h"
#include "qelemu_program.h"

namespace {

constexpr uint32_t kTensorBytes = 16;
constexpr int kRuns = 3;
constexpr int32_t kWaitMs = 5000;

enum : uint32_t { kInput = 1, kOutput = 2, kCmds1 = 3, kCmds2 = 4, kInt = 5 };

mbs_writer::Tensor SegmentTensor(uint32_t buffer) {
  mbs_writer::Tensor t = mbs_writer::MakeTensor({1, kTensorBytes, 1, 1});
  t.buffer_index = buffer;
  return t;
}

// Slot 1 is the segment's input, slot 2 its output.
mbs_writer::Segment Stage(uint32_t id, uint32_t from, uint32_t to, uint32_t cmds, int32_t add) {
  mbs_writer::Segment s;
  s.id = id;
  s.inputs = {SegmentTensor(from)};
  s.outputs = {SegmentTensor(to)};
  s.mapping = {from, to};
  s.cmd_buffer_index = cmds;
  s.cmd_stream = qelemu::Program()
                     .Copy(2, 0, 1, 0, kTensorBytes)
                     .Add(2, 0, kTensorBytes, 1, add)
                     .Bytes();
  return s;
}

std::vector<uint8_t> WriteModel() {
  mbs_writer::Model m;
  m.version = 15;
  m.inputs = {mbs_writer::MakeTensor({1, kTensorBytes, 1, 1}, mbs_writer::Format{}.word(), "image")};
  m.outputs = {mbs_writer::MakeTensor({1, kTensorBytes, 1, 1}, mbs_writer::Format{}.word(), "scores")};
  mbs_writer::Segment first = Stage(1, kInput, kInt, kCmds1, 1);
  mbs_writer::Segment second = Stage(2, kInt, kOutput, kCmds2, 2);
  const uint32_t stream = static_cast<uint32_t>(first.cmd_stream.size() + 16);
  m.buffers = {{1, kTensorBytes}, {2, kTensorBytes}, {4, stream}, {4, stream}, {3, kTensorBytes}};
  m.segments = {first, second};
  return mbs_writer::Write(m).bytes;
}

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
  vorn::QelMemory *output = session.AllocateMemory(props.outputs[0]->size(), "scores", flags);
  if (!input || !output) return Fail("AllocateMemory", session.GetLastError());
  auto *in = static_cast<uint8_t *>(input->LockWrite());
  for (uint32_t i = 0; i < kTensorBytes; ++i) in[i] = static_cast<uint8_t>(10 * i);
  input->Unlock();

  vorn::QelDnn::DnnExecuteParams params;
  params.inputs = {input};
  params.outputs = {output};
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
    for (uint32_t i = 0; i < kTensorBytes; ++i) std::printf(" %u", out[i]);
    std::printf("\n");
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
