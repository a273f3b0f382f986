// Runs a built-in software operation on tensors whose descriptions, buffers
// and parameter words come from the fuzzer's bytes (see sw_ops_fuzz_case.h),
// built on CPU-only memory as the operation tests build them. Whatever the
// description says, an operation may fail but must not crash, hang, leave a
// tensor locked, or touch bytes outside the region its tensors' views give
// (guard bytes around it; ASan catches everything past the allocation). A
// tensor that is only read must keep every byte of its buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_memory_imp.h"
#include "qel_perf_logger.h"
#include "qel_sw_tensor.h"
#include "qel_uapi.h"
#include "software_ops/qel_builtin_ops.h"
#include "software_ops/qel_sw_operation.h"
#include "sw_ops_fuzz_case.h"

namespace {

using sw_ops_fuzz::Case;
using sw_ops_fuzz::Size;
using sw_ops_fuzz::Tensor;

constexpr uint32_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
// Tensors whose host floats would take more are left out: their lock's
// auxiliary buffer follows the description, not the buffer, and would only
// measure the machine's memory.
constexpr uint64_t kMaxFloatBytes = uint64_t{64} << 20;

uint64_t Sized(Size mode, uint64_t packed, uint32_t value) {
  switch (mode) {
    case Size::kPacked:
      return packed;
    case Size::kZero:
      return 0;
    case Size::kMore:
      return packed > UINT64_MAX - value ? UINT64_MAX : packed + value;
    case Size::kLess:
      return packed > value ? packed - value : 0;
    case Size::kValue:
      return value;
  }
  return 0;
}

uint64_t FloatBytes(const std::vector<uint32_t> &dims) {
  long double bytes = 4;
  for (uint32_t d : dims) bytes *= d;
  return bytes > 1e18L ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

struct Buffer {
  QelMem *mem = nullptr;
  uint64_t bytes = 0;
  std::vector<uint8_t> before;  // the contents before the runs
  uint64_t lo = 0, hi = 0;      // the region the tensor's view may touch
  bool made = false;            // its tensor was accepted
};

class Run {
 public:
  ~Run() {
    tensors_.clear();
    for (Buffer &b : buffers_)
      if (b.mem) FreeQelMem(nullptr, b.mem);
  }

  void Go(const Case &c) {
    if (verbose_) Describe(c);
    buffers_.resize(c.tensors.size());
    table_.assign(c.tensors.size() + 1, nullptr);
    offsets_.assign(c.tensors.size() + 1, 0);
    size_t fill_at = 0;
    for (size_t i = 0; i < c.tensors.size(); ++i) Make(static_cast<uint32_t>(i + 1), c, &fill_at);

    auto op = vorn::QelCreateBuiltinOperation(sw_ops_fuzz::OpTypes()[c.op_index]);
    if (!op) __builtin_trap();
    for (uint32_t id : c.inputs) op->AddInput(id);
    for (uint32_t id : c.outputs) op->AddOutput(id);
    for (uint32_t w : c.words) op->AddParam(w);
    const bool configured = op->Configure(tensors_);
    if (verbose_ && !configured)
      fprintf(stderr, "sw_ops_fuzz: %s not configured: %s\n", op->GetName().c_str(),
              op->GetLastError()->GetName().c_str());
    if (configured) {
      for (int k = 0; k < 2; ++k) {
        const bool with_logger = (k == 0) == c.logger_first;
        op->SetLogger(with_logger ? &logger_ : nullptr);
        op->SetAppHandler(nullptr);
        const bool ok = op->Execute(nullptr, table_, offsets_, tensors_);
        if (verbose_)
          fprintf(stderr, "sw_ops_fuzz: %s run %d: %s\n", op->GetName().c_str(), k,
                  ok ? "ok" : op->GetLastError()->GetName().c_str());
        for (auto &t : tensors_)
          if (t.second && t.second->GetLockState() != vorn::QelSwTensor::UNLOCKED)
            __builtin_trap();
        logger_.Reset();
      }
    }
    CheckBuffers(c);
  }

 private:
  void Make(uint32_t id, const Case &c, size_t *fill_at) {
    const Tensor &t = c.tensors[id - 1];
    const sw_ops_fuzz::Packed packed = sw_ops_fuzz::PackedOf(t);
    uint64_t bytes = Sized(t.buffer_mode, packed.bytes, t.buffer_value);
    if (bytes > sw_ops_fuzz::kMaxBufferBytes) bytes = sw_ops_fuzz::kMaxBufferBytes;
    const uint64_t inside = t.offset <= sw_ops_fuzz::kMaxOffsetInside ? t.offset : 0;
    Buffer &b = buffers_[id - 1];
    b.bytes = inside + bytes + kGuard;
    b.mem = AllocateQelMem(nullptr, b.bytes,
                           vorn::QelMemory::CPU_ONLY | vorn::QelMemory::CPU_READ |
                               vorn::QelMemory::CPU_WRITE,
                           7, "fuzz");
    if (!b.mem) __builtin_trap();
    uint8_t *host = static_cast<uint8_t *>(GetHostMemPtr(b.mem));
    memset(host, kGuardByte, b.bytes);
    for (uint64_t k = 0; k < bytes; ++k, ++*fill_at)
      host[inside + k] = c.fill.empty() ? 0 : c.fill[*fill_at % c.fill.size()];
    b.before.assign(host, host + b.bytes);
    table_[id] = b.mem;

    const uint64_t size64 = Sized(t.size_mode, packed.bytes, t.size_value);
    const uint32_t size = size64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size64);
    // What a view of this buffer at the offset gives (QelMemoryImp's rule).
    if (t.offset < b.bytes) {
      b.lo = t.offset;
      const uint64_t usable = b.bytes - t.offset;
      b.hi = b.lo + (size != 0 && size < usable ? size : usable);
    }

    if (FloatBytes(t.dims) > kMaxFloatBytes) return;
    auto attrs = std::make_unique<vorn::QelDnnBufAttrsImp>();
    attrs->set_id(id);
    attrs->set_dims_size(static_cast<unsigned>(t.dims.size()));
    attrs->set_dimensions(t.dims.data());
    attrs->set_order(t.order);
    attrs->set_format(t.format);
    attrs->set_size(size);
    attrs->set_strides(t.fuzzed_strides ? t.strides.data() : packed.strides.data());
    std::unique_ptr<vorn::QelMemoryImp> view;
    if (t.view)
      view = std::make_unique<vorn::QelMemoryImp>(
          nullptr, b.mem, t.offset, vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE, size);
    auto tensor = std::make_unique<vorn::QelSwTensor>();
    // A refused description leaves the id without a tensor.
    if (!tensor->Init(std::move(attrs), std::move(view), t.offset)) return;
    b.made = true;
    tensors_[id] = std::move(tensor);
  }

  static void List(const char *label, const std::vector<uint32_t> &values) {
    fprintf(stderr, " %s", label);
    for (uint32_t v : values) fprintf(stderr, " %u", v);
  }

  static void Describe(const Case &c) {
    fprintf(stderr, "sw_ops_fuzz: type %u", sw_ops_fuzz::OpTypes()[c.op_index]);
    List("in", c.inputs);
    List("out", c.outputs);
    List("words", c.words);
    fprintf(stderr, "\n");
    for (size_t i = 0; i < c.tensors.size(); ++i) {
      const Tensor &t = c.tensors[i];
      const vorn::QelDnnBufAttrsMemFormat &f = t.format;
      fprintf(stderr, "  tensor %zu:", i + 1);
      List("dims", t.dims);
      if (t.fuzzed_strides) List("strides", t.strides);
      fprintf(stderr,
              " bits %u pack %u exp %d signed %d float %d q8a %d zero %u scale %g order %u"
              " offset %u view %d buffer %u/%u size %u/%u\n",
              f.bitdepth, f.plane_pack, f.exp, f.is_signed, f.is_float, f.is_Q8A, f.Q8A_zero,
              f.Q8A_scale, t.order, t.offset, t.view, static_cast<unsigned>(t.buffer_mode),
              t.buffer_value, static_cast<unsigned>(t.size_mode), t.size_value);
    }
  }

  void CheckBuffers(const Case &c) {
    const std::set<uint32_t> written(c.outputs.begin(), c.outputs.end());
    for (size_t i = 0; i < buffers_.size(); ++i) {
      const Buffer &b = buffers_[i];
      const uint8_t *host = static_cast<const uint8_t *>(GetHostMemPtr(b.mem));
      const bool output = b.made && written.count(static_cast<uint32_t>(i + 1));
      for (uint64_t k = 0; k < b.bytes; ++k) {
        const bool may_change = output && k >= b.lo && k < b.hi;
        if (!may_change && host[k] != b.before[k]) __builtin_trap();
      }
    }
  }

  std::vector<Buffer> buffers_;
  vorn::QelSwTensorMap tensors_;
  std::vector<QelMem *> table_;
  std::vector<uint32_t> offsets_;
  vorn::QelPerfLogger logger_{256};
  // SW_OPS_FUZZ_VERBOSE=1 tells each run's result, to see what an input does.
  const bool verbose_ = getenv("SW_OPS_FUZZ_VERBOSE") != nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Case c = sw_ops_fuzz::Decode(data, size);
  Run run;
  run.Go(c);
  return 0;
}
