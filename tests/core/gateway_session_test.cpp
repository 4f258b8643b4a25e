/*
 * Runs a whole core against fake gateways and follows the link through its life: registering,
 * heartbeats, running jobs, refusals, reconnects and stopping. Most tests start the core's loop on
 * its own thread, wait for the register frame and then send frames or close the socket. What
 * happened is read from the frames and upgrades the gateway recorded, from the core's status and
 * from the log ring. That ring belongs to the process and outlives a test, so log checks compare
 * counts, use a marker line or look for a text of their own.
 */
#include <gtest/gtest.h>


#include <atomic>
#include <future>
#include <map>
#include <set>

#include "core/core_log.h"
#include "foundation/clock.h"
#include "core/gateway_protocol.h"
#include "core_fixture.h"
#include "peers/connect_proxy.h"
#include "support/gate.h"
#include "support/eventually.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;
using namespace std::chrono_literals;

// Returns its arguments under the key echo, so a test can see that they reached the handler
// unchanged. It sets no display name or id, which lets the register test check what is filled in
// from the name.
CapabilityDef echoCapability() {
  CapabilityDef d;
  d.name = "echo";
  d.description = "echoes";
  d.parameters = json{{"type", "object"}};
  d.handler = [](const json& args) { return json{{"echo", args}}; };
  return d;
}

