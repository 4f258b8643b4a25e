/*
 * Runs one HTTP request on a libcurl easy handle driven through a multi handle, so that the loop
 * in performHttpExchange can check for a stop, an idle connection and a deadline between steps.
 * The callbacks share one Transfer, where they note status, headers, body and the time of last
 * activity, and they end the exchange by returning fewer bytes than they were given. Afterwards
 * the flags in Transfer are weighed before libcurl's own result, which shows such an ending as a
 * mere write error. failureReason turns a failure into words and asks the handle, while it is
 * still alive, how far the connection got.
 */
#include "platform/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host_routes.h"
#include "platform/proxy.h"
#include "platform/tls_trust.h"

namespace qm::pf {
namespace {

using Clock = std::chrono::steady_clock;

// The result is kept beside the once flag, so a failed initialisation is reported to later
// exchanges too and is not tried again.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Folds ASCII letters by hand, so the locale plays no part. A text shorter than the prefix fails:
// "HTT" against "HTTP/" returns false at i = 3.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // The equal length turns the prefix test into a whole-name test: "accept-encoding" does not
    // count as "accept".
    return h.first.size() == std::char_traits<char>::length(name) && startsWithNoCase(h.first, name);
  });
}

// What the callbacks and the loop share. The callbacks run inside curl_multi_perform on the
// calling thread, so no lock is needed; the object must outlive the easy handle, which holds
// pointers to it.
struct Transfer {
  const HttpExchange* exchange = nullptr;
  std::string url;
  HttpExchangeResult result;
  Clock::time_point lastActivity = Clock::now();
  // Until this is set the loop does not apply the idle limit.
  bool connected = false;
  bool handshaking = false;  // the TLS handshake began: the connection itself was made
  curl_off_t uploaded = 0;
  // The response whose headers are being read; interim 1xx responses come first.
  int currentStatus = 0;
  std::string location;
  // True once a response other than 1xx has ended its headers. It separates a request that failed
  // from a response that broke off while being read.
  bool finalHeaders = false;
  bool redirecting = false;
  bool tooLarge = false;
  // Counted apart from result.body, which stays empty when a bodySink takes the data.
  long long bodyBytes = 0;
};

// Setting a second URL on a handle that already holds one resolves it against the first: base path
// /x/y with location "z" gives /x/z, and an absolute location replaces the base. Returns an empty
// string on failure, which onHeader treats as no redirect to offer.
std::string resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// Works by length because libcurl's header data is not null-terminated. A line holding just CR LF
// becomes empty, which is how onHeader sees the end of the headers.
std::string trimLine(const char* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n' || p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  std::size_t s = 0;
  while (s < n && (p[s] == ' ' || p[s] == '\t')) ++s;
  return std::string(p + s, n - s);
}

// Receives one complete header line per call. A status line resets what was learnt from the
// response before it, and the blank line decides what to do with the response; returning anything
// but n makes libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  std::string line = trimLine(data, n);
  if (line.empty()) {
    // finalHeaders stays false here, so the status line that follows starts the response that
    // counts.
    if (t->currentStatus >= 100 && t->currentStatus < 200) return n;  // interim response
    t->finalHeaders = true;
    const int s = t->currentStatus;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // Without a Location, with one that does not resolve, or when the caller declines, control
    // falls through and the 3xx response is read like any other.
    if (redirect && !t->location.empty() && t->exchange->stopAtRedirect) {
      std::string target = resolveLocation(t->url, t->location);
      if (!target.empty() && t->exchange->stopAtRedirect(s, target)) {
        t->redirecting = true;
        t->result.redirectTarget = std::move(target);
        return 0;  // ends the exchange; the redirect's own body is of no use
      }
    }
    return n;
  }
  if (startsWithNoCase(line, "HTTP/")) {
    auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8 and v goes 4, 40, 404. Fewer than three
    // digits leave the status at 0.
    t->currentStatus = 0;
    if (sp != std::string::npos) {
      int v = 0, digits = 0;
      for (std::size_t i = sp + 1; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        v = v * 10 + (line[i] - '0');
      if (digits == 3) t->currentStatus = v;
    }
    // A Location or Retry-After from an interim response must not be taken for one of the final
    // response.
    t->location.clear();
    t->result.retryAfter.clear();
    t->finalHeaders = false;
  } else if (startsWithNoCase(line, "location:")) {
    // 9 is the length of "location:". If the header is repeated, the last one stands.
    t->location = trimLine(line.data() + 9, line.size() - 9);
  } else if (startsWithNoCase(line, "retry-after:")) {
    // A number of seconds or a date: anything longer is no answer to keep.
    std::string value = trimLine(line.data() + 12, line.size() - 12);
    if (value.size() <= 64) t->result.retryAfter = std::move(value);
  }
  return n;
}

