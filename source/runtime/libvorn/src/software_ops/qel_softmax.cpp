#include "qel_softmax.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace vorn {

namespace {

/* One line: its maximum, the exponentials of the values less it and their
   sum, then each times the sum's reciprocal. Each value is read before the
   value at its place is written, so in and out may be one buffer. */
void SoftmaxLine(const float *x, float *y, uint64_t stride, uint64_t length) {
  float m = x[0];
  for (uint64_t k = 1; k < length; ++k)
    if (m < x[k * stride]) m = x[k * stride];
  float sum = 0.0f;
  for (uint64_t k = 0; k < length; ++k) {
    const float e = expf(x[k * stride] - m);
    y[k * stride] = e;
    sum = sum + e;
  }
  const float r = 1.0f / sum;
  for (uint64_t k = 0; k < length; ++k) y[k * stride] = y[k * stride] * r;
}

}  // namespace

void SoftmaxTile(const float *x, float *y, uint64_t stride, uint64_t length, uint32_t lines) {
  float m[kSoftmaxTile], sum[kSoftmaxTile];
  for (uint32_t j = 0; j < lines; ++j) m[j] = x[j];
  for (uint64_t k = 1; k < length; ++k) {
    const float *xk = x + k * stride;
    for (uint32_t j = 0; j < lines; ++j)
      if (m[j] < xk[j]) m[j] = xk[j];
  }
  for (uint32_t j = 0; j < lines; ++j) sum[j] = 0.0f;
  for (uint64_t k = 0; k < length; ++k) {
    const float *xk = x + k * stride;
    float *yk = y + k * stride;
    for (uint32_t j = 0; j < lines; ++j) {
      const float e = expf(xk[j] - m[j]);
      yk[j] = e;
      sum[j] = sum[j] + e;
    }
  }
  for (uint32_t j = 0; j < lines; ++j) sum[j] = 1.0f / sum[j];
  for (uint64_t k = 0; k < length; ++k) {
    float *yk = y + k * stride;
    for (uint32_t j = 0; j < lines; ++j) yk[j] = yk[j] * sum[j];
  }
}

void SoftmaxLines(const float *x, float *y, uint64_t stride, uint64_t length, uint32_t lines) {
  for (uint32_t j = 0; j < lines; ++j) SoftmaxLine(x + j, y + j, stride, length);
}

QelSoftmax::QelSoftmax() : QelBuiltinOperation("Softmax", QEL_LOG_SOURCE_FILE) {
  // Each value is read before the value at its place is written.
  AllowInPlace();
  params_txt_keys.push_back("axis");
}

bool QelSoftmax::AddParamsTxt(const char *params_str) {
  if (!QelSwOperation::AddParamsTxt(params_str)) return false;
  if (params_txt.size() > 1)
    return Fail(QelRet::INVALID_ARGUMENT, name + " too many operation parameters.",
                "AddParamsTxt", __LINE__);
  auto axis = params_txt.find(params_txt_keys[0]);
  if (axis == params_txt.end()) return true;
  // Text that is not a number reads as 0; Execute checks the range.
  const long value = strtol(axis->second.c_str(), nullptr, 10);
  params.push_back(static_cast<uint32_t>(static_cast<int32_t>(value)));
  return true;
}

bool QelSoftmax::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                         const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  if (params.size() > 1)
    return Fail(QelRet::INVALID_ARGUMENT, name + " too many operation parameters.", "Execute",
                __LINE__);
  const uint32_t axis = params.empty() ? 1 : params[0];
  if (axis > 3)
    return Fail(QelRet::INVALID_ARGUMENT,
                name + " operation param softmax axis too big: " + std::to_string(axis),
                "Execute", __LINE__);
  if (!run.Lock(false)) return false;
  bool ok;
  {
    QelScopedMeasure m(logger, "Softmax algorithm", -1);
    ok = Softmax_v1(run.in[0].attrs(), axis, run.in[0].floats(), run.in[0].count(),
                    run.out[0].floats(), run.out[0].count());
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelSoftmax::Softmax_v1(const QelDnnBufAttrs &attrs, uint32_t axis, float *in,
                            uint32_t in_count, float *out, uint32_t out_count) {
  if (!in || !out) return FailNull("Softmax_v1", __LINE__);
  if (out_count != in_count)
    return Fail(QelRet::INVALID_ARGUMENT, "Softmax_v1 wrong size of buffers.", "Softmax_v1",
                __LINE__);
  const uint64_t N = attrs.batch(), C = attrs.channels(), H = attrs.height(), W = attrs.width();
  uint64_t blocks, lines, length, stride;
  switch (axis) {
    case 0:
      blocks = 1, lines = C * H * W, stride = C * H * W, length = N;
      break;
    case 1:
      blocks = N, lines = H * W, stride = H * W, length = C;
      break;
    case 2:
      blocks = N, lines = C * W, stride = W, length = H;
      break;
    case 3:
      blocks = N, lines = C * H, stride = 1, length = W;
      break;
    default:
      return Fail(QelRet::INVALID_ARGUMENT, "Softmax_v1 wrong softmax axis parameter.",
                  "Softmax_v1", __LINE__);
  }
  // Every line is checked against both buffers before it is read: the walk
  // covers N x C x H x W elements, which the descriptions set, not the locks.
  const uint64_t count = in_count;
  // No values, no lines: the other extents, which a model may make 2^30,
  // are not walked for nothing.
  if (Elements(attrs) == 0) return true;
  auto line_fits = [&](uint64_t start) {
    return stride * length <= count && start + (length - 1) * stride < count;
  };
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t block_start = b * length * lines;
    for (uint64_t l = 0; l < lines;) {
      if (length == 0) break;
      // Axis 2: the lines of a block start at c x H x W + w, w fastest.
      const uint64_t start =
          axis == 2 ? block_start + (l / W) * H * W + l % W
                    : block_start + (axis == 3 ? l * W : l);
      // Lines whose values interleave (stride > 1) and whose starts follow
      // one another go a tile at a time: the same arithmetic per line, in the
      // same order, over contiguous memory.
      uint64_t run = 1;
      if (stride > 1) {
        run = lines - l;
        if (axis == 2) run = std::min<uint64_t>(run, W - l % W);
        run = std::min<uint64_t>(run, kSoftmaxTile);
      }
      if (run > 1 && line_fits(start) && line_fits(start + run - 1)) {
        SoftmaxTile(in + start, out + start, stride, length, static_cast<uint32_t>(run));
      } else {
        run = 1;
        if (!line_fits(start)) return FailOutside("Softmax_v1", true, __LINE__);
        SoftmaxLine(in + start, out + start, stride, length);
      }
      l += run;
    }
  }
  return true;
}

}  // namespace vorn
