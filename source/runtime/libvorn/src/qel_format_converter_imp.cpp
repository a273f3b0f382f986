/*
 * Converts tensors between a dense host buffer and the strided, channel-grouped layout of a device
 * buffer, in either direction and optionally with a new axis order. A caller first hands both
 * buffers to a setter, which also fixes the direction, then calls a convert method for that
 * direction. That method loads the geometry through Init, checks it, picks an element operation
 * from the format codes and passes it with a host address rule to PackAll or UnpackAll. Each
 * set-up rewrites the geometry, the copy flag and the clamp counters, while buffers, direction and
 * last error persist between calls.
 */
#include "qel_format_converter_imp.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_kernels.h"
#include "qel_log.h"

namespace vorn {

// Entry k names the source axis that becomes destination axis k. Source extents {1, 3, 4, 5} thus
// become {1, 4, 5, 3} here, and the second table turns them back.
const unsigned char QelFormatConverter::NCHW_to_NHWC[4] = {0, 2, 3, 1};
const unsigned char QelFormatConverter::NHWC_to_NCHW[4] = {0, 3, 1, 2};

namespace {

// The unsupported code is 0, the value ClearClassMembers leaves, so codes that were never worked
// out fail IsMemFormatSupported.
enum FormatCode : uint32_t {
  CODE_UNSUPPORTED = 0,
  CODE_FLOAT = 1,
  CODE_U16 = 2,
  CODE_S16 = 3,
  CODE_U8 = 4,
  CODE_S8 = 5,
  CODE_Q8A = 6
};

// "[1,3]": the values up to the first 0.
std::string printable_shape(const std::vector<unsigned> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size() && values[i] != 0; ++i) {
    if (i) text += ",";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::string MeasureName(const char *operation, uint32_t host_size) {
  return std::string(operation) + std::to_string(host_size) + "B";
}

// Row-major element strides over four extents.
void RowMajor(const uint64_t extents[4], uint64_t strides[4]) {
  // Extents {1, 3, 4, 5} give strides {60, 20, 5, 1}. The outermost extent is never read, as it
  // scales no stride.
  strides[3] = 1;
  for (int k = 2; k >= 0; --k) strides[k] = strides[k + 1] * extents[k + 1];
}

// Horner's row-major index; false when it cannot address any element of a
// buffer (it passes 32 bits).
bool RowMajorIndex(const uint64_t coord[4], const uint64_t extents[4], uint64_t *index) {
  // With extents {2, 3, 4, 5}, coordinate {1, 2, 3, 4} runs through 1, 5, 23 to 119, the last of
  // 120 elements. Checking after each axis keeps v within 32 bits, so its next product with a
  // 32-bit extent still fits in 64.
  uint64_t v = 0;
  for (int k = 0; k < 4; ++k) {
    v = v * extents[k] + coord[k];
    if (v > UINT32_MAX) return false;
  }
  *index = v;
  return true;
}

// Splits a linear index over four extents (none of them 0).
void SplitIndex(uint64_t i, const uint64_t extents[4], uint64_t coord[4]) {
  // Works from the innermost axis outwards. Over {2, 3, 4, 5}, index 119 splits into {1, 2, 3, 4};
  // index 120, one past the end, leaves a rest of 1 after the loop and becomes {2, 0, 0, 0}, so it
  // is not folded back onto element 0.
  for (int k = 3; k >= 0; --k) {
    coord[k] = i % extents[k];
    i /= extents[k];
  }
  // What the outermost extent cannot hold stays on the outermost axis.
  coord[0] += i * extents[0];
}

// Host index of the general permutation when converting to the device: the
// device's dense index is split over the destination extents.
struct SplitToDevice {
  uint64_t src[4], dst[4];
  const unsigned char *order;
  uint64_t C, H, W;
  bool operator()(uint32_t n, uint32_t c, uint32_t y, uint32_t x, uint64_t *index) const {
    // The index counts elements in N, C, H, W order of the device tensor without any padding. N
    // itself is not needed, because the outermost extent scales nothing.
    const uint64_t i = ((n * C + c) * H + y) * W + x;
    uint64_t d[4], s[4];
    SplitIndex(i, dst, d);
    // Destination axis k came from source axis order[k], so the coordinate is written back to that
    // source axis. The result is then indexed over the host's own extents, which are the source
    // ones in this direction.
    for (int k = 0; k < 4; ++k) s[order[k]] = d[k];
    return RowMajorIndex(s, src, index);
  }
};

// ... and to the host: split over the source extents, placed by the order.
struct SplitToHost {
  uint64_t src[4], dst[4];
  const unsigned char *order;
  uint64_t C, H, W;
  bool operator()(uint32_t n, uint32_t c, uint32_t y, uint32_t x, uint64_t *index) const {
    // Here the device tensor is the source, so its dense index is split over src, and the host
    // index is formed over dst.
    const uint64_t i = ((n * C + c) * H + y) * W + x;
    uint64_t s[4], d[4];
    SplitIndex(i, src, s);
    for (int k = 0; k < 4; ++k) d[k] = s[order[k]];
    return RowMajorIndex(d, dst, index);
  }
};

}  // namespace

QelFormatConverterImp::QelFormatConverterImp()
    : logger_(1024), scratch_(std::make_unique<fmtconv::ScratchPool>()),
      kernels_(fmtconv::BestKernels()) {
  // Software tensors convert on every execution and nobody reads their
  // converter's timings; keep the newest ones instead of growing forever.
  logger_.SetLimit(1024);
  // Until a setter runs, the direction is to the host and no buffer is set. The buffer fields are
  // initialised here and not in ClearClassMembers because that runs in every Init, after the
  // caller has supplied the buffers.
  to_device_ = false;
  host_data_ = nullptr;
  host_size_ = 0;
  device_data_ = nullptr;
  device_size_ = 0;
  ClearClassMembers();
}

QelFormatConverterImp::~QelFormatConverterImp() = default;

// Init calls this first, so that nothing from the previous tensor, including the copy flag and the
// clamp counters, carries over. It must leave the buffers and the direction alone, since both are
// set before Init.
void QelFormatConverterImp::ClearClassMembers() {
  N_ = C_ = H_ = W_ = 0;
  plane_pack_ = 0;
  q8a_min_ = q8a_max_ = 0;
  q8a_zero_ = 0;
  device_format_ = QelDnnBufAttrsMemFormat();
  device_format_.plane_pack = 0;
  host_format_ = device_format_;
  device_code_ = host_code_ = 0;
  sN_ = sC_ = sH_ = sW_ = 0;
  copy_only_ = false;
  overflow_count_ = underflow_count_ = 0;
}

void QelFormatConverterImp::geometry(uint32_t *n, uint32_t *c, uint32_t *h, uint32_t *w,
                                     uint32_t *s_h, uint32_t *s_w) const {
  *n = N_;
  *c = C_;
  *h = H_;
  *w = W_;
  *s_h = sH_;
  *s_w = sW_;
}

// ------------------------------------------------------------- buffers

bool QelFormatConverterImp::SetBuffsForHWConversion(const char *host_in, unsigned in_size,
                                                     char *device_out, unsigned out_size) {
  // Both packing methods refuse to run unless this direction was recorded, which keeps them from
  // writing into a buffer that was given as input.
  to_device_ = true;
  return SetBuffs(host_in, in_size, device_out, out_size);
}

bool QelFormatConverterImp::SetBuffsForHostConversion(const char *device_in, unsigned in_size,
                                                       char *host_out, unsigned out_size) {
  // SetBuffs takes the host side first in either direction, so input and output swap places in
  // this call.
  to_device_ = false;
  return SetBuffs(host_out, out_size, device_in, in_size);
}

// One pair of fields serves both directions; only the output side is ever
// written.
bool QelFormatConverterImp::SetBuffs(const char *host, unsigned host_size, const char *device,
                                     unsigned device_size) {
  // Rejected arguments return before any buffer field is assigned, so the pointers and sizes of an
  // earlier call stay as they were.
  if (host == nullptr || device == nullptr || host_size == 0 || device_size == 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Zero-size or no buffer provided!",
                    QEL_LOG_SOURCE_FILE, "SetBuffs", __LINE__);
    QEL_LOG_ERROR("Zero-size or no buffer provided");
    return false;
  }
  // The const is cast away so that one field can hold an input in one direction and an output in
  // the other.
  host_data_ = reinterpret_cast<unsigned char *>(const_cast<char *>(host));
  host_size_ = host_size;
  device_data_ = reinterpret_cast<unsigned char *>(const_cast<char *>(device));
  device_size_ = device_size;
  return true;
}

const QelError *QelFormatConverterImp::GetLastError() const { return &error_; }

// ------------------------------------------------------------- set-up

uint32_t QelFormatConverterImp::BufferMemFormat(const QelDnnBufAttrsMemFormat &format) {
  // The float and Q8A flags take precedence over width and sign. A signed Q8A format therefore
  // gets the same code as an unsigned one, and code that cares about the sign reads is_signed
  // itself.
  if (format.is_float) return CODE_FLOAT;
  if (format.is_Q8A) return CODE_Q8A;
  if (format.is_signed) {
    if (format.bitdepth == 16) return CODE_S16;
    if (format.bitdepth == 8) return CODE_S8;
    return CODE_UNSUPPORTED;
  }
  if (format.bitdepth == 16) return CODE_U16;
  if (format.bitdepth == 8) return CODE_U8;
  return CODE_UNSUPPORTED;
}

// A device value must be as wide as the kernels' element: 32 bits for float,
// 8 for Q8A.
bool QelFormatConverterImp::IsMemFormatSupported() const {
  // Fixed-point codes already imply 8 or 16 bits, but the float and Q8A codes are given out
  // without looking at bitdepth, so the width has to be tested here.
  if (device_code_ == CODE_UNSUPPORTED || host_code_ == CODE_UNSUPPORTED) return false;
  if (device_code_ == CODE_FLOAT) return device_format_.bitdepth == 32;
  if (device_code_ == CODE_Q8A) return device_format_.bitdepth == 8;
  return device_format_.bitdepth == 8 || device_format_.bitdepth == 16;
}

bool QelFormatConverterImp::ConversionNeeded() const {
  // A plain copy will do when float values lie without gaps in single-channel planes. For W 5, H 4
  // and 4-byte values that means a row stride of 20 and a plane stride of 80 bytes; one padding
  // byte more in either calls for a conversion.
  const uint32_t row = W_ * value_bytes_;
  return !(device_format_.is_float && plane_pack_ == 1 && sW_ == row && sH_ == row * H_);
}

bool QelFormatConverterImp::Init(const QelDnnBufAttrsMemFormat &host_format,
                                 const QelDnnBufAttrs &device) {
  // Reduces the device description to four extents and four byte strides, then derives value
  // ranges and the packed size. It needs no buffers, which lets CalculatePackedBufSize use it
  // alone. On failure it returns false with the error recorded, and the members may be only partly
  // filled.
  ClearClassMembers();
  const unsigned n = device.dims_size();
  // The library's own descriptions are read in place: a conversion then
  // allocates nothing.
  const auto *own = dynamic_cast<const QelDnnBufAttrsImp *>(&device);
  // These are declared ahead of the references because the assignments below yield the vectors
  // themselves. A reference to one of them then stays valid until the function returns.
  std::vector<unsigned> dims_copy, strides_copy;
  const std::vector<unsigned> &dims = own ? own->dims_ref() : (dims_copy = device.dims());
  const std::vector<unsigned> &strides =
      own ? own->strides_ref() : (strides_copy = device.strides());
  uint32_t ext[4] = {1, 1, 1, 1};
  uint32_t str[4] = {0, 0, 0, 0};
  bool rows_overflow = false;
  // Axes between C and the last one are folded into H. Dimensions {1, 8, 2, 3, 4} become N 1, C 8,
  // H 6, W 4, with the plane stride taken from axis 2 and the row stride from axis 4. With exactly
  // four axes the loop multiplies only dims[2].
  if (n >= 4 && dims.size() >= n && strides.size() >= n) {
    ext[0] = dims[0];
    str[0] = strides[0];
    ext[1] = dims[1];
    str[1] = strides[1];
    uint64_t rows = 1;
    for (unsigned i = 2; i + 1 < n; ++i) {
      rows *= dims[i];
      // Each factor has 32 bits and rows is cut back once it passes them, so the 64-bit product
      // cannot wrap. The flag is kept, not acted on, and joins the other overflow checks at the
      // end.
      if (rows > UINT32_MAX) {
        rows_overflow = true;
        rows = 0;
      }
    }
    ext[2] = static_cast<uint32_t>(rows);
    str[2] = strides[2];
    ext[3] = dims[n - 1];
    str[3] = strides[n - 1];
  } else {
    // Short descriptions use at most three given axes. Missing extents stay 1, and missing strides
    // are derived from the axis before.
    const size_t given = std::min<size_t>({n, dims.size(), strides.size(), 3});
    for (size_t i = 0; i < 4; ++i) {
      if (i < given) {
        ext[i] = dims[i];
        str[i] = strides[i];
      } else if (i > 0) {
        // With dimensions {2, 8} and strides {64, 32}, the missing strides are 32 / 8 = 4 and 4 /
        // 1 = 4. An extent of 0 gives stride 0 in place of a division by zero, and such a zero
        // reaches the row stride and is rejected below.
        str[i] = ext[i - 1] ? str[i - 1] / ext[i - 1] : 0;
      }
    }
  }
  N_ = ext[0];
  C_ = ext[1];
  H_ = ext[2];
  W_ = ext[3];
  sN_ = str[0];
  sC_ = str[1];
  // From here on sH_ is the byte size of one plane of a channel group and sW_ the byte distance
  // between its rows.
  sH_ = str[2];
  sW_ = str[3];

  device_format_ = device.format();
  host_format_ = host_format;
  plane_pack_ = device_format_.plane_pack;
  device_code_ = BufferMemFormat(device_format_);
  host_code_ = BufferMemFormat(host_format_);
  // Only a warning, because the kernels read the host side as floats in every pairing except Q8A
  // with Q8A.
  if (host_code_ != CODE_FLOAT && host_code_ != CODE_Q8A)
    QEL_LOG_WARNING("Suspicious host buffer format (not F32, nor Q8A)");
  if (device_format_.is_Q8A) {
    // The code range follows the sign: -128 to 127 or 0 to 255. It is kept as floats because
    // QuantiseOp hands it to an operation that works on float input.
    q8a_zero_ = device_format_.Q8A_zero;
    q8a_min_ = device_format_.is_signed ? -128.0f : 0.0f;
    q8a_max_ = device_format_.is_signed ? 127.0f : 255.0f;
  }
  // The row stride is a divisor when the plane stride has to be derived, so zero must be turned
  // away before that point.
  if (sW_ == 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Provided stride = 0", QEL_LOG_SOURCE_FILE, "Init",
                    __LINE__);
    return false;
  }
  // Every group count divides by it.
  if (plane_pack_ == 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Provided plane_pack = 0", QEL_LOG_SOURCE_FILE,
                    "Init", __LINE__);
    return false;
  }

  const uint32_t bits = device_format_.bitdepth;
  value_bytes_ = static_cast<uint8_t>(bits / 8);
  if (device_format_.is_signed) {
    // For 8 bits top is 128, giving -128 to 127. The arithmetic is unsigned so that 32 bits, where
    // top is 2^31, does not overflow a signed type, and the mask keeps the shift count within 0 to
    // 31 for any bitdepth.
    const uint32_t top = 1u << ((bits - 1) & 31);
    fixed_min_ = static_cast<int32_t>(0u - top);
    fixed_max_ = static_cast<int32_t>(top - 1u);
  } else {
    fixed_min_ = 0;
    // Gives 255 for 8 bits and 65535 for 16. At 32 bits the masked shift makes this 0, which does
    // not matter to floats, since only the fixed-point operations read the range.
    fixed_max_ = static_cast<int32_t>((1u << (bits & 31)) - 1u);
  }
  plane_size_ = W_ * H_;
  volume_ = W_ * H_ * C_;

  bool plane_overflow = false;
  // A plane stride of 0 means that none was given, so it is worked out from the row stride.
  if (sH_ == 0) {
    // A row wider than 32 bits would wrap to a short plane.
    const uint64_t row_bytes = uint64_t{W_} * plane_pack_ * value_bytes_;
    if (row_bytes > UINT32_MAX) {
      plane_overflow = true;
    } else {
      // A row that is wider than the stride takes as many whole strides as it needs. W 5 with
      // plane_pack 8 and 1-byte values is 40 bytes; at a stride of 32 that is 2 strides, so H 4
      // gives a plane of 4 x 2 x 32 = 256 bytes.
      const uint32_t rows = fmtconv::CeilQuotient(static_cast<uint32_t>(row_bytes), sW_);
      sH_ = safe_multiply(&plane_overflow, {H_, rows, sW_});
    }
  }
  bool size_overflow = false;
  // Channels are stored in groups of plane_pack and a partly filled last group takes a full plane.
  // For C 10 and plane_pack 8 that is 2 groups, so planes of 256 bytes and N 1 make 512 bytes.
  packed_size_ = safe_multiply(&size_overflow, {sH_, fmtconv::CeilQuotient(C_, plane_pack_), N_});
  // The size checks and walks build on packed_size_ and sH_, so any wrapped product has to end the
  // set-up here.
  if (plane_overflow || size_overflow || rows_overflow) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Integer overflow when calculating packet buf size",
                    QEL_LOG_SOURCE_FILE, "Init", __LINE__);
    QEL_LOG_ERROR("Integer overflow when calculating packet buf size");
    return false;
  }
  return true;
}

