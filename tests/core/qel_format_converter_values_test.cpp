// The value rules: rounding, saturation and their counts, Q8A quantisation,
// dequantisation and requantisation, and the cases C++ leaves undefined
// (NaN, infinities, out-of-range values, extreme exponents), which give the
// AArch64 results on every build. Checked on the rules and through the
// converter by the reference walk and the row walks at every kernel level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_imp.h"
#include "qel_format_converter_isa.h"
#include "qel_format_converter_rules.h"
#include "qel_format_converter_test_util.h"
#include "qel_logger.h"

namespace vorn {
namespace {

using testing::HasSubstr;
using namespace fmtconv;

// Pins the number rules twice: first as free functions against literal results, then through
// QelFormatConverterImp on tensors of a single row. Row and HostFloat describe the two sides;
// PackRow and UnpackRow each build a fresh converter, hand it both buffers, convert, and return
// the output vector. Tests that loop over the reference flag hold both walks to one set of
// literals, while the last test compares the walks with each other. LogLevel holds the global log
// threshold for one test, and PackRow captures standard output, so printed count lines can be
// checked beside the counters.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// RoundToInt64 sends ties to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while the two
// Trunc functions drop the fraction towards zero. In all three a NaN becomes 0 and a value outside
// the integer range stops at the nearer limit.
TEST(Conversions, PinnedToTheTargetInstructions) {
  EXPECT_EQ(RoundToInt64(kNaN), 0);
  EXPECT_EQ(RoundToInt64(kInf), INT64_MAX);
  EXPECT_EQ(RoundToInt64(-kInf), INT64_MIN);
  EXPECT_EQ(RoundToInt64(1e30f), INT64_MAX);
  EXPECT_EQ(RoundToInt64(-9223372036854775808.0f), INT64_MIN);
  EXPECT_EQ(RoundToInt64(2.5f), 2);
  EXPECT_EQ(RoundToInt64(3.5f), 4);
  EXPECT_EQ(RoundToInt64(-2.5f), -2);
  EXPECT_EQ(TruncToU32(kNaN), 0u);
  EXPECT_EQ(TruncToU32(-0.9f), 0u);
  EXPECT_EQ(TruncToU32(-1e30f), 0u);
  // 2^32 is one past the largest uint32_t and the smallest float that has to saturate; the next
  // float below it is 4294967040.
  EXPECT_EQ(TruncToU32(4294967296.0f), UINT32_MAX);
  EXPECT_EQ(TruncToU32(kInf), UINT32_MAX);
  EXPECT_EQ(TruncToU32(300.9f), 300u);
  EXPECT_EQ(TruncToI32(kNaN), 0);
  EXPECT_EQ(TruncToI32(3e9f), INT32_MAX);
  EXPECT_EQ(TruncToI32(-3e9f), INT32_MIN);
  EXPECT_EQ(TruncToI32(-7.9f), -7);
  // The quotient that may round up to 2^32 saturates instead.
  EXPECT_EQ(CeilQuotient(0xFFFFFFFFu, 1), UINT32_MAX);
  // 20 / 32 = 0.625 and 17 / 16 = 1.0625: a remainder of either size lifts the quotient to the
  // next integer.
  EXPECT_EQ(CeilQuotient(20, 32), 1u);
  EXPECT_EQ(CeilQuotient(17, 16), 2u);
}

// One input with its exponent and clamp range, the packed integer, and how far each counter must
// rise from zero. A value can leave the range at one end only, so over and under are never both 1.
struct FixedCase {
  float x;
  int32_t exp, lo, hi;
  int32_t q;
  uint32_t over, under;
};

// The value is divided by 2^exp, rounded with ties to even, and only then compared with the
// limits. The order decides the counts: 255.49 rounds to 255 and is not counted, 255.5 rounds to
// 256 and is; -0.5 rounds to zero uncounted, -0.51 to -1 and counts as an underflow.
TEST(FixedPoint, RoundsTiesToEvenAndCountsClamps) {
  const FixedCase cases[] = {
      {1.03125f, -4, -128, 127, 16, 0, 0},  // 16.5
      {1.09375f, -4, -128, 127, 18, 0, 0},  // 17.5
      {300.0f, -4, -128, 127, 127, 1, 0},
      {10.0f, 2, -128, 127, 2, 0, 0},  // 2.5
      {0.5f, 0, 0, 255, 0, 0, 0},
      {1.5f, 0, 0, 255, 2, 0, 0},
      {-0.5f, 0, 0, 255, 0, 0, 0},
      {-0.51f, 0, 0, 255, 0, 0, 1},
      {255.49f, 0, 0, 255, 255, 0, 0},
      {255.5f, 0, 0, 255, 255, 1, 0},  // rounds to 256
      {-32768.5f, 0, -32768, 32767, -32768, 0, 0},
      {-32769.5f, 0, -32768, 32767, -32768, 0, 1},
      {65535.5f, 0, 0, 65535, 65535, 1, 0},
      // Undefined in C++: NaN gives 0 uncounted, infinities and huge values
      // saturate and count.
      {kNaN, -4, -128, 127, 0, 0, 0},
      {kInf, 0, 0, 65535, 65535, 1, 0},
      {-kInf, 0, -32768, 32767, -32768, 0, 1},
      {3e38f, -8, -128, 127, 127, 1, 0},
      {-3e38f, 8, 0, 255, 0, 0, 1},
      {1e10f, 0, -32768, 32767, 32767, 1, 0},
      // Exponents at both ends: the scale then is 0 or beyond any float.
      {0.0f, INT32_MIN, -128, 127, 0, 0, 0},  // 0 x inf is NaN: 0
      {1e-30f, INT32_MIN, -128, 127, 127, 1, 0},
      {-1e-30f, -2000, -128, 127, -128, 0, 1},
      {3e38f, INT32_MAX, -128, 127, 0, 0, 0},
      {kNaN, INT32_MAX, -128, 127, 0, 0, 0},
      {std::ldexp(1.0f, -140), -140, -128, 127, 1, 0, 0},
      {std::ldexp(1.5f, -140), -140, -128, 127, 2, 0, 0},
      {std::ldexp(2.5f, -149), -149, -128, 127, 2, 0, 0},
      {std::ldexp(1.0f, 127), 126, -128, 127, 2, 0, 0},
      {std::ldexp(1.0f, 127), 130, -128, 127, 0, 0, 0},  // 2^-3
  };
  // Both counters restart at zero for each case, so the comparisons below see the effect of this
  // one value.
  for (const auto &c : cases) {
    uint32_t over = 0, under = 0;
    EXPECT_EQ(FixedPack(c.x, FixedPackScale(c.exp), c.lo, c.hi, &over, &under), c.q)
        << c.x << " exp " << c.exp;
    EXPECT_EQ(over, c.over) << c.x << " exp " << c.exp;
    EXPECT_EQ(under, c.under) << c.x << " exp " << c.exp;
  }
}

// Unpacking multiplies by 2^exp: 2 x 4 = 8 and -256 / 256 = -1.
TEST(FixedPoint, UnpackScalesByTwoToTheExponent) {
  EXPECT_EQ(FixedUnpack(2, FixedUnpackFactor(2)), 8.0f);
  EXPECT_EQ(FixedUnpack(-256, FixedUnpackFactor(-8)), -1.0f);
  EXPECT_EQ(FixedUnpack(3, FixedUnpackFactor(0)), 3.0f);
  // 2^-149 is the smallest positive float, so it survives, while 2^-151 underflows to zero.
  EXPECT_EQ(FixedUnpack(1, FixedUnpackFactor(-149)), std::ldexp(1.0f, -149));
  EXPECT_EQ(FixedUnpack(1, FixedUnpackFactor(-151)), 0.0f);
  // 2^128 is past the largest finite float, so the result is an infinity that takes the sign of
  // the integer.
  EXPECT_EQ(FixedUnpack(1, FixedUnpackFactor(128)), kInf);
  EXPECT_EQ(FixedUnpack(-1, FixedUnpackFactor(INT32_MAX)), -kInf);
  EXPECT_EQ(FixedUnpack(5, FixedUnpackFactor(INT32_MIN)), 0.0f);
  // The factor itself has become infinite, and 0 x infinity is NaN; a packed zero therefore does
  // not unpack to zero at such exponents.
  EXPECT_TRUE(std::isnan(FixedUnpack(0, FixedUnpackFactor(200))));
}

// The value is x / scale + zero, moved by 0.5 away from zero, clamped and cut to an integer. Ties
// differ from FixedPack: 2.5 gives 3 here and 2 there. A zero scale follows float division, so 1 /
// 0 is infinite and ends at the upper limit, while 0 / 0 ends as the byte 0 like any other NaN.
TEST(Q8A, QuantiseMovesHalfAwayClampsAndTruncates) {
  // q holds the raw byte, so negative results of the signed range appear in two's complement: -3
  // as 0xFD and -128 as 0x80.
  struct {
    float x, scale, zero, lo, hi;
    uint8_t q;
  } cases[] = {
      {1.0f, 0.5f, 128, 0, 255, 130},    // 130.5
      {-100.0f, 0.5f, 128, 0, 255, 0},   // -72 - 0.5, clamped
      {-3.0f, 1.0f, 0, -128, 127, 0xFD},
      {2.5f, 1.0f, 0, 0, 255, 3},        // 2.5 + 0.5 = 3
      {-2.5f, 1.0f, 0, -128, 127, 0xFD}, // -3
      {0.2f, 1.0f, 0, -128, 127, 0},
      {1e9f, 1.0f, 0, 0, 255, 255},
      {-1e9f, 1.0f, 0, -128, 127, 0x80},
      {kInf, 0.1f, 3, 0, 255, 255},
      {-kInf, 0.1f, 3, -128, 127, 0x80},
      {kNaN, 0.1f, 3, 0, 255, 0},
      {kNaN, 0.1f, 3, -128, 127, 0},
      {0.0f, 0.0f, 7, 0, 255, 0},  // 0 / 0 is NaN
      {1.0f, 0.0f, 7, 0, 255, 255},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Q8AQuantise(c.x, c.scale, c.zero, c.lo, c.hi), c.q) << c.x << " / " << c.scale;
}

TEST(Q8A, DequantiseAndRequantise) {
  // The stored byte has to be sign-extended before the call: 0xFD - 256 = -3. The zero point is
  // subtracted before scaling, as the next line shows with (130 - 128) x 0.5 = 1.
  EXPECT_EQ(Q8ADequantise(0xFD - 256, 1.0f, 0), -3.0f);
  EXPECT_EQ(Q8ADequantise(130, 0.5f, 128), 1.0f);
  // Equal formats with a power-of-two scale keep every byte.
  for (int q = 0; q < 256; ++q)
    ASSERT_EQ(Q8ARequantise(static_cast<uint8_t>(q), 17, 0.25f, 0.25f, 17), q);
  // 300 keeps its low byte; negatives, NaN give 0; beyond 32 bits 0xFF.
  EXPECT_EQ(Q8ARequantise(150, 0, 2.0f, 1.0f, 0), 44);
  // (10 - 20) x 1 = -10 lies below the unsigned range and gives 0 instead of wrapping to a high
  // byte.
  EXPECT_EQ(Q8ARequantise(10, 20, 1.0f, 1.0f, 0), 0);
  EXPECT_EQ(Q8ARequantise(10, 10, 1.0f, 0.0f, 0), 0);  // 0 / 0
  // (11 - 10) / 0 is infinite; this matches a 32-bit saturation whose low byte is kept, 0xFFFFFFFF
  // giving 0xFF.
  EXPECT_EQ(Q8ARequantise(11, 10, 1.0f, 0.0f, 0), 0xFF);  // inf
  EXPECT_EQ(Q8ARequantise(200, 0, 1e30f, 1e-10f, 0), 0xFF);
  EXPECT_EQ(Q8ARequantise(7, 0, 1.5f, 1.0f, 0), 10);  // 10.5 truncated
}

// ------------------------------------------------- through the converter

using conv_test::LogLevel;

// Builds the device-side description of w values in one row. The three outer dimensions are 1, so
// every stride can be the byte length of that row. Q8A is off unless asked for, and format fields
// not set here keep their defaults.
QelDnnBufAttrsImp Row(unsigned w, uint32_t bits, bool is_signed, int32_t exp, bool q8a = false,
                      uint8_t zero = 0, float scale = 1.0f) {
  QelDnnBufAttrsImp d;
  const unsigned dims[4] = {1, 1, 1, w};
  // Row length in bytes: 5 values of 16 bits take 10. The product must be a multiple of 8, or the
  // division loses the last partial byte.
  const unsigned bytes = w * bits / 8;
  const unsigned strides[4] = {bytes, bytes, bytes, bytes};
  d.set_dimensions(dims);
  d.set_strides(strides);
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = bits;
  f.plane_pack = 1;
  f.exp = exp;
  f.is_signed = is_signed;
  f.is_Q8A = q8a;
  f.Q8A_zero = zero;
  f.Q8A_scale = scale;
  d.set_format(f);
  return d;
}

// The host side of the float conversions; the factor 4 in the buffer sizes of PackRow and
// UnpackRow relies on these 32 bits.
QelDnnBufAttrsMemFormat HostFloat() {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = 32;
  f.is_float = true;
  return f;
}

// T must be as wide as the bit depth in d, because the output holds one T per input value: 8
// floats with int8_t mean 32 bytes in and 8 bytes out. The log and count pointers may be null when
// a caller has no use for them.
template <typename T>
std::vector<T> PackRow(const std::vector<float> &x, const QelDnnBufAttrsImp &d, bool reference,
                       std::string *log = nullptr, uint32_t *over = nullptr, uint32_t *under = nullptr,
                       Kernels kernels = BestKernels()) {
  QelFormatConverterImp conv;
  conv.UseReferenceWalks(reference);
  conv.UseKernels(kernels);
  std::vector<T> out(x.size());
  // Sizes are passed in bytes, and the buffers have to be set before the conversion is started.
  EXPECT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(x.data()),
                                           static_cast<unsigned>(x.size() * 4),
                                           reinterpret_cast<char *>(out.data()),
                                           static_cast<unsigned>(out.size() * sizeof(T))));
  // Only one capture of standard output can be active at a time, so it spans just the conversion
  // and ends before the function returns, even when no log is wanted.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conv.ConvertToHWFormat(HostFloat(), d));
  const std::string text = testing::internal::GetCapturedStdout();
  if (log) *log = text;
  // The converter was made for this call, so its counts belong to this row alone.
  if (over) *over = conv.overflow_count();
  if (under) *under = conv.underflow_count();
  return out;
}

