#include "qel_concat.h"

#include <string.h>

#include <string>

namespace vorn {

namespace {

/* B, C, H, W by the named accessors, which honour the order code. */
std::vector<unsigned> Named(const QelDnnBufAttrs &attrs) {
  return {attrs.batch(), attrs.channels(), attrs.height(), attrs.width()};
}

/* All dimensions in 64 bits: a 32-bit product or sum could wrap into an
   output size that seems to match. */
uint64_t AllElements(const QelDnnBufAttrs &attrs) {
  const std::vector<unsigned> dims = attrs.dims();
  return QelSatProduct(dims, 0, dims.size());
}

}  // namespace

QelConcat::QelConcat() : QelBuiltinOperation("Concat", QEL_LOG_SOURCE_FILE) {}

bool QelConcat::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, SIZE_MAX, 1, 1)) return false;
  if (params.size() != 1)
    return Fail(QelRet::SW_LAYER_ERROR, "Concat needs 1 parameter in the MBS: axis", "Execute",
                __LINE__);
  const uint32_t axis = params[0];
  QelOpRun run(*this, qel, buffers, offsets);
  // An id the map does not hold is worded otherwise than the frame's.
  if (!run.FindListedInputs(tensors, __LINE__)) return false;
  if (!run.FindOutputs(tensors)) return false;
  // The kernels read four named dimensions or five by position; other
  // ranks have no meaning here.
  for (const QelOpTensor &t : run.in) {
    const unsigned rank = t.attrs().dims_size();
    if (rank != 4 && rank != 5) return FailRank(false, rank, "4 or 5", __LINE__);
  }

  // Every input is tried before giving up, so the record holds the last
  // failure; the output is locked only once the sizes agree.
  uint64_t sum = 0;
  for (const QelOpTensor &t : run.in) sum = QelSatAdd(sum, AllElements(t.attrs()));
  if (!run.LockEachInput(false)) return false;
  QelOpTensor &out = run.out[0];
  if (AllElements(out.attrs()) != sum) {
    Fail(QelRet::SW_LAYER_ERROR, "Concat expected size mismatch", "Execute", __LINE__);
    return run.Abort();
  }
  if (!run.LockOutputs(false)) return false;

  bool ok;
  {
    QelScopedMeasure m(logger, "Concat algorithm", -1);
    ok = concat(run.in, out, axis);
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelConcat::concat(const std::vector<QelOpTensor> &in, const QelOpTensor &out, uint32_t axis) {
  if (in[0].attrs().dims_size() == 5) return concat_5d(in, out, axis);
  for (size_t k = 0; k + 1 < in.size(); ++k) {
    const QelDnnBufAttrs &a = in[k].attrs(), &b = in[k + 1].attrs();
    // Mixed ranks: the named dimensions of a 5-D tensor are not its layout.
    if (a.dims_size() != b.dims_size())
      return Fail(QelRet::INVALID_ARGUMENT, "All tensors must have the same number of dimensions",
                  "concat", __LINE__);
    if (b.batch() != in[0].attrs().batch())
      return Fail(QelRet::INVALID_ARGUMENT, "Unsupported software concat axis", "concat", __LINE__);
    if (axis == 2 && (a.width() != b.width() || a.channels() != b.channels()))
      return Fail(QelRet::INVALID_ARGUMENT,
                  "All tensors must have the same width, channels for height-concat", "concat",
                  __LINE__);
    if (axis == 3 && (a.height() != b.height() || a.channels() != b.channels()))
      return Fail(QelRet::INVALID_ARGUMENT,
                  "All tensors must have the same height, channels for width-concat", "concat",
                  __LINE__);
    if (axis == 1 && (a.height() != b.height() || a.width() != b.width()))
      return Fail(QelRet::INVALID_ARGUMENT,
                  "All tensors must have the same height, width for channel-concat", "concat",
                  __LINE__);
  }
  if (axis < 1 || axis > 3)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " does not support axis " + std::to_string(axis) + " of 4 dimensions",
                "concat", __LINE__);
  // B, C and H of the first input; C_i, H_i and W_i of input i along the
  // axis (the rules make the others equal).
  const std::vector<unsigned> first = Named(in[0].attrs());
  const uint64_t outer = QelSatProduct(first, 0, axis);
  std::vector<uint64_t> span;
  span.reserve(in.size());
  for (const QelOpTensor &t : in) span.push_back(QelSatProduct(Named(t.attrs()), axis, 4));
  return Interleave(in, out, outer, span, "concat");
}

bool QelConcat::concat_5d(const std::vector<QelOpTensor> &in, const QelOpTensor &out,
                          uint32_t axis) {
  for (size_t k = 0; k + 1 < in.size(); ++k) {
    const QelDnnBufAttrs &a = in[k].attrs(), &b = in[k + 1].attrs();
    if (a.dims_size() != b.dims_size())
      return Fail(QelRet::INVALID_ARGUMENT, "All tensors must have the same number of dimensions",
                  "concat_5d", __LINE__);
    const std::vector<unsigned> da = a.dims(), db = b.dims();
    for (size_t i = 0; i < 5; ++i)
      if (i != axis && da[i] != db[i])
        return Fail(QelRet::INVALID_ARGUMENT,
                    "All tensors must have the same dimensions (except for the concat dimension)",
                    "concat_5d", __LINE__);
  }
  if (axis > 4)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " does not support axis " + std::to_string(axis) + " of 5 dimensions",
                "concat_5d", __LINE__);
  const std::vector<unsigned> first = in[0].attrs().dims();
  const uint64_t outer = QelSatProduct(first, 0, axis);
  std::vector<uint64_t> span;
  span.reserve(in.size());
  for (const QelOpTensor &t : in) {
    const std::vector<unsigned> d = t.attrs().dims();
    span.push_back(QelSatProduct(d, axis, 5));
  }
  return Interleave(in, out, outer, span, "concat_5d");
}

bool QelConcat::Interleave(const std::vector<QelOpTensor> &in, const QelOpTensor &out,
                           uint64_t outer, const std::vector<uint64_t> &span, const char *kernel) {
  // The walk follows the inputs' descriptions, so it is held to the locks:
  // input i gives outer x span[i] values, the output takes all of them.
  uint64_t total = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint64_t n = QelSatMul(outer, span[i]);
    if (n > in[i].count()) return FailOutside(kernel, false, __LINE__);
    total += n;  // each term is below 2^30
  }
  // Nothing to move; also keeps a huge block count of empty spans from
  // being walked.
  if (total == 0) return true;
  if (total > out.count()) return FailOutside(kernel, true, __LINE__);
  signed char *to = out.data;
  for (uint64_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t bytes = static_cast<size_t>(span[i] * 4);
      memmove(to, in[i].data + o * bytes, bytes);
      to += bytes;
    }
  return true;
}

}  // namespace vorn
