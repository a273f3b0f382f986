// Networks that mix hardware and software segments, for the tests that run
// software segments end to end on the emulated device: a model builder whose
// hardware segments add to every byte and whose software segments hold the
// operations a test gives, a host-layer handler that dispatches by layer
// name, and the custom-layer configuration file of the stand-in libraries.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "custom_stub_client.h"
#include "qel_dnn_layer_handler.h"
#include "qel_dnn_test_support.h"

namespace dnntest {

constexpr uint32_t kSoftwareBufferKind = 7;

// Format words of the model file: unsigned 8-bit fixed point with the given
// exponent, and 32-bit float.
inline uint32_t U8(int exp = 0) {
  mbs_writer::Format f;
  f.exp = exp;
  return f.word();
}
inline uint32_t F32() {
  mbs_writer::Format f;
  f.bitdepth_code = 8;
  f.is_float = true;
  f.is_signed = true;
  return f.word();
}

inline uint32_t FloatBits(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits;
}

// A dense NCHW tensor record with one channel per group (the parser fills
// in the strides), in buffer `buffer` at `offset`, known to the operations
// of its segment as `id`.
inline mbs_writer::Tensor SwRef(uint32_t buffer, uint32_t id, std::vector<uint32_t> nchw,
                                uint32_t format = U8(), uint32_t offset = 0) {
  mbs_writer::Tensor t = mbs_writer::MakeTensor(std::move(nchw), format);
  if (format == F32()) t.size *= 4;
  t.buffer_index = buffer;
  t.tensor_id = id;
  t.offset = offset;
  return t;
}

// An operation of a version 11-14 model (chosen by type, parameter words)
// and of a version-15 one (chosen by name, parameter text).
inline mbs_writer::Operation Op(uint32_t type, std::vector<uint32_t> inputs,
                                std::vector<uint32_t> outputs, std::vector<uint32_t> words = {}) {
  mbs_writer::Operation op;
  op.type = type;
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  op.params = std::move(words);
  return op;
}
inline mbs_writer::Operation Named(std::string name, std::string layer, std::string text,
                                   std::vector<uint32_t> inputs, std::vector<uint32_t> outputs,
                                   uint32_t type = 99) {
  mbs_writer::Operation op;
  op.type = type;
  op.name = std::move(name);
  op.layer_name = std::move(layer);
  op.params_text = std::move(text);
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  return op;
}

// Built-in operation types of version 11-14 models.
enum : uint32_t {
  kSoftmax = 2,
  kGather = 4,
  kReorg = 5,
  kArgmax = 8,
  kEltwise = 12,
};

// EWO's ADD of a scalar.
inline mbs_writer::Operation AddScalar(float k, uint32_t in, uint32_t out) {
  return Op(kEltwise, {in}, {out}, {1, 1, FloatBits(k)});
}

struct SwSegment {
  std::vector<mbs_writer::Tensor> inputs, outputs, buffers;
  std::vector<mbs_writer::Operation> ops;
  uint32_t id = 0;  // 0: its position + 1
};

// Segments in a row, one letter each in `kinds` (H hardware, S software):
// segment i reads stage i and writes stage i + 1, stage 0 being the network
// input and the last stage the network output, each of `bytes` bytes.
// Hardware segment i copies and adds Add(i) to every byte. A software
// segment is what sw[i] says; without an entry it reads its stage as tensor
// 0, writes the next as tensor 1 and holds no operation.
// Buffer indices: 1 input, 2 output, 3.. the inner stages, then the software
// buffers (Soft(k)), then one command buffer per hardware segment.
struct MixedNet {
  uint32_t version = 14;
  uint32_t bytes = kBytes;
  std::vector<uint32_t> brns;
  std::string kinds = "HSH";
  std::map<int, int> adds;              // per hardware segment; default 1
  std::vector<uint32_t> soft_sizes;     // software buffers, bytes
  std::map<int, SwSegment> sw;
  std::function<void(qelemu::Program &, int)> extra;  // after a hardware segment's add

  int Segments() const { return static_cast<int>(kinds.size()); }
  uint32_t Stage(int i) const {
    if (i == 0) return 1;
    if (i == Segments()) return 2;
    return 2 + static_cast<uint32_t>(i);
  }
  uint32_t Soft(size_t k) const { return static_cast<uint32_t>(Segments() + 2 + k); }
  int Add(int i) const {
    auto it = adds.find(i);
    return it == adds.end() ? 1 : it->second;
  }
  // What the hardware segments alone add to every byte.
  int HardwareAdds() const {
    int sum = 0;
    for (int i = 0; i < Segments(); ++i)
      if (kinds[i] == 'H') sum += Add(i);
    return sum;
  }
  // Stage i as a software segment's tensor.
  mbs_writer::Tensor StageRef(int i, uint32_t id, std::vector<uint32_t> nchw = {},
                              uint32_t format = U8()) const {
    if (nchw.empty()) nchw = {1, bytes, 1, 1};
    return SwRef(Stage(i), id, std::move(nchw), format);
  }

