/*
 * Checks SchedulerToolHost, which sets four task tools beside the tools of a base host and replies
 * in JSON text. Calls to the four go to the shared scheduler, within the limits of the host's
 * depth and its context's workspace, run and session; other names go on to the base host with the
 * workspace pinned. The tests call tools as a model would and compare the reply with the
 * scheduler's snapshots or the base host's record. A caller's mistakes come back as error objects,
 * not as exceptions.
 */
#include <gtest/gtest.h>

#include "scheduler_fixture.h"
#include "support/golden.h"

namespace qm::test {
namespace {

using nlohmann::json;
using runtime::SchedulerToolHost;
using runtime::TaskExecutionContext;

// Each entry must have a "function" object, because operator[] on a const json needs the key to
// exist; a missing name only gives an empty string.
std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["function"].value("name", ""));
  return out;
}

// In the order the listing must use, since the tests compare whole vectors.
const std::vector<std::string> kFour = {"run_task", "wait_task", "task_output", "cancel_task"};

class Tools : public SchedulerFixture {
 protected:
  // The host is built on *scheduler, so a test that replaces the scheduler has to do so before it
  // calls this.
  SchedulerToolHost host(std::int32_t depth, TaskExecutionContext context = {}, bool withBase = true) {
    return SchedulerToolHost(withBase ? base : nullptr, *scheduler, depth, "CHAT", std::move(context));
  }
  static json call(SchedulerToolHost& h, const std::string& name, const json& args = json::object()) {
    // Throws on a reply that is not JSON, which fails the test, so each use also checks the
    // reply's form.
    return json::parse(h.invoke(name, args));
  }
  static TaskExecutionContext context(const std::string& ws = "", const std::string& access = "none") {
    TaskExecutionContext c;
    c.sessionId = "s";
    c.runId = "r";
    // Equal to runId: a child started through this context has the run itself as its parent.
    c.parentTaskId = "r";
    c.workspace = ws;
    c.access = runtime::parseWorkspaceAccess(access);
    return c;
  }

  // Built after the base fixture's members and destroyed before them, which the scheduler needs
  // because its callbacks refer to the fixture.
  std::unique_ptr<TaskScheduler> scheduler = make();
};

TEST_F(Tools, ListingDependsOnDepth) {
  auto bare = host(1, {}, false);
  json tools = bare.listTools();
  EXPECT_EQ(names(tools), kFour);
  for (const auto& t : tools) {
    EXPECT_EQ(t["type"], "function");
    EXPECT_EQ(t["function"]["parameters"]["type"], "object");
  }
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], json::array({"task"}));
  EXPECT_EQ(tools[0]["function"]["parameters"]["properties"]["access"]["enum"], json::array({"none", "read", "write"}));
  EXPECT_EQ(tools[1]["function"]["parameters"]["properties"]["minSucceeded"], json({{"type", "integer"}, {"minimum", 1}}));
  // Nothing is required of wait_task, because an idle wait names no task.
  EXPECT_FALSE(tools[1]["function"]["parameters"].contains("required"));
  EXPECT_EQ(tools[3]["function"]["description"], "Request cancellation of a running background sub-task.");

  EXPECT_EQ(names(host(1).listTools()), (std::vector<std::string>{"read_file", "run_task", "wait_task", "task_output", "cancel_task"}));
  // Depth 2 is the deepest a task may have, so a host at that depth offers no tools to start
  // another.
  EXPECT_EQ(names(host(2).listTools()), std::vector<std::string>{"read_file"});
  EXPECT_EQ(names(host(3).listTools()), std::vector<std::string>{"read_file"});

  // A base listing that is not an array is left out, and the four task tools are still offered.
  auto odd = std::make_shared<RecordingToolHost>(json{{"not", "a list"}});
  SchedulerToolHost oddHost(odd, *scheduler, 1, "CHAT", {});
  EXPECT_EQ(names(oddHost.listTools()), kFour);
  auto clash = std::make_shared<RecordingToolHost>(json::array({{{"type", "function"}, {"function", {{"name", "run_task"}}}}}));
  SchedulerToolHost clashHost(clash, *scheduler, 1, "CHAT", {});
  // One base entry and the four task tools: a shared name is not merged, and the base's entry
  // comes first.
  EXPECT_EQ(names(clashHost.listTools()).size(), 5u);
  EXPECT_EQ(names(clashHost.listTools())[0], "run_task");

  // No base is passed, yet read_file is listed and answers, so the scheduler puts in the base host
  // it was built with.
  auto viaScheduler = scheduler->toolsForDepth(1, "CHAT", nullptr, {});
  EXPECT_EQ(names(viaScheduler->listTools()).size(), 5u);
  EXPECT_EQ(json::parse(viaScheduler->invoke("read_file", json::object()))["tool"], "read_file");
}

