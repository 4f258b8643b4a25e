#include "isolated-browser/browser_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "foundation/credential.h"
#include "foundation/httpclient.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "isolated-browser/page_scripts.h"
#include "isolated-browser/pinning_proxy.h"
#include "isolated-browser/policy.h"

namespace qm::browserhost {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxScreenshotBytes = 12582912;
// Our scripts keep their results far below this; anything larger is not theirs to send on.
constexpr std::size_t kMaxScriptResult = std::size_t{3} << 20;
// Documents a pending navigation keeps, with their host names, for telling the proxy's refusal
// from a failure and its own download from the page's.
constexpr std::size_t kMaxNavigationHosts = 32;
// Pop-ups held at once, and how long one may stay without asking for a document.
constexpr std::size_t kMaxPopUps = 4;
constexpr std::chrono::seconds kPopUpWait{5};
// What a click or typing says of the pop-ups it opened, by rank.
constexpr int kPopUpShowedNothing = 1;
constexpr int kPopUpRefused = 2;
constexpr int kPopUpTookView = 3;
constexpr const char* kPopUpViewText = "本次操作打开的新窗口已成为当前网页";
constexpr const char* kPopUpNothingText = "本次操作打开的新窗口没有载入可显示的网页，已关闭，当前网页不变";
constexpr const char* kPopUpLoadingText = "本次操作打开的新窗口仍在加载，当前网页暂未改变";
constexpr std::size_t kMaxHeldRequests = 64;
constexpr std::size_t kLateKept = 256;
// How long an ended renderer may take to report its end before its page is closed anyway.
constexpr std::chrono::seconds kCrashWait{2};
// How long an aborted navigation waits to hear whether a download aborted it.
constexpr std::chrono::milliseconds kDownloadWait{1000};
// A pending navigation asks the view whether it still answers as it starts and this soon after
// each answer while nothing of it is committed, and gives the view this long to answer: a page
// that already loops is found a second after the navigation starts, one that loops as it is left
// a second after it begins to.
constexpr std::chrono::milliseconds kViewCheckEvery{250};
constexpr std::chrono::milliseconds kViewAnswerWait{1000};
// How long before its deadline a navigation whose document is there stops waiting for its load.
constexpr std::chrono::milliseconds kSettleMargin{3000};
constexpr const char* kLoadUnfinished = "网页在时限内没有加载完毕，以下是已经载入的内容；可以读取和操作，部分内容可能缺失";
constexpr const char* kPageTimeout = "网页在时限内没有响应，已关闭该网页并打开空白页";
constexpr const char* kPageCrashed = "网页进程已崩溃，已关闭该网页并打开空白页，请重新导航后再操作";

// "2 GiB", "768 MiB".
std::string bytesText(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}
// Name lookups at once beside the loop, the URL checks that may wait on them, and how long one
// may wait before its name counts as unresolvable.
constexpr std::size_t kLookupThreads = 16;
constexpr std::size_t kAgentLookupThreads = 4;
constexpr std::size_t kMaxChecks = 1024;
constexpr std::size_t kMaxAgentChecks = 64;
constexpr std::chrono::milliseconds kLookupWait{10000};

// Chromium names its network errors; the reply carries their numbers.
int netErrorNumber(const std::string& text) {
  static const std::pair<const char*, int> table[] = {
      {"net::ERR_FAILED", -2},
      {"net::ERR_ABORTED", -3},
      {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_BLOCKED_BY_RESPONSE", -27},
      {"net::ERR_CONNECTION_CLOSED", -100},
      {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102},
      {"net::ERR_CONNECTION_ABORTED", -103},
      {"net::ERR_CONNECTION_FAILED", -104},
      {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106},
      {"net::ERR_SSL_PROTOCOL_ERROR", -107},
      {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_TUNNEL_CONNECTION_FAILED", -111},
      {"net::ERR_PROXY_CONNECTION_FAILED", -130},
      {"net::ERR_CERT_COMMON_NAME_INVALID", -200},
      {"net::ERR_CERT_DATE_INVALID", -201},
      {"net::ERR_CERT_AUTHORITY_INVALID", -202},
      {"net::ERR_INVALID_URL", -300},
      {"net::ERR_DISALLOWED_URL_SCHEME", -301},
      {"net::ERR_UNKNOWN_URL_SCHEME", -302},
      {"net::ERR_TOO_MANY_REDIRECTS", -310},
      {"net::ERR_UNSAFE_REDIRECT", -311},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_INVALID_RESPONSE", -320},
      {"net::ERR_EMPTY_RESPONSE", -324},
      {"net::ERR_HTTP_RESPONSE_CODE_FAILURE", -379},
  };
  for (const auto& [name, number] : table) {
    if (text == name) return number;
  }
  return -2;
}

std::string stringAt(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

constexpr const char* kQuietDialogs = R"JS((() => {
  const answers = {alert: () => undefined, confirm: () => false, prompt: () => null};
  for (const [name, answer] of Object.entries(answers)) {
    try { Object.defineProperty(window, name, {value: answer, writable: true, configurable: true}); } catch (e) {}
  }
})();)JS";

json fetchPatterns() {
  return {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}, {"handleAuthRequests", true}};
}

json deviceMetrics() {
  return {{"width", kViewportWidth}, {"height", kViewportHeight}, {"deviceScaleFactor", 1}, {"mobile", false}};
}

// Only a world that was gone before the script started is certain not to have run it.
bool contextWasMissing(const json& reply) {
  const json error = reply.value("error", json::object());
  return error.is_object() && stringAt(error, "message").find("Cannot find context") != std::string::npos;
}

}  // namespace

BrowserHost::BrowserHost(HostOptions options, std::shared_ptr<pf::HostResolver> resolver)
    : options_(std::move(options)),
      lookups_(std::make_unique<Lookups>(std::move(resolver), LookupLane::named("browser page lookups", kLookupThreads),
                                         LookupLane::named("browser agent lookups", kAgentLookupThreads))) {}

BrowserHost::~BrowserHost() = default;

std::chrono::milliseconds BrowserHost::lookupWait() const {
  return std::min(kLookupWait, options_.navigateDeadline / 2);
}

