#include <thread>

#include "foundation/credential.h"
#include "foundation/json_text.h"
#include "store_files.h"
#include "turn_fixture.h"

namespace qm::test {
namespace {

const std::string kTurnPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

std::string base64Of(const std::string& bytes) { return base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

class Turns : public TurnTest {
 protected:
  // A conversation whose first message carried an image, answered by a model that takes images.
  void answeredImage(std::string& id, std::string& attachment) {
    models_.applyConfig({{"baseUrl", endpoint_.baseUrl()}, {"model", "m"}, {"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}});
    const json attached = attachments_->import("cat.png", base64Of(kTurnPng));
    ASSERT_FALSE(attached.contains("error")) << attached.dump();
    attachment = attached["id"];
    id = chat().createConversation();
    endpoint_.then(ModelStep::say("a cat"));
    ASSERT_TRUE(chat().send(id, "what is this", {attachment}).ok);
    ASSERT_TRUE(events_.waitFor("done"));
    ASSERT_TRUE(settled(id));
  }
};

// One tool round and an answer: events, journal, transcript and the stored context agree, and
// the image the model saw is not kept in the store.
TEST_F(Turns, CompletedTurnJournalsStreamsAndStoresDehydrated) {
  models_.applyConfig({{"baseUrl", endpoint_.baseUrl()}, {"model", "m"}, {"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}});
  json attached = attachments_->import("cat.png", base64Of(kTurnPng));
  ASSERT_FALSE(attached.contains("error")) << attached.dump();
  endpoint_.then(ModelStep::callTool("c1", "echo", {{"text", "hi"}})).then(ModelStep::say("all done"));
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "  look at this \n", {attached["id"].get<std::string>()});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled(id));

  EXPECT_EQ(events_.milestones(), (std::vector<std::string>{"started", "done"}));
  std::vector<std::string> phases;
  for (const auto& e : events_.all()) {
    EXPECT_EQ(e["conversationId"], id);
    EXPECT_EQ(e["runId"], sent.runId);
    if (e["type"] == "step") {
      phases.push_back(e["phase"]);
      EXPECT_TRUE(e.contains("eventSequence"));
      EXPECT_FALSE(e.contains("taskId"));
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"thinking", "tool", "tool_done", "thinking"}));
  const json done = events_.last("done");
  EXPECT_EQ(done["content"], "all done");
  EXPECT_EQ(done["steps"].size(), 4u);

  const auto types = journalTypes(id);
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(at("run_started"), at("model_started"));
  EXPECT_LT(at("model_started"), at("tool_started"));
  EXPECT_LT(at("tool_started"), at("tool_completed"));
  EXPECT_LT(at("tool_completed"), at("run_completed"));
  EXPECT_EQ(snapshot(id).state, RunState::COMPLETED);

  // The model got the image; the store keeps only its id.
  EXPECT_NE(endpoint_.calls()[0].body.dump().find(base64Of(kTurnPng)), std::string::npos);
  const auto c = copy(id);
  ASSERT_EQ(c.messages.size(), 5u);
  EXPECT_EQ(c.messages[1]["parts"][1]["attachmentId"], attached["id"]);
  EXPECT_FALSE(c.messages[1]["parts"][1].contains("dataBase64"));
  EXPECT_EQ(c.messages[2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(c.messages[3]["role"], "tool");
  EXPECT_EQ(c.messages[4]["content"], "all done");
  ASSERT_EQ(c.transcript.size(), 2u);
  EXPECT_EQ(c.transcript[1]["content"], "all done");
  EXPECT_EQ(c.transcript[1]["failed"], false);
  EXPECT_EQ(c.transcript[1]["steps"].size(), 4u);
  EXPECT_TRUE(std::is_sorted(c.toolNames.begin(), c.toolNames.end()));
  chat().flush();
  EXPECT_EQ(storeTextIn(dir_.path()).find(base64Of(kTurnPng)), std::string::npos);
}

// A remote session's question pauses the run; the answer resumes it with the reply in place.
TEST_F(Turns, QuestionPausesAndTheAnswerResumes) {
  endpoint_.then(ModelStep::callTool("q1", "quenmark_request_user_input", {{"questions", {{{"question", "Which?"}}}}}));
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.toolResult("q1"), json(R"({"answer":"the blue one"})"));
    return ModelStep::say("picked blue");
  });
  json r = command("gateway:s1", AgentCommandType::start_run, {{"objective", "choose a colour"}});
  ASSERT_TRUE(r["accepted"].get<bool>()) << r.dump();
  ASSERT_TRUE(events_.waitFor("waiting_user"));
  const json waiting = events_.last("waiting_user");
  EXPECT_EQ(waiting["callId"], "q1");
  EXPECT_EQ(waiting["requestId"], "q1");
  EXPECT_EQ(waiting["questions"][0]["question"], "Which?");
  EXPECT_EQ(snapshot("gateway:s1").state, RunState::WAITING_USER);
  // Offered to a remote session, never to a local one.
  EXPECT_NE(toolNames(endpoint_.calls()[0]).back(), "quenmark_submit_plan");

  const std::string runId = r["snapshot"]["runId"];
  json answer = command("gateway:s1", AgentCommandType::append_user_input,
                        {{"content", "the blue one"}, {"requestId", "q1"}}, runId);
  ASSERT_TRUE(answer["accepted"].get<bool>()) << answer.dump();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:s1"));
  EXPECT_EQ(events_.last("done")["content"], "picked blue");
  EXPECT_EQ(events_.milestones(), (std::vector<std::string>{"started", "waiting_user", "started", "done"}));
}

// With plan approval required only the control tools are offered until the plan is approved.
TEST_F(Turns, PlanApprovalHidesToolsUntilApproved) {
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(toolNames(call), (std::vector<std::string>{"quenmark_request_user_input", "quenmark_submit_plan"}));
    return ModelStep::callTool("p1", "quenmark_submit_plan",
                               {{"summary", "s"}, {"scope", json::array()}, {"constraints", json::array()},
                                {"verification", json::array()}, {"steps", json::array()}});
  });
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.toolResult("p1"), json(R"({"comment":"go","decision":"approve"})"));
    auto names = toolNames(call);
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    return ModelStep::say("executed");
  });
  json r = command("gateway:p", AgentCommandType::start_run, {{"objective", "do it"}, {"requirePlanApproval", true}});
  ASSERT_TRUE(r["accepted"].get<bool>()) << r.dump();
  ASSERT_TRUE(events_.waitFor("waiting_approval"));
  EXPECT_EQ(events_.last("waiting_approval")["approvalId"], "p1");
  EXPECT_EQ(snapshot("gateway:p").state, RunState::WAITING_APPROVAL);
  json approve = command("gateway:p", AgentCommandType::resolve_approval,
                         {{"approvalId", "p1"}, {"decision", "approve"}, {"comment", "go"}}, r["snapshot"]["runId"]);
  ASSERT_TRUE(approve["accepted"].get<bool>()) << approve.dump();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:p"));
  EXPECT_EQ(events_.last("done")["content"], "executed");
}

