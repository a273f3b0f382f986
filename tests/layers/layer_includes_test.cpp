// The library's layers hold: every file of src/ belongs to exactly one layer;
// a layer's files include (quoted includes) only files of their own layer,
// of lower layers and public headers; public headers include only public
// headers; operation files reach only the operation base and frame, the
// tensor, a few core helpers and what their grants add.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_layer_lists.h"

namespace {

// The prefix is both a folder name under the library root and the mark that tells a public header
// from a library file, so Resolve and PathOnDisk test for it at position 0.
const std::string kPublicPrefix = "include/";

// Quoted includes of a source text; commented-out ones do not count.
std::vector<std::string> QuotedIncludes(std::string text) {
  // Block comments go first, over the whole text, because they can span lines that the loop below
  // reads one at a time. Each erase pulls the following text down to open, so the search resumes
  // at open itself. A comment that is not closed takes everything to the end.
  for (size_t open = text.find("/*"); open != std::string::npos; open = text.find("/*", open)) {
    size_t close = text.find("*/", open + 2);
    text.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
  }
  // Only blanks may stand before the #, so an include behind // or behind other code does not
  // match. Group 1 is the name without its quotes.
  static const std::regex include(R"re(^[ \t]*#[ \t]*include[ \t]*"([^"]+)")re");
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include)) found.push_back(m[1].str());
  }
  return found;
}

