/*
 * Serialises a model description into little-endian bytes and records the offset and size of what
 * it writes under a path. Write drives an ImageBuilder through the sections in file order; the
 * builder appends to the image's bytes and takes the current length as the offset of the next
 * field, so the order of calls is the file layout. Image then looks paths up to read or patch
 * words. Patching changes bytes only: the recorded fields keep describing the layout as first
 * written.
 */
#include "mbs_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace mbs_writer {

// Each code is masked to its width, so an oversized one cannot spill into its neighbours, while
// uninterpreted is OR-ed in unmasked. A negative exp is kept as six-bit two's complement: -3
// becomes 0x3D in bits 8-13.
uint32_t Format::word() const {
  return (bitdepth_code & 0xF) | (plane_pack_code & 0x7) << 4 |
         (static_cast<uint32_t>(exp) & 0x3F) << 8 | uint32_t{is_signed} << 16 |
         uint32_t{is_float} << 22 | uint32_t{is_q8a} << 23 | (q8a_zero & 0xFF) << 24 |
         uninterpreted;
}

bool Image::has(const std::string& path) const { return fields_.count(path) != 0; }

const Field& Image::field(const std::string& path) const {
  auto it = fields_.find(path);
  if (it == fields_.end()) throw std::out_of_range("no model field '" + path + "'");
  return it->second;
}

// Reads four bytes at the path's offset whatever the field's size, so a record's path gives its
// first word. The bound is checked against the current bytes because a test may have cut them
// since the fields were recorded.
uint32_t Image::word(const std::string& path) const {
  size_t at = offset(path);
  if (at + 4 > bytes.size()) throw std::out_of_range("field '" + path + "' past the end");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes[at + i];
  return v;
}

void Image::set_word(const std::string& path, uint32_t value) {
  set_word_at(offset(path), value);
}

