// Every limit of the format: the largest value parses completely, the first
// refused one prints its line and stops the events where the record lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Recorder;
using mbs_writer::Format;
using mbs_writer::Model;
using mbs_writer::Operation;
using mbs_writer::Segment;
using mbs_writer::Tensor;

// Two buffers, a software segment and then a hardware segment.
Model Base(uint32_t version) {
  // A small model that parses in full. Each test changes one thing in it, so a refusal can only
  // come from that change.
  Model m;
  m.version = version;
  // Both sizes are nonzero because a size of 0 is refused. The BufferSize row relies on the second
  // entry being there: it is the one changed, so one buffer event arrives before the refusal.
  m.buffers = {{4, 64}, {7, 64}};
  Segment sw;
  sw.type = mbs_writer::kSegmentSw;
  sw.sw_buffers = {mbs_writer::MakeTensor({1, 4})};
  Operation op;
  op.type = 2;
  op.inputs = {1};
  op.outputs = {2};
  sw.ops = {op};
  Segment hw;
  // One region is the fewest accepted; an empty list is refused as 0/16.
  hw.mapping = {1};
  hw.cmd_buffer_index = 1;
  hw.cmd_stream = {1, 2, 3, 4};
  // The order is fixed: the stages below and the helpers Sw, Hw and Op all count on the software
  // segment being at index 0 and the hardware segment at index 1.
  m.segments = {sw, hw};
  // Coefficients produce the last event of an accepted parse, which the test uses as proof that
  // the parser reached the end.
  m.coefficients = {9, 9, 9, 9};
  return m;
}

// Where the events stop when a record is refused.
enum Stage { kNothing, kHeader, kFirstBuffer, kBuffers, kSwTail, kSecondSegment, kHwTail };

// Gives the exact event types a recorder must hold when the parse stops at a stage. For kSwTail
// these are the header, two buffers and the first segment, but not yet its operation stream.
std::vector<uint32_t> EventsBefore(Stage s) {
  // Rows are indexed by the value of Stage, so they must stay in the order of the enumerators.
  const std::vector<std::vector<uint32_t>> by_stage = {
      {},
      {MBS_EVENT_HEADER},
      {MBS_EVENT_HEADER, MBS_EVENT_BUFFER},
      {MBS_EVENT_HEADER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER},
      {MBS_EVENT_HEADER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_SEGMENT},
      {MBS_EVENT_HEADER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_SEGMENT,
       MBS_EVENT_SW_OP_STREAM},
      {MBS_EVENT_HEADER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_SEGMENT,
       MBS_EVENT_SW_OP_STREAM, MBS_EVENT_SEGMENT},
  };
  // The subscript is unchecked: a new stage needs its own row at the same position.
  return by_stage[s];
}

// All dimensions are 1, so a change of n alters the number of dimensions but not the number of
// elements, and no size or stride rule gets in the way.
Tensor Dims(uint32_t n) { return mbs_writer::MakeTensor(std::vector<uint32_t>(n, 1), 4, "t"); }
// The name is exactly n characters long, without a terminator in the count, so n can be compared
// directly with the length the parser reports.
Tensor Named(uint32_t n) { return mbs_writer::MakeTensor({1, 4}, 4, std::string(n, 'n')); }
// Four dimensions are needed here: an interleaved format on a tensor of another rank is refused
// with a different line, as the Interleaving row shows.
Tensor Packed(uint32_t code) {
  return mbs_writer::MakeTensor({1, 4, 1, 1}, Format{4, code, 0}.word(), "p");
}

// These three return references into the model's vectors, so a reference must not be kept across a
// call that resizes or reassigns that vector.
Operation& Op(Model& m) { return m.segments[0].ops[0]; }
Segment& Sw(Model& m) { return m.segments[0]; }
Segment& Hw(Model& m) { return m.segments[1]; }

// One row of the table. The test builds two fresh models, applies the change with the accepted
// value to one and with the refused value to the other, and expects success and then the given
// line and stage.
struct Limit {
  // Also becomes part of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  uint32_t version;
  // Receives the model after Base has set the version, so a row may override that as well, as the
  // version rows do.
  std::function<void(Model&, uint32_t)> apply;
  // The refused value is not always the larger one: stride and minimum-count rows refuse the value
  // just below the accepted one, and SegmentOutputPack accepts 7 but refuses 3.
  uint32_t accepted, refused;
  std::string line;  // the whole of standard error, after the prefix
  Stage stage;
  std::function<void(const Recorder&, uint32_t)> check = nullptr;  // on the accepted parse
};

