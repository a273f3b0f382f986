// Custom layers through real libraries loaded by the factory: creation,
// configuration and execution on raw tensors, and every way they refuse,
// throw or fail to lock, with the layer objects destroyed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "custom_stub_client.h"
#include "qel_sw_ops_factory.h"
#include "software_ops/qel_custom.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelCustom;
using vorn::QelSwOpsFactory;

// Three of the four names map to the same library, so how "ADDER", "THROWING" and
// "THROWING_DESTROY" differ is decided by the name given at creation, not by the path. The config
// object is a local, gone before a test creates its first layer, so the factory has to take what
// it needs during Init. EXPECT is used because gtest's ASSERT macros do not compile in a function
// that returns a value.
std::shared_ptr<QelSwOpsFactory> MakeFactory() {
  const vorn::CustomConfig config({{"ADDER", QEL_CUSTOM_STUB_PATH},
                                   {"THROWING", QEL_CUSTOM_STUB_PATH},
                                   {"THROWING_DESTROY", QEL_CUSTOM_STUB_PATH},
                                   {"LEAKY", QEL_CUSTOM_STUB_NODESTROY_PATH}});
  auto factory = std::make_shared<QelSwOpsFactory>();
  EXPECT_TRUE(factory->Init(config.path()));
  return factory;
}

// Tensor 1 is the default input and tensor 2 the default output, each with four 8-bit values.
// Layers are locals of the test bodies, so they are destroyed while the stub and the factory still
// exist.
class CustomTest : public SwOpFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    factory = MakeFactory();
    ASSERT_NE(Add(1, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0))), nullptr);
    ASSERT_NE(Add(2, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0))), nullptr);
    // The input becomes 0, 10, 20, 30, so an added 5 must give 5, 15, 25, 35.
    for (int i = 0; i < 4; ++i) Bytes(1)[i] = static_cast<uint8_t>(10 * i);
  }

  // Returns a layer that is initialised and has its tensors and parameters, but is not configured:
  // each test calls Configure itself, so it can check a failure there. The fixed name "layer_1" is
  // what the expected messages and measurement labels contain after the operation's name.
  std::unique_ptr<QelCustom> Make(const char *op, const char *params,
                                  std::vector<uint32_t> ins = {1}, std::vector<uint32_t> outs = {2}) {
    auto layer = std::make_unique<QelCustom>(factory);
    EXPECT_TRUE(layer->Init(op, "layer_1")) << layer->GetLastError()->GetName();
    for (uint32_t i : ins) layer->AddInput(i);
    for (uint32_t o : outs) layer->AddOutput(o);
    EXPECT_TRUE(layer->AddParamsTxt(params));
    return layer;
  }

  // Declared before the factory, so it is destroyed after it.
  vorn::Stub stub{QEL_CUSTOM_STUB_PATH};
  std::shared_ptr<QelSwOpsFactory> factory;
};

TEST_F(CustomTest, ConfiguresOnceAndComputesOnRawTensors) {
  {
    auto layer = Make("ADDER", R"({"add": 5, "scale": "0.5"})");
    ASSERT_TRUE(Configure(*layer).ok);
    const OpResult r = Run(*layer);
    ASSERT_TRUE(r.ok) << r;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(2)[i], 10 * i + 5);
    EXPECT_TRUE(PaddingUntouched(2));
    // The list is exact and ordered: one entry per stage, with the inputs unlocked before the
    // outputs. It is compared before the second run, so it covers a single execution.
    EXPECT_EQ(Measurements(), std::vector<std::string>({"Lock input buff", "Lock output buff",
                                                        "Layer ADDER:layer_1", "Unlock input buff",
                                                        "Unlock output buff"}));
    // Runs again without a second Configure. This execution is the second of the two execute lines
    // counted at the end.
    ASSERT_TRUE(Run(*layer, false).ok) << "no logger: still runs";
    // Still one object after two runs: executing reuses the object instead of creating another.
    // This has to be checked inside the block, since leaving it destroys the layer.
    EXPECT_EQ(stub.live(), 1);
  }
  EXPECT_EQ(stub.live(), 0) << "the library destroyed its object";
  const std::string log = stub.log();
  EXPECT_NE(log.find("configure(ADDER#"), std::string::npos) << log;
  EXPECT_NE(log.find(",params=2,in=1,out=1)"), std::string::npos) << log;
  EXPECT_EQ(vorn::ExecuteLines(log), 2u);
}

