#include "qel_pad.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "qel_packed_layout.h"

namespace vorn {

namespace {

// Mode, constant, eight pads, four order words.
constexpr size_t kWords = 14;

enum Mode : uint32_t { REFLECT = 1, EDGE = 2, SYMMETRIC = 3, CONSTANT = 4 };

// Which interior index pad i (counted outwards from the interior) of a
// dimension of size d copies, or -1 when that pad is zero. Reflect and
// symmetric run out after d - 1 and d pads. An empty dimension has nothing
// to copy, so every mode but constant zeroes its pads.
struct Source {
  enum Kind { REFLECT, SYMMETRIC, EDGE } kind;
  int64_t operator()(uint64_t d, uint64_t i, bool before) const {
    if (d == 0) return -1;
    if (kind == EDGE) return before ? 0 : static_cast<int64_t>(d - 1);
    const uint64_t k = kind == REFLECT ? 1 : 0;
    if (i >= d - k) return -1;
    return static_cast<int64_t>(before ? k + i : d - 1 - k - i);
  }
};

// Moves on the output, in elements of T at positions the geometry gives.
// Sources and destinations of a pass never overlap: pads are read from the
// interior or from pads already written.
template <class T>
struct Out {
  signed char *base;
  const QelPad::Geometry &g;

  signed char *At(uint64_t e) const { return base + e * sizeof(T); }
  void Copy(uint64_t dst, uint64_t src, uint64_t count) const {
    memcpy(At(dst), At(src), count * sizeof(T));
  }
  void Zero(uint64_t dst, uint64_t count) const { memset(At(dst), 0, count * sizeof(T)); }
  void Fill(uint64_t dst, T value, uint64_t count) const {
    for (uint64_t i = 0; i < count; ++i) QelStore<T>(At(dst + i), value);
  }
  bool DenseRows() const { return g.out_row == g.out_w; }
  bool DensePlanes() const { return DenseRows() && g.out_plane == g.out_h * g.out_row; }