// GoogleTest finds this overload through the parameter's namespace and prints the row's name
// instead of the raw bytes of the struct.
void PrintTo(const Limit& c, std::ostream* os) { *os << c.name; }

const std::vector<Limit>& AllLimits() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Limit> limits = {
      {"Version11", 11, [](Model& m, uint32_t v) { m.version = v; }, 11, 10,
       "invalid MBS version number: 0xa. Expecting MBS version in range: [0xb, 0xf]. Probably "
       "the MBS file was created using the wrong version of kordex\n",
       kNothing},
      {"Version15", 15, [](Model& m, uint32_t v) { m.version = v; }, 15, 16,
       "invalid MBS version number: 0x10. Expecting MBS version in range: [0xb, 0xf]. Probably "
       "the MBS file was created using the wrong version of kordex\n",
       kNothing},
      {"Magic", 15, [](Model& m, uint32_t v) { m.magic = v; }, 0x42BEEF42, 0x42BEEF43,
       "invalid magic number 42beef43 (expecting 42beef42). Invalid MBS file.\n", kNothing},
      {"NetworkInputs", 15, [](Model& m, uint32_t n) { m.inputs.assign(n, Dims(2)); }, 20, 21,
       "unsupported network input count: 21/20\n", kNothing,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.header->input_count, n); }},
      {"NetworkInputDims", 15, [](Model& m, uint32_t n) { m.inputs = {Dims(n)}; }, 6, 7,
       "unsupported input tensor size: 7/6\n", kNothing},
      {"NetworkInputName", 15, [](Model& m, uint32_t n) { m.inputs = {Named(n)}; }, 1023, 1024,
       "network input buffer name too long: 1024/1023\n", kNothing,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.header->inputs[0].name_length, n);
         EXPECT_EQ(r.header->inputs[0].name[n - 1], 'n');
         // With n = 1023 the characters fill indexes 0 to 1022 and the terminator sits at 1023, so
         // the longest name still ends as a C string.
         EXPECT_EQ(r.header->inputs[0].name[n], 0);
       }},
      {"NetworkOutputs", 15, [](Model& m, uint32_t n) { m.outputs.assign(n, Dims(2)); }, 20, 21,
       "unsupported network output count: 21/20\n", kNothing,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.header->output_count, n); }},
      {"NetworkOutputDims", 15, [](Model& m, uint32_t n) { m.outputs = {Dims(n)}; }, 6, 7,
       "unsupported output tensor size: 7/6\n", kNothing},
      {"NetworkOutputName", 15, [](Model& m, uint32_t n) { m.outputs = {Named(n)}; }, 1023, 1024,
       "network output buffer name too long: 1024/1023\n", kNothing},
      {"Brns", 14, [](Model& m, uint32_t n) { m.brns.assign(n, 69315); }, 128, 129,
       "Too many BRNs (max 128)\n", kNothing,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.header->brn_count, n);
         // Index 127 is the last of the 128 entries, which shows that the list was filled to its
         // end.
         EXPECT_EQ(r.header->brns[n - 1], 69315u);
       }},
      {"StrideCount", 13,
       [](Model& m, uint32_t n) {
         // Six dimensions make six strides a matching count, and as all dimensions are 1, a stride
         // of 1 is large enough everywhere. The seventh stride is then the only fault.
         Tensor t = Dims(6);
         t.strides.assign(n, 1);
         m.inputs = {t};
       },
       6, 7, "unsupported tensor stride count: 7/6\n", kNothing},
      {"StrideCountSegmentOutput", 14,
       [](Model& m, uint32_t n) {
         // The same stride rule, reached through a segment's output, so the header and both
         // buffers have been delivered before the refusal.
         Tensor t = Dims(6);
         t.strides.assign(n, 1);
         Sw(m).outputs = {t};
       },
       6, 7, "unsupported tensor stride count: 7/6\n", kBuffers},
      {"BitDepthCode", 15,
       [](Model& m, uint32_t code) { m.inputs = {mbs_writer::MakeTensor({4}, code)}; }, 8, 9,
       "unsupported tensor bit depth code: 9/8\n", kNothing},
      {"BitDepthCodeSegment", 15,
       [](Model& m, uint32_t code) { Sw(m).inputs = {mbs_writer::MakeTensor({4}, code)}; }, 8, 9,
       "unsupported tensor bit depth code: 9/8\n", kBuffers},
      // The highest code, with the Q8A bit set so that a scale word would follow.
      {"BitDepthCodeSoftware", 15,
       [](Model& m, uint32_t code) {
         // The expected line reports 15 and not the whole word, so the flag in bit 23 must be kept
         // out of the code that is checked.
         Sw(m).sw_buffers = {mbs_writer::MakeTensor({4}, code | 1u << 23)};
       },
       8, 15, "unsupported tensor bit depth code: 15/8\n", kSwTail},
      {"BufferCount", 15, [](Model& m, uint32_t n) { m.buffers.resize(n, {4, 64}); }, 1, 0,
       "wrong number of buffers: 0\n", kHeader},
      {"BufferSize", 15, [](Model& m, uint32_t n) { m.buffers[1].size = n; }, 1, 0,
       "buffer size 0 is invalid\n", kFirstBuffer},
      {"SegmentCount", 15, [](Model& m, uint32_t n) { m.segments.resize(n); }, 1, 0,
       "wrong number of segments: 0\n", kBuffers},
      {"SegmentTypeZero", 15, [](Model& m, uint32_t t) { Hw(m).type = t; }, 1, 0,
       "invalid MBS file: unsupported segment type 0\n", kSecondSegment},
      {"SegmentTypeTwo", 15, [](Model& m, uint32_t t) { Hw(m).type = t; }, 1, 2,
       "invalid MBS file: unsupported segment type 2\n", kSecondSegment},
      {"SegmentTypeFour", 15, [](Model& m, uint32_t t) { Sw(m).type = t; }, 3, 4,
       "invalid MBS file: unsupported segment type 4\n", kBuffers},
      {"SegmentInputs", 15, [](Model& m, uint32_t n) { Sw(m).inputs.assign(n, Dims(1)); }, 16,
       17, "unsupported segment input count: 17/16\n", kBuffers,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.segments[0]->input_count, n); }},
      {"SegmentInputPackOne", 15, [](Model& m, uint32_t c) { Sw(m).inputs = {Packed(c)}; }, 0, 1,
       "invalid input format\n", kBuffers},
      {"SegmentInputPackThree", 15, [](Model& m, uint32_t c) { Sw(m).inputs = {Packed(c)}; }, 2,
       3, "invalid input format\n", kBuffers},
      {"SegmentInputDims", 15, [](Model& m, uint32_t n) { Sw(m).inputs = {Dims(n)}; }, 6, 7,
       "unsupported segment input tensor size: 7/6\n", kBuffers},
      {"SegmentInputName", 15, [](Model& m, uint32_t n) { Sw(m).inputs = {Named(n)}; }, 1023,
       1024, "input buffer tensor name too long: 1024/1023\n", kBuffers,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.segments[0]->inputs[0].name_length, n);
         EXPECT_EQ(r.segments[0]->inputs[0].name[n], 0);
       }},
      {"SegmentOutputs", 15, [](Model& m, uint32_t n) { Sw(m).outputs.assign(n, Dims(1)); }, 15,
       16, "unsupported segment output count: 16/15\n", kBuffers,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.segments[0]->output_count, n); }},
      {"SegmentOutputPack", 15, [](Model& m, uint32_t c) { Sw(m).outputs = {Packed(c)}; }, 7, 3,
       "invalid output format\n", kBuffers},
      {"SegmentOutputDims", 15, [](Model& m, uint32_t n) { Sw(m).outputs = {Dims(n)}; }, 6, 7,
       "unsupported segment output tensor size: 7/6\n", kBuffers},
      {"SegmentOutputName", 15, [](Model& m, uint32_t n) { Sw(m).outputs = {Named(n)}; }, 1023,
       1024, "output buffer tensor name too long: 1024/1023\n", kBuffers},
      {"MappedRegions", 15, [](Model& m, uint32_t n) { Hw(m).mapping.assign(n, 1); }, 15, 16,
       "too many register buffer mapping :16/15\n", kHwTail,
       [](const Recorder& r, uint32_t n) {
         // The reported count is one more than the number of regions written: 15 written regions
         // give 16. Writing 16 fails against 15, while 17 already fails against 16 with another
         // line, hence the separate row below.
         EXPECT_EQ(r.cmd_streams[0].segment->mapping_count, n + 1);
         EXPECT_EQ(r.cmd_streams[0].segment->mapping[15], 1u);
       }},
      {"MappedRegionsNone", 15, [](Model& m, uint32_t n) { Hw(m).mapping.assign(n, 1); }, 1, 0,
       "invalid number of mapped regions 0/16\n", kHwTail},
      {"MappedRegionsAbove16", 15, [](Model& m, uint32_t n) { Hw(m).mapping.assign(n, 1); }, 1,
       17, "invalid number of mapped regions 17/16\n", kHwTail},
      {"SoftwareBuffers", 15, [](Model& m, uint32_t n) { Sw(m).sw_buffers.assign(n, Dims(1)); },
       50, 51, "unsupported segment software buffer count: 51/50\n", kSwTail,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.sw_streams[0]->buffer_count, n); }},
      {"SoftwareBufferPack", 15, [](Model& m, uint32_t c) { Sw(m).sw_buffers = {Packed(c)}; }, 2,
       1, "invalid software buff format\n", kSwTail},
      {"SoftwareBufferDims", 15, [](Model& m, uint32_t n) { Sw(m).sw_buffers = {Dims(n)}; }, 6,
       7, "unsupported segment input tensor size: 7/6\n", kSwTail},
      {"Operations", 15, [](Model& m, uint32_t n) {
         // The copy is needed because assign must not be given a reference to an element of the
         // vector it is replacing.
         Operation op = Op(m);
         Sw(m).ops.assign(n, op);
       }, 40, 41,
       "unsupported segment operations count: 41/40\n", kSwTail,
       [](const Recorder& r, uint32_t n) { EXPECT_EQ(r.sw_streams[0]->op_count, n); }},
      {"OperationName", 15, [](Model& m, uint32_t n) { Op(m).name.assign(n, 'o'); }, 511, 512,
       "software operation name too long: 512 vs /511\n", kSwTail,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.sw_streams[0]->ops[0].name_length, n);
         EXPECT_EQ(r.sw_streams[0]->ops[0].name[n], 0);
       }},
      {"OperationLayerName", 15, [](Model& m, uint32_t n) { Op(m).layer_name.assign(n, 'l'); },
       511, 512, "software operation layer name too long: 512 vs 511\n", kSwTail,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.sw_streams[0]->ops[0].layer_name_length, n);
         EXPECT_EQ(r.sw_streams[0]->ops[0].layer_name[n], 0);
       }},
      {"OperationParamsText", 15, [](Model& m, uint32_t n) { Op(m).params_text.assign(n, 'p'); },
       4095, 4096, "software operation parameters string too long: 4096 vs 4095\n", kSwTail,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.sw_streams[0]->ops[0].params_text_length, n);
         // The terminator follows the 4095 characters at index 4095.
         EXPECT_EQ(r.sw_streams[0]->ops[0].params_text[n], 0);
       }},
      {"OperationParams", 14, [](Model& m, uint32_t n) { Op(m).params.assign(n, 5); }, 14, 15,
       "unsupported operation parameters count: 15/14\n", kSwTail,
       [](const Recorder& r, uint32_t n) {
         EXPECT_EQ(r.sw_streams[0]->ops[0].param_count, n);
         EXPECT_EQ(r.sw_streams[0]->ops[0].params[n - 1], 5u);
       }},
      {"OperationInputs", 15, [](Model& m, uint32_t n) { Op(m).inputs.assign(n, 1); }, 10, 11,
       "unsupported operation inputs count: 11/10\n", kSwTail},
      {"OperationOutputs", 12, [](Model& m, uint32_t n) { Op(m).outputs.assign(n, 2); }, 10, 11,
       "unsupported operation outputs count: 11/10\n", kSwTail},
      {"InnermostStride", 13,
       [](Model& m, uint32_t s) {
         // The last dimension is 5, so stride[3] must be at least 5. The outer strides are set to
         // 0, and the row still parses with s = 5.
         Tensor t = mbs_writer::MakeTensor({1, 1, 1, 5}, 4, "s");
         t.strides = {0, 0, 0, s};
         Sw(m).inputs = {t};
       },
       5, 4, "Invalid strides provided. stride[3]: 4 must be at least 5\n", kBuffers},
      {"InnermostStrideV11", 11,
       [](Model& m, uint32_t s) {
         // In version 11 the stride is set through a single field instead of the list, yet the
         // same minimum and the same line are expected.
         Tensor t = mbs_writer::MakeTensor({1, 1, 1, 5}, 4, "s");
         t.innermost_stride = s;
         m.inputs = {t};
       },
       5, 4, "Invalid strides provided. stride[3]: 4 must be at least 5\n", kNothing},
      {"Dim2StrideV12", 12,
       [](Model& m, uint32_t s) {
         // The minimum for stride[2] is the product of the two inner dimensions, 3 * 5 = 15, so 14
         // is the first value refused.
         Tensor t = mbs_writer::MakeTensor({1, 1, 3, 5}, 4, "s");
         t.dim2_stride = s;
         Sw(m).sw_buffers = {t};
       },
       15, 14, "Invalid strides provided. stride[2]: 14 must be at least 15\n", kSwTail},
      {"Interleaving", 15,
       [](Model& m, uint32_t n) {
         // Pack code 2 gives an interleaving of 4, as the expected line shows. It is accepted with
         // four dimensions and refused with three, so n changes the rank and not the format.
         Sw(m).outputs = {mbs_writer::MakeTensor(std::vector<uint32_t>(n, 1),
                                                 Format{4, 2, 0}.word(), "i")};
       },
       4, 3,
       "Interleaving should be 1 for non 4D tensors. (dimensions=3 interleaving=4)\n", kBuffers},
  };
  return limits;
}

