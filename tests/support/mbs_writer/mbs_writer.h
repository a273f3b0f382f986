// Model-file writer for tests: builds MBS model files (versions 11 to 15)
// from a description in code. It validates nothing, so a description may hold
// more records, longer names or more strides than a reader accepts; the
// written image records where every field lies so that tests can patch or cut
// bytes afterwards (wrong counts and lengths are written that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mbs_writer {

constexpr uint32_t kMagic = 0x42BEEF42;
constexpr uint32_t kExtensionMagic = 0x0AB12D34;
constexpr uint32_t kSegmentHw = 1;
constexpr uint32_t kSegmentSw = 3;
constexpr uint32_t kOpGather = 4;

// Builds a tensor format word. Codes are the file's codes (bit-depth code 4
// is 8 bits, plane-pack code 0 is one channel per group).
struct Format {
  uint32_t bitdepth_code = 4;
  uint32_t plane_pack_code = 0;
  int32_t exp = 0;  // -32..31
  bool is_signed = false;
  bool is_float = false;
  bool is_q8a = false;  // a scale word follows the format word
  uint32_t q8a_zero = 0;
  uint32_t uninterpreted = 0;  // OR-ed in as is (bits 7, 14-15, 17-21)
  uint32_t word() const;
};

// A network tensor of the header, a segment buffer or a software buffer;
// each kind writes the fields its record has, in its order.
struct Tensor {
  uint32_t size = 0;
  std::vector<uint32_t> dims;  // the dimension count is dims.size()
  uint32_t format = Format{}.word();
  float q8a_scale = 0.0f;  // written when format bit 23 is set
  std::vector<uint32_t> strides;  // version 13+: the count, then these
  uint32_t innermost_stride = 0;  // versions 11 and 12
  uint32_t dim2_stride = 0;       // version 12
  uint32_t order = 0;             // version 12+
  std::string name;               // not written for software buffers
  uint32_t buffer_index = 1;      // segment and software buffers
  uint32_t offset = 0;
  uint32_t tensor_id = 0;
};

struct Buffer {
  uint32_t kind = 0;
  uint32_t size = 0;
};

struct Operation {
  uint32_t type = 0;
  std::string name;               // version 15
  std::string layer_name;         // version 15
  std::string params_text;        // version 15
  std::vector<uint32_t> params;   // versions 11-14
  std::vector<uint32_t> inputs;   // tensor ids
  std::vector<uint32_t> outputs;
};

// A segment writes the hardware tail unless its type is kSegmentSw.
struct Segment {
  uint32_t id = 0;
  uint32_t type = kSegmentHw;
  uint32_t segment_word = 0;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  uint32_t onchip_param = 0;
  std::vector<uint32_t> pages;
  // Hardware tail. The stream is written as whole words, zero-padded.
  std::vector<uint32_t> mapping;  // register slots 1..M
  uint32_t cmd_buffer_index = 0;
  std::vector<uint8_t> cmd_stream;
  // Software tail.
  std::vector<Tensor> sw_buffers;
  std::vector<Operation> ops;
};

struct Blob {
  uint32_t buffer_index = 0;
  std::vector<uint8_t> data;  // written unpadded
};

struct ExtensionBlock {
  uint8_t low_bits = 0;  // bits 0-7 of the block header
  std::vector<uint8_t> payload;  // written zero-padded to words
};

struct Model {
  uint32_t magic = kMagic;
  uint32_t version = 15;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  uint64_t submit_word = 0;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  std::vector<uint32_t> brns;  // version 14+
  std::vector<Buffer> buffers;
  std::vector<Segment> segments;
  std::vector<uint8_t> coefficients;  // written zero-padded to words
  std::vector<Blob> blobs;            // written after the coefficients
  bool has_extension = false;
  std::vector<ExtensionBlock> extension;
  std::vector<uint8_t> trailing;  // raw bytes appended at the very end
  uint8_t text_pad = 0;  // the byte that pads texts to whole words
};

class ImageBuilder;

// Where a field lies in the image.
struct Field {
  size_t offset = 0;
  size_t size = 0;
  size_t end() const { return offset + size; }
};

// The written bytes and the place of every field, by path. Paths name
// records and fields the way the description does, e.g. "version",
// "inputs[0].name_length", "buffers[1]", "segments[0].outputs[2].format",
// "segments[1].ops[0].params_text", "coefficients.length", "blobs[0].data",
// "extension.blocks[1].header". Records ("inputs[0]", "segments[1]",
// "segments[1].ops[0]", "blobs[0]") and sections ("header", "buffers",
// "segments", "coefficients", "blobs", "extension") have entries covering
// their bytes; "end" is the empty field at the end of the image.
class Image {
 public:
  std::vector<uint8_t> bytes;

  bool has(const std::string& path) const;
  // Throws std::out_of_range naming the path when there is no such field.
  const Field& field(const std::string& path) const;
  size_t offset(const std::string& path) const { return field(path).offset; }
  size_t end(const std::string& path) const { return field(path).end(); }
  uint32_t word(const std::string& path) const;
  // Overwrites the word at the path's offset (a count, length, kind, ...).
  void set_word(const std::string& path, uint32_t value);
  void set_word_at(size_t offset, uint32_t value);
  // The path of the smallest field that covers the byte (for messages).
  std::string name_at(size_t offset) const;
  // Offsets of every one-word field, ascending (counts, lengths, words of
  // lists; blobs leave later fields off the 4-byte grid).
  std::vector<size_t> word_offsets() const;
  // Writes the bytes to a file; returns false on failure.
  bool save(const std::string& file) const;

 private:
  friend class ImageBuilder;
  std::map<std::string, Field> fields_;
};

Image Write(const Model& model);

// Convenience for descriptions: a tensor of the given dims and format
// with the size of a dense 8-bit tensor, named as given.
Tensor MakeTensor(std::vector<uint32_t> dims, uint32_t format = Format{}.word(),
                  std::string name = "");

}  // namespace mbs_writer
