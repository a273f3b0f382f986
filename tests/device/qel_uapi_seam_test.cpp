// The device layer reaches the driver only through the seam table: no source
// of the layer calls open, close, ioctl, read, write, poll, mmap, munmap, pipe
// or a page-size query directly.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string SourceDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../source/runtime/libvorn/src";
}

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

bool IsDeviceLayerFile(const std::string &name) {
  for (const char *prefix : {"qel_uapi", "qel_vaa", "qel_logger", "qel_log."})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(Seam, ScannerSeesDirectCallsAndIgnoresSeamCalls) {
  EXPECT_EQ(DirectCalls("x = ::ioctl(fd, 1, p);").size(), 1u);
  EXPECT_EQ(DirectCalls("if (close(fd)) {}").size(), 1u);
  EXPECT_EQ(DirectCalls("long p = sysconf(_SC_PAGESIZE);").size(), 1u);
  EXPECT_TRUE(DirectCalls("sys->ioctl(fd, 1, p); QelGetSyscalls()->close(fd);").empty());
  EXPECT_TRUE(DirectCalls("Unmap(mem); sys_open(p); table.read(x);").empty());
  EXPECT_TRUE(DirectCalls(CodeOnly("// close(fd)\n\"poll(\" /* mmap( */")).empty());
}

TEST(Seam, DeviceLayerSourcesCallNoSystemCallDirectly) {
  DIR *dir = opendir(SourceDir().c_str());
  ASSERT_NE(dir, nullptr) << SourceDir();
  int scanned = 0;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!IsDeviceLayerFile(name)) continue;
    std::ifstream in(SourceDir() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string &fn : DirectCalls(CodeOnly(text.str())))
      ADD_FAILURE() << name << " calls " << fn << "() directly";
    ++scanned;
  }
  closedir(dir);
  EXPECT_GE(scanned, 5);
}

}  // namespace
