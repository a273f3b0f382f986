// Converter set-up: buffers, derived geometry, packed sizes, the support and
// layout checks, every refusal with its record and log line, statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_imp.h"
#include "qel_format_converter_test_util.h"
#include "qel_logger.h"

namespace vorn {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

using conv_test::LogLevel;

// Builds a format from the few properties that vary in these tests. The defaults give an unsigned
// fixed-point layout, so Fmt(8, 4) is unsigned 8-bit with four channels packed per plane, and
// Fmt(32, 1, true) is the plain float layout.
QelDnnBufAttrsMemFormat Fmt(uint32_t bits, uint32_t pack, bool is_float = false, bool is_signed = false,
                            bool q8a = false) {
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = bits;
  f.plane_pack = pack;
  f.is_float = is_float;
  f.is_signed = is_signed;
  f.is_Q8A = q8a;
  // Every format gets a scale of 1, so converted values can be compared without scaling. The dump
  // test below expects it back as Q8A_scale=1.000000.
  f.Q8A_scale = 1.0f;
  return f;
}

// Filled at run time, as Fmt is an ordinary function. The case tables further down copy it into
// their rows, so it must stay defined above them: within one source file such objects are
// initialised in order of definition.
const QelDnnBufAttrsMemFormat kHostFloat = Fmt(32, 1, true);

// Builds a description from two lists of equal length. The setters receive bare pointers, so the
// number of entries comes from set_dims_size alone; a strides list shorter than dims would leave
// nothing to stop a read past its end.
QelDnnBufAttrsImp Desc(const std::vector<unsigned> &dims, const std::vector<unsigned> &strides,
                       const QelDnnBufAttrsMemFormat &f) {
  QelDnnBufAttrsImp d;
  d.set_dims_size(static_cast<unsigned>(dims.size()));
  d.set_dimensions(dims.data());
  d.set_strides(strides.data());
  d.set_format(f);
  return d;
}

// ------------------------------------------------------------ geometry

struct GeometryCase {
  // Becomes part of the test name through the generator below, so it may hold just letters, digits
  // and underscores and must be unique in its table.
  const char *name;
  std::vector<unsigned> dims, strides;
  QelDnnBufAttrsMemFormat format;
  // In each row this equals N x ceil(C / plane_pack) x sH. For s16_groups_round_up, 17 channels in
  // packs of 16 need 2 groups, so 2 x 2 x 64 = 256.
  unsigned packed;  // CalculatePackedBufSize
  // What geometry() must report. With five dimensions the two middle ones fold into one: five_dims
  // has 3 x 4 = 12 for H and keeps the last, 5, for W.
  uint32_t N, C, H, W, sH, sW;
  // False only for dense_float, whose strides leave no gaps. float_padded_rows is float too, but
  // its rows hold 3 x 4 = 12 bytes in a stride of 16, so a straight copy would misplace values.
  bool needed;
};

// Runs one row of kGeometry per test.
class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, DerivesExtentsStridesAndPackedSize) {
  const GeometryCase &c = GetParam();
  LogLevel quiet(LIBVORN_LOG_NONE);
  QelFormatConverterImp conv;
  EXPECT_TRUE(conv.ConversionNeeded());  // before any set-up
  // Must come before geometry(): this call does the set-up whose results are read next. No buffers
  // are needed for it.
  EXPECT_EQ(conv.CalculatePackedBufSize(Desc(c.dims, c.strides, c.format)), c.packed);
  uint32_t n, ch, h, w, sh, sw;
  conv.geometry(&n, &ch, &h, &w, &sh, &sw);
  EXPECT_EQ(n, c.N);
  EXPECT_EQ(ch, c.C);
  EXPECT_EQ(h, c.H);
  EXPECT_EQ(w, c.W);
  EXPECT_EQ(sh, c.sH);
  EXPECT_EQ(sw, c.sW);
  EXPECT_EQ(conv.ConversionNeeded(), c.needed);
}

