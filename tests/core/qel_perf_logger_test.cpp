/*
 * Exercises the performance logger from starting a record to printing it as a statistics line.
 * MeasureStart returns an index that MeasureEnd, MeasureSub and MeasurementGet take, and durations
 * are worked out from the start, end and subtracted time. A fake profiler link counts the marks
 * sent along the way; its counters are static, so a test builds its own FakeProfiler before
 * checking them. The remaining tests cover stale indexes, resetting, the record limit and the text
 * styles.
 */
#include "qel_perf_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using Records = std::vector<QelPerfLogger::MeasurementData>;

// A profiler link whose entry points count the marks sent through it.
struct FakeProfiler {
  // The entry points are lambdas without captures, which can reach only static state. The
  // constructor clears the counts and the name, so two instances alive at once would disturb each
  // other.
  static int begins;
  static int ends;
  static std::string last_name;
  static uint32_t last_flags;
  GravikCommsData data{};
  FakeProfiler() {
    begins = ends = 0;
    last_name.clear();
    // Only a non-null handle; neither callback looks at it.
    data.connection = &data;
    data.send_processing_begin = [](GvkConnection, const char *name, uint32_t length,
                                    uint32_t flags) -> int32_t {
      ++begins;
      // The name comes with a length, so it is copied by that and not up to a terminator.
      last_name.assign(name, length);
      last_flags = flags;
      return 0;
    };
    data.send_processing_end = [](GvkConnection) -> int32_t {
      ++ends;
      return 0;
    };
  }
};
int FakeProfiler::begins;
int FakeProfiler::ends;
std::string FakeProfiler::last_name;
uint32_t FakeProfiler::last_flags;

TEST(QelPerfLogger, TimedDurationSubtractsMicroseconds) {
  QelPerfLogger log(1024);
  const size_t i = log.MeasureStart("step", 2);
  // The sleep lasts at least this long but may last longer, so the checks on elapsed time are
  // lower bounds.
  std::this_thread::sleep_for(std::chrono::microseconds(2500));
  log.MeasureEnd(i);
  // Subtractions add up, and still count after the record has ended: 500 + 100 = 600 microseconds.
  log.MeasureSub(i, 500);
  log.MeasureSub(i, 100);
  Records r;
  log.GetMeasurements(&r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "step");
  EXPECT_EQ(r[0].indent, 2);
  EXPECT_EQ(r[0].external, 0);
  EXPECT_EQ(r[0].subtracted, 600.0);
  EXPECT_GT(r[0].start, 0);
  EXPECT_GE(r[0].end - r[0].start, 2500000);
  // Start and end are nanoseconds, the subtracted time and the duration microseconds. An elapsed
  // 2500000 ns would give (2500000 - 600000) / 1000 = 1900.
  EXPECT_DOUBLE_EQ(r[0].duration,
                   (static_cast<double>(r[0].end - r[0].start) - 600.0 * 1000) / 1000);
  EXPECT_GE(r[0].duration, 1900.0);
}

TEST(QelPerfLogger, ExternalRecordsKeepTheirDuration) {
  QelPerfLogger log(4);
  log.AppendExtMeasurement("ext", 1234.25, 4);
  Records r;
  log.GetMeasurements(&r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].external, 1);
  // An external record has no clock times, so its duration must be returned as given and not
  // computed from start and end.
  EXPECT_EQ(r[0].start, 0);
  EXPECT_EQ(r[0].end, 0);
  EXPECT_EQ(r[0].duration, 1234.25);
  EXPECT_EQ(r[0].indent, 4);
}

TEST(QelPerfLogger, DefaultIndentIsTakenWhenRead) {
  QelPerfLogger log(8);
  // An indent of -1 stands for the logger's own indent, which is filled in on reading.
  const size_t i = log.MeasureStart("a", -1);
  log.MeasureEnd(i);
  log.SetIndent(3);
  EXPECT_EQ(log.MeasurementGet(i).indent, 3);
  log.SetIndent(5);  // the copy above did not store the indent
  EXPECT_EQ(log.MeasurementGet(i).indent, 5);
  Records r;
  log.GetMeasurements(&r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].indent, 5);
  log.SetIndent(9);  // GetMeasurements stored it back
  EXPECT_EQ(log.MeasurementGet(i).indent, 5);
}

TEST(QelPerfLogger, UnendedRecordReadsNegative) {
  QelPerfLogger log(8);
  log.MeasureStart("open", 0);
  // The end of an open record is still 0, so subtracting the positive start gives a negative
  // duration.
  EXPECT_LT(log.MeasurementGet(0).duration, 0.0);
}

TEST(QelPerfLogger, OutOfRangeIndexesDoNothing) {
  FakeProfiler prof;
  QelPerfLogger log(8);
  log.SetGravik(&prof.data);
  const size_t i = log.MeasureStart("x", 0);
  ASSERT_EQ(prof.begins, 1);
  // One past the end and far beyond: no record changes, no mark is sent.
  for (size_t bad : {i + 1, i + 2, size_t(-1)}) {
    log.MeasureEnd(bad);
    log.MeasureSub(bad, 77);
  }
  EXPECT_EQ(prof.ends, 0);
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.MeasurementGet(i).subtracted, 0.0);
  EXPECT_EQ(log.MeasurementGet(i).end, 0);

  // Reading past the end yields an empty record instead of failing.
  const auto empty = log.MeasurementGet(i + 1);
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.indent, 0);
  EXPECT_EQ(empty.external, 0);
  EXPECT_EQ(empty.start, 0);
  EXPECT_EQ(empty.end, 0);
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_EQ(empty.subtracted, 0.0);
}