void BrowserHost::write(const json& frame) {
  if (const std::string id = stringAt(frame, "id"); !id.empty()) {
    // Answered already, at its deadline.
    if (std::find(late_.begin(), late_.end(), id) != late_.end()) return;
    open_.erase(id);
    openStatus_.erase(id);
    interactions_.erase(std::remove_if(interactions_.begin(), interactions_.end(),
                                       [&](const Interaction& i) { return i.id == id; }),
                        interactions_.end());
  }
  const std::string line = frameLine(frame);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void BrowserHost::replyError(const std::string& id, const std::string& code, const std::string& message) {
  write(errorFrame(id, code, message));
}

void BrowserHost::command(const std::string& method, json params, Reply reply, bool onPage) {
  commandOn(onPage ? sessionId_ : std::string(), method, std::move(params), std::move(reply));
}

void BrowserHost::commandOn(const std::string& session, const std::string& method, json params, Reply reply) {
  const int id = nextCommand_++;
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  waiting_[id] = Waiting{session, std::move(reply)};
  if (!engine_.send(message)) {
    // The read side sees the engine's end and closes the host; nothing waits for this reply.
    waiting_.erase(id);
  }
}

bool BrowserHost::startEngine() {
  std::vector<std::string> argv = {
      options_.chromiumPath,
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + options_.profileDir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-default-apps",
      "--disable-extensions",
      // Nothing of the engine's own talks to the network: no updates, autofill or optimisation
      // queries, reports, pings, time or connectivity checks, field trials or translation.
      "--disable-component-extensions-with-background-pages",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--disable-field-trial-config",
      "--no-pings",
      "--no-service-autorun",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--disable-features=AutofillServerCommunication,OptimizationHints,OptimizationHintsFetching,"
      "OptimizationGuideModelDownloading,OptimizationTargetPrediction,NetworkTimeServiceQuerying,"
      "CertificateTransparencyComponentUpdater,MediaRouter,DialMediaRouteProvider,Translate,"
      "InterestFeedContentSuggestions,CaptivePortalDetection,"
      // No renderer started ahead of need: one process fewer while the session idles.
      "SpareRendererForSitePerProcess,"
      // A page left is unloaded, never kept aside with its connections to the proxy open.
      "BackForwardCache,"
      // The address bar's pop-ups, which a headless engine loads ahead anyway in a renderer of
      // their own: some 55 MB and one process.
      "WebUIOmniboxPopup,WebUIOmniboxAimPopup",
      // Two services have no off switch: listing the Google accounts of the profile's cookies,
      // and components the engine installs on demand even with updates off. Both are pointed
      // at a port the engine refuses to connect to, so their requests never leave it.
      "--gaia-url=http://127.0.0.1:9",
      "--component-updater=url-source=http://127.0.0.1:9/",
      "--mute-audio",
      "--window-size=" + std::to_string(kViewportWidth) + "," + std::to_string(kViewportHeight),
      // Every connection goes through the host's proxy, loopback included.
      "--proxy-server=http://127.0.0.1:" + std::to_string(options_.proxyPort),
      "--proxy-bypass-list=<-loopback>",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--dns-prefetch-disable",
  };
  // Chromium's sandbox cannot run as root; everywhere else it stays on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  int error = 0;
  if (options_.engineMemoryGroup) memoryGroup_ = pf::WorldGroup::make(0, options_.engineMemoryBytes, nullptr);
  if (memoryGroup_) {
    for (const pf::WorldGroup::Member& m : memoryGroup_->members()) {
      if (m.memory) engine_.joinGroupOnStart(m.procs.get());
    }
  }
  if (!engine_.start(argv, options_.profileDir / "home", &error)) {
    write(errorEvent("未安装或无法启动 Chromium"));
    return false;
  }
  // Where no group holds the engine (none may be made here, or it could not join one), the host
  // watches its processes' total instead.
  if (!engine_.joinedGroup()) {
    memoryGroup_.reset();
    memoryWatch_ = std::make_unique<EngineMemoryWatch>(options_.engineMemoryBytes);
  }
  startDeadline_ = Clock::now() + options_.startTimeout;
  setUp();
  return true;
}

void BrowserHost::failStart() {
  if (ready_ || quit_) return;
  write(errorEvent("Chromium 环境创建失败"));
  quit_ = true;
  exitCode_ = 0;
}

void BrowserHost::setUp() {
  auto mustSucceed = [this](const json& m) {
    if (m.contains("error")) failStart();
  };
  command("Target.setDiscoverTargets", {{"discover", true}}, mustSucceed, false);
  // Refused, and told: a navigation that turns into a download is answered as it is refused.
  command("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"eventsEnabled", true}}, mustSucceed, false);
  // Every page of the engine is attached, and a new one waits until it has our rules: the
  // engine's first page becomes the view, later ones are the page's pop-ups.
  command("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
          [this](const json& m) {
            if (m.contains("error")) return failStart();
            if (!targetId_.empty()) return;
            command("Target.createTarget", {{"url", "about:blank"}}, [this](const json& created) {
              if (created.contains("error")) failStart();
            }, false);
          },
          false);
}

void BrowserHost::onAttached(const json& params) {
  const json info = params.value("targetInfo", json::object());
  const std::string session = stringAt(params, "sessionId");
  const std::string target = stringAt(info, "targetId");
  const bool waiting = params.value("waitingForDebugger", false);
  auto ignore = [](const json&) {};
  if (session.empty() || target.empty()) return;
  if (stringAt(info, "type") != "page") {
    // Workers and the like run as the engine starts them, without us.
    if (waiting) commandOn(session, "Runtime.runIfWaitingForDebugger", json::object(), ignore);
    command("Target.detachFromTarget", {{"sessionId", session}}, ignore, false);
    return;
  }
  // With no view (at start, or while it is replaced) only a page nobody opened becomes it.
  if (targetId_.empty() && !stringAt(info, "openerId").empty()) {
    command("Target.closeTarget", {{"targetId", target}}, ignore, false);
    return;
  }
  if (targetId_.empty()) {
    targetId_ = target;
    sessionId_ = session;
    configurePage();
    if (waiting) commandOn(session, "Runtime.runIfWaitingForDebugger", json::object(), ignore);
    return;
  }
  // A pop-up appearing while a click or typing is unanswered is taken as that call's doing.
  const std::string call = interactions_.empty() ? std::string() : interactions_.back().id;
  if (!ready_ || popUps_.size() >= kMaxPopUps) {
    command("Target.closeTarget", {{"targetId", target}}, ignore, false);
    notePopUp(call, kPopUpShowedNothing, kPopUpNothingText);
    return;
  }
  popUps_.push_back({target, session, Clock::now() + kPopUpWait, false, call});
  preparePopUp(session);
}

void BrowserHost::preparePopUp(const std::string& session) {
  auto ignore = [](const json&) {};
  commandOn(session, "Page.enable", json::object(), ignore);
  commandOn(session, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, ignore);
  commandOn(session, "Page.addScriptToEvaluateOnNewDocument", {{"source", kQuietDialogs}, {"runImmediately", true}}, ignore);
  commandOn(session, "Fetch.enable", fetchPatterns(), ignore);
  commandOn(session, "Emulation.setDeviceMetricsOverride", deviceMetrics(), ignore);
  commandOn(session, "Runtime.runIfWaitingForDebugger", json::object(), ignore);
}

void BrowserHost::onPopUpEvent(const std::string& method, const json& params, const std::string& session) {
  auto it = std::find_if(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.session == session; });
  if (it == popUps_.end()) return;
  if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    if (frame.contains("parentId") || stringAt(frame, "id") != it->targetId) return;
    const std::string url = stringAt(frame, "url");
    // Only a document the policy let through commits under http(s); an error page, or the
    // blank document a pop-up starts with, is no page to show.
    if (it->asked && (startsWith(url, "http:") || startsWith(url, "https:"))) {
      return promote(it->targetId, stringAt(frame, "loaderId"));
    }
    if (it->asked && !startsWith(url, "about:")) closePopUp(it->targetId);
    return;
  }
  // A 204, a download or a cancelled request stops the loading with nothing committed.
  if (method == "Page.frameStoppedLoading" && it->asked && stringAt(params, "frameId") == it->targetId) {
    closePopUp(it->targetId);
  }
}

