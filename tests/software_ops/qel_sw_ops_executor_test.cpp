// The software-segment executor: which operation each record becomes by
// model version, type and name, how tensors are built from the segment's and
// the stream's records, load failures with their codes, and runs in order
// that stop at the first failing operation.
#include "qel_sw_ops_executor.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "custom_stub_client.h"
#include "software_ops/qel_custom.h"
#include "software_ops/qel_fmtconv.h"
#include "software_ops/qel_generic.h"
#include "software_ops/qel_softmax.h"
#include "software_ops/qel_spacetodepth.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSwOpsExecutor;
using vorn::QelSwOpsFactory;

/* A dense 8-bit record of 1 x C x 1 x 1 in buffer index at offset. */
DNNModelSegmentBuffer Record(uint32_t tensor_id, uint32_t index, uint32_t channels,
                             uint32_t offset = 0) {
  DNNModelSegmentBuffer r;
  // Clearing the record first gives every field that is not set below the value 0.
  memset(&r, 0, sizeof r);
  r.dims_count = 4;
  r.dims[0] = 1;
  r.dims[1] = channels;
  r.dims[2] = 1;
  r.dims[3] = 1;
  r.strides[0] = channels;
  r.strides[1] = channels;
  r.strides[2] = 1;
  r.strides[3] = 1;
  // One byte per channel makes the size equal to the channel count. Record(12, 2, 4, 32) therefore
  // describes tensor 12 in bytes 32 to 35 of buffer 2.
  r.size = channels;
  r.offset = offset;
  r.buffer_index = index;
  r.tensor_id = tensor_id;
  r.bitdepth = 8;
  r.plane_pack = 1;
  r.is_signed = 1;
  return r;
}

/* The records of a segment and its stream, too large for the stack. */
struct Streams {
  DNNModelSegment segment;
  DNNModelSwOperationStream stream;
  Streams() {
    // The counts start at 0 because of this clearing, and both Op and the tests append by raising
    // them.
    memset(&segment, 0, sizeof segment);
    memset(&stream, 0, sizeof stream);
    segment.type = DNN_SEGMENT_SW;
  }
  // Appends an operation and returns a reference to it inside the stream, so a test can go on to
  // set its parameter words. Writing to params does not raise param_count; the caller has to do
  // that as well or the words are not counted.
  DNNModelSwOperation &Op(uint32_t type, std::vector<uint32_t> ins, std::vector<uint32_t> outs,
                          const char *name = "", const char *layer = "",
                          const char *text = "") {
    DNNModelSwOperation &op = stream.ops[stream.op_count++];
    op.type = type;
    // The formatted copy cuts text that is too long for its field and still ends it with a zero
    // byte.
    snprintf(op.name, sizeof op.name, "%s", name);
    snprintf(op.layer_name, sizeof op.layer_name, "%s", layer);
    snprintf(op.params_text, sizeof op.params_text, "%s", text);
    for (uint32_t i : ins) op.inputs[op.input_count++] = i;
    for (uint32_t o : outs) op.outputs[op.output_count++] = o;
    return op;
  }
};

/* A factory whose configuration serves ADDER from the stand-in library. */
std::shared_ptr<QelSwOpsFactory> AdderFactory() {
  // The configuration object goes out of scope when this function returns, while the factory is
  // used long after, so the factory has to take what it needs from it during Init.
  const vorn::CustomConfig config{{{"ADDER", QEL_CUSTOM_STUB_PATH}}};
  auto factory = std::make_shared<QelSwOpsFactory>();
  // A fatal ASSERT returns from the function without a value and so cannot be used in one that
  // returns a pointer; EXPECT records the failure and carries on.
  EXPECT_TRUE(factory->Init(config.path()));
  return factory;
}

class ExecutorTest : public SwOpFixture {
 protected:
  void SetUp() override {
    streams = std::make_unique<Streams>();
    // Buffer 1: a network input (no table entry at load), 2: software.
    Buffer(1, 64);
    Buffer(2, 64);
    // Two tables are kept. Loading sees no buffer 1, as for a network input whose memory is known
    // only at execution, while runs use the full table.
    load_table = table;
    load_table[1] = nullptr;
    // Every test starts with input tensor 10 in buffer 1 and output tensor 11 in buffer 2, each of
    // four 8-bit values. Tests that need other records add to these or build their own streams.
    streams->segment.inputs[streams->segment.input_count++] = Record(10, 1, 4);
    streams->segment.outputs[streams->segment.output_count++] = Record(11, 2, 4);
  }

