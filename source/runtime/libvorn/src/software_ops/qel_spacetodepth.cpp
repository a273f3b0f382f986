#include "qel_spacetodepth.h"

#include <string>

#include "ext_spacetodepth.h"

namespace vorn {

QelSpaceToDepth::QelSpaceToDepth() : QelBuiltinOperation("SpaceToDepth", QEL_LOG_SOURCE_FILE) {}

bool QelSpaceToDepth::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                              const std::vector<uint32_t> &offsets,
                              const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  // Every failure is recorded, so that the executor has a reason to copy.
  if (params.empty())
    return Fail(QelRet::INVALID_ARGUMENT, name + " missing block size parameter.", "Execute",
                __LINE__);
  const uint32_t block = params[0];
  // A block of 0 would divide by zero in the shape rules and the kernel.
  if (block == 0)
    return Fail(QelRet::INVALID_ARGUMENT, name + " block size must not be 0.", "Execute",
                __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &in = run.in[0].attrs(), &out = run.out[0].attrs();
  // The geometry comes from the named dimensions, which take four.
  for (const QelOpTensor *t : {&run.in[0], &run.out[0]})
    if (t->attrs().dims_size() < 4)
      return FailRank(t == &run.out[0], t->attrs().dims_size(), "4", __LINE__);
  // The raw kernel steps rows by the row stride but planes by H rows: padded
  // planes go through host floats, which the tensors convert by their
  // strides. Inconsistent strides stay raw, where the kernel refuses them.
  auto padded_planes = [](const QelDnnBufAttrs &t) {
    const uint32_t bits = t.format().bitdepth;
    if (bits != 8 && bits != 16 && bits != 32) return false;
    const uint64_t f = t.f_stride();
    // A plane stride of 0 means planes of H rows.
    return f >= uint64_t{t.width()} * (bits / 8) && t.s_stride() != 0 &&
           t.s_stride() > t.height() * f;
  };
  const bool raw = in.format().plane_pack == 1 && out.format().plane_pack == 1 &&
                   !padded_planes(in) && !padded_planes(out);

  // Shape rules in 64 bits, so that a large block cannot wrap a x a x C to
  // a small channel count.
  const uint64_t a = block;
  if (out.batch() != in.batch())
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output batch", "Execute", __LINE__);
  if (out.channels() != a * a * in.channels())
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output channels", "Execute",
                __LINE__);
  if (out.width() != in.width() / a)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output width", "Execute", __LINE__);
  if (out.height() != in.height() / a)
    return Fail(QelRet::SW_LAYER_ERROR, name + " Incorrect output height", "Execute", __LINE__);
  // A partial block would land past its output row or plane.
  if (in.width() % a != 0)
    return Fail(QelRet::SW_LAYER_ERROR, name + " input width is not a multiple of the block size",
                "Execute", __LINE__);
  if (in.height() % a != 0)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " input height is not a multiple of the block size", "Execute", __LINE__);
  // Raw output rows are addressed in elements of the input's type.
  const uint32_t bitdepth = in.format().bitdepth;
  if (raw && out.format().bitdepth != bitdepth) return FailBitdepths(__LINE__);

  if (!run.Lock(raw)) return false;
  bool ok = false;
  {
    QelScopedMeasure m(logger, "SpaceToDepth algorithm", -1);
    if (!raw) {
      const vorn_ext::SpaceToDepthGeometry g =
          vorn_ext::spacetodepth_float_geometry(in, out, block);
      if (g.InputExtent() > run.in[0].count()) {
        ok = FailOutside(name, false, __LINE__, "Execute");
      } else if (g.OutputExtent() > run.out[0].count()) {
        ok = FailOutside(name, true, __LINE__, "Execute");
      } else {
        vorn_ext::spacetodepth(in, out, run.in[0].floats(), run.out[0].floats(), block);
        ok = true;
      }
    } else if (!QelWithElementType(bitdepth,
                                   [&](auto t) { ok = MoveRaw<decltype(t)>(run, block); })) {
      // A stored bit depth without an element type fails rather than
      // succeeding with the output unwritten.
      ok = Fail(QelRet::SW_LAYER_ERROR, "spacetodepth() - unhandled bitdepth!", "Execute",
                __LINE__);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

template <class T>
bool QelSpaceToDepth::MoveRaw(const QelOpRun &run, uint32_t block) {
  const QelOpTensor &in = run.in[0], &out = run.out[0];
  const vorn_ext::SpaceToDepthGeometry g =
      vorn_ext::spacetodepth_raw_geometry(in.attrs(), out.attrs(), block, sizeof(T));
  // Row lengths come from the strides, which a model may leave unknown (0 or
  // all ones): rows shorter than their values would overlap.
  if (g.R < g.W || g.InputExtent() > in.size / sizeof(T))
    return FailOutside(name, false, __LINE__, "Execute");
  if (g.R2 < g.W2 || g.OutputExtent() > out.size / sizeof(T))
    return FailOutside(name, true, __LINE__, "Execute");
  vorn_ext::spacetodepth(in.attrs(), out.attrs(), reinterpret_cast<const T *>(in.data),
                         reinterpret_cast<T *>(out.data), block);
  return true;
}

}  // namespace vorn
