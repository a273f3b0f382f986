/*
 * Builds two model descriptions in memory, one rich and one minimal, in the form that Write turns
 * into bytes. The rich one gates its stride, order, BRN and operation fields on the version, so
 * the description matches what the writer stores for that version. Plain numbers link its parts:
 * tensor ids tie operations to tensors, and buffer indices tie tensors and segments to the buffer
 * list. Nothing checks these links, so a changed id or index must be changed wherever it is used.
 */
#include "mbs_models.h"

namespace mbs_writer {

namespace {

// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ: Pattern(22, 0x30) runs 0x30,
// 0x37 and so on up to 0xC3.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// Strides as the version writes them: in 13+ the list, before that the
// innermost stride (and in 12 the index-2 one).
void SetStrides(Tensor& t, uint32_t version, std::vector<uint32_t> list, uint32_t innermost,
                uint32_t dim2 = 0) {
  if (version >= 13) {
    t.strides = std::move(list);
  } else {
    t.innermost_stride = innermost;
    t.dim2_stride = version == 12 ? dim2 : 0;
  }
}

}  // namespace

Model RichModel(uint32_t version, Tail tail) {
  const uint32_t v = version;
  Model m;
  m.version = v;
  m.word2 = 0x11112222;
  m.word3 = 0x33334444;
  m.submit_word = 0x0123456789ABCDEFull;

  // Network inputs: a packed 4-D tensor and a Q8A matrix.
  Tensor in0 = MakeTensor({1, 3, 2, 5}, Format{4, 2, -3}.word(), "input_0");
  // Replaces the 1*3*2*5 = 30 that MakeTensor computed, so the stored size exceeds the dense one.
  in0.size = 40;
  in0.order = v >= 12 ? 0x0123 : 0;
  SetStrides(in0, v, {}, 0);
  Format q8a{4, 0, 0, true};
  q8a.is_q8a = true;
  q8a.q8a_zero = 128;
  // With these three bits the word becomes 0x80918084; bit 23 in it makes the writer add the scale
  // word.
  q8a.uninterpreted = 1u << 7 | 1u << 15 | 1u << 20;
  Tensor in1 = MakeTensor({2, 4}, q8a.word(), "second input tensor");
  in1.q8a_scale = 0.5f;
  in1.order = v >= 12 ? 7 : 0;
  SetStrides(in1, v, {16, 8}, 8);
  m.inputs = {in0, in1};

  // Network outputs: a float vector and a tensor without dimensions.
  Format f32{8, 0, 0};
  f32.is_float = true;
  Tensor out0 = MakeTensor({1, 10}, f32.word(), "probabilities");
  out0.size = 40;
  SetStrides(out0, v, {}, 0);
  // The empty product leaves size at 1, and the empty name is written as a zero length word with
  // no bytes after it.
  Tensor out1 = MakeTensor({}, Format{4, 0, 2}.word(), "");
  SetStrides(out1, v, {}, 0);
  m.outputs = {out0, out1};
  if (v >= 14) m.brns = {69315, 12345, 1};

  m.buffers = {{1, 64}, {2, 48}, {4, 64}, {5, 32}, {7, 256}, {6, 16}, {8, 8}, {3, 128}};

  Segment hw;
  hw.id = 7;
  hw.type = kSegmentHw;
  hw.segment_word = 0xA5A5F00D;
  Tensor hin0 = MakeTensor({1, 3, 2, 5}, Format{4, 2, -3}.word(), "seg_in");
  hin0.size = 40;
  hin0.buffer_index = 1;
  hin0.tensor_id = 100;
  hin0.order = in0.order;
  SetStrides(hin0, v, {40, 40}, 20, 40);
  Tensor hin1 = MakeTensor({1, 2, 3}, Format{4, 0, 0}.word(), "unknown strides");
  hin1.buffer_index = 1;
  // Starts where hin0 ends in the same buffer; its 6 bytes end at 46, within the first buffer's
  // 64.
  hin1.offset = 40;
  hin1.tensor_id = 101;
  SetStrides(hin1, v, {0xFFFFFFFF}, 0xFFFFFFFF);
  Format s16{7, 0, 5, true};
  Tensor hout = MakeTensor({1, 1, 1, 10}, s16.word(), "hw_out");
  hout.size = 20;
  hout.buffer_index = 8;
  hout.offset = 16;
  hout.tensor_id = 102;
  SetStrides(hout, v, {32, 32, 32, 24}, 24);
  hw.inputs = {hin0, hin1};
  hw.outputs = {hout};
  hw.onchip_param = 0x55;
  hw.pages = {3, 5, 9};
  hw.mapping = {1, 2, 8};
  hw.cmd_buffer_index = 3;
  hw.cmd_stream = Pattern(22, 0x30);  // not a whole number of words

  Segment sw;
  sw.id = 8;
  sw.type = kSegmentSw;
  sw.segment_word = 0x5A;
  // The copy keeps buffer 8, offset 16 and tensor id 102, so both segments refer to the same data.
  Tensor sin = hout;
  sin.name = "sw_in";
  sin.dims = {1, 10};
  SetStrides(sin, v, {}, 0);
  Tensor sout = MakeTensor({1, 10}, f32.word(), "sw_out");
  sout.size = 40;
  sout.buffer_index = 2;
  sout.tensor_id = 103;
  SetStrides(sout, v, {40, 40}, 40);
  sw.inputs = {sin};
  sw.outputs = {sout};
  sw.onchip_param = 1;
  Tensor b0 = sin;
  b0.name.clear();
  Tensor b1 = MakeTensor({1, 10}, q8a.word());
  b1.q8a_scale = 0.25f;
  b1.buffer_index = 5;
  b1.offset = 64;
  b1.tensor_id = 104;
  b1.order = v >= 12 ? 3 : 0;
  SetStrides(b1, v, {12}, 12);
  sw.sw_buffers = {b0, b1};
  Operation op0;
  op0.type = tail == Tail::kBlobs ? kOpGather : 2;
  Operation op1;
  op1.type = 99;  // a host layer
  // The writer stores the texts from version 15 and the params list before it, so only the
  // matching half is filled.
  if (v >= 15) {
    op0.name = tail == Tail::kBlobs ? "Gather" : "Softmax";
    op0.layer_name = "prob/layer_0";
    op0.params_text = "{\"axis\": 1}";
    op1.name = "MyLayer";
    op1.layer_name = "custom";
    op1.params_text = "{}";
  } else {
    op0.params = {1, 0xFFFFFFFF, 3};
    op1.params = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14};
  }
  // Data flows from 102 (sin) through op0 to 104 (b1); op1 then takes 104 and 102 and yields 103
  // (sout).
  op0.inputs = {102};
  op0.outputs = {104};
  op1.inputs = {104, 102};
  op1.outputs = {103};
  sw.ops = {op0, op1};
  m.segments = {hw, sw};

  m.coefficients = Pattern(24, 0x90);
  switch (tail) {
    case Tail::kNone:
      break;
    case Tail::kBlobs:
      m.blobs = {{5, Pattern(10, 1)}, {6, {}}, {5, Pattern(7, 2)}};
      break;
    case Tail::kExtension:
      m.has_extension = true;
      m.extension = {{0x12, Pattern(5, 3)}, {0, Pattern(8, 4)}};
      break;
  }
  return m;
}

Model MinimalModel(uint32_t version) {
  Model m;
  m.version = version;
  m.buffers = {{4, 16}};
  Segment hw;
  hw.mapping = {1};
  // Indices count from 1, so this and the mapping both mean the sole buffer.
  hw.cmd_buffer_index = 1;
  hw.cmd_stream = {1, 2, 3, 4};
  m.segments = {hw};
  return m;
}

}  // namespace mbs_writer