// "a/../b.h" -> "b.h", "./c.h" -> "c.h".
std::string Normal(const std::string &path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    // Empty parts come from doubled slashes and from a leading one, so the result is a relative
    // path even for "/a/b.h", which becomes "a/b.h".
    if (part.empty() || part == ".") continue;
    // A ".." cancels the folder before it. With no folder left to cancel it is kept, and a kept
    // ".." is not cancelled by the next one: "../../b.h" stays as it is.
    if (part == ".." && !parts.empty() && parts.back() != "..")
      parts.pop_back();
    else
      parts.push_back(part);
  }
  std::string out;
  for (const auto &part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The slash stays on, so an include name can be appended directly: "ops/add.cpp" gives "ops/", and
// "net.cpp" gives an empty string.
std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The layers and their rules. Library files are named by their path under
// src/, public headers by "include/" and their name.
struct Model {
  // The position in this list is the layer's rank, so reordering it changes which includes are
  // refused.
  std::vector<std::string> layers;                // bottom to top
  std::map<std::string, std::string> layer_of;    // library file -> layer
  std::set<std::string> public_headers;           // "include/x.h"
  // Exact file names, compared with what Resolve returns; they are open to every file of the
  // "swops" layer.
  std::set<std::string> swops_may_include;
  // Pairs of includer and target: each opens one file to one includer, not to the whole layer.
  std::set<std::pair<std::string, std::string>> swops_grants;

  // Ranks count from 0 at the bottom. A name that is not listed gives -1, which would compare as
  // lower than every layer, so the tests check for it separately.
  int Rank(const std::string &layer) const {
    auto it = std::find(layers.begin(), layers.end(), layer);
    return it == layers.end() ? -1 : static_cast<int>(it - layers.begin());
  }

  // The file a quoted include names, searched as the compiler does for a
  // layer: the includer's folder, then include/, then src/. Empty when it
  // names neither a library file nor a public header.
  std::string Resolve(const std::string &includer, const std::string &name) const {
    // The joined path must be normalised to match the keys: "../core_helper.h" in "ops/add.cpp"
    // joins to "ops/../core_helper.h" and becomes "core_helper.h".
    const std::string here = Normal(DirOf(includer) + name);
    for (const std::string &candidate :
         {here, Normal(kPublicPrefix + name), Normal(name)}) {
      // The first match wins, so a file in the includer's own folder hides a public header of the
      // same name. A candidate under include/ counts only when it is a public header, even if
      // layer_of had such a key.
      if (public_headers.count(candidate) ||
          (candidate.rfind(kPublicPrefix, 0) != 0 && layer_of.count(candidate)))
        return candidate;
    }
    return "";
  }

  // Empty when includer may include target, else why not.
  std::string Refusal(const std::string &includer, const std::string &target) const {
    // A public target is settled first, whoever includes it. Past this line target must be a key
    // of layer_of, or at() throws; a non-empty result of Resolve meets that.
    if (public_headers.count(target)) return "";
    // This has to come before the lookup of the includer's layer: a public header needs no entry
    // in layer_of, and without one at() would throw.
    if (public_headers.count(includer)) return "a public header includes only public headers";
    const std::string &from = layer_of.at(includer);
    const std::string &to = layer_of.at(target);
    // Operation files are judged by lists, not by rank: "core_helper.h" passes when listed, while
    // "core_other.h" of the same lower layer is refused. Both outcomes return here, so the rank
    // check below does not apply to them.
    if (from == "swops") {
      if (to == "swops" || swops_may_include.count(target) ||
          swops_grants.count({includer, target}))
        return "";
      return "an operation file includes only the operation base and frame, the tensor, "
             "the core helpers of its list, other operation files and public headers";
    }
    // Equal ranks pass, which is what lets a file include others of its own layer.
    if (Rank(to) > Rank(from))
      return "a layer includes only its own, lower layers' and public headers";
    return "";
  }
};

Model TheLibrary() {
  Model m;
  m.layers = vorn_layers::kLayers;
  // emplace keeps the first layer of a file listed twice. The duplicate itself is reported by
  // EveryLibraryFileBelongsToExactlyOneLayer, which reads the raw list.
  for (const auto &[layer, file] : vorn_layers::kFiles) m.layer_of.emplace(file, layer);
  // If the folder cannot be opened the set stays empty, and FilesIncludeOnlyWhatTheirLayerMay
  // stops on that. Subfolders are not searched.
  if (DIR *dir = opendir((vorn_layers::kLibraryDir + "/include").c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // The size test keeps compare from starting before the name's beginning and leaves out a
      // file called just ".h".
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
        m.public_headers.insert(kPublicPrefix + name);
    }
    closedir(dir);
  }
  m.swops_may_include.insert(vorn_layers::kSwopsMayInclude.begin(),
                             vorn_layers::kSwopsMayInclude.end());
  m.swops_grants.insert(vorn_layers::kSwopsGrants.begin(), vorn_layers::kSwopsGrants.end());
  return m;
}

// Turns a name as the Model holds it into a real path: "include/x.h" sits directly under the
// library root, anything else under its src/.
std::string PathOnDisk(const std::string &file) {
  return vorn_layers::kLibraryDir + "/" +
         (file.rfind(kPublicPrefix, 0) == 0 ? file : "src/" + file);
}

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream buf;
  // Streaming an empty file sets the fail bit of buf, not of in; str() then still gives an empty
  // text, and the function returns true.
  buf << in.rdbuf();
  *text = buf.str();
  return true;
}

// Every .c, .cpp and .h under src/, by path under src/.
void SourcesUnder(const std::string &root, const std::string &rel, std::vector<std::string> *out) {
  // rel is empty or ends in a slash, so it can be put straight before an entry's name. The
  // recursion below keeps to this.
  DIR *dir = opendir((root + "/" + rel).c_str());
  // An unreadable folder adds nothing and reports nothing; the caller's lower bound on the number
  // of files catches a wrong root.
  if (!dir) return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + name;
    struct stat st;
    if (stat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      SourcesUnder(root, path + "/", out);
    } else {
      static const std::regex source(R"(.*\.(c|cpp|h)$)");
      if (std::regex_match(name, source)) out->push_back(path);
    }
  }
  closedir(dir);
}

