// The agent's navigations: started, watched while the view may hold them, and answered.
#include "isolated-browser/browser_host.h"

#include <algorithm>

#include "isolated-browser/browser_host_parts.h"
#include "isolated-browser/pinning_proxy.h"
#include "isolated-browser/policy.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

namespace {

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

}  // namespace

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
  // A document the server answered with a client error is an error page, not the page asked for.
  if (success && !(ended.answeredStatus >= 400 && ended.answeredStatus <= 499 && !ended.loaderId.empty() &&
                   ended.answeredLoader == ended.loaderId)) {
    return status(id, true);
  }
  if (success) {
    return replyError(id, "NAVIGATION_FAILED",
                      "网页导航失败（Chromium 状态 " + std::to_string(netErrorNumber("net::ERR_HTTP_RESPONSE_CODE_FAILURE")) +
                          "）");
  }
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

}  // namespace qm::browserhost
