// Writes the seed corpus of the software-operation fuzz target: for every
// built-in operation a few cases that it accepts (float and packed tensors,
// the parameter words its tests use), one file each.
#include <sys/stat.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sw_ops_fuzz_case.h"

namespace {

using sw_ops_fuzz::Case;
using sw_ops_fuzz::Tensor;

Tensor Float(std::vector<uint32_t> dims) {
  Tensor t;
  t.dims = std::move(dims);
  t.format.bitdepth = 32;
  t.format.is_float = true;
  t.format.is_signed = true;
  return t;
}

// The bitdepth also decides the buffer size through ValueBytes: 16 gives two bytes per value, 32
// gives four and anything else one. A plane_pack above 1 rounds the channels up to whole groups,
// so 3 channels with pack 2 take the room of 4.
Tensor Fixed(std::vector<uint32_t> dims, uint32_t bitdepth, uint32_t plane_pack = 1) {
  Tensor t;
  t.dims = std::move(dims);
  t.format.bitdepth = bitdepth;
  t.format.plane_pack = plane_pack;
  t.format.is_signed = true;
  t.format.exp = -2;
  return t;
}

Tensor Q8A(std::vector<uint32_t> dims, uint32_t plane_pack = 1) {
  Tensor t = Fixed(std::move(dims), 8, plane_pack);
  t.format.is_Q8A = true;
  t.format.is_signed = false;
  t.format.exp = 0;
  t.format.Q8A_zero = 3;
  t.format.Q8A_scale = 0.5f;
  return t;
}

uint32_t FloatWord(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}

// Operation indexes into sw_ops_fuzz::OpTypes().
enum Op : uint32_t {
  // The order must match OpTypes() entry by entry, because the value is a position there and not
  // the operation type: kDataStrideConv is 11 and selects type 16. An entry added in the middle of
  // one list only would shift every later seed to another operation.
  kSoftmax, kL2Norm, kGather, kReorg, kPermute, kReshape, kArgmax, kConcat, kPad, kFmtConv,
  kEltwise, kDataStrideConv, kDepthToSpace, kBroadcast, kMatMul, kSpaceToBatch, kBatchToSpace,
  kSpaceToDepth
};

// Ids in ins and outs are 1-based positions in tensors. Nothing is checked here, but the encoding
// has room for one to three tensors, at most three inputs and three outputs, and 14 words.
Case Make(Op op, std::vector<Tensor> tensors, std::vector<uint32_t> ins,
          std::vector<uint32_t> outs, std::vector<uint32_t> words = {}) {
  Case c;
  c.op_index = op;
  c.tensors = std::move(tensors);
  c.inputs = std::move(ins);
  c.outputs = std::move(outs);
  c.words = std::move(words);
  // Values of every sign and size for floats, integers and Q8A bytes alike.
  for (int i = 0; i < 64; ++i) c.fill.push_back(static_cast<uint8_t>(i * 37 + 11));
  return c;
}

// Gives 2 + 8 + 4 = 14 words, exactly kMaxWords, so no further word fits. The pads are pairs of
// before and after for each dimension: {0, 0, 0, 0, 1, 1, 1, 1} grows {1, 2, 2, 2} to {1, 2, 4,
// 4}.
std::vector<uint32_t> PadWords(uint32_t mode, uint32_t value, std::vector<uint32_t> pads,
                               std::vector<uint32_t> order = {0, 1, 2, 3}) {
  std::vector<uint32_t> w = {mode, value};
  w.insert(w.end(), pads.begin(), pads.end());
  w.insert(w.end(), order.begin(), order.end());
  return w;
}

// The position in this list becomes the file name, so inserting a case renames all that follow,
// while appending keeps the earlier names.
std::vector<Case> Seeds() {
  std::vector<Case> s;
  s.push_back(Make(kSoftmax, {Float({1, 3, 2, 2}), Float({1, 3, 2, 2})}, {1}, {2}, {1}));
  s.push_back(Make(kSoftmax, {Fixed({1, 3, 2, 2}, 8, 2), Fixed({1, 3, 2, 2}, 16)}, {1}, {2}, {3}));
  s.push_back(Make(kL2Norm, {Float({1, 3, 2, 2}), Float({1, 3, 2, 2})}, {1}, {2}, {0, 0}));
  // Tensor 1 is both input and output, which makes the operation work in place.
  s.push_back(Make(kL2Norm, {Float({2, 3, 1, 2})}, {1}, {1}, {1, 1, FloatWord(2.0f)}));
  Case gather = Make(kGather, {Float({1, 2, 1, 1}), Float({4, 3, 1, 1}), Float({1, 2, 3, 1})},
                     {1, 2}, {3});
  // The default fill would make the first index the float 0x7A55300B, far outside the four rows.
  // The fill is shared by all buffers, so the data tensor is zero as well.
  gather.fill.assign(8, 0);  // indices 0
  s.push_back(gather);
  s.push_back(Make(kReorg, {Float({1, 4, 2, 2}), Float({1, 1, 4, 4})}, {1}, {2}, {2, 1}));
  // Word i names the input dimension that becomes output dimension i: {1, 2, 3, 4} with {0, 2, 3,
  // 1} gives {1, 3, 4, 2}.
  s.push_back(Make(kPermute, {Float({1, 2, 3, 4}), Float({1, 3, 4, 2})}, {1}, {2}, {0, 2, 3, 1}));
  s.push_back(Make(kPermute, {Fixed({2, 3, 4}, 8), Fixed({4, 3, 2}, 8)}, {1}, {2}, {2, 1, 0}));
  s.push_back(Make(kReshape, {Float({1, 4, 2, 2}), Float({1, 1, 4, 4})}, {1}, {2}, {2}));
  s.push_back(Make(kReshape, {Fixed({1, 2, 2, 2}, 8), Fixed({1, 8, 1, 1}, 8)}, {1}, {2}, {1}));
  s.push_back(Make(kArgmax, {Float({1, 4, 2, 2}), Float({1, 1, 2, 2})}, {1}, {2}, {1, 1, 1, 0}));
  s.push_back(Make(kArgmax, {Float({1, 4, 2, 2}), Float({1, 1, 2, 2})}, {1}, {2}, {0, 0, 2, 1}));
  s.push_back(Make(kConcat, {Float({1, 2, 2, 2}), Float({1, 3, 2, 2}), Float({1, 5, 2, 2})},
                   {1, 2}, {3}, {1}));
  // The word is the axis, here the last of five, where 2 + 3 = 5; the case above joins along axis
  // 1.
  s.push_back(Make(kConcat, {Float({1, 1, 2, 2, 2}), Float({1, 1, 2, 2, 3}),
                             Float({1, 1, 2, 2, 5})},
                   {1, 2}, {3}, {4}));
  s.push_back(Make(kPad, {Float({1, 2, 2, 2}), Float({1, 2, 4, 4})}, {1}, {2},
                   PadWords(4, 7, {0, 0, 0, 0, 1, 1, 1, 1})));
  s.push_back(Make(kPad, {Fixed({1, 2, 3, 3}, 16), Fixed({1, 2, 5, 5}, 16)}, {1}, {2},
                   PadWords(1, 0, {0, 0, 0, 0, 1, 1, 1, 1})));
  s.push_back(Make(kPad, {Fixed({1, 3, 2, 2}, 8, 2), Float({2, 3, 3, 2})}, {1}, {2},
                   PadWords(2, 0, {1, 0, 0, 0, 0, 1, 0, 0}, {0, 2, 3, 1})));
  s.push_back(Make(kFmtConv, {Fixed({1, 3, 2, 2}, 8, 2), Float({1, 3, 2, 2})}, {1}, {2}));
  s.push_back(Make(kFmtConv, {Float({1, 3, 2, 2}), Fixed({1, 3, 2, 2}, 16, 2)}, {1}, {2}));
  s.push_back(Make(kFmtConv, {Q8A({1, 5, 2, 2}, 4), Q8A({1, 5, 2, 2})}, {1}, {2}));
  s.push_back(Make(kEltwise, {Float({1, 2, 2, 2}), Float({1, 2, 2, 2}), Float({1, 2, 2, 2})},
                   {1, 2}, {3}, {0}));
  s.push_back(Make(kEltwise, {Float({1, 2, 2, 2}), Float({1, 2, 2, 2})}, {1}, {2},
                   {1, 1, FloatWord(2.5f)}));
  s.push_back(Make(kEltwise, {Float({1, 2, 2, 2}), Float({1, 2, 1, 1}), Float({1, 2, 2, 2})},
                   {1, 2}, {3}, {6, 0, 0, 1, 3}));
  s.push_back(Make(kEltwise, {Float({1, 2, 2, 2}), Float({1, 2, 2, 2}), Float({1, 2, 2, 2})},
                   {1, 2}, {3}, {7}));
  s.push_back(Make(kDataStrideConv, {Fixed({1, 3, 2, 2}, 8, 2), Fixed({1, 3, 2, 2}, 8, 4)}, {1},
                   {2}));
  s.push_back(Make(kDataStrideConv, {Float({2, 3, 2, 2}), Float({2, 3, 2, 2})}, {1}, {2}));
  s.push_back(Make(kDepthToSpace, {Float({1, 4, 2, 2}), Float({1, 1, 4, 4})}, {1}, {2}, {2}));
  s.push_back(Make(kDepthToSpace, {Fixed({1, 8, 2, 2}, 8, 4), Fixed({1, 2, 4, 4}, 8)}, {1}, {2},
                   {2}));
  s.push_back(Make(kBroadcast, {Float({1, 1, 1, 1}), Float({1, 2, 2, 2})}, {1}, {2},
                   {0, 2, 2, 2}));
  s.push_back(Make(kBroadcast, {Float({1, 2, 1, 3}), Float({1, 2, 2, 3})}, {1}, {2},
                   {1, 0, 0, 0}));
  s.push_back(Make(kMatMul, {Float({2, 3, 2, 2}), Float({2, 5, 1, 3}), Float({2, 3, 1, 3})},
                   {1, 2}, {3}, {0}));
  s.push_back(Make(kMatMul, {Float({1, 2, 2, 3}), Float({1, 1, 2, 2})}, {1}, {2}, {1}));
  s.push_back(Make(kSpaceToBatch, {Float({1, 1, 4, 4}), Float({4, 1, 2, 2})}, {1}, {2},
                   {2, 2, 0, 0, 0, 0}));
  // Blocks of 2 by 2 with one row and one column of padding: (3 + 1) / 2 = 2 each way, and the
  // batch grows from 1 to 4. The second kBatchToSpace case goes back, cropping 2 * 2 - 1 = 3.
  s.push_back(Make(kSpaceToBatch, {Fixed({1, 3, 3, 3}, 8, 2), Fixed({4, 3, 2, 2}, 8, 2)}, {1},
                   {2}, {2, 2, 1, 0, 1, 0}));
  s.push_back(Make(kBatchToSpace, {Float({4, 1, 2, 2}), Float({1, 1, 4, 4})}, {1}, {2},
                   {2, 2, 0, 0, 0, 0}));
  s.push_back(Make(kBatchToSpace, {Fixed({4, 3, 2, 2}, 16, 2), Fixed({1, 3, 3, 3}, 16, 2)}, {1},
                   {2}, {2, 2, 1, 0, 1, 0}));
  s.push_back(Make(kSpaceToDepth, {Float({1, 1, 4, 4}), Float({1, 4, 2, 2})}, {1}, {2}, {2}));
  s.push_back(Make(kSpaceToDepth, {Fixed({1, 2, 4, 4}, 8), Fixed({1, 8, 2, 2}, 8, 4)}, {1}, {2},
                   {2}));
  // Raw access at every stored word size, for the operations that move words.
  for (uint32_t bits : {8u, 16u, 32u}) {
    // Pads differ between the two sides of some dimensions, so swapped sides would show: {1, 2, 2,
    // 3} becomes {1+1, 2+1, 2+2, 3+1}.
    for (uint32_t mode : {1u, 2u, 3u, 4u, 0u})
      s.push_back(Make(kPad, {Fixed({1, 2, 2, 3}, bits), Fixed({2, 3, 4, 4}, bits)}, {1}, {2},
                       PadWords(mode, 3, {1, 0, 0, 1, 1, 1, 0, 1})));
    s.push_back(Make(kBroadcast, {Fixed({1, 2, 1, 3}, bits), Fixed({1, 2, 3, 3}, bits)}, {1}, {2},
                     {0, 0, 1, 0}));
    s.push_back(Make(kSpaceToBatch, {Fixed({1, 2, 4, 4}, bits), Fixed({4, 2, 2, 2}, bits)}, {1},
                     {2}, {2, 2, 0, 0, 0, 0}));
    s.push_back(Make(kBatchToSpace, {Fixed({4, 2, 2, 2}, bits), Fixed({1, 2, 4, 4}, bits)}, {1},
                     {2}, {2, 2, 0, 0, 0, 0}));
    s.push_back(Make(kDepthToSpace, {Fixed({1, 8, 2, 2}, bits), Fixed({1, 2, 4, 4}, bits)}, {1},
                     {2}, {2}));
    s.push_back(Make(kSpaceToDepth, {Fixed({1, 2, 4, 4}, bits), Fixed({1, 8, 2, 2}, bits)}, {1},
                     {2}, {2}));
    s.push_back(Make(kReshape, {Fixed({1, 8, 2, 2}, bits), Fixed({1, 2, 4, 4}, bits)}, {1}, {2},
                     {2}));
    s.push_back(Make(kPermute, {Fixed({1, 2, 3, 4}, bits), Fixed({1, 4, 2, 3}, bits)}, {1}, {2},
                     {0, 3, 1, 2}));
    // Five channels with pack 4 fill two groups, the second only partly, while the output has pack
    // 1.
    s.push_back(Make(kDataStrideConv, {Fixed({1, 5, 2, 3}, bits, 4), Fixed({1, 5, 2, 3}, bits)},
                     {1}, {2}));
  }
  // Edges: an empty tensor, a table-found tensor at an offset, a padded row.
  Case empty = Make(kSoftmax, {Float({0, 3, 0x01000000u, 1}), Float({0, 3, 0x01000000u, 1})},
                    {1}, {2}, {2});
  // The zero batch makes the packed extent 0, yet the inner dimensions still span 3 * 0x01000000
  // positions, which a loop that overlooks the empty batch would walk.
  s.push_back(empty);
  Case found = Make(kEltwise, {Float({1, 2, 2, 2}), Float({1, 2, 2, 2})}, {1, 1}, {2}, {0});
  // Without a view, Init gets a null one and the buffer is reachable through the table passed to
  // Execute. Id 1 serves as both inputs.
  found.tensors[0].view = false;
  found.tensors[0].offset = 16;
  s.push_back(found);
  Case padded = Make(kDataStrideConv, {Fixed({1, 3, 2, 3}, 8), Fixed({1, 3, 2, 3}, 8)}, {1}, {2});
  padded.tensors[0].fuzzed_strides = true;
  // Dense strides would be {18, 18, 6, 3}. Here a row of 3 bytes takes 4, two rows take 8 and
  // three planes 24.
  padded.tensors[0].strides = {0, 24, 8, 4};
  // The packed size would be 18 bytes, too few for the 24 that the padded rows span. Encode writes
  // a value only for modes from kMore on, so mode and value must be set together.
  padded.tensors[0].buffer_mode = sw_ops_fuzz::Size::kValue;
  padded.tensors[0].buffer_value = 48;
  padded.tensors[0].size_mode = sw_ops_fuzz::Size::kValue;
  padded.tensors[0].size_value = 48;
  s.push_back(padded);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  const std::vector<Case> seeds = Seeds();
  bool ok = true;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::vector<uint8_t> bytes = sw_ops_fuzz::Encode(seeds[i]);
    const std::string path = dir + "/seed_" + std::to_string(i);
    FILE *f = fopen(path.c_str(), "wb");
    // A failed open or a short write clears ok, but the loop goes on to the remaining seeds.
    ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && ok;
    // Buffered bytes may reach the disk only at fclose, so its result counts too.
    if (f) ok = fclose(f) == 0 && ok;
    // A seed must decode to what it encodes, or it seeds something else.
    if (sw_ops_fuzz::Encode(sw_ops_fuzz::Decode(bytes.data(), bytes.size())) != bytes) {
      fprintf(stderr, "seed %zu does not decode to itself\n", i);
      ok = false;
    }
  }
  printf("wrote %zu cases to %s\n", seeds.size(), dir.c_str());
  return ok ? 0 : 1;
}
