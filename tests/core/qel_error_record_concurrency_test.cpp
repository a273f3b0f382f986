// The last-error records that GetLastError hands out (network, notifier,
// session) while two threads keep recording failures in them and the
// application reads them: every read sees a whole record that one of the
// writers made. Shows its faults under ThreadSanitizer, which reports a
// record written or read without the lock of the other side.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel_dnn_test_support.h"

namespace dnntest {
namespace {

using vorn::QelError;
using vorn::QelRet;

constexpr int kReads = 20000;

struct RecordCase {
  const char *owner;
  const QelError *record;
  // Each records one failure on the record; run over and over at once.
  std::function<void()> fail[2];
};

class ErrorRecordTest : public NetTest {};

TEST_F(ErrorRecordTest, ReadersAndWritersAtOnceSeeWholeRecords) {
  vorn::QelDnnImp *net = Load(Chain{}.Model());
  ASSERT_NE(net, nullptr);
  // Fresh notifiers: Execute gets to its parameter checks with a PENDING one
  // that no task holds.
  QelNotify *for_execute = net->GetNotify();
  auto *notify = static_cast<vorn::QelNotifyImp *>(net->GetNotify());
  ASSERT_NE(for_execute, nullptr);
  ASSERT_NE(notify, nullptr);
  ASSERT_NE(static_cast<QelNotify *>(notify), for_execute);

  const RecordCase cases[] = {
      // CancelExecute refuses before the network mutex, Execute under it.
      {"network",
       net->GetLastError(),
       {[&] { EXPECT_FALSE(net->CancelExecute(nullptr)); },
        [&] { EXPECT_FALSE(net->Execute(vorn::QelDnn::DnnExecuteParams{}, for_execute)); }}},
      // As the worker records on the notifier of its execution.
      {"notifier",
       notify->GetLastError(),
       {[&] { notify->SetError(QelRet::EXECUTION_ERROR, "first failure", QEL_ERROR_HERE); },
        [&] { notify->SetError(QelRet::INVALID_STATE, "second failure", QEL_ERROR_HERE); }}},
      {"session",
       S().GetLastError(),
       {[&] { EXPECT_FALSE(S().SetExecQueueDepth(1000)); },
        [&] { EXPECT_EQ(S().ExportMemory(nullptr, 0), nullptr); }}},
  };

  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.owner);
    // What each writer leaves, alone.
    std::set<std::string> names, places;
    std::set<QelRet> codes;
    for (const auto &fail : c.fail) {
      fail();
      names.insert(c.record->GetName());
      places.insert(c.record->GetPlace());
      codes.insert(c.record->GetCode());
    }
    ASSERT_EQ(names.size(), 2u);

    std::atomic<bool> stop{false};
    std::atomic<int> written[2] = {{0}, {0}};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        while (!stop.load()) {
          c.fail[w]();
          ++written[w];
        }
      });
    // Two getters may see two records; each one alone sees a whole record.
    std::set<std::string> odd;
    for (int i = 0; i < kReads; ++i) {
      const std::string name = c.record->GetName();
      const std::string place = c.record->GetPlace();
      if (!names.count(name)) odd.insert("name " + name);
      if (!places.count(place)) odd.insert("place " + place);
      if (!codes.count(c.record->GetCode())) odd.insert("code");
    }
    // Both writers took part before the readers stopped looking.
    while (written[0].load() == 0 || written[1].load() == 0) std::this_thread::yield();
    stop = true;
    for (auto &t : writers) t.join();
    EXPECT_TRUE(odd.empty()) << *odd.begin();
    EXPECT_EQ(names.count(c.record->GetName()), 1u);
  }
}

}  // namespace
}  // namespace dnntest