// The walks rely on a layout that keeps its values apart within packed_size
// bytes.
bool QelFormatConverterImp::LayoutFits() const {
  const QelPackedLayout layout = PackedLayout();
  return layout.valid() && layout.padded_bytes() <= packed_size_;
}

// Must follow a successful Init, since it reads the format codes, strides and packed size found
// there. The caller's name is passed in only to be recorded as the place of the error.
bool QelFormatConverterImp::VerifyConversion(const char *function, bool copy_layout) {
  // A dense float layout needs only the word kernels' width; the host data
  // are then taken as floats, whatever the host format says.
  if (copy_layout ? device_format_.bitdepth != 32 : !IsMemFormatSupported()) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Memory format not supported", QEL_LOG_SOURCE_FILE,
                    function, __LINE__);
    QEL_LOG_ERROR("Memory format not supported");
    return false;
  }
  if (host_data_ == nullptr || device_data_ == nullptr || host_size_ == 0 || device_size_ == 0) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Buffers set incorrectly", QEL_LOG_SOURCE_FILE,
                    function, __LINE__);
    QEL_LOG_ERROR("Buffers set incorrectly (nullptr or 0 size)");
    return false;
  }
  if (!LayoutFits()) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Packed layout does not fit its strides",
                    QEL_LOG_SOURCE_FILE, function, __LINE__);
    QEL_LOG_ERROR(
        "Packed layout does not fit its strides (W %u x plane_pack %u x %uB in row stride %uB, "
        "H %u rows in plane stride %uB)",
        W_, plane_pack_, static_cast<unsigned>(value_bytes_), sW_, H_, sH_);
    return false;
  }
  return true;
}

