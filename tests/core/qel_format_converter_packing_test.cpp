// Packing, unpacking and reordering against a reference built here from the
// packed layout's addressing: every data byte and every padding byte of the
// device buffer is checked (padding keeps its fill), by the reference walk and
// by the row walks at every kernel level this machine runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs_imp.h"
#include "qel_format_converter_imp.h"
#include "qel_format_converter_isa.h"
#include "qel_format_converter_rules.h"
#include "qel_logger.h"

namespace vorn {
namespace {

using fmtconv::FixedPack;
using fmtconv::FixedPackScale;

// Kinds of device value. In all but the last the host side holds 4-byte floats; Q8A_Q8A has
// quantised bytes on both sides, so it needs its own branch wherever host values are read or
// written.
enum class Dev { F32, U16, S16, U8, S8, Q8A_U, Q8A_S, Q8A_Q8A };

struct Format {
  const char *name;
  Dev dev;
  // Power of two that one stored step is worth: with exp -1 a host value 3 is stored as 6. The Q8A
  // and float rows leave it at 0.
  int32_t exp;
};

const Format kFormats[] = {
    {"f32", Dev::F32, 0},      {"u16", Dev::U16, -6},     {"s16", Dev::S16, -9},
    {"u8", Dev::U8, -2},       {"s8", Dev::S8, -3},       {"s8e2", Dev::S8, 2},
    {"q8a_u", Dev::Q8A_U, 0},  {"q8a_s", Dev::Q8A_S, 0},  {"q8a_q8a", Dev::Q8A_Q8A, 0},
    // Scales that single precision cannot hold take the double-precision rule.
    {"s16em140", Dev::S16, -140}, {"u8e130", Dev::U8, 130}, {"s8em127", Dev::S8, -127},
};

struct Shape {
  uint32_t N, C, H, W, p;
  // Counted in values, not bytes, so the same shape gives wider padding for wider formats: 3
  // values are 3 bytes in u8 and 12 in f32.
  uint32_t row_pad, plane_pad;  // extra values after each row and group
};

// Every shape is run with every format, so one row here adds as many cases as kFormats has
// entries, each in both host orders. Rows must differ in at least one field, since the case names
// are built from all of them and gtest refuses duplicates.
const Shape kShapes[] = {
    {1, 3, 2, 2, 4, 0, 0},   {1, 3, 2, 2, 1, 2, 0},    {2, 17, 3, 5, 16, 3, 7},
    {2, 16, 4, 8, 16, 0, 0}, {1, 8, 3, 5, 4, 1, 5},    {2, 5, 3, 7, 1, 1, 3},
    {1, 32, 2, 70, 4, 0, 2}, {1, 6, 2, 3, 3, 1, 1},    {1, 64, 2, 2, 32, 0, 0},
    {1, 40, 1, 9, 64, 5, 0}, {3, 2, 2, 66, 2, 0, 0},   {1, 12, 2, 67, 8, 2, 0},
    {1, 1, 1, 1, 1, 0, 0},   {2, 7, 5, 130, 1, 0, 0},  {1, 70, 2, 67, 1, 1, 2},
    {1, 70, 1, 21, 4, 0, 1},  {1, 20, 1, 300, 1, 0, 0},  {1, 8, 1, 300, 4, 1, 0},
    {1, 48, 3, 260, 16, 0, 0}, {2, 2, 5, 4, 1, 0, 0},
    // Planar rows from channel-last hosts: whole 16 x 16 and 8 x 8 tiles,
    // ragged channel and column edges, blocks narrower than the row, and
    // channel counts so large that a block is a single tile wide.
    {1, 16, 2, 16, 1, 0, 0},  {2, 35, 3, 40, 1, 3, 5},  {1, 8, 2, 24, 1, 0, 1},
    {1, 130, 2, 300, 1, 1, 0}, {1, 1100, 1, 40, 1, 0, 0}, {1, 2, 3, 17, 1, 0, 0},
    // Dense planes walked as one long row, in blocks that cross row ends.
    {1, 64, 3, 300, 1, 0, 0}, {2, 40, 3, 350, 1, 0, 3},
    // Dense rows walked as one long row, in blocks that cross row ends.
    {1, 32, 5, 300, 16, 0, 0}, {2, 8, 3, 100, 4, 0, 3},
    // Wide plane packs: whole and partial last groups, padded strides, rows
    // that are not whole 32-value blocks.
    {1, 67, 2, 37, 32, 1, 3}, {1, 96, 3, 33, 32, 0, 0}, {1, 129, 2, 21, 64, 2, 1},
    {1, 64, 2, 40, 64, 0, 0}, {2, 131, 2, 9, 128, 0, 5}, {1, 256, 2, 20, 128, 0, 0},
    // ... in blocks of columns: a dense plane whose blocks cross row ends
    // and a padded row longer than one block, each with a partial last group.
    {1, 70, 3, 1400, 32, 0, 0}, {1, 40, 2, 4100, 64, 1, 2},
};

// The walks compared: the reference walk, then the row walks at each level.
struct Walk {
  const char *name;
  bool reference;
  fmtconv::Kernels kernels;
};
// CheckOrder passes over the levels that KernelsRun denies, so on a machine without them the later
// entries are simply not exercised.
const Walk kWalks[] = {
    {"reference walk", true, fmtconv::Kernels::Plain},
    {"row walk, plain kernels", false, fmtconv::Kernels::Plain},
    {"row walk, 128-bit kernels", false, fmtconv::Kernels::Vector},
    {"row walk, 256-bit kernels", false, fmtconv::Kernels::Wide},
};

uint32_t Bytes(Dev d) {
  switch (d) {
    case Dev::F32: return 4;
    case Dev::U16:
    case Dev::S16: return 2;
    default: return 1;
  }
}

QelDnnBufAttrsMemFormat DeviceFormat(const Format &f, uint32_t p) {
  QelDnnBufAttrsMemFormat m;
  m.plane_pack = p;
  m.exp = f.exp;
  m.bitdepth = Bytes(f.dev) * 8;
  m.is_float = f.dev == Dev::F32;
  m.is_signed = f.dev == Dev::S16 || f.dev == Dev::S8 || f.dev == Dev::Q8A_S;
  m.is_Q8A = f.dev == Dev::Q8A_U || f.dev == Dev::Q8A_S || f.dev == Dev::Q8A_Q8A;
  // Host and device of the Q8A_Q8A format get different zeros (100 and 121) and scales (0.5 and
  // 0.75), so copying the bytes unchanged can't pass for a conversion.
  m.Q8A_zero = f.dev == Dev::Q8A_S ? 3 : 121;
  m.Q8A_scale = f.dev == Dev::Q8A_Q8A ? 0.75f : 0.0625f;
  return m;
}

QelDnnBufAttrsMemFormat HostFormat(const Format &f) {
  QelDnnBufAttrsMemFormat m;
  if (f.dev == Dev::Q8A_Q8A) {
    m.is_Q8A = true;
    m.bitdepth = 8;
    m.Q8A_zero = 100;
    m.Q8A_scale = 0.5f;
  } else {
    m.is_float = true;
    m.bitdepth = 32;
  }
  return m;
}

// Byte addressing of the packed buffer, computed apart from the converter. G is the number of
// channel groups in a batch item, b the bytes per value, sW the bytes from row to row and sH the
// bytes from group to group, padding included in both.
struct Geometry {
  uint32_t N, C, H, W, p, G, b, sW, sH;
  size_t Offset(uint32_t n, uint32_t c, uint32_t y, uint32_t x) const {
    // Group c / p picks the plane and c % p the lane within a pixel. For shape 2x17x3x5 with p 16,
    // pads 3 and 7 and one-byte values, sW is 83 and sH 256; value (1, 16, 2, 4) is in group 3, at
    // 768 + 166 + 64 = 998 of 1024 bytes. The casts widen the products to size_t before they can
    // wrap.
    return (size_t{n} * G + c / p) * sH + size_t{y} * sW + (size_t{x} * p + c % p) * b;
  }
  size_t Bytes() const { return size_t{N} * G * sH; }
  size_t Count() const { return size_t{N} * C * H * W; }
};

Geometry MakeGeometry(const Shape &s, uint32_t b) {
  // Rounds the channels up to whole groups, 17 channels at p 16 giving 2. The strides start at 0
  // and are filled in below, sW first because sH is built from it.
  Geometry g{s.N, s.C, s.H, s.W, s.p, (s.C + s.p - 1) / s.p, b, 0, 0};
  g.sW = (s.W * s.p + s.row_pad) * b;
  g.sH = s.H * g.sW + s.plane_pad * b;
  return g;
}

QelDnnBufAttrsImp Describe(const Geometry &g, const QelDnnBufAttrsMemFormat &f) {
  QelDnnBufAttrsImp d;
  const unsigned dims[4] = {g.N, g.C, g.H, g.W};
  // From the outside in: the whole buffer, one batch item, one group, one row, all in bytes. The
  // second entry steps over all groups of an item, not over one channel.
  const unsigned strides[4] = {static_cast<unsigned>(g.Bytes()), g.G * g.sH, g.sH, g.sW};
  d.set_dimensions(dims);
  d.set_strides(strides);
  d.set_format(f);
  d.set_size(static_cast<unsigned>(g.Bytes()));
  return d;
}

// Host values that reach every rounding and saturation case, including
// halfway values at the format's exponent, NaN and infinities.
std::vector<float> HostFloats(size_t count, uint32_t seed, int32_t exp) {
  // A fixed seed gives the same values on every run, so a failing byte index can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  // Reaches past both ends of the 16-bit ranges, signed and unsigned, so the scaled integers below
  // saturate in either direction as well as fit.
  std::uniform_int_distribution<int> ints(-40000, 70000);
  std::vector<float> v(count);
  for (auto &x : v) {
    switch (pick(rng)) {
      // An integer plus one half, scaled by the exponent, lands exactly between two stored steps:
      // 5.5 / 64 for exp -6. The sum needs few enough bits that float holds it exactly. With exp
      // 130 the result overflows to an infinity, which is a valid input too.
      case 0: x = std::ldexp(static_cast<float>(ints(rng)) + 0.5f, exp); break;
      case 1: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 2: x = pick(rng) < 5 ? INFINITY : -INFINITY; break;
      case 3: x = pick(rng) < 5 ? 3e38f : -3e38f; break;
      case 4: x = std::ldexp(static_cast<float>(ints(rng)), exp); break;
      // Picks 5 to 9 come here, so about half of the values are ordinary numbers and the rest are
      // the special cases.
      default: x = wide(rng);
    }
  }
  return v;
}

std::vector<uint8_t> HostBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(count);
  for (auto &x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// One device value from one host value, with the converter's value rules.
struct Expect {
  Format f;
  QelDnnBufAttrsMemFormat dev, host;
  // Saturation counts gathered by Pack over a whole buffer, later compared with the converter's
  // own counters. Only the fixed-point kinds pass them on; for float and Q8A kinds they stay 0,
  // and the converter must report 0 as well.
  uint32_t over = 0, under = 0;

  void Pack(const unsigned char *h, unsigned char *d) {
    float x = 0;
    // Skipped for Q8A_Q8A because its host value is a single byte, and a 4-byte read at the last
    // element would run off the buffer.
    if (f.dev != Dev::Q8A_Q8A) std::memcpy(&x, h, 4);
    const double s = FixedPackScale(dev.exp);
    switch (f.dev) {
      case Dev::F32: std::memcpy(d, h, 4); break;
      case Dev::U16: {
        const uint16_t q = static_cast<uint16_t>(FixedPack(x, s, 0, 65535, &over, &under));
        std::memcpy(d, &q, 2);
        break;
      }
      case Dev::S16: {
        const int16_t q = static_cast<int16_t>(FixedPack(x, s, -32768, 32767, &over, &under));
        std::memcpy(d, &q, 2);
        break;
      }
      case Dev::U8: *d = static_cast<uint8_t>(FixedPack(x, s, 0, 255, &over, &under)); break;
      // A negative result is kept as its two's complement byte: -128 is stored as 0x80. Unpack has
      // to cast back to int8_t to see the sign again.
      case Dev::S8: *d = static_cast<uint8_t>(FixedPack(x, s, -128, 127, &over, &under)); break;
      case Dev::Q8A_U: *d = fmtconv::Q8AQuantise(x, dev.Q8A_scale, dev.Q8A_zero, 0, 255); break;
      case Dev::Q8A_S: *d = fmtconv::Q8AQuantise(x, dev.Q8A_scale, dev.Q8A_zero, -128, 127); break;
      case Dev::Q8A_Q8A:
        *d = fmtconv::Q8ARequantise(*h, host.Q8A_zero, host.Q8A_scale, dev.Q8A_scale, dev.Q8A_zero);
        break;
    }
  }

  // Const on purpose for its callers: the counts that Pack left must survive the unpacking, since
  // CheckOrder compares them again for each later walk.
  void Unpack(const unsigned char *d, unsigned char *h) const {
    const float k = fmtconv::FixedUnpackFactor(dev.exp);
    float x = 0;
    switch (f.dev) {
      case Dev::F32: std::memcpy(&x, d, 4); break;
      case Dev::U16: {
        uint16_t q;
        std::memcpy(&q, d, 2);
        x = fmtconv::FixedUnpack(q, k);
        break;
      }
      case Dev::S16: {
        int16_t q;
        std::memcpy(&q, d, 2);
        x = fmtconv::FixedUnpack(q, k);
        break;
      }
      case Dev::U8: x = fmtconv::FixedUnpack(*d, k); break;
      case Dev::S8: x = fmtconv::FixedUnpack(static_cast<int8_t>(*d), k); break;
      case Dev::Q8A_U: x = fmtconv::Q8ADequantise(*d, dev.Q8A_scale, dev.Q8A_zero); break;
      case Dev::Q8A_S:
        x = fmtconv::Q8ADequantise(static_cast<int8_t>(*d), dev.Q8A_scale, dev.Q8A_zero);
        break;
      case Dev::Q8A_Q8A:
        *h = fmtconv::Q8ARequantise(*d, dev.Q8A_zero, dev.Q8A_scale, host.Q8A_scale, host.Q8A_zero);
        // Leaves before the shared 4-byte copy below, which would overwrite the three host bytes
        // that follow this one.
        return;
    }
    std::memcpy(h, &x, 4);
  }
};

// Expected and actual buffers both start out with this byte, so a padding byte the converter
// writes with another value differs from the expectation. Data bytes may happen to equal it
// without harm.
constexpr unsigned char kFill = 0xA5;

// Host element index of device value (n, c, y, x) for each host order.
using HostIndex = size_t (*)(const Geometry &, uint32_t, uint32_t, uint32_t, uint32_t);
// Channels are the outer planes here. In a 1x3x2x2 tensor the value at channel 1, row 0, column 1
// has index (1 * 2 + 0) * 2 + 1 = 5.
size_t Nchw(const Geometry &g, uint32_t n, uint32_t c, uint32_t y, uint32_t x) {
  return ((size_t{n} * g.C + c) * g.H + y) * g.W + x;
}
// Channels lie side by side within a pixel. The same value of the 1x3x2x2 tensor has index (0 * 2
// + 1) * 3 + 1 = 4.
size_t Nhwc(const Geometry &g, uint32_t n, uint32_t c, uint32_t y, uint32_t x) {
  return ((size_t{n} * g.H + y) * g.W + x) * g.C + c;
}

struct Case {
  Shape shape;
  Format format;
};

// Builds names such as f32_1x3x2x2_p4_r0_g0. gtest takes only letters, digits and underscores and
// wants each name once, so both paddings are part of it.
std::string CaseName(const testing::TestParamInfo<Case> &info) {
  const Shape &s = info.param.shape;
  return std::string(info.param.format.name) + "_" + std::to_string(s.N) + "x" +
         std::to_string(s.C) + "x" + std::to_string(s.H) + "x" + std::to_string(s.W) + "_p" +
         std::to_string(s.p) + "_r" + std::to_string(s.row_pad) + "_g" + std::to_string(s.plane_pad);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Shape &s : kShapes)
    for (const Format &f : kFormats) cases.push_back({s, f});
  return cases;
}

class PackingTable : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The threshold is a global of the library, so it is kept here and put back in TearDown;
    // otherwise tests that run later in this process would stay silent.
    saved_threshold_ = libvorn_log_treshold;
    libvorn_log_treshold = LIBVORN_LOG_NONE;
    const Case &c = GetParam();
    dev_format_ = DeviceFormat(c.format, c.shape.p);
    host_format_ = HostFormat(c.format);
    // The geometry needs the value width, and the seed and the host buffer size below need the
    // geometry, so this order of steps matters.
    g_ = MakeGeometry(c.shape, Bytes(c.format.dev));
    host_element_ = c.format.dev == Dev::Q8A_Q8A ? 1 : 4;
    // Taken from the geometry, so formats of equal width share a seed for one shape, and their
    // random draws match.
    const uint32_t seed = static_cast<uint32_t>(g_.Count() * 131 + g_.sH);
    host_.resize(g_.Count() * host_element_);
    if (host_element_ == 4) {
      const auto v = HostFloats(g_.Count(), seed, c.format.exp);
      std::memcpy(host_.data(), v.data(), host_.size());
    } else {
      host_ = HostBytes(g_.Count(), seed);
    }
  }
  void TearDown() override { libvorn_log_treshold = saved_threshold_; }