TEST(LayerIncludes, ScannerReadsQuotedIncludesOutsideComments) {
  const std::string text =
      "#include \"a.h\"\n"
      "  #  include \"sub/b.h\"  // why\n"
      "#include <c.h>\n"
      "// #include \"d.h\"\n"
      "/* #include \"e.h\"\n"
      "#include \"f.h\" */\n"
      "int x; /* one */ #include \"h.h\"\n"
      "#include \"i.h\"\n";
  // "h.h" is missing because code stands before it on its line, even after the comment between
  // them is erased. "f.h" goes with the block comment that began a line earlier.
  EXPECT_EQ(QuotedIncludes(text), (std::vector<std::string>{"a.h", "sub/b.h", "i.h"}));
}

// The rules on a small library of their own, so each refusal is seen to fire.
TEST(LayerIncludes, RulesRefuseUpwardAndOutOfListIncludes) {
  Model m;
  m.layers = {"device", "core", "converter", "swframework", "swops", "network"};
  m.layer_of = {{"dev_internal.h", "device"},   {"seam.h", "device"},
                {"core_a.cpp", "core"},         {"core_helper.h", "core"},
                {"core_other.h", "core"},       {"conv_kernels.h", "converter"},
                {"factory.h", "swframework"},   {"ops/base.h", "swframework"},
                {"ops/fmtconv.cpp", "swops"},   {"ops/add.cpp", "swops"},
                {"ops/frame.h", "swops"},       {"net.h", "network"},
                {"net.cpp", "network"}};
  // "frame.h" exists both here and as "ops/frame.h", so the table can show which one an includer
  // gets.
  m.public_headers = {"include/api.h", "include/frame.h"};
  m.swops_may_include = {"ops/base.h", "core_helper.h"};
  m.swops_grants = {{"ops/fmtconv.cpp", "conv_kernels.h"}};

  struct Case {
    const char *includer, *name;
    const char *resolved;  // "" when the name is nothing of the library
    bool allowed;
  } cases[] = {
      {"core_a.cpp", "core_other.h", "core_other.h", true},
      {"core_a.cpp", "seam.h", "seam.h", true},
      {"core_a.cpp", "api.h", "include/api.h", true},
      {"core_a.cpp", "net.h", "net.h", false},
      {"core_a.cpp", "conv_kernels.h", "conv_kernels.h", false},
      {"net.cpp", "dev_internal.h", "dev_internal.h", true},
      {"net.cpp", "ops/frame.h", "ops/frame.h", true},
      {"ops/add.cpp", "frame.h", "ops/frame.h", true},  // own folder before include/
      {"ops/add.cpp", "base.h", "ops/base.h", true},
      {"ops/add.cpp", "../core_helper.h", "core_helper.h", true},
      {"ops/add.cpp", "core_other.h", "core_other.h", false},
      {"ops/add.cpp", "seam.h", "seam.h", false},
      {"ops/add.cpp", "dev_internal.h", "dev_internal.h", false},
      {"ops/add.cpp", "factory.h", "factory.h", false},
      {"ops/add.cpp", "conv_kernels.h", "conv_kernels.h", false},
      {"ops/fmtconv.cpp", "conv_kernels.h", "conv_kernels.h", true},
      {"ops/add.cpp", "net.h", "net.h", false},
      {"ops/add.cpp", "api.h", "include/api.h", true},
      {"include/api.h", "frame.h", "include/frame.h", true},
      {"include/api.h", "core_helper.h", "core_helper.h", false},
      {"core_a.cpp", "missing.h", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.includer) + " -> " + c.name);
    const std::string target = m.Resolve(c.includer, c.name);
    EXPECT_EQ(target, c.resolved);
    // A name that resolves to nothing has no target to judge, so the allowed value of the
    // "missing.h" row is not looked at.
    if (!target.empty()) {
      EXPECT_EQ(m.Refusal(c.includer, target).empty(), c.allowed);
    }
  }
}

