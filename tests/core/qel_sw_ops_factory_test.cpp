// The custom-layer factory: configuration files good and bad, the default
// table, and layer objects made and destroyed through our stand-in libraries
// (complete, without create_object, without destroy_object, serving nothing).
#include "qel_sw_ops_factory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "custom_stub_client.h"
#include "qel_dnn_custom_layer.h"

namespace vorn {
namespace {

// Names that must be served when Init gets no path. The match is exact, so case and spaces count.
const char *const kDefaultOps[] = {"SOFTMAX",   "RESHAPE",      "MATMUL",       "DATA_STRIDE_CONV",
                                   "BROADCAST", "ARGMAX",       "NORMALIZE",    "PERMUTE",
                                   "SWCONCAT",  "DEPTHTOSPACE", "PAD",          "GATHER",
                                   "ELTWISE",   "SPACETOBATCH", "SPACETODEPTH", "BATCHTOSPACE"};

// Tail of the error that IsCustomOpAvailable leaves when the factory has no entries at all; the
// test puts "Custom layer: " and the name in front.
const char kNotAvailable[] = " - not available due to lack of custom layer configuration file.";

// What the loader says when it opens path, or looks symbol up in it.
std::string LoaderText(const char *path, const char *symbol = nullptr) {
  // dlerror() hands over the pending message and clears it, so this call drops whatever an earlier
  // loader call left behind.
  dlerror();
  void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return dlerror();
  std::string text;
  dlerror();
  if (symbol && !dlsym(handle, symbol)) {
    const char *e = dlerror();
    // The text is copied before dlclose, because a later loader call may overwrite the buffer that
    // dlerror returned. An empty result means that the library opened and the symbol, if one was
    // asked for, was found.
    text = e ? e : "";
  }
  dlclose(handle);
  return text;
}

// Runs the same text through JsonCpp to get the expected message, so the tests do not depend on
// the wording of one library release.
std::string ReaderMessages(const std::string &text) {
  Json::Reader reader;
  Json::Value root;
  reader.parse(text, root, false);
  return reader.getFormattedErrorMessages();
}

// Checks the code, the whole message and the place of the last error. The place is matched only up
// to the colon after the function name, which leaves the line number open, so edits to the factory
// source do not break the tests.
void ExpectError(const QelSwOpsFactory &factory, const std::string &message,
                 const std::string &function) {
  const QelError *e = factory.GetLastError();
  EXPECT_EQ(e->GetCode(), QelRet::INVALID_ARGUMENT);
  EXPECT_EQ(e->GetName(), message);
  EXPECT_NE(e->GetPlace().find("qel_sw_ops_factory.cpp:" + function + ":"), std::string::npos)
      << e->GetPlace();
}

// Gives each test its own temporary directory. WriteConfig notes every file it makes in files_,
// and TearDown relies on that list to empty the directory.
class SwOpsFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel_sw_ops_factory_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files have to go first.
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string WriteConfig(const std::string &text) {
    // The number of files written so far makes the name unique within a test: config0.json, then
    // config1.json.
    std::string path = dir_ + "/config" + std::to_string(files_.size()) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Init can read it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  // A factory configured from text, Init's result in *ok.
  std::unique_ptr<QelSwOpsFactory> FromText(const std::string &text, bool *ok) {
    auto factory = std::make_unique<QelSwOpsFactory>();
    *ok = factory->Init(WriteConfig(text).c_str());
    // The factory is returned even when Init failed, so that a test can read its last error.
    return factory;
  }
  // Every name of a configuration served by one library.
  std::unique_ptr<QelSwOpsFactory> Serving(const std::vector<std::string> &names,
                                           const std::string &library) {
    // The text holds more than its opening bracket once an entry was added, and that decides about
    // the comma. Names and library go in unescaped, so they must not contain quotes or
    // backslashes.
    std::string text = "[";
    for (const std::string &n : names)
      text += std::string(text.size() > 1 ? "," : "") + "{\"op_name\":\"" + n +
              "\",\"source_file\":\"" + library + "\"}";
    bool ok = false;
    auto factory = FromText(text + "]", &ok);
    EXPECT_TRUE(ok);
    return factory;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(SwOpsFactory, NullOrEmptyPathServesTheDefaultTableByExactName) {
  // The cast gives both elements the type const char *; with a bare nullptr the element type of
  // the list could not be deduced.
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(path ? "empty path" : "null path");
    QelSwOpsFactory factory;
    ASSERT_TRUE(factory.Init(path));
    for (const char *op : kDefaultOps) EXPECT_TRUE(factory.IsCustomOpAvailable(op)) << op;
    // Other case and a trailing space must both miss, as the lookup neither folds nor trims the
    // name.
    for (const char *op : {"FMTCONV", "REORG", "permute", "Softmax", "", "PERMUTE "})
      EXPECT_FALSE(factory.IsCustomOpAvailable(op)) << op;
    // A name that is not served is no error.
    EXPECT_EQ(factory.GetLastError()->GetCode(), QelRet::SUCCESS);
  }
}

TEST_F(SwOpsFactory, DefaultTableLoadsTheDefaultLibraryByPlainName) {
  const std::string text = LoaderText("libxolcustom.so");
  // An empty text means that the loader found the library. The failure expected below cannot
  // happen then, so the test is skipped.
  if (text.empty()) GTEST_SKIP() << "a libxolcustom.so is installed here";
  QelSwOpsFactory factory;
  ASSERT_TRUE(factory.Init(nullptr));
  QelDnnCustomLayer *layer = reinterpret_cast<QelDnnCustomLayer *>(this);  // to see it cleared
  EXPECT_FALSE(factory.CreateCustomOp("PERMUTE", &layer));
  // A failed creation must overwrite the caller's pointer with null; the value it started from is
  // not null and is never dereferenced.
  EXPECT_EQ(layer, nullptr);
  ExpectError(factory, "Can not open library: libxolcustom.so\n(" + text + ")", "CreateCustomOp");
}

// Configurations that load; each names what must then be served or not.
struct GoodConfig {
  const char *name;
  const char *text;
  // False when the text parses but yields no entries. Init still succeeds then, but a lookup
  // reports an error instead of just answering false.
  bool configured;
  std::vector<std::string> served;
  std::vector<std::string> not_served;
};

TEST_F(SwOpsFactory, ReadsGoodConfigurations) {
  // Scalar values are taken in their text form: 7 serves "7" but not "7.0", true serves "true",
  // and null serves the empty name, not "null". A root that is a scalar, null or empty loads as a
  // configuration without entries.
  const GoodConfig cases[] = {
      {"two entries",
       R"([{"op_name":"A","source_file":"a.so"},{"op_name":"B","source_file":"b.so"}])",
       true,
       {"A", "B"},
       {"C", "a", "SOFTMAX"}},
      {"comments and other members",
       "// custom layers\n[ /* one */ {\"op_name\":\"A\",\"source_file\":\"a.so\",\"x\":[1]} ]",
       true,
       {"A"},
       {"PERMUTE"}},
      {"values taken as text",
       R"([{"op_name":7,"source_file":"n.so"},{"op_name":true,"source_file":1.5},{"op_name":null,"source_file":"z.so"}])",
       true,
       {"7", "true", ""},
       {"7.0", "null"}},
      {"empty array", "[]", false, {}, {}},
      {"empty object", "{}", false, {}, {}},
      {"null root", "null", false, {}, {}},
      {"number root", "3", false, {}, {}},
      {"string root", "\"abc\"", false, {}, {}},
      {"boolean root", "true", false, {}, {}},
  };
  for (const GoodConfig &c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    auto factory = FromText(c.text, &ok);
    ASSERT_TRUE(ok) << factory->GetLastError()->GetName();
    for (const std::string &op : c.served) EXPECT_TRUE(factory->IsCustomOpAvailable(op)) << op;
    for (const std::string &op : c.not_served) EXPECT_FALSE(factory->IsCustomOpAvailable(op)) << op;
    if (!c.configured) {
      // Without entries every name is refused, even the default table's.
      EXPECT_FALSE(factory->IsCustomOpAvailable("PERMUTE"));
      ExpectError(*factory, std::string("Custom layer: PERMUTE") + kNotAvailable,
                  "IsCustomOpAvailable");
      // Creation has its own message for the unconfigured factory, different from the one a lookup
      // leaves.
      QelDnnCustomLayer *layer = nullptr;
      EXPECT_FALSE(factory->CreateCustomOp("PERMUTE", &layer));
      ExpectError(*factory,
                  "Can not create custom layer: PERMUTE - no custom layer configuration file.",
                  "CreateCustomOp");
    }
  }
}

TEST_F(SwOpsFactory, NameGivenTwiceKeepsTheLastFile) {
  bool ok = false;
  auto factory = FromText(R"([{"op_name":"A","source_file":"/nonexistent/first.so"},
                              {"op_name":"A","source_file":"/nonexistent/second.so"}])",
                          &ok);
  // Init accepts library paths that do not exist; they are opened only when a layer is created.
  // The path in the error therefore shows which of the two entries survived.
  ASSERT_TRUE(ok);
  QelDnnCustomLayer *layer = nullptr;
  EXPECT_FALSE(factory->CreateCustomOp("A", &layer));
  EXPECT_EQ(factory->GetLastError()->GetName(), "Can not open library: /nonexistent/second.so\n(" +
                                                    LoaderText("/nonexistent/second.so") + ")");
}

// Configurations that fail; the factory is then unconfigured.
struct BadConfig {
  const char *name;
  std::string text;
  std::string message;        // for a reader error, empty means the reader's own
  bool reader_error = false;  // message follows "Json parser error: "
};

TEST_F(SwOpsFactory, RefusesBadConfigurations) {
  // Placed before a faulty element, this valid entry shows that a late failure discards what was
  // already read.
  const std::string good = R"({"op_name":"A","source_file":"a.so"})";
  // The deep nesting case carries its own text because JsonCpp throws at that depth instead of
  // collecting messages, so ReaderMessages could not supply it. Element numbers in the messages
  // count from 0: the 1 after one good entry is element 1.
  const BadConfig cases[] = {
      {"not JSON", R"([{"op_name": }])", "", true},
      {"unterminated", "[" + good, "", true},
      {"empty file", "", "", true},
      {"nested beyond the reader's limit", std::string(5000, '['),
       "Exceeded stackLimit in readValue().", true},
      {"first element without op_name", R"([{"source_file":"a.so"}])",
       "op_name tag missing in custom layer config file."},
      {"null element", "[null]", "op_name tag missing in custom layer config file."},
      {"second element without source_file", "[" + good + R"(,{"op_name":"B"}])",
       "source_file tag missing in custom layer config file."},
      {"object root with members", good, "Custom layer config file is not an array of objects."},
      {"number element", "[" + good + ",1]",
       "Element 1 of custom layer config file is not an object."},
      {"string element", R"(["a.so"])", "Element 0 of custom layer config file is not an object."},
      {"array element", "[[]]", "Element 0 of custom layer config file is not an object."},
      {"op_name an array", R"([{"op_name":["A"],"source_file":"a.so"}])",
       "op_name tag in custom layer config file is not a text."},
      {"source_file an object", R"([{"op_name":"A","source_file":{"f":"a.so"}}])",
       "source_file tag in custom layer config file is not a text."},
  };
  for (const BadConfig &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that only Init itself can turn it to false.
    bool ok = true;
    auto factory = FromText(c.text, &ok);
    EXPECT_FALSE(ok);
    std::string message = c.message;
    if (c.reader_error)
      message = "Json parser error: " + (message.empty() ? ReaderMessages(c.text) : message);
    ExpectError(*factory, message, "Init");
    // Entries read before the failing element do not make it configured.
    EXPECT_FALSE(factory->IsCustomOpAvailable("A"));
    ExpectError(*factory, std::string("Custom layer: A") + kNotAvailable, "IsCustomOpAvailable");
  }
}

TEST_F(SwOpsFactory, RefusesConfigFilesThatDoNotOpen) {
  // Three ways to fail: a name that does not exist, a path that goes through a regular file as if
  // it were a directory, and a directory in place of a file.
  std::vector<std::string> paths = {dir_ + "/missing.json", WriteConfig("[]") + "/below_a_file",
                                    dir_};
  // Root may read a file whatever its mode, so the case without permissions works only for other
  // users.
  if (geteuid() != 0) {
    std::string locked = WriteConfig("[]");
    chmod(locked.c_str(), 0);
    paths.push_back(locked);
  }
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    QelSwOpsFactory factory;
    EXPECT_FALSE(factory.Init(path.c_str()));
    ExpectError(factory, "Could not open config file: " + path, "Init");
    // A failed Init does not fall back to the default table, which would have served PERMUTE.
    EXPECT_FALSE(factory.IsCustomOpAvailable("PERMUTE"));
  }
}