// The layer's Configure gets every parameter as its text and one
// description clone per tensor, in the operation's order (not the tensor
// map's): the stand-in logs the parameters by name and the clones' ids,
// which are their buffer indices.
TEST_F(CustomTest, ConfigureSeesTheParameterTextsAndTheDescriptionsInOrder) {
  // Buffer indices 7 and 4 differ from the tensor ids 5 and 6, so the log shows which of the two
  // numbers the clones carry.
  ASSERT_NE(Add(5, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0)), 7), nullptr);
  ASSERT_NE(Add(6, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0)), 4), nullptr);
  // One parameter of each kind: number, string, boolean, null and fraction. Inputs are given as 5
  // then 1, against ascending id order, so sorting by id would log in{1,7} instead of in{7,1}.
  auto layer = Make("ADDER", R"({"add": 5, "scale": "0.5", "on": true, "none": null, "x": 1.5})",
                    {5, 1}, {2, 6});
  ASSERT_TRUE(Configure(*layer).ok);
  const std::string log = stub.log();
  // The parameters appear sorted by name, not in the order of the JSON text, and null arrives as
  // an empty text. Tensor 5 shows as 7 and tensor 6 as 4, while tensors 1 and 2 show their own
  // ids.
  EXPECT_NE(log.find(",params=5,in=2,out=2) params{add=5,none=,on=true,scale=0.5,x=1.5} in{7,1} "
                     "out{2,4}\n"),
            std::string::npos)
      << log;
}

TEST_F(CustomTest, RefusalsAndExceptionsFailWithTheLayersName) {
  struct Case {
    const char *name;
    const char *params;
    // Selects the step that must fail. When false, Configure has to succeed and the error is
    // expected from Run.
    bool at_configure;
    std::string message;
  };
  const Case cases[] = {
      {"configure refuses", R"({"reject": 1})", true,
       "ADDER:layer_1 configuration of custom layer failed."},
      {"configure throws", R"({"throw": "configure"})", true,
       "Custom layer ADDER:layer_1 configure threw an exception: stub configure failure"},
      {"execute throws", R"({"throw": "execute"})", false,
       "Custom layer ADDER:layer_1 execute threw an exception: stub execute failure"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = Make("ADDER", c.params);
    const OpResult configured = Configure(*layer);
    EXPECT_EQ(configured.ok, !c.at_configure);
    // A layer that failed to configure is not run; its Configure result is checked instead. Both
    // paths must end in the same error code.
    const OpResult r = c.at_configure ? configured : Run(*layer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(CustomTest, InitFailures) {
  // "ADDER" is a configured name, so only the missing factory can make this Init fail.
  QelCustom orphan(nullptr);
  EXPECT_FALSE(orphan.Init("ADDER", "l"));
  EXPECT_EQ(orphan.GetLastError()->GetName(), "Error, no instance of custom op factory.");

  QelCustom unnamed(factory);
  EXPECT_FALSE(unnamed.Init(nullptr, "l"));
  EXPECT_EQ(unnamed.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);

  QelCustom unknown(factory);
  EXPECT_FALSE(unknown.Init("NOPE", "l"));
  EXPECT_EQ(unknown.GetLastError()->GetName(), "Can not create custom layer: NOPE - no configuration info.");
  // A result of 0 from rfind with start 0 means "begins with": the layer passes on the factory's
  // own error record, place included, rather than a new one.
  EXPECT_EQ(unknown.GetLastError()->GetPlace().rfind("qel_sw_ops_factory", 0), 0u);
  // Without a layer object it neither configures nor runs.
  unknown.AddInput(1);
  unknown.AddOutput(2);
  // The names survive the failed Init, so later errors still say "NOPE:l". Tensors 1 and 2 both
  // exist, which leaves the absent layer object as the only cause.
  EXPECT_EQ(Configure(unknown).message, "NOPE:l configure - no custom layer handler present.");
  EXPECT_EQ(Run(unknown).message, "NOPE:l execute - no custom layer handler present.");

  QelCustom throwing(factory);
  EXPECT_FALSE(throwing.Init("THROWING", "t"));
  EXPECT_EQ(throwing.GetLastError()->GetName(),
            "Can not create custom layer: THROWING - create_object threw: stub create failure");
  EXPECT_EQ(throwing.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
}

TEST_F(CustomTest, AFailingInputLockSkipsTheLayerAndReleasesTheOutputs) {
  TensorPlan gone = Float({1, 1, 1, 4});
  gone.view = false;
  ASSERT_NE(Add(3, gone), nullptr);
  // The tensor keeps its description, so Configure below succeeds and the failure first shows when
  // Run locks the buffers.
  table[3] = nullptr;
  auto layer = Make("ADDER", "", {1, 3}, {2});
  ASSERT_TRUE(Configure(*layer).ok);
  stub.log();
  const OpResult r = Run(*layer);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 3");
  EXPECT_EQ(vorn::ExecuteLines(stub.log()), 0u);
  EXPECT_EQ(Bytes(2)[0], kSentinel);
  const std::vector<std::string> names = Measurements();
  EXPECT_NE(std::find(names.begin(), names.end(), "Layer ADDER:layer_1"), names.end())
      << "measured even when the layer is not called";

  // This layer is run without Configure, and the error reported is still the empty input list.
  auto empty = Make("ADDER", "", {}, {2});
  EXPECT_EQ(Run(*empty).message, "Custom layer ADDER:layer_1 has no input tensors.");
}

// Every input locked; an output does not (its table entry holds no
// buffer). Wherever it stands among the outputs, the layer is not called,
// every tensor is released and the output's error is the operation's; every
// output is tried, so of two that fail the later one's error stays.
TEST_F(CustomTest, AFailingOutputLockAfterTheInputsSkipsTheLayer) {
  struct Case {
    std::vector<uint32_t> outs;
    std::string message;
  };
  // Tensors 3 and 5 have no buffer, 2 and 4 do. The failing output stands first, then last; in the
  // third case both 3 and 5 fail and the message names 5.
  const Case cases[] = {
      {{3, 2, 4}, "Cannot lock buffer with id: 3"},
      {{2, 4, 3}, "Cannot lock buffer with id: 3"},
      {{3, 2, 5}, "Cannot lock buffer with id: 5"},
  };
  TensorPlan gone = Packed({1, 2, 1, 2}, FixedFormat(8, false, 0));
  gone.view = false;
  ASSERT_NE(Add(3, gone), nullptr);
  ASSERT_NE(Add(4, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0))), nullptr);
  ASSERT_NE(Add(5, gone), nullptr);
  table[3] = table[5] = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outs));
    auto layer = Make("ADDER", "", {1}, c.outs);
    ASSERT_TRUE(Configure(*layer).ok);
    // Drops the measurements of earlier cases, so the count of input locks below is 1 for this run
    // alone.
    logger.Reset();
    const OpResult r = Run(*layer);  // also checks that every tensor is unlocked
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(vorn::ExecuteLines(stub.log()), 0u);
    for (uint32_t out : {2u, 4u}) EXPECT_TRUE(PaddingUntouched(out));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(2)[i], kSentinel) << "layer not called";
    const std::vector<std::string> names = Measurements();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Lock input buff"), 1)
        << "the input had locked";
  }
}

