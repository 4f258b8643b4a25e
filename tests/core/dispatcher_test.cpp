/*
 * Drives the core with frames from a fake gateway and checks the replies; where no link is needed,
 * it calls the handlers or the core itself. The connected tests first wait for the register frame,
 * then send a frame and match its reply by type and requestId. Frames that get no reply are
 * followed by one that does, and since frames take effect in order, that reply shows the earlier
 * frame has been handled. The delegated-task tests feed one table inside the core and read it back
 * through its JSON views.
 */
#include <gtest/gtest.h>

#include <iostream>

#include <atomic>

#include "core/gateway_protocol.h"
#include "core_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;
using namespace std::chrono_literals;

// Each test picks its own way in: connect() for a live link, or makeCore() for a core whose loop
// is not run.
class Dispatcher : public CoreFixture {
 protected:
  // Returns once the gateway has seen the register frame, so what a test sends next goes to a
  // registered device. The settings, mode included, are fixed before the core starts.
  void connect(ExecutorMode mode = ExecutorMode::LIGHT) {
    Settings s = test::gatewaySettings(gateway.url());
    s.mode = mode;
    start(s);
    ASSERT_TRUE(gateway.waitForFrame("register"));
  }
  // Sends one frame and waits for the reply of the given type with the same requestId. When none
  // comes it returns a null value, so the caller's comparison fails instead of reading a missing
  // frame.
  json ask(const json& frame, const std::string& replyType) {
    gateway.send(frame);
    auto r = gateway.waitForFrame(replyType, frame.value("requestId", ""));
    if (!r) return json();
    // A reply has its type, its requestId and one payload key, which is result, validation or data
    // depending on the reply type. A fourth key would change what the gateway receives.
    EXPECT_EQ(r->frame.size(), 3u) << r->text;
    return r->frame;
  }
  FakeGateway gateway;
};

// None of these capabilities is registered, yet each request gets an answer of its own reply type,
// so the gateway is not left waiting for one the device cannot serve.
TEST_F(Dispatcher, InlineRefusalsAndPolicy) {
  connect();
  EXPECT_EQ(ask({{"type", "resolutionToolExecute"}, {"requestId", "a"}, {"capabilityId", "x"}}, "resolutionToolResult")["result"],
            (json{{"error", "Capability does not support resolution: x"}}));
  EXPECT_EQ(ask({{"type", "validateCapabilityArgs"}, {"requestId", "b"}, {"capability", "y"}},
                "validateCapabilityArgsResult")["validation"]["code"],
            "CANONICAL_SEMANTIC_INVALID");
  EXPECT_EQ(ask({{"type", "openModelFolder"}, {"requestId", "c"}}, "folderOpenResult")["data"]["ok"], false);
  EXPECT_EQ(ask({{"type", "installPluginChunk"}, {"requestId", "d"}}, "installPluginAck")["data"]["error"],
            kPluginUnsupported);
  EXPECT_EQ(ask({{"type", "capabilityPolicyUpdate"}, {"requestId", "e"}}, "capabilityPolicyAck")["data"],
            (json{{"ok", false}, {"error", "capabilityId must not be blank"}}));
  // The policy goes by name and does not ask the registry: z is not registered, and switching it
  // off is still accepted and remembered.
  EXPECT_EQ(ask({{"type", "capabilityPolicyUpdate"}, {"requestId", "f"}, {"capabilityId", "z"}, {"enabled", false}},
                "capabilityPolicyAck")["data"],
            (json{{"ok", true}, {"capabilityId", "z"}, {"enabled", false}}));
  EXPECT_FALSE(core->capabilityPolicy().isEnabled("z"));
  // The list holds a duplicate, an empty string and a number. The valid name must still take
  // effect, and the odd entries must not spoil the whole sync.
  gateway.send({{"type", "capabilityPolicySync"}, {"disabledCapabilityIds", {"a", "a", "", 7}}});
  // The sync is sent without a requestId and gets no reply to wait for. The metrics request behind
  // it is the marker: once that is answered, the sync has been applied.
  gateway.send({{"type", "metricsRequest"}, {"requestId", "sync-done"}});
  ASSERT_TRUE(gateway.waitForFrame("metricsResult", "sync-done"));
  EXPECT_FALSE(core->capabilityPolicy().isEnabled("a"));
  // A sync replaces the disabled set instead of adding to it: z was switched off by request f and
  // is not in the list, so it is on again.
  EXPECT_TRUE(core->capabilityPolicy().isEnabled("z"));
}

