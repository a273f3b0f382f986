// The engine of one device context: runs the written commands in order,
// each after its inputs are ready, and answers each once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "qelemu_internal.h"
#include "qelemu_program.h"

namespace qelemu {

// Takes commands off a context's queue, or straight from a writer through RunAtOnce, and carries
// each through Execute: wait for inputs, step the decoded instructions in a Run, then publish the
// result. The flags answered and closing, both guarded by mu, stop a command at every wait, and a
// stopped command sends nothing from here. The running flag keeps the engine thread and RunAtOnce
// from executing together. Responses go out under send_mu, taken after mu, so emu_fd cannot be
// closed between the check and the send.
bool SendResponseMsg(Context *c, uint32_t id, int32_t status, uint64_t value) {
  qel_response_msg m;
  std::memset(&m, 0, sizeof m);
  m.cmd_id = id;
  m.status = status;
  m.value = value;
  std::lock_guard<std::mutex> lock(c->send_mu);
  return c->emu_fd >= 0 &&
         ::send(c->emu_fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the command is cancelled or the context closes, or the time
// has passed (no limit when forever). True when the command must stop.
bool WaitStop(Context *c, const Command &cmd, bool forever, std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(c->mu);
  // Both flags are read under mu, so whoever sets one must also notify cv, as Wake does, or a
  // forever wait sleeps on.
  auto stop = [&] { return cmd.answered || c->closing; };
  if (forever) {
    c->cv.wait(lock, stop);
    return true;
  }
  // The result is the predicate's last value, so a delay that simply runs out gives false.
  return c->cv.wait_for(lock, d, stop);
}

enum class InputWait { Ready, Stop, FenceError, ProducerFailed };

// Resolves the command's input dependencies (see InputDep): a writer that
// ran becomes nothing or a failure, a pending fill the sync file that came
// with it, a signalled sync file nothing.
InputWait WaitInputs(QelEmu::State *s, Context *c, Command &cmd) {
  bool noted = false;
  for (;;) {
    // Rebuilt on each pass, since every wake may have changed the dependencies and the descriptors
    // to poll.
    std::vector<struct pollfd> fds;
    // The wake descriptor stays at index 0, so polled[k] always belongs to fds[k + 1].
    fds.push_back({c->wake_fd, POLLIN, 0});
    std::vector<InputDep *> polled;
    bool filling = false;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->engine_in_inputs = false;
      if (cmd.answered || c->closing) return InputWait::Stop;
      for (InputDep &d : cmd.deps) {
        if (d.wait == InputDep::Wait::Writer) {
          // Commands run in order: the writer has been answered by now.
          const bool failed = d.writer->failed;
          d.writer.reset();  // no chain of finished commands kept alive
          d.wait = InputDep::Wait::None;
          if (failed) return InputWait::ProducerFailed;
        }
        if (d.wait == InputDep::Wait::Failed) {
          // Only a fill since the submit (a CPU producer took over) saves it.
          if (d.buf->fills == d.fills) return InputWait::ProducerFailed;
          // Example: fills was 3 at submit and is 4 now, so the failed writer no longer matters
          // and the block below resolves the new contents. Were it still 3, the command would have
          // failed above.
          d.wait = InputDep::Wait::Fill;  // resolved just below
        }
        if (d.wait == InputDep::Wait::Fill) {
          if (d.buf->fills == d.fills) {
            filling = true;
            continue;
          }
          d.wait = InputDep::Wait::None;
          if (d.buf->input_fence >= 0) {
            // The duplicate belongs to this dependency. The buffer's own descriptor may be closed
            // while the engine polls, for example when a command fills that buffer again.
            d.fence = ::dup(d.buf->input_fence);
            if (d.fence >= 0) d.wait = InputDep::Wait::Fence;
          }
        }
        if (d.wait == InputDep::Wait::Fence) {
          fds.push_back({d.fence, POLLIN, 0});
          polled.push_back(&d);
        }
      }
      // Set under the mutex before polling, so no status change is missed.
      c->engine_in_inputs = filling || !polled.empty();
    }
    // The only way to Ready: a full pass that found no missing fill and no fence still to poll.
    if (!filling && polled.empty()) return InputWait::Ready;
    if (filling && !noted) {
      noted = true;
      Event e;
      e.kind = Kind::CommandOp;
      e.core = c->core;
      e.fd = c->lib_fd;
      e.cmd_id = cmd.id;
      e.text = "waiting for an EMPTY input to be filled";
      Log(s, e);
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    // An interrupted poll leaves nothing usable in revents, so the state is scanned again.
    if (r <= 0) continue;
    // The read resets the eventfd count, merging several wakes into one. It would block on a zero
    // count, hence the check. A count left by an earlier Wake costs just one extra pass.
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(c->wake_fd, &v, sizeof v);
    }
    for (size_t k = 0; k < polled.size(); ++k) {
      short ev = fds[k + 1].revents;
      if (!ev) continue;
      // A signalled pipe has a byte to read and reports POLLIN, even with POLLHUP beside it. A
      // hang-up alone means the write end closed with nothing written.
      if (!(ev & POLLIN)) {
        std::lock_guard<std::mutex> lock(c->mu);
        c->engine_in_inputs = false;
        return InputWait::FenceError;
      }
      ::close(polled[k]->fence);
      // Without the -1, ~Command would close this number again, perhaps after another open had
      // reused it.
      polled[k]->fence = -1;
      polled[k]->wait = InputDep::Wait::None;
    }
  }
}

// Collects the outcome of one program until Execute publishes it. Step returns false for a normal
// End as well as for a fault or a stop, so status and stopped tell these apart.
struct Run {
  QelEmu::State *s;
  Context *c;
  Command *cmd;
  int32_t status = 0;
  bool has_time = false;
  uint64_t time = 0;
  bool stopped = false;

  void Note(const std::string &text) {
    Event e;
    e.kind = Kind::CommandOp;
    e.core = c->core;
    e.fd = c->lib_fd;
    e.cmd_id = cmd->id;
    e.text = text;
    Log(s, e);
  }

  // Every caller in Step ends the program afterwards, so a later Status instruction cannot
  // overwrite the error.
  int Fault(int err, const std::string &why) {
    Event e;
    e.kind = Kind::CommandOp;
    e.core = c->core;
    e.fd = c->lib_fd;
    e.cmd_id = cmd->id;
    e.text = "program of command " + Hex(cmd->id);
    Violation(s, &e, err, why);
    Log(s, e);
    status = -err;
    return err;
  }

  // The bytes [off, off+len) of the slot's position; kRest runs to its end.
  uint8_t *Span(uint32_t slot, uint32_t off, uint32_t *len) {
    for (const Position &p : cmd->pos) {
      if (p.slot != slot) continue;
      if (off > p.size) break;
      // The resolved length goes back to the caller: size 100 with offset 40 gives 60. An offset
      // equal to the size is allowed and gives 0.
      if (*len == kRest) *len = p.size - off;
      // Summed in 64 bits, because 16 + 0xFFFFFFF8 would wrap to 8 in 32 bits and pass.
      if (static_cast<uint64_t>(off) + *len > p.size) break;
      return p.buf->mem + p.offset + off;
    }
    Fault(EFAULT, "access to slot " + std::to_string(slot) + " bytes [" + std::to_string(off) +
                      ", +" + (*len == kRest ? std::string("rest") : std::to_string(*len)) +
                      ") outside its position");
    return nullptr;
  }

  // Executes one instruction; false stops the program.
  bool Step(const Instruction &ins) {
    const auto &a = ins.args;
    switch (ins.op) {
      case Op::Copy: {
        uint32_t len = a[4];
        // The source is resolved first, so kRest means the rest of the source, and the destination
        // must then have room for that many bytes.
        uint8_t *src = Span(a[2], a[3], &len);
        if (!src) return false;
        uint8_t *dst = Span(a[0], a[1], &len);
        if (!dst) return false;
        // Both spans may lie in the same buffer and overlap, which memcpy does not allow.
        std::memmove(dst, src, len);
        Note("copy slot " + std::to_string(a[2]) + "+" + std::to_string(a[3]) + " -> slot " +
           std::to_string(a[0]) + "+" + std::to_string(a[1]) + " len " + std::to_string(len));
        return true;
      }
      case Op::Fill: {
        uint32_t len = a[2];
        uint8_t *p = Span(a[0], a[1], &len);
        if (!p) return false;
        std::memset(p, static_cast<int>(a[3] & 0xFF), len);
        Note("fill slot " + std::to_string(a[0]) + "+" + std::to_string(a[1]) + " len " +
           std::to_string(len) + " with " + Hex(a[3] & 0xFF));
        return true;
      }
      case Op::Add: {
        uint32_t len = a[2], width = a[3];
        if (width != 1 && width != 2 && width != 4) {
          Fault(EINVAL, "add width " + std::to_string(width));
          return false;
        }
        uint8_t *p = Span(a[0], a[1], &len);
        if (!p) return false;
        if (len % width) {
          Fault(EINVAL, "add length not a multiple of the width");
          return false;
        }
        for (uint32_t i = 0; i < len; i += width) {
          uint32_t v = 0;
          // Elements are little-endian and built byte by byte, so neither alignment nor host byte
          // order matters. At width 1, 0xFF plus 2 makes 0x101 and stores 0x01: the carry out of
          // the element is dropped.
          for (uint32_t k = 0; k < width; ++k) v |= static_cast<uint32_t>(p[i + k]) << (8 * k);
          v += a[4];
          for (uint32_t k = 0; k < width; ++k) p[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        Note("add " + std::to_string(static_cast<int32_t>(a[4])) + " to slot " +
           std::to_string(a[0]) + "+" + std::to_string(a[1]) + " len " + std::to_string(len) +
           " width " + std::to_string(width));
        return true;
      }
      case Op::AddF32: {
        uint32_t len = a[2];
        uint8_t *p = Span(a[0], a[1], &len);
        if (!p) return false;
        if (len % 4) {
          Fault(EINVAL, "float add length not a multiple of 4");
          return false;
        }
        float k;
        // The argument holds the float's bit pattern, not an integer to convert: 0x3F800000 adds
        // 1.0.
        std::memcpy(&k, &a[3], 4);
        for (uint32_t i = 0; i < len; i += 4) {
          float v;
          std::memcpy(&v, p + i, 4);
          v += k;
          std::memcpy(p + i, &v, 4);
        }
        Note("add float to slot " + std::to_string(a[0]) + "+" + std::to_string(a[1]) + " len " +
           std::to_string(len));
        return true;
      }
      case Op::Delay:
        Note("delay " + std::to_string(a[0]) + " us");
        if (WaitStop(c, *cmd, false, std::chrono::microseconds(a[0]))) {
          stopped = true;
          return false;
        }
        return true;
      case Op::Hang:
        Note("hang");
        WaitStop(c, *cmd, true, {});
        stopped = true;
        return false;
      case Op::Status:
        // The program carries on, so the last Status wins. The word is read as signed: 0xFFFFFFFB
        // becomes -5.
        status = static_cast<int32_t>(a[0]);
        Note("status " + std::to_string(status));
        return true;
      case Op::Time:
        has_time = true;
        // Low word first: arguments 1 and 2 give 2 * 2^32 + 1 = 8589934593.
        time = static_cast<uint64_t>(a[0]) | static_cast<uint64_t>(a[1]) << 32;
        Note("time " + std::to_string(time));
        return true;
      case Op::End: return false;
    }
    return false;
  }
};

void Execute(QelEmu::State *s, Context *c, const std::shared_ptr<Command> &cmd) {
  Event start;
  start.kind = Kind::CommandStart;
  start.core = c->core;
  start.fd = c->lib_fd;
  start.cmd_id = cmd->id;
  Log(s, start, [](const Event &e) { return "command " + Hex(e.cmd_id); });

  Run run{s, c, cmd.get()};
  InputWait w = WaitInputs(s, c, *cmd);
  // An early return from WaitInputs can leave later dependencies unresolved, and their writer
  // references would keep finished commands alive.
  for (InputDep &d : cmd->deps) d.writer.reset();
  if (w == InputWait::Stop) return;
  // Taken after the input wait, so the measured time leaves that wait out but includes the
  // response delay below.
  auto t0 = Clock::now();
  if (w == InputWait::FenceError) {
    run.status = -EIO;
    run.Note("input fence signalled with an error");
  } else if (w == InputWait::ProducerFailed) {
    run.status = -EIO;
    run.Note("the command writing an input failed or was cancelled");
  } else {
    // A program decoded beforehand is moved out, so a command can be executed only once.
    const DecodedProgram prog = cmd->decoded ? std::move(cmd->program) : Decode(*cmd->cmd_buf);
    if (prog.ok) {
      for (const Instruction &ins : prog.ins)
        if (!run.Step(ins)) break;
    } else if (!prog.error.empty()) {
      run.Fault(EINVAL, "malformed program: " + prog.error);
    }
  }
  if (run.stopped) return;
  uint32_t delay = cmd->delay_us + s->response_delay_us.load();
  if (delay && WaitStop(c, *cmd, false, std::chrono::microseconds(delay))) return;
  if (cmd->hang) {
    run.Note("hang (injected)");
    WaitStop(c, *cmd, true, {});
    return;
  }
  uint64_t value = run.has_time ? run.time
                                : static_cast<uint64_t>(std::chrono::duration_cast<
                                      std::chrono::microseconds>(Clock::now() - t0)
                                                            .count());
  int32_t status = cmd->force_status ? cmd->status : run.status;
  // Only the message and its log entry carry the rewritten id; the bookkeeping below goes by the
  // command itself.
  uint32_t id = cmd->rewrite_id ? cmd->new_id : cmd->id;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    // Checked again because a cancel or close may have come after the last wait. Whoever sets
    // answered first under mu owns the answer.
    if (cmd->answered || c->closing) return;
    cmd->answered = true;
    cmd->failed = status != 0;
    auto &u = c->unanswered;
    u.erase(std::remove(u.begin(), u.end(), cmd), u.end());
    // Positions before inputs are read, the rest written: with inputs 2 and three positions, only
    // index 2 is updated.
    for (size_t p = cmd->inputs; p < cmd->pos.size(); ++p) {
      Buf &b = *cmd->pos[p].buf;
      b.producer_failed = status != 0;
      if (status == 0) {
        // The fence belonged to the earlier contents, which this command has replaced.
        if (b.input_fence >= 0) ::close(b.input_fence);
        b.input_fence = -1;
        b.status = QEL_BUF_STATUS_FILLED;
        // The new count is what lets a Fill or Failed dependency in WaitInputs see that the buffer
        // was filled.
        ++b.fills;
      } else {
        FailOutFences(c, b.id);
      }
    }
    // Runs after the loop, because one fence can cover several of the buffers just marked filled.
    if (status == 0) CheckOutFences(c);
    // Sent under the lock, so an idle context has all its answers readable.
    SendResponseMsg(c, id, status, value);
  }
  Event e;
  e.kind = Kind::Response;
  e.core = c->core;
  e.fd = c->lib_fd;
  e.cmd_id = id;
  e.status = status;
  e.value = value;
  Log(s, e, [](const Event &r) {
    return "response " + Hex(r.cmd_id) + " status " + std::to_string(r.status) + " value " +
           std::to_string(r.value);
  });
  c->answered_cv.notify_all();  // WaitIdle
}

}  // namespace

DecodedProgram Decode(const Buf &cmd_buf) {
  DecodedProgram p;
  p.ok = DecodeProgram(cmd_buf.mem, cmd_buf.size, &p.ins, &p.error);
  return p;
}

void EngineMain(QelEmu::State *s, std::shared_ptr<Context> c) {
  for (;;) {
    std::shared_ptr<Command> cmd;
    {
      std::unique_lock<std::mutex> lock(c->mu);
      // Waiting for running to clear keeps this thread from overtaking a command that RunAtOnce is
      // executing.
      c->cv.wait(lock, [&] { return c->closing || (!c->run_queue.empty() && !c->running); });
      if (c->closing) return;
      cmd = c->run_queue.front();
      c->run_queue.pop_front();
      // A command answered while still queued is dropped before running is set, so nothing needs
      // undoing.
      if (cmd->answered) continue;
      cmd->started = true;
      c->running = true;
    }
    Execute(s, c.get(), cmd);
    // Cleared after its own command only, never before a wait: meanwhile a
    // writer may set it for a command that the writer answers at once.
    std::lock_guard<std::mutex> lock(c->mu);
    c->running = false;
  }
}

// Executes on the calling thread. The caller must already have set running, since it is only
// cleared here.
void RunAtOnce(QelEmu::State *s, Context *c, const std::shared_ptr<Command> &cmd) {
  Execute(s, c, cmd);
  bool queued;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->running = false;
    queued = !c->run_queue.empty();
  }
  // The engine may be asleep with commands queued, held back only by running, so clearing the flag
  // needs a notify.
  if (queued) c->cv.notify_all();
}

}  // namespace qelemu
