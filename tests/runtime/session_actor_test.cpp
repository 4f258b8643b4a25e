/*
 * Exercises SessionActor, which turns commands and runtime updates into journaled events and folds
 * those into a snapshot. Most tests use a fixture over JSONL files in a temporary directory and
 * talk to the actor through a Driver, which fills in ids and the current run. The fixture owns the
 * store, the actors, the clock value and the id counter, so a Driver taken before restart() must
 * not be used after it. The last tests use in-memory stores instead, to feed the actor a history
 * that does not fit or an append that fails.
 */
#include "runtime/session_actor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "runtime/agent_event_journal.h"
#include "runtime/memory_event_store.h"
#include "support/temp_dir.h"

namespace qm::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces a batch to its type names in journal order, so that one ElementsAre can check both which
// events were written and in what order.
std::vector<std::string> typesOf(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(toString(e.type));
  return out;
}

// Drives one session: commands get fresh ids unless one is given, runtime updates target the
// current run.
struct Driver {
  SessionActor& actor;
  std::string session;
  // Shared with the fixture, so that generated ids stay distinct across drivers and restarts. A
  // repeated id would be answered as a duplicate instead of being handled.
  int& counter;

  // An absent runId takes the run of the current snapshot, while a present but empty string stays
  // empty. Start commands use the empty string to name no run.
  AgentCommand command(AgentCommandType type, json payload, std::optional<std::string> runId = {},
                       std::string id = "") {
    AgentCommand c;
    c.commandId = id.empty() ? "cmd-" + std::to_string(++counter) : id;
    c.sessionId = session;
    c.runId = runId ? *runId : actor.snapshot().runId;
    c.type = type;
    c.payload = std::move(payload);
    return c;
  }
  AgentOperationResult submit(AgentCommandType type, json payload,
                              std::optional<std::string> runId = {}, std::string id = "") {
    return actor.submit(command(type, std::move(payload), std::move(runId), std::move(id)));
  }
  // Returns the id from the snapshot because the actor chooses it. The expectation does not stop
  // the test, so after a refused start the caller gets whatever run id the snapshot holds then.
  std::string start(std::string id = "") {
    auto r = submit(AgentCommandType::start_run, {{"objective", "tidy up"}}, std::string(), id);
    EXPECT_TRUE(r.accepted) << r.error;
    return actor.snapshot().runId;
  }
  // Builds an update without sending it, so that a test can alter fields first or hand it to
  // completeTurn or endRun. An empty turnId stays empty, which the actor accepts, whereas the id
  // of another turn is refused as stale.
  RuntimeUpdate runtimeUpdate(AgentEventType type, json payload, std::string updateId = "",
                              std::string turnId = "") {
    RuntimeUpdate u;
    u.updateId = updateId.empty() ? "u-" + std::to_string(++counter) : updateId;
    u.runId = actor.snapshot().runId;
    u.turnId = std::move(turnId);
    u.type = type;
    u.payload = std::move(payload);
    return u;
  }
  AgentOperationResult update(AgentEventType type, json payload = json::object(),
                              std::string updateId = "", std::string turnId = "") {
    return actor.recordRuntimeUpdate(runtimeUpdate(type, std::move(payload), std::move(updateId),
                                                   std::move(turnId)));
  }
  void accept(const AgentOperationResult& r) { EXPECT_TRUE(r.accepted) << r.error; }
  // Depth 2 passes the actor's admission check; a like fact with depth 1 is refused. A child left
  // unstarted still counts as active and keeps the run from completing.
  void queueChild(const std::string& taskId, bool started) {
    accept(update(AgentEventType::task_queued,
                  {{"taskId", taskId}, {"task", "sub " + taskId}, {"parentTaskId", "root"}, {"depth", 2}}));
    if (started) accept(update(AgentEventType::task_started, {{"taskId", taskId}}));
  }
  // The ids must belong to children queued before, or the wait is refused. No policy is named,
  // which the actor accepts.
  void waitFor(std::vector<std::string> taskIds) {
    accept(update(AgentEventType::task_waiting, {{"joinId", "j1"}, {"callId", "w1"}, {"taskIds", taskIds}}));
  }
  // Needs a running run and leaves it in WAITING_USER, where an answer has to carry the requestId
  // q1.
  void ask() { accept(update(AgentEventType::user_input_requested, {{"requestId", "q1"}})); }
  // Needs a running run as well. Until a1 is decided with resolve_approval, plain user input is
  // refused.
  void askApproval() { accept(update(AgentEventType::approval_requested, {{"approvalId", "a1"}})); }
};

// Every session a test touches is rebuilt from its JSONL journal at the end and must equal the
// live actor: replay and live folding are one rule.
class SessionActorTest : public ::testing::Test {
 protected:
  // Creates the actor on first use and returns the same one afterwards, so drivers of one session
  // share it. The clock lambda captures the fixture and reads now at each call, which lets a test
  // move time on by assigning to now.
  SessionActor& open(const std::string& session = "s-1") {
    auto& slot = actors_[session];
    if (!slot) slot = std::make_unique<SessionActor>(session, *store_, [this] { return now; });
    return *slot;
  }
  Driver drive(const std::string& session = "s-1") { return Driver{open(session), session, counter_}; }
  // A new store and new actors over the same files, as after a restart of the program.
  void restart() {
    // The actors work on *store_, so they have to be gone before the store is replaced. References
    // and drivers obtained earlier dangle from here on.
    actors_.clear();
    store_ = std::make_unique<JsonlAgentEventStore>(dir_.path());
  }
  // Counts what is on disk through a store of its own rather than asking the actor, so events the
  // actor holds only in memory are left out.
  std::uint64_t journaled(const std::string& session = "s-1") {
    JsonlAgentEventStore fresh(dir_.path());
    return fresh.load(session, 0).size();
  }

  // Covers the sessions that are in actors_ at the end; after a restart those are just the ones
  // opened again. The rebuilt actor gets no clock, so the comparison also relies on times coming
  // from the events.
  void TearDown() override {
    JsonlAgentEventStore fresh(dir_.path());
    for (auto& [session, live] : actors_) {
      SessionActor rebuilt(session, fresh);
      EXPECT_EQ(rebuilt.snapshot(), live->snapshot()) << "session " << session;
    }
  }

  std::filesystem::path dataDir() const { return dir_.path(); }

  // Milliseconds handed to the actors as the current time. Event timestamps and the finishedAtMs
  // of lost children are taken from it.
  std::int64_t now = 1000;

 private:
  // Declared ahead of the store and the actors because members are built in this order and
  // destroyed in reverse: store_ needs the path when it is built, and the directory has to outlive
  // both.
  test::TempDir dir_;
  std::unique_ptr<JsonlAgentEventStore> store_ = std::make_unique<JsonlAgentEventStore>(dir_.path());
  std::map<std::string, std::unique_ptr<SessionActor>> actors_;
  int counter_ = 0;
};

