// The view: the page the agent works on, set up as it attaches, and replaced when it no longer
// answers or its renderer ends.
#include "isolated-browser/browser_host.h"

#include <algorithm>

#include "isolated-browser/browser_host_parts.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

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
  setUpLeft_ = 7;
  command("Page.enable", json::object(), step);
  command("Page.setLifecycleEventsEnabled", {{"enabled", true}}, step);
  // A dialog the page opens while the view moves to another document cannot be answered any
  // more, and holds that navigation for good; so the page's own calls answer at once, as a
  // dismissed dialog would. Dialogs that open anyway are dismissed as they open.
  command("Page.addScriptToEvaluateOnNewDocument", {{"source", kQuietDialogs}, {"runImmediately", true}}, step);
  // The proxy asks the engine for its credentials; they are answered here, never on a command line.
  command("Fetch.enable", fetchPatterns(), step);
  // The status a document was answered with: one of 4xx is a failed navigation.
  command("Network.enable", networkOptions(), step);
  command("Emulation.setDeviceMetricsOverride", deviceMetrics(), step);
  command("Page.getFrameTree", json::object(), [this, step](const json& m) {
    if (!m.contains("error")) {
      mainFrameId_ = stringAt(m["result"]["frameTree"]["frame"], "id");
      if (mainFrameId_.empty()) return failStart();
    }
    step(m);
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

}  // namespace qm::browserhost
