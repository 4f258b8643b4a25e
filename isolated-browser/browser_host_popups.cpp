// Pop-ups of the view, held until they show a document the policy allows, and the clicks and
// typings that opened them.
#include "isolated-browser/browser_host.h"

#include <algorithm>

#include "isolated-browser/browser_host_parts.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

void BrowserHost::preparePopUp(const std::string& session) {
  auto ignore = [](const json&) {};
  commandOn(session, "Page.enable", json::object(), ignore);
  commandOn(session, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, ignore);
  commandOn(session, "Page.addScriptToEvaluateOnNewDocument", {{"source", kQuietDialogs}, {"runImmediately", true}}, ignore);
  commandOn(session, "Fetch.enable", fetchPatterns(), ignore);
  commandOn(session, "Network.enable", networkOptions(), ignore);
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

}  // namespace qm::browserhost
