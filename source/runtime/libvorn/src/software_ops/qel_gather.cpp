#include "qel_gather.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "qel_log.h"
#include "qel_safe_multiply.h"

namespace vorn {

QelGather::QelGather() : QelBuiltinOperation("Gather", QEL_LOG_SOURCE_FILE) {}

uint32_t QelGather::RowOf(float value) {
  // A plain float-to-unsigned cast is undefined for NaN, negatives and values
  // from 2^32 on, and x86-64 and AArch64 give different results there. Written
  // out: below 1 (NaN included) row 0, from 2^32 on the largest row, otherwise
  // truncated toward zero.
  if (!(value >= 1.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

bool QelGather::GetSlice(float *dict, uint32_t dict_count, uint32_t index, float *dst,
                         uint32_t count) {
  const uint64_t first = uint64_t{index} * count;
  if (first + count > dict_count) {
    QEL_LOG_ERROR("Index out of border");
    return false;
  }
  if (count) memcpy(dst, dict + first, size_t{count} * sizeof(float));
  return true;
}

int QelGather::PrintTensorAttrs(char *buf, uint32_t size, const QelDnnBufAttrs &attrs) {
  const QelDnnBufAttrsMemFormat &f = attrs.format();
  return snprintf(buf, size,
                  "id=%u, size=%u, shape=[%u, %u, %u, %u], bitdepth=%u, pack=%u, exp=%d, "
                  "signed=%d, float=%d",
                  attrs.id(), attrs.size(), attrs.batch(), attrs.channels(), attrs.height(),
                  attrs.width(), f.bitdepth, f.plane_pack, f.exp, f.is_signed, f.is_float);
}

bool QelGather::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(2, 2, 1, 1)) return false;
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  const QelDnnBufAttrs &idx = run.in[0].attrs();
  const QelDnnBufAttrs &dict = run.in[1].attrs();
  const QelDnnBufAttrs &out = run.out[0].attrs();

  // Shape problems go to the log; the record only says the layer failed.
  bool ok = true;
  // The first shape problem also becomes the record's message: a refusal
  // must say why, not only in a log line.
  std::string problem;
  // The device bytes the output needs, without the 32-bit wrap that would let
  // a huge gather pass: an overflowing product is more than any size.
  bool overflow = false;
  const uint32_t bits = safe_multiply(
      &overflow, {idx.channels(), dict.format().bitdepth, dict.channels(), idx.batch()});
  if (overflow || bits / 8 > out.size()) {
    ok = false;
    if (problem.empty()) problem = "bigger output buffer expected";
    QEL_LOG_ERROR("SwOpGather: bigger output buffer expected");
  }
  if (idx.width() != 1 || idx.height() != 1) {
    ok = false;
    if (problem.empty()) problem = "idx tensor should have shape [b,c,1,1]";
    QEL_LOG_ERROR("SwOpGather: idx tensor should have shape [b,c,1,1]");
  }
  if (dict.width() != 1 || dict.height() != 1) {
    ok = false;
    if (problem.empty()) problem = "dictionary tensor should have shape [b,c,1,1]";
    QEL_LOG_ERROR("SwOpGather: dictionary tensor should have shape [b,c,1,1]");
  }
  if (!ok) {
    char text[100];
    PrintTensorAttrs(text, sizeof text, idx);
    QEL_LOG_DEBUG("idx tensor = %s", text);
    PrintTensorAttrs(text, sizeof text, dict);
    QEL_LOG_DEBUG("dict tensor = %s", text);
    PrintTensorAttrs(text, sizeof text, out);
    QEL_LOG_DEBUG("out tensor = %s", text);
    return Fail(QelRet::SW_LAYER_ERROR, name + " " + problem + ".", "Execute", __LINE__);
  }

  if ((uint64_t{1} << (idx.format().bitdepth % 32)) < dict.batch())
    QEL_LOG_INFO("SwOpGather: can't index all available slices");
  if (dict.channels() != out.height())
    QEL_LOG_WARNING(
        "SwOpGather: Possible mismatch in dictionary and output buffer slice size. "
        "dict.channels=%u, out.height=%u",
        dict.channels(), out.height());
  if (out.channels() != idx.channels())
    QEL_LOG_WARNING(
        "SwOpGather: Possible mismatch in index and output buffer indexes number. "
        "idx.channels=%u, out.channels=%u",
        idx.channels(), out.channels());

  if (!run.Lock(false)) return false;
  const uint64_t B = idx.batch(), C = idx.channels(), Cd = dict.channels();
  bool fits, all = true;
  {
    QelScopedMeasure m(logger, "Gather algorithm", -1);
    // The walk reads B x C indices and writes B x C rows of Cd floats, as the
    // descriptions say; the host locks must hold them (the size test above
    // compares device bytes only). B x C is tested first, which keeps
    // B x C x Cd within 64 bits.
    fits = RequireFloats(run.in[0], B * C, false, "Gather", __LINE__) &&
           RequireFloats(run.out[0], B * C * Cd, true, "Gather", __LINE__);
    const float *index = run.in[0].floats();
    float *dst = run.out[0].floats();
    for (uint64_t b = 0; fits && C != 0 && b < B; ++b) {
      for (uint64_t c = 0; c < C; ++c) {
        const uint64_t k = b * C + c;
        const uint32_t row = RowOf(index[k]);
        if (GetSlice(run.in[1].floats(), run.in[1].count(), row, dst + Cd * k,
                     static_cast<uint32_t>(Cd)))
          continue;
        // k is below the index lock's float count, so it fits an int.
        QEL_LOG_ERROR("SwOpGather: can't get slice %d", static_cast<int>(k));
        // The first bad index names the failure; the rest of its batch item
        // stays unwritten and the next one goes on.
        if (all)
          Fail(QelRet::SW_LAYER_ERROR,
               name + " can't get slice " + std::to_string(k) + ": index " + std::to_string(row) +
                   " selects no row of the dictionary.",
               "Execute", __LINE__);
        all = false;
        break;
      }
    }
  }
  if (!fits || !all) return run.KernelFailed();
  return run.Release();
}

}  // namespace vorn
