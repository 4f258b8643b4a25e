#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"
#include "protocol/names.h"

namespace qm {

using json = nlohmann::json;

namespace {

void taskRun(GatewayCall& call) {
  const std::string task = stringMember(call.frame, "task");
  if (!call.core.snapshotSettings().heavy()) {
    call.reply("taskResult", "result", "设备为简易模式，不支持端侧任务");
    return;
  }
  call.core.runTaskJob(call.requestId, task, call.conn);
}

// The clients hear what changed, not the whole status again: a gateway may report often.
void delegatedTask(GatewayCall& call) {
  json change = call.core.onDelegatedTask(call.frame);
  if (!change.is_null()) call.core.broadcastEvent(std::string(ipc::event::kDelegatedTask), change);
}

}  // namespace

void addTaskMethods(GatewayMethods& table) {
  table.add({
      {"taskRun", RunMode::LongJob, taskRun},
      {"delegatedTask", RunMode::Inline, delegatedTask},
  });
}

}  // namespace qm
