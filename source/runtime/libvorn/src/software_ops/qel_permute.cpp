#include "qel_permute.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "ext_transpose.h"
#include "qel_datastrideconv.h"
#include "qel_dnn_buf_attrs_imp.h"
#include "qel_packed_layout.h"

namespace vorn {
namespace {

const std::vector<uint32_t> kToChannelsLast = {0, 2, 3, 1};
const std::vector<uint32_t> kToChannelsFirst = {0, 3, 1, 2};

/* A parameter text's element as a word: leading blanks and a sign allowed,
   digits up to the first other character, none giving 0, the value taken
   modulo 2^32. */
uint32_t DecimalWord(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  return negative ? 0u - value : value;
}

uint32_t Saturated(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

struct Axis {
  uint64_t extent, in_stride, out_stride; /* strides in elements */
};

/* The combinations of the axes from .. to - 1 but except, outermost first:
   body(in, out) gets the element offsets of each (from the given bases). */
class Odometer {
 public:
  Odometer(const std::vector<Axis> &axes, size_t from, size_t to, size_t except) {
    for (size_t i = from; i < to; ++i)
      if (i != except) loop_.push_back(axes[i]);
    at_.resize(loop_.size());
  }

  template <class Body>
  void Run(uint64_t in, uint64_t out, Body body) {
    std::fill(at_.begin(), at_.end(), 0);
    for (;;) {
      body(in, out);
      size_t d = loop_.size();
      for (;;) {
        if (d == 0) return;
        --d;
        if (++at_[d] < loop_[d].extent) {
          in += loop_[d].in_stride;
          out += loop_[d].out_stride;
          break;
        }
        in -= (loop_[d].extent - 1) * loop_[d].in_stride;
        out -= (loop_[d].extent - 1) * loop_[d].out_stride;
        at_[d] = 0;
      }
    }
  }

 private:
  std::vector<Axis> loop_;
  std::vector<uint64_t> at_;
};

/* Dense row-major data of dims permuted by axes (output axis j is input axis
   axes[j]), elements of E bytes. Axes of extent 1 drop out and output
   neighbours that are neighbours in the input too merge. What is left is
   either runs that both sides hold contiguously, or a transpose of the
   output's innermost axis (a) against the input's (b), repeated over the
   other axes in the output's order. */
void PermuteDense(const uint8_t *in, uint8_t *out, const std::vector<unsigned> &dims,
                  const std::vector<uint32_t> &axes, uint32_t E) {
  const size_t n = axes.size();
  std::vector<uint64_t> in_stride(n);
  uint64_t count = 1;
  for (size_t k = n; k-- > 0;) {
    in_stride[k] = count;
    count *= dims[k];
  }
  if (count == 0) return;
  std::vector<Axis> ax;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t extent = dims[axes[j]], stride = in_stride[axes[j]];
    if (extent == 1) continue;
    if (!ax.empty() && ax.back().in_stride == stride * extent) {
      ax.back().extent *= extent;
      ax.back().in_stride = stride;
    } else {
      ax.push_back(Axis{extent, stride, 0});
    }
  }
  uint64_t stride = 1;
  for (size_t j = ax.size(); j-- > 0;) {
    ax[j].out_stride = stride;
    stride *= ax[j].extent;
  }
  const size_t m = ax.size();
  if (m == 0 || ax[m - 1].in_stride == 1) {
    const uint64_t run = (m == 0 ? 1 : ax[m - 1].extent) * E;
    Odometer(ax, 0, m == 0 ? 0 : m - 1, m).Run(0, 0, [&](uint64_t i, uint64_t o) {
      memcpy(out + o * E, in + i * E, run);
    });
    return;
  }
  // After the merge the input's innermost axis is the one of stride 1.
  size_t b = 0;
  while (ax[b].in_stride != 1) ++b;
  const Axis a = ax[m - 1], c = ax[b];
  Odometer(ax, 0, m - 1, b).Run(0, 0, [&](uint64_t i, uint64_t o) {
    vorn_ext::TransposeCells(in + i * E, a.in_stride * E, out + o * E, c.out_stride * E,
                             static_cast<uint32_t>(a.extent), static_cast<uint32_t>(c.extent), E);
  });
}

}  // namespace

QelPermute::QelPermute() : QelBuiltinOperation("Permute", QEL_LOG_SOURCE_FILE) {
  params_txt_keys.push_back("axes");
}

bool QelPermute::AddParamsTxt(const char *params_str) {
  if (!QelSwOperation::AddParamsTxt(params_str)) return false;
  if (params_txt.size() > 1)
    return Fail(QelRet::INVALID_ARGUMENT, name + " too many operation parameters.",
                "AddParamsTxt", __LINE__);
  auto axes = params_txt.find(params_txt_keys[0]);
  if (axes == params_txt.end()) return true;
  std::vector<std::string> values;
  std::string why;
  if (!sw_ops_parser::ParseTensor(axes->second, &values, &why))
    return Fail(QelRet::INVALID_ARGUMENT, why, "AddParamsTxt", __LINE__);
  // Execute checks that the words permute the input's dimensions.
  for (const std::string &v : values) params.push_back(DecimalWord(v));
  return true;
}

uint32_t QelPermute::GetMemUsage() { return mem_usage.load(std::memory_order_relaxed); }

bool QelPermute::CompleteAxes(uint32_t rank, std::vector<uint32_t> *axes, const char *function) {
  *axes = params;
  for (uint32_t i = 0; i < rank; ++i) {
    bool held = false;
    for (uint32_t a : params) held = held || a == i;
    if (!held) axes->push_back(i);
  }
  // Out-of-range or repeated axes would index past the dimensions.
  std::vector<bool> seen(rank, false);
  bool permutation = axes->size() == rank;
  for (uint32_t a : *axes) {
    if (!permutation) break;
    permutation = a < rank && !seen[a];
    if (permutation) seen[a] = true;
  }
  if (permutation) return true;
  return Fail(QelRet::INVALID_ARGUMENT,
              name + " axes are not a permutation of the input's " + std::to_string(rank) +
                  " dimensions.",
              function, __LINE__);
}

bool QelPermute::VerifyOutDimensions(const std::vector<uint32_t> &axes, const QelDnnBufAttrs &in,
                                     const QelDnnBufAttrs &out) {
  const std::vector<unsigned> in_dims = in.dims(), out_dims = out.dims();
  for (size_t i = 0; i < axes.size(); ++i) {
    if (i >= out_dims.size() || axes[i] >= in_dims.size())
      return Fail(QelRet::INVALID_ARGUMENT, name + " axes exceed the tensor dimensions.",
                  "VerifyOutDimensions", __LINE__);
    if (out_dims[i] != in_dims[axes[i]])
      return Fail(QelRet::SW_LAYER_ERROR,
                  "Permute wrong output dimension: out_dim[" + std::to_string(i) +
                      "] = " + std::to_string(out_dims[i]) +
                      ", should be: " + std::to_string(in_dims[axes[i]]),
                  "VerifyOutDimensions", __LINE__);
  }
  return true;
}

QelPermute::Path QelPermute::ChoosePath(const std::vector<uint32_t> &axes,
                                        const QelDnnBufAttrs &in, const QelDnnBufAttrs &out) const {
  const uint64_t bitdepth = in.format().bitdepth;
  // Every path but the float one addresses four dimensions on both sides.
  const bool four = in.dims_size() == 4 && out.dims_size() == 4 && in.dims().size() >= 4 &&
                    out.dims().size() >= 4;
  if (four && axes == kToChannelsLast && out.format().plane_pack == 1 &&
      out.f_stride() == bitdepth * out.dims()[3] / 8)
    return Path::UNPACK;
  if (four && axes == kToChannelsFirst && in.format().plane_pack == 1 &&
      in.f_stride() == bitdepth * in.dims()[3] / 8)
    return Path::PACK;
  if (four && bitdepth % 8 == 0) return Path::DIRECT;
  return Path::FLOAT;
}

bool QelPermute::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                         const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  if (params.empty())
    return Fail(QelRet::INVALID_ARGUMENT, name + " no operation parameters.", "Execute", __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &in = run.in[0].attrs(), &out = run.out[0].attrs();
  std::vector<uint32_t> axes;
  if (!CompleteAxes(in.dims_size(), &axes, "Execute")) return false;
  if (in.format().bitdepth != out.format().bitdepth)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " input bitdepth: " + std::to_string(in.format().bitdepth) +
                    " differs from output bitdepth: " + std::to_string(out.format().bitdepth),
                "Execute", __LINE__);
  const Path path = ChoosePath(axes, in, out);
  // The fast paths index each side by the other's dimensions: they must
  // correspond before anything is locked.
  if ((path == Path::UNPACK || path == Path::PACK) && !VerifyOutDimensions(axes, in, out))
    return false;
  if (!run.Lock(path != Path::FLOAT)) return false;
  if (!RunKernel(path, run.in[0], run.out[0])) return run.KernelFailed();
  return run.Release();
}

