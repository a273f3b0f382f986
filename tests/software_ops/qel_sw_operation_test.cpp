// The operation base: names, ids and words, parameter texts read into
// key/value texts, tensor look-up and the release of locked tensors.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelSwOperation;
using vorn::QelSwTensor;
using Map = std::unordered_map<std::string, std::string>;

/* The base class with a trivial Execute, so its own members can be seen. */
class PlainOp : public QelSwOperation {
 public:
  // None of the tests here run the operation, so the body only has to exist and return true.
  bool Execute(Qel *, const std::vector<QelMem *> &, const std::vector<uint32_t> &,
               const vorn::QelSwTensorMap &) override {
    return true;
  }
  using QelSwOperation::params_txt_keys;
};

TEST(SwOperationTest, InitDefaultsMissingNames) {
  struct Case {
    const char *op, *layer, *want_op, *want_layer;
  };
  // Null and empty names are treated alike, and each name falls back by itself: the last case
  // keeps its operation name while the layer name takes the default.
  const Case cases[] = {{nullptr, nullptr, "generic_op", "generic_layer"},
                        {"", "", "generic_op", "generic_layer"},
                        {"Resize", "up1", "Resize", "up1"},
                        {"Resize", nullptr, "Resize", "generic_layer"}};
  for (const Case &c : cases) {
    PlainOp op;
    EXPECT_TRUE(op.Init(c.op, c.layer));
    EXPECT_EQ(op.GetName(), c.want_op);
    EXPECT_EQ(op.GetLayerName(), c.want_layer);
  }
}

TEST(SwOperationTest, KeepsIdsAndWordsInOrder) {
  PlainOp op;
  // Id 4 is added twice and must appear twice. Inputs are positions in a list, so merging
  // duplicates or sorting them would change which tensor an operation reads as its second input.
  for (uint32_t id : {4u, 1u, 4u}) EXPECT_TRUE(op.AddInput(id));
  EXPECT_TRUE(op.AddOutput(9));
  for (uint32_t w : {0xFFFFFFFFu, 0u, 7u}) EXPECT_TRUE(op.AddParam(w));
  EXPECT_EQ(op.GetInputs(), std::vector<uint32_t>({4, 1, 4}));
  EXPECT_EQ(op.GetOutputs(), std::vector<uint32_t>({9}));
  EXPECT_EQ(op.GetParams(), std::vector<uint32_t>({0xFFFFFFFF, 0, 7}));
  EXPECT_EQ(op.GetMemUsage(), 0u);
  EXPECT_TRUE(op.Configure({})) << "the base accepts any tensors";
}

