// Networks with software segments on the emulated device: built-in
// operations between hardware segments with the bytes checked against
// references written from the operations' definitions, custom and host
// layers of version-15 models, a failing operation in a middle segment, a
// segment without an executor, cancels and failures of a software
// segment's input wait and the segments that need none, general blobs and
// their copies per task, refused models and the statistics.
#include <cerrno>
#include <chrono>
#include <thread>

#include "custom_stub_client.h"
#include "qel_dnn_software_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;
using vorn::QelRet;
using Bytes = std::vector<uint8_t>;

const char kFromBuffer[] = "Initialising dnn network from buffer failed because of: ";

// ---- References, from the operations' definitions.

// Unsigned 8-bit fixed point with exponent exp: x * 2^-exp in double,
// rounded to float, then to the nearest integer (ties to even), clamped.
uint8_t PackU8(float x, int exp) {
  const float scaled = static_cast<float>(static_cast<double>(x) * std::ldexp(1.0, -exp));
  const float q = std::nearbyint(scaled);
  return static_cast<uint8_t>(q < 0.0f ? 0.0f : q > 255.0f ? 255.0f : q);
}

std::vector<float> Floats(const Bytes &b) { return std::vector<float>(b.begin(), b.end()); }

// Reorg of a b x c x h x w tensor by stride s: each position and its
// partner in a tensor of width w*s, height h*s and c/(s*s) channels.
std::vector<float> Reorg(const std::vector<float> &src, uint32_t w, uint32_t h, uint32_t c,
                         uint32_t b, uint32_t s, bool forward) {
  std::vector<float> dst(src.size(), 0.0f);
  const uint32_t out_c = c / (s * s);
  for (uint32_t bi = 0; bi < b; ++bi)
    for (uint32_t k = 0; k < c; ++k)
      for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i) {
          const uint32_t in_index = i + w * (j + h * (k + c * bi));
          const uint32_t c2 = k % out_c, offset = k / out_c;
          const uint32_t w2 = i * s + offset % s, h2 = j * s + offset / s;
          const uint32_t out_index = w2 + w * s * (h2 + h * s * (c2 + out_c * bi));
          if (forward)
            dst[out_index] = src[in_index];
          else
            dst[in_index] = src[out_index];
        }
  return dst;
}

// Softmax of consecutive lines of `length` values: exponentials of the
// differences to the line's maximum, times the reciprocal of their sum.
std::vector<float> SoftmaxLines(const std::vector<float> &x, size_t length) {
  std::vector<float> out(x.size());
  for (size_t o = 0; o + length <= x.size(); o += length) {
    float m = x[o];
    for (size_t k = 1; k < length; ++k)
      if (m < x[o + k]) m = x[o + k];
    float sum = 0.0f;
    for (size_t k = 0; k < length; ++k) {
      out[o + k] = expf(x[o + k] - m);
      sum = sum + out[o + k];
    }
    const float r = 1.0f / sum;
    for (size_t k = 0; k < length; ++k) out[o + k] = out[o + k] * r;
  }
  return out;
}

// Top-k positions of consecutive lines, larger value first and, among equal
// values, the later position first.
std::vector<float> TopPositions(const std::vector<float> &x, size_t length, size_t k) {
  std::vector<float> out;
  for (size_t o = 0; o + length <= x.size(); o += length) {
    std::vector<std::pair<float, size_t>> line;
    for (size_t i = 0; i < length; ++i) line.push_back({x[o + i], i});
    std::sort(line.begin(), line.end(), [](const auto &a, const auto &b) {
      return a.first > b.first || (a.first == b.first && a.second > b.second);
    });
    for (size_t i = 0; i < k; ++i) out.push_back(static_cast<float>(line[i].second));
  }
  return out;
}

// Gather: the rows of a dictionary of 4-value rows that the indices name.
Bytes Rows(const Bytes &dictionary, const Bytes &indices) {
  Bytes rows;
  for (uint8_t row : indices)
    for (uint32_t j = 0; j < 4; ++j) rows.push_back(dictionary[row * 4 + j]);
  return rows;
}

Bytes Pack(const std::vector<float> &x, int exp = 0) {
  Bytes b;
  for (float v : x) b.push_back(PackU8(v, exp));
  return b;
}

// The stand-in library's operation, adding k to every byte.
mbs_writer::Operation Adder(int k, uint32_t in, uint32_t out, const std::string &layer = "a1") {
  return Named("ADDER", layer, "{\"add\": " + std::to_string(k) + "}", {in}, {out});
}