bool QelFormatConverterImp::InitAndVerify(const QelDnnBufAttrsMemFormat &host_format,
                                          const QelDnnBufAttrs &device) {
  if (!Init(host_format, device)) {
    // This replaces the more specific error that Init recorded, so GetLastError reports the failed
    // set-up as a whole.
    error_.SetError(QelRet::INVALID_ARGUMENT, "Initialization of the Format Converter failed",
                    QEL_LOG_SOURCE_FILE, "InitAndVerify", __LINE__);
    QEL_LOG_ERROR("Initialization of the Format Converter failed");
    return false;
  }
  if (!ConversionNeeded()) {
    // Format and layout checks are skipped on this path, because a plain copy looks at neither.
    // The reorder methods do look at them and call VerifyConversion themselves when this flag is
    // set.
    copy_only_ = true;
    // The copy needs both buffers too.
    if (host_data_ == nullptr || device_data_ == nullptr) {
      error_.SetError(QelRet::INVALID_ARGUMENT, "Buffers set incorrectly", QEL_LOG_SOURCE_FILE,
                      "InitAndVerify", __LINE__);
      QEL_LOG_ERROR("Buffers set incorrectly (nullptr or 0 size)");
      return false;
    }
    return true;
  }
  return VerifyConversion("InitAndVerify");
}

