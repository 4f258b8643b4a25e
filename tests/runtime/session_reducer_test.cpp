/*
 * Feeds hand-made events to SessionReducer::apply and checks how each one changes a
 * SessionSnapshot, or which exception it raises. The Session helper holds the snapshot and numbers
 * each event from it, so a test reads as a list of event types and payloads in log order. Every
 * accepted event moves lastSequence on by one; a refused one leaves it where it was, which lets a
 * test go on with the same Session afterwards. Table tests give each row its own Session, while
 * the longer tests build one history step by step. Refusals by the reducer's own rules are
 * std::invalid_argument with exact texts, and badly typed payloads surface as json::type_error.
 */
#include "runtime/session_reducer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::runtime {
namespace {

using ::testing::HasSubstr;

// Builds the events of one session, numbering them as a store would.
class Session {
 public:
  // Public so that a test can preset fields without sending events; the numbering in next()
  // follows whatever lastSequence holds.
  SessionSnapshot snapshot;

  // Builds the next acceptable event without applying it, so a test can edit it first. Everything
  // derives from lastSequence: at 0 it yields id "e1", sequence 1 and timestamp 1001. Two calls
  // with no apply between them give the same sequence. The protocol version keeps its default.
  AgentEvent next(AgentEventType type, json payload = json::object()) const {
    AgentEvent e;
    e.eventId = "e" + std::to_string(snapshot.lastSequence + 1);
    e.sessionId = "s-1";
    e.runId = "run-1";
    e.turnId = "turn-1";
    e.sequence = snapshot.lastSequence + 1;
    e.timestampMs = 1000 + static_cast<std::int64_t>(e.sequence);
    e.type = type;
    e.payload = std::move(payload);
    return e;
  }
  void apply(AgentEventType type, json payload = json::object()) {
    SessionReducer::apply(snapshot, next(type, std::move(payload)));
  }
  // The text of the invalid-argument exception the event raises; the snapshot must not move on.
  std::string refusal(AgentEventType type, json payload = json::object()) {
    // Taken before the attempt so the handler can prove the refused event did not advance the
    // sequence. Only std::invalid_argument is caught; a json::type_error is no subclass of it and
    // would escape to the test.
    auto before = snapshot.lastSequence;
    try {
      apply(type, std::move(payload));
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(snapshot.lastSequence, before);
      return e.what();
    }
    // Reached only when the event was accepted. The empty string returned next also fails the
    // caller's comparison with the expected message.
    ADD_FAILURE() << "event accepted";
    return {};
  }
  // Sends the id alone, so every other field of the child task takes its default.
  void queueTask(const std::string& id) { apply(AgentEventType::task_queued, {{"taskId", id}}); }
};

TEST(SessionReducer, AdoptsTheSessionOfTheFirstEvent) {
  Session s;
  s.apply(AgentEventType::run_started, {{"objective", "x"}});
  EXPECT_EQ(s.snapshot.sessionId, "s-1");
  EXPECT_EQ(s.snapshot.lastSequence, 1u);
}

TEST(SessionReducer, EnvelopeChecks) {
  Session s;
  // Leaves the snapshot at session "s-1" and sequence 1, so 2 is the only sequence accepted next.
  // The table's 1, 3 and 0 are thus a repeat, a gap and a step back.
  s.apply(AgentEventType::run_started);

  // Each edit spoils one field of an otherwise valid event, so the message can come only from the
  // check for that field.
  struct Case {
    std::function<void(AgentEvent&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {[](AgentEvent& x) { x.v = 0; }, "unsupported agent event protocol version"},
      {[](AgentEvent& x) { x.v = 2; }, "unsupported agent event protocol version"},
      {[](AgentEvent& x) { x.sessionId = "S-1"; }, "event belongs to another session"},
      {[](AgentEvent& x) { x.sessionId = ""; }, "event belongs to another session"},
      {[](AgentEvent& x) { x.sequence = 1; }, "agent event sequence is not contiguous"},
      {[](AgentEvent& x) { x.sequence = 3; }, "agent event sequence is not contiguous"},
      {[](AgentEvent& x) { x.sequence = 0; }, "agent event sequence is not contiguous"},
  };
  for (const auto& c : cases) {
    AgentEvent bad = s.next(AgentEventType::turn_started);
    c.edit(bad);
    try {
      SessionReducer::apply(s.snapshot, bad);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& x) {
      EXPECT_STREQ(x.what(), c.message);
    }
    // An unmoved sequence also keeps the rows independent: next() builds sequence 2 again for the
    // following row.
    EXPECT_EQ(s.snapshot.lastSequence, 1u);
  }
}

TEST(SessionReducer, SameEventTwiceIsNotContiguous) {
  Session s;
  // Built once and kept, because calling next() after the first apply would produce sequence 2,
  // which is accepted. The second apply offers 1 where 2 is due.
  AgentEvent e = s.next(AgentEventType::run_started);
  SessionReducer::apply(s.snapshot, e);
  try {
    SessionReducer::apply(s.snapshot, e);
    ADD_FAILURE() << "applied twice";
  } catch (const std::invalid_argument& x) {
    EXPECT_STREQ(x.what(), "agent event sequence is not contiguous");
  }
}

// The session id is adopted before the sequence is checked: 5 is refused where 1 is due, yet "s-9"
// stays. A refused first event therefore still leaves a mark, and tests that compare whole
// snapshots set the id beforehand.
TEST(SessionReducer, AdoptedSessionStaysWhenALaterCheckRefuses) {
  SessionSnapshot snap;
  AgentEvent e;
  e.sessionId = "s-9";
  e.sequence = 5;
  EXPECT_THROW(SessionReducer::apply(snap, e), std::invalid_argument);
  EXPECT_EQ(snap.sessionId, "s-9");
  EXPECT_EQ(snap.lastSequence, 0u);
}

// Gives the run-scoped fields non-default values first, so that a reset can be told from a field
// that was never set. The run state is the exception: it stays RUNNING, since it is moved by
// run_state_changed and not by the start of a run.
TEST(SessionReducer, RunStartedClearsTheRunButKeepsTheState) {
  Session s;
  s.apply(AgentEventType::run_started, {{"objective", "first"}});
  s.apply(AgentEventType::run_state_changed, {{"from", "IDLE"}, {"to", "RUNNING"}});
  s.apply(AgentEventType::user_input_queued);
  s.apply(AgentEventType::user_interjection_buffered);
  s.apply(AgentEventType::cancellation_requested);
  s.apply(AgentEventType::user_input_requested, {{"requestId", "q1"}});
  s.apply(AgentEventType::approval_requested, {{"approvalId", "a1"}});
  s.queueTask("t1");
  s.apply(AgentEventType::task_waiting, {{"joinId", "j"}, {"taskIds", {"t1"}}});

  // next() always writes "run-1" and "turn-1", so the ids are changed by hand to show that the
  // snapshot takes them from the event envelope, not from the payload.
  AgentEvent e = s.next(AgentEventType::run_started, {{"objective", "second"}});
  e.runId = "run-2";
  e.turnId = "turn-9";
  SessionReducer::apply(s.snapshot, e);
  const auto& snap = s.snapshot;
  EXPECT_EQ(snap.runId, "run-2");
  EXPECT_EQ(snap.turnId, "turn-9");
  EXPECT_EQ(snap.objective, "second");
  EXPECT_EQ(snap.state, RunState::RUNNING);
  EXPECT_EQ(snap.queuedInputs, 0u);
  EXPECT_EQ(snap.bufferedInterjections, 0u);
  EXPECT_FALSE(snap.cancellationRequested);
  EXPECT_EQ(snap.pendingUserRequestId, "");
  EXPECT_EQ(snap.pendingApprovalId, "");
  EXPECT_TRUE(snap.childTasks.empty());
  EXPECT_EQ(snap.pendingTaskJoin, TaskJoinSnapshot{});

  // A start without an objective blanks the old one instead of keeping "second".
  SessionReducer::apply(s.snapshot, s.next(AgentEventType::run_started));
  EXPECT_EQ(s.snapshot.objective, "");
}

TEST(SessionReducer, SimpleEventTable) {
  // One row is one event on a fresh session: prepare edits the snapshot directly, then check
  // inspects the result.
  struct Case {
    const char* name;
    std::function<void(SessionSnapshot&)> prepare;
    AgentEventType type;
    json payload;
    std::function<void(const SessionSnapshot&)> check;
  };
  // Sets values that differ from both the defaults and what next() writes, such as turn "old", so
  // a row can tell cleared, replaced and untouched fields apart.
  auto pending = [](SessionSnapshot& s) {
    s.turnId = "old";
    s.queuedInputs = 2;
    s.bufferedInterjections = 1;
    s.pendingUserRequestId = "q";
    s.pendingApprovalId = "a";
    s.pendingTaskJoin.joinId = "j";
  };
  const Case cases[] = {
      {"turn_started", pending, AgentEventType::turn_started, json::object(),
       [](const SessionSnapshot& s) {
         // A new turn drops the open question and approval but not the task join, which may
         // outlast the turn.
         EXPECT_EQ(s.turnId, "turn-1");
         EXPECT_EQ(s.pendingUserRequestId, "");
         EXPECT_EQ(s.pendingApprovalId, "");
         EXPECT_EQ(s.pendingTaskJoin.joinId, "j");
       }},
      {"accepted plain", pending, AgentEventType::user_input_accepted, json::object(),
       [](const SessionSnapshot& s) {
         // Without the flags, accepting input answers only the open question; counters, approval
         // and join stay.
         EXPECT_EQ(s.queuedInputs, 2u);
         EXPECT_EQ(s.bufferedInterjections, 1u);
         EXPECT_EQ(s.pendingUserRequestId, "");
         EXPECT_EQ(s.pendingApprovalId, "a");
         EXPECT_EQ(s.pendingTaskJoin.joinId, "j");
       }},
      {"accepted from queue and interjection", pending, AgentEventType::user_input_accepted,
       {{"fromQueue", true}, {"fromInterjection", true}, {"fromWaitingTasks", true}},
       [](const SessionSnapshot& s) {
         // Each flag acts on its own field: fromQueue takes 2 to 1, fromInterjection takes 1 to 0,
         // and fromWaitingTasks resets the whole join.
         EXPECT_EQ(s.queuedInputs, 1u);
         EXPECT_EQ(s.bufferedInterjections, 0u);
         EXPECT_EQ(s.pendingTaskJoin, TaskJoinSnapshot{});
       }},
      {"accepted from empty queue", [](SessionSnapshot&) {}, AgentEventType::user_input_accepted,
       {{"fromQueue", true}, {"fromInterjection", true}},
       [](const SessionSnapshot& s) {
         // Both counters stop at zero, so an accept with nothing counted neither wraps round nor
         // raises an error.
         EXPECT_EQ(s.queuedInputs, 0u);
         EXPECT_EQ(s.bufferedInterjections, 0u);
       }},
      {"queued", pending, AgentEventType::user_input_queued, json::object(),
       [](const SessionSnapshot& s) { EXPECT_EQ(s.queuedInputs, 3u); }},
      {"buffered", pending, AgentEventType::user_interjection_buffered, json::object(),
       [](const SessionSnapshot& s) { EXPECT_EQ(s.bufferedInterjections, 2u); }},
      {"cancellation", [](SessionSnapshot&) {}, AgentEventType::cancellation_requested,
       json::object(), [](const SessionSnapshot& s) { EXPECT_TRUE(s.cancellationRequested); }},
      {"cancellation already terminal", [](SessionSnapshot&) {},
       AgentEventType::cancellation_requested, {{"alreadyTerminal", true}},
       [](const SessionSnapshot& s) { EXPECT_FALSE(s.cancellationRequested); }},
      {"question", [](SessionSnapshot&) {}, AgentEventType::user_input_requested,
       {{"requestId", "q7"}}, [](const SessionSnapshot& s) { EXPECT_EQ(s.pendingUserRequestId, "q7"); }},
      {"question without id", pending, AgentEventType::user_input_requested, json::object(),
       [](const SessionSnapshot& s) { EXPECT_EQ(s.pendingUserRequestId, ""); }},
      {"approval", [](SessionSnapshot&) {}, AgentEventType::approval_requested,
       {{"approvalId", "a7"}}, [](const SessionSnapshot& s) { EXPECT_EQ(s.pendingApprovalId, "a7"); }},
      {"approval resolved", pending, AgentEventType::approval_resolved, json::object(),
       [](const SessionSnapshot& s) { EXPECT_EQ(s.pendingApprovalId, ""); }},
      {"wake fired", pending, AgentEventType::wake_fired, json::object(),
       [](const SessionSnapshot& s) { EXPECT_EQ(s.pendingTaskJoin, TaskJoinSnapshot{}); }},
      {"join", [](SessionSnapshot&) {}, AgentEventType::task_waiting,
       {{"joinId", "j1"}, {"callId", "c1"}, {"taskIds", {"b", "a"}}, {"minSucceeded", 1}, {"timeoutMs", 500}},
       [](const SessionSnapshot& s) {
         // The payload names no policy, so "all" is filled in. The task ids keep the payload's
         // order, "b" before "a", and are not sorted.
         EXPECT_EQ(s.pendingTaskJoin, (TaskJoinSnapshot{"j1", "c1", "all", {"b", "a"}, 1, 500}));
       }},
      {"join with policy", [](SessionSnapshot&) {}, AgentEventType::task_waiting,
       {{"joinId", "j1"}, {"policy", "any"}},
       [](const SessionSnapshot& s) {
         // An explicit policy replaces the default, and a missing taskIds gives an empty list
         // rather than an error.
         EXPECT_EQ(s.pendingTaskJoin.policy, "any");
         EXPECT_TRUE(s.pendingTaskJoin.taskIds.empty());
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas shared by no loop context, so this adds the row's name to any
    // failure they report.
    SCOPED_TRACE(c.name);
    Session s;
    s.snapshot.sessionId = "s-1";
    c.prepare(s.snapshot);
    s.apply(c.type, c.payload);
    EXPECT_EQ(s.snapshot.lastSequence, 1u);
    c.check(s.snapshot);
  }
}

TEST(SessionReducer, EventsThatOnlyAdvanceTheSequence) {
  // run_completed, run_failed and run_cancelled belong here too: they record an outcome, while the
  // state itself changes through run_state_changed.
  const AgentEventType types[] = {
      AgentEventType::wake_scheduled, AgentEventType::model_started,   AgentEventType::model_delta,
      AgentEventType::model_completed, AgentEventType::model_failed,   AgentEventType::tool_proposed,
      AgentEventType::tool_started,   AgentEventType::tool_progress,   AgentEventType::tool_completed,
      AgentEventType::tool_failed,    AgentEventType::assistant_message, AgentEventType::run_completed,
      AgentEventType::run_failed,     AgentEventType::run_cancelled,   AgentEventType::command_rejected};
  Session s;
  s.snapshot.sessionId = "s-1";
  // Non-default values, so that an event which wrongly cleared pending fields would show up in the
  // comparison.
  s.snapshot.pendingApprovalId = "a";
  s.snapshot.queuedInputs = 1;
  for (auto type : types) {
    // The expected result is the earlier snapshot with only its sequence raised by one. Comparing
    // whole snapshots catches a change to fields the test does not name.
    SessionSnapshot before = s.snapshot;
    // These keys mean something to run_started and user_input_requested; here they must have no
    // effect.
    s.apply(type, {{"objective", "ignored"}, {"requestId", "ignored"}});
    before.lastSequence += 1;
    EXPECT_EQ(s.snapshot, before) << toString(type);
  }
  // They read no payload member, so even a non-object payload folds.
  s.apply(AgentEventType::model_delta, json::array());
}

TEST(SessionReducer, ChildTaskLifecycle) {
  Session s;
  s.apply(AgentEventType::run_started);
  s.apply(AgentEventType::task_queued,
          {{"taskId", "t1"}, {"parentTaskId", "p"}, {"task", "do it"}, {"origin", "model"},
           {"workspace", "ws"}, {"access", "write"}, {"depth", 2}, {"maxRounds", 8},
           {"timeoutMs", 60000}, {"createdAtMs", 77}});
  // A copy, so later events do not show in it; it has to be read again after the task completes.
  ChildTaskSnapshot c = s.snapshot.childTasks.at("t1");
  EXPECT_EQ(c.parentTaskId, "p");
  // The payload key is "task", but the value lands in objective.
  EXPECT_EQ(c.objective, "do it");
  EXPECT_EQ(c.origin, "model");
  EXPECT_EQ(c.workspace, "ws");
  EXPECT_EQ(c.access, "write");
  EXPECT_EQ(c.depth, 2);
  EXPECT_EQ(c.maxRounds, 8);
  EXPECT_EQ(c.timeoutMs, 60000);
  EXPECT_EQ(c.createdAtMs, 77);
  EXPECT_EQ(c.state, ChildTaskState::QUEUED);
  // A task counts as active from the moment it is queued, before it starts.
  EXPECT_TRUE(s.snapshot.hasActiveChildTasks());

  s.apply(AgentEventType::task_started, {{"taskId", "t1"}, {"startedAtMs", 80}});
  EXPECT_EQ(s.snapshot.childTasks.at("t1").state, ChildTaskState::RUNNING);
  EXPECT_EQ(s.snapshot.childTasks.at("t1").startedAtMs, 80);
  s.apply(AgentEventType::task_cancellation_requested, {{"taskId", "t1"}});
  // The request only sets a flag. The task stays open and can still finish as SUCCEEDED, as the
  // next event does.
  EXPECT_TRUE(s.snapshot.childTasks.at("t1").cancellationRequested);
  s.apply(AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "SUCCEEDED"}, {"rounds", 3},
                                           {"finishedAtMs", 90}, {"result", "done"}, {"error", "w"}});
  c = s.snapshot.childTasks.at("t1");
  EXPECT_EQ(c.state, ChildTaskState::SUCCEEDED);
  EXPECT_EQ(c.rounds, 3);
  EXPECT_EQ(c.finishedAtMs, 90);
  // The sequence of the completing event: start 1, queued 2, started 3, cancellation 4, completed
  // 5.
  EXPECT_EQ(c.completionSequence, 5u);
  EXPECT_EQ(c.result, "done");
  // An error text is kept even when the task succeeded.
  EXPECT_EQ(c.error, "w");
  EXPECT_FALSE(s.snapshot.hasActiveChildTasks());
}

TEST(SessionReducer, ChildTaskDefaultsComeFromTheEvent) {
  Session s;
  s.queueTask("t1");
  ChildTaskSnapshot c = s.snapshot.childTasks.at("t1");
  EXPECT_EQ(c.access, "none");
  // With no time in the payload the event's own timestamp is used: 1000 + sequence 1 = 1001. The
  // start and finish below get 1002 and 1003 the same way.
  EXPECT_EQ(c.createdAtMs, 1001);
  EXPECT_EQ(c.origin, "");
  s.apply(AgentEventType::task_started, {{"taskId", "t1"}});
  EXPECT_EQ(s.snapshot.childTasks.at("t1").startedAtMs, 1002);
  s.apply(AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "LOST"}});
  c = s.snapshot.childTasks.at("t1");
  EXPECT_EQ(c.state, ChildTaskState::LOST);
  EXPECT_EQ(c.finishedAtMs, 1003);
  EXPECT_EQ(c.completionSequence, 3u);
  EXPECT_EQ(c.rounds, 0);
}

