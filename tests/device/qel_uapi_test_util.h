// Shared helpers of the device-layer tests: environment set-up, captured
// output and decoding of the emulator's request log.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qel_uapi.h"
#include "qelemu.h"

namespace qel_test {

// Sets (or, for null, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (const char *name : kNames) {
      const char *old = getenv(name);
      saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
      unsetenv(name);
    }
    for (const auto &var : vars)
      if (var.second) setenv(var.first, var.second, 1);
  }
  ~ScopedEnv() {
    for (const auto &entry : saved_) {
      if (entry.second.first)
        setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
      else
        unsetenv(entry.first.c_str());
    }
  }

 private:
  static constexpr const char *kNames[] = {"QEL_VADDR_BASE", "QEL_VADDR_SIZE", "QEL_VADDR_OFFS",
                                           "QEL_VADDR_PAGESIZE"};
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Captures standard error (and optionally standard output) for one scope.
class Captured {
 public:
  explicit Captured(bool out = false) : out_(out) {
    testing::internal::CaptureStderr();
    if (out_) testing::internal::CaptureStdout();
  }
  ~Captured() { Finish(); }
  const std::string &err() { Finish(); return err_; }
  const std::string &out() { Finish(); return out_text_; }

 private:
  void Finish() {
    if (done_) return;
    done_ = true;
    err_ = testing::internal::GetCapturedStderr();
    if (out_) out_text_ = testing::internal::GetCapturedStdout();
  }
  bool out_;
  bool done_ = false;
  std::string err_, out_text_;
};

// Request records of one kind, as the library sent them.
template <typename Record>
std::vector<Record> Sent(const qelemu::QelEmu &emu, qelemu::Kind kind) {
  std::vector<Record> out;
  for (const qelemu::Event &e : emu.Events(kind)) {
    Record r;
    memset(&r, 0, sizeof r);
    if (!e.in.empty()) memcpy(&r, e.in.data(), std::min(sizeof r, e.in.size()));
    out.push_back(r);
  }
  return out;
}

// Lines joined for a failure message.
inline std::string Join(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) out += line + "\n";
  return out;
}

// A fixture whose device is opened, quietly, on the emulator it owns.
class OpenedDevice : public testing::Test {
 protected:
  void SetUp() override {
    Captured quiet(true);
    qel_ = CreateQel(0);
    ASSERT_NE(qel_, nullptr);
  }
  ScopedEnv env_{{}};
  qelemu::QelEmu emu_;
  Qel *qel_ = nullptr;
};

}  // namespace qel_test
