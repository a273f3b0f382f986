#include "qel_spacetobatch.h"

#include <string.h>

#include <string>
#include <type_traits>

#include "ext_transpose.h"

namespace vorn {

namespace {

using vorn_ext::Blocks;
using vorn_ext::BlockTensor;
using vorn_ext::BlockWalk;

/* count values of fill from dst on, 64 bytes a move: stores through signed
   char may reach a fill held anywhere else, so one by one it would be
   reloaded after every store. */
template <class T>
void FillRun(signed char *dst, uint64_t count, T fill) {
  constexpr uint64_t kChunk = 64 / sizeof(T);
  T chunk[kChunk];
  for (uint64_t t = 0; t < kChunk; ++t) chunk[t] = fill;
  uint64_t t = 0;
  for (; t + kChunk <= count; t += kChunk) memcpy(dst + t * sizeof(T), chunk, sizeof chunk);
  memcpy(dst + t * sizeof(T), chunk, static_cast<size_t>((count - t) * sizeof(T)));
}

/* The definition, one element at a time: output entry i holds block
   position i / B of input entry i % B. */
template <class T>
void PlainWalk(const signed char *in, const BlockTensor &from, signed char *out,
               const BlockTensor &to, const Blocks &b, T fill) {
  const uint64_t E = sizeof(T);
  for (uint64_t i = 0; i < to.n; ++i) {
    const uint64_t s = i / from.n, n = i % from.n, oy = s / b.bw, ox = s % b.bw;
    for (uint64_t j = 0; j < to.h; ++j) {
      const uint64_t r = j * b.bh + oy;
      for (uint64_t k = 0; k < to.w; ++k) {
        const uint64_t c = k * b.bw + ox;
        const bool pad = r < b.top || r >= from.h + b.top || c < b.left || c >= from.w + b.left;
        for (uint64_t ch = 0; ch < to.c; ++ch) {
          signed char *dst = out + (i * to.batch + ch * to.plane + j * to.row + k) * E;
          if (pad)
            QelStore<T>(dst, fill);
          else
            QelStore<T>(dst, QelLoad<T>(in + (n * from.batch + ch * from.plane +
                                              (r - b.top) * from.row + c - b.left) *
                                                 E));
        }
      }
    }
  }
}

/* The same a row at a time, for the output's batch count that the rules
   give, bh x bw x B. Padded row r = j x bh + oy of input entry n feeds row
   j of the bw output entries of block row oy, which lie B entries apart.
   The input row is read as whole blocks of bw columns from its first
   column, so loads keep the row's alignment whatever the left pad: column
   m of a block lands in output entry ox = (m + left) % bw, at output column
   block + (m + left) / bw. What those blocks do not reach, pads and a
   ragged input end, goes element by element, and a padded row is all fill. */
template <class T>
void RowWalk(const signed char *in, const BlockTensor &from, signed char *out,
             const BlockTensor &to, const Blocks &b, T fill) {
  const uint64_t E = sizeof(T);
  const uint64_t shift = b.left % b.bw, first = b.left / b.bw;
  // Input blocks [0, q) go whole: each of their columns lands within the
  // output's to.w columns, the farthest at column q - 1 + first + 1 when
  // the pad is off the grid.
  const uint64_t reach = first + (shift > 0 ? 1 : 0);
  const uint64_t room = to.w > reach ? to.w - reach : 0;
  const uint64_t q = from.w / b.bw < room ? from.w / b.bw : room;
  // With no left pad and blocks up to the last output column there is no
  // edge.
  const bool edges = first > 0 || shift > 0 || first + q < to.w;
  const uint64_t pitch = from.n * to.batch * E;  // bytes from block column ox to ox + 1
  for (uint64_t n = 0; n < from.n; ++n)
    for (uint64_t ch = 0; ch < to.c; ++ch)
      for (uint64_t j = 0; j < to.h; ++j)
        for (uint64_t oy = 0; oy < b.bh; ++oy) {
          signed char *dst =
              out + ((oy * b.bw * from.n + n) * to.batch + ch * to.plane + j * to.row) * E;
          const uint64_t r = j * b.bh + oy;
          if (r < b.top || r >= from.h + b.top) {
            for (uint64_t ox = 0; ox < b.bw; ++ox) FillRun<T>(dst + ox * pitch, to.w, fill);
            continue;
          }
          const signed char *src =
              in + (n * from.batch + ch * from.plane + (r - b.top) * from.row) * E;
          for (uint64_t ox = 0; edges && ox < b.bw; ++ox) {
            signed char *row = dst + ox * pitch;
            auto edge = [&](uint64_t k) {
              const uint64_t c = k * b.bw + ox;
              QelStore<T>(row + k * E, c >= b.left && c < from.w + b.left
                                           ? QelLoad<T>(src + (c - b.left) * E)
                                           : fill);
            };
            // This entry's whole-block columns: [at, at + q).
            const uint64_t at = first + (ox < shift ? 1 : 0);
            const uint64_t k0 = at < to.w ? at : to.w;
            for (uint64_t k = 0; k < k0; ++k) edge(k);
            for (uint64_t k = k0 + q; k < to.w; ++k) edge(k);
          }
          if (q == 0) continue;
          // Column m of a block: entry m + shift at column first, or past the
          // last entry, entry m + shift - bw one column on.
          auto lane = [&](uint64_t m) {
            return m + shift < b.bw ? dst + (m + shift) * pitch + first * E
                                    : dst + (m + shift - b.bw) * pitch + (first + 1) * E;
          };
          if (b.bw == 1) {
            memmove(lane(0), src, static_cast<size_t>(q * E));  // a direct call may pass one buffer
          } else if (E == 4 && b.bw == 2) {
            signed char *const rows[2] = {lane(0), lane(1)};
            vorn_ext::SplitWords<2>(src, rows, q);
          } else if (E == 4 && b.bw == 4) {
            signed char *const rows[4] = {lane(0), lane(1), lane(2), lane(3)};
            vorn_ext::SplitWords<4>(src, rows, q);
          } else {
            // Columns [0, bw - shift) of the blocks go to consecutive entries
            // from shift on, the rest to those from 0 on.
            const uint64_t head = b.bw - shift;
            vorn_ext::TransposeCells(reinterpret_cast<const uint8_t *>(src),
                                     static_cast<size_t>(b.bw * E),
                                     reinterpret_cast<uint8_t *>(lane(0)),
                                     static_cast<size_t>(pitch), static_cast<uint32_t>(q),
                                     static_cast<uint32_t>(head), static_cast<uint32_t>(E));
            if (shift > 0)
              vorn_ext::TransposeCells(reinterpret_cast<const uint8_t *>(src + head * E),
                                       static_cast<size_t>(b.bw * E),
                                       reinterpret_cast<uint8_t *>(lane(head)),
                                       static_cast<size_t>(pitch), static_cast<uint32_t>(q),
                                       static_cast<uint32_t>(shift), static_cast<uint32_t>(E));
          }
        }
}

/* A value kept to T's low bits. */
template <class T>
T LowBits(int32_t v) {
  using U = typename std::make_unsigned<T>::type;
  const U u = static_cast<U>(static_cast<uint32_t>(v));
  T t;
  memcpy(&t, &u, sizeof t);
  return t;
}

}  // namespace

QelSpaceToBatch::QelSpaceToBatch() : QelBuiltinOperation("SpaceToBatch", QEL_LOG_SOURCE_FILE) {}

bool QelSpaceToBatch::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                              const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  if (!NeedParams(6, __LINE__)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &in = run.in[0].attrs(), &out = run.out[0].attrs();
  // The kernels read the named dimensions of 4-D tensors.
  bool raw;
  if (!FourDimsRawOrFloats(run, [&] { return ShapeFits(in, out); }, &raw, __LINE__)) return false;
  const QelDnnBufAttrsMemFormat &fin = in.format();
  const uint32_t fill = raw && fin.is_Q8A ? fin.Q8A_zero : 0;
  if (!run.Lock(raw)) return false;

  const uint32_t bh = params[0], bw = params[1], pt = params[2], pl = params[4];
  bool ok = false;
  {
    QelScopedMeasure m(logger, "SpaceToBatch algorithm", -1);
    const QelOpTensor &i = run.in[0], &o = run.out[0];
    if (!raw) {
      ok = spacetobatch(in, out, i.floats(), i.count(), o.floats(), o.count(), bh, bw, pt, pl);
    } else if (!QelWithElementType(fin.bitdepth, [&](auto type) {
                 ok = spacetobatch<decltype(type)>(in, out, i.data, i.size, o.data, o.size, bh, bw,
                                                   pt, pl, fill);
               })) {
      // Writing nothing and succeeding would hand on whatever the output held.
      ok =
          Fail(QelRet::SW_LAYER_ERROR, "spacetobatch() - unhandled bitdepth!", "Execute", __LINE__);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelSpaceToBatch::ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out) {
  const uint64_t bh = params[0], bw = params[1];
  const uint64_t pt = params[2], pb = params[3], pl = params[4], pr = params[5];
  // In 64 bits, so pads near 2^32 cannot wrap the padded size back to an
  // ordinary one.
  if (out.batch() != QelSatMul(bh * bw, in.batch()))
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output batch", "Execute", __LINE__);
  const uint64_t width = bw == 0 ? 0 : (in.width() + pl + pr) / bw;
  if (out.width() != width)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output width", "Execute", __LINE__);
  const uint64_t height = bh == 0 ? 0 : (in.height() + pt + pb) / bh;
  if (out.height() != height)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output height", "Execute", __LINE__);
  // Every output channel is copied from the input's: more would be read past
  // it (fewer take the first ones). Batch to space words it alike.
  if (out.channels() > in.channels())
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output channels", "Execute", __LINE__);
  return true;
}

int32_t QelSpaceToBatch::FillWord(int32_t exp, uint32_t fill) {
  const uint32_t shift = (0u - static_cast<uint32_t>(exp)) & 31u;
  const int32_t p = shift == 31 ? INT32_MIN : int32_t{1} << shift;
  const float f = static_cast<float>(static_cast<double>(p) * static_cast<double>(fill));
  // A product outside 32 bits (large zero points with exponents below -23,
  // or a shift of 31) saturates: the cast alone would be undefined.
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

bool QelSpaceToBatch::spacetobatch(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                   const float *in, uint32_t in_count, float *out,
                                   uint32_t out_count, uint32_t bh, uint32_t bw, uint32_t pt,
                                   uint32_t pl, BlockWalk walk) {
  if (!in || !out) return FailNull("spacetobatch", __LINE__);
  if (vorn_ext::NoElements(out_attrs)) return true;
  BlockTensor from, to;
  if (const int side =
          vorn_ext::BlockTensors(in_attrs, in_count, out_attrs, out_count, 0, &from, &to))
    return FailOutside("spacetobatch", side == 2, __LINE__);
  // Floats travel as their 32-bit patterns; the fill 0 is +0.0.
  return Kernel<int32_t>(reinterpret_cast<const signed char *>(in), from,
                         reinterpret_cast<signed char *>(out), to, bh, bw, pt, pl, 0, walk);
}

template <class T>
bool QelSpaceToBatch::spacetobatch(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                   const signed char *in, uint32_t in_bytes, signed char *out,
                                   uint32_t out_bytes, uint32_t bh, uint32_t bw, uint32_t pt,
                                   uint32_t pl, uint32_t fill, BlockWalk walk) {
  if (!in || !out) return FailNull("spacetobatch", __LINE__);
  if (vorn_ext::NoElements(out_attrs)) return true;
  // Channels advance by each tensor's plane stride, where the packed layout
  // puts them, so padded planes read as the host-float path reads them.
  BlockTensor from, to;
  if (const int side =
          vorn_ext::BlockTensors(in_attrs, in_bytes, out_attrs, out_bytes, sizeof(T), &from, &to))
    return FailOutside("spacetobatch", side == 2, __LINE__);
  return Kernel<T>(in, from, out, to, bh, bw, pt, pl,
                   LowBits<T>(FillWord(in_attrs.format().exp, fill)), walk);
}

template bool QelSpaceToBatch::spacetobatch<int8_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                    const signed char *, uint32_t, signed char *,
                                                    uint32_t, uint32_t, uint32_t, uint32_t,
                                                    uint32_t, uint32_t, BlockWalk);
template bool QelSpaceToBatch::spacetobatch<int16_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                     const signed char *, uint32_t, signed char *,
                                                     uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, uint32_t, BlockWalk);
template bool QelSpaceToBatch::spacetobatch<int32_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                     const signed char *, uint32_t, signed char *,
                                                     uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, uint32_t, BlockWalk);

template <class T>
bool QelSpaceToBatch::Kernel(const signed char *in, const BlockTensor &from, signed char *out,
                             const BlockTensor &to, uint32_t bh, uint32_t bw, uint32_t pt,
                             uint32_t pl, T fill, BlockWalk walk) {
  // Reached only past Execute's rules, which give these; called on its own
  // the kernel must still not divide by 0 or read a channel the input lacks.
  if (from.n == 0 || bw == 0 || to.c > from.c)
    return FailOutside("spacetobatch", false, __LINE__);
  const Blocks b{bh, bw, pt, pl};
  // Other batch counts come only from direct calls; the plain loop takes
  // them as the definition reads.
  if (walk == BlockWalk::kPlain || QelSatMul(uint64_t{bh} * bw, from.n) != to.n)
    PlainWalk<T>(in, from, out, to, b, fill);
  else
    RowWalk<T>(in, from, out, to, b, fill);
  return true;
}

}  // namespace vorn