void BrowserHost::promote(const std::string& targetId, const std::string& loaderId) {
  auto it = std::find_if(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.targetId == targetId; });
  if (it == popUps_.end()) return;
  const PopUp popUp = *it;
  popUps_.erase(it);
  notePopUp(popUp.call, kPopUpTookView, kPopUpViewText);
  const std::string oldTarget = targetId_;
  const std::string oldSession = sessionId_;
  targetId_ = popUp.targetId;
  sessionId_ = popUp.session;
  mainFrameId_ = popUp.targetId;  // a page's main frame carries its target's id
  worldContext_ = 0;
  lastLoadedLoader_.clear();
  // A navigation still pending is answered by the document the view now loads.
  if (navigation_.seq != 0) {
    navigation_.loaderId = loaderId.empty() ? "pop-up" : loaderId;
    navigation_.committed = true;
  }
  retire(oldTarget, oldSession);
}

void BrowserHost::closePopUp(std::string targetId, const std::string& refusal) {
  auto it = std::find_if(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.targetId == targetId; });
  if (it == popUps_.end()) return;
  const std::string call = it->call;
  popUps_.erase(it);
  command("Target.closeTarget", {{"targetId", targetId}}, [](const json&) {}, false);
  if (refusal.empty()) return notePopUp(call, kPopUpShowedNothing, kPopUpNothingText);
  notePopUp(call, kPopUpRefused, "本次操作打开的新窗口已关闭：" + refusal + "；当前网页不变");
}

void BrowserHost::notePopUp(const std::string& call, int rank, std::string text) {
  if (call.empty()) return;
  for (Interaction& i : interactions_) {
    if (i.id != call || i.popUpRank > rank) continue;
    i.popUpRank = rank;
    i.popUp = std::move(text);
    return;
  }
}

void BrowserHost::answerInteractions() {
  const auto now = Clock::now();
  std::vector<json> frames;
  for (const Interaction& i : interactions_) {
    if (!i.result || now < i.answerAt) continue;
    // A pop-up still waiting for its document is waited for, until the call's own deadline.
    const bool pending =
        std::any_of(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.call == i.id; });
    if (pending && now < i.deadline) continue;
    json result = *i.result;
    const std::string text = pending && i.popUpRank < kPopUpTookView ? std::string(kPopUpLoadingText) : i.popUp;
    if (!text.empty() && result.is_object()) result["popUp"] = text;
    frames.push_back(successFrame(i.id, std::move(result)));
  }
  for (const json& frame : frames) write(frame);
}

void BrowserHost::retire(const std::string& targetId, const std::string& session) {
  retiring_[session] = targetId;
  closeRetired();
}

void BrowserHost::closeRetired() {
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    const std::string& session = it->first;
    const bool busy = std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.second.session == session; });
    if (busy) {
      ++it;
      continue;
    }
    command("Target.closeTarget", {{"targetId", it->second}}, [](const json&) {}, false);
    it = retiring_.erase(it);
  }
}

void BrowserHost::configurePage() {
  auto step = [this](const json& m) {
    if (m.contains("error")) {
      if (!ready_) return failStart();
      write(errorEvent("隔离浏览器页面已关闭"));
      quit_ = true;
      exitCode_ = 1;
      return;
    }
    if (--setUpLeft_ != 0 || quit_) return;
    if (!ready_) {
      ready_ = true;
      write(readyEvent());
      return;
    }
    if (replacing_) {
      replacing_ = false;
      Redo redo = std::move(redo_);
      redo_ = {};
      if (!redo.id.empty() && open_.count(redo.id) != 0) startNavigation(redo.id, redo.url, true);
      std::deque<std::string> held = std::move(held_);
      held_.clear();
      for (const std::string& line : held) {
        if (!quit_) handleLine(line);
      }
    }
  };
  setUpLeft_ = 6;
  command("Page.enable", json::object(), step);
  command("Page.setLifecycleEventsEnabled", {{"enabled", true}}, step);
  // A dialog the page opens while the view moves to another document cannot be answered any
  // more, and holds that navigation for good; so the page's own calls answer at once, as a
  // dismissed dialog would. Dialogs that open anyway are dismissed as they open.
  command("Page.addScriptToEvaluateOnNewDocument", {{"source", kQuietDialogs}, {"runImmediately", true}}, step);
  // The proxy asks the engine for its credentials; they are answered here, never on a command line.
  command("Fetch.enable", fetchPatterns(), step);
  command("Emulation.setDeviceMetricsOverride", deviceMetrics(), step);
  command("Page.getFrameTree", json::object(), [this, step](const json& m) {
    if (!m.contains("error")) {
      mainFrameId_ = stringAt(m["result"]["frameTree"]["frame"], "id");
      if (mainFrameId_.empty()) return failStart();
    }
    step(m);
  });
}

