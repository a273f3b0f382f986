#ifndef QEL_FORMAT_CONVERTER_H
#define QEL_FORMAT_CONVERTER_H

/* Moves one tensor between its host representation (dense NCHW 32-bit floats,
   or Q8A bytes) and its packed device layout, which a tensor description
   gives: batch items, channel groups of plane_pack channels interleaved
   within each row, rows padded to the row stride, groups padded to the plane
   stride. Not locked: one thread at a time per converter. */

#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error.h"
#include "vorn_export.h"

namespace vorn {

class QelFormatConverter {
 public:
  /* Axis orders: entry k names the source axis that becomes axis k of the
     destination. */
  VORN_EXPORT static const unsigned char NCHW_to_NHWC[4]; /* {0, 2, 3, 1} */
  VORN_EXPORT static const unsigned char NHWC_to_NCHW[4]; /* {0, 3, 1, 2} */

  virtual ~QelFormatConverter() = default;

  /* A buffer set-up call fixes the direction and both buffers for the
     conversion calls of that direction that follow. */
  virtual bool SetBuffsForHWConversion(const char *host_in, unsigned in_size, char *device_out,
                                       unsigned out_size) = 0;
  virtual bool SetBuffsForHostConversion(const char *device_in, unsigned in_size, char *host_out,
                                         unsigned out_size) = 0;

  virtual bool ConvertToHWFormat(const QelDnnBufAttrsMemFormat &host_format,
                                 const QelDnnBufAttrs &device) = 0;
  virtual bool ConvertToHostFormat(const QelDnnBufAttrsMemFormat &host_format,
                                   const QelDnnBufAttrs &device) = 0;

  /* Valid as long as the converter lives. */
  virtual const QelError *GetLastError() const = 0;

  /* Bytes the packed tensor needs; 0 when the description is unusable. */
  virtual unsigned CalculatePackedBufSize(const QelDnnBufAttrs &device) = 0;

  /* False only for a dense NCHW float tensor (as of the last set-up). */
  virtual bool ConversionNeeded() const = 0;

  /* As the plain conversions, with the host side's axes permuted: src_dims
     are the source's four extents, order four axis indexes. */
  virtual bool ReorderAndConvertToHWFormat(const unsigned *src_dims, const unsigned char *order,
                                           const QelDnnBufAttrsMemFormat &host_format,
                                           const QelDnnBufAttrs &device) = 0;
  virtual bool ReorderAndConvertToHostFormat(const unsigned *src_dims, const unsigned char *order,
                                             const QelDnnBufAttrsMemFormat &host_format,
                                             const QelDnnBufAttrs &device) = 0;

  /* Appends one line per timed conversion since the previous call. */
  virtual void GetPerfStatistics(std::vector<std::string> *lines) = 0;
};

}  // namespace vorn

/* A new converter that the caller owns and deletes. */
extern "C" VORN_EXPORT vorn::QelFormatConverter *CreateFormatConverter();

#endif
