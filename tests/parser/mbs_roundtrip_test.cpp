// Rich models of every version are written, parsed and compared field by
// field with their description; a table of format words checks decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Recorder;
using mbs_writer::Model;
using mbs_writer::Tail;
using mbs_writer::Tensor;

// Indexed by the low four bits of a format word: code 7 gives 16 bits, code 8 gives 32. Decode
// makes no range check, so the words passed to it must keep to codes 0 to 8.
const uint32_t kBits[9] = {4, 5, 6, 7, 8, 10, 12, 16, 32};
// Indexed by bits 4 to 6, and every three-bit value has an entry. Codes 1 and 3 give 0, and the
// FormatWord table uses neither of them.
const uint32_t kPack[8] = {1, 0, 4, 0, 16, 32, 64, 128};

struct Decoded {
  uint32_t bitdepth, plane_pack;
  int32_t exp;
  uint32_t is_signed, is_float, is_q8a, zero;
};

// The exponent is a six-bit two's complement field in bits 8 to 13: 31 stays 31, 32 becomes -32
// and 63 becomes -1. Shifts bind tighter than &, so w >> 16 & 1 picks bit 16. The result is filled
// by position and must follow the field order of Decoded.
Decoded Decode(uint32_t w) {
  int32_t e = static_cast<int32_t>(w >> 8 & 0x3F);
  return {kBits[w & 0xF], kPack[w >> 4 & 7], e >= 32 ? e - 64 : e, w >> 16 & 1, w >> 22 & 1,
          w >> 23 & 1, w >> 24};
}

// The strides the reader must produce: the record form is called with
// (count, 0, 0) from version 13, (0, innermost, dim2) in 12, (0, innermost, 0)
// in 11, on a record whose strides hold the given list.
std::vector<uint32_t> ExpectedStrides(const Tensor& t, uint32_t version) {
  // The expected values come from calculate_buffer_strides itself, so comparing with them checks
  // the arguments the reader passed on, while the arithmetic is pinned by the fixed numbers in
  // WorkedValues.
  Decoded d = Decode(t.format);
  // Dimensions past the list are 1, the same filler that ExpectTensorCommon wants in the record. A
  // tensor may list at most six dimensions and six strides.
  uint32_t dims[6] = {1, 1, 1, 1, 1, 1};
  uint32_t strides[6] = {};
  for (size_t i = 0; i < t.dims.size(); ++i) dims[i] = t.dims[i];
  bool ok;
  // googletest allows one stderr capture at a time, so it is ended below before returning, and
  // this helper must not run inside another capture.
  testing::internal::CaptureStderr();
  if (version >= 13) {
    for (size_t i = 0; i < t.strides.size(); ++i) strides[i] = t.strides[i];
    ok = calculate_buffer_strides(strides, static_cast<uint32_t>(t.strides.size()), 0, 0,
                                  d.bitdepth, d.plane_pack, dims,
                                  static_cast<uint32_t>(t.dims.size()));
  } else {
    ok = calculate_buffer_strides(strides, 0, t.innermost_stride,
                                  version == 12 ? t.dim2_stride : 0, d.bitdepth, d.plane_pack,
                                  dims, static_cast<uint32_t>(t.dims.size()));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
  return std::vector<uint32_t>(strides, strides + 6);
}

// N is deduced from the array, so one helper covers text fields of different sizes and checks them
// up to their last byte. A failed ASSERT leaves only this helper; the calling test goes on.
template <size_t N>
void ExpectText(const char (&field)[N], uint32_t length, const std::string& text, uint8_t pad,
                const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(length, text.size());
  // Leaves room for the terminator, so that reading field[length] below stays inside the array.
  ASSERT_LT(text.size(), N);
  EXPECT_EQ(std::string(field, length), text);
  EXPECT_EQ(field[length], 0) << "terminator";
  // The padding that fills the text's last word is expected to stay in the record. A length of 5
  // rounds up to 8: byte 5 is the terminator, bytes 6 and 7 equal pad, and zeros follow from byte
  // 8. A length of 4 has no padding bytes.
  size_t padded = (text.size() + 3) / 4 * 4;
  for (size_t i = length + 1; i < N; ++i)
    ASSERT_EQ(static_cast<uint8_t>(field[i]), i < padded ? pad : 0) << "byte " << i;
}

// R is the header or the segment tensor record; both have these fields under the same names. Scale
// and name follow different rules in the two, so the callers check those.
template <typename R>
void ExpectTensorCommon(const R& r, const Tensor& t, uint32_t version) {
  EXPECT_EQ(r.size, t.size);
  ASSERT_EQ(r.dims_count, t.dims.size());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.dims[i], i < t.dims.size() ? t.dims[i] : 1u) << i;
  Decoded d = Decode(t.format);
  EXPECT_EQ(r.bitdepth, d.bitdepth);
  EXPECT_EQ(r.plane_pack, d.plane_pack);
  EXPECT_EQ(r.exp, d.exp);
  EXPECT_EQ(r.is_signed, d.is_signed);
  EXPECT_EQ(r.is_float, d.is_float);
  EXPECT_EQ(r.is_Q8A, d.is_q8a);
  EXPECT_EQ(r.Q8A_zero, d.zero);
  EXPECT_EQ(r.order, version >= 12 ? t.order : 0u);
  EXPECT_EQ(std::vector<uint32_t>(r.strides, r.strides + 6), ExpectedStrides(t, version));
}