// An accepted start is one batch under one operation: sequences 1 to 3 share the run id, the turn
// id and the command id as operationId. The objective is written twice, in run_started with the
// whole payload, extra fields included, and again as the content of the first input.
TEST_F(SessionActorTest, StartRunWritesThreeEvents) {
  Driver d = drive();
  auto r = d.submit(AgentCommandType::start_run, {{"objective", "tidy up"}, {"extra", 1}}, "", "start-1");
  ASSERT_TRUE(r.accepted) << r.error;
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(r.firstSequence, 1u);
  EXPECT_EQ(r.lastSequence, 3u);
  ASSERT_THAT(typesOf(r.events), ElementsAre("run_started", "user_input_accepted", "run_state_changed"));
  // regex_match has to fit the whole id, so twenty characters after the prefix is an exact length
  // and not a minimum.
  const std::regex run("run_[0-9a-z]{20}"), turn("turn_[0-9a-z]{20}"), evt("evt_[0-9a-z]{20}");
  for (std::size_t i = 0; i < 3; ++i) {
    const AgentEvent& e = r.events[i];
    EXPECT_EQ(e.sequence, i + 1);
    EXPECT_EQ(e.runId, r.events[0].runId);
    EXPECT_EQ(e.turnId, r.events[0].turnId);
    EXPECT_EQ(e.operationId, "start-1");
    EXPECT_EQ(e.sessionId, "s-1");
    EXPECT_EQ(e.timestampMs, 1000);
    EXPECT_TRUE(std::regex_match(e.eventId, evt)) << e.eventId;
  }
  EXPECT_TRUE(std::regex_match(r.events[0].runId, run)) << r.events[0].runId;
  EXPECT_TRUE(std::regex_match(r.events[0].turnId, turn)) << r.events[0].turnId;
  EXPECT_EQ(r.events[0].payload, (json{{"objective", "tidy up"}, {"extra", 1}}));
  EXPECT_EQ(r.events[1].payload, (json{{"content", "tidy up"}, {"initial", true}}));
  EXPECT_EQ(r.events[2].payload, (json{{"from", "IDLE"}, {"to", "RUNNING"}, {"reason", "user_start"}}));
  EXPECT_EQ(r.snapshot.state, RunState::RUNNING);
  EXPECT_EQ(r.snapshot.objective, "tidy up");
  EXPECT_EQ(r.snapshot.runId, r.events[0].runId);
  // The snapshot in a result already includes the batch it came with.
  EXPECT_EQ(r.snapshot, open().snapshot());
}

// A run whose end the journal cannot take (a full disk) still ends; the end reaches the journal
// ahead of the next batch that is written.
TEST_F(SessionActorTest, AnEndTheJournalRefusesStillEndsTheRun) {
  auto d = drive();
  d.start();
  const auto journals = dataDir() / "agent-events";
  const auto away = dataDir() / "away";
  // With the directory moved away and a plain file under its name, the next journal write fails,
  // while the events written so far stay intact and can be moved back.
  std::filesystem::rename(journals, away);
  { std::ofstream blocker(journals); }
  // An ordinary fact is not kept when its write fails: the call throws, and the count of
  // unjournaled events below does not include it.
  EXPECT_ANY_THROW(d.update(AgentEventType::tool_progress, {{"detail", "x"}}));
  const AgentOperationResult ended = d.actor.endRun(d.runtimeUpdate(AgentEventType::run_failed, {{"error", "disk full"}}));
  EXPECT_TRUE(ended.accepted) << ended.error;
  EXPECT_EQ(d.actor.snapshot().state, RunState::FAILED);
  // run_failed and the state change that goes with it are held in memory.
  EXPECT_EQ(d.actor.unjournaledEvents(), 2u);
  // An update that ends nothing throws here instead of being held in memory, so the difference
  // between file and snapshot is still two further down.
  EXPECT_ANY_THROW(d.actor.endRun(d.runtimeUpdate(AgentEventType::tool_progress, json::object())));

  std::filesystem::remove(journals);
  std::filesystem::rename(away, journals);
  // read also returns events that are only in memory, so readers see the end before the file has
  // it. The sequence counts them too: 3 events of the start on disk, but a lastSequence of 5.
  const auto shown = typesOf(d.actor.read(0, 0).events);
  EXPECT_THAT(std::vector<std::string>(shown.end() - 2, shown.end()), ElementsAre("run_failed", "run_state_changed"));
  EXPECT_EQ(journaled() + 2, d.actor.snapshot().lastSequence);
  // Writing the next batch takes the two waiting events along ahead of it: 3 on disk, 2 held back
  // and 3 of the new start make 8 in the file and in the snapshot.
  d.start();
  EXPECT_EQ(d.actor.unjournaledEvents(), 0u);
  EXPECT_EQ(journaled(), d.actor.snapshot().lastSequence);
}

// Apart from its id, an unused session equals a default-constructed snapshot.
TEST_F(SessionActorTest, NewSessionSnapshotIsEmpty) {
  SessionSnapshot expected;
  expected.sessionId = "s-1";
  EXPECT_EQ(open().snapshot(), expected);
}

// A repeated id gets the recorded answer, whatever the second request says: objective and text
// differ here on purpose, and still the first events come back. Refusals are remembered in the
// same way because they are journaled too. The second pass shows that this memory is recovered
// from the file.
TEST_F(SessionActorTest, DuplicatesAreAnsweredTheSameAfterARestart) {
  Driver d = drive();
  auto started = d.submit(AgentCommandType::start_run, {{"objective", "a"}}, "", "start-1");
  auto refused = d.submit(AgentCommandType::start_run, {{"objective", "a"}}, "", "start-2");
  ASSERT_TRUE(started.accepted);
  ASSERT_FALSE(refused.accepted);
  EXPECT_EQ(refused.error, "session already has an active run");
  auto fact = d.update(AgentEventType::model_delta, {{"text", "hi"}}, "delta-1");
  ASSERT_TRUE(fact.accepted);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "live" : "after restart");
    if (pass == 1) restart();
    Driver again = drive();
    auto a = again.submit(AgentCommandType::start_run, {{"objective", "other"}}, "", "start-1");
    EXPECT_TRUE(a.accepted);
    EXPECT_TRUE(a.duplicate);
    EXPECT_EQ(a.events, started.events);
    EXPECT_EQ(a.firstSequence, 1u);
    EXPECT_EQ(a.lastSequence, 3u);
    auto b = again.submit(AgentCommandType::start_run, {{"objective", "a"}}, "", "start-2");
    EXPECT_FALSE(b.accepted);
    EXPECT_TRUE(b.duplicate);
    EXPECT_EQ(b.error, "session already has an active run");
    EXPECT_EQ(b.events, refused.events);
    RuntimeUpdate u = again.runtimeUpdate(AgentEventType::model_delta, {{"text", "changed"}}, "delta-1");
    auto c = open().recordRuntimeUpdate(u);
    EXPECT_TRUE(c.duplicate);
    EXPECT_EQ(c.events, fact.events);
    // Three events of the start, one refusal and one delta make 5. The duplicates add nothing in
    // either pass.
    EXPECT_EQ(journaled(), 5u);
  }
}

