#include "auth/auth.h"
#include "core/cli.h"
#include "core/core.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

std::string accountOrigin(UiCall& call) {
  const std::string& site = call.core.accountSite();
  return call.params.value("publicUrl", site.empty() ? std::string(kAccountSiteUrl) : site);
}

AccountOptions accountOptions(UiCall& call) {
  AccountOptions o;
  o.cancel = call.core.stopToken();
  o.openUrl = call.core.options().openAccountPage;
  return o;
}

// Stores what the sign-in yielded and connects with it. The settings are copied now, not when
// the request came, so what changed during a long browser sign-in is kept.
json completeSignIn(UiCall& call, const LoginResult& result, const std::string& mode) {
  if (std::string refusal; !settingsWritable(call, &refusal)) return call.fail(refusal);
  Settings next = call.core.snapshotSettings();
  next.vodevuvaToken = result.vodevuvaToken;
  next.gatewayUrl = normalizeGatewayUrl(result.gatewayUrl);
  next.mode = lowerAscii(mode) == "heavy" ? ExecutorMode::HEAVY : ExecutorMode::LIGHT;
  next.connection = ConnectionKind::GATEWAY;
  next.authMode = AuthMode::ACCOUNT;
  next.accountEmail = result.email;
  std::string error;
  // Nothing changes until the settings are on disk: a failed save leaves the live ones as
  // they were.
  if (!call.core.services().settingsStore.save(next, &error)) return call.fail(error);
  const std::string gatewayUrl = next.gatewayUrl;
  call.core.replaceSettings(std::move(next));
  logLine(LogLevel::Info, "account sign-in complete, reconnecting");
  call.core.requestReconnect();
  return json{{"ok", true}, {"email", result.email}, {"displayName", result.displayName}, {"gatewayUrl", gatewayUrl}};
}

json login(UiCall& call) {
  const Settings s = call.core.snapshotSettings();
  const std::string mode = call.params.value("mode", enumText(s.mode));
  const std::string origin = accountOrigin(call);
  AccountOptions options = accountOptions(call);
  // The window says whether the browser opened; when it did not, it shows the address to open
  // by hand while the sign-in goes on waiting.
  auto open = options.openUrl ? options.openUrl : std::function<bool(const std::string&)>(openInBrowser);
  options.openUrl = [&call, open](const std::string& url) {
    const bool opened = open(url);
    if (call.notify) {
      json data{{"opened", opened}};
      if (!opened) data["url"] = url;
      (*call.notify)(std::string(ipc::event::kLogin), data);
    }
    return opened;
  };
  const LoginResult result = loginWithBrowser(origin, s.nodeId, s.name, mode, 300, options);
  if (!result.ok) return call.fail(result.error);
  return completeSignIn(call, result, mode);
}

json loginPassword(UiCall& call) {
  const std::string email = call.params.value("email", std::string());
  const std::string password = call.params.value("password", std::string());
  if (email.empty() || password.empty()) return call.fail("请输入邮箱和密码");
  const Settings s = call.core.snapshotSettings();
  const std::string mode = call.params.value("mode", enumText(s.mode));
  const std::string origin = accountOrigin(call);
  const LoginResult result = loginWithPassword(origin, email, password, s.nodeId, s.name, mode, accountOptions(call));
  if (!result.ok) return call.fail(result.error);
  return completeSignIn(call, result, mode);
}

json requestCode(UiCall& call) {
  const std::string email = call.params.value("email", std::string());
  if (email.empty()) return call.fail("请输入邮箱");
  const EmailCodeResult result = requestRegistrationCode(accountOrigin(call), email, accountOptions(call));
  if (!result.ok) return call.fail(result.error);
  return json{{"ok", true}, {"verificationId", result.verificationId}, {"resendAfterSeconds", result.resendAfterSeconds}};
}

json registerWithCode(UiCall& call) {
  const std::string code = call.params.value("code", std::string());
  const std::string verificationId = call.params.value("verificationId", std::string());
  const std::string displayName = call.params.value("displayName", std::string());
  const std::string password = call.params.value("password", std::string());
  const std::string email = call.params.value("email", std::string());
  const RegisterResult result =
      registerAccount(accountOrigin(call), email, password, displayName, verificationId, code, accountOptions(call));
  if (!result.ok) return call.fail(result.error);
  return json{{"ok", true}};
}

}  // namespace

// Each waits as long as the account service (or, for the browser sign-in, the user) takes, so
// each is a job: the client's other requests are answered meanwhile.
void addAccountUiMethods(UiMethods& table) {
  // A sign-in in the browser waits on a person for minutes: on threads of its own.
  table.add({{m::kLogin, RunMode::LongJob, login},
             {m::kLoginPassword, RunMode::Job, loginPassword},
             {m::kAccountRequestCode, RunMode::Job, requestCode},
             {m::kAccountRegister, RunMode::Job, registerWithCode}});
}

}  // namespace qm
