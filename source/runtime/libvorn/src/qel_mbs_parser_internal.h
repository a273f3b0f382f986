#ifndef QEL_MBS_PARSER_INTERNAL_H
#define QEL_MBS_PARSER_INTERNAL_H

// Pieces of the model-file parser shared by its source files: the message
// line, format-word decoding and the byte cursor's reads.

#include <stdint.h>

#include "qel_mbs_parser.h"

namespace vorn_mbs {

// Prints "FATAL: [MBS parser] " followed by the formatted text to standard
// error, as one write.
void Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The source place of a read, printed when the read fails.
struct Site {
  const char *file;  // __FILE__; printed without its directories
  int line;
};
#define MBS_SITE (vorn_mbs::Site{__FILE__, __LINE__})

// The file name of a path (what follows the last '/').
const char *BaseName(const char *path);

// The decoded tensor format word.
struct Format {
  uint32_t bitdepth;
  uint32_t plane_pack;  // 0 for the invalid plane-pack codes
  int32_t exp;
  uint32_t is_signed;
  uint32_t is_float;
  uint32_t is_Q8A;
  uint32_t Q8A_zero;
};

constexpr uint32_t kFormatQ8ABit = 1u << 23;

// Decodes a format word. False for a bit-depth code outside bitdepth_lut
// (nothing is printed; *out is left unchanged).
bool DecodeFormat(uint32_t word, Format *out);

// --- Byte cursor -----------------------------------------------------------

// Bytes not yet consumed.
uint64_t Remaining(const BUF_DESCR *cur);

// Reads n bytes into dst (dst null: skips them). On a short read, or when the
// sticky error flag is already set, consumes what remains, sets the flag,
// prints the read-failure line naming `site` and returns false.
bool ReadBytes(BUF_DESCR *cur, void *dst, uint64_t n, Site site);

// Reads one little-endian word; same failure rules as ReadBytes.
bool ReadWord(BUF_DESCR *cur, uint32_t *value, Site site);

// Reports a read of n bytes that the data cannot hold, exactly as ReadBytes
// would, without touching any destination.
bool FailRead(BUF_DESCR *cur, uint64_t n, Site site);

// Cursor over a mapped file or a caller's buffer; null after printing why.
BUF_DESCR *OpenFileCursor(int fd, const char *path);
BUF_DESCR *OpenBufferCursor(const void *data, uint32_t size);

}  // namespace vorn_mbs

#endif
