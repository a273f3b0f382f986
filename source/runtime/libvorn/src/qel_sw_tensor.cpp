#include "qel_sw_tensor.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "qel_format_converter_imp.h"

namespace vorn {

namespace {

/* The host side of every conversion: dense 32-bit floats. */
QelDnnBufAttrsMemFormat host_float_format() {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = 0;
  f.plane_pack = 0;
  f.exp = 0;
  f.is_signed = false;
  f.is_float = true;
  f.is_Q8A = false;
  f.Q8A_zero = 0;
  f.Q8A_scale = 0.0f;
  return f;
}

/* Whether the stored bytes already are the dense host floats, so a lock can
   hand them out as they are. */
bool stored_as_host_floats(const QelDnnBufAttrs &attrs) {
  const QelDnnBufAttrsMemFormat &f = attrs.format();
  // Only 32-bit floats read as host floats, whatever the strides say.
  if (!f.is_float || f.bitdepth != 32) return false;
  const std::vector<unsigned> dims = attrs.dims();
  const size_t n = dims.size();
  if (n == 0) return false;
  const uint64_t W = dims[n - 1];
  uint64_t H = 1;
  for (size_t i = 2; i + 1 < n; ++i) H *= dims[i];  // at most four 32-bit factors
  const uint64_t f_stride = attrs.f_stride();
  const uint64_t s_stride = attrs.s_stride();
  if (f.plane_pack == 1) return f_stride == 4 * W && s_stride == H * f_stride;
  // Packed floats with one value per channel group row: dense only when the
  // groups follow each other without gaps, i.e. within one batch item, or
  // when C fills every group.
  if (n < 4 || f.plane_pack == 0) return false;
  if (H * dims[3] != 1) return false;
  const unsigned N = attrs.batch(), C = attrs.channels();
  if (N != 1 && C % f.plane_pack != 0) return false;
  const uint64_t row = 4 * uint64_t{f.plane_pack};
  return f_stride == row && s_stride == f_stride;
}

}  // namespace

/* Where one lock finds the network buffer: the fixed view, or a temporary
   view over the execution's table entry, gone with this object. */
class QelSwTensor::Place {
 public:
  QelMemoryImp *view = nullptr;
  uint32_t size = 0;
  bool fixed = false;
  std::optional<QelMemoryImp> temporary;
};

QelSwTensor::QelSwTensor() = default;

QelSwTensor::~QelSwTensor() = default;

bool QelSwTensor::Init(std::unique_ptr<QelDnnBufAttrs> new_attrs,
                       std::unique_ptr<QelMemoryImp> new_memory, unsigned new_offset) {
  if (!new_attrs) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Tensor without description.", QEL_ERROR_HERE);
    return false;
  }
  attrs = std::move(new_attrs);
  if (new_memory) {
    memory = std::move(new_memory);
    // Nobody reads an internal view's timings.
    memory->SetUntimed();
    QelMemory::MemProperties properties;
    memory->GetProperties(&properties);
    memory_size = properties.size;
  } else {
    offset = new_offset;
  }

  const std::vector<unsigned> dims = attrs->dims();
  const std::string id = std::to_string(attrs->id());
  if (dims.empty()) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Tensor with id: " + id + " has no dimensions.",
                   QEL_ERROR_HERE);
    return false;
  }
  // The float size must fit the 32-bit sizes of locks and conversions; a
  // wrapped product would make a too small auxiliary buffer.
  // The extents without their zeros must fit too: kernels walk every
  // dimension, and an empty tensor whose other extents are huge would keep
  // them busy for ever.
  uint64_t bytes = 4;
  for (unsigned d : dims)
    if (d != 0 && __builtin_mul_overflow(bytes, uint64_t{d}, &bytes)) bytes = UINT64_MAX;
  if (bytes > UINT32_MAX) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Tensor with id: " + id + " is too large.",
                   QEL_ERROR_HERE);
    return false;
  }
  if (std::find(dims.begin(), dims.end(), 0u) != dims.end()) bytes = 0;
  unpacked_size = static_cast<uint32_t>(bytes);

  if (stored_as_host_floats(*attrs)) {
    conversion_needed = false;
  } else {
    conversion_needed = true;
    aux_size = unpacked_size;
    converter.reset();
    EnsureConverter();
  }
  // A buffer of another size would be read or packed past its end.
  if (aux && aux_allocated != aux_size) {
    aux.reset();
    aux_allocated = 0;
    mem_usage.store(0, std::memory_order_relaxed);
  }
  return true;
}