// Takes a piece of the body, into the sink or the result. Returning 0 for a piece that has bytes
// makes libcurl end the transfer with a write error; the flag set beforehand tells
// performHttpExchange the real cause.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  if (t->redirecting) return 0;
  const long long cap = t->exchange->maxBodyBytes;
  // Checked before the piece is kept or handed on, so no more than the cap gets through. With a
  // cap of 10 and 8 bytes so far, a piece of 2 is accepted and a piece of 3 ends the exchange.
  if (cap > 0 && static_cast<unsigned long long>(t->bodyBytes) + n > static_cast<unsigned long long>(cap)) {
    t->tooLarge = true;
    return 0;
  }
  t->bodyBytes += static_cast<long long>(n);
  if (t->exchange->bodySink) {
    if (!t->exchange->bodySink(data, n)) {
      t->result.sinkFailed = true;
      return 0;
    }
    return n;
  }
  t->result.body.append(data, n);
  return n;
}

// Sent bytes pass through no other callback here, so this is what keeps a long upload from being
// cut as idle. libcurl also calls it when nothing has moved, hence the test for a changed count.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->lastActivity = Clock::now();
  }
  return 0;
}

// Called once the connection (and TLS) is up: the idle clock starts here, since resolving
// and connecting have their own limit.
int onConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The CA file and folder libcurl was built to trust: the shared store is made of these.
struct BuiltInCas {
  std::string file, path;
};

const BuiltInCas& builtInCas() {
  // A handle with no options set reports the build's default locations. They are looked up once
  // per process and copied before the handle that owns the strings is freed; a location libcurl
  // does not report stays empty.
  static const BuiltInCas cas = [] {
    BuiltInCas out;
    if (CURL* h = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &value) == CURLE_OK && value) out.file = value;
      value = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &value) == CURLE_OK && value) out.path = value;
      curl_easy_cleanup(h);
    }
    return out;
  }();
  return cas;
}

// libcurl sets up the TLS context once the connection is made, as the handshake begins.
CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
  // failureReason reads this flag to tell a time-out while connecting from one during the
  // handshake.
  static_cast<Transfer*>(user)->handshaking = true;
  const BuiltInCas& cas = builtInCas();
  // An error returned here stops the handshake, so a connection is not continued without the
  // shared store; failureReason words it as unreadable certificates.
  return applySharedTrustStore(static_cast<ssl_ctx_st*>(sslCtx), cas.file, cas.path) ? CURLE_OK
                                                                                      : CURLE_SSL_CACERT_BADFILE;
}

// Leaves *port alone and returns an empty host when the URL does not parse. CURLU_DEFAULT_PORT
// fills in the scheme's port, so an https URL without one yields 443.
std::string urlHost(const std::string& url, std::string* port) {
  std::string host;
  CURLU* u = curl_url();
  if (!u) return host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part) *port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return host;
}

// The proxy a request to `url` goes through, as libcurl chose it from the environment: its
// "host:port", or empty for a direct connection.
std::string proxyFor(const std::string& url, const std::string& host) {
  // Commas around both the list and the name make this a whole-name match: ",a.example,b.example,"
  // contains ",a.example," but not ",example,".
  const std::string routed = "," + routedHostList() + ",";
  // Matches performHttpExchange, which puts the routed hosts on libcurl's no-proxy list.
  if (!host.empty() && routed.find("," + host + ",") != std::string::npos) return {};
  const bool secure = startsWithNoCase(url, "https:");
  const std::string text = proxyFromEnvironment(secure, host);
  if (text.empty()) return {};
  ProxyServer proxy;
  std::string why;
  // Must not be empty, since failureReason takes an empty string as a direct connection and would
  // blame the host.
  if (!parseProxy(text, &proxy, &why)) return "(unreadable)";
  // A colon in the host means an IPv6 address, which needs brackets to be told apart from the
  // port.
  const std::string shown = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  return shown + ":" + std::to_string(proxy.port);
}

