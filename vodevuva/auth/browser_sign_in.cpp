/*
 * Signs a user in through their browser: it listens on a loopback port, opens the account site
 * with that port as the return address, waits for the callback and trades its code for an access
 * token, which goes to enrollDevice. Two random values tie the steps together: the state must come
 * back unchanged, and the verifier, whose hash alone is in the URL, goes out with the code. The
 * port is part of the URL, so the listener must be bound before the URL is built. One thread
 * serves all callback connections through poll and non-blocking sockets.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <list>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account_frame.h"
#include "auth/auth.h"
#include "auth/auth_detail.h"
#include "foundation/log.h"
#include "platform/process.h"
#include "platform/random.h"

namespace qm {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace detail {

// Base64 with the URL alphabet and no "=" padding. Three bytes make a 24-bit number that is cut
// into four 6-bit indexes, so 4D 61 6E gives "TWFu"; one byte left over gives two characters (4D
// gives "TQ") and two give three.
std::string base64Url(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap round for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// The argument counts random bytes, not characters: 32 bytes give 43 characters and 24 give 32.
// Zero or a negative count gives an empty string.
std::string randomToken(int bytes) {
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(std::max(bytes, 0)));
  if (!raw.empty()) pf::secureRandomBytes(raw.data(), raw.size());
  return base64Url(raw);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two characters after "%" read as base 16 the way strtol would: an optional leading
// blank and sign, then digits up to the first non-digit; no digit gives 0.
unsigned char percentByte(char a, char b) {
  const char pair[2] = {a, b};
  std::size_t i = 0;
  while (i < 2 && (pair[i] == ' ' || pair[i] == '\t' || pair[i] == '\n' || pair[i] == '\v' || pair[i] == '\f' ||
                   pair[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < 2 && (pair[i] == '+' || pair[i] == '-')) negative = pair[i++] == '-';
  int value = 0;
  for (; i < 2 && hexValue(pair[i]) >= 0; ++i) value = value * 16 + hexValue(pair[i]);
  // "41" gives 65 and "4G" stops after one digit and gives 4. A sign is taken as well: "-1" is -1,
  // which the cast wraps to 255.
  return static_cast<unsigned char>(negative ? -value : value);
}

}  // namespace

// A "%" with fewer than two characters after it is kept as it stands: "%41+b" becomes "A b", while
// "a%4" stays "a%4".
std::string urlDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      out += static_cast<char>(percentByte(text[i + 1], text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped separator stays inside its value:
// "/callback?code=a%26b&state=x" gives code "a&b" and state "x". Of a repeated name the last value
// counts, and a name without "=" gets an empty one.
std::map<std::string, std::string> parseQuery(const std::string& target) {
  std::map<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  const std::string text = target.substr(mark + 1);
  std::size_t start = 0;
  // After a trailing "&" start equals the size, and the empty piece found there is skipped. Then
  // start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string::npos)
        query[urlDecode(piece)] = "";
      else
        query[urlDecode(piece.substr(0, eq))] = urlDecode(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return query;
}

// Built from fixed text alone; nothing from the callback's query is repeated on the page.
std::string signInPage(bool success) {
  const std::string title = success ? "quenmark 已连接" : "quenmark 连接失败";
  const std::string message = success ? "可以关闭此窗口并返回 Quenmark Vodevuva。" : "请返回 Vodevuva 重试。";
  return "<!doctype html><meta charset=\"utf-8\"><title>" + title +
         "</title><body style=\"margin:0;background:#07110b;color:#f2f8f4;font:16px 'Noto Sans CJK SC','WenQuanYi Zen Hei','DejaVu "
         "Sans','Microsoft YaHei UI','Segoe UI',sans-serif;display:grid;place-items:center;min-height:100vh\"><main "
         "style=\"max-width:520px;padding:40px;border:1px solid #294838;background:#0f1712\"><p "
         "style=\"color:#9af5c8\">QUENMARK / DEVICE</p><h1>" +
         title + "</h1><p>" + message + "</p></main></body>";
}

// Content-Length counts bytes, which is what size() gives for UTF-8 text. "Connection: close"
// matches the listener, which drops a connection after one answer.
std::string loopbackResponse(int status, const std::string& body) {
  const char* reason = status == 200 ? " OK" : status == 404 ? " Not Found" : " Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + reason + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace detail

bool openInBrowser(const std::string& url) {
  // The opener's exit status tells whether a browser took the address (xdg-open ends with 3 or
  // 4 when it found none). One still running after a while is the browser itself, kept in the
  // foreground by the opener.
  int status = -1;
  if (pf::spawnDetachedWait({"xdg-open", url}, kOpenerWaitMs, &status) != 0) return false;
  return status == 0 || status == -1;
}

namespace {

constexpr const char* kClientId = "quenmark-windows-executor";
constexpr std::size_t kMaxRequestBytes = 4096;
// Browsers open spare connections ahead of need; a few may wait at once, the oldest gives way.
constexpr std::size_t kMaxWaitingClients = 8;

// Owns one descriptor. A moved-from Fd holds -1, so no descriptor is closed twice, and reset() may
// be called early because the destructor then finds -1.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One answer, sent whole or not at all: the listener never waits on a slow reader.
void respond(int fd, int status, const std::string& body) {
  const std::string bytes = detail::loopbackResponse(status, body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, a browser that has already closed its connection could raise SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A connection whose request is still being collected. since is the time it was accepted and is
// not renewed by later bytes, so a slow sender gains no time.
struct Client {
  Fd fd;
  std::string request;
  Clock::time_point since;
};

// A full buffer counts as complete, so a client that stays in the list has room left. With no
// room, recv would return 0 and look like a closed connection.
bool requestComplete(const std::string& request) {
  return request.size() >= kMaxRequestBytes || request.find("\r\n\r\n") != std::string::npos ||
         request.find("\n\n") != std::string::npos;
}

// The sign-in page's URL for a log line: the state stays out.
std::string withoutState(const std::string& url) {
  const auto at = url.find("&state=");
  if (at == std::string::npos) return url;
  // Searches from at + 1 to step over the "&" of "&state=" itself. "?a=1&state=xyz&b=2" becomes
  // "?a=1&state=(hidden)&b=2".
  const auto end = url.find('&', at + 1);
  return url.substr(0, at) + "&state=(hidden)" + (end == std::string::npos ? "" : url.substr(end));
}

// received is true once a callback with the right state came, even one without a code. The caller
// must therefore look at the error text too.
struct Callback {
  bool received = false;
  std::string code;
  std::string error;
};

// Answers the requests that reach the listener until a callback carrying our state arrives,
// the time limit passes or the caller cancels. Callbacks with another state are refused and
// the wait goes on: any local program can reach the port, and only the browser knows the state.
Callback waitForCallback(int listener, const std::string& state, Clock::time_point deadline,
                         const AccountOptions& options, std::string* error) {
  // Move assignment of Fd is deleted, so a Client cannot be assigned either. A list erases from
  // the middle without shifting its elements, which a vector could not do here.
  std::list<Client> clients;
  bool sawForeignState = false;
  for (;;) {
    const auto now = Clock::now();
    if (options.cancel.stop_requested()) {
      *error = "登录已取消";
      return {};
    }
    // A foreign state does not end the wait; it only changes the message given when no right
    // callback came in time.
    if (now >= deadline) {
      *error = sawForeignState ? "Authorization state does not match" : "登录超时，未收到浏览器回调";
      return {};
    }
    for (auto it = clients.begin(); it != clients.end();) it = now - it->since >= options.callbackClientLimit ? clients.erase(it) : std::next(it);

    // Slot 0 is the listener and the clients follow in list order. The loop after poll pairs the
    // two by position, so the list must not change in between, and new connections are accepted
    // only after that loop.
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    // The nearest of the overall deadline and the clients' own limits: a client 9.95 s into its 10
    // s gives 50 ms. The lower bound of 1 ms matters because a remainder below a millisecond
    // rounds to 0, and poll would then return at once.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    for (auto& c : clients)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.since + options.callbackClientLimit - now));
    // Wakes now and then to notice a cancel.
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(200));
    // A time-out and an interrupted poll both start a new round, which looks at the cancel and the
    // deadline first.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) continue;

    std::size_t index = 1;
    // The index advances in the loop header, so it also moves past a client that was erased.
    for (auto it = clients.begin(); it != clients.end(); ++index) {
      if (!(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) {
        ++it;
        continue;
      }
      char buf[1024];
      const std::size_t room = kMaxRequestBytes - it->request.size();
      const ssize_t n = ::recv(it->fd.get(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
      if (n > 0) it->request.append(buf, static_cast<std::size_t>(n));
      // A connection that closed or broke is judged by what it sent so far. The three excluded
      // errors only mean that there is nothing to read yet.
      const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      if (!ended && !requestComplete(it->request)) {
        ++it;
        continue;
      }
      // Request line: method, target, protocol.
      const std::string& req = it->request;
      std::string target;
      const auto sp1 = req.find(' ');
      const auto sp2 = sp1 == std::string::npos ? std::string::npos : req.find(' ', sp1 + 1);
      // "GET /callback?code=a HTTP/1.1" gives "/callback?code=a". Without two spaces the target
      // stays empty and gets the 404 below.
      if (sp2 != std::string::npos) target = req.substr(sp1 + 1, sp2 - sp1 - 1);
      // rfind at position 0 is a prefix test. Other requests, such as one for "/favicon.ico", are
      // answered with 404 and the wait goes on.
      if (target.size() <= 8 || target.rfind("/callback", 0) != 0) {
        respond(it->fd.get(), 404, "<!doctype html>not found");
        it = clients.erase(it);
        continue;
      }
      auto query = detail::parseQuery(target);
      // count() comes first, so a query without a state is a mismatch and operator[] does not add
      // an empty entry for it.
      const bool stateMatches = query.count("state") && query["state"] == state;
      const bool success = stateMatches && !query["code"].empty();
      respond(it->fd.get(), success ? 200 : 400, detail::signInPage(success));
      // Erasing closes the socket and ends the life of the request text. query holds its own
      // copies, so it can still be read below.
      it = clients.erase(it);
      if (!stateMatches) {
        sawForeignState = true;
        logLine(LogLevel::Warn, "sign-in callback with a foreign state refused");
        continue;
      }
      Callback cb;
      cb.received = true;
      cb.code = query["code"];
      // The right state without a code is final: the wait ends with the query's own error text, or
      // a general one when it has none.
      if (!success) *error = query["error"].empty() ? "Authorization was cancelled" : query["error"];
      return cb;
    }

    if (fds[0].revents & POLLIN) {
      // Takes every queued connection. The listener is non-blocking, so accept4 fails when none is
      // left and does not hold up the loop.
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (clients.size() >= kMaxWaitingClients) clients.pop_front();
        clients.push_back(Client{Fd(fd), {}, Clock::now()});
      }
    }
  }
}

}  // namespace

LoginResult loginWithBrowser(const std::string& baseUrl, const std::string& deviceId, const std::string& deviceName,
                             const std::string& mode, int timeLimitSeconds, const AccountOptions& options) {
  LoginResult result;
  try {
    const detail::AccountFrame frame(baseUrl, options);
    if (!frame.usable(&result.error)) return result;
    const std::string modeText = detail::prepareMode(mode);
    const std::string name = detail::prepareDeviceName(deviceName);

    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which getsockname reads back into addr.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The socket listens before the browser is opened, so a callback that comes while the opener
    // is still being waited for queues until waitForCallback accepts it.
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 4) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      result.error = "无法在 127.0.0.1 上打开回调端口";
      return result;
    }
    // Goes into both the sign-in URL and the token request, so both take it from this one string.
    const std::string redirectUri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

    const std::string verifier = detail::randomToken(32);
    // The hash covers the verifier's 43 characters as text, not the 32 random bytes behind them.
    const std::string challenge = detail::base64Url(detail::sha256Raw(verifier));
    const std::string state = detail::randomToken(24);
    // An empty hash encodes to an empty string, so this catches a sha256Raw that returned nothing.
    if (challenge.empty()) {
      result.error = "SHA-256 unavailable";
      return result;
    }
    // Six parameters and no more: the account site takes the challenge as S256 without being told.
    const std::string url = frame.base() + "/native/authorize?client_id=" + urlEncode(kClientId) +
                            "&redirect_uri=" + urlEncode(redirectUri) + "&code_challenge=" + urlEncode(challenge) +
                            "&state=" + urlEncode(state) + "&device_id=" + urlEncode(deviceId) +
                            "&device_name=" + urlEncode(name);
    if (options.showUrl)
      options.showUrl(url);
    else
      logLine(LogLevel::Info, "account sign-in page: " + logQuote(withoutState(url), 600));
    const bool opened = options.openUrl ? options.openUrl(url) : openInBrowser(url);
    if (!opened) logLine(LogLevel::Warn, "the browser could not be started for the account sign-in");
    // Otherwise the wait goes on, as the user may still open the shown address by hand.
    if (!opened && options.endUnlessOpened) {
      result.error = kNoBrowserError;
      return result;
    }

    // The limit starts after the opener has returned, so its waiting time is not taken from the
    // user's. A negative limit counts as 0 and times out on the first round.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeLimitSeconds, 0));
    const Callback cb = waitForCallback(listener.get(), state, deadline, options, &result.error);
    listener.reset();
    if (!cb.received || !result.error.empty()) return result;

    const HttpResponse r = frame.post(frame.base() + "/api/native/token", {{"clientId", kClientId},
                                                                           {"redirectUri", redirectUri},
                                                                           {"code", cb.code},
                                                                           {"codeVerifier", verifier}});
    if (detail::AccountFrame::failed(r)) {
      result.error = "账号服务拒绝授权: " + detail::extractError(r);
      return result;
    }
    const json reply = detail::parseAccountReply(r.body);
    std::string accessToken;
    if (!reply.is_object() || !detail::readString(reply, "accessToken", &accessToken)) {
      result.error = "账号服务返回了无法解析的响应";
      return result;
    }
    // A missing accessToken passes readString and arrives here empty; one of another type was
    // refused above.
    if (accessToken.empty()) {
      result.error = "账号服务未返回访问凭据";
      return result;
    }
    // Both are optional: a missing member or one of another type leaves the field empty and does
    // not fail the sign-in.
    for (auto [key, into] : {std::pair{"email", &result.email}, std::pair{"displayName", &result.displayName}}) {
      auto it = reply.find(key);
      if (it != reply.end() && it->is_string()) *into = it->get<std::string>();
    }
    // Nothing in this function sets ok, so a success can only be reported by enrollDevice through
    // result.
    detail::enrollDevice(frame, accessToken, deviceId, name, modeText, result);
  } catch (const std::exception&) {
    // Clears what was filled in before the throw, so the error does not come with half a result.
    // json::dump throws on text that is not valid UTF-8.
    result = LoginResult{};
    result.error = "账号请求无法发送：内容不是有效的 UTF-8";
  }
  return result;
}

}  // namespace qm