class SoftwareTest : public NetTest {
 protected:
  QelDnn::DnnExecuteParams Params(vorn::QelMemory *in, vorn::QelMemory *out,
                                  vorn::QelDnnLayerHandler *handler = nullptr) {
    QelDnn::DnnExecuteParams p;
    p.inputs = {in};
    p.outputs = {out};
    p.layer_handler = handler;
    return p;
  }
  Status Run(vorn::QelDnnImp *net, QelNotify *n, const QelDnn::DnnExecuteParams &p) {
    if (!net->Execute(p, n)) {
      ADD_FAILURE() << net->GetLastError()->GetName();
      return Status::PENDING;
    }
    return n->WaitForCompletion(5000);
  }
  std::vector<std::string> Statistics(vorn::QelDnnImp *net) {
    std::vector<std::string> lines;
    net->GetNetworkStatistics(&lines);
    return lines;
  }

  CustomConfig adder_{{{"ADDER", QEL_CUSTOM_STUB_PATH}}};
};

// ---- Built-in operations between hardware segments.

TEST_F(SoftwareTest, BuiltInOperationsBetweenHardwareSegmentsGiveTheExactBytes) {
  struct Case {
    const char *name;
    std::function<void(MixedNet &)> build;
    Bytes input;
    // Stage 2 (the software segment's output) from stage 1.
    std::function<Bytes(const Bytes &)> reference;
  };
  Bytes ramp = Ramp(kBytes, 40, 13);
  ramp.back() = 253;  // the add clamps at 255
  const Bytes ties = {0, 3, 3, 1, 2, 2, 5, 0, 4, 1, 1, 4, 6, 0, 2, 2};
  const std::vector<Case> cases = {
      {"one element-wise add, clamped at the top",
       [](MixedNet &m) {
         m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(3.0f, 0, 1)}};
       },
       ramp,
       [](const Bytes &a) {
         std::vector<float> x = Floats(a);
         for (float &v : x) v = v + 3.0f;
         return Pack(x);
       }},
      {"reorg, then softmax into an 8-bit tensor with exponent -8",
       [](MixedNet &m) {
         m.soft_sizes = {16};
         m.sw[1] = {{m.StageRef(1, 0, {1, 4, 2, 2})},
                    {m.StageRef(2, 1, {1, 1, 4, 4}, U8(-8))},
                    {SwRef(m.Soft(0), 2, {1, 1, 4, 4})},
                    {Op(kReorg, {0}, {2}, {2, 1}), Op(kSoftmax, {2}, {1}, {3})}};
       },
       ties,
       [](const Bytes &a) {
         return Pack(SoftmaxLines(Reorg(Floats(a), 2, 2, 4, 1, 2, true), 4), -8);
       }},
      {"reorg, softmax into a float buffer, then the top 4 positions of each row",
       [](MixedNet &m) {
         m.soft_sizes = {16, 64};
         m.sw[1] = {{m.StageRef(1, 0, {1, 4, 2, 2})},
                    {m.StageRef(2, 1, {1, 1, 4, 4})},
                    {SwRef(m.Soft(0), 2, {1, 1, 4, 4}), SwRef(m.Soft(1), 3, {1, 1, 4, 4}, F32())},
                    {Op(kReorg, {0}, {2}, {2, 1}), Op(kSoftmax, {2}, {3}, {3}),
                     Op(kArgmax, {3}, {1}, {3, 1, 4})}};
       },
       ties,
       [](const Bytes &a) {
         return Pack(TopPositions(SoftmaxLines(Reorg(Floats(a), 2, 2, 4, 1, 2, true), 4), 4, 4));
       }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    MixedNet m;
    tc.build(m);
    vorn::QelDnnImp *net = Load(m.Model());
    ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
    auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
    Fill(in, 0, tc.input);
    QelNotify *n = net->GetNotify();
    const Bytes want = Plus(tc.reference(Plus(tc.input, 1)), 1);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(Run(net, n, Params(in, out)), Status::DONE) << n->GetLastError()->GetName();
      EXPECT_EQ(Read(out, 0, kBytes), want) << "run " << run;
    }
  }
}

