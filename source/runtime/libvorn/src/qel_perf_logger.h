#ifndef QEL_PERF_LOGGER_H
#define QEL_PERF_LOGGER_H

/* Named time measurements with an indentation level, mirrored to the external
   profiler as processing-begin/end marks when a link is set. Not locked: each
   logger belongs to one object whose owner serialises its use. */

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "GravikComms.h"

namespace vorn {

class QelPerfLogger {
 public:
  struct MeasurementData {
    std::string name;
    int32_t indent = 0;   /* spaces; -1 = the logger's indent when read */
    int32_t external = 0; /* 1: appended with a given duration */
    int64_t start = 0;    /* system clock, ns */
    int64_t end = 0;      /* system clock, ns; 0 until ended */
    double duration = 0;  /* us */
    double subtracted = 0; /* us */
  };

  /* capacity records are reserved when the first one is added, so loggers
     that never measure cost no storage. */
  explicit QelPerfLogger(size_t capacity);
  ~QelPerfLogger();

  void SetGravik(GravikCommsData *link);
  void SetIndent(int32_t indent);

  /* Bounds a logger that nothing may ever read (0 = no bound, the default):
     when a new record would exceed the limit the older half is dropped first.
     Only for owners whose measurements start and end within one call, since
     dropping shifts the indexes of the records kept. */
  void SetLimit(size_t limit);

  size_t MeasureStart(const std::string &name, int32_t indent);
  void MeasureEnd(size_t index);
  void MeasureSub(size_t index, int64_t microseconds);
  void AppendExtMeasurement(const std::string &name, double microseconds, int32_t indent);

  MeasurementData MeasurementGet(size_t index) const;
  /* The finalised duration (us) and indent of a record, as MeasurementGet
     gives them, without copying its name (zero for an unknown index). */
  void MeasurementTimes(size_t index, double *duration, int32_t *indent) const;
  void GetMeasurements(std::vector<MeasurementData> *records_out);
  void Reset();

  size_t Count() const { return records_.size(); }

 private:
  void Append(MeasurementData &&record);
  static double FinalDuration(const MeasurementData &record);
  int32_t FinalIndent(const MeasurementData &record) const;
  void Finalise(MeasurementData &record) const;

  std::vector<MeasurementData> records_;
  int32_t indent_ = 0;
  GravikCommsData *link_ = nullptr;
  size_t capacity_;
  size_t limit_ = 0;
};

/* A measurement that ends whichever way its scope is left, or earlier with
   End(). Without a logger nothing is measured. */
class QelScopedMeasure {
 public:
  QelScopedMeasure(QelPerfLogger *logger, const std::string &name, int32_t indent)
      : logger_(logger), index_(logger ? logger->MeasureStart(name, indent) : 0) {}
  QelScopedMeasure(QelPerfLogger &logger, const std::string &name, int32_t indent)
      : QelScopedMeasure(&logger, name, indent) {}
  /* Builds the name's string only when there is a logger, so an unlogged
     measurement allocates nothing. */
  QelScopedMeasure(QelPerfLogger *logger, const char *name, int32_t indent)
      : logger_(logger), index_(logger ? logger->MeasureStart(name, indent) : 0) {}
  ~QelScopedMeasure() { End(); }
  QelScopedMeasure(const QelScopedMeasure &) = delete;
  QelScopedMeasure &operator=(const QelScopedMeasure &) = delete;

  void End() {
    if (logger_) logger_->MeasureEnd(index_);
    logger_ = nullptr;
  }
  size_t Index() const { return index_; }

 private:
  QelPerfLogger *logger_;
  size_t index_;
};

/* How an owner writes its statistics lines (indent spaces, name, ", time: ",
   the duration in microseconds, " usec"): memory objects with "%f" and the
   indent, the network as a text stream writes a double and with the indent,
   the format converter with "%f" and no indent. */
enum class QelStatsStyle { FIXED_INDENTED, STREAM_INDENTED, FIXED_UNINDENTED };

/* The line of one finalised record. */
std::string QelStatisticsLine(const QelPerfLogger::MeasurementData &record, QelStatsStyle style);

}  // namespace vorn

#endif
