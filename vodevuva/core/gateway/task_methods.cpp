#include <cstdint>

#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"
#include "runtime/agent_protocol.h"

namespace qm {

using json = nlohmann::json;

namespace {

const char* kGatewayNamespaceError = "remote agent sessions must use the gateway: namespace";
const char* kNoConversations = "conversations are not available on this Vodevuva";

void taskRun(GatewayCall& call) {
  const std::string task = stringMember(call.frame, "task");
  if (!call.core.snapshotSettings().heavy()) {
    call.reply("taskResult", "result", "设备为简易模式，不支持端侧任务");
    return;
  }
  call.core.runTaskJob(call.requestId, task, call.conn);
}

void delegatedTask(GatewayCall& call) {
  call.core.onDelegatedTask(call.frame);
  call.core.broadcastStatus();
}

void agentCommand(GatewayCall& call) {
  auto it = call.frame.find("command");
  const runtime::AgentCommand command = runtime::AgentCommand::fromJson(it != call.frame.end() ? *it : json());
  const bool gatewaySession = command.sessionId.rfind("gateway:", 0) == 0;
  call.reply("agentCommandResult", "data",
             json{{"accepted", false}, {"error", gatewaySession ? kNoConversations : kGatewayNamespaceError}});
}

void agentEvents(GatewayCall& call) {
  const std::string sessionId = stringMember(call.frame, "sessionId");
  auto it = call.frame.find("afterSequence");
  const std::uint64_t after = it == call.frame.end() ? 0 : it->get<std::uint64_t>();
  const bool gatewaySession = sessionId.rfind("gateway:", 0) == 0;
  if (gatewaySession) {
    auto lim = call.frame.find("limit");
    if (lim != call.frame.end()) (void)lim->get<std::uint64_t>();
  }
  call.reply("agentEventsResult", "data",
             json{{"conversationId", sessionId},
                  {"events", json::array()},
                  {"nextSequence", after},
                  {"lastEventSequence", 0},
                  {"error", gatewaySession ? kNoConversations : kGatewayNamespaceError}});
}

}  // namespace

void addTaskMethods(GatewayMethods& table) {
  table.add({
      {"taskRun", RunMode::LongJob, taskRun},
      {"delegatedTask", RunMode::Inline, delegatedTask},
      {"agentCommand", RunMode::Inline, agentCommand},
      {"agentEvents", RunMode::Inline, agentEvents},
  });
}

}  // namespace qm
