#include <gtest/gtest.h>

#include "core/gateway_protocol.h"
#include "core_fixture.h"
#include "foundation/json_parse.h"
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
    auto r = gateway.waitForFrame("executeResult", requestId, 20s);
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
    if (!gateway.waitForFrame(type, requestId, 20s)) return json();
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
    // Dropped by the core itself: long before the 25 s ping would find the link dead.
    ASSERT_TRUE(gateway.waitForUpgrades(upgrades + 1, 15s)) << k.name;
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

TEST_F(HostileGateway, DeadLinkIsNoticedAndReopened) {
  CoreOptions o = test::fastOptions();
  o.ws.pingIntervalMs = 200;
  connect(o);
  // A live gateway answers the pings, however quiet it is otherwise.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(gateway.upgradeCount(), 1u);
  bool pinged = false;
  for (const auto& f : gateway.peer().frames()) pinged = pinged || f.opcode == 9;
  EXPECT_TRUE(pinged);

  const auto deaf = Clock::now();
  gateway.peer().goDeaf();
  // A ping after 200 ms of silence, 200 ms for its answer, then the reconnect delay of 100 ms;
  // the rest is slack for a loaded machine (the default interval is 25 s).
  ASSERT_TRUE(gateway.waitForUpgrades(2, 30s));
  EXPECT_LT(gateway.peer().upgrades()[1].connectedAt - deaf, 200ms + 200ms + 100ms + 3s);
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  expectSaneReadFile("after-dead-link");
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

TEST_F(SilentGateway, LinkFailureReconnectsWithinTheDelayPlusThreeSeconds) {
  CoreOptions o = test::fastOptions();
  o.reconnectMs = 500;
  connect(o);
  const auto sent = Clock::now();
  gateway.peer().sendBytes(frameHeader(1, true, 0x7FFFFFFFFFFFFFFFull));
  ASSERT_TRUE(gateway.waitForUpgrades(2, 30s));
  EXPECT_LT(gateway.peer().upgrades()[1].connectedAt - sent, 3500ms);
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  expectSaneReadFile("after-silence");
}

TEST_F(SilentGateway, StopIsNotHeldByAPeerThatNeverAnswersTheClose) {
  connect();
  const auto stopping = Clock::now();
  finish();
  EXPECT_LT(Clock::now() - stopping, 3s);
  EXPECT_TRUE(gateway.peer().waitForClose(1s));
}

}  // namespace
}  // namespace qm