  // Loads the fixture's streams into the shared executor. Without a factory of its own, a test
  // gets one set up with no configuration, so no custom layer names are served.
  bool Init(uint32_t version, std::shared_ptr<QelSwOpsFactory> factory = nullptr) {
    if (!factory) {
      factory = std::make_shared<QelSwOpsFactory>();
      factory->Init(nullptr);
    }
    return executor.Init(nullptr, version, factory, load_table, streams->stream,
                         streams->segment);
  }

  template <class T>
  bool Is(size_t i) const {
    // An index past the end gives false, so a missing operation fails the expectation instead of
    // reading outside the list.
    const auto &ops = executor.GetOperations();
    return i < ops.size() && dynamic_cast<const T *>(ops[i].get()) != nullptr;
  }

  std::unique_ptr<Streams> streams;
  std::vector<QelMem *> load_table;
  QelSwOpsExecutor executor;
};

TEST_F(ExecutorTest, OlderModelsChooseOperationsByType) {
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  // Type 13 has no built-in class and becomes the generic host operation, with no name of its own.
  streams->Op(13, {10}, {11});
  streams->Op(DNN_SW_OP_SPACETODEPTH, {10}, {11}).params[0] = 1;
  // The word was written through the reference returned by Op, which leaves the count at 0.
  // Without this line the block size would not reach the operation.
  streams->stream.ops[2].param_count = 1;
  ASSERT_TRUE(Init(12)) << executor.GetLastError()->GetName();
  ASSERT_EQ(executor.GetOperations().size(), 3u);
  EXPECT_TRUE(Is<vorn::QelSoftmax>(0));
  EXPECT_TRUE(Is<vorn::QelGeneric>(1));
  EXPECT_TRUE(Is<vorn::QelSpaceToDepth>(2));
  // No Init for versions 11 to 14: built-in names stay, layer names empty.
  EXPECT_EQ(executor.GetOperations()[0]->GetName(), "Softmax");
  EXPECT_EQ(executor.GetOperations()[1]->GetName(), "");
  EXPECT_EQ(executor.GetOperations()[2]->GetLayerName(), "");
  EXPECT_EQ(executor.GetOperations()[2]->GetParams(), std::vector<uint32_t>({1}));
  EXPECT_EQ(executor.GetOperations()[0]->GetInputs(), std::vector<uint32_t>({10}));
  EXPECT_EQ(executor.GetOperations()[0]->GetOutputs(), std::vector<uint32_t>({11}));
}

TEST_F(ExecutorTest, Version15ChoosesByName) {
  std::shared_ptr<QelSwOpsFactory> factory = AdderFactory();
  vorn::Stub stub(QEL_CUSTOM_STUB_PATH);

  streams->Op(DNN_SW_OP_FMTCONV, {10}, {11}, "Convert", "c1");
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11}, "Softmax", "s1", R"({"axis": 1})");
  // The type says softmax but the configuration serves the name ADDER. In version 15 the name is
  // looked at first, so the result is a custom layer.
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11}, "ADDER", "a1", R"({"add": 2})");
  ASSERT_TRUE(Init(15, factory)) << executor.GetLastError()->GetName();
  EXPECT_TRUE(Is<vorn::QelFmtConv>(0));
  EXPECT_TRUE(Is<vorn::QelGeneric>(1)) << "built-in types are host layers in version 15";
  EXPECT_TRUE(Is<vorn::QelCustom>(2)) << "a served name wins over the type";
  EXPECT_EQ(executor.GetOperations()[0]->GetName(), "Convert");
  EXPECT_EQ(executor.GetOperations()[1]->GetLayerName(), "s1");
  EXPECT_EQ(executor.GetOperations()[1]->GetParamsTxt().at("axis"), "1");
  // Only the ADDER operation creates an object in the stub library; the other two must not.
  EXPECT_EQ(stub.live(), 1);
}

