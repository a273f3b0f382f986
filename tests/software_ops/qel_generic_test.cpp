// Host layers: what the application's handler receives, and how failures of
// the handler, of tensor look-up and of locks end the layer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "software_ops/qel_generic.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelDnnLayerHandler;
using vorn::QelGeneric;

/* Records what it is handed; adds 1 to every byte of the first input into
   every output, then answers as told. */
class RecordingHandler : public QelDnnLayerHandler {
 public:
  // REFUSE is a plain false return. THROW raises a std::exception type whose text the layer can
  // quote, while THROW_OTHER raises an int, which a handler for std::exception does not catch.
  enum class Answer { OK, REFUSE, THROW, THROW_OTHER };

  // Copies out what p holds so that a test can check it after the layer has run. The answer comes
  // last, so a refusing or throwing run has already counted its call and written its outputs.
  bool Execute(HostExecuteParams &p) override {
    ++calls;
    op_name = p.op_name;
    layer_name = p.layer_name;
    params = p.params;
    inputs = p.inputs;
    outputs = p.outputs;
    // One recorder may serve several runs, and push_back would append to the entries of the run
    // before. The fields assigned whole above need no clearing.
    input_ids.clear();
    output_sizes.clear();
    for (auto &a : p.input_attrs) input_ids.push_back(a->id());
    for (auto &a : p.output_attrs) output_sizes.push_back(a->size());
    if (!p.input_attrs.empty()) input_format = p.input_attrs[0]->format();
    // Stops at the shorter of the output and the first input, in bytes of their descriptions. An
    // output of non-zero size makes it read entry 0 of the inputs, so it relies on the layer
    // turning away a call without inputs.
    for (size_t o = 0; o < p.outputs.size(); ++o)
      for (unsigned k = 0; k < p.output_attrs[o]->size() && k < p.input_attrs[0]->size(); ++k)
        static_cast<uint8_t *>(p.outputs[o])[k] =
            static_cast<uint8_t>(static_cast<const uint8_t *>(p.inputs[0])[k] + 1);
    switch (answer) {
      case Answer::OK:
        return true;
      case Answer::REFUSE:
        return false;
      case Answer::THROW:
        throw std::runtime_error("handler broke");
      case Answer::THROW_OTHER:
        throw 42;
    }
    // Reached only by a value outside the enumerators, since each case above leaves the function.
    return false;
  }

  Answer answer = Answer::OK;
  int calls = 0;
  std::string op_name, layer_name;
  std::unordered_map<std::string, std::string> params;
  // Bare addresses kept for comparison with where the tensors live. The recorder does not own
  // them.
  std::vector<void *> inputs, outputs;
  std::vector<unsigned> input_ids, output_sizes;
  QelDnnBufAttrsMemFormat input_format;
};

class GenericTest : public SwOpFixture {
 protected:
  void SetUp() override {
    // Three channels in packs of 4 take the room of four, so each tensor holds 4 x 1 x 2 = 8
    // bytes. The size checks and byte loops below count on this 8.
    ASSERT_NE(Add(1, Packed({1, 3, 1, 2}, FixedFormat(8, false, -1, 4))), nullptr);
    ASSERT_NE(Add(2, Packed({1, 3, 1, 2}, FixedFormat(8, false, -1, 4))), nullptr);
    // The bytes run 0, 3, 6 up to 21, so the handler's added 1 cannot wrap.
    for (int i = 0; i < 8; ++i) Bytes(1)[i] = static_cast<uint8_t>(i * 3);
    handler = &recorder;
  }
  RecordingHandler recorder;
};

TEST_F(GenericTest, HandlerSeesRawTensorsDescriptionsAndParameters) {
  auto op = MakeOp<QelGeneric>({1}, {2});
  ASSERT_TRUE(op->Init("Resize", "resize_1"));
  // The JSON number 2 is expected back as the text "2", because the handler's parameters map
  // strings to strings.
  ASSERT_TRUE(op->AddParamsTxt(R"({"axis": 2, "mode": "nearest"})"));
  const OpResult r = Run(*op);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.op_name, "Resize");
  EXPECT_EQ(recorder.layer_name, "resize_1");
  EXPECT_EQ(recorder.params,
            (std::unordered_map<std::string, std::string>{{"axis", "2"}, {"mode", "nearest"}}));
  // Raw: the packed bytes where the tensors live, with their descriptions.
  EXPECT_EQ(recorder.inputs, std::vector<void *>({Bytes(1)}));
  EXPECT_EQ(recorder.outputs, std::vector<void *>({Bytes(2)}));
  EXPECT_EQ(recorder.input_ids, std::vector<unsigned>({1}));
  EXPECT_EQ(recorder.output_sizes, std::vector<unsigned>({8}));
  EXPECT_EQ(recorder.input_format.plane_pack, 4u);
  EXPECT_EQ(recorder.input_format.exp, -1);
  // Covers all 8 stored bytes, the two that pad the third channel up to the pack included: the
  // handler works on storage, not on values.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Bytes(2)[i], i * 3 + 1);
  EXPECT_EQ(Measurements(), std::vector<std::string>({"Ext Layer Resize:resize_1"}));
}

