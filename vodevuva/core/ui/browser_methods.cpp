#include "core/core.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "platform/process.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

json runtimeGet(UiCall& call) {
  Services& s = call.core.services();
  json out = s.browserRuntime.snapshot().toJson();
  out["browser"] = s.browser.status();
  return out;
}

json runtimeInstall(UiCall& call) {
  const BrowserRuntimeInfo info = call.core.services().browserRuntime.snapshot();
  if (info.runtimeAvailable) return json{{"started", false}, {"runtime", info.toJson()}};
  if (!call.core.beginBrowserRuntimeInstall()) return call.fail("浏览器运行时安装已在进行中");
  return json{{"started", true}};
}

json openOfflineDownload(UiCall&) {
  // The fixed page only: nothing from the request reaches the opener.
  pf::spawnDetached({"xdg-open", BrowserRuntimeInfo{}.toJson()["offlineDownloadCenterUrl"].get<std::string>()});
  return json{{"ok", true}};
}

}  // namespace

void addBrowserUiMethods(UiMethods& table) {
  // Both may wait for the engine's version to be probed: jobs, so the client's status and
  // other requests are answered meanwhile.
  table.add({{m::kBrowserRuntimeGet, RunMode::Job, runtimeGet},
             {m::kBrowserRuntimeInstall, RunMode::Job, runtimeInstall},
             {m::kBrowserRuntimeOpenOfflineDownload, RunMode::Inline, openOfflineDownload}});
}

}  // namespace qm
