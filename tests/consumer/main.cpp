// Links against the installed library and calls into it.
#include <cstdio>

#include "vornsession.h"

int main() {
  const QelSyscalls *calls = QelGetSyscalls();
  if (!calls) return 1;
  std::printf("vornsession consumer: linked and called the library\n");
  return 0;
}