// Two software segments in a row, the second writing the network output,
// with no hardware segment between them.
TEST_F(SoftwareTest, SoftwareSegmentsFollowEachOtherAndWriteTheNetworkOutput) {
  Mark();
  MixedNet m;
  m.kinds = "HSS";
  m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(2.0f, 0, 1)}};
  m.sw[2] = {{m.StageRef(2, 0)}, {m.StageRef(3, 1)}, {}, {AddScalar(5.0f, 0, 1)}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  Fill(in, 0, Ramp(kBytes, 3, 7));
  QelNotify *n = net->GetNotify();
  ASSERT_EQ(Run(net, n, Params(in, out)), Status::DONE) << n->GetLastError()->GetName();
  EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 3, 7), 8));
  nets_.clear();
  memory_.clear();
  EXPECT_EQ(Settled(start_), start_);
}

// ---- Version-15 models: custom and host layers.

TEST_F(SoftwareTest, CustomAndHostLayersOfAVersion15Model) {
  vorn::Stub stub(QEL_CUSTOM_STUB_PATH);
  ASSERT_TRUE(stub.ok());
  MixedNet m;
  m.version = 15;
  m.soft_sizes = {16};
  m.sw[1] = {{m.StageRef(1, 0)},
             {m.StageRef(2, 1)},
             {SwRef(m.Soft(0), 2, {1, kBytes, 1, 1})},
             {Adder(2, 0, 2), Named("Mirror", "m1", R"({"axis": 2, "note": "x"})", {2}, {1})}};
  vorn::QelDnnImp *net = Load(m.Model(), adder_.path());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  EXPECT_EQ(stub.live(), 1);

  struct Seen {
    std::string op_name;
    std::unordered_map<std::string, std::string> params;
    std::vector<unsigned> input_ids, output_ids, input_sizes;
  } seen;
  Layers layers;
  layers.On("m1", [&](vorn::QelDnnLayerHandler::HostExecuteParams &p) {
    seen.op_name = p.op_name;
    seen.params = p.params;
    seen.input_ids.clear();
    seen.output_ids.clear();
    seen.input_sizes.clear();
    for (const auto &a : p.input_attrs) {
      seen.input_ids.push_back(a->id());
      seen.input_sizes.push_back(a->size());
    }
    for (const auto &a : p.output_attrs) seen.output_ids.push_back(a->id());
    const auto *src = static_cast<const uint8_t *>(p.inputs[0]);
    auto *dst = static_cast<uint8_t *>(p.outputs[0]);
    for (uint32_t i = 0; i < kBytes; ++i) dst[i] = src[kBytes - 1 - i];
    return true;
  });
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  Fill(in, 0, Ramp(kBytes, 1, 5));
  QelNotify *n = net->GetNotify();
  Bytes want = Plus(Ramp(kBytes, 1, 5), 3);
  std::reverse(want.begin(), want.end());
  want = Plus(want, 1);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Run(net, n, Params(in, out, &layers)), Status::DONE)
        << n->GetLastError()->GetName();
    EXPECT_EQ(Read(out, 0, kBytes), want);
  }
  EXPECT_EQ(layers.Calls(), 2);
  EXPECT_EQ(seen.op_name, "Mirror");
  EXPECT_EQ(seen.params, (std::unordered_map<std::string, std::string>{{"axis", "2"},
                                                                        {"note", "x"}}));
  EXPECT_EQ(seen.input_ids, std::vector<unsigned>{m.Soft(0)});
  EXPECT_EQ(seen.input_sizes, std::vector<unsigned>{kBytes});
  EXPECT_EQ(seen.output_ids, std::vector<unsigned>{m.Stage(2)});
  const std::string log = stub.log();
  EXPECT_EQ(vorn::ExecuteLines(log, "ADDER#"), 2u) << log;
  EXPECT_NE(log.find(",params=1,in=1,out=1)"), std::string::npos) << log;

  // Both layers measured themselves inside the segment's step; raw locks
  // need no float buffers, so only the software buffer counts.
  const std::vector<std::string> lines = Statistics(net);
  EXPECT_TRUE(InOrder(LineNames(lines),
                      {"[0] Software Segment ID:2 total execution", "Layer ADDER:a1",
                       "Ext Layer Mirror:m1", "[0] Software segment ID:2 output ready time"}))
      << ::testing::PrintToString(LineNames(lines));
  EXPECT_EQ(lines.back(), "\nTotal SW memory used(bytes):16");
  Drop(net);
  EXPECT_EQ(stub.live(), 0);
}