void BrowserHost::onEngineMessage(json&& message) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    auto it = waiting_.find(id->get<int>());
    if (it == waiting_.end()) return;
    Reply reply = std::move(it->second.reply);
    waiting_.erase(it);
    if (!message.contains("result") && !message.contains("error")) message["error"] = json::object();
    if (message.contains("result") && !message["result"].is_object()) message["result"] = json::object();
    reply(message);
    if (!retiring_.empty()) closeRetired();
    return;
  }
  const std::string method = stringAt(message, "method");
  if (method.empty()) return;
  if (message.contains("unreadable")) {
    // Its parameters are gone, but a dialog still waits for an answer.
    if (method == "Page.javascriptDialogOpening" && !sessionId_.empty()) {
      const std::string session = stringAt(message, "sessionId");
      onDialog(json::object(), session.empty() ? sessionId_ : session);
    }
    return;
  }
  json params = message.value("params", json::object());
  if (!params.is_object()) return;
  onEvent(method, params, stringAt(message, "sessionId"));
}

void BrowserHost::onEvent(const std::string& method, const json& params, const std::string& sessionId) {
  if (method == "Browser.downloadWillBegin" || method == "Page.downloadWillBegin") {
    // The view's document became a download, which the engine refused: it will not load. A
    // download the page starts by itself (a blob, a link with a download attribute) is refused
    // as quietly, and the navigation goes on.
    const std::string url = stringAt(params, "url");
    if (navigation_.seq != 0 && !mainFrameId_.empty() && stringAt(params, "frameId") == mainFrameId_ &&
        std::find(navigation_.documents.begin(), navigation_.documents.end(), url) != navigation_.documents.end()) {
      navigation_.download = true;
      finishNavigation(false, {});
    }
    return;
  }
  if (method == "Target.attachedToTarget") {
    if (sessionId.empty()) onAttached(params);
    return;
  }
  if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
    const std::string target = stringAt(params, "targetId");
    if (!replacedTarget_.empty() && target == replacedTarget_) return openFreshPage();
    if (target == targetId_ && !targetId_.empty()) {
      if (!ready_) return failStart();
    if (method == "Target.targetCrashed") return replaceCrashedView();
      write(errorEvent("隔离浏览器页面已关闭"));
      quit_ = true;
      exitCode_ = 1;
      return;
    }
    if (method == "Target.targetDestroyed") {
      auto it = std::find_if(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.targetId == target; });
      if (it != popUps_.end()) {
        const std::string call = it->call;
        popUps_.erase(it);
        notePopUp(call, kPopUpShowedNothing, kPopUpNothingText);
      }
    } else {
      closePopUp(target);
    }
    return;
  }
  if (sessionId.empty()) return;
  const bool other = sessionId != sessionId_ || sessionId_.empty();
  if (other && retiring_.count(sessionId) == 0 &&
      std::none_of(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.session == sessionId; })) {
    return;
  }
  if (method == "Fetch.requestPaused") return onRequestPaused(params, sessionId);
  if (method == "Fetch.authRequired") return onAuthRequired(params, sessionId);
  if (method == "Page.javascriptDialogOpening") return onDialog(params, sessionId);
  if (other) return onPopUpEvent(method, params, sessionId);
  if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    if (frame.contains("parentId") || stringAt(frame, "id") != mainFrameId_) return;
    worldContext_ = 0;  // a new document has no world of ours yet
    const std::string loader = stringAt(frame, "loaderId");
    // The page replaced the requested document before it loaded: its replacement answers.
    if (navigation_.seq != 0 && !navigation_.loaderId.empty() && loader != navigation_.loaderId) {
      navigation_.loaderId = loader;
    }
    if (navigation_.seq != 0) navigation_.committed = true;
    return;
  }
  if (method == "Page.frameStartedNavigating") {
    // A document the page itself asks the view for once the navigation's own is there; what a
    // page downloads (a link with a download attribute) starts no navigation.
    if (navigation_.seq != 0 && stringAt(params, "frameId") == mainFrameId_ &&
        navigation_.documents.size() < kMaxNavigationHosts) {
      navigation_.documents.push_back(stringAt(params, "url"));
    }
    return;
  }
  if (method == "Page.lifecycleEvent") {
    if (stringAt(params, "name") != "load" || stringAt(params, "frameId") != mainFrameId_) return;
    const std::string loader = stringAt(params, "loaderId");
    lastLoadedLoader_ = loader;
    if (navigation_.seq != 0 && !navigation_.loaderId.empty() && loader == navigation_.loaderId) {
      finishNavigation(true, {});
    }
    return;
  }
}

void BrowserHost::onRequestPaused(const json& params, const std::string& session) {
  auto ignore = [](const json&) {};
  const std::string requestId = stringAt(params, "requestId");
  const std::string url = stringAt(params.value("request", json::object()), "url");
  if (startsWith(url, "data:") || startsWith(url, "blob:") || startsWith(url, "about:")) {
    commandOn(session, "Fetch.continueRequest", {{"requestId", requestId}}, ignore);
    return;
  }
  const bool view = session == sessionId_;
  std::string popUp;
  for (const PopUp& p : popUps_) {
    if (p.session == session) popUp = p.targetId;
  }
  const std::string frame = view ? mainFrameId_ : popUp;
  const bool document = stringAt(params, "resourceType") == "Document" && !frame.empty() &&
                        stringAt(params, "frameId") == frame;
  if (view && document && navigation_.seq != 0 && navigation_.documents.size() < kMaxNavigationHosts) {
    // Before its document is there, the navigation's own request or one of its redirects.
    if (!navigation_.committed) navigation_.documents.push_back(url);
    detail::UrlParts parts;
    if (detail::splitHttpUrl(url, std::size_t{1} << 21, &parts)) navigation_.hosts.push_back(parts.host);
  }
  Check check;
  check.session = session;
  check.requestId = requestId;
  check.document = document;
  check.navigationSeq = view && document ? navigation_.seq : 0;
  check.url = url;
  checkUrl(std::move(check));
}

void BrowserHost::checkUrl(Check check) {
  const UrlCheck first = checkUrlWithoutLookup(check.url);
  if (first.refusal || first.host.empty()) return decide(check, first.refusal);
  // The agent's navigations, and the documents they ask for, are never held to what the page
  // has asked for.
  const bool agent = !check.id.empty() || check.navigationSeq != 0;
  std::size_t& count = agent ? agentChecks_ : pageChecks_;
  if (count >= (agent ? kMaxAgentChecks : kMaxChecks)) return decide(check, std::string(kHostUnresolvable));
  ++count;
  check.agent = agent;
  check.deadline = Clock::now() + lookupWait();
  const std::uint64_t token = ++nextCheck_;
  const Clock::time_point deadline = check.deadline;
  checks_.emplace(token, std::move(check));
  lookups_->ask(token, first.host, deadline, agent);
}

