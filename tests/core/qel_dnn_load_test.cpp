// Loading networks from a model file or buffer: every refusal with its code
// and message, the buffers allocated by kind, and what is left behind.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelRet;

// The tests compare the whole error text, so these prefixes are written out exactly as the library
// builds them, trailing space included. Expected strings are formed as prefix + cause, which lets
// one cause be checked for both ways of loading.
const char kFromBuffer[] = "Initialising dnn network from buffer failed because of: ";
const char kFromFile[] = "Initialising dnn network from file failed because of: ";

// Adds temporary model files and a view of the emulated device's buffers to the network fixture.
// Paths collect in files_ and are removed in TearDown, so a test can load from a file without
// cleaning up itself.
class LoadTest : public NetTest {
 protected:
  // Writes the model to a fresh file and returns its path. mkstemp replaces the X characters in
  // place, so path must be a writable array and not a pointer to a literal. The descriptor is
  // closed here because tests count open descriptors afterwards. The checks are EXPECT because
  // gtest's ASSERT macros only work in functions returning void.
  std::string SaveTemp(const std::vector<uint8_t> &bytes) {
    char path[] = "/tmp/qel_dnn_load_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }
  // The base teardown runs first, so every path handed out by SaveTemp still exists while the
  // fixture shuts down.
  void TearDown() override {
    NetTest::TearDown();
    for (const auto &f : files_) unlink(f.c_str());
  }
  // Duplicates are kept on purpose: counting equal names shows how many buffers were allocated for
  // one model record.
  std::vector<std::string> BufferNames() {
    std::vector<std::string> names;
    for (const auto &b : emu_.Buffers(Device()->fd)) names.push_back(b.name);
    return names;
  }
  std::vector<std::string> files_;
};

// One way to spoil a valid model. edit changes the model, arms a device fault, or both; message is
// the cause alone, without the prefix for file or buffer.
struct Refusal {
  const char *name;
  std::function<void(mbs_writer::Model &, qelemu::QelEmu &)> edit;
  QelRet code;
  std::string message;
};

// Chain().Model() with two segments: buffers 1 input, 2 output, 3 and 4 the
// command streams, 5 the internal stage.
std::vector<Refusal> Refusals() {
  using M = mbs_writer::Model;
  using E = qelemu::QelEmu;
  // Every row starts from a fresh five-buffer model. Buffer indices count from 1, so buffers[1] is
  // index 2, and a record pushed at the end gets index 6.
  return {
      {"input record size",
       [](M &m, E &) {
         // Makes three input tensors and puts two input records in front of the old one, so the
         // second input has 15 bytes where its tensor needs 16. The insertion also shifts the old
         // buffers by two without updating the segments; the expected message therefore requires
         // the size check to report first.
         m.inputs.push_back(m.inputs[0]);
         m.inputs.push_back(m.inputs[0]);
         m.buffers.insert(m.buffers.begin(), {{1, 16}, {1, 15}});
       },
       QelRet::MODEL_ERROR, "Input buffer wrong size"},
      {"output record size", [](M &m, E &) { m.buffers[1].size = 15; }, QelRet::MODEL_ERROR,
       "Output buffer [out0:0] wrong size [16:15]"},
      {"two coefficient buffers",
       [](M &m, E &) { m.buffers.insert(m.buffers.end(), {{5, 8}, {5, 8}}); }, QelRet::MODEL_ERROR,
       "two coefficient buffers defined"},
      {"segment without inputs", [](M &m, E &) { m.segments[0].inputs.clear(); },
       QelRet::MODEL_ERROR, "Lack of input buffers. Segment: 1"},
      {"segment without outputs", [](M &m, E &) { m.segments[1].outputs.clear(); },
       QelRet::MODEL_ERROR, "Lack of output buffers. Segment: 2"},
      {"input names the coefficients",
       [](M &m, E &) {
         // Index 6 exists and is large enough, so only its kind can be the reason for the refusal.
         m.buffers.push_back({5, 64});
         m.segments[0].inputs[0].buffer_index = 6;
       },
       QelRet::MODEL_ERROR, "Incorrect input buffer, id: 6 Segment: 1"},
      {"input names buffer 0", [](M &m, E &) { m.segments[1].inputs[0].buffer_index = 0; },
       QelRet::MODEL_ERROR, "Incorrect input buffer, id: 0 Segment: 2"},
      {"input past its buffer's end",
       [](M &m, E &) {
         // Guards against wrap-around. The 16-byte tensor at 0xFFFFFFF0 ends at 0x100000000, which
         // is 0 in 32-bit arithmetic; a bounds check that added in 32 bits would find 0 within the
         // 64-byte buffer and accept it.
         m.buffers.push_back({9, 64});
         m.segments[0].inputs[0].buffer_index = 6;
         m.segments[0].inputs[0].offset = 0xFFFFFFF0u;
       },
       QelRet::MODEL_ERROR, "Incorrect input buffer, id: 6 Segment: 1"},
      {"output index out of range", [](M &m, E &) { m.segments[1].outputs[0].buffer_index = 99; },
       QelRet::MODEL_ERROR, "Incorrect output buffer, id: 99 Segment: 2"},
      {"output names a command stream",
       [](M &m, E &) { m.segments[1].outputs[0].buffer_index = 3; }, QelRet::MODEL_ERROR,
       "Incorrect output buffer, id: 3 Segment: 2"},
      {"pages without on-chip buffer", [](M &m, E &) { m.segments[0].pages = {1, 2}; },
       QelRet::MODEL_ERROR, "Mapping to on-chip memory failed"},
      {"on-chip mapping refused",
       [](M &m, E &e) {
         // Unlike the row above, the model does have the type 6 buffer that pages map to, so the
         // failure comes from the device's refusal. Both causes end in the same message.
         m.buffers.push_back({6, 4096});
         m.segments[0].pages = {1, 2};
         e.FailNth(qelemu::Kind::MapOnchip, 1, EBUSY);
       },
       QelRet::MODEL_ERROR, "Mapping to on-chip memory failed"},
      {"register map names buffer 0", [](M &m, E &) { m.segments[0].mapping = {1, 0}; },
       QelRet::INVALID_BUFFER, "Invalid regbuf_map id"},
      {"register map out of range", [](M &m, E &) { m.segments[1].mapping = {5, 2, 6}; },
       QelRet::INVALID_BUFFER, "Invalid regbuf_map id"},
      {"command stream in buffer 0", [](M &m, E &) { m.segments[0].cmd_buffer_index = 0; },
       QelRet::INVALID_BUFFER, "Invalid buffer id"},
      {"command stream out of range", [](M &m, E &) { m.segments[1].cmd_buffer_index = 6; },
       QelRet::INVALID_BUFFER, "Invalid buffer id"},
      {"command stream in the input", [](M &m, E &) { m.segments[0].cmd_buffer_index = 1; },
       QelRet::INVALID_BUFFER, "Null pointer to input buffer"},
      {"command stream in a coefficient buffer",
       [](M &m, E &) {
         // A coefficient buffer has device memory at load time, so this row gets as far as the
         // type check. The input in the row above has none yet, its table entry being null, and
         // stops at the null pointer instead.
         m.buffers.push_back({5, 64});
         m.segments[0].cmd_buffer_index = 6;
       },
       QelRet::INVALID_BUFFER, "Invalid buffer type"},
      {"coefficients without a buffer", [](M &m, E &) { m.coefficients = {1, 2, 3, 4}; },
       QelRet::MODEL_ERROR, "MBS parse error."},
      {"device memory refused",
       [](M &, E &e) { e.FailNth(qelemu::Kind::Alloc, 1, ENOMEM); }, QelRet::MEMORY_ERROR,
       "Cannot allocate qel memory"},
      {"internal buffer refused",
       [](M &, E &e) { e.FailNth(qelemu::Kind::Alloc, 3, ENOMEM); }, QelRet::MEMORY_ERROR,
       "Cannot allocate qel memory"},
      {"on-chip buffer refused",
       [](M &m, E &e) {
         m.buffers.push_back({6, 4096});
         e.FailNth(qelemu::Kind::Alloc, 4, ENOMEM);
       },
       QelRet::MEMORY_ERROR, "Cannot allocate qel memory"},
      {"command stream hand-over refused",
       [](M &, E &e) { e.FailNth(qelemu::Kind::BufStatus, 1, EIO); }, QelRet::FATAL_ERROR,
       "Fatal error from kernel driver, for details check kernel logs."},
  };
}

// Loads every spoiled model twice, from a buffer and from a file, and expects the same code and
// cause both times. All cases share one session, so anything a refused load left behind would also
// disturb the cases after it.
TEST_F(LoadTest, RefusalsFromBufferAndFileLeaveNothingBehind) {
  Mark();
  // The model file is opened by the library itself, not through the device;
  // the memfds of freed buffers the device keeps for reuse are its own.
  auto descriptors_but_kept = [&] {
    return OpenDescriptors() - static_cast<int>(emu_.Live().kept_for_reuse);
  };
  const int descriptors = descriptors_but_kept();
  for (const Refusal &tc : Refusals()) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (from_file ? " (file)" : " (buffer)"));
      mbs_writer::Model m = Chain().Model();
      // Runs after the session is open and just before the load, so a fault armed here hits a
      // request of the load and not one made while opening the session.
      tc.edit(m, emu_);
      const std::vector<uint8_t> bytes = mbs_writer::Write(m).bytes;
      vorn::QelDnn *net =
          from_file ? S().CreateDnnNetwork(SaveTemp(bytes).c_str(), nullptr)
                    : S().CreateDnnNetwork(bytes.data(), static_cast<uint32_t>(bytes.size()), "");
      // A fault that the load never reached must not stay armed for the next case.
      emu_.ClearFaults();
      EXPECT_EQ(net, nullptr);
      // Does nothing when the load was refused as expected. If a model loaded after all, the
      // EXPECT above does not stop the test, and this keeps that network from upsetting the checks
      // that follow.
      delete net;
      EXPECT_EQ(S().GetLastError()->GetCode(), tc.code);
      EXPECT_EQ(S().GetLastError()->GetName(),
                std::string(from_file ? kFromFile : kFromBuffer) + tc.message);
      EXPECT_EQ(Settled(start_), start_);
      EXPECT_EQ(descriptors_but_kept(), descriptors);
      // 64000 is the full pool. A network holds one id per unit of queue depth, so a refused load
      // has to return whatever it had taken.
      EXPECT_EQ(S().FreeIds(), 64000u);
    }
  }
}

