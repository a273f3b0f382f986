// Gather of dictionary rows by an index tensor: rows copied in index order
// through float and packed tensors, the float-to-row conversion, a bad index,
// the shape checks and warnings with their log lines, and the extents of the
// host buffers.
#include "software_ops/qel_gather.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_lines_support.h"
#include "sw_op_test_support.h"

namespace {

using namespace vorn_test;
using vorn::QelGather;

/* Dictionary row r holds r x 10 + j at column j. */
std::vector<float> Dictionary(unsigned rows, unsigned cols) {
  // Row 2 column 3 holds 23, so a wrong value shows which row and column it came from. This works
  // up to 10 columns; beyond that the numbers of neighbouring rows overlap.
  std::vector<float> d;
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned j = 0; j < cols; ++j) d.push_back(static_cast<float>(r * 10 + j));
  return d;
}

/* The output of the definition: for each index element, its whole row. */
std::vector<float> Gathered(const std::vector<unsigned> &rows, unsigned cols) {
  // Uses the same formula as Dictionary, and the two must change together. Rows {2, 0} with 2
  // columns give 20, 21, 0, 1.
  std::vector<float> out;
  for (unsigned r : rows)
    for (unsigned j = 0; j < cols; ++j) out.push_back(static_cast<float>(r * 10 + j));
  return out;
}

// Every test keeps the same tensor ids, so the shared Gather helper can run the operation without
// being told which tensors to use.
class GatherTest : public SwOpFixture {
 protected:
  /* Index tensor 1, dictionary 2, output 3. */
  void Build(const TensorPlan &idx, const TensorPlan &dict, const TensorPlan &out) {
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on with the
    // tensors built so far.
    ASSERT_NE(Add(1, idx), nullptr);
    ASSERT_NE(Add(2, dict), nullptr);
    ASSERT_NE(Add(3, out), nullptr);
  }
  // Runs the operation with its log captured at the given level. The default lets the debug lines
  // through, so tests that compare a whole log pass a stricter level.
  OpResult Gather(std::vector<LogLine> *log = nullptr, int level = LIBVORN_LOG_DEBUG) {
    auto op = MakeOp<QelGather>({1, 2}, {3});
    // Declared outside the lambda, which fills it by reference, because CaptureLog returns the log
    // lines and not the result.
    OpResult r;
    const std::vector<LogLine> lines = CaptureLog(level, [&] { r = Run(*op); });
    if (log) *log = lines;
    return r;
  }
};