void BrowserHost::decide(const Check& check, const std::optional<std::string>& refusal) {
  if (check.id.empty()) return decideRequest(check, refusal);
  // Answered meanwhile, at its deadline.
  if (open_.count(check.id) == 0) return;
  if (refusal) return replyError(check.id, "NAVIGATION_BLOCKED", *refusal);
  if (navigation_.seq != 0) return replyError(check.id, "BROWSER_BUSY", "已有网页导航正在进行");
  startNavigation(check.id, check.url);
}

void BrowserHost::decideRequest(const Check& check, const std::optional<std::string>& refusal) {
  auto ignore = [](const json&) {};
  const std::string& session = check.session;
  const std::string& requestId = check.requestId;
  const bool view = session == sessionId_;
  auto popUp = std::find_if(popUps_.begin(), popUps_.end(), [&](const PopUp& p) { return p.session == session; });
  if (!refusal) {
    if (check.document && options_.proxy != nullptr) {
      detail::UrlParts parts;
      if (detail::splitHttpUrl(check.url, std::size_t{1} << 21, &parts)) options_.proxy->expectDocument(parts.host, parts.port);
    }
    commandOn(session, "Fetch.continueRequest", {{"requestId", requestId}}, ignore);
    // The pop-up loads its page as the page that opened it asked, once; it becomes the view
    // when that document commits.
    if (check.document && popUp != popUps_.end()) {
      popUp->asked = true;
      popUp->deadline = Clock::now() + options_.navigateDeadline;
    }
    return;
  }
  if (check.document) {
    // Aborted, like a cancelled navigation: the view keeps the document it shows, rather than
    // an error page under the refused URL.
    commandOn(session, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, ignore);
    if (popUp != popUps_.end()) return closePopUp(popUp->targetId, *refusal);
    if (view && check.navigationSeq != 0 && navigation_.seq == check.navigationSeq) {
      const std::string id = navigation_.id;
      navigation_ = {};
      replyError(id, "NAVIGATION_BLOCKED", *refusal);
    }
    return;
  }
  commandOn(session, "Fetch.fulfillRequest",
            {{"requestId", requestId},
             {"responseCode", 403},
             {"responsePhrase", "Blocked by Vodevuva"},
             {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}},
                                              {{"name", "Cache-Control"}, {"value", "no-store"}}})},
             {"body", ""}},
            ignore);
}

void BrowserHost::onAuthRequired(const json& params, const std::string& session) {
  const std::string requestId = stringAt(params, "requestId");
  const json challenge = params.value("authChallenge", json::object());
  const bool ours = options_.proxy != nullptr && stringAt(challenge, "source") == "Proxy" &&
                    stringAt(challenge, "origin").find("127.0.0.1:" + std::to_string(options_.proxyPort)) != std::string::npos;
  // A site's own login has nobody to answer it.
  json answer = ours ? json{{"response", "ProvideCredentials"},
                            {"username", options_.proxy->user()},
                            {"password", options_.proxy->password()}}
                     : json{{"response", "CancelAuth"}};
  commandOn(session, "Fetch.continueWithAuth", {{"requestId", requestId}, {"authChallengeResponse", std::move(answer)}},
            [](const json&) {});
}

void BrowserHost::onDialog(const json& params, const std::string& session) {
  // Nobody is there to answer a dialog: each is dismissed as it opens, and a page that asks
  // before it is left is left.
  const bool leave = stringAt(params, "type") == "beforeunload";
  commandOn(session, "Page.handleJavaScriptDialog", {{"accept", leave}}, [](const json&) {});
}

void BrowserHost::status(const std::string& id, bool loaded, bool unfinished) {
  command("Target.getTargetInfo", {{"targetId", targetId_}}, [this, id, loaded, unfinished](const json& m) {
    const json info = m.contains("result") ? m["result"].value("targetInfo", json::object()) : json::object();
    json result{{"url", stringAt(info, "url")}, {"title", stringAt(info, "title")}};
    if (loaded) {
      result["loaded"] = !unfinished;
      if (unfinished) result["unfinished"] = kLoadUnfinished;
    } else {
      result["ready"] = true;
      result["engine"] = kEngineName;
    }
    write(successFrame(id, std::move(result)));
  }, false);
}

void BrowserHost::navigate(const std::string& id, const std::string& url) {
  Check check;
  check.id = id;
  check.url = url;
  checkUrl(std::move(check));
}

void BrowserHost::startNavigation(const std::string& id, const std::string& url, bool onFreshPage) {
  const std::uint64_t seq = ++navigationSeq_;
  navigation_ = {};
  navigation_.id = id;
  navigation_.seq = seq;
  navigation_.url = url;
  navigation_.onFreshPage = onFreshPage;
  const auto now = Clock::now();
  navigation_.checkAt = now;
  const auto deadline = open_.count(id) != 0 ? open_[id] : now + options_.navigateDeadline;
  navigation_.settleAt = deadline - std::min<Clock::duration>(kSettleMargin, options_.navigateDeadline / 4);
  navigation_.proxyMark = options_.proxy != nullptr ? options_.proxy->refusalMark() : 0;
  navigation_.overloadMark = options_.proxy != nullptr ? options_.proxy->overloadMark() : 0;
  command("Page.navigate", {{"url", url}}, [this, seq](const json& m) {
    if (navigation_.seq != seq) return;  // already answered (refused by the policy)
    if (m.contains("error")) {
      const std::string id2 = navigation_.id;
      navigation_ = {};
      return replyError(id2, "NAVIGATION_FAILED", "Chromium 拒绝了导航请求");
    }
    const json& result = m["result"];
    const std::string errorText = stringAt(result, "errorText");
    // The engine aborts a navigation whose document is a download just before it tells of the
    // download: a moment's wait lets the answer name it.
    if (errorText == "net::ERR_ABORTED") {
      navigation_.abortedText = errorText;
      navigation_.abortedAnswerAt = Clock::now() + kDownloadWait;
      return;
    }
    if (!errorText.empty()) return finishNavigation(false, errorText);
    const std::string loader = stringAt(result, "loaderId");
    // No loader: a move within the same document, which is complete already.
    if (loader.empty() || loader == lastLoadedLoader_) return finishNavigation(true, {});
    navigation_.loaderId = loader;
  });
}