// Zeros in the first two strides show that the size doesn't come from them. In
// plane_stride_derived the third stride is 0 as well, so the plane is taken as 3 rows x 32 = 96
// bytes, and two groups of 4 channels make 192. In three_dims the absent fourth stride is 8 / 8 =
// 1.
const GeometryCase kGeometry[] = {
    {"dense_float", {1, 3, 4, 5}, {240, 240, 80, 20}, Fmt(32, 1, true), 240, 1, 3, 4, 5, 80, 20, false},
    {"u8_pack4", {1, 3, 4, 5}, {80, 80, 80, 20}, Fmt(8, 4), 80, 1, 3, 4, 5, 80, 20, true},
    {"five_dims", {2, 8, 3, 4, 5}, {0, 0, 60, 20, 5}, Fmt(8, 1), 960, 2, 8, 12, 5, 60, 5, true},
    {"plane_stride_derived", {1, 8, 3, 5}, {0, 0, 0, 32}, Fmt(8, 4), 192, 1, 8, 3, 5, 96, 32, true},
    {"three_dims", {2, 6, 8}, {96, 48, 8}, Fmt(8, 1), 96, 2, 6, 8, 1, 8, 1, true},
    {"float_padded_rows", {1, 2, 2, 3}, {0, 0, 32, 16}, Fmt(32, 1, true), 64, 1, 2, 2, 3, 32, 16, true},
    {"s16_groups_round_up", {2, 17, 1, 2}, {0, 0, 64, 64}, Fmt(16, 16, false, true), 256, 2, 17, 1, 2, 64, 64, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Geometry, testing::ValuesIn(kGeometry),
                         [](const testing::TestParamInfo<GeometryCase> &i) { return i.param.name; });

struct RefusedGeometry {
  const char *name;
  std::vector<unsigned> dims, strides;
  QelDnnBufAttrsMemFormat format;
  // The record expected straight after Init, before CalculatePackedBufSize puts its own in place.
  const char *init_message;
};

// Runs one row of kRefused per test.
class GeometryRefused : public testing::TestWithParam<RefusedGeometry> {};

// CalculatePackedBufSize reports 0 under its own record; the record that
// Init made is what the failing step said.
TEST_P(GeometryRefused, PackedSizeIsZero) {
  const RefusedGeometry &c = GetParam();
  LogLevel quiet(LIBVORN_LOG_NONE);
  QelFormatConverterImp conv;
  const QelDnnBufAttrsImp d = Desc(c.dims, c.strides, c.format);
  // The device format also serves as host format here, since the failures in this table come from
  // shape, strides and packing. The record must be examined before the next call on the converter,
  // which replaces it.
  EXPECT_FALSE(conv.Init(d.format(), d));
  EXPECT_EQ(conv.GetLastError()->GetName(), c.init_message);
  EXPECT_THAT(conv.GetLastError()->GetPlace(), HasSubstr(":Init:"));
  EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  // A size of 0 is the failure signal of this query, so a caller has to test for it before
  // allocating.
  EXPECT_EQ(conv.CalculatePackedBufSize(d), 0u);
  EXPECT_EQ(conv.GetLastError()->GetName(), "Initialization of the Format Converter failed");
  EXPECT_THAT(conv.GetLastError()->GetPlace(), HasSubstr(":CalculatePackedBufSize:"));
}

// The overflow rows pass the 32-bit limit at different steps. packed_size_overflow: 3 x 0x60000000
// = 0x120000000. plane_stride_overflow: 0x10000 rows x 0x10000 bytes = 2^32.
// rows_product_overflow: folding 0x10000 x 0x10001 already exceeds it, before any stride is
// applied. For two_dims, 4 / 10 gives the stride of 0.
const RefusedGeometry kRefused[] = {
    // Two dimensions: the later positions divide the stride down to 0.
    {"two_dims", {6, 10}, {40, 4}, Fmt(8, 1), "Provided stride = 0"},
    {"no_dims", {}, {}, Fmt(8, 1), "Provided stride = 0"},
    {"zero_row_stride", {1, 2, 2, 2}, {8, 8, 4, 0}, Fmt(8, 1), "Provided stride = 0"},
    {"plane_pack_zero", {1, 2, 2, 2}, {8, 8, 4, 2}, Fmt(8, 0), "Provided plane_pack = 0"},
    {"packed_size_overflow", {3, 1, 1, 1}, {0, 0, 0x60000000u, 4}, Fmt(8, 1),
     "Integer overflow when calculating packet buf size"},
    {"plane_stride_overflow", {1, 1, 0x10000u, 8}, {0, 0, 0, 0x10000u}, Fmt(8, 1),
     "Integer overflow when calculating packet buf size"},
    {"rows_product_overflow", {1, 1, 0x10000u, 0x10001u, 2}, {0, 0, 4, 4, 4}, Fmt(8, 1),
     "Integer overflow when calculating packet buf size"},
    // W x plane_pack x bytes is 2^32: wrapped, it derived a plane of 0 bytes.
    {"row_bytes_overflow", {1, 1, 2, 0x40000000u}, {0, 0, 0, 4}, Fmt(8, 4),
     "Integer overflow when calculating packet buf size"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GeometryRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedGeometry> &i) { return i.param.name; });

TEST(SafeMultiply, SixtyFourBitProductWithOverflowFlag) {
  // Starts as true so that the first check proves the call clears the flag itself rather than
  // leaving it alone.
  bool overflow = true;
  EXPECT_EQ(safe_multiply(&overflow, {3, 5, 7}), 105u);
  EXPECT_FALSE(overflow);
  // 0x10000 x 0xFFFF is 0xFFFF0000, which still fits in 32 bits and is no overflow.
  EXPECT_EQ(safe_multiply(&overflow, {0x10000u, 0xFFFFu}), 0xFFFF0000u);
  EXPECT_FALSE(overflow);
  // The product is 2^33. It would fit in 64 bits, yet it counts as overflow, because the limit is
  // what a 32-bit size can hold. The result is then 0, the same as for a zero factor, so callers
  // must look at the flag to tell the two apart.
  EXPECT_EQ(safe_multiply(&overflow, {0x10000u, 0x10000u, 2}), 0u);
  EXPECT_TRUE(overflow);
  // A zero factor ends it with the flag clear, even after an overflow.
  EXPECT_EQ(safe_multiply(&overflow, {0x10000u, 0x10000u, 0, 5}), 0u);
  EXPECT_FALSE(overflow);
  // The empty product is 1, the neutral value for multiplication.
  EXPECT_EQ(safe_multiply(&overflow, {}), 1u);
}

// The order of the tests decides when several flags are set: float first, then Q8A, then
// signedness with bit depth. So a signed 16-bit Q8A format gives 6 and not 3. Code 0 means that no
// class matched, as with 12 or 4 bits. A code other than 0 doesn't yet mean support: float gives 1
// at 16 bits too, and IsMemFormatSupported refuses that.
TEST(FormatCodes, ClassifiedInOrder) {
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(16, 1, true)), 1u);  // float wins
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(16, 1, false, true, true)), 6u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(16, 1, false, true)), 3u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(8, 1, false, true)), 5u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(12, 1, false, true)), 0u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(16, 1)), 2u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(8, 1)), 4u);
  EXPECT_EQ(QelFormatConverterImp::BufferMemFormat(Fmt(4, 1)), 0u);
}

