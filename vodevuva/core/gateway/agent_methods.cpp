#include <cstdint>

#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"
#include "core/services.h"
#include "runtime/agent_protocol.h"

namespace qm {

using json = nlohmann::json;

namespace {

const char* kGatewayNamespaceError = "remote agent sessions must use the gateway: namespace";
const char* kNoConversations = "conversations are not available on this Vodevuva";

bool gatewaySession(const std::string& sessionId) { return sessionId.rfind("gateway:", 0) == 0; }

std::uint64_t unsignedMember(const json& frame, const char* key, std::uint64_t fallback) {
  auto it = frame.find(key);
  return it == frame.end() ? fallback : it->get<std::uint64_t>();
}

void agentCommand(GatewayCall& call) {
  auto it = call.frame.find("command");
  const runtime::AgentCommand command = runtime::AgentCommand::fromJson(it != call.frame.end() ? *it : json());
  if (!gatewaySession(command.sessionId)) {
    call.reply("agentCommandResult", "data", json{{"accepted", false}, {"error", kGatewayNamespaceError}});
    return;
  }
  auto& chats = call.core.services().chats;
  call.core.services().waitConversations();
  if (!chats) {
    call.reply("agentCommandResult", "data", json{{"accepted", false}, {"error", kNoConversations}});
    return;
  }
  call.reply("agentCommandResult", "data", chats->command(command));
}

void agentEvents(GatewayCall& call) {
  const std::string sessionId = stringMember(call.frame, "sessionId");
  const std::uint64_t after = unsignedMember(call.frame, "afterSequence", 0);
  if (!gatewaySession(sessionId)) {
    call.reply("agentEventsResult", "data",
               json{{"conversationId", sessionId},
                    {"events", json::array()},
                    {"nextSequence", after},
                    {"lastEventSequence", 0},
                    {"error", kGatewayNamespaceError}});
    return;
  }
  const std::uint64_t limit = unsignedMember(call.frame, "limit", 32);
  auto& chats = call.core.services().chats;
  call.core.services().waitConversations();
  if (!chats) {
    call.reply("agentEventsResult", "data",
               json{{"conversationId", sessionId},
                    {"events", json::array()},
                    {"nextSequence", after},
                    {"lastEventSequence", 0},
                    {"error", kNoConversations}});
    return;
  }
  call.reply("agentEventsResult", "data", chats->events(sessionId, after, limit));
}

}  // namespace

// Remote agent sessions: conversations of the chat service that the gateway drives.
void addAgentMethods(GatewayMethods& table) {
  table.add({
      {"agentCommand", RunMode::Inline, agentCommand},
      {"agentEvents", RunMode::Inline, agentEvents},
  });
}

}  // namespace qm
