#include <cstring>
#include <string>
#include <vector>

#include "vornsession.h"

// The application's host layers: every output byte is its input byte + 1.
struct PlusOne : vorn::QelDnnLayerHandler {
  bool Execute(HostExecuteParams &p) override {
    for (unsigned i = 0; i < p.output_attrs[0]->size(); ++i)
      static_cast<uint8_t *>(p.outputs[0])[i] = static_cast<const uint8_t *>(p.inputs[0])[i] + 1;
    return true;
  }
};

// One execution of a model file's network on core 0: the output (empty on
// failure) and the statistics lines.
std::vector<uint8_t> RunOnce(const char *model, const std::vector<uint8_t> &input,
                             std::vector<std::string> *statistics) {
  vorn::QelSession *session = CreateQelSession(0);
  vorn::QelDnn *net = session->CreateDnnNetwork(model, nullptr);
  const uint32_t flags = vorn::QelMemory::CPU_READ | vorn::QelMemory::CPU_WRITE |
                         vorn::QelMemory::CACHE_MODE_1;
  vorn::QelMemory *in = session->AllocateMemory(input.size(), "in", flags);
  vorn::QelMemory *out = session->AllocateMemory(input.size(), "out", flags);
  std::vector<uint8_t> result;
  if (net && in && out) {
    std::memcpy(in->LockWrite(), input.data(), input.size());
    in->Unlock();
    PlusOne host_layers;
    vorn::QelDnn::DnnExecuteParams params;
    params.inputs = {in};
    params.outputs = {out};
    params.layer_handler = &host_layers;
    vorn::QelNotify *notify = net->GetNotify();
    if (net->Execute(params, notify) &&
        notify->WaitForCompletion(5000) == vorn::QelNotify::NotifyStatus::DONE) {
      const auto *bytes = static_cast<const uint8_t *>(out->LockRead());
      result.assign(bytes, bytes + input.size());
      out->Unlock();
      net->GetNetworkStatistics(statistics);
    }
  }
  session->ReleaseMemory(in);
  session->ReleaseMemory(out);
  delete net;  // networks go before their session
  delete session;
  return result;
}
