#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "apps/app_installer.h"
#include "core/core_log.h"
#include "core/gateway_protocol.h"
#include "core_fixture.h"
#include "extensions/capability_pack.h"
#include "foundation/credential.h"
#include "foundation/json_parse.h"
#include "ipc_peer.h"
#include "peers/model_endpoint.h"
#include "protocol/envelope.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/process_scan.h"
#include "workspace/capabilities_fs.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string deepArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deepObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  return text + "1" + std::string(depth, '}');
}

// A WebSocket frame header from the server (unmasked) announcing `length` payload bytes.
std::string frameHeader(int opcode, bool fin, std::uint64_t length) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) return h + static_cast<char>(length);
  if (length < 65536) return h + static_cast<char>(126) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF);
  h += static_cast<char>(127);
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// The core against a gateway that sends what no gateway should; a workspace with one file and
// the file capabilities, so a sane read_file shows the link still (or again) serves.
class HostileGateway : public CoreFixture {
 protected:
  explicit HostileGateway(FakeGateway::Options go = {}) : gateway(std::move(go)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(addFileWorkspace());
    CapabilityDef echo;
    echo.name = "echo";
    echo.parameters = json{{"type", "object"}};
    echo.handler = [](const json& args) { return json{{"echo", args}}; };
    registry.add(echo);
  }

  void connect(CoreOptions o = test::fastOptions()) {
    start(test::gatewaySettings(gateway.url()), o);
    ASSERT_TRUE(gateway.waitForFrame("register"));
  }

  void expectSaneReadFile(const std::string& requestId) {
    gateway.send({{"type", "execute"},
                  {"requestId", requestId},
                  {"capabilityId", "read_file"},
                  {"args", {{"workspace", wsId}, {"path", "a.txt"}}}});
    auto r = gateway.waitForFrame("executeResult", requestId, test::kHangLimit);
    ASSERT_TRUE(r) << requestId;
    EXPECT_NE(r->text.find("hello from the workspace"), std::string::npos) << r->text;
  }

  // Every frame the core sent that answers this request (task progress aside).
  std::vector<json> answersTo(const std::string& requestId) const {
    std::vector<json> out;
    for (const auto& r : gateway.received())
      if (r.frame.is_object() && r.frame.value("requestId", "") == requestId && r.frame.value("type", "") != "taskStatus")
        out.push_back(r.frame);
    return out;
  }

  // Waits for the answer of type `type`, then a little for a second one that must not come.
  json onlyAnswer(const std::string& requestId, const std::string& type) {
    if (!gateway.waitForFrame(type, requestId, test::kHangLimit)) return json();
    std::this_thread::sleep_for(50ms);
    const auto all = answersTo(requestId);
    EXPECT_EQ(all.size(), 1u) << requestId;
    return all.empty() ? json() : all.front();
  }

  FakeGateway gateway;
};

