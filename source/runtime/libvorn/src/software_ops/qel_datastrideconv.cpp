#include "qel_datastrideconv.h"

#include <string.h>

#include "ext_transpose.h"
#include "qel_packed_layout.h"

using vorn::QelDnnBufAttrs;
using vorn::QelPackedLayout;
using vorn::QelRet;

namespace {

bool Refuse(vorn::QelErrorImp &error, QelRet code, const std::string &message, int32_t line) {
  error.SetError(code, message, QEL_LOG_SOURCE_FILE, "convertStride", line);
  return false;
}

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

/* Where a tensor's rows lie, for any bit depth: all channel groups of all
   batch items one plane apart, H rows of the row stride in each, a row's
   values in its first bytes. */
struct Rows {
  uint64_t planes = 0; /* N x ceil(C / plane_pack) */
  uint64_t height = 0;
  uint64_t row = 0;   /* row stride */
  uint64_t plane = 0; /* plane stride, H rows when the description gives 0 */
  uint64_t values = 0; /* bytes of a row's values */
  uint64_t extent = 0; /* one past the last value byte; 0 without values */
};

/* False for what neither the row walk nor the packed layout can address:
   other than 4-D, plane pack or bit depth 0, a row wider than its stride,
   planes shorter than H rows, or (whole-byte values) strides that split a
   value. */
bool DescribeRows(const QelDnnBufAttrs &a, Rows *r) {
  const std::vector<unsigned> d = a.dims();
  const vorn::QelDnnBufAttrsMemFormat &f = a.format();
  if (a.dims_size() != 4 || d.size() < 4 || f.plane_pack == 0 || f.bitdepth == 0) return false;
  const uint64_t pack = f.plane_pack, bits = f.bitdepth;
  r->planes = uint64_t{d[0]} * ((uint64_t{d[1]} + pack - 1) / pack);
  r->height = d[2];
  r->row = a.f_stride();
  r->plane = a.s_stride() ? a.s_stride() : r->height * r->row;
  if (uint64_t{d[3]} * pack > r->row * 8 / bits) return false;
  if (r->height * r->row > r->plane) return false;
  if (bits % 8 == 0 && (r->row % (bits / 8) != 0 || r->plane % (bits / 8) != 0)) return false;
  r->values = (uint64_t{d[3]} * pack * bits + 7) / 8;
  r->extent = 0;
  if (r->planes != 0 && r->height != 0 && r->values != 0 && d[1] != 0) {
    r->extent = vorn::QelSatAdd(vorn::QelSatMul(r->planes - 1, r->plane),
                                (r->height - 1) * r->row + r->values);
  }
  return true;
}

void Zero(signed char *dst, uint64_t from, uint64_t to) {
  if (to > from) memset(dst + from, 0, static_cast<size_t>(to - from));
}

/* Equal plane packs: each destination row gets the first bytes of its
   source row, as many as both row strides hold, and zeros after them; the
   rest of dst (plane padding, what follows the last row) becomes 0. Every
   destination byte is written once, in address order. */
void CopyRows(const signed char *src, uint64_t src_size, const Rows &s, signed char *dst,
              uint64_t dst_size, const Rows &d) {
  const uint64_t length = Min(s.row, d.row);
  uint64_t done = 0;
  if (s.extent != 0 && d.extent != 0) {
    for (uint64_t g = 0; g < d.planes; ++g) {
      for (uint64_t h = 0; h < d.height; ++h) {
        const uint64_t from = g * s.plane + h * s.row, to = g * d.plane + h * d.row;
        Zero(dst, done, to);
        // A row that holds values starts inside its buffer; the padding
        // after the last row's values may not fit it.
        const uint64_t room = Min(d.row, dst_size - to);
        const uint64_t take = Min(Min(length, src_size - from), room);
        memcpy(dst + to, src + from, static_cast<size_t>(take));
        Zero(dst, to + take, to + room);
        done = to + room;
      }
    }
  }
  Zero(dst, done, dst_size);
}

/* Zeroes every byte of dst below size that holds no value of the layout:
   row and plane padding, what follows the last value, and whole rows of a
   partly filled group (its values are written afterwards). Without
   row_tails it leaves alone the padding after each row's values but the
   last of a group's, which the copy then zeroes row by row as it writes
   them, while the line is at hand. */
void ZeroPadding(const QelPackedLayout &l, signed char *dst, uint64_t size, bool row_tails) {
  uint64_t done = 0;
  if (l.extent_bytes() != 0) {
    // Rows without padding leave nothing between them.
    const bool by_group = !row_tails || l.row_stride() == l.row_bytes();
    for (uint32_t n = 0; n < l.batch(); ++n)
      for (uint32_t g = 0; g < l.groups(); ++g) {
        const bool partial = l.lanes(g) < l.plane_pack();
        if (by_group) {
          Zero(dst, done, l.Offset(n, g, 0, 0));
          for (uint32_t y = 0; partial && y < l.height(); ++y)
            Zero(dst, l.Offset(n, g, y, 0), l.Offset(n, g, y, 0) + l.row_bytes());
          done = l.Offset(n, g, l.height() - 1, 0) + l.row_bytes();
          continue;
        }
        for (uint32_t y = 0; y < l.height(); ++y) {
          const uint64_t start = l.Offset(n, g, y, 0);
          Zero(dst, done, start);
          done = start;
          if (partial) Zero(dst, start, start + l.row_bytes());
          done = start + l.row_bytes();
        }
      }
  }
  Zero(dst, done, size);
}

/* The padding after the values of the destination row at offset row, as
   far as the buffer reaches: a few bytes a row, stored here rather than by
   a call. */
void ZeroTail(const QelPackedLayout &d, uint8_t *dst, uint64_t size, uint64_t row) {
  static const uint8_t kZeros[16] = {};
  uint64_t at = row + d.row_bytes();
  const uint64_t end = Min(row + d.row_stride(), size);
  for (; at + 16 <= end; at += 16) memcpy(dst + at, kZeros, 16);
  if (at + 8 <= end) memcpy(dst + at, kZeros, 8), at += 8;
  if (at + 4 <= end) memcpy(dst + at, kZeros, 4), at += 4;
  for (; at < end; ++at) dst[at] = 0;
}

/* Whether Interleave moves whole groups, zeroing each destination row's
   padding as it goes: when one plane pack divides the other. */
bool Nested(const QelPackedLayout &s, const QelPackedLayout &d) {
  return d.plane_pack() % s.plane_pack() == 0 || s.plane_pack() % d.plane_pack() == 0;
}

/* Moves every value from the source layout to the destination layout of
   size bytes. When one plane pack divides the other, the groups of the
   finer one nest in those of the coarser one and each row pair is a
   transpose of whole groups (a partly filled group's lanes move on their
   own); otherwise value by value. Rows without padding on both sides pass
   as one row of all of a plane's pixels. */
void Interleave(const QelPackedLayout &s, const uint8_t *src, const QelPackedLayout &d, uint8_t *dst,
                uint64_t size) {
  const uint32_t E = s.value_bytes(), ps = s.plane_pack(), pd = d.plane_pack();
  const bool merged = s.row_stride() == s.row_bytes() && d.row_stride() == d.row_bytes();
  const bool tails = d.row_stride() != d.row_bytes();
  const uint32_t rows = merged ? 1 : s.height();
  const uint32_t W = merged ? s.height() * s.width() : s.width();
  if (pd % ps == 0) {
    for (uint32_t n = 0; n < d.batch(); ++n)
      for (uint32_t g = 0; g < d.groups(); ++g) {
        const uint32_t first = g * (pd / ps), lanes = d.lanes(g), whole = lanes / ps;
        for (uint32_t y = 0; y < rows; ++y) {
          const uint64_t at = d.Offset(n, g, y, 0);
          vorn_ext::TransposeCells(src + s.Offset(n, first, y, 0), s.plane_stride(), dst + at,
                                   size_t{pd} * E, whole, W, ps * E);
          if (lanes % ps != 0)
            vorn_ext::CopyCells(src + s.Offset(n, first + whole, y, 0), size_t{ps} * E,
                                dst + at + size_t{whole} * ps * E, size_t{pd} * E, W,
                                lanes % ps * E);
          if (tails) ZeroTail(d, dst, size, at);
        }
      }
  } else if (ps % pd == 0) {
    for (uint32_t n = 0; n < s.batch(); ++n)
      for (uint32_t g = 0; g < s.groups(); ++g) {
        const uint32_t first = g * (ps / pd), lanes = s.lanes(g), whole = lanes / pd;
        const uint32_t fed = (lanes + pd - 1) / pd;  // destination groups it feeds
        for (uint32_t y = 0; y < rows; ++y) {
          const uint8_t *in = src + s.Offset(n, g, y, 0);
          const uint64_t at = d.Offset(n, first, y, 0);
          vorn_ext::TransposeCells(in, size_t{ps} * E, dst + at, d.plane_stride(), W, whole,
                                   pd * E);
          if (lanes % pd != 0)
            vorn_ext::CopyCells(in + size_t{whole} * pd * E, size_t{ps} * E,
                                dst + at + uint64_t{whole} * d.plane_stride(), size_t{pd} * E, W,
                                lanes % pd * E);
          for (uint32_t k = 0; tails && k < fed; ++k)
            ZeroTail(d, dst, size, at + uint64_t{k} * d.plane_stride());
        }
      }
  } else {
    for (uint32_t n = 0; n < s.batch(); ++n)
      for (uint32_t c = 0; c < s.channels(); ++c)
        for (uint32_t y = 0; y < s.height(); ++y)
          for (uint32_t x = 0; x < s.width(); ++x)
            memcpy(dst + d.ValueOffset(n, c, y, x), src + s.ValueOffset(n, c, y, x), E);
  }
}

bool SameShape(const QelPackedLayout &a, const QelPackedLayout &b) {
  return a.batch() == b.batch() && a.channels() == b.channels() && a.height() == b.height() &&
         a.width() == b.width();
}

}  // namespace