unsigned QelFormatConverterImp::CalculatePackedBufSize(const QelDnnBufAttrs &device) {
  // The device format also stands in for the host format, which has no influence on the size. The
  // call overwrites the converter's geometry, which is harmless to a later conversion because that
  // runs Init again.
  if (!Init(device.format(), device)) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Initialization of the Format Converter failed",
                    QEL_LOG_SOURCE_FILE, "CalculatePackedBufSize", __LINE__);
    QEL_LOG_ERROR("Initialization of the Format Converter failed");
    return 0;
  }
  if (ConversionNeeded()) return packed_size_;
  // The dense case counts 4 bytes for each float: extents {1, 3, 4, 5} need 240 bytes.
  return N_ * C_ * H_ * W_ * 4;
}

void QelFormatConverterImp::PrintBuffAttrs(const QelDnnBufAttrs &device) const {
  // Leaves before any shape text is built, so the call costs next to nothing when debug logging is
  // off.
  if (!QEL_LOG_ENABLED(LIBVORN_LOG_DEBUG)) return;
  const QelDnnBufAttrsMemFormat &f = device.format();
  char text[300];
  // A long tensor name is cut off at the end of the buffer; snprintf still terminates the text.
  snprintf(text, sizeof text,
           "id=%d size=%d dims=%s strides=%s order=%d bitdepth=%d plane_pack=%d exp=%d "
           "is_signed=%d is_float=%d is_Q8A=%d Q8A_zero=%d Q8A_scale=%f name=%s",
           static_cast<int>(device.id()), static_cast<int>(device.size()),
           printable_shape(device.dims()).c_str(), printable_shape(device.strides()).c_str(),
           static_cast<int>(device.order()), static_cast<int>(f.bitdepth),
           static_cast<int>(f.plane_pack), f.exp, f.is_signed ? 1 : 0, f.is_float ? 1 : 0,
           f.is_Q8A ? 1 : 0, static_cast<int>(f.Q8A_zero), static_cast<double>(f.Q8A_scale),
           device.name().c_str());
  QEL_LOG_DEBUG("QelDnnBufAttrs: %s", text);
}

void QelFormatConverterImp::GetPerfStatistics(std::vector<std::string> *lines) {
  if (lines == nullptr) return;
  std::vector<QelPerfLogger::MeasurementData> records;
  logger_.GetMeasurements(&records);
  // Clearing the logger after reading means that each call returns only the measurements made
  // since the last one. The lines are appended, so what the caller already had in the vector
  // stays.
  logger_.Reset();
  for (const auto &r : records) lines->push_back(QelStatisticsLine(r, QelStatsStyle::FIXED_UNINDENTED));
}

// ------------------------------------------------------------- walks

fmtconv::HostMap QelFormatConverterImp::PlainMap() const {
  // A HostMap holds the host step of each device axis, and a position is the sum of coordinate
  // times step. For {2, 3, 4, 5} in N, C, H, W order the steps are x 1, y 5, c 20 and n 60.
  fmtconv::HostMap m;
  m.x = 1;
  m.y = W_;
  // Widening one factor first makes the whole product 64-bit; two 32-bit factors would wrap on
  // large planes.
  m.c = uint64_t{W_} * H_;
  m.n = m.c * C_;
  return m;
}

fmtconv::HostMap QelFormatConverterImp::NhwcMap() const {
  fmtconv::HostMap m;
  // With channels last, C 3, H 4 and W 5 give c 1, x 3, y 15 and n 60. Channel 2 at row 1, column
  // 3 is then host element 2 + 15 + 9 = 26.
  m.c = 1;
  m.x = C_;
  m.y = uint64_t{C_} * W_;
  m.n = m.y * H_;
  return m;
}

QelPackedLayout QelFormatConverterImp::PackedLayout() const {
  // Built anew from the members on each call, so it reflects the most recent Init and must not be
  // asked for before one.
  QelPackedLayout layout;
  layout.Init(N_, C_, H_, W_, value_bytes_, plane_pack_, sW_, sH_);
  return layout;
}

// The row walks need every addressed host element and the whole packed
// extent inside the buffers.
bool QelFormatConverterImp::RowWalkFits(const QelPackedLayout &layout, const fmtconv::HostMap &map,
                                        uint32_t host_element) const {
  // Setting reference_only_ turns the row walks off and sends every conversion through the
  // reference walk.
  if (reference_only_) return false;
  // An empty tensor addresses nothing and so fits. It also has to leave here because an extent of
  // 0 minus 1 would wrap to a huge index below.
  if (N_ == 0 || C_ == 0 || H_ == 0 || W_ == 0) return true;
  // No step is negative, so the largest coordinates give the highest host index. Extents {1, 3, 4,
  // 5} with plain steps reach 2 x 20 + 3 x 5 + 4 = 59, which just fits 240 bytes of floats.
  const uint64_t last = (N_ - 1) * map.n + (C_ - 1) * map.c + (H_ - 1) * map.y + (W_ - 1) * map.x;
  return last < host_size_ / host_element && layout.padded_bytes() <= device_size_;
}

