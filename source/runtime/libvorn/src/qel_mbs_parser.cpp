// The model-file parser: handles, the section readers and the event sequence.

#include "qel_mbs_parser.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qel_mbs_parser_internal.h"

// Everything one parse needs, allocated with the handle so that neither the
// records nor the version travel through globals or the caller's stack.
struct MBSParserState {
  int fd;  // kept here so Destroy can close it after buf_close
  // Version of the file being parsed; it decides which optional words the section readers expect.
  uint32_t mbs_version;
  // Set by a gather operation in any software segment; it decides whether blobs or an extension
  // trailer follow the coefficients.
  bool blob_expected;
  DNNModelHeader header;
  DNNModelBuffer buffer;
  // One record serves every segment in turn, so what a callback sees through its pointer holds
  // only until the next segment is read.
  DNNModelSegment segment;
  DNNModelSwOperationStream sw_stream;
  // Entries of the big arrays that may be non-zero since the record was last
  // cleared; entries past them are still zero, so a clear can stop there.
  bool records_cleared;
  uint32_t segment_inputs_used;
  uint32_t segment_outputs_used;
  uint32_t sw_buffers_used;
  uint32_t sw_ops_used;
};

namespace {

using vorn_mbs::Fatal;

// Parser and state share one allocation, so the single free in MBSParserDestroy releases both.
struct Handle {
  MBSParser parser;  // first, so the handle pointer is the block pointer
  MBSParserState state;
};

// Zeroes the byte range from 'from' up to but not including 'to'; equal offsets clear nothing.
void ClearBytes(void *record, size_t from, size_t to) {
  memset(static_cast<char *>(record) + from, 0, to - from);
}

// Clears a record's fixed fields and the array entries used since its last
// clear; the rest is still zero from ClearRecordsOnce.
void ClearSegment(MBSParserState *st) {
  DNNModelSegment *s = &st->segment;
  using Entry = DNNModelSegmentBuffer;
  ClearBytes(s, 0, offsetof(DNNModelSegment, inputs));
  ClearBytes(s->inputs, 0, st->segment_inputs_used * sizeof(Entry));
  // The clear resumes at output_count, so a field placed between the inputs array and output_count
  // would keep its old value.
  ClearBytes(s, offsetof(DNNModelSegment, output_count), offsetof(DNNModelSegment, outputs));
  ClearBytes(s->outputs, 0, st->segment_outputs_used * sizeof(Entry));
  ClearBytes(s, offsetof(DNNModelSegment, outputs) + sizeof s->outputs, sizeof *s);
  // The arrays are all zero again here, which is what a count of 0 states.
  st->segment_inputs_used = st->segment_outputs_used = 0;
}

// Works like ClearSegment, with the buffers and ops arrays in place of inputs and outputs. A field
// added between buffers and op_count would be missed.
void ClearSwStream(MBSParserState *st) {
  DNNModelSwOperationStream *sw = &st->sw_stream;
  using Stream = DNNModelSwOperationStream;
  ClearBytes(sw, 0, offsetof(Stream, buffers));
  ClearBytes(sw->buffers, 0, st->sw_buffers_used * sizeof sw->buffers[0]);
  ClearBytes(sw, offsetof(Stream, op_count), offsetof(Stream, ops));
  ClearBytes(sw->ops, 0, st->sw_ops_used * sizeof sw->ops[0]);
  ClearBytes(sw, offsetof(Stream, ops) + sizeof sw->ops, sizeof *sw);
  st->sw_buffers_used = st->sw_ops_used = 0;
}

// The handle's memory is not cleared at creation; this clears the two big
// records in full before their first use.
void ClearRecordsOnce(MBSParserState *st) {
  // A later parse with the same handle relies on the used counts the earlier one left, so the full
  // clear need not be repeated.
  if (st->records_cleared) return;
  memset(&st->segment, 0, sizeof st->segment);
  memset(&st->sw_stream, 0, sizeof st->sw_stream);
  st->segment_inputs_used = st->segment_outputs_used = 0;
  st->sw_buffers_used = st->sw_ops_used = 0;
  st->records_cleared = true;
}

// May be called repeatedly, since free accepts null and the pointer is reset. It needs pages to be
// null or allocated, which NewHandle sees to before any parse.
void FreePages(MBSParserState *st) {
  free(st->segment.pages);
  st->segment.pages = nullptr;
  st->segment.page_count = 0;
}

// Selects the error texts in SegmentTensor and, for kSoftware, a record that ends before the name.
enum class TensorKind { kSegmentInput, kSegmentOutput, kSoftware };

// Reads one model. Every method returns false after printing why.
class Reader {
 public:
  // The cursor is remembered at construction, so Raise can tell when a callback has closed or
  // replaced the one in the parser.
  explicit Reader(MBSParser *parser) : parser_(parser), cur_(parser->buf), st_(parser->state) {}

