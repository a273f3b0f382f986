/*
 * Turns a model's tensor ids into locked memory that a kernel can index, and each refusal into an
 * error record plus a false return. The run fills the operation's in and out lists from the id
 * map, and locking then gives each entry its data pointer and byte size. Rank and parameter checks
 * need only the look-up, while RequireFloats and a tensor's RawLayout compare against the locked
 * size and so belong after the lock. The lock state held by each tensor is what tells Release and
 * Abort which ones are left to unlock.
 */
#include "qel_op_frame.h"

namespace vorn {

std::string QelOutsideMessage(const std::string &kernel, bool output) {
  return kernel + " tries to access outside of allocated " + (output ? "output" : "input") +
         " buffer size.";
}

// source_file is kept as a pointer, not copied, so it must outlive the operation, as a string
// literal does. name is inherited and so is assigned in the body.
QelBuiltinOperation::QelBuiltinOperation(const char *op_name, const char *source_file)
    : source_file_(source_file) {
  name = op_name;
}

bool QelBuiltinOperation::Fail(QelRet code, const std::string &message, const char *function,
                               int32_t line) {
  error.SetError(code, message, source_file_, function, line);
  return false;
}

bool QelBuiltinOperation::FailOutside(const std::string &kernel, bool output, int32_t line,
                                      const char *function) {
  return Fail(QelRet::FATAL_ERROR, QelOutsideMessage(kernel, output),
              function ? function : kernel.c_str(), line);
}

bool QelBuiltinOperation::FailNull(const std::string &kernel, int32_t line,
                                   const char *function) {
  return Fail(QelRet::INVALID_ARGUMENT, kernel + " input or output buffer is null.",
              function ? function : kernel.c_str(), line);
}

// expected is text, so a caller can word a choice of ranks. FailRank(false, 3, "4", line) ends in
// "input tensor attrs should have 4 dimensions, not 3".
bool QelBuiltinOperation::FailRank(bool output, unsigned rank, const char *expected,
                                   int32_t line) {
  return Fail(QelRet::OPERATION_FAILED,
              name + (output ? " output" : " input") + " tensor attrs should have " + expected +
                  " dimensions, not " + std::to_string(rank),
              "Execute", line);
}

// Reads in[0] and out[0] without testing that they exist, so CheckCounts with minimums of at least
// one and a successful Find must come first.
bool QelBuiltinOperation::FourDims(const QelOpRun &run, int32_t line) {
  if (run.in[0].attrs().dims_size() != 4)
    return FailRank(false, run.in[0].attrs().dims_size(), "4", line);
  if (run.out[0].attrs().dims_size() != 4)
    return FailRank(true, run.out[0].attrs().dims_size(), "4", line);
  return true;
}

bool QelBuiltinOperation::NeedParams(size_t count, int32_t line) {
  if (params.size() >= count) return true;
  return Fail(QelRet::INVALID_ARGUMENT,
              name + " needs " + std::to_string(count) + " parameters in the MBS, not " +
                  std::to_string(params.size()),
              "Execute", line);
}

bool QelBuiltinOperation::FailBitdepths(int32_t line) {
  return Fail(QelRet::SW_LAYER_ERROR, name + " expected bitdepth of input and output to match",
              "Execute", line);
}

// Both bounds are inclusive. It counts the operation's id lists, not the run's tensors, so it can
// run before Find.
bool QelBuiltinOperation::CheckCounts(size_t min_inputs, size_t max_inputs, size_t min_outputs,
                                      size_t max_outputs) {
  if (inputs.size() < min_inputs || inputs.size() > max_inputs || outputs.size() < min_outputs ||
      outputs.size() > max_outputs)
    return Fail(QelRet::INVALID_ARGUMENT, name + " input or output buffer wrong size.", "Execute",
                __LINE__);
  return true;
}

// Without saturation, 65536 x 65536 x 65536 x 65536 would wrap to 0 and pass RequireFloats for a
// buffer of any size.
uint64_t QelBuiltinOperation::Elements(const QelDnnBufAttrs &attrs) {
  // Four 32-bit factors can exceed 64 bits; saturate, no lock is that large.
  return QelSatProduct({attrs.batch(), attrs.channels(), attrs.height(), attrs.width()});
}

bool QelBuiltinOperation::RequireFloats(const QelOpTensor &t, uint64_t elements, bool output,
                                        const char *kernel, int32_t line) {
  // count() rounds down: a 4098-byte lock holds 1024 floats, so 1024 elements pass and 1025 are
  // refused.
  if (elements <= t.count()) return true;
  return FailOutside(kernel, output, line);
}

bool QelBuiltinOperation::NamedAsPositioned(const QelPackedLayout &layout,
                                            const QelDnnBufAttrs &a) {
  return layout.batch() == a.batch() && layout.channels() == a.channels() &&
         layout.height() == a.height() && layout.width() == a.width();
}

bool QelBuiltinOperation::RawLayout(const QelOpTensor &t, bool output, const char *kernel,
                                    int32_t line, QelPackedLayout *layout) {
  return RawLayout(t.attrs(), t.size, t.id, output, kernel, line, layout);
}

bool QelBuiltinOperation::RawLayout(const QelDnnBufAttrs &attrs, uint64_t size, uint32_t id,
                                    bool output, const char *kernel, int32_t line,
                                    QelPackedLayout *layout) {
  // The order test needs dimensions that Init accepted. When Init refuses, this test is skipped
  // and the valid() test below decides.
  if (layout->Init(attrs) && !NamedAsPositioned(*layout, attrs))
    return Fail(QelRet::FATAL_ERROR,
                std::string(kernel) + " raw tensor with id: " + std::to_string(id) +
                    " is not in NCHW order.",
                kernel, line);
  // valid() comes first so that the extent of an inconsistent layout is not relied on. An extent
  // equal to the locked size still fits.
  if (layout->valid() && layout->extent_bytes() <= size) return true;
  return FailOutside(kernel, output, line);
}

// in and out refer to vectors inside the operation, so one operation can serve only one run at a
// time: a second would empty the first's lists. buffers and offsets are held by reference too and
// must outlive the run, because the destructor may still unlock with them.
QelOpRun::QelOpRun(QelBuiltinOperation &op, Qel *qel, const std::vector<QelMem *> &buffers,
                   const std::vector<uint32_t> &offsets)
    : in(op.run_inputs_), out(op.run_outputs_), op_(op), qel_(qel), buffers_(buffers),
      offsets_(offsets) {
  in.clear();
  out.clear();
}

// After a Release that unlocked everything this finds nothing to do, so early returns and the
// normal path can share it.
QelOpRun::~QelOpRun() { Abort(); }

// Entries keep the order of the operation's ids, so in[0] is the first listed input. They hold
// plain pointers into the map's tensors, which must stay alive until the run ends.
bool QelOpRun::Find(const QelSwTensorMap &tensors) {
  for (uint32_t id : op_.inputs) {
    auto entry = tensors.find(id);
    if (entry == tensors.end() || !entry->second)
      return op_.Fail(QelRet::SW_LAYER_ERROR,
                      op_.name + " no input tensor with id: " + std::to_string(id), "Execute",
                      __LINE__);
    in.push_back(QelOpTensor{id, entry->second.get()});
  }
  return FindOutputs(tensors);
}

bool QelOpRun::FindOutputs(const QelSwTensorMap &tensors) {
  for (uint32_t id : op_.outputs) {
    auto entry = tensors.find(id);
    if (entry == tensors.end() || !entry->second)
      return op_.Fail(QelRet::SW_LAYER_ERROR,
                      op_.name + " no output tensor with id: " + std::to_string(id), "Execute",
                      __LINE__);
    out.push_back(QelOpTensor{id, entry->second.get()});
  }
  return true;
}

bool QelOpRun::FindListedInputs(const QelSwTensorMap &tensors, int32_t line) {
  for (uint32_t id : op_.inputs) {
    auto entry = tensors.find(id);
    if (entry == tensors.end())
      return op_.Fail(QelRet::SW_LAYER_ERROR, "Unable to find input tensor", "Execute", line);
    if (!entry->second)
      return op_.Fail(QelRet::SW_LAYER_ERROR,
                      op_.name + " no input tensor with id: " + std::to_string(id), "Execute",
                      line);
    in.push_back(QelOpTensor{id, entry->second.get()});
  }
  return true;
}

bool QelOpRun::LockOne(QelOpTensor &t, bool output, bool raw) {
  // Set before the lock because Aligned reads it to choose between the tensor's bit depth and
  // 32-bit floats.
  t.raw = raw;
  const bool locked =
      output ? t.tensor->LockAsOutput(qel_, buffers_, offsets_, &t.data, &t.size, raw)
             : t.tensor->LockAsInput(qel_, buffers_, offsets_, &t.data, &t.size, raw);
  if (!locked) {
    op_.error.CopyFrom(*t.tensor->GetLastError());
    return false;
  }
  // Unlocked with the others by the caller's abort when misaligned.
  return Aligned(t);
}

bool QelOpRun::Aligned(const QelOpTensor &t) {
  // Kernels read floats, and raw values of the tensor's bit depth, through
  // typed pointers: a model offset that breaks their alignment is refused
  // rather than read misaligned.
  const uint32_t bits = t.raw ? t.attrs().format().bitdepth : 32;
  // An address ending in 6 suits raw 16-bit values but is refused for floats, as 6 % 4 is 2.
  const uintptr_t align = bits == 32 ? 4 : bits == 16 ? 2 : 1;
  if (reinterpret_cast<uintptr_t>(t.data) % align == 0) return true;
  return op_.Fail(QelRet::FATAL_ERROR,
                  op_.name + " tensor with id: " + std::to_string(t.id) +
                      " is not aligned to its elements.",
                  "Execute", __LINE__);
}

bool QelOpRun::Lock(bool raw) { return Lock(raw, raw); }

bool QelOpRun::Lock(bool inputs_raw, bool outputs_raw) {
  for (QelOpTensor &t : in) t.tensor->SetLogger(op_.logger);
  for (QelOpTensor &t : out) t.tensor->SetLogger(op_.logger);
  for (QelOpTensor &t : in)
    if (!LockOne(t, false, inputs_raw)) return Abort();
  for (QelOpTensor &t : out)
    if (!LockOne(t, true, outputs_raw)) return Abort();
  // Disjoint needs the addresses and sizes of both sides, so it runs last. Abort returns false, so
  // an overlap unlocks everything and the whole expression is false.
  return Disjoint() || Abort();
}

// Flags match tensors by position, and a missing flag means float access: input_raw {true} with
// two inputs locks the first raw and the second as floats.
bool QelOpRun::Lock(const std::vector<bool> &input_raw, const std::vector<bool> &output_raw) {
  for (QelOpTensor &t : in) t.tensor->SetLogger(op_.logger);
  for (QelOpTensor &t : out) t.tensor->SetLogger(op_.logger);
  for (size_t i = 0; i < in.size(); ++i)
    if (!LockOne(in[i], false, i < input_raw.size() && input_raw[i])) return Abort();
  for (size_t i = 0; i < out.size(); ++i)
    if (!LockOne(out[i], true, i < output_raw.size() && output_raw[i])) return Abort();
  return Disjoint() || Abort();
}

bool QelOpRun::LockEachInput(bool raw) {
  bool all = true;
  for (QelOpTensor &t : in) {
    t.tensor->SetLogger(op_.logger);
    if (!LockOne(t, false, raw)) all = false;
  }
  // Overlap is not tested here because the outputs have no addresses yet; LockOutputs does it.
  return all || Abort();
}

bool QelOpRun::LockOutputs(bool raw) {
  for (QelOpTensor &t : out) {
    t.tensor->SetLogger(op_.logger);
    // Abort covers both lists, so a failed output also releases the inputs locked in the earlier
    // step.
    if (!LockOne(t, true, raw)) return Abort();
  }
  return Disjoint() || Abort();
}

bool QelOpRun::Disjoint() {
  // A model may place an operation's tensors in one buffer: kernels that
  // copy from one layout into another would then read what they wrote.
  for (const QelOpTensor &o : out) {
    for (const QelOpTensor &i : in) {
      // An empty or null range holds no bytes that could be shared.
      if (!o.data || !i.data || o.size == 0 || i.size == 0) continue;
      // Compared as integers because ordering pointers into unrelated buffers has no specified
      // result in C++.
      const uintptr_t a = reinterpret_cast<uintptr_t>(i.data);
      const uintptr_t b = reinterpret_cast<uintptr_t>(o.data);
      // The ranges are half-open: an input at 1000 of 64 bytes and an output at 1064 only touch
      // and pass, while an output at 1060 shares four bytes.
      if (a >= b + o.size || b >= a + i.size) continue;
      // Equal starts are not enough: the byte sizes must match too, so a 64-byte input with a
      // 32-byte output at the same address is refused.
      if (op_.in_place_ && a == b && i.size == o.size) continue;
      return op_.Fail(QelRet::INVALID_ARGUMENT, op_.name + " input and output tensors overlap.",
                      "Execute", __LINE__);
    }
  }
  return true;
}

bool QelOpRun::KernelFailed() {
  // The temporary gives CopyFrom a separate source, so it does not read the record it is
  // overwriting.
  op_.error.CopyFrom(QelErrorImp(op_.error));
  return Abort();
}

bool QelOpRun::Release() {
  bool all = true;
  for (std::vector<QelOpTensor> *list : {&in, &out}) {
    for (QelOpTensor &t : *list) {
      // Read for each entry, so an id listed twice is not unlocked again once its tensor reports
      // UNLOCKED. A failed unlock does not stop the loop, which would leave later tensors locked.
      if (t.tensor->GetLockState() == QelSwTensor::UNLOCKED) continue;
      if (!t.tensor->Unlock(qel_, buffers_, offsets_)) {
        op_.error.CopyFrom(*t.tensor->GetLastError());
        all = false;
      }
    }
  }
  return all;
}

// Unlock errors are not copied here, so the operation's record still tells why the run was given
// up. Returning false lets callers end with return Abort().
bool QelOpRun::Abort() {
  for (std::vector<QelOpTensor> *list : {&in, &out})
    for (QelOpTensor &t : *list)
      if (t.tensor->GetLockState() != QelSwTensor::UNLOCKED)
        t.tensor->Unlock(qel_, buffers_, offsets_);
  return false;
}

}  // namespace vorn
