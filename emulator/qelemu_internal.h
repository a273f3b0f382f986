// Shared state of the emulated device; not for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qelemu.h"
#include "qelemu_program.h"

namespace qelemu {

// The memory of an allocation: a memfd and the emulator's own mapping of it.
struct Backing {
  int memfd = -1;
  uint8_t *view = nullptr;
  size_t len = 0;  // of the memfd and of the view
  // Exported, or the memfd grew: bytes may be reached from outside or past
  // len, so it is never handed out again.
  std::atomic<bool> reusable{true};
  ~Backing();
};

// Allocations of one context, kept when freed for a later allocation of the
// same length: fresh memfd pages cost an allocation, a zeroing and a fault
// each, and freeing them costs as much again. Memory comes back once nothing
// refers to it (buffer, host mapping); exported memory never does.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // len bytes reading as zeroes, as a fresh memfd would; null on failure.
  std::shared_ptr<Backing> Take(size_t len);
  size_t Kept() const;
  // Frees what is kept; memory coming back later is freed too.
  void Close();

 private:
  void Give(Backing *b);
  mutable std::mutex mu_;  // a leaf: taken under a context's or the state's
  bool open_ = true;
  std::multimap<size_t, std::unique_ptr<Backing>> kept_;
  size_t kept_bytes_ = 0;
};

struct Buf {
  uint32_t id = 0;
  uint64_t size = 0;
  uint32_t heap_id = 0;
  uint32_t attributes = 0;
  BufferOrigin origin = BufferOrigin::Alloc;
  std::string name;
  std::shared_ptr<Backing> backing;  // an allocation's memory
  int memfd = -1;           // the memfd, or the duplicate of an imported dma-buf
  uint8_t *view = nullptr;  // the emulator's own mapping of memfd
  size_t view_len = 0;
  uint64_t file_len = 0;    // size of an allocation's memfd
  uint8_t *mem = nullptr;   // the bytes: view, or the imported pointer
  bool mapped = false;
  uint64_t addr = 0;
  uint32_t access = 0;
  uint32_t status = QEL_BUF_STATUS_FILLED;
  int input_fence = -1;     // duplicate of the sync file given with FILLED
  uint64_t fills = 0;       // times the buffer became FILLED
  // The last command writing it failed or was cancelled: its bytes are not
  // what readers expect. Cleared by a successful writer or any BUF_STATUS.
  bool producer_failed = false;
  ~Buf();
};

struct OnchipMap {
  uint32_t map_id = 0;
  uint32_t buf_id = 0;
  uint64_t addr = 0;
  uint64_t size = 0;
  uint32_t param = 0;
  std::vector<uint32_t> pages;
};

struct Position {
  std::shared_ptr<Buf> buf;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t slot = 0;
};

struct Command;

// What a command must wait for before reading one input, decided when the
// SUBMIT arrives: the last earlier unanswered command that writes the buffer
// (commands run in order, so only its outcome is left to check); nothing
// when it is filled; the sync file given with its FILLED status; for an
// EMPTY buffer with no writer queued, the next FILLED status (a CPU
// producer) and its sync file; and for a buffer whose last writer already
// failed, a fill before the command runs, else the command fails.
struct InputDep {
  enum class Wait { None, Writer, Failed, Fill, Fence };
  std::shared_ptr<Buf> buf;
  Wait wait = Wait::None;
  std::shared_ptr<Command> writer;  // Writer: released once resolved
  uint64_t fills = 0;  // Fill, Failed: the buffer's count at submit time
  int fence = -1;      // Fence: our own duplicate
};

// A command buffer's program as decoded: ok false for a buffer without the
// magic (error empty) or a malformed one (error says why).
struct DecodedProgram {
  bool ok = false;
  std::vector<Instruction> ins;
  std::string error;
};
DecodedProgram Decode(const Buf &cmd_buf);

struct Command {
  uint32_t id = 0;
  std::shared_ptr<Buf> cmd_buf;
  std::vector<Position> pos;
  size_t inputs = 0;  // positions [0, inputs) are read
  std::vector<InputDep> deps;  // touched only by the engine after submit
  bool answered = false;
  bool started = false;
  bool failed = false;  // answered with a non-zero status or cancelled
  // Injected behaviour.
  bool hang = false;
  uint32_t delay_us = 0;
  bool rewrite_id = false;
  uint32_t new_id = 0;
  bool force_status = false;
  int32_t status = 0;
  // Decoded by the SUBMIT that answers it at once, which runs it right away;
  // a queued command is decoded when it runs (its program may still change).
  bool decoded = false;
  DecodedProgram program;
  ~Command();
};

// Write side of a fence pipe. keep_fd is our own duplicate of the read end,
// held until the fence is signalled: the holder may close its end at any
// time (legal with sync files), and a write into a pipe without readers
// would raise SIGPIPE.
struct FenceWriter {
  int write_fd = -1;
  int keep_fd = -1;
};

struct OutFence {
  std::vector<uint32_t> ids;
  FenceWriter writer;
};

struct MergeFence {
  std::vector<int> inputs;  // duplicates, closed as each signals
  FenceWriter writer;
  bool failed = false;
};

// Address range a device mapping occupies.
struct Range {
  uint64_t end = 0;
  uint32_t buf_id = 0;
  uint32_t map_id = 0;  // 0 for a plain mapping
};