// ------------------------------------------------------------ buffers

TEST(Buffers, ZeroSizeOrNullIsRefusedButSetsTheDirection) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  QelFormatConverterImp conv;
  std::vector<float> host(4, 1.5f);
  std::vector<float> dev(4, 0.0f);
  const auto d = Desc({1, 1, 1, 4}, {16, 16, 16, 16}, Fmt(32, 1, true));
  // Valid buffers for the other direction first.
  ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), 16,
                                             reinterpret_cast<char *>(host.data()), 16));
  const char *h = reinterpret_cast<const char *>(host.data());
  char *o = reinterpret_cast<char *>(dev.data());
  // Each row spoils exactly one of the four arguments, so each check is shown to work alone.
  struct {
    const char *in;
    unsigned in_size;
    char *out;
    unsigned out_size;
  } bad[] = {{h, 0, o, 16}, {h, 16, o, 0}, {nullptr, 16, o, 16}, {h, 16, nullptr, 16}};
  for (const auto &b : bad) {
    EXPECT_FALSE(conv.SetBuffsForHWConversion(b.in, b.in_size, b.out, b.out_size));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Zero-size or no buffer provided!");
    EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
    // The place names SetBuffs, not the public function that was called.
    EXPECT_THAT(conv.GetLastError()->GetPlace(), HasSubstr(":SetBuffs:"));
  }
  // The direction is host-to-device now; the earlier buffers stay.
  EXPECT_FALSE(conv.ConvertToHostFormat(kHostFloat, d));
  // INVALID_STATE shows that the refused calls did switch the direction: the buffers were set for
  // host conversion, and that operation is now turned down.
  EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_STATE);
  EXPECT_TRUE(conv.ConvertToHWFormat(kHostFloat, d));
  // The two began as 0.0 and 1.5, so equality proves that a copy took place. It would hold
  // whichever of them was overwritten.
  EXPECT_EQ(dev, host);
}

TEST(Buffers, ConversionWithoutBuffersIsRefused) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  const auto dense = Desc({1, 1, 1, 4}, {16, 16, 16, 16}, Fmt(32, 1, true));
  const auto packed = Desc({1, 1, 1, 4}, {4, 4, 4, 4}, Fmt(8, 1));
  // One layout would be copied and the other converted, so both routes are shown to need buffers.
  // A new converter per layout keeps state from carrying over.
  for (const auto *d : {&dense, &packed}) {
    QelFormatConverterImp conv;
    EXPECT_FALSE(conv.ConvertToHostFormat(kHostFloat, *d));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Packer isn't initilized correctly");
    // Called directly because ConvertToHostFormat overwrites the set-up's record with its own
    // general one; this is how the precise reason becomes visible.
    EXPECT_FALSE(conv.InitAndVerify(kHostFloat, *d));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Buffers set incorrectly");
    EXPECT_THAT(conv.GetLastError()->GetPlace(), HasSubstr(":InitAndVerify:"));
  }
}

