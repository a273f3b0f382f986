// The log threshold, the setter by name and the one filtered line format.
#include "qel_log.h"
#include "qel_logger.h"
#include "qel_vaa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

// Read before any test changes it; the variable is constant-initialised.
const int kThresholdAtLoad = libvorn_log_treshold;

// The saved_ initialiser reads the threshold while GoogleTest builds the fixture object, which it
// does anew for each test, and TearDown writes it back. A test body may therefore assign the
// global freely without affecting the tests that run after it.
class LogThreshold : public ::testing::Test {
 protected:
  void TearDown() override { libvorn_log_treshold = saved_; }

  // Takes a plain function pointer, so a lambda passed here must not capture anything. The flush
  // moves text still held in the stdio buffer into the capture before it is read. Since stdout can
  // have one capture at a time, fn must not start its own.
  static std::string Stdout(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

 private:
  int saved_ = libvorn_log_treshold;
};

TEST_F(LogThreshold, StartsAtWarningWithTheFiveLevelNames) {
  EXPECT_EQ(kThresholdAtLoad, LIBVORN_LOG_WARNING);
  EXPECT_EQ(kThresholdAtLoad, 2);
  const char *expected[] = {"NONE", "ERROR", "WARNING", "INFO", "DEBUG"};
  for (int level = 0; level < 5; ++level) EXPECT_STREQ(libvorn_log_str[level], expected[level]);
  EXPECT_EQ(LIBVORN_LOG_NONE, 0);
  EXPECT_EQ(LIBVORN_LOG_ERROR, 1);
  EXPECT_EQ(LIBVORN_LOG_INFO, 3);
  EXPECT_EQ(LIBVORN_LOG_DEBUG, 4);
}

TEST_F(LogThreshold, SetByExactName) {
  struct Case {
    const char *name;
    int level;
  } cases[] = {{"NONE", 0}, {"ERROR", 1}, {"WARNING", 2}, {"INFO", 3}, {"DEBUG", 4}};
  for (const auto &c : cases) {
    // Starts from a value other than the expected one, so a setter that does nothing is noticed: 0
    // before "DEBUG" (4), and 4 before the other names.
    libvorn_log_treshold = c.level == 4 ? 0 : 4;
    testing::internal::CaptureStdout();
    set_log_treshold(c.name);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(libvorn_log_treshold, c.level) << c.name;
  }
}

TEST_F(LogThreshold, UnknownNamePrintsTheLineAndChangesNothing) {
  // Near misses show that the match is exact: wrong case, a shortened name, extra spaces, a
  // newline, a digit, the empty string and null are all refused.
  const char *names[] = {"info", "Warning", "", "WARN", "DEBUG ", " NONE", "INFO\n", "5", nullptr};
  // The start -7 lies outside the range 0 to 4, so the test also sees a refused name that resets
  // or clamps the old value.
  for (int start : {0, 3, -7}) {
    for (const char *name : names) {
      libvorn_log_treshold = start;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      set_log_treshold(name);
      fflush(stdout);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unknown log treshold.\n")
          << (name ? name : "(null)");
      EXPECT_EQ(err, "");
      EXPECT_EQ(libvorn_log_treshold, start) << (name ? name : "(null)");
    }
  }
}

TEST_F(LogThreshold, MatchesTheLevelNamesEvenWhenTheTableIsRepointed) {
  const char *saved = libvorn_log_str[3];
  // The fixture restores only the threshold, so the table entry has to be put back by hand, and
  // this happens before the check.
  libvorn_log_str[3] = "info";
  set_log_treshold("INFO");
  libvorn_log_str[3] = saved;
  EXPECT_EQ(libvorn_log_treshold, 3);
}

// One line per level; the line numbers below are the lines of the macros.
void LogOnePerLevel() {
  // These four calls must stay on consecutive lines, with kFirstLine exactly five lines below this
  // one, because it is computed as __LINE__ - 5. Anything inserted between here and that constant,
  // even a comment, makes LineOf expect wrong numbers.
  QEL_LOG_ERROR("Error: Memory not allocated.");
  QEL_LOG_WARNING("Setting buffer of size %d", 0);
  QEL_LOG_INFO("No packing needed. Data copied.");
  QEL_LOG_DEBUG("idx tensor = %s", "t");
}
constexpr int kFirstLine = __LINE__ - 5;

// Valid for levels 1 to 4; text[0] only fills the slot of NONE. Level 2 gives "[WARNING]
// qel_logger_test.cpp:", then kFirstLine + 1, then ": Setting buffer of size 0" and a newline. The
// file name is expected without its directory.
std::string LineOf(int level) {
  const char *text[] = {"", "Error: Memory not allocated.", "Setting buffer of size 0",
                        "No packing needed. Data copied.", "idx tensor = t"};
  return "[" + std::string(libvorn_log_str[level]) + "] qel_logger_test.cpp:" +
         std::to_string(kFirstLine + level - 1) + ": " + text[level] + "\n";
}

TEST_F(LogThreshold, FilteredLinesFollowTheThreshold) {
  // The smallest int is written as a subtraction because 2147483648 does not fit in int; the
  // literal would have a wider type and the braced list would no longer have one element type.
  for (int threshold : {-2147483647 - 1, -1, 0, 1, 2, 3, 4, 5, 100}) {
    libvorn_log_treshold = threshold;
    std::string expected;
    // A level is printed when the threshold is at least that level. Threshold 2 expects the ERROR
    // and WARNING lines, 0 and below expect none, and 5 or 100 expect the same four lines as 4.
    for (int level = 1; level <= 4; ++level)
      if (threshold > level - 1) expected += LineOf(level);
    testing::internal::CaptureStderr();
    std::string out = Stdout(LogOnePerLevel);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, expected) << "threshold " << threshold;
  }
}