void ExpectHeaderTensor(const DNNModelHeaderBuffer& r, const Tensor& t, const Model& m,
                        bool input, const std::string& what) {
  SCOPED_TRACE(what);
  ExpectTensorCommon(r, t, m.version);
  // With bit 23 set, the stored scale is expected. Otherwise a network input gets two to the power
  // of its exponent, such as 0.03125 for -5, and a network output gets 0. These powers of two are
  // exact in a float, so plain equality works.
  float scale = t.format >> 23 & 1 ? t.q8a_scale
                : input            ? std::ldexp(1.0f, Decode(t.format).exp)
                                   : 0.0f;
  EXPECT_EQ(r.Q8A_scale, scale);
  ExpectText(r.name, r.name_length, t.name, m.text_pad, "name");
}

void ExpectSegmentTensor(const DNNModelSegmentBuffer& r, const Tensor& t, const Model& m,
                         bool named, const std::string& what) {
  SCOPED_TRACE(what);
  ExpectTensorCommon(r, t, m.version);
  EXPECT_EQ(r.Q8A_scale, t.format >> 23 & 1 ? t.q8a_scale : 0.0f);
  EXPECT_EQ(r.buffer_index, t.buffer_index);
  EXPECT_EQ(r.offset, t.offset);
  EXPECT_EQ(r.tensor_id, t.tensor_id);
  // Software buffers pass named as false: their record must have an empty name even if the model's
  // tensor holds one.
  ExpectText(r.name, r.name_length, named ? t.name : "", m.text_pad, "name");
}

// Serves both events of a hardware segment, so it leaves out the fields that differ between them:
// the command buffer index and the mapping. Of the pages only the count is compared; the
// round-trip test checks their contents through the recorder.
void ExpectSegment(const DNNModelSegment& r, const mbs_writer::Segment& s, const Model& m) {
  EXPECT_EQ(r.id, s.id);
  EXPECT_EQ(r.type, s.type);
  EXPECT_EQ(r.segment_word, s.segment_word);
  EXPECT_EQ(r.onchip_param, s.onchip_param);
  ASSERT_EQ(r.input_count, s.inputs.size());
  for (size_t i = 0; i < s.inputs.size(); ++i)
    ExpectSegmentTensor(r.inputs[i], s.inputs[i], m, true, "input " + std::to_string(i));
  ASSERT_EQ(r.output_count, s.outputs.size());
  for (size_t i = 0; i < s.outputs.size(); ++i)
    ExpectSegmentTensor(r.outputs[i], s.outputs[i], m, true, "output " + std::to_string(i));
  EXPECT_EQ(r.page_count, s.pages.size());
}

// Rounds up to whole words with zeros: 5 bytes become 8, while 0 and 8 stay as they are.
std::vector<uint8_t> Padded(std::vector<uint8_t> v) {
  v.resize((v.size() + 3) / 4 * 4, 0);
  return v;
}

