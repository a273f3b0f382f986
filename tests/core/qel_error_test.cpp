/*
 * Drives the error record through its setters and reads it back through its getters. Setting joins
 * the recording site into one place string, and copying carries a record outward, adding a prefix
 * to the name and a mark to the place at every step. Fixed numeric code values are pinned as well.
 */
#include "qel_error_imp.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(QelError, FreshRecordIsClear) {
  QelErrorImp e;
  EXPECT_EQ(e.GetCode(), QelRet::SUCCESS);
  EXPECT_EQ(e.GetName(), "");
  // Empty file and function still have the colon between them, so a clear record has the place
  // ":".
  EXPECT_EQ(e.GetPlace(), ":");
}

struct PlaceCase {
  const char *file;
  const char *function;
  int32_t line;
  const char *place;
};

TEST(QelError, PlaceAppendsOnlyPositiveLines) {
  const PlaceCase cases[] = {
      {"F", "Run", 12, "F:Run:12"},
      {"F", "Run", 0, "F:Run"},
      {"F", "Run", -3, "F:Run"},
      {"F", "Run", 1, "F:Run:1"},
      {"", "", 0, ":"},
      {"a/b.cpp", "", 7, "a/b.cpp::7"},
  };
  for (const auto &c : cases) {
    QelErrorImp e;
    e.SetError(QelRet::MODEL_ERROR, "m", c.file, c.function, c.line);
    EXPECT_EQ(e.GetPlace(), c.place) << c.file << " " << c.function << " " << c.line;
  }
}

TEST(QelError, SetErrorReplacesEverythingAndClearing) {
  QelErrorImp e;
  e.SetError(QelRet::FATAL_ERROR, "first", "f1", "g1", 3);
  e.SetError(QelRet::TIMEOUT, "second", "f2", "g2", 0);
  EXPECT_EQ(e.GetCode(), QelRet::TIMEOUT);
  EXPECT_EQ(e.GetName(), "second");
  EXPECT_EQ(e.GetPlace(), "f2:g2");
  // Recording SUCCESS with empty strings brings back exactly the state of a fresh record.
  e.SetError(QelRet::SUCCESS, "", "", "", 0);
  EXPECT_EQ(e.GetCode(), QelRet::SUCCESS);
  EXPECT_EQ(e.GetName(), "");
  EXPECT_EQ(e.GetPlace(), ":");
}

// Each copy puts one more colon after the place, so its depth can be counted: two copies end in
// "12::".
TEST(QelError, CopiesChainPrefixesAndPlaces) {
  QelErrorImp part;
  part.SetError(QelRet::SW_LAYER_ERROR, "op failed", "F", "Run", 12);

  QelErrorImp owner;
  owner.CopyFrom(part, "Executor: ");
  EXPECT_EQ(owner.GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(owner.GetName(), "Executor: op failed");
  EXPECT_EQ(owner.GetPlace(), "F:Run:12:");

  QelErrorImp top;
  QelCopyError(top, owner, "Net: ");
  EXPECT_EQ(top.GetCode(), QelRet::SW_LAYER_ERROR);
  EXPECT_EQ(top.GetName(), "Net: Executor: op failed");
  EXPECT_EQ(top.GetPlace(), "F:Run:12::");

  QelErrorImp plain;
  plain.CopyFrom(part);
  EXPECT_EQ(plain.GetName(), "op failed");
}

TEST(QelError, HereNamesTheRecordingSite) {
  QelErrorImp e;
  // The SetError call must stay on the very next line, or the expected number is off.
  const int line = __LINE__ + 1;
  e.SetError(QelRet::INVALID_ARGUMENT, "bad", QEL_ERROR_HERE);
  const std::string place = e.GetPlace();
  EXPECT_NE(place.find("qel_error_test"), std::string::npos) << place;
  // The TEST macro puts its body in a method named TestBody.
  EXPECT_NE(place.find(":TestBody:"), std::string::npos) << place;
  EXPECT_EQ(place.substr(place.rfind(':') + 1), std::to_string(line));
}

TEST(QelError, CodeValuesAreFixed) {
  // The numbers skip 11, so they can't be checked by counting upward.
  const std::pair<QelRet, int> codes[] = {
      {QelRet::SUCCESS, 0},          {QelRet::INVALID_ARGUMENT, 1}, {QelRet::TIMEOUT, 2},
      {QelRet::MEMORY_ERROR, 3},     {QelRet::DEVICE_NOT_FOUND, 4}, {QelRet::FATAL_ERROR, 5},
      {QelRet::RESPONSE_ERROR, 6},   {QelRet::SW_LAYER_ERROR, 7},   {QelRet::SW_INIT_ERROR, 8},
      {QelRet::MODEL_ERROR, 9},      {QelRet::INVALID_BUFFER, 10},  {QelRet::EXECUTION_ERROR, 12},
      {QelRet::INVALID_STATE, 13},   {QelRet::LIMIT_EXCEEDED, 14},  {QelRet::OPERATION_FAILED, 15},
  };
  for (const auto &c : codes) EXPECT_EQ(static_cast<int>(c.first), c.second);
}

}  // namespace
}  // namespace vorn