bool QelPermute::RunKernel(Path path, const QelOpTensor &in, const QelOpTensor &out) {
  const uint32_t bitdepth = in.attrs().format().bitdepth;
  bool ok = false;
  switch (path) {
    case Path::UNPACK: {
      QelScopedMeasure measure(logger, "Permute algorithm", -1);
      if (!QelWithElementType(bitdepth, [&](auto t) {
            using T = decltype(t);
            ok = UnpackToNhwc<T>(in.attrs(), reinterpret_cast<const T *>(in.data), in.size,
                                 reinterpret_cast<T *>(out.data), out.size);
          }))
        return Fail(QelRet::SW_LAYER_ERROR, "UnpackToNhwc() - unhandled bitdepth!", "Execute",
                    __LINE__);
      return ok;
    }
    case Path::PACK: {
      QelScopedMeasure measure(logger, "Permute algorithm", -1);
      if (!QelWithElementType(out.attrs().format().bitdepth, [&](auto t) {
            using T = decltype(t);
            ok = PackToNchw<T>(in.attrs(), reinterpret_cast<const T *>(in.data), in.size,
                               out.attrs(), reinterpret_cast<T *>(out.data), out.size);
          }))
        return Fail(QelRet::SW_LAYER_ERROR, "PackToNchw() - unhandled bitdepth!", "Execute",
                    __LINE__);
      return ok;
    }
    case Path::DIRECT:
      // Measured inside: the conversions and the permutation each.
      if (!QelWithElementType(bitdepth, [&](auto t) {
            ok = DirectAcessPermute<decltype(t)>(in.attrs(), in.data, in.size, out.attrs(),
                                                 out.data, out.size);
          }))
        return Fail(QelRet::SW_LAYER_ERROR, "DirectAcessPermute() - unhandled bitdepth!",
                    "Execute", __LINE__);
      return ok;
    case Path::FLOAT: {
      QelScopedMeasure measure(logger, "Permute algorithm", -1);
      return Permute_v1<float>(in.attrs(), in.floats(), in.count(), out.floats(), out.count());
    }
  }
  return false;
}

