// Format-word decoding and the byte-stride calculation.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qel_mbs_parser.h"
#include "qel_mbs_parser_internal.h"

namespace {

// Checks two steps of the parser: splitting a format word into its fields, and filling in the byte
// strides of a tensor. Both run mainly from tables of cases, where each row carries its inputs and
// the exact result expected. Strides are worked out from the last dimension towards the first: the
// last one is a row's bytes, and each earlier one is at least the next stride times the dimension
// at its own index. Error text on standard error is compared whole, so the wording of the messages
// is part of what is tested.
constexpr uint32_t kU = MBS_STRIDE_UNKNOWN;
constexpr uint32_t kSentinel = 0xA5A5A5A5u;  // marks strides that must stay untouched

// ---- Format word --------------------------------------------------------------

TEST(FormatWord, TablesHoldTheDecodedValues) {
  // The position in each array is the code found in the format word. The two size checks must pass
  // before the comparisons, or memcmp could read past the shorter array.
  const uint32_t depths[] = {4, 5, 6, 7, 8, 10, 12, 16, 32};
  // Codes 1 and 3 stand for no valid packing and hold 0, which the decoder passes on without
  // failing.
  const uint32_t packs[] = {1, 0, 4, 0, 16, 32, 64, 128};
  ASSERT_EQ(sizeof bitdepth_lut, sizeof depths);
  ASSERT_EQ(sizeof plane_pack_lut, sizeof packs);
  EXPECT_EQ(0, memcmp(bitdepth_lut, depths, sizeof depths));
  EXPECT_EQ(0, memcmp(plane_pack_lut, packs, sizeof packs));
}

struct FormatCase {
  const char *name;
  uint32_t word;
  vorn_mbs::Format want;
};

// In the last row, 0x81C13A55 splits from the low end: code 5 gives depth 10, code 5 gives packing
// 32, 0x3A is 58 and as a signed 6-bit number 58 - 64 = -6, 0xC1 sets bits 16, 22 and 23 for the
// three flags, and the top byte 0x81 is the zero point.
const FormatCase kFormatCases[] = {
    {"zero", 0x00000000u, {4, 1, 0, 0, 0, 0, 0}},
    {"8bit_pack1_q8a", 0x00800004u, {8, 1, 0, 0, 0, 1, 0}},
    {"32bit_pack128_float", 0x00400078u, {32, 128, 0, 0, 1, 0, 0}},
    {"pack_code1_invalid", 0x00000014u, {8, 0, 0, 0, 0, 0, 0}},
    {"pack_code3_invalid", 0x00000034u, {8, 0, 0, 0, 0, 0, 0}},
    {"pack_code2", 0x00000027u, {16, 4, 0, 0, 0, 0, 0}},
    {"exp_plus31", 0x00001F00u, {4, 1, 31, 0, 0, 0, 0}},
    {"exp_minus32", 0x00002000u, {4, 1, -32, 0, 0, 0, 0}},
    {"exp_minus1", 0x00003F00u, {4, 1, -1, 0, 0, 0, 0}},
    {"signed", 0x00010004u, {8, 1, 0, 1, 0, 0, 0}},
    {"q8a_zero_255", 0xFF800004u, {8, 1, 0, 0, 0, 1, 255}},
    // Bits 7, 14-15 and 17-21 carry nothing.
    {"ignored_bits", 0x003EC083u, {7, 1, 0, 0, 0, 0, 0}},
    {"every_field", 0x81C13A55u, {10, 32, -6, 1, 1, 1, 0x81}},
};

class FormatWordTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatWordTest, Decodes) {
  const FormatCase &c = GetParam();
  vorn_mbs::Format got;
  // Filled with junk first, so that a field the decoder forgets to set shows up as a mismatch
  // instead of passing as a chance zero.
  memset(&got, 0xEE, sizeof got);
  ASSERT_TRUE(vorn_mbs::DecodeFormat(c.word, &got));
  EXPECT_EQ(got.bitdepth, c.want.bitdepth);
  EXPECT_EQ(got.plane_pack, c.want.plane_pack);
  EXPECT_EQ(got.exp, c.want.exp);
  EXPECT_EQ(got.is_signed, c.want.is_signed);
  EXPECT_EQ(got.is_float, c.want.is_float);
  EXPECT_EQ(got.is_Q8A, c.want.is_Q8A);
  EXPECT_EQ(got.Q8A_zero, c.want.Q8A_zero);
}

