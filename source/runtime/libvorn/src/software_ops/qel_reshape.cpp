#include "qel_reshape.h"

#include <string.h>

#include <string>

namespace vorn {

namespace {

/* A tensor whose stored bytes can be moved as they are: one channel per
   group and dense rows. Planes must be dense too (0 reads as dense): with
   padded planes a plain byte copy would move padding as values. */
bool ByteCopyable(const QelDnnBufAttrs &attrs) {
  const QelDnnBufAttrsMemFormat &f = attrs.format();
  const std::vector<unsigned> dims = attrs.dims();
  const size_t n = dims.size();
  if (f.plane_pack != 1 || n == 0) return false;
  const uint64_t row = attrs.f_stride();
  if (row != uint64_t{f.bitdepth} * dims[n - 1] / 8) return false;
  uint64_t rows = 1;
  for (size_t i = 2; i + 1 < n; ++i) rows *= dims[i];  // at most three 32-bit factors
  const uint64_t plane = attrs.s_stride();
  return n < 4 || plane == 0 || plane == rows * row;
}

/* A raw 32-bit float lock shows the same values as a host float lock. */
bool StoredAsFloats(const QelDnnBufAttrs &attrs) {
  return attrs.format().is_float && attrs.format().bitdepth == 32;
}

}  // namespace

QelReshape::QelReshape() : QelBuiltinOperation("Reshape", QEL_LOG_SOURCE_FILE) {}

bool QelReshape::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                         const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  // Any other word count is refused with a reason, not an empty record.
  if (params.size() != 1)
    return Fail(QelRet::INVALID_ARGUMENT, name + " needs 1 parameter in the MBS: factor", "Execute",
                __LINE__);
  const uint32_t factor = params[0];
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &in = run.in[0].attrs(), &out = run.out[0].attrs();
  if (in.format().bitdepth != out.format().bitdepth)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " reshape expected bitdepth of input and output to match", "Execute",
                __LINE__);
  if (factor != 1) {
    // The shuffle reads the named dimensions of a 4-D input and maps it onto
    // C / r² channels: a factor of 0, or r² not dividing C, has no such map.
    if (in.dims_size() != 4) return FailRank(false, in.dims_size(), "4", __LINE__);
    const uint64_t rr = uint64_t{factor} * factor;
    if (rr == 0 || in.channels() % rr != 0)
      return Fail(QelRet::SW_LAYER_ERROR,
                  name + " pixel shuffle factor x factor must divide the channels (factor: " +
                      std::to_string(factor) + ", channels: " + std::to_string(in.channels()) + ")",
                  "Execute", __LINE__);
  }

  bool raw_in = ByteCopyable(in), raw_out = ByteCopyable(out);
  // One raw side against host floats would move stored integers into floats
  // (or back): both go through floats unless the raw side holds floats.
  if (raw_in != raw_out && !StoredAsFloats(raw_in ? in : out)) raw_in = raw_out = false;
  for (;;) {
    if (!run.Lock(raw_in, raw_out)) return false;
    if (run.in[0].size == run.out[0].size) break;
    run.Abort();
    if (!raw_in && !raw_out)
      return Fail(QelRet::SW_LAYER_ERROR,
                  "'" + name + "' reshape input and output size must match (in_size: " +
                      std::to_string(run.in[0].size) +
                      ", out_size: " + std::to_string(run.out[0].size) + ")",
                  "Execute", __LINE__);
    // Stored sizes differ: try again with both as host floats.
    raw_in = raw_out = false;
  }

  bool ok;
  {
    QelScopedMeasure m(logger, "Reshape algorithm", -1);
    ok = Reshape(run.in[0], run.out[0], factor);
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelReshape::Reshape(const QelOpTensor &in, const QelOpTensor &out, uint32_t factor) {
  if (factor == 1) {
    // The locks gave equal sizes; one tensor may be both input and output.
    memmove(out.data, in.data, in.size);
    return true;
  }
  const QelDnnBufAttrs &attrs = in.attrs();
  // Raw data of another bit depth is left as it is (nothing to shuffle by).
  const uint32_t bitdepth = in.raw ? attrs.format().bitdepth : 32;
  if (bitdepth != 8 && bitdepth != 16 && bitdepth != 32) return true;
  const uint64_t bytes = QelSatMul(Elements(attrs), bitdepth / 8);
  if (bytes > in.size) return FailOutside("pixelshuffle", false, __LINE__);
  if (bytes > out.size) return FailOutside("pixelshuffle", true, __LINE__);
  // Host floats move as their 32-bit patterns.
  QelWithElementType(
      bitdepth, [&](auto type) { pixelshuffle<decltype(type)>(out.data, in.data, factor, attrs); });
  return true;
}

}  // namespace vorn
