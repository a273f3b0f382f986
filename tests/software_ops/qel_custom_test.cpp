// Custom layers through real libraries loaded by the factory: creation,
// configuration and execution on raw tensors, and every way they refuse,
// throw or fail to lock, with the layer objects destroyed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

std::shared_ptr<QelSwOpsFactory> MakeFactory() {
  char path[] = "/tmp/qel_custom_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << R"([{"op_name": "ADDER", "source_file": ")" << QEL_CUSTOM_STUB_PATH
                      << R"("}, {"op_name": "THROWING", "source_file": ")" << QEL_CUSTOM_STUB_PATH
                      << R"("}, {"op_name": "LEAKY", "source_file": ")"
                      << QEL_CUSTOM_STUB_NODESTROY_PATH << R"("}])";
  auto factory = std::make_shared<QelSwOpsFactory>();
  EXPECT_TRUE(factory->Init(path));
  unlink(path);
  return factory;
}

class CustomTest : public SwOpFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    factory = MakeFactory();
    ASSERT_NE(Add(1, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0))), nullptr);
    ASSERT_NE(Add(2, Packed({1, 2, 1, 2}, FixedFormat(8, false, 0))), nullptr);
    for (int i = 0; i < 4; ++i) Bytes(1)[i] = static_cast<uint8_t>(10 * i);
  }

  std::unique_ptr<QelCustom> Make(const char *op, const char *params,
                                  std::vector<uint32_t> ins = {1}, std::vector<uint32_t> outs = {2}) {
    auto layer = std::make_unique<QelCustom>(factory);
    EXPECT_TRUE(layer->Init(op, "layer_1")) << layer->GetLastError()->GetName();
    for (uint32_t i : ins) layer->AddInput(i);
    for (uint32_t o : outs) layer->AddOutput(o);
    EXPECT_TRUE(layer->AddParamsTxt(params));
    return layer;
  }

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
    EXPECT_EQ(Measurements(), std::vector<std::string>({"Lock input buff", "Lock output buff",
                                                        "Layer ADDER:layer_1", "Unlock input buff",
                                                        "Unlock output buff"}));
    ASSERT_TRUE(Run(*layer, false).ok) << "no logger: still runs";
    EXPECT_EQ(stub.live(), 1);
  }
  EXPECT_EQ(stub.live(), 0) << "the library destroyed its object";
  const std::string log = stub.log();
  EXPECT_NE(log.find("configure(ADDER#"), std::string::npos) << log;
  EXPECT_NE(log.find(",params=2,in=1,out=1)"), std::string::npos) << log;
  size_t runs = 0;
  for (size_t at = log.find("execute("); at != std::string::npos; at = log.find("execute(", at + 1))
    ++runs;
  EXPECT_EQ(runs, 2u);
}

TEST_F(CustomTest, RefusalsAndExceptionsFailWithTheLayersName) {
  struct Case {
    const char *name;
    const char *params;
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
    const OpResult r = c.at_configure ? configured : Run(*layer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(CustomTest, InitFailures) {
  QelCustom orphan(nullptr);
  EXPECT_FALSE(orphan.Init("ADDER", "l"));
  EXPECT_EQ(orphan.GetLastError()->GetName(), "Error, no instance of custom op factory.");

  QelCustom unnamed(factory);
  EXPECT_FALSE(unnamed.Init(nullptr, "l"));
  EXPECT_EQ(unnamed.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);

  QelCustom unknown(factory);
  EXPECT_FALSE(unknown.Init("NOPE", "l"));
  EXPECT_EQ(unknown.GetLastError()->GetName(), "Can not create custom layer: NOPE - no configuration info.");
  EXPECT_EQ(unknown.GetLastError()->GetPlace().rfind("qel_sw_ops_factory", 0), 0u);
  // Without a layer object it neither configures nor runs.
  unknown.AddInput(1);
  unknown.AddOutput(2);
  EXPECT_EQ(Configure(unknown).message, "NOPE:l configure - no custom layer handler present.");
  EXPECT_EQ(Run(unknown).message, "NOPE:l execute - no custom layer handler present.");

  QelCustom throwing(factory);
  EXPECT_FALSE(throwing.Init("THROWING", "t"));
  EXPECT_EQ(throwing.GetLastError()->GetName(),
            "Can not create custom layer: THROWING - create_object threw: stub create failure");
  EXPECT_EQ(throwing.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
}

TEST_F(CustomTest, AFailingInputLockSkipsTheLayerAndReleasesTheOutputs) {
  TensorSpec gone = Float({1, 1, 1, 4});
  gone.view = false;
  ASSERT_NE(Add(3, gone), nullptr);
  table[3] = nullptr;
  auto layer = Make("ADDER", "", {1, 3}, {2});
  ASSERT_TRUE(Configure(*layer).ok);
  stub.log();
  const OpResult r = Run(*layer);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Cannot lock buffer with id: 3");
  EXPECT_EQ(stub.log().find("execute("), std::string::npos);
  EXPECT_EQ(Bytes(2)[0], kSentinel);
  const std::vector<std::string> names = Measurements();
  EXPECT_NE(std::find(names.begin(), names.end(), "Layer ADDER:layer_1"), names.end())
      << "measured even when the layer is not called";

  auto empty = Make("ADDER", "", {}, {2});
  EXPECT_EQ(Run(*empty).message, "Custom layer ADDER:layer_1 has no input tensors.");
}

TEST_F(CustomTest, ATensorSmallerThanItsDescriptionIsNotHandedToTheLayer) {
  // The description promises 64 bytes; the buffer holds 16.
  TensorSpec small = Packed({1, 2, 1, 2}, FixedFormat(8, false, 0));
  small.size = 64;
  small.slack = 0;
  small.view = false;
  ASSERT_NE(Add(3, small), nullptr);
  auto layer = Make("ADDER", "", {3}, {2});
  ASSERT_TRUE(Configure(*layer).ok);
  const OpResult r = Run(*layer);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, QelRet::MEMORY_ERROR);
  EXPECT_EQ(r.message, "Buffer with id: 3 holds 4 bytes, fewer than its tensor's 64.");
  EXPECT_EQ(Bytes(2)[0], kSentinel) << "the layer was not called";
}

TEST_F(CustomTest, ALibraryWithoutDestroyLeavesAWarning) {
  vorn::Stub leaky(QEL_CUSTOM_STUB_NODESTROY_PATH);
  ASSERT_TRUE(leaky.ok());
  testing::internal::CaptureStdout();
  {
    auto layer = Make("LEAKY", "");
    ASSERT_TRUE(Configure(*layer).ok);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning, could not delete custom operation: LEAKY");
  EXPECT_EQ(leaky.live(), 1) << "the object lives on with its library";
  leaky.DeleteLive();
}

}  // namespace
