#ifndef QEL_DNN_BUF_ATTRS_IMP_H
#define QEL_DNN_BUF_ATTRS_IMP_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_mbs_parser.h"

namespace vorn {

class QelDnnBufAttrsImp : public QelDnnBufAttrs {
 public:
  /* dims {1, 1, 1, 1}, NCHW, strides {0, 0, 0, 0}, empty name; id 0, size 0
     and a default format. */
  QelDnnBufAttrsImp();
  QelDnnBufAttrsImp(const DNNModelHeaderBuffer &record, unsigned id);
  QelDnnBufAttrsImp(const DNNModelSegmentBuffer &record, unsigned id);
  QelDnnBufAttrsImp(const QelDnnBufAttrsImp &other) = default;
  QelDnnBufAttrsImp &operator=(const QelDnnBufAttrsImp &other);
  /* Copies through the source's interface. */
  QelDnnBufAttrsImp &operator=(const QelDnnBufAttrs &other);
  ~QelDnnBufAttrsImp() override = default;

  std::unique_ptr<QelDnnBufAttrs> clone() const override;

  unsigned id() const override { return id_; }
  unsigned size() const override { return size_; }
  std::vector<unsigned> dims() const override { return dims_; }
  /* The same lists without a copy, for readers on paths that must not
     allocate. */
  const std::vector<unsigned> &dims_ref() const { return dims_; }
  const std::vector<unsigned> &strides_ref() const { return strides_; }
  unsigned dims_size() const override { return dims_size_; }
  unsigned order() const override { return order_; }
  std::vector<unsigned> strides() const override { return strides_; }
  const QelDnnBufAttrsMemFormat &format() const override { return format_; }
  std::string name() const override { return name_; }

  void set_size(unsigned size) override { size_ = size; }
  void set_order(unsigned order) override { order_ = order; }
  void set_format(QelDnnBufAttrsMemFormat format) override { format_ = format; }
  void set_interleaving(unsigned plane_pack) override { format_.plane_pack = plane_pack; }

  unsigned batch() const override;
  unsigned channels() const override;
  unsigned height() const override;
  unsigned width() const override;
  void set_batch(unsigned value) override;
  void set_channels(unsigned value) override;
  void set_height(unsigned value) override;
  void set_width(unsigned value) override;

  unsigned f_stride() const override;
  unsigned s_stride() const override;
  void set_f_stride(unsigned stride) override;
  void set_s_stride(unsigned stride) override;

  bool is_strided() const override;
  bool is_interleaved() const override { return format_.plane_pack != 1; }

  /* Read dims_size values from the array (the caller provides that many). */
  void set_dimensions(const unsigned *dims);
  void set_strides(const unsigned *strides);

  /* Whether batch() to set_width() address real dimensions: at least four. */
  bool can_use_named_dimensions() const;

  /* Not in the public interface: set the description's id, dimension count
     and name (the copy operator and creators that start from a default
     description use them). The count rebuilds dims and strides. */
  void set_id(unsigned id) { id_ = id; }
  void set_name(const std::string &name) { name_ = name; }
  void set_dims_size(unsigned count);

 private:
  unsigned position_of_channels() const;
  unsigned position_of_height() const;
  unsigned position_of_width() const;
  /* Index into dims of a named accessor, or -1 when dims has fewer entries. */
  int named_index(unsigned position) const;

  unsigned id_ = 0;
  unsigned size_ = 0;
  std::vector<unsigned> dims_;
  unsigned dims_size_ = 0;
  unsigned order_ = ORDER_NCHW;
  std::vector<unsigned> strides_;
  QelDnnBufAttrsMemFormat format_;
  std::string name_;
};

}  // namespace vorn

#endif
