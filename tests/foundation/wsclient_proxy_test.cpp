#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/wsclient.h"
#include "peers/connect_proxy.h"
#include "peers/loopback_server.h"
#include "peers/ws_peer.h"
#include "platform/tls_trust.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::ConnectProxy;
using test::PeerTls;
using test::ScopedEnv;
using test::WsPeer;
using namespace std::chrono_literals;

constexpr const char* kProxiedPath = "/ws/vodevuva";

std::string portOf(const WsPeer& peer) { return peer.url().substr(peer.url().rfind(':') + 1); }

std::string withCredentials(const ConnectProxy& proxy, const std::string& userinfo) {
  return "http://" + userinfo + "@127.0.0.1:" + std::to_string(proxy.port());
}

TEST(WsConnectionProxy, PlainGatewayThroughTheTunnel) {
  WsPeer peer;
  ConnectProxy proxy;
  ScopedEnv env("http_proxy", proxy.url().c_str());
  // A name that resolves nowhere: only the proxy may resolve it.
  const std::string base = "ws://gateway.invalid:" + portOf(peer);
  std::string error;
  auto c = WsConnection::connect(base, kProxiedPath, "test-token", &error);
  ASSERT_TRUE(c) << error;

  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "gateway.invalid:" + portOf(peer));
  EXPECT_EQ(reqs[0].header("Host"), "gateway.invalid:" + portOf(peer));
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "");
  EXPECT_EQ(reqs[0].header("X-Vodevuva-Token"), "") << "the token is for the gateway only";

  ASSERT_TRUE(peer.waitForConnection());
  auto ups = peer.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, kProxiedPath);
  EXPECT_EQ(ups[0].header("Host"), "gateway.invalid:" + portOf(peer));
  EXPECT_EQ(ups[0].header("X-Vodevuva-Token"), "test-token");

  EXPECT_TRUE(c->sendText("up"));
  peer.sendText("down");
  std::string got;
  ASSERT_TRUE(c->receiveText(&got, nullptr));
  EXPECT_EQ(got, "down");
  ASSERT_TRUE(peer.waitForTextMessages(1));
  EXPECT_EQ(peer.textMessages()[0], "up");
  c->close();
  EXPECT_TRUE(peer.waitForClose());
}

TEST(WsConnectionProxy, SecureGatewayIsVerifiedByItsOwnNameNotTheProxys) {
  pf::addTrustedCaFile(test::testPki().caFile);
  ConnectProxy proxy;
  ScopedEnv env("https_proxy", proxy.url().c_str());

  // The certificate names wrong-host.example: good for a gateway of that name.
  WsPeer::Options named;
  named.tls = PeerTls::WrongHost;
  WsPeer namedPeer(named);
  std::string error;
  auto c = WsConnection::connect("wss://wrong-host.example:" + portOf(namedPeer), kProxiedPath, "test-token", &error);
  ASSERT_TRUE(c) << error;
  EXPECT_TRUE(c->sendText("over tls through the proxy"));
  ASSERT_TRUE(namedPeer.waitForTextMessages(1));
  EXPECT_EQ(namedPeer.textMessages()[0], "over tls through the proxy");
  c->close();

  // This certificate names 127.0.0.1, the proxy's address, but not the gateway.
  WsPeer::Options local;
  local.tls = PeerTls::Valid;
  WsPeer localPeer(local);
  EXPECT_FALSE(WsConnection::connect("wss://gateway.invalid:" + portOf(localPeer), kProxiedPath, "test-token", &error));
  EXPECT_EQ(error, "connect failed: certificate not trusted for gateway.invalid");
  EXPECT_TRUE(localPeer.upgrades().empty());

  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "wrong-host.example:" + portOf(namedPeer));
  EXPECT_EQ(reqs[1].target, "gateway.invalid:" + portOf(localPeer));
}