// A failure in words a person can act on, naming the host (or the address tried), and the
// proxy when the failure was the proxy's.
std::string failureReason(CURL* h, const std::string& url, long code, const Transfer* t = nullptr) {
  // h is null when the failure came before a handle existed or through httpFailureReason. The text
  // then rests on the URL and the code alone.
  std::string port;
  const std::string host = urlHost(url, &port);
  // A time-out before the proxy answered the CONNECT was the proxy's, not the host's.
  long connectCode = -1;
  // A connect code of 0 means no answer to a CONNECT, which is also what a direct connection
  // shows. In that case proxyFor returns an empty string and the ordinary time-out wording below
  // applies.
  const bool tunnelUnopened = code == CURLE_OPERATION_TIMEDOUT && h && startsWithNoCase(url, "https:") &&
                              curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
                              connectCode == 0;
  const std::string proxy =
      (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY || tunnelUnopened)
          ? proxyFor(url, host)
          : std::string();
  if (!proxy.empty()) {
    const std::string forHost = " (for " + host + ")";
    if (tunnelUnopened) return "timed out waiting for proxy " + proxy + " to open the tunnel" + forHost;
    long osErrno = 0;
    if (h) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    if (code == CURLE_COULDNT_RESOLVE_PROXY) return "cannot resolve proxy " + proxy + forHost;
    if (code == CURLE_PROXY) return "proxy " + proxy + " refused or broke off the tunnel" + forHost;
    if (osErrno == ECONNREFUSED) return "connection refused at proxy " + proxy + forHost;
    return "cannot connect to proxy " + proxy + forHost;
  }
  // The name and port from the URL serve as the address unless libcurl can report the peer's own
  // below.
  std::string address = host + (port.empty() ? "" : ":" + port);
  if (h) {
    char* ip = nullptr;
    long ipPort = 0;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &ipPort) == CURLE_OK && ipPort > 0) {
      const std::string shown = std::string(ip).find(':') != std::string::npos ? "[" + std::string(ip) + "]" : ip;
      address = shown + ":" + std::to_string(ipPort);
    }
  }
  long osErrno = 0;
  if (h) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot resolve " + host;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot resolve the proxy for " + host;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return "connection refused at " + address;
      if (osErrno == ENETUNREACH) return "network unreachable for " + address;
      if (osErrno == EHOSTUNREACH) return "host unreachable at " + address;
      return "cannot connect to " + address;
    case CURLE_OPERATION_TIMEDOUT: {
      // Which step the time ran out in: a peer that never connects, one that never finishes the
      // handshake and one that never answers are three different faults.
      if (h && t) {
        const bool secure = startsWithNoCase(url, "https:");
        curl_off_t connectedAt = 0, securedAt = 0;
        // For https the flag from onSslContext decides, as the TCP connect time alone may cover
        // just the way to a proxy. For plain http a connect time of 0 means that no connection was
        // made.
        if (secure ? !t->handshaking
                   : curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAt) == CURLE_OK && connectedAt == 0)
          return "timed out connecting to " + address;
        // This time stays 0 until the handshake has finished.
        if (secure && curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &securedAt) == CURLE_OK && securedAt == 0)
          return "timed out in the TLS handshake with " + host;
      }
      return "timed out waiting for " + host;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return "certificate not trusted for " + host;
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed with " + host;
    case CURLE_SSL_CACERT_BADFILE:
      return "trusted certificates unreadable";
    case CURLE_GOT_NOTHING:
      return "empty reply from " + host;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "connection to " + host + " broken";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects from " + host;
    // Catches, among others, the write error left when a bodySink refuses a piece.
    default:
      return std::string(curl_easy_strerror(static_cast<CURLcode>(code))) + " (" + host + ")";
  }
}

// With these deleters the early returns in performHttpExchange free the handles and lists made so
// far.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