TEST_F(SoftwareTest, ASegmentWhoseExecutorCannotBeBuiltFailsTheLoad) {
  vorn::Stub stub(QEL_CUSTOM_STUB_PATH);
  CustomConfig missing{{{"GONE", "/nonexistent/libgone.so"}}};
  struct Case {
    const char *name;
    mbs_writer::Operation op;
    const CustomConfig *config;
    QelRet code;
    std::string message;  // a prefix when it ends with "due to: "
  };
  const std::vector<Case> cases = {
      {"the custom layer refuses its parameters",
       Named("ADDER", "a1", R"({"reject": 1})", {0}, {1}), &adder_, QelRet::SW_LAYER_ERROR,
       "ADDER:a1 configuration of custom layer failed."},
      {"parameter text that is not JSON", Named("Mirror", "m1", R"({"axis": )", {0}, {1}),
       &adder_, QelRet::SW_INIT_ERROR, "m1: error wrongly formatted parameters string."},
      {"a library that cannot be loaded", Named("GONE", "g1", "{}", {0}, {1}), &missing,
       QelRet::SW_INIT_ERROR, "g1: error initialization failed, due to: "},
  };
  Mark();
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    MixedNet m;
    m.version = 15;
    m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {tc.op}};
    EXPECT_EQ(Load(m.Model(), tc.config->path()), nullptr);
    EXPECT_EQ(S().GetLastError()->GetCode(), tc.code);
    const std::string got = S().GetLastError()->GetName();
    const std::string want = kFromBuffer + tc.message;
    if (tc.message.size() > 8 && tc.message.compare(tc.message.size() - 8, 8, "due to: ") == 0)
      EXPECT_EQ(got.substr(0, want.size()), want);
    else
      EXPECT_EQ(got, want);
    EXPECT_EQ(stub.live(), 0);
  }
  EXPECT_EQ(Settled(start_), start_);
}

// ---- A failing operation in a middle segment.

// Segments: hardware +1, software (+3, then the failing operation), hardware
// +1, software +5 into the network output. The failure does not stop the
// execution: every later segment runs and the output is complete.
TEST_F(SoftwareTest, AFailingOperationFailsTheExecutionButLaterSegmentsRun) {
  Layers failing;
  failing.On("f1", [](vorn::QelDnnLayerHandler::HostExecuteParams &) { return false; });
  struct Case {
    const char *name;
    uint32_t version;
    mbs_writer::Operation op;  // reads tensor 1, writes tensor 2
    vorn::QelDnnLayerHandler *handler;
    QelRet code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a built-in operation refuses its parameter", 14, Op(kSoftmax, {1}, {2}, {4}), nullptr,
       QelRet::INVALID_ARGUMENT, "Softmax operation param softmax axis too big: 4"},
      {"a host layer fails", 15, Named("Fail", "f1", "{}", {1}, {2}), &failing,
       QelRet::SW_LAYER_ERROR, "Host layer Fail:f1 failed."},
      {"a host layer without a handler", 15, Named("Fail", "f1", "{}", {1}, {2}), nullptr,
       QelRet::INVALID_ARGUMENT, "Host layer handler not defined!"},
      {"a custom layer throws", 15, Named("ADDER", "x1", R"({"throw": "execute"})", {1}, {2}),
       nullptr, QelRet::SW_LAYER_ERROR,
       "Custom layer ADDER:x1 execute threw an exception: stub execute failure"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool v15 = tc.version == 15;
    MixedNet m;
    m.version = tc.version;
    m.kinds = "HSHS";
    m.soft_sizes = {kBytes};
    m.sw[1] = {{m.StageRef(1, 0)},
               {m.StageRef(2, 1)},
               {SwRef(m.Soft(0), 2, {1, kBytes, 1, 1})},
               {v15 ? Adder(3, 0, 1) : AddScalar(3.0f, 0, 1), tc.op}};
    m.sw[3] = {{m.StageRef(3, 0)},
               {m.StageRef(4, 1)},
               {},
               {v15 ? Adder(5, 0, 1, "a2") : AddScalar(5.0f, 0, 1)}};
    vorn::QelDnnImp *net = Load(m.Model(), adder_.path());
    ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
    auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
    Fill(in, 0, Ramp(kBytes, 20, 9));
    QelNotify *n = net->GetNotify();
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(Run(net, n, Params(in, out, tc.handler)), Status::ERROR);
      EXPECT_EQ(n->GetLastError()->GetCode(), tc.code);
      EXPECT_EQ(n->GetLastError()->GetName(), tc.message);
      EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 20, 9), 10));
    }
    // The step after the failure still marked the outputs ready.
    EXPECT_TRUE(InOrder(LineNames(Statistics(net)),
                        {"[0] Software Segment ID:2 total execution",
                         "[0] Software segment ID:2 output ready time",
                         "[0] Hardware Segment ID:3 total execution",
                         "[0] Software Segment ID:4 total execution"}));
  }
}

