#include "qel_generic.h"

#include <exception>

namespace vorn {

bool QelGeneric::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                         const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  if (!layer_handler) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Host layer handler not defined!", QEL_ERROR_HERE);
    return false;
  }
  std::vector<QelSwTensor *> in, out;
  if (!GetInputTensors(tensors, &in) || !GetOutputTensors(tensors, &out)) return false;
  const std::string layer = LayerLabel();
  // The handler would be called with nothing to read: refuse rather than
  // fail without a reason.
  if (in.empty()) {
    error.SetError(QelRet::SW_LAYER_ERROR, "Host layer " + layer + " has no input tensors.",
                   QEL_ERROR_HERE);
    return false;
  }

  QelDnnLayerHandler::HostExecuteParams host;
  host.op_name = name;
  host.layer_name = layer_name;
  host.params = params_txt;
  for (QelSwTensor *t : in) host.input_attrs.push_back(t->GetAttrs()->clone());
  for (QelSwTensor *t : out) host.output_attrs.push_back(t->GetAttrs()->clone());

  // The tensors keep whatever logger they last had.
  std::vector<signed char *> in_data, out_data;
  if (!LockRawForLayer(qel, buffers, offsets, in, out, &in_data, &out_data, false)) {
    UnlockAllSwTensors(qel, buffers, offsets, in, out, true);
    return false;
  }
  host.inputs.assign(in_data.begin(), in_data.end());
  host.outputs.assign(out_data.begin(), out_data.end());

  bool computed = false;
  {
    QelScopedMeasure m(logger, "Ext Layer " + layer, -1);
    // The handler is the application's code on a worker thread: an exception
    // must end this layer, not the process.
    try {
      computed = layer_handler->Execute(host);
      if (!computed)
        error.SetError(QelRet::SW_LAYER_ERROR, "Host layer " + layer + " failed.",
                       QEL_ERROR_HERE);
    } catch (const std::exception &e) {
      error.SetError(QelRet::SW_LAYER_ERROR,
                     "Host layer " + layer + " threw an exception: " + e.what(), QEL_ERROR_HERE);
    } catch (...) {
      error.SetError(QelRet::SW_LAYER_ERROR, "Host layer " + layer + " threw an exception.",
                     QEL_ERROR_HERE);
    }
  }
  if (!computed) {
    UnlockAllSwTensors(qel, buffers, offsets, in, out, true);
    return false;
  }
  return UnlockAllSwTensors(qel, buffers, offsets, in, out, false);
}

}  // namespace vorn