void BrowserHost::finishNavigation(bool success, const std::string& errorText) {
  const PendingNavigation ended = std::move(navigation_);
  const std::string& id = ended.id;
  navigation_ = {};
  if (success) return status(id, true);
  // The proxy refused a document of this navigation: its name answered the proxy otherwise.
  for (const std::string& host : ended.hosts) {
    if (options_.proxy != nullptr && options_.proxy->refusedSince(host, ended.proxyMark)) {
      return replyError(id, "NAVIGATION_BLOCKED", kAddressRefused);
    }
  }
  if (ended.download) return replyError(id, "NAVIGATION_FAILED", kDownloadRefused);
  if (options_.proxy != nullptr) {
    for (const std::string& host : ended.hosts) {
      if (auto addresses = options_.proxy->unreachableSince(host, ended.proxyMark)) {
        return replyError(id, "NAVIGATION_FAILED", "网页导航失败：无法连接到 " + host + "（" + *addresses + "）");
      }
    }
    auto turnedAway = PinningProxy::TurnedAway::No;
    for (const std::string& host : ended.hosts) {
      const auto t = options_.proxy->turnedAwaySince(host, ended.proxyMark);
      if (t == PinningProxy::TurnedAway::PageHolds || turnedAway == PinningProxy::TurnedAway::No) turnedAway = t;
    }
    // Waiting does not help while the page holds the connections; leaving it does.
    if (turnedAway == PinningProxy::TurnedAway::PageHolds) return replyError(id, "NAVIGATION_FAILED", kProxyHeldByPage);
    if (turnedAway == PinningProxy::TurnedAway::Full || options_.proxy->overloadedSince(ended.overloadMark)) {
      return replyError(id, "NAVIGATION_FAILED", kProxyOverloaded);
    }
  }
  replyError(id, "NAVIGATION_FAILED", "网页导航失败（Chromium 状态 " + std::to_string(netErrorNumber(errorText)) + "）");
}

void BrowserHost::evaluate(const std::string& id, const std::string& script, Script kind, bool retried) {
  auto run = [this, id, script, kind, retried](int context) {
    json params{{"expression", script}, {"contextId", context}, {"returnByValue", true}, {"awaitPromise", false},
                {"userGesture", kind == Script::Click}};
    command("Runtime.evaluate", params, [this, id, script, kind, retried](const json& m) {
      if (m.contains("tooLarge")) return replyError(id, "SCRIPT_RESULT_INVALID", "网页返回了无法解析的结果");
      if (m.contains("error")) {
        worldContext_ = 0;
        // A world gone with its document is worth one fresh try. A click or a typing cut off
        // while it ran may have done its work (a pop-up the click opened took the view), so it
        // is never run again, least of all on whatever document came next.
        const bool neverRan = contextWasMissing(m);
        if (!retried && (neverRan || kind == Script::Snapshot)) return evaluate(id, script, kind, true);
        if (neverRan) return replyError(id, "SCRIPT_FAILED", "无法读取或操作当前网页");
        return replyError(id, "SCRIPT_FAILED", "网页操作失败");
      }
      onScriptResult(id, kind, m);
    });
  };
  if (worldContext_ != 0) return run(worldContext_);
  command("Page.createIsolatedWorld", {{"frameId", mainFrameId_}, {"worldName", "vodevuva"}},
          [this, id, run, script, kind, session = sessionId_](const json& m) {
            // A pop-up took the view meanwhile: the script is for the view's page.
            if (session != sessionId_) return evaluate(id, script, kind, true);
            const json& result = m.contains("result") ? m["result"] : json::object();
            auto context = result.find("executionContextId");
            if (m.contains("error") || context == result.end() || !context->is_number_integer()) {
              return replyError(id, "SCRIPT_FAILED", "无法读取或操作当前网页");
            }
            worldContext_ = context->get<int>();
            run(worldContext_);
          });
}

void BrowserHost::onScriptResult(const std::string& id, Script kind, const json& message) {
  const json& result = message["result"];
  const json remote = result.value("result", json::object());
  if (result.contains("exceptionDetails") || !remote.is_object() || !remote.contains("value")) {
    return replyError(id, "SCRIPT_FAILED", "网页操作失败");
  }
  json value = remote["value"];
  if (value.is_string()) {
    json inner;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxScriptResult || !parseJson(text, inner)) {
      return replyError(id, "SCRIPT_RESULT_INVALID", "网页返回了无法解析的结果");
    }
    value = std::move(inner);
  }
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      return replyError(id, error->get<std::string>(), "网页元素不存在或不支持该操作");
    }
  }
  auto interaction =
      std::find_if(interactions_.begin(), interactions_.end(), [&](const Interaction& i) { return i.id == id; });
  if (kind == Script::Snapshot || interaction == interactions_.end()) return write(successFrame(id, std::move(value)));
  // Done now, answered a little later (a click) or once its pop-ups have an outcome: its
  // deadline no longer takes the page back.
  open_.erase(id);
  interaction->result = std::move(value);
  interaction->answerAt = Clock::now();
  if (kind == Script::Click) interaction->answerAt += options_.clickReplyDelay;
}

void BrowserHost::screenshot(const std::string& id) {
  command("Page.captureScreenshot", {{"format", "png"}}, [this, id](const json& m) {
    if (m.contains("tooLarge")) return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    const std::string data = m.contains("result") ? stringAt(m["result"], "data") : std::string();
    if (m.contains("error") || data.empty()) return replyError(id, "SCREENSHOT_FAILED", "Chromium 截图失败");
    if (data.size() / 4 * 3 > kMaxScreenshotBytes + 3) {
      return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    }
    const auto bytes = base64DecodeLenient(data);
    if (!bytes) return replyError(id, "SCREENSHOT_FAILED", "截图流读取不完整");
    if (bytes->empty() || bytes->size() > kMaxScreenshotBytes) {
      return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    }
    const std::filesystem::path file = options_.artifactsDir / ("screenshot-" + uuid4() + ".png");
    // A fresh name each time; O_EXCL keeps an existing file (or a planted link) untouched.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    const char* p = reinterpret_cast<const char*>(bytes->data());
    std::size_t left = bytes->size();
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else {
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      if (fd >= 0) ::unlink(file.c_str());
      return replyError(id, "SCREENSHOT_WRITE_FAILED", "无法保存截图");
    }
    write(successFrame(id, {{"path", file.string()},
                            {"mimeType", "image/png"},
                            {"sizeBytes", bytes->size()},
                            {"width", kViewportWidth},
                            {"height", kViewportHeight}}));
  });
}

