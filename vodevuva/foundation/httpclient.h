#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

namespace qm {

struct HttpResponse {
  std::int32_t status = 0;  // 0 when no response status was obtained
  std::string body;         // exactly as received
  std::string error;        // empty on success
  std::string retryAfter{};  // the Retry-After header as sent, empty when none
};

// Synchronous HTTP(S) requests, each on its own connection. Server certificates are always
// verified; proxies come from http_proxy / https_proxy / no_proxy. The time-out bounds every
// wait for the next byte (sending or receiving); a deadline, when set, bounds the whole request.
class HttpClient {
 public:
  using Headers = std::map<std::string, std::string>;

  explicit HttpClient(std::int32_t timeoutMs);
  // Requests also end, as failed, soon after `cancel` is stopped (shutdown of the owner).
  HttpClient(std::int32_t timeoutMs, std::stop_token cancel);

  HttpResponse request(const std::string& method, const std::string& url, const std::string* body,
                       const Headers& headers = {}) const;
  HttpResponse get(const std::string& url, const Headers& headers = {}) const;
  // A body that would grow past `bytes` is cut off as it arrives: the response then carries the
  // status, no body and the error kHttpResponseTooLarge. 0 (the default) sets no bound.
  void limitBody(std::int64_t bytes) { maxBodyBytes_ = bytes; }
  HttpResponse post(const std::string& url, const std::string& body, const Headers& headers = {}) const;
  // Off: a redirect comes back as the response it is.
  void setFollowRedirects(bool follow) { followRedirects_ = follow; }
  // Each request, connecting and redirects included, fails once this long has passed since it
  // began, however steadily the server still trickles. 0: no bound but the idle time-out.
  void setTotalTimeout(std::chrono::milliseconds total) { total_ = total; }
  // The same bound as a point in time, for a caller with a budget of its own; the earlier of
  // the two counts.
  void setDeadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  // The body of each final response goes to `sink` as it arrives and not into the response
  // (bounded by limitBody all the same); a false from the sink fails the request with
  // kHttpBodyNotKept. Empty: bodies are kept in the response.
  void streamBodyTo(std::function<bool(const char* data, std::size_t size)> sink) { sink_ = std::move(sink); }
  // Requests end at once, as failed, when `cancel` is stopped.
  void setCancel(std::stop_token cancel) { cancel_ = std::move(cancel); }

 private:
  std::int32_t timeoutMs_;
  std::stop_token cancel_;
  std::chrono::milliseconds total_{0};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool followRedirects_ = true;
  std::int64_t maxBodyBytes_ = 0;
  std::function<bool(const char*, std::size_t)> sink_;
};

inline constexpr const char* kHttpResponseTooLarge = "response too large";

// A status came and says the body is no answer but an error page. Such a body goes through the
// size cap and the sink meant for the answer, so what they made of it (too large, not kept) is
// not the reason: the status is.
inline bool errorStatus(const HttpResponse& response) {
  return response.status > 0 && (response.status < 200 || response.status > 299);
}
inline constexpr const char* kHttpBodyNotKept = "response body could not be kept";
// Starts the error text of a request that ran out of its whole time.
inline constexpr const char* kHttpNoAnswerInTime = "no complete answer from ";

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string urlEncode(const std::string& bytes);

// Sent with every HTTP request and WebSocket upgrade.
inline constexpr const char* kUserAgent = "QuenmarkVodevuva/2.0 (native)";

}  // namespace qm

namespace qm::detail {

struct UrlParts {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals; may be empty
  std::uint16_t port = 0;
  bool explicitPort = false;
  std::string path;  // never empty; keeps the query
};

// Splits an http or https URL (scheme case-insensitive) as a browser does: a backslash before
// the query counts as a slash, so it ends the authority. User name and password are dropped,
// and so is a fragment. Fails on any other scheme, on spaces or control characters, on a
// host longer than 255 bytes or a path with query longer than maxPath bytes.
bool splitHttpUrl(const std::string& url, std::size_t maxPath, UrlParts* out);

// scheme://host[:port]path
std::string joinUrl(const UrlParts& parts);

// The URL for an error text or a log line: user name and password are masked and control
// characters escaped, so neither a secret nor a forged line reaches a log.
std::string displayUrl(const std::string& url);

// Header names are HTTP tokens; values carry no CR, LF or NUL.
bool validHeaderName(const std::string& name);
bool validHeaderValue(const std::string& value);

}  // namespace qm::detail
