#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"

namespace qm {

namespace {

void metricsRequest(GatewayCall& call) {
  nlohmann::json data;
  try {
    data = call.core.collectMetrics();
  } catch (const std::exception& e) {
    return call.refuse(describeFrameError(e));
  }
  call.reply("metricsResult", "data", std::move(data));
}

}  // namespace

void addMetricsMethods(GatewayMethods& table) { table.add({{"metricsRequest", RunMode::Job, metricsRequest}}); }

}  // namespace qm
