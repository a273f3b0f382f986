/*
 * Rearranges float tensors between channels and space: groups of channels become s x s blocks of
 * neighbouring pixels, or the reverse. Execute validates counts, parameters, sizes and channel
 * divisibility before locking the tensors, then checks that both locks hold enough floats and
 * hands them to the kernel. The kernel works out a pair of positions for each element and copies
 * one value between them, the direction flag deciding which side is read. Failures found before
 * the lock return directly, while later ones leave through KernelFailed.
 */
#include "qel_reorg.h"

#include <inttypes.h>

#include <string>

#include "qel_log.h"

namespace vorn {

QelReorg::QelReorg() : QelBuiltinOperation("Reorg", QEL_LOG_SOURCE_FILE) {}

bool QelReorg::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                       const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  // The kernel call below indexes params[0] (stride) and params[1] (zero or non-zero for the
  // direction), so the count has to be settled first.
  if (params.size() != 2)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " needs 2 parameters (stride and forward)." + "But there are " +
                    std::to_string(params.size()) + " params provided.",
                "Execute", __LINE__);
  const QelDnnBufAttrs &in = run.in[0].attrs();
  const QelDnnBufAttrs &out = run.out[0].attrs();
  if (in.size() > out.size())
    return Fail(QelRet::SW_LAYER_ERROR,
                "Output buffer too small (" + std::to_string(out.size()) + ")." +
                    "Should be >= " + std::to_string(in.size()),
                "Execute", __LINE__);
  // With channels not a multiple of s x s the partner positions are not a
  // permutation: some outputs would be written twice, others never. Refused
  // here; a stride of 0 or above the channels is the kernel's to report.
  const uint64_t s = params[0], c = in.channels(), block = s * s;
  // The s != 0 test comes first because it guards the remainder against a zero divisor. As an
  // example of a refused shape, c = 6 with s = 2 gives one output channel, and channel 4 at row 0
  // would land on the same row as channel 0 at row 1.
  if (s != 0 && block <= c && c % block != 0)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " channels (" + std::to_string(c) + ") must be a multiple of stride^2 (" +
                    std::to_string(block) + ").",
                "Execute", __LINE__);
  // From here on the tensors are locked, so each exit must go through KernelFailed or Release
  // instead of a plain return.
  if (!run.Lock(false)) return false;
  bool ok;
  {
    QelScopedMeasure m(logger, "Reorg algorithm", -1);
    // The kernel touches w x h x c x b elements of both buffers, as the input's
    // description says; the byte-size test above compares device sizes only.
    const uint64_t end = Elements(in);
    // The && chain matters: the kernel gets its pointers only after both element counts have
    // passed.
    ok = RequireFloats(run.in[0], end, false, "Reorg", __LINE__) &&
         RequireFloats(run.out[0], end, true, "Reorg", __LINE__) &&
         Reorg<float>(run.in[0].floats(), in.width(), in.height(), in.channels(), in.batch(),
                      params[0], params[1] != 0, run.out[0].floats());
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

template <class T>
bool QelReorg::Reorg(T *src, uint32_t w, uint32_t h, uint32_t c, uint32_t b, uint32_t stride,
                     bool forward, T *dst) {
  // Besides the log lines, each failure is recorded (code 7) so the
  // operation's record says why it failed.
  if (!w || !h || !c || !b || !stride || !src || !dst) {
    QEL_LOG_ERROR(
        "Wrong dimensions or buffer addreses. Verify: w=%u, h=%u, c=%u, b=%u, s=%u, in=%p, "
        "out=%p",
        w, h, c, b, stride, static_cast<void *>(src), static_cast<void *>(dst));
    return Fail(QelRet::SW_LAYER_ERROR,
                "Reorg wrong dimensions or buffer addresses: w=" + std::to_string(w) +
                    ", h=" + std::to_string(h) + ", c=" + std::to_string(c) +
                    ", b=" + std::to_string(b) + ", s=" + std::to_string(stride) + ".",
                "Reorg", __LINE__);
  }
  // 64-bit positions: the dimensions come from the model file.
  const uint64_t s = stride;
  // Rounds down, so it is 0 when s * s exceeds c (c = 3, s = 2). That must be caught before the
  // loops, which divide by it.
  const uint64_t out_c = c / (s * s);
  if (out_c == 0) {
    QEL_LOG_ERROR(
        "The stride is too big for given channels numer. Should be >= stride^2.\n"
        "Current values are: c=%u, s=%u",
        c, stride);
    return Fail(QelRet::SW_LAYER_ERROR,
                "Reorg stride is too big for the channels: c=" + std::to_string(c) +
                    ", s=" + std::to_string(stride) + ", c should be >= s^2.",
                "Reorg", __LINE__);
  }
  const uint64_t end = uint64_t{w} * h * c * b;
  for (uint64_t bi = 0; bi < b; ++bi)
    for (uint64_t k = 0; k < c; ++k)
      for (uint64_t j = 0; j < h; ++j)
        for (uint64_t i = 0; i < w; ++i) {
          // Width varies fastest, then height, channel and batch. With w = h = 2, c = 8, s = 2,
          // the element i = 1, j = 0, k = 5 has in_index 21; out_c = 2 gives c2 = 1 and offset =
          // 2, hence w2 = 2, h2 = 1 and out_index 22.
          const uint64_t in_index = i + w * (j + h * (k + c * bi));
          const uint64_t c2 = k % out_c, offset = k / out_c;
          const uint64_t w2 = i * s + offset % s, h2 = j * s + offset / s;
          const uint64_t out_index = w2 + w * s * (h2 + h * s * (c2 + out_c * bi));
          if (in_index >= end) {
            QEL_LOG_ERROR("in_index (%" PRIu64 ") out of range (%" PRIu64 ")", in_index, end);
            return Fail(QelRet::SW_LAYER_ERROR,
                        "Reorg in_index (" + std::to_string(in_index) + ") out of range (" +
                            std::to_string(end) + ").",
                        "Reorg", __LINE__);
          }
          // Stopping here leaves the values already copied in dst.
          if (out_index >= end) {
            QEL_LOG_ERROR("out_index (%" PRIu64 ") out of range (%" PRIu64 ")", out_index, end);
            return Fail(QelRet::SW_LAYER_ERROR,
                        "Reorg out_index (" + std::to_string(out_index) + ") out of range (" +
                            std::to_string(end) + ").",
                        "Reorg", __LINE__);
          }
          // The two positions swap roles, so running backward with the same dimensions and stride
          // undoes a forward pass.
          if (forward)
            dst[out_index] = src[in_index];
          else
            dst[in_index] = src[out_index];
        }
  return true;
}

// The template's body is in this source file, so another element type needs its own instantiation
// here to link from elsewhere.
template bool QelReorg::Reorg<float>(float *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     bool, float *);

}  // namespace vorn
