// Runs the README's example (readme_example.cpp) on the emulated device with
// a model of a hardware segment (+1 to every byte), a host layer (the
// example's handler, +1) and a second hardware segment (+1), and checks
// that each output byte is its input byte + 3.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mbs_writer.h"
#include "qelemu.h"
#include "qelemu_program.h"

std::vector<uint8_t> RunOnce(const char *model, const std::vector<uint8_t> &input,
                             std::vector<std::string> *statistics);

namespace {

constexpr uint32_t kBytes = 16;

// Buffers: 1 input, 2 output, 3 and 4 the hardware segments' commands,
// 5 and 6 the internal buffers around the software segment.
mbs_writer::Model Model() {
  auto tensor = [](uint32_t buffer, uint32_t id) {
    mbs_writer::Tensor t = mbs_writer::MakeTensor({1, kBytes, 1, 1});
    t.buffer_index = buffer;
    t.tensor_id = id;
    return t;
  };
  auto hardware = [&](uint32_t id, uint32_t from, uint32_t to, uint32_t cmds) {
    mbs_writer::Segment s;
    s.id = id;
    s.inputs = {tensor(from, 0)};
    s.outputs = {tensor(to, 0)};
    s.mapping = {from, to};
    s.cmd_buffer_index = cmds;
    s.cmd_stream = qelemu::Program().Copy(2, 0, 1, 0, kBytes).Add(2, 0, kBytes, 1, 1).Bytes();
    return s;
  };
  mbs_writer::Segment host;
  host.id = 2;
  host.type = mbs_writer::kSegmentSw;
  host.inputs = {tensor(5, 0)};
  host.outputs = {tensor(6, 1)};
  mbs_writer::Operation op;
  op.type = 99;
  op.name = "PlusOne";
  op.layer_name = "plus_one";
  op.params_text = "{}";
  op.inputs = {0};
  op.outputs = {1};
  host.ops = {op};

  mbs_writer::Model m;
  m.version = 15;
  m.inputs = {mbs_writer::MakeTensor({1, kBytes, 1, 1}, mbs_writer::Format{}.word(), "in")};
  m.outputs = {mbs_writer::MakeTensor({1, kBytes, 1, 1}, mbs_writer::Format{}.word(), "out")};
  m.segments = {hardware(1, 1, 5, 3), host, hardware(3, 6, 2, 4)};
  const uint32_t stream = static_cast<uint32_t>(m.segments[0].cmd_stream.size() + 16);
  m.buffers = {{1, kBytes}, {2, kBytes}, {4, stream}, {4, stream}, {3, kBytes}, {3, kBytes}};
  return m;
}

}  // namespace

int main() {
  qelemu::QelEmu device;  // stands in for the kernel driver
  char path[] = "/tmp/readme_example_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  if (!mbs_writer::Write(Model()).save(path)) return 1;

  std::vector<uint8_t> input(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) input[i] = static_cast<uint8_t>(9 * i);
  std::vector<std::string> statistics;
  const std::vector<uint8_t> output = RunOnce(path, input, &statistics);
  unlink(path);

  bool ok = output.size() == kBytes && !statistics.empty();
  for (uint32_t i = 0; ok && i < kBytes; ++i) ok = output[i] == static_cast<uint8_t>(input[i] + 3);
  for (const std::string &line : statistics) std::printf("%s\n", line.c_str());
  std::printf("%s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