TEST(SessionReducer, ChildTaskDivergences) {
  struct Case {
    const char* name;
    std::function<void(Session&)> prepare;
    AgentEventType type;
    json payload;
    const char* message;
  };
  auto none = [](Session&) {};
  auto queued = [](Session& s) { s.queueTask("t1"); };
  auto running = [](Session& s) {
    s.queueTask("t1");
    s.apply(AgentEventType::task_started, {{"taskId", "t1"}});
  };
  // Completes straight from QUEUED with no start between, which the reducer accepts.
  auto finished = [](Session& s) {
    s.queueTask("t1");
    s.apply(AgentEventType::task_completed, {{"taskId", "t1"}, {"state", "FAILED"}});
  };
  const Case cases[] = {
      {"queue without id", none, AgentEventType::task_queued, json::object(),
       "queued child task identity is invalid or duplicated"},
      {"queue empty id", none, AgentEventType::task_queued, {{"taskId", ""}},
       "queued child task identity is invalid or duplicated"},
      {"queue duplicate", queued, AgentEventType::task_queued, {{"taskId", "t1"}},
       "queued child task identity is invalid or duplicated"},
      {"start unknown", queued, AgentEventType::task_started, {{"taskId", "t2"}},
       "child task start replay diverged"},
      {"start running", running, AgentEventType::task_started, {{"taskId", "t1"}},
       "child task start replay diverged"},
      {"start finished", finished, AgentEventType::task_started, {{"taskId", "t1"}},
       "child task start replay diverged"},
      {"cancel unknown", none, AgentEventType::task_cancellation_requested, {{"taskId", "t1"}},
       "child task cancellation replay diverged"},
      {"cancel finished", finished, AgentEventType::task_cancellation_requested,
       {{"taskId", "t1"}}, "child task cancellation replay diverged"},
      {"complete unknown", none, AgentEventType::task_completed,
       {{"taskId", "t1"}, {"state", "SUCCEEDED"}}, "child task completion replay diverged"},
      {"complete twice", finished, AgentEventType::task_completed,
       {{"taskId", "t1"}, {"state", "SUCCEEDED"}}, "child task completion replay diverged"},
      {"complete non-terminal", running, AgentEventType::task_completed,
       {{"taskId", "t1"}, {"state", "RUNNING"}}, "child task completed with a non-terminal state"},
      {"complete unknown state", running, AgentEventType::task_completed,
       {{"taskId", "t1"}, {"state", "DONE"}}, "unknown child task state: DONE"},
      {"complete without state", running, AgentEventType::task_completed, {{"taskId", "t1"}},
       "unknown child task state: "},
  };
  for (const auto& c : cases) {
    Session s;
    // Needed by the rows that prepare nothing: a refused event would still give its session id to
    // an empty snapshot, which would then differ from the copy taken below.
    s.snapshot.sessionId = "s-1";
    c.prepare(s);
    SessionSnapshot before = s.snapshot;
    EXPECT_EQ(s.refusal(c.type, c.payload), c.message) << c.name;
    // Goes further than refusal(), which compares only the sequence: the task must also be
    // unchanged, so a FAILED task is not overwritten by a second completion.
    EXPECT_EQ(s.snapshot, before) << c.name;
  }
}