TEST_F(GatherTest, CopiesTheNamedRowsInIndexOrder) {
  struct Case {
    const char *name;
    TensorPlan idx, dict, out;
    std::vector<float> index;
    std::vector<unsigned> rows;
  };
  // The index order {2, 0, 2} repeats a row and goes backwards, so neither a sorted nor a
  // deduplicated copy would pass. The packed case mixes word sizes and packings of 2, 4 and 1,
  // where a row is not one run of bytes in the dictionary.
  const Case cases[] = {
      {"rows 2, 0, 2 of three",
       Float({1, 3, 1, 1}),
       Float({3, 4, 1, 1}),
       Float({1, 3, 4, 1}),
       {2, 0, 2},
       {2, 0, 2}},
      {"two batch items",
       Float({2, 2, 1, 1}),
       Float({4, 3, 1, 1}),
       Float({2, 2, 3, 1}),
       {3, 1, 0, 3},
       {3, 1, 0, 3}},
      {"a larger output passes",
       Float({1, 2, 1, 1}),
       Float({2, 2, 1, 1}),
       Float({1, 2, 4, 1}),
       {1, 0},
       {1, 0}},
      {"16-bit index, 8-bit dictionary, 16-bit output",
       Packed({1, 4, 1, 1}, FixedFormat(16, true, 0, 2)),
       Packed({3, 5, 1, 1}, FixedFormat(8, false, 0, 4)),
       Packed({1, 4, 5, 1}, FixedFormat(16, true, 0)),
       {1, 2, 0, 1},
       {1, 2, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Build(c.idx, c.dict, c.out);
    Fill(1, c.index);
    // The dictionary's batch dimension counts its rows and its channel dimension is the length of
    // a row.
    const unsigned rows = c.dict.dims[0], cols = c.dict.dims[1];
    Fill(2, Dictionary(rows, cols));
    const OpResult r = Gather(nullptr, LIBVORN_LOG_NONE);
    ASSERT_TRUE(r.ok) << r;
    // In the larger output the rows follow each other without a gap: two rows of 2 fill the first
    // 4 values even though the output height is 4. That is why cutting off the tail is enough for
    // the comparison.
    std::vector<float> got = Read(3);
    got.resize(c.rows.size() * cols);  // the rest of a larger output is not written
    EXPECT_EQ(got, Gathered(c.rows, cols));
    EXPECT_TRUE(PaddingUntouched(3));
  }
}

// A plain float-to-unsigned cast is undefined below 0, for NaN and from
// 2^32 on, and x86-64 and AArch64 differ there; the row is written out.
TEST_F(GatherTest, FloatIndexToRow) {
  struct Case {
    float value;
    uint32_t row;
  };
  // Fractions are cut off, negative values and NaN select row 0, and values from 2^32 on stop at
  // UINT32_MAX. 4294967040 is 2^32 - 256, the largest float below 2^32, and must still convert
  // exactly.
  const Case cases[] = {
      {2.9f, 2},
      {-1.0f, 0},
      {NAN, 0},
      {-INFINITY, 0},
      {0.99f, 0},
      {1.0f, 1},
      {-0.0f, 0},
      {4294967040.0f, 4294967040u},
      {4294967296.0f, UINT32_MAX},
      {1e20f, UINT32_MAX},
      {INFINITY, UINT32_MAX},
  };
  for (const Case &c : cases) EXPECT_EQ(QelGather::RowOf(c.value), c.row) << c.value;

  // Through the operation: 2.9 selects row 2, -1 and NaN row 0.
  Build(Float({1, 3, 1, 1}), Float({3, 2, 1, 1}), Float({1, 3, 2, 1}));
  Fill(1, {2.9f, -1.0f, NAN});
  Fill(2, Dictionary(3, 2));
  ASSERT_TRUE(Gather(nullptr, LIBVORN_LOG_NONE).ok);
  EXPECT_EQ(Read(3), Gathered({2, 0, 0}, 2));
}

// The failure is recorded with a code and a message (not code 0 and an empty
// one); the bad row and the rest of its batch item stay unwritten, the next
// batch item is still gathered.
TEST_F(GatherTest, AnIndexPastTheDictionaryFails) {
  struct Case {
    const char *name;
    std::vector<float> index;
    std::vector<unsigned> failed; /* k logged as not got */
    // Rows are numbered across both batch items, so 0 and 1 belong to the first item and 2 and 3
    // to the second.
    std::vector<bool> written;    /* per output row */
    std::string message;
  };
  // With index {3, 0, 1, 2} element 0 fails, and row 1 stays unwritten although its index 0 is
  // valid, because the rest of the item is given up. When both items fail, both are logged but the
  // recorded message names the first, slice 1. Slice numbers keep counting over the batch, so the
  // second failure is slice 3.
  const Case cases[] = {
      {"element 0 names row 3 of 3",
       {3, 0, 1, 2},
       {0},
       {false, false, true, true},
       "Gather can't get slice 0: index 3 selects no row of the dictionary."},
      {"one bad element per batch item",
       {0, 7, 2, 1e10f},
       {1, 3},
       {true, false, true, false},
       "Gather can't get slice 1: index 7 selects no row of the dictionary."},
      {"past 2^32",
       {INFINITY, 1, 1, 1},
       {0},
       {false, false, true, true},
       "Gather can't get slice 0: index 4294967295 selects no row of the dictionary."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Build(Float({2, 2, 1, 1}), Float({3, 2, 1, 1}), Float({2, 2, 2, 1}));
    Fill(1, c.index);
    Fill(2, Dictionary(3, 2));
    std::vector<LogLine> log;
    const OpResult r = Gather(&log, LIBVORN_LOG_ERROR);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    EXPECT_EQ(r.message, c.message);
    // Each failure logs two lines, the cause and then the slice, and the comparison fixes their
    // order as well as their number.
    std::vector<LogLine> want;
    for (unsigned k : c.failed) {
      want.push_back({"ERROR", "Index out of border"});
      want.push_back({"ERROR", "SwOpGather: can't get slice " + std::to_string(k)});
    }
    EXPECT_EQ(log, want);
    const uint8_t *out = Bytes(3);
    for (unsigned row = 0; row < 4; ++row) {
      // A row is 2 floats, hence the step of 8 bytes.
      const std::vector<uint8_t> bytes(out + 8 * row, out + 8 * row + 8);
      if (c.written[row]) {
        float v[2];
        memcpy(v, bytes.data(), 8);
        // Column 0 of dictionary row r holds r x 10, so the index itself predicts the value: index
        // 2 gives 20.
        EXPECT_EQ(v[0], c.index[row] * 10) << "row " << row << " holds its slice";
      } else {
        EXPECT_EQ(bytes, std::vector<uint8_t>(8, kSentinel)) << "row " << row << " unwritten";
      }
    }
    const std::vector<std::string> names = Measurements();
    // A failed gather is still measured exactly once, unlike the shape refusals, which must leave
    // no measurement.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Gather algorithm"), 1);
  }
}

TEST_F(GatherTest, ShapeFailuresLogAndLockNothing) {
  struct Case {
    const char *name;
    TensorPlan idx, dict, out;
    std::vector<std::string> errors;
  };
  // Three rows of 4 floats take 48 bytes, so 47 is the largest size that has to be refused.
  TensorPlan small_out = Float({1, 3, 4, 1});
  small_out.size = 47;
  // Except in the last two cases only one condition is broken, so each check is seen on its own.
  // The output for the index of height 2 has 6 channels to keep the size check from failing as
  // well. The case with all three faults shows that checking goes on after the first one.
  const Case cases[] = {
      {"output one byte short",
       Float({1, 3, 1, 1}),
       Float({3, 4, 1, 1}),
       small_out,
       {"SwOpGather: bigger output buffer expected"}},
      {"index with height 2",
       Float({1, 3, 2, 1}),
       Float({3, 4, 1, 1}),
       Float({1, 6, 4, 1}),
       {"SwOpGather: idx tensor should have shape [b,c,1,1]"}},
      {"dictionary with width 2",
       Float({1, 3, 1, 1}),
       Float({3, 4, 1, 2}),
       Float({1, 3, 4, 1}),
       {"SwOpGather: dictionary tensor should have shape [b,c,1,1]"}},
      {"all three",
       Float({1, 3, 1, 2}),
       Float({3, 4, 2, 1}),
       small_out,
       {"SwOpGather: bigger output buffer expected",
        "SwOpGather: idx tensor should have shape [b,c,1,1]",
        "SwOpGather: dictionary tensor should have shape [b,c,1,1]"}},
      // 65536 x 32 x 65536 x 1 bits wrap to 0 in 32 bits and would pass.
      {"needed size past 32 bits",
       Float({1, 65536, 1, 1}),
       Float({1, 65536, 1, 1}),
       Float({1, 1, 1, 1}),
       {"SwOpGather: bigger output buffer expected"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Build(c.idx, c.dict, c.out);
    std::vector<LogLine> log;
    const OpResult r = Gather(&log);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::SW_LAYER_ERROR);
    // The first problem logged names the refusal.
    EXPECT_EQ(r.message, "Gather " + c.errors[0].substr(std::string("SwOpGather: ").size()) + ".");
    // Any line that is not an error lands in debug, so the later count of three also rules out a
    // stray warning or info line. The three tensor descriptions are expected on every refusal.
    std::vector<LogLine> errors, debug;
    for (const LogLine &l : log) (l.level == "ERROR" ? errors : debug).push_back(l);
    std::vector<LogLine> want;
    for (const std::string &e : c.errors) want.push_back({"ERROR", e});
    EXPECT_EQ(errors, want);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0].text.find("idx tensor = id=1, size="), 0u) << debug[0];
    EXPECT_EQ(debug[1].text.find("dict tensor = id=2, size="), 0u) << debug[1];
    EXPECT_EQ(debug[2].text.find("out tensor = id=3, size="), 0u) << debug[2];
    EXPECT_TRUE(Measurements().empty()) << "nothing locked, nothing measured";
  }
}

TEST_F(GatherTest, DescriptionLine) {
  QelGather op;
  TensorPlan plan = Packed({2, 5, 1, 1}, FixedFormat(16, true, -3, 2));
  ASSERT_NE(Add(4, plan), nullptr);
  char buf[100];
  const int n = op.PrintTensorAttrs(buf, sizeof buf, *tensors[4]->GetAttrs());
  // The size is taken from the attributes, as it depends on the fixture's layout, while the rest
  // of the line is written out in full.
  const std::string want = "id=4, size=" + std::to_string(tensors[4]->GetAttrs()->size()) +
                           ", shape=[2, 5, 1, 1], bitdepth=16, pack=2, exp=-3, signed=1, float=0";
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(n, static_cast<int>(want.size()));
  // As with snprintf, the return value is the length of the whole line even when it is cut. Eight
  // bytes hold 7 characters and the terminating zero.
  char tiny[8];
  EXPECT_EQ(op.PrintTensorAttrs(tiny, sizeof tiny, *tensors[4]->GetAttrs()), n);
  EXPECT_EQ(std::string(tiny), "id=4, s") << "cut to the buffer";
}

TEST_F(GatherTest, WarningsDoNotStopTheOperation) {
  struct Case {
    const char *name;
    TensorPlan idx, dict, out;
    std::vector<LogLine> want;
  };
  // An 8-bit index reaches at most 256 different rows, so 300 rows bring the notice and a 16-bit
  // index does not. In the mismatch cases the output is still large enough in total, which is why
  // they warn instead of failing.
  const Case cases[] = {
      {"8-bit index, 300 rows",
       Packed({1, 2, 1, 1}, FixedFormat(8, false, 0)),
       Float({300, 1, 1, 1}),
       Float({1, 2, 1, 1}),
       {{"INFO", "SwOpGather: can't index all available slices"}}},
      {"16-bit index, 300 rows",
       Packed({1, 2, 1, 1}, FixedFormat(16, false, 0)),
       Float({300, 1, 1, 1}),
       Float({1, 2, 1, 1}),
       {}},
      {"slice size differs from the output height",
       Packed({1, 2, 1, 1}, FixedFormat(16, false, 0)),
       Float({3, 2, 1, 1}),
       Float({1, 2, 1, 2}),
       {{"WARNING",
         "SwOpGather: Possible mismatch in dictionary and output buffer slice size. "
         "dict.channels=2, out.height=1"}}},
      {"index count differs from the output channels",
       Packed({1, 2, 1, 1}, FixedFormat(16, false, 0)),
       Float({3, 2, 1, 1}),
       Float({1, 1, 4, 1}),
       {{"WARNING",
         "SwOpGather: Possible mismatch in dictionary and output buffer slice size. "
         "dict.channels=2, out.height=4"},
        {"WARNING",
         "SwOpGather: Possible mismatch in index and output buffer indexes number. "
         "idx.channels=2, out.channels=1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Build(c.idx, c.dict, c.out);
    Fill(1, {1, 0});
    // A constant dictionary is enough, since this test looks at the log and not at the gathered
    // values.
    Fill(2, std::vector<float>(c.dict.dims[0] * c.dict.dims[1], 5.0f));
    std::vector<LogLine> log;
    // The info level keeps the notice about unreachable rows but drops the three debug
    // descriptions, so the whole log can be compared with the expected lines.
    const OpResult r = Gather(&log, LIBVORN_LOG_INFO);
    EXPECT_TRUE(r.ok) << r;
    EXPECT_EQ(log, c.want);
  }
}

// The size test compares device bytes; the host buffers are checked against
// what the walk touches before anything is read or written.
TEST_F(GatherTest, HostBuffersSmallerThanTheWalkAreRefused) {
  struct Case {
    const char *name;
    TensorPlan idx, out;
    std::string message;
  };
  // The shape asks for three floats, 12 bytes, so reading the third index would go past the end.
  TensorPlan short_idx = Float({1, 3, 1, 1});
  short_idx.size = 8;  // two of the three indices stored
  // Three rows of 4 floats need 48 bytes. The stated size meets that exactly, so the refusal has
  // to come from the check of the host buffer, whose shape has room for only 3 floats.
  TensorPlan short_out = Float({1, 3, 1, 1});
  short_out.size = 48;  // passes the device size test, holds 3 of 12 floats
  short_out.slack = 48;
  const Case cases[] = {
      {"index", short_idx, Float({1, 3, 4, 1}),
       "Gather tries to access outside of allocated input buffer size."},
      {"output", Float({1, 3, 1, 1}), short_out,
       "Gather tries to access outside of allocated output buffer size."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Build(c.idx, Float({3, 4, 1, 1}), c.out);
    const OpResult r = Gather(nullptr, LIBVORN_LOG_NONE);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QelRet::FATAL_ERROR);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(PaddingUntouched(3));
    // The 12 bytes are the 3 floats the short output's shape describes.
    const std::vector<uint8_t> out(Bytes(3), Bytes(3) + 12);
    EXPECT_EQ(out, std::vector<uint8_t>(12, kSentinel)) << "nothing written";
  }
}

TEST_F(GatherTest, LookupsAndCounts) {
  struct Case {
    const char *name;
    std::vector<uint32_t> ins, outs;
    QelRet code;
    std::string message;
  };
  // Wrong counts give INVALID_ARGUMENT and unknown ids SW_LAYER_ERROR with the id in the message.
  // The three-input case repeats a valid id, so its count alone is at fault.
  const Case cases[] = {
      {"one input",
       {1},
       {3},
       QelRet::INVALID_ARGUMENT,
       "Gather input or output buffer wrong size."},
      {"three inputs",
       {1, 2, 2},
       {3},
       QelRet::INVALID_ARGUMENT,
       "Gather input or output buffer wrong size."},
      {"missing index", {9, 2}, {3}, QelRet::SW_LAYER_ERROR, "Gather no input tensor with id: 9"},
      {"missing dictionary",
       {1, 8},
       {3},
       QelRet::SW_LAYER_ERROR,
       "Gather no input tensor with id: 8"},
      {"missing output", {1, 2}, {7}, QelRet::SW_LAYER_ERROR, "Gather no output tensor with id: 7"},
  };
  Build(Float({1, 2, 1, 1}), Float({2, 2, 1, 1}), Float({1, 2, 2, 1}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto op = MakeOp<QelGather>(c.ins, c.outs);
    const OpResult r = Run(*op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(GatherTest, EmptyIndexSucceedsAndMeasuresOnce) {
  // A batch dimension of 0 leaves no index elements, so nothing is copied and all 24 output bytes
  // keep the sentinel. This counts as success and is measured like any other run.
  Build(Float({0, 3, 1, 1}), Float({3, 2, 1, 1}), Float({1, 3, 2, 1}));
  const OpResult r = Gather(nullptr, LIBVORN_LOG_NONE);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_TRUE(PaddingUntouched(3));
  EXPECT_EQ(std::vector<uint8_t>(Bytes(3), Bytes(3) + 24), std::vector<uint8_t>(24, kSentinel));
  const std::vector<std::string> names = Measurements();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Gather algorithm"), 1);

  auto op = MakeOp<QelGather>({1, 2}, {3});
  // The reset drops the first run's measurement, so the empty list at the end speaks for the
  // second run alone.
  logger.Reset();
  ASSERT_TRUE(Run(*op, false).ok);
  EXPECT_TRUE(Measurements().empty());
}

}  // namespace
