#include "qel_argmax.h"

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn {

namespace {

struct Candidate {
  float value;
  uint32_t position;
};

/* The order of top-k results, best first: larger value first, equal values
   by larger position. NaN compares as lower than every number and equal to
   every NaN, which keeps this a strict weak order (a sort with a plain float
   comparison on NaN is undefined). */
bool Better(const Candidate &a, const Candidate &b) {
  const bool a_nan = isnan(a.value), b_nan = isnan(b.value);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.value != b.value) return a.value > b.value;
  return a.position > b.position;
}

}  // namespace

QelArgmax::QelArgmax() : QelBuiltinOperation("Argmax", QEL_LOG_SOURCE_FILE) {}

bool QelArgmax::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  if (params.size() > 4)
    return Fail(QelRet::INVALID_ARGUMENT, name + " too many operation parameters.", "Execute",
                __LINE__);
  // Absent trailing words keep the fields' earlier values.
  if (params.size() > 0) axis = params[0];
  if (params.size() > 1) has_axis = params[1] == 1;
  if (params.size() > 2) top_k = params[2];
  if (params.size() > 3) out_max_val = params[3] == 1;
  if (axis >= 4)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " operation param argmax axis too big: " + std::to_string(axis), "Execute",
                __LINE__);
  const QelDnnBufAttrs &attrs = run.in[0].attrs();
  if (attrs.dims_size() != 4) return FailRank(false, attrs.dims_size(), "4", __LINE__);
  // top_k is checked against the named dimensions the kernel walks, not the
  // positional ones: for an NHWC input those differ, and a top_k above the
  // walked line's length must not reach the kernel.
  const uint64_t named[4] = {attrs.batch(), attrs.channels(), attrs.height(), attrs.width()};
  if (has_axis && named[axis] < top_k)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " top_k must be less than or equal to the dimension of the axis.", "Execute",
                __LINE__);
  if (!has_axis && QelSatMul(QelSatMul(named[1], named[2]), named[3]) < top_k)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " top_k must be less than or equal to the flattened tensor (CxHxW).",
                "Execute", __LINE__);
  if (!run.Lock(false)) return false;
  bool ok;
  {
    QelScopedMeasure m(logger, "Argmax algorithm", -1);
    ok = Argmax_v1(attrs, run.in[0].floats(), run.in[0].count(), run.out[0].floats(),
                   run.out[0].count());
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelArgmax::Argmax_v1(const QelDnnBufAttrs &attrs, float *in, uint32_t in_count, float *out,
                          uint32_t out_count) {
  if (!in || !out) return FailNull("Argmax_v1", __LINE__);
  if (has_axis && axis > 3)
    return Fail(QelRet::INVALID_ARGUMENT, "Argmax_v1 wrong argmax axis parameter.", "Argmax_v1",
                __LINE__);
  // The dimensions come from the model file: 64-bit, saturating products,
  // exact once the size tests below have passed.
  const uint64_t N = attrs.batch(), C = attrs.channels(), H = attrs.height(), W = attrs.width();
  const uint64_t CHW = QelSatMul(QelSatMul(C, H), W);
  uint64_t lines, stride, length;
  if (!has_axis) {
    lines = N, stride = 1, length = CHW;
  } else {
    switch (axis) {
      case 0:
        lines = CHW, stride = CHW, length = N;
        break;
      case 1:
        lines = QelSatMul(QelSatMul(N, H), W), stride = H * W, length = C;
        break;
      case 2:
        lines = QelSatMul(QelSatMul(N, C), W), stride = W, length = H;
        break;
      default:
        lines = QelSatMul(QelSatMul(N, C), H), stride = 1, length = W;
        break;
    }
  }
  const uint64_t per_result = !has_axis && out_max_val ? 2 : 1;
  const uint64_t expected = QelSatMul(QelSatMul(lines, top_k), per_result);
  if (expected > out_count)
    return Fail(QelRet::INVALID_ARGUMENT,
                "Argmax_v1 output buffer too small, expected: " + std::to_string(expected) +
                    ", received space for: " + std::to_string(out_count) + " elements.",
                "Argmax_v1", __LINE__);
  if (Elements(attrs) > in_count)
    return Fail(QelRet::INVALID_ARGUMENT, "Argmax_v1 input buffer too small.", "Argmax_v1",
                __LINE__);
  // Only a direct call reaches this with top_k above a non-empty line's
  // length (Execute refuses it); there are not that many results to give.
  if (length != 0 && top_k > length)
    return Fail(QelRet::INVALID_ARGUMENT, "Argmax_v1 top_k bigger than the line length.",
                "Argmax_v1", __LINE__);

  // No results or no lines: nothing to walk (the lines could be many and
  // empty, or few and as long as a model's word says).
  if (top_k == 0 || lines == 0) return true;

  std::vector<Candidate> candidates;
  if (top_k != 1) candidates.resize(length);
  float *y = out;
  for (uint64_t l = 0; l < lines; ++l) {
    uint64_t first;
    if (!has_axis)
      first = l * CHW;
    else if (axis == 0)
      first = l;
    else if (axis == 1)
      first = (l / (H * W)) * CHW + l % (H * W);
    else if (axis == 2)
      first = (l / W) * H * W + l % W;
    else
      first = l * W;
    const float *x = in + first;
    auto store = [&](uint32_t position, float value) {
      if (!out_max_val || !has_axis) *y++ = static_cast<float>(position);
      if (out_max_val) *y++ = value;
    };
    if (length == 0) {
      // An empty line has no value to read: its slots get position 0 and
      // value 0, so the output holds nothing stale.
      for (uint32_t r = 0; r < top_k; ++r) store(0, 0.0f);
      continue;
    }
    if (top_k == 1) {
      // Ties go to the later position; a NaN wins only as the first value
      // (the top-k order below ranks NaN lowest instead).
      float best = x[0];
      uint32_t at = 0;
      for (uint64_t k = 1; k < length; ++k)
        if (x[k * stride] >= best) best = x[k * stride], at = static_cast<uint32_t>(k);
      store(at, best);
      continue;
    }
    for (uint64_t k = 0; k < length; ++k)
      candidates[k] = Candidate{x[k * stride], static_cast<uint32_t>(k)};
    std::partial_sort(candidates.begin(), candidates.begin() + top_k, candidates.end(), Better);
    for (uint32_t r = 0; r < top_k; ++r) store(candidates[r].position, candidates[r].value);
  }
  return true;
}

}  // namespace vorn
