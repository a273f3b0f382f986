#ifndef QEL_CONCAT_H
#define QEL_CONCAT_H

/* Concat of tensors along one axis, in the order of the input ids, on host
   floats moved as 32-bit words. */

#include "qel_op_frame.h"

namespace vorn {

class QelConcat : public QelBuiltinOperation {
 public:
  QelConcat();
  ~QelConcat() override = default;

  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers, const std::vector<uint32_t> &offsets,
               const QelSwTensorMap &tensors) override;

  /* The kernel for four dimensions by the named accessors; five-dimensional
     inputs go on to concat_5d. False (recorded) when the shapes do not
     join along the axis or the axis is not handled. */
  bool concat(const std::vector<QelOpTensor> &in, const QelOpTensor &out, uint32_t axis);
  /* The kernel for five dimensions, the axis an index into dims(). */
  bool concat_5d(const std::vector<QelOpTensor> &in, const QelOpTensor &out, uint32_t axis);

 private:
  /* For each of outer blocks, input i's span[i] values in turn; false
     (recorded, naming kernel) when that reaches past a lock. */
  bool Interleave(const std::vector<QelOpTensor> &in, const QelOpTensor &out, uint64_t outer,
                  const std::vector<uint64_t> &span, const char *kernel);
};

}  // namespace vorn

#endif