class Limits : public testing::TestWithParam<Limit> {};

TEST_P(Limits, LargestAcceptedFirstRefused) {
  const Limit& c = GetParam();
  {
    SCOPED_TRACE("accepted");
    Model m = Base(c.version);
    c.apply(m, c.accepted);
    Recorder rec;
    auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
    // Must stop the test on failure: the lines below read the last event and records that a failed
    // parse may not have delivered.
    ASSERT_EQ(out.rc, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(rec.types.back(), MBS_EVENT_COEFFICIENTS);
    // Rows without a check leave it null, and calling an empty function would throw.
    if (c.check) c.check(rec, c.accepted);
  }
  {
    SCOPED_TRACE("refused");
    // Starts again from Base so that nothing of the accepted change is left in the model.
    Model m = Base(c.version);
    c.apply(m, c.refused);
    Recorder rec;
    auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
    EXPECT_EQ(out.rc, -1);
    // Compares all of standard error, so a second message after the expected one also fails the
    // test.
    EXPECT_EQ(out.err, mbs_test::Fatal(c.line));
    // An exact match: it catches an event raised for the refused record as well as one missing
    // before it.
    EXPECT_EQ(rec.types, EventsBefore(c.stage));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Limits, testing::ValuesIn(AllLimits()),
                         [](const auto& info) { return std::string(info.param.name); });

// A network tensor of the header whose plane-pack code decodes to 0 is not
// refused by the header reader; with unknown strides nothing divides by it.
TEST(HeaderPlanePack, InvalidCodeAcceptedWithUnknownStrides) {
  Model m = Base(13);
  // Pack code 1 is the one that a segment input refuses with "invalid input format"; in the header
  // it has to pass.
  Tensor t = mbs_writer::MakeTensor({1, 8, 2, 2}, Format{4, 1, 0}.word(), "p");
  // This value marks the strides as unknown, which keeps the parser from calculating with the
  // plane pack.
  t.strides = {0xFFFFFFFF};
  m.inputs = {t};
  Recorder rec;
  auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
  // Stops here on failure, since the header record is null if no header event came.
  ASSERT_EQ(out.rc, 0) << out.err;
  EXPECT_EQ(rec.header->inputs[0].plane_pack, 0u);
}

// With known strides the calculation must not divide by the zero plane pack.
TEST(HeaderPlanePack, InvalidCodeWithStridesFailsCleanly) {
  // Both ranks are tried because interleaving is treated differently for tensors that are not 4D.
  for (uint32_t dims : {3u, 4u}) {
    SCOPED_TRACE(dims);
    Model m = Base(13);
    m.inputs = {mbs_writer::MakeTensor(std::vector<uint32_t>(dims, 2), Format{4, 3, 0}.word())};
    Recorder rec;
    auto out = mbs_test::ParseBytes(mbs_writer::Write(m).bytes, rec);
    EXPECT_EQ(out.rc, -1);
    // Only the prefix of each line is checked, so the wording of the message is left open here.
    EXPECT_TRUE(mbs_test::AllFatalLines(out.err)) << out.err;
    // Needed beside the line above, because AllFatalLines returns true for empty text.
    EXPECT_FALSE(out.err.empty());
    // The tensor belongs to the header, so the failure must come before even the header event.
    EXPECT_TRUE(rec.types.empty());
  }
}

}  // namespace