// ------------------------------------------------------ verification

struct Refusal {
  // Also the suffix of the test name, with the same limits on characters and uniqueness.
  const char *name;
  std::vector<unsigned> dims, strides;
  QelDnnBufAttrsMemFormat device, host;
  // Compared after the reorder operation, which keeps this record; the plain operation leaves a
  // different one.
  const char *message;  // the record InitAndVerify leaves
  // Matched as a substring, so a row may give just the start of a line, as row_wider_than_stride
  // does.
  const char *log;      // its ERROR line
};

// Runs one row of kRefusals per test, in both directions.
class Refused : public testing::TestWithParam<Refusal> {};

// The plain operations replace the set-up's record with code 13, the reorder
// operations keep it; neither touches a buffer.
TEST_P(Refused, ByTheSetUpWithItsRecord) {
  const Refusal &c = GetParam();
  const auto d = Desc(c.dims, c.strides, c.device);
  // Far larger than any layout in the table needs, so a refusal can't come from a short buffer.
  // The two fill patterns differ, so a stray write in either direction would show in the final
  // comparison.
  std::vector<unsigned char> host(4096, 0x11), dev(4096, 0x22);
  // Errors have to be logged here, since the test reads the log lines as well as the records.
  LogLevel errors(LIBVORN_LOG_ERROR);
  for (bool to_device : {true, false}) {
    QelFormatConverterImp conv;
    if (to_device)
      ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 4096,
                                               reinterpret_cast<char *>(dev.data()), 4096));
    else
      ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), 4096,
                                                 reinterpret_cast<char *>(host.data()), 4096));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(to_device ? conv.ConvertToHWFormat(c.host, d) : conv.ConvertToHostFormat(c.host, d));
    const std::string plain_log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(plain_log, HasSubstr(c.log));
    EXPECT_THAT(plain_log, HasSubstr("Packer isn't initilized correctly\n"));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Packer isn't initilized correctly");
    EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_STATE);
    EXPECT_THAT(conv.GetLastError()->GetPlace(),
                HasSubstr(to_device ? ":ConvertToHWFormat:" : ":ConvertToHostFormat:"));

    // This shape doesn't match the descriptions in the table. It doesn't matter, because the
    // set-up refuses before the shape plays a part, as the expected record shows.
    const unsigned src[4] = {1, 1, 1, 1};
    testing::internal::CaptureStdout();
    // Runs on the same converter as the failed plain operation. The record is the one for the
    // layout and not "Buffers set incorrectly", so the buffers and the direction survive a failed
    // conversion.
    EXPECT_FALSE(to_device ? conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW, c.host, d)
                           : conv.ReorderAndConvertToHostFormat(src, QelFormatConverter::NCHW_to_NHWC, c.host, d));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.log));
    EXPECT_EQ(conv.GetLastError()->GetName(), c.message);
    EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  }
  EXPECT_EQ(host, std::vector<unsigned char>(4096, 0x11));
  EXPECT_EQ(dev, std::vector<unsigned char>(4096, 0x22));
}

