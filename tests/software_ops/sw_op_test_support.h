#ifndef SW_OP_TEST_SUPPORT_H
#define SW_OP_TEST_SUPPORT_H

/* The shared fixture of the software-operation tests: tensors on CPU-only
   memory with the geometry a test asks for, a reference packer and unpacker
   written from the packed device layout (batch items, channel groups of
   plane_pack channels interleaved within a row, rows padded to the row
   stride, groups to the plane stride), sentinel bytes around and between the
   values, and a runner that executes an operation and reports its result,
   code and message after checking that every tensor was unlocked. */

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_memory_imp.h"
#include "qel_perf_logger.h"
#include "qel_sw_tensor.h"
#include "qel_uapi.h"
#include "software_ops/qel_sw_operation.h"

namespace vorn_test {

using vorn::QelDnnBufAttrsMemFormat;
using vorn::QelRet;

constexpr uint8_t kSentinel = 0xA5;

/* Whether n bytes still hold the sentinel: nothing wrote them. */
inline bool AllSentinel(const uint8_t *bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t v) { return v == kSentinel; });
}

inline QelDnnBufAttrsMemFormat FloatFormat(unsigned plane_pack = 1) {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = 32;
  f.plane_pack = plane_pack;
  f.is_float = true;
  f.is_signed = true;
  return f;
}

inline QelDnnBufAttrsMemFormat FixedFormat(unsigned bitdepth, bool is_signed, int exp,
                                           unsigned plane_pack = 1) {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = bitdepth;
  f.plane_pack = plane_pack;
  f.exp = exp;
  f.is_signed = is_signed;
  return f;
}

inline QelDnnBufAttrsMemFormat Q8AFormat(uint8_t zero, float scale, bool is_signed = false,
                                         unsigned plane_pack = 1) {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = 8;
  f.plane_pack = plane_pack;
  f.is_Q8A = true;
  f.is_signed = is_signed;
  f.Q8A_zero = zero;
  f.Q8A_scale = scale;
  return f;
}

/* What a test asks of one tensor. Dimensions are in NCHW order; tensors of
   other ranks are laid out densely with plane_pack 1. */
struct TensorPlan {
  std::vector<unsigned> dims = {1, 1, 1, 1};
  QelDnnBufAttrsMemFormat format = FloatFormat();
  unsigned row_stride = 0;   /* bytes; 0: W x plane_pack x value bytes */
  unsigned plane_stride = 0; /* bytes; 0: H x row stride */
  unsigned order = vorn::QelDnnBufAttrs::ORDER_NCHW;
  unsigned offset = 0;  /* bytes of the buffer before the tensor */
  unsigned slack = 16;  /* sentinel bytes after it */
  bool view = true;     /* a fixed view (software buffer); else found in the table */
  unsigned size = 0;    /* the description's size; 0: the packed extent */
};

inline TensorPlan Float(std::vector<unsigned> dims) {
  TensorPlan s;
  s.dims = std::move(dims);
  return s;
}

inline TensorPlan Packed(std::vector<unsigned> dims, QelDnnBufAttrsMemFormat format,
                         unsigned row_stride = 0, unsigned plane_stride = 0) {
  TensorPlan s;
  s.dims = std::move(dims);
  s.format = format;
  s.row_stride = row_stride;
  s.plane_stride = plane_stride;
  return s;
}

/* The packed layout of a tensor as the reference sees it. */
struct Layout {
  uint64_t N = 1, C = 1, H = 1, W = 1, p = 1, b = 4, sW = 0, sH = 0, G = 1;
  uint64_t Offset(uint64_t n, uint64_t c, uint64_t y, uint64_t x) const {
    return (n * G + c / p) * sH + y * sW + (x * p + c % p) * b;
  }
  uint64_t Bytes() const { return N * G * sH; }
  uint64_t Count() const { return N * C * H * W; }
};

inline uint64_t ValueBytes(const QelDnnBufAttrsMemFormat &f) {
  if (f.is_float) return 4;
  return f.bitdepth == 16 ? 2 : f.bitdepth == 32 ? 4 : 1;
}

