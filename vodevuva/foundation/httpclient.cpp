/*
 * Runs an HTTP request one exchange at a time, following redirects here so that each hop's method,
 * body and headers can be chosen anew. get() and post() hand over to request(), which checks the
 * URL, method and headers before the first exchange and reports failures in the response's error
 * text. URLs are split into parts and rebuilt from them for each exchange, so the address checked
 * is the address used. The state of a running request lives in locals of request().
 */
#include "foundation/httpclient.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/text.h"
#include "platform/http_transfer.h"

namespace qm {
namespace {

constexpr int kConnectTimeoutMs = 15000;
// Ten redirects allow eleven exchanges, counting the first.
constexpr int kMaxRedirects = 10;
constexpr long kTooManyRedirects = 47;  // libcurl's number for the same failure
// Bounds the path together with its query, for the caller's URL and for redirect targets alike.
constexpr std::size_t kMaxPath = 4095;

// The characters HTTP allows in a token, used for both methods and header names. The ranges are
// spelled out so that the locale has no say.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  static const std::string marks = "!#$%&'*+-.^_`|~";
  return marks.find(static_cast<char>(c)) != std::string::npos;
}

// Names and methods end up in error texts: show control bytes rather than print them.
std::string printable(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so UTF-8 bytes from 0x80 up pass through instead of comparing as negative
  // and being escaped. A line feed comes out as \x0A.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Headers that identify the caller; they go only to the origin the caller named.
bool isSecretHeader(const std::string& name) {
  // Header names are case-insensitive, so "Cookie" and "COOKIE" must both match.
  const std::string n = lowerAscii(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-vodevuva-token";
}

std::string origin(const detail::UrlParts& p) {
  return std::string(p.secure ? "https://" : "http://") + lowerAscii(p.host) + ":" + std::to_string(p.port);
}

}  // namespace

HttpClient::HttpClient(std::int32_t timeoutMs) : timeoutMs_(timeoutMs) {}

HttpClient::HttpClient(std::int32_t timeoutMs, std::stop_token cancel)
    : timeoutMs_(timeoutMs), cancel_(std::move(cancel)) {}

HttpResponse HttpClient::get(const std::string& url, const Headers& headers) const {
  return request("GET", url, nullptr, headers);
}

// Passes a body even when it is empty, where get() passes null for none.
HttpResponse HttpClient::post(const std::string& url, const std::string& body, const Headers& headers) const {
  return request("POST", url, &body, headers);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const std::string* body,
                                 const Headers& headers) const {
  HttpResponse response;
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(url, kMaxPath, &parts) || parts.host.empty()) {
    response.error = "invalid url: " + detail::displayUrl(url);
    return response;
  }
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](unsigned char c) { return isTokenChar(c); })) {
    response.error = "invalid method: " + printable(method);
    return response;
  }
  // A CR or LF would let a value start a header (or a request) of its own.
  for (const auto& [name, value] : headers) {
    if (!detail::validHeaderName(name) || !detail::validHeaderValue(value)) {
      response.error = "invalid header: " + printable(name);
      return response;
    }
  }

  // Each hop is compared with this first origin, not with the hop before, so a chain that comes
  // back to it gets the identifying headers again.
  const std::string firstOrigin = origin(parts);
  auto deadline = deadline_;
  // Fixed once before the loop, so all redirects share one time budget; the earlier of the two
  // limits wins.
  if (total_.count() > 0) deadline = std::min(deadline, std::chrono::steady_clock::now() + total_);
  // Names the host asked, not the one a redirect went on to.
  const auto noAnswerInTime = [&, host = parts.host] {
    std::string text = kHttpNoAnswerInTime + host;
    // The duration is named only when it is the sole limit, since otherwise the other deadline may
    // be what ran out. Rounded up: 1500 ms reads as 2 s.
    if (total_.count() > 0 && deadline_ == std::chrono::steady_clock::time_point::max())
      text += " within " + std::to_string((total_.count() + 999) / 1000) + " s";
    return text;
  };
  std::string currentMethod = method;
  const std::string* currentBody = body;
  bool dropContentHeaders = false;

  for (int hop = 0;; ++hop) {
    // Built afresh for each hop from the caller's full header list, so what one hop leaves out is
    // not lost to the next.
    pf::HttpExchange ex;
    ex.method = currentMethod;
    ex.url = detail::joinUrl(parts);
    ex.body = currentBody;
    ex.userAgent = kUserAgent;
    ex.connectTimeoutMs = kConnectTimeoutMs;
    // Limits idle time only; the time for the whole request is bounded by `deadline`.
    ex.idleTimeoutMs = timeoutMs_;
    ex.cancel = cancel_;
    ex.maxBodyBytes = maxBodyBytes_;
    ex.deadline = deadline;
    ex.bodySink = sink_;
    const bool sameOrigin = origin(parts) == firstOrigin;
    for (const auto& [name, value] : headers) {
      if (!sameOrigin && isSecretHeader(name)) continue;
      // Once a redirect has turned the request into a GET there is no body left for these headers
      // to describe.
      if (dropContentHeaders) {
        const std::string n = lowerAscii(name);
        if (n == "content-type" || n == "content-length") continue;
      }
      ex.headers.emplace_back(name, value);
    }
    // Filled by the callback while the exchange runs and moved into `parts` at the end of the hop,
    // so it has to outlive the callback.
    detail::UrlParts next;
    // Taken from this hop, not the first: a chain from http to https may not go back to http
    // either.
    const bool fromSecure = parts.secure;
    // Never from https down to http: that response is handed back as it is.
    ex.stopAtRedirect = [&](int, const std::string& target) {
      if (!followRedirects_) return false;
      if (!detail::splitHttpUrl(target, kMaxPath, &next) || next.host.empty()) return false;
      return !(fromSecure && !next.secure);
    };

    pf::HttpExchangeResult r = pf::performHttpExchange(ex);
    using Outcome = pf::HttpExchangeResult::Outcome;
    // Comes before the outcome, so a timeout gets the same text wherever it struck. A status is
    // kept only if reading had begun, and a partial body is not handed back.
    if (r.deadlinePassed) {
      response.status = r.outcome == Outcome::ReadFailed ? r.status : 0;
      response.error = noAnswerInTime();
      // A proxy that never opened the tunnel is named: the host was never reached.
      if (r.reason.find("proxy") != std::string::npos) response.error += " (" + r.reason + ")";
      return response;
    }
    switch (r.outcome) {
      case Outcome::Complete:
        // No status is judged here: whatever the exchange completed with, the error stays unset,
        // so callers must look at the status themselves.
        response.status = r.status;
        response.body = std::move(r.body);
        response.retryAfter = std::move(r.retryAfter);
        return response;
      case Outcome::ReadFailed:
        response.status = r.status;
        // Over the size limit, or with a failed sink, no body is returned; other read failures
        // keep the part that arrived.
        if (r.tooLarge) {
          response.error = kHttpResponseTooLarge;
          return response;
        }
        if (r.sinkFailed) {
          response.error = kHttpBodyNotKept;
          return response;
        }
        response.body = std::move(r.body);
        response.error = "read failed: " + std::to_string(r.code) + " (" + r.reason + ")";
        return response;
      case Outcome::RequestFailed:
        response.error = "request failed: " + std::to_string(r.code) + " (" + r.reason + ")";
        return response;
      // Leaves only the switch; the code below prepares the next hop.
      case Outcome::Redirect:
        break;
    }
    // At hop 10 the eleventh exchange has answered with yet another redirect, and 10 + 1 exceeds
    // the limit.
    if (hop + 1 > kMaxRedirects) {
      response.error = "request failed: " + std::to_string(kTooManyRedirects) + " (" +
                       pf::httpFailureReason(detail::joinUrl(parts), kTooManyRedirects) + ")";
      return response;
    }
    // 303 always turns into GET, 301 and 302 only for POST, as browsers do.
    const bool toGet = (r.status == 303 && currentMethod != "HEAD") ||
                       ((r.status == 301 || r.status == 302) && currentMethod == "POST");
    if (toGet) {
      // Holds for the remaining hops: a 307 after a 303 is still a GET without a body. Without
      // such a change, method and body are repeated as they were.
      currentMethod = "GET";
      currentBody = nullptr;
      dropContentHeaders = true;
    }
    parts = std::move(next);
  }
}