// Separates two stages of failure: a missing file or a size of 0 fails when the parser is created,
// while a truncated model gets a parser and then fails in parsing.
TEST_F(LoadTest, UnreadableModels) {
  const std::vector<uint8_t> good = mbs_writer::Write(Chain().Model()).bytes;
  EXPECT_EQ(S().CreateDnnNetwork("/nonexistent/model.mbs", nullptr), nullptr);
  EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::MODEL_ERROR);
  EXPECT_EQ(S().GetLastError()->GetName(),
            std::string(kFromFile) + "Creating MBS parser from a file failed");
  EXPECT_EQ(S().CreateDnnNetwork(good.data(), 0, nullptr), nullptr);
  EXPECT_EQ(S().GetLastError()->GetName(),
            std::string(kFromBuffer) + "Creating MBS parser from a buffer failed");
  // The cuts range from a few bytes to a model short of just its last byte, so even the smallest
  // truncation has to be noticed.
  for (size_t cut : {size_t{3}, size_t{40}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(S().CreateDnnNetwork(good.data(), static_cast<uint32_t>(cut), nullptr), nullptr);
    EXPECT_EQ(S().GetLastError()->GetCode(), QelRet::MODEL_ERROR);
    EXPECT_EQ(S().GetLastError()->GetName(), std::string(kFromBuffer) + "MBS parse error.");
  }
}

