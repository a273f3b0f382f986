#include "qel_broadcast.h"

#include <string.h>

#include <string>

#include "qel_packed_layout.h"

namespace vorn {

namespace {

/* Values of one batch item, saturated at UINT64_MAX so a product from the
   model cannot wrap below a lock's size. */
uint64_t Volume(const QelDnnBufAttrs &attrs) {
  return QelSatProduct({attrs.channels(), attrs.height(), attrs.width()});
}

}  // namespace

QelBroadcast::QelBroadcast() : QelBuiltinOperation("Broadcast", QEL_LOG_SOURCE_FILE) {}

bool QelBroadcast::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                           const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  // Words 1 to 3 are the flags; a shorter list is refused rather than read
  // past or taken as no broadcast at all.
  if (!NeedParams(4, __LINE__)) return false;
  const uint32_t along_c = params[1] != 0, along_h = params[2] != 0, along_w = params[3] != 0;
  // The walk reads the named dimensions of 4-D tensors; other ranks have no
  // C, H and W to broadcast along.
  bool raw;
  if (!FourDimsRawOrFloats(run, [] { return true; }, &raw, __LINE__)) return false;
  if (!run.Lock(raw)) return false;

  bool ok = false;
  {
    QelScopedMeasure m(logger, "Broadcast algorithm", -1);
    const QelOpTensor &in = run.in[0], &out = run.out[0];
    if (!raw) {
      ok = Broadcast_v1(in.attrs(), out.attrs(), in.floats(), in.count(), out.floats(), out.count(),
                        along_c, along_h, along_w);
    } else if (!QelWithElementType(in.attrs().format().bitdepth, [&](auto type) {
                 ok = Broadcast_v1<decltype(type)>(in.attrs(), out.attrs(), in.data, in.size,
                                                   out.data, out.size, along_c, along_h, along_w);
               })) {
      ok =
          Fail(QelRet::SW_LAYER_ERROR, "Broadcast_v1() - unhandled bitdepth!", "Execute", __LINE__);
    }
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelBroadcast::InputCovers(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                               bool along_c, bool along_h, bool along_w) {
  // An input of another shape than the output's with 1 in the broadcast
  // dimensions is read only where its own extents reach.
  if (in_attrs.batch() >= 1 && in_attrs.channels() >= (along_c ? 1 : out_attrs.channels()) &&
      in_attrs.height() >= (along_h ? 1 : out_attrs.height()) &&
      in_attrs.width() >= (along_w ? 1 : out_attrs.width()))
    return true;
  return FailOutside("Broadcast_v1", false, __LINE__);
}

bool QelBroadcast::Broadcast_v1(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                const float *in, uint32_t in_count, float *out, uint32_t out_count,
                                uint32_t along_c, uint32_t along_h, uint32_t along_w) {
  if (!in || !out) return FailNull("Broadcast_v1", __LINE__);
  if (!along_c && !along_h && !along_w) return true;
  if (out_attrs.batch() == 0 || Volume(out_attrs) == 0) return true;
  if (!InputCovers(in_attrs, out_attrs, along_c, along_h, along_w)) return false;
  // Batch item 0 of each, dense. The input's planes are its own height of
  // rows (as on the raw path), which is H or 1 for the expected shape.
  if (Volume(in_attrs) > in_count)
    return FailOutside("Broadcast_v1", false, __LINE__);
  if (Volume(out_attrs) > out_count)
    return FailOutside("Broadcast_v1", true, __LINE__);
  // Float values travel as their 32-bit patterns.
  const uint64_t Hi = in_attrs.height(), Wi = in_attrs.width();
  const uint64_t H = out_attrs.height(), W = out_attrs.width();
  Spread<int32_t>(reinterpret_cast<const signed char *>(in), Geometry{Wi * 4, Hi * Wi * 4},
                  reinterpret_cast<signed char *>(out), Geometry{W * 4, H * W * 4}, out_attrs,
                  along_c, along_h, along_w);
  return true;
}

template <class T>
bool QelBroadcast::Broadcast_v1(const QelDnnBufAttrs &in_attrs, const QelDnnBufAttrs &out_attrs,
                                const signed char *in, uint32_t in_bytes, signed char *out,
                                uint32_t out_bytes, uint32_t along_c, uint32_t along_h,
                                uint32_t along_w) {
  if (!in || !out) return FailNull("Broadcast_v1", __LINE__);
  if (!along_c && !along_h && !along_w) return true;
  if (out_attrs.batch() == 0 || Volume(out_attrs) == 0) return true;
  if (!InputCovers(in_attrs, out_attrs, along_c, along_h, along_w)) return false;
  // Strides come from the model: both layouts must be consistent (rows hold
  // W words, planes H rows) and lie within their locks.
  QelPackedLayout from, to;
  if (!RawLayout(in_attrs, in_bytes, in_attrs.id(), false, "Broadcast_v1", __LINE__, &from) ||
      !RawLayout(out_attrs, out_bytes, out_attrs.id(), true, "Broadcast_v1", __LINE__, &to))
    return false;
  // Planes advance by the plane stride: with padded planes, height x row
  // stride would put channels inside the padding.
  Spread<T>(in, Geometry{from.row_stride(), from.plane_stride()}, out,
            Geometry{to.row_stride(), to.plane_stride()}, out_attrs, along_c, along_h, along_w);
  return true;
}

template bool QelBroadcast::Broadcast_v1<int8_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                 const signed char *, uint32_t, signed char *,
                                                 uint32_t, uint32_t, uint32_t, uint32_t);
template bool QelBroadcast::Broadcast_v1<int16_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                  const signed char *, uint32_t, signed char *,
                                                  uint32_t, uint32_t, uint32_t, uint32_t);
template bool QelBroadcast::Broadcast_v1<int32_t>(const QelDnnBufAttrs &, const QelDnnBufAttrs &,
                                                  const signed char *, uint32_t, signed char *,
                                                  uint32_t, uint32_t, uint32_t, uint32_t);

template <class T>
void QelBroadcast::Spread(const signed char *in, Geometry from, signed char *out, Geometry to,
                          const QelDnnBufAttrs &out_attrs, bool along_c, bool along_h,
                          bool along_w) {
  const uint64_t C = out_attrs.channels(), H = out_attrs.height(), W = out_attrs.width();
  const size_t row_bytes = static_cast<size_t>(W * sizeof(T));
  // Along C only plane 0 is formed, along H only row 0 of each plane.
  const uint64_t planes = along_c ? 1 : C, rows = along_h ? 1 : H;
  for (uint64_t c = 0; c < planes; ++c) {
    signed char *plane = out + c * to.plane;
    for (uint64_t h = 0; h < rows; ++h) {
      const signed char *src = in + c * from.plane + h * from.row;
      signed char *dst = plane + h * to.row;
      if (along_w) {
        const T v = QelLoad<T>(src);
        for (uint64_t w = 0; w < W; ++w) QelStore<T>(dst + w * sizeof(T), v);
      } else {
        memmove(dst, src, row_bytes);  // a direct call may pass one buffer
      }
    }
    for (uint64_t h = rows; h < H; ++h) memcpy(plane + h * to.row, plane, row_bytes);
  }
  for (uint64_t c = planes; c < C; ++c)
    for (uint64_t h = 0; h < H; ++h)
      memcpy(out + c * to.plane + h * to.row, out + h * to.row, row_bytes);
}

}  // namespace vorn