TEST_F(HostileGateway, DeepFramesAreRefusedAnsweredOnceAndTheCoreServesOn) {
  connect();
  struct Case {
    const char* type;
    const char* field;
    bool objects;
    const char* replyType;
    std::vector<std::string> errorPath;
  };
  const std::vector<Case> cases = {
      {"execute", "args", false, "executeResult", {"result", "error"}},
      {"execute", "args", true, "executeResult", {"result", "error"}},
      {"execute", "invocation", true, "executeResult", {"result", "error"}},
      {"execute", "env", false, "executeResult", {"result", "error"}},
      {"configUpdate", "config", true, "configAck", {"data", "error"}},
      {"agentCommand", "command", true, "agentCommandResult", {"data", "error"}},
      {"modelGenerate", "messages", false, "modelGenerateResult", {"data", "error"}},
      {"capabilityPolicyUpdate", "enabled", false, "capabilityPolicyAck", {"data", "error"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string id = "deep-" + std::to_string(++n);
    const std::string deep = k.objects ? deepObjects(100000) : deepArrays(100000);
    // The request id comes after the deep member, as it does in a frame with sorted keys.
    gateway.sendRaw(std::string("{\"type\":\"") + k.type + "\",\"capabilityId\":\"read_file\",\"" + k.field +
                    "\":" + deep + ",\"requestId\":\"" + id + "\"}");
    const json answer = onlyAnswer(id, k.replyType);
    ASSERT_TRUE(answer.is_object()) << k.type << " " << k.field;
    const json& error = answer[k.errorPath[0]][k.errorPath[1]];
    ASSERT_TRUE(error.is_string()) << answer;
    EXPECT_NE(error.get<std::string>().find("nested deeper than 512 levels"), std::string::npos) << answer;
  }
  // Unaddressed or unanswered deep frames are only logged.
  gateway.sendRaw("{\"type\":\"delegatedTask\",\"task\":" + deepArrays(100000) + ",\"requestId\":\"deep-x\"}");
  gateway.sendRaw(deepArrays(100000));
  expectSaneReadFile("sane-1");
  EXPECT_TRUE(answersTo("deep-x").empty());

  // Nesting just inside the limit is served, and the echo copies, serialises and frees it on
  // the job's and the reader's threads.
  const std::size_t inside = kJsonMaxDepth - 2;  // the frame and "args" are two levels
  gateway.sendRaw("{\"type\":\"execute\",\"requestId\":\"edge\",\"capabilityId\":\"echo\",\"args\":{\"deep\":" +
                  deepArrays(inside) + "}}");
  const json edge = onlyAnswer("edge", "executeResult");
  ASSERT_TRUE(edge.is_object());
  json echoed = edge["result"]["echo"]["deep"];
  std::size_t depth = 0;
  while (echoed.is_array() && !echoed.empty()) {
    ++depth;
    json next = echoed[0];
    echoed = std::move(next);
  }
  EXPECT_EQ(depth + 1, inside);  // the innermost array is empty
  EXPECT_EQ(gateway.upgradeCount(), 1u);
}

TEST_F(HostileGateway, AddressedMalformedFramesGetExactlyOneAnswer) {
  connect();
  struct Case {
    json frame;
    const char* replyType;
    std::vector<std::string> failurePath;  // where the answer says it failed
    json failureValue;
  };
  const std::vector<Case> cases = {
      {{{"type", "execute"}, {"capabilityId", 5}}, "executeResult", {"result", "errorCode"}, "INVALID_ARGUMENT"},
      {{{"type", "execute"}, {"capabilityId", nullptr}}, "executeResult", {"result", "errorCode"}, "INVALID_ARGUMENT"},
      {{{"type", "execute"}, {"capabilityId", "read_file"}, {"invocation", 5}},
       "executeResult", {"result", "errorCode"}, "INVALID_ARGUMENT"},
      {{{"type", "execute"}, {"capabilityId", "read_file"}, {"invocation", {{"taskId", 5}}}},
       "executeResult", {"result", "errorCode"}, "INVALID_ARGUMENT"},
      {{{"type", "capabilityPolicyUpdate"}, {"capabilityId", "x"}, {"enabled", "no"}},
       "capabilityPolicyAck", {"data", "ok"}, false},
      {{{"type", "agentEvents"}, {"sessionId", "gateway:s"}, {"afterSequence", "3"}},
       "agentEventsResult", {"data", "conversationId"}, "gateway:s"},
      {{{"type", "agentEvents"}, {"sessionId", "gateway:s"}, {"limit", "all"}},
       "agentEventsResult", {"data", "conversationId"}, "gateway:s"},
      {{{"type", "taskRun"}, {"task", 5}}, "taskResult", {}, nullptr},
      {{{"type", "agentCommand"}}, "agentCommandResult", {"data", "accepted"}, false},
      {{{"type", "resolutionToolExecute"}, {"capability", 7}}, "resolutionToolResult", {}, nullptr},
      {{{"type", "validateCapabilityArgs"}, {"capabilityId", {1}}}, "validateCapabilityArgsResult",
       {"validation", "valid"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json frame = cases[i].frame;
    frame["requestId"] = "bad-" + std::to_string(i);
    gateway.send(frame);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const json answer = onlyAnswer("bad-" + std::to_string(i), k.replyType);
    ASSERT_TRUE(answer.is_object()) << k.frame;
    EXPECT_EQ(answer.size(), 3u) << answer;
    if (k.failurePath.empty()) {
      EXPECT_TRUE(answer.dump().find("type must be") != std::string::npos) << answer;
      continue;
    }
    EXPECT_EQ(answer[k.failurePath[0]][k.failurePath[1]], k.failureValue) << answer;
  }
  EXPECT_TRUE(core->capabilityPolicy().isEnabled("x"));
  expectSaneReadFile("sane-2");
}

TEST_F(HostileGateway, OversizeAndImpossibleLengthsDropTheLinkAndItReopens) {
  CoreOptions o = test::fastOptions();
  o.ws.maxMessageBytes = 64 * 1024;
  o.ws.pingIntervalMs = 300000;  // only the core's own check can drop the link within the wait below
  connect(o);
  // Just at the limit is still a frame like any other.
  const std::string pad(64 * 1024 - 200, 'p');
  const json atLimit = {{"type", "execute"}, {"requestId", "at-limit"}, {"capabilityId", "echo"}, {"args", {{"pad", pad}}}};
  std::string text = atLimit.dump();
  text.insert(text.size() - 1, std::string(64 * 1024 - text.size(), ' '));
  ASSERT_EQ(text.size(), 64u * 1024);
  gateway.sendRaw(text);
  ASSERT_TRUE(gateway.waitForFrame("executeResult", "at-limit"));

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string over(64 * 1024 + 1, 'x');
  const std::string third(30000, 'y');
  const std::vector<Case> cases = {
      {"impossible length", frameHeader(1, true, 0x7FFFFFFFFFFFFFFFull) + "{\"type\":"},
      {"one frame over the limit", frameHeader(1, true, over.size()) + over},
      {"fragments over the limit", frameHeader(1, false, third.size()) + third + frameHeader(0, false, third.size()) +
                                       third + frameHeader(0, true, third.size()) + third},
  };
  std::size_t upgrades = gateway.upgradeCount();
  for (const Case& k : cases) {
    gateway.peer().sendBytes(k.bytes);
    // Dropped by the core itself: long before a ping would find the link dead.
    ASSERT_TRUE(gateway.waitForUpgrades(upgrades + 1, 60s)) << k.name;
    ++upgrades;
    ASSERT_TRUE(gateway.waitForCount("register", upgrades)) << k.name;
    expectSaneReadFile(std::string("after ") + k.name);
  }
  // The core said why it left: 1009, message too big.
  bool tooBig = false;
  for (const auto& f : gateway.peer().frames())
    if (f.opcode == 8 && f.payload.size() >= 2 && (static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1])) == 1009)
      tooBig = true;
  EXPECT_TRUE(tooBig);
}

// A frame that breaks the WebSocket protocol drops the link, which reopens; the log names what
// was broken in the library's own words, not its error number.
TEST_F(HostileGateway, ProtocolBreaksAreNamedForWhatTheyAre) {
  installCoreLog();
  connect();
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", frameHeader(1, true, 2) + "\xC3\x28", "The WebSocket frame payload was not valid utf8"},
      {"a masked frame", std::string("\x81\x82", 2) + "abcd" + "xy", "The WebSocket frame was masked"},
      {"a reserved opcode", frameHeader(3, true, 0), "The WebSocket frame contained an illegal opcode"},
      {"reserved bits", std::string("\xC1\x00", 2), "The WebSocket frame contained illegal reserved bits"},
  };
  std::size_t upgrades = gateway.upgradeCount();
  for (const Case& k : cases) {
    gateway.peer().sendBytes(k.bytes);
    ASSERT_TRUE(gateway.waitForUpgrades(upgrades + 1, test::kHangLimit)) << k.name;
    ++upgrades;
    ASSERT_TRUE(gateway.waitForCount("register", upgrades)) << k.name;
    const std::string line = std::string("websocket receive error: a frame that breaks the WebSocket protocol (") +
                             k.logged + ")";
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& l : tailLog(LogRing::kCapacity))
        if (l.find(line) != std::string::npos) return true;
      return false;
    })) << k.name;
  }
  for (const auto& l : tailLog(LogRing::kCapacity)) EXPECT_EQ(l.find("(error "), std::string::npos) << l;
  expectSaneReadFile("after protocol breaks");
}