// A task without an executor for its software segment (a model file always
// brings one per task, or fails to load; the test takes it away): the step
// records the error and skips the operations, but still marks the segment's
// output ready, so the hardware segment after it runs on what that buffer
// held from the run before.
TEST_F(SoftwareTest, ASoftwareSegmentWithoutAnExecutorFailsButMarksItsOutputReady) {
  MixedNet m;
  m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(3.0f, 0, 1)}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  const Bytes first = Ramp(kBytes, 10, 3);
  Fill(in, 0, first);
  QelNotify *n = net->GetNotify();
  ASSERT_EQ(Run(net, n, Params(in, out)), Status::DONE) << n->GetLastError()->GetName();
  ASSERT_EQ(Read(out, 0, kBytes), Plus(first, 5));

  net->GetTask(0)->RegisterSwExecutor(2, nullptr);
  Statistics(net);
  Fill(in, 0, Ramp(kBytes, 100, 1));
  Fill(out, 0, Bytes(kBytes, 0xEE));
  ASSERT_EQ(Run(net, n, Params(in, out)), Status::ERROR);
  EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(n->GetLastError()->GetName(), "Host layer error - no executor for Host Segment!");
  EXPECT_EQ(Read(out, 0, kBytes), Plus(first, 5)) << "stage 2 as the first run left it, plus 1";
  const std::vector<std::string> names = LineNames(Statistics(net));
  EXPECT_TRUE(InOrder(names, {"[0] Hardware Segment ID:1 total execution",
                              "[0] Software segment ID:2 output ready time",
                              "[0] Hardware Segment ID:3 total execution"}))
      << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "[0] Software Segment ID:2 total execution"), 0);
}

// The driver refuses a status request for the buffer the software segment
// writes and the hardware segment after it reads: first the request that
// marks it empty before the run, then the one that marks it filled after.
// Either way the execution must fail with the driver's error, neither end
// DONE on stale bytes nor leave the reader waiting for ever.
TEST_F(SoftwareTest, ARefusedBufferStatusOfASoftwareSegmentFailsTheExecution) {
  MixedNet m;
  m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(3.0f, 0, 1)}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  Fill(in, 0, Ramp(kBytes, 1));
  QelNotify *n = net->GetNotify();
  // Which status requests of one execution name the software segment's
  // output: a clean run tells.
  const uint32_t written = GetQelMemId(net->GetTask(0)->GetBuffers().at(m.Stage(2))->GetHandle());
  emu_.ClearEvents();
  ASSERT_EQ(Run(net, n, Params(in, out)), Status::DONE);
  std::vector<int> requests;  // 1-based among the execution's status requests
  const auto statuses = emu_.Events(qelemu::Kind::BufStatus);
  for (size_t i = 0; i < statuses.size(); ++i)
    if (statuses[i].buf_id == written) requests.push_back(static_cast<int>(i) + 1);
  ASSERT_EQ(requests.size(), 2u) << "marked empty, then filled";

  const std::string driver = "Fatal error from kernel driver, for details check kernel logs.";
  for (int request : requests) {
    SCOPED_TRACE("status request " + std::to_string(request));
    Fill(out, 0, Bytes(kBytes, 0xEE));
    emu_.FailNth(qelemu::Kind::BufStatus, request, EIO);
    if (!net->Execute(Params(in, out), n)) {
      EXPECT_EQ(net->GetLastError()->GetCode(), QelRet::FATAL_ERROR);
      EXPECT_EQ(net->GetLastError()->GetName(), driver);
    } else {
      EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
      EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::EXECUTION_ERROR);
      EXPECT_EQ(n->GetLastError()->GetName(), driver);
    }
    emu_.ClearFaults();
    // The network is whole again afterwards.
    ASSERT_EQ(Run(net, n, Params(in, out)), Status::DONE) << n->GetLastError()->GetName();
    EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 1), 5));
  }
}

// ---- The input fence.