TEST_F(SwOpsFactory, CreatesAndDestroysLayersInPairs) {
  // This handle keeps the library loaded after the factory has closed its own references, so the
  // counters and the log can still be read at the end.
  Stub stub(QEL_CUSTOM_STUB_PATH);
  ASSERT_TRUE(stub.ok()) << dlerror();
  auto factory = Serving({"A", "B"}, QEL_CUSTOM_STUB_PATH);

  QelDnnCustomLayer *a = nullptr;
  QelDnnCustomLayer *b = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("A", &a));
  ASSERT_TRUE(factory->CreateCustomOp("B", &b));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(stub.live(), 2);

  // Deleting in the opposite order of creation shows that the factory finds each layer by its
  // pointer and does not depend on order.
  EXPECT_TRUE(factory->DeleteCustomOp(b));
  EXPECT_TRUE(factory->DeleteCustomOp(a));
  EXPECT_EQ(stub.live(), 0);
  // The number after # runs across all layers of the library, not per name: A gets 1 and B gets 2.
  EXPECT_EQ(stub.log(), "create(A)->A#1\ncreate(B)->B#2\ndestroy(B#2)\ndestroy(A#1)\n");
  EXPECT_EQ(factory->GetLastError()->GetCode(), QelRet::SUCCESS);

  // Deleted once, the object is no longer the factory's.
  EXPECT_FALSE(factory->DeleteCustomOp(a));
  ExpectError(*factory, "Cannot delete custom layer", "DeleteCustomOp");
  EXPECT_FALSE(factory->DeleteCustomOp(nullptr));
  EXPECT_EQ(stub.log().find("foreign"), std::string::npos);
}