// Each case gets a session of its own: setup brings it into a state, edit spoils a well-formed
// command, and the refusal is compared with its exact text. A refusal changes nothing in the
// snapshot but lastSequence, and that only where it is journaled.
TEST_F(SessionActorTest, Rejections) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> setup;
    AgentCommandType type;
    json payload;
    // Applied to the finished command, for faults in its ids or version that the payload cannot
    // express.
    std::function<void(AgentCommand&)> edit;
    std::string error;
    // False where the refusal leaves no event: a blank id, another session and the reserved
    // prefix. The other refusals are recorded under the command id.
    bool journaled;
  };
  auto none = [](Driver&) {};
  auto running = [](Driver& d) { d.start(); };
  auto keep = [](AgentCommand&) {};
  auto completed = [](Driver& d) {
    d.start();
    d.accept(d.update(AgentEventType::run_completed));
  };
  auto waitingUser = [](Driver& d) {
    d.start();
    d.ask();
  };
  auto waitingApproval = [](Driver& d) {
    d.start();
    d.askApproval();
  };
  using T = AgentCommandType;
  // An objective of the wrong type is refused with the same text as a blank one, and absent
  // content or an absent decision likewise counts as blank.
  const Case cases[] = {
      {"blank id", running, T::cancel_run, json::object(), [](AgentCommand& c) { c.commandId = " \t"; },
       "commandId must not be blank", false},
      {"other session", running, T::cancel_run, json::object(), [](AgentCommand& c) { c.sessionId = "s-2"; },
       "command belongs to another session", false},
      {"reserved id", running, T::cancel_run, json::object(),
       [](AgentCommand& c) { c.commandId = "runtime/" + c.runId + "/u1"; },
       "commandId must not use the reserved runtime/ prefix", false},
      {"version", running, T::cancel_run, json::object(), [](AgentCommand& c) { c.v = 2; },
       "unsupported agent command protocol version", true},
      {"payload", running, T::cancel_run, json::array(), keep, "command payload must be an object", true},
      {"no run id", running, T::cancel_run, json::object(), [](AgentCommand& c) { c.runId.clear(); },
       "runId is required for an active-run command", true},
      {"stale run", running, T::append_user_input, {{"content", "x"}},
       [](AgentCommand& c) { c.runId = "run_old"; }, "command targets a stale or unknown run", true},
      {"start with a run id", none, T::start_run, {{"objective", "x"}},
       [](AgentCommand& c) { c.runId = "run_old"; }, "command targets a stale or unknown run", true},
      {"second start", running, T::start_run, {{"objective", "x"}}, keep,
       "session already has an active run", true},
      {"blank objective", none, T::start_run, {{"objective", "  "}}, keep, "objective must not be blank", true},
      {"numeric objective", none, T::start_run, {{"objective", 5}}, keep, "objective must not be blank", true},
      {"no content", running, T::append_user_input, json::object(), keep, "content must not be blank", true},
      {"input after the end", completed, T::append_user_input, {{"content", "x"}}, keep,
       "active run is already terminal", true},
      {"bad mode", running, T::append_user_input, {{"content", "x"}, {"mode", "shout"}}, keep,
       "input mode must be queue or interject in protocol v1", true},
      {"answer without request id", waitingUser, T::append_user_input, {{"content", "x"}}, keep,
       "requestId is required and must match the pending question", true},
      {"answer to another question", waitingUser, T::append_user_input,
       {{"content", "x"}, {"requestId", "q2"}}, keep,
       "requestId is required and must match the pending question", true},
      {"input during approval", waitingApproval, T::append_user_input, {{"content", "x"}}, keep,
       "approval must be answered with resolve_approval", true},
      {"bad scope", running, T::cancel_run, {{"scope", "everything"}}, keep, "unknown cancellation scope", true},
      {"approval while running", running, T::resolve_approval, {{"decision", "approve"}}, keep,
       "run is not waiting for approval", true},
      {"no decision", waitingApproval, T::resolve_approval, json::object(), keep,
       "decision must not be blank", true},
      {"stale approval", waitingApproval, T::resolve_approval, {{"decision", "approve"}, {"approvalId", "a0"}},
       keep, "approvalId is stale", true},
      {"bad decision", waitingApproval, T::resolve_approval, {{"decision", "maybe"}}, keep,
       "approval decision must be approve, revise, or cancel", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d = drive("case-" + std::to_string(++n));
    c.setup(d);
    SessionSnapshot before = d.actor.snapshot();
    // Built after setup so that it carries the run id of that state; in an unused session this id
    // is empty.
    AgentCommand command = d.command(c.type, c.payload);
    c.edit(command);
    auto r = d.actor.submit(command);
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.duplicate);
    EXPECT_EQ(r.error, c.error);
    SessionSnapshot expected = before;
    if (c.journaled) {
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].type, AgentEventType::command_rejected);
      EXPECT_EQ(r.events[0].payload, (json{{"error", c.error}}));
      EXPECT_EQ(r.events[0].operationId, command.commandId);
      // The rejection event itself takes a sequence: a session that has just started goes from 3
      // to 4 and is otherwise as before.
      expected.lastSequence = before.lastSequence + 1;
    } else {
      EXPECT_TRUE(r.events.empty());
      EXPECT_EQ(r.firstSequence, 0u);
    }
    EXPECT_EQ(d.actor.snapshot(), expected);
    EXPECT_EQ(r.snapshot, expected);
  }
}

// Runtime updates are recorded under runtime/, the run id and the update id. If the refusal of a
// command with such an id were recorded, the later update u1 would be taken for its duplicate and
// the fact lost. That is why the prefix is refused without leaving an event.
TEST_F(SessionActorTest, ReservedCommandIdLeavesTheRuntimeOperationFree) {
  Driver d = drive();
  std::string run = d.start();
  auto refused = d.submit(AgentCommandType::cancel_run, json::object(), run, "runtime/" + run + "/u1");
  EXPECT_FALSE(refused.accepted);
  auto fact = d.update(AgentEventType::model_started, json::object(), "u1");
  EXPECT_TRUE(fact.accepted);
  EXPECT_FALSE(fact.duplicate);
  EXPECT_EQ(fact.events.at(0).operationId, "runtime/" + run + "/u1");
}

// Reading mode 5 as text makes the JSON library throw while the command is handled. The actor
// turns this into a journaled refusal with the library's text, so the caller gets a result and not
// an exception.
TEST_F(SessionActorTest, TypeErrorsInAPayloadAreJournaledRejections) {
  Driver d = drive();
  d.start();
  auto r = d.submit(AgentCommandType::append_user_input, {{"content", "x"}, {"mode", 5}});
  EXPECT_FALSE(r.accepted);
  EXPECT_THAT(r.error, HasSubstr("type must be string"));
  ASSERT_EQ(r.events.size(), 1u);
}