  // The device buffer that packing must produce, and the counts.
  std::vector<unsigned char> ExpectedDevice(HostIndex index, Expect *e) const {
    std::vector<unsigned char> d(g_.Bytes(), kFill);
    for (uint32_t n = 0; n < g_.N; ++n)
      for (uint32_t c = 0; c < g_.C; ++c)
        for (uint32_t y = 0; y < g_.H; ++y)
          for (uint32_t x = 0; x < g_.W; ++x)
            e->Pack(&host_[index(g_, n, c, y, x) * host_element_], &d[g_.Offset(n, c, y, x)]);
    return d;
  }

  // Works from any device buffer, not only one just packed. Each host element is written once, so
  // no fill is left in the result.
  std::vector<unsigned char> ExpectedHost(const std::vector<unsigned char> &dev, HostIndex index,
                                          const Expect &e) const {
    std::vector<unsigned char> h(host_.size(), kFill);
    for (uint32_t n = 0; n < g_.N; ++n)
      for (uint32_t c = 0; c < g_.C; ++c)
        for (uint32_t y = 0; y < g_.H; ++y)
          for (uint32_t x = 0; x < g_.W; ++x)
            e.Unpack(&dev[g_.Offset(n, c, y, x)], &h[index(g_, n, c, y, x) * host_element_]);
    return h;
  }

