#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The wire between the core and qm-browser-host: one compact JSON object per line.
namespace qm::browserhost {

inline constexpr int kViewportWidth = 1280;
inline constexpr int kViewportHeight = 900;
inline constexpr std::size_t kMaxTypeBytes = 16384;
inline constexpr int kDefaultMaxElements = 240;
inline constexpr int kMaxElements = 500;
// The core never sends more than a 16 KiB text; a longer line is refused rather than held.
inline constexpr std::size_t kMaxRequestLine = std::size_t{1} << 20;
inline constexpr const char* kEngineName = "chromium";

enum class Method { Close, Status, Navigate, Snapshot, Click, Type, Screenshot };

// What the checks made of one request line.
struct CheckedRequest {
  std::string id;
  bool silent = false;                 // no reply at all (empty id)
  std::optional<nlohmann::json> error;  // the error reply to write instead of running it
  Method method = Method::Close;
  std::string url;   // navigate
  int maxElements = kDefaultMaxElements;  // snapshot, clamped
  std::string ref;   // click, type
  std::string text;  // type
};

// Parses and checks a line, up to everything that needs the engine or the navigation policy.
CheckedRequest checkRequest(std::string_view line, bool engineReady);

// e followed by one or more decimal digits, nothing else.
bool isElementRef(const std::string& ref);

nlohmann::json successFrame(const std::string& id, nlohmann::json result);
nlohmann::json errorFrame(const std::string& id, const std::string& code, const std::string& message);
nlohmann::json readyEvent();
nlohmann::json errorEvent(const std::string& message);

// Compact, keys in byte order, non-ASCII as UTF-8, one line feed.
std::string frameLine(const nlohmann::json& frame);

// Refusal texts.
inline constexpr const char* kInvalidJson = "Browser Host 收到无效 JSON";

}  // namespace qm::browserhost