struct RoundTripCase {
  uint32_t version;
  Tail tail;
  uint8_t text_pad;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << "version " << c.version << " tail " << static_cast<int>(c.tail);
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// kTails is indexed by the value of Tail, so it has to follow that enum's order. googletest needs
// unique names; the Padded suffix separates cases that differ only in whether text_pad is zero.
std::string RoundTripName(const testing::TestParamInfo<RoundTripCase>& info) {
  static const char* const kTails[] = {"End", "Blobs", "Extension"};
  return "V" + std::to_string(info.param.version) +
         kTails[static_cast<int>(info.param.tail)] + (info.param.text_pad ? "Padded" : "");
}

TEST_P(RoundTrip, EveryFieldAsWritten) {
  const RoundTripCase& c = GetParam();
  Model m = mbs_writer::RichModel(c.version, c.tail);
  m.text_pad = c.text_pad;
  Recorder rec;
  auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
  ASSERT_EQ(out.rc, 0) << out.err;
  EXPECT_EQ(out.err, "");

  // Each segment gives two events: its own and that of its stream. Only the buffer and blob counts
  // are taken from the model, so the rich model must hold exactly one hardware segment followed by
  // one software segment.
  std::vector<uint32_t> order = {MBS_EVENT_HEADER};
  order.insert(order.end(), m.buffers.size(), MBS_EVENT_BUFFER);
  order.insert(order.end(), {MBS_EVENT_SEGMENT, MBS_EVENT_CMD_STREAM, MBS_EVENT_SEGMENT,
                             MBS_EVENT_SW_OP_STREAM, MBS_EVENT_COEFFICIENTS});
  order.insert(order.end(), m.blobs.size(), MBS_EVENT_GENERAL_BLOB);
  ASSERT_EQ(rec.types, order);
  for (size_t i = 0; i < order.size(); ++i) {
    // Coefficient and blob events carry no record, so their data pointer must be null; for the
    // other kinds it must be set. Comparing two booleans tests both directions.
    bool copies_only = order[i] == MBS_EVENT_COEFFICIENTS || order[i] == MBS_EVENT_GENERAL_BLOB;
    EXPECT_EQ(rec.data[i] == nullptr, copies_only) << "event " << i;
  }

  // Header.
  const DNNModelHeader& h = *rec.header;
  EXPECT_EQ(h.magic, 0x42BEEF42u);
  EXPECT_EQ(h.version, c.version);
  EXPECT_EQ(h.word2, m.word2);
  EXPECT_EQ(h.word3, m.word3);
  EXPECT_EQ(h.submit_word, m.submit_word);
  ASSERT_EQ(h.brn_count, m.brns.size());
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(h.brns[i], i < m.brns.size() ? m.brns[i] : 0u);
  ASSERT_EQ(h.input_count, m.inputs.size());
  for (size_t i = 0; i < m.inputs.size(); ++i)
    ExpectHeaderTensor(h.inputs[i], m.inputs[i], m, true, "network input " + std::to_string(i));
  ASSERT_EQ(h.output_count, m.outputs.size());
  for (size_t i = 0; i < m.outputs.size(); ++i)
    ExpectHeaderTensor(h.outputs[i], m.outputs[i], m, false,
                       "network output " + std::to_string(i));

  // Buffers, indexed from 1 in file order.
  ASSERT_EQ(rec.buffers.size(), m.buffers.size());
  for (size_t i = 0; i < m.buffers.size(); ++i) {
    EXPECT_EQ(rec.buffers[i].kind, m.buffers[i].kind);
    EXPECT_EQ(rec.buffers[i].size, m.buffers[i].size);
    EXPECT_EQ(rec.buffers[i].index, i + 1);
  }

  // Hardware segment: the command-stream fields appear only at the second
  // event, which carries the same record.
  const auto& hw = m.segments[0];
  ASSERT_EQ(rec.segments.size(), 2u);
  ExpectSegment(*rec.segments[0], hw, m);
  EXPECT_EQ(rec.pages[0], hw.pages);
  EXPECT_EQ(rec.segments[0]->cmd_buffer_index, 0u);
  EXPECT_EQ(rec.segments[0]->mapping_count, 0u);
  ASSERT_EQ(rec.cmd_streams.size(), 1u);
  // Event 0 is the header and n buffers take events 1 to n, so n + 1 is the segment and n + 2 its
  // command stream. Equal addresses show that both events pass the same record.
  EXPECT_EQ(rec.data[m.buffers.size() + 1], rec.data[m.buffers.size() + 2]);
  const DNNModelSegment& cs = *rec.cmd_streams[0].segment;
  ExpectSegment(cs, hw, m);
  EXPECT_EQ(cs.cmd_buffer_index, hw.cmd_buffer_index);
  // Slot 0 of the mapping must read 0 and the written entries start at slot 1, so the count is one
  // higher than the list: three written values fill slots 1 to 3 and give a count of 4.
  ASSERT_EQ(cs.mapping_count, hw.mapping.size() + 1);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(cs.mapping[i], i >= 1 && i <= hw.mapping.size() ? hw.mapping[i - 1] : 0u) << i;
  // Buffer indexes count from 1, hence the minus 1. The expected image is as large as the whole
  // buffer and zero past the stream; the padded stream has to fit in it, or the copy would run
  // over the end.
  std::vector<uint8_t> dest(m.buffers[hw.cmd_buffer_index - 1].size, 0);
  std::vector<uint8_t> stream = Padded(hw.cmd_stream);
  std::copy(stream.begin(), stream.end(), dest.begin());
  EXPECT_EQ(rec.cmd_streams[0].bytes, dest) << "exactly the stream's words are copied";

  // Software segment.
  const auto& sw = m.segments[1];
  ExpectSegment(*rec.segments[1], sw, m);
  EXPECT_TRUE(rec.pages[1].empty());
  EXPECT_EQ(rec.segments[1]->pages, nullptr);
  EXPECT_EQ(rec.segments[1]->mapping_count, 0u);
  ASSERT_EQ(rec.sw_streams.size(), 1u);
  const DNNModelSwOperationStream& st = *rec.sw_streams[0];
  ASSERT_EQ(st.buffer_count, sw.sw_buffers.size());
  for (size_t i = 0; i < sw.sw_buffers.size(); ++i)
    ExpectSegmentTensor(st.buffers[i], sw.sw_buffers[i], m, false,
                        "software buffer " + std::to_string(i));
  ASSERT_EQ(st.op_count, sw.ops.size());
  for (size_t i = 0; i < sw.ops.size(); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i));
    const DNNModelSwOperation& op = st.ops[i];
    const mbs_writer::Operation& want = sw.ops[i];
    EXPECT_EQ(op.type, want.type);
    // Version 15 changes what an operation carries: three texts and no parameters, where earlier
    // versions have parameters and empty texts. The model can describe both, and this flag selects
    // the half that must show up.
    bool v15 = c.version >= 15;
    ExpectText(op.name, op.name_length, v15 ? want.name : "", m.text_pad, "name");
    ExpectText(op.layer_name, op.layer_name_length, v15 ? want.layer_name : "", m.text_pad,
               "layer name");
    ExpectText(op.params_text, op.params_text_length, v15 ? want.params_text : "", m.text_pad,
               "parameter text");
    ASSERT_EQ(op.param_count, v15 ? 0u : want.params.size());
    // The assertion above ties param_count to the wanted list, so k < op.param_count also keeps
    // want.params from being read past its end. In version 15 the count is 0 and each slot must be
    // zero.
    for (size_t k = 0; k < 14; ++k)
      EXPECT_EQ(op.params[k], k < op.param_count ? want.params[k] : 0u);
    ASSERT_EQ(op.input_count, want.inputs.size());
    ASSERT_EQ(op.output_count, want.outputs.size());
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_EQ(op.inputs[k], k < want.inputs.size() ? want.inputs[k] : 0u);
      EXPECT_EQ(op.outputs[k], k < want.outputs.size() ? want.outputs[k] : 0u);
    }
  }

  // Coefficients and blobs: the input as received, then the copied bytes.
  std::vector<uint8_t> coeff = Padded(m.coefficients);
  // Entry 1 belongs to the coefficients and entry 2 + i to blob i. Both arrive with a null buffer
  // pointer and the size already filled in.
  ASSERT_EQ(rec.presets.size(), 2 + m.blobs.size());
  EXPECT_EQ(rec.presets[0].buf, nullptr);
  EXPECT_EQ(rec.presets[0].size, 0u);
  EXPECT_EQ(rec.presets[0].index, 0u);
  EXPECT_EQ(rec.presets[1].buf, nullptr);
  // The coefficient size is the padded one, while a blob's size is its exact byte count: 5 bytes
  // would give 8 here and 5 in the loop below.
  EXPECT_EQ(rec.presets[1].size, coeff.size());
  EXPECT_EQ(rec.presets[1].index, 0u);
  EXPECT_EQ(rec.coefficients, coeff);
  ASSERT_EQ(rec.blobs.size(), m.blobs.size());
  for (size_t i = 0; i < m.blobs.size(); ++i) {
    EXPECT_EQ(rec.presets[2 + i].buf, nullptr);
    EXPECT_EQ(rec.presets[2 + i].size, m.blobs[i].data.size());
    EXPECT_EQ(rec.blobs[i].index, m.blobs[i].buffer_index);
    EXPECT_EQ(rec.blobs[i].bytes, m.blobs[i].data);
  }
}

