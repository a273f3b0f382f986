#include "qel_batchtospace.h"

#include <string.h>

#include <string>

#include "ext_transpose.h"

namespace vorn {

namespace {

using vorn_ext::Blocks;
using vorn_ext::BlockTensor;
using vorn_ext::BlockWalk;

/* The definition, one element at a time: uncropped position (y, x) of
   output entry b comes from input entry s x Bo + b, with s the position
   inside the block. */
template <class T>
void PlainWalk(const signed char *in, const BlockTensor &from, signed char *out,
               const BlockTensor &to, const Blocks &b) {
  const uint64_t E = sizeof(T);
  for (uint64_t n = 0; n < to.n; ++n)
    for (uint64_t y = b.top; y < b.top + to.h; ++y)
      for (uint64_t x = b.left; x < b.left + to.w; ++x) {
        const uint64_t s = (y % b.bh) * b.bw + x % b.bw;
        for (uint64_t ch = 0; ch < to.c; ++ch)
          QelStore<T>(out + (n * to.batch + ch * to.plane + (y - b.top) * to.row + x - b.left) * E,
                      QelLoad<T>(in + ((s * to.n + n) * from.batch + ch * from.plane +
                                       (y / b.bh) * from.row + x / b.bw) *
                                          E));
      }
}

/* The same a row at a time. Uncropped row y of output entry b interleaves
   row y / bh of the bw input entries of block row y mod bh, which lie Bo
   entries apart: its whole blocks are their transpose, and the blocks that
   the crops cut go element by element. */
template <class T>
void RowWalk(const signed char *in, const BlockTensor &from, signed char *out,
             const BlockTensor &to, const Blocks &b) {
  const uint64_t E = sizeof(T);
  // Uncropped blocks [m0, m1) lie wholly within the output's columns.
  uint64_t m0 = (b.left + b.bw - 1) / b.bw, m1 = (b.left + to.w) / b.bw;
  if (m1 < m0) m1 = m0;
  const bool edges = m0 * b.bw > b.left || m1 * b.bw < b.left + to.w;
  const uint64_t pitch = to.n * from.batch * E;  // bytes from block column ox to ox + 1
  for (uint64_t n = 0; n < to.n; ++n)
    for (uint64_t ch = 0; ch < to.c; ++ch)
      for (uint64_t j = 0; j < to.h; ++j) {
        const uint64_t y = j + b.top;
        // Input entry of block column 0: (y mod bh) x bw x Bo + n.
        const signed char *src = in + (((y % b.bh) * b.bw * to.n + n) * from.batch +
                                       ch * from.plane + (y / b.bh) * from.row) *
                                          E;
        signed char *dst = out + (n * to.batch + ch * to.plane + j * to.row) * E;
        auto edge = [&](uint64_t x) {
          QelStore<T>(dst + (x - b.left) * E,
                      QelLoad<T>(src + (x % b.bw) * pitch + (x / b.bw) * E));
        };
        if (edges) {
          for (uint64_t x = b.left; x < b.left + to.w && x < m0 * b.bw; ++x) edge(x);
          for (uint64_t x = m1 * b.bw > b.left ? m1 * b.bw : b.left; x < b.left + to.w; ++x)
            edge(x);
        }
        if (m1 == m0) continue;
        signed char *whole = dst + (m0 * b.bw - b.left) * E;
        if (b.bw == 1)
          memmove(whole, src + m0 * E, static_cast<size_t>((m1 - m0) * E));  // a direct call may pass one buffer
        else if (E == 4 && b.bw == 2)
          vorn_ext::MergeWords<2>(src + m0 * E, static_cast<size_t>(pitch), whole, m1 - m0);
        else if (E == 4 && b.bw == 4)
          vorn_ext::MergeWords<4>(src + m0 * E, static_cast<size_t>(pitch), whole, m1 - m0);
        else
          vorn_ext::TransposeCells(reinterpret_cast<const uint8_t *>(src + m0 * E),
                                   static_cast<size_t>(pitch), reinterpret_cast<uint8_t *>(whole),
                                   static_cast<size_t>(b.bw * E), static_cast<uint32_t>(b.bw),
                                   static_cast<uint32_t>(m1 - m0), static_cast<uint32_t>(E));
      }
}

}  // namespace

QelBatchToSpace::QelBatchToSpace() : QelBuiltinOperation("BatchToSpace", QEL_LOG_SOURCE_FILE) {}

bool QelBatchToSpace::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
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
  if (!run.Lock(raw)) return false;