TEST(LayerIncludes, EveryLibraryFileBelongsToExactlyOneLayer) {
  // Gathered from the raw list, since a Model holds one layer for each file and would hide a
  // second listing.
  std::map<std::string, std::vector<std::string>> layers_of;
  for (const auto &[layer, file] : vorn_layers::kFiles) {
    EXPECT_GE(TheLibrary().Rank(layer), 0) << file << " lists unknown layer " << layer;
    layers_of[file].push_back(layer);
  }
  for (const auto &[file, layers] : layers_of) {
    if (layers.size() > 1) {
      std::string all;
      for (const auto &layer : layers) all += " " + layer;
      ADD_FAILURE() << "src/" << file << " is listed in more than one layer:" << all;
    }
  }
  std::vector<std::string> on_disk;
  SourcesUnder(vorn_layers::kLibraryDir + "/src", "", &on_disk);
  // Without a lower bound, a wrong root would give an empty scan and the next loop would pass
  // without checking anything.
  EXPECT_GE(on_disk.size(), 30u);
  for (const auto &file : on_disk)
    EXPECT_TRUE(layers_of.count(file))
        << "src/" << file << " belongs to no layer: list it in layers.cmake";
  // The other direction: a listed file must be found on disk. FilesIncludeOnlyWhatTheirLayerMay
  // relies on this when it skips files it cannot read.
  for (const auto &[file, layers] : layers_of)
    EXPECT_NE(std::find(on_disk.begin(), on_disk.end(), file), on_disk.end())
        << "layers.cmake lists src/" << file << ", which does not exist";
}

TEST(LayerIncludes, OperationAllowancesStayBelowTheOperations) {
  const Model m = TheLibrary();
  const int swops = m.Rank("swops");
  // An unknown "swops" would have rank -1 and make the comparisons below meaningless.
  ASSERT_GE(swops, 0);
  std::set<std::string> granted(m.swops_may_include);
  for (const auto &grant : m.swops_grants) granted.insert(grant.second);
  for (const auto &header : granted) {
    auto it = m.layer_of.find(header);
    // Refusal accepts a listed or granted header without looking at its rank, so an entry from a
    // higher layer would open an upward include unnoticed. Public headers have no layer and are
    // passed over.
    if (it != m.layer_of.end()) {
      EXPECT_LE(m.Rank(it->second), swops)
          << header << " (layer " << it->second << ") is allowed to operation files";
    }
  }
}

TEST(LayerIncludes, FilesIncludeOnlyWhatTheirLayerMay) {
  const Model m = TheLibrary();
  ASSERT_FALSE(m.public_headers.empty()) << vorn_layers::kLibraryDir;
  std::vector<std::string> files(m.public_headers.begin(), m.public_headers.end());
  for (const auto &entry : m.layer_of) files.push_back(entry.first);
  size_t includes = 0;
  for (const auto &file : files) {
    std::string text;
    if (!ReadFile(PathOnDisk(file), &text)) continue;  // reported by the test above
    const auto layer = m.layer_of.find(file);
    const std::string from =
        file + (layer == m.layer_of.end() ? " (public)" : " (" + layer->second + ")");
    for (const auto &name : QuotedIncludes(text)) {
      ++includes;
      const std::string target = m.Resolve(file, name);
      // Refusal needs a target that the Model knows, so an unresolved name is reported here and
      // skipped.
      if (target.empty()) {
        ADD_FAILURE() << from << " includes \"" << name
                      << "\", which is neither a library file nor a public header";
        continue;
      }
      const std::string why = m.Refusal(file, target);
      if (!why.empty()) {
        const auto to = m.layer_of.find(target);
        ADD_FAILURE() << from << " includes \"" << name << "\" ("
                      << (to == m.layer_of.end() ? "public" : to->second) << "): " << why;
      }
    }
  }
  // Guards against a scanner that finds nothing, which would leave the loop with nothing to
  // refuse.
  EXPECT_GE(includes, 50u);
}

}  // namespace