// Version 11, version 12 and the versions from 13 on use three different stride calls, and 15
// changes the operations, so each needs a case. The 0xAB cases tell padding bytes from cleared
// ones, which a zero pad cannot do.
INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip,
                         testing::Values(RoundTripCase{11, Tail::kBlobs, 0},
                                         RoundTripCase{12, Tail::kExtension, 0},
                                         RoundTripCase{13, Tail::kNone, 0xAB},
                                         RoundTripCase{14, Tail::kBlobs, 0},
                                         RoundTripCase{15, Tail::kExtension, 0xAB},
                                         RoundTripCase{15, Tail::kBlobs, 0}),
                         RoundTripName);

// Looks at raw bytes, so gaps between fields must be zero as well as the fields. The end is
// exclusive, and an empty range gives true.
template <typename T>
bool AllZero(const T* from, const T* to) {
  const auto* b = reinterpret_cast<const uint8_t*>(from);
  return std::all_of(b, reinterpret_cast<const uint8_t*>(to), [](uint8_t x) { return x == 0; });
}

// Records are reused from segment to segment: a smaller record after a
// larger one shows zeros wherever its counts end, as if cleared whole.
TEST(RoundTripRecords, ReusedRecordsAreZeroPastTheirCounts) {
  // Version 11 covers operations with parameters and version 15 those with texts; both parts of a
  // record have to be cleared.
  for (uint32_t version : {11u, 15u}) {
    SCOPED_TRACE(version);
    Model m = mbs_writer::RichModel(version);
    mbs_writer::Segment big_sw = m.segments[1];
    big_sw.sw_buffers.resize(6, big_sw.sw_buffers[1]);
    big_sw.ops.assign(5, big_sw.ops[1]);
    // Slot 0 gets long texts because the single operation of the small segment lands there too;
    // ExpectText then finds any x left behind that operation's own texts.
    big_sw.ops[0].name = big_sw.ops[0].layer_name = std::string(40, 'x');
    mbs_writer::Segment small_sw = m.segments[1];
    small_sw.inputs.clear();
    small_sw.sw_buffers.resize(1);
    small_sw.ops.resize(1);
    small_sw.ops[0].inputs.resize(1);
    small_sw.ops[0].params.resize(1);
    mbs_writer::Segment big_hw = m.segments[0];
    big_hw.inputs.resize(5, big_hw.inputs[0]);
    big_hw.mapping = std::vector<uint32_t>(15, 8);
    mbs_writer::Segment small_hw = m.segments[0];
    small_hw.inputs.resize(1);
    small_hw.outputs.clear();
    small_hw.pages.clear();
    // Each large segment comes before the small one of its kind, so leftovers would show in the
    // later one. The small software segment also follows the large hardware one, which is why its
    // mapping is checked below as well.
    m.segments = {big_sw, big_hw, small_sw, small_hw};
    Recorder rec;
    auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
    ASSERT_EQ(out.rc, 0) << out.err;
    ASSERT_EQ(rec.sw_streams.size(), 2u);
    ASSERT_EQ(rec.cmd_streams.size(), 2u);

    const DNNModelSwOperationStream& sw = *rec.sw_streams[1];
    ASSERT_EQ(sw.buffer_count, 1u);
    ASSERT_EQ(sw.op_count, 1u);
    EXPECT_TRUE(AllZero(sw.buffers + 1, sw.buffers + MBS_MAX_SW_BUFFERS));
    EXPECT_TRUE(AllZero(sw.ops + 1, sw.ops + MBS_MAX_SW_OPS));
    const DNNModelSwOperation& op = sw.ops[0];
    EXPECT_TRUE(AllZero(op.inputs + 1, op.inputs + MBS_MAX_OP_INPUTS));
    // Starts at param_count, which is 1 for version 11 but 0 for version 15, where the entire
    // array must be zero.
    EXPECT_TRUE(AllZero(op.params + op.param_count, op.params + MBS_MAX_OP_PARAMS));
    const bool v15 = version >= 15;
    ExpectText(op.name, op.name_length, v15 ? small_sw.ops[0].name : "", 0, "name");
    ExpectText(op.layer_name, op.layer_name_length, v15 ? small_sw.ops[0].layer_name : "", 0,
               "layer name");
    const DNNModelSegment& sws = *rec.segments[2];
    EXPECT_EQ(sws.input_count, 0u);
    EXPECT_TRUE(AllZero(sws.inputs, sws.inputs + MBS_MAX_SEGMENT_INPUTS));
    EXPECT_EQ(sws.mapping_count, 0u);
    EXPECT_TRUE(AllZero(sws.mapping, sws.mapping + MBS_MAX_MAPPINGS));

    // Taken from the command-stream event, since the mapping is filled in only by then.
    const DNNModelSegment& hw = *rec.cmd_streams[1].segment;
    ASSERT_EQ(hw.input_count, 1u);
    ASSERT_EQ(hw.output_count, 0u);
    EXPECT_TRUE(AllZero(hw.inputs + 1, hw.inputs + MBS_MAX_SEGMENT_INPUTS));
    EXPECT_TRUE(AllZero(hw.outputs, hw.outputs + MBS_MAX_SEGMENT_OUTPUTS));
    EXPECT_EQ(hw.mapping_count, small_hw.mapping.size() + 1);
    EXPECT_TRUE(AllZero(hw.mapping + hw.mapping_count, hw.mapping + MBS_MAX_MAPPINGS));
    EXPECT_EQ(hw.page_count, 0u);
    EXPECT_EQ(hw.pages, nullptr);
    ExpectSegment(hw, small_hw, m);
  }
}