  bool Run();

 private:
  bool Word(uint32_t *v, vorn_mbs::Site site) { return vorn_mbs::ReadWord(cur_, v, site); }
  bool Text(char *dst, uint32_t length);
  bool Strides(uint32_t *strides, uint32_t *given, uint32_t *innermost, uint32_t *dim2);
  bool Format(vorn_mbs::Format *fmt);
  bool NetworkTensor(DNNModelHeaderBuffer *rec, bool is_input);
  bool SegmentTensor(DNNModelSegmentBuffer *rec, TensorKind kind);
  bool Header();
  bool Buffers();
  bool Segments();
  bool Segment();
  bool HwTail();
  bool SwTail();
  bool Operation(DNNModelSwOperation *op);
  bool Coefficients();
  bool Blobs();
  bool Trailer();
  bool Raise(uint32_t type, const void *data, MBSParserInput *input, int32_t *result);
  bool Destination(const MBSParserInput &in, uint64_t need, const char *what);

  MBSParser *parser_;
  BUF_DESCR *cur_;
  MBSParserState *st_;
};

// Returns false from the enclosing method when the data runs out, so it fits only methods that
// return bool and hold nothing that needs releasing there.
#define READ_WORD(v)                         \
  do {                                       \
    if (!Word(&(v), MBS_SITE)) return false; \
  } while (0)

// The return value says only whether parsing can go on with the same cursor. The callback's own
// verdict goes to *result, and the caller must check it.
bool Reader::Raise(uint32_t type, const void *data, MBSParserInput *input, int32_t *result) {
  // The event lives on this stack frame, so a callback must not keep the pointer.
  const MBSParserEvent event = {type, data, input};
  *result = parser_->callback(parser_, &event, parser_->user);
  // A callback that closed the cursor leaves nothing to read from.
  if (parser_->buf != cur_) {
    Fatal("Empty BUF_DESCR\n");
    return false;
  }
  return true;
}

bool Reader::Text(char *dst, uint32_t length) {
  // Texts are stored padded to whole words: a length of 5 reads 8 bytes, and the terminator then
  // replaces the first padding byte at dst[5]. The destination must therefore have room for the
  // padded length, and for length + 1 when no padding follows.
  const uint32_t padded = (length + 3u) & ~3u;  // length is at most 4095 here
  for (uint32_t i = 0; i < padded; ++i) {
    if (!vorn_mbs::ReadBytes(cur_, dst + i, 1, MBS_SITE)) return false;
  }
  dst[length] = '\0';
  return true;
}

// Reads the stride information in the form the version uses: from 13 on a counted list, in 12 the
// innermost stride and dim2, before that the innermost stride alone. Values that the version does
// not carry are reported as 0.
bool Reader::Strides(uint32_t *strides, uint32_t *given, uint32_t *innermost, uint32_t *dim2) {
  *given = *innermost = *dim2 = 0;
  if (st_->mbs_version >= 13) {
    uint32_t count;
    READ_WORD(count);
    // Checked before the loop, which would otherwise write as many strides as the file claims.
    if (count > MBS_MAX_DIMS) {
      Fatal("unsupported tensor stride count: %u/%u\n", count, MBS_MAX_DIMS);
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) READ_WORD(strides[i]);
    *given = count;
  } else {
    READ_WORD(*innermost);
    if (st_->mbs_version == 12) READ_WORD(*dim2);
  }
  return true;
}

bool Reader::Format(vorn_mbs::Format *fmt) {
  uint32_t word;
  READ_WORD(word);
  // The whole format sits in one word. On failure the message shows its low four bits as the bit
  // depth code.
  if (!vorn_mbs::DecodeFormat(word, fmt)) {
    Fatal("unsupported tensor bit depth code: %u/%u\n", word & 0xFu, MBS_BITDEPTH_LUT_SIZE - 1);
    return false;
  }
  return true;
}

// A template because header and segment records are different types with the same format fields.
// Q8A_scale is not set here: it comes from a further word in the file, present only for Q8A.
template <typename Rec>
void SetFormat(Rec *rec, const vorn_mbs::Format &fmt) {
  rec->bitdepth = fmt.bitdepth;
  rec->plane_pack = fmt.plane_pack;
  rec->exp = fmt.exp;
  rec->is_signed = fmt.is_signed;
  rec->is_float = fmt.is_float;
  rec->is_Q8A = fmt.is_Q8A;
  rec->Q8A_zero = fmt.Q8A_zero;
}

float ScaleFromWord(uint32_t word) {
  float scale;
  // Copies the bit pattern instead of converting the number: the word 0x3F800000 becomes 1.0f.
  memcpy(&scale, &word, sizeof scale);
  return scale;
}

// Reads one network input or output in file order; the words have no tags, so reading one too many
// or too few shifts everything after it.
bool Reader::NetworkTensor(DNNModelHeaderBuffer *rec, bool is_input) {
  READ_WORD(rec->size);
  READ_WORD(rec->dims_count);
  if (rec->dims_count > MBS_MAX_DIMS) {
    Fatal(is_input ? "unsupported input tensor size: %u/%u\n"
                   : "unsupported output tensor size: %u/%u\n",
          rec->dims_count, MBS_MAX_DIMS);
    return false;
  }
  // Dimensions the file does not give count as 1. With dims_count 2, only dims[0] and dims[1] are
  // replaced by the next loop.
  for (uint32_t i = 0; i < MBS_MAX_DIMS; ++i) rec->dims[i] = 1;
  for (uint32_t i = 0; i < rec->dims_count; ++i) READ_WORD(rec->dims[i]);

  vorn_mbs::Format fmt;
  if (!Format(&fmt)) return false;
  SetFormat(rec, fmt);
  if (fmt.is_Q8A) {
    uint32_t scale;
    READ_WORD(scale);
    rec->Q8A_scale = ScaleFromWord(scale);
  } else {
    // Without a stored scale, an input gets two to the power of its exponent: exp -7 gives
    // 0.0078125. An output gets 0.
    rec->Q8A_scale = is_input ? ldexpf(1.0f, fmt.exp) : 0.0f;
  }

  uint32_t given, innermost, dim2;
  if (!Strides(rec->strides, &given, &innermost, &dim2)) return false;
  if (!calculate_header_buffer_strides(rec, given, innermost, dim2)) return false;
  // Older versions have no order word, and the field then keeps the 0 from the clear in Header.
  if (st_->mbs_version >= 12) READ_WORD(rec->order);

  READ_WORD(rec->name_length);
  // Leaves a byte for the terminator that Text writes after the name.
  if (rec->name_length > MBS_TENSOR_NAME_SIZE - 1) {
    Fatal(is_input ? "network input buffer name too long: %u/%u\n"
                   : "network output buffer name too long: %u/%u\n",
          rec->name_length, MBS_TENSOR_NAME_SIZE - 1);
    return false;
  }
  return Text(rec->name, rec->name_length);
}

// Reads a segment input, segment output or software buffer. Unlike in a network tensor, format and
// strides come before the dimensions here. The record must have been cleared, since optional
// fields are written only when the file has them.
bool Reader::SegmentTensor(DNNModelSegmentBuffer *rec, TensorKind kind) {
  READ_WORD(rec->buffer_index);
  READ_WORD(rec->offset);
  READ_WORD(rec->size);

  vorn_mbs::Format fmt;
  if (!Format(&fmt)) return false;
  // Network tensors are accepted with a plane_pack of 0, but the tensors of a segment are not.
  if (fmt.plane_pack == 0) {
    Fatal("%s", kind == TensorKind::kSegmentInput    ? "invalid input format\n"
                : kind == TensorKind::kSegmentOutput ? "invalid output format\n"
                                                     : "invalid software buff format\n");
    return false;
  }
  SetFormat(rec, fmt);
  if (fmt.is_Q8A) {
    uint32_t scale;
    READ_WORD(scale);
    rec->Q8A_scale = ScaleFromWord(scale);
  }

  uint32_t given, innermost, dim2;
  // The dimensions are not known yet, so the stride numbers are held in locals until the
  // calculation below can use them.
  if (!Strides(rec->strides, &given, &innermost, &dim2)) return false;
  if (st_->mbs_version >= 12) READ_WORD(rec->order);

  READ_WORD(rec->dims_count);
  if (rec->dims_count > MBS_MAX_DIMS) {
    Fatal(kind == TensorKind::kSegmentOutput ? "unsupported segment output tensor size: %u/%u\n"
                                             : "unsupported segment input tensor size: %u/%u\n",
          rec->dims_count, MBS_MAX_DIMS);
    return false;
  }
  for (uint32_t i = 0; i < MBS_MAX_DIMS; ++i) rec->dims[i] = 1;
  for (uint32_t i = 0; i < rec->dims_count; ++i) READ_WORD(rec->dims[i]);
  // Has to wait for the dimensions and runs before the record counts as complete; a failure ends
  // the parse.
  if (!calculate_segment_buffer_strides(rec, given, innermost, dim2)) return false;

  READ_WORD(rec->tensor_id);
  // A software buffer has no name in the file, so reading on would take words of the next record.
  if (kind == TensorKind::kSoftware) return true;

  READ_WORD(rec->name_length);
  if (rec->name_length > MBS_TENSOR_NAME_SIZE - 1) {
    Fatal(kind == TensorKind::kSegmentInput ? "input buffer tensor name too long: %u/%u\n"
                                            : "output buffer tensor name too long: %u/%u\n",
          rec->name_length, MBS_TENSOR_NAME_SIZE - 1);
    return false;
  }
  return Text(rec->name, rec->name_length);
}

bool Reader::Header() {
  DNNModelHeader &h = st_->header;
  // Fields that an older version lacks, such as brn_count before 14, reach the callback as 0.
  memset(&h, 0, sizeof h);

  READ_WORD(h.magic);
  if (h.magic != MBS_MAGIC) {
    Fatal("invalid magic number %x (expecting %x). Invalid MBS file.\n", h.magic, MBS_MAGIC);
    return false;
  }
  READ_WORD(h.version);
  if (h.version < MBS_VERSION_MIN || h.version > MBS_VERSION_MAX) {
    Fatal(
        "invalid MBS version number: %#x. Expecting MBS version in range: [%#x, %#x]. "
        "Probably the MBS file was created using the wrong version of kordex\n",
        h.version, MBS_VERSION_MIN, MBS_VERSION_MAX);
    return false;
  }
  // Must be stored before the tensors are read, because Strides and NetworkTensor choose their
  // layout by it.
  st_->mbs_version = h.version;
  READ_WORD(h.word2);
  READ_WORD(h.word3);
  uint32_t low, high;
  READ_WORD(low);
  READ_WORD(high);
  // The low word comes first in the file: low 1 and high 2 give 0x200000001. The cast comes before
  // the shift, which would otherwise be done in 32 bits.
  h.submit_word = static_cast<uint64_t>(high) << 32 | low;

  READ_WORD(h.input_count);
  if (h.input_count > MBS_MAX_NETWORK_INPUTS) {
    Fatal("unsupported network input count: %u/%u\n", h.input_count, MBS_MAX_NETWORK_INPUTS);
    return false;
  }
  for (uint32_t i = 0; i < h.input_count; ++i) {
    if (!NetworkTensor(&h.inputs[i], true)) return false;
  }
  READ_WORD(h.output_count);
  if (h.output_count > MBS_MAX_NETWORK_OUTPUTS) {
    Fatal("unsupported network output count: %u/%u\n", h.output_count, MBS_MAX_NETWORK_OUTPUTS);
    return false;
  }
  for (uint32_t i = 0; i < h.output_count; ++i) {
    if (!NetworkTensor(&h.outputs[i], false)) return false;
  }
  if (h.version >= 14) {
    READ_WORD(h.brn_count);
    if (h.brn_count > MBS_MAX_BRNS) {
      Fatal("Too many BRNs (max %d)\n", static_cast<int>(MBS_MAX_BRNS));
      return false;
    }
    for (uint32_t i = 0; i < h.brn_count; ++i) READ_WORD(h.brns[i]);
  }

  int32_t result;
  // Raised only after the whole header has been read and checked, so the callback never gets a
  // half-filled one.
  if (!Raise(MBS_EVENT_HEADER, &h, nullptr, &result)) return false;
  if (result != 0) {
    Fatal("%s", "parsing header section - callback function returned error\n");
    return false;
  }
  return true;
}

// Reports the buffers one at a time through a single record. The count needs no upper limit,
// because nothing is allocated for it and a count that is too large ends when the data does.
bool Reader::Buffers() {
  uint32_t count;
  READ_WORD(count);
  if (count == 0) {
    Fatal("wrong number of buffers: %u\n", count);
    return false;
  }
  DNNModelBuffer &b = st_->buffer;
  for (uint32_t i = 0; i < count; ++i) {
    // The record is overwritten in the next round, so a callback has to copy what it wants to
    // keep.
    memset(&b, 0, sizeof b);
    READ_WORD(b.kind);
    READ_WORD(b.size);
    if (b.size == 0) {
      Fatal("%s", "buffer size 0 is invalid\n");
      return false;
    }
    // Buffer numbers start at 1: the first buffer in the file is reported with index 1.
    b.index = i + 1;
    int32_t result;
    if (!Raise(MBS_EVENT_BUFFER, &b, nullptr, &result)) return false;
    if (result != 0) {
      Fatal("%s", "parsing buffer section - callback function returned error\n");
      return false;
    }
  }
  return true;
}

bool Reader::Segments() {
  uint32_t count;
  READ_WORD(count);
  if (count == 0) {
    Fatal("wrong number of segments: %u\n", count);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const bool ok = Segment();
    // Done before the result is looked at, so the page list is released on failure too.
    FreePages(st_);
    if (!ok) return false;
  }
  return true;
}

// Reads the part that both segment types share, raises the segment event and goes on to the tail
// for the type.
bool Reader::Segment() {
  DNNModelSegment &s = st_->segment;
  // Comes before the clear, which zeroes the fixed fields and would lose a page list still held.
  FreePages(st_);
  ClearSegment(st_);

  READ_WORD(s.id);
  READ_WORD(s.type);
  if (s.type != DNN_SEGMENT_HW && s.type != DNN_SEGMENT_SW) {
    Fatal("invalid MBS file: unsupported segment type %u\n", s.type);
    return false;
  }
  READ_WORD(s.segment_word);
  READ_WORD(s.input_count);
  if (s.input_count > MBS_MAX_SEGMENT_INPUTS) {
    Fatal("unsupported segment input count: %u/%u\n", s.input_count, MBS_MAX_SEGMENT_INPUTS);
    return false;
  }
  // Set before the entries are read, so that after a failure halfway the next clear still covers
  // the ones already filled. The same holds for the outputs below.
  st_->segment_inputs_used = s.input_count;
  for (uint32_t i = 0; i < s.input_count; ++i) {
    if (!SegmentTensor(&s.inputs[i], TensorKind::kSegmentInput)) return false;
  }
  READ_WORD(s.output_count);
  if (s.output_count > MBS_MAX_SEGMENT_OUTPUTS) {
    Fatal("unsupported segment output count: %u/%u\n", s.output_count, MBS_MAX_SEGMENT_OUTPUTS);
    return false;
  }
  st_->segment_outputs_used = s.output_count;
  for (uint32_t i = 0; i < s.output_count; ++i) {
    if (!SegmentTensor(&s.outputs[i], TensorKind::kSegmentOutput)) return false;
  }
  READ_WORD(s.onchip_param);

  uint32_t pages;
  READ_WORD(pages);
  // With no pages, the list stays null and page_count 0.
  if (pages != 0) {
    // Allocate only what the data can hold; the word-by-word read of a
    // longer list would stop at the end of the data.
    if (static_cast<uint64_t>(pages) * 4u > vorn_mbs::Remaining(cur_)) {
      return vorn_mbs::FailRead(cur_, 4, MBS_SITE);
    }
    s.pages = static_cast<uint32_t *>(malloc(static_cast<size_t>(pages) * sizeof(uint32_t)));
    if (!s.pages) {
      Fatal("Memory allocation failed for page indexes, page count %u", pages);
      return false;
    }
    s.page_count = pages;
    // A failed read may simply return here: Segments frees the list.
    for (uint32_t i = 0; i < pages; ++i) READ_WORD(s.pages[i]);
  }

  int32_t result;
  // At this point the inputs, outputs and pages are complete, but the register mapping and the
  // software operations have not been read.
  if (!Raise(MBS_EVENT_SEGMENT, &s, nullptr, &result)) return false;
  if (result != 0) {
    Fatal("%s", "parsing HW segment section - callback function returned error\n");
    return false;
  }
  return s.type == DNN_SEGMENT_HW ? HwTail() : SwTail();
}

// Reads the register mapping, then lets the callback name the memory that the command stream is
// copied into.
bool Reader::HwTail() {
  DNNModelSegment &s = st_->segment;
  uint32_t regions;
  READ_WORD(regions);
  if (regions == 0 || regions > MBS_MAX_MAPPINGS) {
    Fatal("invalid number of mapped regions %u/%lu\n", regions,
          static_cast<unsigned long>(MBS_MAX_MAPPINGS));
    return false;
  }
  // Slot 0 is taken by a fixed entry, so the array has room for one region fewer than its size.
  if (regions == MBS_MAX_MAPPINGS) {
    Fatal("too many register buffer mapping :%u/%u\n", regions, MBS_MAX_MAPPINGS - 1);
    return false;
  }
  // The file's entries go into slots 1 to regions: three regions fill mapping[1] to mapping[3] and
  // give a mapping_count of 4.
  s.mapping[0] = 0;
  for (uint32_t i = 1; i <= regions; ++i) READ_WORD(s.mapping[i]);
  s.mapping_count = regions + 1;

  uint32_t words;
  READ_WORD(words);
  READ_WORD(s.cmd_buffer_index);
  // Computed in 64 bits: 0x40000000 words are 0x100000000 bytes, which would wrap to 0 in 32 bits
  // and pass the check below.
  const uint64_t need = static_cast<uint64_t>(words) * 4u;
  // Checked before the event, so the callback is not asked for memory for a stream the data cannot
  // hold.
  if (need > vorn_mbs::Remaining(cur_)) return vorn_mbs::FailRead(cur_, need, MBS_SITE);

  // The size starts at 0 here, so the callback has to set both buf and size; the needed size is
  // not passed in.
  MBSParserInput in = {nullptr, 0, 0};
  int32_t result;
  if (!Raise(MBS_EVENT_CMD_STREAM, &s, &in, &result)) return false;
  if (result != 0) {
    Fatal("parsing command stream section - callback function returned error: %d\n", result);
    return false;
  }
  // A null buffer is refused even for a stream of zero words, unlike in Destination.
  if (!in.buf || in.size < need) {
    Fatal("%s", "invalid input buffer\n");
    return false;
  }
  return vorn_mbs::ReadBytes(cur_, in.buf, need, MBS_SITE);
}

bool Reader::Operation(DNNModelSwOperation *op) {
  READ_WORD(op->type);
  // Never reset during a parse, so one gather operation in any segment is enough to make Run read
  // blobs.
  if (op->type == DNN_SW_OP_GATHER) st_->blob_expected = true;
  // From version 15 on, an operation carries its name, layer name and parameters as texts; earlier
  // ones carry a counted list of parameter words. The fields of the other form stay 0.
  if (st_->mbs_version >= 15) {
    READ_WORD(op->name_length);
    if (op->name_length > MBS_OP_NAME_SIZE - 1) {
      Fatal("software operation name too long: %u vs /%u\n", op->name_length, MBS_OP_NAME_SIZE - 1);
      return false;
    }
    if (!Text(op->name, op->name_length)) return false;
    READ_WORD(op->layer_name_length);
    if (op->layer_name_length > MBS_OP_NAME_SIZE - 1) {
      Fatal("software operation layer name too long: %u vs %u\n", op->layer_name_length,
            MBS_OP_NAME_SIZE - 1);
      return false;
    }
    if (!Text(op->layer_name, op->layer_name_length)) return false;
    READ_WORD(op->params_text_length);
    if (op->params_text_length > MBS_OP_PARAMS_TEXT_SIZE - 1) {
      Fatal("software operation parameters string too long: %u vs %u\n", op->params_text_length,
            MBS_OP_PARAMS_TEXT_SIZE - 1);
      return false;
    }
    if (!Text(op->params_text, op->params_text_length)) return false;
  } else {
    READ_WORD(op->param_count);
    if (op->param_count > MBS_MAX_OP_PARAMS) {
      Fatal("unsupported operation parameters count: %u/%u\n", op->param_count, MBS_MAX_OP_PARAMS);
      return false;
    }
    for (uint32_t i = 0; i < op->param_count; ++i) READ_WORD(op->params[i]);
  }
  // Both layouts meet again here: the input and output lists are stored the same way in every
  // version.
  READ_WORD(op->input_count);
  if (op->input_count > MBS_MAX_OP_INPUTS) {
    Fatal("unsupported operation inputs count: %u/%u\n", op->input_count, MBS_MAX_OP_INPUTS);
    return false;
  }
  for (uint32_t i = 0; i < op->input_count; ++i) READ_WORD(op->inputs[i]);
  READ_WORD(op->output_count);
  if (op->output_count > MBS_MAX_OP_OUTPUTS) {
    Fatal("unsupported operation outputs count: %u/%u\n", op->output_count, MBS_MAX_OP_OUTPUTS);
    return false;
  }
  for (uint32_t i = 0; i < op->output_count; ++i) READ_WORD(op->outputs[i]);
  return true;
}

// Collects all buffers and operations of a software segment and raises one event for the whole
// stream.
bool Reader::SwTail() {
  DNNModelSwOperationStream &sw = st_->sw_stream;
  // The record is shared by all software segments, so entries of the previous one must go before
  // new ones are read.
  ClearSwStream(st_);
  READ_WORD(sw.buffer_count);
  if (sw.buffer_count > MBS_MAX_SW_BUFFERS) {
    Fatal("unsupported segment software buffer count: %u/%u\n", sw.buffer_count,
          MBS_MAX_SW_BUFFERS);
    return false;
  }
  // Recorded ahead of the loop for the same reason as the input count in Segment.
  st_->sw_buffers_used = sw.buffer_count;
  for (uint32_t i = 0; i < sw.buffer_count; ++i) {
    if (!SegmentTensor(&sw.buffers[i], TensorKind::kSoftware)) return false;
  }
  READ_WORD(sw.op_count);
  if (sw.op_count > MBS_MAX_SW_OPS) {
    Fatal("unsupported segment operations count: %u/%u\n", sw.op_count, MBS_MAX_SW_OPS);
    return false;
  }
  st_->sw_ops_used = sw.op_count;
  for (uint32_t i = 0; i < sw.op_count; ++i) {
    if (!Operation(&sw.ops[i])) return false;
  }
  int32_t result;
  if (!Raise(MBS_EVENT_SW_OP_STREAM, &sw, nullptr, &result)) return false;
  if (result != 0) {
    Fatal("%s", "parsing sw operations section - callback function returned error\n");
    return false;
  }
  return true;
}

// Checks the callback's destination for `need` bytes of coefficients or a
// blob; an empty destination is fine only when there is nothing to copy.
bool Reader::Destination(const MBSParserInput &in, uint64_t need, const char *what) {
  // A null pointer is accepted here, so a caller must not copy when need is 0. A non-zero size
  // with a null pointer still fails below.
  if (in.size == 0 && need == 0) return true;
  if (!in.buf || in.size < need) {
    Fatal("invalid %s buffer: size:%u/%u ptr:%p\n", what, static_cast<uint32_t>(need), in.size,
          in.buf);
    return false;
  }
  return true;
}

bool Reader::Coefficients() {
  uint32_t words;
  READ_WORD(words);
  const uint64_t need = static_cast<uint64_t>(words) * 4u;
  if (need > vorn_mbs::Remaining(cur_)) return vorn_mbs::FailRead(cur_, need, MBS_SITE);
  // The size field of the callback's input has 32 bits; 0x40000000 words would need 0x100000000
  // bytes and could not be announced.
  if (need > UINT32_MAX) {
    Fatal("coefficient section too large: 0x%" PRIx64 " bytes\n", need);
    return false;
  }
  // The callback finds the needed size already filled in and has to supply buf. The event is
  // raised for an empty section too.
  MBSParserInput in = {nullptr, static_cast<uint32_t>(need), 0};
  int32_t result;
  if (!Raise(MBS_EVENT_COEFFICIENTS, nullptr, &in, &result)) return false;
  if (result != 0) {
    Fatal("parsing coefficient section - callback function returned error:%d\n", result);
    return false;
  }
  if (!Destination(in, need, "coeff")) return false;
  // The copy is skipped for an empty section because buf may be null then.
  return need == 0 || vorn_mbs::ReadBytes(cur_, in.buf, need, MBS_SITE);
}

// Blobs have no count: records of size, index and data follow one another until the data ends, and
// having none is accepted.
bool Reader::Blobs() {
  while (vorn_mbs::Remaining(cur_) > 0) {
    // A record must at least start with a whole size word.
    const uint8_t *mark = cur_->cursor;
    uint32_t peek;
    READ_WORD(peek);
    cur_->cursor = mark;

    uint32_t size, index;
    READ_WORD(size);
    READ_WORD(index);
    // The size is in bytes and no padding is skipped after the data, so the next record starts
    // directly behind it.
    if (size > vorn_mbs::Remaining(cur_)) return vorn_mbs::FailRead(cur_, size, MBS_SITE);
    // The callback is told the size and index of the blob and answers with the destination in buf.
    MBSParserInput in = {nullptr, size, index};
    int32_t result;
    if (!Raise(MBS_EVENT_GENERAL_BLOB, nullptr, &in, &result)) return false;
    if (result != 0) {
      Fatal("parsing blob section - callback function returned error:%d\n", result);
      return false;
    }
    if (!Destination(in, size, "general blob")) return false;
    if (size != 0 && !vorn_mbs::ReadBytes(cur_, in.buf, size, MBS_SITE)) return false;
  }
  return true;
}

// Accepts either the end of the data or an extension section, whose blocks are stepped over
// without an event.
bool Reader::Trailer() {
  if (vorn_mbs::Remaining(cur_) == 0) return true;
  uint32_t magic;
  // Left-over data that does not start with the extension magic counts as a file that is too long.
  if (!Word(&magic, MBS_SITE) || magic != MBS_EXTENSION_MAGIC) {
    Fatal("%s", "MBS file is too long\n");
    return false;
  }
  uint32_t blocks;
  if (!Word(&blocks, MBS_SITE)) {
    Fatal("%s", "Failed to read extension block count\n");
    return false;
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    uint32_t head;
    if (vorn_mbs::Remaining(cur_) == 0 || !Word(&head, MBS_SITE)) {
      Fatal("%s", "Failed to read Extension block subbock header\n");
      return false;
    }
    // The upper 24 bits of the head hold the payload length in bytes, rounded up here to whole
    // words: a head of 0x00000503 means 5 bytes, so 8 are passed over.
    const uint64_t payload = static_cast<uint64_t>(((head >> 8) + 3u) / 4u) * 4u;
    if (!vorn_mbs::ReadBytes(cur_, nullptr, payload, MBS_SITE)) {
      Fatal("%s", "Failed to read extension sub block\n");
      return false;
    }
  }
  return true;
}

bool Reader::Run() {
  // The sections have no directory, so each must be read to its end before the next can start; the
  // first failure ends the parse.
  if (!Header() || !Buffers() || !Segments() || !Coefficients()) return false;
  return st_->blob_expected ? Blobs() : Trailer();
}

#undef READ_WORD

Handle *NewHandle(MBSParserCallback callback, void *user) {
  // Not cleared as a whole: each record is cleared right before it is filled.
  Handle *h = static_cast<Handle *>(malloc(sizeof(Handle)));
  if (!h) return nullptr;
  // The fields set here are those that may be read before a parse fills them, for instance when a
  // handle is destroyed without having been parsed.
  h->parser.buf = nullptr;
  // 0 is a valid descriptor, so -1 marks a handle that has no file to close.
  h->state.fd = -1;
  h->state.mbs_version = 0;
  h->state.blob_expected = false;
  h->state.records_cleared = false;
  h->state.segment.pages = nullptr;
  h->state.segment.page_count = 0;
  h->parser.callback = callback;
  h->parser.user = user;
  h->parser.state = &h->state;
  return h;
}

}  // namespace

