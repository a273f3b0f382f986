// Creating, parsing and destroying parsers from files and buffers, argument
// checks, and the byte cursor functions.
#include <dirent.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "mbs_models.h"
#include "mbs_recorder.h"
#include "mbs_writer.h"

namespace {

using mbs_test::Fatal;
using mbs_test::Recorder;

// Accepts every event and records nothing, for the tests that need a valid callback but do not
// parse.
int Callback(MBSParser*, const MBSParserEvent*, void*) { return 0; }

// The count includes the descriptor that opendir itself holds, so it is one too high each time.
// That cancels out because the tests compare two counts, not one count with a fixed number.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Looks for the path as a substring of the process's mapping list, which Linux provides in /proc.
// The path must be distinctive; the fixture's freshly made folder takes care of that.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

// Gives each test a temporary folder of its own and removes it afterwards. Files made through
// Write are remembered for removal; a file made in any other way would keep the folder from being
// deleted.
class FileParser : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp ? tmp : "/tmp") + "/mbs_api_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own storage and dir_ holds the
    // real name afterwards.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty folder. A name written more than once
    // is listed more than once; the later unlink fails and its result is ignored.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a parser opens the path. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(FileParser, ParsesLikeTheBufferAndReleasesEverything) {
  std::vector<uint8_t> bytes =
      mbs_writer::Write(mbs_writer::RichModel(15, mbs_writer::Tail::kBlobs)).bytes;
  std::string path = Write("rich.mbs", bytes);
  Recorder from_buffer;
  // The in-memory parse of the same bytes is the reference that the parse from the file is
  // compared with below.
  ASSERT_EQ(mbs_test::ParseBytes(bytes, from_buffer).rc, 0);

  // Taken before the create call, so that the one extra descriptor seen later is the parser's own,
  // and its release brings the count back to this value.
  size_t fds = OpenDescriptors();
  Recorder rec;
  MBSParser* parser = nullptr;
  ASSERT_EQ(MBSParserCreateFromFile(&parser, path.c_str(), &Recorder::Callback, &rec), 0);
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->callback, &Recorder::Callback);
  EXPECT_EQ(parser->user, &rec);
  ASSERT_NE(parser->buf, nullptr);
  EXPECT_EQ(parser->buf->length, bytes.size());
  EXPECT_GE(parser->buf->fd, 0);
  EXPECT_EQ(OpenDescriptors(), fds + 1);
  // The mapping and the descriptor are checked separately, here and after Destroy, because they
  // are separate resources: closing a descriptor does not remove a mapping.
  EXPECT_TRUE(Mapped(path));
  EXPECT_EQ(MBSParserParse(parser), 0);
  EXPECT_EQ(rec.types, from_buffer.types);
  EXPECT_EQ(rec.cmd_streams[0].bytes, from_buffer.cmd_streams[0].bytes);
  EXPECT_EQ(rec.coefficients, from_buffer.coefficients);
  EXPECT_EQ(MBSParserDestroy(parser), 0);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_FALSE(Mapped(path));
}

// Long sections come from the file by other means than the short records:
// whole, or cut inside, they read as from the same bytes in memory.
TEST_F(FileParser, LongSectionsReadLikeTheBuffer) {
  mbs_writer::Model m = mbs_writer::RichModel(15, mbs_writer::Tail::kBlobs);
  auto pattern = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // i * 7 alone repeats every 256 bytes, so data read from a wrong page would look right. The i
    // / 4093 term breaks that: with seed 1, byte 0 is 1 and byte 4096 is 2.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 4093 + seed);
    return v;
  };
  // The size is 204804 bytes, a multiple of four, unlike the blob's 102403 below.
  m.coefficients = pattern((200u << 10) + 4, 1);
  m.blobs[0].data = pattern((100u << 10) + 3, 2);  // leaves later blobs off the word grid
  const mbs_writer::Image img = mbs_writer::Write(m);
  // Keeps everything before the field and then into bytes of it, so the cut falls inside the
  // section's data and not on its edge.
  auto cut_at = [&](const char* field, size_t into) {
    return std::vector<uint8_t>(img.bytes.begin(), img.bytes.begin() + img.offset(field) + into);
  };
  const struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"whole", img.bytes},
      {"cut inside the coefficients", cut_at("coefficients.data", (150u << 10) + 1)},
      {"cut inside a blob", cut_at("blobs[0].data", (90u << 10) + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder from_buffer;
    const mbs_test::Outcome want = mbs_test::ParseBytes(c.bytes, from_buffer);
    Recorder rec;
    MBSParser* parser = nullptr;
    // Every case writes the same file name. That works because the parser of the case before was
    // destroyed first; cutting a file short while it is still mapped can make reads of the mapping
    // fail with a signal.
    ASSERT_EQ(MBSParserCreateFromFile(&parser, Write("long.mbs", c.bytes).c_str(),
                                      &Recorder::Callback, &rec),
              0);
    testing::internal::CaptureStderr();
    // Result and error output are compared with the buffer's and not with fixed values, so the
    // whole and the cut images go through the same checks.
    EXPECT_EQ(MBSParserParse(parser), want.rc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want.err);
    EXPECT_EQ(MBSParserDestroy(parser), 0);
    EXPECT_EQ(rec.types, from_buffer.types);
    // Checked for the cut images too: what a failed parse leaves in the recorder must not depend
    // on where the bytes came from.
    EXPECT_EQ(rec.coefficients, from_buffer.coefficients);
    ASSERT_EQ(rec.blobs.size(), from_buffer.blobs.size());
    for (size_t i = 0; i < rec.blobs.size(); ++i)
      EXPECT_EQ(rec.blobs[i].bytes, from_buffer.blobs[i].bytes) << "blob " << i;
  }
}

