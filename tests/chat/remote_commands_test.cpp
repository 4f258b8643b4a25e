#include <set>

#include "turn_fixture.h"

namespace qm::test {
namespace {

using Remote = TurnTest;

std::string runOf(const json& reply) { return reply["snapshot"].value("runId", ""); }

// The workspace contract: what a session is admitted with, and what later starts must repeat.
// The access a start works with, {workspace named, kept, none} x {access given, absent}: a named
// or kept workspace defaults to "write", no workspace to "none" whatever was asked.
TEST_F(Remote, WorkspaceContractAdmission) {
  endpoint_.otherwise([](const ModelCall&) { return ModelStep::say("ok"); });
  struct Step {
    const char* session;
    json payload;
    std::string error;  // empty: accepted
    std::string workspace, access;  // the stored contract afterwards
  } steps[] = {
      // No workspace, access absent or given: none.
      {"gateway:a0", {{"objective", "o"}}, "", "", "none"},
      {"gateway:a", {{"objective", "o"}, {"access", "write"}}, "", "", "none"},
      {"gateway:a1", {{"objective", "o"}, {"access", "execute"}}, "", "", "none"},
      // Named, access absent: write.
      {"gateway:c", {{"objective", "o"}, {"workspace", "ws_ok"}}, "", "ws_ok", "write"},
      // Named, access given.
      {"gateway:r", {{"objective", "o"}, {"workspace", "ws_ok"}, {"access", "read"}}, "", "ws_ok", "read"},
      {"gateway:d", {{"objective", "o"}, {"workspace", "ws_ok"}, {"access", "write"}}, "", "ws_ok", "write"},
      {"gateway:b", {{"objective", "o"}, {"workspace", "ws_ok"}, {"access", "execute"}},
       "workspace access must be read or write", "", "none"},
      {"gateway:b", {{"objective", "o"}, {"workspace", "ws_ok"}, {"access", 1}},
       "workspace access must be read or write", "", "none"},
      {"gateway:b", {{"objective", "o"}, {"workspace", "ws_nope"}, {"access", "read"}},
       "unknown Vodevuva workspace handle: ws_nope", "", "none"},
      // Kept, access absent: write, which a session admitted for reading may not switch to.
      {"gateway:c", {{"objective", "o"}}, "", "ws_ok", "write"},
      {"gateway:r", {{"objective", "o"}}, "agent session cannot switch its admitted workspace contract", "ws_ok",
       "read"},
      {"gateway:r", {{"objective", "o"}, {"workspace", "ws_ok"}}, "agent session cannot switch its admitted workspace contract",
       "ws_ok", "read"},
      // Kept, access given: the admitted level again, or a refused switch.
      {"gateway:r", {{"objective", "o"}, {"access", "read"}}, "", "ws_ok", "read"},
      {"gateway:r", {{"objective", "o"}, {"workspace", "ws_ok"}, {"access", "read"}}, "", "ws_ok", "read"},
      {"gateway:c", {{"objective", "o"}, {"access", "write"}}, "", "ws_ok", "write"},
      {"gateway:c", {{"objective", "o"}, {"access", "read"}}, "agent session cannot switch its admitted workspace contract",
       "ws_ok", "write"},
      {"gateway:c", {{"objective", "o"}, {"workspace", "ws_other"}, {"access", "write"}},
       "agent session cannot switch its admitted workspace contract", "ws_ok", "write"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n++) + " " + step.session + " " + step.payload.dump());
    const int admissionsBefore = admissions_;
    const std::size_t doneBefore = events_.count("done");
    const json reply = command(step.session, AgentCommandType::start_run, step.payload);
    EXPECT_EQ(reply["accepted"], step.error.empty()) << reply.dump();
    EXPECT_EQ(reply["error"], step.error);
    if (step.error == "workspace access must be read or write") {
      EXPECT_EQ(admissions_, admissionsBefore);
    }
    if (step.error.empty()) {
      ASSERT_TRUE(events_.waitFor("done", doneBefore + 1));
      ASSERT_TRUE(settled(step.session));
    }
    // A refused start keeps the conversation it created, with its system message alone.
    bool found = false;
    chat().update(step.session, [&](ChatService::Conversation& c) {
      found = true;
      EXPECT_EQ(c.workspace, step.workspace);
      EXPECT_EQ(enumText(c.access), step.access);
      EXPECT_TRUE(c.remoteControlled);
      if (std::string(step.session) == "gateway:b") {
        EXPECT_EQ(c.messages.size(), 1u);
        EXPECT_EQ(c.title, "远程任务");
      }
    });
    EXPECT_TRUE(found) << step.session;
  }
  // A later command reaches the kept session: the actor answers it, not "does not exist".
  const json cancel = command("gateway:b", AgentCommandType::cancel_run, json::object());
  EXPECT_NE(cancel["error"], "agent session does not exist on this Vodevuva") << cancel.dump();
}

TEST_F(Remote, DuplicateCommandIdHasNoSecondEffect) {
  endpoint_.then(ModelStep::say("once"));
  AgentCommand c;
  c.commandId = "same";
  c.sessionId = "gateway:dup";
  c.type = AgentCommandType::start_run;
  c.payload = {{"objective", "do it"}};
  const json first = chat().command(c);
  ASSERT_TRUE(first["accepted"].get<bool>());
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:dup"));
  const json second = chat().command(c);
  EXPECT_EQ(second["accepted"], true);
  EXPECT_EQ(second["duplicate"], true);
  EXPECT_EQ(chat().runningTurns(), 0u);
  EXPECT_EQ(copy("gateway:dup").transcript.size(), 2u);
  EXPECT_EQ(endpoint_.callCount(), 1u);
}

TEST_F(Remote, AppendInEachState) {
  // Unknown session, or a run that has ended.
  EXPECT_EQ(command("gateway:none", AgentCommandType::append_user_input, {{"content", "x"}})["error"],
            "agent session does not exist on this Vodevuva");
  EXPECT_EQ(command("gateway:none", AgentCommandType::cancel_run, json::object())["error"],
            "agent session does not exist on this Vodevuva");

  // Waiting for a plan: input is refused, the plan must be answered.
  endpoint_.then(ModelStep::callTool("p1", "quenmark_submit_plan", {{"summary", "s"}}));
  json r = command("gateway:plan", AgentCommandType::start_run, {{"objective", "o"}, {"requirePlanApproval", true}});
  ASSERT_TRUE(events_.waitFor("waiting_approval"));
  EXPECT_EQ(command("gateway:plan", AgentCommandType::append_user_input, {{"content", "x"}}, runOf(r))["error"],
            "approval must be answered with resolve_approval");

  // Waiting for child tasks: the input interrupts the wait and the run goes on with it.
  endpoint_.otherwise([this](const ModelCall& call) {
    if (firstUserText(call) == "slow child") {
      child_.wait();
      return ModelStep::say("child done");
    }
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
    if (call.toolResult("w1").is_null()) {
      const std::string taskId = json::parse(call.toolResult("r1").get<std::string>())["taskId"];
      return ModelStep::callTool("w1", "wait_task", {{"taskIds", {taskId}}});
    }
    if (call.toolResult("k1").is_string()) return ModelStep::say("stopped the child");
    EXPECT_EQ(json::parse(call.toolResult("w1").get<std::string>()),
              (json{{"interrupted", true}, {"joinId", "w1"}, {"reason", "user_input"}}));
    EXPECT_EQ(call.lastMessage()["content"], "never mind");
    return ModelStep::callTool("k1", "cancel_task", {{"taskId", json::parse(call.toolResult("r1").get<std::string>())["taskId"]}});
  });
  json t = command("gateway:tasks", AgentCommandType::start_run, {{"objective", "delegate"}});
  ASSERT_TRUE(events_.waitFor("waiting_tasks"));
  json input = command("gateway:tasks", AgentCommandType::append_user_input, {{"content", "never mind"}}, runOf(t));
  ASSERT_TRUE(input["accepted"].get<bool>()) << input.dump();
  ASSERT_TRUE(eventually([&] { return runtime::isTerminal(snapshot("gateway:tasks").state); }));
  child_.open();
  ASSERT_TRUE(settled("gateway:tasks"));
  EXPECT_EQ(snapshot("gateway:tasks").state, RunState::COMPLETED);
  // No wake of the interrupted waiter ever reached the journal.
  const auto types = journalTypes("gateway:tasks");
  EXPECT_EQ(std::count(types.begin(), types.end(), "wake_fired"), 0);

  // A terminal run refuses input.
  EXPECT_EQ(command("gateway:tasks", AgentCommandType::append_user_input, {{"content", "late"}}, runOf(t))["error"],
            "active run is already terminal");
}

TEST_F(Remote, PlanDecisions) {
  auto plan = [](const std::string& id) {
    return ModelStep::callTool(id, "quenmark_submit_plan",
                               {{"summary", "s"}, {"scope", json::array()}, {"constraints", json::array()},
                                {"verification", json::array()}, {"steps", json::array()}});
  };
  // revise: the plan tool stays offered and the model plans again.
  endpoint_.then(plan("p1"));
  endpoint_.then([&](const ModelCall& call) {
    EXPECT_EQ(call.toolResult("p1"), json(R"({"comment":"smaller","decision":"revise"})"));
    EXPECT_EQ(toolNames(call), (std::vector<std::string>{"quenmark_request_user_input", "quenmark_submit_plan"}));
    return plan("p2");
  });
  json r = command("gateway:rev", AgentCommandType::start_run, {{"objective", "o"}, {"requirePlanApproval", true}});
  ASSERT_TRUE(events_.waitFor("waiting_approval"));
  ASSERT_TRUE(command("gateway:rev", AgentCommandType::resolve_approval,
                      {{"approvalId", "p1"}, {"decision", "revise"}, {"comment", "smaller"}}, runOf(r))["accepted"]
                  .get<bool>());
  ASSERT_TRUE(events_.waitFor("waiting_approval", 2));
  chat().update("gateway:rev", [](ChatService::Conversation& c) { EXPECT_TRUE(c.requirePlanApproval); });

  // cancel: the run ends at the plan, with its transcript entry, and no turn starts.
  const std::size_t calls = endpoint_.callCount();
  json cancelled = command("gateway:rev", AgentCommandType::resolve_approval, {{"approvalId", "p2"}, {"decision", "cancel"}},
                           runOf(r));
  ASSERT_TRUE(cancelled["accepted"].get<bool>()) << cancelled.dump();
  EXPECT_EQ(cancelled["snapshot"]["state"], "CANCELLED");
  const auto c = copy("gateway:rev");
  EXPECT_EQ(c.transcript.back()["content"], "Execution was cancelled at the plan checkpoint.");
  EXPECT_EQ(c.transcript.back()["failed"], true);
  EXPECT_EQ(ModelEndpoint::checkMessages(c.messages), std::vector<std::string>{});
  // The turn that asked ends just after its event went out.
  EXPECT_TRUE(eventually([&] { return chat().runningTurns() == 0; }));
  EXPECT_EQ(endpoint_.callCount(), calls);
  chat().update("gateway:rev", [](ChatService::Conversation& conversation) { EXPECT_FALSE(conversation.requirePlanApproval); });
}

// "turn" stops the turn only; "child_tasks" and "all" also cancel the run's child tasks.
TEST_F(Remote, CancelScopes) {
  auto script = [this](const ModelCall& call) {
    if (firstUserText(call) == "slow child") {
      child_.wait();
      return ModelStep::say("child done");
    }
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
    return ModelStep::stall();
  };
  endpoint_.otherwise(script);
  for (const std::string scope : {"turn", "child_tasks", "all"}) {
    SCOPED_TRACE(scope);
    const std::string session = "gateway:" + scope;
    auto stalledParents = [&] {
      std::size_t n = 0;
      for (const auto& call : endpoint_.calls())
        if (call.toolResult("r1").is_string()) ++n;
      return n;
    };
    const std::size_t stalledBefore = stalledParents();
    json r = command(session, AgentCommandType::start_run, {{"objective", "o"}});
    ASSERT_TRUE(eventually([&] { return scheduler_->listRun(session, runOf(r)).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return stalledParents() == stalledBefore + 1; }));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notified_.clear();
    }
    json cancelled = command(session, AgentCommandType::cancel_run, {{"scope", scope}}, runOf(r));
    ASSERT_TRUE(cancelled["accepted"].get<bool>()) << cancelled.dump();
    ASSERT_TRUE(eventually([&] { return runtime::isTerminal(snapshot(session).state); }));
    EXPECT_EQ(snapshot(session).state, RunState::CANCELLED);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(notified_, std::vector<std::string>{runOf(r)});
    }
    const auto tasks = scheduler_->listRun(session, runOf(r));
    ASSERT_EQ(tasks.size(), 1u);
    if (scope == "turn") {
      EXPECT_FALSE(runtime::isTerminal(tasks[0].state));
      // The ended run still takes a cancel of its children.
      json children = command(session, AgentCommandType::cancel_run, {{"scope", "child_tasks"}}, runOf(r));
      EXPECT_TRUE(children["accepted"].get<bool>()) << children.dump();
    } else {
      EXPECT_TRUE(eventually([&] { return scheduler_->activeCount() == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return scheduler_->activeCount() == 0 && chat().runningTurns() == 0; }));
  }
  child_.open();
}

