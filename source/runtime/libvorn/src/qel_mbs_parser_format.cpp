// Tensor format word decoding and the byte-stride calculation.

#include <stdint.h>

#include "qel_mbs_parser.h"
#include "qel_mbs_parser_internal.h"

// Indexed by the low four bits of the format word; code 5, for example, gives 10 bits.
const uint32_t bitdepth_lut[MBS_BITDEPTH_LUT_SIZE] = {4, 5, 6, 7, 8, 10, 12, 16, 32};
// The zeros at codes 1 and 3 mark invalid codes.
const uint32_t plane_pack_lut[MBS_PLANE_PACK_LUT_SIZE] = {1, 0, 4, 0, 16, 32, 64, 128};

namespace vorn_mbs {

// Example: 0x00013D04 has depth code 4 (8 bits), pack code 0 (1), raw exponent 0x3D (-3) and the
// signed bit set.
bool DecodeFormat(uint32_t word, Format *out) {
  const uint32_t depth_code = word & 0xFu;
  if (depth_code >= MBS_BITDEPTH_LUT_SIZE) return false;
  const uint32_t raw_exp = (word >> 8) & 0x3Fu;
  out->bitdepth = bitdepth_lut[depth_code];
  // An invalid pack code does not fail the decoding; the 0 is passed on, and
  // calculate_buffer_strides refuses it unless the strides are unknown.
  out->plane_pack = plane_pack_lut[(word >> 4) & 0x7u];
  // Sign-extends a 6-bit two's complement field, range -32 to 31: 61 becomes 61 - 64 = -3.
  out->exp = raw_exp >= 32u ? static_cast<int32_t>(raw_exp) - 64 : static_cast<int32_t>(raw_exp);
  out->is_signed = (word >> 16) & 1u;
  out->is_float = (word >> 22) & 1u;
  out->is_Q8A = (word >> 23) & 1u;
  out->Q8A_zero = word >> 24;
  return true;
}

}  // namespace vorn_mbs

using vorn_mbs::Fatal;

// The arithmetic is deliberately unsigned 32-bit: model files rely on these
// exact values.
bool calculate_buffer_strides(uint32_t *strides, uint32_t given_count, uint32_t innermost_stride,
                              uint32_t dim2_stride, uint32_t bitdepth, uint32_t plane_pack,
                              const uint32_t *dims, uint32_t dims_count) {
  if (!strides || !dims) {
    Fatal("%s", "invalid arguments\n");
    return false;
  }
  // Every record holds MBS_MAX_DIMS strides and dimensions; larger counts
  // would index past them.
  if (given_count > MBS_MAX_DIMS) {
    Fatal("unsupported tensor stride count: %u/%u\n", given_count, MBS_MAX_DIMS);
    return false;
  }
  if (dims_count > MBS_MAX_DIMS) {
    Fatal("unsupported tensor size: %u/%u\n", dims_count, MBS_MAX_DIMS);
    return false;
  }
  const uint32_t n = dims_count;

  // One unknown stride, either the innermost or the last given one, makes the whole set unknown.
  // This succeeds before the plane pack is looked at.
  if (innermost_stride == MBS_STRIDE_UNKNOWN ||
      (given_count >= 1 && strides[given_count - 1] == MBS_STRIDE_UNKNOWN)) {
    for (uint32_t i = 0; i < n; ++i) strides[i] = MBS_STRIDE_UNKNOWN;
    return true;
  }
  if (n != 4 && plane_pack != 1) {
    Fatal("Interleaving should be 1 for non 4D tensors. (dimensions=%u interleaving=%u)\n", n,
          plane_pack);
    return false;
  }
  if (n == 0) return true;  // nothing to complete; there is no innermost stride to set
  if (plane_pack == 0) {
    Fatal("Invalid interleaving 0 for 4D tensors.\n");
    return false;
  }

  const uint32_t last = n - 1;
  // Zero means "compute this one" in the loop below, so stale values past the given ones must go.
  // A given stride of 0 is computed as well.
  for (uint32_t i = given_count; i < n; ++i) strides[i] = 0;
  // A nonzero innermost stride replaces even a given one.
  if (innermost_stride != 0) strides[last] = innermost_stride;

  const bool dim2_given = dim2_stride != 0 && dim2_stride != MBS_STRIDE_UNKNOWN && n > 3;
  uint32_t extent = 1;
  // Goes from the innermost dimension outwards, with extent as the smallest stride allowed at each
  // level. For dims {1, 20, 4, 10}, pack 16 and 8 bits: 10 * 16 = 160 bytes, then 160 * 4 = 640,
  // then two planes give 1280, then 1280 * 1, so strides are {1280, 1280, 640, 160}.
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = last - k;
    uint32_t step = dims[i];
    if (i == last) {
      // Bits are rounded up to whole bytes: three 10-bit elements with pack 1 are 30 bits, so 4
      // bytes.
      step = (dims[last] * plane_pack * bitdepth + 7u) / 8u;
    } else if (n == 4 && i == 1) {
      // Counts packed planes, rounding up: 20 channels in packs of 16 need 2.
      step = dims[1] / plane_pack + (dims[1] % plane_pack != 0 ? 1u : 0u);
    }
    extent *= step;
    if (dim2_given && i == 2) strides[2] = dim2_stride;
    if (strides[i] == 0) {
      strides[i] = extent;
    } else {
      // A supplied stride may add padding but may not be smaller than the data it has to span.
      if (strides[i] < extent) {
        Fatal("Invalid strides provided. stride[%d]: %u must be at least %u\n", static_cast<int>(i),
              strides[i], extent);
        return false;
      }
      // Padding carries outwards: an innermost stride of 192 instead of 160 makes the next one at
      // least 192 * 4 = 768.
      extent = strides[i];
    }
  }
  return true;
}

namespace {
// Header and segment buffer records carry the same layout fields.
template <typename Record>
bool calculate_record_strides(Record *record, uint32_t given_count, uint32_t innermost_stride,
                              uint32_t dim2_stride) {
  // Checked here because the record's fields are read to build the call below, before the shared
  // function can test anything.
  if (!record) {
    Fatal("%s", "invalid arguments\n");
    return false;
  }
  return calculate_buffer_strides(record->strides, given_count, innermost_stride, dim2_stride,
                                  record->bitdepth, record->plane_pack, record->dims,
                                  record->dims_count);
}
}  // namespace

bool calculate_header_buffer_strides(DNNModelHeaderBuffer *record, uint32_t given_count,
                                     uint32_t innermost_stride, uint32_t dim2_stride) {
  return calculate_record_strides(record, given_count, innermost_stride, dim2_stride);
}

bool calculate_segment_buffer_strides(DNNModelSegmentBuffer *record, uint32_t given_count,
                                      uint32_t innermost_stride, uint32_t dim2_stride) {
  return calculate_record_strides(record, given_count, innermost_stride, dim2_stride);
}
