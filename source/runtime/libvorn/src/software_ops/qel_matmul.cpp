#include "qel_matmul.h"

#include <stddef.h>

#include <string>

#include "qel_safe_multiply.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VORN_MATMUL_SIMD 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define VORN_MATMUL_SIMD 1
#else
#define VORN_MATMUL_SIMD 0
#endif

namespace vorn {

namespace {

/* Elements a kernel reaches, from model sizes; a product past 32 bits is
   more than any lock holds. */
uint64_t Need(std::initializer_list<uint32_t> factors) {
  bool overflow = false;
  const uint32_t n = safe_multiply(&overflow, factors);
  return overflow ? UINT64_MAX : n;
}

/* ROWS x COLS outputs at once. Each keeps its own double sum over l in
   increasing order, so the block equals the one-output loop bit for bit.
   The portable form, and the ragged edges of every form. */
template <size_t ROWS, size_t COLS, class T>
inline void Tile(T *out, size_t out_stride, const T *left, size_t K, const T *right,
                 size_t right_stride) {
  double acc[ROWS][COLS] = {};
  for (size_t l = 0; l < K; ++l) {
    T b[COLS];
    for (size_t c = 0; c < COLS; ++c) b[c] = right[l * right_stride + c];
    for (size_t r = 0; r < ROWS; ++r) {
      const T a = left[r * K + l];
      for (size_t c = 0; c < COLS; ++c) acc[r][c] += static_cast<double>(a * b[c]);
    }
  }
  for (size_t r = 0; r < ROWS; ++r)
    for (size_t c = 0; c < COLS; ++c) out[r * out_stride + c] = static_cast<T>(acc[r][c]);
}

constexpr size_t kTileRows = 4, kTileCols = 4;

#if VORN_MATMUL_SIMD
/* The full tile with its sixteen sums in registers (named, so that no
   compiler keeps them in memory): per output the same float product,
   widened exactly and added in the same order. */
#if defined(__SSE2__)
typedef __m128 Floats4;
typedef __m128d Doubles2;
inline Floats4 Load4(const float *p) { return _mm_loadu_ps(p); }
inline Doubles2 Zero2() { return _mm_setzero_pd(); }
inline void Step(Doubles2 &lo, Doubles2 &hi, float a, Floats4 b) {
  const __m128 p = _mm_mul_ps(_mm_set1_ps(a), b);
  lo = _mm_add_pd(lo, _mm_cvtps_pd(p));
  hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
}
inline void Store4(float *out, Doubles2 lo, Doubles2 hi) {
  _mm_storeu_ps(out, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
}
#else
typedef float32x4_t Floats4;
typedef float64x2_t Doubles2;
inline Floats4 Load4(const float *p) { return vld1q_f32(p); }
inline Doubles2 Zero2() { return vdupq_n_f64(0.0); }
inline void Step(Doubles2 &lo, Doubles2 &hi, float a, Floats4 b) {
  const float32x4_t p = vmulq_f32(vdupq_n_f32(a), b);
  lo = vaddq_f64(lo, vcvt_f64_f32(vget_low_f32(p)));
  hi = vaddq_f64(hi, vcvt_high_f64_f32(p));
}
inline void Store4(float *out, Doubles2 lo, Doubles2 hi) {
  vst1q_f32(out, vcombine_f32(vcvt_f32_f64(lo), vcvt_f32_f64(hi)));
}
#endif

static_assert(kTileRows == 4 && kTileCols == 4, "the vector tile is 4 x 4");

template <>
inline void Tile<4, 4, float>(float *out, size_t out_stride, const float *left, size_t K,
                              const float *right, size_t right_stride) {
  Doubles2 a0 = Zero2(), b0 = Zero2(), a1 = Zero2(), b1 = Zero2();
  Doubles2 a2 = Zero2(), b2 = Zero2(), a3 = Zero2(), b3 = Zero2();
  const float *l0 = left, *l1 = left + K, *l2 = left + 2 * K, *l3 = left + 3 * K;
  for (size_t l = 0; l < K; ++l) {
    const Floats4 r = Load4(right + l * right_stride);
    Step(a0, b0, l0[l], r);
    Step(a1, b1, l1[l], r);
    Step(a2, b2, l2[l], r);
    Step(a3, b3, l3[l], r);
  }
  Store4(out, a0, b0);
  Store4(out + out_stride, a1, b1);
  Store4(out + 2 * out_stride, a2, b2);
  Store4(out + 3 * out_stride, a3, b3);
}
#endif

/* One block of ROWS output rows: full column tiles, then the ragged columns
   one at a time. */
template <size_t ROWS, class T>
inline void RowBlock(T *out, const T *left, size_t K, const T *right, size_t N) {
  size_t k = 0;
  for (; k + kTileCols <= N; k += kTileCols)
    Tile<ROWS, kTileCols>(out + k, N, left, K, right + k, N);
  for (; k < N; ++k) Tile<ROWS, 1>(out + k, N, left, K, right + k, N);
}

}  // namespace

QelMatMul::QelMatMul() : QelBuiltinOperation("Matmul", QEL_LOG_SOURCE_FILE) {}

bool QelMatMul::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  // The parameter word is checked before the counts.
  if (params.size() != 1)
    return Fail(QelRet::INVALID_ARGUMENT, name + " wrong number of parameters.", "Execute",
                __LINE__);
  const uint32_t mode = params[0];
  if (!CheckCounts(1, 2, 1, SIZE_MAX)) return false;