// The model itself is valid, which leaves the configuration path as the only cause. The text
// starts with its own prefix in place of the one for loading from a buffer.
TEST_F(LoadTest, CustomLayerConfigurationFailureCarriesItsOwnPrefix) {
  const std::vector<uint8_t> good = mbs_writer::Write(Chain().Model()).bytes;
  EXPECT_EQ(S().CreateDnnNetwork(good.data(), static_cast<uint32_t>(good.size()),
                                 "/nonexistent/custom.json"),
            nullptr);
  const std::string prefix = "Initialising dnn network failed due to custom layers init, details: ";
  // Compares only the start of the message; the details after the prefix are left open and printed
  // on failure.
  EXPECT_EQ(S().GetLastError()->GetName().compare(0, prefix.size(), prefix), 0)
      << S().GetLastError()->GetName();
  EXPECT_NE(S().GetLastError()->GetCode(), QelRet::SUCCESS);
  EXPECT_EQ(S().FreeIds(), 64000u);
}

// Checks which records get memory at load time, which share it, and the type, flags and name each
// buffer carries.
TEST_F(LoadTest, BuffersByKind) {
  ASSERT_TRUE(S().SetInternalCachePolicy(0x13));  // base flags 0x10 from now on
  // Three tasks, hence the three INT-5 buffers expected below: each task needs its own internal
  // buffer so that queued executions do not overwrite each other's.
  ASSERT_TRUE(S().SetExecQueueDepth(3));
  mbs_writer::Model m = Chain().Model();  // 1 in, 2 out, 3-4 cmds, 5 int
  // The new records take indices 6 to 12 in this order: TMP 1000, COEF 32, LOCAL 100, software 48,
  // TMP 4000, LOCAL 300, and type 9, which has no label of its own.
  m.buffers.insert(m.buffers.end(), {{6, 1000}, {5, 32}, {8, 100}, {7, 48}, {6, 4000},
                                     {8, 300}, {9, 24}});
  m.coefficients = std::vector<uint8_t>(32, 0xC0);
  vorn::QelDnnImp *net = Load(m);
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  const auto &t = net->GetTable();
  // Twelve records plus slot 0, which stays null because indices count from 1.
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(t[0], nullptr);
  EXPECT_EQ(t[1], nullptr);  // input, output and internal: per execution / task
  EXPECT_EQ(t[2], nullptr);
  EXPECT_EQ(t[5], nullptr);
  // One TMP buffer of the largest size, named after the first TMP index,
  // shared by every TMP record; the same for LOCAL.
  ASSERT_NE(t[6], nullptr);
  EXPECT_EQ(t[6], t[10]);
  // Record 6 asks for only 1000 bytes, but record 10 shares the buffer and needs 4000. The check
  // is a lower bound since an allocation may be larger than requested.
  EXPECT_GE(GetQelMemSize(t[6]), 4000u);
  EXPECT_EQ(std::string(GetQelMemName(t[6])), "TMP-6");
  ASSERT_NE(t[8], nullptr);
  EXPECT_EQ(t[8], t[11]);
  EXPECT_EQ(std::string(GetQelMemName(t[8])), "LCL-8");
  // Asks the device instead of the table: a second TMP allocation that no table entry pointed to
  // would show up only here.
  const auto names = BufferNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "TMP-6"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "INT-5"), 3);  // one per task
  struct Kind {
    uint32_t index;
    uint32_t type;
    uint32_t flags;
    const char *name;
  };
  for (const Kind &k : {Kind{3, DNN_BUF_CMDS, 0x914, "CMDS-3"}, Kind{7, DNN_BUF_COEF, 0x914, "COEF-7"},
                        Kind{6, DNN_BUF_TMP, 0x2110, "TMP-6"}, Kind{8, DNN_BUF_LOCAL, 0x2010, "LCL-8"},
                        Kind{9, DNN_BUF_SW, 0x1113, "SW-9"}, Kind{12, 9, 0x10, "UNKNOWN-12"}}) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(t[k.index], nullptr);
    EXPECT_EQ(GetQelMemType(t[k.index]), k.type);
    // The low two bits are masked off on both sides, so 0x1113 is compared as 0x1110.
    EXPECT_EQ(GetQelMemFlags(t[k.index]) & ~3u, k.flags & ~3u);
    EXPECT_EQ(std::string(GetQelMemName(t[k.index])), k.name);
  }
  for (size_t task = 0; task < 3; ++task) {
    // Internal buffers live in the tasks, keyed by model index, which is why the table entry for
    // index 5 is null.
    const auto &buffers = net->GetTask(task)->GetBuffers();
    ASSERT_EQ(buffers.count(5), 1u);
    EXPECT_EQ(GetQelMemFlags(buffers.at(5)->GetHandle()) & ~3u, 0x110u);
  }
  // Command streams and coefficients went to the device and are unmapped.
  EXPECT_EQ(GetHostMemPtr(t[3]), nullptr);
  EXPECT_EQ(GetHostMemPtr(t[7]), nullptr);
  std::vector<uint8_t> coef;
  // The host mapping is gone, so the contents are read back through the device. If no buffer has
  // this name, coef stays empty and the comparison fails.
  for (const auto &b : emu_.Buffers(Device()->fd))
    if (b.name == "COEF-7") coef = emu_.ReadBuffer(Device()->fd, b.id, 0, 32);
  EXPECT_EQ(coef, std::vector<uint8_t>(32, 0xC0));
}