TEST(SessionReducer, RunStateChanges) {
  Session s;
  s.apply(AgentEventType::run_state_changed, {{"from", "IDLE"}, {"to", "RUNNING"}});
  EXPECT_EQ(s.snapshot.state, RunState::RUNNING);
  // The reducer does not judge transitions beyond the "from" match.
  s.apply(AgentEventType::run_state_changed, {{"from", "RUNNING"}, {"to", "IDLE"}});
  EXPECT_EQ(s.snapshot.state, RunState::IDLE);
  s.apply(AgentEventType::run_state_changed, {{"from", "IDLE"}, {"to", "RUNNING"}});

  // WAITING_USER is a valid name but the run is RUNNING, so the match fails and CANCELLED is not
  // applied.
  EXPECT_EQ(s.refusal(AgentEventType::run_state_changed, {{"from", "WAITING_USER"}, {"to", "CANCELLED"}}),
            "run state replay diverged");
  // A missing member is read as an empty name, which is why the message ends after the colon.
  EXPECT_EQ(s.refusal(AgentEventType::run_state_changed, {{"to", "CANCELLED"}}),
            "unknown run state: ");
  EXPECT_EQ(s.refusal(AgentEventType::run_state_changed, {{"from", "RUNNING"}}),
            "unknown run state: ");
  // "from" is parsed before "to" and before the match.
  EXPECT_EQ(s.refusal(AgentEventType::run_state_changed, {{"from", "bad"}, {"to", "worse"}}),
            "unknown run state: bad");
  // "IDLE" parses but does not match RUNNING; the complaint is still about "worse", so both names
  // are parsed before the match is tried.
  EXPECT_EQ(s.refusal(AgentEventType::run_state_changed, {{"from", "IDLE"}, {"to", "worse"}}),
            "unknown run state: worse");
  EXPECT_EQ(s.snapshot.state, RunState::RUNNING);
}

