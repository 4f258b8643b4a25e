/*
 * Exercises a tool host that wraps another one, and the helpers that turn runtime activity into
 * chat state. InteractiveToolHost adds question and plan tools to the wrapped listing according to
 * two flags and answers some calls itself, while InnerHost stands in as the wrapped host and
 * records the calls that get through. The chat_detail tests pass hand-built progress events, child
 * task lifecycles and message lists straight to the helpers. The final-answer test depends on
 * order: the run has to be submitted to the actor first, because its id is the parent of each
 * child task reported afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/interactive_tools.h"
#include "chat/turn_callbacks.h"
#include "runtime/memory_event_store.h"

namespace qm::test {
namespace {

using nlohmann::json;

// A wrapped host that lists what it is given and records what reaches it.
class InnerHost : public runtime::ToolHost {
 public:
  explicit InnerHost(json listed) : listed_(std::move(listed)) {}
  json listTools() override { return listed_; }
  // The two overloads record and reply with different prefixes, so a test can tell which one the
  // wrapper forwarded to, not merely that it forwarded.
  std::string invoke(const std::string& name, const json&) override {
    calls.push_back(name);
    return "inner:" + name;
  }
  std::string invoke(const runtime::ToolInvocation& invocation) override {
    calls.push_back("inv:" + invocation.name);
    return "inner-inv:" + invocation.name;
  }
  std::vector<std::string> calls;

 private:
  json listed_;
};

// Keeps listing order, so comparing the result checks the order of the tools as well as their
// presence. An empty array or null gives an empty vector.
std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

// The plan flag hides the wrapped host's tools, whereas the question flag alone appends to them.
// With both flags on, echo disappears and the question tool comes before the plan tool. A wrapped
// listing that is an object or null contributes no tools.
TEST(InteractiveTools, ListsByFlags) {
  const json innerTools = json::array({runtime::functionTool("echo", "e", json::object())});
  struct Case {
    json listed;
    bool question, plan;
    std::vector<std::string> expected;
  } cases[] = {
      {innerTools, false, false, {"echo"}},
      {innerTools, true, false, {"echo", "quenmark_request_user_input"}},
      {innerTools, false, true, {"quenmark_submit_plan"}},
      {innerTools, true, true, {"quenmark_request_user_input", "quenmark_submit_plan"}},
      {json::object(), true, false, {"quenmark_request_user_input"}},
      {json(nullptr), false, false, {}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<InnerHost>(c.listed);
    InteractiveToolHost host(inner, c.question, c.plan);
    EXPECT_EQ(names(host.listTools()), c.expected) << c.listed.dump() << c.question << c.plan;
  }
}

TEST(InteractiveTools, SchemasAsTheModelSeesThem) {
  const json q = InteractiveToolHost::questionToolSchema();
  EXPECT_EQ(q["function"]["description"],
            "Pause for genuinely necessary user input. Ask all required questions in one call.");
  const json& questions = q["function"]["parameters"]["properties"]["questions"];
  EXPECT_EQ(questions["minItems"], 1);
  EXPECT_EQ(questions["maxItems"], 4);
  EXPECT_EQ(questions["items"]["required"], json::array({"question"}));
  EXPECT_EQ(q["function"]["parameters"]["required"], json::array({"questions"}));
  const json p = InteractiveToolHost::planToolSchema();
  // The risk property is absent from this list, so a plan may omit it; the enum below restricts it
  // when given.
  EXPECT_EQ(p["function"]["parameters"]["required"],
            json::array({"summary", "scope", "constraints", "verification", "steps"}));
  EXPECT_EQ(p["function"]["parameters"]["properties"]["risk"]["enum"], json::array({"LOW", "MEDIUM", "HIGH"}));
  // Whole-object equality: any constraint added to the step items beyond their type makes this
  // fail.
  const json objectItems = {{"type", "object"}};
  EXPECT_EQ(p["function"]["parameters"]["properties"]["steps"]["items"], objectItems);
  // Object keys are dumped in alphabetical order, so the function's own description precedes its
  // parameters and any descriptions nested there.
  EXPECT_EQ(p.dump().find("\"description\":\"Submit"), p.dump().find("\"description\""));
}

TEST(InteractiveTools, ControlCallsAreRefusedAndOthersForwarded) {
  auto inner = std::make_shared<InnerHost>(json::array());
  // Both flags are off, so neither control tool is listed, yet calling one by name still gets the
  // refusal.
  InteractiveToolHost host(inner, false, false);
  const std::string refusal =
      R"({"error":{"code":"CONTROL_TOOL_NOT_INTERCEPTED","message":"interactive tools are runtime control operations"}})";
  EXPECT_EQ(host.invoke("quenmark_submit_plan", json::object()), refusal);
  runtime::ToolInvocation inv;
  inv.name = "quenmark_request_user_input";
  EXPECT_EQ(host.invoke(inv), refusal);
  // Control names match exactly: one extra trailing character here, or a shortened name below,
  // makes it an ordinary call for the wrapped host.
  EXPECT_EQ(host.invoke("quenmark_submit_plan2", json::object()), "inner:quenmark_submit_plan2");
  inv.name = "quenmark_request_user";
  EXPECT_EQ(host.invoke(inv), "inner-inv:quenmark_request_user");
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"quenmark_submit_plan2", "inv:quenmark_request_user"}));
}

// While the plan awaits approval no tool of the wrapped host runs, even when named directly.
TEST(InteractiveTools, HiddenToolsAreRefusedWhilePlanIsPending) {
  auto inner = std::make_shared<InnerHost>(json::array({runtime::functionTool("write_file", "w", json::object())}));
  InteractiveToolHost host(inner, false, true);
  runtime::ToolInvocation inv;
  inv.name = "write_file";
  // A forwarded call would return plain text starting with "inner-inv:", which is not JSON, so the
  // parse would throw instead of yielding an error code.
  const json reply = json::parse(host.invoke(inv));
  EXPECT_EQ(reply["error"]["code"], "TOOL_NOT_OFFERED");
  EXPECT_EQ(json::parse(host.invoke("write_file", json::object()))["error"]["code"], "TOOL_NOT_OFFERED");
  EXPECT_TRUE(inner->calls.empty());
}

TEST(TurnCallbacks, StepObjects) {
  runtime::ProgressEvent e;
  e.taskId = "run-1";
  e.phase = "tool_done";
  e.detail = "echo";
  e.depth = 1;
  e.linesAdded = 3;
  e.linesRemoved = -1;
  e.success = false;
  e.errorCode = "X";
  // The message key is left out while the message is unset, even though the step failed and has an
  // error code.
  EXPECT_FALSE(chat_detail::stepOf(e).contains("errorMessage"));
  e.errorMessage = "没有可用的工作区";
  json step = chat_detail::stepOf(e);
  EXPECT_EQ(step["errorCode"], "X");
  EXPECT_EQ(step["errorMessage"], "没有可用的工作区");
  EXPECT_EQ(step["linesAdded"], 3);
  // With 3 lines added, the removed count of -1 is reported as 0 rather than dropped.
  EXPECT_EQ(step["linesRemoved"], 0);
  EXPECT_FALSE(step.contains("callId"));
  EXPECT_FALSE(step.contains("durationMs"));
  // Unlike the call id and duration, the task id was set above, and the step still omits it.
  EXPECT_FALSE(step.contains("taskId"));
  // The phase is tool_done, but success is false, which selects the failed type.
  EXPECT_EQ(chat_detail::stepEventType(e), runtime::AgentEventType::tool_failed);
  // A negative added count also drops the removed count from the step.
  e.linesAdded = -1;
  EXPECT_FALSE(chat_detail::stepOf(e).contains("linesRemoved"));
  e.phase = "waiting";
  EXPECT_EQ(chat_detail::stepEventType(e), runtime::AgentEventType::tool_progress);
  e.phase = "thinking";
  EXPECT_EQ(chat_detail::stepEventType(e), runtime::AgentEventType::model_started);
}

TEST(TurnCallbacks, FinalAnswerGateNamesActiveChildrenInOrder) {
  runtime::InMemoryAgentEventStore store;
  runtime::SessionActor actor("s", store);
  runtime::AgentCommand start;
  start.commandId = "c";
  start.sessionId = "s";
  start.payload = {{"objective", "o"}};
  const std::string runId = actor.submit(start).snapshot.runId;
  // Reports one phase of a child task to the actor, as a depth 2 child of the submitted run.
  auto lifecycle = [&](runtime::TaskLifecyclePhase phase, const std::string& id, runtime::TaskState state) {
    runtime::TaskLifecycleEvent e;
    e.phase = phase;
    e.snapshot.taskId = id;
    e.snapshot.state = state;
    e.snapshot.task = "t";
    e.snapshot.parentTaskId = runId;
    e.snapshot.depth = 2;
    chat_detail::onChildTaskLifecycle(actor, runId, e);
  };
  using P = runtime::TaskLifecyclePhase;
  using S = runtime::TaskState;
  // task_b is queued before task_a, yet the message names task_a first, so the names do not follow
  // arrival order. A task that is only queued counts as active, and the completed task_c is left
  // out.
  lifecycle(P::Queued, "task_b", S::QUEUED);
  lifecycle(P::Started, "task_b", S::RUNNING);
  lifecycle(P::Queued, "task_a", S::QUEUED);
  lifecycle(P::Queued, "task_c", S::QUEUED);
  lifecycle(P::Started, "task_c", S::RUNNING);
  lifecycle(P::Completed, "task_c", S::SUCCEEDED);
  EXPECT_EQ(chat_detail::gateFinalAnswer(actor).value_or(""),
            "A final answer is not allowed while child tasks are active (task_a, task_b). Call wait_task with an "
            "explicit join policy, or cancel them.");
  const auto sequence = actor.snapshot().lastSequence;
  lifecycle(P::Completed, "task_c", S::SUCCEEDED);  // already terminal: nothing journaled
  EXPECT_EQ(actor.snapshot().lastSequence, sequence);
  // Cancellation ends a child just as success does, so it no longer blocks the answer.
  lifecycle(P::Completed, "task_a", S::CANCELLED);
  lifecycle(P::Completed, "task_b", S::SUCCEEDED);
  EXPECT_FALSE(chat_detail::gateFinalAnswer(actor).has_value());
}

TEST(TurnCallbacks, UnansweredCallsGetOneReplyEach) {
  json messages = json::array({
      {{"role", "user"}, {"content", "x"}},
      {{"role", "assistant"},
       {"tool_calls", json::array({{{"id", "a"}, {"function", {{"name", "f"}}}}, {{"id", "b"}, {"function", {{"name", "g"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "done"}},
      {{"role", "user"}, {"content", "y"}},
      {{"role", "assistant"}, {"tool_calls", json::array({{{"id", "c"}, {"function", {{"name", "h"}}}}})}},
  });
  chat_detail::closeUnansweredToolCalls(messages);
  // Five messages gain two replies, one for "a" and one for "c". The reply for "a" lands at index
  // 3, after the existing reply for "b" and before the next user message, which moves to index 4.
  // The last assistant message gets its reply at the end, index 6.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[3]["tool_call_id"], "a");
  EXPECT_EQ(messages[3]["name"], "f");
  EXPECT_EQ(messages[4]["content"], "y");
  EXPECT_EQ(messages[6]["tool_call_id"], "c");
  // A second pass finds every call answered and must change nothing, so the repair can be repeated
  // on the same history.
  const json again = messages;
  chat_detail::closeUnansweredToolCalls(messages);
  EXPECT_EQ(messages, again);
}

}  // namespace
}  // namespace qm::test