// wait_task pauses the run; the waiter wakes when the child ends and the next turn goes on.
TEST_F(Turns, WaitTaskPausesAndTheWaiterContinues) {
  endpoint_.otherwise([](const ModelCall& call) {
    if (firstUserText(call) == "count the files") return ModelStep::say("42 files");
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "count the files"}});
    if (call.toolResult("w1").is_null()) {
      const std::string taskId = json::parse(call.toolResult("r1").get<std::string>())["taskId"];
      return ModelStep::callTool("w1", "wait_task", {{"taskIds", {taskId}}});
    }
    const json woke = json::parse(call.toolResult("w1").get<std::string>());
    return ModelStep::say("child said " + woke["finished"][0].value("result", std::string("?")));
  });
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "delegate", {});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(events_.last("done")["content"], "child said 42 files");
  EXPECT_EQ(events_.milestones(sent.runId),
            (std::vector<std::string>{"started", "waiting_tasks", "continued", "started", "done"}));
  const json waiting = events_.last("waiting_tasks");
  EXPECT_EQ(waiting["joinId"], "w1");
  EXPECT_EQ(waiting["callId"], "w1");
  EXPECT_EQ(events_.last("continued")["reason"], "task_join");
  const auto types = journalTypes(id);
  for (const char* t : {"task_queued", "task_started", "task_waiting", "task_completed", "wake_fired", "run_completed"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
}

// Cancelling while the model is thinking ends the turn as cancelled, with every call answered.
TEST_F(Turns, CancelDuringModelCall) {
  endpoint_.then(ModelStep::callTool("c1", "echo", {{"text", "a"}})).then(ModelStep::stall());
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "hello", {});
  ASSERT_TRUE(sent.ok);
  ASSERT_TRUE(endpoint_.waitForCalls(2));
  EXPECT_EQ(chat().send(id, "again", {}).error, "本会话仍在回复中");
  ASSERT_TRUE(chat().cancel(id));
  ASSERT_TRUE(events_.waitFor("error"));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(events_.last("error")["content"], "（已取消）");
  EXPECT_EQ(snapshot(id).state, RunState::CANCELLED);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(notified_, std::vector<std::string>{sent.runId});
  }
  const auto c = copy(id);
  EXPECT_EQ(c.transcript.back()["content"], "（已取消）");
  EXPECT_EQ(c.transcript.back()["failed"], true);
  EXPECT_EQ(ModelEndpoint::checkMessages(c.messages), std::vector<std::string>{});

  // The next run starts from a context the endpoint accepts.
  endpoint_.then(ModelStep::say("fresh"));
  ASSERT_TRUE(chat().send(id, "next", {}).ok);
  ASSERT_TRUE(events_.waitFor("done"));
}