// Collects the keys as a set, so two objects can be compared by which keys they have, whatever the
// values.
std::set<std::string> keysOf(const json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// The core is not started here, because many tests need their own options, settings or event
// listener in place before the loop runs.
class GatewaySession : public CoreFixture {
 protected:
  FakeGateway gateway;
};

TEST_F(GatewaySession, RegisterCarriesTwelveKeysFeaturesAndCapabilities) {
  registry.add(echoCapability());
  start(test::gatewaySettings(gateway.url()));
  auto reg = gateway.waitForFrame("register");
  ASSERT_TRUE(reg);
  const json& r = reg->frame;
  // The whole set is compared, so a key added to or dropped from the register frame fails here and
  // not first at a gateway.
  EXPECT_EQ(keysOf(r), (std::set<std::string>{"type", "agentId", "name", "description", "version", "url", "mode",
                                               "modelSource", "maxTaskRounds", "protocolFeatures", "capabilities",
                                               "extensions"}));
  EXPECT_EQ(r["agentId"], "node-1");
  EXPECT_EQ(r["version"], "3.0.1-native");
  EXPECT_EQ(r["url"], "");
  EXPECT_EQ(r["mode"], "LIGHT");
  EXPECT_EQ(r["protocolFeatures"].size(), 8u);
  EXPECT_EQ(r["extensions"], json::array());
  ASSERT_EQ(r["capabilities"].size(), 1u);
  const json& c = r["capabilities"][0];
  EXPECT_EQ(keysOf(c).size(), 13u);
  // Only the name was set in echoCapability; the id, the display name and the source name all come
  // from it.
  EXPECT_EQ(c["capabilityId"], "echo");
  EXPECT_EQ(c["displayName"], "echo");
  EXPECT_EQ(c["sourceCapabilityName"], "echo");
  // Compact with keys in byte order.
  EXPECT_EQ(reg->text, dumpFrame(r));
  // The token travels in a header of the websocket upgrade and is not among the keys of the
  // register frame.
  EXPECT_EQ(gateway.peer().upgrades()[0].header("X-Vodevuva-Token"), "test-token");
  EXPECT_TRUE(waitStatus(ConnectionStatus::CONNECTED));
}

TEST_F(GatewaySession, ModeDecidesTheNinthFeature) {
  for (ExecutorMode mode : {ExecutorMode::LIGHT, ExecutorMode::HEAVY}) {
    Settings s = test::gatewaySettings(gateway.url());
    s.mode = mode;
    // The register message can be built without a link, so the two modes are compared without
    // connecting.
    makeCore(s);
    const json r = json::parse(core->buildRegisterMessage());
    const bool heavy = mode == ExecutorMode::HEAVY;
    EXPECT_EQ(r["mode"], heavy ? "HEAVY" : "LIGHT");
    ASSERT_EQ(r["protocolFeatures"].size(), heavy ? 9u : 8u);
    if (heavy) {
      // The extra feature is appended at the end, so the eight that both modes share keep their
      // places.
      EXPECT_EQ(r["protocolFeatures"].back(), "model-input-parts-v1");
    }
    core.reset();
  }
}

TEST_F(GatewaySession, HeartbeatIsExactAndWaitsItsInterval) {
  auto o = test::fastOptions();
  // The interval is 300 ms and the check below asks for 250. Both times are taken when the frames
  // arrive, so a register frame that was slow on the way shortens the measured gap a little.
  o.heartbeatMs = 300;
  start(test::gatewaySettings(gateway.url()), o);
  auto reg = gateway.waitForFrame("register");
  auto hb = gateway.waitForFrame("heartbeat");
  ASSERT_TRUE(reg && hb);
  EXPECT_EQ(hb->text, "{\"type\":\"heartbeat\"}");
  EXPECT_GE(hb->at - reg->at, 250ms);
}

TEST_F(GatewaySession, ExecuteRunsTheCapabilityAndEchoesTheRequestId) {
  registry.add(echoCapability());
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.send({{"type", "execute"}, {"requestId", "r1"}, {"capabilityId", "echo"}, {"args", {{"x", 1}}}});
  // Names the capability by the alternative key and asks for one that is not registered. The
  // answer is an ordinary executeResult with an error and a code, so the gateway's request still
  // ends.
  gateway.send({{"type", "execute"}, {"requestId", "r2"}, {"capability", "nope"}});
  auto r1 = gateway.waitForFrame("executeResult", "r1");
  auto r2 = gateway.waitForFrame("executeResult", "r2");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(keysOf(r1->frame), (std::set<std::string>{"type", "requestId", "result"}));
  EXPECT_EQ(r1->frame["result"]["echo"], (json{{"x", 1}}));
  EXPECT_TRUE(r2->frame["result"].contains("error"));
  EXPECT_TRUE(r2->frame["result"].contains("errorCode"));
}

// The capability is held inside its handler, so the count of running jobs can be read at a known
// moment.
TEST_F(GatewaySession, ExecuteIsCountedWhileItRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  CapabilityDef slow;
  slow.name = "slow";
  // The handler refers to locals of this test, so it must have returned before they go out of
  // scope; that is another reason its wait has a limit.
  slow.handler = [&](const json&) {
    entered = true;
    released.wait_for(60s);  // bounded, so a test that fails before it lets go still ends
    return json{{"done", true}};
  };
  registry.add(slow);
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.send({{"type", "execute"}, {"requestId", "s1"}, {"capabilityId", "slow"}});
  // Sending the frame does not mean the job has started. The flag set in the handler does, and
  // only then must the count be 1.
  ASSERT_TRUE(test::eventually([&] { return entered.load(); })) << "the capability never ran";
  EXPECT_EQ(core->jobsInFlight(), 1);
  gateway.send({{"type", "metricsRequest"}, {"requestId", "m1"}});
  auto m = gateway.waitForFrame("metricsResult", "m1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->frame["data"].is_object());
  EXPECT_EQ(core->jobsInFlight(), 1);  // metrics jobs are not counted
  release.set_value();
  ASSERT_TRUE(gateway.waitForFrame("executeResult", "s1"));
  // The reply can arrive before the job has been taken off the count, so the zero is waited for
  // and not read once.
  EXPECT_TRUE(test::eventually([&] { return core->jobsInFlight() == 0; })) << core->jobsInFlight() << " jobs still counted";
}

TEST_F(GatewaySession, SlowExtensionCallsDoNotHoldTheDevicesOwnCapabilities) {
  test::Gate release;
  CapabilityDef slow;
  slow.name = "pack_lookup";
  slow.source = "capability-pack:slow";
  // The source type marks this as an extension's capability, which puts its calls under the
  // extension limit and not on the threads of the device's own capabilities.
  slow.sourceType = "CAPABILITY_PACK";
  slow.handler = [&](const json&) {
    release.wait();
    return json{{"done", true}};
  };
  registry.add(slow);
  registry.add(echoCapability());
  auto o = test::fastOptions();
  // Two threads of each kind against five slow calls: if the kinds shared threads, the slow calls
  // would take all four and echo would wait behind them.
  o.maxJobs = 2;
  o.maxExtensionJobs = 2;
  start(test::gatewaySettings(gateway.url()), o);
  ASSERT_TRUE(gateway.waitForFrame("register"));
  // More calls to the slow pack than there are job threads of either kind.
  for (int i = 0; i < 5; ++i)
    gateway.send({{"type", "execute"}, {"requestId", "p" + std::to_string(i)}, {"capabilityId", "pack_lookup"}});
  for (int i = 0; i < 3; ++i)
    gateway.send({{"type", "execute"}, {"requestId", "e" + std::to_string(i)}, {"capabilityId", "echo"}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gateway.waitForFrame("executeResult", "e" + std::to_string(i)));
  // With a wait of zero this looks only at what has already come. The slow calls are still held,
  // so the echo answers above did not come after them.
  EXPECT_FALSE(gateway.waitForFrame("executeResult", "p0", 0ms));
  release.open();
  // The calls that found no free thread were queued, not dropped: once the gate opens, all five
  // are answered.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gateway.waitForFrame("executeResult", "p" + std::to_string(i)));
}

// Device work past its room is held in order, and past the held room refused with the no-room
// answer: the link never stops reading, and every frame is answered once.
TEST_F(GatewaySession, FramesPastTheJobBacklogAreHeldThenRefusedAndNoneIsLost) {
  test::Gate release;
  // The handlers run on several threads, so the largest backlog they see is kept in an atomic.
  std::atomic<std::size_t> mostPending{0};
  CapabilityDef held;
  held.name = "held";
  held.handler = [&](const json&) {
    release.wait();
    // Every job queued behind this one counts, so the largest backlog any job saw.
    std::size_t now = core->pendingJobs(), seen = mostPending.load();
    // Raises the maximum without a lock. When another thread got in first, the exchange fails and
    // loads its value into seen, and the loop goes on only while this thread's number is still
    // larger.
    while (now > seen && !mostPending.compare_exchange_weak(seen, now)) {
    }
    return json{{"done", true}};
  };
  registry.add(held);
  auto o = test::fastOptions();
  o.maxJobs = 2;
  o.maxExtensionJobs = 2;
  // The 16 places include the two jobs that are running; the sums below come out only if they are
  // counted in.
  o.maxPendingJobs = 16;
  start(test::gatewaySettings(gateway.url()), o);
  ASSERT_TRUE(gateway.waitForFrame("register"));
  constexpr int kFrames = 400;
  for (int i = 0; i < kFrames; ++i)
    gateway.send({{"type", "execute"}, {"requestId", "h" + std::to_string(i)}, {"capabilityId", "held"}});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (core->pendingJobs() < 16 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // However many frames are waiting behind it, the backlog must stand at exactly its limit while
  // the gate is shut.
  ASSERT_EQ(core->pendingJobs(), 16u);
  // What fits neither the backlog nor the held room is refused. Were heldRoom.jobs 100, then 400 -
  // 16 - 100 = 284 frames would be refused and 116 would run.
  const std::size_t refused = kFrames - 16 - o.heldRoom.jobs;
  // The refusals come while the held ones still wait: nothing waits on the reader.
  ASSERT_TRUE(gateway.waitForCount("executeResult", refused));
  release.open();
  ASSERT_TRUE(gateway.waitForCount("executeResult", kFrames));
  // Opening the gate lets held frames move into the backlog as places come free. They must not be
  // let in all at once, so 16 still holds.
  EXPECT_LE(mostPending.load(), 16u);
  std::this_thread::sleep_for(100ms);  // a second answer to any frame would be here by now
  // Counting by request id tells a lost answer from a doubled one: 400 answers in all could
  // otherwise hide one of each.
  std::map<std::string, int> answers;
  std::size_t done = 0, tooMany = 0;
  for (const auto& r : gateway.ofType("executeResult")) {
    ++answers[r.frame.value("requestId", "")];
    if (r.frame["result"].value("done", false)) ++done;
    if (r.text.find("too many gateway jobs waiting on this device") != std::string::npos) ++tooMany;
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kFrames));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(tooMany, refused);
  // Every frame that was not refused did run, the held ones included.
  EXPECT_EQ(done, kFrames - refused);
}

// Device work past its room is held in order and the frames after it are still read: inline
// frames and quick reads are answered while the slow work waits, which still never runs more
// than its bound at once.
TEST_F(GatewaySession, InlineFramesAndQuickReadsAreAnsweredWhileSlowWorkWaits) {
  test::Gate release;
  std::atomic<std::size_t> mostPending{0};
  CapabilityDef slow;
  slow.name = "slow";
  slow.handler = [&](const json&) {
    release.wait();
    std::size_t now = core->pendingJobs(), seen = mostPending.load();
    while (now > seen && !mostPending.compare_exchange_weak(seen, now)) {
    }
    return json{{"done", true}};
  };
  registry.add(slow);
  CapabilityDef read;
  // Nothing in this definition but the name tells the core that the call is a quick read; its
  // source and type are left as they are for slow.
  read.name = "read_file";
  read.handler = [](const json&) { return json{{"content", "quick"}}; };
  registry.add(read);
  auto o = test::fastOptions();
  o.maxJobs = 2;
  // Of the 40 slow calls below, 16 fill the backlog and 24 are held, so the frames sent after them
  // arrive at a device with no room for ordinary work.
  o.maxPendingJobs = 16;
  start(test::gatewaySettings(gateway.url()), o);
  ASSERT_TRUE(gateway.waitForFrame("register"));
  constexpr int kSlow = 40;  // past the room: some are held
  for (int i = 0; i < kSlow; ++i)
    gateway.send({{"type", "execute"}, {"requestId", "s" + std::to_string(i)}, {"capabilityId", "slow"}});
  gateway.send({{"type", "execute"}, {"requestId", "r1"}, {"capabilityId", "read_file"}});
  gateway.send({{"type", "modelCatalogRequest"}, {"requestId", "m1"}});
  // It has no capabilityId and an object where a boolean belongs. What counts here is that the
  // reader gets to it and an ack comes back while the slow work waits.
  gateway.send({{"type", "capabilityPolicyUpdate"}, {"requestId", "p1"}, {"enabled", json::object()}});
  auto read1 = gateway.waitForFrame("executeResult", "r1", 60s);
  ASSERT_TRUE(read1);
  EXPECT_EQ(read1->frame["result"]["content"], "quick") << read1->text;
  EXPECT_TRUE(gateway.waitForFrame("modelCatalogResult", "m1", 60s));
  EXPECT_TRUE(gateway.waitForFrame("capabilityPolicyAck", "p1", 60s));
  // Shows that the three answers above came while even the first slow call was still held at the
  // gate.
  EXPECT_FALSE(gateway.waitForFrame("executeResult", "s0", 0ms));  // still waiting
  release.open();
  // The 40 slow calls and the one read.
  ASSERT_TRUE(gateway.waitForCount("executeResult", kSlow + 1, 60s));
  EXPECT_LE(mostPending.load(), 16u);
}

// Frames that cannot name their request get no reply; one that can is answered with its
// reply type's error (see the hostile gateway tests).
TEST_F(GatewaySession, MalformedFramesLeakNothingAndTheConnectionSurvives) {
  installCoreLog();
  // The ring is the process's: only what this test's frames logged is counted.
  const std::string mark = "malformed frames begin at " + std::to_string(nowEpochMs());
  logLine(LogLevel::Info, mark);
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  // In turn: an empty text, an array, JSON that breaks off, a requestId that is a number, and a
  // policy update whose enabled is a string. The last one alone names its request properly, so it
  // alone is answered.
  for (const char* bad : {"", "[]", "{\"apiKey\":\"sk-secret-value", "{\"type\":\"execute\",\"requestId\":5}",
                          "{\"type\":\"capabilityPolicyUpdate\",\"requestId\":\"p\",\"enabled\":\"sk-secret-value\"}"})
    gateway.sendRaw(bad);
  gateway.send({{"type", "noSuchCommand"}, {"requestId", "u1"}});
  // Sent behind the bad frames: its answer shows that the reader got past them all on the same
  // connection.
  gateway.send({{"type", "metricsRequest"}, {"requestId", "after"}});
  ASSERT_TRUE(gateway.waitForFrame("metricsResult", "after"));
  std::this_thread::sleep_for(100ms);
  auto ack = gateway.waitForFrame("capabilityPolicyAck", "p");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->frame["data"]["ok"], false);
  for (const auto& r : gateway.received()) {
    const std::string t = r.frame.value("type", "");
    // The unknown command u1 gets no reply either, so just these four types may appear among the
    // received frames.
    EXPECT_TRUE(t == "register" || t == "heartbeat" || t == "metricsResult" || t == "capabilityPolicyAck") << r.text;
    EXPECT_EQ(r.text.find("sk-secret"), std::string::npos) << r.text;
  }
  int bad = 0;
  bool marked = false;
  for (const auto& line : tailLog(300)) {
    if (line.find(mark) != std::string::npos) marked = true;
    if (marked && line.find("bad ws command") != std::string::npos) ++bad;
    // The bad frames carry a secret-looking value. A log line may say that a frame was bad but
    // must not quote it, and the same holds for the replies checked above.
    EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(marked);
  // One line for each of the five raw frames. The unknown command is well formed and does not
  // count as a bad one.
  EXPECT_EQ(bad, 5);
  // A single upgrade means that the link was not dropped and opened again along the way.
  EXPECT_EQ(gateway.upgradeCount(), 1u);
}

TEST_F(GatewaySession, RefusedRegistrationStillServesThenWaitsTheRejectedInterval) {
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.send({{"type", "registerRejected"}, {"reason", "quota"}});
  // The call serves two ends: a refused device still runs what it is sent, and the answer shows
  // that the rejection before it has been handled.
  gateway.send({{"type", "execute"}, {"requestId", "after"}, {"capabilityId", "x"}});
  ASSERT_TRUE(gateway.waitForFrame("executeResult", "after"));
  EXPECT_TRUE(core->isRejected());
  // Refused while the socket stays open: not online on that gateway.
  EXPECT_EQ(core->currentStatus(), ConnectionStatus::REJECTED);
  // The default is true, so a missing online key fails the check as well.
  EXPECT_EQ(core->statusJson().value("online", true), false);
  // The gateway's reason is said while the refusal stands.
  EXPECT_EQ(core->statusJson().value("rejectReason", ""), "quota");
  gateway.close();
  ASSERT_TRUE(waitStatus(ConnectionStatus::REJECTED));
  EXPECT_EQ(core->statusJson().value("rejectReason", ""), "quota");
  // The normal reconnect interval is 100 ms here; a refusal waits its own 60 s.
  std::this_thread::sleep_for(600ms);
  // Six normal intervals have passed without a second upgrade, so the refusal was remembered after
  // the socket closed.
  EXPECT_EQ(gateway.upgradeCount(), 1u);
  EXPECT_EQ(core->currentStatus(), ConnectionStatus::REJECTED);
}

TEST_F(GatewaySession, ReconnectRequestEndsTheWaitAfterARefusal) {
  // Refused by the first gateway; the user reconnects to it, then points the device elsewhere.
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.send({{"type", "registerRejected"}, {"reason", "quota"}});
  gateway.close();
  ASSERT_TRUE(waitStatus(ConnectionStatus::REJECTED));
  // Cuts short the long wait after a refusal; without it the second register would not come within
  // this test.
  core->requestReconnect();
  ASSERT_TRUE(gateway.waitForCount("register", 2));

  FakeGateway other;
  gateway.send({{"type", "registerRejected"}, {"reason", "quota"}});
  gateway.close();
  ASSERT_TRUE(waitStatus(ConnectionStatus::REJECTED));
  // The settings are replaced before the reconnect is asked for, so the connection it opens
  // already goes to the other gateway.
  core->replaceSettings(test::gatewaySettings(other.url()));
  core->requestReconnect();
  ASSERT_TRUE(other.waitForFrame("register"));
  EXPECT_TRUE(waitStatus(ConnectionStatus::CONNECTED));
  // Being accepted elsewhere clears the refusal: the flag and the reason go together, and the
  // status no longer has the key at all.
  EXPECT_FALSE(core->isRejected());
  EXPECT_FALSE(core->statusJson().contains("rejectReason"));
}

TEST_F(GatewaySession, GatewayClosingLeadsToAReconnect) {
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.close();
  // The first register frame counts too, so a count of 2 means the core came back by itself and
  // registered again.
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  EXPECT_EQ(gateway.upgradeCount(), 2u);
  EXPECT_TRUE(waitStatus(ConnectionStatus::CONNECTED));
}

TEST_F(GatewaySession, ReconnectRequestWhileConnectedSkipsTheWait) {
  auto o = test::fastOptions();
  // With a minute between normal tries, a second register that comes soon can only be due to the
  // request.
  o.reconnectMs = 60000;
  start(test::gatewaySettings(gateway.url()), o);
  ASSERT_TRUE(gateway.waitForFrame("register"));
  core->requestReconnect();
  EXPECT_TRUE(gateway.waitForCount("register", 2));
}

TEST_F(GatewaySession, ReconnectRequestMadeWhileConnectingIsNotLost) {
  auto o = test::fastOptions();
  o.reconnectMs = 60000;
  makeCore(test::gatewaySettings(gateway.url()), o);
  std::atomic<int> connecting{0};
  VodevuvaCore* c = core.get();
  // Asks for the reconnect from inside the first CONNECTING event, while the connection is being
  // opened. The counter lets this happen once; asking at every attempt would keep the link from
  // settling.
  core->setEventBroadcaster([&, c](const std::string& event, const json& data) {
    if (event == "status" && data["state"] == "CONNECTING" && connecting.fetch_add(1) == 0) c->requestReconnect();
  });
  // The loop starts after the listener is set, so the first CONNECTING event cannot be missed.
  runLoop();
  // The first connection, opened with the settings of before the request, is not served.
  ASSERT_TRUE(gateway.waitForUpgrades(2));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  std::this_thread::sleep_for(200ms);
  // Two upgrades but one register: the first connection was given up before it registered, and the
  // second is the one that serves.
  EXPECT_EQ(gateway.ofType("register").size(), 1u);
  EXPECT_EQ(gateway.upgradeCount(), 2u);
}

TEST_F(GatewaySession, RefusedUpgradeRetriesAfterTheReconnectInterval) {
  FakeGateway::Options go;
  go.refuseStatus = 503;
  FakeGateway refusing(go);
  start(test::gatewaySettings(refusing.url()));
  // A 503 says nothing against this device, so the next try follows after the normal interval and
  // the state is not a rejection.
  ASSERT_TRUE(refusing.waitForUpgrades(2));
  EXPECT_EQ(refusing.peer().upgrades()[0].answered, 503);
  EXPECT_NE(core->currentStatus(), ConnectionStatus::CONNECTED);
  EXPECT_FALSE(core->isRejected());
}

// A refused token is the gateway rejecting this device: it is said as such and not tried again
// every few seconds, only after the rejected interval or when the user saves another.
TEST_F(GatewaySession, RefusedTokenIsARejectionUntilTheNextReconnect) {
  installCoreLog();
  for (const int status : {401, 403}) {
    FakeGateway::Options go;
    // The core sends test-token while this gateway expects another, so the 401 comes from a real
    // comparison. The 403 is simply answered to every upgrade.
    if (status == 401) go.token = "other";  // the peer checks the token itself
    else go.refuseStatus = status;
    FakeGateway refusing(go);
    start(test::gatewaySettings(refusing.url()));
    ASSERT_TRUE(waitStatus(ConnectionStatus::REJECTED)) << status;
    EXPECT_EQ(refusing.peer().upgrades()[0].answered, status);
    const std::string said = "令牌被拒绝（HTTP " + std::to_string(status) + "）";
    int lines = 0;
    for (const auto& line : tailLog(300)) lines += line.find(said) != std::string::npos ? 1 : 0;
    // The text searched for contains the HTTP status, so the line of the 401 round, still in the
    // ring, is not counted in the 403 round.
    EXPECT_EQ(lines, 1) << status;
    // The normal reconnect interval is 100 ms here; a rejection waits its own 60 s.
    EXPECT_FALSE(refusing.waitForUpgrades(2, 600ms)) << status;
    // A request by the user ends the long wait here too, as it does after a refused registration.
    core->requestReconnect();
    EXPECT_TRUE(refusing.waitForUpgrades(2)) << status;
    finish();
  }
}

TEST_F(GatewaySession, StandaloneAndUnconfiguredNeverConnect) {
  struct Case {
    ConnectionKind connection;
    const char* token;
    ConnectionStatus status;
    bool online;
    bool configured;
  };
  // Standalone ignores the token: with or without one the device counts as configured and online.
  // In gateway mode an empty token means not configured, and no connection is tried.
  for (const Case& k : {Case{ConnectionKind::STANDALONE, "test-token", ConnectionStatus::STANDALONE, true, true},
                        Case{ConnectionKind::STANDALONE, "", ConnectionStatus::STANDALONE, true, true},
                        Case{ConnectionKind::GATEWAY, "", ConnectionStatus::NOT_CONFIGURED, false, false}}) {
    Settings s = test::gatewaySettings(gateway.url());
    s.connection = k.connection;
    s.vodevuvaToken = k.token;
    start(s);
    ASSERT_TRUE(waitStatus(k.status)) << enumName(k.connection);
    std::this_thread::sleep_for(200ms);  // several rounds of the loop
    const json st = core->statusJson();
    EXPECT_EQ(st["state"], toString(k.status));
    EXPECT_EQ(st["online"], k.online);
    EXPECT_EQ(st["configured"], k.configured);
    // The number of status keys is fixed here, so adding or removing one means changing this line
    // too.
    EXPECT_EQ(st.size(), 24u);
    finish();
  }
  // Counted over all three cases, though each was given the address of a gateway that would have
  // answered.
  EXPECT_EQ(gateway.upgradeCount(), 0u);
}

// A gateway nobody answers at: the status says why the link is down; once linked, nothing.
TEST_F(GatewaySession, ADownLinkSaysWhyInTheStatus) {
  // The test relies on nothing listening at this loopback port, so the connection is refused at
  // once and does not time out.
  Settings s = test::gatewaySettings("http://127.0.0.1:9");
  start(s);
  ASSERT_TRUE(waitStatus(ConnectionStatus::DISCONNECTED));
  const json down = core->statusJson();
  EXPECT_NE(down.value("linkError", "").find("connection refused at 127.0.0.1:9"), std::string::npos) << down.dump();
  finish();
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(waitStatus(ConnectionStatus::CONNECTED));
  // The reason belongs to a link that is down. Once connected the key is gone, not left empty.
  EXPECT_FALSE(core->statusJson().contains("linkError"));
  finish();
}

TEST_F(GatewaySession, StatusEventsOnlyOnChange) {
  Settings s = test::gatewaySettings(gateway.url());
  // The loop is not run, so the events counted are those of the three calls below. STANDALONE set
  // twice is one change and DISCONNECTED the second, which makes two events.
  s.vodevuvaToken.clear();
  makeCore(s);
  std::atomic<int> events{0};
  core->setEventBroadcaster([&](const std::string& e, const json&) { events += e == "status" ? 1 : 0; });
  core->setStatus(ConnectionStatus::STANDALONE);
  core->setStatus(ConnectionStatus::STANDALONE);
  core->setStatus(ConnectionStatus::DISCONNECTED);
  EXPECT_EQ(events.load(), 2);
}

TEST_F(GatewaySession, StopEndsTheLoopWhileConnected) {
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  core->stop();
  // Joining is the check itself: stop() has to wake the loop out of a live connection, or the test
  // would hang here. The gateway must then see the socket close.
  loop.join();
  EXPECT_TRUE(gateway.peer().waitForDisconnect());
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Counts over the whole ring, including lines of earlier tests, so callers take a number before
// and compare with it afterwards.
std::size_t receiveErrorsLogged() {
  std::size_t n = 0;
  for (const auto& line : tailLog(LogRing::kCapacity))
    if (line.find("websocket receive error") != std::string::npos) ++n;
  return n;
}

// A gateway out of reach is said once, not at every retry; the link that comes back ends the
// episode, so the next failure is said again.
TEST_F(GatewaySession, AGatewayOutOfReachIsSaidOncePerEpisode) {
  installCoreLog();
  const auto failures = [] {
    std::size_t n = 0;
    for (const auto& line : tailLog(LogRing::kCapacity))
      if (line.find("gateway connection failed: connect failed: connection refused") != std::string::npos) ++n;
    return n;
  };
  const std::size_t before = failures();
  makeCore(test::gatewaySettings("http://127.0.0.1:9"));
  std::atomic<int> connecting{0};
  core->setEventBroadcaster([&](const std::string& event, const json& data) {
    if (event == "status" && data["state"] == "CONNECTING") ++connecting;
  });
  runLoop();
  // The event comes at every change to CONNECTING, so the sixth one means that at least five tries
  // have failed before it.
  ASSERT_TRUE(test::eventually([&] { return connecting.load() >= 6; }));
  // Five or more failures, one line: the retries after the first are silent until a link has come
  // up in between.
  EXPECT_EQ(failures(), before + 1);
  finish();
}

// Closing the socket ourselves (reconnect, stop) is a clean end, not a receive failure.
TEST_F(GatewaySession, OwnCloseIsNotLoggedAsAReceiveError) {
  installCoreLog();
  const std::size_t before = receiveErrorsLogged();
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  for (int i = 0; i < 5; ++i) {
    core->requestReconnect();
    // Each round waits for its own register, the second for i = 0 and the sixth for i = 4, so
    // every request closes a connection that was in use.
    ASSERT_TRUE(gateway.waitForCount("register", 2 + i));
  }
  core->stop();
  // The loop has ended before the log is read, so a late line from the closing socket could not
  // slip past the count.
  loop.join();
  EXPECT_EQ(receiveErrorsLogged(), before);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The level is part of the text searched for, so the same message logged at another level would
// not count.
std::size_t clearTokenWarnings() {
  std::size_t n = 0;
  for (const auto& line : tailLog(LogRing::kCapacity))
    if (line.find("WARN  executor token sent without TLS") != std::string::npos) ++n;
  return n;
}

// A remote host over plain ws:// (reached here through a loopback proxy) gets one warning per
// connection; the loopback gateway of the other tests gets none.
TEST_F(GatewaySession, TokenInClearIsWarnedOncePerConnection) {
  installCoreLog();
  test::ConnectProxy proxy;
  // The proxy must be in the environment before the core connects, since it is the way by which
  // the made-up host is reached.
  test::ScopedEnv env("http_proxy", proxy.url().c_str());
  const std::string url = gateway.url();
  const std::string remote = "ws://gateway.invalid" + url.substr(url.rfind(':'));
  const std::size_t before = clearTokenWarnings();
  start(test::gatewaySettings(remote));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  EXPECT_EQ(clearTokenWarnings(), before + 1);
  core->requestReconnect();
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  // The warning belongs to the connection and not to the process, so the second connection adds
  // one more.
  EXPECT_EQ(clearTokenWarnings(), before + 2);
  // The warning speaks of the token and must not contain it; every line in the ring is checked.
  for (const auto& line : tailLog(LogRing::kCapacity)) EXPECT_EQ(line.find("test-token"), std::string::npos) << line;
  finish();

  // A fresh starting count, taken after the remote core has finished, so that none of its warnings
  // can be put down to the loopback link.
  const std::size_t afterRemote = clearTokenWarnings();
  FakeGateway local;
  start(test::gatewaySettings(local.url()));
  ASSERT_TRUE(local.waitForFrame("register"));
  EXPECT_EQ(clearTokenWarnings(), afterRemote);
  finish();
}

}  // namespace
}  // namespace qm