inline Layout LayoutOf(const TensorPlan &s) {
  Layout l;
  l.b = ValueBytes(s.format);
  l.p = s.format.plane_pack ? s.format.plane_pack : 1;
  if (s.dims.size() == 4) {
    l.N = s.dims[0];
    l.C = s.dims[1];
    l.H = s.dims[2];
    l.W = s.dims[3];
  } else {
    // Any other rank: one dense row of all values.
    uint64_t count = 1;
    for (unsigned d : s.dims) count *= d;
    l.W = count;
    l.p = 1;
  }
  l.G = (l.C + l.p - 1) / l.p;
  l.sW = s.row_stride ? s.row_stride : l.W * l.p * l.b;
  l.sH = s.plane_stride ? s.plane_stride : l.H * l.sW;
  return l;
}

/* Reference value conversions of the device formats. */
inline int64_t FixedMin(const QelDnnBufAttrsMemFormat &f) {
  if (!f.is_signed) return 0;
  return f.bitdepth == 16 ? -32768 : -128;
}
inline int64_t FixedMax(const QelDnnBufAttrsMemFormat &f) {
  if (f.is_signed) return f.bitdepth == 16 ? 32767 : 127;
  return f.bitdepth == 16 ? 65535 : 255;
}

inline void StoreValue(const QelDnnBufAttrsMemFormat &f, float x, uint8_t *at) {
  if (f.is_float) {
    memcpy(at, &x, 4);
    return;
  }
  if (f.is_Q8A) {
    float v = x / f.Q8A_scale + static_cast<float>(f.Q8A_zero);
    v = v > 0 ? v + 0.5f : v - 0.5f;
    const float lo = f.is_signed ? -128.0f : 0.0f, hi = f.is_signed ? 127.0f : 255.0f;
    v = v < lo ? lo : v > hi ? hi : v;
    const int q = static_cast<int>(v);
    *at = static_cast<uint8_t>(q);
    return;
  }
  const float scaled = static_cast<float>(static_cast<double>(x) * ldexp(1.0, -f.exp));
  int64_t q = static_cast<int64_t>(nearbyintf(scaled));
  if (q < FixedMin(f)) q = FixedMin(f);
  if (q > FixedMax(f)) q = FixedMax(f);
  if (f.bitdepth == 16) {
    const uint16_t v = static_cast<uint16_t>(q);
    memcpy(at, &v, 2);
  } else {
    *at = static_cast<uint8_t>(q);
  }
}

inline float LoadValue(const QelDnnBufAttrsMemFormat &f, const uint8_t *at) {
  if (f.is_float) {
    float x;
    memcpy(&x, at, 4);
    return x;
  }
  if (f.is_Q8A) {
    const float q = f.is_signed ? static_cast<float>(static_cast<int8_t>(*at))
                                : static_cast<float>(*at);
    return f.Q8A_scale * (q - static_cast<float>(f.Q8A_zero));
  }
  float q;
  if (f.bitdepth == 16) {
    uint16_t v;
    memcpy(&v, at, 2);
    q = f.is_signed ? static_cast<float>(static_cast<int16_t>(v)) : static_cast<float>(v);
  } else {
    q = f.is_signed ? static_cast<float>(static_cast<int8_t>(*at)) : static_cast<float>(*at);
  }
  return q * static_cast<float>(ldexp(1.0, f.exp));
}

struct OpResult {
  bool ok = false;
  QelRet code = QelRet::SUCCESS;
  std::string message;
};

inline std::ostream &operator<<(std::ostream &os, const OpResult &r) {
  return os << (r.ok ? "ok" : "failed") << " code " << static_cast<int>(r.code) << " \""
            << r.message << "\"";
}

/* An operation built as the executor builds one: inputs, outputs, words. */
template <class Op>
std::unique_ptr<Op> MakeOp(std::vector<uint32_t> ins, std::vector<uint32_t> outs,
                           std::vector<uint32_t> words = {}) {
  auto op = std::make_unique<Op>();
  for (uint32_t i : ins) op->AddInput(i);
  for (uint32_t o : outs) op->AddOutput(o);
  for (uint32_t w : words) op->AddParam(w);
  return op;
}