template <class T>
bool QelPermute::Permute_v1(const QelDnnBufAttrs &attrs, T *in, uint32_t in_count, T *out,
                            uint32_t out_count) {
  if (!in || !out) return FailNull("Permute_v1", __LINE__);
  if (in_count != out_count)
    return Fail(QelRet::INVALID_ARGUMENT,
                "Permute_v1 wrong size of buffers. (input: " + std::to_string(in_count) +
                    " output: " + std::to_string(out_count) + ")",
                "Permute_v1", __LINE__);
  const std::vector<unsigned> dims = attrs.dims();
  const uint32_t rank = attrs.dims_size() < dims.size() ? attrs.dims_size()
                                                        : static_cast<uint32_t>(dims.size());
  std::vector<uint32_t> axes;
  if (!CompleteAxes(rank, &axes, "Permute_v1")) return false;
  // The description's elements must lie in the buffers; positions past
  // them (a lock larger than the tensor) are left as they are.
  if (QelSatProduct(dims, 0, rank) > in_count)
    return FailOutside("Permute_v1", false, __LINE__);
  PermuteDense(reinterpret_cast<const uint8_t *>(in), reinterpret_cast<uint8_t *>(out), dims, axes,
               sizeof(T));
  return true;
}

bool QelPermute::LazyBufAlloc(AuxBuffer &buffer, uint32_t bytes) {
  if (buffer.data && buffer.size >= bytes) return true;
  // A tensor's shape never changes, so this grows a buffer only when the
  // operation meets tensors of another shape; the count stays the bytes
  // held.
  std::unique_ptr<signed char[]> fresh(new (std::nothrow) signed char[bytes]);
  if (!fresh) return false;
  mem_usage.fetch_add(bytes - buffer.size, std::memory_order_relaxed);
  buffer.data = std::move(fresh);
  buffer.size = bytes;
  return true;
}

