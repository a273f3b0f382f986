#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vornsession.h"

// The application's host layers: here every output byte is its input byte + 1.
struct PlusOne : vorn::QelDnnLayerHandler {
  bool Execute(HostExecuteParams &p) override {
    const auto *in = static_cast<const uint8_t *>(p.inputs[0]);
    auto *out = static_cast<uint8_t *>(p.outputs[0]);
    for (unsigned i = 0; i < p.output_attrs[0]->size(); ++i) out[i] = in[i] + 1;
    return true;
  }
};

// Runs the network of a model file once on core 0; returns its output and
// the statistics lines (empty when something failed).
std::vector<uint8_t> RunOnce(const char *model, const std::vector<uint8_t> &input,
                             std::vector<std::string> *statistics) {
  std::unique_ptr<vorn::QelSession> session(CreateQelSession(0));
  const uint32_t flags =
      vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE | vorn::QelMemory::CACHE_MODE_1;
  std::unique_ptr<vorn::QelMemory> in(session->AllocateMemory(input.size(), "in", flags));
  std::unique_ptr<vorn::QelMemory> out(session->AllocateMemory(input.size(), "out", flags));
  std::unique_ptr<vorn::QelDnn> net(session->CreateDnnNetwork(model, nullptr));
  if (!net || !in || !out) return {};
  std::memcpy(in->LockWrite(), input.data(), input.size());
  in->Unlock();
  PlusOne host_layers;
  vorn::QelDnn::DnnExecuteParams params;
  params.inputs = {in.get()};
  params.outputs = {out.get()};
  params.layer_handler = &host_layers;
  vorn::QelNotify *notify = net->GetNotify();
  if (!net->Execute(params, notify) ||
      notify->WaitForCompletion(5000) != vorn::QelNotify::NotifyStatus::DONE)
    return {};
  const auto *bytes = static_cast<const uint8_t *>(out->LockRead());
  std::vector<uint8_t> result(bytes, bytes + input.size());
  out->Unlock();
  net->GetNetworkStatistics(statistics);
  return result;
}