TEST_F(CustomTest, ATensorSmallerThanItsDescriptionIsNotHandedToTheLayer) {
  // The description promises 64 bytes; the buffer holds 16.
  TensorPlan small = Packed({1, 2, 1, 2}, FixedFormat(8, false, 0));
  small.size = 64;
  small.slack = 0;
  small.view = false;
  ASSERT_NE(Add(3, small), nullptr);
  auto layer = Make("ADDER", "", {3}, {2});
  ASSERT_TRUE(Configure(*layer).ok);
  const OpResult r = Run(*layer);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  // The 4 matches the packed size of 1 x 2 x 1 x 2 one-byte values, and the 64 is the size set in
  // the plan. Configure accepted the mismatch; it is found when the operation runs.
  EXPECT_EQ(r.message, "Buffer with id: 3 holds 4 bytes, fewer than its tensor's 64.");
  EXPECT_EQ(Bytes(2)[0], kSentinel) << "the layer was not called";
}

TEST_F(CustomTest, ALibraryWithoutDestroyLeavesAWarning) {
  // The fixture's stub watches the other library, so this one needs its own to count live objects.
  vorn::Stub leaky(QEL_CUSTOM_STUB_NODESTROY_PATH);
  ASSERT_TRUE(leaky.ok());
  // Capturing starts before the layer's block because the warning is printed when the layer is
  // destroyed at its end.
  testing::internal::CaptureStdout();
  {
    auto layer = Make("LEAKY", "");
    ASSERT_TRUE(Configure(*layer).ok);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning, could not delete custom operation: LEAKY");
  EXPECT_EQ(leaky.live(), 1) << "the object lives on with its library";
  // The count above is still 1, so the test has to remove the object itself.
  leaky.DeleteLive();
}

// Whatever create_object or destroy_object throws, the factory closes the
// library again. No Stub of this test keeps the library loaded, so only the
// factory's own handle could.
TEST(CustomLibraryTest, ThrowingEntryPointsLeaveTheLibraryClosed) {
  struct Case {
    const char *name;
    const char *op;
    // Expected result of Init, and also whether the library should be open while the layer exists:
    // a failed creation must already have closed it.
    bool created;
    std::string factory_message; /* after the layer is gone */
    std::string printed;
  };
  const Case cases[] = {
      {"create_object throws", "THROWING", false,
       "Can not create custom layer: THROWING - create_object threw: stub create failure", ""},
      {"destroy_object throws", "THROWING_DESTROY", true,
       "Cannot delete custom layer - destroy_object threw: stub destroy failure",
       "Warning, could not delete custom operation: THROWING_DESTROY"},
  };
  // Held outside the loop, so the library must be closed by the end of the layer, not by the end
  // of the factory.
  std::shared_ptr<QelSwOpsFactory> factory = MakeFactory();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(vorn::IsLoaded(QEL_CUSTOM_STUB_PATH)) << "loaded by someone else: no check";
    bool created = false, loaded = false;
    testing::internal::CaptureStdout();
    {
      QelCustom layer(factory);
      created = layer.Init(c.op, "l");
      // Sampled before the block ends, as the layer's destruction is what closes the library in
      // the second case.
      loaded = vorn::IsLoaded(QEL_CUSTOM_STUB_PATH);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(loaded, c.created) << "open while its layer object lives";
    // The layer no longer exists, so an error from its destruction can only be read from the
    // factory. In the first case nothing was created, and the creation error is still the last
    // one.
    EXPECT_EQ(factory->GetLastError()->GetName(), c.factory_message);
    EXPECT_FALSE(vorn::IsLoaded(QEL_CUSTOM_STUB_PATH));
  }
}

}  // namespace
