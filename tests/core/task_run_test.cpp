/*
 * Runs a core against a fake gateway and a scripted model endpoint and checks what a task shows to
 * the outside. A taskRun frame goes in, the core calls the endpoint, tool calls it gets back act
 * on a workspace, and taskStatus and taskResult frames return under the same requestId, which is
 * also the task's id in the scheduler. The fixture completes registration and the model
 * configuration before a test sends a task. Tests that cancel, stop or collide hold a model call
 * open, by gate or stall, and wait for the endpoint to see it before they act. The last test
 * leaves the gateway out and checks that the round limit survives in the data directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core_fixture.h"
#include "peers/model_endpoint.h"
#include "support/gate.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;
using test::Gate;
using test::ModelCall;
using test::ModelEndpoint;
using test::ModelStep;
using namespace std::chrono_literals;

// Takes the message at index 1 as the task text, so it relies on one message standing before it. A
// shorter conversation gives an empty string, and content that is not a string comes back as its
// JSON dump.
std::string taskTextOf(const ModelCall& call) {
  const json& messages = call.messages();
  if (!messages.is_array() || messages.size() < 2) return "";
  const json& content = messages[1]["content"];
  return content.is_string() ? content.get<std::string>() : content.dump();
}

// A HEAVY core connected to the fake gateway, its model settings pointing at the scripted endpoint.
class TaskRun : public CoreFixture {
 protected:
  void SetUp() override {
    // An ASSERT inside a helper returns from that helper alone; this wrapper makes its failure end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(addFileWorkspace());
    Settings s = test::gatewaySettings(gateway.url());
    s.mode = ExecutorMode::HEAVY;
    start(s);
    ASSERT_TRUE(gateway.waitForFrame("register"));
    // Sent after the register frame has arrived, and acknowledged before SetUp returns, so a
    // test's first taskRun finds the endpoint's address already set.
    gateway.send({{"type", "configUpdate"},
                  {"requestId", "cfg"},
                  {"config", {{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}}});
    auto ack = gateway.waitForFrame("configAck", "cfg");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->frame["data"]["ok"], true) << ack->text;
  }
  // Keeps the order in which the gateway lists the frames, so back() on the result is the last
  // status of that request.
  std::vector<json> statusFrames(const std::string& requestId) const {
    std::vector<json> out;
    for (const auto& r : gateway.ofType("taskStatus"))
      if (r.frame.value("requestId", "") == requestId) out.push_back(r.frame);
    return out;
  }
  // Polls every 5 ms for up to 10 s, so a test need not care whether the result frame or the state
  // change comes first. An unknown id counts as not there yet. A state that passes between two
  // polls can be missed, so ask for a final one, as the callers here do with CANCELLED.
  bool reaches(const std::string& taskId, runtime::TaskState state) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = core->taskScheduler().get(taskId);
      if (s && s->state == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void TearDown() override {
    // A failed ASSERT can leave a model handler waiting at the gate; it is let go before the base
    // fixture takes the core down.
    gate.open();
    CoreFixture::TearDown();
  }

  FakeGateway gateway;
  Gate gate;  // outlives the endpoint, whose threads may still be leaving it when a test ends
  ModelEndpoint endpoint;
};

TEST_F(TaskRun, ModelReadsAWorkspaceFileAndAnswers) {
  endpoint.then(ModelStep::callTool("c1", "read_file", {{"workspace", wsId}, {"path", "a.txt"}}))
      .then([](const ModelCall& call) {
        const json result = call.toolResult("c1");
        // The final answer depends on the file's text having come back as the result of c1, so the
        // expected sentence proves the whole round trip. The string check comes first because get
        // would throw on another JSON type.
        const bool saw = result.is_string() && result.get<std::string>().find("hello from the workspace") != std::string::npos;
        return ModelStep::say(saw ? "the file greets us" : "no file content: " + result.dump());
      });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-1"}, {"task", "read a.txt"}});
  auto result = gateway.waitForFrame("taskResult", "gw-1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame["result"], "the file greets us");
  EXPECT_TRUE(endpoint.problems().empty());

  const auto statuses = statusFrames("gw-1");
  ASSERT_FALSE(statuses.empty());
  bool sawTool = false;
  for (const auto& f : statuses) {
    EXPECT_EQ(f["task"], "read a.txt");
    if (f["phase"] == "tool" && f["detail"] == "read_file") sawTool = true;
  }
  EXPECT_TRUE(sawTool);
  EXPECT_EQ(statuses.back()["phase"], "finished");
  EXPECT_EQ(statuses.back()["detail"], "");
  // The last status frame goes out before the result.
  EXPECT_LE(gateway.ofType("taskStatus").back().at, result->at);

  auto snapshot = core->taskScheduler().get("gw-1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, runtime::TaskState::SUCCEEDED);
  EXPECT_EQ(snapshot->origin, "GATEWAY");
  const json tasks = core->statusJson()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["taskId"], "gw-1");
  // The result frame leaves before the job that sent it has ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core->jobsInFlight() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core->jobsInFlight(), 0);
}

// The run gets the whole text; the record that lists it keeps a cut one, with a marker.
TEST_F(TaskRun, ALongTaskTextRunsWholeAndIsKeptCut) {
  // 1 << 20 is 1048576, the number the marker below must name.
  const std::string text(std::size_t{1} << 20, 't');
  // Atomic because the endpoint's thread writes it while the test's thread reads it.
  std::atomic<std::size_t> seen{0};
  endpoint.otherwise([&](const ModelCall& call) {
    seen = taskTextOf(call).size();
    return ModelStep::say("done");
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-long"}, {"task", text}});
  ASSERT_TRUE(gateway.waitForFrame("taskResult", "gw-long", 60s));
  // At least, not exactly: the message may carry more than the task text.
  EXPECT_GE(seen.load(), text.size());
  const auto snapshot = core->taskScheduler().get("gw-long");
  ASSERT_TRUE(snapshot);
  // The 64 bytes leave room for the marker, which takes 30 here: 3 for the ellipsis in UTF-8 and
  // 27 for the rest.
  EXPECT_LT(snapshot->task.size(), runtime::TaskScheduler::kKeptTaskTextBytes + 64);
  EXPECT_NE(snapshot->task.find("…[cut: 1048576 bytes in all]"), std::string::npos);
}

TEST_F(TaskRun, ChildProgressIsPrefixedWithItsTaskId) {
  // One handler serves parent and child, whose calls may interleave, so it picks its reply from
  // the conversation and not from a call count. The child's text is tested first, or its call
  // could be taken for the parent's and spawn again. The parent then goes through run_task,
  // wait_task and its final words.
  endpoint.otherwise([](const ModelCall& call) {
    if (taskTextOf(call) == "the child part") return ModelStep::say("child done");
    if (call.lastMessage().value("role", "") == "user")
      return ModelStep::callTool("c1", "run_task", {{"task", "the child part"}});
    if (call.toolResult("c2").is_null()) {
      // The tool result is a string that itself holds JSON, hence the second parse to get the
      // child's id.
      const std::string id = json::parse(call.toolResult("c1").get<std::string>()).value("taskId", "");
      return ModelStep::callTool("c2", "wait_task", {{"taskIds", json::array({id})}});
    }
    return ModelStep::say("parent done");
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-2"}, {"task", "delegate"}});
  auto result = gateway.waitForFrame("taskResult", "gw-2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame["result"], "parent done");
  bool sawChild = false;
  for (const auto& f : statusFrames("gw-2"))
    if (f["phase"] == "spawned") {
      sawChild = true;
      // rfind with position 0 matches at the start alone, so this is a prefix test.
      EXPECT_EQ(f["detail"].get<std::string>().rfind("[task_", 0), 0u) << f;
      EXPECT_NE(f["detail"].get<std::string>().find("] the child part"), std::string::npos) << f;
    }
  EXPECT_TRUE(sawChild);
}

TEST_F(TaskRun, CancelledTaskAnswersCancelled) {
  // The held call is answered with another tool call, so a run that missed the cancel would carry
  // on instead of ending by itself.
  endpoint.then([this](const ModelCall&) {
    gate.wait();
    return ModelStep::callTool("c1", "read_file", {{"workspace", wsId}, {"path", "a.txt"}});
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-3"}, {"task", "slow"}});
  // Without this wait the cancel could land before the model call is in flight.
  ASSERT_TRUE(endpoint.waitForCalls(1));
  EXPECT_EQ(core->jobsInFlight(), 1);
  EXPECT_TRUE(core->taskScheduler().cancel("gw-3"));
  gate.open();
  auto result = gateway.waitForFrame("taskResult", "gw-3");
  ASSERT_TRUE(result);
  // The text says that the on-device task was cancelled.
  EXPECT_EQ(result->frame["result"], "端侧任务已取消");
  const auto statuses = statusFrames("gw-3");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "failed");
  EXPECT_EQ(statuses.back()["detail"], "cancelled");
  EXPECT_TRUE(reaches("gw-3", runtime::TaskState::CANCELLED));
}

TEST_F(TaskRun, CancellingATaskEndsItsStalledModelCallAtOnce) {
  endpoint.then(ModelStep::stall());
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-9"}, {"task", "stalls"}});
  ASSERT_TRUE(endpoint.waitForCalls(1));
  const auto cancelledAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(core->taskScheduler().cancel("gw-9"));
  auto result = gateway.waitForFrame("taskResult", "gw-9");
  ASSERT_TRUE(result);
  // The model's idle time-out is 5 minutes: only the stop reaching the call ends it this soon,
  // however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 60s);
  EXPECT_EQ(result->frame["result"], "端侧任务已取消");
  EXPECT_TRUE(reaches("gw-9", runtime::TaskState::CANCELLED));
}

TEST_F(TaskRun, TheUiListsAndCancelsARunningTask) {
  endpoint.then(ModelStep::stall());
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-ui"}, {"task", "stalls"}});
  ASSERT_TRUE(endpoint.waitForCalls(1));
  std::string error;
  json listed = core->handleIpc("tasks.list", json::object(), &error)["tasks"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["taskId"], "gw-ui");
  // "all" is no wildcard for origin: the list is empty although gw-ui is running.
  EXPECT_EQ(core->handleIpc("tasks.list", {{"origin", "all"}}, &error)["tasks"], json::array());

  EXPECT_EQ(core->handleIpc("task.cancel", json::object(), &error), json::object());
  EXPECT_EQ(error, "taskId must not be blank");
  // Cleared so that the check after the next call cannot see the message of the refused one.
  error.clear();
  EXPECT_EQ(core->handleIpc("task.cancel", {{"taskId", "gw-ui"}}, &error), (json{{"ok", true}}));
  EXPECT_EQ(error, "");
  auto result = gateway.waitForFrame("taskResult", "gw-ui");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame["result"], "端侧任务已取消");
  // The second cancel must meet a task that has already ended; its error says that the task is not
  // running.
  ASSERT_TRUE(reaches("gw-ui", runtime::TaskState::CANCELLED));
  core->handleIpc("task.cancel", {{"taskId", "gw-ui"}}, &error);
  EXPECT_EQ(error, "任务不在运行中");
}

TEST_F(TaskRun, CancellingATaskEndsItsCommands) {
  const std::string runWorkspace = addWorkspace("run", "run", WorkspacePermission::EXECUTE);
  ASSERT_FALSE(runWorkspace.empty());
  registerTerminalCapabilities(registry, workspaces, terminals);
  endpoint
      .then(ModelStep::callTool("c1", "run_command",
                                {{"workspace", runWorkspace}, {"command", "sleep 30"}, {"background", true}}))
      .then([this](const ModelCall&) {
        // Holding the second call keeps the task alive while its background command is inspected.
        gate.wait();
        return ModelStep::callTool("c2", "read_file", {{"workspace", wsId}, {"path", "a.txt"}});
      });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-7"}, {"task", "start something"}});
  // The second model call comes after the first tool call has returned, so the command is listed
  // by now.
  ASSERT_TRUE(endpoint.waitForCalls(2));
  json commands = terminals.list();
  ASSERT_EQ(commands.size(), 1u) << commands;
  EXPECT_EQ(commands[0].value("state", ""), "RUNNING") << commands;
  EXPECT_EQ(commands[0].value("ownerTaskId", ""), "gw-7");
  EXPECT_TRUE(core->taskScheduler().cancel("gw-7"));
  gate.open();
  ASSERT_TRUE(gateway.waitForFrame("taskResult", "gw-7"));
  // 10 s is well short of the command's 30 s sleep, so it cannot leave RUNNING in this time by
  // finishing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (terminals.list()[0].value("state", "") == "RUNNING" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(terminals.list()[0].value("state", ""), "KILLED") << terminals.list();
}

TEST_F(TaskRun, StoppingTheCoreCancelsARunningTask) {
  endpoint.then([this](const ModelCall&) {
    gate.wait();
    return ModelStep::callTool("c1", "read_file", {{"workspace", wsId}, {"path", "a.txt"}});
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-4"}, {"task", "slow"}});
  ASSERT_TRUE(endpoint.waitForCalls(1));
  // The stop comes while the model call is still unanswered. The gate opens before the join, so
  // the join cannot wait on a handler held there.
  core->stop();
  gate.open();
  loop.join();
  EXPECT_TRUE(reaches("gw-4", runtime::TaskState::CANCELLED));
}

TEST_F(TaskRun, ALiveTaskIdIsRefused) {
  endpoint.then([this](const ModelCall&) {
    gate.wait();
    return ModelStep::say("first done");
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-5"}, {"task", "first"}});
  ASSERT_TRUE(endpoint.waitForCalls(1));
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-5"}, {"task", "intruder"}});
  // The first task is still at the gate, so the first result under this shared id is the refusal.
  auto refused = gateway.waitForFrame("taskResult", "gw-5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->frame["result"], "端侧任务失败: task id is already in use: gw-5");
  EXPECT_EQ(core->taskScheduler().get("gw-5")->task, "first");
  gate.open();
  // Waits by count, since a wait by id could match the refusal again.
  ASSERT_TRUE(gateway.waitForCount("taskResult", 2));
  EXPECT_EQ(gateway.ofType("taskResult").back().frame["result"], "first done");
  // One call in all: the refused task did not reach the model.
  EXPECT_EQ(endpoint.callCount(), 1u);
  bool refusedStatus = false;
  // Both tasks report under gw-5, so the task text tells their frames apart.
  for (const auto& f : statusFrames("gw-5"))
    if (f["task"] == "intruder") {
      refusedStatus = true;
      EXPECT_EQ(f["phase"], "failed");
      EXPECT_EQ(f["detail"], "task id is already in use: gw-5");
    }
  EXPECT_TRUE(refusedStatus);
}

TEST_F(TaskRun, ConfigUpdateSetsTheDefaultRoundLimit) {
  gateway.send({{"type", "configUpdate"},
                {"requestId", "cfg-2"},
                {"config", {{"baseUrl", endpoint.baseUrl()}, {"model", "m"}, {"maxTaskRounds", 1}}}});
  auto ack = gateway.waitForFrame("configAck", "cfg-2");
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->frame["data"]["maxTaskRounds"], 1) << ack->text;
  // This model asks for a tool every time and would not end the run itself. With a limit of 1 the
  // run stops after one call, and reports finished, not failed.
  endpoint.otherwise([this](const ModelCall&) {
    return ModelStep::callTool("c", "read_file", {{"workspace", wsId}, {"path", "a.txt"}});
  });
  gateway.send({{"type", "taskRun"}, {"requestId", "gw-6"}, {"task", "loop forever"}});
  auto result = gateway.waitForFrame("taskResult", "gw-6");
  ASSERT_TRUE(result);
  EXPECT_EQ(endpoint.callCount(), 1u);
  const auto statuses = statusFrames("gw-6");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "finished");
  EXPECT_EQ(statuses.back()["detail"], "round limit");
}

using SchedulerDefaults = CoreFixture;

TEST_F(SchedulerDefaults, RoundLimitComesFromTheStoredModelSettings) {
  makeCore(test::gatewaySettings("ws://127.0.0.1:1"));
  EXPECT_EQ(core->taskScheduler().options().defaultMaxRounds, 0);
  core->models().applyConfig({{"baseUrl", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"maxTaskRounds", 3}});
  // The core goes before the new services are built, so the 3 they report has to come from what
  // was stored.
  core.reset();
  // A restart: new services over the same data directory.
  Services restarted(dir / "data");
  const auto& o = restarted.scheduler->options();
  EXPECT_EQ(o.defaultMaxRounds, 3);
  EXPECT_EQ(o.maxConcurrent, 4);
  EXPECT_EQ(o.maxDepth, 2);
  EXPECT_EQ(o.maxWaitMs, 600000);
  EXPECT_EQ(o.maxTimeoutMs, 1800000);
  EXPECT_EQ(o.historyLimit, 64);
  // Edited by hand while running, the limit holds from the next task on.
  const auto config = dir / "data" / "model-config.properties";
  std::string text = test::readFile(config);
  const auto at = text.find("maxTaskRounds=3");
  ASSERT_NE(at, std::string::npos) << text;
  // 15 is the length of "maxTaskRounds=3", so the old digit is replaced too.
  text.replace(at, 15, "maxTaskRounds=12");
  test::writeFile(config, text);
  ASSERT_TRUE(o.defaultMaxRoundsNow);
  // Asked of the same scheduler options as before the edit, so the 12 is picked up without another
  // restart.
  EXPECT_EQ(o.defaultMaxRoundsNow(), 12);
}

}  // namespace
}  // namespace qm
