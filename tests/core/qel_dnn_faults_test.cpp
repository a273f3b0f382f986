// Fault sweep: one load-and-execute scenario, with the emulated device
// failing its k-th request of one kind, for k = 1, 2, ... until the scenario
// no longer reaches it. Every run must end with the failure reported (or a
// correct result where the failure is harmless), leak no descriptor, thread,
// device buffer or address range, and not hang. Once over hardware segments
// only, once with a software segment between them (a custom layer, then a
// host layer).
#include "custom_stub_client.h"
#include "qel_dnn_software_support.h"

namespace dnntest {
namespace {

using vorn::QelDnn;
using vorn::QelRet;

constexpr int32_t kWaitMs = 1000;
constexpr uint32_t kOffset = 8;  // unaligned: both shadows are in use

struct Outcome {
  bool reached = false;   // the fault fired
  bool reported = false;  // some record says what went wrong
  bool done = false;      // the execution finished with DONE
  std::string where;
};

// What one sweep loads and runs; every scenario adds 3 to each byte.
struct Scenario {
  mbs_writer::Model model;
  const char *config = nullptr;  // custom-layer configuration
  vorn::QelDnnLayerHandler *handler = nullptr;
};

class FaultSweep : public ::testing::TestWithParam<qelemu::Kind> {
 protected:
  // Besides the segments: erratum 69315 (shadows), a TMP and a COEF buffer,
  // coefficients and on-chip pages on the second hardware segment.
  static void AddTheRest(mbs_writer::Model *m, size_t paged_segment) {
    m->brns = {69315};
    m->buffers.insert(m->buffers.end(), {{6, 8192}, {5, 32}});
    m->coefficients.assign(32, 3);
    m->segments[paged_segment].pages = {2, 4};
  }

  static Scenario Hardware() {
    Chain c;
    c.segments = 3;
    Scenario s;
    s.model = c.Model();
    AddTheRest(&s.model, 1);
    return s;
  }

  // Hardware +1, a software segment (the stand-in custom layer adds 1 into
  // a software buffer, a host layer copies it on), hardware +1.
  static Scenario Software(const CustomConfig &config, vorn::QelDnnLayerHandler *handler) {
    MixedNet m;
    m.version = 15;
    m.soft_sizes = {kBytes};
    m.sw[1] = {{m.StageRef(1, 0)},
               {m.StageRef(2, 1)},
               {SwRef(m.Soft(0), 2, {1, kBytes, 1, 1})},
               {Named("ADDER", "a1", R"({"add": 1})", {0}, {2}),
                Named("Copy", "c1", "{}", {2}, {1})}};
    Scenario s;
    s.model = m.Model();
    AddTheRest(&s.model, 2);
    s.config = config.path();
    s.handler = handler;
    return s;
  }

  // Runs the scenario with the k-th request of the parameter's kind failing,
  // for k = 1, 2, ... until the scenario no longer reaches it. after_each
  // checks what a run may leave behind beyond the device and threads.
  static void Sweep(const Scenario &scenario,
                    const std::function<void(const Outcome &)> &after_each = {});

  // kind is the request kind that fails; Kind::Response makes the k-th
  // command answer with an error status instead.
  static Outcome Run(qelemu::QelEmu &emu, qelemu::Kind kind, int k, const Scenario &scenario) {
    Outcome o;
    const std::vector<uint8_t> model = mbs_writer::Write(scenario.model).bytes;
    emu.ClearEvents();
    if (kind == qelemu::Kind::Response)
      emu.StatusNth(k, -EIO);
    else
      emu.FailNth(kind, k, EIO);
    std::unique_ptr<vorn::QelSessionImp> s(
        static_cast<vorn::QelSessionImp *>(CreateQelSession(0)));
    auto report = [&](const vorn::QelError *e, const char *where) {
      o.reported = e->GetCode() != QelRet::SUCCESS && !e->GetName().empty();
      o.where = std::string(where) + ": " + e->GetName();
    };
    if (s->GetLastError()->GetCode() != QelRet::SUCCESS) {
      report(s->GetLastError(), "session");
    } else {
      Qel *qel = s->GetDevice();
      std::unique_ptr<vorn::QelDnn> net(s->CreateDnnNetwork(
          model.data(), static_cast<uint32_t>(model.size()), scenario.config));
      std::unique_ptr<vorn::QelMemory> in(s->AllocateMemory(64, "in", kFlags));
      std::unique_ptr<vorn::QelMemory> out(s->AllocateMemory(64, "out", kFlags));
      if (!net) {
        report(s->GetLastError(), "load");
      } else if (!in || !out) {
        report(s->GetLastError(), "memory");
      } else {
        Execute(*net, in.get(), out.get(), scenario.handler, &o, report);
      }
      net.reset();
      in.reset();
      out.reset();
      // Everything the device handed out came back, unless the fault was in
      // the requests that give things back.
      if (kind != qelemu::Kind::Free && kind != qelemu::Kind::Unmap) {
        EXPECT_EQ(emu.Buffers(qel->fd).size(), 0u) << o.where;
        EXPECT_EQ(UsedPages(qel), 0u) << o.where;
      }
    }
    s.reset();
    if (kind == qelemu::Kind::Response)
      o.reached = emu.Events(qelemu::Kind::Submit).size() >= static_cast<size_t>(k);
    else
      for (const auto &e : emu.Events(kind)) o.reached = o.reached || e.err == EIO;
    emu.ClearFaults();
    return o;
  }