// On success the handle owns the descriptor and the cursor until MBSParserDestroy. On failure both
// are released and *out is not written.
int32_t MBSParserCreateFromFile(MBSParser **out, const char *path, MBSParserCallback callback,
                                void *user) {
  if (!out || !path || !callback) {
    Fatal("%s", "invalid arguments\n");
    return -1;
  }
  Handle *h = NewHandle(callback, user);
  if (!h) {
    Fatal("malloc failure: %s\n", strerror(errno));
    return -1;
  }
  // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fatal("open(%s) failed (%s)\n", path, strerror(errno));
    free(h);
    return -1;
  }
  h->state.fd = fd;
  h->parser.buf = vorn_mbs::OpenFileCursor(fd, path);
  if (!h->parser.buf) {
    close(fd);
    free(h);
    return -1;
  }
  *out = &h->parser;
  return 0;
}

// Works as for a file but without a descriptor: fd stays -1, so Destroy closes none.
int32_t MBSParserCreateFromBuffer(MBSParser **out, const void *data, uint32_t size,
                                  MBSParserCallback callback, void *user) {
  if (!out || !data || !callback) {
    Fatal("%s", "invalid arguments\n");
    return -1;
  }
  Handle *h = NewHandle(callback, user);
  if (!h) {
    Fatal("malloc failure: %s: %d\n", vorn_mbs::BaseName(__FILE__), __LINE__);
    return -1;
  }
  h->parser.buf = vorn_mbs::OpenBufferCursor(data, size);
  if (!h->parser.buf) {
    free(h);
    return -1;
  }
  *out = &h->parser;
  return 0;
}