// The software segment reads the network input: it waits for the input
// fence, and a cancel ends that wait at once.
TEST_F(SoftwareTest, CancelDuringTheInputWaitReleasesTheFences) {
  Mark();
  MixedNet m;
  m.version = 15;
  m.kinds = "SH";
  m.sw[0] = {{m.StageRef(0, 0)}, {m.StageRef(1, 1)}, {}, {Named("Copy", "c1", "{}", {0}, {1})}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  Layers layers;
  layers.On("c1", CopyPlus(2));
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  Fill(in, 0, Ramp(kBytes, 11, 4));
  QelNotify *n = net->GetNotify();
  {
    qelemu::Fence never;
    QelDnn::DnnExecuteParams p = Params(in, out, &layers);
    p.input_syncs = {never.fd()};
    ASSERT_TRUE(net->Execute(p, n)) << net->GetLastError()->GetName();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(n->GetStatus(), Status::PENDING);
    EXPECT_EQ(layers.Calls(), 0);
    emu_.ClearEvents();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(net->CancelExecute(n));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(net->GetTask(0)->GetNotifier(), nullptr);
    EXPECT_EQ(n->GetStatus(), Status::CANCELLED);
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::SUCCESS);
    EXPECT_EQ(layers.Calls(), 0);
    const auto syncs = emu_.Events(qelemu::Kind::Sync);
    ASSERT_FALSE(syncs.empty());
    EXPECT_NE(syncs.back().text.find("RELEASE"), std::string::npos) << syncs.back().text;
  }
  // The same network runs once its fence is signalled, and says it waited.
  Statistics(net);
  qelemu::Fence ready;
  QelDnn::DnnExecuteParams p = Params(in, out, &layers);
  p.input_syncs = {ready.fd()};
  ASSERT_TRUE(net->Execute(p, n));
  ready.Signal();
  ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE) << n->GetLastError()->GetName();
  EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 11, 4), 3));
  EXPECT_EQ(layers.Calls(), 1);
  EXPECT_TRUE(InOrder(LineNames(Statistics(net)),
                      {"[0] Software Segment ID:1 input wait time",
                       "[0] Software Segment ID:1 total execution"}));
  nets_.clear();
  memory_.clear();
  EXPECT_EQ(Settled(start_), start_);
}

// The wait for the input fence fails (its poll is refused): the execution
// stops there with the error, the operations never run, and the network
// runs again once the poll works.
TEST_F(SoftwareTest, AFailedInputWaitStopsTheExecution) {
  MixedNet m;
  m.kinds = "SH";
  m.sw[0] = {{m.StageRef(0, 0)}, {m.StageRef(1, 1)}, {}, {AddScalar(2.0f, 0, 1)}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
  Fill(in, 0, Ramp(kBytes, 7, 2));
  QelNotify *n = net->GetNotify();
  {
    qelemu::Fence ready;
    ready.Signal();
    QelDnn::DnnExecuteParams p = Params(in, out);
    p.input_syncs = {ready.fd()};
    emu_.ClearEvents();
    emu_.FailNth(qelemu::Kind::PollOther, 1, EIO);
    ASSERT_TRUE(net->Execute(p, n)) << net->GetLastError()->GetName();
    EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
    EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(n->GetLastError()->GetName(), "Failed waiting for inputs!");
    const auto polls = emu_.Events(qelemu::Kind::PollOther);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].err, EIO);
    EXPECT_EQ(Read(out, 0, kBytes), Bytes(kBytes, 0xEE)) << "nothing after the wait ran";
    const std::vector<std::string> names = LineNames(Statistics(net));
    EXPECT_TRUE(InOrder(names, {"[0] Software Segment ID:1 input wait time"}))
        << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "[0] Software Segment ID:1 total execution"),
              0);
  }
  emu_.ClearFaults();
  qelemu::Fence ready;
  ready.Signal();
  QelDnn::DnnExecuteParams p = Params(in, out);
  p.input_syncs = {ready.fd()};
  ASSERT_TRUE(net->Execute(p, n)) << net->GetLastError()->GetName();
  ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE) << n->GetLastError()->GetName();
  EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 7, 2), 3));
}

