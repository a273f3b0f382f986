/*
 * Tests the tensor description QelDnnBufAttrsImp: its dimensions, strides, format and copies, and
 * the warnings it prints. Descriptions reach the tests by three routes: through the setters
 * (Make), from the model's C records (FilledRecord), and by assignment from a foreign
 * implementation of the interface (Noting). Warnings go to stdout, where Printed captures them for
 * comparison. Whether they appear depends on the global libvorn_log_treshold, so the fixture sets
 * it before each test and restores it afterwards.
 */
#include "qel_dnn_buf_attrs_imp.h"

#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_logger.h"

namespace vorn {
namespace {

using U = std::vector<unsigned>;

// Runs f and returns what it printed.
template <class F>
std::string Printed(F f) {
  // GoogleTest allows one stdout capture at a time, so calls of Printed must not be nested. A
  // failed expectation inside f still counts, but its message can land in the returned text.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The strides list needs at least as many entries as dims, because only the dimension count is
// passed on, not the length of either list.
QelDnnBufAttrsImp Make(U dims, U strides, unsigned bitdepth, unsigned plane_pack,
                       unsigned order = QelDnnBufAttrs::ORDER_NCHW) {
  QelDnnBufAttrsImp a;
  // Comes first, because the two setters below take bare pointers and have no other source for the
  // number of values to read.
  a.set_dims_size(static_cast<unsigned>(dims.size()));
  a.set_dimensions(dims.data());
  a.set_strides(strides.data());
  a.set_order(order);
  QelDnnBufAttrsMemFormat f;
  f.bitdepth = bitdepth;
  f.plane_pack = plane_pack;
  a.set_format(f);
  return a;
}

// Warnings must be enabled for the tests that count them, whatever threshold the process started
// with.
class BufAttrs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = libvorn_log_treshold;
    libvorn_log_treshold = LIBVORN_LOG_WARNING;
  }
  void TearDown() override { libvorn_log_treshold = saved_; }
  int saved_ = 0;
};

TEST_F(BufAttrs, FactoryGivesTheDefaultDescription) {
  std::unique_ptr<QelDnnBufAttrs> a(CreateBufAttrs());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dims(), (U{1, 1, 1, 1}));
  EXPECT_EQ(a->dims_size(), 4u);
  EXPECT_EQ(a->order(), 0u);
  EXPECT_EQ(a->strides(), (U{0, 0, 0, 0}));
  EXPECT_EQ(a->name(), "");
  EXPECT_FALSE(a->is_interleaved());
  // Four zero strides are strides that exist, so reading them prints nothing. Only an empty list
  // warns.
  const std::string out = Printed([&] {
    EXPECT_EQ(a->f_stride(), 0u);
    EXPECT_EQ(a->s_stride(), 0u);
  });
  EXPECT_EQ(out, "");
}

struct NamedCase {
  unsigned order;
  unsigned channels, height, width;
};

// The same list {1,5,7,3} is read both ways: as NHWC it means height 5, width 7 and 3 channels, as
// NCHW 5 channels, height 7 and width 3.
TEST_F(BufAttrs, NamedDimensionsFollowTheOrder) {
  const NamedCase cases[] = {
      {QelDnnBufAttrs::ORDER_NHWC, 3, 5, 7},
      {QelDnnBufAttrs::ORDER_NCHW, 5, 7, 3},
      {1, 5, 7, 3},  // every code but NHWC reads as NCHW
      {99, 5, 7, 3},
  };
  for (const auto &c : cases) {
    auto a = Make({1, 5, 7, 3}, {0, 0, 0, 0}, 8, 1, c.order);
    EXPECT_EQ(a.order(), c.order);
    EXPECT_EQ(a.batch(), 1u);
    EXPECT_EQ(a.channels(), c.channels) << c.order;
    EXPECT_EQ(a.height(), c.height) << c.order;
    EXPECT_EQ(a.width(), c.width) << c.order;
    // Each setter writes the position its getter reads.
    a.set_batch(11);
    a.set_channels(12);
    a.set_height(13);
    a.set_width(14);
    EXPECT_EQ(a.batch(), 11u);
    EXPECT_EQ(a.channels(), 12u);
    EXPECT_EQ(a.height(), 13u);
    EXPECT_EQ(a.width(), 14u);
    const U expect = c.order == QelDnnBufAttrs::ORDER_NHWC ? U{11, 13, 14, 12} : U{11, 12, 13, 14};
    EXPECT_EQ(a.dims(), expect);
  }
}

