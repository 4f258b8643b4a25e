#include "foundation/httpclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "peers/http_peer.h"
#include "platform/tls_trust.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::HttpPeer;
using test::HttpReply;
using test::PeerTls;
using Clock = std::chrono::steady_clock;

void trustTestCa() { pf::addTrustedCaFile(test::testPki().caFile); }

// A loopback listener nobody reads: the kernel completes connections and nothing answers.
struct SilentListener {
  explicit SilentListener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port = ntohs(at.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd = -1;
  int port = 0;  // 0 when it could not listen
};

TEST(UrlEncode, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(urlEncode("a b&c"), "a%20b%26c");
  EXPECT_EQ(urlEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(urlEncode("+/=?"), "%2B%2F%3D%3F");
  EXPECT_EQ(urlEncode(""), "");
}

TEST(HttpClient, InvalidUrlsFailWithoutNetwork) {
  HttpPeer peer;
  const std::string port = std::to_string(peer.port());
  const std::vector<std::string> urls = {
      "",
      "ftp://127.0.0.1:" + port + "/x",
      "127.0.0.1:" + port + "/x",
      "http://",
      "http:///path",
      "http://127.0.0.1:0/x",
      "http://127.0.0.1:70000/x",
      "http://127.0.0.1:" + port + "/a b",
      "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",
      "http://127.0.0.1:" + port + "/" + std::string(5000, 'p'),
      "http://" + std::string(300, 'h') + "/",
  };
  HttpClient client(5000);
  for (const auto& url : urls) {
    HttpResponse r = client.get(url);
    EXPECT_EQ(r.error, "invalid url: " + detail::displayUrl(url));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(peer.connectionCount(), 0);
  // A refused URL is echoed without its credentials and without raw line breaks.
  EXPECT_EQ(client.get("http://user:secret@bad host/").error, "invalid url: http://***@bad host/");
}

TEST(SplitHttpUrl, BackslashEndsTheAuthorityAsInABrowser) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1\\@pub.example/", "127.0.0.1", 80, "/@pub.example/"},
      {"http://pub.example\\@127.0.0.1/", "pub.example", 80, "/@127.0.0.1/"},
      {"https://a.example:8443\\@b.example:9/x", "a.example", 8443, "/@b.example:9/x"},
      {"http://a.example\\b\\c?d\\e", "a.example", 80, "/b/c?d\\e"},
      {"http://user:pw@a.example/p\\q", "a.example", 80, "/p/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    detail::UrlParts parts;
    ASSERT_TRUE(detail::splitHttpUrl(c.url, 4096, &parts));
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(HttpClient, DisplayUrlMasksCredentialsAndEscapesControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host/x", "http://***@host/x"},
      {"https://a@b@host:8/x?y@z", "https://***@host:8/x?y@z"},
      {"http://host/p@q", "http://host/p@q"},
      {"ws://u:p@h", "ws://***@h"},
      {"http://h/a\r\nX-Injected: 1", "http://h/a\\x0D\\x0AX-Injected: 1"},
      {"no scheme @ all", "no scheme @ all"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::displayUrl(in), out) << in;
}

TEST(HttpClient, RequestPathAndQueryReachTheServerUnchanged) {
  HttpPeer peer;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, "/"},
      {base + "/", "/"},
      {base + "?q=1", "/?q=1"},
      {base + "/a/b?x=%20y&z=1", "/a/b?x=%20y&z=1"},
      {base + "/a/../b", "/a/../b"},
      {base + "/frag#part", "/frag"},
      {"http://user:pw@127.0.0.1:" + std::to_string(peer.port()) + "/u", "/u"},
  };
  HttpClient client(5000);
  for (const auto& [url, target] : cases) {
    HttpResponse r = client.get(url);
    EXPECT_EQ(r.error, "") << url;
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].second);
  EXPECT_FALSE(reqs.back().hasHeader("Authorization"));  // credentials in the URL are never used
}

TEST(HttpClient, ErrorStatusComesBackWithItsBody) {
  HttpPeer peer;
  peer.on("GET", "/missing", HttpReply::text(404, "nothing here"));
  HttpResponse r = HttpClient(5000).get(peer.url("/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nothing here");
  EXPECT_EQ(r.error, "");
}

TEST(HttpClient, SendsHeadersAndBodyAsGivenAndAddsNoneOfItsOwn) {
  HttpPeer peer;
  peer.on("POST", "/upload", HttpReply::text(201, "ok"));
  const std::string body(2 * 1024 * 1024, 'b');  // large enough for curl to want Expect
  HttpResponse r = HttpClient(5000).post(peer.url("/upload"), body, {{"X-One", "1"}, {"X-Empty", ""}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 201);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("User-Agent"), "QuenmarkVodevuva/2.0 (native)");
  EXPECT_EQ(q.header("X-One"), "1");
  EXPECT_TRUE(q.hasHeader("X-Empty"));
  EXPECT_FALSE(q.hasHeader("Content-Type"));
  EXPECT_FALSE(q.hasHeader("Expect"));
  EXPECT_FALSE(q.hasHeader("Accept"));
  EXPECT_FALSE(q.hasHeader("Accept-Encoding"));
  EXPECT_FALSE(q.hasHeader("Cookie"));
}

TEST(HttpClient, CallerHeadersWinOverDefaults) {
  HttpPeer peer;
  peer.on("POST", "/json", HttpReply::text(200, "{}"));
  HttpResponse r = HttpClient(5000).post(peer.url("/json"), "{\"a\":1}",
                                         {{"Accept", "application/json"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(r.error, "");
  auto q = peer.requests().at(0);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Accept"), "application/json");
  EXPECT_EQ(q.body, "{\"a\":1}");
}

TEST(HttpClient, OtherMethodsWithAndWithoutBody) {
  HttpPeer peer;
  for (const char* m : {"PUT", "PATCH", "DELETE", "HEAD", "GET"}) peer.on(m, "/r", HttpReply::text(200, "done"));
  HttpClient client(5000);
  const std::string body = "payload";
  EXPECT_EQ(client.request("PUT", peer.url("/r"), &body).error, "");
  EXPECT_EQ(client.request("PATCH", peer.url("/r"), &body).error, "");
  EXPECT_EQ(client.request("DELETE", peer.url("/r"), nullptr).error, "");
  HttpResponse head = client.request("HEAD", peer.url("/r"), nullptr);
  EXPECT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].body, "payload");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].method, "HEAD");
}

TEST(HttpClient, HeaderInjectionIsRefusedBeforeAnyConnection) {
  HttpPeer peer;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Value", "a\r\nX-Injected: 1"}, {"X-Value", "a\nb"}, {"X-Value", "a\rb"},
      {"X-Na\r\nme", "v"},               {"Bad Name", "v"},   {"", "v"},
      {"X-Nul", std::string("a\0b", 3)},
  };
  HttpClient client(5000);
  for (const auto& [name, value] : bad) {
    HttpResponse r = client.get(peer.url("/x"), {{name, value}});
    EXPECT_EQ(r.error.rfind("invalid header: ", 0), 0u) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
  const std::string body = "x";
  EXPECT_EQ(client.request("GET /evil HTTP/1.1\r\n", peer.url("/x"), &body).error.rfind("invalid method: ", 0), 0u);
  EXPECT_EQ(peer.connectionCount(), 0);
}

TEST(HttpClient, StallAfterHeadersFailsTheReadWithStatusAndPartialBody) {
  HttpPeer peer;
  HttpReply reply = HttpReply::text(200, "partial-body-and-more-that-never-comes");
  reply.stallAfterHeaders = true;
  reply.partialBytes = 12;
  peer.on("GET", "/stall", reply);
  const auto start = Clock::now();
  HttpResponse r = HttpClient(300).get(peer.url("/stall"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.error, "read failed: 28 (timed out waiting for 127.0.0.1)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial-body");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(60));  // the stalled peer would hold it for ever
}

TEST(HttpClient, NoAnswerAtAllFailsTheRequest) {
  HttpPeer peer;
  HttpReply reply;
  reply.stallInstead = true;
  peer.on("GET", "/silent", reply);
  HttpResponse r = HttpClient(300).get(peer.url("/silent"));
  EXPECT_EQ(r.error, "request failed: 28 (timed out waiting for 127.0.0.1)");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

TEST(HttpClient, SlowDripThatKeepsMovingIsNeverCut) {
  HttpPeer peer;
  HttpReply reply = HttpReply::text(200, std::string(24, 'd'));
  reply.dripIntervalMs = 100;
  reply.dripBytes = 2;
  peer.on("GET", "/drip", reply);
  // The whole body takes over a second, well past the time-out, but no gap reaches it.
  HttpResponse r = HttpClient(600).get(peer.url("/drip"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(24, 'd'));
}

TEST(HttpClient, TotalTimeoutEndsAnAnswerThatKeepsTrickling) {
  HttpPeer peer;
  HttpReply reply = HttpReply::text(200, std::string(100000, 't'));
  reply.dripIntervalMs = 50;
  peer.on("GET", "/trickle", reply);
  HttpReply silent;
  silent.stallInstead = true;
  peer.on("GET", "/silent", silent);
  struct Case {
    const char* path;
    int expectedStatus;
    // The trickle's head must come within it on a busy machine; its whole body takes far longer.
    int totalMs;
    const char* error;
  };
  for (const Case& c : {Case{"/trickle", 200, 10000, "no complete answer from 127.0.0.1 within 10 s"},
                        Case{"/silent", 0, 400, "no complete answer from 127.0.0.1 within 1 s"}}) {
    SCOPED_TRACE(c.path);
    // No gap ever reaches the idle time-out; only the bound on the whole ends it.
    HttpClient client(60000);
    client.setTotalTimeout(std::chrono::milliseconds(c.totalMs));
    const HttpResponse r = client.get(peer.url(c.path));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, c.expectedStatus);
    EXPECT_EQ(r.body, "");
  }
  // A deadline given as a point in time, already past, fails before anything is read.
  HttpClient late(60000);
  late.setDeadline(Clock::now());
  EXPECT_EQ(late.get(peer.url("/trickle")).error, "no complete answer from 127.0.0.1");
}

TEST(HttpClient, StopEndsARequestThatKeepsTrickling) {
  HttpPeer peer;
  HttpReply reply = HttpReply::text(200, std::string(100000, 't'));
  reply.dripIntervalMs = 50;
  peer.on("GET", "/trickle", reply);
  std::stop_source stop;
  HttpClient client(60000);
  client.setCancel(stop.get_token());
  std::thread stopper([&] {
    EXPECT_TRUE(peer.waitForRequests(1));
    stop.request_stop();
  });
  const HttpResponse r = client.get(peer.url("/trickle"));
  stopper.join();
  EXPECT_EQ(r.error, "request failed: 42 (cancelled)");
  EXPECT_EQ(r.body, "");
}

TEST(HttpClient, LargeBodyArrivesWhole) {
  trustTestCa();
  std::string big(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  for (PeerTls tls : {PeerTls::None, PeerTls::Valid}) {
    HttpPeer peer(tls);
    peer.on("GET", "/big", HttpReply::text(200, big));
    HttpResponse r = HttpClient(10000).get(peer.url("/big"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << "size " << r.body.size();
  }
}

TEST(HttpClient, ConnectionResetAfterHeadersKeepsWhatArrived) {
  HttpPeer peer;
  HttpReply reply = HttpReply::text(200, "0123456789abcdef");
  reply.resetAfterHeaders = true;
  reply.partialBytes = 10;
  peer.on("GET", "/reset", reply);
  HttpResponse r = HttpClient(5000).get(peer.url("/reset"));
  EXPECT_EQ(r.error.rfind("read failed: ", 0), 0u) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

TEST(HttpClient, TransportFailuresBeforeAResponse) {
  HttpPeer peer;
  HttpReply reply;
  reply.resetInstead = true;
  peer.on("GET", "/reset", reply);
  HttpResponse reset = HttpClient(5000).get(peer.url("/reset"));
  EXPECT_EQ(reset.error.rfind("request failed: ", 0), 0u) << reset.error;
  EXPECT_EQ(reset.status, 0);

  std::string closedUrl;
  {
    HttpPeer gone;
    closedUrl = gone.url("/x");
  }
  HttpResponse refused = HttpClient(5000).get(closedUrl);
  EXPECT_EQ(refused.error.rfind("request failed: 7 (connection refused at 127.0.0.1:", 0), 0u) << refused.error;
  EXPECT_EQ(refused.status, 0);
}

// The code stays first, as callers show it; the reason and the host follow for people.
TEST(HttpClient, FailureTextsSayWhyAndWithWhichHost) {
  trustTestCa();
  std::uint16_t closedPort = 0;
  {
    HttpPeer gone;
    closedPort = gone.port();
  }
  HttpPeer wrongHost(PeerTls::WrongHost);
  HttpPeer silent;
  HttpReply stall;
  stall.stallInstead = true;
  silent.on("GET", "/x", stall);
  // A label over 63 bytes is refused by the resolver itself, so no name server is asked.
  const std::string unresolvable = std::string(64, 'n') + ".test";
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unresolvable name", "http://" + unresolvable + "/x", "request failed: 6 (cannot resolve " + unresolvable + ")"},
      {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       "request failed: 7 (connection refused at 127.0.0.1:" + std::to_string(closedPort) + ")"},
      {"certificate for another host", wrongHost.url("/x"), "request failed: 60 (certificate not trusted for 127.0.0.1)"},
      {"no answer", silent.url("/x"), "request failed: 28 (timed out waiting for 127.0.0.1)"},
  };
  for (const auto& c : cases) {
    HttpResponse r = HttpClient(300).get(c.url);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

TEST(HttpClient, TlsPeerWithTrustedCertificate) {
  trustTestCa();
  HttpPeer peer(PeerTls::Valid);
  peer.on("GET", "/secure", HttpReply::text(200, "secret stuff"));
  for (const auto& url : {peer.url("/secure"), peer.localhostUrl("/secure")}) {
    HttpResponse r = HttpClient(5000).get(url);
    EXPECT_EQ(r.error, "") << url;
    EXPECT_EQ(r.body, "secret stuff");
  }
}

TEST(HttpClient, CertificateForAnotherHostIsRefused) {
  trustTestCa();
  HttpPeer peer(PeerTls::WrongHost);
  peer.on("GET", "/secure", HttpReply::text(200, "should not be read"));
  HttpResponse r = HttpClient(5000).get(peer.url("/secure"), {{"Authorization", "Bearer t"}});
  EXPECT_EQ(r.error, "request failed: 60 (certificate not trusted for 127.0.0.1)");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(peer.requests().empty());
}

// Nothing trusts the test CA here, so its peer's certificate is refused.
TEST(HttpClient, CertificateFromAnUntrustedCaIsRefused) {
  if (pf::hasExtraTrustedCas()) GTEST_SKIP() << "an earlier test in this process trusted the test CA";
  HttpPeer peer(PeerTls::Valid);
  peer.on("GET", "/secure", HttpReply::text(200, "should not be read"));
  HttpResponse r = HttpClient(5000).get(peer.url("/secure"));
  EXPECT_EQ(r.error, "request failed: 60 (certificate not trusted for 127.0.0.1)");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(peer.requests().empty());
}

// Calls at an https endpoint that takes the connection and never answers are caught as their
// TLS setup begins; a stop ends every one of them, though their own limits are far off.
TEST(HttpClient, StopEndsManyCallsCaughtInTlsSetup) {
  constexpr int kCalls = 64;
  SilentListener silent(kCalls * 2);
  ASSERT_GT(silent.port, 0);
  const int listener = silent.fd;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/x";

  std::stop_source stop;
  HttpClient client(600000, stop.get_token());
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) calls.emplace_back([&, i] { errors[static_cast<std::size_t>(i)] = client.get(url).error; });
  std::vector<int> accepted;
  while (static_cast<int>(accepted.size()) < kCalls) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    accepted.push_back(fd);
  }
  EXPECT_EQ(static_cast<int>(accepted.size()), kCalls);
  stop.request_stop();
  for (auto& call : calls) call.join();
  for (const auto& error : errors) EXPECT_EQ(error, "request failed: 42 (cancelled)");
  for (int fd : accepted) ::close(fd);
}

// A time-out names the step that never ended: the connection, the TLS handshake, or the answer.
// Both peers hold their call until the client's own connect limit, so they run side by side.
TEST(HttpClient, ATimeOutNamesTheStepThatNeverEnded) {
  // Backlog 0 with one connection queued: the kernel drops every further SYN.
  SilentListener full(0);
  ASSERT_GT(full.port, 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(full.port));
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  SilentListener mute(4);  // takes the connection, never answers the client's hello
  ASSERT_GT(mute.port, 0);

  const std::string fullAt = "127.0.0.1:" + std::to_string(full.port);
  auto unconnected = std::async(std::launch::async, [&] { return HttpClient(600000).get("http://" + fullAt + "/x").error; });
  auto unsecured = std::async(std::launch::async, [&] {
    return HttpClient(600000).get("https://127.0.0.1:" + std::to_string(mute.port) + "/x").error;
  });
  EXPECT_EQ(unconnected.get(), "request failed: 28 (timed out connecting to " + fullAt + ")");
  EXPECT_EQ(unsecured.get(), "request failed: 28 (timed out in the TLS handshake with 127.0.0.1)");
  ::close(queued);
}

TEST(HttpClient, RedirectOnTheSameOriginKeepsEveryHeader) {
  HttpPeer peer;
  peer.on("GET", "/old", HttpReply::redirect(302, "/new?x=1"));
  peer.on("GET", "/new", HttpReply::text(200, "arrived"));
  HttpResponse r = HttpClient(5000).get(peer.url("/old"), {{"Authorization", "Bearer abc"}, {"X-Vodevuva-Token", "t"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/new?x=1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer abc");
  EXPECT_EQ(reqs[1].header("X-Vodevuva-Token"), "t");
}

TEST(HttpClient, SecretHeadersDoNotFollowARedirectToAnotherHost) {
  HttpPeer first;
  HttpPeer second;
  first.on("GET", "/start", HttpReply::redirect(301, second.localhostUrl("/landing")));
  second.on("GET", "/landing", HttpReply::text(200, "elsewhere"));
  HttpResponse r = HttpClient(5000).get(first.url("/start"), {{"Authorization", "Bearer abc"},
                                                               {"X-Vodevuva-Token", "tok"},
                                                               {"Cookie", "s=1"},
                                                               {"proxy-authorization", "Basic x"},
                                                               {"X-Plain", "kept"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "elsewhere");
  auto reqs = second.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].hasHeader("X-Vodevuva-Token"));
  EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
  EXPECT_FALSE(reqs[0].hasHeader("Proxy-Authorization"));
  EXPECT_EQ(reqs[0].header("X-Plain"), "kept");
  EXPECT_EQ(first.requests().at(0).header("Authorization"), "Bearer abc");
}

TEST(HttpClient, RedirectFromHttpsToHttpIsNotFollowed) {
  trustTestCa();
  HttpPeer plain;
  HttpPeer secure(PeerTls::Valid);
  plain.on("GET", "/down", HttpReply::text(200, "insecure"));
  secure.on("GET", "/up", HttpReply::redirect(302, plain.url("/down")));
  HttpResponse r = HttpClient(5000).get(secure.url("/up"), {{"Authorization", "Bearer abc"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, RedirectFromHttpToHttpsIsFollowed) {
  trustTestCa();
  HttpPeer plain;
  HttpPeer secure(PeerTls::Valid);
  plain.on("GET", "/up", HttpReply::redirect(307, secure.url("/there")));
  secure.on("GET", "/there", HttpReply::text(200, "secure"));
  HttpResponse r = HttpClient(5000).get(plain.url("/up"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "secure");
}

TEST(HttpClient, RedirectMethodRules) {
  HttpPeer peer;
  peer.on("POST", "/see-other", HttpReply::redirect(303, "/result"));
  peer.on("POST", "/found", HttpReply::redirect(302, "/result"));
  peer.on("POST", "/temporary", HttpReply::redirect(307, "/result"));
  peer.on("GET", "/result", HttpReply::text(200, "got"));
  peer.on("POST", "/result", HttpReply::text(200, "posted"));
  HttpClient client(5000);
  const HttpClient::Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.post(peer.url("/see-other"), "{}", json).body, "got");
  EXPECT_EQ(client.post(peer.url("/found"), "{}", json).body, "got");
  EXPECT_EQ(client.post(peer.url("/temporary"), "{}", json).body, "posted");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[5].method, "POST");
  EXPECT_EQ(reqs[5].body, "{}");
  EXPECT_EQ(reqs[5].header("Content-Type"), "application/json");
}

TEST(HttpClient, EndlessRedirectsStop) {
  HttpPeer peer;
  peer.on("GET", "/loop", HttpReply::redirect(302, "/loop"));
  HttpResponse r = HttpClient(5000).get(peer.url("/loop"));
  EXPECT_EQ(r.error, "request failed: 47 (too many redirects from 127.0.0.1)");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(peer.requests().size(), 11u);
}

TEST(HttpClient, ProxyComesFromTheEnvironment) {
  HttpPeer proxy;
  proxy.on("GET", "/via-proxy", HttpReply::text(200, "proxied"));
  test::ScopedEnv noProxy("no_proxy", nullptr);
  test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  test::ScopedEnv httpProxy("http_proxy", proxy.url().c_str());
  HttpResponse r = HttpClient(5000).get("http://gateway.invalid/via-proxy", {{"X-Vodevuva-Token", "t"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "proxied");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://gateway.invalid/via-proxy");
  {
    HttpPeer target;
    target.on("GET", "/direct", HttpReply::text(200, "direct"));
    test::ScopedEnv bypass("no_proxy", "127.0.0.1");
    HttpResponse direct = HttpClient(5000).get(target.url("/direct"));
    EXPECT_EQ(direct.body, "direct");
    EXPECT_EQ(target.requests().size(), 1u);
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, AProxyThatCannotBeReachedIsNamed) {
  std::uint16_t closedPort = 0;
  {
    HttpPeer gone;
    closedPort = gone.port();
  }
  test::ScopedEnv noProxy("no_proxy", nullptr);
  test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  const std::string proxy = "127.0.0.1:" + std::to_string(closedPort);
  for (const char* variable : {"http_proxy", "https_proxy"}) {
    SCOPED_TRACE(variable);
    test::ScopedEnv through(variable, ("http://" + proxy).c_str());
    const std::string url = std::string(variable) == "http_proxy" ? "http://gateway.invalid/x" : "https://gateway.invalid/x";
    EXPECT_EQ(HttpClient(5000).get(url).error,
              "request failed: 7 (connection refused at proxy " + proxy + " (for gateway.invalid))");
  }
}

// A proxy that takes the connection and never answers the CONNECT: the host was never reached,
// so the failure names the proxy.
TEST(HttpClient, AProxyThatNeverOpensTheTunnelIsNamed) {
  SilentListener silent(4);
  ASSERT_GT(silent.port, 0);
  const std::string proxy = "127.0.0.1:" + std::to_string(silent.port);
  test::ScopedEnv noProxy("no_proxy", nullptr);
  test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  test::ScopedEnv through("https_proxy", ("http://" + proxy).c_str());
  HttpClient client(60000);
  client.setTotalTimeout(std::chrono::milliseconds(1000));
  EXPECT_EQ(client.get("https://gateway.invalid/x").error,
            "no complete answer from gateway.invalid within 1 s (timed out waiting for proxy " + proxy +
                " to open the tunnel (for gateway.invalid))");
}

TEST(HttpClient, OneClientServesManyThreads) {
  HttpPeer peer;
  peer.on("GET", "/n", [](const test::HttpRequestRecord& req) { return HttpReply::text(200, req.header("X-N")); });
  const HttpClient client(5000);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        HttpResponse r = client.get(peer.url("/n"), {{"X-N", n}});
        if (r.error.empty() && r.body == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

}  // namespace
}  // namespace qm
