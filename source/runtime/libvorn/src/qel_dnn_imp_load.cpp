/*
 * Loads a network model by driving an MBS parser whose events come back through one static
 * callback. Buffer records build table_, where a record's position is the index that segments,
 * mappings and blobs later use, and index 0 is treated as no buffer. The header has to arrive
 * before the buffers, whose sizes are compared with it, and the buffers before the segments that
 * refer to them. A command stream completes the segment added last. After a good parse, Init
 * copies software buffer contents to the other tasks and hands coefficients and commands to the
 * device. Failures are left in error_.
 */
#include <stdio.h>

#include <cstring>

#include "qel_dnn_imp.h"
#include "qel_log.h"

namespace vorn {

namespace {

constexpr uint32_t kIntFlags = QelMemory::ALLOC_HEAP_1;
constexpr uint32_t kDeviceReadFlags =
    QelMemory::ALLOC_HEAP_1 | QelMemory::MAP_ATTR_8 | QelMemory::DEVICE_READ;
constexpr uint32_t kTmpFlags = QelMemory::ON_CHIP | QelMemory::ALLOC_HEAP_1;
// SetupGeneralBlob accepts a buffer only if CPU_ONLY is set, so dropping that flag here would make
// it refuse general blobs.
constexpr uint32_t kSwFlags =
    QelMemory::CPU_ONLY | QelMemory::ALLOC_HEAP_1 | QelMemory::CPU_READ | QelMemory::CPU_WRITE;
constexpr uint32_t kLocalFlags = QelMemory::ON_CHIP;
constexpr uint32_t kMapForWrite = QelMemory::CPU_WRITE;

const char kCannotAllocate[] = "Cannot allocate qel memory";

}  // namespace

// Software executors are set up with the factory held at load time, so call this before loading
// for the config to take effect. The factory stays in place even when its Init fails; Init(parser)
// later clears the error copied here.
bool QelDnnImp::InitCustomLayers(const char *config_path) {
  factory_ = std::make_shared<QelSwOpsFactory>();
  const bool ok = factory_->Init(config_path);
  if (!ok) error_.CopyFrom(*factory_->GetLastError());
  return ok;
}

bool QelDnnImp::InitFromFile(const char *path) {
  MBSParser *parser = nullptr;
  if (MBSParserCreateFromFile(&parser, path, &QelDnnImp::QelDnnParserCb, this) != 0) {
    error_.SetError(QelRet::MODEL_ERROR, "Creating MBS parser from a file failed",
                    QEL_ERROR_HERE);
    return false;
  }
  // Init takes over the parser and destroys it on both its success and its failure path, so it
  // must not be used after this call.
  return Init(parser);
}

bool QelDnnImp::InitFromBuffer(const void *buffer, uint32_t size) {
  MBSParser *parser = nullptr;
  if (MBSParserCreateFromBuffer(&parser, buffer, size, &QelDnnImp::QelDnnParserCb, this) != 0) {
    error_.SetError(QelRet::MODEL_ERROR, "Creating MBS parser from a buffer failed",
                    QEL_ERROR_HERE);
    return false;
  }
  return Init(parser);
}

bool QelDnnImp::Init(MBSParser *parser) {
  // The final return tests error_ for SUCCESS, so an error left from an earlier call would make a
  // good load fail.
  error_.SetError(QelRet::SUCCESS, "", "", "", 0);
  if (MBSParserParse(parser) != 0) {
    // A handler that refused an event has usually recorded a precise error already; the general
    // message is used only when none did.
    if (error_.GetCode() == QelRet::SUCCESS)
      error_.SetError(QelRet::MODEL_ERROR, "MBS parse error.", QEL_ERROR_HERE);
    MBSParserDestroy(parser);
    return false;
  }
  // The general blobs went into the first task's software buffers; the other
  // tasks start from the same contents.
  for (uint32_t index : sw_indices_) {
    // table_ holds the first task's memory, which is why the inner loop starts at task 1. This has
    // to wait until the parse is over, when the blobs have been written.
    const QelMem *master = table_[index];
    for (size_t t = 1; t < tasks_.size(); ++t) {
      const auto &own = tasks_[t]->task->GetBuffers();
      auto copy = own.find(static_cast<int32_t>(index));
      if (master && copy != own.end() && copy->second->GetHandle())
        std::memcpy(GetHostMemPtr(copy->second->GetHandle()), GetHostMemPtr(master),
                    static_cast<size_t>(GetQelMemSize(master)));
    }
  }
  // Coefficients and command streams now belong to the device. A refused
  // hand-over would leave the device reading a buffer it was never given.
  std::vector<uint32_t> handed;
  if (coef_index_ != 0 && coef_index_ < table_.size()) handed.push_back(coef_index_);
  for (const SegmentEntry &s : segments_) {
    const uint32_t index = s.segment.cmd_buffer_index;
    if (index != 0 && index < table_.size()) handed.push_back(index);
  }
  for (uint32_t index : handed) {
    QelMem *mem = table_[index];
    if (!mem) continue;
    // Only the first refusal is recorded, and the loop carries on so that the remaining buffers
    // are still announced and unmapped.
    if (DnnNotifyBufferReady(device_, mem) != DNN_STATUS_OK &&
        error_.GetCode() == QelRet::SUCCESS)
      error_.SetError(QelRet::FATAL_ERROR,
                      "Fatal error from kernel driver, for details check kernel logs.",
                      QEL_ERROR_HERE);
    // Ends the host mapping made in SetupParserInput, which had to last while the parser filled
    // the buffer.
    Unmap(mem);
  }
  if (MBSParserDestroy(parser) != 0)
    error_.SetError(QelRet::MODEL_ERROR, "Destroying MBS parser failed", QEL_ERROR_HERE);
  return error_.GetCode() == QelRet::SUCCESS;
}

// The parser calls back through a plain function pointer, so the object travels in user. Handlers
// answer 0 to accept an event and -1 to refuse it; event types not listed are accepted and
// ignored.
int32_t QelDnnImp::QelDnnParserCb(MBSParser *, const MBSParserEvent *event, void *user) {
  auto *self = static_cast<QelDnnImp *>(user);
  if (!self || !event) return -1;
  switch (event->type) {
    case MBS_EVENT_HEADER:
      if (!event->data) return -1;
      return self->OnHeader(*static_cast<const DNNModelHeader *>(event->data));
    case MBS_EVENT_BUFFER:
      if (!event->data) return -1;
      return self->OnBuffer(*static_cast<const DNNModelBuffer *>(event->data));
    case MBS_EVENT_SEGMENT:
      if (!event->data) return -1;
      return self->OnSegment(*static_cast<const DNNModelSegment *>(event->data));
    case MBS_EVENT_CMD_STREAM:
      if (!event->data) return -1;
      return self->OnCmdStream(*static_cast<const DNNModelSegment *>(event->data), event->input);
    case MBS_EVENT_SW_OP_STREAM:
      if (!event->data) return -1;
      return self->OnSwOpStream(*static_cast<const DNNModelSwOperationStream *>(event->data));
    case MBS_EVENT_COEFFICIENTS:
      // Coefficients for a model that declared no coefficient buffer are passed over: the event
      // succeeds and its input is left unset.
      if (self->coef_index_ == 0) return 0;
      return self->SetupParserInput(self->coef_index_, DNN_BUF_COEF, event->input) ? 0 : -1;
    case MBS_EVENT_GENERAL_BLOB:
      return self->SetupGeneralBlob(event->input) ? 0 : -1;
    default:
      return 0;
  }
}

int32_t QelDnnImp::OnHeader(const DNNModelHeader &header) {
  *header_ = header;
  // Runs on the stored copy, so whatever it changes there is what OnBuffer compares sizes with and
  // what the software executors read the version from.
  DnnSetupInfo(device_, header_.get());
  return 0;
}

int32_t QelDnnImp::OnBuffer(const DNNModelBuffer &record) {
  // The index this record will have once it is pushed at the end. It must be taken before the
  // push, and a refused record adds no entry.
  const uint32_t p = static_cast<uint32_t>(table_.size());
  QelMem *entry = nullptr;
  switch (record.kind) {
    case DNN_BUF_INPUT: {
      // Inputs are matched to the header by order of arrival: the third input record has n = 2 and
      // must have the size in inputs[2]. The limit test keeps n inside the header's array.
      const size_t n = input_indices_.size();
      if (n < MBS_MAX_NETWORK_INPUTS && record.size != header_->inputs[n].size) {
        error_.SetError(QelRet::MODEL_ERROR, "Input buffer wrong size", QEL_ERROR_HERE);
        return -1;
      }
      // No memory is allocated for network inputs here, so their table entry stays null. The
      // shadow list grows in step with the index list, so one position serves both.
      input_indices_.push_back(p);
      input_shadows_.emplace_back();
      break;
    }
    case DNN_BUF_OUTPUT: {
      const size_t n = output_indices_.size();
      if (n < MBS_MAX_NETWORK_OUTPUTS && record.size != header_->outputs[n].size) {
        const DNNModelHeaderBuffer &o = header_->outputs[n];
        // The precision caps the name at 1023 characters and spares it from needing a terminator
        // within them. Fixed text takes 32 more and three 32-bit numbers at most 30, so the
        // longest message is 1085 characters plus the terminator.
        char text[1200];
        snprintf(text, sizeof(text), "Output buffer [%.*s:%u] wrong size [%u:%u]", 1023, o.name,
                 static_cast<unsigned>(n), o.size, record.size);
        error_.SetError(QelRet::MODEL_ERROR, text, QEL_ERROR_HERE);
        return -1;
      }
      output_indices_.push_back(p);
      output_shadows_.emplace_back();
      break;
    }
    default: {
      const std::string label = GetBufferName(record);
      uint32_t flags = cache_policy_;
      switch (record.kind) {
        case DNN_BUF_COEF:
          // Relies on 0 meaning that none has been seen yet. There is a single coef_index_, so a
          // second coefficient record fails the load.
          if (coef_index_ != 0) {
            error_.SetError(QelRet::MODEL_ERROR, "two coefficient buffers defined",
                            QEL_ERROR_HERE);
            return -1;
          }
          coef_index_ = p;
          flags |= kDeviceReadFlags;
          break;
        case DNN_BUF_CMDS:
          flags |= kDeviceReadFlags;
          break;
        case DNN_BUF_SW:
          // Operations write software buffers: each task but the first gets
          // its own copy, so concurrent executions never share one. The
          // first task uses the network's, where general blobs arrive.
          flags |= kSwFlags;
          for (size_t t = 1; t < tasks_.size(); ++t) {
            QelMem *mem = AllocateQelMem(device_, record.size, flags, DNN_BUF_SW, label.c_str());
            if (!mem) {
              error_.SetError(QelRet::MEMORY_ERROR, kCannotAllocate, QEL_ERROR_HERE);
              return -1;
            }
            // The task takes ownership of the wrapper and keeps it under the same index as the
            // network's entry, which lets PutTaskBuffers swap one for the other.
            tasks_[t]->task->RegisterBuffer(static_cast<int32_t>(p),
                                            new QelMemoryImp(device_, mem, 0));
          }
          // Widened before multiplying, as the total can pass 32 bits: three tasks with 2 GiB each
          // need 6 GiB. With no tasks the network's own buffer still counts once.
          sw_memory_ += uint64_t{record.size} * (tasks_.empty() ? 1 : tasks_.size());
          sw_indices_.push_back(p);
          break;
        case DNN_BUF_TMP:
          // Records of this kind share one block, so only the largest size matters: 4096, 16384
          // and 8192 leave 16384. Allocation waits for the first segment, and until then the table
          // entry is null.
          if (record.size > tmp_size_) tmp_size_ = record.size;
          tmp_indices_.push_back(p);
          break;
        case DNN_BUF_LOCAL:
          if (record.size > local_size_) local_size_ = record.size;
          local_indices_.push_back(p);
          break;
        case DNN_BUF_INT:
          // Unlike software buffers, internal ones are allocated for the first task too, and the
          // network's table entry stays null.
          for (auto &t : tasks_) {
            QelMem *mem = AllocateQelMem(device_, record.size, cache_policy_ | kIntFlags,
                                         DNN_BUF_INT, label.c_str());
            if (!mem) {
              error_.SetError(QelRet::MEMORY_ERROR, kCannotAllocate, QEL_ERROR_HERE);
              return -1;
            }
            t->task->RegisterBuffer(static_cast<int32_t>(p), new QelMemoryImp(device_, mem, 0));
          }
          break;
        default:
          break;
      }
      // These three kinds get their memory elsewhere. Other kinds are allocated here, including an
      // unknown one, which receives the cache policy flags alone.
      if (record.kind != DNN_BUF_TMP && record.kind != DNN_BUF_LOCAL &&
          record.kind != DNN_BUF_INT) {
        entry = AllocateQelMem(device_, record.size, flags, record.kind, label.c_str());
        if (!entry) {
          error_.SetError(QelRet::MEMORY_ERROR, kCannotAllocate, QEL_ERROR_HERE);
          return -1;
        }
      }
      break;
    }
  }
  // Pushed even when null, because skipping an entry would shift the index of each later buffer.
  table_.push_back(entry);
  return 0;
}

// Points all the given indices at one block sized for the largest of them. The block is named
// after the first index, so indices 5 and 9 with prefix TMP- give TMP-5.
bool QelDnnImp::AllocateShared(QelMem **buffer, uint32_t size, uint32_t flags, uint32_t kind,
                               const char *prefix, const std::vector<uint32_t> &indices) {
  // Called for each segment, but once the block exists there is nothing to do. A model without
  // such buffers also succeeds and leaves the pointer null.
  if (*buffer || size == 0 || indices.empty()) return true;
  const std::string name = prefix + std::to_string(indices.front());
  *buffer = AllocateQelMem(device_, size, flags, kind, name.c_str());
  if (!*buffer) {
    error_.SetError(QelRet::MEMORY_ERROR, kCannotAllocate, QEL_ERROR_HERE);
    return false;
  }
  for (uint32_t index : indices) table_[index] = *buffer;
  return true;
}

int32_t QelDnnImp::OnSegment(const DNNModelSegment &segment) {
  // Must come before the reference checks: it fills the null entries, and IsBufferCorrect can
  // reject a temporary or local buffer only when it has memory whose type it can read.
  if (!AllocateShared(&tmp_buffer_, tmp_size_, cache_policy_ | kTmpFlags, DNN_BUF_TMP, "TMP-",
                      tmp_indices_) ||
      !AllocateShared(&local_buffer_, local_size_, cache_policy_ | kLocalFlags, DNN_BUF_LOCAL,
                      "LCL-", local_indices_))
    return -1;
  const std::string where = " Segment: " + std::to_string(segment.id);
  if (segment.input_count == 0) {
    error_.SetError(QelRet::MODEL_ERROR, "Lack of input buffers." + where, QEL_ERROR_HERE);
    return -1;
  }
  if (segment.output_count == 0) {
    error_.SetError(QelRet::MODEL_ERROR, "Lack of output buffers." + where, QEL_ERROR_HERE);
    return -1;
  }
  // The counts come from the model, so they are clamped to the fixed array sizes before the
  // references are walked.
  if (!CheckReferences(segment.inputs, clamp_count(segment.input_count, MBS_MAX_SEGMENT_INPUTS),
                       "Incorrect input buffer, id: ", segment.id) ||
      !CheckReferences(segment.outputs,
                       clamp_count(segment.output_count, MBS_MAX_SEGMENT_OUTPUTS),
                       "Incorrect output buffer, id: ", segment.id))
    return -1;
  const QelOnChipMemMap *onchip = nullptr;
  // A segment without pages keeps a null mapping. One with pages needs the shared temporary buffer
  // to map, so a model that has pages but no such buffer is refused.
  if (segment.page_count != 0) {
    if (tmp_buffer_ && segment.pages)
      onchip = MapToOnChipRam(device_, tmp_buffer_, segment.onchip_param, segment.page_count,
                              segment.pages);
    if (!onchip) {
      error_.SetError(QelRet::MODEL_ERROR, "Mapping to on-chip memory failed", QEL_ERROR_HERE);
      return -1;
    }
  }
  // Added only after the checks have passed, since OnCmdStream and OnSwOpStream attach their data
  // to whichever segment is last.
  segments_.push_back(SegmentEntry{segment, onchip});
  // The page list belongs to the parse; the mapping made from it is kept.
  segments_.back().segment.pages = nullptr;
  return 0;
}

int32_t QelDnnImp::OnCmdStream(const DNNModelSegment &segment, MBSParserInput *input) {
  if (segments_.empty()) {
    error_.SetError(QelRet::MODEL_ERROR, "MBS parse error.", QEL_ERROR_HERE);
    return -1;
  }
  DNNModelSegment &last = segments_.back().segment;
  last.cmd_buffer_index = segment.cmd_buffer_index;
  last.mapping_count = segment.mapping_count;
  // Copies the whole fixed array whatever the count says; the count is tested below, before it is
  // used as a loop bound.
  std::memcpy(last.mapping, segment.mapping, sizeof(last.mapping));
  if (segment.mapping_count > MBS_MAX_MAPPINGS) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid regbuf_map id", QEL_ERROR_HERE);
    return -1;
  }
  // With a count of 3, entries 1 and 2 must name existing table positions. A count of 0 or 1
  // leaves nothing to check.
  for (uint32_t k = 1; k < segment.mapping_count; ++k) {
    const uint32_t b = segment.mapping[k];
    if (b == 0 || b >= table_.size()) {
      error_.SetError(QelRet::INVALID_BUFFER, "Invalid regbuf_map id", QEL_ERROR_HERE);
      return -1;
    }
  }
  return SetupParserInput(segment.cmd_buffer_index, DNN_BUF_CMDS, input) ? 0 : -1;
}