TEST_F(LogThreshold, AChangeTakesEffectForTheNextLine) {
  libvorn_log_treshold = 1;
  std::string out = Stdout([] {
    QEL_LOG_WARNING("hidden");
    set_log_treshold("WARNING");
    QEL_LOG_WARNING("shown %u", 7u);
    libvorn_log_treshold = 0;
    QEL_LOG_ERROR("hidden");
  });
  // The pattern has to match the whole output, so either "hidden" message would fail it.
  EXPECT_THAT(out, testing::MatchesRegex("\\[WARNING\\] qel_logger_test\\.cpp:[0-9]+: shown 7\n"));
}

TEST_F(LogThreshold, EnabledAndTheMacroAsOneStatement) {
  libvorn_log_treshold = LIBVORN_LOG_INFO;
  EXPECT_TRUE(QEL_LOG_ENABLED(LIBVORN_LOG_INFO));
  EXPECT_FALSE(QEL_LOG_ENABLED(LIBVORN_LOG_DEBUG));
  std::string out = Stdout([] {
    // The branches have no braces on purpose: this compiles only while each log macro followed by
    // a semicolon forms a single statement, and the else must still belong to this if.
    if (QEL_LOG_ENABLED(LIBVORN_LOG_DEBUG))
      QEL_LOG_DEBUG("never");
    else
      QEL_LOG_INFO("else branch");
  });
  EXPECT_THAT(out, testing::MatchesRegex("\\[INFO\\] qel_logger_test\\.cpp:[0-9]+: else branch\n"));
}

TEST_F(LogThreshold, DeviceLayerLinesReachStandardErrorAtThresholdZero) {
  libvorn_log_treshold = LIBVORN_LOG_NONE;
  testing::internal::CaptureStderr();
  // 3000 is not a power of two, so creation fails, and its message must appear on standard error
  // although the threshold silences every filtered level.
  QelVaaHeap *heap = QelVaaHeapCreate(0x40000000, 0x10000, 3000, 1);
  EXPECT_EQ(heap, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "FATAL: Page size has to be power of 2!\n");
}

}  // namespace