signed char *QelSwTensor::GetAuxBuffer() {
  if (aux) return aux.get();
  // Zeroed: an output that an operation leaves partly unwritten packs zeros,
  // not whatever the heap held.
  aux.reset(new (std::nothrow) signed char[aux_size]());
  if (!aux) {
    error.SetError(QelRet::MEMORY_ERROR, "No memory for unpacked data buffer.", QEL_ERROR_HERE);
    return nullptr;
  }
  aux_allocated = aux_size;
  mem_usage.store(aux_size, std::memory_order_relaxed);
  return aux.get();
}

void QelSwTensor::CannotLock(const char *function, int32_t line) {
  error.SetError(QelRet::MEMORY_ERROR,
                 "Cannot lock buffer with id: " + std::to_string(attrs ? attrs->id() : 0),
                 QEL_LOG_SOURCE_FILE, function, line);
}

bool QelSwTensor::Resolve(Place &place, Qel *device, const std::vector<QelMem *> &buffers,
                          const std::vector<unsigned> &offsets, uint32_t access,
                          const char *function) {
  if (memory) {
    place.view = memory.get();
    place.size = memory_size;
    place.fixed = true;
    return true;
  }
  const unsigned id = attrs->id();
  if (id >= buffers.size()) {
    error.SetError(QelRet::INVALID_ARGUMENT,
                   "Buffer with id: " + std::to_string(id) + " not found.", QEL_LOG_SOURCE_FILE,
                   function, __LINE__);
    return false;
  }
  // An offsets list shorter than the table reads as zero offsets.
  const uint64_t at = uint64_t{offset} + (id < offsets.size() ? offsets[id] : 0);
  if (at > UINT32_MAX) {
    CannotLock(function, __LINE__);
    return false;
  }
  place.temporary.emplace(device, buffers[id], static_cast<uint32_t>(at), access, attrs->size());
  place.temporary->SetUntimed();
  QelMemory::MemProperties properties;
  place.temporary->GetProperties(&properties);
  place.size = properties.size;
  place.view = &*place.temporary;
  return true;
}

signed char *QelSwTensor::LockPlace(Place &place, Qel *device, const std::vector<QelMem *> &buffers,
                                    const std::vector<unsigned> &offsets, bool for_write,
                                    const char *function) {
  if (!Resolve(place, device, buffers, offsets,
               for_write ? QelMemory::CPU_WRITE : QelMemory::CPU_READ, function))
    return nullptr;
  void *p;
  {
    QelScopedMeasure m(logger, for_write ? "Lock output buff" : "Lock input buff", -1);
    p = for_write ? place.view->LockWrite() : place.view->LockRead();
  }
  if (!p) {
    CannotLock(function, __LINE__);
    return nullptr;
  }
  return static_cast<signed char *>(p);
}

bool QelSwTensor::Lock(Qel *device, const std::vector<QelMem *> &buffers,
                       const std::vector<unsigned> &offsets, signed char **data, unsigned *size,
                       bool want_raw, bool as_output) {
  const char *function = as_output ? "LockAsOutput" : "LockAsInput";
  raw = want_raw;
  if (conversion_needed && !raw) {
    // An output's floats are packed at unlock; an input's are needed now.
    if (!as_output && !UnpackToAuxBuffer(device, buffers, offsets)) return false;
    signed char *buffer = GetAuxBuffer();
    if (!buffer) return false;
    *data = buffer;
    *size = aux_size;
  } else {
    Place place;
    signed char *p = LockPlace(place, device, buffers, offsets, as_output, function);
    if (!p) return false;
    // An output's bytes are dumped once written, at unlock.
    if (!as_output) place.view->DumpData(place.fixed ? "in" : "net_in");
    *data = p;
    *size = place.size;
    if (!raw && *size > unpacked_size) *size = unpacked_size;
  }
  lock_state = as_output ? LOCKED_OUTPUT : LOCKED_INPUT;
  return true;
}

