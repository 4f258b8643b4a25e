#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// One HTTP exchange over libcurl: one request, one response, no redirect followed, nothing
// kept for the next exchange. The caller has checked the URL, the method and the header lines.
namespace qm::pf {

struct HttpExchange {
  std::string method;
  std::string url;                   // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  const std::string* body = nullptr;
  std::string userAgent;
  int connectTimeoutMs = 15000;      // name resolution, TCP and TLS together
  int idleTimeoutMs = 0;             // no byte moved for this long fails the exchange; <= 0: none
  // Asked once the headers of a 3xx response with a Location are in, with the absolute target;
  // true ends the exchange there as a redirect, false reads that response like any other.
  std::function<bool(int status, const std::string& target)> stopAtRedirect;
  // A stop ends the exchange within about 100 ms, as failed with cancelledCode().
  std::stop_token cancel;
  // A body that grows past this many bytes ends the exchange as it arrives (tooLarge); <= 0: none.
  long long maxBodyBytes = 0;
  // When set, the final response's body goes here piece by piece instead of into the result;
  // false ends the exchange as failed (sinkFailed).
  std::function<bool(const char* data, std::size_t size)> bodySink;
  // The exchange as a whole ends here, as failed with the time-out number and deadlinePassed,
  // however steadily bytes still arrive.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct HttpExchangeResult {
  enum class Outcome { Complete, Redirect, RequestFailed, ReadFailed };
  Outcome outcome = Outcome::RequestFailed;
  long code = 0;               // libcurl error number when failed
  // When failed: what went wrong and with which host, short, for people ("cannot resolve
  // example.com", "connection refused at 127.0.0.1:8080").
  std::string reason;
  int status = 0;              // 0 unless a final response's headers arrived
  std::string body;            // bytes received so far; empty when the request failed
  std::string redirectTarget;  // when Outcome::Redirect
  std::string retryAfter;      // the final response's Retry-After, as sent (bounded); empty when none
  bool tooLarge = false;       // the body passed maxBodyBytes; nothing of it is kept
  bool deadlinePassed = false;  // cut at the exchange's deadline
  bool sinkFailed = false;      // the body sink refused a piece
};

HttpExchangeResult performHttpExchange(const HttpExchange& exchange);

// libcurl's number for a time-out, which an idle cut reports too.
long httpTimeoutCode();
// libcurl's number for an exchange we abandoned.
long httpCancelledCode();
// The reason text for a failure found before any exchange (too many redirects).
std::string httpFailureReason(const std::string& url, long code);

}  // namespace qm::pf
