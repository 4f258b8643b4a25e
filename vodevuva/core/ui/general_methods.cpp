#include <cstdint>

#include "core/cli.h"
#include "core/core.h"
#include "core/services.h"
#include "core/core_log.h"
#include "core/ui/ui_methods.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "platform/process.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

// A key put back since is looked at before what the token is said to be.
void lookAgainAtSecrets(UiCall& call) {
  if (call.core.lookAgainAtToken()) call.core.requestReconnect();
  sayEarlierKeyIfChanged(call.core.services().dataDir);
}

json status(UiCall& call) {
  // Either settings file edited by hand since it was read is said as it is now; one that needs
  // setting aside or tidying waits for a get or a save, as a status writes nothing.
  call.core.lookAtSettingsEdits();
  call.core.models().lookAgain(/*look=*/true);
  lookAgainAtSecrets(call);
  return call.core.statusJson();
}

json hello(UiCall& call) {
  const std::string client = call.params.value("client", std::string("unknown"));
  logLine(LogLevel::Info, "UI attached: " + logQuote(client));
  return json{{"ok", true}, {"version", kVodevuvaVersion}};
}

json logsTail(UiCall& call) {
  const std::int32_t count = call.params.value("count", std::int32_t{120});
  LogRing& ring = logBuffer();
  json lines = json::array();
  std::lock_guard<std::mutex> lock(ring.mutex);
  const std::size_t n = ring.lines.size();
  // A negative count, seen as a huge unsigned one, asks for everything.
  const auto wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(count));
  const std::size_t first = wanted < n ? n - static_cast<std::size_t>(wanted) : 0;
  for (std::size_t i = first; i < n; ++i) lines.push_back(ring.lines[i]);
  return json{{"lines", std::move(lines)}};
}

std::string maskTokenForUi(const std::string& token) { return token.empty() ? std::string() : maskToken(token); }

json settingsGet(UiCall& call) {
  // Settings mended since they could not be read are read again now, not at the next save.
  (void)settingsWritable(call, nullptr);
  lookAgainAtSecrets(call);
  const Settings s = call.core.snapshotSettings();
  const std::string& site = call.core.accountSite();
  json answer{{"gatewayUrl", s.gatewayUrl},
              {"name", s.name},
              {"description", s.description},
              {"mode", s.heavy() ? "HEAVY" : "LIGHT"},
              {"tokenMasked", maskTokenForUi(s.vodevuvaToken)},
              {"configured", !s.vodevuvaToken.empty()},
              {"connection", s.standalone() ? "STANDALONE" : "GATEWAY"},
              {"authMode", s.accountLinked() ? "ACCOUNT" : "MANUAL"},
              {"accountEmail", s.accountEmail},
              {"dataDir", call.core.services().settingsStore.directory().string()},
              {"publicUrl", site.empty() ? std::string(kAccountSiteUrl) : site}};
  if (std::string unreadable = call.core.services().settingsStore.refusal(); !unreadable.empty())
    answer["unreadable"] = unreadable;
  // What the status says too: the connect page shows it beside the fields that mend it.
  if (std::string why = call.core.services().settingsStore.linkRefusal(); !why.empty()) answer["settingsProblem"] = why;
  if (std::string why = call.core.services().settingsStore.tokenProblem(); !why.empty()) answer["tokenProblem"] = why;
  return answer;
}

