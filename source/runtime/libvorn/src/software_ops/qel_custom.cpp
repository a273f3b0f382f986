#include "qel_custom.h"

#include <stdio.h>

#include <exception>

#include "qel_dnn_custom_layer.h"
#include "qel_sw_ops_factory.h"

namespace vorn {

namespace {

/* Runs a call into the layer object; an exception becomes a false result
   with its text in *why, since it must not reach the loading or worker
   thread. */
template <class Call>
bool guarded(Call call, std::string *why) {
  try {
    return call();
  } catch (const std::exception &e) {
    *why = std::string(" threw an exception: ") + e.what();
  } catch (...) {
    *why = " threw an exception.";
  }
  return false;
}

}  // namespace

QelCustom::QelCustom(std::shared_ptr<QelSwOpsFactory> shared) : factory(std::move(shared)) {}

QelCustom::~QelCustom() {
  // The factory catches what the library's destroy_object throws.
  if (custom_layer && !factory->DeleteCustomOp(custom_layer)) {
    printf("Warning, could not delete custom operation: %s", name.c_str());
    fflush(stdout);
  }
}

bool QelCustom::Init(const char *op_name, const char *layer) {
  if (!factory) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Error, no instance of custom op factory.",
                   QEL_ERROR_HERE);
    return false;
  }
  // The factory looks the name up as given; there is none to look up.
  if (!op_name) {
    error.SetError(QelRet::INVALID_ARGUMENT, "Custom layer without an operation name.",
                   QEL_ERROR_HERE);
    return false;
  }
  QelSwOperation::Init(op_name, layer);
  // The factory catches what the library's create_object throws.
  QelDnnCustomLayer *created = nullptr;
  if (factory->CreateCustomOp(op_name, &created) && created) {
    custom_layer = created;
    return true;
  }
  error.CopyFrom(*factory->GetLastError());
  return false;
}

bool QelCustom::Configure(const QelSwTensorMap &tensors) {
  const std::string layer = LayerLabel();
  if (!custom_layer) {
    error.SetError(QelRet::SW_LAYER_ERROR, layer + " configure - no custom layer handler present.",
                   QEL_ERROR_HERE);
    return false;
  }
  std::vector<QelSwTensor *> in, out;
  if (!GetInputTensors(tensors, &in) || !GetOutputTensors(tensors, &out)) return false;
  std::vector<std::unique_ptr<QelDnnBufAttrs>> in_attrs, out_attrs;
  for (QelSwTensor *t : in) in_attrs.push_back(t->GetAttrs()->clone());
  for (QelSwTensor *t : out) out_attrs.push_back(t->GetAttrs()->clone());
  std::string why;
  const bool accepted = guarded(
      [&] { return custom_layer->Configure(params_txt, in_attrs, out_attrs); }, &why);
  if (!accepted) {
    error.SetError(QelRet::SW_LAYER_ERROR,
                   why.empty() ? layer + " configuration of custom layer failed."
                               : "Custom layer " + layer + " configure" + why,
                   QEL_ERROR_HERE);
    return false;
  }
  return true;
}

bool QelCustom::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  const std::string layer = LayerLabel();
  if (!custom_layer) {
    error.SetError(QelRet::SW_LAYER_ERROR, layer + " execute - no custom layer handler present.",
                   QEL_ERROR_HERE);
    return false;
  }
  std::vector<QelSwTensor *> in, out;
  if (!GetInputTensors(tensors, &in) || !GetOutputTensors(tensors, &out)) return false;
  // A layer with nothing to read would run on no data: refuse with a reason.
  if (in.empty()) {
    error.SetError(QelRet::SW_LAYER_ERROR, "Custom layer " + layer + " has no input tensors.",
                   QEL_ERROR_HERE);
    return false;
  }

  std::vector<signed char *> in_data, out_data;
  const bool locked = LockRawForLayer(qel, buffers, offsets, in, out, &in_data, &out_data, true);
  bool ran = locked;
  {
    // Measured whether or not the layer is called.
    QelScopedMeasure m(logger, "Layer " + layer, -1);
    if (locked) {
      std::string why;
      // The layer's result is not looked at; only an exception fails it.
      guarded([&] { custom_layer->Execute(in_data.data(), out_data.data()); return true; }, &why);
      if (!why.empty()) {
        error.SetError(QelRet::SW_LAYER_ERROR, "Custom layer " + layer + " execute" + why,
                       QEL_ERROR_HERE);
        ran = false;
      }
    }
  }
  if (!ran) {
    UnlockAllSwTensors(qel, buffers, offsets, in, out, true);
    return false;
  }
  return UnlockAllSwTensors(qel, buffers, offsets, in, out, false);
}

}  // namespace vorn
