#include "qel_depthtospace.h"

#include <string>

#include "ext_depthtospace.h"

namespace vorn {

QelDepthToSpace::QelDepthToSpace() : QelBuiltinOperation("DepthToSpace", QEL_LOG_SOURCE_FILE) {}

bool QelDepthToSpace::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                              const std::vector<uint32_t> &offsets,
                              const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  // Every failure is recorded, so that the executor has a reason to copy.
  if (params.empty())
    return Fail(QelRet::INVALID_ARGUMENT, name + " missing block size parameter.", "Execute",
                __LINE__);
  const uint32_t block = params[0];
  // A block of 0 describes no output at all.
  if (block == 0)
    return Fail(QelRet::INVALID_ARGUMENT, name + " block size must not be 0.", "Execute",
                __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &in = run.in[0].attrs(), &out = run.out[0].attrs();
  // The geometry comes from the named dimensions, which take four.
  if (in.dims_size() < 4) return FailRank(false, in.dims_size(), "4", __LINE__);
  // The raw kernel addresses densely: a valid layout with padded rows or
  // planes goes through host floats, which the tensors convert by their
  // strides. Inconsistent strides stay raw, where the kernel refuses them.
  auto padded = [](const QelDnnBufAttrs &t) {
    const uint32_t bits = t.format().bitdepth;
    if (bits != 8 && bits != 16 && bits != 32) return false;
    const uint64_t row = uint64_t{t.width()} * (bits / 8), f = t.f_stride();
    const uint64_t plane = uint64_t{t.height()} * f;
    // A plane stride of 0 means planes of H rows.
    const uint64_t s = t.s_stride() ? t.s_stride() : plane;
    return f >= row && s >= plane && (f > row || s > plane);
  };
  const bool raw = in.format().plane_pack == 1 && out.format().plane_pack == 1 &&
                   !padded(in) && !padded(out);
  const uint32_t bitdepth = in.format().bitdepth;
  // Raw values move as the input's element type: the output must store the
  // same.
  if (raw && out.format().bitdepth != bitdepth) return FailBitdepths(__LINE__);
  if (!run.Lock(raw)) return false;
  bool ok = false;
  {
    QelScopedMeasure m(logger, "DepthToSpace algorithm", -1);
    // Host floats move as their 32-bit patterns. A stored bit depth without
    // an element type fails rather than succeeding with the output unwritten.
    if (!raw) {
      ok = Move<int32_t>(run, block);
    } else if (!QelWithElementType(bitdepth,
                                   [&](auto t) { ok = Move<decltype(t)>(run, block); })) {
      ok = Fail(QelRet::SW_LAYER_ERROR, "depthtospace() - unhandled bitdepth!", "Execute",
                __LINE__);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

template <class T>
bool QelDepthToSpace::Move(const QelOpRun &run, uint32_t block) {
  const QelOpTensor &in = run.in[0], &out = run.out[0];
  // The kernel bounds the output by its count and skips what lies beyond;
  // an input smaller than its description is refused.
  const uint64_t in_count = in.size / sizeof(T);
  if (Elements(in.attrs()) > in_count) return FailOutside(name, false, __LINE__, "Execute");
  // Only dense raw layouts come here (padded ones go through floats); rows
  // shorter than their values, such as an unknown stride of 0, are refused.
  for (const QelOpTensor *t : {&in, &out}) {
    const uint64_t row = uint64_t{t->attrs().width()} * sizeof(T);
    if (t->raw && t->attrs().f_stride() < row)
      return FailOutside(name, t == &out, __LINE__, "Execute");
  }
  vorn_ext::depthtospace(reinterpret_cast<T *>(out.data), reinterpret_cast<const T *>(in.data),
                         block, in.attrs(), out.size / sizeof(T), in_count);
  return true;
}

}  // namespace vorn