  // Packs with the plain operation (nhwc false) or the NHWC reorder.
  std::vector<unsigned char> PackWith(const Walk &walk, bool nhwc, uint32_t *over, uint32_t *under) {
    // A new converter for every run, so the counters read at the end belong to this conversion
    // alone.
    QelFormatConverterImp conv;
    conv.UseReferenceWalks(walk.reference);
    conv.UseKernels(walk.kernels);
    std::vector<unsigned char> d(g_.Bytes(), kFill);
    const QelDnnBufAttrsImp desc = Describe(g_, dev_format_);
    EXPECT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host_.data()),
                                             static_cast<unsigned>(host_.size()),
                                             reinterpret_cast<char *>(d.data()),
                                             static_cast<unsigned>(d.size())));
    // Extents are listed in the order of the source, which is channel-last here; UnpackWith lists
    // the device's N, C, H, W instead.
    const unsigned src[4] = {g_.N, g_.H, g_.W, g_.C};
    const bool ok = nhwc ? conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW,
                                                            host_format_, desc)
                         : conv.ConvertToHWFormat(host_format_, desc);
    EXPECT_TRUE(ok) << conv.GetLastError()->GetName();
    *over = conv.overflow_count();
    *under = conv.underflow_count();
    return d;
  }

  std::vector<unsigned char> UnpackWith(const std::vector<unsigned char> &dev, const Walk &walk,
                                        bool nhwc) {
    QelFormatConverterImp conv;
    conv.UseReferenceWalks(walk.reference);
    conv.UseKernels(walk.kernels);
    std::vector<unsigned char> h(host_.size(), kFill);
    const QelDnnBufAttrsImp desc = Describe(g_, dev_format_);
    EXPECT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()),
                                               static_cast<unsigned>(dev.size()),
                                               reinterpret_cast<char *>(h.data()),
                                               static_cast<unsigned>(h.size())));
    const unsigned src[4] = {g_.N, g_.C, g_.H, g_.W};
    const bool ok = nhwc ? conv.ReorderAndConvertToHostFormat(src, QelFormatConverter::NCHW_to_NHWC,
                                                              host_format_, desc)
                         : conv.ConvertToHostFormat(host_format_, desc);
    EXPECT_TRUE(ok) << conv.GetLastError()->GetName();
    return h;
  }

  // Checks packing and unpacking by every walk for one host order.
  void CheckOrder(bool nhwc) {
    const HostIndex index = nhwc ? Nhwc : Nchw;
    Expect e{GetParam().format, dev_format_, host_format_};
    // Must run before the loop, because it fills the counts in e that every walk is compared with.
    // It runs once, so they aren't added up again per walk.
    const auto want_dev = ExpectedDevice(index, &e);
    for (const Walk &walk : kWalks) {
      if (!fmtconv::KernelsRun(walk.kernels)) continue;
      SCOPED_TRACE(walk.name);
      uint32_t over = 0, under = 0;
      const auto dev = PackWith(walk, nhwc, &over, &under);
      ASSERT_EQ(dev.size(), want_dev.size());
      // Compares byte by byte instead of whole vectors, so a failure names the first wrong offset,
      // which Geometry::Offset can be traced back from.
      for (size_t i = 0; i < dev.size(); ++i)
        ASSERT_EQ(dev[i], want_dev[i]) << "device byte " << i;
      EXPECT_EQ(over, e.over);
      EXPECT_EQ(under, e.under);
      // Unpacks the expected buffer and not the one this walk packed, so an error in packing can't
      // cancel out or cause one in unpacking.
      const auto host = UnpackWith(want_dev, walk, nhwc);
      const auto want_host = ExpectedHost(want_dev, index, e);
      for (size_t i = 0; i < host.size(); ++i)
        ASSERT_EQ(host[i], want_host[i]) << "host byte " << i;
    }
  }

  Geometry g_{};
  QelDnnBufAttrsMemFormat dev_format_, host_format_;
  // Bytes per host value: 4 for floats, 1 for quantised bytes. It scales every HostIndex result
  // into a byte offset of host_.
  uint32_t host_element_ = 4;
  std::vector<unsigned char> host_;
  int saved_threshold_ = 0;
};

