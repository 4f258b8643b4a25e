#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "foundation/log.h"

namespace qm {

using json = nlohmann::json;

namespace {

// Updates apply and persist in the order they arrived.
void configUpdate(GatewayCall& call) {
  VodevuvaCore& core = call.core;
  json ack;
  try {
    static const json kEmpty = json::object();
    auto it = call.frame.find("config");
    core.models().applyConfig(it != call.frame.end() ? *it : kEmpty);
    core.taskScheduler().setDefaultMaxRounds(core.models().maxTaskRounds.load());
    ack = core.modelConfigAck(true, "");
    logLine(LogLevel::Info, "HEAVY model config updated: source=" + toString(core.models().source()) +
                                ", model=" + core.models().model());
  } catch (const std::exception& e) {
    const char* what = e.what();
    ack = core.modelConfigAck(false, what && *what ? what : "config update failed");
  }
  call.reply("configAck", "data", std::move(ack));
}

}  // namespace

void addConfigMethods(GatewayMethods& table) { table.add({{"configUpdate", RunMode::Ordered, configUpdate}}); }

}  // namespace qm