// Gives the parser a host address to write coefficients or commands into. The mapping stays open
// on success, and Init closes it when it hands the buffer to the device.
bool QelDnnImp::SetupParserInput(uint32_t index, uint32_t kind, MBSParserInput *input) {
  if (!input) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Invalid pointer to parser input", QEL_ERROR_HERE);
    return false;
  }
  if (index == 0 || index >= table_.size()) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid buffer id", QEL_ERROR_HERE);
    return false;
  }
  QelMem *mem = table_[index];
  if (!mem) {
    error_.SetError(QelRet::INVALID_BUFFER, "Null pointer to input buffer", QEL_ERROR_HERE);
    return false;
  }
  // Without this test a wrong index in the model could send the stream into a buffer of another
  // kind.
  if (GetQelMemType(mem) != kind) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid buffer type", QEL_ERROR_HERE);
    return false;
  }
  void *host = Map(device_, mem, kMapForWrite);
  if (!host) {
    error_.SetError(QelRet::MEMORY_ERROR, "Cannot map the buffer to user space", QEL_ERROR_HERE);
    return false;
  }
  const uint64_t size = GetQelMemSize(mem);
  input->buf = host;
  // The parser's size field has 32 bits. A 5 GiB buffer is reported as 4294967295 bytes, where a
  // plain cast would wrap to 1 GiB.
  input->size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return true;
}

