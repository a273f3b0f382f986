// Writes a small model file, parses it with libvornsession.so's model-file
// parser and prints each event it delivers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mbs_models.h"
#include "mbs_writer.h"
#include "qel_mbs_parser.h"

namespace {

const char* const kEventNames[] = {"HEADER",        "BUFFER",       "SEGMENT",     "CMD_STREAM",
                                   "SW_OP_STREAM",  "COEFFICIENTS", "GENERAL_BLOB"};

template <typename T>
std::string Dims(const T& t) {
  std::string s = "[";
  for (uint32_t i = 0; i < t.dims_count; ++i) s += (i ? "x" : "") + std::to_string(t.dims[i]);
  return s + "]";
}

template <typename T>
std::string Strides(const T& t) {
  std::string s = "(";
  for (uint32_t i = 0; i < t.dims_count; ++i) {
    s += i ? ", " : "";
    s += t.strides[i] == MBS_STRIDE_UNKNOWN ? "?" : std::to_string(t.strides[i]);
  }
  return s + ")";
}

template <typename T>
void PrintTensor(const char* what, const T& t) {
  std::printf("    %s '%s' %s strides %s, %u bytes, %u-bit%s%s%s, pack %u, exp %d", what, t.name,
              Dims(t).c_str(), Strides(t).c_str(), t.size, t.bitdepth,
              t.is_signed ? " signed" : "", t.is_float ? " float" : "", t.is_Q8A ? " Q8A" : "",
              t.plane_pack, t.exp);
  if (t.is_Q8A) std::printf(", zero %u scale %g", t.Q8A_zero, t.Q8A_scale);
  std::printf("\n");
}

void PrintSegmentTensor(const char* what, const DNNModelSegmentBuffer& t) {
  PrintTensor(what, t);
  std::printf("      tensor id %u in buffer %u at offset %u\n", t.tensor_id, t.buffer_index,
              t.offset);
}

// Destinations for the bytes the parser copies out of the model.
struct Loader {
  std::vector<DNNModelBuffer> buffers;
  std::vector<std::vector<uint8_t>> memory;
};

void Supply(Loader& l, MBSParserInput* in, uint32_t size) {
  if (size == 0) return;
  l.memory.emplace_back(size);
  in->buf = l.memory.back().data();
  in->size = size;
}

int32_t OnEvent(MBSParser*, const MBSParserEvent* e, void* user) {
  Loader& l = *static_cast<Loader*>(user);
  std::printf("event %s\n", e->type < 7 ? kEventNames[e->type] : "?");
  switch (e->type) {
    case MBS_EVENT_HEADER: {
      auto* h = static_cast<const DNNModelHeader*>(e->data);
      std::printf("    version %u, submit word 0x%llx, %u inputs, %u outputs, %u BRNs\n",
                  h->version, static_cast<unsigned long long>(h->submit_word), h->input_count,
                  h->output_count, h->brn_count);
      for (uint32_t i = 0; i < h->input_count; ++i) PrintTensor("input", h->inputs[i]);
      for (uint32_t i = 0; i < h->output_count; ++i) PrintTensor("output", h->outputs[i]);
      for (uint32_t i = 0; i < h->brn_count; ++i) std::printf("    BRN %u\n", h->brns[i]);
      break;
    }
    case MBS_EVENT_BUFFER: {
      auto* b = static_cast<const DNNModelBuffer*>(e->data);
      std::printf("    buffer %u: kind %u, %u bytes\n", b->index, b->kind, b->size);
      l.buffers.push_back(*b);
      break;
    }
    case MBS_EVENT_SEGMENT: {
      auto* s = static_cast<const DNNModelSegment*>(e->data);
      std::printf("    %s segment %u, word 0x%x, on-chip parameter %u, %u pages\n",
                  s->type == DNN_SEGMENT_HW ? "hardware" : "software", s->id, s->segment_word,
                  s->onchip_param, s->page_count);
      for (uint32_t i = 0; i < s->input_count; ++i) PrintSegmentTensor("input", s->inputs[i]);
      for (uint32_t i = 0; i < s->output_count; ++i) PrintSegmentTensor("output", s->outputs[i]);
      break;
    }
    case MBS_EVENT_CMD_STREAM: {
      auto* s = static_cast<const DNNModelSegment*>(e->data);
      std::printf("    into buffer %u, register map:", s->cmd_buffer_index);
      for (uint32_t i = 1; i < s->mapping_count; ++i) std::printf(" %u->%u", i, s->mapping[i]);
      std::printf("\n");
      for (const DNNModelBuffer& b : l.buffers)
        if (b.index == s->cmd_buffer_index) Supply(l, e->input, b.size);
      break;
    }
    case MBS_EVENT_SW_OP_STREAM: {
      auto* st = static_cast<const DNNModelSwOperationStream*>(e->data);
      for (uint32_t i = 0; i < st->buffer_count; ++i)
        PrintSegmentTensor("software buffer", st->buffers[i]);
      for (uint32_t i = 0; i < st->op_count; ++i) {
        const DNNModelSwOperation& op = st->ops[i];
        std::printf("    operation type %u '%s' layer '%s', %u inputs, %u outputs", op.type,
                    op.name, op.layer_name, op.input_count, op.output_count);
        if (op.params_text_length) std::printf(", parameters %s", op.params_text);
        for (uint32_t k = 0; k < op.param_count; ++k)
          std::printf("%s%u", k ? " " : ", parameter words ", op.params[k]);
        std::printf("\n");
      }
      break;
    }
    case MBS_EVENT_COEFFICIENTS:
      std::printf("    %u bytes\n", e->input->size);
      Supply(l, e->input, e->input->size);
      break;
    case MBS_EVENT_GENERAL_BLOB:
      std::printf("    %u bytes for buffer %u\n", e->input->size, e->input->index);
      Supply(l, e->input, e->input->size);
      break;
  }
  return 0;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/vorn_sample_XXXXXX.mbs";
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) {
    std::perror("mkstemps");
    return 1;
  }
  close(fd);
  mbs_writer::Image img = mbs_writer::Write(mbs_writer::RichModel(15, mbs_writer::Tail::kBlobs));
  if (!img.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    unlink(path.c_str());
    return 1;
  }
  std::printf("model file %s, %zu bytes\n", path.c_str(), img.bytes.size());

  Loader loader;
  MBSParser* parser = nullptr;
  int rc = MBSParserCreateFromFile(&parser, path.c_str(), &OnEvent, &loader);
  if (rc == 0) {
    rc = MBSParserParse(parser);
    MBSParserDestroy(parser);
  }
  unlink(path.c_str());
  std::printf("parse %s\n", rc == 0 ? "succeeded" : "failed");
  return rc == 0 ? 0 : 1;
}