  // Rows, planes and batches cover the out_w values of each row and leave
  // row padding alone.
  void CopyRow(uint64_t dst, uint64_t src) const { Copy(dst, src, g.out_w); }
  void CopyPlane(uint64_t dst, uint64_t src) const {
    if (DenseRows()) return Copy(dst, src, g.out_h * g.out_w);
    for (uint64_t h = 0; h < g.out_h; ++h) CopyRow(dst + h * g.out_row, src + h * g.out_row);
  }
  void CopyBatch(uint64_t dst, uint64_t src) const {
    if (DensePlanes()) return Copy(dst, src, g.out_c * g.out_plane);
    for (uint64_t c = 0; c < g.out_c; ++c)
      CopyPlane(dst + c * g.out_plane, src + c * g.out_plane);
  }
  void FillPlane(uint64_t dst, T value) const {
    for (uint64_t h = 0; h < g.out_h; ++h) Fill(dst + h * g.out_row, value, g.out_w);
  }
  void FillBatch(uint64_t dst, T value) const {
    for (uint64_t c = 0; c < g.out_c; ++c) FillPlane(dst + c * g.out_plane, value);
  }
  // A zeroed plane or batch is cleared whole, its padding too, but never
  // past the lock: the last plane's tail may lie beyond it.
  void ClearWhole(uint64_t dst, uint64_t span) const {
    const uint64_t start = dst * sizeof(T);
    uint64_t end = (dst + span) * sizeof(T);
    if (end > g.out_bytes) end = g.out_bytes;
    if (end > start) memset(base + start, 0, end - start);
  }
};

// The pads of one dimension: first is where its interior index 0 lies and
// step the distance between indices. Each pad is moved from its source or,
// having none, cleared. Pads that start at or past limit (the elements of
// the lock) are skipped: a layout with values keeps every pad within the
// lock, and of an output without values only whole clears reach past it,
// which stop at its end. So a walk is never longer than the lock, whatever
// pad counts the model gives.
template <class Move, class Clear>
void PadDimension(uint64_t first, uint64_t d, uint64_t before, uint64_t after, uint64_t step,
                  uint64_t limit, Source source, Move move, Clear clear) {
  // Before pads lie further down as i grows: those past the limit come first.
  uint64_t skipped = 0;
  if (first >= limit) skipped = step == 0 ? before : std::min(before, (first - limit) / step);
  for (uint64_t i = skipped; i < before; ++i) {
    const int64_t s = source(d, i, true);
    const uint64_t dst = first - (1 + i) * step;
    if (s < 0)
      clear(dst);
    else
      move(dst, first + static_cast<uint64_t>(s) * step);
  }
  for (uint64_t i = 0; i < after; ++i) {
    const int64_t s = source(d, i, false);
    const uint64_t dst = first + (d + i) * step;
    if (dst >= limit) break;
    if (s < 0)
      clear(dst);
    else
      move(dst, first + static_cast<uint64_t>(s) * step);
  }
}

// The passes of the mirroring modes, in the order that lets each pass copy
// what the earlier ones wrote: W and H pads of each interior plane, C pads
// of each interior batch, then N pads.
template <class T>
void MirrorPasses(const QelPad::Geometry &g, const QelPad::Pads &p, Source source,
                  signed char *data) {
  const Out<T> o{data, g};
  auto value = [&](uint64_t dst, uint64_t src) { o.Copy(dst, src, 1); };
  auto zero_value = [&](uint64_t dst) { o.Zero(dst, 1); };
  auto row = [&](uint64_t dst, uint64_t src) { o.CopyRow(dst, src); };
  auto zero_row = [&](uint64_t dst) { o.Zero(dst, g.out_w); };
  auto plane = [&](uint64_t dst, uint64_t src) { o.CopyPlane(dst, src); };
  auto clear_plane = [&](uint64_t dst) { o.ClearWhole(dst, g.out_plane); };
  auto batch = [&](uint64_t dst, uint64_t src) { o.CopyBatch(dst, src); };
  auto clear_batch = [&](uint64_t dst) { o.ClearWhole(dst, g.out_batch); };
  // Batches of no bytes: every plane, row and value is empty, nothing to
  // write (an output with values has batches of at least one).
  if (g.out_batch == 0) return;
  const uint64_t limit = g.out_bytes / sizeof(T);
  // Without values the rows hold nothing; only pad planes and batches are
  // cleared, and the walk below stays bounded by the lock.
  const bool values = g.out_n != 0 && g.out_c != 0 && g.out_h != 0 && g.out_w != 0;
  for (uint64_t n = 0; n < g.n; ++n) {
    const uint64_t b = (p.nb + n) * g.out_batch;
    if (b >= limit) break;  // so are the batches after it
    for (uint64_t c = 0; values && c < g.c; ++c) {
      const uint64_t top = b + (p.cb + c) * g.out_plane + p.hb * g.out_row;
      for (uint64_t h = 0; h < g.h; ++h)
        PadDimension(top + h * g.out_row + p.wb, g.w, p.wb, p.wa, 1, limit, source, value,
                     zero_value);
      PadDimension(top, g.h, p.hb, p.ha, g.out_row, limit, source, row, zero_row);
    }
    PadDimension(b + p.cb * g.out_plane, g.c, p.cb, p.ca, g.out_plane, limit, source, plane,
                 clear_plane);
  }
  PadDimension(p.nb * g.out_batch, g.n, p.nb, p.na, g.out_batch, limit, source, batch,
               clear_batch);
}

// Float to integer conversions of the pad constant are undefined out of
// range and differ between x86-64 and AArch64, so they saturate here:
// truncation toward zero, clamped to the target's range, NaN giving 0.
int32_t TruncToInt32(float t) {
  if (t != t) return 0;
  if (t >= 2147483648.0f) return INT32_MAX;
  if (t <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(t);
}

uint32_t TruncToUint32(float t) {
  if (!(t > -1.0f)) return 0;  // NaN, and everything that truncates below 0
  if (t >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(t);
}

// The low bytes of a saturated integer, as the stored word keeps them.
template <class T>
T LowBits(uint32_t bits) {
  using U = std::make_unsigned_t<T>;
  const U low = static_cast<U>(bits);
  T v;
  memcpy(&v, &low, sizeof v);
  return v;
}

}  // namespace

QelPad::QelPad() : QelBuiltinOperation("Pad", QEL_LOG_SOURCE_FILE) {}

template <class T>
T QelPad::RawConstant(uint32_t c, const QelDnnBufAttrsMemFormat &format) {
  if constexpr (sizeof(T) == 4) {
    // The device's 32-bit format is float: pad with the value of c, as the
    // host-float path of the same tensor does.
    if (format.is_float) {
      const float v = static_cast<float>(c);
      T bits;
      memcpy(&bits, &v, 4);
      return bits;
    }
  }
  // c x 2^(-exp) in double, then to single precision; exponents past the
  // double's range give 0 or infinity either way.
  int64_t power = -int64_t{format.exp};
  if (power > 4096) power = 4096;
  if (power < -4096) power = -4096;
  const float t =
      static_cast<float>(static_cast<double>(c) * ldexp(1.0, static_cast<int>(power)));
  if constexpr (sizeof(T) == 1)
    return LowBits<T>(TruncToUint32(t));
  else
    return LowBits<T>(static_cast<uint32_t>(TruncToInt32(t)));
}

template <class T>
bool QelPad::CopyBuffer_v1(const Geometry &g, const Pads &p, const signed char *in,
                           signed char *out) {
  if (!in || !out) return FailNull("Pad_reflect_v1", __LINE__, "CopyBuffer_v1");
  // No values to copy; the extents beside the empty one, which a model may
  // make 2^30, are not walked.
  if (g.n == 0 || g.c == 0 || g.h == 0 || g.w == 0) return true;
  const Out<T> o{out, g};
  for (uint64_t n = 0; n < g.n; ++n)
    for (uint64_t c = 0; c < g.c; ++c) {
      const uint64_t from = n * g.in_batch + (c / g.in_pack) * g.in_plane + c % g.in_pack;
      const uint64_t to = (p.nb + n) * g.out_batch + (p.cb + c) * g.out_plane + p.wb;
      for (uint64_t h = 0; h < g.h; ++h) {
        const signed char *src = in + (from + h * g.in_row) * sizeof(T);
        signed char *dst = o.At(to + (p.hb + h) * g.out_row);
        if (g.in_pack == 1) {
          memcpy(dst, src, g.w * sizeof(T));
          continue;
        }
        for (uint64_t w = 0; w < g.w; ++w)
          memcpy(dst + w * sizeof(T), src + w * g.in_pack * sizeof(T), sizeof(T));
      }
    }
  return true;
}

template <class T>
bool QelPad::Pad_reflectsymm_v1(const Geometry &g, const Pads &p, bool reflect, signed char *out) {
  if (!out) return FailNull("Pad_reflect_v1", __LINE__, "Pad_reflectsymm_v1");
  MirrorPasses<T>(g, p, Source{reflect ? Source::REFLECT : Source::SYMMETRIC}, out);
  return true;
}

template <class T>
bool QelPad::Pad_edge_repli_v1(const Geometry &g, const Pads &p, signed char *out) {
  if (!out) return FailNull("Pad_edge_repli_v1", __LINE__);
  MirrorPasses<T>(g, p, Source{Source::EDGE}, out);
  return true;
}

template <class T>
bool QelPad::Pad_const_v1(const Geometry &g, T value, const Pads &p, signed char *out) {
  if (!out) return FailNull("Pad_const_v1", __LINE__);
  // An output without values has no place to fill (every fill is a row of
  // out_w values or one of out_h rows); its other extents are not walked.
  if (g.out_n == 0 || g.out_c == 0 || g.out_h == 0 || g.out_w == 0) return true;
  // Every pad gets the value, so the passes' order does not matter here.
  const Out<T> o{out, g};
  for (uint64_t n = 0; n < g.n; ++n) {
    const uint64_t batch = (p.nb + n) * g.out_batch;
    for (uint64_t c = 0; c < g.c; ++c) {
      const uint64_t plane = batch + (p.cb + c) * g.out_plane;
      for (uint64_t h = 0; h < g.h; ++h) {
        const uint64_t row = plane + (p.hb + h) * g.out_row;
        o.Fill(row, value, p.wb);
        o.Fill(row + p.wb + g.w, value, p.wa);
      }
      for (uint64_t h = 0; h < p.hb; ++h) o.Fill(plane + h * g.out_row, value, g.out_w);
      for (uint64_t h = p.hb + g.h; h < g.out_h; ++h) o.Fill(plane + h * g.out_row, value, g.out_w);
    }
    for (uint64_t c = 0; c < p.cb; ++c) o.FillPlane(batch + c * g.out_plane, value);
    for (uint64_t c = p.cb + g.c; c < g.out_c; ++c) o.FillPlane(batch + c * g.out_plane, value);
  }
  for (uint64_t n = 0; n < p.nb; ++n) o.FillBatch(n * g.out_batch, value);
  for (uint64_t n = p.nb + g.n; n < g.out_n; ++n) o.FillBatch(n * g.out_batch, value);
  return true;
}

template <class T>
bool QelPad::Kernels(const Geometry &g, uint32_t mode, T value, const Pads &p,
                     const signed char *in, signed char *out) {
  // A failed copy ends the operation: no mode kernel pads a partial copy.
  if (!CopyBuffer_v1<T>(g, p, in, out)) return false;
  switch (mode) {
    case REFLECT:
      return Pad_reflectsymm_v1<T>(g, p, true, out);
    case EDGE:
      return Pad_edge_repli_v1<T>(g, p, out);
    case SYMMETRIC:
      return Pad_reflectsymm_v1<T>(g, p, false, out);
    case CONSTANT:
      return Pad_const_v1<T>(g, value, p, out);
    default:
      return true;  // copy only: the pads keep what the output held
  }
}

// The kernels place everything by the input's dimensions and the before
// pads and take only the output's strides from its dimensions, so an output
// that is not the input grown by the pads would be written out of place.
bool QelPad::ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out, const Pads &p,
                       bool raw) {
  const uint64_t grown[4] = {uint64_t{p.nb} + in.batch() + p.na,
                             uint64_t{p.cb} + in.channels() + p.ca,
                             uint64_t{p.hb} + in.height() + p.ha,
                             uint64_t{p.wb} + in.width() + p.wa};
  if (grown[0] != out.batch() || grown[1] != out.channels() || grown[2] != out.height() ||
      grown[3] != out.width())
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " output dimensions are not the input's grown by the pads.", "Execute",
                __LINE__);
  // Raw access moves the input's words into the output's layout.
  if (raw && in.format().bitdepth != out.format().bitdepth)
    return Fail(QelRet::INVALID_ARGUMENT, name + " input and output bit depths differ.",
                "Execute", __LINE__);
  return true;
}

bool QelPad::RawGeometry(const QelOpTensor &in, const QelOpTensor &out, uint32_t word,
                         Geometry *g) {
  const QelOpTensor *sides[2] = {&in, &out};
  QelPackedLayout layouts[2];
  for (int k = 0; k < 2; ++k) {
    QelPackedLayout &l = layouts[k];
    if (!RawLayout(*sides[k], k == 1, "CopyBuffer_v1", __LINE__, &l)) return false;
    if (l.value_bytes() != word) return FailOutside("CopyBuffer_v1", k == 1, __LINE__);
  }
  const QelPackedLayout &li = layouts[0], &lo = layouts[1];
  g->n = li.batch(), g->c = li.channels(), g->h = li.height(), g->w = li.width();
  g->in_pack = li.plane_pack();
  g->in_row = li.row_stride() / word;
  g->in_plane = li.plane_stride() / word;
  g->in_batch = uint64_t{li.groups()} * g->in_plane;
  g->out_n = lo.batch(), g->out_c = lo.channels(), g->out_h = lo.height(), g->out_w = lo.width();
  g->out_row = lo.row_stride() / word;
  g->out_plane = lo.plane_stride() / word;
  g->out_batch = uint64_t{lo.groups()} * g->out_plane;
  g->out_bytes = out.size;
  return true;
}

bool QelPad::FloatGeometry(const QelOpTensor &in, const QelOpTensor &out, Geometry *g) {
  const QelDnnBufAttrs &a = in.attrs(), &b = out.attrs();
  if (!RequireFloats(in, Elements(a), false, "CopyBuffer_v1", __LINE__) ||
      !RequireFloats(out, Elements(b), true, "CopyBuffer_v1", __LINE__))
    return false;
  g->n = a.batch(), g->c = a.channels(), g->h = a.height(), g->w = a.width();
  g->in_pack = 1;
  g->in_row = g->w;
  g->in_plane = g->h * g->w;
  g->in_batch = g->c * g->in_plane;
  g->out_n = b.batch(), g->out_c = b.channels(), g->out_h = b.height(), g->out_w = b.width();
  g->out_row = g->out_w;
  g->out_plane = g->out_h * g->out_w;
  g->out_batch = g->out_c * g->out_plane;
  g->out_bytes = out.size;
  return true;
}

bool QelPad::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                     const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  // Departure: the words are checked before the look-ups. All 14 are read,
  // so a shorter list is refused rather than read past.
  if (params.size() < kWords)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " needs 14 operation parameters, got " + std::to_string(params.size()) +
                    ".",
                "Execute", __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;

