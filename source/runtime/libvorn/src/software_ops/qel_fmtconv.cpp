/*
 * Turns one input tensor into one output tensor of another number format. Execute checks the
 * counts and parameters, finds and locks the tensors, then hands both to Convert, which picks a
 * path from the two formats. A float output is written by the element kernels here, after
 * InputHolds has compared their reads with the input lock. Other supported pairs go through a
 * converter object in Pack or Unpack. Failures are recorded in the operation's error before false
 * comes back.
 */
#include "qel_fmtconv.h"

#include <math.h>

#include <sstream>
#include <type_traits>

#include "qel_format_converter_imp.h"
#include "qel_log.h"

namespace vorn {

namespace {

// The exponents a model file can give a format (six bits, two's complement).
constexpr int32_t kMinExp = -32;
constexpr int32_t kMaxExp = 31;

// Starts with the bare bit depth because FormatDump has already written its label. Q8A_zero is
// widened so that the stream prints a number even where its type is a character type.
void AppendFormat(std::ostringstream &text, const QelDnnBufAttrsMemFormat &f) {
  text << f.bitdepth << " planepack:" << f.plane_pack << " exponent:" << f.exp
       << " is_signed:" << (f.is_signed ? 1 : 0) << " is_float:" << (f.is_float ? 1 : 0)
       << " is_Q8A:" << (f.is_Q8A ? 1 : 0) << " Q8A_zero:" << unsigned{f.Q8A_zero}
       << " Q8A_scale:" << f.Q8A_scale;
}

std::string FormatDump(const std::string &name, const QelDnnBufAttrsMemFormat &in,
                       const QelDnnBufAttrsMemFormat &out) {
  std::ostringstream text;
  text << name << " not supported conversion: \nIN format (bitdepth:";
  AppendFormat(text, in);
  text << ") \nOUT format (bitdepth:";
  AppendFormat(text, out);
  text << ")";
  return text.str();
}

// The values a kernel converts; warns when the output cannot take them all.
uint32_t KernelCount(const QelDnnBufAttrs &attrs, uint32_t out_count) {
  // The comparison is made in 64 bits, so the cast below cannot wrap: 70000 x 70000 values exceed
  // 32 bits and are cut to out_count instead.
  const uint64_t n = QelFlatCount(attrs);
  if (n <= out_count) return static_cast<uint32_t>(n);
  QEL_LOG_WARNING("buffer overflow attempt");
  return out_count;
}

}  // namespace

uint64_t QelFlatCount(const QelDnnBufAttrs &attrs) {
  const std::vector<unsigned> dims = attrs.dims();
  return QelSatProduct(dims, 0, dims.size());
}

// With zero 128 and scale 0.5, byte 130 becomes 1.0 and byte 126 becomes -1.0.
void copy_and_convert_q8a(const unsigned char *in, void *out, const QelDnnBufAttrs &attrs,
                          uint32_t out_count) {
  const uint32_t n = KernelCount(attrs, out_count);
  const float zero = static_cast<float>(attrs.format().Q8A_zero);
  const float scale = attrs.format().Q8A_scale;
  // A byte pointer, since out may have any alignment. The offset is computed in size_t because i *
  // 4 would wrap in 32 bits from i = 2^30.
  signed char *to = static_cast<signed char *>(out);
  // The byte reads as unsigned whatever is_signed says.
  for (uint32_t i = 0; i < n; ++i)
    QelStore<float>(to + size_t{i} * 4, (static_cast<float>(in[i]) - zero) * scale);
}

template <class W>
void copy_and_convert_fixed(const void *in, void *out, const QelDnnBufAttrs &attrs,
                            uint32_t out_count) {
  using U = std::make_unsigned_t<W>;
  const uint32_t n = KernelCount(attrs, out_count);
  const QelDnnBufAttrsMemFormat &f = attrs.format();
  // 2^exp exactly; a shifted integer would turn negative at 31.
  const float s = ldexpf(1.0f, f.exp);
  const signed char *from = static_cast<const signed char *>(in);
  signed char *to = static_cast<signed char *>(out);
  for (uint32_t i = 0; i < n; ++i) {
    const signed char *word = from + size_t{i} * sizeof(W);
    // The sign flag changes the value, not just its type: the 16-bit word 0xFFFE with exponent -1
    // gives -1.0 when signed and 32767.0 when unsigned. Either fits a float exactly.
    const float value = f.is_signed ? static_cast<float>(QelLoad<W>(word))
                                    : static_cast<float>(QelLoad<U>(word));
    QelStore<float>(to + size_t{i} * 4, value * s);
  }
}

// The template's body is in this source file, so other sources can link only to the two
// instantiations here. A further word type needs its own line.
template void copy_and_convert_fixed<short>(const void *, void *, const QelDnnBufAttrs &,
                                            uint32_t);
template void copy_and_convert_fixed<signed char>(const void *, void *, const QelDnnBufAttrs &,
                                                  uint32_t);

QelFmtConv::QelFmtConv() : QelBuiltinOperation("FmtConv", QEL_LOG_SOURCE_FILE) {}

bool QelFmtConv::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                         const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!CheckCounts(1, 1, 1, 1)) return false;
  // Departure: it takes no parameter words, refused before the look-ups.
  // A version-15 parameter text only fills the key/value map and passes.
  if (!params.empty())
    return Fail(QelRet::INVALID_ARGUMENT, name + " takes no parameters.", "Execute", __LINE__);
  QelOpRun run(*this, qel, buffers, offsets);
  if (!run.Find(tensors)) return false;
  // Departure: both tensors always raw; the conversion is done here.
  if (!run.Lock(true)) return false;
  // The inner block destroys the measure before the tensors are released, which keeps the release
  // out of the timed span.
  bool ok;
  {
    QelScopedMeasure m(logger, "Fmt Conv algorithm", -1);
    ok = Convert(run.in[0], run.out[0]);
  }
  if (!ok) return run.KernelFailed();
  return run.Release();
}