bool BrowserHost::answerOpen(const std::string& code, const std::string& text, bool spareStatus,
                             const std::string& spare) {
  const std::vector<std::string> ids = [&] {
    std::vector<std::string> out;
    for (const auto& entry : open_) {
      if (entry.first == spare && !spare.empty()) continue;
      if (!spareStatus || openStatus_.count(entry.first) == 0) out.push_back(entry.first);
    }
    return out;
  }();
  for (const std::string& id : ids) {
    replyError(id, code, text);
    late_.push_back(id);
    if (late_.size() > kLateKept) late_.pop_front();
  }
  navigation_ = {};
  return !ids.empty();
}

std::uint64_t BrowserHost::memoryKills() const {
  if (memoryWatch_) return memoryWatch_->kills();
  if (!memoryGroup_) return 0;
  std::uint64_t kills = 0;
  for (const pf::WorldGroup::Member& m : memoryGroup_->members()) {
    if (m.memory) kills += pf::memoryGroupKills(m.path);
  }
  return kills;
}

void BrowserHost::takeBack() {
  answerOpen("PAGE_TIMEOUT", kPageTimeout);
  replaceView(true);
}

void BrowserHost::watchNavigation(Clock::time_point now) {
  PendingNavigation& n = navigation_;
  if (n.seq == 0 || quit_ || replacing_ || sessionId_.empty()) return;
  if (n.asking) {
    if (n.settling || now < n.askGiveUpAt) return;
    n.asking = false;
    // Only a view that holds nothing of the navigation yet is left for a fresh one: a document
    // of it that does not answer is taken back at the deadline.
    if (!n.committed && n.askedSession == sessionId_) return moveToFreshPage();
  }
  if (n.committed) {
    if (!n.settling && now >= n.settleAt) askView(true);
    return;
  }
  if (!n.onFreshPage && now >= n.checkAt) askView(false);
}

void BrowserHost::askView(bool settle) {
  const std::uint64_t seq = navigation_.seq;
  navigation_.asking = true;
  navigation_.settling = settle;
  navigation_.askedSession = sessionId_;
  navigation_.askGiveUpAt = Clock::now() + kViewAnswerWait;
  // Answered by the page's own thread, which a script that never returns (or an unload handler
  // that loops) holds; any answer, an error too, says the page runs.
  command("Runtime.evaluate", {{"expression", "0"}, {"returnByValue", true}}, [this, seq, settle](const json&) {
    if (navigation_.seq != seq || !navigation_.asking) return;
    navigation_.asking = false;
    if (!settle) {
      navigation_.checkAt = Clock::now() + kViewCheckEvery;
      return;
    }
    // Something of the page is still loading (an image, a frame, the rest of its body): the
    // document that is there answers, and stays the view.
    const std::string id = navigation_.id;
    navigation_ = {};
    status(id, true, true);
  });
}

void BrowserHost::moveToFreshPage() {
  // The view's page no longer answers, and the navigation waits on it (a page that loops, or
  // loops as it is left, keeps its own site's next document from committing): the page is ended
  // and the navigation goes on in a fresh one, in a process of its own.
  redo_ = {navigation_.id, navigation_.url};
  answerOpen("PAGE_TIMEOUT", kPageTimeout, true, redo_.id);
  replaceView(true);
  // A page held by a script does not report its end soon; the fresh page is not kept waiting.
  replaceAt_ = Clock::now();
}

void BrowserHost::replaceCrashedView() {
  if (replacing_) {
    // The fresh page's renderer ended before the page was ready (it may have been given a spare
    // process that was gone too): another one, within the same bound. Its set-up is not awaited.
    const std::string session = sessionId_;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      it = it->second.session == session ? waiting_.erase(it) : std::next(it);
    }
    replacedTarget_ = targetId_;
    targetId_.clear();
    sessionId_.clear();
    mainFrameId_.clear();
    worldContext_ = 0;
    return openFreshPage();
  }
  // The calls it cuts short hear of it; otherwise the next call that needs the page does. The
  // kernel ends the engine's largest process, the page's, once all of them pass the bound.
  const std::uint64_t kills = memoryKills();
  crashText_ = kills > memoryKillsSeen_ ? "网页占用的内存超过隔离浏览器的上限 " + bytesText(options_.engineMemoryBytes) +
                                             "，已关闭该网页并打开空白页，请重新导航后再操作"
                                       : std::string(kPageCrashed);
  memoryKillsSeen_ = kills;
  crashUntold_ = !answerOpen("PAGE_CRASHED", crashText_, true);
  replaceView(false);
}

void BrowserHost::replaceView(bool endRenderer) {
  if (replacing_ || sessionId_.empty()) return;
  const std::string oldSession = sessionId_;
  replacedTarget_ = targetId_;
  // What the old pages still owe us is no longer awaited; a page left by a pop-up that still
  // runs a click of ours is ended too.
  retiring_.erase(oldSession);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    it = it->second.session == oldSession || retiring_.count(it->second.session) != 0 ? waiting_.erase(it) : std::next(it);
  }
  for (const auto& [session, target] : retiring_) {
    commandOn(session, "Page.crash", json::object(), [](const json&) {});
    command("Target.closeTarget", {{"targetId", target}}, [](const json&) {}, false);
  }
  retiring_.clear();
  targetId_.clear();
  sessionId_.clear();
  mainFrameId_.clear();
  worldContext_ = 0;
  lastLoadedLoader_.clear();
  replacing_ = true;
  replaceAt_ = Clock::now() + kCrashWait;
  replaceGiveUpAt_ = replaceAt_ + options_.operationDeadline;
  if (!endRenderer) return openFreshPage();
  // Its renderer is ended first (from its I/O thread, which a looping script does not hold), so
  // closing the page waits for nothing of it and the fresh page never shares its process.
  commandOn(oldSession, "Page.crash", json::object(), [](const json&) {});
}

