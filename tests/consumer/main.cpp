// Links against the installed library and uses it as an application does: a
// tensor description through its accessors, and a session on a core that does
// not exist, which reports that through its error record.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vornsession.h"

namespace {

int failures = 0;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "vornsession consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  std::unique_ptr<vorn::QelDnnBufAttrs> attrs(CreateBufAttrs());
  Check(attrs != nullptr, "CreateBufAttrs returned null");
  if (attrs) {
    Check(attrs->dims() == std::vector<unsigned>{1, 1, 1, 1}, "default dims are not 1x1x1x1");
    Check(attrs->order() == vorn::QelDnnBufAttrs::ORDER_NCHW, "default order is not NCHW");
    attrs->set_channels(3);
    attrs->set_width(7);
    std::unique_ptr<vorn::QelDnnBufAttrs> copy = attrs->clone();
    Check(copy && copy->channels() == 3 && copy->width() == 7,
          "a clone does not keep the channels and width set");
  }

  // Far above any core a machine has.
  std::unique_ptr<vorn::QelSession> session(CreateQelSession(4000));
  Check(session != nullptr, "CreateQelSession returned null");
  if (session) {
    const vorn::QelError *error = session->GetLastError();
    Check(error && error->GetCode() == vorn::QelRet::DEVICE_NOT_FOUND &&
              error->GetName() == "Device not found!",
          "a session on a missing core does not report \"Device not found!\" (4)");
  }

  if (failures) return 1;
  std::printf("vornsession consumer: linked and used the library\n");
  return 0;
}