TEST(QelPerfLogger, ResetEmptiesAndRestartsIndexes) {
  QelPerfLogger log(2);
  log.MeasureStart("a", 0);
  log.MeasureStart("b", 0);
  log.AppendExtMeasurement("c", 1, 0);
  EXPECT_EQ(log.Count(), 3u);  // the reservation is not a bound
  log.Reset();
  Records r;
  log.GetMeasurements(&r);
  EXPECT_TRUE(r.empty());
  // Indexes begin at 0 again, so one kept from before the Reset may now name a different record.
  EXPECT_EQ(log.MeasureStart("d", 0), 0u);
}

TEST(QelPerfLogger, GetMeasurementsAppendsInOrder) {
  QelPerfLogger log(8);
  log.AppendExtMeasurement("one", 1, 0);
  log.AppendExtMeasurement("two", 2, 0);
  // The vector already holds one record, to show that results are added behind existing content.
  Records r(1);
  r[0].name = "kept";
  log.GetMeasurements(&r);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "kept");
  EXPECT_EQ(r[1].name, "one");
  EXPECT_EQ(r[2].name, "two");
  log.GetMeasurements(nullptr);  // does nothing
  Records again;
  log.GetMeasurements(&again);  // reading does not remove
  EXPECT_EQ(again.size(), 2u);
}

TEST(QelPerfLogger, ProfilerGetsOneMarkPerStartAndEnd) {
  FakeProfiler prof;
  QelPerfLogger log(8);
  log.SetGravik(&prof.data);
  const size_t i = log.MeasureStart("Network execution", 0);
  EXPECT_EQ(prof.begins, 1);
  EXPECT_EQ(prof.last_name, "Network execution");
  EXPECT_EQ(prof.last_flags, 0u);
  log.MeasureEnd(i);
  EXPECT_EQ(prof.ends, 1);
  log.AppendExtMeasurement("ext", 5, 0);  // never sent
  EXPECT_EQ(prof.begins, 1);
  log.SetGravik(nullptr);
  // With the link removed, both the start and the end must leave the counters alone.
  log.MeasureEnd(log.MeasureStart("quiet", 0));
  EXPECT_EQ(prof.begins, 1);
  EXPECT_EQ(prof.ends, 1);
}

TEST(QelPerfLogger, LimitBoundsAnUnreadLogger) {
  QelPerfLogger log(16);
  log.SetLimit(8);
  size_t last = 0;
  for (int n = 0; n < 1000; ++n) {
    last = log.MeasureStart("lock " + std::to_string(n), -1);
    // Ended at once, because an index is good only until later starts make room: 1000 starts share
    // at most 8 places, so indexes come round again.
    log.MeasureEnd(last);
    ASSERT_LE(log.Count(), 8u);
  }
  // The newest record is the one just returned, and it was ended.
  const auto newest = log.MeasurementGet(last);
  EXPECT_EQ(newest.name, "lock 999");
  EXPECT_GT(newest.end, 0);
  EXPECT_EQ(last, log.Count() - 1);
}

struct LineCase {
  QelStatsStyle style;
  int32_t indent;
  double duration;
  const char *line;
};

// The fixed styles print six decimals, the stream style six significant digits, which turns
// 1234567 into 1.23457e+06. An indent of -1 that was never resolved adds no spaces.
TEST(QelPerfLogger, StatisticsLinesPerOwnerStyle) {
  const LineCase cases[] = {
      {QelStatsStyle::FIXED_INDENTED, 2, 12.5, "  LockRead(), time: 12.500000 usec"},
      {QelStatsStyle::STREAM_INDENTED, 2, 12.5, "  LockRead(), time: 12.5 usec"},
      {QelStatsStyle::FIXED_UNINDENTED, 2, 12.5, "LockRead(), time: 12.500000 usec"},
      {QelStatsStyle::STREAM_INDENTED, 0, 1234567.0, "LockRead(), time: 1.23457e+06 usec"},
      {QelStatsStyle::STREAM_INDENTED, 1, -3.0, " LockRead(), time: -3 usec"},
      {QelStatsStyle::FIXED_INDENTED, -1, 0.0, "LockRead(), time: 0.000000 usec"},
  };
  for (const auto &c : cases) {
    QelPerfLogger::MeasurementData m;
    m.name = "LockRead()";
    m.indent = c.indent;
    m.duration = c.duration;
    EXPECT_EQ(QelStatisticsLine(m, c.style), c.line);
  }
  QelPerfLogger::MeasurementData huge;
  huge.name = "x";
  huge.duration = 1e300;
  const std::string line = QelStatisticsLine(huge, QelStatsStyle::FIXED_UNINDENTED);
  // In fixed notation 1e300 has 301 digits before the point, and the point with six decimals adds
  // 7. With 9 characters in front and 5 behind, the line is 322 long and must not be cut short.
  EXPECT_EQ(line.size(), std::string("x, time: ").size() + 301 + 7 + std::string(" usec").size());
}

}  // namespace
}  // namespace vorn