TEST_F(HostileGateway, DeadLinkIsNoticedAndReopened) {
  CoreOptions o = test::fastOptions();
  // Each pong may take seconds on a busy machine and still be in time.
  o.ws.pingIntervalMs = 5000;
  o.ws.sendTimeoutMs = 300000;  // nothing slower than the pings can notice it within a minute
  connect(o);
  // A live gateway answers the pings, however quiet it is otherwise: a second ping on the first
  // link shows the first one's answer kept it.
  const auto pings = [&] {
    std::size_t n = 0;
    for (const auto& f : gateway.peer().frames()) n += f.opcode == 9 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return pings() >= 2; }));
  EXPECT_EQ(gateway.upgradeCount(), 1u);

  const auto deaf = Clock::now();
  gateway.peer().goDeaf();
  // A ping after 5 s of silence, 5 s for its answer, then the reconnect delay of 100 ms.
  // Noticed by the shortened pings, not by anything slower.
  ASSERT_TRUE(gateway.waitForUpgrades(2, test::kHangLimit));
  EXPECT_LT(gateway.peer().upgrades()[1].connectedAt - deaf, 60s);
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  expectSaneReadFile("after-dead-link");
}

// A pack call's time-out counts from when the gateway asked: one that spent it waiting for a
// thread behind a pack that never answers is answered as timed out and its request never sent.
TEST_F(HostileGateway, PackCallThatOutwaitsItsTimeOutForAThreadIsAnsweredAndNeverSent) {
  constexpr int kQuickTimeoutMs = 300;
  test::Gate held;
  std::atomic<int> heldRequests{0}, quickRequests{0};
  // However the test ends, the held call leaves and the core is gone before what it uses.
  struct Release {
    test::Gate& gate;
    std::function<void()> finish;
    ~Release() {
      gate.open();
      finish();
    }
  } release{held, [this] { finish(); }};
  CapabilityPackHost packs(registry, dir / "packs",
                           [&](const std::string&, const std::string& url, const std::string&,
                               const std::map<std::string, std::string>&, int) {
                             if (url.find("/held") == std::string::npos) {
                               quickRequests.fetch_add(1);
                               return HttpResponse{200, "{\"quick\":true}", ""};
                             }
                             heldRequests.fetch_add(1);
                             held.wait(std::chrono::minutes(10));
                             return HttpResponse{200, "{\"held\":true}", ""};
                           });
  const json manifest = {
      {"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"},
      {"packageId", "queued"}, {"version", "1.0.0"}, {"serial", "00000000-0000-4000-8000-000000000001"},
      {"capabilities", json::array({
          {{"name", "pack_held"}, {"effect", "READ_ONLY"}, {"http", {{"url", "https://127.0.0.1/held"}, {"timeoutMs", 600000}}}},
          {{"name", "pack_quick"}, {"effect", "READ_ONLY"}, {"http", {{"url", "https://127.0.0.1/quick"}, {"timeoutMs", kQuickTimeoutMs}}}},
      })}};
  std::filesystem::create_directories(dir / "packs" / "queued");
  {
    std::ofstream out(dir / "packs" / "queued" / "plugin.manifest.json");
    out << manifest.dump();
  }
  CapabilityPackHost::LoadedPack pack;
  std::vector<CapabilityDef> defs;
  std::string error;
  ASSERT_TRUE(packs.loadPack(dir / "packs" / "queued" / "plugin.manifest.json", &pack, &defs, &error)) << error;
  for (auto& def : defs) registry.add(std::move(def));
  CoreOptions o = test::fastOptions();
  o.maxExtensionJobs = 1;
  connect(o);

  gateway.send({{"type", "execute"}, {"requestId", "held"}, {"capabilityId", "pack_held"}});
  ASSERT_TRUE(test::eventually([&] { return heldRequests.load() == 1; }, test::kHangLimit));
  gateway.send({{"type", "execute"}, {"requestId", "queued"}, {"capabilityId", "pack_quick"}});
  // Frames are read in order: once this is answered, the queued call has been asked.
  expectSaneReadFile("after-queued");
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuickTimeoutMs + 50));
  held.open();

  json queued = onlyAnswer("queued", "executeResult");
  ASSERT_TRUE(queued.is_object());
  EXPECT_EQ(queued["result"]["code"], "CAPABILITY_REQUEST_FAILED") << queued;
  EXPECT_NE(queued["result"].value("error", "").find("timed out"), std::string::npos) << queued;
  EXPECT_NE(queued["result"].value("error", "").find("not sent"), std::string::npos) << queued;
  EXPECT_EQ(quickRequests.load(), 0);
  json first = onlyAnswer("held", "executeResult");
  EXPECT_EQ(first["result"]["held"], true) << first;
}

