#ifndef SW_OPS_FUZZ_CASE_H
#define SW_OPS_FUZZ_CASE_H

// What one input of the software-operation fuzz target stands for: an
// operation type, up to three tensors (id k lives in buffer k) with the
// geometry a model file may give them, which ids the operation reads and
// writes, and its parameter words. Decode reads it from the fuzzer's bytes,
// Encode writes bytes that decode to a given case (the seed corpus).
//
// Numbers are "words": one byte for the small values most models use, a few
// bytes for the edges (0xFFFFFFFF, 2^31, ...) and any 32-bit value.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "qel_dnn_buf_attrs.h"

namespace sw_ops_fuzz {

// The built-in operation types, in the order a case names them.
inline const std::vector<uint32_t> &OpTypes() {
  static const std::vector<uint32_t> types = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18,
                                              20, 21, 22, 23};
  return types;
}

constexpr unsigned kMaxTensors = 3;
constexpr unsigned kMaxRank = 6;
constexpr unsigned kMaxWords = 14;
constexpr uint32_t kMaxBufferBytes = 4096;
// Room for an offset before the tensor; larger offsets point past the buffer.
constexpr uint32_t kMaxOffsetInside = 4096;

// How a buffer's or a description's size is chosen.
enum class Size : uint8_t {
  kPacked = 0,  // the fixture's packed extent of the tensor
  kZero = 1,    // description: 0 (the whole buffer); buffer: empty
  kMore = 2,    // packed extent + value
  kLess = 3,    // packed extent - value (at least 0)
  kValue = 4,   // value itself
};
constexpr unsigned kSizeModes = 5;

struct Tensor {
  std::vector<uint32_t> dims = {1, 1, 1, 1};
  bool fuzzed_strides = false;  // else dense as the test fixture lays them out
  std::vector<uint32_t> strides;
  vorn::QelDnnBufAttrsMemFormat format;
  uint32_t order = 0;
  uint32_t offset = 0;
  bool view = true;
  Size buffer_mode = Size::kPacked;
  uint32_t buffer_value = 0;
  Size size_mode = Size::kPacked;
  uint32_t size_value = 0;
};

struct Case {
  uint32_t op_index = 0;  // into OpTypes()
  std::vector<Tensor> tensors;
  std::vector<uint32_t> inputs, outputs;  // tensor ids; 0 or above 3 name none
  std::vector<uint32_t> words;
  bool logger_first = true;  // which of the two runs has the logger
  std::vector<uint8_t> fill;  // bytes the buffers are filled with, cycled
};

// The bitdepths and plane packs a format byte picks from; the last entry
// of each means "a word follows".
constexpr uint32_t kBitdepths[] = {0, 4, 8, 12, 16, 32};
constexpr uint32_t kPlanePacks[] = {0, 1, 2, 4, 16, 32};
constexpr unsigned kBitdepthChoices = sizeof kBitdepths / sizeof kBitdepths[0] + 1;
constexpr unsigned kPlanePackChoices = sizeof kPlanePacks / sizeof kPlanePacks[0] + 1;

// Q8A scales a byte picks from; the last choice reads 4 bytes of a float.
constexpr float kScales[] = {1.0f, 0.5f, 0.0f, -1.0f, 1e-30f, 3.0e38f, 0.1f};
constexpr unsigned kScaleChoices = sizeof kScales / sizeof kScales[0] + 3;

// Word edges, selected by bytes 0xE0..0xF7.
constexpr uint32_t kEdges[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu, 0x40000000u,
                               0x10000000u, 0x01000000u, 0x00010000u, 0x0000FFFFu, 0x00008000u,
                               0x00001000u, 0x00000100u, 0xFFFFFFF0u, 0xFFFF0000u, 0x3FFFFFFFu,
                               0x20000000u, 0x00100000u, 0x00040000u, 0x00004000u, 0x00000400u,
                               0xC0000000u, 0x55555555u, 0x0000FFFEu, 0x00000200u};