// The way back from PackRow: q is the device data described by d, and each element becomes one
// 4-byte float. No kernel level is chosen here, so the converter keeps its own default.
template <typename T>
std::vector<float> UnpackRow(const std::vector<T> &q, const QelDnnBufAttrsImp &d, bool reference) {
  QelFormatConverterImp conv;
  conv.UseReferenceWalks(reference);
  std::vector<float> out(q.size());
  EXPECT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(q.data()),
                                             static_cast<unsigned>(q.size() * sizeof(T)),
                                             reinterpret_cast<char *>(out.data()),
                                             static_cast<unsigned>(out.size() * 4)));
  EXPECT_TRUE(conv.ConvertToHostFormat(HostFloat(), d));
  return out;
}

// Exponent -4 multiplies by 16. Over the top go 300 (4800) and 7.96875 (127.5, rounded to 128);
// below go -infinity and -300 (-4800). NaN becomes 0 and adds to neither count.
TEST(Converter, SignedByteEdgesAndTheOverflowLine) {
  LogLevel warnings(LIBVORN_LOG_WARNING);
  const std::vector<float> x = {1.03125f, 1.09375f, 300.0f, kNaN, -kInf, -300.0f, -8.03125f, 7.96875f};
  for (bool reference : {false, true}) {
    std::string log;
    uint32_t over = 0, under = 0;
    const auto q = PackRow<int8_t>(x, Row(8, 8, true, -4), reference, &log, &over, &under);
    // -128.5 rounds to -128 unclamped, 127.5 to 128 and is clamped.
    EXPECT_EQ(q, (std::vector<int8_t>{16, 18, 127, 0, -128, -128, -128, 127}));
    EXPECT_EQ(over, 2u);
    EXPECT_EQ(under, 2u);
    EXPECT_THAT(log, HasSubstr(": Number of overflowed values: 2\n"));
    EXPECT_THAT(log, HasSubstr(": Number of underflowed values: 2\n"));
  }
}

