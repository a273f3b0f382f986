// The library reaches the driver only through the seam table: no file of the
// device layer or any layer above it, the seam itself aside, calls open,
// close, ioctl, read, write, poll, mmap, munmap, pipe or a page-size query
// directly. The parser below it maps model files, which is no driver call.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_layer_lists.h"

namespace {

// Comments, string and character literals removed, so only code remains.
std::string CodeOnly(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      out += ' ';
    } else if (text[i] == '"' || text[i] == '\'') {
      char quote = text[i];
      for (++i; i < text.size() && text[i] != quote; ++i)
        if (text[i] == '\\') ++i;
      out += "\"\"";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Direct calls: the name not reached through a member access.
std::vector<std::string> DirectCalls(const std::string &code) {
  static const std::regex call(
      R"((^|[^\w.>])(::)?\s*(open|close|ioctl|read|write|poll|ppoll|mmap|munmap|pipe|pipe2|sysconf|getpagesize)\s*\()");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[3].str());
  return found;
}

TEST(Seam, ScannerSeesDirectCallsAndIgnoresSeamCalls) {
  EXPECT_EQ(DirectCalls("x = ::ioctl(fd, 1, p);").size(), 1u);
  EXPECT_EQ(DirectCalls("if (close(fd)) {}").size(), 1u);
  EXPECT_EQ(DirectCalls("long p = sysconf(_SC_PAGESIZE);").size(), 1u);
  EXPECT_TRUE(DirectCalls("sys->ioctl(fd, 1, p); QelGetSyscalls()->close(fd);").empty());
  EXPECT_TRUE(DirectCalls("Unmap(mem); sys_open(p); table.read(x);").empty());
  EXPECT_TRUE(DirectCalls(CodeOnly("// close(fd)\n\"poll(\" /* mmap( */")).empty());
}

TEST(Seam, NoFileOutsideTheSeamCallsTheSystemDirectly) {
  const auto &seam = vorn_layers::kDeviceSeam;
  const auto &layers = vorn_layers::kLayers;
  const auto first = std::find(layers.begin(), layers.end(), "device");
  ASSERT_NE(first, layers.end());
  int scanned = 0, device = 0;
  for (const auto &[layer, name] : vorn_layers::kFiles) {
    if (std::find(first, layers.end(), layer) == layers.end()) continue;
    if (std::find(seam.begin(), seam.end(), name) != seam.end()) continue;
    std::ifstream in(vorn_layers::kLibraryDir + "/src/" + name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string &fn : DirectCalls(CodeOnly(text.str())))
      ADD_FAILURE() << name << " (" << layer << ") calls " << fn << "() directly";
    ++scanned;
    device += layer == "device";
  }
  EXPECT_GE(device, 5);
  EXPECT_GT(scanned, device);
}

}  // namespace