/* A refusal of a table: the operation's tensor ids and words, and the code
   and message it must fail with. */
struct Refusal {
  const char *name;
  std::vector<uint32_t> ins, outs, words;
  QelRet code;
  std::string message;
};

class SwOpFixture : public ::testing::Test {
 protected:
  ~SwOpFixture() override { Clear(); }

  /* Drops every tensor and buffer, for the next case of a table. */
  void Clear() {
    tensors.clear();
    for (auto &b : buffers_) FreeQelMem(nullptr, b.second);
    buffers_.clear();
    plans_.clear();
    index_of_.clear();
    table.clear();
    offsets.clear();
    logger.Reset();
  }

  /* A tensor under tensor_id in the buffer of buffer_index (its description's
     id), allocated on first use and filled with sentinels. */
  vorn::QelSwTensor *Add(uint32_t tensor_id, const TensorPlan &plan, int buffer_index = -1) {
    const uint32_t index = buffer_index < 0 ? tensor_id : static_cast<uint32_t>(buffer_index);
    const Layout l = LayoutOf(plan);
    const uint64_t need = plan.offset + l.Bytes() + plan.slack;
    QelMem *mem = Buffer(index, need);
    if (!mem) return nullptr;

    auto attrs = std::make_unique<vorn::QelDnnBufAttrsImp>();
    attrs->set_id(index);
    attrs->set_dims_size(static_cast<unsigned>(plan.dims.size()));
    attrs->set_dimensions(plan.dims.data());
    attrs->set_order(plan.order);
    attrs->set_format(plan.format);
    attrs->set_size(plan.size ? plan.size : static_cast<unsigned>(l.Bytes()));
    std::vector<unsigned> strides(plan.dims.size(), 0);
    if (!strides.empty()) {
      const size_t r = strides.size();
      strides[r - 1] = static_cast<unsigned>(l.sW);
      if (r == 4) {
        strides[2] = static_cast<unsigned>(l.sH);
        strides[1] = static_cast<unsigned>(l.G * l.sH);
        strides[0] = static_cast<unsigned>(l.N * l.G * l.sH);
      } else {
        // Dense row-major strides of any other rank.
        uint64_t span = ValueBytes(plan.format);
        for (size_t i = r; i-- > 0;) {
          span *= plan.dims[i];
          strides[i] = static_cast<unsigned>(span);
        }
      }
    }
    attrs->set_strides(strides.data());
    plans_[tensor_id] = plan;
    index_of_[tensor_id] = index;

    std::unique_ptr<vorn::QelMemoryImp> view;
    if (plan.view)
      view = std::make_unique<vorn::QelMemoryImp>(nullptr, mem, plan.offset,
                                                  vorn::QelMemory::CPU_READ |
                                                      vorn::QelMemory::CPU_WRITE,
                                                  attrs->size());
    auto tensor = std::make_unique<vorn::QelSwTensor>();
    if (!tensor->Init(std::move(attrs), std::move(view), plan.offset)) {
      ADD_FAILURE() << "tensor " << tensor_id << " refused: "
                    << tensor->GetLastError()->GetName();
      return nullptr;
    }
    vorn::QelSwTensor *raw = tensor.get();
    tensors[tensor_id] = std::move(tensor);
    return raw;
  }

  /* The buffer of a table entry, allocated with at least bytes (sentinels). */
  QelMem *Buffer(uint32_t index, uint64_t bytes) {
    auto found = buffers_.find(index);
    if (found != buffers_.end()) {
      EXPECT_GE(GetQelMemSize(found->second), bytes) << "buffer " << index << " too small";
      return found->second;
    }
    QelMem *mem = AllocateQelMem(nullptr, bytes,
                                 vorn::QelMemory::CPU_ONLY | vorn::QelMemory::CPU_READ |
                                     vorn::QelMemory::CPU_WRITE,
                                 7, "sw");
    if (!mem) {
      ADD_FAILURE() << "no CPU-only buffer of " << bytes << " bytes";
      return nullptr;
    }
    memset(GetHostMemPtr(mem), kSentinel, static_cast<size_t>(bytes));
    buffers_[index] = mem;
    if (table.size() <= index) {
      table.resize(index + 1, nullptr);
      offsets.resize(index + 1, 0);
    }
    table[index] = mem;
    return mem;
  }