// 1 and 2 become 256 and 512, well inside 16 bits. The threshold is the one at which the test
// above does see count lines, so an empty log means none was written.
TEST(Converter, NoCountLinesWhenNothingClamps) {
  LogLevel warnings(LIBVORN_LOG_WARNING);
  std::string log;
  PackRow<uint16_t>({1.0f, 2.0f}, Row(2, 16, false, -8), false, &log);
  EXPECT_EQ(log, "");
}

TEST(Converter, FixedPointRoundTrips) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  for (bool reference : {false, true}) {
    // 10 / 4 = 2.5 rounds to 2, which unpacks to 8: values between the steps do not survive a
    // round trip.
    EXPECT_EQ(PackRow<uint8_t>({10.0f}, Row(1, 8, false, 2), reference), std::vector<uint8_t>{2});
    EXPECT_EQ(UnpackRow<uint8_t>({2}, Row(1, 8, false, 2), reference), std::vector<float>{8.0f});
    EXPECT_EQ(UnpackRow<int16_t>({-256, 32767}, Row(2, 16, true, -8), reference),
              (std::vector<float>{-1.0f, 32767.0f / 256}));
    // Values that are exact at the exponent come back unchanged.
    const std::vector<float> exact = {-128.0f, -0.0078125f, 0.0f, 127.9921875f, 3.25f};
    // The step at exponent -7 is 1/128 = 0.0078125, and each value above is a multiple of it: 3.25
    // is stored as 416 and 127.9921875 as 16383.
    const auto d = Row(5, 16, true, -7);
    EXPECT_EQ(UnpackRow<int16_t>(PackRow<int16_t>(exact, d, reference), d, reference), exact);
  }
}

