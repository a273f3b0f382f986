#ifndef LOG_LINES_SUPPORT_H
#define LOG_LINES_SUPPORT_H

/* The threshold-filtered log lines an operation prints while it runs, split
   into level and text, for operations that report through the log. */

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_logger.h"

namespace vorn_test {

struct LogLine {
  std::string level; /* "ERROR", "WARNING", "INFO", "DEBUG" */
  std::string text;  /* after "[LEVEL] file:line: " */
  bool operator==(const LogLine &o) const { return level == o.level && text == o.text; }
};

inline std::ostream &operator<<(std::ostream &os, const LogLine &l) {
  return os << "[" << l.level << "] " << l.text;
}

/* Splits printed log output into lines; a text with a line break of its own
   continues on the next printed line, which has no "[" prefix. */
inline std::vector<LogLine> ParseLog(const std::string &printed) {
  std::vector<LogLine> lines;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    const size_t close = line.find("] ");
    // "[LEVEL] file:line: text": the text follows the second ": ".
    const size_t colon = close == std::string::npos ? close : line.find(": ", close + 2);
    if (line.empty() || line[0] != '[' || colon == std::string::npos) {
      if (lines.empty())
        lines.push_back(LogLine{"", line});
      else
        lines.back().text += "\n" + line;
      continue;
    }
    lines.push_back(LogLine{line.substr(1, close - 1), line.substr(colon + 2)});
  }
  return lines;
}

/* Runs body with the log threshold at level and returns what it logged. */
template <class Body>
std::vector<LogLine> CaptureLog(int level, Body body) {
  const int saved = libvorn_log_treshold;
  libvorn_log_treshold = level;
  testing::internal::CaptureStdout();
  body();
  const std::string printed = testing::internal::GetCapturedStdout();
  libvorn_log_treshold = saved;
  return ParseLog(printed);
}

}  // namespace vorn_test

#endif