TEST_F(GenericTest, OlderModelsHandEmptyNamesAndNoParameters) {
  // Init and AddParamsTxt are left out here, so the names keep their empty defaults. The words 5
  // and 6 are given only to show that they are not passed on.
  auto op = MakeOp<QelGeneric>({1}, {2}, {5, 6});
  const OpResult r = Run(*op, false);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(recorder.op_name, "");
  EXPECT_EQ(recorder.layer_name, "");
  EXPECT_TRUE(recorder.params.empty()) << "parameter words do not reach the handler";
  EXPECT_TRUE(Measurements().empty()) << "no logger, no measurement";
}

TEST_F(GenericTest, FailuresEndTheLayerWithTheirReason) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs;
    bool with_handler;
    RecordingHandler::Answer answer;
    QelRet code;
    std::string message;
    // 0 means the layer stopped before reaching the handler, 1 that the handler ran and was itself
    // the cause.
    int calls;
  };
  const Case cases[] = {
      {"no handler", {1}, {2}, false, RecordingHandler::Answer::OK, QelRet::INVALID_ARGUMENT,
       "Host layer handler not defined!", 0},
      {"missing input", {1, 8}, {2}, true, RecordingHandler::Answer::OK, QelRet::SW_LAYER_ERROR,
       "Up:u1Unable to find input tensor ID: 8", 0},
      {"missing output", {1}, {9}, true, RecordingHandler::Answer::OK, QelRet::SW_LAYER_ERROR,
       "Up:u1Unable to find output tensor ID: 9", 0},
      {"no inputs", {}, {2}, true, RecordingHandler::Answer::OK, QelRet::SW_LAYER_ERROR,
       "Host layer Up:u1 has no input tensors.", 0},
      {"handler refuses", {1}, {2}, true, RecordingHandler::Answer::REFUSE,
       QelRet::SW_LAYER_ERROR, "Host layer Up:u1 failed.", 1},
      {"handler throws", {1}, {2}, true, RecordingHandler::Answer::THROW, QelRet::SW_LAYER_ERROR,
       "Host layer Up:u1 threw an exception: handler broke", 1},
      {"handler throws a non-exception", {1}, {2}, true, RecordingHandler::Answer::THROW_OTHER,
       QelRet::SW_LAYER_ERROR, "Host layer Up:u1 threw an exception.", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the cases and never resets its own count, so without this a count
    // would carry over into the next case.
    recorder.calls = 0;
    recorder.answer = c.answer;
    handler = c.with_handler ? &recorder : nullptr;
    auto op = MakeOp<QelGeneric>(c.ins, c.outs);
    op->Init("Up", "u1");
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

TEST_F(GenericTest, ATensorSmallerThanItsDescriptionIsNotHandedToTheHandler) {
  TensorPlan small = Float({1, 1, 1, 4});
  // The four floats take 16 bytes while the description now says 64, the two numbers the message
  // quotes. A handler trusting the description would run past the buffer's end.
  small.size = 64;
  small.slack = 0;
  small.view = false;
  ASSERT_NE(Add(3, small), nullptr);
  auto op = MakeOp<QelGeneric>({3}, {2});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Buffer with id: 3 holds 16 bytes, fewer than its tensor's 64.");
  EXPECT_EQ(recorder.calls, 0);
}

TEST_F(GenericTest, AFailingLockSkipsTheHandlerAndReleasesEverything) {
  // The second input's buffer is not in the execution's table; the third
  // locks fine and is released again.
  TensorPlan gone = Float({1, 1, 1, 2});
  gone.view = false;
  ASSERT_NE(Add(3, gone), nullptr);
  ASSERT_NE(Add(4, Float({1, 1, 1, 2})), nullptr);
  // The tensor itself is still found, so look-up passes and the lock is what fails. That is why
  // the code is MEMORY_ERROR and not the SW_LAYER_ERROR of a missing tensor.
  table[3] = nullptr;
  // The failing input stands in the middle, with a good lock before it and another after it.
  auto op = MakeOp<QelGeneric>({1, 3, 4}, {2});
  const OpResult r = Run(*op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 3");
  EXPECT_EQ(recorder.calls, 0);
}

}  // namespace