// The layout rows each break one rule. row_wider_than_stride: 3 x 4 x 1 = 12 bytes in a stride of
// 8. rows_longer_than_plane: 3 rows x 4 = 12 bytes in a plane of 10. The last two fit, but a
// stride of 5 or 9 bytes isn't a multiple of the 2-byte element, so later rows or planes would
// start in the middle of one. host_code_zero has a valid device side and fails on the host format
// alone.
const Refusal kRefusals[] = {
    {"init_failed", {1, 2, 2, 2}, {8, 8, 4, 0}, Fmt(8, 1), kHostFloat,
     "Initialization of the Format Converter failed", "Initialization of the Format Converter failed\n"},
    {"unsupported_bitdepth", {1, 2, 2, 2}, {16, 16, 8, 4}, Fmt(12, 1), kHostFloat,
     "Memory format not supported", "Memory format not supported\n"},
    {"host_code_zero", {1, 2, 2, 2}, {8, 8, 4, 2}, Fmt(8, 1), Fmt(12, 1),
     "Memory format not supported", "Memory format not supported\n"},
    // A float value is 32 bits: a 16-bit float layout would be read and
    // written as 4-byte words past its rows.
    {"float_bitdepth_16", {1, 2, 2, 2}, {32, 32, 8, 8}, Fmt(16, 1, true), kHostFloat,
     "Memory format not supported", "Memory format not supported\n"},
    {"float_bitdepth_16_packed", {1, 8, 2, 2}, {32, 32, 16, 8}, Fmt(16, 4, true), kHostFloat,
     "Memory format not supported", "Memory format not supported\n"},
    {"q8a_bitdepth_16", {1, 2, 2, 2}, {16, 16, 8, 4}, Fmt(16, 1, false, false, true), kHostFloat,
     "Memory format not supported", "Memory format not supported\n"},
    {"row_wider_than_stride", {1, 4, 2, 3}, {0, 0, 16, 8}, Fmt(8, 4), kHostFloat,
     "Packed layout does not fit its strides", "Packed layout does not fit its strides (W 3 x plane_pack 4 x 1B"},
    {"rows_longer_than_plane", {1, 2, 3, 4}, {0, 0, 10, 4}, Fmt(8, 1), kHostFloat,
     "Packed layout does not fit its strides", "Packed layout does not fit its strides"},
    {"odd_row_stride_16bit", {1, 2, 2, 2}, {0, 0, 10, 5}, Fmt(16, 1), kHostFloat,
     "Packed layout does not fit its strides", "Packed layout does not fit its strides"},
    {"odd_plane_stride_16bit", {1, 2, 2, 2}, {0, 0, 9, 4}, Fmt(16, 1), kHostFloat,
     "Packed layout does not fit its strides", "Packed layout does not fit its strides"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &i) { return i.param.name; });

// Device formats need a known code and, for float and Q8A, the matching width: 32 and 8 bits. The
// host side is looser: unsigned 16-bit passes, and 12 bits, which has code 0, doesn't.
TEST(Support, FormatsTheKernelsHandle) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  struct {
    QelDnnBufAttrsMemFormat device, host;
    bool supported;
  } cases[] = {
      {Fmt(32, 1, true), kHostFloat, true},          {Fmt(16, 1, true), kHostFloat, false},
      {Fmt(8, 1, true), kHostFloat, false},          {Fmt(8, 1, false, false, true), kHostFloat, true},
      {Fmt(16, 1, false, true, true), kHostFloat, false}, {Fmt(16, 1, false, true), kHostFloat, true},
      {Fmt(8, 1), kHostFloat, true},                 {Fmt(10, 1), kHostFloat, false},
      {Fmt(8, 1), Fmt(8, 1, false, false, true), true}, {Fmt(8, 1), Fmt(16, 1), true},
      {Fmt(8, 1), Fmt(12, 1), false},
  };
  for (const auto &c : cases) {
    QelFormatConverterImp conv;
    const auto d = Desc({1, 1, 1, 1}, {4, 4, 4, 4}, c.device);
    // Init succeeds for the unsupported formats too. It checks the geometry and leaves the format
    // to IsMemFormatSupported, so a caller must ask both.
    ASSERT_TRUE(conv.Init(c.host, d));
    EXPECT_EQ(conv.IsMemFormatSupported(), c.supported) << c.device.bitdepth;
  }
}

TEST(Support, SuspiciousHostFormatIsWarnedAbout) {
  LogLevel warnings(LIBVORN_LOG_WARNING);
  QelFormatConverterImp conv;
  const auto d = Desc({1, 1, 1, 4}, {4, 4, 4, 4}, Fmt(8, 1));
  testing::internal::CaptureStdout();
  // This query takes no host format, and for a fixed-point device layout it logs the warning. Init
  // with a float host, below, must stay silent for the same layout.
  EXPECT_EQ(conv.CalculatePackedBufSize(d), 4u);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              MatchesRegex("\\[WARNING\\] [^:]+:[0-9]+: Suspicious host buffer format \\(not F32, nor Q8A\\)\n"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(conv.Init(kHostFloat, d));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A dense float tensor needs no conversion, yet the reorder operations run
// their walks anyway and so still verify the format: a 16-bit "float" with
// dense 2-byte strides is refused there.
TEST(Support, ReorderOfCopyOnlyLayoutStillVerifies) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  std::vector<unsigned char> host(64, 1), dev(64, 2);
  const auto d = Desc({1, 2, 2, 2}, {16, 16, 8, 4}, Fmt(16, 1, true));
  QelFormatConverterImp conv;
  // 32 bytes hold the 8 host values as floats and 16 bytes hold the packed side, so the sizes fit
  // and the refusal is due to the format.
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 32,
                                           reinterpret_cast<char *>(dev.data()), 16));
  const unsigned src[4] = {1, 2, 2, 2};
  EXPECT_FALSE(conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW, kHostFloat, d));
  EXPECT_EQ(conv.GetLastError()->GetName(), "Memory format not supported");
  EXPECT_THAT(conv.GetLastError()->GetPlace(), HasSubstr(":ReorderAndConvertToHWFormat:"));
  EXPECT_EQ(dev, std::vector<unsigned char>(64, 2));
}

