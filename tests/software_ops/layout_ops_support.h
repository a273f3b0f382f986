#ifndef LAYOUT_OPS_SUPPORT_H
#define LAYOUT_OPS_SUPPORT_H

/* What the tests of the layout operations (data-stride conversion, Permute)
   share besides the operations' fixture. */

#include <string>
#include <vector>

namespace vorn_test {

/* The measurements of an operation's own work: the tensors' lock and
   unlock timings left out. */
inline std::vector<std::string> WorkLabels(const std::vector<std::string> &names) {
  std::vector<std::string> work;
  for (const std::string &n : names)
    if (n.rfind("Lock ", 0) != 0 && n.rfind("Unlock ", 0) != 0) work.push_back(n);
  return work;
}

}  // namespace vorn_test

#endif