// The row's name becomes part of the test's name, so it must be unique in its table and hold just
// letters, digits and underscores, or gtest stops at start-up.
INSTANTIATE_TEST_SUITE_P(Words, FormatWordTest, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase> &i) { return i.param.name; });

TEST(FormatWord, EveryCodePairDecodesThroughTheTables) {
  for (uint32_t depth = 0; depth < 9; ++depth) {
    for (uint32_t pack = 0; pack < 8; ++pack) {
      vorn_mbs::Format got;
      // The shift binds tighter than the or: depth 4 with pack 2 makes 0x24, which decodes to 8
      // bits in groups of 4.
      ASSERT_TRUE(vorn_mbs::DecodeFormat(depth | pack << 4, &got));
      EXPECT_EQ(got.bitdepth, bitdepth_lut[depth]);
      EXPECT_EQ(got.plane_pack, plane_pack_lut[pack]);
    }
  }
}

// The depth table has 9 entries, so codes 9 to 15 would index past its end. The refusal has to
// come before the depth is stored, which the 0xEE fill makes visible.
TEST(FormatWord, BitDepthCodesPastTheTableAreRefused) {
  for (uint32_t code = 9; code < 16; ++code) {
    vorn_mbs::Format got;
    memset(&got, 0xEE, sizeof got);
    EXPECT_FALSE(vorn_mbs::DecodeFormat(0x00800000u | code, &got)) << code;
    EXPECT_EQ(got.bitdepth, 0xEEEEEEEEu) << "left unchanged for code " << code;
  }
}

// ---- Stride calculation -------------------------------------------------------

struct StrideCase {
  const char *name;
  std::vector<uint32_t> dims;
  // For a 4-D tensor the packing widens the row and divides dimension 1 into groups, rounded up:
  // {1, 5, 2, 3} at 8 bits in fours has rows of 3 x 4 = 12 bytes, planes of 24 and, with 2 groups,
  // 48.
  uint32_t bitdepth;
  uint32_t plane_pack;
  std::vector<uint32_t> given;  // strides[0..] given by the file
  // 0 asks for the computed minimum and any smaller value than that minimum fails.
  // MBS_STRIDE_UNKNOWN makes the strides of all the tensor's dimensions unknown.
  uint32_t innermost;
  // Counts for index 2 of a 4-D tensor; 0 and MBS_STRIDE_UNKNOWN both leave that stride to be
  // computed.
  uint32_t dim2;
  bool ok;
  // Checked on failure too: a stride that is too small stays in place, and those before it that
  // were not given end as 0.
  std::vector<uint32_t> want;  // all 6 strides afterwards
  std::string line;            // what goes to standard error
};

// Builds the message for a stride below its minimum; Invalid(3, 4, 5) reports stride[3] as 4 where
// 5 is needed.
std::string Invalid(int i, uint32_t set, uint32_t min) {
  return "FATAL: [MBS parser] Invalid strides provided. stride[" + std::to_string(i) +
         "]: " + std::to_string(set) + " must be at least " + std::to_string(min) + "\n";
}

// Expected for ranks other than 4 when the packing is not 1, which includes rank 0 and packing 0.
std::string Interleaving(uint32_t dims, uint32_t pack) {
  return "FATAL: [MBS parser] Interleaving should be 1 for non 4D tensors. (dimensions=" +
         std::to_string(dims) + " interleaving=" + std::to_string(pack) + ")\n";
}

const uint32_t S = kSentinel;