class SilentGateway : public HostileGateway {
 protected:
  static FakeGateway::Options silent() {
    FakeGateway::Options go;
    go.answerClose = false;
    return go;
  }
  SilentGateway() : HostileGateway(silent()) {}
};

TEST_F(SilentGateway, LinkFailureReconnectsAfterTheDelayWithoutWaitingOnTheSilentPeer) {
  CoreOptions o = test::fastOptions();
  o.reconnectMs = 500;
  o.ws.sendTimeoutMs = 60000;
  connect(o);
  const auto sent = Clock::now();
  gateway.peer().sendBytes(frameHeader(1, true, 0x7FFFFFFFFFFFFFFFull));
  ASSERT_TRUE(gateway.waitForUpgrades(2, 90s));
  // The closing handshake the peer never answers ends at its own 2 s limit, then the reconnect
  // delay passes; waiting on the silent peer would take the send limit of a minute.
  const auto took = gateway.peer().upgrades()[1].connectedAt - sent;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 30s);
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  expectSaneReadFile("after-silence");
}

TEST_F(SilentGateway, StopIsNotHeldByAPeerThatNeverAnswersTheClose) {
  CoreOptions o = test::fastOptions();
  o.ws.sendTimeoutMs = 300000;
  o.ws.closeTimeoutMs = 300000;
  connect(o);
  const auto stopping = Clock::now();
  finish();
  // A stop gives up the closing handshake at once; held by the peer, it would take one of the
  // 5 min limits, or for ever.
  EXPECT_LT(Clock::now() - stopping, 60s);
  EXPECT_TRUE(gateway.peer().waitForClose(test::kHangLimit));
}