// Only the label is shortened: index 123 gives INT-12, while lookup still uses the full 123.
// Labels are therefore not unique in large models, since indices 12 and 120 to 129 share the same
// digits.
TEST_F(LoadTest, LabelsKeepTwoDigitsOfTheIndex) {
  mbs_writer::Model m = Chain().Model();
  while (m.buffers.size() < 122) m.buffers.push_back({7, 8});
  m.buffers.push_back({3, 16});  // index 123
  vorn::QelDnnImp *net = Load(m);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(std::string(GetQelMemName(net->GetTask(0)->GetBuffers().at(123)->GetHandle())),
            "INT-12");
  EXPECT_EQ(std::string(GetQelMemName(net->GetTable()[7])), "SW-7");
}

// With two inputs and three outputs the inputs take buffers 1 and 2 and the outputs 3 to 5, so the
// second input has id 2 and the third output id 5.
TEST_F(LoadTest, PropertiesDescribeTheHeaderTensorsWithTheirBufferIndices) {
  Chain c;
  c.inputs = 2;
  c.outputs = 3;
  vorn::QelDnnImp *net = Load(c.Model());
  ASSERT_NE(net, nullptr);
  vorn::QelDnn::DnnNetworkProperties p;
  ASSERT_TRUE(net->GetProperties(&p));
  ASSERT_EQ(p.inputs.size(), 2u);
  ASSERT_EQ(p.outputs.size(), 3u);
  EXPECT_EQ(p.inputs[1]->id(), 2u);
  EXPECT_EQ(p.inputs[1]->name(), "in1");
  EXPECT_EQ(p.outputs[2]->id(), 5u);
  EXPECT_EQ(p.outputs[2]->size(), kBytes);
  EXPECT_EQ(p.outputs[0]->channels(), kBytes);
  // The call does not clear the vectors, so reusing p gives 2 + 2 inputs and 3 + 3 outputs.
  // Callers who want a single set must pass an empty struct.
  ASSERT_TRUE(net->GetProperties(&p));  // appends a second set
  EXPECT_EQ(p.inputs.size(), 4u);
  EXPECT_EQ(p.outputs.size(), 6u);
  EXPECT_FALSE(net->GetProperties(nullptr));
}