int32_t MBSParserParse(MBSParser *parser) {
  if (!parser || !parser->state || !parser->callback) {
    Fatal("%s", "invalid arguments\n");
    return -1;
  }
  // With the cursor already closed there is nothing to parse, and the call succeeds without
  // raising an event.
  if (!parser->buf) return 0;
  MBSParserState *st = parser->state;
  // Reset for every parse, so that a gather operation seen by an earlier one does not make this
  // one expect blobs.
  st->mbs_version = 0;
  st->blob_expected = false;
  // Comes before ClearRecordsOnce, whose full clear overwrites the page pointer without freeing
  // it.
  FreePages(st);
  ClearRecordsOnce(st);
  Reader reader(parser);
  const bool ok = reader.Run();
  // Frees the page list on both outcomes, so no handle keeps one between parses.
  FreePages(st);
  return ok ? 0 : -1;
}

int32_t MBSParserDestroy(MBSParser *parser) {
  if (!parser) {
    Fatal("%s", "invalid arguments\n");
    return -1;
  }
  // The cursor goes first and the descriptor it was opened on after it. A callback may have closed
  // the cursor already, hence the test.
  if (parser->buf) buf_close(parser);
  if (MBSParserState *st = parser->state) {
    FreePages(st);
    if (st->fd >= 0) close(st->fd);
  }
  // The state lies in the same block, so its page list and descriptor have to be released before
  // this.
  free(parser);
  return 0;
}
