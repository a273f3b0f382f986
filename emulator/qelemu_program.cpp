/*
 * Builds the word streams the emulated device runs and turns such bytes back into instructions.
 * The builder methods append to words_ through Emit and return the program, so calls chain, while
 * Words and Bytes leave it unchanged and add the magic and a closing End to a copy. Emit takes the
 * operand count from its arguments unchecked, and DecodeProgram compares that count with
 * OperandCount, so a new opcode needs its builder method and its entry there to agree.
 */
#include "qelemu_program.h"

#include <cstdio>
#include <cstring>

namespace qelemu {

int OperandCount(Op op) {
  switch (op) {
    case Op::End: return 0;
    case Op::Copy: return 5;
    case Op::Fill: return 4;
    case Op::Add: return 5;
    case Op::AddF32: return 4;
    case Op::Delay: return 1;
    case Op::Hang: return 0;
    case Op::Status: return 1;
    case Op::Time: return 2;
  }
  return -1;
}

Program &Program::Emit(Op op, std::vector<uint32_t> args) {
  // Copy, opcode 1 with five operands, gives the header 0x00000501.
  words_.push_back(static_cast<uint32_t>(op) | (static_cast<uint32_t>(args.size()) << 8));
  words_.insert(words_.end(), args.begin(), args.end());
  return *this;
}

Program &Program::Copy(uint32_t dst_slot, uint32_t dst_off, uint32_t src_slot, uint32_t src_off,
                       uint32_t len) {
  return Emit(Op::Copy, {dst_slot, dst_off, src_slot, src_off, len});
}

Program &Program::Fill(uint32_t slot, uint32_t off, uint32_t len, uint8_t value) {
  return Emit(Op::Fill, {slot, off, len, value});
}

Program &Program::Add(uint32_t slot, uint32_t off, uint32_t len, uint32_t width, int32_t k) {
  return Emit(Op::Add, {slot, off, len, width, static_cast<uint32_t>(k)});
}

Program &Program::AddF32(uint32_t slot, uint32_t off, uint32_t len, float k) {
  uint32_t bits = 0;
  // The operand is the float's bit pattern, not its value converted: 1.0f is sent as 0x3F800000.
  std::memcpy(&bits, &k, sizeof bits);
  return Emit(Op::AddF32, {slot, off, len, bits});
}

Program &Program::Delay(uint32_t micros) { return Emit(Op::Delay, {micros}); }
Program &Program::Hang() { return Emit(Op::Hang, {}); }
Program &Program::Status(int32_t status) {
  return Emit(Op::Status, {static_cast<uint32_t>(status)});
}
Program &Program::Time(uint64_t micros) {
  // Low word first, so 0x100000002 becomes the operands 2 and 1.
  return Emit(Op::Time, {static_cast<uint32_t>(micros), static_cast<uint32_t>(micros >> 32)});
}
Program &Program::End() { return Emit(Op::End, {}); }

std::vector<uint32_t> Program::Words() const {
  std::vector<uint32_t> w;
  w.reserve(words_.size() + 2);
  w.push_back(kProgramMagic);
  w.insert(w.end(), words_.begin(), words_.end());
  // End takes no operands, so its bare opcode is already a complete header.
  w.push_back(static_cast<uint32_t>(Op::End));
  return w;
}

std::vector<uint8_t> Program::Bytes() const {
  std::vector<uint32_t> w = Words();
  std::vector<uint8_t> b(w.size() * 4);
  for (size_t i = 0; i < w.size(); ++i) {
    // Shifting the bytes out keeps the stream little-endian on a host of either byte order.
    for (int k = 0; k < 4; ++k) b[i * 4 + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
  return b;
}

namespace {
uint32_t WordAt(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

bool DecodeProgram(const uint8_t *bytes, size_t size, std::vector<Instruction> *out,
                   std::string *error) {
  out->clear();
  error->clear();
  // One to three bytes left over after the last whole word are ignored.
  size_t words = size / 4;
  if (words == 0 || WordAt(bytes) != kProgramMagic) return false;
  size_t i = 1;
  while (i < words) {
    uint32_t header = WordAt(bytes + i * 4);
    Op op = static_cast<Op>(header & 0xFF);
    // The top half of a header must be zero; a set bit there is reported like an unknown opcode.
    int expected = (header >> 16) == 0 ? OperandCount(op) : -1;
    if (expected < 0) {
      *error = "unknown instruction word 0x" + [&] {
        char buf[16];
        snprintf(buf, sizeof buf, "%x", header);
        return std::string(buf);
      }() + " at word " + std::to_string(i);
      return false;
    }
    uint32_t count = (header >> 8) & 0xFF;
    if (count != static_cast<uint32_t>(expected)) {
      *error = "instruction at word " + std::to_string(i) + " has " + std::to_string(count) +
               " operands, expected " + std::to_string(expected);
      return false;
    }
    // Must precede the operand reads below, which would otherwise run past the end of bytes.
    if (i + 1 + count > words) {
      *error = "instruction at word " + std::to_string(i) + " runs past the stream";
      return false;
    }
    // Words after an End are not looked at, so a stream may sit at the start of a larger buffer.
    if (op == Op::End) return true;
    Instruction ins;
    ins.op = op;
    for (uint32_t k = 0; k < count; ++k) ins.args.push_back(WordAt(bytes + (i + 1 + k) * 4));
    out->push_back(std::move(ins));
    i += 1 + count;
  }
  return true;
}

}  // namespace qelemu
