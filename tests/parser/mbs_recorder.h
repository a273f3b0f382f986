// Records what a parse delivers: copies of every event's record and of the
// bytes the parser wrote into the destinations the recorder supplied.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel_mbs_parser.h"

namespace mbs_test {

struct CmdStream {
  std::unique_ptr<DNNModelSegment> segment;
  std::vector<uint8_t> bytes;  // the destination after the copy
};

struct Blob {
  uint32_t index = 0;
  std::vector<uint8_t> bytes;
};

class Recorder {
 public:
  // Runs after the recorder filled in a destination; its result is the
  // callback's result. Lets a test refuse an event or spoil a destination.
  std::function<int32_t(const MBSParserEvent&, MBSParserInput*)> hook;
  // Destinations above this many bytes are not supplied (buf stays null).
  size_t max_destination = 16u << 20;

  std::vector<uint32_t> types;
  std::vector<const void*> data;         // each event's record pointer
  std::vector<MBSParserInput> presets;   // copying events' input as received
  std::unique_ptr<DNNModelHeader> header;
  std::vector<DNNModelBuffer> buffers;
  std::vector<std::unique_ptr<DNNModelSegment>> segments;
  std::vector<std::vector<uint32_t>> pages;
  std::vector<CmdStream> cmd_streams;
  std::vector<std::unique_ptr<DNNModelSwOperationStream>> sw_streams;
  std::vector<uint8_t> coefficients;
  std::vector<Blob> blobs;

  static int32_t Callback(MBSParser*, const MBSParserEvent* event, void* user) {
    return static_cast<Recorder*>(user)->On(*event);
  }

  // Destinations stay valid after the parse so a test can compare them.
  int32_t On(const MBSParserEvent& e) {
    types.push_back(e.type);
    data.push_back(e.data);
    if (e.input) presets.push_back(*e.input);
    switch (e.type) {
      case MBS_EVENT_HEADER:
        header = Copy(static_cast<const DNNModelHeader*>(e.data));
        break;
      case MBS_EVENT_BUFFER:
        buffers.push_back(*static_cast<const DNNModelBuffer*>(e.data));
        break;
      case MBS_EVENT_SEGMENT: {
        auto* s = static_cast<const DNNModelSegment*>(e.data);
        segments.push_back(Copy(s));
        pages.emplace_back(s->pages, s->pages + (s->pages ? s->page_count : 0));
        break;
      }
      case MBS_EVENT_CMD_STREAM: {
        auto* s = static_cast<const DNNModelSegment*>(e.data);
        CmdStream c;
        c.segment = Copy(s);
        // The stream goes into the model buffer the segment names.
        for (const auto& b : buffers)
          if (b.index == s->cmd_buffer_index && b.size <= max_destination) c.bytes.resize(b.size);
        cmd_streams.push_back(std::move(c));
        Supply(e.input, cmd_streams.back().bytes);
        break;
      }
      case MBS_EVENT_SW_OP_STREAM:
        sw_streams.push_back(Copy(static_cast<const DNNModelSwOperationStream*>(e.data)));
        break;
      case MBS_EVENT_COEFFICIENTS:
        if (e.input && e.input->size <= max_destination) coefficients.resize(e.input->size);
        Supply(e.input, coefficients);
        break;
      case MBS_EVENT_GENERAL_BLOB: {
        Blob b;
        if (e.input) {
          b.index = e.input->index;
          if (e.input->size <= max_destination) b.bytes.resize(e.input->size);
        }
        blobs.push_back(std::move(b));
        Supply(e.input, blobs.back().bytes);
        break;
      }
      default:
        ADD_FAILURE() << "unknown event type " << e.type;
    }
    return hook ? hook(e, e.input) : 0;
  }

 private:
  template <typename T>
  static std::unique_ptr<T> Copy(const T* p) {
    EXPECT_NE(p, nullptr);
    return p ? std::make_unique<T>(*p) : nullptr;
  }

  static void Supply(MBSParserInput* in, std::vector<uint8_t>& dest) {
    EXPECT_NE(in, nullptr);
    if (!in || dest.empty()) return;
    in->buf = dest.data();
    in->size = static_cast<uint32_t>(dest.size());
  }
};

struct Outcome {
  int32_t rc = 0;
  std::string err;  // what the parse printed on standard error
};

// Parses the bytes from a buffer into the recorder, capturing stderr.
inline Outcome ParseBytes(const std::vector<uint8_t>& bytes, Recorder& rec) {
  Outcome out;
  testing::internal::CaptureStderr();
  MBSParser* parser = nullptr;
  out.rc = MBSParserCreateFromBuffer(&parser, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                     &Recorder::Callback, &rec);
  if (out.rc == 0) {
    out.rc = MBSParserParse(parser);
    MBSParserDestroy(parser);
  }
  out.err = testing::internal::GetCapturedStderr();
  return out;
}

inline std::string Fatal(const std::string& text) { return "FATAL: [MBS parser] " + text; }

// True when every line of text starts with the parser's prefix.
inline bool AllFatalLines(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 20, "FATAL: [MBS parser] ") != 0) return false;
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return true;
}

}  // namespace mbs_test