// An answer larger than one journal entry may be still ends its run; the conversation takes
// the next message.
TEST_F(Turns, AnAnswerTooLargeForTheJournalEndsItsRun) {
  // A journal with a smaller bound, so the answer past it is parsed and written several times
  // over in moments even under the sanitizers.
  chat_.reset();
  journal_ = std::make_unique<JsonlAgentEventStore>(dir_.path(), std::uint64_t{1} << 20);
  open();
  const std::string huge(std::size_t{2} << 20, 'a');
  endpoint_.then(ModelStep::say(huge));
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "write a lot", {}).ok);
  ASSERT_TRUE(events_.waitFor("error", 1, 180s));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(snapshot(id).state, RunState::FAILED);
  const std::string shown = events_.last("error")["content"];
  EXPECT_EQ(shown.rfind("运行事件写入失败：", 0), 0u) << shown.substr(0, 300);
  EXPECT_LT(shown.size(), 2000u);
  const auto types = journalTypes(id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "run_failed"), 1);
  EXPECT_EQ(copy(id).transcript.back()["failed"], true);

  endpoint_.then(ModelStep::say("short"));
  ASSERT_TRUE(chat().send(id, "again", {}).ok);
  ASSERT_TRUE(events_.waitFor("done", 1, 180s));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(snapshot(id).state, RunState::COMPLETED);
  EXPECT_TRUE(chat().remove(id));
}