TEST_F(SwOpsFactory, OpensTheLibraryOncePerLayerObject) {
  const char *path = QEL_CUSTOM_STUB_PATH;
  // No Stub is opened in this test, since its handle would keep the library loaded and hide what
  // the factory does. For the same reason the library must not be loaded at the start.
  ASSERT_FALSE(IsLoaded(path));
  auto factory = Serving({"A"}, path);
  QelDnnCustomLayer *first = nullptr;
  QelDnnCustomLayer *second = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("A", &first));
  ASSERT_TRUE(factory->CreateCustomOp("A", &second));
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_TRUE(factory->DeleteCustomOp(first));
  // The second layer still holds a loader reference, so closing the first one's must not unmap the
  // code. Only the last deletion does.
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_TRUE(factory->DeleteCustomOp(second));
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(SwOpsFactory, LayerObjectsWorkThroughTheInterface) {
  Stub stub(QEL_CUSTOM_STUB_PATH);
  ASSERT_TRUE(stub.ok());
  auto factory = Serving({"COPY"}, QEL_CUSTOM_STUB_PATH);
  QelDnnCustomLayer *layer = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("COPY", &layer));

  std::unordered_map<std::string, std::string> params = {{"k", "0.5"}};
  std::vector<std::unique_ptr<QelDnnBufAttrs>> ins, outs;
  EXPECT_TRUE(layer->Configure(params, ins, outs));
  // The stub refuses a configuration with this key, which shows that the layer's own return value
  // reaches the caller.
  params["reject"] = "1";
  EXPECT_FALSE(layer->Configure(params, ins, outs));
  EXPECT_TRUE(layer->Execute(nullptr, nullptr));
  EXPECT_TRUE(factory->DeleteCustomOp(layer));
  // The refused Configure is logged as well, with params=2, so the log shows calls and not
  // successes.
  EXPECT_EQ(stub.log(),
            "create(COPY)->COPY#1\nconfigure(COPY#1,params=1,in=0,out=0) params{k=0.5} in{} out{}\n"
            "configure(COPY#1,params=2,in=0,out=0) params{k=0.5,reject=1} in{} out{}\n"
            "execute(COPY#1)\ndestroy(COPY#1)\n");
}

