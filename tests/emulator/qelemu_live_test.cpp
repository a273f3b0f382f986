// What the emulated device counts as live: each object from the request that
// makes it to the one that releases it, a closed context releasing what it
// held, and handed-out descriptors until they are closed, in or outside the
// seam.
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <functional>
#include <memory>

#include "emu_test_support.h"

namespace {

using emutest::Dev;
using emutest::Sys;
using qelemu::LiveObjects;
using qelemu::Program;
using qelemu::QelEmu;

// Counts above those at the start of a case.
struct More {
  // The cases below fill these by position, so the order is fixed: {0, 1, 1, 0, 0, 0, 0, 0} means
  // one more buffer and one more device mapping. A new field has to be added here, in Add and in
  // each initialiser.
  size_t contexts, buffers, device_maps, cpu_maps, commands, fences, input_fences, descriptors;
};

// Works on a copy of the starting counts, so the caller's snapshot stays usable for the next step.
// Only the numbers change; descriptor_names keeps what it held at the start.
LiveObjects Add(LiveObjects l, const More &m) {
  l.contexts += m.contexts;
  l.buffers += m.buffers;
  l.device_maps += m.device_maps;
  l.cpu_maps += m.cpu_maps;
  l.commands += m.commands;
  l.fences += m.fences;
  l.input_fences += m.input_fences;
  l.descriptors += m.descriptors;
  return l;
}

// What a case made, between its steps.
struct Held {
  uint32_t id = 0;
  int fd = -1;
  // The second descriptor, for cases that hold two at once.
  int fd2 = -1;
  void *map = nullptr;
  // Made for every case, needed or not. It is created after the starting snapshot and yet appears
  // in no expected count until a step hands its descriptor to the device.
  std::unique_ptr<qelemu::Fence> fence = std::make_unique<qelemu::Fence>();
  // Owns a second open device; resetting it closes that context.
  std::unique_ptr<Dev> other;
};

// want is measured from the start of the case, not from the previous step. Allocating and then
// mapping therefore expects one buffer first, then one buffer plus one device mapping.
struct Step {
  const char *what;
  std::function<void(Held &)> act;
  More want;
};

// The steps run in order on one Held, each relying on what the earlier ones stored there. Because
// a case ends where it began, the next one finds the shared device and buf unchanged.
struct Case {
  const char *name;
  std::vector<Step> steps;  // the last one ends where the case started
};

class EmuLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both buffers are made before any snapshot, so they belong to the baseline and never show up
    // in a case's numbers.
    buf = d.Buffer(4096);
    hang = d.Stream(Program().Hang().Bytes(), emu);
  }
  void TearDown() override {
    auto v = emu.Violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }

  // Makes a buffer without a device mapping, unlike Dev::Buffer, so that the two can be counted
  // one at a time.
  uint32_t Alloc(Dev &dev) {
    uint32_t id = 0;
    EXPECT_EQ(0, dev.Alloc(4096, &id));
    return id;
  }
  int Export(uint32_t id) {
    qel_export_req r{};
    r.buf_id = id;
    // Has to equal the buffer's real size, or the export is refused; so this helper only suits
    // buffers of 4096 bytes.
    r.size = 4096;
    r.cache_attr = 1;
    EXPECT_EQ(0, d.Ioctl(QEL_IOCTL_EXPORT, &r));
    // The caller owns the descriptor and has to close it.
    return r.fd;
  }
  int Sync(Dev &dev, uint32_t op, std::vector<uint32_t> entries) {
    // Stays -1 when the request hands out no descriptor.
    int fd = -1;
    EXPECT_EQ(0, dev.Sync(op, entries, &fd));
    return fd;
  }
  void Submit(Dev &dev, uint32_t stream, uint32_t id) {
    // One buffer serves both entries, as bytes 0 to 63 and 64 to 127, so they do not overlap. The
    // command id is fixed, which suits the single command each case has in flight.
    EXPECT_EQ(0, emutest::Submit(dev.fd, emutest::MakeSubmit(0x10001, stream,
                                                             {{id, 0, 64, 1}, {id, 64, 64, 2}}, 1)));
  }
  void CancelAll(Dev &dev) {
    // The default mask makes 0x10000 cover command 0x10001. The response is read as well, so that
    // none is left queued for a later case.
    EXPECT_EQ(0, dev.Cancel(0x10000));
    qel_response_msg r;
    EXPECT_TRUE(emutest::ReadResponse(dev.fd, &r));
  }

  // Declared before d so that it outlives the device, which closes itself on destruction.
  QelEmu emu;
  Dev d;
  uint32_t buf = 0;   // allocated and device-mapped
  uint32_t hang = 0;  // a command stream that never ends
};