TEST(Converter, Q8AQuantiseAndDequantise) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  for (bool reference : {false, true}) {
    EXPECT_EQ(PackRow<uint8_t>({1.0f, -100.0f}, Row(2, 8, false, 0, true, 128, 0.5f), reference),
              (std::vector<uint8_t>{130, 0}));
    // Signed Q8A with scale 1, seen as raw bytes: 200 stops at 127 and NaN is stored as 0, so
    // neither comes back as it went in.
    const auto s = Row(3, 8, true, 0, true, 0, 1.0f);
    const auto q = PackRow<uint8_t>({-3.0f, kNaN, 200.0f}, s, reference);
    EXPECT_EQ(q, (std::vector<uint8_t>{0xFD, 0, 127}));
    EXPECT_EQ(UnpackRow<uint8_t>(q, s, reference), (std::vector<float>{-3.0f, 0.0f, 127.0f}));
  }
}

// Requantising keeps the low byte instead of clamping, so a value that passes 255 is lost: 145
// goes out as 44 and comes back as 17, while 1 returns unchanged.
TEST(Converter, Q8AToQ8ARequantises) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  const auto d = Row(3, 8, false, 0, true, 10, 1.0f);
  QelDnnBufAttrsMemFormat host;
  host.bitdepth = 8;
  host.is_Q8A = true;
  host.Q8A_zero = 0;
  host.Q8A_scale = 2.0f;
  const std::vector<uint8_t> in = {145, 1, 0};
  for (bool reference : {false, true}) {
    // One converter serves both directions; the buffers are set again in between, with the first
    // output as the second input.
    QelFormatConverterImp conv;
    conv.UseReferenceWalks(reference);
    std::vector<uint8_t> out(3);
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(in.data()), 3,
                                             reinterpret_cast<char *>(out.data()), 3));
    ASSERT_TRUE(conv.ConvertToHWFormat(host, d));
    // 145 x 2 + 10 = 300 keeps 44; 1 x 2 + 10 = 12; 0 + 10.
    EXPECT_EQ(out, (std::vector<uint8_t>{44, 12, 10}));
    std::vector<uint8_t> back(3);
    ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(out.data()), 3,
                                               reinterpret_cast<char *>(back.data()), 3));
    ASSERT_TRUE(conv.ConvertToHostFormat(host, d));
    // (44 - 10) / 2 = 17; (12 - 10) / 2 = 1; 0.
    EXPECT_EQ(back, (std::vector<uint8_t>{17, 1, 0}));
  }
}

