#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"

namespace qm {

namespace {

void registerRejected(GatewayCall& call) { call.core.markRejected(stringMember(call.frame, "reason", "设备位配额已满")); }

// Inline always: a job of the core may be waiting for exactly this answer.
void gatewayModelResult(GatewayCall& call) {
  static const nlohmann::json kNone;
  const std::string error = stringMember(call.frame, "error");
  auto it = call.frame.find("response");
  call.core.completeModelRelay(call.requestId, it != call.frame.end() ? *it : kNone, error);
}

}  // namespace

void addSessionMethods(GatewayMethods& table) {
  table.add({
      {"registerRejected", RunMode::Inline, registerRejected},
      {"gatewayModelResult", RunMode::Inline, gatewayModelResult},
  });
}

}  // namespace qm