TEST_F(Tools, DepthLimitRefusesEveryTool) {
  auto deep = host(2);
  for (const auto& name : kFour)
    EXPECT_EQ(call(deep, name, {{"task", "x"}, {"taskId", "t"}}),
              json({{"error", "sub-task tools are not available at this nesting depth"}}))
        << name;
}

TEST_F(Tools, RunTaskWorkspaceAndAccessTable) {
  struct Case {
    const char* name;
    std::string ctxWs, ctxAccess;
    json args;
    std::string ws, access;  // admitted; empty access: refused with `error`
    json error;
  };
  // With neither key the child takes over its parent's workspace and level. A named workspace
  // without an access means write, so under a read parent {"workspace": "W"} is already too wide.
  // An access alone keeps the parent's workspace, and "read" under a write parent narrows it.
  // Replies with an errorCode come from the host's own checks; those with only an error carry the
  // texts that submit gives.
  const Case cases[] = {
      {"inherit read", "W", "read", json::object(), "W", "read", nullptr},
      {"default write widens", "W", "read", {{"workspace", "W"}}, "", "",
       {{"error", "child task cannot widen its parent's workspace access"}, {"errorCode", "PERMISSION_DENIED"}}},
      {"switch away", "W", "read", {{"workspace", "other"}}, "", "",
       {{"error", "child task cannot switch away from its parent's workspace"}, {"errorCode", "WORKSPACE_MISMATCH"}}},
      {"narrow to read", "W", "write", {{"access", "read"}}, "W", "read", nullptr},
      {"inherit write", "W", "write", json::object(), "W", "write", nullptr},
      {"none context", "W", "none", {{"access", "read"}}, "", "",
       {{"error", "child task cannot widen its parent's workspace access"}, {"errorCode", "PERMISSION_DENIED"}}},
      // Without a workspace of its own a task has none to hand down.
      {"no workspace to give", "", "none", {{"workspace", "w1"}}, "", "",
       {{"error", "child task cannot widen its parent's workspace access"}, {"errorCode", "PERMISSION_DENIED"}}},
      {"no workspace to give, read", "", "none", {{"workspace", "w1"}, {"access", "read"}}, "", "",
       {{"error", "child task cannot widen its parent's workspace access"}, {"errorCode", "PERMISSION_DENIED"}}},
      {"access without workspace", "", "none", {{"access", "write"}}, "", "",
       {{"error", "workspace access requires a stable workspace key"}}},
      {"no workspace", "", "none", json::object(), "", "none", nullptr},
      {"odd access reaches admission", "W", "write", {{"access", "admin"}}, "", "",
       {{"error", "workspace access must be none, read, or write"}}},
      // A parent's level that names none (a hand-edited store) grants nothing and is refused when inherited.
      {"odd context grants nothing", "W", "admin", {{"access", "read"}}, "", "",
       {{"error", "child task cannot widen its parent's workspace access"}, {"errorCode", "PERMISSION_DENIED"}}},
      {"odd context inherited reaches admission", "W", "admin", json::object(), "", "",
       {{"error", "workspace access must be none, read, or write"}}},
  };
  for (const auto& c : cases) {
    auto h = host(1, context(c.ctxWs, c.ctxAccess));
    json args = c.args;
    // Text unique to the case and not scripted, so the child answers at once.
    args["task"] = std::string("child ") + c.name;
    json reply = call(h, "run_task", args);
    if (!c.error.is_null()) {
      EXPECT_EQ(reply, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.contains("taskId")) << c.name << reply;
    EXPECT_EQ(reply["note"], "Use wait_task to collect the result.");
    auto snap = scheduler->get(reply["taskId"].get<std::string>());
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->workspace, c.ws) << c.name;
    EXPECT_EQ(enumText(snap->access), c.access) << c.name;
    // One more than the host's depth of 1.
    EXPECT_EQ(snap->depth, 2);
    EXPECT_EQ(snap->origin, "CHAT");
    EXPECT_EQ(snap->parentTaskId, "r");
    EXPECT_EQ(snap->sessionId, "s");
    EXPECT_TRUE(reaches(*scheduler, snap->taskId, TaskState::SUCCEEDED)) << c.name;
  }
}

