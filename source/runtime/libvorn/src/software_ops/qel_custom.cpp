#include "qel_custom.h"

#include <stdio.h>

#include <exception>

#include "qel_dnn_custom_layer.h"
#include "qel_sw_ops_factory.h"

namespace vorn {

namespace {

/* Runs a call into the library; an exception becomes a false result with its
   text in *why, since it must not reach the loading or worker thread. */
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
  if (custom_layer) {
    std::string why;
    const bool deleted =
        guarded([&] { return factory->DeleteCustomOp(custom_layer); }, &why);
    if (!deleted) {
      printf("Warning, could not delete custom operation: %s", name.c_str());
      fflush(stdout);
    }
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
  std::string why;
  QelDnnCustomLayer *created = nullptr;
  const bool made =
      guarded([&] { return factory->CreateCustomOp(op_name, &created); }, &why);
  if (made && created) {
    custom_layer = created;
    return true;
  }
  if (!why.empty())
    error.SetError(QelRet::SW_LAYER_ERROR, "Custom layer " + name + ":" + layer_name +
                                               " create_object" + why,
                   QEL_ERROR_HERE);
  else
    error.CopyFrom(*factory->GetLastError());
  return false;
}

bool QelCustom::Configure(const QelSwTensorMap &tensors) {
  const std::string layer = name + ":" + layer_name;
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
                               : layer + " configure" + why,
                   QEL_ERROR_HERE);
    return false;
  }
  return true;
}

bool QelCustom::Execute(Qel *qel, const std::vector<QelMem *> &buffers,
                        const std::vector<uint32_t> &offsets, const QelSwTensorMap &tensors) {
  const std::string layer = name + ":" + layer_name;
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

  std::vector<signed char *> in_data(in.size(), nullptr), out_data(out.size(), nullptr);
  bool locked = true;
  for (size_t i = 0; i < in.size(); ++i) {
    in[i]->SetLogger(logger);
    unsigned size = 0;
    if (!in[i]->LockAsInput(qel, buffers, offsets, &in_data[i], &size, true)) {
      error.CopyFrom(*in[i]->GetLastError());
      locked = false;
    }
  }
  if (locked) {
    for (size_t i = 0; i < out.size(); ++i) {
      out[i]->SetLogger(logger);
      unsigned size = 0;
      if (!out[i]->LockAsOutput(qel, buffers, offsets, &out_data[i], &size, true)) {
        error.CopyFrom(*out[i]->GetLastError());
        locked = false;
      }
    }
  }

  bool ran = locked;
  {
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
