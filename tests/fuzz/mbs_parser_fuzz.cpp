// Feeds arbitrary bytes to the buffer parser with a callback that supplies
// destinations as a loader would and reads every record it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_mbs_parser.h"

namespace {

constexpr uint32_t kMaxDestination = 1u << 20;

struct Sink {
  std::vector<DNNModelBuffer> buffers;
  std::vector<uint8_t> dest;
  uint64_t checksum = 0;
};

void Touch(Sink& s, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) s.checksum += b[i];
}

// Supplies a destination of the requested size, as long as it stays small.
// A new vector each time: one reused from a larger request would keep its
// capacity, and a copy past `size` would go unnoticed.
void Supply(Sink& s, MBSParserInput* in, uint32_t size) {
  if (size == 0 || size > kMaxDestination) return;
  s.dest = std::vector<uint8_t>(size);
  in->buf = s.dest.data();
  in->size = size;
}

int32_t Callback(MBSParser*, const MBSParserEvent* e, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  switch (e->type) {
    case MBS_EVENT_HEADER:
      Touch(s, e->data, sizeof(DNNModelHeader));
      break;
    case MBS_EVENT_BUFFER:
      s.buffers.push_back(*static_cast<const DNNModelBuffer*>(e->data));
      break;
    case MBS_EVENT_SEGMENT: {
      auto* seg = static_cast<const DNNModelSegment*>(e->data);
      Touch(s, seg, sizeof *seg);
      if (seg->pages) Touch(s, seg->pages, seg->page_count * sizeof(uint32_t));
      break;
    }
    case MBS_EVENT_CMD_STREAM: {
      auto* seg = static_cast<const DNNModelSegment*>(e->data);
      for (const DNNModelBuffer& b : s.buffers)
        if (b.index == seg->cmd_buffer_index) Supply(s, e->input, b.size);
      break;
    }
    case MBS_EVENT_SW_OP_STREAM:
      Touch(s, e->data, sizeof(DNNModelSwOperationStream));
      break;
    case MBS_EVENT_COEFFICIENTS:
    case MBS_EVENT_GENERAL_BLOB:
      Supply(s, e->input, e->input->size);
      break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > UINT32_MAX) return 0;
  // A private copy, so that reading past the input is caught exactly.
  std::vector<uint8_t> bytes(data, data + size);
  Sink sink;
  MBSParser* parser = nullptr;
  if (MBSParserCreateFromBuffer(&parser, bytes.data(), static_cast<uint32_t>(size), &Callback,
                                &sink) != 0)
    __builtin_trap();
  int32_t rc = MBSParserParse(parser);
  if (rc != 0 && rc != -1) __builtin_trap();
  if (MBSParserDestroy(parser) != 0) __builtin_trap();
  return 0;
}