  uint8_t *BufferBytes(uint32_t tensor_id) {
    return static_cast<uint8_t *>(GetHostMemPtr(buffers_.at(index_of_.at(tensor_id))));
  }
  /* The tensor's first byte (its buffer plus its offset). */
  uint8_t *Bytes(uint32_t tensor_id) { return BufferBytes(tensor_id) + plans_.at(tensor_id).offset; }

  /* Packs dense NCHW host floats into the tensor by the reference layout. */
  void Fill(uint32_t tensor_id, const std::vector<float> &values) {
    const TensorPlan &s = plans_.at(tensor_id);
    const Layout l = LayoutOf(s);
    ASSERT_EQ(values.size(), l.Count());
    uint8_t *base = Bytes(tensor_id);
    size_t i = 0;
    for (uint64_t n = 0; n < l.N; ++n)
      for (uint64_t c = 0; c < l.C; ++c)
        for (uint64_t y = 0; y < l.H; ++y)
          for (uint64_t x = 0; x < l.W; ++x) StoreValue(s.format, values[i++], base + l.Offset(n, c, y, x));
  }

  /* The tensor's values as dense NCHW host floats, by the reference layout. */
  std::vector<float> Read(uint32_t tensor_id) {
    const TensorPlan &s = plans_.at(tensor_id);
    const Layout l = LayoutOf(s);
    const uint8_t *base = Bytes(tensor_id);
    std::vector<float> out;
    out.reserve(l.Count());
    for (uint64_t n = 0; n < l.N; ++n)
      for (uint64_t c = 0; c < l.C; ++c)
        for (uint64_t y = 0; y < l.H; ++y)
          for (uint64_t x = 0; x < l.W; ++x)
            out.push_back(LoadValue(s.format, base + l.Offset(n, c, y, x)));
    return out;
  }

  /* Every byte of the tensor's buffer that holds none of its values (before
     the offset, lane, row and plane padding, after the end) still holds the
     sentinel. */
  ::testing::AssertionResult PaddingUntouched(uint32_t tensor_id) {
    const TensorPlan &s = plans_.at(tensor_id);
    const Layout l = LayoutOf(s);
    std::vector<bool> value_byte(GetQelMemSize(buffers_.at(index_of_.at(tensor_id))), false);
    for (uint64_t n = 0; n < l.N; ++n)
      for (uint64_t c = 0; c < l.C; ++c)
        for (uint64_t y = 0; y < l.H; ++y)
          for (uint64_t x = 0; x < l.W; ++x)
            for (uint64_t k = 0; k < l.b; ++k) value_byte[s.offset + l.Offset(n, c, y, x) + k] = true;
    const uint8_t *bytes = BufferBytes(tensor_id);
    for (size_t i = 0; i < value_byte.size(); ++i)
      if (!value_byte[i] && bytes[i] != kSentinel)
        return ::testing::AssertionFailure() << "padding byte " << i << " of tensor " << tensor_id
                                             << " changed to " << int{bytes[i]};
    return ::testing::AssertionSuccess();
  }

  OpResult Result(const vorn::QelSwOperation &op, bool ok) {
    OpResult r;
    r.ok = ok;
    r.code = op.GetLastError()->GetCode();
    r.message = op.GetLastError()->GetName();
    return r;
  }

  /* Configure as the executor does while loading. */
  OpResult Configure(vorn::QelSwOperation &op) { return Result(op, op.Configure(tensors)); }

  /* One execution as the executor runs it; every tensor must be unlocked
     afterwards, whatever the result. */
  OpResult Run(vorn::QelSwOperation &op, bool with_logger = true) {
    op.SetLogger(with_logger ? &logger : nullptr);
    op.SetAppHandler(handler);
    const bool ok = op.Execute(nullptr, table, offsets, tensors);
    for (auto &t : tensors) {
      if (t.second) {
        EXPECT_EQ(t.second->GetLockState(), 0u) << "tensor " << t.first << " left locked";
      }
    }
    return Result(op, ok);
  }