// Values worked out by hand for the rich model, independent of the stride
// function: the packed input and the given-strides cases of each version.
TEST(RoundTripStrides, WorkedValues) {
  // The lists hold as many strides as are compared below: four, four and two. The stride list
  // stored in the model counts only from version 13, which is why output 0 goes from 24 to 32 in
  // three slots and buffer 1 ends in 10 in place of 12.
  struct Case {
    uint32_t version;
    std::vector<uint32_t> seg_in0, seg_out0, sw_buf1;
  } cases[] = {
      {11, {40, 40, 40, 20}, {24, 24, 24, 24}, {12, 12}},
      {12, {40, 40, 40, 20}, {24, 24, 24, 24}, {12, 12}},
      {13, {40, 40, 40, 20}, {32, 32, 32, 24}, {12, 10}},
      {15, {40, 40, 40, 20}, {32, 32, 32, 24}, {12, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Recorder rec;
    auto out = mbs_test::ParseBytes(mbs_writer::Write(mbs_writer::RichModel(c.version)).bytes, rec);
    ASSERT_EQ(out.rc, 0) << out.err;
    const auto& in0 = rec.segments[0]->inputs[0];
    const auto& out0 = rec.segments[0]->outputs[0];
    const auto& b1 = rec.sw_streams[0]->buffers[1];
    EXPECT_EQ(std::vector<uint32_t>(in0.strides, in0.strides + 4), c.seg_in0);
    EXPECT_EQ(std::vector<uint32_t>(out0.strides, out0.strides + 4), c.seg_out0);
    EXPECT_EQ(std::vector<uint32_t>(b1.strides, b1.strides + 2), c.sw_buf1);
    const auto& unknown = rec.segments[0]->inputs[1];
    EXPECT_EQ(std::vector<uint32_t>(unknown.strides, unknown.strides + 6),
              (std::vector<uint32_t>{~0u, ~0u, ~0u, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint32_t>(rec.header->outputs[1].strides,
                                    rec.header->outputs[1].strides + 6),
              std::vector<uint32_t>(6, 0))
        << "a tensor without dimensions keeps its strides";
  }
}

// Format words decoded for a network input, a network output and a segment
// input alike; a 4-D tensor lets every valid plane pack through.
struct FormatCase {
  const char* what;
  mbs_writer::Format format;
  float scale = 0.0f;  // written when Q8A
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

class FormatWord : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatWord, Decodes) {
  const FormatCase& c = GetParam();
  uint32_t w = c.format.word();
  Model m = mbs_writer::MinimalModel(14);
  // 256 is a multiple of each plane pack up to 128. The same tensor goes into three places, so
  // that one word is decoded for each kind of record.
  Tensor t = mbs_writer::MakeTensor({1, 256, 1, 1}, w, "t");
  t.q8a_scale = c.scale;
  m.inputs = {t};
  m.outputs = {t};
  m.segments[0].inputs = {t};
  m.buffers[0].size = 64;
  Recorder rec;
  auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
  ASSERT_EQ(out.rc, 0) << out.err;
  Decoded d = Decode(w);
  const DNNModelHeaderBuffer& in = rec.header->inputs[0];
  const DNNModelHeaderBuffer& o = rec.header->outputs[0];
  const DNNModelSegmentBuffer& s = rec.segments[0]->inputs[0];
  // The braced list needs one common type, so the fields picked from the three records must have
  // matching types in the same order.
  for (auto [bits, pack, exp, sgn, flt, q8a, zero, what] :
       {std::make_tuple(in.bitdepth, in.plane_pack, in.exp, in.is_signed, in.is_float,
                        in.is_Q8A, in.Q8A_zero, "input"),
        std::make_tuple(o.bitdepth, o.plane_pack, o.exp, o.is_signed, o.is_float, o.is_Q8A,
                        o.Q8A_zero, "output"),
        std::make_tuple(s.bitdepth, s.plane_pack, s.exp, s.is_signed, s.is_float, s.is_Q8A,
                        s.Q8A_zero, "segment")}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(bits, d.bitdepth);
    EXPECT_EQ(pack, d.plane_pack);
    EXPECT_EQ(exp, d.exp);
    EXPECT_EQ(sgn, d.is_signed);
    EXPECT_EQ(flt, d.is_float);
    EXPECT_EQ(q8a, d.is_q8a);
    EXPECT_EQ(zero, d.zero);
  }
  float pow2 = std::ldexp(1.0f, d.exp);
  EXPECT_EQ(in.Q8A_scale, c.format.is_q8a ? c.scale : pow2);
  EXPECT_EQ(o.Q8A_scale, c.format.is_q8a ? c.scale : 0.0f);
  EXPECT_EQ(s.Q8A_scale, c.format.is_q8a ? c.scale : 0.0f);
}

// Takes codes, not sizes: F(7, 0, -1) means 16 bits, plane pack 1 and exponent -1.
mbs_writer::Format F(uint32_t bits, uint32_t pack, int32_t exp = 0) {
  mbs_writer::Format f;
  f.bitdepth_code = bits;
  f.plane_pack_code = pack;
  f.exp = exp;
  return f;
}

// set is a plain function pointer, so the lambdas passed in must not capture anything.
mbs_writer::Format With(mbs_writer::Format f, void (*set)(mbs_writer::Format&)) {
  set(f);
  return f;
}

// The rows walk all nine bit codes, the plane pack codes with a nonzero entry in kPack and both
// ends of the exponent range. In the last row, 0x003EC080 has just bits 7, 14, 15 and 17 to 21
// set, the ones Decode skips, so they must not change the result.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatWord,
    testing::Values(
        FormatCase{"bits4", F(0, 0)}, FormatCase{"bits5", F(1, 0)}, FormatCase{"bits6", F(2, 0)},
        FormatCase{"bits7", F(3, 0)}, FormatCase{"bits8", F(4, 0)},
        FormatCase{"bits10", F(5, 0)}, FormatCase{"bits12", F(6, 0)},
        FormatCase{"bits16", F(7, 0)}, FormatCase{"bits32", F(8, 0)},
        FormatCase{"pack4", F(4, 2)}, FormatCase{"pack16", F(4, 4)},
        FormatCase{"pack32", F(4, 5)}, FormatCase{"pack64", F(4, 6)},
        FormatCase{"pack128", F(4, 7)}, FormatCase{"expMin", F(4, 0, -32)},
        FormatCase{"expMax", F(4, 0, 31)}, FormatCase{"expMinus1", F(7, 0, -1)},
        FormatCase{"signed", With(F(7, 0, 4), [](auto& f) { f.is_signed = true; })},
        FormatCase{"float", With(F(8, 0), [](auto& f) { f.is_float = true; })},
        FormatCase{"q8a", With(F(4, 0, 3), [](auto& f) { f.is_q8a = true; f.q8a_zero = 255; }),
                   0.0078125f},
        FormatCase{"q8aNegativeScale",
                   With(F(4, 0), [](auto& f) { f.is_q8a = true; f.q8a_zero = 1; }), -3.5f},
        FormatCase{"uninterpretedBits",
                   With(F(4, 0, -5), [](auto& f) { f.uninterpreted = 0x003EC080; })}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