bool QelDnnImp::CheckReferences(const DNNModelSegmentBuffer *references, uint32_t count,
                                const char *message, uint32_t segment_id) {
  for (uint32_t i = 0; i < count; ++i) {
    const DNNModelSegmentBuffer &b = references[i];
    // The sum is made in 64 bits. Offset 0xFFFFFF00 plus size 0x200 is 0x100000100, which in 32
    // bits would wrap to 0x100 and pass the size check.
    if (!IsBufferCorrect(b.buffer_index, uint64_t{b.offset} + b.size)) {
      // Replaces the error set by IsBufferCorrect with one that names the buffer and the segment.
      error_.SetError(QelRet::MODEL_ERROR,
                      message + std::to_string(b.buffer_index) +
                          " Segment: " + std::to_string(segment_id),
                      QEL_ERROR_HERE);
      return false;
    }
  }
  return true;
}

// Lays a task's own buffers over a copy of the network's table. Indices the task does not hold
// keep the network's entry, and keys outside the table are skipped.
void QelDnnImp::PutTaskBuffers(QelDnnTask &task, std::vector<QelMem *> *table) {
  for (const auto &kv : task.GetBuffers())
    if (kv.first > 0 && static_cast<size_t>(kv.first) < table->size())
      (*table)[kv.first] = kv.second->GetHandle();
}