TEST_F(FileParser, CloseThenDestroyLeavesNothing) {
  std::string path = Write("min.mbs", mbs_writer::Write(mbs_writer::MinimalModel(11)).bytes);
  size_t fds = OpenDescriptors();
  Recorder rec;
  MBSParser* parser = nullptr;
  ASSERT_EQ(MBSParserCreateFromFile(&parser, path.c_str(), &Recorder::Callback, &rec), 0);
  // buf_close takes the parser and not the cursor, since it also clears parser->buf. The
  // descriptor outlives it, as the count below shows.
  EXPECT_EQ(buf_close(parser), 0);
  EXPECT_EQ(parser->buf, nullptr);
  EXPECT_FALSE(Mapped(path)) << "buf_close unmaps";
  EXPECT_EQ(OpenDescriptors(), fds + 1) << "the descriptor is left to Destroy";
  // A closed parser parses nothing and succeeds; closing again is refused.
  EXPECT_EQ(MBSParserParse(parser), 0);
  EXPECT_TRUE(rec.types.empty());
  testing::internal::CaptureStderr();
  // The second close returns 3, not the -1 that the create and parse calls give on failure.
  EXPECT_EQ(buf_close(parser), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Fatal("Empty BUF_DESCR\n"));
  // Destroy has to cope with a parser whose buf is already null and still close the descriptor.
  EXPECT_EQ(MBSParserDestroy(parser), 0);
  EXPECT_EQ(OpenDescriptors(), fds);
}

// A parse that fails, or whose callback closes the cursor, still leaves
// Destroy everything to release.
TEST_F(FileParser, FailedParsesReleaseEverythingOnDestroy) {
  mbs_writer::Image img = mbs_writer::Write(mbs_writer::RichModel(15, mbs_writer::Tail::kBlobs));
  // Ends six bytes into the second segment, so the first segment and its command stream are still
  // delivered before the read fails.
  std::vector<uint8_t> cut(img.bytes.begin(), img.bytes.begin() + img.offset("segments[1]") + 6);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool close_in_callback;
    std::vector<uint32_t> events;
    std::string line;  // a line ending in "..." matches as a prefix
  } cases[] = {
      {"cut inside a segment", cut, false,
       {MBS_EVENT_HEADER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER,
        MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_BUFFER, MBS_EVENT_SEGMENT,
        MBS_EVENT_CMD_STREAM},
       Fatal("read failure (0x4 bytes) at ...")},
      {"cursor closed by the callback", img.bytes, true, {MBS_EVENT_HEADER},
       Fatal("Empty BUF_DESCR\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Write("failing.mbs", c.bytes);
    size_t fds = OpenDescriptors();
    Recorder rec;
    MBSParser* parser = nullptr;
    ASSERT_EQ(MBSParserCreateFromFile(&parser, path.c_str(), &Recorder::Callback, &rec), 0);
    if (c.close_in_callback) {
      // The hook can be set only now, as it copies the parser pointer that the create call has
      // just filled in. It returns buf_close's 0, so the event itself is accepted and the parse
      // fails later, on the missing cursor.
      rec.hook = [parser](const MBSParserEvent&, MBSParserInput*) { return buf_close(parser); };
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(MBSParserParse(parser), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The rest of such a line is not fixed by the test, so only the part before the dots is
    // compared. The newline count then makes sure that a single line was printed.
    if (c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(err.compare(0, c.line.size() - 3, c.line, 0, c.line.size() - 3), 0) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, c.line);
    }
    EXPECT_EQ(rec.types, c.events);
    // Closing the cursor in the callback has already removed the mapping; after a plain read
    // failure it is still there. The descriptor stays open in both cases until Destroy.
    EXPECT_EQ(Mapped(path), !c.close_in_callback);
    EXPECT_EQ(OpenDescriptors(), fds + 1);
    EXPECT_EQ(MBSParserDestroy(parser), 0);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_FALSE(Mapped(path));
  }
}

TEST_F(FileParser, FailedCreatesLeaveOutAndDescriptorsAlone) {
  std::string empty = Write("empty.mbs", {});
  std::string missing = dir_ + "/missing.mbs";
  struct Case {
    const char* path;
    std::string line;  // a line ending in "..." matches as a prefix
  } cases[] = {
      {missing.c_str(), Fatal("open(" + missing + ") failed (" + std::strerror(ENOENT) + ")\n")},
      {empty.c_str(), Fatal("buf_open failure: '" + empty + "': ...")},
  };
  size_t fds = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An address that is only compared and not followed. Finding it unchanged afterwards shows
    // that a failed create did not write to its out parameter, not even a null.
    MBSParser* sentinel = reinterpret_cast<MBSParser*>(0x1234);
    MBSParser* parser = sentinel;
    testing::internal::CaptureStderr();
    EXPECT_EQ(MBSParserCreateFromFile(&parser, c.path, &Callback, nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parser, sentinel);
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(err.compare(0, c.line.size() - 3, c.line, 0, c.line.size() - 3), 0) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, c.line);
    }
    // For the empty file this also covers the descriptor: whatever was opened before the failure
    // must be closed again, since the caller has no parser to destroy.
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_FALSE(Mapped(c.path));
  }
}