void Image::set_word_at(size_t at, uint32_t value) {
  if (at + 4 > bytes.size()) throw std::out_of_range("word past the end of the model");
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Scans all fields for the tightest cover. Empty fields never match, and a tie goes to the path
// that sorts first: a one-element list wins over its element, "brns" over "brns[0]". Returns an
// empty string when nothing covers the byte.
std::string Image::name_at(size_t offset) const {
  const std::pair<const std::string, Field>* best = nullptr;
  for (const auto& f : fields_)
    if (f.second.offset <= offset && offset < f.second.end() &&
        (!best || f.second.size < best->second.size))
      best = &f;
  return best ? best->first : std::string();
}

std::vector<size_t> Image::word_offsets() const {
  std::vector<size_t> at;
  for (const auto& f : fields_)
    if (f.second.size == 4) at.push_back(f.second.offset);
  // The map iterates by path, not by offset, so sorting must come before unique. Duplicates arise
  // when a one-element list and its element share an offset.
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

bool Image::save(const std::string& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

namespace {

// Selects the field order in tensor(): network tensors have no buffer fields or id, and software
// buffers have no name.
enum class TensorKind { kNetwork, kSegment, kSoftware };

std::string At(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

}  // namespace

// Appends fields to an Image and registers them as it goes. It holds references to the image and
// its bytes, so the image must outlive it and stay in place while it is used.
class ImageBuilder {
 public:
  ImageBuilder(Image& image, uint32_t version, uint8_t pad)
      : img_(image), out_(image.bytes), version_(version), pad_(pad) {}

  // A second call with the same path replaces the first entry; the padded streams rely on this to
  // widen their field.
  void add_field(const std::string& path, size_t offset, size_t size) {
    img_.fields_[path] = Field{offset, size};
  }

  size_t pos() const { return out_.size(); }

  void word(const std::string& path, uint32_t v) {
    add_field(path, pos(), 4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  // The field covers the n data bytes and leaves out the padding. padded must be at least n, since
  // the unsigned difference would wrap otherwise.
  void bytes(const std::string& path, const uint8_t* data, size_t n, size_t padded,
             uint8_t pad) {
    add_field(path, pos(), n);
    out_.insert(out_.end(), data, data + n);
    out_.insert(out_.end(), padded - n, pad);
  }

  // Length word, then the bytes padded to whole words.
  void text(const std::string& path, const std::string& s) {
    // The length is the unpadded byte count: "probabilities" is stored as 13 followed by 16 bytes.
    word(path + "_length", static_cast<uint32_t>(s.size()));
    bytes(path, reinterpret_cast<const uint8_t*>(s.data()), s.size(), Padded(s.size()), pad_);
  }

  void words(const std::string& path, const std::vector<uint32_t>& v) {
    size_t start = pos();
    for (size_t i = 0; i < v.size(); ++i) word(At(path, i), v[i]);
    // An empty list still gets an entry, with size 0, so its path can be looked up.
    add_field(path, start, pos() - start);
  }

  void counted(const std::string& count_path, const std::string& path,
               const std::vector<uint32_t>& v) {
    word(count_path, static_cast<uint32_t>(v.size()));
    words(path, v);
  }

  // start is the pos() taken before the record's first write.
  void record_end(const std::string& path, size_t start) {
    add_field(path, start, pos() - start);
  }

  void tensor(const std::string& p, const Tensor& t, TensorKind kind) {
    size_t start = pos();
    if (kind == TensorKind::kNetwork) {
      word(p + ".size", t.size);
      dims(p, t);
      format(p, t);
    } else {
      word(p + ".buffer_index", t.buffer_index);
      word(p + ".offset", t.offset);
      word(p + ".size", t.size);
      format(p, t);
    }
    // The stride part takes one word in version 11, two in version 12, and a count plus the list
    // from 13 on.
    if (version_ >= 13) {
      counted(p + ".stride_count", p + ".strides", t.strides);
    } else {
      word(p + ".innermost_stride", t.innermost_stride);
      if (version_ == 12) word(p + ".dim2_stride", t.dim2_stride);
    }
    if (version_ >= 12) word(p + ".order", t.order);
    // Network tensors had their dims written before the format; the other kinds carry them here,
    // followed by the id.
    if (kind != TensorKind::kNetwork) {
      dims(p, t);
      word(p + ".tensor_id", t.tensor_id);
    }
    if (kind != TensorKind::kSoftware) text(p + ".name", t.name);
    record_end(p, start);
  }

  void operation(const std::string& p, const Operation& op) {
    size_t start = pos();
    word(p + ".type", op.type);
    if (version_ >= 15) {
      text(p + ".name", op.name);
      text(p + ".layer_name", op.layer_name);
      text(p + ".params_text", op.params_text);
    } else {
      counted(p + ".param_count", p + ".params", op.params);
    }
    counted(p + ".input_count", p + ".inputs", op.inputs);
    counted(p + ".output_count", p + ".outputs", op.outputs);
    record_end(p, start);
  }

  void segment(const std::string& p, const Segment& s) {
    size_t start = pos();
    word(p + ".id", s.id);
    word(p + ".type", s.type);
    word(p + ".segment_word", s.segment_word);
    tensors(p + ".input_count", p + ".inputs", s.inputs, TensorKind::kSegment);
    tensors(p + ".output_count", p + ".outputs", s.outputs, TensorKind::kSegment);
    word(p + ".onchip_param", s.onchip_param);
    counted(p + ".page_count", p + ".pages", s.pages);
    if (s.type == kSegmentSw) {
      tensors(p + ".sw_buffer_count", p + ".sw_buffers", s.sw_buffers, TensorKind::kSoftware);
      word(p + ".op_count", static_cast<uint32_t>(s.ops.size()));
      size_t ops_start = pos();
      for (size_t i = 0; i < s.ops.size(); ++i) operation(At(p + ".ops", i), s.ops[i]);
      record_end(p + ".ops", ops_start);
    } else {
      counted(p + ".mapping_count", p + ".mapping", s.mapping);
      size_t padded = Padded(s.cmd_stream.size());
      // The length counts whole words after padding: 22 bytes become 24, stored as 6.
      word(p + ".cmd_length", static_cast<uint32_t>(padded / 4));
      word(p + ".cmd_buffer_index", s.cmd_buffer_index);
      bytes(p + ".cmd_stream", s.cmd_stream.data(), s.cmd_stream.size(), padded, 0);
      // Registers the stream again so that its field includes the padding, in line with the length
      // word.
      add_field(p + ".cmd_stream", pos() - padded, padded);
    }
    record_end(p, start);
  }

  void tensors(const std::string& count_path, const std::string& path,
               const std::vector<Tensor>& v, TensorKind kind) {
    word(count_path, static_cast<uint32_t>(v.size()));
    // Taken after the count, so the list's field holds just the tensors, unlike "buffers" and
    // "segments", whose fields include their count word.
    size_t start = pos();
    for (size_t i = 0; i < v.size(); ++i) tensor(At(path, i), v[i], kind);
    record_end(path, start);
  }

  // Rounds up to a multiple of 4: 13 gives 16, while 0 and 24 stay as they are.
  static size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

 private:
  void dims(const std::string& p, const Tensor& t) {
    counted(p + ".dims_count", p + ".dims", t.dims);
  }

  void format(const std::string& p, const Tensor& t) {
    word(p + ".format", t.format);
    // Tests the bit in the word itself, so a format built without the Format struct also gets its
    // scale. The float's bits are copied unchanged: 0.5f is written as 0x3F000000.
    if (t.format & (1u << 23)) {
      uint32_t bits;
      std::memcpy(&bits, &t.q8a_scale, 4);
      word(p + ".scale", bits);
    }
  }

  Image& img_;
  std::vector<uint8_t>& out_;
  uint32_t version_;
  uint8_t pad_;
};

Image Write(const Model& m) {
  Image img;
  ImageBuilder b(img, m.version, m.text_pad);

  size_t start = b.pos();
  b.word("magic", m.magic);
  b.word("version", m.version);
  b.word("word2", m.word2);
  b.word("word3", m.word3);
  // Low half first: 0x0123456789ABCDEF gives 0x89ABCDEF, then 0x01234567.
  b.word("submit_lo", static_cast<uint32_t>(m.submit_word));
  b.word("submit_hi", static_cast<uint32_t>(m.submit_word >> 32));
  b.tensors("input_count", "inputs", m.inputs, TensorKind::kNetwork);
  b.tensors("output_count", "outputs", m.outputs, TensorKind::kNetwork);
  if (m.version >= 14) b.counted("brn_count", "brns", m.brns);
  b.record_end("header", start);

  start = b.pos();
  b.word("buffer_count", static_cast<uint32_t>(m.buffers.size()));
  for (size_t i = 0; i < m.buffers.size(); ++i) {
    std::string p = At("buffers", i);
    size_t rec = b.pos();
    b.word(p + ".kind", m.buffers[i].kind);
    b.word(p + ".size", m.buffers[i].size);
    b.record_end(p, rec);
  }
  b.record_end("buffers", start);

  start = b.pos();
  b.word("segment_count", static_cast<uint32_t>(m.segments.size()));
  for (size_t i = 0; i < m.segments.size(); ++i) b.segment(At("segments", i), m.segments[i]);
  b.record_end("segments", start);

  size_t padded = ImageBuilder::Padded(m.coefficients.size());
  b.word("coefficients.length", static_cast<uint32_t>(padded / 4));
  b.bytes("coefficients.data", m.coefficients.data(), m.coefficients.size(), padded, 0);
  b.add_field("coefficients.data", b.pos() - padded, padded);
  // Counts back from the current end over the data and its length word, so it has to run before
  // anything else is appended.
  b.add_field("coefficients", b.pos() - padded - 4, padded + 4);

  // No count word precedes the blobs, and the section has an entry even when there are none;
  // "extension" is registered only if present.
  start = b.pos();
  for (size_t i = 0; i < m.blobs.size(); ++i) {
    std::string p = At("blobs", i);
    size_t rec = b.pos();
    const Blob& blob = m.blobs[i];
    b.word(p + ".size", static_cast<uint32_t>(blob.data.size()));
    b.word(p + ".buffer_index", blob.buffer_index);
    // Passing the size twice means no padding, so a 10-byte blob puts the next record 18 bytes
    // after its own start, off the word grid.
    b.bytes(p + ".data", blob.data.data(), blob.data.size(), blob.data.size(), 0);
    b.record_end(p, rec);
  }
  b.record_end("blobs", start);

  if (m.has_extension) {
    start = b.pos();
    b.word("extension.magic", kExtensionMagic);
    b.word("extension.block_count", static_cast<uint32_t>(m.extension.size()));
    for (size_t i = 0; i < m.extension.size(); ++i) {
      std::string p = At("extension.blocks", i);
      const ExtensionBlock& blk = m.extension[i];
      size_t rec = b.pos();
      // The unpadded byte length goes above the low eight bits: 5 bytes with low bits 0x12 give
      // 0x512. Lengths of 2^24 or more lose their top bits.
      b.word(p + ".header", static_cast<uint32_t>(blk.payload.size()) << 8 | blk.low_bits);
      b.bytes(p + ".payload", blk.payload.data(), blk.payload.size(),
              ImageBuilder::Padded(blk.payload.size()), 0);
      b.record_end(p, rec);
    }
    b.record_end("extension", start);
  }

  b.bytes("trailing", m.trailing.data(), m.trailing.size(), m.trailing.size(), 0);
  // Its offset equals the image size as written.
  b.add_field("end", b.pos(), 0);
  return img;
}

Tensor MakeTensor(std::vector<uint32_t> dims, uint32_t format, std::string name) {
  Tensor t;
  uint64_t size = 1;
  // The product is formed in 64 bits and then cut to 32. Without dims it stays 1; {1, 3, 2, 5}
  // gives 30.
  for (uint32_t d : dims) size *= d;
  t.size = static_cast<uint32_t>(size);
  t.dims = std::move(dims);
  t.format = format;
  t.name = std::move(name);
  return t;
}

}  // namespace mbs_writer