// How many resident bytes a heap byte may cost: the sanitizers keep freed blocks for a while, and
// the thread sanitizer's shadow memory is resident too.
#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kResidentPerHeapByte = 8;
#else
constexpr std::int64_t kResidentPerHeapByte = 4;
#endif

// A HEAVY core whose model never answers, a pack capability that never answers, and the file
// workspace: every kind of work a gateway can pile up is at hand.
class FloodedGateway : public HostileGateway {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HostileGateway::SetUp());
    CapabilityDef pack;
    pack.name = "pack_silent";
    pack.source = "capability-pack:silent";
    pack.sourceType = "CAPABILITY_PACK";
    pack.handler = [this](const json&) {
      packGate.wait(std::chrono::minutes(10));
      return json{{"late", true}};
    };
    registry.add(pack);
    endpoint.otherwise([](const test::ModelCall&) { return test::ModelStep::stall(); });
    Settings s = test::gatewaySettings(gateway.url());
    s.mode = ExecutorMode::HEAVY;
    start(s, test::fastOptions());
    ASSERT_TRUE(gateway.waitForFrame("register"));
    gateway.send({{"type", "configUpdate"}, {"requestId", "cfg"}, {"config", {{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}}});
    auto ack = gateway.waitForFrame("configAck", "cfg");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->frame["data"]["ok"], true) << ack->text;
    core->setEventBroadcaster([this](const std::string& event, const json& data) {
      const std::size_t bytes = data.dump().size();
      std::lock_guard<std::mutex> lock(eventsMutex);
      eventBytes.emplace_back(event, bytes);
    });
  }
  void TearDown() override {
    packGate.open();
    HostileGateway::TearDown();
  }


  // Answers of `type` to the ids "<prefix><n>", and how many of them carry `error`.
  std::size_t answersWith(const std::string& type, const std::string& prefix, const std::string& error) const {
    std::size_t n = 0;
    for (const auto& r : gateway.ofType(type))
      if (r.frame.value("requestId", "").rfind(prefix, 0) == 0 && r.text.find(error) != std::string::npos) ++n;
    return n;
  }

  std::size_t stagingFiles(std::int64_t* bytes) const {
    std::size_t files = 0;
    *bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(core->apps().stagingDirectory(), ec)) {
      ++files;
      *bytes += static_cast<std::int64_t>(std::filesystem::file_size(e.path(), ec));
    }
    return files;
  }

  test::Gate packGate;  // outlives the core, whose jobs may still be leaving it
  test::ModelEndpoint endpoint;
  std::mutex eventsMutex;
  std::vector<std::pair<std::string, std::size_t>> eventBytes;
};