  const uint32_t mode = params[0], c = params[1];
  Pads p;
  p.nb = params[2], p.na = params[3], p.cb = params[4], p.ca = params[5];
  p.hb = params[6], p.ha = params[7], p.wb = params[8], p.wa = params[9];
  const bool nchw = params[10] == 0 && params[11] == 1 && params[12] == 2 && params[13] == 3;
  const bool nhwc = params[10] == 0 && params[11] == 2 && params[12] == 3 && params[13] == 1;
  const QelDnnBufAttrs &in_attrs = run.in[0].attrs();
  const QelDnnBufAttrs &out_attrs = run.out[0].attrs();
  // Departure: the access is chosen by the output and the order words.
  const bool raw = out_attrs.format().plane_pack == 1 && nchw;

  float value = 0.0f;
  if (!raw) {
    const QelDnnBufAttrsMemFormat &f = in_attrs.format();
    // The difference in 64 bits: c reaches 2^32 - 1.
    value = f.is_Q8A
                ? static_cast<float>(int64_t{c} - int64_t{f.Q8A_zero}) * f.Q8A_scale
                : static_cast<float>(c);
  }
  // Shape checks before locking: the output must be the input grown by the
  // pads, and raw access must move words of one width.
  if (!ShapeFits(in_attrs, out_attrs, p, raw)) return false;
  if (!run.Lock(raw)) return false;