// An image two conversations were sent with stays while either refers to it: deleting one leaves
// the other's next turn with the image; deleting the other too deletes it.
TEST_F(Turns, DeletingAConversationKeepsTheImageAnotherUses) {
  models_.applyConfig({{"baseUrl", endpoint_.baseUrl()}, {"model", "m"}, {"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}});
  const json attached = attachments_->import("cat.png", base64Of(kTurnPng));
  ASSERT_FALSE(attached.contains("error")) << attached.dump();
  const std::string image = attached["id"];
  const std::string a = chat().createConversation();
  const std::string b = chat().createConversation();
  std::size_t done = 0;
  for (const auto& id : {a, b}) {
    endpoint_.then(ModelStep::say("a cat"));
    ASSERT_TRUE(chat().send(id, "what is this", {image}).ok);
    ASSERT_TRUE(events_.waitFor("done", ++done));
    ASSERT_TRUE(settled(id));
  }

  ASSERT_TRUE(chat().remove(a));
  EXPECT_TRUE(attachments_->find(image));
  EXPECT_EQ(attachments_->readBase64(image), base64Of(kTurnPng));
  endpoint_.then(ModelStep::say("still a cat"));
  ASSERT_TRUE(chat().send(b, "and now?", {}).ok);
  ASSERT_TRUE(events_.waitFor("done", ++done));
  ASSERT_TRUE(settled(b));
  EXPECT_NE(endpoint_.lastCall().body.dump().find(base64Of(kTurnPng)), std::string::npos);

  ASSERT_TRUE(chat().remove(b));
  EXPECT_FALSE(attachments_->find(image));
  EXPECT_FALSE(std::filesystem::exists(attachments_->blobPath(image)));
}

// A turn that fails in the middle of a tool round (a control call beside another call) leaves
// the stored context well formed; the next run's model call passes the pairing check.
TEST_F(Turns, FailedTurnKeepsEveryCallAnswered) {
  endpoint_.then(ModelStep::callTools(json::array({{{"id", "a"}, {"name", "echo"}, {"arguments", {{"text", "1"}}}},
                                                    {{"id", "b"}, {"name", "quenmark_request_user_input"},
                                                     {"arguments", json::object()}}})));
  json r = command("gateway:f", AgentCommandType::start_run, {{"objective", "x"}});
  ASSERT_TRUE(r["accepted"].get<bool>()) << r.dump();
  ASSERT_TRUE(events_.waitFor("error"));
  ASSERT_TRUE(settled("gateway:f"));
  EXPECT_EQ(snapshot("gateway:f").state, RunState::FAILED);
  EXPECT_EQ(events_.last("error")["content"],
            "对话失败：an interactive control tool must be the only tool call in its model turn");
  const auto c = copy("gateway:f");
  EXPECT_EQ(c.transcript.back()["failed"], true);
  EXPECT_EQ(ModelEndpoint::checkMessages(c.messages), std::vector<std::string>{});
  endpoint_.then(ModelStep::say("ok"));
  ASSERT_TRUE(command("gateway:f", AgentCommandType::start_run, {{"objective", "y"}})["accepted"].get<bool>());
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:f"));
}

// Cancelling a run that waits for the user answers the paused call before the next run.
TEST_F(Turns, CancelledQuestionLeavesNoOpenCall) {
  endpoint_.then(ModelStep::callTool("q1", "quenmark_request_user_input", {{"questions", {{{"question", "?"}}}}}));
  json r = command("gateway:c", AgentCommandType::start_run, {{"objective", "ask me"}});
  ASSERT_TRUE(events_.waitFor("waiting_user"));
  json cancelled = command("gateway:c", AgentCommandType::cancel_run, {{"scope", "turn"}}, r["snapshot"]["runId"]);
  ASSERT_TRUE(cancelled["accepted"].get<bool>()) << cancelled.dump();
  ASSERT_TRUE(events_.waitFor("error"));
  EXPECT_EQ(events_.last("error")["content"], "（已取消）");
  EXPECT_EQ(snapshot("gateway:c").state, RunState::CANCELLED);
  EXPECT_EQ(ModelEndpoint::checkMessages(copy("gateway:c").messages), std::vector<std::string>{});
  endpoint_.then(ModelStep::say("second run"));
  json again = command("gateway:c", AgentCommandType::start_run, {{"objective", "again"}});
  ASSERT_TRUE(again["accepted"].get<bool>()) << again.dump();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:c"));
}

// Tools that were not offered last turn are announced once, in this loop only.
TEST_F(Turns, ToolChangeNoteIsSeenOnceAndNeverStored) {
  const std::string id = chat().createConversation();
  chat().update(id, [](ChatService::Conversation& c) { c.toolNames = {"echo", "zz_gone"}; });
  addLateTool("a_new_tool");
  std::string seen;
  endpoint_.then([&seen](const ModelCall& call) {
    seen = call.lastMessage()["content"].get<std::string>();
    return ModelStep::say("noted");
  });
  ASSERT_TRUE(chat().send(id, "hi", {}).ok);
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(seen.rfind("（设备能力已更新，新增可用工具：a_new_tool、", 0), 0u) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 3), "\nhi");
  EXPECT_EQ(seen.find("zz_gone"), std::string::npos);
  auto c = copy(id);
  EXPECT_EQ(c.messages[1]["content"], "hi");
  EXPECT_NE(std::find(c.toolNames.begin(), c.toolNames.end(), "a_new_tool"), c.toolNames.end());
  chat().flush();
  EXPECT_EQ(storeTextIn(dir_.path()).find("设备能力已更新"), std::string::npos);

  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.lastMessage()["content"], "again");
    return ModelStep::say("plain");
  });
  ASSERT_TRUE(chat().send(id, "again", {}).ok);
  ASSERT_TRUE(events_.waitFor("done", 2));
}

