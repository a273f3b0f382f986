// Segment submission: capture comments, SUBMIT messages, buffer hand-over.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qel_mbs_parser.h"
#include "qel_syscalls.h"
#include "qel_uapi.h"
#include "qel_uapi_internal.h"
#include "qel_uapi_protocol.h"

using namespace qel_uapi;

namespace qel_uapi {

// Returns the number of bytes to write, not the text length: the header plus the text without a
// terminator when it fits, or the full message size when it had to be cut.
size_t FormatRegcapComment(qel_cmd_comment *message, uint32_t cmd_id, const char *text) {
  memset(message, 0, sizeof *message);
  message->cmd_id = cmd_id;
  message->cmd_type = QEL_CMD_REGCAP_COMMENT;
  size_t length = strlen(text);
  if (length > QEL_COMMENT_MAX_TEXT) {
    memcpy(message->text, text, QEL_COMMENT_MAX_TEXT);  // two zero bytes follow
    return QEL_COMMENT_MAX_SIZE;
  }
  memcpy(message->text, text, length);
  return QEL_COMMENT_HEADER_SIZE + length;
}

// Builds the text by hand in the layout of asctime, for example "Wed Mar  5 09:03:07 2025",
// followed by the segment id in hex. The result is terminated, and the returned length leaves the
// terminator out. Without a usable time the stamp and its newline are omitted.
size_t FormatSubmitCommentText(const struct tm *local, uint32_t segment_id,
                               char (&out)[kSubmitCommentTextSize]) {
  static const char kHead[] = "--\n-- CNN SUBMIT: ";
  static const char kMid[] = "-- SegmentId: 0x";
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char *p = out;
  auto put = [&p](const char *text, size_t n) {
    memcpy(p, text, n);
    p += n;
  };
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  put(kHead, sizeof kHead - 1);
  if (local) {
    // Widened before the addition so that an extreme tm_year cannot overflow int.
    const long long year = local->tm_year + 1900LL;
    // These ranges keep the table lookups inside kDays and kMonths and each number within its
    // fixed digits. A second of 60 is allowed for leap seconds, and the year needs exactly four
    // digits because it is written as two pairs, 2025 as 20 and 25.
    if (local->tm_wday >= 0 && local->tm_wday <= 6 && local->tm_mon >= 0 && local->tm_mon <= 11 &&
        local->tm_mday >= 1 && local->tm_mday <= 31 && local->tm_hour >= 0 &&
        local->tm_hour <= 23 && local->tm_min >= 0 && local->tm_min <= 59 &&
        local->tm_sec >= 0 && local->tm_sec <= 60 && year >= 1000 && year <= 9999) {
      // Names are three characters each with no separator: weekday 3 starts at offset 9, which is
      // "Wed".
      put(kDays + 3 * local->tm_wday, 3);
      *p++ = ' ';
      put(kMonths + 3 * local->tm_mon, 3);
      *p++ = ' ';
      if (local->tm_mday < 10)
        *p++ = ' ', *p++ = static_cast<char>('0' + local->tm_mday);
      else
        two(local->tm_mday);
      *p++ = ' ';
      two(local->tm_hour);
      *p++ = ':';
      two(local->tm_min);
      *p++ = ':';
      two(local->tm_sec);
      *p++ = ' ';
      two(static_cast<int>(year / 100));
      two(static_cast<int>(year % 100));
      *p++ = '\n';
    } else {
      // Anything else as asctime writes it, or fails to.
      char when[32];
      if (asctime_r(local, when)) put(when, strlen(when));
    }
  }
  put(kMid, sizeof kMid - 1);
  char hex[8];
  size_t digits = 0;
  // Digits come out lowest first and are then copied in reverse: 0x1f is stored as 'f', '1' and
  // written as "1f". Testing at the end gives id 0 its single "0"; 32 bits need at most the eight
  // places of hex.
  do {
    hex[digits++] = "0123456789abcdef"[segment_id & 0xF];
    segment_id >>= 4;
  } while (segment_id);
  while (digits) *p++ = hex[--digits];
  put("\n--", 3);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

}  // namespace qel_uapi

namespace {

// Writes one whole message; false (errno set) for a failed or short write.
bool WriteMessage(const Qel *qel, const void *message, size_t length) {
  ssize_t written = QelGetSyscalls()->write(qel->fd, message, length);
  if (written == static_cast<ssize_t>(length)) return true;
  // A short write leaves errno unset, so EIO is put there for the callers, which print
  // strerror(errno).
  if (written >= 0) errno = EIO;
  return false;
}

// The comment takes a sequence number of its own, so the SUBMIT that follows gets a later one. A
// failed write is only logged and does not stop the submission.
void AddRegcapComment(Qel *qel, time_t now, uint32_t segment_id) {
  struct tm local;
  char text[kSubmitCommentTextSize];
  FormatSubmitCommentText(localtime_r(&now, &local), segment_id, text);
  qel_cmd_comment message;
  size_t size = FormatRegcapComment(&message, NextCommandSequence(qel), text);
  if (!WriteMessage(qel, &message, size))
    fprintf(stderr, "FATAL: failed to send regcap comment to QEL: %s\n", strerror(errno));
}

// Linear search that returns the first match. A null result is an ordinary answer: the buffer does
// not have that role in the segment. The count must already have passed CheckSegmentBuffers.
const DNNModelSegmentBuffer *FindTensor(const DNNModelSegmentBuffer *tensors, uint32_t count,
                                        uint32_t buffer_index) {
  for (uint32_t j = 0; j < count; ++j)
    if (tensors[j].buffer_index == buffer_index) return &tensors[j];
  return nullptr;
}

// A buffer index the submit reads must name a present table entry.
bool CheckEntry(QelMem *const *table, uint32_t buffer_count, uint32_t index, const char *what) {
  // Index 0 means "no buffer" and buffer_count itself is valid, so the table needs buffer_count +
  // 1 places: with 5 buffers, indices 1 to 5 are accepted.
  if (index == 0 || index > buffer_count) {
    fprintf(stderr, "FATAL: %s buffer index %u outside the buffer table (%u entries)\n", what,
            index, buffer_count);
    return false;
  }
  if (!table[index]) {
    fprintf(stderr, "FATAL: %s buffer %u missing from the buffer table\n", what, index);
    return false;
  }
  return true;
}

// Everything the submit dereferences, checked before anything is sent.
bool CheckSegmentBuffers(QelMem *const *table, uint32_t buffer_count,
                         const DNNModelSegment *segment) {
  // The counts come first because the loops here and FindTensor use them to walk the segment's
  // tensor arrays.
  if (segment->input_count > MBS_MAX_SEGMENT_INPUTS ||
      segment->output_count > MBS_MAX_SEGMENT_OUTPUTS) {
    fprintf(stderr, "FATAL: invalid segment tensor counts: %u inputs, %u outputs\n",
            segment->input_count, segment->output_count);
    return false;
  }
  // A software segment has only its outputs looked up in the table during submission, so its
  // inputs and register maps are not examined.
  if (segment->type == DNN_SEGMENT_SW) {
    for (uint32_t j = 0; j < segment->output_count; ++j)
      if (!CheckEntry(table, buffer_count, segment->outputs[j].buffer_index, "output"))
        return false;
    return true;
  }
  // A zero mapping is an unused register and is skipped, as in the loops of DnnSubmitSegment.
  for (uint32_t k = 0; k < MBS_MAX_MAPPINGS; ++k)
    if (segment->mapping[k] != 0 &&
        !CheckEntry(table, buffer_count, segment->mapping[k], "register map"))
      return false;
  return true;
}

// Offset and size of a tensor position inside buffer b; false after the
// "too small" line. The whole tensor must lie inside the buffer.
bool TensorPosition(const QelMem *buffer, const DNNModelSegmentBuffer &tensor, uint32_t extra,
                    const char *kind, uint32_t *offset, uint32_t *size) {
  // An internal buffer is passed whole, from offset 0; neither the tensor's offset nor extra is
  // applied to it.
  if (buffer->type == DNN_BUF_INT) {
    if (buffer->size < tensor.size) {
      fprintf(stderr, "FATAL: %s (%zu/%u) %s buffer too small\n", kind,
              static_cast<size_t>(buffer->size), tensor.size, kind);
      return false;
    }
    *offset = 0;
    *size = static_cast<uint32_t>(buffer->size);
    return true;
  }
  // Summed in 64 bits so that large offsets cannot wrap and pass the size check. With extra 4096,
  // tensor offset 256 and size 1024, start is 4352 and end 5376: the buffer must hold 5376 bytes,
  // and the message gets offset 4352 and size 1024.
  uint64_t start = static_cast<uint64_t>(extra) + tensor.offset;
  uint64_t end = start + tensor.size;
  if (buffer->size < end) {
    // Clamped for the 32-bit number in the log line only; the comparison above used the full
    // value.
    uint32_t required = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
    fprintf(stderr, "FATAL: %s (%zu/%u) %s buffer too small\n", kind,
            static_cast<size_t>(buffer->size), required, kind);
    return false;
  }
  // A buffer larger than 4 GiB can hold the tensor and still start it beyond what the 32-bit
  // message field can express.
  if (start > UINT32_MAX) {
    fprintf(stderr, "FATAL: %s offset %llu does not fit the SUBMIT message\n", kind,
            static_cast<unsigned long long>(start));
    return false;
  }
  *offset = static_cast<uint32_t>(start);
  *size = tensor.size;
  return true;
}

}  // namespace

// Checks the buffers, marks the segment's outputs empty, sends a capture comment and then one
// SUBMIT message. A software segment stops after its outputs are marked: it gets command id 0 and
// DNN_STATUS_SW_SEGMENT, and the CPU does the work. The id in cmd_id_out belongs to a sent command
// only when DNN_STATUS_OK is returned.
extern "C" int DnnSubmitSegment(Qel *qel, uint32_t slot, uint64_t submit_word, QelMem **table,
                                const uint32_t *offsets, uint32_t buffer_count,
                                const QelOnChipMemMap *onchip_map, const DNNModelSegment *segment,
                                uint32_t *cmd_id_out) {
  if (!qel || !table || !offsets || !segment || !cmd_id_out) {
    ReportInvalidArguments("DnnSubmitSegment");
    return DNN_STATUS_UAPI_ERROR;
  }
  time_t now = time(nullptr);
  if (!CheckSegmentBuffers(table, buffer_count, segment)) return DNN_STATUS_UAPI_ERROR;

  if (segment->type == DNN_SEGMENT_SW) {
    for (uint32_t j = 0; j < segment->output_count; ++j) {
      QelMem *buffer = table[segment->outputs[j].buffer_index];
      // Left marked filled, the buffer would let its hardware readers run on
      // stale bytes before the CPU has written it.
      if (buffer->type != DNN_BUF_OUTPUT && DnnPrepareBuffer(qel, buffer) != DNN_STATUS_OK)
        return DNN_STATUS_DRIVER_ERROR;
    }
    *cmd_id_out = 0;
    return DNN_STATUS_SW_SEGMENT;
  }

  // Outputs that later segments read are marked empty before the SUBMIT goes out, so that old
  // contents do not count as this run's result. Buffers of type DNN_BUF_OUTPUT are left out;
  // DnnSetupOutputBuffer marks those.
  for (uint32_t k = 0; k < MBS_MAX_MAPPINGS; ++k) {
    uint32_t b = segment->mapping[k];
    if (b == 0 || !FindTensor(segment->outputs, segment->output_count, b)) continue;
    if (table[b]->type != DNN_BUF_OUTPUT) DnnPrepareBuffer(qel, table[b]);
  }

  AddRegcapComment(qel, now, segment->id);

  qel_cmd_submit message;
  memset(&message, 0, sizeof message);
  message.onchip_map_id = onchip_map ? onchip_map->map_id : 0;
  message.segment_word = segment->segment_word;
  message.submit_word = submit_word;
  // An atomic load, so a change from another thread is seen whole; relaxed order promises nothing
  // about other fields.
  message.workarounds = __atomic_load_n(&qel->workarounds, __ATOMIC_RELAXED);
  // The slot sits above the sequence number. GetQelResponse shifts the id down to find the slot,
  // and DnnProcessSegmentStatus compares it whole.
  uint32_t cmd_id = (slot << QEL_CMD_SLOT_SHIFT) | NextCommandSequence(qel);
  *cmd_id_out = cmd_id;
  message.cmd_id = cmd_id;
  message.cmd_type = QEL_CMD_SUBMIT;

  // The count includes the command stream, so 2 stands for the stream plus one mapped buffer.
  if (segment->mapping_count < 2) {
    fprintf(stderr,
            "FATAL: wrong number of register buffer mappings: %u. Expecting at least 2 "
            "mappings\n",
            segment->mapping_count - 1);
    return DNN_STATUS_UAPI_ERROR;
  }
  if (segment->mapping_count > buffer_count) {
    fprintf(stderr, "FATAL: buffers count (%u) less than expected register buffer mappings: %u\n",
            buffer_count, segment->mapping_count);
    return DNN_STATUS_UAPI_ERROR;
  }
  // CheckSegmentBuffers looks at the register maps and not at this index, so it is checked here
  // before the table is read.
  if (!CheckEntry(table, buffer_count, segment->cmd_buffer_index, "command stream"))
    return DNN_STATUS_UAPI_ERROR;
  message.cmd_buf_id = table[segment->cmd_buffer_index]->id;

  // Inputs and coefficients must fill the front of the message arrays, so they are counted first
  // to learn where the rest begins. The condition has to select the same buffers as the next_input
  // branches below, or positions would overlap.
  uint32_t input_positions = 0;
  for (uint32_t k = 0; k < MBS_MAX_MAPPINGS; ++k) {
    uint32_t b = segment->mapping[k];
    if (b != 0 && (table[b]->type == DNN_BUF_COEF ||
                   FindTensor(segment->inputs, segment->input_count, b)))
      ++input_positions;
  }

  // Example: registers 0, 1 and 2 map an output, an input and a coefficient buffer.
  // input_positions is 2, so the input takes position 0, the coefficients 1 and the output 2,
  // while slots becomes {1, 2, 0} to record each one's register.
  uint32_t next_input = 0;
  uint32_t next_other = input_positions;
  for (uint32_t k = 0; k < MBS_MAX_MAPPINGS; ++k) {
    uint32_t b = segment->mapping[k];
    if (b == 0) continue;
    QelMem *buffer = table[b];
    uint32_t position;
    // Defaults for buffers that are not segment tensors, such as coefficients: the whole buffer
    // from its start.
    uint32_t offset = 0;
    uint32_t size = static_cast<uint32_t>(buffer->size);
    // The input role is tested first, so a buffer that is both input and output takes a single
    // position, among the inputs.
    if (const DNNModelSegmentBuffer *input =
            FindTensor(segment->inputs, segment->input_count, b)) {
      if (!TensorPosition(buffer, *input, offsets[b], "input", &offset, &size))
        return DNN_STATUS_UAPI_ERROR;
      position = next_input++;
      // Hands over a network input that DnnSetupInputBuffer had marked empty, together with the
      // sync_fd stored there.
      if (buffer->type == DNN_BUF_INPUT) DnnNotifyBufferReady(qel, buffer);
    } else if (buffer->type == DNN_BUF_COEF) {
      position = next_input++;
    } else if (const DNNModelSegmentBuffer *output =
                   FindTensor(segment->outputs, segment->output_count, b)) {
      if (!TensorPosition(buffer, *output, offsets[b], "output", &offset, &size))
        return DNN_STATUS_UAPI_ERROR;
      position = next_other++;
    } else {
      position = next_other++;
    }
    message.buf_ids[position] = buffer->id;
    message.offsets[position] = offset;
    message.sizes[position] = size;
    message.slots[position] = static_cast<uint8_t>(k);
  }

  uint32_t other_positions = next_other - input_positions;
  message.mapping_count = static_cast<uint8_t>(segment->mapping_count);
  message.input_count_plus1 = static_cast<uint8_t>(input_positions + 1);
  // The 1 is the command stream, which has its own field and no array position. The example above
  // has three mapped buffers, so mapping_count must be 4 and input_count_plus1 is 3.
  if (segment->mapping_count != input_positions + 1 + other_positions) {
    fprintf(stderr, "FATAL: wrong number of buffers: %d+%d != %u\n",
            static_cast<int>(input_positions + 1), static_cast<int>(other_positions),
            segment->mapping_count);
    return DNN_STATUS_UAPI_ERROR;
  }

  if (!WriteMessage(qel, &message, sizeof message)) {
    fprintf(stderr, "FATAL: failed to send SUBMIT message to QEL device: %s\n", strerror(errno));
    return DNN_STATUS_UAPI_ERROR;
  }
  return DNN_STATUS_OK;
}

namespace {

// Shared body of DnnNotifyBufferReady and DnnPrepareBuffer; what is the verb for the log line and
// function the name reported for null arguments.
int SendBufferStatus(Qel *qel, QelMem *mem, uint32_t status, int sync_fd, const char *what,
                     const char *function) {
  if (!qel || !mem) {
    ReportInvalidArguments(function);
    return DNN_STATUS_UAPI_ERROR;
  }
  // The device is not told about CPU-only buffers, so their status change succeeds without an
  // ioctl.
  if (IsCpuOnly(mem)) return DNN_STATUS_OK;
  qel_buf_status_req req;
  memset(&req, 0, sizeof req);
  req.buf_id = mem->id;
  req.status = status;
  req.sync_fd = sync_fd;
  if (QelGetSyscalls()->ioctl(qel->fd, QEL_IOCTL_BUF_STATUS, &req) < 0) {
    fprintf(stderr, "FATAL: failed to %s buffer id: %u: %s\n", what, mem->id, strerror(errno));
    return DNN_STATUS_DRIVER_ERROR;
  }
  return DNN_STATUS_OK;
}

}  // namespace

extern "C" int DnnNotifyBufferReady(Qel *qel, QelMem *mem) {
  // The argument is evaluated before SendBufferStatus can reject a null mem, hence the test here.
  return SendBufferStatus(qel, mem, QEL_BUF_STATUS_FILLED, mem ? mem->sync_fd : -1, "notify",
                          "DnnNotifyBufferReady");
}

extern "C" int DnnPrepareBuffer(Qel *qel, QelMem *mem) {
  return SendBufferStatus(qel, mem, QEL_BUF_STATUS_EMPTY, -1, "prepare", "DnnPrepareBuffer");
}

// Registers a network input and marks it empty; DnnSubmitSegment later reports it filled, using
// the type and sync_fd set here. The caller must pass an index that lies inside the table, and not
// 0, which stands for no buffer.
extern "C" int DnnSetupInputBuffer(Qel *qel, QelMem **table, QelMem *mem, uint32_t index,
                                   int sync_fd) {
  if (!table || !mem) {
    ReportInvalidArguments("DnnSetupInputBuffer");
    return DNN_STATUS_UAPI_ERROR;
  }
  table[index] = mem;
  mem->type = DNN_BUF_INPUT;
  mem->sync_fd = sync_fd;
  return DnnPrepareBuffer(qel, mem);
}

extern "C" int DnnSetupOutputBuffer(Qel *qel, QelMem **table, QelMem *mem, uint32_t index) {
  if (!table || !mem) {
    ReportInvalidArguments("DnnSetupOutputBuffer");
    return DNN_STATUS_UAPI_ERROR;
  }
  table[index] = mem;
  // The type makes DnnSubmitSegment skip this buffer when it marks outputs empty, so the call
  // below is what does it.
  mem->type = DNN_BUF_OUTPUT;
  return DnnPrepareBuffer(qel, mem);
}

// True when at least one input tensor lies in a buffer of type DNN_BUF_INPUT. As a plain query it
// clamps an excessive input count and passes over unusable entries without logging.
extern "C" bool DnnIsSegmentInput(const Qel *, QelMem *const *table, uint32_t buffer_count,
                                  const DNNModelSegment *segment) {
  if (!table || !segment) return false;
  uint32_t count =
      segment->input_count < MBS_MAX_SEGMENT_INPUTS ? segment->input_count : MBS_MAX_SEGMENT_INPUTS;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t b = segment->inputs[i].buffer_index;
    if (b == 0 || b > buffer_count || !table[b]) continue;
    if (table[b]->type == DNN_BUF_INPUT) return true;
  }
  return false;
}