// ... but takes any host format, as the copy would, and moves the words.
TEST(Support, ReorderOfCopyOnlyLayoutTakesOddHostFormatsAsFloats) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  // Dense: each row is 2 x 4 = 8 bytes, equal to both its row and plane stride, so a plain
  // conversion would be a copy.
  const auto d = Desc({1, 2, 1, 2}, {16, 8, 8, 8}, Fmt(32, 1, true));
  const std::vector<float> host = {1, 2, 3, 4};  // NHWC
  std::vector<float> dev(4, 0.0f);
  QelFormatConverterImp conv;
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 16,
                                           reinterpret_cast<char *>(dev.data()), 16));
  // The shape is given in the order of the source, here NHWC: one row of two pixels with two
  // channels. The pixels are (1, 2) and (3, 4), so the first channel plane becomes 1, 3 and the
  // second 2, 4.
  const unsigned src[4] = {1, 1, 2, 2};
  EXPECT_TRUE(conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW, Fmt(12, 1), d));
  EXPECT_EQ(dev, (std::vector<float>{1, 3, 2, 4}));
}

// ------------------------------------------------------------ sizes

struct SizeCase {
  // Serves as test name suffix, like the names in the other tables.
  const char *name;
  bool to_device;
  // Always host first and device second, whatever the direction; the test body hands them over as
  // input or output.
  unsigned host_size, dev_size;
  QelDnnBufAttrsMemFormat host;
  // Compared literally, spelling included. The wording isn't the same for both directions, so each
  // row has its own.
  const char *message;
  const char *log;
};

// Runs one row of kSizes per test.
class Sizes : public testing::TestWithParam<SizeCase> {};

// u8, 1 x 3 x 2 x 2 with plane_pack 4: 16 packed bytes, 12 host values.
TEST_P(Sizes, ShortBuffersAreRefusedUntouched) {
  const SizeCase &c = GetParam();
  const auto d = Desc({1, 3, 2, 2}, {16, 16, 16, 8}, Fmt(8, 4));
  // The real buffers hold 64 bytes while the converter is told of at most 48. A write beyond the
  // stated size would thus land in known bytes and be caught, without damaging other memory.
  std::vector<unsigned char> host(64, 0x11), dev(64, 0x22);
  QelFormatConverterImp conv;
  if (c.to_device)
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), c.host_size,
                                             reinterpret_cast<char *>(dev.data()), c.dev_size));
  else
    ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), c.dev_size,
                                               reinterpret_cast<char *>(host.data()), c.host_size));
  // DEBUG, so that the supplementary lines about the buffer format are captured along with the
  // error.
  LogLevel all(LIBVORN_LOG_DEBUG);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.to_device ? conv.ConvertToHWFormat(c.host, d) : conv.ConvertToHostFormat(c.host, d));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr(c.log));
  EXPECT_EQ(conv.GetLastError()->GetName(), c.message);
  EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(host, std::vector<unsigned char>(64, 0x11));
  EXPECT_EQ(dev, std::vector<unsigned char>(64, 0x22));
}

// Each failing size is one byte short. Twelve values need 48 bytes as float and 12 as Q8A, so 47
// and 11 are refused; the packed side needs 16, so 15 is. The exception is to_host_output_format,
// with 40. The logged 0x6 and 0x1 are the codes BufferMemFormat gives for Q8A and float.
const SizeCase kSizes[] = {
    {"to_device_output", true, 48, 15, kHostFloat, "Output buffer too small",
     "[ERROR]"},
    {"to_device_input", true, 47, 16, kHostFloat, "Input bufer too small",
     "Input bufer too small (47B, but needed 48B)\n"},
    {"to_device_input_q8a", true, 11, 16, Fmt(8, 1, false, false, true), "Input bufer too small",
     "Input buffer format is 0x6\n"},
    {"to_host_input", false, 48, 15, kHostFloat, "Input buffer too small",
     "Input buffer too small (15B, but needed 16B)\n"},
    {"to_host_output", false, 47, 16, kHostFloat, "Output buffer too small",
     "Output buffer too small (47B, but needed 48B)\n"},
    {"to_host_output_format", false, 40, 16, kHostFloat, "Output buffer too small",
     "Output buffer format is 0x1\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Sizes, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<SizeCase> &i) { return i.param.name; });

// The description is dumped at DEBUG when the device buffer is short.
TEST(Sizes, ShortDeviceBufferDumpsTheDescription) {
  auto d = Desc({1, 3, 2, 2}, {16, 16, 16, 8}, Fmt(8, 4));
  d.set_name("t");
  // Set just so that the dump has a known value to print; the size that is checked, 16, is worked
  // out from shape and strides.
  d.set_size(16);
  std::vector<float> host(12);
  std::vector<unsigned char> dev(16);
  QelFormatConverterImp conv;
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 48,
                                           reinterpret_cast<char *>(dev.data()), 15));
  LogLevel all(LIBVORN_LOG_DEBUG);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conv.ConvertToHWFormat(kHostFloat, d));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Output buffer too small (15B, but needed 16B)\n"));
  EXPECT_THAT(log, HasSubstr("[DEBUG] "));
  EXPECT_THAT(log, HasSubstr(": QelDnnBufAttrs: id=0 size=16 dims=[1,3,2,2] strides=[16,16,16,8] order=0 "
                             "bitdepth=8 plane_pack=4 exp=0 is_signed=0 is_float=0 is_Q8A=0 "
                             "Q8A_zero=0 Q8A_scale=1.000000 name=t\n"));
  // Shapes print up to their first 0.
  testing::internal::CaptureStdout();
  // The zero in third place ends the dims after 1,3, hiding the 5, and strides that begin with 0
  // print as an empty list.
  conv.PrintBuffAttrs(Desc({1, 3, 0, 5}, {0, 0, 0, 0}, Fmt(8, 1)));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(" dims=[1,3] strides=[] "));
}