TEST_F(EmuLive, EachObjectCountsUntilReleased) {
  // Taken through the seam, because the emulator decides which page size the mmap offsets are
  // counted in.
  const long page = Sys()->page_size();
  // contexts, buffers, device maps, cpu maps, commands, fences, input fences, descriptors
  const More none{0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"allocated buffer",
       {{"alloc", [&](Held &h) { h.id = Alloc(d); }, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, none}}},
      {"imported dma-buf",
       {{"import",
         [&](Held &h) {
           h.fd = ::memfd_create("dma-buf", MFD_CLOEXEC);
           // The file must be at least as large as the import, or it is refused. A failed ASSERT
           // leaves only this lambda; the loop still compares the counts afterwards.
           ASSERT_EQ(0, ::ftruncate(h.fd, 4096));
           qel_import_req r{};
           r.size = 4096;
           r.addr_or_fd = static_cast<uint64_t>(h.fd);
           r.heap_id = 2;
           EXPECT_EQ(0, d.Ioctl(QEL_IOCTL_IMPORT, &r));
           h.id = r.buf_id;
           ::close(h.fd);  // the device keeps its own duplicate
         },
         {0, 1, 0, 0, 0, 0, 0, 0}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, none}}},
      {"device mapping",
       {{"alloc", [&](Held &h) { h.id = Alloc(d); }, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"map", [&](Held &h) { EXPECT_EQ(0, d.Map(h.id, 0x70000000)); }, {0, 1, 1, 0, 0, 0, 0, 0}},
        {"unmap", [&](Held &h) { EXPECT_EQ(0, d.Unmap(h.id)); }, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, none}}},
      {"buffer freed while device-mapped",
       {{"alloc and map",
         [&](Held &h) {
           // The free step then takes both the buffer and its mapping away, without an unmap.
           h.id = Alloc(d);
           EXPECT_EQ(0, d.Map(h.id, 0x70000000));
         },
         {0, 1, 1, 0, 0, 0, 0, 0}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, none}}},
      {"on-chip mapping",
       {{"alloc", [&](Held &h) { h.id = Alloc(d); }, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"map on-chip",
         [&](Held &h) {
           qel_map_onchip_req r{};
           r.vaddr = 0x70000000;
           r.buf_id = h.id;
           // Pages 0 and 1; the first is already zero from the initialiser. Two pages still make
           // one mapping, counted among the device mappings, and freeing the buffer ends it.
           r.page_count = 2;
           r.pages[1] = 1;
           EXPECT_EQ(0, d.Ioctl(QEL_IOCTL_MAP_ONCHIP, &r));
         },
         {0, 1, 1, 0, 0, 0, 0, 0}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, none}}},
      {"CPU mapping",
       {{"mmap",
         [&](Held &h) {
           h.map = Sys()->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, d.fd, page * buf);
           EXPECT_NE(MAP_FAILED, h.map);
         },
         {0, 0, 0, 1, 0, 0, 0, 0}},
        {"munmap", [&](Held &h) { EXPECT_EQ(0, Sys()->munmap(h.map, 4096)); }, none}}},
      {"command",
       {{"submit", [&](Held &) { Submit(d, hang, buf); }, {0, 0, 0, 0, 1, 0, 0, 0}},
        {"cancel", [&](Held &) { CancelAll(d); }, none}}},
      {"output fence signalled by a fill",
       {{"empty", [&](Held &) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_EMPTY)); }, none},
        {"create", [&](Held &h) { h.fd = Sync(d, QEL_SYNC_CREATE_OUTPUT, {buf}); },
         {0, 0, 0, 0, 0, 1, 0, 1}},
        {"fill", [&](Held &) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_FILLED)); },
         {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close", [&](Held &h) { EXPECT_EQ(0, Sys()->close(h.fd)); }, none}}},
      {"output fence released, closed outside the seam",
       {{"empty and create",
         [&](Held &h) {
           // Emptying the buffer creates nothing that is counted. The output fence adds two
           // things: the fence itself and the descriptor handed to the caller, which end
           // separately.
           EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_EMPTY));
           h.fd = Sync(d, QEL_SYNC_CREATE_OUTPUT, {buf});
         },
         {0, 0, 0, 0, 0, 1, 0, 1}},
        {"release", [&](Held &) { EXPECT_EQ(0, d.Sync(QEL_SYNC_RELEASE, {buf})); },
         {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close", [&](Held &h) { ::close(h.fd); }, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"fill", [&](Held &) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_FILLED)); }, none}}},
      {"output fence of a freed buffer",
       {{"alloc, empty and create",
         [&](Held &h) {
           // Freeing the buffer ends its fence, but the descriptor belongs to the holder and stays
           // counted until closed.
           h.id = Alloc(d);
           EXPECT_EQ(0, d.Status(h.id, QEL_BUF_STATUS_EMPTY));
           h.fd = Sync(d, QEL_SYNC_CREATE_OUTPUT, {h.id});
         },
         {0, 1, 0, 0, 0, 1, 0, 1}},
        {"free", [&](Held &h) { EXPECT_EQ(0, d.Free(h.id)); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close", [&](Held &h) { EXPECT_EQ(0, Sys()->close(h.fd)); }, none}}},
      {"merged fence",
       {{"merge",
         [&](Held &h) {
           // The merged fence is new, so it counts as a fence with a descriptor. The input passed
           // here is not counted as an input fence; only a sync file given with a FILLED status
           // is.
           h.fd = Sync(d, QEL_SYNC_MERGE_INPUTS, {static_cast<uint32_t>(h.fence->fd())});
         },
         {0, 0, 0, 0, 0, 1, 0, 1}},
        {"input signals",
         [&](Held &h) {
           h.fence->Signal();
           // The watcher signals the merged fence and forgets it in one step.
           struct pollfd p = {h.fd, POLLIN, 0};
           // The signal travels through another thread, so the counts may be compared only once
           // the merged descriptor is readable. The timeout keeps a lost signal from hanging the
           // test.
           EXPECT_EQ(1, ::poll(&p, 1, 5000));
         },
         {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close", [&](Held &h) { EXPECT_EQ(0, Sys()->close(h.fd)); }, none}}},
      {"input fence until the status changes",
       {{"filled with a sync file",
         [&](Held &h) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_FILLED, h.fence->fd())); },
         {0, 0, 0, 0, 0, 0, 1, 0}},
        {"filled without", [&](Held &) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_FILLED)); },
         none}}},
      {"input fence until released",
       {{"filled with a sync file",
         [&](Held &h) { EXPECT_EQ(0, d.Status(buf, QEL_BUF_STATUS_FILLED, h.fence->fd())); },
         {0, 0, 0, 0, 0, 0, 1, 0}},
        {"release", [&](Held &) { EXPECT_EQ(0, d.Sync(QEL_SYNC_RELEASE, {buf})); }, none}}},
      {"export",
       {{"export", [&](Held &h) { h.fd = Export(buf); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close", [&](Held &h) { EXPECT_EQ(0, Sys()->close(h.fd)); }, none}}},
      {"export closed outside the seam, number reused for another file",
       {{"export", [&](Held &h) { h.fd = Export(buf); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"reuse",
         [&](Held &h) {
           const int e = ::eventfd(0, EFD_CLOEXEC);
           // dup2 closes the export that held this number and puts the eventfd there. The number
           // is open again but names another file, so the export must no longer count.
           ASSERT_EQ(h.fd, ::dup2(e, h.fd));
           ::close(e);
         },
         none},
        {"close", [&](Held &h) { ::close(h.fd); }, none}}},
      {"export closed through the seam, number reused for the same file",
       {{"export twice",
         [&](Held &h) {
           // Two exports of one buffer refer to the same memory, so here the file behind a number
           // cannot show whether that number is still the descriptor handed out.
           h.fd = Export(buf);
           h.fd2 = Export(buf);
         },
         {0, 0, 0, 0, 0, 0, 0, 2}},
        {"close the first, duplicate the second onto its number",
         [&](Held &h) {
           EXPECT_EQ(0, Sys()->close(h.fd));
           // The first number is open once more and even leads to the same buffer. It was closed
           // through the seam, though, so it stays forgotten and only the second export counts.
           ASSERT_EQ(h.fd, ::dup2(h.fd2, h.fd));
         },
         {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close both outside the seam",
         [&](Held &h) {
           ::close(h.fd);
           ::close(h.fd2);
         },
         none}}},
      {"pipe made through the seam",
       {{"pipe",
         [&](Held &h) {
           int fds[2];
           // Pipes made through the seam are tracked as well, each end on its own.
           ASSERT_EQ(0, Sys()->pipe(fds));
           h.fd = fds[0];
           h.fd2 = fds[1];
         },
         {0, 0, 0, 0, 0, 0, 0, 2}},
        {"close the read end", [&](Held &h) { EXPECT_EQ(0, Sys()->close(h.fd)); },
         {0, 0, 0, 0, 0, 0, 0, 1}},
        {"close the write end outside the seam", [&](Held &h) { ::close(h.fd2); }, none}}},
      {"context",
       {{"open", [&](Held &h) { h.other = std::make_unique<Dev>(); }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"close", [&](Held &h) { h.other.reset(); }, none}}},
      {"context closed with everything in it",
       {{"open and use",
         [&](Held &h) {
           h.other = std::make_unique<Dev>();
           Dev &o = *h.other;
           // Together with the stream stored on the next line, this gives the two buffers and two
           // device mappings expected below.
           const uint32_t id = o.Buffer(4096);
           // The stream never ends, so the command is certain to be still running when the context
           // is closed.
           Submit(o, o.Stream(Program().Hang().Bytes(), emu), id);
           EXPECT_EQ(0, o.Status(id, QEL_BUF_STATUS_EMPTY));
           h.fd = Sync(o, QEL_SYNC_CREATE_OUTPUT, {id});
           // Buffer ids belong to a context, so the mapping has to go through o.fd.
           h.map = Sys()->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, o.fd, page * id);
           EXPECT_NE(MAP_FAILED, h.map);
         },
         {1, 2, 2, 1, 1, 1, 0, 1}},
        // The sync file and the CPU mapping are the holder's; the fence failed.
        {"close", [&](Held &h) { h.other.reset(); }, {0, 0, 0, 1, 0, 0, 0, 1}},
        {"close the sync file and munmap",
         [&](Held &h) {
           // Closing the context failed the fence instead of leaving it pending, so somebody
           // waiting on the sync file is woken with an error.
           EXPECT_EQ(qelemu::FenceState::Error, qelemu::PollFence(h.fd));
           EXPECT_EQ(0, Sys()->close(h.fd));
           // The mapping outlives the device it came from and can still be removed through the
           // seam.
           EXPECT_EQ(0, Sys()->munmap(h.map, 4096));
         },
         none}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own baseline, taken before Held is constructed.
    const LiveObjects start = emu.Live();
    Held held;
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.what);
      s.act(held);
      // Checked after every step, so a miscount is reported at the step that caused it.
      EXPECT_EQ(emu.Live(), Add(start, s.want));
    }
  }
}

TEST_F(EmuLive, NamesSayWhatEachDescriptorIs) {
  const LiveObjects before = emu.Live();
  EXPECT_EQ(before.descriptors, 0u);
  EXPECT_TRUE(before.descriptor_names.empty());
  const int exported = Export(buf);
  // An output fence is requested for an emptied buffer here, as in the cases above.
  ASSERT_EQ(0, d.Status(buf, QEL_BUF_STATUS_EMPTY));
  const int fence = Sync(d, QEL_SYNC_CREATE_OUTPUT, {buf});
  const std::vector<std::string> want = {
      std::to_string(exported) + " export of buffer " + std::to_string(buf),
      std::to_string(fence) + " output fence"};
  // The expected list puts the export first; this makes sure its number is also the lower one.
  ASSERT_LT(exported, fence);
  EXPECT_EQ(emu.Live().descriptor_names, want);
  Sys()->close(exported);
  Sys()->close(fence);
  EXPECT_TRUE(emu.Live().descriptor_names.empty());
}

// Does without the fixture, which would already hold an open device.
TEST(EmuLiveStart, NothingBeforeTheFirstOpenAndAfterTheLastClose) {
  QelEmu emu;
  EXPECT_EQ(emu.Live(), LiveObjects());
  {
    Dev d;
    EXPECT_EQ(emu.Live().contexts, 1u);
    // Never freed: leaving the scope destroys d, and closing its context has to release the buffer
    // and its mapping.
    d.Buffer(64);
  }
  EXPECT_EQ(emu.Live(), LiveObjects());
}

}  // namespace