// In a running run the mode decides between buffer and queue, and queue is filled in when no mode
// is given. Once cancellation has begun even an interjection is queued, though its payload keeps
// the mode the user asked for.
TEST_F(SessionActorTest, AppendInputByState) {
  Driver d = drive();
  std::string run = d.start();
  auto interject = d.submit(AgentCommandType::append_user_input, {{"content", "also"}, {"mode", "interject"}});
  EXPECT_THAT(typesOf(interject.events), ElementsAre("user_interjection_buffered"));
  EXPECT_EQ(interject.events[0].payload, (json{{"content", "also"}, {"mode", "interject"}}));
  EXPECT_EQ(interject.snapshot.bufferedInterjections, 1u);
  auto queued = d.submit(AgentCommandType::append_user_input, {{"content", "later"}});
  EXPECT_THAT(typesOf(queued.events), ElementsAre("user_input_queued"));
  EXPECT_EQ(queued.events[0].payload, (json{{"content", "later"}, {"mode", "queue"}}));

  // No scope is needed. A running run stops at CANCELLING, whereas one that waits for tasks is
  // cancelled within the same batch.
  d.submit(AgentCommandType::cancel_run, json::object());
  ASSERT_EQ(d.actor.snapshot().state, RunState::CANCELLING);
  auto whileCancelling = d.submit(AgentCommandType::append_user_input, {{"content", "x"}, {"mode", "interject"}});
  EXPECT_THAT(typesOf(whileCancelling.events), ElementsAre("user_input_queued"));
  EXPECT_EQ(whileCancelling.events[0].payload["mode"], "interject");
}

// Input ends both kinds of wait and clears what was pending, but by different rules: a question
// wants its requestId back, while a wait for tasks is broken off by plain input, here with t1
// still running.
TEST_F(SessionActorTest, AnswersEndWaits) {
  Driver d = drive();
  d.start();
  d.ask();
  auto answer = d.submit(AgentCommandType::append_user_input, {{"content", "yes"}, {"requestId", "q1"}});
  ASSERT_TRUE(answer.accepted) << answer.error;
  ASSERT_THAT(typesOf(answer.events), ElementsAre("user_input_accepted", "run_state_changed"));
  EXPECT_EQ(answer.events[0].payload["answersRequest"], true);
  EXPECT_EQ(answer.events[1].payload,
            (json{{"from", "WAITING_USER"}, {"to", "RUNNING"}, {"reason", "user_answered"}}));
  EXPECT_EQ(answer.snapshot.pendingUserRequestId, "");

  d.queueChild("t1", true);
  d.waitFor({"t1"});
  auto interrupt = d.submit(AgentCommandType::append_user_input, {{"content", "stop waiting"}});
  ASSERT_TRUE(interrupt.accepted) << interrupt.error;
  EXPECT_EQ(interrupt.events[0].payload["fromWaitingTasks"], true);
  EXPECT_EQ(interrupt.events[1].payload["reason"], "user_interrupted_wait");
  EXPECT_EQ(interrupt.snapshot.pendingTaskJoin.joinId, "");
}

// Scope all also asks unfinished children to stop. They are named in order of id, not of queueing:
// t2 was queued first, yet t1 comes first. t3 has already succeeded and is left out.
TEST_F(SessionActorTest, CancelAllWhileWaitingForTasks) {
  Driver d = drive();
  d.start();
  d.queueChild("t2", false);
  d.queueChild("t1", true);
  d.queueChild("t3", true);
  d.accept(d.update(AgentEventType::task_completed, {{"taskId", "t3"}, {"state", "SUCCEEDED"}}));
  d.waitFor({"t1", "t2"});
  auto r = d.submit(AgentCommandType::cancel_run, {{"scope", "all"}});
  ASSERT_TRUE(r.accepted) << r.error;
  // The waiting run passes through CANCELLING to CANCELLED in one batch, with a state change
  // written for each step and run_cancelled between them.
  ASSERT_THAT(typesOf(r.events),
              ElementsAre("cancellation_requested", "task_cancellation_requested",
                          "task_cancellation_requested", "run_state_changed", "run_cancelled",
                          "run_state_changed"));
  EXPECT_EQ(r.events[0].payload, (json{{"scope", "all"}, {"alreadyRequested", false}, {"alreadyTerminal", false}}));
  EXPECT_EQ(r.events[1].payload, (json{{"taskId", "t1"}, {"reason", "run_cancelled"}}));
  EXPECT_EQ(r.events[2].payload["taskId"], "t2");
  EXPECT_EQ(r.events[3].payload,
            (json{{"from", "WAITING_TASKS"}, {"to", "CANCELLING"}, {"reason", "checkpoint_cancelled"}}));
  EXPECT_EQ(r.events[4].payload, (json{{"reason", "checkpoint_cancelled"}}));
  EXPECT_EQ(r.events[5].payload,
            (json{{"from", "CANCELLING"}, {"to", "CANCELLED"}, {"reason", "checkpoint_cancelled"}}));
  EXPECT_EQ(r.snapshot.state, RunState::CANCELLED);
  EXPECT_TRUE(r.snapshot.childTasks.at("t1").cancellationRequested);
  EXPECT_FALSE(r.snapshot.childTasks.at("t3").cancellationRequested);

  // The children still settle after the run ended; other facts are refused.
  auto settled = d.update(AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "CANCELLED"}});
  EXPECT_TRUE(settled.accepted) << settled.error;
  auto late = d.update(AgentEventType::model_started);
  EXPECT_EQ(late.error, "session has no active run");
}

// The late request is accepted and marked alreadyTerminal, but folding it must not set
// cancellationRequested on a run that has already ended.
TEST_F(SessionActorTest, CancelOfAFinishedRunOnlyRecordsTheRequest) {
  Driver d = drive();
  d.start();
  d.accept(d.update(AgentEventType::run_completed));
  auto r = d.submit(AgentCommandType::cancel_run, json::object());
  ASSERT_TRUE(r.accepted);
  ASSERT_THAT(typesOf(r.events), ElementsAre("cancellation_requested"));
  EXPECT_EQ(r.events[0].payload["alreadyTerminal"], true);
  EXPECT_FALSE(r.snapshot.cancellationRequested);
}