TEST(Arguments, NullsAreRefused) {
  std::vector<uint8_t> bytes = mbs_writer::Write(mbs_writer::MinimalModel(13)).bytes;
  MBSParser* sentinel = reinterpret_cast<MBSParser*>(0x1234);
  MBSParser* parser = sentinel;
  const std::string invalid = Fatal("invalid arguments\n");
  struct Case {
    const char* what;
    // The calls are stored as functions so that each runs inside the stderr capture of the loop
    // and not while the table is built.
    std::function<int32_t()> call;
    std::string line;
  } cases[] = {
      {"file: null out", [&] { return MBSParserCreateFromFile(nullptr, "x", &Callback, nullptr); },
       invalid},
      {"file: null path", [&] { return MBSParserCreateFromFile(&parser, nullptr, &Callback, nullptr); },
       invalid},
      {"file: null callback", [&] { return MBSParserCreateFromFile(&parser, "x", nullptr, nullptr); },
       invalid},
      {"buffer: null out",
       [&] { return MBSParserCreateFromBuffer(nullptr, bytes.data(), 8, &Callback, nullptr); },
       invalid},
      {"buffer: null data",
       [&] { return MBSParserCreateFromBuffer(&parser, nullptr, 8, &Callback, nullptr); }, invalid},
      {"buffer: null callback",
       [&] { return MBSParserCreateFromBuffer(&parser, bytes.data(), 8, nullptr, nullptr); },
       invalid},
      {"buffer: size 0",
       [&] { return MBSParserCreateFromBuffer(&parser, bytes.data(), 0, &Callback, nullptr); },
       Fatal("buf_open failure\n")},
      {"destroy: null", [&] { return MBSParserDestroy(nullptr); }, invalid},
      {"parse: null", [&] { return MBSParserParse(nullptr); }, invalid},
  };
  // Size 0 is the odd one out: it passes the argument check and fails when the buffer is opened,
  // hence its different line. The return value and the untouched parser are the same for every
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(parser, sentinel);
  }
}

TEST(BufferParser, ReadsInPlace) {
  std::vector<uint8_t> bytes = mbs_writer::Write(mbs_writer::MinimalModel(12)).bytes;
  MBSParser* parser = nullptr;
  Recorder user;
  ASSERT_EQ(MBSParserCreateFromBuffer(&parser, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      &Recorder::Callback, &user),
            0);
  ASSERT_NE(parser->buf, nullptr);
  // The parser points into the caller's vector and makes no copy, so the vector must live, and
  // must not be resized, until the parse is done.
  EXPECT_EQ(parser->buf->start, bytes.data());
  EXPECT_EQ(parser->buf->cursor, bytes.data());
  EXPECT_EQ(parser->buf->length, bytes.size());
  // There is no file behind a buffer, and -1 marks that; in a file parser this field holds a
  // descriptor of 0 or more.
  EXPECT_EQ(parser->buf->fd, -1);
  EXPECT_EQ(parser->buf->error, 0);
  EXPECT_EQ(parser->user, &user);
  EXPECT_EQ(MBSParserParse(parser), 0);
  // A complete parse uses up the whole image and leaves the cursor one past the last byte.
  EXPECT_EQ(parser->buf->cursor, bytes.data() + bytes.size());
  EXPECT_EQ(MBSParserDestroy(parser), 0);
}

