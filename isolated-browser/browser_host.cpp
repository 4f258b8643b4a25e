// The host's loop, its engine, and the requests and engine messages it hands to its parts.
#include "isolated-browser/browser_host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/json_text.h"
#include "isolated-browser/browser_host_parts.h"
#include "isolated-browser/page_scripts.h"
#include "isolated-browser/pinning_proxy.h"
#include "isolated-browser/policy.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

BrowserHost::BrowserHost(HostOptions options, std::shared_ptr<pf::HostResolver> resolver)
    : options_(std::move(options)),
      lookups_(std::make_unique<Lookups>(std::move(resolver), LookupLane::named("browser page lookups", kLookupThreads),
                                         LookupLane::named("browser agent lookups", kAgentLookupThreads))) {}

BrowserHost::~BrowserHost() = default;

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
  if (method == "Network.responseReceived") {
    if (navigation_.seq == 0 || stringAt(params, "type") != "Document" || stringAt(params, "frameId") != mainFrameId_)
      return;
    const json response = params.value("response", json::object());
    auto status = response.find("status");
    if (status == response.end() || !status->is_number()) return;
    navigation_.answeredLoader = stringAt(params, "loaderId");
    navigation_.answeredStatus = static_cast<int>(status->get<double>());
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