TEST_F(SwOpsFactory, PlainLibraryNameGoesToTheLoaderUnchanged) {
  // A name without a slash is found like any other: here as the soname of
  // the library that the test keeps loaded.
  Stub stub(QEL_CUSTOM_STUB_PATH);
  ASSERT_TRUE(stub.ok());
  auto factory = Serving({"A"}, QEL_CUSTOM_STUB_SONAME);
  QelDnnCustomLayer *layer = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("A", &layer)) << factory->GetLastError()->GetName();
  EXPECT_TRUE(factory->DeleteCustomOp(layer));
  EXPECT_EQ(stub.live(), 0);
}

// Creations that fail; afterwards the library is not loaded.
struct BadCreate {
  const char *name;
  std::string config;  // the op "X" is served by this configuration text
  std::string message;
  // Null where there is no library to check.
  const char *library;  // checked to be unloaded afterwards, may be null
};

TEST_F(SwOpsFactory, RefusesCreationsThatFail) {
  // The file part goes in as raw JSON, so callers add the quotes themselves. That lets a case pass
  // a bare null or an escaped NUL character.
  auto entry = [](const std::string &file) {
    return R"([{"op_name":"X","source_file":)" + file + "}]";
  };
  const std::string absent = "/nonexistent/libqel_absent.so";
  // LoaderText closes what it opens while this table is being built, so it leaves no reference
  // that would upset the IsLoaded checks in the loop.
  const BadCreate cases[] = {
      {"library absent", entry("\"" + absent + "\""),
       "Can not open library: " + absent + "\n(" + LoaderText(absent.c_str()) + ")", nullptr},
      {"no create_object", entry("\"" QEL_CUSTOM_STUB_NOCREATE_PATH "\""),
       "Can not load symbol 'create_object', error: " +
           LoaderText(QEL_CUSTOM_STUB_NOCREATE_PATH, "create_object"),
       QEL_CUSTOM_STUB_NOCREATE_PATH},
      {"create_object gives null", entry("\"" QEL_CUSTOM_STUB_NULL_PATH "\""),
       "Can not create custom layer: X no operation defined in dynamic "
       "library: " QEL_CUSTOM_STUB_NULL_PATH,
       QEL_CUSTOM_STUB_NULL_PATH},
      {"name not configured", R"([{"op_name":"Y","source_file":"y.so"}])",
       "Can not create custom layer: X - no configuration info.", nullptr},
      // The loader would take an empty name for the main program, and stop
      // a name at its NUL.
      {"empty library name", entry("null"), "Can not open library: \n(empty library file name)",
       nullptr},
      {"NUL in library name", entry("\"" QEL_CUSTOM_STUB_PATH "\\u0000x\""),
       "Can not open library: " QEL_CUSTOM_STUB_PATH "\n(library file name holds a NUL character)",
       QEL_CUSTOM_STUB_PATH},
  };
  for (const BadCreate &c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    auto factory = FromText(c.config, &ok);
    ASSERT_TRUE(ok);
    QelDnnCustomLayer *layer = reinterpret_cast<QelDnnCustomLayer *>(this);
    EXPECT_FALSE(factory->CreateCustomOp("X", &layer));
    EXPECT_EQ(layer, nullptr);
    ExpectError(*factory, c.message, "CreateCustomOp");
    // A creation that fails after opening the library must close it again. In the NUL case the
    // stub's path is the part before the NUL, so finding it loaded would mean that the shortened
    // name had reached the loader.
    if (c.library) {
      EXPECT_FALSE(IsLoaded(c.library));
    }
  }
}