// Without a model a start fails at once; a resumed run with no model fails rather than hang.
TEST_F(Remote, NoModelPaths) {
  models_.applyConfig({{"source", "LOCAL_GGUF"}});
  json r = command("gateway:nm", AgentCommandType::start_run, {{"objective", "o"}});
  EXPECT_EQ(r["accepted"], true);
  EXPECT_EQ(r["snapshot"]["state"], "FAILED");
  EXPECT_GT(r["lastSequence"].get<std::uint64_t>(), r["firstSequence"].get<std::uint64_t>());
  auto c = copy("gateway:nm");
  EXPECT_EQ(c.transcript.back()["content"], "设备尚未配置模型。");
  EXPECT_EQ(c.messages.back()["content"], "No model is configured on this Vodevuva.");
  EXPECT_EQ(chat().runningTurns(), 0u);
  const auto types = journalTypes("gateway:nm");
  EXPECT_EQ(types.back(), "run_state_changed");

  // A question answered after the model went away.
  models_.applyConfig({{"source", "REMOTE_API"}, {"baseUrl", endpoint_.baseUrl()}, {"model", "m"}});
  endpoint_.then(ModelStep::callTool("q1", "quenmark_request_user_input", {{"questions", {{{"question", "?"}}}}}));
  json q = command("gateway:nm2", AgentCommandType::start_run, {{"objective", "ask"}});
  ASSERT_TRUE(events_.waitFor("waiting_user"));
  models_.applyConfig({{"source", "LOCAL_GGUF"}});
  json answer = command("gateway:nm2", AgentCommandType::append_user_input, {{"content", "yes"}, {"requestId", "q1"}}, runOf(q));
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(answer["snapshot"]["state"], "FAILED");
  EXPECT_EQ(snapshot("gateway:nm2").state, RunState::FAILED);
  EXPECT_EQ(ModelEndpoint::checkMessages(copy("gateway:nm2").messages), std::vector<std::string>{});
}