TEST(SessionReducer, TerminalRunStateClearsPendingButKeepsChildren) {
  Session s;
  s.apply(AgentEventType::run_state_changed, {{"from", "IDLE"}, {"to", "RUNNING"}});
  s.queueTask("t1");
  s.apply(AgentEventType::cancellation_requested);
  s.apply(AgentEventType::user_input_requested, {{"requestId", "q"}});
  s.apply(AgentEventType::approval_requested, {{"approvalId", "a"}});
  s.apply(AgentEventType::task_waiting, {{"joinId", "j"}, {"taskIds", {"t1"}}});
  // WAITING_TASKS is not terminal, so the join survives this change and goes only with COMPLETED.
  s.apply(AgentEventType::run_state_changed, {{"from", "RUNNING"}, {"to", "WAITING_TASKS"}});
  EXPECT_EQ(s.snapshot.pendingTaskJoin.joinId, "j");
  s.apply(AgentEventType::run_state_changed, {{"from", "WAITING_TASKS"}, {"to", "COMPLETED"}});
  EXPECT_EQ(s.snapshot.state, RunState::COMPLETED);
  EXPECT_EQ(s.snapshot.pendingUserRequestId, "");
  EXPECT_EQ(s.snapshot.pendingApprovalId, "");
  EXPECT_EQ(s.snapshot.pendingTaskJoin, TaskJoinSnapshot{});
  // The cancellation flag and the child tasks outlive the end of the run; the next run_started
  // clears them.
  EXPECT_TRUE(s.snapshot.cancellationRequested);
  EXPECT_EQ(s.snapshot.childTasks.size(), 1u);
}

TEST(SessionReducer, MalformedPayloadMembersRaiseTypeErrors) {
  Session s;
  // The number 5 is not converted to text. The error is raised before the sequence advances, so
  // the next event is again number 1.
  EXPECT_THROW(s.apply(AgentEventType::run_started, {{"objective", 5}}), json::type_error);
  EXPECT_EQ(s.snapshot.lastSequence, 0u);
  try {
    s.apply(AgentEventType::user_input_requested, json::array());
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot use value() with array"));
  }
  // The list itself is an array, but its numeric elements cannot become task id strings.
  EXPECT_THROW(s.apply(AgentEventType::task_waiting, {{"taskIds", {1, 2}}}), json::type_error);
  // Flags must be JSON booleans; a string such as "yes" is not read as true.
  EXPECT_THROW(s.apply(AgentEventType::user_input_accepted, {{"fromQueue", "yes"}}), json::type_error);
  EXPECT_EQ(s.snapshot.lastSequence, 0u);
}

}  // namespace
}  // namespace qm::runtime