TEST_P(PackingTable, NchwHostMatchesLayoutAddressing) { CheckOrder(false); }

TEST_P(PackingTable, NhwcHostMatchesLayoutAddressing) { CheckOrder(true); }

INSTANTIATE_TEST_SUITE_P(Layouts, PackingTable, testing::ValuesIn(AllCases()), CaseName);

// ------------------------------------------------------------ permutations

struct Fixture {
  Geometry g;
  QelDnnBufAttrsMemFormat dev;
  QelDnnBufAttrsImp desc;
  QelDnnBufAttrsMemFormat host;
};

// Unsigned bytes with exp -1, so a stored byte is twice the host value. Whole numbers from 0 to
// 127 come back exactly, which lets the tests below compare for equality.
Fixture U8Fixture(const Shape &s) {
  Format f{"u8", Dev::U8, -1};
  Fixture fx{MakeGeometry(s, 1), DeviceFormat(f, s.p), {}, HostFormat(f)};
  // Has to follow the braces above, since the description is derived from the geometry and format
  // they set.
  fx.desc = Describe(fx.g, fx.dev);
  return fx;
}

uint8_t PackU8(float x) {
  // The counts are required by FixedPack but dropped, as the values used with it stay in range.
  uint32_t o = 0, u = 0;
  return static_cast<uint8_t>(FixedPack(x, FixedPackScale(-1), 0, 255, &o, &u));
}