TEST_F(ExecutorTest, LoadFailures) {
  struct Case {
    const char *name;
    const char *op, *layer, *text;
    QelRet code;
    std::string message;
  };
  // Bad parameter text and a refused configuration carry different codes. The text [1] is valid
  // JSON but not an object, and it is reported with the same message as broken text. With an empty
  // layer name that message simply begins with the colon.
  const Case cases[] = {
      {"text that is not JSON", "Up", "up_1", "{\"a\": ", QelRet::SW_INIT_ERROR,
       "up_1: error wrongly formatted parameters string."},
      {"empty layer name", "Up", "", "[1]", QelRet::SW_INIT_ERROR,
       ": error wrongly formatted parameters string."},
      {"configure refuses", "ADDER", "a1", R"({"reject": 1})", QelRet::SW_LAYER_ERROR,
       "ADDER:a1 configuration of custom layer failed."},
  };
  vorn::Stub stub(QEL_CUSTOM_STUB_PATH);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The executor lives for one pass of the loop. Its destruction at the end of the pass is what
    // allows the count of live stub objects to be 0 after the loop.
    QelSwOpsExecutor fresh;
    // Setting the count back makes Op write to the first slot again, so each load sees a single
    // operation.
    streams->stream.op_count = 0;
    streams->Op(50, {10}, {11}, c.op, c.layer, c.text);
    const bool ok = fresh.Init(nullptr, 15, AdderFactory(), load_table, streams->stream,
                               streams->segment);
    EXPECT_FALSE(ok);
    EXPECT_EQ(fresh.GetLastError()->GetCode(), c.code);
    EXPECT_EQ(fresh.GetLastError()->GetName(), c.message);
    // The operation is already in the list when its parameters or configuration are refused. It is
    // therefore destroyed together with the executor and nobody else has to release it.
    EXPECT_EQ(fresh.GetOperations().size(), 1u) << "the executor owns what it built";
  }
  EXPECT_EQ(stub.live(), 0) << "the refused layer object was destroyed with its executor";
}

TEST_F(ExecutorTest, ACustomLayerThatCannotBeCreatedFailsTheLoad) {
  const vorn::CustomConfig config{{{"GONE", "/nonexistent/libgone.so"}}};
  auto factory = std::make_shared<QelSwOpsFactory>();
  // The factory accepts a configuration that names a library which does not exist. The library is
  // opened only when an operation needs it, so the failure appears at load.
  ASSERT_TRUE(factory->Init(config.path()));
  streams->Op(0, {10}, {11}, "GONE", "g1");
  EXPECT_FALSE(Init(15, factory));
  EXPECT_EQ(executor.GetLastError()->GetCode(), QelRet::SW_INIT_ERROR);
  // Only the beginning is compared, because the wording after the path is not something this test
  // fixes.
  EXPECT_EQ(executor.GetLastError()->GetName().rfind(
                "g1: error initialization failed, due to: Can not open library: /nonexistent/libgone.so",
                0),
            0u)
      << executor.GetLastError()->GetName();
}

TEST_F(ExecutorTest, TensorsFromSegmentAndStreamRecords) {
  // A software buffer record of the input's id replaces the input's tensor.
  streams->stream.buffers[streams->stream.buffer_count++] = Record(10, 2, 8, 8);
  streams->stream.buffers[streams->stream.buffer_count++] = Record(12, 2, 4, 32);
  ASSERT_TRUE(Init(12));
  const vorn::QelSwTensorMap &t = executor.GetTensors();
  // Four records give three tensors, as the software record for id 10 takes the place of the
  // input's tensor.
  ASSERT_EQ(t.size(), 3u);
  // The id in a tensor's attributes is the index of its buffer, not the tensor id used as the key
  // of the map. Tensor 10 now reports 2 where the input record would have given 1.
  EXPECT_EQ(t.at(10)->GetAttrs()->id(), 2u) << "the software buffer's record";
  EXPECT_EQ(t.at(10)->GetAttrs()->channels(), 8u);
  EXPECT_EQ(t.at(11)->GetAttrs()->id(), 2u);

  // A network input has no view: its data is found in the execution's table.
  QelSwOpsExecutor input_only;
  streams->stream.buffer_count = 0;
  // The stream has no operations in this test, so the factory has nothing to build and is passed
  // without having been initialised.
  ASSERT_TRUE(input_only.Init(nullptr, 12, std::make_shared<QelSwOpsFactory>(), load_table,
                              streams->stream, streams->segment));
  signed char *data = nullptr;
  unsigned size = 0;
  vorn::QelSwTensor *in = input_only.GetTensors().at(10).get();
  EXPECT_FALSE(in->LockAsInput(nullptr, load_table, offsets, &data, &size, true))
      << "no buffer in the load table";
  ASSERT_TRUE(in->LockAsInput(nullptr, table, offsets, &data, &size, true));
  // The data pointer equals the start of buffer 1, which shows that the raw lock hands out the
  // buffer itself, at offset 0, and not a copy.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(data), static_cast<uint8_t *>(GetHostMemPtr(table[1])));
  EXPECT_TRUE(in->Unlock(nullptr, table, offsets));
}