// Children that have not settled get a task_completed with state LOST in the same batch, ahead of
// run_failed, so none stays open under a run that is over. Order of id applies again: t-a precedes
// t-b, which was queued first. t-c had failed before and keeps its state.
TEST_F(SessionActorTest, RunFailedMarksUnsettledChildrenLostFirst) {
  Driver d = drive();
  d.start();
  d.queueChild("t-b", true);
  d.queueChild("t-a", true);
  d.queueChild("t-c", true);
  d.accept(d.update(AgentEventType::task_completed, {{"taskId", "t-c"}, {"state", "FAILED"}}));
  // Moved on from 1000 so that finishedAtMs can be told apart as the time of the run's failure.
  now = 5000;
  auto r = d.update(AgentEventType::run_failed, {{"error", "model gone"}});
  ASSERT_TRUE(r.accepted) << r.error;
  ASSERT_THAT(typesOf(r.events),
              ElementsAre("task_completed", "task_completed", "run_failed", "run_state_changed"));
  EXPECT_EQ(r.events[0].payload, (json{{"taskId", "t-a"},
                                       {"state", "LOST"},
                                       {"error", "parent run failed before the child task settled"},
                                       {"finishedAtMs", 5000}}));
  EXPECT_EQ(r.events[1].payload["taskId"], "t-b");
  EXPECT_EQ(r.events[2].payload, (json{{"error", "model gone"}}));
  EXPECT_EQ(r.events[3].payload["to"], "FAILED");
  EXPECT_EQ(r.events[3].payload["reason"], "runtime_failed");
  EXPECT_EQ(r.snapshot.childTasks.at("t-a").state, ChildTaskState::LOST);
  EXPECT_EQ(r.snapshot.childTasks.at("t-c").state, ChildTaskState::FAILED);
}

// A decision uses up the pending approval, so each kind is tried in its own session. The
// approvalId may be left out, as the later two do, but one that is given has to match.
TEST_F(SessionActorTest, ApprovalDecisions) {
  Driver approve = drive("approve");
  approve.start();
  approve.askApproval();
  // approve ignores the comment: the number 7 neither causes a refusal nor appears in the payload.
  // With cancel, further down, the same 7 is a type error.
  auto granted = approve.submit(AgentCommandType::resolve_approval,
                                {{"decision", "approve"}, {"approvalId", "a1"}, {"comment", 7}});
  ASSERT_TRUE(granted.accepted) << granted.error;
  EXPECT_EQ(granted.events[0].payload, (json{{"approvalId", "a1"}, {"decision", "approve"}}));
  EXPECT_EQ(granted.events[1].payload["reason"], "approval_granted");

  Driver revise = drive("revise");
  revise.start();
  revise.askApproval();
  auto revised = revise.submit(AgentCommandType::resolve_approval, {{"decision", "revise"}, {"comment", "smaller"}});
  EXPECT_EQ(revised.events[0].payload["comment"], "smaller");
  EXPECT_EQ(revised.events[1].payload["reason"], "plan_revision_requested");

  Driver cancel = drive("cancel");
  cancel.start();
  cancel.askApproval();
  // The refusal leaves the approval pending, which is why the same decision without a comment goes
  // through next.
  auto numeric = cancel.submit(AgentCommandType::resolve_approval, {{"decision", "cancel"}, {"comment", 7}});
  EXPECT_FALSE(numeric.accepted);
  EXPECT_THAT(numeric.error, HasSubstr("type must be string"));
  auto cancelled = cancel.submit(AgentCommandType::resolve_approval, {{"decision", "cancel"}});
  // Cancelling at an approval ends the run with a single state change, without the CANCELLING step
  // that cancel_run writes during a wait for tasks.
  ASSERT_THAT(typesOf(cancelled.events), ElementsAre("approval_resolved", "run_cancelled", "run_state_changed"));
  EXPECT_EQ(cancelled.events[1].payload,
            (json{{"reason", "approval_cancelled"}, {"content", "Execution was cancelled at the plan checkpoint."}}));
  EXPECT_EQ(cancelled.snapshot.state, RunState::CANCELLED);
}

// A start may name the run that has just ended, but an older id is stale. The new run leaves from
// COMPLETED and not from IDLE, since the session keeps the state of its last run.
TEST_F(SessionActorTest, StartAfterCompletionOpensANewRun) {
  Driver d = drive();
  std::string first = d.start();
  d.accept(d.update(AgentEventType::run_completed));
  auto stale = d.submit(AgentCommandType::start_run, {{"objective", "x"}}, "run_older");
  EXPECT_EQ(stale.error, "command targets a stale or unknown run");
  auto again = d.submit(AgentCommandType::start_run, {{"objective", "next"}}, first);
  ASSERT_TRUE(again.accepted) << again.error;
  EXPECT_NE(again.snapshot.runId, first);
  EXPECT_EQ(again.events[2].payload["from"], "COMPLETED");
}