// clang-format off
const StrideCase kStrideCases[] = {
    // Worked values.
    {"four_d_pack4_computed", {1, 3, 2, 5}, 8, 4, {}, 0, 0, true, {40, 40, 40, 20, S, S}, ""},
    {"innermost_unknown", {1, 3, 2, 5}, 8, 4, {}, kU, 0, true, {kU, kU, kU, kU, S, S}, ""},
    {"innermost_too_small", {1, 2, 3, 5}, 8, 1, {}, 4, 0,
     false, {0, 0, 0, 4, S, S}, Invalid(3, 4, 5)},
    {"innermost_kept", {1, 2, 3, 5}, 8, 1, {}, 8, 0, true, {48, 48, 24, 8, S, S}, ""},
    {"three_d_pack4", {2, 3, 5}, 8, 4, {}, 0, 0, false, {S, S, S, S, S, S}, Interleaving(3, 4)},
    {"given_none_computed", {2, 3, 4, 5}, 8, 1, {}, 0, 0, true, {120, 60, 20, 5, S, S}, ""},
    {"given_two_kept", {2, 3, 4, 5}, 8, 1, {200, 100}, 0, 0, true, {200, 100, 20, 5, S, S}, ""},
    {"given_two_below_minimum", {2, 3, 4, 5}, 8, 1, {200, 50}, 0, 0,
     false, {200, 50, 20, 5, S, S}, Invalid(1, 50, 60)},
    {"given_last_unknown", {2, 3, 4, 5}, 8, 1, {200, kU}, 0, 0, true, {kU, kU, kU, kU, S, S}, ""},
    {"given_all_four", {2, 3, 4, 5}, 8, 1, {512, 256, 64, 16}, 0, 0,
     true, {512, 256, 64, 16, S, S}, ""},
    // The index-2 stride of version 12.
    {"dim2_given", {1, 2, 3, 5}, 8, 1, {}, 0, 32, true, {64, 64, 32, 5, S, S}, ""},
    {"dim2_below_minimum", {1, 2, 3, 5}, 8, 1, {}, 0, 10,
     false, {0, 0, 10, 5, S, S}, Invalid(2, 10, 15)},
    {"dim2_ignored_below_4d", {2, 3, 5}, 8, 1, {}, 0, 100, true, {30, 15, 5, S, S, S}, ""},
    {"dim2_unknown_ignored", {1, 2, 3, 5}, 8, 1, {}, 0, kU, true, {30, 30, 15, 5, S, S}, ""},
    // Row bytes round up; channel groups round up.
    {"row_of_4bit_rounds_up", {3}, 4, 1, {}, 0, 0, true, {2, S, S, S, S, S}, ""},
    {"row_of_10bit", {2, 3}, 10, 1, {}, 0, 0, true, {8, 4, S, S, S, S}, ""},
    {"channel_groups_round_up", {1, 5, 2, 3}, 8, 4, {}, 0, 0, true, {48, 48, 24, 12, S, S}, ""},
    {"pack16_16bit", {2, 17, 2, 2}, 16, 16, {}, 0, 0, true, {512, 256, 128, 64, S, S}, ""},
    {"six_d", {2, 1, 2, 1, 3, 4}, 32, 1, {}, 0, 0, true, {192, 96, 96, 48, 48, 16}, ""},
    // No dimensions: nothing to complete, even with an innermost stride.
    {"no_dims_innermost", {}, 8, 1, {}, 16, 0, true, {S, S, S, S, S, S}, ""},
    {"no_dims_pack4", {}, 8, 4, {}, 16, 0, false, {S, S, S, S, S, S}, Interleaving(0, 4)},
    // Plane pack 0 (invalid code) on a 4-D tensor would divide by zero.
    {"four_d_pack0", {1, 3, 2, 5}, 8, 0, {}, 0, 0,
     false, {S, S, S, S, S, S}, "FATAL: [MBS parser] Invalid interleaving 0 for 4D tensors.\n"},
    {"four_d_pack0_unknown_strides", {1, 3, 2, 5}, 8, 0, {}, kU, 0,
     true, {kU, kU, kU, kU, S, S}, ""},
    {"two_d_pack0", {3, 5}, 8, 0, {}, 0, 0, false, {S, S, S, S, S, S}, Interleaving(2, 0)},
};
// clang-format on

class StrideTest : public testing::TestWithParam<StrideCase> {};

TEST_P(StrideTest, CompletesAndValidates) {
  const StrideCase &c = GetParam();
  uint32_t strides[MBS_MAX_DIMS];
  // The fill comes before the given strides are copied over it, so entries past the tensor's rank
  // must still hold the sentinel at the end.
  for (uint32_t &s : strides) s = kSentinel;
  for (size_t i = 0; i < c.given.size(); ++i) strides[i] = c.given[i];
  uint32_t dims[MBS_MAX_DIMS] = {1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < c.dims.size(); ++i) dims[i] = c.dims[i];

  // The capture encloses just the call under test, and reading it back ends it; gtest allows one
  // capture of standard error at a time.
  testing::internal::CaptureStderr();
  const bool ok = calculate_buffer_strides(strides, static_cast<uint32_t>(c.given.size()),
                                           c.innermost, c.dim2, c.bitdepth, c.plane_pack, dims,
                                           static_cast<uint32_t>(c.dims.size()));
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(err, c.line);
  EXPECT_EQ(std::vector<uint32_t>(strides, strides + MBS_MAX_DIMS), c.want);
}