  // Own look-ups: a second id whose entry holds no tensor leaves a single
  // operand, and only the first output is used.
  QelOpRun run(*this, qel, buffers, offsets);
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto entry = tensors.find(inputs[i]);
    if (entry == tensors.end() || (i == 0 && !entry->second))
      return Fail(QelRet::SW_LAYER_ERROR,
                  name + " no input tensor with id: " + std::to_string(inputs[i]), "Execute",
                  __LINE__);
    if (entry->second) run.in.push_back(QelOpTensor{inputs[i], entry->second.get()});
  }
  auto output = tensors.find(outputs[0]);
  if (output == tensors.end() || !output->second)
    return Fail(QelRet::SW_LAYER_ERROR,
                name + " no output tensor with id: " + std::to_string(outputs[0]), "Execute",
                __LINE__);
  run.out.push_back(QelOpTensor{outputs[0], output->second.get()});

  // The matrices come from the named dimensions, which take four.
  for (const QelOpTensor &t : run.in)
    if (t.attrs().dims_size() < 4)
      return FailRank(false, t.attrs().dims_size(), "4", __LINE__);

  // Computed whatever the stored bit depth: the locks deliver floats, and an
  // output left unwritten would be packed back from stale data.
  if (!run.Lock(false)) return false;

  // Two locks that gave one buffer are one operand, described by the first.
  const QelOpTensor &left = run.in[0];
  const bool one_operand = run.in.size() == 1 || run.in[1].data == left.data;
  const QelOpTensor &right = one_operand ? left : run.in[1];
  const QelDnnBufAttrs &la = left.attrs(), &ra = right.attrs();
  const bool transposed = one_operand && mode == 1;

  // The kernels index by the descriptions: what they reach must lie within
  // the locks, and the right matrix must have a row for every left column.
  const char *op = name.c_str();
  const uint32_t B = la.batch(), C1 = la.channels();
  if (transposed) {
    if (B != 0 && C1 != 0 &&
        (!RequireFloats(left, Need({B, C1, la.height(), la.width()}), false, op, __LINE__) ||
         !RequireFloats(run.out[0], Need({B, C1, C1}), true, op, __LINE__)))
      return false;
  } else {
    const uint64_t K = uint64_t{la.height()} * la.width();
    const uint64_t N = uint64_t{ra.height()} * ra.width();
    if (B != 0 && C1 != 0 && N != 0) {
      if (ra.channels() < K)
        return Fail(QelRet::SW_LAYER_ERROR,
                    name + " right matrix has fewer rows than the left matrix has columns.",
                    "Execute", __LINE__);
      if (!RequireFloats(left, Need({B, C1, la.height(), la.width()}), false, op, __LINE__) ||
          !RequireFloats(right, Need({B, ra.channels(), ra.height(), ra.width()}), false, op,
                         __LINE__) ||
          !RequireFloats(run.out[0], Need({B, C1, ra.height(), ra.width()}), true, op, __LINE__))
        return false;
    }
  }

