// The emulated Qel device: a stand-in for the kernel driver that installs
// itself on the library's driver seam (qel_syscalls.h). Tests and the sample
// program create one QelEmu; while it lives, every seam call goes to it.
// Create it before the first device is opened and destroy it after the last
// is closed (it closes what is left open).
//
// What it emulates:
// - "/dev/qel%d" of a configured core opens one end of a SOCK_SEQPACKET
//   socket pair, so the library's real poll and read of responses and its
//   shutdown pipe work unchanged. Other paths fail with ENOENT. Descriptors
//   that are not device descriptors (pipes, eventfds, memfds, fences) go to
//   the real system calls.
// - Each open is one device context with its own buffers, mappings, command
//   queue and engine thread. Buffer ids start at 1 per context.
// - Allocated buffers are memfd-backed: mmap of the device descriptor at
//   offset page_size() x id maps them, EXPORT returns a duplicate of the
//   memfd, dma-buf imports keep a duplicate of the descriptor, pointer
//   imports keep the pointer. A freed allocation's memfd is kept, once no
//   mapping refers to it and unless it was exported, for the next allocation
//   of its size, which finds it zeroed like a new one. Mappings of buffers
//   are populated when they are made.
// - Every request is checked like a careful driver would. A failed check is
//   a "violation": the call fails (EINVAL, ENOENT for unknown ids, ENOTTY for
//   unknown request numbers, EBUSY/EEXIST for mapping clashes), the text is
//   kept in Violations(), and the event carries the errno.
// - Sync files are pipe read ends. A signalled fence is readable (POLLIN);
//   a fence signalled with an error polls POLLHUP without POLLIN. A holder
//   may close a sync file at any time, as with real ones: the emulator keeps
//   its own reference to the pipe until it has signalled it.
// - The engine runs the commands of a context in the order written. What a
//   command waits for before it runs is decided per input position when its
//   SUBMIT arrives: if an earlier unanswered command writes that buffer,
//   nothing but that writer's outcome (order alone guarantees the data); the
//   sync file given with the buffer's FILLED status, if any; and for an
//   EMPTY buffer that no queued command writes, the next FILLED status (a
//   CPU producer, e.g. a software segment) and the sync file given with it.
//   An input fence signalled with an error fails the command with -EIO.
//   When a command completes with status 0, the buffers of its other
//   positions become FILLED, which signals the output fences waiting for
//   them. One response per SUBMIT, none per comment. (A segment that reads
//   and writes one buffer, with nothing queued writing it, therefore waits
//   for a CPU fill.)
// - A failed producer fails its readers, as a careful driver would rather
//   than run them on bytes nobody wrote or wait for a write that will never
//   come: when a command is answered with a non-zero status or cancelled,
//   the buffers it writes are marked "producer failed" (their output fences
//   get an error). A reader whose input's last queued writer failed, or
//   whose input was so marked when its SUBMIT arrived and has not been
//   filled (BUF_STATUS FILLED) before it runs, is answered with -EIO
//   without running, and fails its own outputs in turn. A successful writer
//   or any BUF_STATUS clears the mark (the CPU owns the bytes again).
// - CANCEL answers each unanswered command whose id matches under the mask
//   once, with the id's low half cleared and status -ECANCELED; a running
//   command (delay, hang) stops at once. Its output fences get an error.
// - A command stream that starts with the program magic (qelemu_program.h)
//   is run as a small program over the positions' memory; any other stream
//   completes at once with status 0.
// - Live() counts what the device holds: it made every one of those objects
//   itself, so leak checks can compare it exactly, without sampling the
//   process's descriptors or threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qel_syscalls.h"
#include "qel_uapi_protocol.h"

namespace qelemu {

// One emulated core.
struct DeviceConfig {
  // Core properties as GET_PROPS returns them; byte 33 non-zero means a
  // real accelerator (0 makes a dummy device).
  std::array<uint8_t, QEL_PROPS_SIZE> props{};
  // Heap table as GET_HEAPS returns it. Default: 1 unified (alloc, attr
  // 0x1), 2 dmabuf (fd import, 0x2), 3 anonymous (pointer import, 0x2),
  // 4 ocm (on-chip, 0x8). ALLOC accepts heap id 0 (default heap) or any
  // heap with attribute bit 0 or 3; IMPORT a heap with bit 1, as a pointer
  // for type 6 and as a dma-buf for every other type.
  std::array<qel_heap_info, QEL_MAX_HEAPS> heaps{};
  uint64_t alloc_rounding = 4096;       // ALLOC returns the size rounded up to this
  uint64_t max_alloc_size = 1ull << 32;  // larger allocations fail with ENOMEM
  uint32_t onchip_page_count = 256;     // on-chip page indexes must be below this
  uint64_t device_page_size = 4096;     // device addresses must be multiples of this
  uint64_t ptr_import_alignment = 0;    // pointer imports: 0 = CPU page size, 1 = any
  bool buffers_start_filled = true;     // initial status of a new buffer
  bool onchip_no_map_id = false;        // MAP_ONCHIP answers map id 0

