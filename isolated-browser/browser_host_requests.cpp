// The policy over what the engine asks for: every request of a page, the agent's navigations,
// the proxy's credentials and dialogs.
#include "isolated-browser/browser_host.h"

#include <algorithm>

#include "foundation/httpclient.h"
#include "isolated-browser/browser_host_parts.h"
#include "isolated-browser/pinning_proxy.h"
#include "isolated-browser/policy.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

std::chrono::milliseconds BrowserHost::lookupWait() const {
  return std::min(kLookupWait, options_.navigateDeadline / 2);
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

}  // namespace qm::browserhost