struct Context {
  int core = -1;
  int lib_fd = -1;  // the library's end
  int emu_fd = -1;  // ours: responses are sent here
  int wake_fd = -1;        // eventfd: the engine re-checks its inputs
  int merge_wake_fd = -1;  // eventfd: the fence watcher re-reads its list
  DeviceConfig cfg;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // the engine: queued commands, cancels, closing
  // WaitIdle: a command was answered or dropped. Apart from cv so that each
  // answer wakes no engine that has nothing to do.
  mutable std::condition_variable answered_cv;
  std::map<uint32_t, std::shared_ptr<Buf>> bufs;
  uint32_t next_buf_id = 1;
  std::map<uint64_t, Range> ranges;
  std::map<uint32_t, OnchipMap> onchip;
  uint32_t next_map_id = 1;
  std::deque<std::shared_ptr<Command>> run_queue;
  std::vector<std::shared_ptr<Command>> unanswered;
  std::vector<OutFence> out_fences;
  std::vector<std::shared_ptr<MergeFence>> merges;
  bool closing = false;
  bool engine_in_inputs = false;  // the engine polls wake_fd for its inputs
  // A command is being run, by the engine or by the writer that answers it at
  // once; commands run one at a time, in order.
  bool running = false;

  std::mutex send_mu;
  std::thread engine;
  std::thread watcher;

  // Engine and every waiter (cancel, close): the eventfd and the conditions.
  void Wake();
  // Under mu: only an engine waiting for inputs cares about buffer status;
  // writing the eventfd otherwise is a system call per request for nothing.
  void WakeInputs();
};

enum class FaultAction { Fail, Short, PollEvents };

struct Fault {
  Kind kind = Kind::Open;
  int n = 1;
  FaultAction action = FaultAction::Fail;
  int err = 0;
  size_t bytes = 0;
  short revents = 0;
};

enum class CmdFaultKind { Hang, Delay, Id, Status };

struct CmdFault {
  int n = 1;
  CmdFaultKind kind = CmdFaultKind::Hang;
  uint64_t value = 0;
};

struct HostMap {
  size_t len = 0;
  int fd = -1;
  uint32_t buf_id = 0;
  std::shared_ptr<Backing> backing;  // kept from reuse until unmapped
};

// A descriptor handed out, and the file it referred to then.
struct HandedFd {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string what;
};

// Builds an event's text from its other fields, when the log is read: most
// requests pass, and their texts would cost more than the requests.
using TextFn = std::string (*)(const Event &);

// An event as logged; text, when set, still has to fill in e.text.
struct Logged {
  Event e;
  TextFn text = nullptr;
};

struct QelEmu::State {
  mutable std::mutex mu;  // everything below except the log
  std::map<int, DeviceConfig> devices;
  std::map<int, std::shared_ptr<Context>> contexts;
  std::vector<int> order;
  std::atomic<long> page_size{4096};
  std::vector<Fault> faults;
  std::vector<CmdFault> cmd_faults;
  std::atomic<uint32_t> response_delay_us{0};
  std::atomic<bool> logging{true};
  std::map<uintptr_t, HostMap> host_maps;
  std::map<int, HandedFd> handed;  // by descriptor number

  mutable std::mutex log_mu;
  std::vector<Logged> events;
  std::vector<std::string> violations;

  QelSyscalls table{};
};

extern std::atomic<QelEmu::State *> g_state;

// ---- helpers shared by the files of the emulator
std::shared_ptr<Context> FindContext(QelEmu::State *s, int fd);
void Log(QelEmu::State *s, Event e, TextFn text = nullptr);
// Records a failed strict check on the event; returns err.
int Violation(QelEmu::State *s, Event *e, int err, const std::string &why);
// Counts a request of the kind against the armed faults; true with *out set
// when one fires.
bool TakeFault(QelEmu::State *s, Kind kind, Fault *out);
std::string Hex(uint64_t v);
uint64_t RoundUp(uint64_t v, uint64_t to);
long RealPageSize();

// Descriptors handed out (qelemu_live.cpp): recorded when given, dropped
// when closed through the seam. Either may run under a context's mutex.
void HandOut(QelEmu::State *s, int fd, const std::string &what);
void TakeBack(QelEmu::State *s, int fd);

// Fences (qelemu_fence.cpp).
bool MakeFencePipe(int *read_fd, FenceWriter *writer);
// Signalled (ok) or failed; closes the write side. Does nothing the second time.
void SignalFence(FenceWriter *writer, bool ok);
void CheckOutFences(Context *c);               // under c->mu
void FailOutFences(Context *c, uint32_t buf_id);  // under c->mu
void WatcherMain(std::shared_ptr<Context> c);

// Engine (qelemu_engine.cpp).
void EngineMain(QelEmu::State *s, std::shared_ptr<Context> c);
// Runs a command the SUBMIT handler found ready to answer at once (it set
// running), on the writer's thread like an interrupt raised without a CPU
// thread in between; then hands the queue back to the engine.
void RunAtOnce(QelEmu::State *s, Context *c, const std::shared_ptr<Command> &cmd);
bool SendResponseMsg(Context *c, uint32_t id, int32_t status, uint64_t value);

// Requests (qelemu_requests.cpp); under c->mu, return 0 or an errno.
int HandleIoctl(QelEmu::State *s, Context *c, unsigned long request, void *arg, Event *e,
                TextFn *text);
// A SUBMIT that can be answered at once comes back in *now instead of being
// queued for the engine. A message that passes may leave its text to *text.
int HandleWrite(QelEmu::State *s, Context *c, const uint8_t *buf, size_t count, Event *e,
                std::shared_ptr<Command> *now, TextFn *text);

// Context lifetime (qelemu_context.cpp).
std::shared_ptr<Context> OpenContext(QelEmu::State *s, int core, const DeviceConfig &cfg);
void CloseContext(QelEmu::State *s, std::shared_ptr<Context> c);

}  // namespace qelemu