// Takes one run through facts the runtime may report and others it may not. The order matters: t1
// must be queued before a wait can name it, and the wake has to bring the run back to RUNNING
// before a question can be asked.
TEST_F(SessionActorTest, RuntimeFactsByState) {
  Driver d = drive();
  std::string run = d.start();
  std::string turn = d.actor.snapshot().turnId;
  // The turn id is optional, but one that is given must be the current turn. The run id has to
  // match in either case.
  EXPECT_TRUE(d.update(AgentEventType::model_delta, {{"text", "a"}}).accepted);
  EXPECT_TRUE(d.update(AgentEventType::model_delta, {{"text", "b"}}, "", turn).accepted);
  auto staleTurn = d.update(AgentEventType::model_delta, json::object(), "", "turn_other");
  EXPECT_EQ(staleTurn.error, "runtime update targets a stale run or turn");
  RuntimeUpdate otherRun = d.runtimeUpdate(AgentEventType::model_delta, json::object());
  otherRun.runId = "run_other";
  EXPECT_EQ(d.actor.recordRuntimeUpdate(otherRun).error, "runtime update targets a stale run or turn");

  struct Case {
    AgentEventType type;
    json payload;
    std::string error;
  };
  // Sent while the run is RUNNING and has no children, which is what makes the wake, the task
  // facts and the ghost fail. The waits also show the order of checks: without callId and tasks
  // the ids are named first, and an unknown policy is reported ahead of an unknown task.
  const Case refusals[] = {
      {AgentEventType::run_started, json::object(), "runtime cannot directly emit this control event type"},
      {AgentEventType::run_state_changed, json::object(), "runtime cannot directly emit this control event type"},
      {AgentEventType::user_input_accepted, json::object(), "buffered input must be selected by SessionActor at a safe point"},
      {AgentEventType::wake_fired, {{"joinId", "j1"}}, "task wake requires WAITING_TASKS"},
      {AgentEventType::task_queued, {{"taskId", "t"}, {"task", "x"}, {"parentTaskId", "p"}, {"depth", 1}},
       "invalid child task admission fact"},
      {AgentEventType::task_queued, {{"taskId", "t"}, {"task", "x"}, {"parentTaskId", "p"}, {"depth", 2}, {"access", "all"}},
       "unknown child task workspace access"},
      {AgentEventType::task_started, {{"taskId", "nope"}}, "child task is not queued"},
      {AgentEventType::task_cancellation_requested, {{"taskId", "nope"}}, "child task cannot be cancelled"},
      {AgentEventType::task_completed, {{"taskId", "nope"}, {"state", "SUCCEEDED"}}, "invalid child task completion fact"},
      {AgentEventType::task_waiting, {{"joinId", "j"}}, "task wait requires joinId and callId"},
      {AgentEventType::task_waiting, {{"joinId", "j"}, {"callId", "c"}, {"policy", "first"}, {"taskIds", {"t"}}},
       "unknown task join policy"},
      {AgentEventType::task_waiting, {{"joinId", "j"}, {"callId", "c"}}, "task wait requires at least one task"},
      {AgentEventType::task_waiting, {{"joinId", "j"}, {"callId", "c"}, {"taskIds", {"ghost"}}},
       "task wait references an unknown child task"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(toString(c.type) + std::string(" ") + c.payload.dump());
    auto r = d.update(c.type, c.payload);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].type, AgentEventType::command_rejected);
  }
  // With t1 present the task list is valid, so the missing minSucceeded is what remains to be
  // refused. The open child also blocks run_completed right after.
  d.queueChild("t1", true);
  auto condition = d.update(AgentEventType::task_waiting,
                            {{"joinId", "j"}, {"callId", "c"}, {"policy", "condition"}, {"taskIds", {"t1"}}});
  EXPECT_EQ(condition.error, "condition join requires minSucceeded greater than zero");
  auto completeEarly = d.update(AgentEventType::run_completed);
  EXPECT_EQ(completeEarly.error, "active child tasks require an explicit task join");

  auto wait = d.update(AgentEventType::task_waiting,
                       {{"joinId", "j1"}, {"callId", "w1"}, {"policy", "condition"}, {"minSucceeded", 1}, {"taskIds", {"t1"}}});
  // A wait is journaled as a scheduled wake and the wait itself, with equal payloads, and then the
  // change of state.
  ASSERT_THAT(typesOf(wait.events), ElementsAre("wake_scheduled", "task_waiting", "run_state_changed"));
  EXPECT_EQ(wait.events[0].payload, wait.events[1].payload);
  EXPECT_EQ(d.update(AgentEventType::wake_fired, {{"joinId", "j0"}}).error, "task wake targets a stale join");
  // Firing is left to the runtime: t1 has not completed and minSucceeded 1 is not reached, yet a
  // wake with the right joinId is accepted. j0 above was refused for its id alone.
  auto wake = d.update(AgentEventType::wake_fired, {{"joinId", "j1"}});
  ASSERT_THAT(typesOf(wake.events), ElementsAre("wake_fired", "run_state_changed"));
  EXPECT_EQ(wake.snapshot.state, RunState::RUNNING);

  // Without a requestId in the payload the actor makes one and puts it into both the event and the
  // snapshot, so that the answer can be matched to the question.
  auto question = d.update(AgentEventType::user_input_requested, {{"question", "which?"}});
  ASSERT_THAT(typesOf(question.events), ElementsAre("user_input_requested", "run_state_changed"));
  std::string requestId = question.events[0].payload["requestId"];
  EXPECT_TRUE(requestId.rfind("question_", 0) == 0) << requestId;
  EXPECT_EQ(question.snapshot.pendingUserRequestId, requestId);
  // The question has taken the run out of RUNNING, so a second wait cannot be put on top of it.
  EXPECT_EQ(d.update(AgentEventType::approval_requested).error,
            "approval can only be requested while running");
  (void)run;
}

// Without an update id or a run id there is no operation id to record a refusal under, so none is
// journaled and the file stays at the 3 events of the start. completeTurn checks the run id even
// before the type, as model_started would be refused there too.
TEST_F(SessionActorTest, UnjournaledRuntimeRefusals) {
  Driver d = drive();
  d.start();
  RuntimeUpdate blank = d.runtimeUpdate(AgentEventType::model_started, json::object());
  blank.updateId = "  ";
  auto r = d.actor.recordRuntimeUpdate(blank);
  EXPECT_EQ(r.error, "runtime updateId must not be blank");
  RuntimeUpdate noRun = d.runtimeUpdate(AgentEventType::model_started, json::object());
  noRun.runId.clear();
  EXPECT_EQ(d.actor.recordRuntimeUpdate(noRun).error, "runtime update runId must not be blank");
  EXPECT_EQ(d.actor.completeTurn(noRun).operation.error, "runtime update runId must not be blank");
  EXPECT_EQ(journaled(), 3u);
  RuntimeUpdate array = d.runtimeUpdate(AgentEventType::model_started, json::array());
  EXPECT_EQ(d.actor.recordRuntimeUpdate(array).error, "runtime update payload must be an object");
}

TEST_F(SessionActorTest, PayloadsThatWouldNotFoldAreRefusedBeforeTheJournal) {
  Driver d = drive();
  d.start();
  d.queueChild("t1", true);
  const std::uint64_t before = journaled();
  struct Case {
    AgentEventType type;
    json payload;
  };
  // Each payload is in order but for one field of the wrong JSON type, such as text in maxRounds
  // or a number in requestId. If it were written before the fold had been tried, each later
  // rebuild from the file would fail at that event and the session could not be opened again.
  const Case cases[] = {
      {AgentEventType::task_queued,
       {{"taskId", "t2"}, {"task", "x"}, {"parentTaskId", "p"}, {"depth", 2}, {"maxRounds", "ten"}}},
      {AgentEventType::task_queued,
       {{"taskId", "t3"}, {"task", "x"}, {"parentTaskId", "p"}, {"depth", 2}, {"createdAtMs", "now"}}},
      {AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "SUCCEEDED"}, {"rounds", "three"}}},
      {AgentEventType::user_input_requested, {{"requestId", 42}}},
      {AgentEventType::task_waiting, {{"joinId", "j"}, {"callId", "c"}, {"taskIds", {"t1"}}, {"timeoutMs", "soon"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Unlike a command with a wrong type, such an update is not answered with a journaled refusal.
    // The library's exception reaches the caller, and neither the file nor lastSequence moves.
    EXPECT_THROW(d.update(c.type, c.payload), json::type_error);
    EXPECT_EQ(journaled(), before);
    EXPECT_EQ(d.actor.snapshot().lastSequence, before);
  }
  // The journal still replays and the session goes on.
  restart();
  Driver again = drive();
  // t1 is still open after the restart, so the earlier completion with rounds "three" left nothing
  // half applied.
  EXPECT_TRUE(again.update(AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "SUCCEEDED"}}).accepted);
}