template <typename Op>
void QelFormatConverterImp::PackRun(Op &op, const fmtconv::HostMap &map) {
  const QelPackedLayout L = PackedLayout();
  // The row walk is tried first. Should the buffers not fit it, or PackRows itself return false,
  // control falls through to the reference walk, which receives both buffer sizes as element
  // counts.
  if (RowWalkFits(L, map, sizeof(typename Op::Host)) &&
      fmtconv::PackRows(op, L, map, host_data_, device_data_, *scratch_))
    return;
  // Wraps the map in the form that the reference walk expects. It reports true for each
  // coordinate, whereas the split functors return false for an index beyond 32 bits.
  auto index = [&map](uint32_t n, uint32_t c, uint32_t y, uint32_t x, uint64_t *h) {
    *h = map(n, c, y, x);
    return true;
  };
  fmtconv::PackReference(op, L, index, host_data_, host_size_ / sizeof(typename Op::Host),
                         device_data_, device_size_ / L.value_bytes());
}

// Takes the split functors, which have no fixed step per axis and therefore cannot use the row
// walk. A HostMap goes to the other overload, because that one is more specialised.
template <typename Op, typename Split>
void QelFormatConverterImp::PackRun(Op &op, const Split &split) {
  const QelPackedLayout L = PackedLayout();
  fmtconv::PackReference(op, L, split, host_data_, host_size_ / sizeof(typename Op::Host),
                         device_data_, device_size_ / L.value_bytes());
}

template <typename Op>
void QelFormatConverterImp::UnpackRun(Op &op, const fmtconv::HostMap &map) {
  // Mirrors packing with the device buffer as the source. The fit test is the same, since it
  // covers both buffers regardless of which one is written.
  const QelPackedLayout L = PackedLayout();
  if (RowWalkFits(L, map, sizeof(typename Op::Host)) &&
      fmtconv::UnpackRows(op, L, map, device_data_, host_data_, *scratch_))
    return;
  auto index = [&map](uint32_t n, uint32_t c, uint32_t y, uint32_t x, uint64_t *h) {
    *h = map(n, c, y, x);
    return true;
  };
  fmtconv::UnpackReference(op, L, index, device_data_, device_size_ / L.value_bytes(), host_data_,
                           host_size_ / sizeof(typename Op::Host));
}

template <typename Op, typename Split>
void QelFormatConverterImp::UnpackRun(Op &op, const Split &split) {
  // A split has no constant steps in this direction either, so only the reference walk applies.
  const QelPackedLayout L = PackedLayout();
  fmtconv::UnpackReference(op, L, split, device_data_, device_size_ / L.value_bytes(), host_data_,
                           host_size_ / sizeof(typename Op::Host));
}

namespace {

// What a packing op clamped; only fixed-point packing clamps.
template <typename Op>
void AddClamps(const Op &, uint32_t *, uint32_t *) {}

// Partial ordering picks this overload for PackFixed and the empty one above for any other
// operation, so PackAll can call AddClamps without knowing which operation it ran.
template <typename D>
void AddClamps(const fmtconv::PackFixed<D> &op, uint32_t *over, uint32_t *under) {
  *over += op.over;
  *under += op.under;
}

}  // namespace

template <typename Op, typename Addr>
void QelFormatConverterImp::PackAll(Op op, const Addr &addr) {
  // Every packing path ends here, which makes it the one place where the chosen kernels are
  // attached. The operation is passed by value, so each run starts with its own copy.
  op.kernels = kernels_;
  PackRun(op, addr);
  // PackRun took op by reference, so its counters now hold what this run clamped.
  AddClamps(op, &overflow_count_, &underflow_count_);
}

template <typename Op, typename Addr>
void QelFormatConverterImp::UnpackAll(Op op, const Addr &addr) {
  op.kernels = kernels_;
  UnpackRun(op, addr);
}

// ------------------------------------------------------------- kernels

// H is float or, for Q8A to Q8A, unsigned char; D the device element.
template <typename H, typename D>
auto QelFormatConverterImp::PackOp() const {
  // The host type is tested first because Q8A to Q8A and float to 8-bit fixed point both have
  // unsigned char as D. Each instantiation keeps one branch, which is what allows the three
  // different return types.
  if constexpr (std::is_same<H, unsigned char>::value)
    return fmtconv::RequantTable(host_format_.Q8A_zero, host_format_.Q8A_scale,
                                 device_format_.Q8A_scale, device_format_.Q8A_zero);
  else if constexpr (std::is_same<D, float>::value)
    return fmtconv::PackWord();
  else
    return fmtconv::PackFixed<D>(device_format_.exp, fixed_min_, fixed_max_);
}

fmtconv::PackQ8A QelFormatConverterImp::QuantiseOp() const {
  // The clamp range came from the device format's sign in Init, so one operation covers signed and
  // unsigned Q8A.
  return fmtconv::PackQ8A{device_format_.Q8A_scale, static_cast<float>(q8a_zero_), q8a_min_,
                          q8a_max_};
}

template <typename D, typename H>
auto QelFormatConverterImp::UnpackOp() const {
  // Mirrors PackOp: for Q8A to Q8A the device's zero and scale come first, as the source of the
  // requantisation, and the host's follow.
  if constexpr (std::is_same<H, unsigned char>::value)
    return fmtconv::RequantTable(device_format_.Q8A_zero, device_format_.Q8A_scale,
                                 host_format_.Q8A_scale, host_format_.Q8A_zero);
  else if constexpr (std::is_same<D, float>::value)
    return fmtconv::UnpackWord();
  else
    return fmtconv::UnpackFixed<D>{fmtconv::FixedUnpackFactor(device_format_.exp)};
}

template <typename Addr>
void QelFormatConverterImp::Dequantise(const Addr &addr) {
  // Unlike packing, reading needs the element type itself: the stored byte 0x80 is -128 when
  // signed and 128 when not.
  const float zero = static_cast<float>(device_format_.Q8A_zero);
  if (device_format_.is_signed)
    UnpackAll(fmtconv::UnpackQ8A<int8_t>{device_format_.Q8A_scale, zero}, addr);
  else
    UnpackAll(fmtconv::UnpackQ8A<uint8_t>{device_format_.Q8A_scale, zero}, addr);
}

template <typename H, typename D>
bool QelFormatConverterImp::Pack() {
  // This and the wrappers below pair an element operation with an index map and always return
  // true. Formats and sizes must have been dealt with before they are called.
  PackAll(PackOp<H, D>(), PlainMap());
  return true;
}

bool QelFormatConverterImp::PackFloatToQ8A() {
  PackAll(QuantiseOp(), PlainMap());
  return true;
}