  /* Names of the measurements taken so far. */
  std::vector<std::string> Measurements() {
    std::vector<vorn::QelPerfLogger::MeasurementData> records;
    logger.GetMeasurements(&records);
    std::vector<std::string> names;
    for (auto &r : records) names.push_back(r.name);
    return names;
  }

  /* Runs op without a logger, measuring nothing, then with one: the locks
     of one input and one output around label. note explains a failed
     first run. */
  void ExpectMeasuredOnlyWithALogger(vorn::QelSwOperation &op, const std::string &label,
                                     const char *note = "") {
    ASSERT_TRUE(Run(op, false).ok) << note;
    EXPECT_TRUE(Measurements().empty());
    ASSERT_TRUE(Run(op).ok);
    EXPECT_EQ(Measurements(), std::vector<std::string>({"Lock input buff", "Lock output buff",
                                                        label, "Unlock input buff",
                                                        "Unlock output buff"}));
  }

  /* Runs each refusal on the tensors already added (measurements cleared
     first), expects its code and message, then calls check(op) for what
     the operation must have left alone. */
  template <class Op, class Cases, class Check>
  void ExpectRefusals(const Cases &cases, Check check) {
    for (const Refusal &c : cases) {
      SCOPED_TRACE(c.name);
      logger.Reset();
      auto op = MakeOp<Op>(c.ins, c.outs, c.words);
      const OpResult r = Run(*op);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, c.message);
      check(*op);
    }
  }

  /* Runs op from float tensor 1 of dims, holding x, to float tensor 2 of
     the same dims; what tensor 2 then holds (a failed run is a failure). */
  template <class Op>
  std::vector<float> RunOnFloats(const std::vector<unsigned> &dims,
                                 const std::vector<uint32_t> &words, const std::vector<float> &x) {
    Clear();
    if (!Add(1, Float(dims)) || !Add(2, Float(dims))) {
      ADD_FAILURE() << "no tensors of the dims";
      return {};
    }
    Fill(1, x);
    auto op = MakeOp<Op>({1}, {2}, words);
    const OpResult r = Run(*op);
    EXPECT_TRUE(r.ok) << r;
    return Read(2);
  }

  /* Runs op from tensor 1 (in, filled with x) to tensor 2 (out) and
     compares tensor 2 with reference(what tensor 1 reads back): exactly
     for a float output or a tolerance of 0, else within tolerance; the
     output's padding stays untouched. */
  template <class Op, class Reference>
  void RunAndCompareOneToOne(const TensorPlan &in, const TensorPlan &out,
                             const std::vector<float> &x, const std::vector<uint32_t> &words,
                             Reference reference, double tolerance) {
    Clear();
    ASSERT_NE(Add(1, in), nullptr);
    ASSERT_NE(Add(2, out), nullptr);
    Fill(1, x);
    auto op = MakeOp<Op>({1}, {2}, words);
    const OpResult r = Run(*op);
    ASSERT_TRUE(r.ok) << r;
    const std::vector<float> want = reference(Read(1));
    const std::vector<float> got = Read(2);
    if (out.format.is_float || tolerance == 0) {
      EXPECT_EQ(got, want);
    } else {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
    }
    EXPECT_TRUE(PaddingUntouched(2));
  }

  vorn::QelSwTensorMap tensors;
  std::vector<QelMem *> table;
  std::vector<uint32_t> offsets;
  vorn::QelPerfLogger logger{256};
  vorn::QelDnnLayerHandler *handler = nullptr;

 private:
  std::map<uint32_t, QelMem *> buffers_;
  std::map<uint32_t, TensorPlan> plans_;
  std::map<uint32_t, uint32_t> index_of_;
};

/* The bit pattern of a float parameter word. */
inline uint32_t Word(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}

}  // namespace vorn_test

#endif