// A run may not complete past input it has not taken. recordRuntimeUpdate refuses such an end,
// while completeTurn closes the turn and opens the next one with the pending input in a single
// batch, and completes the run once nothing is pending.
TEST_F(SessionActorTest, RunCompletedWithPendingInterjectionNeedsCompleteTurn) {
  Driver d = drive();
  d.start();
  std::string firstTurn = d.actor.snapshot().turnId;
  auto buffered = d.submit(AgentCommandType::append_user_input, {{"content", "and tests"}, {"mode", "interject"}});
  auto refused = d.update(AgentEventType::run_completed, {{"content", "done"}}, "end-1");
  EXPECT_EQ(refused.error, "pending input requires atomic completeTurn promotion");
  // The refusal is recorded under end-1, so the repeat gets it again and the real attempt below
  // needs a new id.
  auto retried = d.update(AgentEventType::run_completed, {{"content", "done"}}, "end-1");
  EXPECT_TRUE(retried.duplicate);
  EXPECT_EQ(retried.error, refused.error);

  TurnCompletionResult t = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, {{"content", "done"}}, "end-2"));
  ASSERT_TRUE(t.operation.accepted) << t.operation.error;
  ASSERT_THAT(typesOf(t.operation.events), ElementsAre("assistant_message", "turn_started", "user_input_accepted"));
  // The requested end does not appear as run_completed. Its content is kept as an assistant
  // message marked intermediate, still under the old turn; the two events after it carry the new
  // turn id.
  EXPECT_EQ(t.operation.events[0].payload, (json{{"content", "done"}, {"intermediate", true}}));
  EXPECT_EQ(t.operation.events[0].turnId, firstTurn);
  std::string nextTurn = t.operation.events[1].turnId;
  EXPECT_NE(nextTurn, firstTurn);
  EXPECT_EQ(t.operation.events[1].payload,
            (json{{"previousTurnId", firstTurn}, {"reason", "pending_interjection"}}));
  EXPECT_EQ(t.operation.events[2].turnId, nextTurn);
  EXPECT_EQ(t.operation.snapshot.state, RunState::RUNNING);
  EXPECT_EQ(t.operation.snapshot.turnId, nextTurn);
  ASSERT_TRUE(t.nextInput);
  EXPECT_EQ(t.nextInput->content, "and tests");
  EXPECT_EQ(t.nextInput->mode, "interject");
  // The source fields point back to the event that buffered the input, not to the one that
  // accepted it.
  EXPECT_EQ(t.nextInput->sourceEventId, buffered.events[0].eventId);
  EXPECT_EQ(t.nextInput->sourceSequence, buffered.events[0].sequence);
  EXPECT_TRUE(t.nextInput->startsNewTurn);

  // A retried promotion hands back the same input.
  TurnCompletionResult again = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, {{"content", "x"}}, "end-2"));
  EXPECT_TRUE(again.operation.duplicate);
  ASSERT_TRUE(again.nextInput);
  EXPECT_EQ(again.nextInput->sourceEventId, t.nextInput->sourceEventId);

  // The buffer is empty by now, so the same call ends the run.
  TurnCompletionResult last = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, {{"content", "all done"}}, "end-3"));
  ASSERT_THAT(typesOf(last.operation.events), ElementsAre("run_completed", "run_state_changed"));
  EXPECT_FALSE(last.nextInput);
  EXPECT_EQ(last.operation.snapshot.state, RunState::COMPLETED);
}

// The interjection goes first although the queued input is older. Each call takes a single input
// and leaves the rest, so the queue still counts 1 after the first call and is served by the
// second.
TEST_F(SessionActorTest, InterjectionIsPromotedBeforeQueuedInput) {
  Driver d = drive();
  d.start();
  d.submit(AgentCommandType::append_user_input, {{"content", "queued one"}});
  d.submit(AgentCommandType::append_user_input, {{"content", "now"}, {"mode", "interject"}});
  TurnCompletionResult t = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, json::object()));
  ASSERT_TRUE(t.nextInput);
  EXPECT_EQ(t.nextInput->content, "now");
  EXPECT_EQ(t.operation.events[1].payload["reason"], "pending_interjection");
  EXPECT_EQ(t.operation.snapshot.queuedInputs, 1u);
  TurnCompletionResult next = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, json::object()));
  ASSERT_TRUE(next.nextInput);
  EXPECT_EQ(next.nextInput->content, "queued one");
  EXPECT_EQ(next.operation.events[1].payload["reason"], "queued_user_input");
  EXPECT_EQ(next.operation.events[2].payload["fromQueue"], true);
}

// A wrong type is refused with an event, like other runtime refusals. No completion of t1 has been
// reported by the last call, yet its message speaks of the control state, so that check comes
// ahead of the one on child tasks.
TEST_F(SessionActorTest, CompleteTurnRefusals) {
  Driver d = drive();
  d.start();
  TurnCompletionResult wrongType = d.actor.completeTurn(d.runtimeUpdate(AgentEventType::model_completed, json::object()));
  EXPECT_EQ(wrongType.operation.error, "completeTurn requires a run_completed update");
  EXPECT_THAT(typesOf(wrongType.operation.events), ElementsAre("command_rejected"));
  d.queueChild("t1", false);
  EXPECT_EQ(d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, json::object())).operation.error,
            "active child tasks require an explicit task join");
  d.submit(AgentCommandType::cancel_run, json::object());
  EXPECT_EQ(d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, json::object())).operation.error,
            "run cannot complete from the current control state");
}

// A safe point feeds buffered input into the turn under way, whereas completeTurn would open a new
// one for it.
TEST_F(SessionActorTest, SafePointConsumesInterjections) {
  Driver d = drive();
  std::string run = d.start();
  std::string turn = d.actor.snapshot().turnId;
  const std::uint64_t before = journaled();
  // With nothing buffered the call returns empty and writes no event, so the id sp-1 is not used
  // up and can consume an input below.
  EXPECT_FALSE(d.actor.consumeInterjectionAtSafePoint("sp-1", run, turn));
  EXPECT_EQ(journaled(), before);
  auto buffered = d.submit(AgentCommandType::append_user_input, {{"content", "hurry"}, {"mode", "interject"}});
  auto consumed = d.actor.consumeInterjectionAtSafePoint("sp-1", run, turn);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->content, "hurry");
  EXPECT_FALSE(consumed->startsNewTurn);
  EXPECT_EQ(consumed->sourceEventId, buffered.events[0].eventId);
  const AgentEvent& accepted = consumed->operation.events.at(0);
  EXPECT_EQ(accepted.operationId, "runtime/" + run + "/sp-1");
  // These flags say which waiting list the input was taken from. A rebuild follows them to take it
  // from the same list.
  EXPECT_EQ(accepted.payload["fromInterjection"], true);
  EXPECT_EQ(accepted.payload["fromQueue"], false);
  EXPECT_EQ(consumed->operation.snapshot.bufferedInterjections, 0u);
  // The buffer is already empty here, so the input comes from the recorded operation.
  auto repeated = d.actor.consumeInterjectionAtSafePoint("sp-1", run, turn);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->operation.duplicate);

  // Wrong use is thrown and not returned as a refusal: an empty id is an invalid argument, while a
  // missing turn id, or a run that waits for an answer, is a runtime error.
  EXPECT_THROW(d.actor.consumeInterjectionAtSafePoint("", run, turn), std::invalid_argument);
  EXPECT_THROW(d.actor.consumeInterjectionAtSafePoint("sp-2", run, ""), std::runtime_error);
  d.ask();
  EXPECT_THROW(d.actor.consumeInterjectionAtSafePoint("sp-3", run, turn), std::runtime_error);
}

