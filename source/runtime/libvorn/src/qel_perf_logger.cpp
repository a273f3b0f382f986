/*
 * Collects timed records in a vector and turns them into text lines. MeasureStart returns the
 * index by which MeasureEnd and MeasureSub find their record again, while external measurements
 * arrive with their duration known. Durations and default indents are worked out only when records
 * are read. These methods take no lock.
 */
#include "qel_perf_logger.h"

#include <stdio.h>

#include <chrono>
#include <sstream>

namespace vorn {

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

QelPerfLogger::QelPerfLogger(size_t capacity) : capacity_(capacity) {}

QelPerfLogger::~QelPerfLogger() = default;

void QelPerfLogger::SetGravik(GravikCommsData *link) { link_ = link; }

void QelPerfLogger::SetIndent(int32_t indent) { indent_ = indent; }

void QelPerfLogger::SetLimit(size_t limit) { limit_ = limit; }

void QelPerfLogger::Append(MeasurementData &&record) {
  // Reserved at the first record, so a logger that records nothing allocates nothing here.
  if (records_.capacity() == 0) records_.reserve(capacity_);
  // At the limit the older half goes, rounded up so that a limit of 1 still makes room: with 4 of
  // 4 records, 2 go and the new one gets index 2. Indexes handed out earlier do not follow this
  // shift.
  if (limit_ != 0 && records_.size() >= limit_)
    records_.erase(records_.begin(), records_.begin() + (records_.size() + 1) / 2);
  records_.push_back(std::move(record));
}

size_t QelPerfLogger::MeasureStart(const std::string &name, int32_t indent) {
  const int64_t start = now_ns();
  if (link_) gvkSendProcessingBegin(link_, name.data(), static_cast<uint32_t>(name.size()), 0);
  MeasurementData record;
  record.name = name;
  record.indent = indent;
  record.start = start;
  Append(std::move(record));
  return records_.size() - 1;
}

void QelPerfLogger::MeasureEnd(size_t index) {
  if (index >= records_.size()) return;
  const int64_t end = now_ns();
  if (link_) gvkSendProcessingEnd(link_);
  records_[index].end = end;
}

void QelPerfLogger::MeasureSub(size_t index, int64_t microseconds) {
  if (index >= records_.size()) return;
  records_[index].subtracted += static_cast<double>(microseconds);
}

void QelPerfLogger::AppendExtMeasurement(const std::string &name, double microseconds,
                                         int32_t indent) {
  MeasurementData record;
  record.name = name;
  record.indent = indent;
  record.external = 1;
  record.duration = microseconds;
  Append(std::move(record));
}

// Clock times are in nanoseconds, subtracted time and the result in microseconds: a span of
// 4000000 ns with 1500 subtracted gives 2500.
double QelPerfLogger::FinalDuration(const MeasurementData &record) {
  if (record.external != 0) return record.duration;
  return (static_cast<double>(record.end - record.start) - record.subtracted * 1000.0) / 1000.0;
}

// An indent of -1 stands for the logger's own indent at the time of reading.
int32_t QelPerfLogger::FinalIndent(const MeasurementData &record) const {
  return record.indent == -1 ? indent_ : record.indent;
}

void QelPerfLogger::Finalise(MeasurementData &record) const {
  record.duration = FinalDuration(record);
  record.indent = FinalIndent(record);
}

QelPerfLogger::MeasurementData QelPerfLogger::MeasurementGet(size_t index) const {
  if (index >= records_.size()) {
    MeasurementData empty;
    return empty;
  }
  MeasurementData copy = records_[index];
  Finalise(copy);
  return copy;
}

void QelPerfLogger::MeasurementTimes(size_t index, double *duration, int32_t *indent) const {
  *duration = 0;
  *indent = 0;
  if (index >= records_.size()) return;
  *duration = FinalDuration(records_[index]);
  *indent = FinalIndent(records_[index]);
}

void QelPerfLogger::GetMeasurements(std::vector<MeasurementData> *records_out) {
  if (!records_out) return;
  // Finalised in place, so a default indent is fixed by the first call and a later SetIndent no
  // longer changes it. Durations come out the same on each call. The output is appended to, not
  // cleared.
  for (auto &record : records_) {
    Finalise(record);
    records_out->push_back(record);
  }
}

void QelPerfLogger::Reset() { records_.clear(); }

std::string QelStatisticsLine(const QelPerfLogger::MeasurementData &record, QelStatsStyle style) {
  std::string number;
  // The stream keeps six significant digits, the other styles six decimals: 1234567.8 becomes
  // 1.23457e+06 here and 1234567.800000 below.
  if (style == QelStatsStyle::STREAM_INDENTED) {
    std::ostringstream out;
    out << record.duration;
    number = out.str();
  } else {
    const int length = snprintf(nullptr, 0, "%f", record.duration);
    if (length > 0) {
      // The measured length leaves out the terminator snprintf writes, so one byte is added for it
      // and then cut off.
      number.resize(static_cast<size_t>(length) + 1);
      snprintf(&number[0], number.size(), "%f", record.duration);
      number.resize(static_cast<size_t>(length));
    }
  }
  std::string line;
  if (style != QelStatsStyle::FIXED_UNINDENTED && record.indent > 0)
    line.assign(static_cast<size_t>(record.indent), ' ');
  line += record.name;
  line += ", time: ";
  line += number;
  line += " usec";
  return line;
}

}  // namespace vorn
