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

#include <initializer_list>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error_imp.h"
#include "qel_packed_layout.h"
#include "qel_perf_logger.h"
#include "qel_safe_multiply.h"
#include "qel_sw_operation.h"
#include "qel_sw_tensor.h"

namespace vorn {

/* kernel + " tries to access outside of allocated input buffer size." (or
   output): the refusal of a kernel whose descriptions overrun a buffer. */
std::string QelOutsideMessage(const std::string &kernel, bool output);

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

class QelOpRun;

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
  /* Code 5 with QelOutsideMessage(kernel, output), recorded for function
     (the kernel itself when none is given); false. */
  bool FailOutside(const std::string &kernel, bool output, int32_t line,
                   const char *function = nullptr);
  /* Code 1, kernel + " input or output buffer is null.", recorded for
     function (the kernel itself when none is given); false. */
  bool FailNull(const std::string &kernel, int32_t line, const char *function = nullptr);
  /* Code 15, name + " input (or output) tensor attrs should have " + expected
     + " dimensions, not " + rank, at Execute; false. */
  bool FailRank(bool output, unsigned rank, const char *expected, int32_t line);
  /* Code 15 (FailRank with "4") unless the run's first input and first output
     are both 4-D. */
  bool FourDims(const QelOpRun &run, int32_t line);
  /* Code 1, name + " needs " + count + " parameters in the MBS, not " + the
     list's size, at Execute, unless params holds at least count words: a
     short list would be read past, and the record gives the executor a
     reason to pass on. */
  bool NeedParams(size_t count, int32_t line);
  /* Code 7, name + " expected bitdepth of input and output to match", at
     Execute; false. */
  bool FailBitdepths(int32_t line);
  /* For one-input one-output operations on 4-D tensors that move raw values
     when neither tensor is packed (plane_pack 1): FourDims, then the
     operation's own shape rules (rules() records why it returns false),
     then raw values of one bit depth (FailBitdepths). *raw says which. */
  template <class Rules>
  bool FourDimsRawOrFloats(const QelOpRun &run, Rules rules, bool *raw, int32_t line);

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
  /* The same for a description, the bytes locked for it and the id the
     message names. */
  bool RawLayout(const QelDnnBufAttrs &attrs, uint64_t size, uint32_t id, bool output,
                 const char *kernel, int32_t line, QelPackedLayout *layout);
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
  /* The inputs of operations over lists of inputs, which word an id the map
     lacks "Unable to find input tensor" (code 7) and an empty entry as Find
     does; both recorded at line. */
  bool FindListedInputs(const QelSwTensorMap &tensors, int32_t line);

  /* Every tensor gets the operation's logger, then inputs in
     order and the outputs are locked with the given access. A failed lock
     copies its tensor's error, unlocks everything and returns false. */
  bool Lock(bool raw);
  /* Inputs with one access, outputs with the other. */
  bool Lock(bool inputs_raw, bool outputs_raw);
  bool Lock(const std::vector<bool> &input_raw, const std::vector<bool> &output_raw);
  /* For operations over many inputs, locked in two steps: each input gets
     the logger just before its lock, and a failed lock does not stop the
     others (the last failure's record stays); false, all unlocked, unless
     every input was locked. */
  bool LockEachInput(bool raw);
  /* Then the outputs, each given the logger and locked, and Disjoint. */
  bool LockOutputs(bool raw);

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

template <class Rules>
bool QelBuiltinOperation::FourDimsRawOrFloats(const QelOpRun &run, Rules rules, bool *raw,
                                              int32_t line) {
  if (!FourDims(run, line)) return false;
  const QelDnnBufAttrsMemFormat &fin = run.in[0].attrs().format();
  const QelDnnBufAttrsMemFormat &fout = run.out[0].attrs().format();
  *raw = fin.plane_pack == 1 && fout.plane_pack == 1;
  if (!rules()) return false;
  // Raw words of one size would be stored at the other's strides.
  if (*raw && fin.bitdepth != fout.bitdepth) return FailBitdepths(line);
  return true;
}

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