void BrowserHost::openFreshPage() {
  if (replacedTarget_.empty()) return;
  const std::string old = std::move(replacedTarget_);
  replacedTarget_.clear();
  // The fresh page exists before the old one goes: an engine left without a page ends its
  // browsing session, and the session's cookies with it.
  command("Target.createTarget", {{"url", "about:blank"}}, [this, old](const json& m) {
    command("Target.closeTarget", {{"targetId", old}}, [](const json&) {}, false);
    if (!m.contains("error")) return;
    write(errorEvent("隔离浏览器页面已关闭"));
    quit_ = true;
    exitCode_ = 1;
  }, false);
}

void BrowserHost::handleLine(std::string_view line) {
  CheckedRequest request = checkRequest(line, ready_);
  if (request.silent) return;
  if (request.error) return write(*request.error);
  if (request.method != Method::Close) {
    if (replacing_) {
      if (held_.size() >= kMaxHeldRequests) return replyError(request.id, "BROWSER_BUSY", "已有网页导航正在进行");
      held_.emplace_back(line);
      return;
    }
    if (crashUntold_ && request.method != Method::Status) {
      crashUntold_ = false;
      if (request.method != Method::Navigate) return replyError(request.id, "PAGE_CRASHED", crashText_);
    }
    open_[request.id] =
        Clock::now() + (request.method == Method::Navigate ? options_.navigateDeadline : options_.operationDeadline);
    if (request.method == Method::Status) openStatus_.insert(request.id);
    if (request.method == Method::Click || request.method == Method::Type) {
      interactions_.push_back({request.id, open_[request.id], std::nullopt, {}, 0, {}});
    }
  }
  switch (request.method) {
    case Method::Close:
      write(successFrame(request.id, {{"closed", true}}));
      quit_ = true;
      exitCode_ = 0;
      return;
    case Method::Status:
      return status(request.id, false);
    case Method::Navigate:
      return navigate(request.id, request.url);
    case Method::Snapshot:
      return evaluate(request.id, snapshotScript(request.maxElements), Script::Snapshot);
    case Method::Click:
      return evaluate(request.id, clickScript(request.ref), Script::Click);
    case Method::Type:
      return evaluate(request.id, typeScript(request.ref, request.text), Script::Type);
    case Method::Screenshot:
      return screenshot(request.id);
  }
}

int BrowserHost::run() {
  bool inputOpen = true;
  while (!quit_) {
    int timeout = -1;
    const auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      const int bounded = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
      timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
    };
    for (const Interaction& i : interactions_) {
      if (!i.result) continue;
      until(i.answerAt);
      until(i.deadline);
    }
    for (const PopUp& p : popUps_) until(p.deadline);
    for (const auto& entry : open_) until(entry.second);
    if (!replacedTarget_.empty()) until(replaceAt_);
    if (navigation_.seq != 0 && !navigation_.abortedText.empty()) until(navigation_.abortedAnswerAt);
    if (navigation_.seq != 0 && !replacing_) {
      if (navigation_.asking && !navigation_.settling) until(navigation_.askGiveUpAt);
      if (!navigation_.asking && navigation_.committed) until(navigation_.settleAt);
      if (!navigation_.asking && !navigation_.committed && !navigation_.onFreshPage) until(navigation_.checkAt);
    }
    if (replacing_) until(replaceGiveUpAt_);
    if (!ready_) until(startDeadline_);
    if (memoryWatch_) until(memoryWatch_->nextAt());
    for (const auto& entry : checks_) until(entry.second.deadline);
    pollfd fds[3] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {engine_.readFd(), POLLIN, 0}, {lookups_->readFd(), POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;

    if (fds[2].revents != 0) {
      for (const auto& [token, verdict] : lookups_->take()) {
        auto it = checks_.find(token);
        if (it == checks_.end()) continue;  // answered at its deadline
        const Check check = std::move(it->second);
        checks_.erase(it);
        --(check.agent ? agentChecks_ : pageChecks_);
        if (!quit_) decide(check, verdictRefusal(verdict));
      }
    }

    if (fds[1].revents != 0) {
      if (!engine_.readAvailable([this](json&& m) { onEngineMessage(std::move(m)); })) {
        if (!ready_) {
          failStart();
        } else if (!quit_) {
          write(errorEvent(memoryKills() > memoryKillsSeen_
                               ? "隔离浏览器的内存超过上限 " + bytesText(options_.engineMemoryBytes) + "，浏览器已被结束"
                               : std::string("隔离浏览器引擎已退出")));
          quit_ = true;
          exitCode_ = 1;
        }
        break;
      }
    }
    if (!quit_ && fds[0].revents != 0) {
      char buf[8192];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // input ended: outstanding requests stay unanswered
      input_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; !quit_ && (nl = input_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (discardingLine_) {
          discardingLine_ = false;
          continue;
        }
        if (nl > start) handleLine(std::string_view(input_).substr(start, nl - start));
      }
      input_.erase(0, start);
      if (input_.size() > kMaxRequestLine) {
        // Refused once, and the rest of that line is dropped as it arrives.
        if (!discardingLine_) replyError("", "INVALID_REQUEST", kInvalidJson);
        discardingLine_ = true;
        input_.clear();
      }
    }
    const auto later = Clock::now();
    if (!ready_ && later >= startDeadline_) failStart();
    for (auto it = checks_.begin(); it != checks_.end();) {
      if (it->second.deadline > later || quit_) {
        ++it;
        continue;
      }
      // Its name did not answer in time: as good as none.
      const Check check = std::move(it->second);
      it = checks_.erase(it);
      --(check.agent ? agentChecks_ : pageChecks_);
      decide(check, std::string(kHostUnresolvable));
    }
    if (!quit_ && std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.second <= later; })) takeBack();
    if (!replacedTarget_.empty() && later >= replaceAt_) openFreshPage();
    if (!quit_ && navigation_.seq != 0 && !navigation_.abortedText.empty() && later >= navigation_.abortedAnswerAt) {
      finishNavigation(false, navigation_.abortedText);
    }
    watchNavigation(later);
    if (memoryWatch_ && !quit_) memoryWatch_->tick(later);
    if (replacing_ && !quit_ && later >= replaceGiveUpAt_) {
      // No fresh page came: the session cannot go on, and the core starts another.
      write(errorEvent("隔离浏览器页面已关闭"));
      quit_ = true;
      exitCode_ = 1;
    }
    // A pop-up that asked for no document (about:blank) never takes the view.
    for (std::size_t i = popUps_.size(); i-- > 0;) {
      if (popUps_[i].deadline <= later) closePopUp(popUps_[i].targetId);
    }
    answerInteractions();
  }
  engine_.kill();
  return exitCode_;
}

}  // namespace qm::browserhost