// A non-boolean plan flag is refused before any run starts.
TEST_F(Remote, BadPlanFlagStartsNothing) {
  json r = command("gateway:flag", AgentCommandType::start_run, {{"objective", "o"}, {"requirePlanApproval", "yes"}});
  EXPECT_EQ(r["accepted"], false);
  EXPECT_EQ(r["error"], "requirePlanApproval must be a boolean");
  const json history = chat().history("gateway:flag");
  EXPECT_EQ(history["messages"], json::array());
  EXPECT_EQ(history["runState"], "IDLE");
  EXPECT_EQ(endpoint_.callCount(), 0u);
}

// A refused start of a new session does not leave the store above its limit.
TEST_F(Remote, RefusedStartKeepsTheLimit) {
  models_.applyConfig({{"source", "LOCAL_GGUF"}});
  for (std::size_t i = 0; i < ChatService::kMaxConversations; ++i) chat().createConversation();
  json refused = command("gateway:over", AgentCommandType::start_run, {{"objective", " "}});
  EXPECT_EQ(refused["accepted"], false);
  EXPECT_EQ(chat().listConversations().size(), ChatService::kMaxConversations);
}

// The gateway's sessions take no conversation that holds the device user's words: at the limit of
// 50 an idle session of the gateway's own goes, else the store holds one more.
TEST_F(Remote, TheLimitTakesNoneOfTheUsersConversationsForTheGateway) {
  endpoint_.otherwise([](const ModelCall&) { return ModelStep::say("ok"); });
  std::vector<std::string> local;
  for (std::size_t i = 0; i < ChatService::kMaxConversations; ++i) {
    local.push_back(chat().createConversation());
    ASSERT_TRUE(chat().update(local.back(), [](ChatService::Conversation& c) {
      c.transcript.push_back({{"role", "user"}, {"content", "words"}, {"atMs", 1}});
    }));
  }
  auto listed = [this] {
    std::set<std::string> ids;
    for (const auto& c : chat().listConversations()) ids.insert(c["id"].get<std::string>());
    return ids;
  };
  std::size_t done = 0;
  for (const char* session : {"gateway:one", "gateway:two"}) {
    SCOPED_TRACE(session);
    ASSERT_EQ(command(session, AgentCommandType::start_run, {{"objective", "o"}})["accepted"], true);
    ASSERT_TRUE(events_.waitFor("done", ++done));
    ASSERT_TRUE(settled(session));
    const std::set<std::string> ids = listed();
    EXPECT_EQ(ids.size(), ChatService::kMaxConversations + 1);
    for (const auto& id : local) EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_EQ(ids.count(session), 1u);
  }
  EXPECT_EQ(listed().count("gateway:one"), 0u) << "the gateway's own idle session made room";
  ASSERT_EQ(events_.count("evicted"), 1u);
  EXPECT_EQ(events_.last("evicted")["conversationId"], "gateway:one");
}