// The completed turn takes "one" before the restart, so the rebuilt queue must hold just "two"
// under its original event id. Both the order of the queue and what has left it are recovered from
// the events.
TEST_F(SessionActorTest, QueuedInputsSurviveARestart) {
  Driver d = drive();
  d.start();
  auto first = d.submit(AgentCommandType::append_user_input, {{"content", "one"}});
  auto second = d.submit(AgentCommandType::append_user_input, {{"content", "two"}});
  d.actor.completeTurn(d.runtimeUpdate(AgentEventType::run_completed, json::object()));
  restart();
  Driver again = drive();
  EXPECT_EQ(again.actor.snapshot().queuedInputs, 1u);
  TurnCompletionResult t = again.actor.completeTurn(again.runtimeUpdate(AgentEventType::run_completed, json::object()));
  ASSERT_TRUE(t.nextInput);
  EXPECT_EQ(t.nextInput->content, "two");
  EXPECT_EQ(t.nextInput->sourceEventId, second.events[0].eventId);
  (void)first;
}

// Four events exist: three of the start and model_started. read(1, 0) returns what follows
// sequence 1 with no limit, thus 2 to 4. A limit of 2 stops at 3, while the snapshot alongside is
// still the one at 4.
TEST_F(SessionActorTest, ReadAndReplay) {
  Driver d = drive();
  d.start();
  d.update(AgentEventType::model_started);
  auto all = d.actor.read(1, 0);
  EXPECT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.events.front().sequence, 2u);
  auto two = d.actor.read(1, 2);
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(two.events.back().sequence, 3u);
  EXPECT_EQ(two.snapshot.lastSequence, 4u);
  auto none = d.actor.read(4, 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.snapshot, d.actor.snapshot());
  EXPECT_EQ(d.actor.replay(0).size(), 4u);
}

// Callers pass no expected sequence, so unlike writers on the bare store they need no retry: the
// actor orders them itself and accepts each update. 4 writers times 20 deltas plus the 3 events of
// the start give 83, numbered without gaps.
TEST_F(SessionActorTest, ConcurrentWritersAreSerialised) {
  Driver d = drive();
  std::string run = d.start();
  // The threads get the actor and a copied run id instead of the Driver, whose id counter is a
  // plain int without a lock.
  SessionActor& actor = d.actor;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&actor, run, w] {
      for (int i = 0; i < 20; ++i) {
        RuntimeUpdate u;
        u.updateId = "w" + std::to_string(w) + "-" + std::to_string(i);
        u.runId = run;
        u.type = AgentEventType::model_delta;
        u.payload = {{"i", i}};
        EXPECT_TRUE(actor.recordRuntimeUpdate(u).accepted);
      }
    });
  }
  for (auto& t : writers) t.join();
  auto events = actor.replay(0);
  ASSERT_EQ(events.size(), 3u + 80);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
}

// Space and tab count as blank. The constructor throws, so no actor comes to exist for such an id.
TEST(SessionActor, BlankSessionIdIsRefused) {
  InMemoryAgentEventStore store;
  try {
    SessionActor actor(" \t", store);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sessionId must not be blank");
  }
}

// On replay an accepted input must match what is waiting in the list it names. Two cases take from
// an empty list, an underflow; in the third the queue holds e1 while the acceptance names e9, a
// divergence. The constructor throws rather than go on with a wrong list.
TEST(SessionActor, RebuildRefusesInputReplayThatDoesNotMatch) {
  // The sequence is left at its default because the store assigns it on append.
  auto event = [](AgentEventType type, json payload, const std::string& id) {
    AgentEvent e;
    e.eventId = id;
    e.sessionId = "s";
    e.type = type;
    e.payload = std::move(payload);
    return e;
  };
  struct Case {
    std::vector<AgentEvent> events;
    const char* error;
  };
  const Case cases[] = {
      {{event(AgentEventType::user_input_accepted, {{"fromQueue", true}}, "e1")},
       "agent input replay underflow: queue"},
      {{event(AgentEventType::user_input_accepted, {{"fromInterjection", true}}, "e1")},
       "agent input replay underflow: interjection"},
      {{event(AgentEventType::user_input_queued, {{"content", "a"}}, "e1"),
        event(AgentEventType::user_input_accepted, {{"fromQueue", true}, {"sourceEventId", "e9"}}, "e2")},
       "agent input replay diverged: queue"},
  };
  for (const auto& c : cases) {
    InMemoryAgentEventStore store;
    store.append("s", 0, c.events);
    try {
      SessionActor actor("s", store);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace qm::runtime

namespace qm::runtime {
namespace {

// Takes small batches only, as a nearly full disk does.
class NearlyFullStore : public InMemoryAgentEventStore {
 public:
  // Adds up the dumped payloads of the whole batch and throws before the base class is called, so
  // a refused batch leaves the store as it was.
  std::vector<AgentEvent> append(const std::string& sessionId, std::uint64_t expectedLastSequence,
                                 std::vector<AgentEvent> events) override {
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += e.payload.dump().size();
    if (bytes > 300) throw std::runtime_error("cannot flush agent journal append");
    return InMemoryAgentEventStore::append(sessionId, expectedLastSequence, std::move(events));
  }
};

// A command the journal could not take is passed on as a journal failure, never answered as the
// actor's own refusal with the journal's internal text; nothing of it is kept.
TEST(SessionActorJournalFull, ACommandTheJournalCannotTakeIsAJournalFailure) {
  NearlyFullStore store;
  SessionActor actor("s1", store);
  AgentCommand start;
  start.commandId = "c1";
  start.sessionId = "s1";
  start.type = AgentCommandType::start_run;
  // A start writes the objective into two payloads, so 400 characters are far over the limit of
  // 300 bytes. With "short" the three payloads come to little more than 100 bytes and fit.
  start.payload = json{{"objective", std::string(400, 'x')}};
  // The store throws a plain runtime_error; the actor passes it on as JournalWriteError, so the
  // caller can tell a failed write from a refused command. The checks after it show that the batch
  // was not folded either.
  EXPECT_THROW(actor.submit(start), JournalWriteError);
  EXPECT_EQ(actor.snapshot().lastSequence, 0u);
  EXPECT_EQ(actor.snapshot().state, RunState::IDLE);
  start.payload = json{{"objective", "short"}};
  EXPECT_TRUE(actor.submit(start).accepted) << "the same command id is not taken as answered";
}

}  // namespace
}  // namespace qm::runtime
