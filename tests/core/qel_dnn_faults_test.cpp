// Fault sweep: one load-and-execute scenario, with the emulated device
// failing its k-th request of one kind, for k = 1, 2, ... until the scenario
// no longer reaches it. Every run must end with the failure reported (or a
// correct result where the failure is harmless), leak no descriptor, thread,
// device buffer or address range, and not hang.
#include "qel_dnn_test_support.h"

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

class FaultSweep : public ::testing::TestWithParam<qelemu::Kind> {
 protected:
  static mbs_writer::Model Scenario() {
    Chain c;
    c.segments = 3;
    c.brns = {69315};
    mbs_writer::Model m = c.Model();
    m.buffers.insert(m.buffers.end(), {{6, 8192}, {5, 32}});
    m.coefficients.assign(32, 3);
    m.segments[1].pages = {2, 4};
    return m;
  }

  // kind is the request kind that fails; Kind::Response makes the k-th
  // command answer with an error status instead.
  static Outcome Run(qelemu::QelEmu &emu, qelemu::Kind kind, int k) {
    Outcome o;
    const std::vector<uint8_t> model = mbs_writer::Write(Scenario()).bytes;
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
      std::unique_ptr<vorn::QelDnn> net(
          s->CreateDnnNetwork(model.data(), static_cast<uint32_t>(model.size()), nullptr));
      std::unique_ptr<vorn::QelMemory> in(s->AllocateMemory(64, "in", kFlags));
      std::unique_ptr<vorn::QelMemory> out(s->AllocateMemory(64, "out", kFlags));
      if (!net) {
        report(s->GetLastError(), "load");
      } else if (!in || !out) {
        report(s->GetLastError(), "memory");
      } else {
        Execute(*net, in.get(), out.get(), &o, report);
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
  static void Execute(vorn::QelDnn &net, vorn::QelMemory *in, vorn::QelMemory *out, Outcome *o,
               Report report) {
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

TEST_P(FaultSweep, EveryFailureIsReportedAndLeavesNothingBehind) {
  signal(SIGPIPE, SIG_IGN);
  qelemu::QelEmu emu;
  // Each run opens and closes its own session: afterwards the device holds
  // nothing and every thread a run started has ended.
  const std::vector<int> threads = ThreadIds();
  auto expect_nothing_left = [&](const Outcome &o) {
    EXPECT_EQ(emu.Live(), qelemu::LiveObjects()) << o.where;
    EXPECT_EQ(ThreadsLeftSince(threads), std::vector<int>()) << o.where;
  };
  {
    // A clean run first: the scenario works.
    const Outcome clean = Run(emu, GetParam(), 1000);
    ASSERT_TRUE(clean.done) << clean.where;
    expect_nothing_left(clean);
  }
  int k = 1;
  for (; k <= 80; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " of " + qelemu::KindName(GetParam()));
    const Outcome o = Run(emu, GetParam(), k);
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
