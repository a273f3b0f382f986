#ifndef QEL_GATHER_H
#define QEL_GATHER_H

/* Gather: whole rows of a dictionary tensor copied to the output in the
   order an index tensor names them. */

#include "qel_op_frame.h"

namespace vorn {

class QelGather : public QelBuiltinOperation {
 public:
  QelGather();
  ~QelGather() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* Copies dictionary row index of count floats to dst; false, copying
     nothing, when the row is not within the first dict_count floats. */
  bool GetSlice(float *dict, uint32_t dict_count, uint32_t index, float *dst, uint32_t count);
  /* The description in one line, at most size bytes; the formatter's result. */
  int PrintTensorAttrs(char *buf, uint32_t size, const QelDnnBufAttrs &attrs);

  /* The row a float index value names. */
  static uint32_t RowOf(float value);
};

}  // namespace vorn

#endif
