/*
 * Turns a type number into a fresh operation object by scanning a constant table that pairs each
 * number with a creating function. The table holds functions rather than objects, so no operation
 * is built until its type is asked for. Every successful call yields a separate instance owned by
 * the caller.
 */
#include "qel_builtin_ops.h"

#include "qel_mbs_parser.h"
#include "qel_argmax.h"
#include "qel_batchtospace.h"
#include "qel_broadcast.h"
#include "qel_concat.h"
#include "qel_datastrideconv.h"
#include "qel_depthtospace.h"
#include "qel_ewo.h"
#include "qel_fmtconv.h"
#include "qel_gather.h"
#include "qel_l2norm.h"
#include "qel_matmul.h"
#include "qel_pad.h"
#include "qel_permute.h"
#include "qel_reorg.h"
#include "qel_reshape.h"
#include "qel_softmax.h"
#include "qel_spacetobatch.h"
#include "qel_spacetodepth.h"

namespace vorn {

namespace {

// Each instantiation has the same signature whatever Op is, so its address fits Entry::create. Op
// needs a default constructor and must derive from QelSwOperation.
template <class Op>
std::unique_ptr<QelSwOperation> make() {
  return std::make_unique<Op>();
}

struct Entry {
  uint32_t type;
  std::unique_ptr<QelSwOperation> (*create)();
};

/* One line per operation. */
const Entry kBuiltins[] = {
    {DNN_SW_OP_SOFTMAX, make<QelSoftmax>},
    {DNN_SW_OP_NORMALIZE, make<QelL2Norm>},
    {DNN_SW_OP_GATHER, make<QelGather>},
    {DNN_SW_OP_REORG, make<QelReorg>},
    {DNN_SW_OP_PERMUTE, make<QelPermute>},
    {DNN_SW_OP_RESHAPE, make<QelReshape>},
    {DNN_SW_OP_ARGMAX, make<QelArgmax>},
    {DNN_SW_OP_SWCONCAT, make<QelConcat>},
    {DNN_SW_OP_PAD, make<QelPad>},
    {DNN_SW_OP_FMTCONV, make<QelFmtConv>},
    {DNN_SW_OP_ELTWISE, make<QelEWO>},
    {DNN_SW_OP_DATA_STRIDE_CONV, make<QelDataStrideConv>},
    {DNN_SW_OP_DEPTHTOSPACE, make<QelDepthToSpace>},
    {DNN_SW_OP_BROADCAST, make<QelBroadcast>},
    {DNN_SW_OP_MATMUL, make<QelMatMul>},
    {DNN_SW_OP_SPACETOBATCH, make<QelSpaceToBatch>},
    {DNN_SW_OP_BATCHTOSPACE, make<QelBatchToSpace>},
    {DNN_SW_OP_SPACETODEPTH, make<QelSpaceToDepth>},
};

}  // namespace

std::unique_ptr<QelSwOperation> QelCreateBuiltinOperation(uint32_t type) {
  // The first match wins: a second entry with the same type would compile but never be reached.
  for (const Entry &e : kBuiltins)
    if (e.type == type) return e.create();
  // No error is recorded here, so callers must test the pointer before using it.
  return nullptr;
}

}  // namespace vorn
