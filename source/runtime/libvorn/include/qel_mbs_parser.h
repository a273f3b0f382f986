#ifndef QEL_MBS_PARSER_H
#define QEL_MBS_PARSER_H

/* Reader of MBS compiled-network model files (versions 11 to 15).

   The parser turns a model held in a file or in the caller's memory into a
   sequence of events delivered to one callback. Records handed to the
   callback belong to the parse and are valid only while the callback runs.
   Every failure prints one "FATAL: [MBS parser] " line to standard error and
   is returned as a negative value. */

#include <stdbool.h>
#include <stdint.h>

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- File constants ---------------------------------------------------- */

#define MBS_MAGIC 0x42BEEF42u
#define MBS_EXTENSION_MAGIC 0x0AB12D34u
#define MBS_VERSION_MIN 11u
#define MBS_VERSION_MAX 15u

/* A stride of this value means the strides of the tensor are unknown. */
#define MBS_STRIDE_UNKNOWN 0xFFFFFFFFu

/* Limits of the format; the records are sized by them. */
#define MBS_MAX_DIMS 6u
#define MBS_MAX_NETWORK_INPUTS 20u
#define MBS_MAX_NETWORK_OUTPUTS 20u
#define MBS_MAX_BRNS 128u
#define MBS_MAX_SEGMENT_INPUTS 16u
#define MBS_MAX_SEGMENT_OUTPUTS 15u
#define MBS_MAX_MAPPINGS 16u /* register slots, slot 0 included */
#define MBS_MAX_SW_BUFFERS 50u
#define MBS_MAX_SW_OPS 40u
#define MBS_MAX_OP_PARAMS 14u
#define MBS_MAX_OP_INPUTS 10u
#define MBS_MAX_OP_OUTPUTS 10u
#define MBS_TENSOR_NAME_SIZE 1024u /* longest name 1023 bytes + terminator */
#define MBS_OP_NAME_SIZE 512u
#define MBS_OP_PARAMS_TEXT_SIZE 4096u

/* Format-word decoding tables: bit-depth code 0..8, plane-pack code 0..7
   (0 marks an invalid plane-pack code). */
#define MBS_BITDEPTH_LUT_SIZE 9u
#define MBS_PLANE_PACK_LUT_SIZE 8u
VORN_EXPORT extern const uint32_t bitdepth_lut[MBS_BITDEPTH_LUT_SIZE];
VORN_EXPORT extern const uint32_t plane_pack_lut[MBS_PLANE_PACK_LUT_SIZE];

/* ---- Kinds ------------------------------------------------------------- */

/* Kind of a model buffer record, also the type of a device buffer. */
enum DNNModelBufferKind {
  DNN_BUF_INPUT = 1,
  DNN_BUF_OUTPUT = 2,
  DNN_BUF_INT = 3,
  DNN_BUF_CMDS = 4,
  DNN_BUF_COEF = 5,
  DNN_BUF_TMP = 6,
  DNN_BUF_SW = 7,
  DNN_BUF_LOCAL = 8
};

enum DNNModelSegmentKind { DNN_SEGMENT_HW = 1, DNN_SEGMENT_SW = 3 };

/* Software-operation types of model versions 11 to 14; any other type is a
   host layer. */
enum DNNModelSwOperationType {
  DNN_SW_OP_SOFTMAX = 2,
  DNN_SW_OP_NORMALIZE = 3,
  DNN_SW_OP_GATHER = 4,
  DNN_SW_OP_REORG = 5,
  DNN_SW_OP_PERMUTE = 6,
  DNN_SW_OP_RESHAPE = 7,
  DNN_SW_OP_ARGMAX = 8,
  DNN_SW_OP_SWCONCAT = 9,
  DNN_SW_OP_PAD = 10,
  DNN_SW_OP_FMTCONV = 11,
  DNN_SW_OP_ELTWISE = 12,
  DNN_SW_OP_DATA_STRIDE_CONV = 16,
  DNN_SW_OP_DEPTHTOSPACE = 17,
  DNN_SW_OP_BROADCAST = 18,
  DNN_SW_OP_MATMUL = 20,
  DNN_SW_OP_SPACETOBATCH = 21,
  DNN_SW_OP_BATCHTOSPACE = 22,
  DNN_SW_OP_SPACETODEPTH = 23
};

