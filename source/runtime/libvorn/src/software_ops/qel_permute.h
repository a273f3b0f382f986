#ifndef QEL_PERMUTE_H
#define QEL_PERMUTE_H

/* Permute: the dimensions of a tensor reordered, with fast paths between
   packed channel-first and dense channel-last layouts. */

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qel_op_frame.h"

namespace vorn {

class QelPermute : public QelBuiltinOperation {
 public:
  QelPermute();
  ~QelPermute() override = default;

  /* The text form {"axes": "[0, 2, 3, 1]"} of the parameter words. */
  bool AddParamsTxt(const char *params_str) override;
  /* Bytes of the direct path's two buffers; read from other threads too. */
  uint32_t GetMemUsage() override;
  bool Execute(Qel *qel, const std::vector<QelMem *> &buffers,
               const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) override;

  /* The general permutation of dense data of the description's shape, by
     the completed axes; counts are elements of T. */
  template <class T>
  bool Permute_v1(const QelDnnBufAttrs &attrs, T *in, uint32_t in_count, T *out,
                  uint32_t out_count);

  /* Packed data made dense with convertStride, permuted, and packed back;
     sizes are the locks' bytes. */
  template <class T>
  bool DirectAcessPermute(const QelDnnBufAttrs &in_attrs, signed char *in, uint32_t in_size,
                          const QelDnnBufAttrs &out_attrs, signed char *out, uint32_t out_size);

  /* The fast paths: a packed channel-first input written densely in
     channel-last order, and a channel-last input written into the packed
     channel-first output (its padding and empty lanes keep their bytes).
     Sizes are the locks' bytes. */
  template <class T>
  bool UnpackToNhwc(const QelDnnBufAttrs &in_attrs, const T *in, uint32_t in_size, T *out,
                    uint32_t out_size);
  template <class T>
  bool PackToNchw(const QelDnnBufAttrs &in_attrs, const T *in, uint32_t in_size,
                  const QelDnnBufAttrs &out_attrs, T *out, uint32_t out_size);

  /* Output dimension i must be input dimension axes[i]. */
  bool VerifyOutDimensions(const std::vector<uint32_t> &axes, const QelDnnBufAttrs &in,
                           const QelDnnBufAttrs &out);

 private:
  struct AuxBuffer {
    std::unique_ptr<signed char[]> data;
    uint32_t size = 0;
  };
  enum class Path { UNPACK, PACK, DIRECT, FLOAT };

  /* params completed by the missing dimensions in ascending order; false
     (code 1) unless that is a permutation of 0 .. rank - 1. */
  bool CompleteAxes(uint32_t rank, std::vector<uint32_t> *axes, const char *function);
  Path ChoosePath(const std::vector<uint32_t> &axes, const QelDnnBufAttrs &in,
                  const QelDnnBufAttrs &out) const;
  bool RunKernel(Path path, const QelOpTensor &in, const QelOpTensor &out);
  /* Memory on first use, kept and reused; grows a buffer that is too small
     for the request. */
  bool LazyBufAlloc(AuxBuffer &buffer, uint32_t bytes);

  AuxBuffer aux_in;
  AuxBuffer aux_out;
  std::atomic<uint32_t> mem_usage{0};
};

}  // namespace vorn

#endif