TEST_F(BufAttrs, NamedDimensionsOfFewerThanFourWarnAndStayInBounds) {
  auto a = Make({6, 9}, {0, 0}, 8, 1);
  EXPECT_FALSE(a.can_use_named_dimensions());
  const std::string out = Printed([&] {
    EXPECT_EQ(a.batch(), 6u);
    EXPECT_EQ(a.channels(), 9u);
    EXPECT_EQ(a.height(), 0u);  // dims[2] does not exist
    a.set_width(5);             // dims[3] does not exist: nothing written
  });
  // One warning for each of the four calls, including batch() and channels(), whose positions do
  // exist.
  EXPECT_EQ(Count(out, "Unknown order or less than 4D tensor. NCHW order is assumed.\n"), 4u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("[WARNING] qel_dnn_buf_attrs_imp", 0), 0u) << out;
  EXPECT_EQ(a.dims(), (U{6, 9}));
  EXPECT_TRUE(Make({1, 1, 1, 1}, {0, 0, 0, 0}, 8, 1).can_use_named_dimensions());
}

TEST_F(BufAttrs, ThreeDimensionalStrides) {
  // Dense strides build up from the last dimension: 4 elements of one byte give 4, times 3 rows
  // gives 12, times 2 gives 24. The first stride therefore spans the whole tensor. With 16 bits,
  // as in the last check of this test, they double to 48, 24 and 8.
  auto a = Make({2, 3, 4}, {24, 12, 4}, 8, 1);
  EXPECT_EQ(a.f_stride(), 4u);
  EXPECT_EQ(a.s_stride(), 4u);  // the last one, like f_stride
  // Reading s_stride falls back to the last entry below four dimensions, but writing it is refused
  // and leaves the list as it was.
  const std::string out = Printed([&] { a.set_s_stride(99); });
  EXPECT_NE(out.find("The size of the strides array is less than 4D, cannot set s_stride\n"),
            std::string::npos);
  EXPECT_EQ(a.strides(), (U{24, 12, 4}));
  EXPECT_FALSE(a.is_strided());
  // Changes the last entry, so the row takes 8 bytes where 4 would be dense.
  a.set_f_stride(8);
  EXPECT_EQ(a.strides(), (U{24, 12, 8}));
  EXPECT_TRUE(a.is_strided());
  EXPECT_FALSE(Make({2, 3, 4}, {48, 24, 8}, 16, 1).is_strided());
}

TEST_F(BufAttrs, NoDimensionsWarnOnEveryStrideAccess) {
  QelDnnBufAttrsImp a;
  std::string out = Printed([&] {
    a.set_dims_size(0);
    // Null is acceptable here only because the count set just before is 0, so there is nothing to
    // read.
    a.set_dimensions(nullptr);
    a.set_strides(nullptr);
  });
  EXPECT_EQ(Count(out, "Setting buffer of size 0\n"), 1u);
  EXPECT_TRUE(a.dims().empty());
  EXPECT_TRUE(a.strides().empty());
  out = Printed([&] { EXPECT_EQ(a.f_stride(), 0u); });
  EXPECT_EQ(Count(out, "The strides have not been set, returning f_stride = 0\n"), 1u);
  out = Printed([&] { EXPECT_EQ(a.s_stride(), 0u); });
  EXPECT_EQ(Count(out, "The strides have not been set, returning f_stride = 0\n"), 1u);
  out = Printed([&] { a.set_f_stride(3); });
  EXPECT_EQ(Count(out, "The size of the strides array has not been set, cannot set f_stride\n"),
            1u);
  EXPECT_FALSE(a.is_strided());
}

