// The software-segment executor: which operation each record becomes by
// model version, type and name, how tensors are built from the segment's and
// the stream's records, load failures with their codes, and runs in order
// that stop at the first failing operation.
#include "qel_sw_ops_executor.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
    memset(&segment, 0, sizeof segment);
    memset(&stream, 0, sizeof stream);
    segment.type = DNN_SEGMENT_SW;
  }
  DNNModelSwOperation &Op(uint32_t type, std::vector<uint32_t> ins, std::vector<uint32_t> outs,
                          const char *name = "", const char *layer = "",
                          const char *text = "") {
    DNNModelSwOperation &op = stream.ops[stream.op_count++];
    op.type = type;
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
  char path[] = "/tmp/qel_executor_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << R"([{"op_name": "ADDER", "source_file": ")" << QEL_CUSTOM_STUB_PATH
                      << R"("}])";
  auto factory = std::make_shared<QelSwOpsFactory>();
  EXPECT_TRUE(factory->Init(path));
  unlink(path);
  return factory;
}

class ExecutorTest : public SwOpFixture {
 protected:
  void SetUp() override {
    streams = std::make_unique<Streams>();
    // Buffer 1: a network input (no table entry at load), 2: software.
    Buffer(1, 64);
    Buffer(2, 64);
    load_table = table;
    load_table[1] = nullptr;
    streams->segment.inputs[streams->segment.input_count++] = Record(10, 1, 4);
    streams->segment.outputs[streams->segment.output_count++] = Record(11, 2, 4);
  }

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
    const auto &ops = executor.GetOperations();
    return i < ops.size() && dynamic_cast<const T *>(ops[i].get()) != nullptr;
  }

  std::unique_ptr<Streams> streams;
  std::vector<QelMem *> load_table;
  QelSwOpsExecutor executor;
};

TEST_F(ExecutorTest, OlderModelsChooseOperationsByType) {
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  streams->Op(13, {10}, {11});
  streams->Op(DNN_SW_OP_SPACETODEPTH, {10}, {11}).params[0] = 1;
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
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11}, "ADDER", "a1", R"({"add": 2})");
  ASSERT_TRUE(Init(15, factory)) << executor.GetLastError()->GetName();
  EXPECT_TRUE(Is<vorn::QelFmtConv>(0));
  EXPECT_TRUE(Is<vorn::QelGeneric>(1)) << "built-in types are host layers in version 15";
  EXPECT_TRUE(Is<vorn::QelCustom>(2)) << "a served name wins over the type";
  EXPECT_EQ(executor.GetOperations()[0]->GetName(), "Convert");
  EXPECT_EQ(executor.GetOperations()[1]->GetLayerName(), "s1");
  EXPECT_EQ(executor.GetOperations()[1]->GetParamsTxt().at("axis"), "1");
  EXPECT_EQ(stub.live(), 1);
}

TEST_F(ExecutorTest, LoadFailures) {
  struct Case {
    const char *name;
    const char *op, *layer, *text;
    QelRet code;
    std::string message;
  };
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
    QelSwOpsExecutor fresh;
    streams->stream.op_count = 0;
    streams->Op(50, {10}, {11}, c.op, c.layer, c.text);
    const bool ok = fresh.Init(nullptr, 15, AdderFactory(), load_table, streams->stream,
                               streams->segment);
    EXPECT_FALSE(ok);
    EXPECT_EQ(fresh.GetLastError()->GetCode(), c.code);
    EXPECT_EQ(fresh.GetLastError()->GetName(), c.message);
    EXPECT_EQ(fresh.GetOperations().size(), 1u) << "the executor owns what it built";
  }
  EXPECT_EQ(stub.live(), 0) << "the refused layer object was destroyed with its executor";
}

TEST_F(ExecutorTest, ACustomLayerThatCannotBeCreatedFailsTheLoad) {
  char path[] = "/tmp/qel_executor_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << R"([{"op_name": "GONE", "source_file": "/nonexistent/libgone.so"}])";
  auto factory = std::make_shared<QelSwOpsFactory>();
  ASSERT_TRUE(factory->Init(path));
  unlink(path);
  streams->Op(0, {10}, {11}, "GONE", "g1");
  EXPECT_FALSE(Init(15, factory));
  EXPECT_EQ(executor.GetLastError()->GetCode(), QelRet::SW_INIT_ERROR);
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
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at(10)->GetAttrs()->id(), 2u) << "the software buffer's record";
  EXPECT_EQ(t.at(10)->GetAttrs()->channels(), 8u);
  EXPECT_EQ(t.at(11)->GetAttrs()->id(), 2u);

  // A network input has no view: its data is found in the execution's table.
  QelSwOpsExecutor input_only;
  streams->stream.buffer_count = 0;
  ASSERT_TRUE(input_only.Init(nullptr, 12, std::make_shared<QelSwOpsFactory>(), load_table,
                              streams->stream, streams->segment));
  signed char *data = nullptr;
  unsigned size = 0;
  vorn::QelSwTensor *in = input_only.GetTensors().at(10).get();
  EXPECT_FALSE(in->LockAsInput(nullptr, load_table, offsets, &data, &size, true))
      << "no buffer in the load table";
  ASSERT_TRUE(in->LockAsInput(nullptr, table, offsets, &data, &size, true));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(data), static_cast<uint8_t *>(GetHostMemPtr(table[1])));
  EXPECT_TRUE(in->Unlock(nullptr, table, offsets));
}

TEST_F(ExecutorTest, RunsInOrderAndStopsAtTheFirstFailure) {
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11}).params[0] = 9;  // axis 9 fails
  streams->stream.ops[1].param_count = 1;
  streams->Op(DNN_SW_OP_SOFTMAX, {10}, {11});
  ASSERT_TRUE(Init(12));
  logger.Reset();
  EXPECT_FALSE(executor.Execute(nullptr, table, offsets, nullptr, &logger));
  EXPECT_EQ(executor.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(executor.GetLastError()->GetName(), "Softmax operation param softmax axis too big: 9");
  const std::vector<std::string> names = Measurements();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Softmax algorithm"), 1)
      << "the third operation did not run";
  EXPECT_EQ(executor.GetMemUsage(), 2u * 16) << "two converted 8-bit tensors of four floats";
}

TEST_F(ExecutorTest, AStreamWithoutOperations) {
  ASSERT_TRUE(Init(15));
  EXPECT_TRUE(executor.Execute(nullptr, table, offsets, nullptr, nullptr));
  EXPECT_EQ(executor.GetMemUsage(), 0u);
}

}  // namespace