// The safe point stores the loop's messages; when the ending is then dropped (here by a shutdown)
// the stored context still has the user's own text, before and after a restart.
TEST_F(Turns, ToolChangeNoteIsNotStoredAtASafePoint) {
  endpoint_.then(ModelStep::say("first"));
  ASSERT_TRUE(command("gateway:n", AgentCommandType::start_run, {{"objective", "one"}})["accepted"].get<bool>());
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:n"));
  addLateTool("a_new_tool");

  endpoint_.then([this](const ModelCall& call) {
    EXPECT_NE(dumpLossy(call.messages()).find("设备能力已更新"), std::string::npos);
    gate_.wait();
    return ModelStep::callTool("c1", "echo", {{"text", "x"}});
  });
  endpoint_.then(ModelStep::stall());
  json r = command("gateway:n", AgentCommandType::start_run, {{"objective", "two"}});
  ASSERT_TRUE(r["accepted"].get<bool>()) << r.dump();
  ASSERT_TRUE(endpoint_.waitForCalls(2));
  ASSERT_TRUE(interject("gateway:n", r["snapshot"]["runId"], "and this"));
  gate_.open();
  ASSERT_TRUE(endpoint_.waitForCalls(3));  // past the safe point that stored the interjection
  const auto stored = copy("gateway:n");
  EXPECT_EQ(dumpLossy(stored.messages).find("设备能力已更新"), std::string::npos);
  EXPECT_NE(dumpLossy(stored.messages).find("and this"), std::string::npos);

  chat_.reset();
  open();
  EXPECT_EQ(snapshot("gateway:n").state, RunState::FAILED);
  EXPECT_EQ(dumpLossy(copy("gateway:n").messages).find("设备能力已更新"), std::string::npos);
  chat().flush();
  EXPECT_EQ(storeTextIn(dir_.path()).find("设备能力已更新"), std::string::npos);
}

// A run replaced while its model call was out: the old turn's ending is dropped whole.
TEST_F(Turns, SupersededRunIsDropped) {
  endpoint_.then([this](const ModelCall&) {
    gate_.wait();
    return ModelStep::say("too late");
  });
  const std::string id = chat().createConversation();
  auto first = chat().send(id, "first", {});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(endpoint_.waitForCalls(1));
  // Around the service: the run is ended and a new one started while the old loop still runs.
  std::string second;
  chat().update(id, [&](ChatService::Conversation& c) {
    AgentCommand cancel;
    cancel.commandId = "x-cancel";
    cancel.sessionId = id;
    cancel.runId = first.runId;
    cancel.type = AgentCommandType::cancel_run;
    ASSERT_TRUE(c.actor->submit(cancel).accepted);
    runtime::RuntimeUpdate end;
    end.updateId = "x-end";
    end.runId = first.runId;
    end.type = runtime::AgentEventType::run_cancelled;
    ASSERT_TRUE(c.actor->recordRuntimeUpdate(end).accepted);
    AgentCommand start;
    start.commandId = "x-start";
    start.sessionId = id;
    start.type = AgentCommandType::start_run;
    start.payload = {{"objective", "second"}};
    auto started = c.actor->submit(start);
    ASSERT_TRUE(started.accepted);
    second = started.snapshot.runId;
  });
  const auto before = journalTypes(id).size();
  const auto transcript = copy(id).transcript;
  gate_.open();
  ASSERT_TRUE(eventually([&] { return chat().runningTurns() == 0; }));
  EXPECT_EQ(journalTypes(id).size(), before);
  EXPECT_EQ(copy(id).transcript, transcript);
  EXPECT_EQ(events_.milestones(first.runId), std::vector<std::string>{"started"});
  EXPECT_EQ(snapshot(id).runId, second);
  EXPECT_EQ(snapshot(id).state, RunState::RUNNING);
}

// Input queued while the turn runs opens a continued turn of the same run.
TEST_F(Turns, QueuedInputContinuesTheRun) {
  endpoint_.then([this](const ModelCall&) {
    gate_.wait();
    return ModelStep::say("first answer");
  });
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.lastMessage()["content"], "and another thing");
    return ModelStep::say("second answer");
  });
  json r = command("gateway:q", AgentCommandType::start_run, {{"objective", "start"}});
  const std::string runId = r["snapshot"]["runId"];
  ASSERT_TRUE(endpoint_.waitForCalls(1));
  json queued = command("gateway:q", AgentCommandType::append_user_input, {{"content", "and another thing"}}, runId);
  ASSERT_TRUE(queued["accepted"].get<bool>()) << queued.dump();
  gate_.open();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:q"));
  EXPECT_EQ(events_.milestones(), (std::vector<std::string>{"started", "continued", "started", "done"}));
  EXPECT_EQ(events_.last("continued")["content"], "first answer");
  const auto t = copy("gateway:q").transcript;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1]["content"], "first answer");
  EXPECT_EQ(t[2]["content"], "and another thing");
  EXPECT_EQ(t[2]["mode"], "queue");
  EXPECT_EQ(t[3]["content"], "second answer");
}