template <class T>
void copy(const signed char *src, uint32_t src_size, const QelDnnBufAttrs &src_attrs,
          signed char *dst, uint32_t dst_size, const QelDnnBufAttrs &dst_attrs) {
  QelPackedLayout s, d;
  if (!s.Init(src_attrs) || !d.Init(dst_attrs) || s.value_bytes() != sizeof(T) ||
      d.value_bytes() != sizeof(T) || !SameShape(s, d) || s.extent_bytes() > src_size ||
      d.extent_bytes() > dst_size)
    return;
  ZeroPadding(d, dst, dst_size, !Nested(s, d));
  // Without values the walk would only count through empty groups.
  if (d.extent_bytes() != 0)
    Interleave(s, reinterpret_cast<const uint8_t *>(src), d, reinterpret_cast<uint8_t *>(dst),
               dst_size);
}

template void copy<float>(const signed char *, uint32_t, const QelDnnBufAttrs &, signed char *,
                          uint32_t, const QelDnnBufAttrs &);
template void copy<signed char>(const signed char *, uint32_t, const QelDnnBufAttrs &,
                                signed char *, uint32_t, const QelDnnBufAttrs &);
template void copy<short>(const signed char *, uint32_t, const QelDnnBufAttrs &, signed char *,
                          uint32_t, const QelDnnBufAttrs &);

