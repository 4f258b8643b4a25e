#include <vector>

#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"
#include "foundation/log.h"

namespace qm {

using json = nlohmann::json;

namespace {

const json& memberOr(const json& frame, const char* key, const json& fallback) {
  auto it = frame.find(key);
  return it == frame.end() ? fallback : *it;
}

void execute(GatewayCall& call) {
  static const json kEmpty = json::object();
  json result;
  runtime::EventWait wait;
  try {
    const std::string capability = capabilityKey(call.frame);
    // Taken out of the frame, not copied: they may be most of a large frame.
    auto args = call.frame.find("args");
    json taken = args == call.frame.end() ? kEmpty : std::move(*args);
    result = call.core.executeGatewayCapability(capability, std::move(taken), memberOr(call.frame, "invocation", kEmpty),
                                                call.receivedAt, &wait);
  } catch (const std::exception& e) {  // an "invocation" of the wrong shape, for one
    return VodevuvaCore::replyRefusal(call.conn, "execute", call.requestId, describeFrameError(e));
  }
  if (wait.arm) {
    // A wait on an event (a command's end) is answered when it fires: no thread is held for it.
    call.core.parkWait(std::move(wait), [conn = call.conn, requestId = call.requestId](json late) {
      VodevuvaCore::reply(conn, "executeResult", requestId, "result", late);
    });
    return;
  }
  call.reply("executeResult", "result", std::move(result));
}

void resolutionToolExecute(GatewayCall& call) {
  call.reply("resolutionToolResult", "result",
             json{{"error", "Capability does not support resolution: " + capabilityKey(call.frame)}});
}

void validateCapabilityArgs(GatewayCall& call) {
  call.reply("validateCapabilityArgsResult", "validation",
             json{{"valid", false},
                  {"code", "CANONICAL_SEMANTIC_INVALID"},
                  {"message", "Capability does not support resolution: " + capabilityKey(call.frame)}});
}

void capabilityPolicySync(GatewayCall& call) {
  std::vector<std::string> ids;
  auto it = call.frame.find("disabledCapabilityIds");
  if (it != call.frame.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string() && !v.get<std::string>().empty()) ids.push_back(v.get<std::string>());
  call.core.capabilityPolicy().replaceDisabled(ids);
  logLine(LogLevel::Info, "capability policy synchronized: " + std::to_string(ids.size()) + " disabled");
}

void capabilityPolicyUpdate(GatewayCall& call) {
  const std::string id = stringMember(call.frame, "capabilityId");
  auto it = call.frame.find("enabled");
  const bool enabled = it == call.frame.end() ? true : it->get<bool>();
  if (id.empty()) {
    call.reply("capabilityPolicyAck", "data", json{{"ok", false}, {"error", "capabilityId must not be blank"}});
    return;
  }
  call.core.capabilityPolicy().setEnabled(id, enabled);
  call.reply("capabilityPolicyAck", "data", json{{"ok", true}, {"capabilityId", id}, {"enabled", enabled}});
}

}  // namespace

void addCapabilityMethods(GatewayMethods& table) {
  table.add({
      {"execute", RunMode::CountedJob, execute},
      {"resolutionToolExecute", RunMode::Inline, resolutionToolExecute},
      {"validateCapabilityArgs", RunMode::Inline, validateCapabilityArgs},
      {"capabilityPolicySync", RunMode::Inline, capabilityPolicySync},
      {"capabilityPolicyUpdate", RunMode::Inline, capabilityPolicyUpdate},
  });
}

}  // namespace qm