TEST_F(Tools, RunTaskRepliesAndRefusals) {
  auto h = host(1, context());
  EXPECT_EQ(call(h, "run_task", {{"task", ""}}), json({{"error", "task must not be empty"}}));
  // A missing task is treated like an empty one.
  EXPECT_EQ(call(h, "run_task"), json({{"error", "task must not be empty"}}));
  // One millisecond above the 1800000 that admission still takes.
  EXPECT_EQ(call(h, "run_task", {{"task", "t"}, {"timeoutMs", 1800001}}),
            json({{"error", "task timeout exceeds the Vodevuva budget"}}));

  // Four held tasks fill the default slots, so the fifth has to queue.
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 4; ++i) gates.push_back(model->hold("held" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    json reply = call(h, "run_task", {{"task", "held" + std::to_string(i)}});
    EXPECT_EQ(reply["state"], "RUNNING");
    // Exactly taskId, state and note; a new key in the reply has to be added here too.
    EXPECT_EQ(reply.size(), 3u);
  }
  EXPECT_EQ(call(h, "run_task", {{"task", "fifth"}})["state"], "QUEUED");
  // Lets the held tasks end before the scheduler is torn down.
  for (auto& g : gates) g->open();
}

TEST_F(Tools, WaitTaskArgumentForms) {
  auto h = host(1, context());
  auto runTask = [&](const std::string& task) { return call(h, "run_task", {{"task", task}})["taskId"].get<std::string>(); };
  std::string a = runTask("a");
  std::string b = runTask("b");
  // Both are finished first, so the waits below return at once and only their arguments matter.
  ASSERT_TRUE(reaches(*scheduler, a, TaskState::SUCCEEDED));
  ASSERT_TRUE(reaches(*scheduler, b, TaskState::SUCCEEDED));

  // The 5 is skipped because it is not a string; the two ids are kept in the order given.
  json reply = call(h, "wait_task", {{"taskIds", json::array({a, 5, b})}});
  ASSERT_EQ(reply["finished"].size(), 2u);
  EXPECT_EQ(reply["finished"][0]["taskId"], a);
  EXPECT_EQ(reply["finished"][1]["result"], "done: b");
  EXPECT_EQ(reply["pending"], json::array());
  EXPECT_EQ(reply["timedOut"], false);
  EXPECT_EQ(reply["interrupted"], false);
  EXPECT_EQ(reply["conditionMet"], true);

  // A taskIds that is not an array is ignored, so the single taskId decides and only b comes back.
  reply = call(h, "wait_task", {{"taskIds", a}, {"taskId", b}});
  ASSERT_EQ(reply["finished"].size(), 1u);
  EXPECT_EQ(reply["finished"][0]["taskId"], b);

  // The reply when there is nothing to wait for. It has no "interrupted" key, unlike the reply of
  // a real wait.
  const json nothing = json::parse(R"({"conditionMet":true,"finished":[],"pending":[],"timedOut":false})");
  // An empty array still counts as given and wins over taskId.
  EXPECT_EQ(call(h, "wait_task", {{"taskIds", json::array()}, {"taskId", b}}), nothing);
  // Without ids the wait ends before minSucceeded is looked at; with an id, as further down, the
  // missing number is an error.
  EXPECT_EQ(call(h, "wait_task", {{"policy", "condition"}}), nothing);
  EXPECT_EQ(call(h, "wait_task", {{"policy", "idle"}}), nothing);  // nothing of this run is live
  EXPECT_EQ(call(h, "wait_task", {{"taskId", a}, {"policy", "condition"}}),
            json({{"error", "condition policy requires minSucceeded greater than zero"}}));
  EXPECT_EQ(call(h, "wait_task", {{"taskId", a}, {"policy", "first"}}),
            json({{"error", "policy must be all, any, idle, or condition"}}));
  // One bad id refuses the whole call, though the other task is known and finished.
  EXPECT_EQ(call(h, "wait_task", {{"taskIds", json::array({a, "task_nope"})}}),
            json({{"error", "unknown or foreign taskId: task_nope"}}));

  // Tasks of another run are foreign.
  TaskExecutionContext other = context();
  // Only the run differs; the session is the same, so the session alone does not make a task one's
  // own.
  other.runId = "r2";
  auto otherHost = host(1, other);
  EXPECT_EQ(call(otherHost, "wait_task", {{"taskId", a}}), json({{"error", "unknown or foreign taskId: " + a}}));
}