// Row-major index over four extents.
size_t RowMajor(const uint64_t coord[4], const uint64_t ext[4]) {
  // The first extent takes no part: coordinates {1, 0, 2, 1} in extents {2, 3, 4, 5} give ((1 * 3
  // + 0) * 4 + 2) * 5 + 1 = 71.
  return static_cast<size_t>(((coord[0] * ext[1] + coord[1]) * ext[2] + coord[2]) * ext[3] + coord[3]);
}

class Permutations : public testing::TestWithParam<std::array<unsigned char, 4>> {};

// Every order of the four axes, source extents agreeing with the device
// tensor: packing and then unpacking with the inverse order gives back the
// source, and each device value is the source element the order names.
TEST_P(Permutations, EveryOrderAddressesTheNamedSourceElement) {
  const auto order = GetParam();
  // All four extents differ, so swapped axes lead to other elements. Six channels at p 4 leave the
  // second group half used, and both paddings are present.
  const Fixture fx = U8Fixture({2, 6, 3, 5, 4, 1, 2});
  const uint64_t dev_ext[4] = {fx.g.N, fx.g.C, fx.g.H, fx.g.W};
  uint64_t src_ext[4];
  // Device axis k is fed by source axis order[k]. For order {0, 3, 1, 2} the device extents 2, 6,
  // 3, 5 become source extents {2, 3, 5, 6}, which is a channel-last source.
  for (int k = 0; k < 4; ++k) src_ext[order[k]] = dev_ext[k];
  const unsigned src_dims[4] = {static_cast<unsigned>(src_ext[0]), static_cast<unsigned>(src_ext[1]),
                                static_cast<unsigned>(src_ext[2]), static_cast<unsigned>(src_ext[3])};
  std::vector<float> host(fx.g.Count());
  // The largest value, 119, packs to 238 and so never saturates. There are 180 elements, so the
  // last 60 repeat the first values.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 120);

  std::vector<unsigned char> want(fx.g.Bytes(), kFill);
  for (uint32_t n = 0; n < fx.g.N; ++n)
    for (uint32_t c = 0; c < fx.g.C; ++c)
      for (uint32_t y = 0; y < fx.g.H; ++y)
        for (uint32_t x = 0; x < fx.g.W; ++x) {
          const uint64_t d[4] = {n, c, y, x};
          uint64_t s[4];
          for (int k = 0; k < 4; ++k) s[order[k]] = d[k];
          want[fx.g.Offset(n, c, y, x)] = PackU8(host[RowMajor(s, src_ext)]);
        }

  for (bool reference : {false, true}) {
    QelFormatConverterImp conv;
    conv.UseReferenceWalks(reference);
    std::vector<unsigned char> dev(fx.g.Bytes(), kFill);
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()),
                                             static_cast<unsigned>(host.size() * 4),
                                             reinterpret_cast<char *>(dev.data()),
                                             static_cast<unsigned>(dev.size())));
    ASSERT_TRUE(conv.ReorderAndConvertToHWFormat(src_dims, order.data(), fx.host, fx.desc));
    EXPECT_EQ(dev, want);

    // Back: the device tensor is the source, the inverse order restores.
    unsigned char inverse[4];
    // If order sends source axis order[k] to k, the way back sends k to order[k]: {0, 3, 1, 2} has
    // the inverse {0, 2, 3, 1}.
    for (unsigned char k = 0; k < 4; ++k) inverse[order[k]] = k;
    // No source value is negative, so an element that the way back misses shows up as -1.
    std::vector<float> back(host.size(), -1.0f);
    const unsigned dev_dims[4] = {fx.g.N, fx.g.C, fx.g.H, fx.g.W};
    unsigned char inv_order[4];
    // Destination axis k of the way back takes device axis inverse[k].
    for (int k = 0; k < 4; ++k) inv_order[k] = inverse[k];
    ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()),
                                               static_cast<unsigned>(dev.size()),
                                               reinterpret_cast<char *>(back.data()),
                                               static_cast<unsigned>(back.size() * 4)));
    ASSERT_TRUE(conv.ReorderAndConvertToHostFormat(dev_dims, inv_order, fx.host, fx.desc));
    for (size_t i = 0; i < host.size(); ++i) ASSERT_EQ(back[i], host[i]) << i;
  }
}

