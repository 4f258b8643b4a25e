/*
 * Pins the wire format of the agent protocol: enum names, the JSON text of events, commands and
 * snapshots, and the errors raised on bad input. Small builders make fully filled values; the
 * tests then clear or change fields and compare the written JSON with literal text, or read it
 * back and compare whole objects. Snapshots are only written here, while events and commands go
 * both ways. Reader errors come in two kinds, std::invalid_argument for the protocol's own checks
 * and json::type_error for a value of the wrong JSON type.
 */
#include "runtime/agent_protocol.h"
#include "support/thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace qm::runtime {
namespace {

using ::testing::HasSubstr;

using test::thrownText;

// Walks each enum by number, so the bounds 8, 3, 30 and 5 must grow when a value is appended, or
// the new one goes untested. Two values sharing one name would fail here, since the parser can
// return only one of them.
TEST(AgentProtocolNames, EveryWireNameRoundTrips) {
  for (int i = 0; i <= 8; ++i) {
    auto s = static_cast<RunState>(i);
    EXPECT_EQ(parseRunState(toString(s)), s);
  }
  for (int i = 0; i <= 3; ++i) {
    auto t = static_cast<AgentCommandType>(i);
    EXPECT_EQ(parseAgentCommandType(toString(t)), t);
  }
  for (int i = 0; i <= 30; ++i) {
    auto t = static_cast<AgentEventType>(i);
    EXPECT_EQ(parseAgentEventType(toString(t)), t);
  }
  for (int i = 0; i <= 5; ++i) {
    auto s = static_cast<ChildTaskState>(i);
    EXPECT_EQ(parseChildTaskState(toString(s)), s);
    // Ties the two task enums together by number: value i must have the same name in both, so
    // reordering one of them alone breaks this.
    EXPECT_STREQ(toString(static_cast<TaskState>(i)), toString(s));
  }
}

// A round trip still passes when a name changes in both directions at once; these literals catch
// that.
TEST(AgentProtocolNames, SampleWireNames) {
  EXPECT_STREQ(toString(RunState::WAITING_TASKS), "WAITING_TASKS");
  EXPECT_STREQ(toString(AgentEventType::tool_completed), "tool_completed");
  EXPECT_STREQ(toString(AgentEventType::user_interjection_buffered), "user_interjection_buffered");
  EXPECT_STREQ(toString(AgentCommandType::resolve_approval), "resolve_approval");
  EXPECT_STREQ(toString(TaskState::LOST), "LOST");
  EXPECT_STREQ(toString(TaskState::SUCCEEDED), "SUCCEEDED");
  EXPECT_EQ(parseRunState("RUNNING"), RunState::RUNNING);
}

// Probes numbers just outside the ranges, such as 9 for a run state whose last value is 8. The
// fallback for a command is also the proper name of value 0, so the text alone cannot tell the two
// apart.
TEST(AgentProtocolNames, OutOfRangeValuesGiveFallbacks) {
  EXPECT_STREQ(toString(static_cast<RunState>(9)), "IDLE");
  EXPECT_STREQ(toString(static_cast<RunState>(-1)), "IDLE");
  EXPECT_STREQ(toString(static_cast<AgentCommandType>(7)), "start_run");
  EXPECT_STREQ(toString(static_cast<AgentCommandType>(0)), "start_run");
  EXPECT_STREQ(toString(static_cast<AgentEventType>(31)), "command_rejected");
  // A journal's child state never reads "UNKNOWN", which the parser refuses; a task's may.
  EXPECT_STREQ(toString(static_cast<ChildTaskState>(6)), "FAILED");
  EXPECT_STREQ(toString(static_cast<TaskState>(6)), "UNKNOWN");
  EXPECT_STREQ(toString(static_cast<TaskState>(-1)), "UNKNOWN");
}

// Matching is exact: no case folding, no trimming and no prefix match. The rejected text is echoed
// unchanged, so " run_started" leaves two blanks after the colon.
TEST(AgentProtocolNames, ParseErrorTexts) {
  struct Case {
    std::function<void()> fn;
    const char* message;
  };
  const Case cases[] = {
      {[] { parseRunState("running"); }, "unknown run state: running"},
      {[] { parseRunState(""); }, "unknown run state: "},
      {[] { parseRunState("RUNNING "); }, "unknown run state: RUNNING "},
      {[] { parseAgentEventType(" run_started"); }, "unknown agent event type:  run_started"},
      {[] { parseAgentEventType("RUN_STARTED"); }, "unknown agent event type: RUN_STARTED"},
      {[] { parseAgentCommandType("cancel"); }, "unknown agent command type: cancel"},
      {[] { parseChildTaskState("queued"); }, "unknown child task state: queued"},
      {[] { parseChildTaskState("UNKNOWN"); }, "unknown child task state: UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrownText<std::invalid_argument>(c.fn), c.message);
}

// Terminality follows the numeric order: run states 6 to 8 and task states 2 to 5 are final.
// Inserting a state in the middle shifts these thresholds and the name loops above.
TEST(AgentProtocolNames, Terminality) {
  for (int i = 0; i <= 8; ++i)
    EXPECT_EQ(isTerminal(static_cast<RunState>(i)), i >= 6) << i;
  for (int i = 0; i <= 5; ++i) {
    EXPECT_EQ(isTerminal(static_cast<TaskState>(i)), i >= 2) << i;
    EXPECT_EQ(isTerminal(static_cast<ChildTaskState>(i)), i >= 2) << i;
  }
}

// Fills every id, so that no optional key is dropped, and leaves v at its default, which is
// written as 1. The payload mixes ASCII, Chinese text and a negative number to exercise the dump.
AgentEvent fullEvent() {
  AgentEvent e;
  e.eventId = "ev-1";
  e.sessionId = "s-1";
  e.runId = "run-1";
  e.turnId = "turn-1";
  e.operationId = "op-1";
  e.sequence = 42;
  e.timestampMs = 1700000000123;
  e.type = AgentEventType::tool_completed;
  e.payload = {{"callId", "c1"}, {"text", "中文 ok"}, {"n", -3}};
  return e;
}

TEST(AgentEventJson, WritesEveryKeyOfAFullEvent) {
  json j = fullEvent().toJson();
  EXPECT_EQ(j.dump(),
            R"({"eventId":"ev-1","operationId":"op-1","payload":{"callId":"c1","n":-3,"text":"中文 ok"},)"
            R"("runId":"run-1","sequence":42,"sessionId":"s-1","timestampMs":1700000000123,)"
            R"("turnId":"turn-1","type":"tool_completed","v":1})");
  // is_number_integer is also true for unsigned numbers, so the two signed fields need the second,
  // negated check to prove their kind.
  EXPECT_TRUE(j["sequence"].is_number_unsigned());
  EXPECT_TRUE(j["timestampMs"].is_number_integer() && !j["timestampMs"].is_number_unsigned());
  EXPECT_TRUE(j["v"].is_number_integer() && !j["v"].is_number_unsigned());
}

// Each case edits a fresh full event and lists the keys that must then vanish. In the "defaults"
// case eventId and sessionId are empty too, yet their keys must stay: only the run, turn and
// operation ids are optional.
TEST(AgentEventJson, RoundTripsAndOmitsEmptyIds) {
  struct Case {
    const char* name;
    std::function<void(AgentEvent&)> edit;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"full", [](AgentEvent&) {}, {}},
      {"no run", [](AgentEvent& e) { e.runId.clear(); }, {"runId"}},
      {"no turn", [](AgentEvent& e) { e.turnId.clear(); }, {"turnId"}},
      {"no ids",
       [](AgentEvent& e) {
         e.runId.clear();
         e.turnId.clear();
         e.operationId.clear();
       },
       {"runId", "turnId", "operationId"}},
      {"defaults", [](AgentEvent& e) { e = AgentEvent{}; }, {"runId", "turnId", "operationId"}},
  };
  for (const auto& c : cases) {
    AgentEvent e = fullEvent();
    c.edit(e);
    json j = e.toJson();
    for (const char* key : c.absent) EXPECT_FALSE(j.contains(key)) << c.name << " " << key;
    for (const char* key : {"v", "eventId", "sessionId", "sequence", "timestampMs", "type", "payload"})
      EXPECT_TRUE(j.contains(key)) << c.name << " " << key;
    // Reads the in-memory tree first, then one that went through text. Parsing turns non-negative
    // integers into unsigned ones, so timestampMs arrives with another number kind and must still
    // give an equal event.
    EXPECT_EQ(AgentEvent::fromJson(j), e) << c.name;
    EXPECT_EQ(AgentEvent::fromJson(json::parse(j.dump())), e) << c.name;
  }
}

TEST(AgentEventJson, ReaderDefaults) {
  AgentEvent e = AgentEvent::fromJson({{"type", "wake_fired"}});
  // A missing version reads as 0, not as the 1 a newly built event carries, so input without "v"
  // does not pass for version 1.
  EXPECT_EQ(e.v, 0);
  EXPECT_EQ(e.eventId, "");
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.timestampMs, 0);
  EXPECT_EQ(e.type, AgentEventType::wake_fired);
  EXPECT_EQ(e.payload, json::object());
  // The version accepts a boolean and turns true into 1, while "sequence" refuses one in
  // ReaderErrors. The unknown key "extra" is ignored.
  EXPECT_EQ(AgentEvent::fromJson({{"type", "wake_fired"}, {"v", true}, {"extra", 1}}).v, 1);
}

// Covers the shape of the whole value, the type name, the payload and the scalar fields. An
// explicit null is not the same as an absent key: a missing payload becomes an empty object, but a
// null one is refused.
TEST(AgentEventJson, ReaderErrors) {
  struct Case {
    json input;
    const char* message;
    bool invalidArgument;
  };
  const Case cases[] = {
      {json::array(), "agent event must be an object", true},
      {json("x"), "agent event must be an object", true},
      {json(nullptr), "agent event must be an object", true},
      {json::object(), "unknown agent event type: ", true},
      {{{"type", "bogus"}}, "unknown agent event type: bogus", true},
      {{{"type", "run_started"}, {"payload", nullptr}}, "agent event payload must be an object", true},
      {{{"type", "run_started"}, {"payload", json::array()}}, "agent event payload must be an object", true},
      {{{"type", "run_started"}, {"payload", "x"}}, "agent event payload must be an object", true},
      {{{"type", "run_started"}, {"eventId", nullptr}}, "type must be string, but is null", false},
      {{{"type", "run_started"}, {"sequence", "1"}}, "type must be number, but is string", false},
      {{{"type", "run_started"}, {"sequence", true}}, "type must be number, but is boolean", false},
      {{{"type", "run_started"}, {"v", "1"}}, "type must be number, but is string", false},
      {{{"type", 3}}, "type must be string, but is number", false},
  };
  for (const auto& c : cases) {
    std::string text = c.invalidArgument
                           ? thrownText<std::invalid_argument>([&] { AgentEvent::fromJson(c.input); })
                           : thrownText<json::type_error>([&] { AgentEvent::fromJson(c.input); });
    // The protocol's own messages are compared whole. Those of the JSON library start with its own
    // exception prefix, so only the telling part is looked for.
    if (c.invalidArgument)
      EXPECT_EQ(text, c.message) << c.input.dump();
    else
      EXPECT_THAT(text, HasSubstr(c.message)) << c.input.dump();
    // The reader that takes its input over fails alike.
    std::string moved = c.invalidArgument
                            ? thrownText<std::invalid_argument>([&] { AgentEvent::fromJson(json(c.input)); })
                            : thrownText<json::type_error>([&] { AgentEvent::fromJson(json(c.input)); });
    // Comparing with the first reader's text, not with c.message, makes the library errors match
    // in full here, prefix included.
    EXPECT_EQ(moved, text) << c.input.dump();
  }
}

// A temporary or moved value picks the reader that may take the payload out of its input. With
// "payload" erased there is nothing to take, and the event must still end up with an empty object,
// not null.
TEST(AgentEventJson, ReaderTakingItsInputOverGivesTheSameEvent) {
  AgentEvent e = fullEvent();
  EXPECT_EQ(AgentEvent::fromJson(e.toJson()), e);
  json j = e.toJson();
  j.erase("payload");
  e.payload = json::object();
  EXPECT_EQ(AgentEvent::fromJson(std::move(j)), e);
}

// Every field but v is set; runId is the one whose key disappears when it is empty.
AgentCommand fullCommand() {
  AgentCommand c;
  c.commandId = "cmd-1";
  c.sessionId = "s-1";
  c.runId = "run-1";
  c.type = AgentCommandType::append_user_input;
  c.timestampMs = 99;
  c.payload = {{"text", "hi"}};
  return c;
}

// With runId cleared the key is gone, and the reader restores it as an empty string, so the
// commands still compare equal. A default command keeps its empty commandId and sessionId keys and
// writes an empty payload object.
TEST(AgentCommandJson, RoundTripsAndOmitsEmptyRun) {
  AgentCommand c = fullCommand();
  EXPECT_EQ(c.toJson().dump(),
            R"({"commandId":"cmd-1","payload":{"text":"hi"},"runId":"run-1","sessionId":"s-1",)"
            R"("timestampMs":99,"type":"append_user_input","v":1})");
  EXPECT_EQ(AgentCommand::fromJson(c.toJson()), c);
  c.runId.clear();
  EXPECT_FALSE(c.toJson().contains("runId"));
  EXPECT_EQ(AgentCommand::fromJson(c.toJson()), c);
  AgentCommand d;
  EXPECT_EQ(d.toJson().dump(),
            R"({"commandId":"","payload":{},"sessionId":"","timestampMs":0,"type":"start_run","v":1})");
  EXPECT_EQ(AgentCommand::fromJson(d.toJson()), d);
}

// Mirrors the event reader: a missing version is 0, a missing payload is an empty object, but a
// payload that is present must be an object. Numbers and strings are not converted into each
// other, so "5" is no timestamp and 5 is no session id.
TEST(AgentCommandJson, ReaderDefaultsAndErrors) {
  AgentCommand c = AgentCommand::fromJson({{"type", "cancel_run"}});
  EXPECT_EQ(c.v, 0);
  EXPECT_EQ(c.payload, json::object());
  EXPECT_EQ(c.type, AgentCommandType::cancel_run);

  struct Case {
    json input;
    const char* message;
    bool invalidArgument;
  };
  const Case cases[] = {
      {json::array(), "agent command must be an object", true},
      {json(5), "agent command must be an object", true},
      {{{"commandId", "c"}}, "unknown agent command type: ", true},
      {{{"type", "start"}}, "unknown agent command type: start", true},
      {{{"type", "start_run"}, {"payload", nullptr}}, "agent command payload must be an object", true},
      {{{"type", "start_run"}, {"payload", json::array()}}, "agent command payload must be an object", true},
      {{{"type", "start_run"}, {"payload", "text"}}, "agent command payload must be an object", true},
      {{{"type", "start_run"}, {"timestampMs", "5"}}, "type must be number, but is string", false},
      {{{"type", "start_run"}, {"sessionId", 5}}, "type must be string, but is number", false},
  };
  for (const auto& k : cases) {
    std::string text =
        k.invalidArgument
            ? thrownText<std::invalid_argument>([&] { AgentCommand::fromJson(k.input); })
            : thrownText<json::type_error>([&] { AgentCommand::fromJson(k.input); });
    if (k.invalidArgument)
      EXPECT_EQ(text, k.message) << k.input.dump();
    else
      EXPECT_THAT(text, HasSubstr(k.message)) << k.input.dump();
  }
}

// Each input has two faults at once, so the error that comes out shows which key was read first.
// In the second input "timestampMs" sorts before "type" in the object, yet the type is reported:
// the reader's own order decides, not the order of the keys.
TEST(AgentCommandJson, ReadsKeysInOrderSoTheFirstBadKeyWins) {
  // "commandId" is read before "type": its type error comes first.
  EXPECT_THAT(thrownText<json::type_error>(
                  [] { AgentCommand::fromJson({{"commandId", 1}, {"type", "nope"}}); }),
              HasSubstr("type must be string"));
  // "type" is read before "timestampMs".
  EXPECT_EQ(thrownText<std::invalid_argument>(
                [] { AgentCommand::fromJson({{"timestampMs", "x"}, {"type", "nope"}}); }),
            "unknown agent command type: nope");
}

// Sets just the id and the state; the callers also use the id as the key in the childTasks map.
ChildTaskSnapshot child(const std::string& id, ChildTaskState state) {
  ChildTaskSnapshot c;
  c.taskId = id;
  c.state = state;
  return c;
}

TEST(SnapshotJson, EmptySnapshot) {
  SessionSnapshot s;
  s.sessionId = "s-1";
  // Counters, the flag and the child list are written even when zero, false or empty, whereas
  // unset run, turn, objective and pending ids leave no key.
  EXPECT_EQ(s.toJson().dump(),
            R"({"bufferedInterjections":0,"cancellationRequested":false,"childTasks":[],)"
            R"("lastSequence":0,"queuedInputs":0,"sessionId":"s-1","state":"IDLE"})");
  // A join with a callId but no joinId still counts as empty, so the whole key is left out instead
  // of holding an empty object.
  s.pendingTaskJoin.callId = "call-only";
  EXPECT_FALSE(s.toJson().contains("pendingTaskJoin"));
}

TEST(SnapshotJson, FullSnapshot) {
  SessionSnapshot s;
  s.sessionId = "s";
  s.runId = "r";
  s.turnId = "t";
  s.objective = "o";
  s.state = RunState::WAITING_TASKS;
  s.lastSequence = 7;
  s.queuedInputs = 2;
  s.bufferedInterjections = 1;
  s.cancellationRequested = true;
  s.pendingUserRequestId = "q";
  s.pendingApprovalId = "a";
  // Inserted as b, then a, so that the checks below prove the children come out sorted by id. The
  // join's taskIds keep their given order, b before a.
  s.childTasks["b"] = child("b", ChildTaskState::RUNNING);
  s.childTasks["a"] = child("a", ChildTaskState::SUCCEEDED);
  // Filled by position: joinId, callId, policy, taskIds, minSucceeded, timeoutMs. Swapping two
  // string members in the struct would still compile, and the dump below would show it.
  s.pendingTaskJoin = {"j", "c", "all", {"b", "a"}, 1, 500};
  json j = s.toJson();
  EXPECT_EQ(j["runId"], "r");
  EXPECT_EQ(j["turnId"], "t");
  EXPECT_EQ(j["objective"], "o");
  EXPECT_EQ(j["state"], "WAITING_TASKS");
  EXPECT_TRUE(j["lastSequence"].is_number_unsigned());
  EXPECT_TRUE(j["queuedInputs"].is_number_unsigned());
  EXPECT_TRUE(j["bufferedInterjections"].is_number_unsigned());
  EXPECT_EQ(j["pendingUserRequestId"], "q");
  EXPECT_EQ(j["pendingApprovalId"], "a");
  // Stops the test when the count is wrong, because the next lines index both elements.
  ASSERT_EQ(j["childTasks"].size(), 2u);
  EXPECT_EQ(j["childTasks"][0]["taskId"], "a");
  EXPECT_EQ(j["childTasks"][1]["taskId"], "b");
  EXPECT_EQ(j["pendingTaskJoin"].dump(),
            R"({"callId":"c","joinId":"j","minSucceeded":1,"policy":"all","taskIds":["b","a"],"timeoutMs":500})");
}

// Workspace, access, start and finish times, completion sequence, result and error are left out
// while unset. Objective, origin and parentTaskId are written even when empty.
TEST(SnapshotJson, ChildTaskOmissions) {
  ChildTaskSnapshot c;
  c.taskId = "t1";
  EXPECT_EQ(c.toJson().dump(),
            R"({"cancellationRequested":false,"createdAtMs":0,"depth":0,"maxRounds":0,)"
            R"("objective":"","origin":"","parentTaskId":"","rounds":0,"state":"QUEUED",)"
            R"("taskId":"t1","timeoutMs":0})");
  // Negative times are treated like unset ones and are not written.
  c.startedAtMs = -5;
  c.finishedAtMs = -1;
  EXPECT_FALSE(c.toJson().contains("startedAtMs"));
  EXPECT_FALSE(c.toJson().contains("finishedAtMs"));

  // Gives every optional field a value on the same object, replacing the negative times, so all
  // the keys that were missing before must now appear.
  c.workspace = "ws";
  c.access = "write";
  c.state = ChildTaskState::CANCELLED;
  c.depth = 2;
  c.maxRounds = 8;
  c.rounds = 3;
  c.timeoutMs = 1000;
  c.createdAtMs = 10;
  c.startedAtMs = 11;
  c.finishedAtMs = 12;
  c.completionSequence = 9;
  c.cancellationRequested = true;
  c.result = "r";
  c.error = "e";
  EXPECT_EQ(c.toJson().dump(),
            R"({"access":"write","cancellationRequested":true,"completionSequence":9,"createdAtMs":10,)"
            R"("depth":2,"error":"e","finishedAtMs":12,"maxRounds":8,"objective":"","origin":"",)"
            R"("parentTaskId":"","result":"r","rounds":3,"startedAtMs":11,"state":"CANCELLED",)"
            R"("taskId":"t1","timeoutMs":1000,"workspace":"ws"})");
  EXPECT_TRUE(c.toJson()["completionSequence"].is_number_unsigned());
}

// The callId and the task ids do not make a join by themselves; without a joinId the result is {},
// not null and not a partial object.
TEST(SnapshotJson, EmptyJoinIsAnEmptyObject) {
  TaskJoinSnapshot join;
  join.callId = "c";
  join.taskIds = {"x"};
  EXPECT_EQ(join.toJson(), json::object());
}

// All four final states together must count as inactive, so the answer can't be just whether the
// map is empty. Adding one queued task flips it, and the same entry stays active once it is
// running.
TEST(SnapshotJson, HasActiveChildTasks) {
  SessionSnapshot s;
  EXPECT_FALSE(s.hasActiveChildTasks());
  s.childTasks["a"] = child("a", ChildTaskState::SUCCEEDED);
  s.childTasks["b"] = child("b", ChildTaskState::FAILED);
  s.childTasks["c"] = child("c", ChildTaskState::CANCELLED);
  s.childTasks["d"] = child("d", ChildTaskState::LOST);
  EXPECT_FALSE(s.hasActiveChildTasks());
  s.childTasks["e"] = child("e", ChildTaskState::QUEUED);
  EXPECT_TRUE(s.hasActiveChildTasks());
  s.childTasks["e"].state = ChildTaskState::RUNNING;
  EXPECT_TRUE(s.hasActiveChildTasks());
}

}  // namespace
}  // namespace qm::runtime