// A mistyped argument is the model's mistake: it gets an error reply and the run goes on.
TEST_F(Tools, MistypedArgumentsAreErrorReplies) {
  auto h = host(1, context("W", "write"));
  std::string done = call(h, "run_task", {{"task", "t"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, done, TaskState::SUCCEEDED));
  // Counted before the bad calls, to show afterwards that none of them started a task or reached
  // the base host.
  const std::size_t known = scheduler->list().size();
  const std::size_t baseCalls = base->invocations().size();
  struct Case {
    const char* tool;
    json args;
  };
  // Each row has one value of the wrong JSON type and is otherwise valid. The null timeout shows
  // that null is not taken as absent, and the read_file row that the host checks workspace for
  // base tools too.
  const Case cases[] = {
      {"run_task", {{"task", "t"}, {"maxRounds", "5"}}},
      {"run_task", {{"task", "t"}, {"timeoutMs", nullptr}}},
      {"run_task", {{"task", 5}}},
      {"run_task", {{"task", "t"}, {"workspace", 7}}},
      {"run_task", {{"task", "t"}, {"access", true}}},
      {"wait_task", {{"taskId", done}, {"policy", 3}}},
      {"wait_task", {{"taskId", done}, {"timeoutMs", "soon"}}},
      {"wait_task", {{"taskId", done}, {"policy", "condition"}, {"minSucceeded", "2"}}},
      {"task_output", {{"taskId", 12}}},
      {"cancel_task", {{"taskId", json::array()}}},
      {"read_file", {{"workspace", 1}}},
  };
  for (const auto& c : cases) {
    json reply;
    ASSERT_NO_THROW(reply = call(h, c.tool, c.args)) << c.tool << c.args;
    ASSERT_TRUE(reply.is_object()) << c.tool << c.args;
    EXPECT_EQ(reply.size(), 1u) << reply;
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_TRUE(reply["error"].is_string());
    // Looks only for the word "type", so the rest of the message may change freely.
    EXPECT_NE(reply["error"].get<std::string>().find("type"), std::string::npos) << reply;
  }
  EXPECT_EQ(scheduler->list().size(), known);
  EXPECT_EQ(base->invocations().size(), baseCalls);

  // Inside a task's run the model sees the error and goes on to answer.
  std::string seen;
  std::mutex m;
  model->on("typo", [&](const json& messages, const json&) {
    // First round: makes the mistyped call. Any later round takes the last message, which is the
    // tool's reply, and answers.
    if (messages.size() <= 2)
      return callsReply(json::array({toolCall("c1", "run_task", json{{"task", "x"}, {"maxRounds", "5"}})}));
    std::lock_guard<std::mutex> lock(m);
    seen = messages.back().value("content", "");
    return answerReply("recovered");
  });
  std::string id = call(h, "run_task", {{"task", "typo"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // The bad call cost the task a round, not its success.
  EXPECT_EQ(scheduler->get(id)->result, "recovered");
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(json::parse(seen).contains("error")) << seen;
}

TEST_F(Tools, IdleWaitsForEveryLiveTaskOfTheRun) {
  auto h = host(1, context());
  // Keeps the child live, so the idle wait runs out of time instead of finishing.
  auto gate = model->hold("held");
  std::string id = call(h, "run_task", {{"task", "held"}})["taskId"];
  // While the task is held, an idle wait with a short budget still names it.
  json reply = call(h, "wait_task", {{"policy", "idle"}, {"timeoutMs", 20}});
  EXPECT_EQ(reply["pending"], json::array({id}));
  EXPECT_EQ(reply["timedOut"], true);
  EXPECT_EQ(reply["finished"], json::array());
  gate->open();
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // Idle collects no results. A finished child is no longer live, so it is absent from "finished"
  // as well, and its result has to be fetched by id.
  EXPECT_EQ(call(h, "wait_task", {{"policy", "idle"}}),
            json::parse(R"({"conditionMet":true,"finished":[],"pending":[],"timedOut":false})"));
}

TEST_F(Tools, AsyncWaitAnswersWithTheControlMarker) {
  TaskExecutionContext c = context();
  // With this set, wait_task does not block. It hands its arguments back under a marker, and the
  // caller does the waiting.
  c.asyncWait = true;
  auto h = host(1, c);
  std::string id = call(h, "run_task", {{"task", "quick"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // The task has already succeeded, yet the reply is the marker and not its result: in this mode
  // the state is not looked at.
  EXPECT_EQ(call(h, "wait_task", {{"taskId", id}, {"policy", "condition"}, {"minSucceeded", 1}, {"timeoutMs", 5000}}),
            json({{"_runtimeControl", "WAITING_TASKS"},
                  {"taskIds", json::array({id})},
                  {"policy", "condition"},
                  {"minSucceeded", 1},
                  {"timeoutMs", 5000}}));
  // Repeated ids are passed on as given, and the missing arguments are filled in: policy "all",
  // minSucceeded 0 and timeoutMs 0.
  EXPECT_EQ(call(h, "wait_task", {{"taskIds", json::array({id, id})}}),
            json({{"_runtimeControl", "WAITING_TASKS"},
                  {"taskIds", json::array({id, id})},
                  {"policy", "all"},
                  {"minSucceeded", 0},
                  {"timeoutMs", 0}}));

  // The agent loop recognises the marker and ends waiting for its children.
  runtime::LoopOptions options;
  // The loop has its own switch for this, set here along with the context's asyncWait.
  options.asyncWaitTool = true;
  ScriptedModelClient turn;
  turn.reply(callsReply(json::array({toolCall("w1", "wait_task", json{{"taskIds", json::array({id})}})})));
  auto out = runtime::runLoop(turn, h, "join", options, {}, {});
  EXPECT_EQ(out.status, runtime::LoopStatus::WAITING_TASKS);
  // The marker key itself is gone from the control; the wait's arguments stay, defaults included.
  EXPECT_EQ(out.control, json({{"taskIds", json::array({id})}, {"policy", "all"}, {"minSucceeded", 0}, {"timeoutMs", 0}}));
}

TEST_F(Tools, TaskOutputAndCancelTask) {
  auto h = host(1, context());
  std::string id = call(h, "run_task", {{"task", "quick"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // The tool's reply is the snapshot's own JSON, so a field added to toJson also reaches the
  // model.
  EXPECT_EQ(call(h, "task_output", {{"taskId", id}}), scheduler->get(id)->toJson());
  EXPECT_EQ(call(h, "task_output", {{"taskId", "task_x"}}), json({{"error", "unknown or foreign taskId: task_x"}}));

  // A task of another session: hidden from this run's listing, shown to a host without a session.
  TaskSpec foreign = spec("foreign");
  foreign.context.sessionId = "s2";
  // Submitted straight to the scheduler, past the host, so that it can belong to another session.
  std::string other = submitted(*scheduler, std::move(foreign));
  ASSERT_TRUE(reaches(*scheduler, other, TaskState::SUCCEEDED));
  json mine = call(h, "task_output");
  // Without a taskId the tool lists tasks. Two are known to the scheduler, but only the one from
  // this session is shown.
  ASSERT_EQ(mine["tasks"].size(), 1u);
  EXPECT_EQ(mine["tasks"][0]["taskId"], id);
  // The default context names no session, so nothing is filtered out and both tasks appear.
  auto open = host(1);
  EXPECT_EQ(call(open, "task_output")["tasks"].size(), 2u);
  // The same text as for an id that does not exist, so the reply does not reveal that the task is
  // there.
  EXPECT_EQ(call(h, "cancel_task", {{"taskId", other}}), json({{"error", "unknown or foreign taskId: " + other}}));

  EXPECT_EQ(call(h, "cancel_task"), json({{"error", "taskId must not be empty"}}));
  // Cancelling a finished task is not an error: the reply says ok false and the result stays.
  EXPECT_EQ(call(h, "cancel_task", {{"taskId", id}}),
            json({{"note", "task is not running"}, {"ok", false}, {"taskId", id}}));
  auto gate = model->hold("held");
  std::string running = call(h, "run_task", {{"task", "held"}})["taskId"];
  // The reply confirms the request only, as the task is still inside its model call.
  EXPECT_EQ(call(h, "cancel_task", {{"taskId", running}}),
            json({{"note", "cancellation requested"}, {"ok", true}, {"taskId", running}}));
  // The held step now asks for a tool, and this further round is where the stop takes effect. An
  // immediate answer could end the task as SUCCEEDED.
  gate->open();
  EXPECT_TRUE(reaches(*scheduler, running, TaskState::CANCELLED));
}

TEST_F(Tools, PrunedTasksAreUnknown) {
  TaskScheduler::Options options;
  // One finished record is kept, so the end of the second task pushes out the first.
  options.historyLimit = 1;
  // Replaces the fixture's scheduler before a host is built on it.
  scheduler = make(options);
  auto h = host(1, context());
  std::string first = call(h, "run_task", {{"task", "a"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, first, TaskState::SUCCEEDED));
  std::string second = call(h, "run_task", {{"task", "b"}})["taskId"];
  ASSERT_TRUE(reaches(*scheduler, second, TaskState::SUCCEEDED));
  // All three tools answer alike for a dropped task, and just as they do for one that never
  // existed.
  const json unknown = {{"error", "unknown or foreign taskId: " + first}};
  EXPECT_EQ(call(h, "wait_task", {{"taskId", first}}), unknown);
  EXPECT_EQ(call(h, "task_output", {{"taskId", first}}), unknown);
  EXPECT_EQ(call(h, "cancel_task", {{"taskId", first}}), unknown);
}

TEST_F(Tools, OtherToolsArePinnedToTheContextWorkspace) {
  auto h = host(1, context("W", "read"));
  runtime::ToolInvocation inv;
  inv.name = "read_file";
  inv.arguments = json{{"path", "a.txt"}};
  // Set on the call itself, unlike runId and taskId, to show that the context fills in only what
  // the call leaves out.
  inv.sessionId = "own-session";
  std::string out = h.invoke(inv);
  EXPECT_EQ(json::parse(out), json({{"ok", true}, {"tool", "read_file"}}));
  auto seen = base->invocations().back();
  // The pinned workspace is added to the arguments as well, so a tool that reads only those sees
  // it.
  EXPECT_EQ(seen.arguments, json({{"path", "a.txt"}, {"workspace", "W"}}));
  EXPECT_EQ(seen.workspace, "W");
  EXPECT_EQ(seen.access, runtime::WorkspaceAccess::READ);
  EXPECT_EQ(seen.sessionId, "own-session");
  EXPECT_EQ(seen.runId, "r");
  // The context has "r" for both its runId and its parentTaskId, so outside a task the call is
  // booked on the run.
  EXPECT_EQ(seen.taskId, "r");
  EXPECT_EQ(inv.arguments, json({{"path", "a.txt"}}));  // the caller's record is untouched

  // Naming another workspace is refused, not quietly replaced by W.
  EXPECT_EQ(call(h, "read_file", {{"workspace", "X"}}),
            json({{"error", "child task cannot switch away from its admitted workspace"},
                  {"errorCode", "WORKSPACE_MISMATCH"}}));
  // Non-object arguments become an object.
  runtime::ToolInvocation odd;
  odd.name = "stat_path";
  // The array is dropped, and the base host receives only the pinned workspace.
  odd.arguments = json::array({1});
  h.invoke(odd);
  EXPECT_EQ(base->invocations().back().arguments, json({{"workspace", "W"}}));

  // A context without a workspace has nothing to pin: the argument passes through as it is and the
  // call's own workspace stays empty.
  auto free = host(1, context());
  call(free, "read_file", {{"workspace", "anything"}});
  EXPECT_EQ(base->invocations().back().arguments, json({{"workspace", "anything"}}));
  EXPECT_EQ(base->invocations().back().workspace, "");

  // With no base host to pass the call on to, an unknown name gets an error with a code.
  auto bare = host(1, context(), false);
  EXPECT_EQ(call(bare, "nope"), json({{"error", "Unknown capability: nope"}, {"errorCode", "UNKNOWN_CAPABILITY"}}));
}

TEST_F(Tools, StopTokenFallsBackToTheContext) {
  std::stop_source source;
  TaskExecutionContext c = context();
  c.stop = source.get_token();
  auto h = host(1, c);
  // Called before the stop on purpose: the recorded token shares its state with the source, so a
  // later request still shows in it.
  call(h, "read_file");
  source.request_stop();
  EXPECT_TRUE(base->invocations().back().stopToken.stop_requested());

  // A blocking wait ends when the context is stopped.
  std::stop_source waitStop;
  TaskExecutionContext w = context();
  w.stop = waitStop.get_token();
  auto waiting = host(1, w);
  auto gate = model->hold("held");
  std::string id = call(waiting, "run_task", {{"task", "held"}})["taskId"];
  std::string reply;
  // On its own thread because no timeoutMs is given and the gate is shut, so the call blocks until
  // the stop comes.
  std::thread waiter([&] { reply = waiting.invoke("wait_task", json{{"taskId", id}}); });
  // Gives the waiter time to be inside the wait. If it is late, the request is not lost, since a
  // stop token stays stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waitStop.request_stop();
  // reply may be read only after the join, as the other thread writes it without a lock.
  waiter.join();
  json r = json::parse(reply);
  EXPECT_EQ(r["interrupted"], true);
  // The stop ends the wait and not the task, which is still held and therefore pending.
  EXPECT_EQ(r["pending"], json::array({id}));
  gate->open();
}

// What the model is told of the scheduling tools; a change shows in the held file's diff.
TEST_F(Tools, DefinitionsMatchTheHeldFile) {
  // Without a base host the listing holds just the four scheduling tools, so a change to another
  // tool cannot alter this comparison.
  auto bare = host(1, {}, false);
  EXPECT_TRUE(matchesGolden(bare.listTools(), "scheduler/golden/scheduling_tools.json"));
}

}  // namespace
}  // namespace qm::test