  {
    QelScopedMeasure m(logger, "MatMul algorithm", -1);
    if (transposed)
      AAT(run.out[0].floats(), left.floats(), la);
    else
      AB(run.out[0].floats(), left.floats(), la, right.floats(), ra);
  }
  return run.Release();
}

template <class T>
void AAT(T *out, const T *in, const QelDnnBufAttrs &in_attrs) {
  const size_t B = in_attrs.batch(), C = in_attrs.channels();
  const size_t M = size_t{in_attrs.height()} * in_attrs.width();
  // No outputs: a model's batch count of 2^30 is not walked for nothing.
  if (C == 0) return;
  for (size_t b = 0; b < B; ++b) {
    const T *a = in + b * C * M;
    T *o = out + b * C * C;
    for (size_t j = 0; j < C; ++j)
      for (size_t k = j; k < C; ++k) {
        double s = 0;
        for (size_t m = 0; m < M; ++m) s += static_cast<double>(a[j * M + m] * a[k * M + m]);
        o[j * C + k] = static_cast<T>(s);
        o[k * C + j] = static_cast<T>(s);
      }
  }
}

template <class T>
void AB(T *out, const T *left, const QelDnnBufAttrs &left_attrs, const T *right,
        const QelDnnBufAttrs &right_attrs) {
  const size_t B = left_attrs.batch(), C1 = left_attrs.channels();
  const size_t K = size_t{left_attrs.height()} * left_attrs.width();
  const size_t C2 = right_attrs.channels();
  const size_t N = size_t{right_attrs.height()} * right_attrs.width();
  // No outputs: a model's batch or row count of 2^30 is not walked for
  // nothing.
  if (C1 == 0 || N == 0) return;
  for (size_t b = 0; b < B; ++b) {
    const T *l = left + b * C1 * K;
    const T *r = right + b * C2 * N;
    T *o = out + b * C1 * N;
    size_t j = 0;
    for (; j + kTileRows <= C1; j += kTileRows)
      RowBlock<kTileRows>(o + j * N, l + j * K, K, r, N);
    for (; j < C1; ++j) RowBlock<1>(o + j * N, l + j * K, K, r, N);
  }
}

template <class T>
void ABPlain(T *out, const T *left, const QelDnnBufAttrs &left_attrs, const T *right,
             const QelDnnBufAttrs &right_attrs) {
  const size_t B = left_attrs.batch(), C1 = left_attrs.channels();
  const size_t K = size_t{left_attrs.height()} * left_attrs.width();
  const size_t C2 = right_attrs.channels();
  const size_t N = size_t{right_attrs.height()} * right_attrs.width();
  if (C1 == 0 || N == 0) return;
  for (size_t b = 0; b < B; ++b)
    for (size_t j = 0; j < C1; ++j)
      for (size_t k = 0; k < N; ++k) {
        double s = 0;
        for (size_t l = 0; l < K; ++l)
          s += static_cast<double>(left[(b * C1 + j) * K + l] * right[b * C2 * N + l * N + k]);
        out[(b * C1 + j) * N + k] = static_cast<T>(s);
      }
}

template void AAT<float>(float *, const float *, const QelDnnBufAttrs &);
template void AB<float>(float *, const float *, const QelDnnBufAttrs &, const float *,
                        const QelDnnBufAttrs &);
template void ABPlain<float>(float *, const float *, const QelDnnBufAttrs &, const float *,
                             const QelDnnBufAttrs &);

}  // namespace vorn