// Host data that is neither float nor Q8A is warned about and taken as
// floats; a short host buffer then bounds the walk in both directions.
TEST(Sizes, UnsupportedHostFormatStaysInsideTheHostBuffer) {
  // One pixel with four channels in a single pack: 4 device bytes, and 16 host bytes if the values
  // are floats.
  const auto d = Desc({1, 4, 1, 1}, {4, 4, 4, 4}, Fmt(8, 4));
  const QelDnnBufAttrsMemFormat odd = Fmt(16, 1);
  std::vector<float> host = {2, 3, 4, 5};
  std::vector<unsigned char> dev(4, 0xEE);
  QelFormatConverterImp conv;
  // Only 8 of the 16 host bytes are declared. They hold two floats, so 2 and 3 are converted and
  // the last two device bytes keep their 0xEE.
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 8,
                                           reinterpret_cast<char *>(dev.data()), 4));
  LogLevel warnings(LIBVORN_LOG_WARNING);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conv.ConvertToHWFormat(odd, d));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Unsupported format.\n"));
  EXPECT_EQ(dev, (std::vector<unsigned char>{2, 3, 0xEE, 0xEE}));

  // A Q8A host format with a fixed-point device: checked as bytes, written
  // as floats, so only whole floats inside the buffer are written.
  std::vector<float> out(4, -1.0f);
  // Four values counted as bytes fit in 5, so the size check passes. Written as floats, just one
  // fits whole in 5 bytes, so out[0] becomes 2 and the rest keep -1.
  ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), 4,
                                             reinterpret_cast<char *>(out.data()), 5));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conv.ConvertToHostFormat(Fmt(8, 1, false, false, true), d));
  // The text isn't needed, but the capture has to be closed: googletest allows one stdout capture
  // at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, (std::vector<float>{2, -1, -1, -1}));
}

// ------------------------------------------------------------ copy path

TEST(CopyOnly, DenseFloatIsCopiedWithinBothBuffers) {
  // Rows of 5 x 4 = 20 bytes, planes of 4 x 20 = 80 and three planes make 240 bytes with no gaps,
  // which selects the copy.
  const auto d = Desc({1, 3, 4, 5}, {240, 240, 80, 20}, Fmt(32, 1, true));
  std::vector<unsigned char> host(240), dev(260, 0x5A);
  // The index stays below 240, so each byte gets a value of its own and a shifted copy can't pass
  // unnoticed.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i);
  QelFormatConverterImp conv;
  // Three sizes are in play: 240 bytes of input, 250 declared as output and 260 allocated. The
  // copy has to stop at the smaller declared size, so dev[240] keeps its fill.
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 240,
                                           reinterpret_cast<char *>(dev.data()), 250));
  LogLevel info(LIBVORN_LOG_INFO);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conv.ConvertToHWFormat(kHostFloat, d));
  const std::string log = testing::internal::GetCapturedStdout();
  // MatchesRegex must match the whole text, so this also fixes the order of the two lines and
  // rules out others. Differing sizes are merely warned about; the conversion still succeeds.
  EXPECT_THAT(log, MatchesRegex("\\[INFO\\] [^:]+:[0-9]+: No packing needed. Data copied.\n"
                                "\\[WARNING\\] [^:]+:[0-9]+: Packed and unpacked buf size differs.Should be the same.\n"));
  EXPECT_TRUE(std::equal(host.begin(), host.end(), dev.begin()));
  EXPECT_EQ(dev[240], 0x5A);

  std::vector<unsigned char> back(240, 0);
  // The reverse case: 250 bytes of input against 240 of output, so now the output is what limits
  // the copy.
  ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), 250,
                                             reinterpret_cast<char *>(back.data()), 240));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conv.ConvertToHostFormat(kHostFloat, d));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Packed and unpacked buffer size should be the same. (packed: 250, unpacked: 240)\n"));
  EXPECT_EQ(back, host);
}