  mbs_writer::Model Model() const {
    mbs_writer::Model m;
    m.version = version;
    m.brns = brns;
    m.inputs = {mbs_writer::MakeTensor({1, bytes, 1, 1}, U8(), "in")};
    m.outputs = {mbs_writer::MakeTensor({1, bytes, 1, 1}, U8(), "out")};
    m.buffers = {{1, bytes}, {2, bytes}};
    for (int i = 1; i < Segments(); ++i) m.buffers.push_back({3, bytes});
    for (uint32_t size : soft_sizes) m.buffers.push_back({kSoftwareBufferKind, size});
    uint32_t next_cmds = static_cast<uint32_t>(m.buffers.size()) + 1;
    for (int i = 0; i < Segments(); ++i) {
      mbs_writer::Segment s;
      s.id = static_cast<uint32_t>(i + 1);
      if (kinds[i] == 'S') {
        s.type = mbs_writer::kSegmentSw;
        auto it = sw.find(i);
        if (it == sw.end()) {
          s.inputs = {StageRef(i, 0)};
          s.outputs = {StageRef(i + 1, 1)};
        } else {
          const SwSegment &d = it->second;
          if (d.id) s.id = d.id;
          s.inputs = d.inputs;
          s.outputs = d.outputs;
          s.sw_buffers = d.buffers;
          s.ops = d.ops;
        }
      } else {
        const uint32_t from = Stage(i), to = Stage(i + 1);
        mbs_writer::Tensor a = mbs_writer::MakeTensor({1, bytes, 1, 1});
        a.buffer_index = from;
        mbs_writer::Tensor b = a;
        b.buffer_index = to;
        s.inputs = {a};
        s.outputs = {b};
        s.mapping = {from, to};
        qelemu::Program p;
        p.Copy(2, 0, 1, 0, bytes).Add(2, 0, bytes, 1, Add(i));
        if (extra) extra(p, i);
        s.cmd_stream = p.Bytes();
        s.cmd_buffer_index = next_cmds++;
        m.buffers.push_back({4, static_cast<uint32_t>(s.cmd_stream.size() + 64)});
      }
      m.segments.push_back(s);
    }
    return m;
  }
};

// Host layers of a test, by layer name (empty for the host layers of
// version 11-14 models, which carry no names). Called from the workers,
// several at once with a queue depth above 1: the table is fixed before the
// first execution and the layers themselves must be thread-safe.
class Layers : public vorn::QelDnnLayerHandler {
 public:
  using Fn = std::function<bool(HostExecuteParams &)>;
  Layers &On(const std::string &layer, Fn fn) {
    fns_[layer] = std::move(fn);
    return *this;
  }
  bool Execute(HostExecuteParams &p) override {
    ++calls_;
    auto it = fns_.find(p.layer_name);
    return it != fns_.end() && it->second(p);
  }
  int Calls() const { return calls_; }

 private:
  std::map<std::string, Fn> fns_;
  std::atomic<int> calls_{0};
};

// A layer that writes output 0 as f(input 0), byte by byte, over the bytes
// both descriptions hold.
inline Layers::Fn ByteMap(std::function<uint8_t(const std::vector<uint8_t> &, size_t)> f) {
  return [f](vorn::QelDnnLayerHandler::HostExecuteParams &p) {
    if (p.inputs.empty() || p.outputs.empty()) return false;
    const uint32_t n = std::min(p.input_attrs[0]->size(), p.output_attrs[0]->size());
    const auto *in = static_cast<const uint8_t *>(p.inputs[0]);
    const std::vector<uint8_t> src(in, in + n);
    auto *out = static_cast<uint8_t *>(p.outputs[0]);
    for (size_t i = 0; i < n; ++i) out[i] = f(src, i);
    return true;
  };
}
inline Layers::Fn CopyPlus(int k) {
  return ByteMap([k](const std::vector<uint8_t> &in, size_t i) {
    return static_cast<uint8_t>(in[i] + k);
  });
}

// The custom-layer configuration file of a test (custom_stub_client.h).
using vorn::CustomConfig;

// The names of statistics lines, without indentation and timing.
inline std::vector<std::string> LineNames(const std::vector<std::string> &lines) {
  std::vector<std::string> names;
  for (const auto &l : lines) {
    const size_t start = l.find_first_not_of(' ');
    const size_t end = l.find(", time: ");
    names.push_back(start == std::string::npos ? l : l.substr(start, end - start));
  }
  return names;
}

// Whether `want` appears in `names` in this order, with other lines between.
inline bool InOrder(const std::vector<std::string> &names, const std::vector<std::string> &want) {
  size_t k = 0;
  for (const auto &n : names)
    if (k < want.size() && n == want[k]) ++k;
  return k == want.size();
}

}  // namespace dnntest