// An interjection is taken at the next safe point of a running loop, or after its final answer.
TEST_F(Turns, InterjectionsReachTheModel) {
  endpoint_.then([this](const ModelCall&) {
    gate_.wait();
    return ModelStep::callTool("c1", "echo", {{"text", "x"}});
  });
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.lastMessage()["content"], "[User interjection received while you were working]\nstop that");
    return ModelStep::say("ok, stopped");
  });
  json r = command("gateway:i", AgentCommandType::start_run, {{"objective", "work"}});
  const std::string runId = r["snapshot"]["runId"];
  ASSERT_TRUE(endpoint_.waitForCalls(1));
  ASSERT_TRUE(interject("gateway:i", runId, "stop that"));
  gate_.open();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:i"));
  const auto t = copy("gateway:i").transcript;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1]["content"], "stop that");
  EXPECT_EQ(t[1]["mode"], "interject");

  // Interjected while the final answer was on its way: a continued turn with the other prefix.
  endpoint_.then([this](const ModelCall&) {
    child_.wait();
    return ModelStep::say("finished");
  });
  endpoint_.then([](const ModelCall& call) {
    EXPECT_EQ(call.lastMessage()["content"], "[User interjection received while you were finishing]\none more");
    return ModelStep::say("done too");
  });
  json r2 = command("gateway:i", AgentCommandType::start_run, {{"objective", "again"}});
  ASSERT_TRUE(r2["accepted"].get<bool>()) << r2.dump();
  ASSERT_TRUE(endpoint_.waitForCalls(3));
  ASSERT_TRUE(interject("gateway:i", r2["snapshot"]["runId"], "one more"));
  child_.open();
  ASSERT_TRUE(events_.waitFor("done", 2));
  ASSERT_TRUE(settled("gateway:i"));
  EXPECT_EQ(copy("gateway:i").transcript.back()["content"], "done too");
}

// A child task still running when the run is cancelled reports after the turn has ended: its
// notices are dropped, and the service can go while it runs.
TEST_F(Turns, LateChildProgressIsDropped) {
  endpoint_.otherwise([this](const ModelCall& call) {
    if (firstUserText(call) == "slow child") {
      child_.wait();
      return ModelStep::say("child finished");
    }
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
    return ModelStep::stall();
  });
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "go", {});
  ASSERT_TRUE(sent.ok);
  ASSERT_TRUE(endpoint_.waitForCalls(3));  // parent, child, parent again
  ASSERT_TRUE(chat().cancel(id));
  ASSERT_TRUE(events_.waitFor("error"));
  ASSERT_TRUE(eventually([&] { return chat().runningTurns() == 0; }));
  const std::size_t stepsAtEnd = events_.count("step");
  const auto journalAtEnd = journalTypes(id);
  child_.open();
  ASSERT_TRUE(eventually([&] { return scheduler_->activeCount() == 0; }));
  EXPECT_EQ(events_.count("step"), stepsAtEnd);
  EXPECT_EQ(events_.milestones().back(), "error");
  const auto after = journalTypes(id);
  EXPECT_EQ(std::count(after.begin(), after.end(), "tool_progress"),
            std::count(journalAtEnd.begin(), journalAtEnd.end(), "tool_progress"));
}

// The service goes while a run waits for a child task that is still working.
TEST_F(Turns, ShutdownWhileWaitingForAChild) {
  endpoint_.otherwise([this](const ModelCall& call) {
    if (firstUserText(call) == "slow child") {
      child_.wait();
      return ModelStep::say("child finished");
    }
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
    const std::string taskId = json::parse(call.toolResult("r1").get<std::string>())["taskId"];
    return ModelStep::callTool("w1", "wait_task", {{"taskIds", {taskId}}});
  });
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "go", {}).ok);
  ASSERT_TRUE(events_.waitFor("waiting_tasks"));
  chat_.reset();
  child_.open();
  ASSERT_TRUE(eventually([&] { return scheduler_->activeCount() == 0; }));
  open();  // a new process: the interrupted run is closed
  EXPECT_EQ(snapshot(id).state, RunState::FAILED);
}