TEST_F(BufAttrs, WarningsFollowTheThreshold) {
  QelDnnBufAttrsImp a;
  a.set_dims_size(0);
  // Both values set here must silence the warning that the fixture's level lets through. TearDown
  // restores the saved threshold, so the test can change it freely.
  libvorn_log_treshold = LIBVORN_LOG_ERROR;
  EXPECT_EQ(Printed([&] { a.f_stride(); }), "");
  libvorn_log_treshold = -1;
  EXPECT_EQ(Printed([&] { a.f_stride(); }), "");
}

// The last field is the answer expected from is_strided(). The others go straight to Make.
struct StrideCase {
  U dims, strides;
  unsigned bitdepth, plane_pack;
  bool strided;
};

TEST_F(BufAttrs, StridedAgainstDenseValues) {
  // Worked example for the first row: 3 wide x 4 packed channels x 1 byte is 12, times 2 rows is
  // 24, times 8 channels / 4 is 48, times batch 1 is 48. In the wrapping cases, 0x80000000
  // elements of 2 bytes make 2^32, which is 0 in 32 bits and would match the zero stride. The last
  // row has 2^33 bits, but its 2^30 bytes fit.
  const StrideCase cases[] = {
      {{1, 8, 2, 3}, {48, 48, 24, 12}, 8, 4, false},
      {{1, 8, 2, 3}, {48, 48, 24, 16}, 8, 4, true},   // padded rows
      {{1, 3, 4, 4}, {64, 64, 64, 16}, 8, 4, true},   // a whole group: 64 x 3 / 4 is 48
      {{1, 3, 4, 4}, {48, 48, 64, 16}, 8, 4, false},
      {{2, 8, 2, 3}, {96, 48, 24, 12}, 8, 4, false},
      {{2, 8, 2, 3}, {100, 48, 24, 12}, 8, 4, true},
      {{1, 3, 4, 5}, {0, 0, 0, 0}, 8, 0, false},       // plane_pack 0: everything is 0
      {{5}, {5}, 8, 1, false},
      {{5}, {3}, 5, 1, false},                         // 25 bits truncate to 3 bytes
      {{2, 5}, {6, 3}, 5, 1, false},
      // Dense values beyond 32 bits used to wrap onto zero strides.
      {{0x80000000u}, {0}, 16, 1, true},
      {{0x10000u, 0x10000u}, {0, 0x10000u}, 8, 1, true},
      {{1, 0x10000u, 0x100000u, 0x100000u}, {0, 0, 0, 0x100000u}, 8, 1, true},
      {{1, 0x10000u, 1, 0x10000u}, {0, 0, 0x100000u, 0x100000u}, 8, 16, true},
      // A row whose bit count needs more than 32 bits but whose bytes do not.
      {{0x20000000u}, {0x40000000u}, 16, 1, false},
  };
  for (const auto &c : cases) {
    auto a = Make(c.dims, c.strides, c.bitdepth, c.plane_pack);
    EXPECT_EQ(a.is_strided(), c.strided)
        << "dims[0]=" << c.dims[0] << " n=" << c.dims.size() << " pp=" << c.plane_pack;
  }
}

template <class Record>
Record FilledRecord() {
  Record r;
  // Clears what is not assigned below, including the fields that only one of the two record types
  // has.
  memset(&r, 0, sizeof(r));
  // All six slots are filled although dims_count says 4, so a reader that ignores the count would
  // show the trailing entries. CheckFromRecord later raises the count to 6 to bring them out.
  const unsigned dims[6] = {1, 16, 4, 8, 1, 1};
  const unsigned strides[6] = {512, 512, 128, 32, 0, 0};
  memcpy(r.dims, dims, sizeof(dims));
  memcpy(r.strides, strides, sizeof(strides));
  r.dims_count = 4;
  r.size = 512;
  r.bitdepth = 8;
  r.plane_pack = 4;
  r.exp = -3;
  r.is_signed = 1;
  r.is_float = 0;
  r.is_Q8A = 7;        // any non-zero word is true
  r.Q8A_zero = 0x1AB;  // only the low byte counts
  r.Q8A_scale = 0.25f;
  r.order = QelDnnBufAttrs::ORDER_NHWC;
  strcpy(r.name, "input_0");
  r.name_length = 7;
  return r;
}

