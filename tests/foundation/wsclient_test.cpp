#include "foundation/wsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "peers/ws_peer.h"
#include "platform/tls_trust.h"
#include "support/eventually.h"

namespace qm {
namespace {

using test::PeerTls;
using test::WsPeer;
using namespace std::chrono_literals;

constexpr const char* kPath = "/ws/vodevuva";

void trustTestCa() { pf::addTrustedCaFile(test::testPki().caFile); }

std::shared_ptr<WsConnection> open(const WsPeer& peer, std::string* error = nullptr) {
  std::string local;
  auto c = WsConnection::connect(peer.url(), kPath, "test-token", error ? error : &local);
  if (!c && !error) ADD_FAILURE() << local;
  return c;
}

TEST(WsConnection, UpgradeCarriesTokenAndUserAgent) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(peer.waitForConnection());
  auto ups = peer.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/ws/vodevuva");
  EXPECT_EQ(ups[0].header("X-Vodevuva-Token"), "test-token");
  EXPECT_EQ(ups[0].header("User-Agent"), "QuenmarkVodevuva/2.0 (native)");
  EXPECT_TRUE(c->sendText("{\"type\":\"register\"}"));
  ASSERT_TRUE(peer.waitForTextMessages(1));
  EXPECT_EQ(peer.textMessages()[0], "{\"type\":\"register\"}");
  auto frames = peer.frames();
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_TRUE(frames[0].masked);
}

TEST(WsConnection, BaseUrlFormsAndPathJoining) {
  WsPeer peer;
  const std::string hostPort = "127.0.0.1:" + peer.url().substr(peer.url().rfind(':') + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://" + hostPort, "/ws/vodevuva"},
      {"http://" + hostPort + "/", "/ws/vodevuva"},
      {"ws://" + hostPort + "/api///", "/api/ws/vodevuva"},
  };
  std::vector<std::string> errors;
  for (const auto& [base, target] : cases) {
    std::string error;
    auto c = WsConnection::connect(base, kPath, "test-token", &error);
    errors.push_back(error);
    if (c) c->close();
  }
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(errors[2], "gateway refused websocket upgrade: HTTP 404");
  auto ups = peer.upgrades();
  ASSERT_EQ(ups.size(), cases.size());
  EXPECT_EQ(ups[0].target, cases[0].second);
  EXPECT_EQ(ups[1].target, cases[1].second);
  EXPECT_EQ(ups[2].target, cases[2].second);
  EXPECT_EQ(ups[2].answered, 404);  // the peer only serves /ws/vodevuva
}

TEST(WsConnection, RefusedOrMalformedUrls) {
  WsPeer peer;
  const std::string port = peer.url().substr(peer.url().rfind(':') + 1);
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"WSS://127.0.0.1:" + port, "invalid gateway url: WSS://127.0.0.1:" + port},
      {"ftp://127.0.0.1:" + port, "invalid gateway url: ftp://127.0.0.1:" + port},
      {"", "invalid gateway url: "},
      {"ws://user:secret@bad host", "invalid gateway url: ws://***@bad host"},
      {"ws://", "gateway url has no host: ws://"},
      {"http:///x", "gateway url has no host: http:///x"},
  };
  for (const auto& c : cases) {
    std::string error = "previous";
    EXPECT_FALSE(WsConnection::connect(c.url, kPath, "test-token", &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(WsConnection::connect(c.url, kPath, "test-token", nullptr));
  }
  EXPECT_TRUE(peer.upgrades().empty());
}

TEST(WsConnection, RefusedUpgradeGivesTheStatus) {
  WsPeer peer;
  std::string error;
  EXPECT_FALSE(WsConnection::connect(peer.url(), kPath, "wrong-token", &error));
  EXPECT_EQ(error, "gateway refused websocket upgrade: HTTP 401");
  EXPECT_FALSE(WsConnection::connect(peer.url(), kPath, "wrong-token", nullptr));

  WsPeer::Options o;
  o.refuseStatus = 403;
  WsPeer refusing(o);
  EXPECT_FALSE(WsConnection::connect(refusing.url(), kPath, "test-token", &error));
  EXPECT_EQ(error, "gateway refused websocket upgrade: HTTP 403");
}

TEST(WsConnection, TransportFailuresOnConnect) {
  std::string closedUrl;
  {
    WsPeer gone;
    closedUrl = gone.url();
  }
  std::string error;
  EXPECT_FALSE(WsConnection::connect(closedUrl, kPath, "test-token", &error));
  EXPECT_EQ(error, "connect failed: connection refused at " + closedUrl.substr(std::string("ws://").size()));

  WsPeer::Options o;
  o.stallUpgrade = true;
  WsPeer silent(o);
  WsOptions short_;
  short_.sendTimeoutMs = 300;
  EXPECT_FALSE(WsConnection::connect(silent.url(), kPath, "test-token", &error, short_));
  EXPECT_EQ(error, "connect failed: timed out waiting for the upgrade answer from 127.0.0.1");
}

TEST(WsConnection, TokenWithLineBreakIsRefused) {
  WsPeer peer;
  std::string error;
  EXPECT_FALSE(WsConnection::connect(peer.url(), kPath, "tok\r\nX-Evil: 1", &error));
  EXPECT_EQ(error, "token header failed (" + std::to_string(EINVAL) + ")");
  EXPECT_TRUE(peer.upgrades().empty());
}

TEST(WsConnection, FragmentedMessageArrivesWhole) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  std::string big(40000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  peer.sendFragmented(big, 3);
  std::string got;
  unsigned code = 99;
  ASSERT_TRUE(c->receiveText(&got, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(WsConnection, BinaryIsDroppedAndTheNextTextReturned) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  peer.sendBinary(std::string("\x00\x01\x02", 3));
  peer.sendPing("are you there");
  peer.sendText("after binary");
  std::string got;
  ASSERT_TRUE(c->receiveText(&got, nullptr));
  EXPECT_EQ(got, "after binary");
  // The ping was answered while reading (the peer records the pong on its own thread).
  ASSERT_TRUE(peer.waitForFrames(1));
  auto frames = peer.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "are you there");
}

TEST(WsConnection, PeerCloseEndsReceivingWithCodeZero) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  peer.sendText("last words");
  peer.sendClose(1001);
  std::string got;
  unsigned code = 99;
  ASSERT_TRUE(c->receiveText(&got, &code));
  EXPECT_EQ(got, "last words");
  got = "unchanged";
  EXPECT_FALSE(c->receiveText(&got, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(got, "unchanged");
  ASSERT_TRUE(peer.waitForDisconnect());
  c->close();
  c.reset();
  EXPECT_EQ(peer.closeFrameCount(), 1);  // the reply to the peer's close only
}

TEST(WsConnection, CloseSendsNormalClosureOnce) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  c->close();
  ASSERT_TRUE(peer.waitForClose());
  EXPECT_EQ(peer.closeCode(), 1000);
  EXPECT_FALSE(c->sendText("too late"));
  std::string got;
  EXPECT_FALSE(c->receiveText(&got, nullptr));
  c->close();
  c.reset();
  EXPECT_TRUE(peer.waitForDisconnect());
  EXPECT_EQ(peer.closeFrameCount(), 1);
  EXPECT_TRUE(peer.textMessages().empty());
}

// Sends return before their write; a close right after them still comes after every one.
TEST(WsConnection, QueuedMessagesGoOutInOrderBeforeTheClose) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(c->sendText("m" + std::to_string(i) + std::string(3000, 'q')));
  c->close();
  ASSERT_TRUE(peer.waitForClose());
  const auto texts = peer.textMessages();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(texts[i].substr(0, texts[i].find('q')), "m" + std::to_string(i));
  const auto frames = peer.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, 8);
  EXPECT_EQ(peer.closeCode(), 1000);
}