// The order of the loads matters: the workaround bit belongs to the device and stays set, so its
// absence can only be checked before the model with the erratum is loaded.
TEST_F(LoadTest, ModelsThatLoadAtTheEdges) {
  // No coefficient buffer and no coefficients.
  EXPECT_NE(Load(Chain().Model()), nullptr);
  // A model that lists erratum 69315 turns shadows on for the device, and a
  // later model without it does not turn them off.
  EXPECT_FALSE(Device()->workarounds & QEL_WORKAROUND_BRN69315);
  Chain e;
  e.brns = {69315};
  EXPECT_NE(Load(e.Model()), nullptr);
  EXPECT_TRUE(Device()->workarounds & QEL_WORKAROUND_BRN69315);
  EXPECT_NE(Load(Chain().Model()), nullptr);
  EXPECT_TRUE(Device()->workarounds & QEL_WORKAROUND_BRN69315);
}

// Repeats load and delete in one session, so that anything left over from one round also shows up
// in the next.
TEST_F(LoadTest, DeletingANetworkFreesItsBuffersAndSlots) {
  Mark();
  ASSERT_TRUE(S().SetExecQueueDepth(4));
  mbs_writer::Model m = Chain().Model();
  m.buffers.insert(m.buffers.end(), {{6, 4096}, {5, 64}, {8, 64}, {7, 64}});
  // Pages make the load create on-chip mappings in the type 6 buffer added above, giving the
  // deletion something to undo.
  m.segments[0].pages = {1, 3};
  m.coefficients.assign(64, 1);
  for (int round = 0; round < 3; ++round) {
    vorn::QelDnnImp *net = Load(m);
    ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
    // Queue depth 4 takes four ids from the pool, leaving 63996.
    EXPECT_EQ(S().FreeIds(), 64000u - 4);
    // Without this check the test for no mappings after Drop would also pass if none had ever been
    // made.
    EXPECT_FALSE(emu_.OnchipMaps(Device()->fd).empty());
    Drop(net);
    EXPECT_EQ(Settled(start_), start_);
    EXPECT_TRUE(emu_.OnchipMaps(Device()->fd).empty());
    EXPECT_EQ(S().FreeIds(), 64000u);
  }
}

}  // namespace
}  // namespace dnntest