template <typename D, typename H>
bool QelFormatConverterImp::Unpack() {
  UnpackAll(UnpackOp<D, H>(), PlainMap());
  return true;
}

bool QelFormatConverterImp::UnpackQ8AToFloat() {
  // Separate from Unpack because the device's sign is known only at run time, so Dequantise has to
  // choose the element type.
  Dequantise(PlainMap());
  return true;
}

template <typename H, typename D>
bool QelFormatConverterImp::ReorderAndPack() {
  // The operation is the same as in Pack; only the host steps differ. Packing and changing the
  // axis order thus happen in one pass without an intermediate tensor.
  PackAll(PackOp<H, D>(), NhwcMap());
  return true;
}

bool QelFormatConverterImp::ReorderAndPackFloatToQ8A() {
  PackAll(QuantiseOp(), NhwcMap());
  return true;
}

template <typename D, typename H>
bool QelFormatConverterImp::ReorderAndUnpack() {
  // The device side is walked exactly as in Unpack, and the channels-last steps place each value
  // in the host buffer.
  UnpackAll(UnpackOp<D, H>(), NhwcMap());
  return true;
}

bool QelFormatConverterImp::ReorderAndUnpackQ8AToFloat() {
  Dequantise(NhwcMap());
  return true;
}

void QelFormatConverterImp::RunPackKernel(bool nhwc) {
  if (host_code_ == CODE_Q8A && device_code_ == CODE_Q8A) {
    // Both Q8A: the requantisation, with the same indexing.
    nhwc ? ReorderAndPack<unsigned char, unsigned char>() : Pack<unsigned char, unsigned char>();
    return;
  }
  // From here the host elements are floats, so the device code alone selects the operation.
  switch (device_code_) {
    case CODE_FLOAT: nhwc ? ReorderAndPack<float, float>() : Pack<float, float>(); break;
    case CODE_U16:
      nhwc ? ReorderAndPack<float, unsigned short>() : Pack<float, unsigned short>();
      break;
    case CODE_S16: nhwc ? ReorderAndPack<float, short>() : Pack<float, short>(); break;
    case CODE_U8:
      nhwc ? ReorderAndPack<float, unsigned char>() : Pack<float, unsigned char>();
      break;
    case CODE_S8: nhwc ? ReorderAndPack<float, signed char>() : Pack<float, signed char>(); break;
    // Only Q8A can arrive here: VerifyConversion has refused unsupported codes, and a layout that
    // could be copied always has the float code.
    default: nhwc ? ReorderAndPackFloatToQ8A() : PackFloatToQ8A(); break;
  }
}

void QelFormatConverterImp::RunUnpackKernel(bool nhwc) {
  // The order of template arguments is source first, so the device type comes before the host type
  // here, the reverse of packing.
  if (host_code_ == CODE_Q8A && device_code_ == CODE_Q8A) {
    nhwc ? ReorderAndUnpack<unsigned char, unsigned char>() : Unpack<unsigned char, unsigned char>();
    return;
  }
  switch (device_code_) {
    case CODE_FLOAT: nhwc ? ReorderAndUnpack<float, float>() : Unpack<float, float>(); break;
    case CODE_U16:
      nhwc ? ReorderAndUnpack<unsigned short, float>() : Unpack<unsigned short, float>();
      break;
    case CODE_S16: nhwc ? ReorderAndUnpack<short, float>() : Unpack<short, float>(); break;
    case CODE_U8:
      nhwc ? ReorderAndUnpack<unsigned char, float>() : Unpack<unsigned char, float>();
      break;
    case CODE_S8:
      nhwc ? ReorderAndUnpack<signed char, float>() : Unpack<signed char, float>();
      break;
    default: nhwc ? ReorderAndUnpackQ8AToFloat() : UnpackQ8AToFloat(); break;
  }
}

template <typename Addr>
void QelFormatConverterImp::PackBy(const Addr &addr) {
  // Makes the same choice as RunPackKernel, but for an address rule that Permute works out at run
  // time, either a HostMap or a split. A format added to one of the two switches has to be added
  // to the other.
  if (host_code_ == CODE_Q8A && device_code_ == CODE_Q8A)
    return PackAll(PackOp<unsigned char, unsigned char>(), addr);
  switch (device_code_) {
    case CODE_FLOAT: return PackAll(PackOp<float, float>(), addr);
    case CODE_U16: return PackAll(PackOp<float, unsigned short>(), addr);
    case CODE_S16: return PackAll(PackOp<float, short>(), addr);
    case CODE_U8: return PackAll(PackOp<float, unsigned char>(), addr);
    case CODE_S8: return PackAll(PackOp<float, signed char>(), addr);
    default: return PackAll(QuantiseOp(), addr);
  }
}

template <typename Addr>
void QelFormatConverterImp::UnpackBy(const Addr &addr) {
  // The counterpart of RunUnpackKernel for Permute's address rules, with the same need to keep
  // both switches in step.
  if (host_code_ == CODE_Q8A && device_code_ == CODE_Q8A)
    return UnpackAll(UnpackOp<unsigned char, unsigned char>(), addr);
  switch (device_code_) {
    case CODE_FLOAT: return UnpackAll(UnpackOp<float, float>(), addr);
    case CODE_U16: return UnpackAll(UnpackOp<unsigned short, float>(), addr);
    case CODE_S16: return UnpackAll(UnpackOp<short, float>(), addr);
    case CODE_U8: return UnpackAll(UnpackOp<unsigned char, float>(), addr);
    case CODE_S8: return UnpackAll(UnpackOp<signed char, float>(), addr);
    default: return Dequantise(addr);
  }
}

// ------------------------------------------------------------- operations

// The messages of the size checks, by direction ("bufer" is the library's
// long-standing spelling of the host-side message when packing).
struct QelFormatConverterImp::SizeMessages {
  const char *function;
  const char *device_short;
  const char *host_short;
  const char *host_side;
};
const QelFormatConverterImp::SizeMessages QelFormatConverterImp::kToDeviceSizes = {
    "ConvertToHWFormat", "Output buffer too small", "Input bufer too small", "Input"};
const QelFormatConverterImp::SizeMessages QelFormatConverterImp::kToHostSizes = {
    "ConvertToHostFormat", "Input buffer too small", "Output buffer too small", "Output"};