namespace {

/* The description made dense for E-byte elements: plane pack 1, rows of W
   elements, planes of H rows. False when those strides exceed 32 bits (a
   tensor with a zero dimension and a huge one). */
bool MakeDense(QelDnnBufAttrsImp &dense, const QelDnnBufAttrs &from, uint32_t E) {
  dense = from;
  const std::vector<unsigned> d = from.dims();
  const uint64_t row = uint64_t{d[3]} * E, plane = row * d[2];
  if (plane > UINT32_MAX || row > UINT32_MAX) return false;
  dense.set_f_stride(static_cast<uint32_t>(row));
  dense.set_s_stride(static_cast<uint32_t>(plane));
  dense.set_interleaving(1);
  return true;
}

}  // namespace

template <class T>
bool QelPermute::DirectAcessPermute(const QelDnnBufAttrs &in_attrs, signed char *in,
                                    uint32_t in_size, const QelDnnBufAttrs &out_attrs,
                                    signed char *out, uint32_t out_size) {
  const uint64_t count = QelSatProduct(in_attrs.dims(), 0, 4);
  // Values of E bytes cannot take less room packed than dense: a count
  // beyond the input's bytes is a description the buffer does not hold,
  // refused before anything is allocated for it.
  if (count > in_size / sizeof(T))
    return FailOutside("DirectAcessPermute", false, __LINE__);
  const uint32_t bytes = static_cast<uint32_t>(count * sizeof(T));
  if (!LazyBufAlloc(aux_in, bytes) || !LazyBufAlloc(aux_out, bytes))
    return Fail(QelRet::SW_LAYER_ERROR,
                "Failed to allocate auxiliary buffers of size " + std::to_string(bytes) + " bytes.",
                "DirectAcessPermute", __LINE__);
  QelDnnBufAttrsImp dense;
  if (!MakeDense(dense, in_attrs, sizeof(T)))
    return Fail(QelRet::INVALID_ARGUMENT, name + " unsupported tensor layout.",
                "DirectAcessPermute", __LINE__);
  if (!convertStride(in, in_size, in_attrs, aux_in.data.get(), bytes, dense, error, logger, name))
    return false;
  {
    // The output's own count: Permute_v1 refuses one that differs.
    QelScopedMeasure measure(logger, "Permute algorithm", -1);
    if (!Permute_v1<T>(dense, reinterpret_cast<T *>(aux_in.data.get()), static_cast<uint32_t>(count),
                       reinterpret_cast<T *>(aux_out.data.get()),
                       Saturated(QelSatProduct(out_attrs.dims(), 0, 4))))
      return false;
  }
  if (!MakeDense(dense, out_attrs, sizeof(T)))
    return Fail(QelRet::INVALID_ARGUMENT, name + " unsupported tensor layout.",
                "DirectAcessPermute", __LINE__);
  return convertStride(aux_out.data.get(), bytes, dense, out, out_size, out_attrs, error, logger,
                       name);
}

template <class T>
bool QelPermute::UnpackToNhwc(const QelDnnBufAttrs &in_attrs, const T *in, uint32_t in_size, T *out,
                              uint32_t out_size) {
  // Rows are found by the packed layout's addressing, which the walk of
  // whole row strides from the buffer start only matches when the plane
  // stride is a multiple of the row stride.
  QelPackedLayout l;
  if (!l.Init(in_attrs) || l.value_bytes() != sizeof(T) || l.extent_bytes() > in_size)
    return FailOutside("UnpackToNhwc", false, __LINE__);
  const uint64_t E = sizeof(T), C = l.channels(), H = l.height(), W = l.width(), p = l.plane_pack();
  if (l.batch() * C * H * W * E > out_size)
    return FailOutside("UnpackToNhwc", true, __LINE__);
  if (l.extent_bytes() == 0) return true;
  const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
  uint8_t *dst = reinterpret_cast<uint8_t *>(out);
  const uint32_t whole = static_cast<uint32_t>(C / p), rest = static_cast<uint32_t>(C % p);
  // Dense rows let a plane's H rows pass as one row of H x W pixels.
  const bool merged = l.row_stride() == l.row_bytes();
  const uint32_t rows = merged ? 1 : l.height();
  const uint32_t pixels = static_cast<uint32_t>(merged ? H * W : W);
  for (uint32_t n = 0; n < l.batch(); ++n)
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t *from = src + l.Offset(n, 0, y, 0);
      uint8_t *to = dst + ((uint64_t{n} * H + y) * W) * C * E;
      vorn_ext::TransposeCells(from, l.plane_stride(), to, C * E, whole, pixels,
                               static_cast<uint32_t>(p * E));
      if (rest != 0)
        vorn_ext::CopyCells(src + l.Offset(n, whole, y, 0), p * E, to + whole * p * E, C * E,
                            pixels, static_cast<uint32_t>(rest * E));
    }
  return true;
}