// Jobs may be started from the link's own thread while the reader is idle; a frame handled on
// the reader must still take effect before any job that came after it starts.
TEST_F(Dispatcher, FramesTakeEffectInTheOrderTheyCame) {
  // Enough pairs of policy frame and call to give a job started too early many chances to show
  // itself.
  constexpr int kCapabilities = 60;
  for (int i = 0; i < kCapabilities; ++i) {
    CapabilityDef d;
    d.name = "c" + std::to_string(i);
    d.handler = [](const json&) { return json{{"pong", true}}; };
    registry.add(d);
  }
  connect();
  // Every other capability is switched off by the frame just before its call.
  for (int i = 0; i < kCapabilities; ++i) {
    const std::string name = "c" + std::to_string(i);
    if (i % 2 == 0)
      gateway.send({{"type", "capabilityPolicyUpdate"}, {"requestId", "p" + name}, {"capabilityId", name}, {"enabled", false}});
    // Call ids are x plus the name and policy ids are p plus the name, so for c4 the gateway sends
    // pc4 and then xc4.
    gateway.send({{"type", "execute"}, {"requestId", "x" + name}, {"capabilityId", name}});
  }
  for (int i = 0; i < kCapabilities; ++i) {
    auto r = gateway.waitForFrame("executeResult", "xc" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    // An even number must be refused and an odd one must run. For c4 the answer has to carry
    // CAPABILITY_DISABLED; a pong there would mean the job overtook the policy frame sent just
    // before it. c5 had no such frame and must not be refused.
    EXPECT_EQ(r->text.find("CAPABILITY_DISABLED") != std::string::npos, i % 2 == 0) << r->text;
  }
  EXPECT_EQ(gateway.ofType("executeResult").size(), static_cast<std::size_t>(kCapabilities));
}

// Every frame type the gateway may send has its row; the relay's answer is always read on the
// receiving thread, where no job can hold it up.
TEST_F(Dispatcher, TableRowsAndInlineRelayAnswers) {
  const auto& table = gatewayMethods();
  for (const char* type : {"execute", "resolutionToolExecute", "validateCapabilityArgs", "metricsRequest", "configUpdate",
                           "installAppStart", "installAppChunk", "installAppCommit", "installPlugin",
                           "installPluginStart", "installPluginChunk", "installPluginCommit", "capabilityPolicySync",
                           "capabilityPolicyUpdate", "agentCommand", "agentEvents", "taskRun", "delegatedTask",
                           "modelGenerate", "modelCatalogRequest", "openModelFolder", "registerRejected",
                           "gatewayModelResult"})
    EXPECT_NE(table.find(type), nullptr) << type;
  // The heartbeat goes from the device to the gateway, so it has no row among the frames the
  // device receives.
  EXPECT_EQ(table.find("heartbeat"), nullptr);
  EXPECT_EQ(table.find("gatewayModelResult")->mode, RunMode::Inline);
  EXPECT_EQ(table.find("taskRun")->mode, RunMode::LongJob);
  EXPECT_EQ(table.find("modelGenerate")->mode, RunMode::LongJob);
  // A second row for the same type throws even though its run mode differs, so a type cannot end
  // up with two handlers and depend on which was added first.
  GatewayMethods twice;
  twice.add({"a", RunMode::Inline, nullptr});
  EXPECT_THROW(twice.add({"a", RunMode::Job, nullptr}), std::logic_error);
}

// A handler runs without any connection: what it changes is visible, its reply has nowhere to go.
TEST_F(Dispatcher, HandlerRunsWithoutASocket) {
  makeCore(test::gatewaySettings(gateway.url()));
  // The handler is taken from the table and called directly. The null last field takes the place
  // of the connection, so a handler must cope with having nowhere to send its reply.
  GatewayCall call{*core, "capabilityPolicyUpdate", "r1", {{"capabilityId", "q"}, {"enabled", false}}, nullptr};
  gatewayMethods().find(call.type)->handler(call);
  EXPECT_FALSE(core->capabilityPolicy().isEnabled("q"));
  GatewayCall sync{*core, "capabilityPolicySync", "", {{"disabledCapabilityIds", {"x"}}}, nullptr};
  gatewayMethods().find(sync.type)->handler(sync);
  // The sync lists x and not q, so q comes back on and x goes off: the same replacement as over a
  // live link.
  EXPECT_TRUE(core->capabilityPolicy().isEnabled("q"));
  EXPECT_FALSE(core->capabilityPolicy().isEnabled("x"));
}

// A gateway may reach only agent sessions whose id starts with its own namespace. The id local-1
// does not, so the cancel is refused with a reason and no run of the device's own is touched.
TEST_F(Dispatcher, AgentCommandsOutsideTheGatewayNamespaceAreRefused) {
  connect();
  const json cmd = {{"type", "agentCommand"}, {"requestId", "g"}, {"command", {{"sessionId", "local-1"}, {"type", "cancel_run"}}}};
  const json r = ask(cmd, "agentCommandResult");
  EXPECT_EQ(r["data"]["accepted"], false);
  EXPECT_EQ(r["data"]["error"], "remote agent sessions must use the gateway: namespace");
  const json ev = ask({{"type", "agentEvents"}, {"requestId", "h"}, {"sessionId", "local"}, {"afterSequence", 9}},
                      "agentEventsResult")["data"];
  // For a session outside the namespace the reply shows no events: the position asked from, 9,
  // comes back unchanged and the last sequence is 0, so a poller keeps its place.
  EXPECT_EQ(ev["nextSequence"], 9);
  EXPECT_EQ(ev["lastEventSequence"], 0);
}

// Both refusals come back in the normal reply types, with a text saying that the device is in its
// simple mode and has no model or task support.
TEST_F(Dispatcher, LightModeRefusesModelAndTaskWork) {
  connect();
  EXPECT_EQ(ask({{"type", "modelGenerate"}, {"requestId", "i"}}, "modelGenerateResult")["data"]["error"],
            "设备为简易模式，没有端侧模型");
  EXPECT_EQ(ask({{"type", "taskRun"}, {"requestId", "j"}, {"task", "t"}}, "taskResult")["result"],
            "设备为简易模式，不支持端侧任务");
  // The task is refused before it starts, so no progress frame may go out ahead of the result.
  EXPECT_TRUE(gateway.ofType("taskStatus").empty());
}

TEST_F(Dispatcher, HeavyModelGenerateGoesThroughTheGatewayRelay) {
  connect(ExecutorMode::HEAVY);
  // Selects the gateway's shared model first; the generate request below then has a model to run
  // on.
  const json ack = ask({{"type", "configUpdate"},
                        {"requestId", "k"},
                        {"config", {{"source", "GATEWAY_SHARED"}, {"localModelId", "gw-model"}}}},
                       "configAck")["data"];
  EXPECT_EQ(ack["ok"], true) << ack;
  EXPECT_EQ(ack["source"], "GATEWAY_SHARED");
  // The test sends no gatewayModelResult itself, so ok depends on the fake gateway answering the
  // core's relay request. That answer is read on the receiving thread while this job waits for it,
  // which is why modelGenerate must not run inline.
  const json gen = ask({{"type", "modelGenerate"}, {"requestId", "l"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
                       "modelGenerateResult")["data"];
  EXPECT_EQ(gen["ok"], true) << gen;
  ASSERT_TRUE(gateway.waitForFrame("gatewayModelRequest"));
  // A shared source with an empty model id is refused with an error, not stored as a selection
  // that names no model.
  const json bad = ask({{"type", "configUpdate"}, {"requestId", "m"}, {"config", {{"source", "GATEWAY_SHARED"}, {"localModelId", ""}}}},
                       "configAck")["data"];
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad.contains("error"));
}

TEST_F(Dispatcher, ModelCatalogAndUnknownTypes) {
  connect();
  // One frame has no type, the other answers a relay request that was not made. The catalog
  // request behind them is the marker that both have been handled.
  gateway.send({{"requestId", "none"}});
  gateway.send({{"type", "gatewayModelResult"}, {"requestId", "nobody"}});
  const json cat = ask({{"type", "modelCatalogRequest"}, {"requestId", "o"}}, "modelCatalogResult")["data"];
  EXPECT_EQ(cat["catalog"], json::array());
  EXPECT_TRUE(cat.contains("selectedModelId"));
  // Frames without a type, or answering nothing we asked, get no reply. A heartbeat or a late
  // capability update may come along on a busy machine, so only replies are looked at.
  EXPECT_EQ(gateway.ofType("modelCatalogResult").size(), 1u);
  for (const auto& got : gateway.received()) {
    // A reply without a requestId, such as a heartbeat, yields null here and passes. Frames that
    // are not objects are treated the same way, so value() is not called on them.
    const json id = got.frame.is_object() ? got.frame.value("requestId", json()) : json();
    EXPECT_TRUE(id != "none" && id != "nobody") << got.text;
  }
}

TEST_F(Dispatcher, DelegatedTasksTable) {
  makeCore(test::gatewaySettings(gateway.url()));
  core->onDelegatedTask({{"taskId", "t1"}, {"phase", "running"}, {"task", "first"}});
  json list = core->delegatedTasksJson();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "RUNNING");
  // The elapsed time appears once a task has ended; a running one has no such key.
  EXPECT_FALSE(list[0].contains("elapsedMs"));
  // This update carries no task text. The entry is found by its taskId and keeps the text it
  // already had, so first is still there below.
  core->onDelegatedTask({{"taskId", "t1"}, {"phase", "finished"}});
  core->onDelegatedTask({{"taskId", "t2"}, {"phase", "failed"}, {"detail", "boom"}});
  // Without an id there is nothing to file the report under, so it is dropped and the table stays
  // at two entries.
  core->onDelegatedTask({{"taskId", ""}, {"phase", "failed"}});
  list = core->delegatedTasksJson();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["task"], "first");
  EXPECT_EQ(list[0]["state"], "SUCCEEDED");
  EXPECT_GE(list[0]["elapsedMs"].get<std::int64_t>(), 0);
  EXPECT_EQ(list[1]["error"], "boom");
  // With t1 and t2 this makes 31 finished tasks. The table keeps 30, so the oldest, t1, goes and
  // t2 becomes the first.
  for (int i = 3; i <= 31; ++i) core->onDelegatedTask({{"taskId", "t" + std::to_string(i)}, {"phase", "finished"}});
  list = core->delegatedTasksJson();
  EXPECT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["taskId"], "t2");
  EXPECT_EQ(core->statusJson()["tasks"].size(), 30u);
}