namespace dnntest {
namespace {

// Software segments load with their tensors checked; a host layer run
// without a handler fails its segment, whose outputs are still marked
// ready so the later segments run.
TEST_F(LoadTest, AFailingSoftwareSegmentFailsOnlyItsOwnStep) {
  Chain c;
  c.segments = 2;
  mbs_writer::Model m = c.Model();
  mbs_writer::Segment sw;
  sw.id = 9;
  sw.type = mbs_writer::kSegmentSw;
  // Reads the network's output, buffer 2, so this segment depends on the hardware segments. Its
  // own output is buffer 6, the software buffer appended below.
  sw.inputs = {c.Ref(2)};
  sw.outputs = {c.Ref(6)};
  mbs_writer::Tensor b = c.Ref(6);
  sw.sw_buffers = {b};
  mbs_writer::Operation op;
  op.type = 99;
  op.name = "MyLayer";
  op.layer_name = "l";
  op.params_text = "{}";
  op.inputs = {0};
  op.outputs = {0};
  sw.ops = {op};
  m.buffers.push_back({7, 64});
  m.segments.push_back(sw);
  vorn::QelDnnImp *net = Load(m);
  ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
  auto *in = Mem(kBytes), *out = Mem(kBytes);
  Fill(in, 0, Ramp(kBytes, 9));
  // layer_handler is not set, which is what makes the host layer fail.
  vorn::QelDnn::DnnExecuteParams p;
  p.inputs = {in};
  p.outputs = {out};
  QelNotify *n = net->GetNotify();
  // The missing handler does not make Execute refuse the job; the failure arrives through the
  // notify object.
  ASSERT_TRUE(net->Execute(p, n));
  EXPECT_EQ(n->WaitForCompletion(5000), Status::ERROR);
  EXPECT_EQ(n->GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(n->GetLastError()->GetName(), "Host layer handler not defined!");
  // Both hardware segments ran, each adding 1, so the output is complete although the execution as
  // a whole reports an error.
  EXPECT_EQ(Read(out, 0, kBytes), Plus(Ramp(kBytes, 9), 2));

  sw.sw_buffers[0].offset = 60;  // 60 + 16 past the 64-byte software buffer
  // The segment was copied into the model, so the changed copy has to be stored again. The load
  // now fails before anything runs, and the message names the segment by its id, 9, not by its
  // position.
  m.segments.back() = sw;
  EXPECT_EQ(Load(m), nullptr);
  EXPECT_EQ(S().GetLastError()->GetName(),
            std::string(kFromBuffer) + "Incorrect sw buffer, id: 6 Segment: 9");
}

// Loads the same model with a blob aimed at four different buffers; only the software buffer may
// accept it.
TEST_F(LoadTest, GeneralBlobsGoOnlyIntoSoftwareBuffers) {
  struct Case {
    uint32_t index;
    QelRet code;
    std::string message;
  };
  // Buffers: 1 input, 2 output, 3-4 cmds, 5 int, 6 software.
  for (const Case &tc : {Case{6, QelRet::SUCCESS, ""},
                         Case{1, QelRet::MEMORY_ERROR, "Cannot map the buffer to user space"},
                         Case{3, QelRet::INVALID_ARGUMENT, "General blob buffer isn't SW buffer"},
                         Case{7, QelRet::INVALID_BUFFER, "Invalid buffer id"}}) {
    SCOPED_TRACE(tc.index);
    Chain c;
    mbs_writer::Model m = c.Model();
    m.buffers.push_back({7, 64});
    mbs_writer::Segment sw;
    sw.id = 9;
    sw.type = mbs_writer::kSegmentSw;
    sw.inputs = {c.Ref(2)};
    sw.outputs = {c.Ref(6)};
    sw.sw_buffers = {c.Ref(6)};
    mbs_writer::Operation op;
    op.type = mbs_writer::kOpGather;
    op.name = "Gather";
    op.layer_name = "g";
    op.params_text = "{}";
    op.inputs = {0};
    op.outputs = {0};
    sw.ops = {op};
    m.segments.push_back(sw);
    // Index 1 is an input without memory at load time, so mapping fails before its kind matters.
    // Index 3 has memory and is refused for its kind, and 7 is one past the last of the six
    // records.
    m.blobs = {{tc.index, std::vector<uint8_t>(12, 0xB1)}};
    vorn::QelDnnImp *net = Load(m);
    if (tc.code == QelRet::SUCCESS) {
      ASSERT_NE(net, nullptr) << S().GetLastError()->GetName();
      // A software buffer keeps its host mapping after loading, unlike command streams and
      // coefficients, so the blob can be read directly.
      const auto *host = static_cast<const uint8_t *>(GetHostMemPtr(net->GetTable()[6]));
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(host, host + 12), std::vector<uint8_t>(12, 0xB1));
      continue;
    }
    EXPECT_EQ(net, nullptr);
    EXPECT_EQ(S().GetLastError()->GetCode(), tc.code);
    EXPECT_EQ(S().GetLastError()->GetName(), std::string(kFromBuffer) + tc.message);
  }
}

}  // namespace
}  // namespace dnntest
