// The engine's proxy, in process: it answers only a client with its credentials, and relays only
// to ports the engine itself would use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/credential.h"
#include "isolated-browser/pinning_proxy.h"
#include "peers/http_peer.h"
#include "peers/loopback_server.h"
#include "support/eventually.h"

namespace qm::browserhost {
namespace {

class NameTable : public pf::HostResolver {
 public:
  bool resolve(const std::string& host, std::vector<pf::IpAddress>* out, bool*) override {
    if (host != "public.test") return false;
    pf::IpAddress a;
    pf::IpAddress::parse("8.8.8.8", &a);
    out->push_back(a);
    return true;
  }
};

// Sends `request` and returns what comes back until the proxy closes or goes quiet.
std::string askProxy(std::uint16_t port, const std::string& request) {
  const int fd = test::connectLoopback(port);
  if (fd < 0) return "no connection";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // A tunnel stays open: its first line is all there is to read.
    if (answer.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0) == 0) break;
  }
  ::close(fd);
  return answer;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The header line that presents these credentials to the proxy.
std::string credentialsLine(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  return "Proxy-Authorization: Basic " + base64Encode({pair.begin(), pair.end()}) + "\r\n";
}

// A page on a peer, and the engine's proxy before it.
struct ProxiedPage {
  ProxiedPage() {
    peer.on("GET", "/page", test::HttpReply::text(200, "page"));
    port = proxy.start();
  }
  // The request line and host of the page, as the engine sends them to its proxy.
  std::string get() const {
    return "GET http://public.test:" + std::to_string(peer.port()) + "/page HTTP/1.1\r\nHost: public.test\r\n";
  }

  test::HttpPeer peer;
  PinningProxy proxy{std::make_shared<NameTable>(), true};
  std::uint16_t port = 0;
};

TEST(EngineProxy, ServesOnlyItsEngineAndTheEnginesPorts) {
  ProxiedPage page;
  test::HttpPeer& peer = page.peer;
  PinningProxy& proxy = page.proxy;
  const std::uint16_t port = page.port;
  ASSERT_NE(port, 0);
  const std::string good = credentialsLine(proxy.user(), proxy.password());
  const std::string wrong = credentialsLine(proxy.user(), "x" + proxy.password());
  const std::string peerPort = std::to_string(peer.port());
  const std::string get = page.get();

  struct ProxyCase {
    const char* name;
    std::string request;
    const char* status;
  };
  const ProxyCase cases[] = {
      {"plain request without credentials", get + "\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"plain request with wrong credentials", get + wrong + "\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"tunnel to ssh without credentials", "CONNECT public.test:22 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"tunnel to ssh with credentials", "CONNECT public.test:22 HTTP/1.1\r\n" + good + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"mail port with credentials", "GET http://public.test:25/ HTTP/1.1\r\n" + good + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"plain request with credentials", get + good + "\r\n", "HTTP/1.1 200 OK"},
      {"scheme in lower case", get + "proxy-authorization: basic " + good.substr(good.find("Basic ") + 6) + "\r\n",
       "HTTP/1.1 200 OK"},
      {"tunnel with credentials", "CONNECT public.test:" + peerPort + " HTTP/1.1\r\n" + good + "\r\n",
       "HTTP/1.1 200 Connection Established"},
  };
  std::size_t served = 0;
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusLine(askProxy(port, c.request)), c.status);
    if (std::string(c.status) == "HTTP/1.1 200 OK") ++served;
  }
  // Only the requests that carried the credentials reached the page.
  EXPECT_EQ(peer.requests().size(), served);
  EXPECT_TRUE(PinningProxy::enginePort(443));
  EXPECT_TRUE(PinningProxy::enginePort(8443));
  EXPECT_FALSE(PinningProxy::enginePort(22));
  EXPECT_FALSE(PinningProxy::enginePort(0));
  proxy.stop();
}