// A task that never finishes does not hold back the trimming of the finished ones after it.
TEST_F(Dispatcher, RunningDelegatedTasksStayAndFinishedOnesPastTheCapGo) {
  makeCore(test::gatewaySettings(gateway.url()));
  core->onDelegatedTask({{"taskId", "a"}, {"phase", "running"}});
  for (int i = 0; i < 5000; ++i) core->onDelegatedTask({{"taskId", "b" + std::to_string(i)}, {"phase", "finished"}});
  json list = core->delegatedTasksJson();
  // The running task takes one of the 30 places and the newest 29 finished ones take the rest:
  // b4971 to b4999.
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["taskId"], "a");
  EXPECT_EQ(list[0]["state"], "RUNNING");
  EXPECT_EQ(list[1]["taskId"], "b4971");
  EXPECT_EQ(list[29]["taskId"], "b4999");
  // Ending a changes its state but not its place, and with 30 entries nothing has to go yet. The
  // next finished task makes 31, and a, now the oldest finished one, is the one dropped.
  core->onDelegatedTask({{"taskId", "a"}, {"phase", "finished"}});
  list = core->delegatedTasksJson();
  EXPECT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["taskId"], "a");
  EXPECT_EQ(list[0]["state"], "SUCCEEDED");
  core->onDelegatedTask({{"taskId", "c"}, {"phase", "finished"}});
  EXPECT_EQ(core->delegatedTasksJson()[0]["taskId"], "b4971");

  // However many a gateway reports running, the table stays bounded; the newest stay.
  for (int i = 0; i < 3000; ++i) core->onDelegatedTask({{"taskId", "r" + std::to_string(i)}, {"phase", "running"}});
  list = core->delegatedTasksJson();
  // Running tasks are exempt from the cap of 30 but not from the hard cap. With r2000 first and
  // r2999 last that leaves 1000 entries, and the older finished ones are gone as well.
  ASSERT_EQ(list.size(), VodevuvaCore::kDelegatedHardCap);
  EXPECT_EQ(list.back()["taskId"], "r2999");
  EXPECT_EQ(list.front()["taskId"], "r2000");
}