// A gateway command that would need the room of a conversation of the device's user is refused,
// and nothing of it is kept or journaled; nothing goes.
TEST_F(Remote, ACommandPastTheStoreBoundIsRefusedAndRemovesNothing) {
  endpoint_.otherwise([](const ModelCall&) { return ModelStep::say("ok"); });
  ASSERT_EQ(command("gateway:s", AgentCommandType::start_run, {{"objective", "o"}})["accepted"], true);
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:s"));
  constexpr std::size_t kLimit = 64 << 10;
  chat().setStoreLimit(kLimit);
  std::vector<std::string> local;
  for (int i = 0; i < 2; ++i) {
    local.push_back(chat().createConversation());
    ASSERT_TRUE(chat().update(local.back(), [](ChatService::Conversation& c) {
      c.transcript.push_back({{"role", "user"}, {"content", std::string(28 << 10, 'w')}, {"atMs", 1}});
    }));
  }
  ASSERT_TRUE(chat().flush());
  const std::string large(4 << 10, 'o');
  const std::size_t calls = endpoint_.callCount();
  const std::size_t sequence = chat().events("gateway:s", 0, 128)["events"].size();
  struct Row {
    const char* session;
    AgentCommandType type;
    json payload;
  } rows[] = {
      {"gateway:s", AgentCommandType::start_run, {{"objective", large}}},
      {"gateway:s", AgentCommandType::append_user_input, {{"content", large}}},
      {"gateway:new", AgentCommandType::start_run, {{"objective", large}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.session) + " " + std::to_string(static_cast<int>(row.type)));
    const json reply = command(row.session, row.type, row.payload);
    EXPECT_EQ(reply["accepted"], false);
    EXPECT_EQ(reply["error"], ChatService::kRemoteSizeRefusedText);
  }
  EXPECT_EQ(chat().events("gateway:s", 0, 128)["events"].size(), sequence) << "nothing journaled";
  EXPECT_EQ(endpoint_.callCount(), calls);
  for (const auto& id : local) EXPECT_EQ(chat().history(id)["messages"].size(), 1u) << id;
  EXPECT_EQ(events_.count("evicted"), 0u);
}

