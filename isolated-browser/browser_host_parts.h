#pragma once
// What the parts of the browser host share: its bounds, its texts and small readers of the
// engine's messages. Only the host's own files include this.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "isolated-browser/frame.h"

namespace qm::browserhost::host {

// Documents a pending navigation keeps, with their host names, for telling the proxy's refusal
// from a failure and its own download from the page's.
inline constexpr std::size_t kMaxNavigationHosts = 32;
// Pop-ups held at once, and how long one may stay without asking for a document.
inline constexpr std::size_t kMaxPopUps = 4;
inline constexpr std::chrono::seconds kPopUpWait{5};
// What a click or typing says of the pop-ups it opened, by rank.
inline constexpr int kPopUpShowedNothing = 1;
inline constexpr int kPopUpRefused = 2;
inline constexpr int kPopUpTookView = 3;
inline constexpr const char* kPopUpViewText = "本次操作打开的新窗口已成为当前网页";
inline constexpr const char* kPopUpNothingText = "本次操作打开的新窗口没有载入可显示的网页，已关闭，当前网页不变";
inline constexpr const char* kPopUpLoadingText = "本次操作打开的新窗口仍在加载，当前网页暂未改变";
inline constexpr std::size_t kMaxHeldRequests = 64;
inline constexpr std::size_t kLateKept = 256;
// How long an ended renderer may take to report its end before its page is closed anyway.
inline constexpr std::chrono::seconds kCrashWait{2};
// How long an aborted navigation waits to hear whether a download aborted it.
inline constexpr std::chrono::milliseconds kDownloadWait{1000};
// A pending navigation asks the view whether it still answers as it starts and this soon after
// each answer while nothing of it is committed, and gives the view this long to answer: a page
// that already loops is found a second after the navigation starts, one that loops as it is left
// a second after it begins to.
inline constexpr std::chrono::milliseconds kViewCheckEvery{250};
inline constexpr std::chrono::milliseconds kViewAnswerWait{1000};
// How long before its deadline a navigation whose document is there stops waiting for its load.
inline constexpr std::chrono::milliseconds kSettleMargin{3000};
inline constexpr const char* kLoadUnfinished = "网页在时限内没有加载完毕，以下是已经载入的内容；可以读取和操作，部分内容可能缺失";
inline constexpr const char* kPageTimeout = "网页在时限内没有响应，已关闭该网页并打开空白页";
inline constexpr const char* kPageCrashed = "网页进程已崩溃，已关闭该网页并打开空白页，请重新导航后再操作";

// "2 GiB", "768 MiB".
inline std::string bytesText(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}
// Name lookups at once beside the loop, the URL checks that may wait on them, and how long one
// may wait before its name counts as unresolvable.
inline constexpr std::size_t kLookupThreads = 16;
inline constexpr std::size_t kAgentLookupThreads = 4;
inline constexpr std::size_t kMaxChecks = 1024;
inline constexpr std::size_t kMaxAgentChecks = 64;
inline constexpr std::chrono::milliseconds kLookupWait{10000};

inline std::string stringAt(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

inline constexpr const char* kQuietDialogs = R"JS((() => {
  const answers = {alert: () => undefined, confirm: () => false, prompt: () => null};
  for (const [name, answer] of Object.entries(answers)) {
    try { Object.defineProperty(window, name, {value: answer, writable: true, configurable: true}); } catch (e) {}
  }
})();)JS";

inline nlohmann::json fetchPatterns() {
  return {{"patterns", nlohmann::json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}, {"handleAuthRequests", true}};
}

// Only the statuses of documents are read: no body is kept for later.
inline nlohmann::json networkOptions() {
  return {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}, {"maxPostDataSize", 0}};
}

inline nlohmann::json deviceMetrics() {
  return {{"width", kViewportWidth}, {"height", kViewportHeight}, {"deviceScaleFactor", 1}, {"mobile", false}};
}

}  // namespace qm::browserhost::host