TEST_F(SwOpsFactory, NullCreationsLeaveNothingToDelete) {
  Stub stub(QEL_CUSTOM_STUB_NULL_PATH);
  ASSERT_TRUE(stub.ok());
  auto factory = Serving({"X"}, QEL_CUSTOM_STUB_NULL_PATH);
  QelDnnCustomLayer *layer = nullptr;
  EXPECT_FALSE(factory->CreateCustomOp("X", &layer));
  // The log proves that create_object did run and returned null, so the refusal comes from its
  // result and not from an earlier step.
  EXPECT_EQ(stub.log(), "create(X)->null\n");
  // The layer pointer is null here. Had the factory recorded the null result as a layer, this
  // deletion would find it.
  EXPECT_FALSE(factory->DeleteCustomOp(layer));
  ExpectError(*factory, "Cannot delete custom layer", "DeleteCustomOp");
}

TEST_F(SwOpsFactory, RefusesANullPlaceForTheLayer) {
  auto factory = Serving({"A"}, QEL_CUSTOM_STUB_PATH);
  EXPECT_FALSE(factory->CreateCustomOp("A", nullptr));
  ExpectError(*factory, "Can not create custom layer: A - no place for the layer.",
              "CreateCustomOp");
  // The null place is refused before the library is opened, so nothing has to be undone.
  EXPECT_FALSE(IsLoaded(QEL_CUSTOM_STUB_PATH));
}