// A model that answers while its child task still works is not asked again until something new
// happened: the child's end or the user's words. Spinning would show as many more calls.
class HeldAnswers : public Turns {
 protected:
  // A parent that starts one slow child and then only ever answers; the child waits on child_.
  void answerEveryTime() {
    endpoint_.otherwise([this](const ModelCall& call) {
      if (firstUserText(call) == "slow child") {
        child_.wait();
        return ModelStep::say("child finished");
      }
      if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
      return ModelStep::say("all done");
    });
  }
  static std::size_t controlMessages(const ModelCall& call) {
    std::size_t n = 0;
    for (const auto& m : call.messages())
      if (m.value("role", "") == "user" && m.value("content", "").rfind("[Vodevuva runtime control]", 0) == 0) ++n;
    return n;
  }
};

TEST_F(HeldAnswers, WaitForTheChildOrTheUser) {
  answerEveryTime();
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "delegate", {});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(endpoint_.waitForCalls(3));  // run_task, the child, the first answer (held back)
  ASSERT_TRUE(interject(id, sent.runId, "still there?"));
  ASSERT_TRUE(endpoint_.waitForCalls(4));  // the words are something new: asked once more
  child_.open();
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(events_.last("done")["content"], "all done");
  const auto calls = endpoint_.calls();
  // The child may end before the answer to the words reaches the gate, and then that answer
  // stands; otherwise the child's end asks once more. Never more.
  ASSERT_GE(calls.size(), 4u);
  ASSERT_LE(calls.size(), 5u);
  EXPECT_EQ(controlMessages(calls.back()), calls.size() - 3);
  const auto types = journalTypes(id);
  EXPECT_LT(types.size(), 40u);
}

// The stop ends the wait at once: the service goes while the child still works.
TEST_F(HeldAnswers, ShutdownEndsTheWait) {
  answerEveryTime();
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "delegate", {}).ok);
  ASSERT_TRUE(endpoint_.waitForCalls(3));
  chat_.reset();  // returns only once the turn has ended
  EXPECT_EQ(endpoint_.calls().size(), 3u);
  child_.open();
  ASSERT_TRUE(eventually([&] { return scheduler_->activeCount() == 0; }));
}

TEST_F(HeldAnswers, CancelEndsTheWait) {
  answerEveryTime();
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "delegate", {}).ok);
  ASSERT_TRUE(endpoint_.waitForCalls(3));
  ASSERT_TRUE(chat().cancel(id));
  ASSERT_TRUE(events_.waitFor("error"));
  ASSERT_TRUE(eventually([&] { return chat().runningTurns() == 0; }));
  EXPECT_EQ(endpoint_.calls().size(), 3u);
  child_.open();
}

// Answers held back count: past the bound the turn ends with the reason, whatever woke it.
TEST_F(HeldAnswers, TheBoundEndsTheTurn) {
  answerEveryTime();
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "delegate", {});
  ASSERT_TRUE(sent.ok);
  std::size_t calls = 3;
  ASSERT_TRUE(endpoint_.waitForCalls(calls));
  for (int i = 0; i < ChatService::kMaxHeldFinalAnswers; ++i) {
    ASSERT_TRUE(interject(id, sent.runId, "again " + std::to_string(i)));
    ASSERT_TRUE(endpoint_.waitForCalls(++calls));
  }
  ASSERT_TRUE(events_.waitFor("error"));
  EXPECT_EQ(events_.last("error")["content"], "对话失败：" + std::string(ChatService::kHeldFinalAnswersText));
  EXPECT_EQ(snapshot(id).state, RunState::FAILED);
  child_.open();
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(endpoint_.calls().size(), calls);
}

// An error in the turn's own code ends the run as failed; the process goes on.
TEST_F(Turns, ErrorInsideTheTurnFailsTheRun) {
  throwOn_ = "started";
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "hello", {});
  ASSERT_TRUE(sent.ok);
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(snapshot(id).state, RunState::FAILED);
  EXPECT_EQ(copy(id).transcript.back()["content"], "对话失败：sink refused started");
  EXPECT_EQ(events_.milestones(), (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(endpoint_.callCount(), 0u);
}

// A model that sends its answer a byte at a time resets every idle time-out; the turn's budget
// still ends the call, and the run with it.
TEST_F(Turns, ADrippingModelEndsAtTheTurnsBudget) {
  chat().setTurnBudget(1500ms);
  endpoint_.then(ModelStep::say(std::string(4000, 'd')).dripping(20ms));
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "hello", {}).ok);
  ASSERT_TRUE(events_.waitFor("error", 1, 60s));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(snapshot(id).state, RunState::FAILED);
  EXPECT_EQ(events_.last("error")["content"], "任务超过时间预算（约 0 分钟）仍未完成，已中止。");
  EXPECT_EQ(events_.count("done"), 0u);
}