/* ---- Records ----------------------------------------------------------- */

/* One network input or output of the header. */
typedef struct DNNModelHeaderBuffer {
  uint32_t dims[MBS_MAX_DIMS];
  uint32_t dims_count;
  uint32_t size;
  uint32_t bitdepth;
  uint32_t plane_pack;
  int32_t exp;
  uint32_t is_signed;
  uint32_t is_float;
  uint32_t is_Q8A;
  uint32_t Q8A_zero;
  float Q8A_scale;
  uint32_t strides[MBS_MAX_DIMS];
  uint32_t order;
  uint32_t name_length;
  char name[MBS_TENSOR_NAME_SIZE];
} DNNModelHeaderBuffer;

typedef struct DNNModelHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t word2;
  uint32_t word3;
  uint64_t submit_word;
  uint32_t brn_count;
  uint32_t brns[MBS_MAX_BRNS];
  uint32_t input_count;
  DNNModelHeaderBuffer inputs[MBS_MAX_NETWORK_INPUTS];
  uint32_t output_count;
  DNNModelHeaderBuffer outputs[MBS_MAX_NETWORK_OUTPUTS];
} DNNModelHeader;

typedef struct DNNModelBuffer {
  uint32_t kind;
  uint32_t size;
  uint32_t index; /* 1-based position in the buffer section */
} DNNModelBuffer;

/* A tensor of a segment (input or output) or of a software stream. */
typedef struct DNNModelSegmentBuffer {
  uint32_t dims[MBS_MAX_DIMS];
  uint32_t dims_count;
  uint32_t size;
  uint32_t offset;
  uint32_t strides[MBS_MAX_DIMS];
  uint32_t order;
  uint32_t buffer_index;
  uint32_t tensor_id;
  uint32_t name_length;
  char name[MBS_TENSOR_NAME_SIZE];
  uint32_t bitdepth;
  uint32_t plane_pack;
  int32_t exp;
  uint32_t is_signed;
  uint32_t is_float;
  uint32_t is_Q8A;
  uint32_t Q8A_zero;
  float Q8A_scale;
} DNNModelSegmentBuffer;

typedef struct DNNModelSegment {
  uint32_t type;
  uint32_t id;
  uint32_t segment_word;
  uint32_t input_count;
  DNNModelSegmentBuffer inputs[MBS_MAX_SEGMENT_INPUTS];
  uint32_t output_count;
  DNNModelSegmentBuffer outputs[MBS_MAX_SEGMENT_OUTPUTS];
  /* Hardware segments: filled before MBS_EVENT_CMD_STREAM. */
  uint32_t cmd_buffer_index;
  uint32_t mapping_count;             /* mapped regions + 1 */
  uint32_t mapping[MBS_MAX_MAPPINGS]; /* entry 0 is always 0 */
  uint32_t onchip_param;
  uint32_t page_count;
  uint32_t *pages; /* page_count entries owned by the parse, or null */
} DNNModelSegment;

typedef struct DNNModelSwOperation {
  uint32_t type;
  uint32_t name_length;
  char name[MBS_OP_NAME_SIZE];
  uint32_t layer_name_length;
  char layer_name[MBS_OP_NAME_SIZE];
  uint32_t param_count;
  uint32_t params[MBS_MAX_OP_PARAMS];
  uint32_t params_text_length;
  char params_text[MBS_OP_PARAMS_TEXT_SIZE];
  uint32_t input_count;
  uint32_t inputs[MBS_MAX_OP_INPUTS];
  uint32_t output_count;
  uint32_t outputs[MBS_MAX_OP_OUTPUTS];
} DNNModelSwOperation;

typedef struct DNNModelSwOperationStream {
  uint32_t buffer_count;
  DNNModelSegmentBuffer buffers[MBS_MAX_SW_BUFFERS];
  uint32_t op_count;
  DNNModelSwOperation ops[MBS_MAX_SW_OPS];
} DNNModelSwOperationStream;

/* ---- Stride calculation ------------------------------------------------ */

/* Completes and validates the byte strides of a tensor: strides[i] is the
   number of bytes spanned by dimensions i..last. The first given_count
   strides are taken as given; innermost_stride (0 = none) sets the last one
   and dim2_stride (0 or MBS_STRIDE_UNKNOWN = none) the one of index 2 of a
   tensor of 4 or more dimensions. Returns true on success, false after
   printing why. */
