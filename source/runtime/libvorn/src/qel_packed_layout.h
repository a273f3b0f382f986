#ifndef QEL_PACKED_LAYOUT_H
#define QEL_PACKED_LAYOUT_H

// Where the values of a tensor lie in the packed device layout: for each
// batch item, for each group of plane_pack channels, height rows of width
// columns, each column holding the group's plane_pack values lowest channel
// first. Rows are padded to the row stride, a group's rows to the plane
// stride, and groups and batch items follow one another at once. Lanes of
// the last group past the channel count, and all padding, hold no value.
//
// A layout is only ever valid with geometry that keeps every value apart
// and every offset within 64 bits, so callers may compute offsets of any
// in-range coordinates without further checks.

#include <stdint.h>

#include "qel_dnn_buf_attrs.h"

namespace vorn {

class QelPackedLayout {
 public:
  // Invalid (all zero) until an Init succeeds.
  QelPackedLayout() = default;

  // Takes the geometry when value_bytes and plane_pack are at least 1, both
  // strides are multiples of value_bytes, a row of width x plane_pack values
  // fits the row stride, height rows fit the plane stride and the whole
  // layout fits 64 bits. Extents may be 0: nothing is addressed then. On
  // refusal the layout is left invalid.
  bool Init(uint32_t batch, uint32_t channels, uint32_t height, uint32_t width,
            uint32_t value_bytes, uint32_t plane_pack, uint32_t row_stride,
            uint32_t plane_stride) {
    *this = QelPackedLayout();
    if (value_bytes == 0 || plane_pack == 0) return false;
    if (row_stride % value_bytes != 0 || plane_stride % value_bytes != 0) return false;
    if (uint64_t{width} * plane_pack > row_stride / value_bytes) return false;
    if (uint64_t{height} * row_stride > plane_stride) return false;
    const uint64_t groups = (uint64_t{channels} + plane_pack - 1) / plane_pack;
    if (plane_stride != 0 && uint64_t{batch} * groups > UINT64_MAX / plane_stride) return false;
    batch_ = batch;
    channels_ = channels;
    height_ = height;
    width_ = width;
    value_bytes_ = value_bytes;
    plane_pack_ = plane_pack;
    groups_ = static_cast<uint32_t>(groups);
    row_stride_ = row_stride;
    plane_stride_ = plane_stride;
    return true;
  }

  // From a description of at least four dimensions, read by position as N,
  // C, H and W whatever its order code (dims[2] to dims[n-2] together make
  // the rows); f_stride() is the row stride, s_stride() the plane stride (H
  // rows of the row stride when it is 0) and bitdepth / 8 the value bytes,
  // with bitdepth a non-zero multiple of 8.
  bool Init(const QelDnnBufAttrs &attrs) {
    *this = QelPackedLayout();
    const unsigned n = attrs.dims_size();
    const std::vector<unsigned> dims = attrs.dims();
    const QelDnnBufAttrsMemFormat &format = attrs.format();
    if (n < 4 || dims.size() < n || format.bitdepth == 0 || format.bitdepth % 8 != 0) return false;
    uint64_t rows = 1;
    for (unsigned i = 2; i + 1 < n; ++i) {
      rows *= dims[i];
      if (rows > UINT32_MAX) return false;
    }
    const uint32_t row_stride = attrs.f_stride();
    uint64_t plane_stride = attrs.s_stride();
    if (plane_stride == 0) plane_stride = rows * row_stride;
    if (plane_stride > UINT32_MAX) return false;
    return Init(dims[0], dims[1], static_cast<uint32_t>(rows), dims[n - 1], format.bitdepth / 8,
                format.plane_pack, row_stride, static_cast<uint32_t>(plane_stride));
  }

  bool valid() const { return plane_pack_ != 0; }

  uint32_t batch() const { return batch_; }
  uint32_t channels() const { return channels_; }
  uint32_t height() const { return height_; }
  uint32_t width() const { return width_; }
  uint32_t value_bytes() const { return value_bytes_; }
  uint32_t plane_pack() const { return plane_pack_; }
  uint32_t row_stride() const { return row_stride_; }
  uint32_t plane_stride() const { return plane_stride_; }

  // Channel groups of one batch item: channels / plane_pack, rounded up.
  uint32_t groups() const { return groups_; }

  // Channels that group g (below groups()) holds: plane_pack, fewer in a
  // partly filled last group.
  uint32_t lanes(uint32_t g) const {
    const uint32_t first = g * plane_pack_;
    return channels_ - first < plane_pack_ ? channels_ - first : plane_pack_;
  }

  // Bytes of the values of one row, before its padding.
  uint32_t row_bytes() const { return width_ * plane_pack_ * value_bytes_; }

  // Bytes from one batch item to the next.
  uint64_t batch_bytes() const { return uint64_t{groups_} * plane_stride_; }

  // Byte offset of column x of row y of group g in batch item n: where that
  // pixel's plane_pack values start.
  uint64_t Offset(uint32_t n, uint32_t g, uint32_t y, uint32_t x) const {
    return (uint64_t{n} * groups_ + g) * plane_stride_ + uint64_t{y} * row_stride_ +
           uint64_t{x} * plane_pack_ * value_bytes_;
  }

  // Byte offset of the value of channel c at (n, y, x): lane c % plane_pack
  // of group c / plane_pack.
  uint64_t ValueOffset(uint32_t n, uint32_t c, uint32_t y, uint32_t x) const {
    return Offset(n, c / plane_pack_, y, x) + uint64_t{c % plane_pack_} * value_bytes_;
  }

  // Bytes a buffer needs to hold every value: one past the last value's
  // last byte, 0 when the tensor has none. Padding after it is not counted.
  uint64_t extent_bytes() const {
    if (batch_ == 0 || channels_ == 0 || height_ == 0 || width_ == 0) return 0;
    return ValueOffset(batch_ - 1, channels_ - 1, height_ - 1, width_ - 1) + value_bytes_;
  }

  // Bytes of the whole layout with all its padding.
  uint64_t padded_bytes() const { return uint64_t{batch_} * batch_bytes(); }

 private:
  uint32_t batch_ = 0, channels_ = 0, height_ = 0, width_ = 0;
  uint32_t value_bytes_ = 0, plane_pack_ = 0, groups_ = 0;
  uint32_t row_stride_ = 0, plane_stride_ = 0;
};

}  // namespace vorn

#endif