// The text under `key` when it is a string; other types are ignored, not refused.
const std::string* stringAt(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

json settingsSave(UiCall& call) {
  if (std::string refusal; !settingsWritable(call, &refusal)) return call.fail(refusal);
  Settings next = call.core.snapshotSettings();
  const json& p = call.params;
  bool tokenGiven = false;
  if (p.is_object()) {
    if (const auto* v = stringAt(p, "gatewayUrl")) {
      // Checked at save like a model endpoint: a wrong address is never retried for ever.
      std::string problem;
      std::string url = normalizeGatewayUrl(*v, &problem);
      if (url.empty() && !trimCopy(*v).empty()) return call.fail(problem);
      next.gatewayUrl = url;
    }
    if (const auto* v = stringAt(p, "name")) {
      std::string name = trimCopy(*v);
      if (!name.empty()) next.name = name;
    }
    if (const auto* v = stringAt(p, "description")) next.description = trimCopy(*v);
    if (const auto* v = stringAt(p, "mode")) next.mode = lowerAscii(*v) == "heavy" ? ExecutorMode::HEAVY : ExecutorMode::LIGHT;
    if (const auto* v = stringAt(p, "vodevuvaToken")) {
      std::string token = trimCopy(*v);
      if (!token.empty()) {
        // A hand-entered token unlinks the account.
        next.vodevuvaToken = token;
        tokenGiven = true;
        next.authMode = AuthMode::MANUAL;
        next.accountEmail.clear();
      }
    }
    if (const auto* v = stringAt(p, "connection")) {
      if (lowerAscii(*v) == "standalone") {
        next.connection = ConnectionKind::STANDALONE;
        next.mode = ExecutorMode::HEAVY;
      } else {
        next.connection = ConnectionKind::GATEWAY;
      }
    }
  }
  if (!next.standalone() && next.gatewayUrl.empty()) return call.fail("网关地址不能为空");
  std::string error;
  if (!call.core.services().settingsStore.save(next, &error, tokenGiven)) return call.fail(error);
  call.core.replaceSettings(std::move(next));
  logLine(LogLevel::Info, "settings updated from UI, reconnecting");
  call.core.requestReconnect();
  return okAnswer();
}

json modelState(ModelService& models) {
  return json{{"source", toString(models.source())},
              {"model", models.model()},
              {"configured", models.configured()},
              {"maxTaskRounds", models.maxTaskRounds.load()},
              {"baseUrl", models.baseUrl()},
              {"apiKeySet", models.hasApiKey()},
              {"imageSupported", models.imageSupported()},
              {"modelCapabilities", models.capabilities()},
              {"localStatus", models.localStatus()}};
}

json modelGet(UiCall& call) {
  // Mended since it could not be read: read again before it is shown.
  const std::string unreadable = call.core.models().unreadableNow();
  const std::string keyProblem = call.core.models().apiKeyProblem();
  json state = modelState(call.core.models());
  // Not unconfigured: what is configured cannot be read.
  if (!unreadable.empty()) state["unreadable"] = unreadable;
  // Not "no key": one is stored that does not open now.
  if (!keyProblem.empty()) state["apiKeyProblem"] = keyProblem;
  return state;
}

json modelSave(UiCall& call) {
  ModelService& models = call.core.models();
  bool keyDropped = false;
  try {
    json config = call.params;
    if (!config.is_object() || !config.contains("source")) config["source"] = "REMOTE_API";
    keyDropped = models.applyConfig(config);
    call.core.taskScheduler().setDefaultMaxRounds(models.maxTaskRounds.load());
  } catch (const std::exception& e) {
    return call.fail(describe(e, "模型配置失败"));
  }
  call.core.broadcastStatus();
  return json{{"ok", true},
              {"configured", models.configured()},
              {"model", models.model()},
              {"localStatus", models.localStatus()},
              {"apiKeyDropped", keyDropped}};
}

bool isWebUrl(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

json openExternal(UiCall& call) {
  const std::string url = call.params.value("url", std::string());
  // Exact targets only: a page cannot make the core open a file or another program. The
  // release's download page counts only over https.
  const std::string download = call.core.updates().service().snapshot().downloadUrl;
  const bool isDownload = !download.empty() && url == download && download.rfind("https://", 0) == 0;
  if (url.empty() || (url != kMarketPageUrl && !isDownload) || !isWebUrl(url))
    return call.fail("只允许打开当前发布的下载地址或官方应用市场");
  pf::spawnDetached({"xdg-open", url});  // like a shell open: what the browser does is its own affair
  return okAnswer();
}

json reconnect(UiCall& call) {
  call.core.requestReconnect();
  return okAnswer();
}

json shutdown(UiCall& call) {
  call.core.stopSoon();
  return okAnswer();
}

}  // namespace

bool settingsWritable(UiCall& call, std::string* refusal) { return call.core.lookAgainAtSettings(refusal); }

void addGeneralUiMethods(UiMethods& table) {
  table.add({{m::kStatus, RunMode::Inline, status},
             {m::kUiHello, RunMode::Inline, hello},
             {m::kLogsTail, RunMode::Inline, logsTail},
             {m::kSettingsGet, RunMode::Inline, settingsGet},
             {m::kSettingsSave, RunMode::Inline, settingsSave},
             {m::kModelGet, RunMode::Inline, modelGet},
             {m::kModelSave, RunMode::Inline, modelSave},
             {m::kOpenExternal, RunMode::Inline, openExternal},
             {m::kReconnect, RunMode::Inline, reconnect},
             {m::kShutdown, RunMode::Inline, shutdown}});
}

}  // namespace qm
