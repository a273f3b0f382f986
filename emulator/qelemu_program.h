// The emulated device's own command-stream language, so networks move real
// data and tests can provoke every response path. A stream is 32-bit
// little-endian words: the magic, then instructions, each a header word
// (opcode in bits 0-7, operand count in bits 8-15) followed by its operands.
// Slots are the SUBMIT's register slots (1..15); offsets and lengths are
// bytes inside the slot's position (its buffer, offset and size as sent),
// and every access must stay inside it. A length of kRest means "to the end
// of the position". A stream without the magic completes with status 0.
//
//   Copy(dst, dst_off, src, src_off, len)   copy bytes (overlap allowed)
//   Fill(slot, off, len, byte)              set bytes
//   Add(slot, off, len, width, k)           add k to each width-byte (1,2,4)
//                                           little-endian integer, wrapping
//   AddF32(slot, off, len, k)               add k to each 32-bit float
//   Delay(us)                               wait (stops early on cancel)
//   Hang()                                  wait until cancelled
//   Status(s)                               the response's status (0 or -errno)
//   Time(us)                                the response's value
//   End()                                   stop (implied at the stream's end)
//
// A malformed stream or an access outside a position fails the command with
// -EINVAL or -EFAULT and is recorded as a violation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelemu {

constexpr uint32_t kProgramMagic = 0x554D4551u;  // "QEMU"
constexpr uint32_t kRest = 0xFFFFFFFFu;

enum class Op : uint8_t {
  End = 0,
  Copy = 1,
  Fill = 2,
  Add = 3,
  AddF32 = 4,
  Delay = 5,
  Hang = 6,
  Status = 7,
  Time = 8,
};

struct Instruction {
  Op op = Op::End;
  std::vector<uint32_t> args;
};

class Program {
 public:
  Program &Copy(uint32_t dst_slot, uint32_t dst_off, uint32_t src_slot, uint32_t src_off,
                uint32_t len);
  Program &Fill(uint32_t slot, uint32_t off, uint32_t len, uint8_t value);
  Program &Add(uint32_t slot, uint32_t off, uint32_t len, uint32_t width, int32_t k);
  Program &AddF32(uint32_t slot, uint32_t off, uint32_t len, float k);
  Program &Delay(uint32_t micros);
  Program &Hang();
  Program &Status(int32_t status);
  Program &Time(uint64_t micros);
  Program &End();

  std::vector<uint32_t> Words() const;
  std::vector<uint8_t> Bytes() const;  // what a model's command stream holds

 private:
  Program &Emit(Op op, std::vector<uint32_t> args);
  std::vector<uint32_t> words_;
};

// Number of operands each opcode takes; -1 for an unknown opcode.
int OperandCount(Op op);

// Decodes a stream. Returns false for a stream without the magic (not a
// program; *error stays empty) and for a malformed one (*error says why).
bool DecodeProgram(const uint8_t *bytes, size_t size, std::vector<Instruction> *out,
                   std::string *error);

}  // namespace qelemu