// A software segment that reads no network input does not wait for the
// input fence, not even with a poll. One that reads only what a hardware
// segment wrote gets a signalled fence, so that a needless wait would not
// hang but still poll it; one whose inputs are software buffers (filled
// from general blobs), in a network whose input nobody reads, ends although
// the fence never fires.
TEST_F(SoftwareTest, ASegmentThatReadsNoNetworkInputDoesNotWaitForTheFence) {
  const Bytes index = {3, 3, 0, 1}, dictionary = Ramp(kBytes, 60, 5), ramp = Ramp(kBytes, 30, 7);
  struct Case {
    const char *name;
    std::function<mbs_writer::Model()> model;
    bool fence_fires;
    Bytes want;  // the network output, for an input of ramp
    uint32_t segment;
  };
  const std::vector<Case> cases = {
      {"an inner stage written by a hardware segment",
       [] {
         MixedNet m;
         m.kinds = "HS";
         m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(4.0f, 0, 1)}};
         return m.Model();
       },
       true, Plus(ramp, 5), 2},
      {"software buffers only",
       [&] {
         MixedNet m;
         m.kinds = "SH";
         m.soft_sizes = {4, kBytes};
         m.sw[0] = {{SwRef(m.Soft(0), 0, {1, 4, 1, 1})},
                    {m.StageRef(1, 1, {1, 4, 4, 1})},
                    {SwRef(m.Soft(1), 2, {4, 4, 1, 1})},
                    {Op(kGather, {0, 2}, {1})}};
         mbs_writer::Model model = m.Model();
         model.blobs = {{m.Soft(0), index}, {m.Soft(1), dictionary}};
         return model;
       },
       false, Plus(Rows(dictionary, index), 1), 1},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    vorn::QelDnnImp *net = Load(tc.model());
    ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
    auto *in = Mem(kBytes), *out = Mem(kBytes, 0xEE);
    Fill(in, 0, ramp);
    QelNotify *n = net->GetNotify();
    qelemu::Fence fence;
    if (tc.fence_fires) fence.Signal();
    QelDnn::DnnExecuteParams p = Params(in, out);
    p.input_syncs = {fence.fd()};
    emu_.ClearEvents();
    ASSERT_TRUE(net->Execute(p, n));
    ASSERT_EQ(n->WaitForCompletion(5000), Status::DONE) << n->GetLastError()->GetName();
    EXPECT_EQ(Read(out, 0, kBytes), tc.want);
    const std::vector<std::string> names = LineNames(Statistics(net));
    const std::string wait =
        "[0] Software Segment ID:" + std::to_string(tc.segment) + " input wait time";
    EXPECT_EQ(std::count(names.begin(), names.end(), wait), 0);
    EXPECT_TRUE(emu_.Events(qelemu::Kind::PollOther).empty()) << "the fence was polled";
  }
}

// ---- General blobs, per task.

// A gather whose dictionary is a general blob: each task has its own copy
// of the software buffer, each holding the blob, and each execution picks
// its rows from its own copy.
TEST_F(SoftwareTest, GeneralBlobsReachTheSoftwareBufferOfEveryTask) {
  ASSERT_TRUE(S().SetExecQueueDepth(3));
  MixedNet m;
  m.soft_sizes = {kBytes};
  m.extra = [](qelemu::Program &p, int i) {
    if (i == 0) p.Delay(20000);
  };
  // Index [1, 4, 1, 1] (the first bytes of stage 1), dictionary [4, 4, 1, 1],
  // output [1, 4, 4, 1]: the four rows the indices name.
  m.sw[1] = {{SwRef(m.Stage(1), 0, {1, 4, 1, 1})},
             {m.StageRef(2, 1, {1, 4, 4, 1})},
             {SwRef(m.Soft(0), 2, {4, 4, 1, 1})},
             {Op(kGather, {0, 2}, {1})}};
  mbs_writer::Model model = m.Model();
  const Bytes dictionary = Ramp(kBytes, 100, 3);
  model.blobs = {{m.Soft(0), dictionary}};
  vorn::QelDnnImp *net = Load(model);
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  ASSERT_EQ(net->GetTaskCount(), 3u);

  std::set<const void *> copies = {GetHostMemPtr(net->GetTable()[m.Soft(0)])};
  for (size_t t = 1; t < 3; ++t) {
    const auto &own = net->GetTask(t)->GetBuffers();
    auto it = own.find(static_cast<int32_t>(m.Soft(0)));
    ASSERT_NE(it, own.end()) << "task " << t;
    const auto *host = static_cast<const uint8_t *>(GetHostMemPtr(it->second->GetHandle()));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(Bytes(host, host + kBytes), dictionary) << "task " << t;
    copies.insert(host);
  }
  EXPECT_EQ(copies.size(), 3u);

  const std::vector<Bytes> indices = {{2, 0, 1, 2}, {0, 0, 3, 1}, {3, 2, 1, 0}};
  std::vector<vorn::QelMemory *> outs;
  std::vector<QelNotify *> ns;
  for (size_t k = 0; k < indices.size(); ++k) {
    auto *in = Mem(kBytes);
    outs.push_back(Mem(kBytes, 0xEE));
    Fill(in, 0, Plus(indices[k], -1));  // the first segment adds 1
    ns.push_back(net->GetNotify());
    ASSERT_TRUE(net->Execute(Params(in, outs[k]), ns[k])) << net->GetLastError()->GetName();
  }
  for (size_t k = 0; k < indices.size(); ++k) {
    ASSERT_EQ(ns[k]->WaitForCompletion(5000), Status::DONE) << ns[k]->GetLastError()->GetName();
    EXPECT_EQ(Read(outs[k], 0, kBytes), Plus(Rows(dictionary, indices[k]), 1))
        << "execution " << k;
  }
}

