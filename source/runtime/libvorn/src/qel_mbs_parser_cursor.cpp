// The byte cursor over the model data: a mapped file or a caller's buffer.

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel_mbs_parser.h"
#include "qel_mbs_parser_internal.h"

namespace vorn_mbs {

const char *BaseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Two passes are possible: the text is first formatted into the stack array behind the prefix, and
// again into a heap block only when that array proves too small.
void Fatal(const char *fmt, ...) {
  static const char kPrefix[] = "FATAL: [MBS parser] ";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  char local[1024];
  memcpy(local, kPrefix, kPrefixLength);
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf consumes args, so the second pass needs this copy; it is ended on both
  // paths out.
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(local + kPrefixLength, sizeof local - kPrefixLength, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const size_t total = kPrefixLength + static_cast<size_t>(n);
  char *line = local;
  // vsnprintf returns the length the full text needs, even when it cut it. The prefix takes 20
  // bytes, so 1003 characters of text still fit with the terminator, and 1004 (total 1024) take
  // the heap path.
  if (total >= sizeof local) {
    // A long path in the line; it still goes out in one write.
    line = static_cast<char *>(malloc(total + 1));
    if (line) {
      memcpy(line, kPrefix, kPrefixLength);
      vsnprintf(line + kPrefixLength, total + 1 - kPrefixLength, fmt, again);
    }
  }
  va_end(again);
  if (line) {
    fwrite(line, 1, total, stderr);
  } else {
    fwrite(local, 1, sizeof local - 1, stderr);  // truncated rather than lost
  }
  if (line != local) free(line);
}

// Relies on start <= cursor <= start + length; past the end the unsigned subtraction would wrap to
// a huge count.
uint64_t Remaining(const BUF_DESCR *cur) {
  return cur->length - static_cast<uint64_t>(cur->cursor - cur->start);
}

namespace {

void ReadFailureLine(const BUF_DESCR *cur, uint64_t n, Site site) {
  Fatal("read failure (0x%" PRIx64 " bytes) at %s:%d: (error %d)\n", n, BaseName(site.file),
        site.line, cur->error);
}

// Runs this long (coefficients, blobs) come from the file by the system call:
// through the mapping, each page would be faulted in, mapped and torn down.
constexpr uint64_t kDirectRead = 64 * 1024;

// All n bytes at the cursor, or false (the caller then copies from the
// mapping, which holds the same bytes).
bool ReadFromFile(const BUF_DESCR *cur, uint8_t *dst, uint64_t n) {
  const uint64_t at = static_cast<uint64_t>(cur->cursor - cur->start);
  uint64_t done = 0;
  while (done < n) {
    // Pieces of at most 1 GiB keep the count within what size_t and the signed result can hold.
    const uint64_t chunk = n - done < (1u << 30) ? n - done : (1u << 30);
    // pread takes its own offset, so the descriptor's file position is neither used nor moved.
    const ssize_t r = pread(cur->fd, dst + done, static_cast<size_t>(chunk),
                            static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure too. dst may be partly filled by then, which is harmless
    // because the caller copies the whole run again.
    if (r <= 0) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

}  // namespace

// Error is set before printing because the line shows its value. The result is always false, so a
// caller can return it directly.
bool FailRead(BUF_DESCR *cur, uint64_t n, Site site) {
  cur->cursor = cur->start + cur->length;
  cur->error = 1;
  ReadFailureLine(cur, n, site);
  return false;
}

bool ReadBytes(BUF_DESCR *cur, void *dst, uint64_t n, Site site) {
  // After a first failure each later read fails here with its own line, and dst is not touched.
  if (cur->error) {
    ReadFailureLine(cur, n, site);
    return false;
  }
  const uint64_t left = Remaining(cur);
  // A short read still delivers what is there: with 10 bytes left and n = 16, 10 are copied, the
  // cursor reaches the end, and the failure line reports 16.
  const uint64_t take = n < left ? n : left;
  // The conditions run left to right: memcpy is used unless a large run from a file was fully read
  // by ReadFromFile. A null dst or an empty run copies nothing, but the cursor still moves by
  // take.
  if (dst && take &&
      !(cur->fd >= 0 && take >= kDirectRead &&
        ReadFromFile(cur, static_cast<uint8_t *>(dst), take)))
    memcpy(dst, cur->cursor, static_cast<size_t>(take));
  cur->cursor += take;
  if (take < n) return FailRead(cur, n, site);
  return true;
}

bool ReadWord(BUF_DESCR *cur, uint32_t *value, Site site) {
  // Zeroed so that bytes missing after a short read count as 0: with only 34 12 left, *value
  // becomes 0x1234 and the result is false. Building the word from bytes also works for any host
  // byte order and alignment.
  uint8_t b[4] = {0, 0, 0, 0};
  const bool ok = ReadBytes(cur, b, sizeof b, site);
  *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return ok;
}

// The descriptor is not closed on any failure path here, so it stays with the caller.
BUF_DESCR *OpenFileCursor(int fd, const char *path) {
  BUF_DESCR *cur = static_cast<BUF_DESCR *>(calloc(1, sizeof(BUF_DESCR)));
  if (!cur) {
    // Saved first, because the printing in Fatal may change errno.
    const int err = errno;
    Fatal("Can't allocate BUF_DESCR\n");
    Fatal("buf_open failure: '%s': %s\n", path, strerror(err));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Fatal("buf_open failure: '%s': %s\n", path, strerror(errno));
    free(cur);
    return nullptr;
  }
  if (st.st_size <= 0) {
    // Mapping nothing is what fails here.
    Fatal("buf_open failure: '%s': %s\n", path, strerror(EINVAL));
    free(cur);
    return nullptr;
  }
  // The whole file is mapped from offset 0, so cursor - start is also the file offset that
  // ReadFromFile needs.
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    Fatal("buf_open failure: '%s': %s\n", path, strerror(errno));
    free(cur);
    return nullptr;
  }
  cur->start = static_cast<const uint8_t *>(map);
  cur->cursor = cur->start;
  cur->length = static_cast<uint64_t>(st.st_size);
  cur->fd = fd;
  cur->error = 0;
  return cur;
}

// The data is not copied: the caller's buffer must stay alive and in place as long as the cursor
// is used.
BUF_DESCR *OpenBufferCursor(const void *data, uint32_t size) {
  if (size == 0) {
    Fatal("buf_open failure\n");
    return nullptr;
  }
  BUF_DESCR *cur = static_cast<BUF_DESCR *>(calloc(1, sizeof(BUF_DESCR)));
  if (!cur) {
    Fatal("Can't allocate BUF_DESCR\n");
    Fatal("buf_open failure\n");
    return nullptr;
  }
  cur->start = static_cast<const uint8_t *>(data);
  cur->cursor = cur->start;
  cur->length = size;
  // A negative descriptor keeps ReadBytes on memcpy and stops buf_close from unmapping the
  // caller's memory.
  cur->fd = -1;
  cur->error = 0;
  return cur;
}

}  // namespace vorn_mbs

using vorn_mbs::Fatal;

// Clearing parser->buf at the end makes a second call return 3 instead of freeing twice.
int32_t buf_close(MBSParser *parser) {
  if (!parser || !parser->buf) {
    Fatal("Empty BUF_DESCR\n");
    return 3;
  }
  BUF_DESCR *cur = parser->buf;
  // The descriptor stays open: MBSParserDestroy closes it from the handle's
  // own copy.
  if (cur->fd >= 0) munmap(const_cast<uint8_t *>(cur->start), static_cast<size_t>(cur->length));
  free(cur);
  parser->buf = nullptr;
  return 0;
}

// After a read failure *pos is still written, with the data length, although the result is -1.
int32_t buf_getpos(BUF_DESCR *cursor, uint32_t *pos) {
  if (!cursor || !pos) return -1;
  if (cursor->error) {
    *pos = static_cast<uint32_t>(cursor->length);
    return -1;
  }
  *pos = static_cast<uint32_t>(cursor->cursor - cursor->start);
  return 0;
}

// The position is taken as signed, so 0 and values from 0x80000000 up are refused. A position
// equal to the length is accepted and leaves nothing to read. A refused call does not move the
// cursor, and a set error flag is not cleared.
int32_t buf_setpos(BUF_DESCR *cursor, const uint32_t *pos) {
  if (!cursor || !pos) return -1;
  const int32_t offset = static_cast<int32_t>(*pos);
  if (cursor->error || offset <= 0 || static_cast<uint64_t>(offset) > cursor->length) return -1;
  cursor->cursor = cursor->start + offset;
  return 0;
}