std::vector<std::array<unsigned char, 4>> AllOrders() {
  std::vector<std::array<unsigned char, 4>> v;
  // Must start in ascending order: next_permutation steps upward and returns false after the last
  // order, so any other start would lose some. The do loop keeps the first order, giving 24 in
  // all.
  std::array<unsigned char, 4> o{0, 1, 2, 3};
  do v.push_back(o);
  while (std::next_permutation(o.begin(), o.end()));
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllOrders, Permutations, testing::ValuesIn(AllOrders()),
                         [](const testing::TestParamInfo<std::array<unsigned char, 4>> &i) {
                           return std::to_string(i.param[0]) + std::to_string(i.param[1]) +
                                  std::to_string(i.param[2]) + std::to_string(i.param[3]);
                         });

// Source extents that disagree with the device tensor: the device's dense
// index is split over the source extents (to the host) and the result placed
// by the order; nothing outside the host buffer is written.
TEST(Reorder, DisagreeingExtentsSplitTheDenseIndex) {
  // One value per group and no padding, so the byte offset equals the dense index and each byte
  // can hold its own index.
  const Fixture fx = U8Fixture({1, 4, 2, 3, 1, 0, 0});
  std::vector<unsigned char> dev(fx.g.Bytes());
  for (size_t i = 0; i < dev.size(); ++i) dev[i] = static_cast<unsigned char>(i);
  const unsigned src_dims[4] = {2, 3, 2, 2};  // 24 elements, as the device has
  const unsigned char order[4] = {0, 2, 3, 1};
  const uint64_t src_ext[4] = {2, 3, 2, 2};
  // Entry k is src_ext[order[k]], so a change to either of those arrays has to be carried over
  // here by hand.
  const uint64_t dst_ext[4] = {2, 2, 2, 3};
  // The four floats past the 24 aren't part of the size given to the converter, so they must still
  // be -7 at the end.
  std::vector<float> want(24 + 4, -7.0f), got(24 + 4, -7.0f);
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x) {
        uint64_t i = (c * 2 + y) * 3 + x, s[4], d[4];
        // Splits from the last axis back. Index 17 (c 2, y 1, x 2) gives s = {1, 1, 0, 1}, the
        // order turns that into d = {1, 0, 1, 1}, and want[16] becomes 17 * 0.5 = 8.5.
        for (int k = 3; k >= 0; --k) {
          s[k] = i % src_ext[k];
          i /= src_ext[k];
        }
        for (int k = 0; k < 4; ++k) d[k] = s[order[k]];
        want[RowMajor(d, dst_ext)] = fmtconv::FixedUnpack(dev[fx.g.Offset(0, c, y, x)], 0.5f);
      }
  QelFormatConverterImp conv;
  ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()),
                                             static_cast<unsigned>(dev.size()),
                                             reinterpret_cast<char *>(got.data()), 24 * 4));
  ASSERT_TRUE(conv.ReorderAndConvertToHostFormat(src_dims, order, fx.host, fx.desc));
  EXPECT_EQ(got, want);
}