  static DeviceConfig Default();
};

// Request kinds, used for events and fault injection.
enum class Kind {
  Open,
  Close,
  GetProps,
  GetHeaps,
  Alloc,
  Import,
  Export,
  Free,
  MapOnchip,
  Map,
  Unmap,
  BufStatus,
  Sync,
  Cancel,
  UnknownIoctl,
  Comment,     // a comment write
  Submit,      // a SUBMIT write
  BadWrite,    // a write that is neither
  Read,        // read of a device descriptor
  PollDevice,  // poll whose set holds a device descriptor
  PollOther,   // any other poll through the seam
  Mmap,        // mmap of a device descriptor
  Munmap,      // munmap of a device mapping
  Pipe,
  // Engine events (not requests):
  CommandStart,  // a command leaves the queue to run
  CommandOp,     // one program instruction ran (text names it)
  Response,      // a response was written (cmd_id, status, value)
  Count
};
const char *KindName(Kind kind);

struct Event {
  Kind kind = Kind::Open;
  int core = -1;          // core of the device context, -1 when none
  int fd = -1;            // device descriptor the request came on
  int err = 0;            // 0, or the errno the request failed with
  uint32_t request = 0;   // ioctl number
  uint32_t cmd_id = 0;    // commands and responses
  int32_t status = 0;     // responses
  uint64_t value = 0;     // responses
  uint32_t buf_id = 0;    // buffer named by the request (first one), or created
  std::vector<uint8_t> in;   // request record / message as received
  std::vector<uint8_t> out;  // request record as returned (ioctls)
  std::string text;          // decoded, human readable
};

enum class BufferOrigin { Alloc, ImportFd, ImportPtr };
enum class FenceState { Pending, Signalled, Error };

struct BufferInfo {
  uint32_t id = 0;
  uint64_t size = 0;
  uint32_t heap_id = 0;
  uint32_t attributes = 0;
  BufferOrigin origin = BufferOrigin::Alloc;
  std::string name;            // up to 8 characters from the request
  bool device_mapped = false;
  uint64_t device_addr = 0;    // as sent (address plus offset)
  uint32_t access = 0;
  uint32_t status = QEL_BUF_STATUS_FILLED;
  bool has_input_fence = false;
  bool producer_failed = false;  // its last writer failed or was cancelled
  std::vector<uint32_t> onchip_map_ids;
  uint8_t *memory = nullptr;   // the emulator's own view of the bytes
};

struct OnchipMapInfo {
  uint32_t map_id = 0;
  uint32_t buf_id = 0;
  uint64_t device_addr = 0;
  uint32_t param = 0;
  std::vector<uint32_t> pages;
};

// A fence the test controls, usable as an application's input fence.
class Fence {
 public:
  Fence();
  ~Fence();
  Fence(const Fence &) = delete;
  Fence &operator=(const Fence &) = delete;
  int fd() const { return read_fd_; }  // owned by the Fence
  void Signal();
  void SignalError();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// State of any descriptor as a fence: Pending, Signalled (POLLIN) or Error.
FenceState PollFence(int fd);

// What the device holds at one moment, over every open context.
struct LiveObjects {
  size_t contexts = 0;      // device descriptors open
  size_t buffers = 0;       // allocated or imported and not freed
  size_t device_maps = 0;   // MAP and MAP_ONCHIP ranges not undone
  size_t cpu_maps = 0;      // mmaps of buffers not munmapped (they outlive a close)
  size_t commands = 0;      // SUBMITs not answered
  size_t fences = 0;        // output and merged fences not signalled yet
  size_t input_fences = 0;  // sync files kept from a FILLED status
  // Descriptors handed out (sync files, exports, pipes made through the
  // seam) and not closed. One closed outside the seam counts as closed once
  // its number no longer refers to the file handed out.
  size_t descriptors = 0;
  std::vector<std::string> descriptor_names;  // "12 merged fence"; not compared
  // Freed allocations kept for reuse by a later one of the same size, each
  // with its memfd open; not compared (no leak: closing the device frees them).
  size_t kept_for_reuse = 0;
};
bool operator==(const LiveObjects &a, const LiveObjects &b);
inline bool operator!=(const LiveObjects &a, const LiveObjects &b) { return !(a == b); }
std::ostream &operator<<(std::ostream &os, const LiveObjects &l);

class QelEmu {
 public:
  // Installs the emulator on the seam, with core 0 configured by default
  // (pass false to start without cores). Only one may exist at a time.
  explicit QelEmu(bool default_core = true);
  // Closes every open context and restores the previous seam table.
  ~QelEmu();
  QelEmu(const QelEmu &) = delete;
  QelEmu &operator=(const QelEmu &) = delete;

