// The emulator's command-stream assembler and decoder, and the stream's way
// through a model file into a command buffer.
#include <cstring>

#include <gtest/gtest.h>

#include "mbs_writer.h"
#include "qel_mbs_parser.h"
#include "qelemu_program.h"

namespace {

using qelemu::Instruction;
using qelemu::Op;
using qelemu::Program;

// Encodes one instruction per case, compares the raw words, then decodes the bytes and expects the
// same operation and operands back.
TEST(EmuProgram, EachInstructionRoundTrips) {
  float k = -0.5f;
  uint32_t kbits;
  // The operand is carried as the float's bit pattern, so the expected word is copied bit for bit,
  // not converted.
  std::memcpy(&kbits, &k, 4);
  struct {
    Program p;
    Op op;
    // The operand words as encoded. Negative numbers appear in two's complement, kRest as
    // 0xFFFFFFFF, and a 64-bit time as two words with the low one first: 0x123456789 becomes
    // 0x23456789 and 1.
    std::vector<uint32_t> args;
  } cases[] = {
      {Program().Copy(1, 2, 3, 4, qelemu::kRest), Op::Copy, {1, 2, 3, 4, 0xFFFFFFFF}},
      {Program().Fill(2, 8, 16, 0xAB), Op::Fill, {2, 8, 16, 0xAB}},
      {Program().Add(3, 0, 8, 2, -7), Op::Add, {3, 0, 8, 2, static_cast<uint32_t>(-7)}},
      {Program().AddF32(4, 4, 8, k), Op::AddF32, {4, 4, 8, kbits}},
      {Program().Delay(1500), Op::Delay, {1500}},
      {Program().Hang(), Op::Hang, {}},
      {Program().Status(-110), Op::Status, {static_cast<uint32_t>(-110)}},
      {Program().Time(0x123456789ull), Op::Time, {0x23456789, 0x1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    std::vector<uint32_t> w = c.p.Words();
    // Three words surround the operands: the magic, the instruction header and the closing End.
    // Copy with five operands takes eight words.
    ASSERT_EQ(c.args.size() + 3, w.size());
    EXPECT_EQ(qelemu::kProgramMagic, w[0]);
    // The operation sits in the low byte and the operand count starts at bit 8, so Copy's header
    // is its code plus 0x500.
    EXPECT_EQ(static_cast<uint32_t>(c.op) | c.args.size() << 8, w[1]);
    EXPECT_EQ(0u, w.back());  // End
    std::vector<uint8_t> b = c.p.Bytes();
    ASSERT_EQ(w.size() * 4, b.size());
    EXPECT_EQ(0x51, b[0]);  // little-endian "QEMU"
    EXPECT_EQ(0x55, b[3]);
    std::vector<Instruction> out;
    std::string error;
    ASSERT_TRUE(qelemu::DecodeProgram(b.data(), b.size(), &out, &error)) << error;
    // End closes the program and is not returned as an instruction.
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(c.op, out[0].op);
    EXPECT_EQ(c.args, out[0].args);
  }
}

TEST(EmuProgram, DecodingStopsAtEndAndRefusesGarbage) {
  // The Fill after the explicit End is encoded but must not be decoded.
  auto b = Program().Fill(1, 0, 1, 1).End().Fill(1, 0, 1, 2).Bytes();
  std::vector<Instruction> out;
  std::string error;
  ASSERT_TRUE(qelemu::DecodeProgram(b.data(), b.size(), &out, &error));
  EXPECT_EQ(1u, out.size());
  // Not a program: no magic, or too short.
  const uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // An empty error tells a caller that the data is simply not a program; a non-empty one means a
  // program that is broken.
  EXPECT_FALSE(qelemu::DecodeProgram(opaque, 8, &out, &error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(qelemu::DecodeProgram(opaque, 3, &out, &error));
  EXPECT_TRUE(error.empty());
  // Malformed: a header with bits set above the operand count.
  std::vector<uint32_t> w = {qelemu::kProgramMagic, 0x10005, 1};
  EXPECT_FALSE(qelemu::DecodeProgram(reinterpret_cast<const uint8_t *>(w.data()), 12, &out, &error));
  EXPECT_FALSE(error.empty());
}

// The bytes the assembler makes are what a model's command stream carries:
// written by the model-file writer, parsed, and delivered to the consumer.
TEST(EmuProgram, TravelsThroughAModelFile) {
  Program prog;
  prog.Copy(2, 0, 1, 0, 16).Add(2, 0, 16, 1, 1).Time(9);
  mbs_writer::Model m;
  m.version = 14;
  m.inputs.push_back(mbs_writer::MakeTensor({1, 16}, mbs_writer::Format{}.word(), "in"));
  m.outputs.push_back(mbs_writer::MakeTensor({1, 16}, mbs_writer::Format{}.word(), "out"));
  // The 256 bytes of the last entry match the size of the sink's buffer.
  m.buffers = {{1, 16}, {2, 16}, {4, 256}};
  mbs_writer::Segment s;
  s.id = 1;
  auto t_in = mbs_writer::MakeTensor({1, 16});
  t_in.buffer_index = 1;
  auto t_out = mbs_writer::MakeTensor({1, 16});
  t_out.buffer_index = 2;
  s.inputs = {t_in};
  s.outputs = {t_out};
  s.mapping = {1, 2};
  s.cmd_buffer_index = 3;
  s.cmd_stream = prog.Bytes();
  m.segments.push_back(s);
  mbs_writer::Image img = mbs_writer::Write(m);

  struct Sink {
    // Zero-filled and larger than the program. The decoder is later given all 256 bytes and has to
    // stop at End by itself.
    std::vector<uint8_t> buf = std::vector<uint8_t>(256, 0);
    int streams = 0;
  } sink;
  // Captures nothing, so it can be passed as a plain function pointer; its state arrives through
  // user.
  auto cb = [](MBSParser *, const MBSParserEvent *ev, void *user) -> int32_t {
    auto *k = static_cast<Sink *>(user);
    if (ev->type == MBS_EVENT_CMD_STREAM) {
      // The consumer supplies the destination here, and the bytes are examined only after parsing
      // has finished.
      ev->input->buf = k->buf.data();
      ev->input->size = static_cast<uint32_t>(k->buf.size());
      ++k->streams;
    }
    return 0;
  };
  MBSParser *parser = nullptr;
  ASSERT_EQ(0, MBSParserCreateFromBuffer(&parser, img.bytes.data(),
                                         static_cast<uint32_t>(img.bytes.size()), cb, &sink));
  ASSERT_EQ(0, MBSParserParse(parser));
  MBSParserDestroy(parser);
  // Checked before decoding, since a stream that never arrived would leave only zeros in the
  // buffer.
  ASSERT_EQ(1, sink.streams);
  std::vector<Instruction> out;
  std::string error;
  ASSERT_TRUE(qelemu::DecodeProgram(sink.buf.data(), sink.buf.size(), &out, &error)) << error;
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(Op::Copy, out[0].op);
  EXPECT_EQ(Op::Time, out[2].op);
}

}  // namespace