// The NHWC fast path reads the second batch item from H x W x C onward.
TEST(Reorder, NhwcSecondBatchItemStartsAfterTheFirst) {
  const Fixture fx = U8Fixture({2, 2, 1, 2, 1, 0, 0});
  // An item is 1 x 2 x 2 = 4 floats, so the second one starts at the value 10.
  const std::vector<float> host = {2, 4, 6, 8, 10, 12, 14, 16};  // NHWC
  std::vector<unsigned char> dev(fx.g.Bytes(), 0);
  QelFormatConverterImp conv;
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 32,
                                           reinterpret_cast<char *>(dev.data()),
                                           static_cast<unsigned>(dev.size())));
  const unsigned src[4] = {2, 1, 2, 2};
  ASSERT_TRUE(conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW, fx.host, fx.desc));
  // exp -1 doubles each value: n0 c0 {2,6}, n0 c1 {4,8}, n1 c0 {10,14}, n1 c1 {12,16}.
  EXPECT_EQ(dev, (std::vector<unsigned char>{4, 12, 8, 16, 20, 28, 24, 32}));
}

// Orders that do not name each axis once are refused before anything is
// read or written.
TEST(Reorder, OrdersThatAreNotPermutationsAreRefused) {
  const Fixture fx = U8Fixture({1, 2, 2, 2, 1, 0, 0});
  std::vector<float> host(8, 1.0f);
  std::vector<unsigned char> dev(fx.g.Bytes(), kFill);
  const unsigned src[4] = {1, 2, 2, 2};
  // In turn: an axis just out of range, one axis named twice, one named four times, and a value
  // far out of range.
  const unsigned char bad[][4] = {{0, 1, 2, 4}, {0, 0, 2, 3}, {3, 3, 3, 3}, {255, 1, 2, 0}};
  for (const auto &order : bad) {
    QelFormatConverterImp conv;
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 32,
                                             reinterpret_cast<char *>(dev.data()),
                                             static_cast<unsigned>(dev.size())));
    EXPECT_FALSE(conv.ReorderAndConvertToHWFormat(src, order, fx.host, fx.desc));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Axis order is not a permutation of 4 axes");
    EXPECT_EQ(conv.GetLastError()->GetCode(), QelRet::INVALID_ARGUMENT);
    ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()),
                                               static_cast<unsigned>(dev.size()),
                                               reinterpret_cast<char *>(host.data()), 32));
    EXPECT_FALSE(conv.ReorderAndConvertToHostFormat(src, order, fx.host, fx.desc));
    EXPECT_EQ(conv.GetLastError()->GetName(), "Axis order is not a permutation of 4 axes");
  }
  // Checked after all the refused calls in both directions, so one stray write by any of them is
  // seen.
  EXPECT_EQ(dev, std::vector<unsigned char>(fx.g.Bytes(), kFill));
  EXPECT_EQ(host, std::vector<float>(8, 1.0f));
  QelFormatConverterImp conv;
  ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 32,
                                           reinterpret_cast<char *>(dev.data()),
                                           static_cast<unsigned>(dev.size())));
  EXPECT_FALSE(conv.ReorderAndConvertToHWFormat(src, nullptr, fx.host, fx.desc));
  EXPECT_FALSE(conv.ReorderAndConvertToHWFormat(nullptr, QelFormatConverter::NHWC_to_NCHW, fx.host, fx.desc));
  // Reads the error of the call with null dimensions, the latest one; for the null order above
  // only the refusal is checked.
  EXPECT_EQ(conv.GetLastError()->GetName(), "No source dimensions provided");
}