TEST(WsConnection, DestructorClosesWithNormalClosure) {
  WsPeer peer;
  {
    auto c = open(peer);
    ASSERT_TRUE(c);
  }
  ASSERT_TRUE(peer.waitForClose());
  EXPECT_EQ(peer.closeCode(), 1000);
  EXPECT_EQ(peer.closeFrameCount(), 1);
}

TEST(WsConnection, CloseWakesABlockedReceiver) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  auto reader = std::async(std::launch::async, [c] {
    std::string got;
    return c->receiveText(&got, nullptr);
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // really blocked
  c->close();
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);  // the silent peer would hold it for ever
  EXPECT_FALSE(reader.get());
}

TEST(WsConnection, BrokenConnectionGivesAnErrorCode) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  peer.dropConnection();
  std::string got;
  unsigned code = 0;
  EXPECT_FALSE(c->receiveText(&got, &code));
  EXPECT_NE(code, 0u);
  EXPECT_FALSE(c->receiveText(&got, &code));
  EXPECT_FALSE(c->sendText("into the void"));
}

TEST(WsConnection, ManySendersAndOneReader) {
  WsPeer peer;
  auto c = open(peer);
  ASSERT_TRUE(c);
  constexpr int kSenders = 8, kEach = 40, kIncoming = 60;
  for (int i = 0; i < kIncoming; ++i) peer.sendText("in-" + std::to_string(i));
  std::atomic<int> received{0};
  std::thread reader([&] {
    std::string got;
    while (c->receiveText(&got, nullptr))
      if (got.rfind("in-", 0) == 0) ++received;
  });
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (c->sendText("s" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(200 + i * 13, 'p'))) ++sent;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(sent.load(), kSenders * kEach);
  ASSERT_TRUE(peer.waitForTextMessages(kSenders * kEach));
  EXPECT_TRUE(test::eventually([&] { return received.load() >= kIncoming; })) << received.load() << " received";
  c->close();
  reader.join();
  EXPECT_EQ(received.load(), kIncoming);
  std::set<std::string> distinct;
  for (const auto& m : peer.textMessages()) {
    const auto dash = m.find('-', 1);
    const int i = std::stoi(m.substr(dash + 1));
    EXPECT_EQ(m.size(), m.find('-', dash + 1) + 1 + 200 + i * 13) << "message mangled";
    distinct.insert(m.substr(0, m.find('-', dash + 1)));
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(peer.closeCode(), 1000);
}

TEST(WsConnection, SecureConnectionWithTrustedCertificate) {
  trustTestCa();
  WsPeer::Options o;
  o.tls = PeerTls::Valid;
  WsPeer peer(o);
  for (const auto& base : {peer.url(), peer.localhostUrl()}) {
    std::string error;
    auto c = WsConnection::connect(base, kPath, "test-token", &error);
    ASSERT_TRUE(c) << base << ": " << error;
    EXPECT_TRUE(c->sendText("over tls"));
    c->close();
  }
  ASSERT_TRUE(peer.waitForTextMessages(2));
  EXPECT_EQ(peer.textMessages()[1], "over tls");
}

TEST(WsConnection, CertificateForAnotherHostIsRefused) {
  trustTestCa();
  WsPeer::Options o;
  o.tls = PeerTls::WrongHost;
  WsPeer peer(o);
  for (const auto& base : {peer.url(), peer.localhostUrl()}) {
    std::string error;
    EXPECT_FALSE(WsConnection::connect(base, kPath, "test-token", &error));
    EXPECT_EQ(error.rfind("connect failed: certificate not trusted for ", 0), 0u) << error;
  }
  EXPECT_TRUE(peer.upgrades().empty());
}

}  // namespace
}  // namespace qm