constexpr unsigned kEdgeCount = sizeof kEdges / sizeof kEdges[0];
static_assert(0xE0 + kEdgeCount == 0xF8, "edges fill 0xE0..0xF7");

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Raw32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  // 0x00..0x7F: 0..7 (the low three bits); 0x80..0xDF: 0..95; 0xE0..0xF7:
  // an edge; 0xF8..0xFF: the next four bytes.
  uint32_t Word() {
    const uint8_t s = Byte();
    if (s < 0x80) return s & 7u;
    if (s < 0xE0) return s - 0x80u;
    if (s < 0xF8) return kEdges[s - 0xE0];
    return Raw32();
  }
  std::vector<uint8_t> Rest() { return std::vector<uint8_t>(data_ + at_, data_ + size_); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

class Writer {
 public:
  void Byte(uint8_t b) { bytes.push_back(b); }
  void Raw32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Word(uint32_t v) {
    if (v < 8) return Byte(static_cast<uint8_t>(v));
    if (v < 96) return Byte(static_cast<uint8_t>(0x80 + v));
    for (unsigned i = 0; i < kEdgeCount; ++i)
      if (kEdges[i] == v) return Byte(static_cast<uint8_t>(0xE0 + i));
    Byte(0xFF);
    Raw32(v);
  }
  std::vector<uint8_t> bytes;
};

// Tensor flags byte: bits 0-2 rank (mod 6, plus 1), 3 no view, 4 order code
// 2, 5 fuzzed strides, 6-7 unused.
inline Tensor DecodeTensor(Reader &r) {
  Tensor t;
  const uint8_t flags = r.Byte();
  const unsigned rank = (flags & 7u) % kMaxRank + 1;
  t.view = !(flags & 8u);
  t.order = (flags & 16u) ? 2u : 0u;
  t.fuzzed_strides = flags & 32u;
  t.dims.resize(rank);
  for (uint32_t &d : t.dims) d = r.Word();
  if (t.fuzzed_strides) {
    t.strides.resize(rank);
    for (uint32_t &s : t.strides) s = r.Word();
  }
  const uint8_t bits = r.Byte() % kBitdepthChoices;
  t.format.bitdepth = bits < kBitdepthChoices - 1 ? kBitdepths[bits] : r.Word();
  const uint8_t pack = r.Byte() % kPlanePackChoices;
  t.format.plane_pack = pack < kPlanePackChoices - 1 ? kPlanePacks[pack] : r.Word();
  // Format flags: bit 0 signed, 1 float, 2 Q8A.
  const uint8_t fflags = r.Byte();
  t.format.is_signed = fflags & 1u;
  t.format.is_float = fflags & 2u;
  t.format.is_Q8A = fflags & 4u;
  t.format.exp = static_cast<int8_t>(r.Byte());
  t.format.Q8A_zero = r.Byte();
  const uint8_t scale = r.Byte() % kScaleChoices;
  if (scale < sizeof kScales / sizeof kScales[0]) {
    t.format.Q8A_scale = kScales[scale];
  } else {
    const uint32_t bits32 = r.Raw32();
    memcpy(&t.format.Q8A_scale, &bits32, 4);
  }
  t.offset = r.Word();
  // Sizes byte: low nibble the buffer's mode, high nibble the description's.
  const uint8_t sizes = r.Byte();
  t.buffer_mode = static_cast<Size>((sizes & 15u) % kSizeModes);
  t.size_mode = static_cast<Size>((sizes >> 4) % kSizeModes);
  if (t.buffer_mode >= Size::kMore) t.buffer_value = r.Word();
  if (t.size_mode >= Size::kMore) t.size_value = r.Word();
  return t;
}

inline void EncodeTensor(Writer &w, const Tensor &t) {
  uint8_t flags = static_cast<uint8_t>(t.dims.size() - 1);
  if (!t.view) flags |= 8u;
  if (t.order == 2) flags |= 16u;
  if (t.fuzzed_strides) flags |= 32u;
  w.Byte(flags);
  for (uint32_t d : t.dims) w.Word(d);
  if (t.fuzzed_strides)
    for (size_t i = 0; i < t.dims.size(); ++i) w.Word(i < t.strides.size() ? t.strides[i] : 0);
  unsigned bits = kBitdepthChoices - 1;
  for (unsigned i = 0; i + 1 < kBitdepthChoices; ++i)
    if (kBitdepths[i] == t.format.bitdepth) bits = i;
  w.Byte(static_cast<uint8_t>(bits));
  if (bits == kBitdepthChoices - 1) w.Word(t.format.bitdepth);
  unsigned pack = kPlanePackChoices - 1;
  for (unsigned i = 0; i + 1 < kPlanePackChoices; ++i)
    if (kPlanePacks[i] == t.format.plane_pack) pack = i;
  w.Byte(static_cast<uint8_t>(pack));
  if (pack == kPlanePackChoices - 1) w.Word(t.format.plane_pack);
  w.Byte(static_cast<uint8_t>((t.format.is_signed ? 1 : 0) | (t.format.is_float ? 2 : 0) |
                              (t.format.is_Q8A ? 4 : 0)));
  w.Byte(static_cast<uint8_t>(static_cast<int8_t>(t.format.exp)));
  w.Byte(t.format.Q8A_zero);
  unsigned scale = sizeof kScales / sizeof kScales[0];
  for (unsigned i = 0; i < sizeof kScales / sizeof kScales[0]; ++i)
    if (memcmp(&kScales[i], &t.format.Q8A_scale, 4) == 0) scale = i;
  w.Byte(static_cast<uint8_t>(scale));
  if (scale == sizeof kScales / sizeof kScales[0]) {
    uint32_t bits32;
    memcpy(&bits32, &t.format.Q8A_scale, 4);
    w.Raw32(bits32);
  }
  w.Word(t.offset);
  w.Byte(static_cast<uint8_t>(static_cast<unsigned>(t.buffer_mode) |
                              (static_cast<unsigned>(t.size_mode) << 4)));
  if (t.buffer_mode >= Size::kMore) w.Word(t.buffer_value);
  if (t.size_mode >= Size::kMore) w.Word(t.size_value);
}

// A tensor or role byte: 0x00..0xEF name ids 1..3, 0xF0..0xFF name id
// byte - 0xF0 (mostly none).
inline uint32_t DecodeId(uint8_t b) { return b < 0xF0 ? b % 3u + 1 : b - 0xF0u; }
inline uint8_t EncodeId(uint32_t id) {
  return id >= 1 && id <= 3 ? static_cast<uint8_t>(id - 1) : static_cast<uint8_t>(0xF0 + (id & 15));
}

// Layout: op byte, counts byte (bits 0-1 tensors 1..3, 2-3 inputs 0..3,
// 4-5 outputs 0..3, 6 logger on the second run), tensors, input and
// output id bytes, word count byte (mod 15), words, then the fill bytes.
inline Case Decode(const uint8_t *data, size_t size) {
  Reader r(data, size);
  Case c;
  c.op_index = r.Byte() % OpTypes().size();
  const uint8_t counts = r.Byte();
  const unsigned tensors = (counts & 3u) % kMaxTensors + 1;
  const unsigned inputs = (counts >> 2) & 3u, outputs = (counts >> 4) & 3u;
  c.logger_first = !(counts & 64u);
  for (unsigned i = 0; i < tensors; ++i) c.tensors.push_back(DecodeTensor(r));
  for (unsigned i = 0; i < inputs; ++i) c.inputs.push_back(DecodeId(r.Byte()));
  for (unsigned i = 0; i < outputs; ++i) c.outputs.push_back(DecodeId(r.Byte()));
  const unsigned words = r.Byte() % (kMaxWords + 1);
  for (unsigned i = 0; i < words; ++i) c.words.push_back(r.Word());
  c.fill = r.Rest();
  return c;
}

inline std::vector<uint8_t> Encode(const Case &c) {
  Writer w;
  w.Byte(static_cast<uint8_t>(c.op_index));
  w.Byte(static_cast<uint8_t>((c.tensors.size() - 1) | (c.inputs.size() << 2) |
                              (c.outputs.size() << 4) | (c.logger_first ? 0 : 64)));
  for (const Tensor &t : c.tensors) EncodeTensor(w, t);
  for (uint32_t id : c.inputs) w.Byte(EncodeId(id));
  for (uint32_t id : c.outputs) w.Byte(EncodeId(id));
  w.Byte(static_cast<uint8_t>(c.words.size()));
  for (uint32_t v : c.words) w.Word(v);
  w.bytes.insert(w.bytes.end(), c.fill.begin(), c.fill.end());
  return w.bytes;
}

// The fixture's packed layout of a tensor: strides of a 4-D tensor from its
// value bytes and plane pack, any other rank dense row-major; the packed
// extent in 64 bits.
struct Packed {
  std::vector<uint32_t> strides;
  uint64_t bytes = 0;
};

inline uint64_t ValueBytes(const vorn::QelDnnBufAttrsMemFormat &f) {
  if (f.is_float) return 4;
  return f.bitdepth == 16 ? 2 : f.bitdepth == 32 ? 4 : 1;
}

inline Packed PackedOf(const Tensor &t) {
  Packed p;
  const uint64_t b = ValueBytes(t.format);
  const size_t r = t.dims.size();
  p.strides.assign(r, 0);
  if (r == 4) {
    const uint64_t pack = t.format.plane_pack ? t.format.plane_pack : 1;
    const uint64_t N = t.dims[0], C = t.dims[1], H = t.dims[2], W = t.dims[3];
    const uint64_t G = (C + pack - 1) / pack;
    // 32-bit strides as the fixture casts them; the extent from a long
    // double product, which tells a wrapped one.
    const uint64_t sW = W * pack * b, sH = H * sW;
    p.strides[3] = static_cast<uint32_t>(sW);
    p.strides[2] = static_cast<uint32_t>(sH);
    p.strides[1] = static_cast<uint32_t>(G * sH);
    p.strides[0] = static_cast<uint32_t>(N * G * sH);
    const long double all = static_cast<long double>(N) * G * H * W * pack * b;
    p.bytes = all > 1e18L ? UINT64_MAX : N * G * sH;
  } else {
    long double span = static_cast<long double>(b);
    uint64_t exact = b;
    for (size_t i = r; i-- > 0;) {
      span *= t.dims[i];
      exact *= t.dims[i];
      p.strides[i] = static_cast<uint32_t>(exact);
    }
    p.bytes = span > 1e18L ? UINT64_MAX : exact;
  }
  return p;
}

}  // namespace sw_ops_fuzz

#endif