// Both record types share the field names used here, so one template covers both constructors.
template <class Record>
void CheckFromRecord() {
  Record r = FilledRecord<Record>();
  // The id is the second argument and does not come from the record.
  QelDnnBufAttrsImp a(r, 5);
  EXPECT_EQ(a.id(), 5u);
  EXPECT_EQ(a.name(), "input_0");
  EXPECT_EQ(a.size(), 512u);
  EXPECT_EQ(a.dims_size(), 4u);
  EXPECT_EQ(a.dims(), (U{1, 16, 4, 8}));
  EXPECT_EQ(a.strides(), (U{512, 512, 128, 32}));
  EXPECT_EQ(a.order(), QelDnnBufAttrs::ORDER_NHWC);
  EXPECT_EQ(a.format().bitdepth, 8u);
  EXPECT_EQ(a.format().plane_pack, 4u);
  EXPECT_EQ(a.format().exp, -3);
  EXPECT_TRUE(a.format().is_signed);
  EXPECT_FALSE(a.format().is_float);
  EXPECT_TRUE(a.format().is_Q8A);
  EXPECT_EQ(a.format().Q8A_zero, 0xAB);
  EXPECT_EQ(a.format().Q8A_scale, 0.25f);

  // A name that fills the whole field is read no further than the field.
  memset(r.name, 'n', sizeof(r.name));
  // The field now has no terminating zero, and name_length still says 7. The expected result is
  // the full field, so the name's end is set by the terminator or the field size, not by
  // name_length.
  EXPECT_EQ(QelDnnBufAttrsImp(r, 0).name(), std::string(sizeof(r.name), 'n'));

  // More dimensions than a record holds are refused.
  r.dims_count = 7;
  std::string out;
  // Captured by hand instead of with Printed, because the object built during the capture is
  // inspected after it.
  testing::internal::CaptureStdout();
  QelDnnBufAttrsImp bad(r, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad.dims_size(), 0u);
  EXPECT_TRUE(bad.dims().empty());
  EXPECT_TRUE(bad.strides().empty());
  EXPECT_NE(out.find("Tensor record has 7 dimensions, at most 6 are possible"), std::string::npos)
      << out;

  r.dims_count = 6;
  // Six is the largest count accepted, one below the refused case above.
  EXPECT_EQ(QelDnnBufAttrsImp(r, 0).dims(), (U{1, 16, 4, 8, 1, 1}));
}

TEST_F(BufAttrs, FromModelHeaderRecord) { CheckFromRecord<DNNModelHeaderBuffer>(); }
TEST_F(BufAttrs, FromSegmentRecord) {
  CheckFromRecord<DNNModelSegmentBuffer>();
  DNNModelSegmentBuffer r = FilledRecord<DNNModelSegmentBuffer>();
  r.offset = 4096;
  r.buffer_index = 3;
  r.tensor_id = 9;
  // buffer_index is 3 as well, so this line alone does not tell the two apart. CheckFromRecord
  // does, with id 5 and a zeroed index.
  EXPECT_EQ(QelDnnBufAttrsImp(r, 3).id(), 3u);  // offset and tensor id are not kept
}

// Another implementation that notes the order in which its getters are read.
class Noting : public QelDnnBufAttrs {
 public:
  // Mutable because the getters that append to it are const.
  mutable std::vector<std::string> calls;
  // Five dimensions and two strides, while dims_size() reports 4, so that an assignment has one
  // list to cut and one to fill.
  U dims_list{2, 3, 4, 5, 6};
  U strides_list{9, 8};
  QelDnnBufAttrsMemFormat fmt{};