bool QelSwTensor::LockAsInput(Qel *device, const std::vector<QelMem *> &buffers,
                              const std::vector<unsigned> &offsets, signed char **data,
                              unsigned *size, bool want_raw) {
  return Lock(device, buffers, offsets, data, size, want_raw, false);
}

bool QelSwTensor::LockAsOutput(Qel *device, const std::vector<QelMem *> &buffers,
                               const std::vector<unsigned> &offsets, signed char **data,
                               unsigned *size, bool want_raw) {
  return Lock(device, buffers, offsets, data, size, want_raw, true);
}

bool QelSwTensor::Unlock(Qel *device, const std::vector<QelMem *> &buffers,
                         const std::vector<unsigned> &offsets) {
  if (lock_state == LOCKED_OUTPUT) {
    if (conversion_needed && !raw) {
      const bool packed = PackFromAuxBuffer(device, buffers, offsets);
      lock_state = UNLOCKED;
      return packed;
    }
    Place place;
    if (!Resolve(place, device, buffers, offsets, QelMemory::CPU_WRITE, "Unlock")) return false;
    place.view->DumpData(place.fixed ? "out" : "net_out");
    QelScopedMeasure m(logger, "Unlock output buff", -1);
    place.view->Unlock();
  } else if (lock_state == LOCKED_INPUT) {
    if (!(conversion_needed && !raw)) {
      Place place;
      if (!Resolve(place, device, buffers, offsets, QelMemory::CPU_READ, "Unlock")) return false;
      QelScopedMeasure m(logger, "Unlock input buff", -1);
      place.view->Unlock();
    }
  }
  lock_state = UNLOCKED;
  return true;
}

void QelSwTensor::EnsureConverter() {
  if (converter) return;
  converter = std::make_unique<QelFormatConverterImp>();
  converter->SetUntimed();
}

bool QelSwTensor::UnpackToAuxBuffer(Qel *device, const std::vector<QelMem *> &buffers,
                                    const std::vector<unsigned> &offsets) {
  // A tensor without elements has nothing to convert (the converter refuses
  // empty buffers).
  if (unpacked_size == 0) return true;
  EnsureConverter();
  Place place;
  const char *stored = reinterpret_cast<const char *>(
      LockPlace(place, device, buffers, offsets, false, "UnpackToAuxBuffer"));
  if (!stored) return false;
  place.view->DumpData(place.fixed ? "unpacked_in" : "net_unpacked_in");
  bool converted = false;
  {
    QelScopedMeasure m(logger, "Input conversion", -1);
    signed char *buffer = GetAuxBuffer();
    if (buffer) {
      converted = converter->SetBuffsForHostConversion(stored, place.size,
                                                       reinterpret_cast<char *>(buffer), aux_size) &&
                  converter->ConvertToHostFormat(host_float_format(), *attrs);
      if (!converted) error.CopyFrom(*converter->GetLastError());
    }
  }
  QelScopedMeasure m(logger, "Unlock input buff", -1);
  place.view->Unlock();
  return converted;
}

bool QelSwTensor::PackFromAuxBuffer(Qel *device, const std::vector<QelMem *> &buffers,
                                    const std::vector<unsigned> &offsets) {
  if (unpacked_size == 0) return true;
  EnsureConverter();
  Place place;
  char *stored = reinterpret_cast<char *>(
      LockPlace(place, device, buffers, offsets, true, "PackFromAuxBuffer"));
  if (!stored) return false;
  bool converted = false;
  {
    QelScopedMeasure m(logger, "Output conversion", -1);
    signed char *buffer = GetAuxBuffer();
    if (buffer) {
      converted = converter->SetBuffsForHWConversion(reinterpret_cast<const char *>(buffer),
                                                     aux_size, stored, place.size) &&
                  converter->ConvertToHWFormat(host_float_format(), *attrs);
      if (!converted) error.CopyFrom(*converter->GetLastError());
    }
  }
  if (converted) place.view->DumpData(place.fixed ? "packed_out" : "net_packed_out");
  QelScopedMeasure m(logger, "Unlock output buff", -1);
  place.view->Unlock();
  return converted;
}

}  // namespace vorn