  // Cores. A changed configuration applies to later opens.
  void AddDevice(int core, const DeviceConfig &config = DeviceConfig::Default());
  void RemoveDevice(int core);

  // The CPU page size the seam reports (and uses for mmap offsets).
  void SetCpuPageSize(long bytes);
  long CpuPageSize() const;

  const QelSyscalls *Table() const;

  // Open device descriptors, oldest first.
  std::vector<int> DeviceFds() const;
  int Core(int fd) const;  // -1 when fd is no device descriptor

  // Buffers of one context.
  std::vector<BufferInfo> Buffers(int fd) const;
  bool Buffer(int fd, uint32_t id, BufferInfo *out) const;
  std::vector<uint8_t> ReadBuffer(int fd, uint32_t id, uint64_t offset, uint64_t len) const;
  bool WriteBuffer(int fd, uint32_t id, uint64_t offset, const std::vector<uint8_t> &bytes);
  std::vector<OnchipMapInfo> OnchipMaps(int fd) const;

  // What the device holds now (see LiveObjects).
  LiveObjects Live() const;

  // Commands written but not yet answered.
  size_t PendingCommands(int fd) const;
  // Waits until the context has no unanswered command; false on time-out.
  bool WaitIdle(int fd, int timeout_ms) const;

  // Event log of every decoded request and engine step.
  std::vector<Event> Events() const;
  std::vector<Event> Events(Kind kind) const;
  void ClearEvents();
  // Off: only failed requests are logged (long soaks); on by default.
  void SetEventLogging(bool on);
  // Failed strict checks, as texts.
  std::vector<std::string> Violations() const;
  void ClearViolations();

  // ---- Fault injection. n counts requests of the kind from this call on
  // (1 = the next one); each fault fires once. Kinds that take faults: Open,
  // every ioctl kind but UnknownIoctl, Comment, Submit, Read, PollDevice,
  // PollOther, Mmap, Munmap, Pipe.
  // The n-th request of the kind fails with -1 and err. For Comment and
  // Submit the message is dropped; for Read nothing is consumed.
  void FailNth(Kind kind, int n, int err);
  // The n-th Comment/Submit write returns `bytes` (the message is dropped);
  // the n-th Read reads the response but returns only `bytes` of it.
  void ShortNth(Kind kind, int n, size_t bytes);
  // The n-th PollDevice returns 1 with these revents on the device
  // descriptor and none elsewhere (POLLERR, POLLNVAL, ...), without waiting.
  void PollEventsNth(int n, short revents);
  // Per SUBMIT accepted, counted from this call: the n-th command
  void HangNth(int n);                       // never completes until cancelled
  void DelayNth(int n, uint32_t micros);     // completes this much later
  void ResponseIdNth(int n, uint32_t cmd_id);  // is answered with another id
  void StatusNth(int n, int32_t status);     // is answered with this status
  // Delay added before every response.
  void SetResponseDelay(uint32_t micros);
  void ClearFaults();

  // Writes a response of one's own to the context (e.g. for a slot nobody
  // registered), or any raw packet (e.g. a short one). True when sent.
  bool SendResponse(int fd, uint32_t cmd_id, int32_t status, uint64_t value);
  bool SendRaw(int fd, const std::vector<uint8_t> &bytes);

  struct State;

 private:
  std::unique_ptr<State> state_;
  const QelSyscalls *previous_ = nullptr;
};

}  // namespace qelemu
