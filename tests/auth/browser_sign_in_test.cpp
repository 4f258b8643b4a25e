/*
 * Runs the browser sign-in end to end against a fake account service, then checks its decoding
 * helpers and the opener of the desktop on their own. In most sign-in tests loginWithBrowser gets
 * callbacks from a ScriptedBrowser; when the sign-in opens its page, the scripted steps run in
 * order on a second thread while the call waits on its loopback listener. Steps find that listener
 * through the redirect_uri in the page's URL and talk to it by raw socket or by following the real
 * redirect. What the steps write is read after finish() has joined their thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/auth_detail.h"
#include "foundation/httpclient.h"
#include "peers/account_service.h"
#include "peers/loopback_server.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeAccountService;

// The parameters of the sign-in page's URL.
std::map<std::string, std::string> paramsOf(const std::string& url) { return detail::parseQuery(url); }

std::uint16_t callbackPort(const std::string& url) {
  const std::string redirect = paramsOf(url)["redirect_uri"];
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
}

// Sends the bytes and reads the answer until the listener closes the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = test::connectLoopback(port);
  // Returned as text so that a failed connection shows up in the caller's string comparison.
  if (fd < 0) return "(no connection)";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  // Bounds the whole read, so a listener that keeps the connection open cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet 200 ms slice goes round again, so the deadline is checked even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value an error; both end the read with what has
    // arrived so far.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Plays the user's browser: the steps run on a thread of their own once the sign-in asks for
// the page, as a real browser runs beside the executor.
class ScriptedBrowser {
 public:
  using Step = std::function<void(const std::string& url)>;
  explicit ScriptedBrowser(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Joins here too, because destroying a std::thread that is still joinable ends the program.
  ~ScriptedBrowser() { finish(); }
  // Waits until every step has run, so what they wrote can be read.
  void finish() {
    // Not joinable when the page was never opened or finish() already ran, which makes a second
    // call harmless. thread_ has no lock, so call this after the sign-in has returned.
    if (thread_.joinable()) thread_.join();
  }
  // The callbacks capture this object, so it must outlive the sign-in that uses them.
  AccountOptions options() {
    AccountOptions o;
    o.showUrl = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      shown_ = url;
    };
    o.openUrl = [this](const std::string& url) {
      // The URL is copied because the parameter is a reference that the thread may outlive. One
      // browser serves one sign-in: assigning over a thread that is still joinable would end the
      // program.
      thread_ = std::thread([this, url] {
        for (auto& step : steps_) step(url);
      });
      // Reports success straight away, while the steps may still be running, so the sign-in can go
      // on to wait for them.
      return true;
    };
    return o;
  }
  std::string shownUrl() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::vector<Step> steps_;
  std::mutex mutex_;
  std::string shown_;
  std::thread thread_;
};

// Follows the authorize page's redirect back to the callback, as a browser does.
ScriptedBrowser::Step signIn(std::string* page) {
  // The page is written on the browser's thread, so its string must be declared before the browser
  // and read after finish().
  return [page](const std::string& url) { *page = HttpClient(10000).get(url).body; };
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(BrowserSignIn, FullRoundTripWithProofKey) {
  FakeAccountService svc;
  std::string page;
  ScriptedBrowser browser({signIn(&page)});
  // The device name goes in padded with blanks and is expected back as plain box in the URL.
  const LoginResult r = loginWithBrowser(svc.url("/"), "node-1", " box ", "heavy", 30, browser.options());
  browser.finish();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.vodevuvaToken, svc.executorToken);
  EXPECT_EQ(r.gatewayUrl, svc.url("/gateway"));
  EXPECT_EQ(r.email, svc.email);
  EXPECT_EQ(r.displayName, svc.displayName);
  EXPECT_EQ(page, detail::signInPage(true));
  EXPECT_EQ(svc.codesExchanged(), 1);

  const std::string url = browser.shownUrl();
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(url.rfind(svc.url("/native/authorize?"), 0), 0u) << url;
  // These six, in this order, and nothing else.
  std::vector<std::string> names;
  const std::string query = url.substr(url.find('?') + 1);
  // Split by hand because a map would lose order and duplicates. For a=1&b=2 the pieces start at 0
  // and 4, then start becomes 8, past the size of 7, and the loop ends. Using <= lets a trailing &
  // add an empty name, which fails the comparison.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    names.push_back(query.substr(start, query.find('=', start) - start));
    start = end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "code_challenge", "state", "device_id",
                                             "device_name"}));
  // Looking up a missing parameter gives an empty string, so it fails the checks below instead of
  // throwing.
  auto p = paramsOf(url);
  EXPECT_EQ(p["client_id"], "quenmark-windows-executor");
  EXPECT_EQ(p["device_id"], "node-1");
  EXPECT_EQ(p["device_name"], "box");
  // 43 characters is the unpadded base64url length of 32 bytes, such as a SHA-256 digest: 256 bits
  // at 6 per character, rounded up. The state's 32 characters match 24 bytes.
  EXPECT_EQ(p["code_challenge"].size(), 43u);
  EXPECT_EQ(p["state"].size(), 32u);
  EXPECT_EQ(p["redirect_uri"], svc.lastRedirectUri());
  for (const auto& key : {"code_challenge", "state"})
    EXPECT_EQ(p[key].find_first_of("+/="), std::string::npos) << p[key];
}

TEST(BrowserSignIn, OtherPathsGetNotFoundAndTheWaitGoesOn) {
  FakeAccountService svc;
  std::string notFound, noProtocol, page;
  ScriptedBrowser browser({[&](const std::string& url) { notFound = exchange(callbackPort(url), get("/favicon.ico")); },
                           [&](const std::string& url) {
                             // This names the callback path but has no HTTP version on the request
                             // line, and is expected to get the same 404 as a foreign path.
                             noProtocol = exchange(callbackPort(url), "GET /callback?code=1&state=2\r\n\r\n");
                           },
                           signIn(&page)});
  const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 30, browser.options());
  browser.finish();
  EXPECT_TRUE(r.ok) << r.error;
  const std::string body = "<!doctype html>not found";
  const std::string want = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(notFound, want);
  EXPECT_EQ(noProtocol, want);
}

// A callback with the wrong state must be answered without ending the wait, and its code must not
// reach the token endpoint: one token request in total, for the genuine code.
TEST(BrowserSignIn, ForeignStateIsRefusedAndTheRealCallbackStillCounts) {
  FakeAccountService svc;
  std::string refused, page;
  ScriptedBrowser browser(
      {[&](const std::string& url) { refused = exchange(callbackPort(url), get("/callback?code=stolen&state=guess")); },
       signIn(&page)});
  const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 30, browser.options());
  browser.finish();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(page, detail::signInPage(true));
  EXPECT_EQ(svc.codesExchanged(), 1);
  int tokenRequests = 0;
  for (const auto& req : svc.http.requests()) tokenRequests += req.path == "/api/native/token";
  EXPECT_EQ(tokenRequests, 1);

  // The page is spelled out rather than taken from signInPage(false), so a change to its bytes
  // fails here. size() counts bytes, as Content-Length requires; each Chinese character takes
  // three in UTF-8.
  const std::string failure =
      "<!doctype html><meta charset=\"utf-8\"><title>quenmark 连接失败</title><body style=\"margin:0;"
      "background:#07110b;color:#f2f8f4;font:16px 'Noto Sans CJK SC','WenQuanYi Zen Hei','DejaVu Sans','Microsoft YaHei UI','Segoe UI',sans-serif;display:grid;"
      "place-items:center;min-height:100vh\"><main style=\"max-width:520px;padding:40px;border:1px solid #294838;"
      "background:#0f1712\"><p style=\"color:#9af5c8\">QUENMARK / DEVICE</p><h1>quenmark 连接失败</h1><p>请返回 "
      "Vodevuva 重试。</p></main></body>";
  EXPECT_EQ(refused, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(failure.size()) + "\r\nConnection: close\r\n\r\n" + failure);
}

TEST(BrowserSignIn, SuccessPageBytes) {
  const std::string success =
      "<!doctype html><meta charset=\"utf-8\"><title>quenmark 已连接</title><body style=\"margin:0;"
      "background:#07110b;color:#f2f8f4;font:16px 'Noto Sans CJK SC','WenQuanYi Zen Hei','DejaVu Sans','Microsoft YaHei UI','Segoe UI',sans-serif;display:grid;"
      "place-items:center;min-height:100vh\"><main style=\"max-width:520px;padding:40px;border:1px solid #294838;"
      "background:#0f1712\"><p style=\"color:#9af5c8\">QUENMARK / DEVICE</p><h1>quenmark 已连接</h1><p>"
      "可以关闭此窗口并返回 Quenmark Vodevuva。</p></main></body>";
  EXPECT_EQ(detail::loopbackResponse(200, detail::signInPage(true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(success.size()) + "\r\nConnection: close\r\n\r\n" + success);
}

TEST(BrowserSignIn, ForeignStateAloneEndsAtTheLimit) {
  FakeAccountService svc;
  std::string refused;
  ScriptedBrowser browser(
      {[&](const std::string& url) { refused = exchange(callbackPort(url), get("/callback?code=x&state=guess")); }});
  const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 2, browser.options());
  browser.finish();
  EXPECT_FALSE(r.ok);
  // With no genuine callback before the limit, the earlier mismatch is reported instead of the
  // timeout text.
  EXPECT_EQ(r.error, "Authorization state does not match");
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_TRUE(svc.http.requests().empty());
}

TEST(BrowserSignIn, CallbackWithOurStateAndNoCode) {
  struct Case {
    std::string query;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"&error=access_denied", "access_denied"}, {"", "Authorization was cancelled"}}) {
    FakeAccountService svc;
    std::string answer;
    ScriptedBrowser browser({[&](const std::string& url) {
      // The path is callbackx, yet it is expected to be handled as the callback rather than get a
      // 404. The state can go back unescaped because it holds no characters that need escaping.
      // With the first case's query the error value becomes the result; with the empty one a fixed
      // text does.
      answer = exchange(callbackPort(url), get("/callbackx?state=" + paramsOf(url)["state"] + c.query));
    }});
    const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 30, browser.options());
    browser.finish();
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_TRUE(svc.http.requests().empty());
  }
}

TEST(BrowserSignIn, SilentClientsHoldNeitherTheCallbackNorTheLimit) {
  {
    // A connection that never sends: the real callback is still answered.
    FakeAccountService svc;
    int silent = -1;
    std::string page;
    ScriptedBrowser browser({[&](const std::string& url) { silent = test::connectLoopback(callbackPort(url)); }, signIn(&page)});
    const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 30, browser.options());
    browser.finish();
    EXPECT_TRUE(r.ok) << r.error;
    // Closed after the sign-in has returned, so the idle connection stays open for the whole wait.
    if (silent >= 0) ::close(silent);
  }
  {
    // ... and it cannot keep the sign-in past its limit.
    FakeAccountService svc;
    int silent = -1;
    ScriptedBrowser browser({[&](const std::string& url) {
      // Sends 13 bytes of a request line that is never completed, then leaves the connection open.
      silent = test::connectLoopback(callbackPort(url));
      ::send(silent, "GET /callback", 13, MSG_NOSIGNAL);
    }});
    AccountOptions o = browser.options();
    o.callbackClientLimit = std::chrono::minutes(5);  // what a sign-in the silent client held would last
    const auto start = std::chrono::steady_clock::now();
    const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 1, o);
    browser.finish();
    EXPECT_EQ(r.error, "登录超时，未收到浏览器回调");
    // 60 s lies between the sign-in's own limit and the five minutes set above, so a slow machine
    // passes and a held sign-in fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    if (silent >= 0) ::close(silent);
  }
}

TEST(BrowserSignIn, ZeroLimitEndsAtOnceAfterShowingThePage) {
  FakeAccountService svc;
  bool opened = false;
  AccountOptions o;
  o.showUrl = [](const std::string&) {};
  // The assignment's value is also the result, so this records the call and reports success.
  o.openUrl = [&](const std::string&) { return opened = true; };
  const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 0, o);
  EXPECT_TRUE(opened);
  EXPECT_EQ(r.error, "登录超时，未收到浏览器回调");
}

TEST(BrowserSignIn, CancelEndsTheWait) {
  FakeAccountService svc;
  std::stop_source stop;
  AccountOptions o;
  o.cancel = stop.get_token();
  o.showUrl = [](const std::string&) {};
  o.openUrl = [&](const std::string&) { return false; };
  // The stop may come before the wait begins or during it; both must give the same error.
  std::thread canceller([&] { stop.request_stop(); });
  // The limit is far off, so a missed cancel would end in the timeout text instead.
  const LoginResult r = loginWithBrowser(svc.url(), "n", "d", "", 300, o);
  canceller.join();
  EXPECT_EQ(r.error, "登录已取消");
}

TEST(BrowserSignIn, QueryDecoding) {
  // %2B becomes a plus, a bare plus becomes a blank, and the cut-off %4 stays as written.
  EXPECT_EQ(detail::urlDecode("a%2Bb+c%4"), "a+b c%4");
  // Digits that are not hex count as zero, giving a NUL byte. The expected string is built by
  // count because a literal would end at that NUL.
  EXPECT_EQ(detail::urlDecode("%zz%2"), std::string(1, '\0') + "%2");
  // The later of two equal keys wins, and a fragment is not cut off but stays in the last value.
  auto q = detail::parseQuery("/callback?code=1&&code=2&flag&x=%E4%B8%AD#frag");
  EXPECT_EQ(q["code"], "2");
  EXPECT_EQ(q["flag"], "");
  EXPECT_EQ(q["x"], "中#frag");
  EXPECT_TRUE(detail::parseQuery("/callback").empty());
  // The bits 111110 111111 1111, padded with two zeros, are 62, 63 and 60: the URL alphabet's -, _
  // and 8, with no = at the end.
  EXPECT_EQ(detail::base64Url({0xfb, 0xff}), "-_8");
  EXPECT_EQ(detail::randomToken(32).size(), 43u);
  EXPECT_EQ(detail::randomToken(24).size(), 32u);
  EXPECT_NE(detail::randomToken(24), detail::randomToken(24));
}

// The desktop's opener is asked for real: a stand-in xdg-open first on PATH writes down the
// address and ends as the case says.
TEST(OpenInBrowser, TheOpenersExitStatusDecides) {
  test::TempDir dir;
  const std::string seen = (dir / "seen").string();
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test::ScopedEnv env("PATH", path.c_str());
  std::filesystem::create_directories(dir / "bin");
  const std::string url = "https://account.example/native/authorize?x=1";
  // The last script kills its own shell, so it ends by a signal rather than an exit status, and
  // that counts as not opened.
  const std::pair<const char*, bool> cases[] = {
      {"exit 0", true}, {"exit 4", false}, {"exit 3", false}, {"kill -9 $$", false}};
  for (const auto& [ending, opened] : cases) {
    // Removed first, so an address left by the previous case cannot pass for this one.
    std::filesystem::remove(seen);
    test::writeFile(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n" + ending + "\n");
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    EXPECT_EQ(openInBrowser(url), opened) << ending;
    // The address must have been handed over in the failing cases too.
    EXPECT_EQ(test::readFile(seen), url) << ending;
  }
  // No opener at all.
  std::filesystem::remove(dir / "bin" / "xdg-open");
  // PATH now holds just the emptied folder, so the machine's own xdg-open cannot be found.
  test::ScopedEnv bare("PATH", (dir / "bin").c_str());
  EXPECT_FALSE(openInBrowser(url));
}

}  // namespace
}  // namespace qm