// Long rows of halfway and out-of-range values: the row kernels at every
// level and the value-by-value walk agree on every byte and every count.
TEST(Converter, RowKernelsMatchTheRulesOnEdgeValues) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  // Steps of 7 plus a half from -69999.5 to 70000.5 pass both ends of the 16-bit and 8-bit ranges.
  // Each is exact as a float, so at exponent 0 every one of them is a tie.
  std::vector<float> x;
  for (int i = -70000; i <= 70000; i += 7) x.push_back(static_cast<float>(i) + 0.5f);
  for (float v : {kNaN, kInf, -kInf, 3e38f, -3e38f, 4194303.5f, 4194304.0f, -4194305.0f, 1e-45f})
    x.push_back(v);
  const unsigned w = static_cast<unsigned>(x.size());
  for (Kernels k : {Kernels::Plain, Kernels::Vector, Kernels::Wide}) {
    // A level for which KernelsRun is false is skipped, not failed.
    if (!KernelsRun(k)) continue;
    SCOPED_TRACE(static_cast<int>(k));
    // The scale is 2^-exp: -127 gives 2^127, the largest power of two in a float, 126 gives
    // 2^-126, the smallest normal one, and -200 lies beyond the range.
    for (int32_t exp : {0, -1, 3, -127, 126, -200}) {
      SCOPED_TRACE(exp);
      // PackRow fills these through its pointers. The two calls inside one EXPECT_EQ may run in
      // either order, so each has its own pair.
      uint32_t o1, u1, o2, u2;
      EXPECT_EQ(PackRow<int16_t>(x, Row(w, 16, true, exp), false, nullptr, &o1, &u1, k),
                PackRow<int16_t>(x, Row(w, 16, true, exp), true, nullptr, &o2, &u2));
      EXPECT_EQ(o1, o2);
      EXPECT_EQ(u1, u2);
      EXPECT_EQ(PackRow<uint8_t>(x, Row(w, 8, false, exp), false, nullptr, &o1, &u1, k),
                PackRow<uint8_t>(x, Row(w, 8, false, exp), true, nullptr, &o2, &u2));
      EXPECT_EQ(o1, o2);
      EXPECT_EQ(u1, u2);
    }
  }
}

}  // namespace
}  // namespace vorn
