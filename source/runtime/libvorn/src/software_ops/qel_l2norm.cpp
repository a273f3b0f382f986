#include "qel_l2norm.h"

#include <math.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_L2NORM_FMA 1
#else
#define VORN_L2NORM_FMA 0
#endif

namespace vorn {

namespace {

#if VORN_L2NORM_FMA
/* The same fused multiply-adds by the instruction, inline: a call of the
   library's fmaf per value is most of the operation's time on x86-64.
   Both round each fused result once, so the sums agree bit for bit. */
__attribute__((target("fma"))) float SumSquaresByInstruction(const float *x, uint64_t count) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < count; ++i) sum = __builtin_fmaf(x[i], x[i], sum);
  return sum;
}
#endif

}  // namespace

float QelL2Norm::SumSquares(const float *x, uint64_t count) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < count; ++i) sum = fmaf(x[i], x[i], sum);
  return sum;
}

float QelL2Norm::SumSquaresFast(const float *x, uint64_t count) {
#if VORN_L2NORM_FMA
  static const bool instruction = __builtin_cpu_supports("fma");
  if (instruction) return SumSquaresByInstruction(x, count);
#endif
  // Elsewhere the compiler makes fmaf the instruction itself, or there is none.
  return SumSquares(x, count);
}

QelL2Norm::QelL2Norm() : QelBuiltinOperation("L2Norm", QEL_LOG_SOURCE_FILE) {
  // Each group's sum is taken before any of its values is written.
  AllowInPlace();
}

bool QelL2Norm::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;

  // The words never fail. scale is rebuilt from them at every run, so a
  // second run of a per-channel operation sees C values again, not 2 x C.
  if (!params.empty()) across_spatial = params[0] == 1;
  scale.clear();
  if (params.size() >= 2) {
    channel_shared = params[1] == 1;
    for (size_t i = 2; i < params.size(); ++i) {
      float s;
      memcpy(&s, &params[i], sizeof s);
      scale.push_back(s);
    }
  }
  if (channel_shared && scale.empty()) scale.push_back(1.0f);

  if (!run.Lock(false)) return false;
  // The per-channel fill comes after the locks (it cannot fail, so nothing
  // else changes): C is the model's, and only a tensor with no values can
  // have more channels than its lock holds values. Its scale is left short
  // instead of growing to C values that nothing reads.
  const uint32_t channels = run.in[0].attrs().channels();
  if (!channel_shared && scale.size() < channels && channels <= run.in[0].count()) {
    const float fill = scale.empty() ? 1.0f : scale[0];
    scale.resize(channels, fill);
  }
  bool ok;
  {
    QelScopedMeasure m(logger, "L2Norm algorithm", -1);
    ok = L2norm_v1(run.in[0].attrs(), run.in[0].floats(), run.in[0].count(),
                   run.out[0].floats(), run.out[0].count());
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelL2Norm::L2norm_v1(const QelDnnBufAttrs &attrs, float *in, uint32_t in_count, float *out,
                          uint32_t out_count) {
  if (!in || !out) return FailNull("L2norm_v1", __LINE__);
  if (in_count != out_count)
    return Fail(QelRet::INVALID_ARGUMENT, "L2norm_v1 wrong size of buffers.", "L2norm_v1",
                __LINE__);
  const uint64_t N = attrs.batch(), C = attrs.channels(), H = attrs.height(), W = attrs.width();
  // The walk covers N x C x H x W elements of both buffers, which the
  // description sets, not the locks; the counts are equal, so one test does.
  if (Elements(attrs) > in_count) return FailOutside("L2norm_v1", false, __LINE__);
  // A list left short of C belongs to a tensor with no values (above), which
  // reads none of it.
  if (!channel_shared && (scale.size() > C || (scale.size() < C && Elements(attrs) != 0)))
    return Fail(QelRet::INVALID_ARGUMENT,
                "L2norm_v1 scale is not shared between channels, not enough scale params.",
                "L2norm_v1", __LINE__);
  // Nothing to normalise: the batch count of an item without values, which
  // a model may set to 2^30, is not walked either.
  if (Elements(attrs) == 0) return true;

  // Execute always leaves a shared scale; a direct call without one scales by 1.
  const float shared = scale.empty() ? 1.0f : scale[0];
  const uint64_t plane = H * W, item = C * plane;
  const uint64_t group = across_spatial ? item : plane;
  for (uint64_t n = 0; n < N; ++n) {
    for (uint64_t g = n * item; g < (n + 1) * item; g += group) {
      const float norm = sqrtf(SumSquaresFast(in + g, group));
      // The scaling of the values just written is done in the same pass:
      // the same two roundings, one store. A zero norm copies the input.
      for (uint64_t p = g; p < g + group; p += plane) {
        const float s = channel_shared ? shared : scale[(p - n * item) / plane];
        for (uint64_t i = p; i < p + plane; ++i) {
          float v = norm != 0.0f ? in[i] / norm : in[i];
          if (s != 1.0f) v = v * s;
          out[i] = v;
        }
      }
    }
  }
  return true;
}

}  // namespace vorn