// A row per kind of work a hostile gateway can pile up: each floods its kind, then the device's
// own read_file is answered (for the pack and the model calls, which never end, while they still
// fill their rooms), the kind holds no more than its room (the rest refused, each once, with a
// clear error) and memory stays under a fixed ceiling. How soon the read comes under each flood
// is a figure of bench_core.
TEST_F(FloodedGateway, EveryKindOfWorkHasItsOwnRoomAndNoneStarvesAnother) {
  const CoreOptions& o = core->options();
  const std::string text1MiB(std::size_t{1} << 20, 'd');
  const std::string text256KiB(std::size_t{256} << 10, 'm');
  constexpr int kPackCalls = 300, kModelCalls = 200, kCommits = 2000, kTransfers = 24, kDelegated = 100;
  constexpr std::int64_t kDeclared = std::int64_t{100} << 20;
  const std::string chunk64 = base64Encode(std::vector<std::uint8_t>(64 << 10, 'z'));
  const AppInstallerOptions installerBounds;

  struct Row {
    const char* name;
    std::function<void()> flood;
    std::function<void()> check;
    std::int64_t heapBound;  // bytes the kind may hold, before the sanitizers' share
  };
  const std::vector<Row> rows = {
      {"delegatedTask with 1 MiB of text",
       [&] {
         for (int i = 0; i < kDelegated; ++i)
           gateway.send({{"type", "delegatedTask"}, {"taskId", "d" + std::to_string(i)}, {"phase", "running"}, {"task", text1MiB}});
       },
       [&] {
         auto told = [&] {
           std::vector<std::size_t> sizes;
           std::lock_guard<std::mutex> lock(eventsMutex);
           for (const auto& [event, bytes] : eventBytes)
             if (event == "delegatedTask") sizes.push_back(bytes);
           return sizes;
         };
         ASSERT_TRUE(test::eventually([&] { return told().size() == kDelegated; }, test::kHangLimit));
         // Each frame told the clients what changed, not every record again.
         for (const std::size_t bytes : told()) EXPECT_LT(bytes, 2 * VodevuvaCore::kDelegatedTextBytes);
         const json tasks = core->delegatedTasksJson();
         ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kDelegated));
         const std::string kept = tasks[0]["task"];
         EXPECT_LT(kept.size(), VodevuvaCore::kDelegatedTextBytes + 64);
         EXPECT_NE(kept.find("[cut: 1048576 bytes in all]"), std::string::npos) << kept.substr(kept.size() - 64);
       },
       std::int64_t{kDelegated} * 64 << 10},
      {"installAppCommit x2000",
       [&] {
         for (int i = 0; i < kCommits; ++i)
           gateway.send({{"type", "installAppCommit"}, {"requestId", "c" + std::to_string(i)}, {"chunks", 1}});
       },
       [&] {
         // Every commit answered once: past the room refused at once, the others by their job.
         ASSERT_TRUE(gateway.waitForCount("installAppAck", kCommits, 300s));
         EXPECT_EQ(answersWith("installAppAck", "c", "Application transfer was not started") +
                       answersWith("installAppAck", "c", "too many app install commits waiting"),
                   static_cast<std::size_t>(kCommits));
       },
       std::int64_t{64} << 20},
      {"slow model with HEAVY modelGenerate",
       [&] {
         for (int i = 0; i < kModelCalls; ++i)
           gateway.send({{"type", "modelGenerate"},
                         {"requestId", "g" + std::to_string(i)},
                         {"messages", json::array({{{"role", "user"}, {"content", text256KiB}}})}});
       },
       [&] {
         const std::size_t past = kModelCalls - o.longRoom.jobs;
         ASSERT_TRUE(test::eventually(
             [&] { return answersWith("modelGenerateResult", "g", "too many long jobs") == past; }));
         EXPECT_EQ(core->pendingJobs(WorkKind::Long), o.longRoom.jobs);
       },
       std::int64_t{32} * (256 << 10) * 4},
      {"pack that never answers",
       [&] {
         for (int i = 0; i < kPackCalls; ++i)
           gateway.send({{"type", "execute"}, {"requestId", "p" + std::to_string(i)}, {"capabilityId", "pack_silent"}});
       },
       [&] {
         const std::size_t past = kPackCalls - o.extensionRoom.jobs;
         ASSERT_TRUE(test::eventually(
             [&] { return answersWith("executeResult", "p", "too many extension capability calls") == past; }));
         EXPECT_EQ(core->pendingJobs(WorkKind::Extension), o.extensionRoom.jobs);
       },
       std::int64_t{16} << 20},
      {"transfers never committed",
       [&] {
         for (int i = 0; i < kTransfers; ++i)
           gateway.send({{"type", "installAppStart"},
                         {"requestId", "t" + std::to_string(i)},
                         {"packageId", "app" + std::to_string(i)},
                         {"version", "1.0.0"},
                         {"size", kDeclared},
                         {"sha256", std::string(64, 'a')}});
         for (int i = 0; i < kTransfers; ++i)
           gateway.send({{"type", "installAppChunk"}, {"requestId", "t" + std::to_string(i)}, {"sequence", 0},
                         {"data", chunk64}});
       },
       [&] {
         const std::size_t fit = static_cast<std::size_t>(installerBounds.maxStagingBytes / kDeclared);
         const std::size_t refused = kTransfers - fit;
         // Each refused start, and then its chunk, answered.
         ASSERT_TRUE(gateway.waitForCount("installAppAck", kCommits + 2 * refused, test::kHangLimit));
         EXPECT_EQ(answersWith("installAppAck", "t", "Application staging is full"), refused);
         std::int64_t staged = 0;
         EXPECT_EQ(stagingFiles(&staged), fit);
         EXPECT_LE(staged, installerBounds.maxStagingBytes);
         // The gateway leaves: no chunk of them can come any more, and their files go.
         gateway.close();
         ASSERT_TRUE(gateway.waitForUpgrades(2, test::kHangLimit));
         ASSERT_TRUE(gateway.waitForCount("register", 2));
         EXPECT_EQ(core->apps().openTransfers(), 0u);
         EXPECT_EQ(stagingFiles(&staged), 0u);
       },
       std::int64_t{16} << 20},
  };
  // What no room bounds: the address sanitizer's quarantine of freed blocks (256 MiB) and the
  // peer's own copies of the frames it sent, whose shadow the thread sanitizer keeps resident too.