// ---- Refused models.

TEST_F(SoftwareTest, DuplicateSoftwareSegmentIdsAreRefused) {
  Mark();
  MixedNet m;
  m.kinds = "HSSH";
  m.sw[1] = {{m.StageRef(1, 0)}, {m.StageRef(2, 1)}, {}, {AddScalar(2.0f, 0, 1)}};
  m.sw[2] = {{m.StageRef(2, 0)}, {m.StageRef(3, 1)}, {}, {AddScalar(3.0f, 0, 1)}};
  m.sw[2].id = 2;  // the id of the segment before it
  EXPECT_EQ(Load(m.Model()), nullptr);
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::MODEL_ERROR);
  EXPECT_EQ(S().GetLastError()->GetName(),
            std::string(kFromBuffer) + "Duplicate software segment id: 2");
  EXPECT_EQ(Settled(start_), start_);

  // With ids of their own both segments run, one after the other.
  m.sw[2].id = 0;
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  Fill(in, 0, Ramp(kBytes, 8, 2));
  ASSERT_EQ(Run(net, net->GetNotify(), Params(in, out)), Status::DONE);
  EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 8, 2), 7));
}

// ---- Statistics.

// The software memory is every task's copy of each software buffer and,
// once the operations ran, the float buffers of the tensors they converted.
TEST_F(SoftwareTest, StatisticsNameTheSoftwareStepsAndCountTheSoftwareMemory) {
  ASSERT_TRUE(S().SetExecQueueDepth(2));
  MixedNet m;
  m.soft_sizes = {16};
  m.sw[1] = {{m.StageRef(1, 0, {1, 4, 2, 2})},
             {m.StageRef(2, 1, {1, 1, 4, 4}, U8(-8))},
             {SwRef(m.Soft(0), 2, {1, 1, 4, 4})},
             {Op(kReorg, {0}, {2}, {2, 1}), Op(kSoftmax, {2}, {1}, {3})}};
  vorn::QelDnnImp *net = Load(m.Model());
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  EXPECT_EQ(Statistics(net), std::vector<std::string>{"\nTotal SW memory used(bytes):32"});

  auto *in = Mem(kBytes), *out = Mem(kBytes);
  ASSERT_EQ(Run(net, net->GetNotify(), Params(in, out)), Status::DONE);
  for (int i = 0; i < 500 && net->GetTask(0)->IsBusy(); ++i) usleep(1000);
  const std::vector<std::string> lines = Statistics(net);
  const std::vector<std::string> names = LineNames(lines);
  EXPECT_TRUE(InOrder(names, {"Setup buffers", "Submit segments", "[0] Network execution total",
                              "[0] Hardware Segment ID:1 output wait time",
                              "[0] Hardware Segment ID:1 total execution",
                              "[0] Software Segment ID:2 total execution", "Reorg algorithm",
                              "Softmax algorithm", "[0] Software segment ID:2 output ready time",
                              "[0] Hardware Segment ID:3 output wait time",
                              "[0] Hardware Segment ID:3 total execution"}))
      << ::testing::PrintToString(names);
  // It reads no network input, so it never waited for the input fence.
  EXPECT_EQ(std::count(names.begin(), names.end(), "[0] Software Segment ID:2 input wait time"),
            0);
  for (const std::string &l : lines) {
    if (l.find("Software Segment ID:2 total execution") != std::string::npos ||
        l.find("Software segment ID:2 output ready time") != std::string::npos) {
      EXPECT_EQ(l.rfind("  [0] ", 0), 0u) << l;
    }
  }
  // 2 x 16 software bytes, and three converted 16-value tensors of the
  // task that ran: 3 x 64 float bytes.
  EXPECT_EQ(lines.back(), "\nTotal SW memory used(bytes):224");
  EXPECT_EQ(Statistics(net), std::vector<std::string>{"\nTotal SW memory used(bytes):224"});
}

}  // namespace
}  // namespace dnntest
