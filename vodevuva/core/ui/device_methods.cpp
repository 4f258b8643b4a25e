#include "core/core.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "foundation/log.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

json workspacesList(UiCall& call) {
  json out = json::array();
  for (const auto& w : call.core.services().workspaces.list()) out.push_back(toJson(w));
  return json{{"workspaces", std::move(out)}};
}

json workspacesAdd(UiCall& call) {
  const WorkspacePermission permission = parsePermission(call.params.value("permission", std::string("READ_WRITE")));
  const std::string label = call.params.value("label", std::string());
  const std::string path = call.params.value("path", std::string());
  auto added = call.core.services().workspaces.add(path, label, permission);
  if (!added.ok) return call.fail(added.error);
  logLine(LogLevel::Info, "workspace added: " + logQuote(added.workspace.label) + " (" + toString(permission) + ")");
  return toJson(added.workspace);
}

json workspacesRemove(UiCall& call) {
  if (!call.core.services().workspaces.remove(call.params.value("id", std::string()))) return call.fail("工作区不存在");
  return okAnswer();
}

json workspacesSetPermission(UiCall& call) {
  const WorkspacePermission permission = parsePermission(call.params.value("permission", std::string("READ_ONLY")));
  const std::string id = call.params.value("id", std::string());
  if (!call.core.services().workspaces.setPermission(id, permission)) return call.fail("工作区不存在");
  return okAnswer();
}

json capabilitiesList(UiCall& call) {
  const auto snapshot = call.core.services().registry.snapshot();
  const CapabilityPolicy& policy = call.core.capabilityPolicy();
  json out = json::array();
  for (const auto& c : *snapshot)
    out.push_back(json{{"capabilityId", c.name},
                       {"name", c.name},
                       {"displayName", c.displayName},
                       {"description", c.description},
                       {"scope", enumText(c.scope)},
                       {"effect", enumText(c.effect)},
                       {"source", c.source},
                       {"enabled", policy.isEnabled(c.name)}});
  return json{{"capabilities", std::move(out)}};
}

json capabilitiesRescan(UiCall& call) {
  Services& services = call.core.services();
  const int loaded = services.declarative ? services.declarative->scan() : 0;
  CapabilityRegistry& registry = services.registry;
  return json{{"declarativeLoaded", loaded}, {"capabilityCount", registry.snapshot()->size()}, {"version", registry.version()}};
}

json capabilitySetEnabled(UiCall& call) {
  const std::string name = call.params.value("capabilityId", std::string());
  if (name.empty()) return call.fail("capabilityId must not be blank");
  call.core.capabilityPolicy().setEnabled(name, call.params.value("enabled", true));
  return okAnswer();
}

json pluginsList(UiCall& call) {
  const auto& plugins = call.core.services().plugins;
  return json{{"plugins", plugins ? plugins->status() : json::array()}};
}

json pluginsRescan(UiCall& call) {
  auto& plugins = call.core.services().plugins;
  const int loaded = plugins ? plugins->scan() : 0;
  return json{{"loaded", loaded}, {"plugins", plugins ? plugins->status() : json::array()}};
}

json commandsList(UiCall& call) { return json{{"commands", call.core.services().terminals.list()}}; }

json tasksList(UiCall& call) {
  const std::string origin = call.params.value("origin", std::string("GATEWAY"));
  json out = json::array();
  for (const auto& t : call.core.taskScheduler().list())
    if (origin == "ALL" || t.origin == origin) out.push_back(t.toJson());
  if (origin == "GATEWAY" || origin == "ALL")
    for (auto& t : call.core.delegatedTasksJson()) out.push_back(std::move(t));
  return json{{"tasks", std::move(out)}};
}

json taskCancel(UiCall& call) {
  const std::string id = call.params.value("taskId", std::string());
  if (id.empty()) return call.fail("taskId must not be blank");
  if (!call.core.taskScheduler().cancel(id)) return call.fail("任务不在运行中");
  return okAnswer();
}

}  // namespace

void addDeviceUiMethods(UiMethods& table) {
  table.add({{m::kWorkspacesList, RunMode::Inline, workspacesList},
             {m::kWorkspacesAdd, RunMode::Inline, workspacesAdd},
             {m::kWorkspacesRemove, RunMode::Inline, workspacesRemove},
             {m::kWorkspacesSetPermission, RunMode::Inline, workspacesSetPermission},
             {m::kCapabilitiesList, RunMode::Inline, capabilitiesList},
             {m::kCapabilitiesRescan, RunMode::Inline, capabilitiesRescan},
             {m::kCapabilitySetEnabled, RunMode::Inline, capabilitySetEnabled},
             {m::kPluginsList, RunMode::Inline, pluginsList},
             // Waits for a scan under way, which may wait on a plug-in's start.
             {m::kPluginsRescan, RunMode::Job, pluginsRescan},
             {m::kCommandsList, RunMode::Inline, commandsList},
             {m::kTasksList, RunMode::Inline, tasksList},
             {m::kTaskCancel, RunMode::Inline, taskCancel}});
}

}  // namespace qm
