// Small helpers for driving the emulated device directly through the seam.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_syscalls.h"
#include "qel_uapi_protocol.h"
#include "qelemu.h"
#include "qelemu_program.h"

namespace emutest {

// Opens, ioctls, reads, writes and closes of the device go through this table rather than libc.
// NoResponse is the exception: it polls the descriptor with plain ::poll.
inline const QelSyscalls *Sys() { return QelGetSyscalls(); }

// One open device context plus the requests the tests need, each returning
// 0 or the errno of the refusal.
class Dev {
 public:
  // A failed open is not reported here. It leaves fd negative, and the requests made afterwards
  // fail instead.
  explicit Dev(int core = 0) { fd = Sys()->open(("/dev/qel" + std::to_string(core)).c_str(), O_RDWR); }
  ~Dev() {
    if (fd >= 0) Sys()->close(fd);
  }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  Dev(const Dev &) = delete;
  Dev &operator=(const Dev &) = delete;

  int Ioctl(unsigned long req, void *arg) {
    return Sys()->ioctl(fd, req, arg) == 0 ? 0 : errno;
  }

  // id and got are written only on success. The size in the request is read back after the call,
  // because the device may grant more than was asked; Buffer spaces its addresses by that figure.
  int Alloc(uint64_t size, uint32_t *id, uint32_t heap = 1, uint32_t attr = 1,
            uint64_t *got = nullptr) {
    qel_alloc_req r{};
    r.size = size;
    r.heap_id = heap;
    r.attributes = attr;
    std::memcpy(r.name, "buf", 3);
    int err = Ioctl(QEL_IOCTL_ALLOC, &r);
    if (!err) {
      *id = r.buf_id;
      if (got) *got = r.size;
    }
    return err;
  }
  int Map(uint32_t id, uint64_t vaddr, uint32_t access = 1) {
    qel_map_req r{vaddr, id, access};
    return Ioctl(QEL_IOCTL_MAP, &r);
  }
  int Unmap(uint32_t id) {
    qel_unmap_req r{id, 0};
    return Ioctl(QEL_IOCTL_UNMAP, &r);
  }
  int Free(uint32_t id) {
    qel_free_req r{id};
    return Ioctl(QEL_IOCTL_FREE, &r);
  }
  int Status(uint32_t id, uint32_t status, int sync_fd = -1) {
    qel_buf_status_req r{id, status, sync_fd, 0};
    return Ioctl(QEL_IOCTL_BUF_STATUS, &r);
  }
  int Sync(uint32_t op, std::vector<uint32_t> entries, int *fd_out = nullptr) {
    qel_sync_req r{};
    r.op = op;
    r.count = static_cast<uint32_t>(entries.size());
    // Copying stops at the array's end while count keeps the full number, so a test can send a
    // count that is too large without writing past the request.
    for (size_t i = 0; i < entries.size() && i < QEL_SYNC_MAX_ENTRIES; ++i) r.entries[i] = entries[i];
    int err = Ioctl(QEL_IOCTL_SYNC, &r);
    if (!err && fd_out) *fd_out = r.fd;
    return err;
  }
  int Cancel(uint32_t cmd_id, uint32_t mask = QEL_CANCEL_SLOT_MASK) {
    qel_cancel_req r{cmd_id, mask};
    return Ioctl(QEL_IOCTL_CANCEL, &r);
  }

  // An allocated, device-mapped buffer at the next free device address.
  uint32_t Buffer(uint64_t size) {
    uint32_t id = 0;
    uint64_t got = 0;
    EXPECT_EQ(0, Alloc(size, &id, 1, 1, &got));
    EXPECT_EQ(0, Map(id, next_addr));
    // Rounds the granted size up to 64 KiB, then the next line leaves a 64 KiB gap. A grant of
    // 4096 bytes moves the address on by 0x10000 + 0x10000 = 0x20000.
    next_addr += (got + 0xFFFF) & ~0xFFFFull;
    next_addr += 0x10000;
    return id;
  }

  // A command-stream buffer holding the bytes.
  uint32_t Stream(const std::vector<uint8_t> &bytes, qelemu::QelEmu &emu) {
    // An empty stream still gets a 4-byte buffer, so the allocation never asks for size 0.
    uint32_t id = Buffer(bytes.empty() ? 4 : bytes.size());
    EXPECT_TRUE(emu.WriteBuffer(fd, id, 0, bytes));
    return id;
  }

  // Advanced by Buffer without a lock, so only one thread may call Buffer or Stream at a time.
  // Tests that choose their own addresses use 0x60000000 or 0x80000000 to stay clear of this
  // range.
  uint64_t next_addr = 0x40000000;
  int fd = -1;
};

struct Pos {
  uint32_t id;
  uint32_t offset;
  uint32_t size;
  uint8_t slot;
};

// A SUBMIT with the positions in order; the first `inputs` are read.
inline qel_cmd_submit MakeSubmit(uint32_t cmd_id, uint32_t cmd_buf, const std::vector<Pos> &pos,
                                 size_t inputs) {
  qel_cmd_submit m;
  // Clears padding and unused positions too: a position set past the mapping count is refused, and
  // one test compares the whole message byte for byte.
  std::memset(&m, 0, sizeof m);
  m.cmd_id = cmd_id;
  m.cmd_type = QEL_CMD_SUBMIT;
  // The command buffer counts as a mapping, so three positions give 4; with two inputs the next
  // field is 3.
  m.mapping_count = static_cast<uint8_t>(pos.size() + 1);
  m.input_count_plus1 = static_cast<uint8_t>(inputs + 1);
  m.cmd_buf_id = cmd_buf;
  for (size_t i = 0; i < pos.size(); ++i) {
    m.buf_ids[i] = pos[i].id;
    m.offsets[i] = pos[i].offset;
    m.sizes[i] = pos[i].size;
    m.slots[i] = pos[i].slot;
  }
  return m;
}

inline int WriteMsg(int fd, const void *msg, size_t size) {
  ssize_t n = Sys()->write(fd, msg, size);
  if (n < 0) return errno;
  // A short write gives -1, which no errno value can be mistaken for.
  return n == static_cast<ssize_t>(size) ? 0 : -1;
}

inline int Submit(int fd, const qel_cmd_submit &m) { return WriteMsg(fd, &m, sizeof m); }

// Reads one response; false when none arrives within the time.
inline bool ReadResponse(int fd, qel_response_msg *out, int timeout_ms = 5000) {
  struct pollfd p = {fd, POLLIN, 0};
  if (Sys()->poll(&p, 1, timeout_ms) != 1 || !(p.revents & POLLIN)) return false;
  return Sys()->read(fd, out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
}

inline bool NoResponse(int fd, int wait_ms = 50) {
  struct pollfd p = {fd, POLLIN, 0};
  // True only if the full wait passes in silence; a poll error also counts as false.
  return ::poll(&p, 1, wait_ms) == 0;
}

// Each value keeps its low 8 bits, so -1 becomes 0xFF.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

}  // namespace emutest
