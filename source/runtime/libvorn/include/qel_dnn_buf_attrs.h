#ifndef QEL_DNN_BUF_ATTRS_H
#define QEL_DNN_BUF_ATTRS_H

/* Description of one tensor of a network: the buffer that holds it, its byte
   size, dimensions and their order, the byte strides of its packed device
   layout, its memory format and its name. */

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn_export.h"

namespace vorn {

struct QelDnnBufAttrsMemFormat {
  uint32_t bitdepth = 0;   /* bits per value in device memory */
  uint32_t plane_pack = 1; /* channels interleaved per channel group */
  int32_t exp = 0;         /* fixed point: q stands for q x 2^exp */
  bool is_signed = false;
  bool is_float = false;
  bool is_Q8A = false;
  uint8_t Q8A_zero = 0;
  float Q8A_scale = 0.0f;
};

class QelDnnBufAttrs {
 public:
  /* Dimension order codes; every code but ORDER_NHWC reads as NCHW. */
  static constexpr unsigned ORDER_NCHW = 0;
  static constexpr unsigned ORDER_NHWC = 2;

  virtual ~QelDnnBufAttrs() = default;
  virtual std::unique_ptr<QelDnnBufAttrs> clone() const = 0;

  virtual unsigned id() const = 0;
  virtual unsigned size() const = 0;
  virtual std::vector<unsigned> dims() const = 0;
  virtual unsigned dims_size() const = 0;
  virtual unsigned order() const = 0;
  virtual std::vector<unsigned> strides() const = 0;
  virtual const QelDnnBufAttrsMemFormat &format() const = 0;
  virtual std::string name() const = 0;

  virtual void set_size(unsigned size) = 0;
  virtual void set_order(unsigned order) = 0;
  virtual void set_format(QelDnnBufAttrsMemFormat format) = 0;
  virtual void set_interleaving(unsigned plane_pack) = 0;

  /* Named dimensions of a 4-D tensor in its order. */
  virtual unsigned batch() const = 0;
  virtual unsigned channels() const = 0;
  virtual unsigned height() const = 0;
  virtual unsigned width() const = 0;
  virtual void set_batch(unsigned value) = 0;
  virtual void set_channels(unsigned value) = 0;
  virtual void set_height(unsigned value) = 0;
  virtual void set_width(unsigned value) = 0;

  /* Row stride (the last one) and, in 4-D, the channel-group plane stride. */
  virtual unsigned f_stride() const = 0;
  virtual unsigned s_stride() const = 0;
  virtual void set_f_stride(unsigned stride) = 0;
  virtual void set_s_stride(unsigned stride) = 0;

  /* True when a stride differs from its dense value (padding). */
  virtual bool is_strided() const = 0;
  virtual bool is_interleaved() const = 0;
};

}  // namespace vorn

/* A new default description (dims {1, 1, 1, 1}, NCHW, zero strides) that the
   caller owns and deletes. */
extern "C" VORN_EXPORT vorn::QelDnnBufAttrs *CreateBufAttrs();

#endif