// A later record of a tensor id replaces the tensor of an earlier one:
// outputs come after inputs, software buffers after both.
TEST_F(ExecutorTest, LaterRecordsOfATensorIdReplaceEarlierOnes) {
  struct Case {
    const char *name;
    bool output_as_input_id; /* the output record takes the input's id 10 */
    bool software_as_output_id; /* a software record takes the output's id */
    uint32_t id, index, channels; /* the tensor that stays */
  };
  const Case cases[] = {
      {"an output record replaces an input record", true, false, 10, 2, 8},
      {"a software record replaces an output record", false, true, 11, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own records, since the fixture's streams already hold an input and an
    // output.
    auto s = std::make_unique<Streams>();
    s->segment.inputs[s->segment.input_count++] = Record(10, 1, 4);
    s->segment.outputs[s->segment.output_count++] =
        c.output_as_input_id ? Record(10, 2, 8) : Record(11, 2, 4);
    if (c.software_as_output_id) s->stream.buffers[s->stream.buffer_count++] = Record(11, 2, 2, 16);
    QelSwOpsExecutor fresh;
    ASSERT_TRUE(fresh.Init(nullptr, 12, std::make_shared<QelSwOpsFactory>(), load_table, s->stream,
                           s->segment))
        << fresh.GetLastError()->GetName();
    const vorn::QelSwTensorMap &t = fresh.GetTensors();
    // When the output takes id 10 only one tensor is left. In the other case the input stays
    // beside the replaced tensor 11, which makes two.
    EXPECT_EQ(t.size(), c.output_as_input_id ? 1u : 2u);
    ASSERT_EQ(t.count(c.id), 1u);
    EXPECT_EQ(t.at(c.id)->GetAttrs()->id(), c.index);
    EXPECT_EQ(t.at(c.id)->GetAttrs()->channels(), c.channels);
    // Buffer 2 is in the load table: the tensor that stays has its own view.
    signed char *data = nullptr;
    unsigned size = 0;
    // Empty tables are enough here because the view was made at load. If the replaced tensor from
    // buffer 1 were still in place, this lock would find no buffer.
    EXPECT_TRUE(t.at(c.id)->LockAsOutput(nullptr, {}, {}, &data, &size, true));
    EXPECT_EQ(size, c.channels);
    EXPECT_TRUE(t.at(c.id)->Unlock(nullptr, {}, {}));
  }
}

// A record whose tensor cannot be built (no dimensions) ends Init with the
// tensor's error; the records after it are not read and no operation is
// built.
TEST_F(ExecutorTest, ATensorThatCannotBeBuiltFailsTheLoad) {
  enum class Where { INPUT, OUTPUT, SOFTWARE };
  struct Case {
    const char *name;
    Where where;
    std::string message;
    size_t tensors_before; /* built from the records before it */
  };
  // Records are read as inputs, then outputs, then software buffers, two of each. A bad first
  // output therefore leaves the 2 inputs built, and a bad first software record leaves 2 + 2 = 4
  // tensors. The ids in the messages are buffer indices, not tensor ids.
  const Case cases[] = {
      {"a segment input", Where::INPUT, "Tensor with id: 1 has no dimensions.", 0},
      {"a segment output", Where::OUTPUT, "Tensor with id: 2 has no dimensions.", 2},
      {"a software buffer", Where::SOFTWARE, "Tensor with id: 2 has no dimensions.", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Streams>();
    s->segment.inputs[s->segment.input_count++] = Record(10, 1, 4);
    s->segment.inputs[s->segment.input_count++] = Record(13, 1, 4);
    s->segment.outputs[s->segment.output_count++] = Record(11, 2, 4);
    s->segment.outputs[s->segment.output_count++] = Record(14, 2, 4);
    s->stream.buffers[s->stream.buffer_count++] = Record(12, 2, 4, 32);
    s->stream.buffers[s->stream.buffer_count++] = Record(15, 2, 4, 48);
    // The first record of the chosen kind is damaged and a good one follows it. If loading went on
    // after the error, the tensor count would come out too high.
    DNNModelSegmentBuffer &bad = c.where == Where::INPUT    ? s->segment.inputs[0]
                                 : c.where == Where::OUTPUT ? s->segment.outputs[0]
                                                            : s->stream.buffers[0];
    bad.dims_count = 0;
    // An operation is present so that the empty list at the end shows that building was never
    // reached, not that there was nothing to build.
    s->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
    QelSwOpsExecutor fresh;
    EXPECT_FALSE(fresh.Init(nullptr, 12, std::make_shared<QelSwOpsFactory>(), load_table, s->stream,
                            s->segment));
    const vorn::QelError *e = fresh.GetLastError();
    EXPECT_EQ(e->GetCode(), QelRet::INVALID_ARGUMENT);
    EXPECT_EQ(e->GetName(), c.message);
    EXPECT_EQ(e->GetPlace().rfind("qel_sw_tensor.cpp:Init:", 0), 0u) << e->GetPlace();
    EXPECT_EQ(fresh.GetTensors().size(), c.tensors_before);
    EXPECT_TRUE(fresh.GetOperations().empty());
  }
}

// The memory use is the tensors' float buffers and the operations' own
// buffers. A softmax converts both its 8-bit tensors (4 values, 16 bytes of
// floats each); a permute of axes 0, 1, 3, 2 takes the direct path, whose two
// dense 8-bit copies hold 4 bytes each.
TEST_F(ExecutorTest, MemoryUseCountsTheOperationsOwnBuffers) {
  // Tensor 12 links the two operations: the softmax writes it and the permute reads it.
  streams->stream.buffers[streams->stream.buffer_count++] = Record(12, 2, 4, 32);
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {12});
  DNNModelSwOperation &permute = streams->Op(DNN_SW_OP_PERMUTE, {12}, {11});
  const uint32_t axes[] = {0, 1, 3, 2};
  for (uint32_t a : axes) permute.params[permute.param_count++] = a;
  ASSERT_TRUE(Init(12)) << executor.GetLastError()->GetName();
  EXPECT_EQ(executor.GetMemUsage(), 0u) << "nothing allocated before the first run";
  // The second run must report the same amount as the first, so buffers are used again and not
  // allocated or counted anew.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(executor.Execute(nullptr, table, offsets, nullptr, nullptr))
        << executor.GetLastError()->GetName();
    // Softmax accounts for two tensors of 4 floats, 32 bytes, and the permute for two copies of 4
    // bytes, 8 more, which gives 40.
    EXPECT_EQ(executor.GetMemUsage(), 2u * 4 * 4 + 2u * 4 * 1);
  }
}