  std::unique_ptr<QelDnnBufAttrs> clone() const override { return nullptr; }
  // The comma operator logs the call and then yields the value, which keeps each getter to a
  // single expression.
  unsigned id() const override { return note("id"), 21; }
  unsigned size() const override { return note("size"), 77; }
  U dims() const override { return note("dims"), dims_list; }
  unsigned dims_size() const override { return note("dims_size"), 4; }
  unsigned order() const override { return note("order"), 2; }
  U strides() const override { return note("strides"), strides_list; }
  const QelDnnBufAttrsMemFormat &format() const override { return note("format"), fmt; }
  std::string name() const override { return note("name"), "other"; }
  void set_size(unsigned) override {}
  void set_order(unsigned) override {}
  void set_format(QelDnnBufAttrsMemFormat) override {}
  void set_interleaving(unsigned) override {}
  unsigned batch() const override { return 0; }
  unsigned channels() const override { return 0; }
  unsigned height() const override { return 0; }
  unsigned width() const override { return 0; }
  void set_batch(unsigned) override {}
  void set_channels(unsigned) override {}
  void set_height(unsigned) override {}
  void set_width(unsigned) override {}
  unsigned f_stride() const override { return 0; }
  unsigned s_stride() const override { return 0; }
  void set_f_stride(unsigned) override {}
  void set_s_stride(unsigned) override {}
  bool is_strided() const override { return false; }
  bool is_interleaved() const override { return false; }

 private:
  void note(const char *what) const { calls.push_back(what); }
};

TEST_F(BufAttrs, AssignmentReadsTheSourceInterfaceInOrder) {
  Noting src;
  src.fmt.bitdepth = 16;
  src.fmt.plane_pack = 16;
  QelDnnBufAttrsImp a;
  // Noting is not a QelDnnBufAttrsImp, so the values can only come through the virtual getters.
  a = static_cast<const QelDnnBufAttrs &>(src);
  // Each getter is read once, and dims_size comes before both lists, whose final length depends on
  // it.
  EXPECT_EQ(src.calls, (std::vector<std::string>{"id", "name", "size", "dims_size", "order",
                                                 "strides", "dims", "format"}));
  EXPECT_EQ(a.id(), 21u);
  EXPECT_EQ(a.name(), "other");
  EXPECT_EQ(a.size(), 77u);
  EXPECT_EQ(a.order(), 2u);
  EXPECT_EQ(a.format().bitdepth, 16u);
  // Noting itself answers false here, so the true result comes from the copied format and not from
  // asking the source.
  EXPECT_TRUE(a.is_interleaved());
  // Lists of another length than dims_size are cut or filled to it.
  EXPECT_EQ(a.dims(), (U{2, 3, 4, 5}));
  EXPECT_EQ(a.strides(), (U{9, 8, 0, 0}));
  EXPECT_EQ(a.s_stride(), 0u);
}

TEST_F(BufAttrs, CopiesAreEqualAndIndependent) {
  auto a = Make({1, 8, 2, 3}, {48, 48, 24, 12}, 8, 4, QelDnnBufAttrs::ORDER_NHWC);
  a.set_id(4);
  a.set_name("t");
  a.set_size(48);
  std::unique_ptr<QelDnnBufAttrs> c = a.clone();
  QelDnnBufAttrsImp copy(a);
  QelDnnBufAttrsImp assigned;
  assigned = a;
  // Clone, copy construction and assignment are compared through the base interface, so all three
  // must carry the same state.
  for (const QelDnnBufAttrs *d : {static_cast<const QelDnnBufAttrs *>(c.get()),
                                  static_cast<const QelDnnBufAttrs *>(&copy),
                                  static_cast<const QelDnnBufAttrs *>(&assigned)}) {
    EXPECT_EQ(d->id(), 4u);
    EXPECT_EQ(d->name(), "t");
    EXPECT_EQ(d->size(), 48u);
    EXPECT_EQ(d->dims(), a.dims());
    EXPECT_EQ(d->strides(), a.strides());
    EXPECT_EQ(d->order(), a.order());
    EXPECT_EQ(d->format().plane_pack, 4u);
  }
  // Changes the original after copying. The clone must keep its last stride of 12 and its packing
  // of 4, which would fail if the two shared storage.
  a.set_f_stride(99);
  a.set_interleaving(1);
  EXPECT_EQ(c->f_stride(), 12u);
  EXPECT_TRUE(c->is_interleaved());
}

}  // namespace
}  // namespace vorn