long httpTimeoutCode() { return CURLE_OPERATION_TIMEDOUT; }
long httpCancelledCode() { return CURLE_ABORTED_BY_CALLBACK; }

std::string httpFailureReason(const std::string& url, long code) { return failureReason(nullptr, url, code); }

// Blocks the calling thread until the exchange ends: it sets up the handle, drives it in a loop,
// then sorts the result into one of four outcomes. The handle keeps pointers into ex and t, so
// both must stay in place throughout.
HttpExchangeResult performHttpExchange(const HttpExchange& ex) {
  Transfer t;
  t.exchange = &ex;
  t.url = ex.url;
  CURL* handle = nullptr;
  // Ends the exchange as having no usable response, so status and body are cleared, while flags
  // such as deadlinePassed survive. It moves the result out and must therefore be the last use of
  // t.result. Before the easy handle exists, handle is null and the reason comes from the URL.
  auto fail = [&](long code) {
    t.result.outcome = HttpExchangeResult::Outcome::RequestFailed;
    t.result.code = code;
    t.result.reason = failureReason(handle, ex.url, code, &t);
    t.result.status = 0;
    t.result.body.clear();
    return std::move(t.result);
  };

  if (CURLcode rc = globalInit(); rc != CURLE_OK) return fail(rc);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(CURLE_FAILED_INIT);
  CURL* h = easy.get();
  handle = h;

  // curl's own defaults that the request must not carry unless the caller asks for them.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      // Appending returns the head of the list, usually the pointer already held, so resetting
      // without releasing first would free the list just extended. On failure the old list is
      // still owned.
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  // "Name:" would remove the header in curl; "Name;" sends it empty.
  for (const auto& [name, value] : ex.headers)
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return fail(CURLE_OUT_OF_MEMORY);
  // A name with no value removes a header libcurl would add by itself. Expect could otherwise make
  // a larger upload pause for a 100 response.
  if (!hasHeader(ex.headers, "expect") && !add("Expect:")) return fail(CURLE_OUT_OF_MEMORY);
  if (!hasHeader(ex.headers, "accept") && !add("Accept:")) return fail(CURLE_OUT_OF_MEMORY);
  // libcurl would otherwise label the body as a URL-encoded form.
  if (ex.body && !hasHeader(ex.headers, "content-type") && !add("Content-Type:"))
    return fail(CURLE_OUT_OF_MEMORY);

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  // A URL with another scheme, such as file, fails instead of being fetched.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The end of a transfer (a stop) leaves a name lookup still waiting on the name server to
  // end by itself instead of joining it.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // Redirects are left to onHeader and the caller's stopAtRedirect.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Sends "/a/../b" as written; libcurl would otherwise shorten it to "/b".
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, ex.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Otherwise a proxy's 200 answer to CONNECT would reach onHeader and pass for the final
  // response's headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // 0 would select libcurl's own default of 300 seconds, so zero and negative limits become 1 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(ex.connectTimeoutMs, 1)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl would parse the whole CA bundle for every connection, a step no stop can cut short;
  // the same certificates come from the process's shared store instead.
  const BuiltInCas& cas = builtInCas();
  // Done before the transfer starts, so that the loading does not fall within the connection's
  // time limit.
  if (startsWithNoCase(ex.url, "https:")) prepareSharedTrustStore(cas.file, cas.path);
  // With both locations cleared libcurl loads no certificates itself, and onSslContext supplies
  // the store.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Despite its name this option has to be 0 for onProgress to be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  // Test routes: the named host is reached on loopback, never through a proxy.
  std::unique_ptr<curl_slist, SlistDeleter> routes;
  for (const auto& line : hostRouteLines()) {
    curl_slist* next = curl_slist_append(routes.get(), line.c_str());
    if (!next) return fail(CURLE_OUT_OF_MEMORY);
    routes.release();
    routes.reset(next);
  }
  // With no routes, the proxy and no-proxy choice stays with libcurl and the environment.
  if (routes) {
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes.get());
    // The option replaces no_proxy, so the environment's list is kept beside the routed hosts.
    std::string noProxy = routedHostList();
    // The first non-empty variable wins, lower case before upper. A route for a.example with
    // no_proxy set to b.example gives "a.example,b.example".
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      if (value && *value) {
        noProxy += ',';
        noProxy += value;
        break;
      }
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  }

  if (ex.body) {
    // The explicit size lets the body contain zero bytes or be empty. libcurl does not copy the
    // data, so the caller's string must remain unchanged until the exchange ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body->data());
    // POSTFIELDS already implies POST; for PUT and the like this changes the method word while the
    // body is still sent.
    if (ex.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  } else if (ex.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (ex.method == "HEAD") {
    // Changing just the method word to HEAD would leave libcurl waiting for a body that does not
    // come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail(CURLE_FAILED_INIT);
  // Locals are destroyed in reverse order: the stop callback goes first, so it cannot wake a freed
  // multi handle; then Detach removes the easy handle, and after that the lists, the multi handle
  // and the easy handle are freed.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  // A stop wakes the wait below at once rather than at its next turn.
  std::stop_callback wake(ex.cancel, [m = multi.get()] { curl_multi_wakeup(m); });

  const auto idle = std::chrono::milliseconds(ex.idleTimeoutMs);
  const bool bounded = ex.deadline != Clock::time_point::max();
  // Rounds up and keeps the wait between 1 and 100 ms. With 0.4 ms left the count is 0 and the
  // wait 1, so the loop does not spin; 30 ms gives 31, and 250 ms gives 100.
  auto waitFor = [](Clock::duration left) {
    return static_cast<int>(
        std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 100));
  };
  bool idleCut = false;
  int running = 1;
  while (true) {
    // The stop is tested first, so it wins over a deadline that has passed in the same turn.
    if (ex.cancel.stop_requested()) return fail(CURLE_ABORTED_BY_CALLBACK);
    if (bounded && Clock::now() >= ex.deadline) {
      t.result.deadlinePassed = true;
      break;
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return fail(CURLE_FAILED_INIT);
    if (!running) break;
    int waitMs = 100;
    // Tested after curl_multi_perform, so bytes that arrived during the last wait have already
    // renewed lastActivity.
    if (ex.idleTimeoutMs > 0 && t.connected) {
      auto left = idle - (Clock::now() - t.lastActivity);
      if (left <= Clock::duration::zero()) {
        idleCut = true;
        break;
      }
      waitMs = waitFor(left);
    }
    if (bounded) waitMs = std::min(waitMs, waitFor(ex.deadline - Clock::now()));
    // curl_multi_poll can be interrupted by curl_multi_wakeup, which the stop callback relies on,
    // and it waits out the time even when there is no socket to watch yet.
    if (curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) return fail(CURLE_FAILED_INIT);
  }

  CURLcode rc = CURLE_OK;
  // The loop cut the transfer itself, so libcurl has no final result to give; both cuts are
  // reported as a time-out.
  if (idleCut || t.result.deadlinePassed) {
    rc = CURLE_OPERATION_TIMEDOUT;
  } else {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }

  // Comes before any look at rc, which holds a write error because onHeader returned 0 on purpose.
  if (t.redirecting) {
    t.result.outcome = HttpExchangeResult::Outcome::Redirect;
    t.result.status = t.currentStatus;
    t.result.body.clear();
    return std::move(t.result);
  }
  // No final headers means a failed request, even if libcurl saw no error; a receive error then
  // stands in, so that a failure does not carry the code for success.
  if (!t.finalHeaders) return fail(rc == CURLE_OK ? CURLE_RECV_ERROR : rc);
  t.result.status = t.currentStatus;
  // Also ahead of the general error case, since there the partial body is kept and here it is
  // dropped.
  if (t.tooLarge) {
    t.result.outcome = HttpExchangeResult::Outcome::ReadFailed;
    t.result.code = rc;
    t.result.tooLarge = true;
    t.result.body.clear();
    return std::move(t.result);
  }
  // The headers were complete, so the status and the bytes received so far stay in the result
  // beside the error.
  if (rc != CURLE_OK) {
    t.result.outcome = HttpExchangeResult::Outcome::ReadFailed;
    t.result.code = rc;
    t.result.reason = failureReason(h, ex.url, rc, &t);
  } else {
    t.result.outcome = HttpExchangeResult::Outcome::Complete;
  }
  return std::move(t.result);
}

}  // namespace qm::pf