// The reorder operations check no sizes: short buffers are converted as far
// as they reach and nothing beyond them is touched.
TEST(Reorder, ShortBuffersAreNeverOverrun) {
  const Fixture fx = U8Fixture({1, 4, 2, 3, 4, 1, 1});
  const unsigned src[4] = {1, 2, 3, 4};
  std::vector<float> host(24, 6.0f);
  // The buffer has 2 * (3 * 4 + 1) + 1 = 27 bytes. Size 1 ends after one lane, 7 inside the second
  // pixel, and 26 holds all data and lacks only a padding byte, so there the host side is what
  // runs short.
  for (uint32_t dev_size : {1u, 7u, static_cast<uint32_t>(fx.g.Bytes()) - 1}) {
    std::vector<unsigned char> dev(fx.g.Bytes(), kFill);
    QelFormatConverterImp conv;
    // Both vectors are longer than the sizes announced here, so a write too far lands in memory
    // the test owns and can be seen as a changed value.
    ASSERT_TRUE(conv.SetBuffsForHWConversion(reinterpret_cast<const char *>(host.data()), 40,
                                             reinterpret_cast<char *>(dev.data()), dev_size));
    ASSERT_TRUE(conv.ReorderAndConvertToHWFormat(src, QelFormatConverter::NHWC_to_NCHW, fx.host, fx.desc));
    for (size_t i = dev_size; i < dev.size(); ++i) ASSERT_EQ(dev[i], kFill) << i;
    std::vector<float> out(24, -1.0f);
    ASSERT_TRUE(conv.SetBuffsForHostConversion(reinterpret_cast<const char *>(dev.data()), dev_size,
                                               reinterpret_cast<char *>(out.data()), 40));
    const unsigned dsrc[4] = {1, 4, 2, 3};
    ASSERT_TRUE(conv.ReorderAndConvertToHostFormat(dsrc, QelFormatConverter::NCHW_to_NHWC, fx.host, fx.desc));
    // The announced 40 bytes hold 10 floats, so elements from index 10 on must keep their starting
    // value.
    for (size_t i = 10; i < out.size(); ++i) ASSERT_EQ(out[i], -1.0f) << i;
  }
}

}  // namespace
}  // namespace vorn