TEST_F(ExecutorTest, RunsInOrderAndStopsAtTheFirstFailure) {
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11}).params[0] = 9;  // axis 9 fails
  streams->stream.ops[1].param_count = 1;
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  ASSERT_TRUE(Init(12));
  // The logger is cleared so that only measurements from the run below are counted.
  logger.Reset();
  EXPECT_FALSE(executor.Execute(nullptr, table, offsets, nullptr, &logger));
  EXPECT_EQ(executor.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(executor.GetLastError()->GetName(), "Softmax operation param softmax axis too big: 9");
  const std::vector<std::string> names = Measurements();
  // The count is 1 for the first softmax alone. The second is refused for its axis before anything
  // is measured, and a third that ran would have raised the count to 2.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Softmax algorithm"), 1)
      << "the third operation did not run";
  // The float buffers made by the first operation are still counted after the failed run.
  EXPECT_EQ(executor.GetMemUsage(), 2u * 16) << "two converted 8-bit tensors of four floats";
}

TEST_F(ExecutorTest, AStreamWithoutOperations) {
  ASSERT_TRUE(Init(15));
  // With no operations the loop has nothing to do, and that counts as success. The tensors exist
  // but are never locked, so no float buffer is allocated.
  EXPECT_TRUE(executor.Execute(nullptr, table, offsets, nullptr, nullptr));
  EXPECT_EQ(executor.GetMemUsage(), 0u);
}

}  // namespace