bool convertStride(const signed char *src, uint32_t src_size, const QelDnnBufAttrs &src_attrs,
                   signed char *dst, uint32_t dst_size, const QelDnnBufAttrs &dst_attrs,
                   vorn::QelErrorImp &error, vorn::QelPerfLogger *logger, const std::string &name) {
  const vorn::QelDnnBufAttrsMemFormat &sf = src_attrs.format(), &df = dst_attrs.format();
  if (sf.is_float != df.is_float || sf.bitdepth != df.bitdepth)
    return Refuse(error, QelRet::INVALID_ARGUMENT, name + " input and output tensor formats differ.",
                  __LINE__);
  // Both sides are checked before anything is written: every copy below
  // stays within both sizes, and corresponding values exist on both sides.
  if (sf.is_float && sf.bitdepth != 32)
    return Refuse(error, QelRet::INVALID_ARGUMENT,
                  name + " unsupported float bitdepth: " + std::to_string(sf.bitdepth), __LINE__);
  Rows s, d;
  if (!DescribeRows(src_attrs, &s) || !DescribeRows(dst_attrs, &d))
    return Refuse(error, QelRet::INVALID_ARGUMENT, name + " unsupported tensor layout.", __LINE__);
  if (src_attrs.dims() != dst_attrs.dims())
    return Refuse(error, QelRet::INVALID_ARGUMENT, name + " input and output tensor shapes differ.",
                  __LINE__);
  if (s.extent > src_size)
    return Refuse(error, QelRet::FATAL_ERROR, vorn::QelOutsideMessage(name, false), __LINE__);
  if (d.extent > dst_size)
    return Refuse(error, QelRet::FATAL_ERROR, vorn::QelOutsideMessage(name, true), __LINE__);

  vorn::QelScopedMeasure measure(logger, "Data Stride Conv algorithm", -1);
  if (src_attrs.f_stride() == dst_attrs.f_stride() && src_attrs.s_stride() == dst_attrs.s_stride() &&
      sf.plane_pack == df.plane_pack) {
    // The source's bytes as they are, as many as both buffers hold.
    memmove(dst, src, src_size < dst_size ? src_size : dst_size);
    return true;
  }
  if (sf.plane_pack == df.plane_pack) {
    CopyRows(src, src_size, s, dst, dst_size, d);
    return true;
  }
  if (!sf.is_float && sf.bitdepth != 8 && sf.bitdepth != 16)
    return Refuse(error, QelRet::INVALID_ARGUMENT,
                  name + " unsupported input memory format. Fixed point bitdepth: " +
                      std::to_string(sf.bitdepth),
                  __LINE__);
  // The re-interleaving copy addresses values by the packed layout, whose
  // planes must fit 32 bits: refused here rather than left unwritten.
  QelPackedLayout sl, dl;
  if (!sl.Init(src_attrs) || !dl.Init(dst_attrs))
    return Refuse(error, QelRet::INVALID_ARGUMENT, name + " unsupported tensor layout.", __LINE__);
  if (sf.is_float)
    copy<float>(src, src_size, src_attrs, dst, dst_size, dst_attrs);
  else if (sf.bitdepth == 8)
    copy<signed char>(src, src_size, src_attrs, dst, dst_size, dst_attrs);
  else
    copy<short>(src, src_size, src_attrs, dst, dst_size, dst_attrs);
  return true;
}

namespace vorn {

QelDataStrideConv::QelDataStrideConv()
    : QelBuiltinOperation("DataStrideConv", QEL_LOG_SOURCE_FILE) {}

bool QelDataStrideConv::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                                const std::vector<uint32_t> &offsets,
                                const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  if (!params.empty())
    return Fail(QelRet::INVALID_ARGUMENT, name + " parameters available where none were expected.",
                "Execute", __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  if (!run.Lock(true)) return false;
  // convertStride measures itself, and its record stays as it made it: no
  // measurement here and no self-copy on failure.
  if (!convertStride(run.in[0].data, run.in[0].size, run.in[0].attrs(), run.out[0].data,
                     run.out[0].size, run.out[0].attrs(), error, logger, name))
    return run.Abort();
  return run.Release();
}

}  // namespace vorn