// ------------------------------------------------------------ statistics

TEST(Statistics, OneLinePerConversionThenNone) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  // Rows of 2 bytes in a stride of 4, so the device side takes 8 bytes for 4 values.
  const auto d = Desc({1, 1, 2, 2}, {8, 8, 8, 4}, Fmt(8, 1));
  std::vector<float> host(4, 1.0f);
  std::vector<unsigned char> dev(8);
  QelFormatConverterImp conv;
  // A null list must be tolerated, even before the first conversion.
  conv.GetPerfStatistics(nullptr);
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 16,
                                           reinterpret_cast<char *>(dev.data()), 8));
  ASSERT_TRUE(conv.ConvertToHWFormat(kHostFloat, d));
  ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), 8,
                                             reinterpret_cast<char *>(host.data()), 16));
  const unsigned src[4] = {1, 1, 2, 2};
  ASSERT_TRUE(conv.ReorderAndConvertToHostFormat(src, QelFormatConverter::NCHW_to_NHWC, kHostFloat, d));
  std::vector<std::string> lines = {"kept"};
  conv.GetPerfStatistics(&lines);
  // New lines are appended behind what the caller already had: one kept entry plus one line per
  // conversion, oldest first.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  // 16B is the size of the host side, 4 floats, and not the 8 bytes on the device. The reorder
  // line below reports the same although its direction is reversed.
  EXPECT_THAT(lines[1], MatchesRegex("ConvertToHWFormat\\(\\) 16B, time: [0-9]+\\.[0-9]{6} usec"));
  EXPECT_THAT(lines[2], MatchesRegex("ReorderAndConvertToHostFormat\\(\\) 16B, time: [0-9]+\\.[0-9]{6} usec"));
  conv.GetPerfStatistics(&lines);
  // Reading empties the stored timings, so a second read adds nothing.
  EXPECT_EQ(lines.size(), 3u);
}

// Timings nobody reads stay bounded; the newest are kept.
TEST(Statistics, UnreadTimingsStayBounded) {
  LogLevel quiet(LIBVORN_LOG_NONE);
  const auto d = Desc({1, 1, 1, 4}, {4, 4, 4, 4}, Fmt(8, 1));
  std::vector<float> host(4, 1.0f);
  std::vector<unsigned char> dev(4);
  QelFormatConverterImp conv;
  // 3000 conversions are well past the upper bound checked below, so the store must have dropped
  // entries by then.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 16,
                                             reinterpret_cast<char *>(dev.data()), 4));
    ASSERT_TRUE(conv.ConvertToHWFormat(kHostFloat, d));
  }
  std::vector<std::string> lines;
  conv.GetPerfStatistics(&lines);
  // A range and not an exact count, which leaves the converter free in how it trims, as long as
  // 512 to 1024 timings remain.
  EXPECT_GE(lines.size(), 512u);
  EXPECT_LE(lines.size(), 1024u);
}

TEST(Interface, FactoryAndAxisOrders) {
  // The caller owns the returned object, so it goes straight into a unique_ptr and is deleted
  // through the interface type.
  std::unique_ptr<QelFormatConverter> conv(CreateFormatConverter());
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->GetLastError()->GetCode(), QelRet::SUCCESS);
  // A converter that hasn't failed yet still has a record: success, with nothing around the colon
  // that separates the parts of the place.
  EXPECT_EQ(conv->GetLastError()->GetPlace(), ":");
  // Entry i names the source axis that ends up at position i. Going to NHWC, position 1 takes axis
  // 2 (H) and position 3 takes axis 1 (C). The two tables are inverses, so applying one after the
  // other restores the order.
  const unsigned char to_nhwc[4] = {0, 2, 3, 1}, to_nchw[4] = {0, 3, 1, 2};
  EXPECT_EQ(std::memcmp(QelFormatConverter::NCHW_to_NHWC, to_nhwc, 4), 0);
  EXPECT_EQ(std::memcmp(QelFormatConverter::NHWC_to_NCHW, to_nchw, 4), 0);
}

}  // namespace
}  // namespace vorn