// The device buffer must hold the packed layout and the host buffer every
// element of the tensor (where its element size is known).
bool QelFormatConverterImp::CheckSizes(const QelDnnBufAttrsMemFormat &host_format,
                                       const QelDnnBufAttrs &device, const SizeMessages &msg) {
  // Compares against the full padded size, not just the bytes that carry values, because the row
  // walk needs the padded extent of the device buffer.
  if (device_size_ < packed_size_) {
    error_.SetError(QelRet::INVALID_ARGUMENT, msg.device_short, QEL_LOG_SOURCE_FILE, msg.function,
                    __LINE__);
    QEL_LOG_ERROR("%s (%dB, but needed %dB)", msg.device_short, static_cast<int>(device_size_),
                  static_cast<int>(packed_size_));
    PrintBuffAttrs(device);
    return false;
  }
  // Stays 0 for a host format that is neither float nor Q8A; the host size is then not compared at
  // all.
  uint32_t element = 0;
  if (host_format.is_float) {
    element = 4;
  } else if (host_format.is_Q8A) {
    element = 1;
  } else {
    QEL_LOG_WARNING("Unsupported format.");
  }
  if (element) {
    bool overflow = false;
    // Extents {1, 3, 4, 5} need 240 bytes as floats and 60 as Q8A. The overflow flag is tested
    // together with the size, since a wrapped product could look small enough.
    const uint32_t needed = safe_multiply(&overflow, {N_, C_, H_, W_, element});
    if (overflow || host_size_ < needed) {
      error_.SetError(QelRet::INVALID_ARGUMENT, msg.host_short, QEL_LOG_SOURCE_FILE, msg.function,
                      __LINE__);
      QEL_LOG_ERROR("%s (%dB, but needed %dB)", msg.host_short, static_cast<int>(host_size_),
                    static_cast<int>(needed));
      QEL_LOG_INFO("%s buffer format is 0x%X", msg.host_side, host_code_);
      return false;
    }
  }
  return true;
}

bool QelFormatConverterImp::ConvertToHWFormat(const QelDnnBufAttrsMemFormat &host_format,
                                              const QelDnnBufAttrs &device) {
  // The name is built only while timing is on, which spares the string work otherwise. The
  // measurement starts before the checks, so rejected calls are timed too.
  QelScopedMeasure m(Timings(), timed_ ? MeasureName("ConvertToHWFormat() ", host_size_) : std::string(), -1);
  // The direction is tested first, so a call for the wrong direction leaves the geometry
  // untouched. The error recorded here replaces the one from InitAndVerify.
  if (!to_device_ || !InitAndVerify(host_format, device)) {
    error_.SetError(QelRet::INVALID_STATE, "Packer isn't initilized correctly", QEL_LOG_SOURCE_FILE,
                    "ConvertToHWFormat", __LINE__);
    QEL_LOG_ERROR("Packer isn't initilized correctly");
    m.End();
    return false;
  }
  if (copy_only_) {
    QEL_LOG_INFO("No packing needed. Data copied.");
    if (host_size_ != device_size_)
      QEL_LOG_WARNING("Packed and unpacked buf size differs.Should be the same.");
    // The smaller size bounds the copy, so neither buffer is overrun when they differ: with 240
    // host bytes and 256 device bytes, 240 are copied and the rest stays as it was.
    memcpy(device_data_, host_data_, std::min(device_size_, host_size_));
    m.End();
    return true;
  }
  if (!CheckSizes(host_format, device, kToDeviceSizes)) {
    m.End();
    return false;
  }
  RunPackKernel(false);
  m.End();
  // Reported after the measurement has ended, so that logging does not count as conversion time.
  // The counts can be non-zero only for fixed-point device formats.
  if (overflow_count_) QEL_LOG_WARNING("Number of overflowed values: %u", overflow_count_);
  if (underflow_count_) QEL_LOG_WARNING("Number of underflowed values: %u", underflow_count_);
  return true;
}

bool QelFormatConverterImp::ConvertToHostFormat(const QelDnnBufAttrsMemFormat &host_format,
                                                const QelDnnBufAttrs &device) {
  QelScopedMeasure m(Timings(), timed_ ? MeasureName("ConvertToHostFormat() ", host_size_) : std::string(), -1);
  // Requires the opposite direction to packing, as set by SetBuffsForHostConversion.
  if (to_device_ || !InitAndVerify(host_format, device)) {
    error_.SetError(QelRet::INVALID_STATE, "Packer isn't initilized correctly", QEL_LOG_SOURCE_FILE,
                    "ConvertToHostFormat", __LINE__);
    QEL_LOG_ERROR("Packer isn't initilized correctly");
    m.End();
    return false;
  }
  if (copy_only_) {
    QEL_LOG_INFO("No unpacking needed. Data copied.");
    if (host_size_ != device_size_)
      QEL_LOG_WARNING("Packed and unpacked buffer size should be the same. (packed: %u, unpacked: %u)",
                      device_size_, host_size_);
    // Bounded by the smaller size as when packing, with source and destination exchanged.
    memcpy(host_data_, device_data_, std::min(device_size_, host_size_));
    m.End();
    return true;
  }
  if (!CheckSizes(host_format, device, kToHostSizes)) {
    m.End();
    return false;
  }
  RunUnpackKernel(false);
  // No clamp report follows, because the counters are fed only by PackAll.
  m.End();
  return true;
}

// The axis order must name each of the four axes once; the source extents are
// needed unless the order is the identity.
bool QelFormatConverterImp::CheckOrder(const unsigned *src_dims, const unsigned char *order,
                                       const char *function) {
  bool seen[4] = {false, false, false, false};
  bool permutation = order != nullptr;
  for (int k = 0; permutation && k < 4; ++k) {
    // The range test has to come first, as it guards the index into seen. An order such as {0, 2,
    // 2, 1} fails at its third entry, because axis 2 is already marked.
    if (order[k] > 3 || seen[order[k]]) permutation = false;
    else seen[order[k]] = true;
  }
  if (!permutation) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "Axis order is not a permutation of 4 axes",
                    QEL_LOG_SOURCE_FILE, function, __LINE__);
    QEL_LOG_ERROR("Axis order is not a permutation of 4 axes");
    return false;
  }
  // The identity runs on the device geometry alone and never reads src_dims, so null is accepted
  // for it.
  const bool identity = order[0] == 0 && order[1] == 1 && order[2] == 2 && order[3] == 3;
  if (!identity && src_dims == nullptr) {
    error_.SetError(QelRet::INVALID_ARGUMENT, "No source dimensions provided", QEL_LOG_SOURCE_FILE,
                    function, __LINE__);
    QEL_LOG_ERROR("No source dimensions provided");
    return false;
  }
  return true;
}