TEST_F(SwOpsFactory, WithoutDestroyObjectTheLayerAndItsLibraryStay) {
  const char *path = QEL_CUSTOM_STUB_NODESTROY_PATH;
  int live_before = 0;  // the library stays loaded between repeated runs
  {
    // The inner scope drops this handle again. Otherwise the IsLoaded checks below would pass
    // because of the test's own reference and say nothing about the factory's.
    Stub stub(path);
    ASSERT_TRUE(stub.ok());
    live_before = stub.live();
  }
  auto factory = Serving({"A"}, path);
  QelDnnCustomLayer *layer = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("A", &layer));
  const std::string message =
      "Can not load symbol 'destroy_object', error: " + LoaderText(path, "destroy_object");
  // The second attempt must give the same message as the first. If the failed deletion had
  // forgotten the layer, the error would change to "Cannot delete custom layer".
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(factory->DeleteCustomOp(layer));
    ExpectError(*factory, message, "DeleteCustomOp");
    // The object is alive, so the code behind it must stay mapped.
    EXPECT_TRUE(IsLoaded(path));
  }
  {
    Stub stub(path);
    ASSERT_TRUE(stub.ok());
    // Compared with live_before and not with 1, since the counter carries over while the library
    // stays loaded.
    EXPECT_EQ(stub.live(), live_before + 1);
  }
  // The library could not destroy it; its virtual destructor can.
  delete layer;
  Stub stub(path);
  // The reference that the factory never gave up keeps the destructor's code mapped during the
  // delete above.
  EXPECT_EQ(stub.live(), live_before);
}

TEST_F(SwOpsFactory, DeletesOnlyObjectsItCreated) {
  // Both factories have the same configuration and name the same library, so only the record of
  // who created the layer can tell them apart.
  const char *path = QEL_CUSTOM_STUB_PATH;
  auto maker = Serving({"A"}, path);
  auto other = Serving({"A"}, path);
  QelDnnCustomLayer *layer = nullptr;
  ASSERT_TRUE(maker->CreateCustomOp("A", &layer));
  EXPECT_FALSE(other->DeleteCustomOp(layer));
  ExpectError(*other, "Cannot delete custom layer", "DeleteCustomOp");
  // The refused deletion must not close the library either, because the layer still runs code from
  // it.
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_TRUE(maker->DeleteCustomOp(layer));
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(SwOpsFactory, DestructionClosesNoLibraryAndDestroysNoLayer) {
  const char *path = QEL_CUSTOM_STUB_PATH;
  auto factory = Serving({"A"}, path);
  QelDnnCustomLayer *layer = nullptr;
  ASSERT_TRUE(factory->CreateCustomOp("A", &layer));
  factory.reset();
  // Checked before the Stub below is opened, as that would load the library itself and make the
  // check pass in any case.
  ASSERT_TRUE(IsLoaded(path));
  Stub stub(path);
  ASSERT_TRUE(stub.ok());
  EXPECT_EQ(stub.live(), 1);

  // Clean up as the factory would have: destroy, then drop its reference.
  void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // The layer is destroyed while the library is still mapped; after the closes below, its code
  // could be gone.
  reinterpret_cast<QelCustomLayerDestroyFn>(dlsym(handle, "destroy_object"))(layer);
  EXPECT_EQ(stub.live(), 0);
  // Two closes for two references: one taken by the dlopen just above, which RTLD_NOLOAD allows
  // only for a library already loaded, and one that the factory left behind when it was destroyed.
  dlclose(handle);
  dlclose(handle);
}

}  // namespace
}  // namespace vorn
