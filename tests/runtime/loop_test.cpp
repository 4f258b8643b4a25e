/*
 * Drives the agent loop with a scripted model and a recording tool host, and checks the outcome,
 * the message list and the progress events it leaves behind. Most tests script the model's
 * replies, set options, call run, and then compare what LoopRun collected with the calls the two
 * peers recorded. Together they fix how each ending is reported, how tool calls are checked before
 * they reach the host, and what a stop, a time budget or a failing callback does. Many checks
 * address messages and events by position, so an added or reordered message or event breaks them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stop_token>
#include <thread>

#include "foundation/text.h"
#include "runtime/loop.h"
#include "support/scripted_peers.h"

namespace qm::runtime {
namespace {

using test::answerReply;
using test::callsReply;
using test::RecordingToolHost;
using test::ScriptedModelClient;
using test::toolCall;

// Two opening messages put the first assistant reply at index 2 and its first tool reply at index
// 3, which the positions used in later tests depend on.
json startMessages() {
  return json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "task"}}});
}

// What one run leaves behind: the outcome, the message list as the loop changed it, and the
// progress events in the order they were reported.
struct LoopRun {
  LoopOutcome out;
  json messages;
  std::vector<ProgressEvent> events;
};

// The loop works on r.messages in place, so the list holds both the opening and what the loop
// appended. The callback refers to the local r, which is sound because the events are collected
// before this function returns.
LoopRun run(ScriptedModelClient& model, RecordingToolHost& host, const LoopOptions& options = {},
        std::stop_token stop = {}) {
  LoopRun r;
  r.messages = startMessages();
  r.out = runLoopWithMessages(
      model, host, r.messages, options, [&r](const ProgressEvent& e) { r.events.push_back(e); },
      std::move(stop));
  return r;
}

// Every assistant tool call in the list is followed by exactly one tool reply.
void expectEveryCallAnswered(const json& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object() || !m.contains("tool_calls")) continue;
    // Replies must follow the assistant message directly and in the order of its calls. With calls
    // c1 and c2 in message 2, message 3 must answer c1 and message 4 must answer c2.
    std::size_t j = i + 1;
    for (const auto& call : m["tool_calls"]) {
      ASSERT_LT(j, messages.size()) << "no reply for " << call.dump();
      EXPECT_EQ(messages[j]["role"], "tool");
      EXPECT_EQ(messages[j]["tool_call_id"], call.value("id", ""));
      ++j;
    }
  }
}

// Each row prepares fresh peers and options through its setup and lists the full expected outcome.
// The rounds column shows when a round starts to count: a stop or a safe point failure before the
// first model call leaves 0, while a failing first model call already gives 1.
TEST(AgentLoop, OutcomeOfEachEnding) {
  struct Case {
    const char* name;
    std::function<void(ScriptedModelClient&, RecordingToolHost&, LoopOptions&, std::stop_source&)> setup;
    LoopStatus status;
    std::int32_t rounds;
    std::string finalText;
    std::string error;
    std::size_t modelCalls;
  };
  // The setups capture this by reference and run in the loop at the end, so it has to outlive the
  // table.
  const json readCall = callsReply({toolCall("c1", "read_file", json{{"path", "a.txt"}})});
  const Case cases[] = {
      {"answer in round 1",
       [](auto& m, auto&, auto&, auto&) { m.reply(answerReply("done")); }, LoopStatus::FINAL_ANSWER, 1, "done", "", 1},
      {"answer after a tool round",
       [&](auto& m, auto&, auto&, auto&) { m.reply(readCall).reply(answerReply("read it")); },
       LoopStatus::FINAL_ANSWER, 2, "read it", "", 2},
      {"question",
       [](auto& m, auto&, LoopOptions& o, auto&) {
         o.allowUserInputTool = true;
         m.reply(callsReply({toolCall("q1", "quenmark_request_user_input", json{{"question", "?"}})}));
       },
       LoopStatus::WAITING_USER_INPUT, 1, "", "", 1},
      {"plan",
       [](auto& m, auto&, LoopOptions& o, auto&) {
         o.allowPlanTool = true;
         m.reply(callsReply({toolCall("p1", "quenmark_submit_plan", json{{"plan", "x"}})}));
       },
       LoopStatus::WAITING_PLAN_APPROVAL, 1, "", "", 1},
      {"child tasks",
       [](auto& m, RecordingToolHost& h, LoopOptions& o, auto&) {
         o.asyncWaitTool = true;
         h.answer("wait_task", R"({"_runtimeControl":"WAITING_TASKS","taskIds":["t1"]})");
         m.reply(callsReply({toolCall("w1", "wait_task", json{{"taskIds", {"t1"}}})}));
       },
       LoopStatus::WAITING_TASKS, 1, "", "", 1},
      {"round limit",
       [&](auto& m, auto&, LoopOptions& o, auto&) {
         o.maxRounds = 3;
         // Without a final answer the same tool call comes back each time, so only maxRounds can
         // end this run, after three model calls.
         m.otherwise([&](const json&, const json&) { return readCall; });
       },
       LoopStatus::ROUND_LIMIT, 3, "", "任务在达到最大轮数（3）后仍未完成，已中止。", 3},
      {"time budget",
       [&](auto& m, auto&, LoopOptions& o, auto&) {
         // Long enough that a busy machine reaches the first call within it; the call outlasts it.
         o.timeoutMs = 5000;
         // The call sleeps 5100 ms against a budget of 5000 ms, so the budget is gone when the
         // reply arrives, still in round 1. The expected text says 0 minutes because 5000 ms is
         // less than a tenth of a minute.
         m.then([&](const json&, const json&) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5100));
           return readCall;
         });
       },
       LoopStatus::TIME_BUDGET, 1, "", "任务超过时间预算（约 0 分钟）仍未完成，已中止。", 1},
      {"stopped before the start",
       [](auto&, auto&, auto&, std::stop_source& s) { s.request_stop(); }, LoopStatus::STOPPED, 0, "", "", 0},
      {"stopped by a tool",
       [&](auto& m, RecordingToolHost& h, auto&, std::stop_source& s) {
         // The stop comes while the tool is running. The tool still returns its result, and the
         // loop then ends without a second model call.
         h.on("read_file", [&s](const ToolInvocation&) {
           s.request_stop();
           return std::string("{}");
         });
         m.reply(readCall);
       },
       LoopStatus::STOPPED, 1, "", "", 1},
      {"model failure", [](auto& m, auto&, auto&, auto&) { m.fail("endpoint said no"); }, LoopStatus::FAILED, 1,
       "", "endpoint said no", 1},
      {"model failure without text", [](auto& m, auto&, auto&, auto&) { m.fail(""); }, LoopStatus::FAILED, 1, "",
       "model call failed", 1},
      {"safe point failure",
       [](auto&, auto&, LoopOptions& o, auto&) {
         // The exception carries no text, so the loop has to supply its own. The row above does
         // the same for the model call, and the two fallback texts differ.
         o.safePointHook = [](LoopSafePoint, json&) { throw std::runtime_error(""); };
       },
       LoopStatus::FAILED, 0, "", "runtime safe point failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelClient model;
    RecordingToolHost host;
    LoopOptions options;
    std::stop_source stop;
    // Setup runs before the token is taken and the loop starts, so a stop requested in it is
    // already visible at the first check.
    c.setup(model, host, options, stop);
    LoopRun r = run(model, host, options, stop.get_token());
    EXPECT_EQ(r.out.status, c.status);
    EXPECT_EQ(r.out.rounds, c.rounds);
    EXPECT_EQ(r.out.finalText, c.finalText);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_EQ(model.callCount(), c.modelCalls);
    // A control call is answered later by whoever settles it (the user, the plan, the tasks).
    if (c.status < LoopStatus::WAITING_USER_INPUT || c.status > LoopStatus::WAITING_TASKS) expectEveryCallAnswered(r.messages);
  }
}

TEST(AgentLoop, RoundLimitRunsTheToolsOfTheLastRound) {
  ScriptedModelClient model;
  model.otherwise([](const json&, const json&) { return callsReply({toolCall("c", "read_file")}); });
  RecordingToolHost host;
  LoopOptions options;
  options.maxRounds = 3;
  LoopRun r = run(model, host, options);
  // The tools of round 3 run although no model call will read their results.
  EXPECT_EQ(host.invocations().size(), 3u);
  EXPECT_EQ(host.listCalls(), 3);
  // Two opening messages plus an assistant message and a tool reply in each of three rounds make
  // 8; reaching the limit adds no message of its own.
  EXPECT_EQ(r.messages.size(), 2u + 3 * 2);
}

TEST(AgentLoop, RepliesWithoutToolCallsAreFinal) {
  // None of these asks for a tool, so each ends the run in round 1, even those that are no message
  // object at all. Only a content that is a string becomes the final text: the bare string "plain"
  // and the number 5 both give an empty one.
  const json replies[] = {
      json(nullptr), json::array({1, 2}), json("plain"),
      json{{"content", "a"}, {"tool_calls", json::array()}},
      json{{"content", "b"}, {"tool_calls", nullptr}},
      json{{"content", 5}},
  };
  // Matched to the replies by position, so both arrays must change together.
  const char* texts[] = {"", "", "", "a", "b", ""};
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    SCOPED_TRACE(replies[i].dump());
    ScriptedModelClient model;
    model.reply(replies[i]);
    RecordingToolHost host;
    LoopRun r = run(model, host);
    EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
    EXPECT_EQ(r.out.rounds, 1);
    EXPECT_EQ(r.out.finalText, texts[i]);
    // The reply is kept exactly as the model sent it, whatever its type.
    EXPECT_EQ(r.messages.back(), replies[i]);
  }
}

TEST(AgentLoop, GateThatRefusesTwiceGetsThreeModelCalls) {
  ScriptedModelClient model;
  model.reply(answerReply("first")).reply(answerReply("second")).reply(answerReply("third"));
  RecordingToolHost host;
  int asked = 0;
  LoopOptions options;
  // A returned text refuses the answer and nullopt lets it pass. The counter makes the first two
  // answers fail and the third succeed, hence three rounds.
  options.finalAnswerGate = [&asked]() -> std::optional<std::string> {
    if (++asked <= 2) return "todo list not done " + std::to_string(asked);
    return std::nullopt;
  };
  LoopRun r = run(model, host, options);
  EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
  EXPECT_EQ(r.out.rounds, 3);
  EXPECT_EQ(r.out.finalText, "third");
  EXPECT_EQ(model.callCount(), 3u);
  // A refused answer is not kept in the list; only the gate's text goes in, as a user message
  // under the control heading. The list therefore holds two opening messages, two refusals and the
  // accepted answer, and neither "first" nor "second" appears.
  json expected = startMessages();
  expected.push_back({{"role", "user"}, {"content", "[Vodevuva runtime control]\ntodo list not done 1"}});
  expected.push_back({{"role", "user"}, {"content", "[Vodevuva runtime control]\ntodo list not done 2"}});
  expected.push_back(answerReply("third"));
  EXPECT_EQ(r.messages, expected);
}

TEST(AgentLoop, GateRefusalsCountAgainstTheRoundLimit) {
  ScriptedModelClient model;
  model.otherwise([](const json&, const json&) { return answerReply("again"); });
  RecordingToolHost host;
  LoopOptions options;
  options.maxRounds = 2;
  // This gate never gives in and the model never runs out of answers, so the run ends only because
  // each refused answer uses up a round.
  options.finalAnswerGate = []() -> std::optional<std::string> { return "no"; };
  LoopRun r = run(model, host, options);
  EXPECT_EQ(r.out.status, LoopStatus::ROUND_LIMIT);
  EXPECT_EQ(r.out.rounds, 2);
}

// The two interactive tools hand control back to the caller instead of running on the host. Such a
// call must stand alone in its turn, have an id, and carry its arguments as a string of valid
// JSON; otherwise the run fails.
TEST(AgentLoop, InteractiveControlCalls) {
  struct Case {
    const char* name;
    json calls;
    LoopStatus status;
    std::string error;
    json control;
  };
  // Valid JSON that is not an object, such as "[1]", is accepted but gives an empty control
  // object. An empty string is not valid JSON and fails, and so do arguments sent as an object
  // rather than as text.
  const Case cases[] = {
      {"alone", json::array({toolCall("q", "quenmark_request_user_input", json{{"question", "why"}})}),
       LoopStatus::WAITING_USER_INPUT, "", json{{"question", "why"}}},
      {"array arguments", json::array({toolCall("q", "quenmark_request_user_input", std::string("[1]"))}),
       LoopStatus::WAITING_USER_INPUT, "", json::object()},
      {"with another call",
       json::array({toolCall("r", "read_file"), toolCall("q", "quenmark_request_user_input")}),
       LoopStatus::FAILED,
       "an interactive control tool must be the only tool call in its model turn", json::object()},
      {"empty arguments", json::array({toolCall("q", "quenmark_request_user_input", std::string(""))}),
       LoopStatus::FAILED, "interactive control tool arguments are not valid JSON", json::object()},
      {"arguments as an object",
       json::array({{{"id", "q"}, {"function", {{"name", "quenmark_submit_plan"}, {"arguments", {{"a", 1}}}}}}}),
       LoopStatus::FAILED, "interactive control tool arguments are not valid JSON", json::object()},
      {"no id", json::array({{{"function", {{"name", "quenmark_submit_plan"}, {"arguments", "{}"}}}}}), LoopStatus::FAILED,
       "interactive control tool call has no id", json::object()},
      {"plan", json::array({toolCall("p", "quenmark_submit_plan", json{{"steps", {"a"}}})}), LoopStatus::WAITING_PLAN_APPROVAL, "",
       json{{"steps", {"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelClient model;
    model.reply(callsReply(c.calls));
    RecordingToolHost host;
    LoopOptions options;
    options.allowUserInputTool = true;
    options.allowPlanTool = true;
    LoopRun r = run(model, host, options);
    EXPECT_EQ(r.out.status, c.status);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_EQ(r.out.control, c.control);
    // Holds for the failing rows too: in the row with two calls, read_file comes first but is not
    // run, so the whole turn is checked before any tool starts.
    EXPECT_TRUE(host.invocations().empty());
    // The assistant message is the last one both when waiting and when failing, so the loop leaves
    // the control call without a reply.
    EXPECT_EQ(r.messages.back(), callsReply(c.calls));
  }
}

TEST(AgentLoop, ControlToolsAreOrdinaryWhenNotAllowed) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("q", "quenmark_request_user_input")})).reply(answerReply("ok"));
  RecordingToolHost host;
  // The default options leave both control tools off, so the name has no special meaning and the
  // call goes to the host.
  LoopRun r = run(model, host);
  EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
  ASSERT_EQ(host.invocations().size(), 1u);
  EXPECT_EQ(host.invocations()[0].name, "quenmark_request_user_input");
}

TEST(AgentLoop, WaitMarkerEndsTheLoopWithTheWaitObject) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("w1", "wait_task", json{{"taskIds", {"t1", "t2"}}})}));
  RecordingToolHost host;
  // Unlike the interactive tools, this one does run on the host, and it is the marker in its
  // result that ends the loop. The remaining fields become the control object, with the marker
  // itself taken out.
  host.answer("wait_task",
              R"({"_runtimeControl":"WAITING_TASKS","taskIds":["t1","t2"],"policy":"all","minSucceeded":0,"timeoutMs":5})");
  LoopOptions options;
  options.asyncWaitTool = true;
  LoopRun r = run(model, host, options);
  EXPECT_EQ(r.out.status, LoopStatus::WAITING_TASKS);
  EXPECT_EQ(r.out.controlCallId, "w1");
  EXPECT_EQ(r.out.control,
            (json{{"taskIds", {"t1", "t2"}}, {"policy", "all"}, {"minSucceeded", 0}, {"timeoutMs", 5}}));
  ASSERT_EQ(host.invocations().size(), 1u);
  EXPECT_EQ(host.invocations()[0].arguments, (json{{"taskIds", {"t1", "t2"}}}));
  EXPECT_EQ(r.messages.size(), 3u);  // the assistant reply, no tool message
  // The waiting event comes second, so this call is not reported with the usual pair of tool and
  // tool_done.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].phase, "waiting");
  EXPECT_EQ(r.events[1].detail, "waiting for child tasks");
}

TEST(AgentLoop, WaitResultWithoutTheMarkerGoesToTheModel) {
  // None of these carries the marker with the right value: it is missing, the text is not JSON,
  // the value is another string, the value is a number, or the result is not an object. All must
  // be passed on without an exception.
  const std::string results[] = {R"({"outcome":"done"})", "not json", R"({"_runtimeControl":"OTHER"})",
                                 R"({"_runtimeControl":1})", "[]"};
  for (const auto& result : results) {
    SCOPED_TRACE(result);
    ScriptedModelClient model;
    model.reply(callsReply({toolCall("w1", "wait_task")})).reply(answerReply("after"));
    RecordingToolHost host;
    host.answer("wait_task", result);
    LoopOptions options;
    options.asyncWaitTool = true;
    LoopRun r = run(model, host, options);
    EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
    EXPECT_EQ(r.out.finalText, "after");
    // The id of the wait call stays in the outcome although the loop went on, so a filled
    // controlCallId does not by itself mean that the run is waiting; the status tells.
    EXPECT_EQ(r.out.controlCallId, "w1");
    EXPECT_EQ(host.invocations().at(0).arguments, json::object());
    // The result is handed to the model character for character, even when it is not JSON.
    EXPECT_EQ(r.messages[3], (json{{"role", "tool"}, {"tool_call_id", "w1"}, {"name", "wait_task"}, {"content", result}}));
    for (const auto& e : r.events) EXPECT_NE(e.phase, "tool_done");
  }
}

TEST(AgentLoop, MalformedWaitCalls) {
  struct Case {
    json calls;
    std::string error;
  };
  // Both rows fail before the host is called. An empty id counts as none, since nothing could
  // later be matched to the call.
  const Case cases[] = {
      {json::array({toolCall("w", "wait_task"), toolCall("r", "read_file")}),
       "wait_task must be the only tool call in its model turn"},
      {json::array({toolCall("", "wait_task")}), "wait_task call has no id"},
  };
  for (const auto& c : cases) {
    ScriptedModelClient model;
    model.reply(callsReply(c.calls));
    RecordingToolHost host;
    LoopOptions options;
    options.asyncWaitTool = true;
    LoopRun r = run(model, host, options);
    EXPECT_EQ(r.out.status, LoopStatus::FAILED);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_TRUE(host.invocations().empty());
  }
}

TEST(AgentLoop, ProgressEventsOfAToolRound) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c1", "write_file", json{{"path", "/w/src/main.cpp"}}),
                          toolCall("c2", "run_command", std::string("not json"))}))
      .reply(answerReply("ok"));
  RecordingToolHost host;
  host.answer("write_file", R"({"data":{"linesAdded":4,"linesRemoved":1}})");
  // This answer must never be used. If the call with broken arguments did reach the host, the
  // event below would show PERMISSION_DENIED instead of INVALID_TOOL_CALL.
  host.answer("run_command", R"({"error":{"code":"PERMISSION_DENIED","message":"no"}})");
  LoopOptions options;
  options.taskId = "task-7";
  options.depth = 2;
  LoopRun r = run(model, host, options);
  ASSERT_EQ(r.events.size(), 6u);
  // A round opens with thinking, and each call then adds tool and tool_done before the next call
  // starts. The final answer adds no event, so two rounds with two calls make six.
  const char* phases[] = {"thinking", "tool", "tool_done", "tool", "tool_done", "thinking"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.events[i].phase, phases[i]);
    EXPECT_EQ(r.events[i].taskId, "task-7");
    EXPECT_EQ(r.events[i].depth, 2);
  }
  EXPECT_EQ(r.events[0].detail, "round 1");
  EXPECT_EQ(r.events[5].detail, "round 2");

  const ProgressEvent& tool = r.events[1];
  EXPECT_EQ(tool.detail, "write_file");
  // The target is the last part of the path, while the arguments below keep the path whole.
  EXPECT_EQ(tool.target, "main.cpp");
  EXPECT_EQ(tool.callId, "c1");
  EXPECT_EQ(tool.arguments, R"({"path":"/w/src/main.cpp"})");
  // The duration is known only once the tool has ended, so the start event has -1 and the end
  // event 0 or more.
  EXPECT_EQ(tool.durationMs, -1);
  const ProgressEvent& done = r.events[2];
  EXPECT_EQ(done.linesAdded, 4);
  EXPECT_EQ(done.linesRemoved, 1);
  EXPECT_TRUE(done.success);
  EXPECT_GE(done.durationMs, 0);

  // Arguments that do not parse: the tool is not run, the model gets the error, the events
  // show the text.
  EXPECT_EQ(r.events[3].arguments, "not json");
  EXPECT_EQ(host.invocations().size(), 1u);
  EXPECT_FALSE(r.events[4].success);
  EXPECT_EQ(r.events[4].errorCode, "INVALID_TOOL_CALL");
  // Message 4 is the reply to c2: two opening messages, the assistant message and the reply to c1
  // come before it.
  EXPECT_EQ(json::parse(r.messages[4]["content"].get<std::string>())["error"]["code"], "INVALID_TOOL_CALL");
}

TEST(AgentLoop, FactsReadFromToolResults) {
  struct Case {
    std::string result;
    bool success;
    std::string code;
    std::int64_t added;
    std::int64_t removed;
    std::string message;  // what the failed step says
  };
  std::string longText;
  // Each of these characters takes three bytes in UTF-8, so the text is 6000 bytes long and tests
  // the limit with characters that must not be split.
  for (int i = 0; i < 2000; ++i) longText += "错";
  // An error may be a string, an object or just true, and {"error":"disk full"} without a code is
  // reported as EXECUTION_FAILED. A separate errorCode field beside a string error is not used.
  // For line counts, {"linesAdded":3} gives 3 and 0, since one count implies that the other is
  // zero, while a count of the wrong type as in "3" leaves both at -1. If a data field is present,
  // counts beside it are ignored, even when data is an array.
  const Case cases[] = {
      {R"({"error":"disk full"})", false, "EXECUTION_FAILED", -1, -1, "disk full"},
      {R"({"error":"没有工作区","errorCode":"WORKSPACE_REQUIRED"})", false, "EXECUTION_FAILED", -1, -1, "没有工作区"},
      {R"({"error":{"code":"PERMISSION_DENIED"}})", false, "PERMISSION_DENIED", -1, -1, ""},
      {R"({"error":{"code":"CANCELLED","message":"stopped"}})", false, "CANCELLED", -1, -1, "stopped"},
      {R"({"error":{"message":"x"}})", false, "EXECUTION_FAILED", -1, -1, "x"},
      {R"({"error":{"message":7}})", false, "EXECUTION_FAILED", -1, -1, ""},
      {R"({"error":{"code":7}})", false, "", -1, -1, ""},
      {R"({"error":true})", false, "EXECUTION_FAILED", -1, -1, ""},
      {"plain text", true, "", -1, -1, ""},
      {"[1,2]", true, "", -1, -1, ""},
      {R"({"linesAdded":3})", true, "", 3, 0, ""},
      {R"({"linesAdded":3,"linesRemoved":2,"data":[1]})", true, "", -1, -1, ""},
      {R"({"linesAdded":"3"})", true, "", -1, -1, ""},
      {R"({"linesAdded":5,"linesRemoved":"2","error":"x"})", true, "", 5, -1, ""},
      {json{{"error", longText}}.dump(), false, "EXECUTION_FAILED", -1, -1, cutWithMarker(longText, kMaxStepErrorBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 80));
    ScriptedModelClient model;
    model.reply(callsReply({toolCall("c", "t")})).reply(answerReply("ok"));
    RecordingToolHost host;
    host.answer("t", c.result);
    LoopRun r = run(model, host);
    // Index 2 is the end of the first call, after thinking and tool; ASSERT stops here before a
    // shorter list is read.
    ASSERT_GE(r.events.size(), 3u);
    const ProgressEvent& done = r.events[2];
    EXPECT_EQ(done.phase, "tool_done");
    EXPECT_EQ(done.success, c.success);
    EXPECT_EQ(done.errorCode, c.code);
    EXPECT_EQ(done.errorMessage, c.message);
    // The limit applies to the text that is kept, and the 64 bytes leave room for the marker added
    // after a cut.
    EXPECT_LE(done.errorMessage.size(), kMaxStepErrorBytes + 64);
    EXPECT_EQ(done.linesAdded, c.added);
    EXPECT_EQ(done.linesRemoved, c.removed);
    // A message is shortened only in the event; the model still gets the whole result.
    EXPECT_EQ(r.messages[3]["content"], c.result);
  }
}

// The "tool_done" event of one run_command call that answered `result`.
ProgressEvent commandDone(const std::string& result) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c", "run_command")})).reply(answerReply("ok"));
  RecordingToolHost host;
  host.answer("run_command", result);
  LoopRun r = run(model, host);
  // ASSERT macros need a function that returns void, so this one uses EXPECT and returns a default
  // event if there are too few.
  EXPECT_GE(r.events.size(), 3u);
  return r.events.size() >= 3 ? r.events[2] : ProgressEvent{};
}

// A command's exit code is reported once it ended; a running command, one never started and a
// code of the wrong type report none. A non-zero code leaves the call a success.
TEST(AgentLoop, ToolDoneCarriesTheExitCodeOfAnEndedCommand) {
  // The optional keeps "no code" apart from code 0. A code counts only beside a state that says
  // the command has ended, so {"exitCode":1} alone gives none, and the -1 of a running or failed
  // command is not passed on as a real code. State and code may also sit inside data.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {R"({"state":"EXITED","exitCode":1,"stdout":"x"})", 1},
      {R"({"state":"EXITED","exitCode":0})", 0},
      {R"({"data":{"state":"EXITED","exitCode":3}})", 3},
      {R"({"state":"RUNNING","exitCode":-1,"commandId":"c"})", std::nullopt},
      {R"({"state":"FAILED","exitCode":-1,"error":"无法启动进程"})", std::nullopt},
      {R"({"state":"EXITED","exitCode":"1"})", std::nullopt},
      {R"({"exitCode":1})", std::nullopt},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(result);
    const ProgressEvent done = commandDone(result);
    EXPECT_EQ(done.exitCode, code);
    // Success is required only where a code is expected; the row that could not start its process
    // carries an error and may fail.
    EXPECT_TRUE(done.success || !code);
  }
}

// How an ended command ended other than by its own exit goes with its code: its time limit, a
// stop, or the signal that ended it; nothing else is taken for one.
TEST(AgentLoop, ToolDoneSaysATimeLimitAStopOrASignal) {
  const struct {
    const char* result;
    const char* ending;
    std::int64_t signal;
  } cases[] = {
      {R"({"state":"TIMEOUT","exitCode":1})", "TIMEOUT", 0},
      {R"({"state":"KILLED","exitCode":1})", "KILLED", 0},
      {R"({"state":"EXITED","exitCode":137,"signal":9})", "", 9},
      {R"({"state":"EXITED","exitCode":137})", "", 0},
      {R"({"state":"EXITED","exitCode":137,"signal":"9"})", "", 0},
      {R"({"state":"EXITED","exitCode":137,"signal":500})", "", 0},
      {R"({"state":"RUNNING","exitCode":-1,"signal":9})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const ProgressEvent done = commandDone(c.result);
    EXPECT_EQ(done.ending, c.ending);
    EXPECT_EQ(done.signal, c.signal);
  }
}

TEST(AgentLoop, ToolTargets) {
  // Both kinds of slash separate path parts, so C:\work\a.txt gives a.txt. For a command the
  // target is its first word after leading blanks or tabs, so "\tls -la" gives ls. The command is
  // used when the path is of the wrong type or ends in a slash, and without either the target is
  // empty.
  const std::pair<json, std::string> cases[] = {
      {json{{"path", "C:\\work\\a.txt"}}, "a.txt"},
      {json{{"path", "dir/"}, {"command", "  git status"}}, "git"},
      {json{{"command", "   "}}, ""},
      {json{{"command", "\tls -la"}}, "ls"},
      {json{{"path", 5}}, ""},
      {json{{"path", 5}, {"command", "make"}}, "make"},
      {json{{"path", "plain"}}, "plain"},
      {json::object(), ""},
  };
  for (const auto& [arguments, target] : cases) {
    SCOPED_TRACE(arguments.dump());
    ScriptedModelClient model;
    model.reply(callsReply({toolCall("c", "t", arguments)})).reply(answerReply("ok"));
    RecordingToolHost host;
    LoopRun r = run(model, host);
    // The start and end events carry the same target, so a display can match them.
    EXPECT_EQ(r.events.at(1).target, target);
    EXPECT_EQ(r.events.at(2).target, target);
  }
}

TEST(AgentLoop, NoProgressCallbackIsFine) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c", "t")})).reply(answerReply("ok"));
  RecordingToolHost host;
  json messages = startMessages();
  // The second pair of braces is an empty std::function. Calling it would throw
  // std::bad_function_call, so the loop has to test the callback before each use.
  LoopOutcome out = runLoopWithMessages(model, host, messages, {}, {}, {});
  EXPECT_EQ(out.status, LoopStatus::FINAL_ANSWER);
}

TEST(AgentLoop, InvocationCarriesTheLoopsContext) {
  ScriptedModelClient m2;
  m2.reply(callsReply({toolCall("c1", "t", json{{"a", 1}})}))
      .reply(callsReply({toolCall("c2", "t")}))
      .reply(answerReply("done"));
  RecordingToolHost host;
  LoopOptions options;
  options.taskId = "task";
  options.sessionId = "sess";
  options.runId = "run";
  options.workspace = "ws-1";
  options.access = WorkspaceAccess::WRITE;
  options.resultBytes = 11;
  options.stdoutBytes = 22;
  options.stderrBytes = 33;
  options.timeoutMs = 600000;
  std::stop_source stop;
  // The deadline is wall clock time in milliseconds since the epoch, so the same clock is read on
  // both sides of the run. The loop's start lies between the two readings, and the deadline must
  // therefore lie between them plus 600000 ms.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  LoopRun r = run(m2, host, options, stop.get_token());
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  ASSERT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
  auto calls = host.invocations();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ToolInvocation& call = calls[i];
    EXPECT_EQ(call.callId, i == 0 ? "c1" : "c2");
    EXPECT_EQ(call.name, "t");
    // Rounds count from 1, and the calls c1 and c2 come from separate replies, so they carry 1 and
    // 2.
    EXPECT_EQ(call.round, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(call.sessionId, "sess");
    EXPECT_EQ(call.runId, "run");
    EXPECT_EQ(call.taskId, "task");
    EXPECT_EQ(call.workspace, "ws-1");
    EXPECT_EQ(call.access, WorkspaceAccess::WRITE);
    EXPECT_EQ(call.resultBytes, 11u);
    EXPECT_EQ(call.stdoutBytes, 22u);
    EXPECT_EQ(call.stderrBytes, 33u);
    EXPECT_GE(call.deadlineEpochMs, before + 600000);
    EXPECT_LE(call.deadlineEpochMs, after + 600000);
    EXPECT_EQ(call.deadlineEpochMs, calls[0].deadlineEpochMs);  // read once
    EXPECT_TRUE(call.stopToken.stop_possible());
    EXPECT_FALSE(call.stopToken.stop_requested());
  }
  EXPECT_EQ(calls[0].arguments, (json{{"a", 1}}));
  stop.request_stop();
  EXPECT_TRUE(calls[0].stopToken.stop_requested());  // shares the loop's stop state

  // No budget: no deadline.
  ScriptedModelClient m3;
  m3.reply(callsReply({toolCall("c", "t")})).reply(answerReply("done"));
  RecordingToolHost host3;
  options.timeoutMs = 0;
  run(m3, host3, options);
  // Zero stands for no deadline here, so a host must not read it as a time long past.
  EXPECT_EQ(host3.invocations().at(0).deadlineEpochMs, 0);
}

// The two budgets overflow in different places. The largest 64-bit value overflows as soon as the
// current time is added to it. 10^13 ms still fits that sum, but it is 10^19 in nanoseconds, above
// the signed 64-bit limit of about 9.22 * 10^18.
TEST(AgentLoop, HugeTimeBudgetIsNoImmediateTimeout) {
  // A budget far beyond what the clocks can add must not wrap into a deadline in the past.
  for (std::int64_t budget : {std::numeric_limits<std::int64_t>::max(), std::int64_t{10'000'000'000'000}}) {
    ScriptedModelClient model;
    model.reply(callsReply({toolCall("c", "t")})).reply(answerReply("done"));
    RecordingToolHost host;
    LoopOptions options;
    options.timeoutMs = budget;
    LoopRun r = run(model, host, options);
    EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER) << budget << ": " << r.out.error;
    ASSERT_EQ(host.invocations().size(), 1u);
    // Above zero rules out both a wrapped negative value and the 0 that means no deadline.
    EXPECT_GT(host.invocations()[0].deadlineEpochMs, 0);
  }
}

TEST(AgentLoop, MistypedToolCallsBecomeToolErrors) {
  // Seven calls are each wrong in one way: arguments as an object, a null id, a null name, a
  // function that is a string, a call that is no object, JSON cut short, and arguments that are an
  // array. The good call comes last to show that the earlier ones do not stop it.
  const json calls = json::array({
      {{"id", "a"}, {"function", {{"name", "t"}, {"arguments", {{"path", "x"}}}}}},
      {{"id", nullptr}, {"function", {{"name", "t"}, {"arguments", "{}"}}}},
      {{"id", "c"}, {"function", {{"name", nullptr}, {"arguments", "{}"}}}},
      {{"id", "d"}, {"function", "t"}},
      json("not a call"),
      {{"id", "g"}, {"function", {{"name", "t"}, {"arguments", "{\"path\":"}}}},
      {{"id", "h"}, {"function", {{"name", "t"}, {"arguments", "[1]"}}}},
      toolCall("f", "t", json{{"fine", true}}),
  });
  ScriptedModelClient model;
  model.reply(callsReply(calls)).reply(answerReply("recovered"));
  RecordingToolHost host;
  LoopRun r = run(model, host);
  EXPECT_EQ(r.out.status, LoopStatus::FINAL_ANSWER);
  EXPECT_EQ(r.out.finalText, "recovered");
  // Only the well-formed call reached the host.
  ASSERT_EQ(host.invocations().size(), 1u);
  EXPECT_EQ(host.invocations()[0].callId, "f");
  // Two opening messages, one assistant message, eight tool replies and the final answer make 12.
  // Even a call without a usable id gets its reply.
  ASSERT_EQ(r.messages.size(), 2u + 1 + 8 + 1);
  // The replies to the seven bad calls are at indexes 3 to 9; index 10 belongs to the good call.
  for (std::size_t i = 0; i < 7; ++i) {
    const json& reply = r.messages[3 + i];
    EXPECT_EQ(reply["role"], "tool");
    json content = json::parse(reply["content"].get<std::string>());
    EXPECT_EQ(content["error"]["code"], "INVALID_TOOL_CALL") << reply.dump();
    EXPECT_FALSE(content["error"]["message"].get<std::string>().empty());
  }
  EXPECT_EQ(r.messages[3]["tool_call_id"], "a");
  EXPECT_EQ(r.messages[3]["name"], "t");
  // The model's second call saw the errors.
  EXPECT_EQ(model.calls().at(1).messages, json(std::vector<json>(r.messages.begin(), r.messages.end() - 1)));
  // Progress shows the failed call with the arguments as sent.
  EXPECT_EQ(r.events.at(1).arguments, R"({"path":"x"})");
  // Event 1 is the start and event 2 the end of the first call, so a call that never ran is still
  // reported as a pair.
  EXPECT_FALSE(r.events.at(2).success);
  EXPECT_EQ(r.events.at(2).errorCode, "INVALID_TOOL_CALL");
}

TEST(AgentLoop, StopMidRoundAnswersEveryCall) {
  std::stop_source stop;
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c1", "first"), toolCall("c2", "second"), toolCall("c3", "third")}));
  RecordingToolHost host;
  // The stop arrives during the first of three calls. That call finishes and keeps its real
  // result, while the other two are not started and get a CANCELLED error, so the list can still
  // be sent to a model later.
  host.on("first", [&stop](const ToolInvocation&) {
    stop.request_stop();
    return std::string(R"({"ran":true})");
  });
  LoopRun r = run(model, host, {}, stop.get_token());
  EXPECT_EQ(r.out.status, LoopStatus::STOPPED);
  EXPECT_EQ(r.out.rounds, 1);
  ASSERT_EQ(host.invocations().size(), 1u);
  // Two opening messages, one assistant message and three replies; the cancelled ones are at
  // indexes 4 and 5.
  ASSERT_EQ(r.messages.size(), 6u);
  EXPECT_EQ(r.messages[3]["content"], R"({"ran":true})");
  for (int i = 4; i < 6; ++i) {
    json content = json::parse(r.messages[i]["content"].get<std::string>());
    EXPECT_EQ(content["error"]["code"], "CANCELLED");
  }
  EXPECT_EQ(r.messages[5]["tool_call_id"], "c3");
  EXPECT_EQ(r.messages[5]["name"], "third");
  expectEveryCallAnswered(r.messages);
}

TEST(AgentLoop, StopAfterTheSafePoint) {
  std::stop_source stop;
  ScriptedModelClient model;
  RecordingToolHost host;
  LoopOptions options;
  // The stop is requested inside the hook, after any check made before it. The loop has to look
  // again before calling the model, which has no reply scripted here.
  options.safePointHook = [&stop](LoopSafePoint, json&) { stop.request_stop(); };
  LoopRun r = run(model, host, options, stop.get_token());
  EXPECT_EQ(r.out.status, LoopStatus::STOPPED);
  EXPECT_EQ(r.out.rounds, 0);
  EXPECT_EQ(model.callCount(), 0u);
}

TEST(AgentLoop, SafePointHookMayAddInputBeforeEveryModelCall) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c", "t")})).reply(answerReply("ok"));
  RecordingToolHost host;
  LoopOptions options;
  int calls = 0;
  // The hook gets the live message list, so what it appends is part of the very next model call.
  // The second time it runs, the tool round is complete, and the new user message lands after the
  // tool reply without separating it from its call.
  options.safePointHook = [&calls](LoopSafePoint point, json& messages) {
    EXPECT_EQ(point, LoopSafePoint::BeforeModelCall);
    if (++calls == 2) messages.push_back({{"role", "user"}, {"content", "also this"}});
  };
  LoopRun r = run(model, host, options);
  EXPECT_EQ(calls, 2);
  // Looks at what the model was sent, not at the final list, to prove that the addition was in
  // time for the second call.
  EXPECT_EQ(model.calls().at(1).messages.back()["content"], "also this");
  EXPECT_EQ(r.messages.back(), answerReply("ok"));
}

TEST(AgentLoop, SafePointFailureText) {
  ScriptedModelClient model;
  RecordingToolHost host;
  LoopOptions options;
  // An exception from the hook must not leave the loop; it ends the run as FAILED with the
  // exception's own text.
  options.safePointHook = [](LoopSafePoint, json&) { throw std::runtime_error("journal down"); };
  LoopRun r = run(model, host, options);
  EXPECT_EQ(r.out.status, LoopStatus::FAILED);
  EXPECT_EQ(r.out.error, "journal down");
}

TEST(AgentLoop, ToolListFailureIsAModelFailure) {
  // Only the listing fails. The loop asks for the tools after it has counted the round, so rounds
  // is 1 here, whereas a safe point failure leaves it at 0.
  class BrokenList : public RecordingToolHost {
   public:
    json listTools() override { throw std::runtime_error("registry gone"); }
  } host;
  ScriptedModelClient model;
  LoopRun r = run(model, host);
  EXPECT_EQ(r.out.status, LoopStatus::FAILED);
  EXPECT_EQ(r.out.rounds, 1);
  EXPECT_EQ(r.out.error, "registry gone");
  // The failure adds nothing to the list, so the same messages could be used for another run.
  EXPECT_EQ(r.messages, startMessages());
}

TEST(AgentLoop, ToolListIsAskedAnewEachRound) {
  ScriptedModelClient model;
  model.reply(callsReply({toolCall("c", "t")})).reply(answerReply("ok"));
  RecordingToolHost host(json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}}));
  run(model, host);
  // Checked before the next line calls listTools itself, so that call cannot add to the count.
  EXPECT_EQ(host.listCalls(), 2);
  EXPECT_EQ(model.calls().at(0).tools, host.listTools());
}

TEST(AgentLoop, RunLoopBuildsTheOpeningMessages) {
  ScriptedModelClient model;
  // One model serves both runs, so its recorded calls go on counting: call 0 belongs to the first
  // run and call 1 to the second.
  model.reply(answerReply("a")).reply(answerReply("b"));
  RecordingToolHost host;
  LoopOutcome out = runLoop(model, host, "count files", {}, {}, {});
  EXPECT_EQ(out.status, LoopStatus::FINAL_ANSWER);
  EXPECT_EQ(model.calls().at(0).messages,
            json::array({{{"role", "system"}, {"content", kDefaultDeviceSystemPrompt}},
                         {{"role", "user"}, {"content", "count files"}}}));
  LoopOptions options;
  // Replaces the built-in prompt that the first run got by leaving this option unset.
  options.systemPrompt = "be brief";
  runLoop(model, host, "x", options, {}, {});
  EXPECT_EQ(model.calls().at(1).messages[0]["content"], "be brief");
  // The sentence is exactly 40 characters long, so only the opening of the prompt is fixed and the
  // rest may change.
  EXPECT_EQ(std::string(kDefaultDeviceSystemPrompt).substr(0, 40),
            "You are the on-device AI of this device.");
}

TEST(AgentLoop, OutcomeDefaultsAndTaskStates) {
  LoopOutcome fresh;
  // An outcome that nobody filled in counts as a failure and cannot pass for a success.
  EXPECT_EQ(fresh.status, LoopStatus::FAILED);
  EXPECT_EQ(fresh.rounds, 0);
  EXPECT_EQ(fresh.control, json::object());
  // Indexed by the number of the status, so reordering or inserting a LoopStatus value means
  // changing this table too. Only value 0 maps to SUCCEEDED.
  const TaskState states[] = {TaskState::SUCCEEDED, TaskState::CANCELLED, TaskState::CANCELLED,
                              TaskState::CANCELLED, TaskState::FAILED,    TaskState::FAILED,
                              TaskState::CANCELLED, TaskState::FAILED};
  for (std::int32_t s = 0; s < 8; ++s) {
    LoopOutcome o;
    o.status = static_cast<LoopStatus>(s);
    EXPECT_EQ(o.toTaskState(), states[s]) << s;
  }
  LoopOutcome odd;
  // Numbers outside the eight known values, above and below, must give FAILED rather than fall
  // through without a state.
  odd.status = static_cast<LoopStatus>(42);
  EXPECT_EQ(odd.toTaskState(), TaskState::FAILED);
  odd.status = static_cast<LoopStatus>(-1);
  EXPECT_EQ(odd.toTaskState(), TaskState::FAILED);
  LoopOptions options;
  // 1800000 ms is a budget of 30 minutes, which applies to the runs above that do not set their
  // own.
  EXPECT_EQ(options.timeoutMs, 1800000);
  EXPECT_EQ(options.access, WorkspaceAccess::NONE);
  EXPECT_EQ(options.resultBytes, 49152u);
}

}  // namespace
}  // namespace qm::runtime
