#include <algorithm>
#include <cstdint>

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
  const WorkspaceRegistry& workspaces = call.core.services().workspaces;
  const std::string unreadable = workspaces.unreadable();  // a mended file is read again first
  json out = json::array();
  for (const auto& w : workspaces.list()) out.push_back(toJson(w));
  json answer{{"workspaces", std::move(out)}};
  // Not an empty list: one that cannot be read, or one set aside as damaged.
  if (!unreadable.empty()) answer["unreadable"] = unreadable;
  if (const auto aside = workspaces.setAside(); !aside.empty()) answer["setAside"] = aside.string();
  // Served as READ_ONLY, kept as written: said, so the level shown is not taken for what was set.
  if (auto unknown = workspaces.permissionsNotUnderstood(); !unknown.empty())
    answer["permissionsNotUnderstood"] = std::move(unknown);
  return answer;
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
  std::string error;
  if (!call.core.services().workspaces.remove(call.params.value("id", std::string()), &error))
    return call.fail(error.empty() ? "工作区不存在" : error);
  return okAnswer();
}

json workspacesSetPermission(UiCall& call) {
  const WorkspacePermission permission = parsePermission(call.params.value("permission", std::string("READ_ONLY")));
  const std::string id = call.params.value("id", std::string());
  std::string error;
  if (!call.core.services().workspaces.setPermission(id, permission, &error))
    return call.fail(error.empty() ? "工作区不存在" : error);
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

constexpr const char* kPluginsKeptText = "；已加载的插件保持原样，能读取后重新扫描即可。";

json capabilitiesRescan(UiCall& call) {
  Services& services = call.core.services();
  const int loaded = services.declarative ? services.declarative->scan() : 0;
  // A folder that cannot be read is an error, never "0 loaded".
  if (loaded < 0) return call.fail(services.declarative->unreadable());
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
  json answer{{"plugins", plugins ? plugins->status() : json::array()}};
  // The list is what runs; while the apps folder cannot be read it is not all there is.
  if (plugins)
    if (std::string unreadable = plugins->unreadable(); !unreadable.empty())
      answer["unreadable"] = unreadable + kPluginsKeptText;
  return answer;
}

json pluginsRescan(UiCall& call) {
  auto& plugins = call.core.services().plugins;
  const int loaded = plugins ? plugins->scan() : 0;
  // A folder that cannot be read is an error, never a count.
  if (loaded < 0) return call.fail(plugins->unreadable() + kPluginsKeptText);
  return json{{"loaded", loaded}, {"plugins", plugins ? plugins->status() : json::array()}};
}

json commandsList(UiCall& call) { return json{{"commands", call.core.services().terminals.list()}}; }

// Paged: "offset" (0) and "limit" (kTasksPage, at most that); a page also ends once it holds
// kTasksPageBytes. "total" counts the whole list; "nextOffset" is there while more follow.
constexpr std::size_t kTasksPage = 100;
constexpr std::size_t kTasksPageBytes = std::size_t{4} << 20;

std::size_t pageNumber(const json& params, const char* name, std::size_t fallback, std::size_t most) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), most);
  return it->get<std::int64_t>() < 0 ? fallback : std::min<std::uint64_t>(it->get<std::uint64_t>(), most);
}

json tasksList(UiCall& call) {
  const std::string origin = call.params.value("origin", std::string("GATEWAY"));
  std::vector<runtime::TaskSnapshot> own;
  for (auto& t : call.core.taskScheduler().list())
    if (origin == "ALL" || t.origin == origin) own.push_back(std::move(t));
  const bool delegated = origin == "GATEWAY" || origin == "ALL";
  const std::size_t total = own.size() + (delegated ? call.core.delegatedTaskCount() : 0);
  const std::size_t offset = pageNumber(call.params, "offset", 0, SIZE_MAX);
  const std::size_t limit = std::max<std::size_t>(pageNumber(call.params, "limit", kTasksPage, kTasksPage), 1);
  json out = json::array();
  std::size_t bytes = 0;
  std::size_t at = offset;
  const auto take = [&](json task) {
    bytes += task.dump(-1, ' ', false, json::error_handler_t::replace).size();
    out.push_back(std::move(task));
    ++at;
  };
  const auto full = [&] { return out.size() >= limit || (!out.empty() && bytes >= kTasksPageBytes); };
  for (; at < own.size() && !full();) take(own[at].toJson());
  if (delegated)
    while (at >= own.size() && at < total && !full()) {
      json one = call.core.delegatedTasksJson(at - own.size(), 1);
      if (one.empty()) break;  // trimmed meanwhile
      take(std::move(one[0]));
    }
  json answer{{"tasks", std::move(out)}, {"total", total}};
  if (at < total) answer["nextOffset"] = at;
  return answer;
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