// However much a gateway reports, the table keeps a bounded number of bytes, the status object
// carries the newest tasks with their texts cut and the count of all, and tasks.list pages
// through every kept task.
TEST_F(Dispatcher, DelegatedTasksAreBoundedInBytesAndStatusStaysSmall) {
  makeCore(test::gatewaySettings(gateway.url()));
  // Each report carries an id of about 4000 bytes and two texts of 5000, so 3000 of them bring in
  // about 42 MB. Counting entries alone would not keep that small.
  const std::string field(5000, 'f');
  for (int i = 0; i < 3000; ++i)
    core->onDelegatedTask({{"taskId", "r" + std::to_string(i) + "-" + std::string(4000, 'i')},
                           {"phase", "running"},
                           {"task", field},
                           {"detail", field}});
  const json kept = core->delegatedTasksJson();
  ASSERT_FALSE(kept.empty());
  std::size_t bytes = 0;
  for (const json& t : kept) {
    // Adds up the three texts a gateway can make long, which are what the byte limit is checked
    // against below.
    bytes += t["taskId"].get<std::string>().size() + t["task"].get<std::string>().size() +
             t["error"].get<std::string>().size();
    EXPECT_NE(t["task"].get<std::string>().find("…[cut: 5000 bytes in all]"), std::string::npos);
  }
  EXPECT_LE(bytes, VodevuvaCore::kDelegatedBytes);
  // The newest report survives the trimming. Its id of 4006 bytes is cut as well, but from the
  // end, so the leading r2999- still tells it apart.
  EXPECT_EQ(kept.back()["taskId"].get<std::string>().rfind("r2999-", 0), 0u);
  EXPECT_LT(kept.back()["taskId"].get<std::string>().size(), VodevuvaCore::kDelegatedIdBytes + 64);

  const json status = core->statusJson();
  const std::string text = status.dump();
  std::cout << "[ measure ] status with a full delegated table (" << kept.size() << " tasks, " << bytes
            << " bytes kept): " << text.size() << " bytes\n";
  // The status lists a limited number of tasks, but taskCount gives the size of the whole table,
  // so a reader can tell that there are more to page through.
  EXPECT_EQ(status["taskCount"], kept.size());
  EXPECT_LE(status["tasks"].size(), VodevuvaCore::kStatusTasks);
  EXPECT_LT(text.size(), std::size_t{64} << 10);
  EXPECT_EQ(status["tasks"].back()["taskId"], kept.back()["taskId"]);

  std::string error;
  json all = json::array();
  json page = core->handleIpc("tasks.list", json::object(), &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(page["total"], kept.size());
  // The bound on pages ends the loop even if nextOffset stopped advancing; the comparison at the
  // end would then fail instead of the test hanging.
  for (int pages = 0; pages < 1000; ++pages) {
    for (auto& t : page["tasks"]) all.push_back(t);
    // The last page is known by having no nextOffset.
    if (!page.contains("nextOffset")) break;
    page = core->handleIpc("tasks.list", {{"offset", page["nextOffset"]}, {"limit", 40}}, &error);
    ASSERT_EQ(error, "");
    EXPECT_LE(page["tasks"].size(), 40u);
  }
  // Joined in order, the pages equal the table: no task is missing, repeated or moved at a page
  // border. Nothing is reported while paging, so the offsets stay valid.
  EXPECT_EQ(all, kept);
}

// An empty capabilityId falls back to capability, and with neither the key is empty; a frame or id
// of the wrong JSON type throws. The clear-text rule looks at scheme and host together: ws and
// http count as clear unless the host is loopback.
TEST(GatewayProtocol, CapabilityKeyAndClearTextRule) {
  EXPECT_EQ(capabilityKey({{"capabilityId", ""}, {"capability", "n"}}), "n");
  EXPECT_EQ(capabilityKey(json::object()), "");
  EXPECT_THROW(capabilityKey(json::array()), std::exception);
  EXPECT_THROW(capabilityKey({{"capabilityId", 3}}), std::exception);
  EXPECT_TRUE(tokenSentInClear("ws://gateway.example.com"));
  EXPECT_TRUE(tokenSentInClear("http://10.0.0.5:9090"));
  EXPECT_FALSE(tokenSentInClear("wss://gateway.example.com"));
  EXPECT_FALSE(tokenSentInClear("ws://127.0.0.1:9090"));
  EXPECT_FALSE(tokenSentInClear("ws://localhost:9090"));
  // The keys come out in byte order and the Chinese character stays as it is. The byte FF is not
  // valid UTF-8 and becomes the replacement character EF BF BD, so a stray byte in a result cannot
  // make dumping the frame fail.
  EXPECT_EQ(dumpFrame({{"b", "\xff"}, {"a", "中"}}), "{\"a\":\"中\",\"b\":\"\xEF\xBF\xBD\"}");
}

class CountingCapability : public CoreFixture {};

// The record of a call is tied to its run: the same call repeated within r1 is not executed twice,
// while the same callId under r2 is a new call.
TEST_F(CountingCapability, LocalIdempotencyKeyPerRun) {
  std::atomic<int> calls{0};
  CapabilityDef d;
  d.name = "count";
  d.handler = [&](const json&) { return json{{"n", ++calls}}; };
  registry.add(d);
  makeCore(test::gatewaySettings("ws://127.0.0.1:1"));
  runtime::ToolInvocation inv;
  inv.name = "count";
  inv.callId = "c1";
  inv.sessionId = "s";
  inv.runId = "r1";
  inv.round = -3;
  core->executeCapability(inv);
  core->executeCapability(inv);  // same call again: answered from the record
  EXPECT_EQ(calls.load(), 1);
  inv.runId = "r2";
  core->executeCapability(inv);
  EXPECT_EQ(calls.load(), 2);
  // Without a run id there is nothing to tie the record to, so both calls execute and the count
  // goes from 2 to 4.
  inv.runId = "";
  core->executeCapability(inv);
  core->executeCapability(inv);
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace qm
