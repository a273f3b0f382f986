#ifndef QEL_OP_FRAME_H
#define QEL_OP_FRAME_H

/* What every built-in operation does alike, written once. An operation's
   Execute reads, in this order:

     if (!CheckCounts(1, 1, 1, 1)) return false;          // tensor counts
     QelOpRun run(*this, qel, buffers, offsets);
     if (!run.Find(tensors)) return false;                // look-ups
     ... parameter and shape checks ...
     if (!run.Lock(false)) return false;                  // loggers, then locks
     bool ok;
     {
       QelScopedMeasure m(logger, label, -1);             // ends on every path
       ok = Kernel(...);
     }
     if (!ok) return run.KernelFailed();
     return run.Release();

   and each operation's departures from it stay visible in its own file.
   Whatever path leaves Execute, the run unlocks what is still locked. */

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error_imp.h"
#include "qel_packed_layout.h"
#include "qel_perf_logger.h"
#include "qel_sw_operation.h"
#include "qel_sw_tensor.h"

namespace vorn {

/* One tensor of a run, with what its lock gave. */
struct QelOpTensor {
  uint32_t id = 0;
  QelSwTensor *tensor = nullptr;
  signed char *data = nullptr;
  unsigned size = 0; /* bytes the lock gave */
  bool raw = false;

  const QelDnnBufAttrs &attrs() const { return *tensor->GetAttrs(); }
  float *floats() const { return reinterpret_cast<float *>(data); }
  /* Float elements of the lock: bytes / 4, the remainder dropped. */
  uint32_t count() const { return size / 4; }
};

class QelBuiltinOperation : public QelSwOperation {
 public:
  ~QelBuiltinOperation() override = default;

 protected:
  /* op_name is the operation's name and source_file the file its records
     name (the operation's own .cpp). */
  QelBuiltinOperation(const char *op_name, const char *source_file);

  /* Records the operation's own failure at its source file; returns false so
     a check can end with return Fail(...). */
  bool Fail(QelRet code, const std::string &message, const char *function, int32_t line);

  /* name + " input or output buffer wrong size." (code 1) unless the
     counts fit. */
  bool CheckCounts(size_t min_inputs, size_t max_inputs, size_t min_outputs, size_t max_outputs);

  /* The elements a description's named dimensions give, N x C x H x W, in 64
     bits. */
  static uint64_t Elements(const QelDnnBufAttrs &attrs);

  /* Fault-proofing of kernels that index by the descriptions: the lock must
     hold the elements the kernel will touch, else code 5 "<kernel> tries to
     access outside of allocated input/output buffer size.". */
  bool RequireFloats(const QelOpTensor &t, uint64_t elements, bool output, const char *kernel,
                     int32_t line);
  /* The packed layout of a raw lock, for kernels that walk it: refused
     (code 5, in the same words) unless it is consistent (value bytes from the
     bit depth, row stride >= W x plane_pack x value bytes, plane stride >= H
     x row stride) and lies within the lock; and unless its dimensions by
     name are its dimensions by position (NCHW order), since the layout reads
     them by position and kernels by name. */
  bool RawLayout(const QelOpTensor &t, bool output, const char *kernel, int32_t line,
                 QelPackedLayout *layout);
  /* Whether a valid layout's dimensions (by position) are the description's
     by name. */
  static bool NamedAsPositioned(const QelPackedLayout &layout, const QelDnnBufAttrs &attrs);

  /* For operations whose kernels read each value before writing its place:
     an output may then be exactly its input (same bytes), though never
     partly overlap it. */
  void AllowInPlace() { in_place_ = true; }

  const char *source_file_;

 private:
  bool in_place_ = false;
  /* A run's tensor lists, kept between runs so that a run allocates nothing
     after the first. */
  std::vector<QelOpTensor> run_inputs_;
  std::vector<QelOpTensor> run_outputs_;
  friend class QelOpRun;
};

/* The tensors of one Execute: found, locked and released together. */
class QelOpRun {
 public:
  QelOpRun(QelBuiltinOperation &op, Qel *qel, const std::vector<QelMem *> &buffers,
           const std::vector<uint32_t> &offsets);
  /* Unlocks whatever is still locked, results ignored. */
  ~QelOpRun();
  QelOpRun(const QelOpRun &) = delete;
  QelOpRun &operator=(const QelOpRun &) = delete;

  /* Every input, then every output, looked up with the
     frame's messages (name + " no input tensor with id: " + id, code 7). */
  bool Find(const QelSwTensorMap &tensors);
  /* The outputs alone, for operations that word their input look-up otherwise
     (they fill in themselves). */
  bool FindOutputs(const QelSwTensorMap &tensors);

  /* Every tensor gets the operation's logger, then inputs in
     order and the outputs are locked with the given access. A failed lock
     copies its tensor's error, unlocks everything and returns false. */
  bool Lock(bool raw);
  /* Inputs with one access, outputs with the other. */
  bool Lock(bool inputs_raw, bool outputs_raw);
  bool Lock(const std::vector<bool> &input_raw, const std::vector<bool> &output_raw);

  /* No output's locked bytes overlap an input's (beyond an exact alias for
     operations that allow one); else code 1. Lock checks it; operations
     that lock by themselves call it. */
  bool Disjoint();

  /* A locked tensor's data is aligned for what kernels read through it
     (floats, or raw values of its bit depth); else code 5. Lock checks it;
     operations that lock by themselves call it. */
  bool Aligned(const QelOpTensor &t);

  /* After a failed kernel: the operation's own record passed once through
     the copy (the kernel's place becomes the file), then
     everything unlocked; false. */
  bool KernelFailed();
  /* After the kernel: inputs then outputs unlocked; each failure copied (the last one
     stays); true when all succeed. */
  bool Release();
  /* Unlocks everything, results ignored; false. */
  bool Abort();

  /* The operation's own lists, emptied for this run. */
  std::vector<QelOpTensor> &in;
  std::vector<QelOpTensor> &out;

 private:
  bool LockOne(QelOpTensor &t, bool output, bool raw);

  QelBuiltinOperation &op_;
  Qel *qel_;
  const std::vector<QelMem *> &buffers_;
  const std::vector<uint32_t> &offsets_;
};

/* Runs body with a value of the stored element type that raw kernels use
   for a bit depth: 16 -> int16_t, 32 -> int32_t, 8 -> int8_t. False for any
   other bit depth, body not run. */
template <class Body>
bool QelWithElementType(uint32_t bitdepth, Body body) {
  switch (bitdepth) {
    case 16:
      body(int16_t{});
      return true;
    case 32:
      body(int32_t{});
      return true;
    case 8:
      body(int8_t{});
      return true;
    default:
      return false;
  }
}

/* Raw element moves at byte offsets that a model gives: memcpy, since the
   place need not be aligned for the type. */
template <class T>
inline T QelLoad(const signed char *at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}
template <class T>
inline void QelStore(signed char *at, T v) {
  memcpy(at, &v, sizeof v);
}

}  // namespace vorn

#endif