// Works on bytes and keeps only the unreserved URL characters, so it suits a single component, not
// a whole URL: "/" becomes %2F, a space %20, and a UTF-8 character one escape per byte.
std::string urlEncode(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qm

namespace qm::detail {

std::string displayUrl(const std::string& url) {
  std::string shown = url;
  const auto scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const auto hostStart = scheme + 3;
    const auto hostEnd = shown.find_first_of("/?#", hostStart);
    const auto at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= hostStart) shown.replace(hostStart, at - hostStart, "***");
  }
  return printable(shown);
}

bool validHeaderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); });
}

bool validHeaderValue(const std::string& value) {
  // The length is given because the NUL would otherwise end the literal and not be searched for.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Writes `*out` only on success; every refusal returns before that.
bool splitHttpUrl(const std::string& url, std::size_t maxPath, UrlParts* out) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lowerAscii(url.substr(0, sep));
  UrlParts p;
  if (scheme == "http") {
    p.secure = false;
  } else if (scheme == "https") {
    p.secure = true;
  } else {
    return false;
  }
  const std::size_t authStart = sep + 3;
  // As a browser reads http and https URLs: a backslash ends the authority like a slash, so
  // "http://a\@b/" names host a, not b.
  std::size_t authEnd = url.find_first_of("/\\?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  std::string authority = url.substr(authStart, authEnd - authStart);
  // User info is dropped and has no field in the parts, so joinUrl() cannot send it on.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    // Stored without brackets, which joinUrl() puts back: "[::1]:8080" gives host "::1" and port
    // 8080.
    p.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      p.explicitPort = true;
    }
    // Checks the characters only, not that they form an address. A zone such as "%eth0" is
    // refused.
    if (p.host.empty() || p.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    // An IPv6 address without brackets fails below: "::1" leaves ":" as its host, and a colon is
    // not allowed there.
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      authority.erase(colon);
      p.explicitPort = true;
    }
    p.host = authority;
    for (unsigned char c : p.host) {
      const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
      if (!plain) return false;
    }
  }
  if (p.host.size() > 255) return false;
  if (p.explicitPort && !portText.empty()) {
    // At most five digits, so std::stol can neither throw nor overflow; the range check then
    // refuses values such as 70000.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    const long port = std::stol(portText);
    if (port < 1 || port > 65535) return false;
    p.port = static_cast<std::uint16_t>(port);
  } else {
    p.explicitPort = false;
    p.port = p.secure ? 443 : 80;
  }

  std::string path = url.substr(authEnd);
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  // Only up to the query, where a backslash is data: "\a\b?c\d" becomes "/a/b?c\d". Without a "?",
  // find() gives npos and the minimum falls back to the whole length.
  std::replace(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(std::min(path.find('?'), path.size())), '\\', '/');
  if (path.empty() || path[0] != '/') path = std::string(1, '/').append(path);
  if (path.size() > maxPath) return false;
  p.path = std::move(path);
  *out = std::move(p);
  return true;
}

std::string joinUrl(const UrlParts& p) {
  std::string url = p.secure ? "https://" : "http://";
  // splitHttpUrl() lets a colon into the host only from brackets, so a colon is proof of IPv6.
  const bool ipv6 = p.host.find(':') != std::string::npos;
  if (ipv6) url += '[';
  url += p.host;
  if (ipv6) url += ']';
  if (p.explicitPort) {
    url += ':';
    url += std::to_string(p.port);
  }
  url += p.path;
  return url;
}

}  // namespace qm::detail