INSTANTIATE_TEST_SUITE_P(Tensors, StrideTest, testing::ValuesIn(kStrideCases),
                         [](const testing::TestParamInfo<StrideCase> &i) { return i.param.name; });

// A tensor record has room for 6 entries. The count 0xFFFFFFFF would read as -1 if it were
// compared as a signed number, and so slip under the limit.
TEST(Strides, CountsBeyondTheRecordAreRefused) {
  struct Case {
    uint32_t given_count, dims_count;
    const char *line;
  } const cases[] = {
      {7, 4, "FATAL: [MBS parser] unsupported tensor stride count: 7/6\n"},
      {0xFFFFFFFFu, 4, "FATAL: [MBS parser] unsupported tensor stride count: 4294967295/6\n"},
      {0, 7, "FATAL: [MBS parser] unsupported tensor size: 7/6\n"},
  };
  for (const Case &c : cases) {
    // Larger arrays than a record, so a write past 6 entries would show.
    uint32_t strides[16];
    uint32_t dims[16];
    for (uint32_t &s : strides) s = kSentinel;
    for (uint32_t &d : dims) d = 2;
    testing::internal::CaptureStderr();
    // The unknown innermost stride would make an accepted call overwrite strides, so the sentinels
    // show that the counts are checked before anything is written.
    EXPECT_FALSE(calculate_buffer_strides(strides, c.given_count, kU, 0, 8, 1, dims, c.dims_count));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    for (uint32_t s : strides) EXPECT_EQ(s, kSentinel);
  }
}

TEST(Strides, NullArraysAndRecordsAreRefused) {
  uint32_t strides[MBS_MAX_DIMS] = {};
  const uint32_t dims[MBS_MAX_DIMS] = {1, 1, 1, 1, 1, 1};
  const std::string line = "FATAL: [MBS parser] invalid arguments\n";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(calculate_buffer_strides(nullptr, 0, 0, 0, 8, 1, dims, 4));
  EXPECT_FALSE(calculate_buffer_strides(strides, 0, 0, 0, 8, 1, nullptr, 4));
  EXPECT_FALSE(calculate_header_buffer_strides(nullptr, 0, 0, 0));
  EXPECT_FALSE(calculate_segment_buffer_strides(nullptr, 0, 0, 0));
  // One capture spans the four calls, so each of them must print the line exactly once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line + line);
}

// The record forms take dimensions, depth and packing from the record and write the strides back
// into it; the caller passes the count of given strides, the innermost stride and the index-2
// stride.
TEST(Strides, RecordFormsUseTheRecordsFields) {
  DNNModelHeaderBuffer h;
  memset(&h, 0, sizeof h);
  const uint32_t dims[] = {1, 3, 2, 5, 1, 1};
  memcpy(h.dims, dims, sizeof dims);
  h.dims_count = 4;
  h.bitdepth = 8;
  h.plane_pack = 4;
  ASSERT_TRUE(calculate_header_buffer_strides(&h, 0, 0, 0));
  EXPECT_EQ(std::vector<uint32_t>(h.strides, h.strides + 6),
            (std::vector<uint32_t>{40, 40, 40, 20, 0, 0}));

  DNNModelSegmentBuffer s;
  memset(&s, 0, sizeof s);
  memcpy(s.dims, dims, sizeof dims);
  s.dims_count = 4;
  s.bitdepth = 16;
  s.plane_pack = 1;
  s.strides[0] = 1000;
  // Rows take 5 x 2 = 10 bytes, so index 2 needs at least 20 and the given 24 is kept. Index 1
  // becomes 24 x 3 = 72, and the given 1000 is above that minimum.
  ASSERT_TRUE(calculate_segment_buffer_strides(&s, 1, 0, 24));
  EXPECT_EQ(std::vector<uint32_t>(s.strides, s.strides + 6),
            (std::vector<uint32_t>{1000, 72, 24, 10, 0, 0}));

  testing::internal::CaptureStderr();
  // The record still holds the strides of the call before, but with a count of 1 just the first is
  // taken as given, so the innermost 9 is measured against the row's 10 bytes.
  EXPECT_FALSE(calculate_segment_buffer_strides(&s, 1, 9, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Invalid(3, 9, 10));
}

}  // namespace
