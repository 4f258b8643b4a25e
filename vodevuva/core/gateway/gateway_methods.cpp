#include "core/gateway/gateway_methods.h"

#include "core/gateway_protocol.h"

namespace qm {

void GatewayCall::reply(const std::string& replyType, const std::string& valueKey, nlohmann::json value) const {
  if (conn) conn->sendText(dumpFrame(replyFrame(replyType, requestId, valueKey, std::move(value))));
}

void GatewayCall::refuse(const std::string& error) const {
  const nlohmann::json refusal = refusalFrame(type, requestId, error, frame);
  if (conn && !refusal.is_discarded()) conn->sendText(dumpFrame(refusal));
}

const GatewayMethods& gatewayMethods() {
  static const GatewayMethods table = [] {
    GatewayMethods t;
    addCapabilityMethods(t);
    addMetricsMethods(t);
    addConfigMethods(t);
    addAppMethods(t);
    addUnavailableMethods(t);
    addTaskMethods(t);
    addAgentMethods(t);
    addModelMethods(t);
    addSessionMethods(t);
    return t;
  }();
  return table;
}

}  // namespace qm