  bool ok = false;
  {
    QelScopedMeasure m(logger, "Pad algorithm", -1);
    const signed char *in = run.in[0].data;
    signed char *out = run.out[0].data;
    Geometry g;
    if (!nchw && !nhwc) {
      // Departure: refused after locking, and released, not a kernel failure.
      Fail(QelRet::INVALID_ARGUMENT, "qel_pad : Unknown format not supported.", "Execute",
           __LINE__);
      m.End();
      run.Release();
      return false;
    }
    if (raw) {
      const QelDnnBufAttrsMemFormat &f = in_attrs.format();
      const bool typed = QelWithElementType(f.bitdepth, [&](auto word) {
        using T = decltype(word);
        ok = RawGeometry(run.in[0], run.out[0], sizeof(T), &g) &&
             Kernels<T>(g, mode, RawConstant<T>(c, f), p, in, out);
      });
      if (!typed)
        Fail(QelRet::SW_LAYER_ERROR, "CopyBuffer_v1() - unhandled bitdepth!", "Execute",
             __LINE__);
    } else {
      ok = FloatGeometry(run.in[0], run.out[0], &g) && Kernels<float>(g, mode, value, p, in, out);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

#define QEL_PAD_KERNELS(T)                                                                     \
  template bool QelPad::CopyBuffer_v1<T>(const Geometry &, const Pads &, const signed char *,  \
                                         signed char *);                                       \
  template bool QelPad::Pad_reflectsymm_v1<T>(const Geometry &, const Pads &, bool,            \
                                              signed char *);                                  \
  template bool QelPad::Pad_edge_repli_v1<T>(const Geometry &, const Pads &, signed char *);   \
  template bool QelPad::Pad_const_v1<T>(const Geometry &, T, const Pads &, signed char *);    \
  template bool QelPad::Kernels<T>(const Geometry &, uint32_t, T, const Pads &,               \
                                   const signed char *, signed char *);
QEL_PAD_KERNELS(float)
QEL_PAD_KERNELS(int16_t)
QEL_PAD_KERNELS(int32_t)
QEL_PAD_KERNELS(int8_t)
#undef QEL_PAD_KERNELS
template int16_t QelPad::RawConstant<int16_t>(uint32_t, const QelDnnBufAttrsMemFormat &);
template int32_t QelPad::RawConstant<int32_t>(uint32_t, const QelDnnBufAttrsMemFormat &);
template int8_t QelPad::RawConstant<int8_t>(uint32_t, const QelDnnBufAttrsMemFormat &);

}  // namespace vorn