TEST(EngineProxy, RelaysOneRequestPerConnectionWithoutItsOwnHeaders) {
  test::HttpPeer peer;
  peer.keepAlive(true);
  peer.on("GET", "/first", test::HttpReply::text(200, "first"));
  peer.on("GET", "/second", test::HttpReply::text(200, "second"));
  peer.on("POST", "/form", test::HttpReply::text(200, "posted"));
  PinningProxy proxy(std::make_shared<NameTable>(), true);
  const std::uint16_t port = proxy.start();
  ASSERT_NE(port, 0);
  const std::string auth = credentialsLine(proxy.user(), proxy.password());
  const std::string origin = "http://public.test:" + std::to_string(peer.port());
  // The second request rides the same connection once the first is answered, as the engine
  // would on a kept-alive one.
  const std::string first = "GET " + origin + "/first HTTP/1.1\r\nHost: public.test\r\n" + auth +
                            "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\n\r\n";
  const std::string second = "GET " + origin + "/second HTTP/1.1\r\nHost: public.test\r\n" + auth + "\r\n";
  const int fd = test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string answer;
  char buf[4096];
  bool closed = false;
  for (bool sentSecond = false;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "the proxy neither answered nor closed: " << answer;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
    if (!sentSecond && answer.find("\r\n\r\nfirst") != std::string::npos) {
      ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
      sentSecond = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
  const std::string post = "POST " + origin + "/form HTTP/1.1\r\nHost: public.test\r\nContent-Length: 4\r\n" + auth +
                           "\r\nbodyGET " + origin + "/second HTTP/1.1\r\n" + auth + "\r\n";
  EXPECT_EQ(statusLine(askProxy(port, post)), "");  // a request after the body ends the connection unanswered
  const std::string chunked = "POST " + origin + "/form HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + auth + "\r\n";
  EXPECT_EQ(statusLine(askProxy(port, chunked)), "HTTP/1.1 411 Length Required");
  peer.waitForRequests(1);
  for (const test::HttpRequestRecord& r : peer.requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.target.substr(0, 1), "/");
    EXPECT_NE(r.path, "/second");
    for (const char* name : {"Proxy-Authorization", "Proxy-Connection", "X-Secret", "Keep-Alive"}) {
      EXPECT_FALSE(r.hasHeader(name)) << name;
    }
    EXPECT_EQ(r.header("Connection"), "close");
  }
  proxy.stop();
}

TEST(EngineProxy, SilentStrangersCannotCrowdOutTheEngine) {
  ProxiedPage page;
  PinningProxy& proxy = page.proxy;
  const std::uint16_t port = page.port;
  ASSERT_NE(port, 0);
  const std::uint64_t mark = proxy.overloadMark();
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = test::connectLoopback(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const std::string get = page.get() + credentialsLine(proxy.user(), proxy.password()) + "\r\n";
  EXPECT_EQ(statusLine(askProxy(port, get)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(proxy.overloadedSince(mark));
  // Every silent connection is closed by the proxy within its few seconds, none held for long.
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    const bool closed = ::poll(&p, 1, 15000) > 0 && ::recv(fd, &byte, 1, 0) <= 0;
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  proxy.stop();
}

// Opens a tunnel through the proxy and reads its answer; the connection, or -1 with `status` empty.
int openTunnel(std::uint16_t proxyPort, const std::string& authority, const std::string& auth, std::string* status) {
  status->clear();
  const int fd = test::connectLoopback(proxyPort);
  if (fd < 0) return -1;
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\n" + auth + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  *status = statusLine(answer);
  return fd;
}

// True once the proxy has closed this connection (within a bound that only guards against a hang).
bool closedByProxy(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  for (;;) {
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

TEST(EngineProxy, APagesConnectionsLeaveRoomForDocumentsAndEndWithTheEngines) {
  ProxiedPage page;
  PinningProxy& proxy = page.proxy;
  ASSERT_NE(page.port, 0);
  // A public server that takes every connection and never says a word, nor closes.
  test::LoopbackServer silent(test::PeerTls::None, [](test::PeerConnection& c) { c.waitUntilClientGoneUnread(); });
  const std::string auth = credentialsLine(proxy.user(), proxy.password());
  const std::string silentAuthority = "public.test:" + std::to_string(silent.port());
  const std::uint64_t mark = proxy.refusalMark();
  std::vector<int> held;
  std::string status;
  for (;;) {
    const int fd = openTunnel(page.port, silentAuthority, auth, &status);
    ASSERT_GE(fd, 0);
    if (status != "HTTP/1.1 200 Connection Established") {
      ::close(fd);
      break;
    }
    held.push_back(fd);
    ASSERT_LT(held.size(), 96u) << "the page took every slot";
  }
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_GT(held.size(), 16u);
  EXPECT_EQ(proxy.turnedAwaySince("public.test", mark), PinningProxy::TurnedAway::PageHolds);
  EXPECT_EQ(proxy.turnedAwaySince("other.test", mark), PinningProxy::TurnedAway::No);
  EXPECT_EQ(proxy.turnedAwaySince("public.test", proxy.refusalMark()), PinningProxy::TurnedAway::No);

  // A main document the host let through still finds a slot, once; the page's next does not.
  const std::string get = page.get() + auth + "\r\n";
  proxy.expectDocument("Public.test", page.peer.port());
  EXPECT_EQ(statusLine(askProxy(page.port, get)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(askProxy(page.port, get)), "HTTP/1.1 503 Service Unavailable");
  proxy.expectDocument("public.test", static_cast<std::uint16_t>(page.peer.port() + 1));
  EXPECT_EQ(statusLine(askProxy(page.port, get)), "HTTP/1.1 503 Service Unavailable");

  // The engine closes its side (the page went, its renderer was ended): every tunnel ends,
  // though the server never does, and the page has all its slots again.
  for (int fd : held) ::close(fd);
  std::vector<int> again;
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(test::eventually(
        [&] {
          const int fd = openTunnel(page.port, silentAuthority, auth, &status);
          if (status == "HTTP/1.1 200 Connection Established") {
            again.push_back(fd);
            return true;
          }
          if (fd >= 0) ::close(fd);
          return false;
        },
        std::chrono::seconds(60)))
        << i << " of " << held.size();
  }
  for (int fd : again) ::close(fd);
  proxy.stop();
}

TEST(EngineProxy, AnIdleConnectionEndsAtTheLimit) {
  test::HttpPeer peer;
  test::HttpReply stalled;
  stalled.stallInstead = true;
  peer.on("GET", "/stalled", stalled);
  test::LoopbackServer silent(test::PeerTls::None, [](test::PeerConnection& c) { c.waitUntilClientGone(); });
  PinningProxy proxy(std::make_shared<NameTable>(), true, std::chrono::milliseconds(200));
  const std::uint16_t port = proxy.start();
  ASSERT_NE(port, 0);
  const std::string auth = credentialsLine(proxy.user(), proxy.password());
  std::string status;
  const int tunnel = openTunnel(port, "public.test:" + std::to_string(silent.port()), auth, &status);
  ASSERT_EQ(status, "HTTP/1.1 200 Connection Established");
  EXPECT_TRUE(closedByProxy(tunnel));
  ::close(tunnel);
  // A plain request whose server never answers.
  const int fd = test::connectLoopback(port);
  const std::string get = "GET http://public.test:" + std::to_string(peer.port()) + "/stalled HTTP/1.1\r\n" + auth + "\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closedByProxy(fd));
  ::close(fd);
  proxy.stop();
}

// Sends a request as user `uid` from a child; its exit code: 0 when the proxy closed the connection
// without a word, 1 when it answered, 77 when the child could not become that user.
int askAsUser(uid_t uid, std::uint16_t port, const std::string& request) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(77);
    const int fd = test::connectLoopback(port);
    if (fd < 0) ::_exit(2);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char byte;
    ::_exit(::poll(&p, 1, 30000) > 0 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EngineProxy, AnotherUsersConnectionsAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ProxiedPage page;
  ASSERT_NE(page.port, 0);
  const std::string request = page.get() + "\r\n";
  const int code = askAsUser(65534, page.port, request);
  if (code == 77) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(code, 0);
  // Our own user is still answered, with the challenge.
  EXPECT_EQ(statusLine(askProxy(page.port, request)), "HTTP/1.1 407 Proxy Authentication Required");
  page.proxy.stop();
}

TEST(EngineProxy, RemembersWhatTheAddressRuleRefused) {
  PinningProxy proxy(std::make_shared<NameTable>(), true);
  const std::uint16_t port = proxy.start();
  ASSERT_NE(port, 0);
  const std::string auth = credentialsLine(proxy.user(), proxy.password()) + "\r\n";
  const std::uint64_t mark = proxy.refusalMark();
  EXPECT_EQ(statusLine(askProxy(port, "GET http://Nowhere.test/ HTTP/1.1\r\n" + auth)), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(proxy.refusedSince("nowhere.test", mark));
  EXPECT_FALSE(proxy.refusedSince("nowhere.test", proxy.refusalMark()));
  EXPECT_FALSE(proxy.refusedSince("public.test", mark));
  proxy.stop();
}

}  // namespace
}  // namespace qm::browserhost