// Any other order: a source tensor that agrees with the device tensor is a
// linear host map (the row walks take it); one that does not goes through the
// literal index split.
void QelFormatConverterImp::Permute(const unsigned *src_dims, const unsigned char *order,
                                    bool to_device) {
  // Relies on CheckOrder having passed, which guarantees a valid permutation and non-null source
  // extents.
  uint64_t src[4], dst[4];
  for (int k = 0; k < 4; ++k) src[k] = src_dims[k];
  for (int k = 0; k < 4; ++k) dst[k] = src[order[k]];
  const uint64_t device_dims[4] = {N_, C_, H_, W_};
  // The device tensor is the destination when packing and the source when unpacking, so that is
  // the side compared with N_, C_, H_ and W_.
  const uint64_t *given = to_device ? dst : src;
  const bool agrees = std::equal(given, given + 4, device_dims);
  if (agrees) {
    uint64_t rm[4], coeff[4];
    if (to_device) {
      RowMajor(src, rm);
      // Device axis k is host axis order[k] and takes over its step. Source {1, 2, 3, 4} has
      // strides {24, 12, 4, 1}, so order {0, 2, 1, 3} gives n 24, c 4, y 12 and x 1.
      for (int k = 0; k < 4; ++k) coeff[k] = rm[order[k]];
    } else {
      RowMajor(dst, rm);
      // Here host axis k came from device axis order[k], so the assignment runs the other way.
      // Device extents {1, 2, 3, 4} with order {0, 3, 1, 2} make a host tensor {1, 4, 2, 3} with
      // strides {24, 6, 3, 1}, which gives n 24, c 3, y 1 and x 6.
      for (int k = 0; k < 4; ++k) coeff[order[k]] = rm[k];
    }
    fmtconv::HostMap map;
    map.n = coeff[0];
    map.c = coeff[1];
    map.y = coeff[2];
    map.x = coeff[3];
    if (to_device)
      PackBy(map);
    else
      UnpackBy(map);
    return;
  }
  // A source extent of 0 leaves no element to convert.
  for (int k = 0; k < 4; ++k)
    if (src[k] == 0) return;
  // No extent is 0 from here on, as the modulo and division in SplitIndex require.
  if (to_device) {
    // The functor keeps the caller's order pointer and not a copy. That is enough because the
    // conversion finishes before this function returns.
    SplitToDevice split{{src[0], src[1], src[2], src[3]}, {dst[0], dst[1], dst[2], dst[3]}, order,
                        C_, H_, W_};
    PackBy(split);
  } else {
    SplitToHost split{{src[0], src[1], src[2], src[3]}, {dst[0], dst[1], dst[2], dst[3]}, order,
                      C_, H_, W_};
    UnpackBy(split);
  }
}

bool QelFormatConverterImp::ReorderAndConvertToHWFormat(const unsigned *src_dims,
                                                        const unsigned char *order,
                                                        const QelDnnBufAttrsMemFormat &host_format,
                                                        const QelDnnBufAttrs &device) {
  // When InitAndVerify fails, its own error stays recorded, unlike in ConvertToHWFormat, which
  // puts a general one in its place.
  if (!to_device_ || !InitAndVerify(host_format, device)) {
    QEL_LOG_ERROR("Packer isn't initilized correctly");
    return false;
  }
  // The row walks run even where a copy would do, so they need what the
  // copy does not.
  if (copy_only_ && !VerifyConversion("ReorderAndConvertToHWFormat", true)) return false;
  if (!CheckOrder(src_dims, order, "ReorderAndConvertToHWFormat")) return false;
  // Timing starts only after all checks, so rejected calls leave no measurement here.
  QelScopedMeasure m(Timings(), timed_ ? MeasureName("ReorderAndConvertToHWFormat() ", host_size_) : std::string(), -1);
  // The identity gets the plain map. CheckSizes is not called on this path; RowWalkFits compares
  // the buffers instead and decides between the row walk and the reference walk.
  if (order[0] == 0 && order[1] == 1 && order[2] == 2 && order[3] == 3) {
    RunPackKernel(false);
  } else if (order[0] == 0 && order[1] == 3 && order[2] == 1 && order[3] == 2 &&
             src_dims[0] == N_ && src_dims[1] == H_ && src_dims[2] == W_ && src_dims[3] == C_) {
    // Reached only when the order is NHWC_to_NCHW and the source extents match the device tensor,
    // because NhwcMap takes its steps from the device geometry and not from src_dims.
    RunPackKernel(true);
  } else {
    // Also handles the channels-last order when the extents do not match, which then ends in the
    // index split.
    Permute(src_dims, order, true);
  }
  m.End();
  return true;
}

bool QelFormatConverterImp::ReorderAndConvertToHostFormat(const unsigned *src_dims,
                                                          const unsigned char *order,
                                                          const QelDnnBufAttrsMemFormat &host_format,
                                                          const QelDnnBufAttrs &device) {
  if (to_device_ || !InitAndVerify(host_format, device)) {
    QEL_LOG_ERROR("Packer isn't initilized correctly");
    return false;
  }
  // A layout that could simply be copied has passed no format or layout check yet, so it is
  // checked here before the walks use it.
  if (copy_only_ && !VerifyConversion("ReorderAndConvertToHostFormat", true)) return false;
  if (!CheckOrder(src_dims, order, "ReorderAndConvertToHostFormat")) return false;
  QelScopedMeasure m(Timings(), timed_ ? MeasureName("ReorderAndConvertToHostFormat() ", host_size_) : std::string(), -1);
  if (order[0] == 0 && order[1] == 1 && order[2] == 2 && order[3] == 3) {
    RunUnpackKernel(false);
  } else if (order[0] == 0 && order[1] == 2 && order[2] == 3 && order[3] == 1 &&
             src_dims[0] == N_ && src_dims[1] == C_ && src_dims[2] == H_ && src_dims[3] == W_) {
    // The counterpart for NCHW_to_NHWC: the source is now the device tensor, so its extents are
    // compared in N, C, H, W order.
    RunUnpackKernel(true);
  } else {
    // The false selects unpacking, where the source extents describe the device side.
    Permute(src_dims, order, false);
  }
  m.End();
  return true;
}

}  // namespace vorn

// C linkage keeps the exported name unmangled, so it can be looked up by name. The caller owns the
// returned converter and gets a new one from each call.
extern "C" VORN_EXPORT vorn::QelFormatConverter *CreateFormatConverter() {
  return new vorn::QelFormatConverterImp();
}