TEST(Cursor, GetAndSetPosition) {
  std::vector<uint8_t> bytes = mbs_writer::Write(mbs_writer::MinimalModel(14)).bytes;
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  MBSParser* parser = nullptr;
  ASSERT_EQ(MBSParserCreateFromBuffer(&parser, bytes.data(), len, &Callback, nullptr), 0);
  BUF_DESCR* cur = parser->buf;
  // Starts at a value that differs from the expected 0, so a buf_getpos that stored nothing would
  // be noticed.
  uint32_t pos = 99;
  EXPECT_EQ(buf_getpos(cur, &pos), 0);
  EXPECT_EQ(pos, 0u);
  // The rows share one cursor and run in order, so at depends on the rows before: after 8 is
  // accepted, 0 is refused and the position stays 8. The length itself is a valid position, one
  // more is not, and very large values must not wrap round.
  struct Case {
    uint32_t to;
    int32_t rc;
    uint32_t at;  // position afterwards
  } cases[] = {
      {8, 0, 8},     {0, -1, 8},         {len, 0, len}, {len + 1, -1, len},
      {4, 0, 4},     {0x80000000u, -1, 4}, {0xFFFFFFFFu, -1, 4}, {1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(buf_setpos(cur, &c.to), c.rc);
    EXPECT_EQ(buf_getpos(cur, &pos), 0);
    EXPECT_EQ(pos, c.at);
    // The stored pointer is checked beside the reported position, so the two cannot drift apart.
    EXPECT_EQ(cur->cursor, cur->start + c.at);
  }
  EXPECT_EQ(MBSParserDestroy(parser), 0);
}

TEST(Cursor, StickyErrorAfterShortRead) {
  mbs_writer::Image img = mbs_writer::Write(mbs_writer::MinimalModel(14));
  // Two bytes of the field remain, so a read of four bytes finds too few.
  img.bytes.resize(img.offset("input_count") + 2);  // ends inside the header
  const uint32_t len = static_cast<uint32_t>(img.bytes.size());
  Recorder rec;
  MBSParser* parser = nullptr;
  ASSERT_EQ(MBSParserCreateFromBuffer(&parser, img.bytes.data(), len, &Recorder::Callback, &rec),
            0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MBSParserParse(parser), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The text between this part and the error number is
  // left open.
  EXPECT_EQ(err.rfind(Fatal("read failure (0x4 bytes) at "), 0), 0u) << err;
  EXPECT_NE(err.find(": (error 1)\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line only: " << err;
  EXPECT_TRUE(rec.types.empty());
  BUF_DESCR* cur = parser->buf;
  EXPECT_EQ(cur->error, 1);
  uint32_t pos = 0;
  // The call reports the error but still stores the position, and the short read has left that at
  // the end of the data.
  EXPECT_EQ(buf_getpos(cur, &pos), -1);
  EXPECT_EQ(pos, len);
  const uint32_t to = 4;
  // Position 4 would be accepted on a cursor without an error, as GetAndSetPosition shows; here
  // the flag alone makes it fail.
  EXPECT_EQ(buf_setpos(cur, &to), -1);
  // Once set, the flag fails every read, each with its line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MBSParserParse(parser), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind(Fatal("read failure (0x4 bytes) at "), 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(rec.types.empty());
  EXPECT_EQ(MBSParserDestroy(parser), 0);
}

// The records of a parse (some 350 KB) do not live on the caller's stack:
// a parse runs on a thread with a 256 KB stack.
TEST(BufferParser, ParsesOnASmallStack) {
  struct Job {
    std::vector<uint8_t> bytes;
    // Neither 0 nor -1, the results a parse gives in these tests, so a failed create in the thread
    // shows up as its own value.
    int32_t rc = -2;
    size_t events = 0;
  } job;
  job.bytes = mbs_writer::Write(mbs_writer::RichModel(15, mbs_writer::Tail::kBlobs)).bytes;
  // pthread_create takes a plain function pointer; the lambda converts to one because it captures
  // nothing, which is why the job travels through the void pointer.
  auto run = [](void* p) -> void* {
    Job& j = *static_cast<Job*>(p);
    Recorder rec;
    MBSParser* parser = nullptr;
    if (MBSParserCreateFromBuffer(&parser, j.bytes.data(), static_cast<uint32_t>(j.bytes.size()),
                                  &Recorder::Callback, &rec) == 0) {
      j.rc = MBSParserParse(parser);
      MBSParserDestroy(parser);
    }
    j.events = rec.types.size();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join comes before job is read: it waits for the thread's writes, and it keeps job alive
  // while the thread uses it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.rc, 0);
  // One header, eight buffers, two segments, a command stream, a software operation stream, the
  // coefficients and three blobs make 17.
  EXPECT_EQ(job.events, 17u);
}

}  // namespace