VORN_EXPORT bool calculate_buffer_strides(uint32_t *strides, uint32_t given_count,
                                          uint32_t innermost_stride, uint32_t dim2_stride,
                                          uint32_t bitdepth, uint32_t plane_pack,
                                          const uint32_t *dims, uint32_t dims_count);
VORN_EXPORT bool calculate_header_buffer_strides(DNNModelHeaderBuffer *record, uint32_t given_count,
                                                 uint32_t innermost_stride, uint32_t dim2_stride);
VORN_EXPORT bool calculate_segment_buffer_strides(DNNModelSegmentBuffer *record,
                                                  uint32_t given_count, uint32_t innermost_stride,
                                                  uint32_t dim2_stride);

/* ---- Parser ------------------------------------------------------------ */

/* Byte cursor over the model data. */
typedef struct BUF_DESCR {
  const uint8_t *start;
  const uint8_t *cursor; /* start + bytes consumed */
  uint64_t length;
  int32_t fd;    /* -1 when the data is a caller's buffer */
  int32_t error; /* sticky: set by the first short read */
} BUF_DESCR;

enum MBSParserEventType {
  MBS_EVENT_HEADER = 0,
  MBS_EVENT_BUFFER = 1,
  MBS_EVENT_SEGMENT = 2,
  MBS_EVENT_CMD_STREAM = 3,
  MBS_EVENT_SW_OP_STREAM = 4,
  MBS_EVENT_COEFFICIENTS = 5,
  MBS_EVENT_GENERAL_BLOB = 6
};

/* Destination of a command stream, the coefficients or a general blob: the
   callback fills in buf and size, the parser copies the bytes into buf. */
typedef struct MBSParserInput {
  void *buf;
  uint32_t size;
  uint32_t index; /* general blobs: the model buffer that receives the blob */
} MBSParserInput;

typedef struct MBSParserEvent {
  uint32_t type;    /* MBSParserEventType */
  const void *data; /* the event's record, or null */
  MBSParserInput *input;
} MBSParserEvent;

typedef struct MBSParser MBSParser;

/* 0 lets the parse go on; anything else makes it fail. */
typedef int32_t (*MBSParserCallback)(MBSParser *parser, const MBSParserEvent *event, void *user);

/* State of one parse: records, version, descriptor. Private to the parser. */
struct MBSParserState;

struct MBSParser {
  BUF_DESCR *buf; /* null once closed */
  MBSParserCallback callback;
  void *user;
  struct MBSParserState *state;
};

/* Maps the file read-only; the descriptor stays open until Destroy.
   Returns 0 and stores the handle in *out, or -1 leaving *out unchanged. */
VORN_EXPORT int32_t MBSParserCreateFromFile(MBSParser **out, const char *path,
                                            MBSParserCallback callback, void *user);

/* Reads the caller's bytes in place; they must stay valid and unchanged
   until Destroy. Returns 0 or -1 like MBSParserCreateFromFile. */
VORN_EXPORT int32_t MBSParserCreateFromBuffer(MBSParser **out, const void *data, uint32_t size,
                                              MBSParserCallback callback, void *user);

/* Reads the whole model, raising the events in file order. Returns 0 when
   everything was read and every callback returned 0, else -1. */
VORN_EXPORT int32_t MBSParserParse(MBSParser *parser);

/* Releases the handle, its mapping and its descriptor. 0, or -1 for null. */
VORN_EXPORT int32_t MBSParserDestroy(MBSParser *parser);

/* Releases the cursor (unmapping a file). 0, or 3 when there is no cursor. */
VORN_EXPORT int32_t buf_close(MBSParser *parser);

/* Stores the cursor's offset in *pos and returns 0; after a short read stores
   the data length and returns -1. */
VORN_EXPORT int32_t buf_getpos(BUF_DESCR *cursor, uint32_t *pos);

/* Moves the cursor to offset *pos (1..length). 0, or -1 without moving. */
VORN_EXPORT int32_t buf_setpos(BUF_DESCR *cursor, const uint32_t *pos);

#ifdef __cplusplus
}
#endif

#endif