TEST(WsConnectionProxy, NoProxyListConnectsDirectly) {
  WsPeer peer;
  ConnectProxy proxy;
  ScopedEnv http("http_proxy", proxy.url().c_str());
  struct Case {
    const char* variable;
    const char* list;
    std::string base;
  };
  const Case cases[] = {
      {"no_proxy", "127.0.0.1", peer.url()},
      {"no_proxy", "other.test, 127.0.0.0/8", peer.url()},
      {"NO_PROXY", ".localhost", peer.localhostUrl()},
      {"no_proxy", "*", peer.localhostUrl()},
  };
  for (const auto& k : cases) {
    ScopedEnv bypass(k.variable, k.list);
    std::string error;
    auto c = WsConnection::connect(k.base, kProxiedPath, "test-token", &error);
    ASSERT_TRUE(c) << k.list << ": " << error;
    c->close();
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(peer.upgrades().size(), std::size(cases));

  // A list that does not name the host leaves the proxy in place.
  ScopedEnv other("no_proxy", "127.0.0.2,localhost");
  auto c = WsConnection::connect(peer.url(), kProxiedPath, "test-token", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(WsConnectionProxy, CredentialsGoToTheProxyOnly) {
  WsPeer peer;
  ConnectProxy proxy;
  ScopedEnv env("http_proxy", withCredentials(proxy, "user:p%40ss%3Ax").c_str());
  std::string error;
  auto c = WsConnection::connect(peer.url(), kProxiedPath, "test-token", &error);
  ASSERT_TRUE(c) << error;
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic dXNlcjpwQHNzOng=");  // user:p@ss:x
  ASSERT_TRUE(peer.waitForConnection());
  auto ups = peer.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].header("Proxy-Authorization"), "");
  EXPECT_EQ(ups[0].header("Authorization"), "");
}

TEST(WsConnectionProxy, ProxyFailuresAreReportedNotBypassed) {
  WsPeer peer;
  ConnectProxy::Options o;
  o.refuseStatus = 407;
  ConnectProxy refusing(o);
  std::uint16_t closedPort;
  {
    ConnectProxy gone;
    closedPort = gone.port();
  }
  test::LoopbackServer silent(PeerTls::None, [](test::PeerConnection& conn) { conn.waitUntilClientGone(); });
  WsOptions shortLimits;
  shortLimits.sendTimeoutMs = 300;

  struct Case {
    const char* variable;
    std::string proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"http_proxy", withCredentials(refusing, "user:sekrit"), "proxy refused tunnel: HTTP 407"},
      {"all_proxy", "http://127.0.0.1:" + std::to_string(closedPort),
       "connect failed: connection refused at proxy 127.0.0.1:" + std::to_string(closedPort)},
      {"http_proxy", "http://127.0.0.1:" + std::to_string(silent.port()),
       "connect failed: timed out waiting for proxy 127.0.0.1:" + std::to_string(silent.port()) + " to open the tunnel"},
      {"http_proxy", "socks5://user:sekrit@127.0.0.1:1080", "unsupported proxy scheme: socks5"},
      {"ALL_PROXY", "https://127.0.0.1:3128", "unsupported proxy scheme: https"},
      {"http_proxy", "http://user:sekrit@127.0.0.1:0", "invalid proxy url"},
  };
  for (const auto& k : cases) {
    ScopedEnv env(k.variable, k.proxy.c_str());
    std::string error;
    EXPECT_FALSE(WsConnection::connect(peer.url(), kProxiedPath, "test-token", &error, shortLimits)) << k.proxy;
    EXPECT_EQ(error, k.expected) << k.proxy;
    EXPECT_EQ(error.find("sekrit"), std::string::npos);
  }
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_TRUE(peer.upgrades().empty()) << "no case may fall back to a direct connection";
}

TEST(WsConnectionProxy, SendThatCannotFinishInTimeBreaksTheConnection) {
  WsPeer peer;
  ConnectProxy proxy;
  ScopedEnv env("http_proxy", proxy.url().c_str());
  WsOptions shortLimits;
  shortLimits.sendTimeoutMs = 500;
  std::string error;
  auto c = WsConnection::connect(peer.url(), kProxiedPath, "test-token", &error, shortLimits);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->sendText("before"));
  ASSERT_TRUE(peer.waitForTextMessages(1));

  proxy.stopReadingClients();
  // Far more than the socket buffers on both sides of the tunnel can hold.
  const std::string big(64u << 20, 'x');
  EXPECT_FALSE(c->sendText(big));
  EXPECT_FALSE(c->sendText("after"));
  std::string got;
  unsigned code = 0;
  EXPECT_FALSE(c->receiveText(&got, &code));
  EXPECT_NE(code, 0u);
}

}  // namespace
}  // namespace qm
