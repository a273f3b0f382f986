/*
 * Holds a tensor's shape, strides and number format, built from defaults, a model record or
 * another description. The dimension count governs both lists: it is set first, and the array
 * setters then copy that many values. Named accessors turn batch, channels, height and width into
 * list positions according to the order, and is_strided compares the stored strides with those of
 * a densely packed tensor.
 */
#include "qel_dnn_buf_attrs_imp.h"

#include <string.h>

#include "qel_log.h"

namespace vorn {

namespace {

const unsigned kDefaultDims[4] = {1, 1, 1, 1};
const unsigned kDefaultStrides[4] = {0, 0, 0, 0};

/* Product of 32-bit factors in 64 bits; false when it does not fit 32 bits. */
bool product32(uint64_t a, uint64_t b, uint64_t *out) {
  uint64_t p;
  if (__builtin_mul_overflow(a, b, &p) || p > UINT32_MAX) return false;
  *out = p;
  return true;
}

// One template serves header and segment records because both use the same field names.
template <class Record>
void from_record(QelDnnBufAttrsImp &attrs, const Record &r) {
  // strnlen stops at the array's end, so a name that fills it without a terminator is still read
  // within bounds.
  attrs.set_name(std::string(r.name, strnlen(r.name, sizeof(r.name))));
  attrs.set_size(r.size);
  unsigned count = r.dims_count;
  // The count decides how many entries are read from the record's arrays, so an excessive one
  // becomes 0 and leaves both lists empty.
  if (count > MBS_MAX_DIMS) {
    QEL_LOG_WARNING("Tensor record has %u dimensions, at most %u are possible", count,
                    MBS_MAX_DIMS);
    count = 0;
  }
  // Must precede the two array setters, which copy as many values as this count says.
  attrs.set_dims_size(count);
  attrs.set_order(r.order);
  attrs.set_strides(r.strides);
  attrs.set_dimensions(r.dims);
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = r.bitdepth;
  f.plane_pack = r.plane_pack;
  f.exp = r.exp;
  f.is_signed = r.is_signed != 0;
  f.is_float = r.is_float != 0;
  f.is_Q8A = r.is_Q8A != 0;
  f.Q8A_zero = static_cast<uint8_t>(r.Q8A_zero & 0xFF);
  f.Q8A_scale = r.Q8A_scale;
  attrs.set_format(f);
}

}  // namespace

QelDnnBufAttrsImp::QelDnnBufAttrsImp() : dims_size_(4) {
  set_dimensions(kDefaultDims);
  set_strides(kDefaultStrides);
}

QelDnnBufAttrsImp::QelDnnBufAttrsImp(const DNNModelHeaderBuffer &record, unsigned id) : id_(id) {
  from_record(*this, record);
}

QelDnnBufAttrsImp::QelDnnBufAttrsImp(const DNNModelSegmentBuffer &record, unsigned id) : id_(id) {
  from_record(*this, record);
}

QelDnnBufAttrsImp &QelDnnBufAttrsImp::operator=(const QelDnnBufAttrsImp &other) {
  // The cast selects the overload for the interface; without it this operator would call itself
  // without end.
  return *this = static_cast<const QelDnnBufAttrs &>(other);
}

QelDnnBufAttrsImp &QelDnnBufAttrsImp::operator=(const QelDnnBufAttrs &other) {
  if (&other == this) return *this;
  id_ = other.id();
  name_ = other.name();
  size_ = other.size();
  dims_size_ = other.dims_size();
  order_ = other.order();
  strides_ = other.strides();
  dims_ = other.dims();
  format_ = other.format();
  // Another implementation may hand out lists of another length; keep ours at
  // exactly dims_size entries so no accessor reads past them.
  strides_.resize(dims_size_, 0);
  dims_.resize(dims_size_, 1);
  return *this;
}

std::unique_ptr<QelDnnBufAttrs> QelDnnBufAttrsImp::clone() const {
  return std::make_unique<QelDnnBufAttrsImp>(*this);
}

// Discards earlier values: each dimension becomes 1 and each stride 0.
void QelDnnBufAttrsImp::set_dims_size(unsigned count) {
  dims_size_ = count;
  dims_.assign(count, 1);
  strides_.assign(count, 0);
}

// The array must hold dims_size_ values. With a count of 0 it is not read and the list stays
// empty.
void QelDnnBufAttrsImp::set_dimensions(const unsigned *dims) {
  dims_.clear();
  if (dims_size_ == 0) {
    QEL_LOG_WARNING("Setting buffer of size 0");
    return;
  }
  dims_.assign(dims, dims + dims_size_);
}

void QelDnnBufAttrsImp::set_strides(const unsigned *strides) {
  strides_.clear();
  strides_.assign(strides, strides + dims_size_);
}

bool QelDnnBufAttrsImp::can_use_named_dimensions() const { return dims_size_ >= 4; }

// Any order other than NHWC is laid out as NCHW: channels 1, height 2, width 3. Batch is at 0 in
// both.
unsigned QelDnnBufAttrsImp::position_of_channels() const { return order_ == ORDER_NHWC ? 3 : 1; }
unsigned QelDnnBufAttrsImp::position_of_height() const { return order_ == ORDER_NHWC ? 1 : 2; }
unsigned QelDnnBufAttrsImp::position_of_width() const { return order_ == ORDER_NHWC ? 2 : 3; }

// Fewer than four dimensions only cause a warning; positions that exist are still used. With NCHW
// dims {8, 16, 32}, channels() gives 16 and height() 32, while width() finds no position 3 and
// gives 0. Setters ignore a missing position.
int QelDnnBufAttrsImp::named_index(unsigned position) const {
  if (!can_use_named_dimensions())
    QEL_LOG_WARNING("Unknown order or less than 4D tensor. NCHW order is assumed.");
  return position < dims_.size() ? static_cast<int>(position) : -1;
}

unsigned QelDnnBufAttrsImp::batch() const {
  int i = named_index(0);
  return i < 0 ? 0 : dims_[i];
}
unsigned QelDnnBufAttrsImp::channels() const {
  int i = named_index(position_of_channels());
  return i < 0 ? 0 : dims_[i];
}
unsigned QelDnnBufAttrsImp::height() const {
  int i = named_index(position_of_height());
  return i < 0 ? 0 : dims_[i];
}
unsigned QelDnnBufAttrsImp::width() const {
  int i = named_index(position_of_width());
  return i < 0 ? 0 : dims_[i];
}
void QelDnnBufAttrsImp::set_batch(unsigned value) {
  int i = named_index(0);
  if (i >= 0) dims_[i] = value;
}
void QelDnnBufAttrsImp::set_channels(unsigned value) {
  int i = named_index(position_of_channels());
  if (i >= 0) dims_[i] = value;
}
void QelDnnBufAttrsImp::set_height(unsigned value) {
  int i = named_index(position_of_height());
  if (i >= 0) dims_[i] = value;
}
void QelDnnBufAttrsImp::set_width(unsigned value) {
  int i = named_index(position_of_width());
  if (i >= 0) dims_[i] = value;
}

unsigned QelDnnBufAttrsImp::f_stride() const {
  if (dims_size_ == 0) {
    QEL_LOG_WARNING("The strides have not been set, returning f_stride = 0");
    return 0;
  }
  return strides_[dims_size_ - 1];
}

// Below four dimensions this falls back to the last stride, whereas set_s_stride refuses and
// changes nothing.
unsigned QelDnnBufAttrsImp::s_stride() const {
  if (dims_size_ >= 4) return strides_[2];
  return f_stride();
}

void QelDnnBufAttrsImp::set_f_stride(unsigned stride) {
  if (dims_size_ == 0) {
    QEL_LOG_WARNING("The size of the strides array has not been set, cannot set f_stride");
    return;
  }
  strides_[dims_size_ - 1] = stride;
}

void QelDnnBufAttrsImp::set_s_stride(unsigned stride) {
  if (dims_size_ < 4) {
    QEL_LOG_WARNING("The size of the strides array is less than 4D, cannot set s_stride");
    return;
  }
  strides_[2] = stride;
}

// Works from the last dimension to the first, deriving each dense stride from the stored one after
// it. With bitdepth 8, plane_pack 1 and dims {1, 3, 4, 16}, the last is 8 * 16 bits = 16 bytes,
// then 4 * 16 = 64, 3 * 64 = 192 and 1 * 192 = 192, so strides {192, 192, 64, 16} return false.
bool QelDnnBufAttrsImp::is_strided() const {
  const unsigned n = dims_size_;
  if (n == 0) return false;
  // Dense values in 64 bits: one that does not fit 32 bits can never equal a
  // stored stride, instead of matching it after wrapping.
  uint64_t dense = uint64_t{format_.bitdepth} * format_.plane_pack;  // fits 64 bits
  if (__builtin_mul_overflow(dense, uint64_t{dims_[n - 1]}, &dense)) return true;
  if ((dense >> 3) != strides_[n - 1]) return true;
  for (unsigned i = n - 1; i-- > 0;) {
    // The inner strides already include plane_pack, so it is divided out here. With plane_pack 3
    // the example's last strides are 48 and 192, and this one is 192 * 3 / 3 = 192. A plane_pack
    // of 0 gives 0 instead of a division by zero.
    if (n == 4 && i == 1) {
      // Both factors are 32-bit, so the product fits 64 bits.
      const uint64_t group = uint64_t{strides_[2]} * dims_[1];
      dense = format_.plane_pack == 0 ? 0 : group / format_.plane_pack;
    } else if (!product32(dims_[i], strides_[i + 1], &dense)) {
      return true;
    }
    if (dense != strides_[i]) return true;
  }
  return false;
}

}  // namespace vorn

// The caller owns the returned object.
vorn::QelDnnBufAttrs *CreateBufAttrs() { return new vorn::QelDnnBufAttrsImp(); }
