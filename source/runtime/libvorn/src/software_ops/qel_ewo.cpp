#include "qel_ewo.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VORN_EWO_SIMD 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define VORN_EWO_SIMD 1
#else
#define VORN_EWO_SIMD 0
#endif

namespace vorn {

namespace {

#if VORN_EWO_SIMD
/* Four IEEE single-precision lanes: each lane's sum or product is the
   scalar one, bit for bit. */
#if defined(__SSE2__)
typedef __m128 Floats4;
inline Floats4 Load4(const float *p) { return _mm_loadu_ps(p); }
inline void Store4(float *p, Floats4 v) { _mm_storeu_ps(p, v); }
inline Floats4 Splat4(float x) { return _mm_set1_ps(x); }
inline Floats4 Add4(Floats4 a, Floats4 b) { return _mm_add_ps(a, b); }
inline Floats4 Mul4(Floats4 a, Floats4 b) { return _mm_mul_ps(a, b); }
#else
typedef float32x4_t Floats4;
inline Floats4 Load4(const float *p) { return vld1q_f32(p); }
inline void Store4(float *p, Floats4 v) { vst1q_f32(p, v); }
inline Floats4 Splat4(float x) { return vdupq_n_f32(x); }
inline Floats4 Add4(Floats4 a, Floats4 b) { return vaddq_f32(a, b); }
inline Floats4 Mul4(Floats4 a, Floats4 b) { return vmulq_f32(a, b); }
#endif
#endif

}  // namespace

QelEWO::Shape QelEWO::Shape::Of(const QelDnnBufAttrs &attrs) {
  Shape s;
  s.N = attrs.batch();
  s.C = attrs.channels();
  s.H = attrs.height();
  s.W = attrs.width();
  return s;
}

QelEWO::QelEWO() : QelBuiltinOperation("EWO", QEL_LOG_SOURCE_FILE) {
  // Every output value is formed from the input values at its own place.
  AllowInPlace();
}

/* Words: method, has_scalar, (scalar), flag 0, (mask 0), flag 1, (mask 1);
   a bracketed word follows only a non-zero word before it. Words after the
   last mask are not read. */
bool QelEWO::DecodeParams() {
  if (params.empty())
    return Fail(QelRet::SW_LAYER_ERROR,
                "EWO operation needs at least 1 parameter in the MBS: method", "Execute",
                __LINE__);
  const size_t size = params.size();
  size_t at = 0;
  method = params[at++];
  // A flag that announces a word the list does not hold is refused rather
  // than read past the list or silently left at the default.
  if (at < size && params[at++] != 0) {
    if (at == size)
      return Fail(QelRet::INVALID_ARGUMENT,
                  name + " parameter list ends before the scalar its flag announces.", "Execute",
                  __LINE__);
    memcpy(&scalar, &params[at++], sizeof scalar);
  }
  bool *flags[2] = {&bcast0, &bcast1};
  bool *bits[2][4] = {{&bcast0_w, &bcast0_h, &bcast0_c, &bcast0_n},
                      {&bcast1_w, &bcast1_h, &bcast1_c, &bcast1_n}};
  for (int k = 0; k < 2; ++k) {
    if (at < size && params[at++] != 0) {
      if (at == size)
        return Fail(QelRet::INVALID_ARGUMENT,
                    name + " parameter list ends before the broadcast mask " + std::to_string(k) +
                        " its flag announces.",
                    "Execute", __LINE__);
      *flags[k] = true;
      const uint32_t mask = params[at++];
      for (int b = 0; b < 4; ++b) *bits[k][b] = (mask >> b) & 1u;
    }
  }
  return true;
}

bool QelEWO::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                     const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, SIZE_MAX, 1, 1)) return false;
  if (!DecodeParams()) return false;
  // MUL and DIV read a second input: without one, refuse before locking.
  if ((method == MUL || method == DIV) && inputs.size() < 2)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + (method == MUL ? " MUL" : " DIV") + " needs a second input.", "Execute",
                __LINE__);

  QelOpRun run(*this, qel, buffers, offsets);
  run.in.reserve(inputs.size());
  // Input look-ups in this operation's own words.
  if (!run.FindListedInputs(tensors, __LINE__)) return false;
  if (!run.FindOutputs(tensors)) return false;
  // Departs from the frame's Lock: a failed input lock does not stop the
  // others, and the output is locked only when all inputs were.
  if (!run.LockEachInput(false) || !run.LockOutputs(false)) return false;

  // The method is tested only now, with everything locked.
  const char *label;
  switch (method) {
    case MUL:
      label = "EWO MUL algorithm";
      break;
    case ADD:
      label = "EWO ADD algorithm";
      break;
    case DIV:
      label = "EWO DIV algorithm";
      break;
    case POW:
      label = "EWO POW algorithm";
      break;
    default:
      Fail(QelRet::SW_LAYER_ERROR, "EWO operation not supported as a callback", "Execute",
           __LINE__);
      return run.Abort();
  }
  bool ok;
  {
    QelScopedMeasure m(logger, label, -1);
    ok = method == MUL || method == DIV ? MulOrDiv(run, method == DIV) : ScalarMethod(run);
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

/* ADD and POW over input 0's shape; any other input is locked but not read. */
bool QelEWO::ScalarMethod(QelOpRun &run) {
  const QelOpTensor &a = run.in[0];
  const QelOpTensor &o = run.out[0];
  const uint64_t count = Elements(a.attrs());
  if (!RequireFloats(a, count, false, name.c_str(), __LINE__) ||
      !RequireFloats(o, count, true, name.c_str(), __LINE__))
    return false;
  const float *in = a.floats();
  float *out = o.floats();
  if (method == ADD) {
    AddLanes(in, scalar, out, count);
  } else if (scalar == -1.0f) {
    // -scalar / x: the reciprocal, in single precision.
    for (uint64_t i = 0; i < count; ++i) out[i] = -scalar / in[i];
  } else {
    for (uint64_t i = 0; i < count; ++i) out[i] = powf(in[i], scalar);
  }
  return true;
}

bool QelEWO::ReadsInPlace(int k) const {
  if (k == 0) return !bcast0 || !(bcast0_n || bcast0_c || bcast0_h || bcast0_w);
  return !bcast1 || !(bcast1_n || bcast1_c || bcast1_h || bcast1_w);
}

uint64_t QelEWO::BroadcastExtent(const Shape &shape, int k) const {
  const uint64_t all = shape.Elements();
  if (all == 0 || (k == 0 ? !bcast0 : !bcast1)) return all;
  const bool n = k == 0 ? bcast0_n : bcast1_n, c = k == 0 ? bcast0_c : bcast1_c;
  const bool h = k == 0 ? bcast0_h : bcast1_h, w = k == 0 ? bcast0_w : bcast1_w;
  return uint64_t{n ? 1u : shape.N} * (c ? 1u : shape.C) * (h ? 1u : shape.H) * (w ? 1u : shape.W);
}

bool QelEWO::MulOrDiv(QelOpRun &run, bool divide) {
  const QelOpTensor &o = run.out[0];
  // A per-channel operand (N and C kept, H and W repeated) scales the other,
  // when that one repeats nothing: looping over a repeated operand's shape
  // would leave most of the output unwritten, so that case takes the
  // broadcasting loop over the output's shape.
  const bool per_channel0 = !bcast0_n && !bcast0_c && bcast0_h && bcast0_w && ReadsInPlace(1);
  const bool per_channel1 = !bcast1_n && !bcast1_c && bcast1_h && bcast1_w && ReadsInPlace(0);
  if (!divide && (per_channel0 || per_channel1)) {
    const QelOpTensor &full = per_channel0 ? run.in[1] : run.in[0];
    const QelOpTensor &scale = per_channel0 ? run.in[0] : run.in[1];
    const Shape s = Shape::Of(full.attrs());
    const uint64_t count = s.Elements();
    const char *kernel = "Mul_NCHW_x_NC11";
    if (!RequireFloats(full, count, false, kernel, __LINE__) ||
        !RequireFloats(scale, count ? uint64_t{s.N} * s.C : 0, false, kernel, __LINE__) ||
        !RequireFloats(o, count, true, kernel, __LINE__))
      return false;
    return Mul_NCHW_x_NC11(full.floats(), scale.floats(), o.floats(), s);
  }
  // The loops run over the full shape: input 0's, or input 1's when only
  // input 0 is broadcast, or the output's when both are. Input 0's own
  // shape would leave most of the output unwritten and read input 1 at the
  // wrong places.
  const QelOpTensor &shaped = bcast0 ? (bcast1 ? o : run.in[1]) : run.in[0];
  const Shape s = Shape::Of(shaped.attrs());
  const char *kernel = divide ? "Div" : "Mul";
  if (!RequireFloats(run.in[0], BroadcastExtent(s, 0), false, kernel, __LINE__) ||
      !RequireFloats(run.in[1], BroadcastExtent(s, 1), false, kernel, __LINE__) ||
      !RequireFloats(o, s.Elements(), true, kernel, __LINE__))
    return false;
  const float *a = run.in[0].floats(), *b = run.in[1].floats();
  if (!divide && ReadsInPlace(0) && ReadsInPlace(1)) {
    // Nothing repeats: the same products, four at a time.
    MulLanes(a, b, o.floats(), s.Elements());
    return true;
  }
  return divide ? Div(a, b, o.floats(), s) : Mul(a, b, o.floats(), s);
}

uint64_t QelEWO::calculate_broadcast_indexes(const Shape &shape, uint32_t n, uint32_t c,
                                             uint32_t h, uint32_t w) const {
  // 32-bit index arithmetic: the callers have checked that every index lies
  // within a lock, which holds fewer than 2^30 floats.
  uint32_t index[2];
  for (int k = 0; k < 2; ++k) {
    const bool flag = k == 0 ? bcast0 : bcast1;
    const bool bn = flag && (k == 0 ? bcast0_n : bcast1_n);
    const bool bc = flag && (k == 0 ? bcast0_c : bcast1_c);
    const bool bh = flag && (k == 0 ? bcast0_h : bcast1_h);
    const bool bw = flag && (k == 0 ? bcast0_w : bcast1_w);
    const uint32_t C = bc ? 1 : shape.C, H = bh ? 1 : shape.H, W = bw ? 1 : shape.W;
    index[k] = (((bn ? 0 : n) * C + (bc ? 0 : c)) * H + (bh ? 0 : h)) * W + (bw ? 0 : w);
  }
  return uint64_t{index[1]} << 32 | index[0];
}

template <class Op>
bool QelEWO::Broadcast(const float *in0, const float *in1, float *out, const Shape &shape,
                       Op op) const {
  // No values: the other extents, which a model may make 2^30, are not
  // walked.
  if (shape.Elements() == 0) return true;
  for (uint32_t n = 0; n < shape.N; ++n)
    for (uint32_t c = 0; c < shape.C; ++c)
      for (uint32_t h = 0; h < shape.H; ++h)
        for (uint32_t w = 0; w < shape.W; ++w) {
          const uint64_t both = calculate_broadcast_indexes(shape, n, c, h, w);
          const uint32_t i0 = static_cast<uint32_t>(both), i1 = static_cast<uint32_t>(both >> 32);
          out[((n * shape.C + c) * shape.H + h) * shape.W + w] = op(in0[i0], in1[i1]);
        }
  return true;
}

bool QelEWO::Mul(const float *in0, const float *in1, float *out, const Shape &shape) const {
  return Broadcast(in0, in1, out, shape, [](float x, float y) { return x * y; });
}

bool QelEWO::Div(const float *in0, const float *in1, float *out, const Shape &shape) const {
  // The IEEE quotient: a zero divisor gives an infinity or NaN.
  return Broadcast(in0, in1, out, shape, [](float x, float y) { return x / y; });
}

void QelEWO::MulLanes(const float *in0, const float *in1, float *out, uint64_t count) {
  uint64_t i = 0;
#if VORN_EWO_SIMD
  // Eight values are read before any is written, so out may be either input.
  for (; i + 8 <= count; i += 8) {
    const Floats4 a0 = Load4(in0 + i), a1 = Load4(in0 + i + 4);
    const Floats4 b0 = Load4(in1 + i), b1 = Load4(in1 + i + 4);
    Store4(out + i, Mul4(a0, b0));
    Store4(out + i + 4, Mul4(a1, b1));
  }
#endif
  for (; i < count; ++i) out[i] = in0[i] * in1[i];
}

void QelEWO::Add(const float *in, float scalar, float *out, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) out[i] = in[i] + scalar;
}

void QelEWO::AddLanes(const float *in, float scalar, float *out, uint64_t count) {
  uint64_t i = 0;
#if VORN_EWO_SIMD
  const Floats4 k = Splat4(scalar);
  for (; i + 8 <= count; i += 8) {
    const Floats4 a0 = Load4(in + i), a1 = Load4(in + i + 4);
    Store4(out + i, Add4(a0, k));
    Store4(out + i + 4, Add4(a1, k));
  }
#endif
  for (; i < count; ++i) out[i] = in[i] + scalar;
}

bool QelEWO::Mul_NCHW_x_NC11(const float *full, const float *per_channel, float *out,
                             const Shape &shape) const {
  // Channel by channel: per_channel[i / (H x W)] x full[i], without the
  // division per element.
  const uint64_t plane = uint64_t{shape.H} * shape.W, planes = uint64_t{shape.N} * shape.C;
  if (plane == 0) return true;
  for (uint64_t p = 0; p < planes; ++p) {
    const float s = per_channel[p];
    for (uint64_t i = p * plane; i < (p + 1) * plane; ++i) out[i] = s * full[i];
  }
  return true;
}

}  // namespace vorn
