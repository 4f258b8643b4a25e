/*
 * Registers one fixed refusal per subsystem under the method names of sign-in, updates, the
 * browser runtime and the app market. Each handler stores its message through fail and answers
 * with an empty object, so a client gets a reason instead of the "unknown method" error.
 */
#include "core/ui/ui_methods.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

json noAccount(UiCall& call) { return call.fail("account sign-in is not available in this build"); }
json noUpdates(UiCall& call) { return call.fail("updates are not available in this build"); }
json noBrowserRuntime(UiCall& call) { return call.fail("the browser runtime is not part of this build"); }
json noMarket(UiCall& call) { return call.fail("the app market is not available in this build"); }

}  // namespace

// Subsystems this build does not carry: each request still gets its one clear answer.
void addUnavailableUiMethods(UiMethods& table) {
  table.addEach({m::kLogin, m::kLoginPassword, m::kAccountRequestCode, m::kAccountRegister}, RunMode::Inline, noAccount);
  // Inline even for the check, which is a job where it is implemented: a fixed refusal waits on
  // nothing.
  table.addEach({m::kUpdatesGet, m::kUpdatesCheck, m::kUpdatesInstall}, RunMode::Inline, noUpdates);
  table.addEach({m::kBrowserRuntimeGet, m::kBrowserRuntimeInstall, m::kBrowserRuntimeOpenOfflineDownload}, RunMode::Inline,
                noBrowserRuntime);
  table.addEach({m::kMarketCatalog, m::kMarketInstall, m::kMarketInstallOffline, m::kMarketInstalled, m::kMarketUninstall,
                 m::kMarketRollback, m::kMarketSetEnabled},
                RunMode::Inline, noMarket);
}

}  // namespace qm