  const uint32_t bh = params[0], bw = params[1], ct = params[2], cl = params[4];
  bool ok = false;
  {
    QelScopedMeasure m(logger, "BatchToSpace algorithm", -1);
    const QelOpTensor &i = run.in[0], &o = run.out[0];
    if (!raw) {
      ok = batchtospace(in, out, i.floats(), i.count(), o.floats(), o.count(), bh, bw, ct, cl);
    } else if (!QelWithElementType(fin.bitdepth, [&](auto type) {
                 ok = batchtospace<decltype(type)>(in, out, i.data, i.size, o.data, o.size, bh, bw,
                                                   ct, cl);
               })) {
      // Writing nothing and succeeding would hand on whatever the output held.
      ok =
          Fail(QelRet::SW_LAYER_ERROR, "batchtospace() - unhandled bitdepth!", "Execute", __LINE__);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelBatchToSpace::ShapeFits(const QelDnnBufAttrs &in, const QelDnnBufAttrs &out) {
  const uint64_t bh = params[0], bw = params[1];
  const uint64_t ct = params[2], cb = params[3], cl = params[4], cr = params[5];
  const uint64_t blocks = bh * bw;
  if (out.batch() != (blocks == 0 ? 0 : in.batch() / blocks))
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output batch", "Execute", __LINE__);
  if (out.channels() != in.channels())
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output channels", "Execute", __LINE__);
  // In 64 bits, and the crops no larger than the image: wrapped 32-bit crops
  // near 2^32 would otherwise pass with an ordinary output and be read far
  // outside the input.
  const uint64_t height = bh * in.height(), width = bw * in.width();
  if (ct + cb > height || out.height() != height - ct - cb)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output height", "Execute", __LINE__);
  if (cl + cr > width || out.width() != width - cl - cr)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output width", "Execute", __LINE__);
  return true;
}

bool QelBatchToSpace::batchtospace(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                   const float *in, uint32_t in_count, float *out,
                                   uint32_t out_count, uint32_t bh, uint32_t bw, uint32_t ct,
                                   uint32_t cl, BlockWalk walk) {
  if (!in || !out) return FailNull("batchtospace", __LINE__);
  if (vorn_ext::NoElements(out_attrs)) return true;
  BlockTensor from, to;
  if (const int side =
          vorn_ext::BlockTensors(in_attrs, in_count, out_attrs, out_count, 0, &from, &to))
    return FailOutside("batchtospace", side == 2, __LINE__);
  // Floats travel as their 32-bit patterns.
  return Kernel<int32_t>(reinterpret_cast<const signed char *>(in), from,
                         reinterpret_cast<signed char *>(out), to, bh, bw, ct, cl, walk);
}

template <class T>
bool QelBatchToSpace::batchtospace(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                   const signed char *in, uint32_t in_bytes, signed char *out,
                                   uint32_t out_bytes, uint32_t bh, uint32_t bw, uint32_t ct,
                                   uint32_t cl, BlockWalk walk) {
  if (!in || !out) return FailNull("batchtospace", __LINE__);
  if (vorn_ext::NoElements(out_attrs)) return true;
  // Channels advance by each tensor's plane stride, where the packed layout
  // puts them, so padded planes read as the host-float path reads them.
  BlockTensor from, to;
  if (const int side =
          vorn_ext::BlockTensors(in_attrs, in_bytes, out_attrs, out_bytes, sizeof(T), &from, &to))
    return FailOutside("batchtospace", side == 2, __LINE__);
  return Kernel<T>(in, from, out, to, bh, bw, ct, cl, walk);
}

template bool QelBatchToSpace::batchtospace<int8_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                    const signed char *, uint32_t, signed char *,
                                                    uint32_t, uint32_t, uint32_t, uint32_t,
                                                    uint32_t, BlockWalk);
template bool QelBatchToSpace::batchtospace<int16_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                     const signed char *, uint32_t, signed char *,
                                                     uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, BlockWalk);
template bool QelBatchToSpace::batchtospace<int32_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                     const signed char *, uint32_t, signed char *,
                                                     uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, BlockWalk);

template <class T>
bool QelBatchToSpace::Kernel(const signed char *in, const BlockTensor &from, signed char *out,
                             const BlockTensor &to, uint32_t bh, uint32_t bw, uint32_t ct,
                             uint32_t cl, BlockWalk walk) {
  // Reached only past Execute's rules, which give these; called on its own
  // the kernel must still not divide by 0 or read past the input's batch
  // entries, channels, rows or columns.
  if (bh == 0 || bw == 0 || to.c > from.c || QelSatMul(uint64_t{bh} * bw, to.n) > from.n ||
      uint64_t{ct} + to.h > uint64_t{bh} * from.h || uint64_t{cl} + to.w > uint64_t{bw} * from.w)
    return FailOutside("batchtospace", false, __LINE__);
  const Blocks b{bh, bw, ct, cl};
  if (walk == BlockWalk::kPlain)
    PlainWalk<T>(in, from, out, to, b);
  else
    RowWalk<T>(in, from, out, to, b);
  return true;
}

}  // namespace vorn
