/*
 * Gives the local UI the update state, a check on demand and the start of an install, all through
 * the core's CoreUpdates. The answer to an install says only that its job started; progress and
 * failure follow as "update" events.
 */
#include "core/core.h"
#include "core/ui/ui_methods.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

json updatesGet(UiCall& call) { return call.core.updates().stateJson(); }

// Asks the endpoint on a job; a failed check is reported inside the state.
json updatesCheck(UiCall& call) {
  CoreUpdates& updates = call.core.updates();
  updates.check();
  json state = updates.stateJson();
  json event = state;
  // The check thread's event carries no interval either; only the direct answer keeps it.
  event.erase("intervalMs");
  call.core.broadcastEvent("update", event);
  return state;
}

json updatesInstall(UiCall& call) {
  CoreUpdates& updates = call.core.updates();
  const UpdateInfo info = updates.service().snapshot();
  if (!info.available) return call.fail("当前已是最新版本");
  if (info.refusedAtMs > 0) return call.fail("此版本此前安装后未能运行，已被拒绝：" + info.refusedReason);
  // The flag in beginInstall decides, so two requests at once start one install.
  if (!updates.beginInstall(info)) return call.fail("更新已在进行中");
  return json{{"started", true}};
}

}  // namespace

void addUpdateUiMethods(UiMethods& table) {
  table.add({{m::kUpdatesGet, RunMode::Inline, updatesGet},
             {m::kUpdatesCheck, RunMode::Job, updatesCheck},
             {m::kUpdatesInstall, RunMode::Inline, updatesInstall}});
}

}  // namespace qm