// A tool call's long arguments are cut short in the events; the transcript keeps them whole.
TEST_F(Turns, LongToolArgumentsAreCutInEventsOnly) {
  const std::string text(200000, 'w');
  endpoint_.then(ModelStep::callTool("c1", "echo", {{"text", text}})).then(ModelStep::say("done"));
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().send(id, "hello", {}).ok);
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled(id));
  std::size_t stepsWithArguments = 0;
  for (const auto& e : events_.all()) {
    std::vector<json> steps;
    if (e["type"] == "step") steps.push_back(e);
    if (e.contains("steps")) for (const auto& step : e["steps"]) steps.push_back(step);
    for (const auto& step : steps) {
      if (!step.contains("arguments")) continue;
      ++stepsWithArguments;
      EXPECT_LT(step["arguments"].get<std::string>().size(), 5000u);
    }
  }
  EXPECT_GT(stepsWithArguments, 0u);
  bool whole = false;
  const auto stored = copy(id);
  for (const auto& step : stored.transcript.back()["steps"])
    if (step.contains("arguments") && step["arguments"].get<std::string>().find(text) != std::string::npos) whole = true;
  EXPECT_TRUE(whole) << "the transcript lost the arguments";
}

// A message too long for the journal is refused in the page's language with the limit, whether
// by its length or by what it grows to once escaped.
TEST_F(Turns, TooLongAMessageIsRefusedWithTheLimit) {
  const std::string id = chat().createConversation();
  for (const std::string& text : {std::string(ChatService::kMaxMessageBytes + 1, 'x'), std::string(std::size_t{3} << 20, '\x01')}) {
    const auto refused = chat().send(id, "a" + text + "z", {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, ChatService::kMessageTooLongText);
    EXPECT_EQ(chat().history(id)["messages"], json::array());
    EXPECT_EQ(chat().history(id)["runState"], "IDLE");
  }
}

// An image deleted after it was sent is not silently left out of the next model call: the
// conversation says so.
TEST_F(Turns, AGoneImageIsToldInTheConversation) {
  std::string id, attachment;
  ASSERT_NO_FATAL_FAILURE(answeredImage(id, attachment));

  attachments_->remove(attachment);
  endpoint_.then(ModelStep::say("which image?"));
  ASSERT_TRUE(chat().send(id, "and now?", {}).ok);
  ASSERT_TRUE(events_.waitFor("done", 2));
  ASSERT_TRUE(settled(id));
  const std::string notice = "（1 张图片已被删除或无法读取，本次回复看不到它们）";
  const json transcript = chat().history(id)["messages"];
  ASSERT_GE(transcript.size(), 3u);
  EXPECT_EQ(transcript[transcript.size() - 2]["content"], notice);
  bool told = false;
  for (const auto& e : events_.all())
    if (e["type"] == "step" && e.value("detail", "") == notice) told = true;
  EXPECT_TRUE(told);
}

// A conversation holding an image goes on after the model loses image input: the text goes
// out alone and the conversation says why, instead of every turn failing.
TEST_F(Turns, ImagesAModelCannotTakeAreHeldBackWithANote) {
  std::string id, attachment;
  ASSERT_NO_FATAL_FAILURE(answeredImage(id, attachment));

  models_.applyConfig({{"baseUrl", endpoint_.baseUrl()}, {"model", "text-only"}});
  ASSERT_FALSE(models_.imageSupported());
  endpoint_.then(ModelStep::say("text only, then"));
  ASSERT_TRUE(chat().send(id, "and now?", {}).ok);
  ASSERT_TRUE(events_.waitFor("done", 2));
  ASSERT_TRUE(settled(id));
  const json transcript = chat().history(id)["messages"];
  ASSERT_GE(transcript.size(), 3u);
  EXPECT_EQ(transcript.back()["content"], "text only, then");
  EXPECT_FALSE(transcript.back().value("failed", false));
  EXPECT_NE(transcript[transcript.size() - 2]["content"].get<std::string>().find("1 张图片没有发给模型"), std::string::npos);
  // What went out holds no image part.
  EXPECT_EQ(endpoint_.lastCall().http.body.find("image_url"), std::string::npos);
  EXPECT_EQ(endpoint_.lastCall().messages()[1]["content"], "what is this");
}

}  // namespace
}  // namespace qm::test