bool QelFmtConv::Convert(const QelOpTensor &in, const QelOpTensor &out) {
  const QelDnnBufAttrsMemFormat &fi = in.attrs().format();
  const QelDnnBufAttrsMemFormat &fo = out.attrs().format();
  // Whole floats that fit the output lock; a remainder is dropped, so 10 bytes count as 2 floats.
  const uint32_t out_count = out.size / 4;
  const uint64_t n = QelFlatCount(in.attrs());

  if (fo.is_float) {
    // Tested before the bit depth: a Q8A input that also states 8 bits would otherwise be scaled
    // by its exponent, ignoring zero and scale.
    if (fi.is_Q8A) {
      if (!InputHolds(in, n, 1, out_count, "copy_and_convert_q8a")) return false;
      copy_and_convert_q8a(reinterpret_cast<const unsigned char *>(in.data), out.data,
                           in.attrs(), out_count);
      return true;
    }
    if (fi.bitdepth == 8 || fi.bitdepth == 16) {
      // Checked before the kernel, which passes the exponent to ldexpf without a test of its own.
      if (fi.exp < kMinExp || fi.exp > kMaxExp)
        return Fail(QelRet::SW_LAYER_ERROR,
                    name + " unsupported input exponent: " + std::to_string(fi.exp), "Execute",
                    __LINE__);
      if (!InputHolds(in, n, fi.bitdepth / 8, out_count, "copy_and_convert_fixed")) return false;
      if (fi.bitdepth == 8)
        copy_and_convert_fixed<signed char>(in.data, out.data, in.attrs(), out_count);
      else
        copy_and_convert_fixed<short>(in.data, out.data, in.attrs(), out_count);
      return true;
    }
    return Fail(QelRet::SW_LAYER_ERROR, name + " unsupported input format", "Execute", __LINE__);
  }
  // The converter reads a dense host side by its format's element size, so
  // a dense Q8A side pairs only with a Q8A device side: mixed pairs would
  // have their Q8A bytes read or written as floats.
  if ((fi.is_float || (fi.is_Q8A && fo.is_Q8A)) && fi.plane_pack == 1) return Pack(in, out);
  // A dense Q8A input has already gone to Pack, so the input here is a Q8A one with another
  // plane_pack.
  if (fo.is_Q8A && fo.plane_pack == 1 && fi.is_Q8A) return Unpack(in, out);
  return Fail(QelRet::SW_LAYER_ERROR, FormatDump(name, fi, fo), "Execute", __LINE__);
}

// Uses the same minimum as KernelCount, so only values that will be read must be present: 1000
// two-byte values with room for 600 floats need 1200 input bytes. Taking the minimum first also
// keeps a saturated count from overflowing the product.
bool QelFmtConv::InputHolds(const QelOpTensor &in, uint64_t values, uint32_t value_bytes,
                            uint32_t out_count, const char *kernel) {
  const uint64_t read = values < out_count ? values : out_count;
  if (read * value_bytes <= in.size) return true;
  return FailOutside(kernel, false, __LINE__);
}

// The dense input supplies only its format, while the output supplies the full description. The
// conversion runs only if the buffers were accepted.
bool QelFmtConv::Pack(const QelOpTensor &in, const QelOpTensor &out) {
  QelFormatConverterImp converter;
  if (converter.SetBuffsForHWConversion(reinterpret_cast<const char *>(in.data), in.size,
                                        reinterpret_cast<char *>(out.data), out.size) &&
      converter.ConvertToHWFormat(in.attrs().format(), out.attrs()))
    return true;
  error.CopyFrom(*converter.GetLastError());
  return false;
}

// Pack with the roles swapped: here the input is the device side and supplies the full
// description.
bool QelFmtConv::Unpack(const QelOpTensor &in, const QelOpTensor &out) {
  QelFormatConverterImp converter;
  if (converter.SetBuffsForHostConversion(reinterpret_cast<const char *>(in.data), in.size,
                                          reinterpret_cast<char *>(out.data), out.size) &&
      converter.ConvertToHostFormat(out.attrs().format(), in.attrs()))
    return true;
  // Copied while the local converter still exists, so the reason outlives it.
  error.CopyFrom(*converter.GetLastError());
  return false;
}

}  // namespace vorn