TEST(SwOperationTest, ParameterTextsBecomeKeyValueTexts) {
  struct Case {
    const char *name;
    const char *text;
    Map want;
  };
  // Every value ends up as text, so the number 1 and the string "1" can no longer be told apart
  // afterwards. Reals carry up to 17 significant digits, which is why 0.1 becomes
  // 0.10000000000000001 while 1.0 is cut to 1. A null member gives an empty text, and a null root
  // adds nothing.
  const Case cases[] = {
      {"empty text", "", {}},
      {"number", R"({"axis": 1})", {{"axis", "1"}}},
      {"string", R"({"axis": "1"})", {{"axis", "1"}}},
      {"booleans and null", R"({"a": true, "b": false, "c": null})",
       {{"a", "true"}, {"b", "false"}, {"c", ""}}},
      {"negative and large integers", R"({"n": -42, "u": 18446744073709551615})",
       {{"n", "-42"}, {"u", "18446744073709551615"}}},
      {"reals in printf's g notation",
       R"({"one": 1.0, "k": 1e3, "half": 0.5, "tenth": 0.1, "big": 1e300, "tiny": -2.5e-7})",
       {{"one", "1"},
        {"k", "1000"},
        {"half", "0.5"},
        {"tenth", "0.10000000000000001"},
        {"big", "1.0000000000000001e+300"},
        {"tiny", "-2.4999999999999999e-07"}}},
      {"name given twice keeps the last", R"({"axis": 1, "axis": 3})", {{"axis", "3"}}},
      {"string unescaped", R"({"s": "a\"b\u00e9"})", {{"s", "a\"b\xC3\xA9"}}},
      {"comments allowed", "// top\n{ /* x */ \"k\": 2 }", {{"k", "2"}}},
      {"null root", "null", {}},
      {"list as its JSON text in a string", R"({"axes": "[0, 2, 3, 1]"})",
       {{"axes", "[0, 2, 3, 1]"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlainOp op;
    ASSERT_TRUE(op.AddParamsTxt(c.text)) << op.GetLastError()->GetName();
    EXPECT_EQ(op.GetParamsTxt(), c.want);
  }
}

TEST(SwOperationTest, LaterTextsAddToEarlierOnes) {
  PlainOp op;
  ASSERT_TRUE(op.AddParamsTxt(R"({"a": 1, "b": 2})"));
  ASSERT_TRUE(op.AddParamsTxt(R"({"b": 5, "c": 6})"));
  // Name b is in both texts and takes the later value, 5, while a and c come from one text each
  // and are kept.
  EXPECT_EQ(op.GetParamsTxt(), Map({{"a", "1"}, {"b", "5"}, {"c", "6"}}));
}

TEST(SwOperationTest, RefusedTextsLeaveTheParametersAsTheyWere) {
  struct Case {
    const char *name;
    const char *text;
    const char *message_start;
  };
  // Three hundred open brackets go deeper than the reader allows. This must come back as an
  // ordinary parser error, not as an exception or a crash.
  std::string deep(300, '[');
  deep = "{\"a\": " + deep;
  // One entry holds a pointer into deep, so the string has to be complete before the table is
  // built and must not change while the table is in use.
  const Case cases[] = {
      {"unclosed brace", "{\"axis\": 1", "Json parser error: "},
      {"not JSON", "axis=1", "Json parser error: "},
      {"nesting past the reader's limit", deep.c_str(), "Json parser error: "},
      {"array root", "[1, 2]", "Parameters are not a JSON object."},
      {"number root", "5", "Parameters are not a JSON object."},
      {"string root", "\"x\"", "Parameters are not a JSON object."},
      {"array member", R"({"ok": 1, "axes": [0, 1]})", "Parameter axes is not a single value."},
      {"object member", R"({"o": {"k": 1}})", "Parameter o is not a single value."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlainOp op;
    // A parameter is stored first, so that the check after the refusal can tell an untouched map
    // from one that was emptied.
    ASSERT_TRUE(op.AddParamsTxt(R"({"kept": 7})"));
    EXPECT_FALSE(op.AddParamsTxt(c.text));
    EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
    // A match at position 0 is a test for a prefix. Only the start is compared because the rest of
    // a parser error is the JSON reader's own wording.
    EXPECT_EQ(op.GetLastError()->GetName().rfind(c.message_start, 0), 0u)
        << op.GetLastError()->GetName();
    // In the array member case the valid member ok comes before the refused one, and it must not
    // be stored either. Members may therefore be merged only after the entire text has been
    // accepted.
    EXPECT_EQ(op.GetParamsTxt(), Map({{"kept", "7"}}));
  }
  PlainOp op;
  EXPECT_FALSE(op.AddParamsTxt(nullptr));
  EXPECT_EQ(op.GetLastError()->GetName(), "params_str is null.");
  EXPECT_EQ(op.GetLastError()->GetPlace().find("qel_sw_operation"), 0u)
      << op.GetLastError()->GetPlace();
}

TEST(SwOperationTest, ParseTensorListsArrayElements) {
  struct Case {
    const char *name;
    const char *text;
    bool ok;
    std::vector<std::string> want;
  };
  // A single number and an empty object are accepted but yield no elements, so a caller that needs
  // a list has to check for an empty result as well as for failure.
  const Case cases[] = {
      {"numbers", "[0, 2, 3, 1]", true, {"0", "2", "3", "1"}},
      {"mixed scalars", R"([-1, "x", true, null, 0.5])", true, {"-1", "x", "true", "", "0.5"}},
      {"single number", "7", true, {}},
      {"empty object", "{}", true, {}},
      {"object with members", R"({"a": 1})", false, {}},
      {"nested array", "[1, [2]]", false, {}},
      {"not JSON", "[1, 2", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The entry already present shows that the function appends. On failure it must be the only
    // one left: for [1, [2]] the valid 1 must not have been added.
    std::vector<std::string> values = {"before"};
    std::string error;
    EXPECT_EQ(vorn::sw_ops_parser::ParseTensor(c.text, &values, &error), c.ok) << error;
    std::vector<std::string> want = {"before"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(values, want);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

class SwOperationTensorsTest : public SwOpFixture {};

TEST_F(SwOperationTensorsTest, TensorLookUpNamesTheMissingId) {
  Add(4, Float({1, 1, 1, 2}));
  tensors[6] = nullptr;
  PlainOp op;
  op.Init("Op", "L");
  // Input 9 has no entry in the map, while output 6 has an entry that holds null. The two
  // situations are reported with different messages. Tensor 4 comes first in both lists so that
  // each look-up succeeds once before it fails.
  for (uint32_t id : {4u, 9u}) op.AddInput(id);
  for (uint32_t id : {4u, 6u}) op.AddOutput(id);
  std::vector<QelSwTensor *> found;
  EXPECT_FALSE(op.GetInputTensors(tensors, &found));
  // The tensors found before the failure stay in the list, so after a false return its contents
  // are partial.
  EXPECT_EQ(found, std::vector<QelSwTensor *>({tensors[4].get()}));
  EXPECT_EQ(op.GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(op.GetLastError()->GetName(), "Op:LUnable to find input tensor ID: 9");
  // The list is emptied so that the size checked below counts the output look-up alone.
  found.clear();
  EXPECT_FALSE(op.GetOutputTensors(tensors, &found));
  EXPECT_EQ(op.GetLastError()->GetName(), "Op:L null output tensor with ID: 6");
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(SwOperationTensorsTest, UnlockAllTriesEveryTensorAndKeepsTheLastFailure) {
  // Two view-less tensors whose buffers are gone by the time they unlock.
  for (uint32_t id : {1u, 2u, 3u}) {
    // Without a view of its own, a tensor finds its buffer through the table passed to each call,
    // both to lock and to unlock. That is what lets this test make unlocking fail.
    TensorPlan s = Float({1, 1, 1, 2});
    s.view = false;
    ASSERT_NE(Add(id, s), nullptr);
  }
  signed char *data;
  unsigned size;
  for (uint32_t id : {1u, 2u}) ASSERT_TRUE(tensors[id]->LockAsInput(nullptr, table, offsets, &data, &size, false));
  ASSERT_TRUE(tensors[3]->LockAsOutput(nullptr, table, offsets, &data, &size, false));
  // Only entries 0 and 1 remain, so the buffer of tensor 1 can still be found while those of
  // tensors 2 and 3 cannot.
  const std::vector<QelMem *> short_table(table.begin(), table.begin() + 2);
  PlainOp op;
  std::vector<QelSwTensor *> in = {tensors[1].get(), tensors[2].get()}, out = {tensors[3].get()};
  EXPECT_FALSE(op.UnlockAllSwTensors(nullptr, short_table, offsets, in, out, false));
  // Tensors 2 and 3 both fail. Outputs are unlocked after inputs, so the message that remains is
  // the one for buffer 3.
  EXPECT_EQ(op.GetLastError()->GetName(), "Buffer with id: 3 not found.");
  EXPECT_EQ(tensors[1]->GetLockState(), 0u) << "tried although a later one fails";
  EXPECT_EQ(tensors[2]->GetLockState(), 1u);
  // The two tensors that failed keep the state their lock gave them, 1 for an input and 2 for an
  // output, so a later attempt can still release them.
  EXPECT_EQ(tensors[3]->GetLockState(), 2u);

  // With the last argument true the same short table is no longer reported as a failure. The call
  // after it passes the full table, and then all three tensors are back in state 0.
  EXPECT_TRUE(op.UnlockAllSwTensors(nullptr, short_table, offsets, in, out, true));
  EXPECT_TRUE(op.UnlockAllSwTensors(nullptr, table, offsets, in, out, false));
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(tensors[id]->GetLockState(), 0u);
}

}  // namespace
