/*
 * Collects the handler rows of the areas into one table and routes a request by its method name.
 * The choice of thread and the call itself look up the same row, so a method's run mode and its
 * handler cannot disagree.
 */
#include "core/ui/ui_methods.h"

#include "core/core.h"

namespace qm {

const UiMethods& uiMethods() {
  static const UiMethods table = [] {
    UiMethods t;
    addGeneralUiMethods(t);
    addDeviceUiMethods(t);
    addAccountUiMethods(t);
    addUpdateUiMethods(t);
    addMarketUiMethods(t);
    addBrowserUiMethods(t);
    addChatUiMethods(t);
    return t;
  }();
  return table;
}

IpcRun ipcRunOf(const std::string& method) {
  const auto* row = uiMethods().find(method);
  // An unknown method counts as a reader's request, since its refusal in handleIpc waits on
  // nothing.
  if (!row || row->mode == RunMode::Inline) return IpcRun::Reader;
  return row->mode == RunMode::LongJob ? IpcRun::LongJob : IpcRun::Job;
}

nlohmann::json VodevuvaCore::handleIpc(const std::string& method, const nlohmann::json& params, std::string* error) {
  return handleIpc(method, params, error, IpcNotify());
}

nlohmann::json VodevuvaCore::handleIpc(const std::string& method, const nlohmann::json& params, std::string* error,
                                       const IpcNotify& notify) {
  const auto* row = uiMethods().find(method);
  if (!row) {
    *error = "unknown method: " + method;
    return nlohmann::json::object();
  }
  // An empty notify becomes null, so handlers have one pointer to test.
  UiCall call{*this, params, error, notify ? &notify : nullptr};
  return row->handler(call);
}

}  // namespace qm