#if defined(__SANITIZE_THREAD__)
  constexpr std::int64_t kSlack = std::int64_t{768} << 20;
#else
  constexpr std::int64_t kSlack = std::int64_t{448} << 20;
#endif
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t before = test::peakResidentBytes();
    row.flood();
    ASSERT_NO_FATAL_FAILURE(expectSaneReadFile("read-" + std::to_string(++n)));
    ASSERT_NO_FATAL_FAILURE(row.check());
    const std::int64_t grown = test::peakResidentBytes() - before;
    EXPECT_LT(grown, kResidentPerHeapByte * row.heapBound + kSlack) << (grown >> 20) << " MiB";
  }
  ASSERT_NO_FATAL_FAILURE(expectSaneReadFile("read-last"));
}

// Local clients that connect and never send, or send one byte of a line and go quiet, hold no
// slot a working client needs.
TEST_F(HostileGateway, FortySilentLocalClientsLeaveRoomForStatus) {
  struct Row {
    const char* name;
    std::string sent;
    const char* told;
  };
  const Row rows[] = {{"nothing sent", "", "ipc slot given to another client: no request came"},
                      {"one byte sent", "{", "ipc slot given to another client: no "}};
  CoreOptions o = test::fastOptions();
  constexpr std::size_t kIdle = 40;
  ASSERT_LT(o.ipc.maxClients, kIdle);
  int rowNumber = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A core and a socket of its own, so no client of an earlier row still holds a slot.
    core.reset();
    o.ipcPipeName = (dir / ("ui-" + std::to_string(++rowNumber) + ".sock")).string();
    makeCore(test::gatewaySettings(gateway.url()), o);
    std::string error;
    ASSERT_TRUE(core->startIpc(&error)) << error;
    std::vector<std::unique_ptr<test::IpcPeer>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<test::IpcPeer>(o.ipcPipeName));
      if (!row.sent.empty()) {
        ASSERT_TRUE(idle.back()->send(row.sent));
      }
    }
    test::IpcPeer working(o.ipcPipeName);
    ASSERT_TRUE(working.send(ipc::requestLine("s", "status", json::object()) + "\n"));
    const json status = working.message();
    EXPECT_EQ(status["id"], "s");
    EXPECT_EQ(status["ok"], true) << status;
    // A slot is handed over, its holder told and closed, before the newcomer is read: each
    // arrival past the limit took exactly one, and every one told is there to be read now.
    std::size_t told = 0;
    for (auto& peer : idle) {
      while (const auto line = peer->lineNow()) {
        if (line->find(row.told) != std::string::npos) {
          ++told;
          EXPECT_TRUE(peer->waitClosed());
          break;
        }
      }
    }
    EXPECT_EQ(told, kIdle + 1 - o.ipc.maxClients);
  }
}

}  // namespace
}  // namespace qm