  template <class Report>
  static void Execute(vorn::QelDnn &net, vorn::QelMemory *in, vorn::QelMemory *out,
                      vorn::QelDnnLayerHandler *handler, Outcome *o, Report report) {
    auto *p = static_cast<uint8_t *>(in->LockWrite());
    if (!p) {
      o->reported = true;
      o->where = "lock";
      return;
    }
    for (uint32_t i = 0; i < 64; ++i) p[i] = static_cast<uint8_t>(i);
    in->Unlock();
    QelNotify *n = net.GetNotify();
    qelemu::Fence fence;
    fence.Signal();
    QelDnn::DnnExecuteParams params;
    params.inputs = {in};
    params.outputs = {out};
    params.input_offsets = {kOffset};
    params.output_offsets = {kOffset};
    params.input_syncs = {fence.fd()};
    params.create_output_sync = true;
    params.layer_handler = handler;
    if (!net.Execute(params, n)) {
      report(net.GetLastError(), "execute");
      return;
    }
    const Status status = n->WaitForCompletion(kWaitMs);
    if (n->GetOutputSync() >= 0) close(n->GetOutputSync());
    if (status != Status::DONE) {
      report(n->GetLastError(), "run");
      return;
    }
    o->done = true;
    const auto *r = static_cast<const uint8_t *>(out->LockRead());
    ASSERT_NE(r, nullptr);
    for (uint32_t i = 0; i < kBytes; ++i)
      EXPECT_EQ(r[kOffset + i], static_cast<uint8_t>(kOffset + i + 3)) << i;
    out->Unlock();
  }
};

TEST_P(FaultSweep, EveryFailureIsReportedAndLeavesNothingBehind) { Sweep(Hardware()); }

TEST_P(FaultSweep, SoftwareSegmentFailuresAreReportedAndLeaveNothingBehind) {
  vorn::Stub stub(QEL_CUSTOM_STUB_PATH);
  ASSERT_TRUE(stub.ok());
  const CustomConfig config{{{"ADDER", QEL_CUSTOM_STUB_PATH}}};
  Layers layers;
  layers.On("c1", CopyPlus(0));
  Sweep(Software(config, &layers), [&](const Outcome &o) {
    EXPECT_EQ(stub.live(), 0) << "custom layer objects left: " << o.where;
  });
}

void FaultSweep::Sweep(const Scenario &scenario,
                       const std::function<void(const Outcome &)> &after_each) {
  signal(SIGPIPE, SIG_IGN);
  qelemu::QelEmu emu;
  // Each run opens and closes its own session: afterwards the device holds
  // nothing and every thread a run started has ended.
  const std::vector<int> threads = ThreadIds();
  auto expect_nothing_left = [&](const Outcome &o) {
    EXPECT_EQ(emu.Live(), qelemu::LiveObjects()) << o.where;
    EXPECT_EQ(ThreadsLeftSince(threads), std::vector<int>()) << o.where;
    if (after_each) after_each(o);
  };
  {
    // A clean run first: the scenario works.
    const Outcome clean = Run(emu, GetParam(), 1000, scenario);
    ASSERT_TRUE(clean.done) << clean.where;
    expect_nothing_left(clean);
  }
  int k = 1;
  for (; k <= 80; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " of " + qelemu::KindName(GetParam()));
    const Outcome o = Run(emu, GetParam(), k, scenario);
    if (!o.reached) break;
    EXPECT_TRUE(o.reported || o.done) << o.where;
    expect_nothing_left(o);
  }
  RecordProperty("requests_failed", k - 1);
  EXPECT_GT(k, 1) << "the scenario never reached the fault";
  EXPECT_LE(k, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FaultSweep,
    ::testing::Values(qelemu::Kind::Open, qelemu::Kind::GetProps, qelemu::Kind::GetHeaps,
                      qelemu::Kind::Pipe, qelemu::Kind::Alloc, qelemu::Kind::Mmap,
                      qelemu::Kind::Map, qelemu::Kind::MapOnchip, qelemu::Kind::BufStatus,
                      qelemu::Kind::Sync, qelemu::Kind::Comment, qelemu::Kind::Submit,
                      qelemu::Kind::Read, qelemu::Kind::PollDevice, qelemu::Kind::Unmap,
                      qelemu::Kind::Free, qelemu::Kind::Response),
    [](const ::testing::TestParamInfo<qelemu::Kind> &info) {
      return std::string(qelemu::KindName(info.param));
    });

}  // namespace
}  // namespace dnntest