bool QelDnnImp::IsBufferCorrect(uint32_t index, uint64_t needed) {
  if (index == 0 || index >= table_.size()) {
    error_.SetError(QelRet::INVALID_BUFFER, "Invalid buffer id", QEL_ERROR_HERE);
    return false;
  }
  QelMem *mem = table_[index];
  // Inputs, outputs and internal buffers have no memory in this table, so a reference to them
  // passes on its index alone, with no size or type check.
  if (!mem) return true;
  if (GetQelMemSize(mem) < needed) {
    error_.SetError(QelRet::INVALID_BUFFER, "The buffer is not big enough", QEL_ERROR_HERE);
    return false;
  }
  // Segments may not name command, coefficient, temporary or local memory as their inputs or
  // outputs.
  switch (GetQelMemType(mem)) {
    case DNN_BUF_CMDS:
    case DNN_BUF_COEF:
    case DNN_BUF_TMP:
    case DNN_BUF_LOCAL:
      error_.SetError(QelRet::INVALID_BUFFER, "Invalid buffer type", QEL_ERROR_HERE);
      return false;
    default:
      return true;
  }
}

std::string QelDnnImp::GetBufferName(const DNNModelBuffer &record) {
  // Indexed by distance from DNN_BUF_INT, so the order must follow the enum values: DNN_BUF_INT +
  // 2 gives COEF. A new kind needs its name here and a matching range test.
  static const char *const kNames[] = {"INT", "CMDS", "COEF", "TMP", "SW", "LOCAL"};
  std::string name;
  if (record.kind >= DNN_BUF_INT && record.kind <= DNN_BUF_LOCAL) {
    name = kNames[record.kind - DNN_BUF_INT];
  } else {
    QEL_LOG_ERROR("Error: Unknown type of buffer parsed!");
    name = "UNKNOWN";
  }
  char suffix[4];
  snprintf(suffix, sizeof(suffix), "-%d", static_cast<int>(record.index));
  return name + suffix;
}

}  // namespace vorn