// A local run that waits for its child tasks is cancelled at once, with its ending announced.
TEST_F(Remote, CancellingAWaitingLocalRunSendsItsEnding) {
  endpoint_.otherwise([this](const ModelCall& call) {
    if (firstUserText(call) == "slow child") {
      child_.wait();
      return ModelStep::say("child done");
    }
    if (call.toolResult("r1").is_null()) return ModelStep::callTool("r1", "run_task", {{"task", "slow child"}});
    const std::string taskId = json::parse(call.toolResult("r1").get<std::string>())["taskId"];
    return ModelStep::callTool("w1", "wait_task", {{"taskIds", {taskId}}});
  });
  const std::string id = chat().createConversation();
  auto sent = chat().send(id, "go", {});
  ASSERT_TRUE(events_.waitFor("waiting_tasks"));
  ASSERT_TRUE(chat().cancel(id));
  ASSERT_TRUE(events_.waitFor("error"));
  EXPECT_EQ(events_.last("error")["content"], "（已取消）");
  EXPECT_EQ(events_.last("error")["runId"], sent.runId);
  EXPECT_EQ(snapshot(id).state, RunState::CANCELLED);
  EXPECT_EQ(ModelEndpoint::checkMessages(copy(id).messages), std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return scheduler_->activeCount() == 0 && chat().runningTurns() == 0; }));
  child_.open();
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A store that cannot be written does not strand an accepted run: the turn runs to its end.
TEST_F(TurnTest, UnwritableStoreStillRunsTheTurn) {
  chat().setStoreWriteFunction([](const std::filesystem::path&, std::string_view, std::string* error) {
    if (error) *error = "disk full";
    return false;
  });
  endpoint_.then(ModelStep::say("still here"));
  json r = command("gateway:disk", AgentCommandType::start_run, {{"objective", "o"}});
  ASSERT_TRUE(r["accepted"].get<bool>());
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(settled("gateway:disk"));
  EXPECT_EQ(snapshot("gateway:disk").state, RunState::COMPLETED);
}

}  // namespace
}  // namespace qm::test
