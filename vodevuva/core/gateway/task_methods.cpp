#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"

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

void delegatedTask(GatewayCall& call) {
  call.core.onDelegatedTask(call.frame);
  call.core.broadcastStatus();
}

}  // namespace

void addTaskMethods(GatewayMethods& table) {
  table.add({
      {"taskRun", RunMode::LongJob, taskRun},
      {"delegatedTask", RunMode::Inline, delegatedTask},
  });
}

}  // namespace qm
