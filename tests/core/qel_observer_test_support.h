// The response observer on the emulated device: a fixture owning the device,
// a slot pool as the session keeps one and the observer, with the sending and
// taking of responses the observer tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "qel_observer.h"
#include "qel_uapi_protocol.h"
#include "qelemu.h"

namespace observertest {

using vorn::QelErrorImp;
using vorn::QelObserver;

inline uint32_t Cmd(int32_t slot, uint32_t n) {
  return (static_cast<uint32_t>(slot) << QEL_CMD_SLOT_SHIFT) | n;
}

// Slots 1 to 3, lowest first, with a record of the events.
struct Pool {
  std::mutex mutex;
  std::set<int32_t> free{1, 2, 3};
  std::vector<std::pair<QelObserver::EventType, int32_t>> events;
  QelObserver::EventCallback Callback() {
    return [this](QelObserver::EventType type, int32_t &slot) {
      std::lock_guard<std::mutex> lock(mutex);
      if (type == QelObserver::EventType::REGISTER) {
        slot = *free.begin();
        free.erase(free.begin());
      } else {
        free.insert(slot);
      }
      events.emplace_back(type, slot);
    };
  }
};

class ObserverTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::internal::CaptureStdout();
    qel = CreateQel(0);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(qel, nullptr);
    observer = std::make_unique<QelObserver>(qel, pool.Callback());
  }
  void TearDown() override {
    testing::internal::CaptureStderr();  // the cancelled read's line
    observer.reset();
    testing::internal::GetCapturedStderr();
    DestroyQel(qel);
  }
  void Send(int32_t slot, uint32_t n, int32_t status = 0) {
    ASSERT_TRUE(emu.SendResponse(qel->fd, Cmd(slot, n), status, n * 10));
  }
  // Takes one response of the slot and returns its command id (0 on failure).
  uint32_t Take(int32_t slot, int32_t timeout = 0, QelErrorImp *failure = nullptr) {
    uint32_t got = 0;
    const bool ok = observer->HandleResponse(
        slot,
        [&](void *r) {
          got = static_cast<QelResponse *>(r)->cmd_id;
          return true;
        },
        timeout, failure);
    return ok ? got : 0;
  }

  qelemu::QelEmu emu;
  Qel *qel = nullptr;
  Pool pool;
  std::unique_ptr<QelObserver> observer;
};

}  // namespace observertest