template <class T>
bool QelPermute::PackToNchw(const QelDnnBufAttrs &in_attrs, const T *in, uint32_t in_size,
                            const QelDnnBufAttrs &out_attrs, T *out, uint32_t out_size) {
  if (sizeof(T) > 1 && out_attrs.f_stride() % sizeof(T) != 0)
    return Fail(QelRet::INVALID_ARGUMENT, "Unsupported stride in PackToNchw().", "PackToNchw",
                __LINE__);
  QelPackedLayout o, i;
  if (!o.Init(out_attrs) || o.value_bytes() != sizeof(T) || o.extent_bytes() > out_size)
    return FailOutside("PackToNchw", true, __LINE__);
  // The channel-last input as a layout of its own: batch items of H image
  // rows (the plane stride) of W pixels (the row stride) of C channels.
  if (!i.Init(in_attrs) || i.value_bytes() != sizeof(T) || i.plane_pack() != 1 ||
      i.batch() != o.batch() || i.channels() != o.height() || i.height() != o.width() ||
      i.width() != o.channels() || i.extent_bytes() > in_size)
    return FailOutside("PackToNchw", false, __LINE__);
  if (o.extent_bytes() == 0) return true;
  const uint64_t E = sizeof(T), C = o.channels(), H = o.height(), W = o.width(), p = o.plane_pack();
  const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
  uint8_t *dst = reinterpret_cast<uint8_t *>(out);
  const uint32_t whole = static_cast<uint32_t>(C / p), rest = static_cast<uint32_t>(C % p);
  // Image rows back to back on the input and dense rows on the output let
  // a batch item pass as one row of H x W pixels.
  const bool merged = o.row_stride() == o.row_bytes() && i.plane_stride() == W * i.row_stride();
  const uint32_t rows = merged ? 1 : o.height();
  const uint32_t pixels = static_cast<uint32_t>(merged ? H * W : W);
  for (uint32_t n = 0; n < o.batch(); ++n)
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t *from = src + i.Offset(n, y, 0, 0);
      vorn_ext::TransposeCells(from, i.row_stride(), dst + o.Offset(n, 0, y, 0), o.plane_stride(),
                               pixels, whole, static_cast<uint32_t>(p * E));
      if (rest != 0)
        vorn_ext::CopyCells(from + whole * p * E, i.row_stride(), dst + o.Offset(n, whole, y, 0),
                            p * E, pixels, static_cast<uint32_t>(rest * E));
    }
  return true;
}

#define VORN_PERMUTE_TYPES(T)                                                                   \
  template bool QelPermute::Permute_v1<T>(const QelDnnBufAttrs &, T *, uint32_t, T *, uint32_t); \
  template bool QelPermute::DirectAcessPermute<T>(const QelDnnBufAttrs &, signed char *,        \
                                                  uint32_t, const QelDnnBufAttrs &,             \
                                                  signed char *, uint32_t);                     \
  template bool QelPermute::UnpackToNhwc<T>(const QelDnnBufAttrs &, const T *, uint32_t, T *,    \
                                            uint32_t);                                          \
  template bool QelPermute::PackToNchw<T>(const QelDnnBufAttrs &, const T *, uint32_t,           \
                                          const QelDnnBufAttrs &, T *, uint32_t);
VORN_PERMUTE_TYPES(int8_t)
VORN_PERMUTE_TYPES(int16_t)
VORN_PERMUTE_TYPES(int32_t)
VORN_PERMUTE_TYPES(float)
#undef VORN_PERMUTE_TYPES

}  // namespace vorn
