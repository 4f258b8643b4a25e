/*
 * Defines the vocabulary and the records in which a run's commands, events and snapshots are
 * expressed: state enumerations, their text names, and structs that write themselves as JSON. Each
 * enumeration has an EnumNames specialization whose table pairs its values with their text, and
 * the toString and parse functions declared after the tables go between the two. Commands and
 * events can also be read back through fromJson, while the snapshot structs only declare writing.
 * SessionSnapshot is the outermost record and holds the child tasks and the open join by value.
 * The structs compare member by member, so two snapshots can be checked for equality directly.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enum_names.h"

namespace qm::runtime {

using json = nlohmann::json;

// Wire names: run, child-task and task states upper case; event and command types lower case.
enum class RunState : std::int32_t {
  // The numbers are spelled out, so moving a line does not change a state's value. A new state
  // also needs a row in the EnumNames table below and that table's size raised from 9.
  IDLE = 0,
  RUNNING = 1,
  WAITING_USER = 2,
  WAITING_APPROVAL = 3,
  WAITING_TASKS = 4,
  CANCELLING = 5,
  COMPLETED = 6,
  FAILED = 7,
  CANCELLED = 8,
};

// A row too many in the matching name table does not compile, but nothing in this header catches a
// value that was given no row.
enum class AgentCommandType : std::int32_t {
  start_run = 0,
  append_user_input = 1,
  cancel_run = 2,
  resolve_approval = 3,
};

enum class AgentEventType : std::int32_t {
  run_started = 0,
  turn_started = 1,
  user_input_accepted = 2,
  user_input_queued = 3,
  user_interjection_buffered = 4,
  cancellation_requested = 5,
  user_input_requested = 6,
  approval_requested = 7,
  approval_resolved = 8,
  wake_scheduled = 9,
  wake_fired = 10,
  model_started = 11,
  model_delta = 12,
  model_completed = 13,
  model_failed = 14,
  tool_proposed = 15,
  tool_started = 16,
  tool_progress = 17,
  tool_completed = 18,
  tool_failed = 19,
  task_queued = 20,
  task_started = 21,
  task_cancellation_requested = 22,
  task_waiting = 23,
  task_completed = 24,
  assistant_message = 25,
  run_state_changed = 26,
  run_completed = 27,
  run_failed = 28,
  run_cancelled = 29,
  command_rejected = 30,
};

// A task as the scheduler sees it.
enum class TaskState : std::int32_t {
  QUEUED = 0,
  RUNNING = 1,
  SUCCEEDED = 2,
  FAILED = 3,
  CANCELLED = 4,
  LOST = 5,
};

// A child task as the session journal records it: the same values, its own names' fallback.
enum class ChildTaskState : std::int32_t {
  QUEUED = 0,
  RUNNING = 1,
  SUCCEEDED = 2,
  FAILED = 3,
  CANCELLED = 4,
  LOST = 5,
};

}  // namespace qm::runtime

namespace qm {

// A specialization must be declared in a namespace that encloses the primary template, so the file
// leaves qm::runtime for qm here and returns after the tables.
template <>
struct EnumNames<runtime::RunState> {
  using E = runtime::RunState;
  // The names are views of string literals, which live as long as the program, so a view taken
  // from the table does not dangle.
  static constexpr std::array<std::pair<E, std::string_view>, 9> table{{
      {E::IDLE, "IDLE"},
      {E::RUNNING, "RUNNING"},
      {E::WAITING_USER, "WAITING_USER"},
      {E::WAITING_APPROVAL, "WAITING_APPROVAL"},
      {E::WAITING_TASKS, "WAITING_TASKS"},
      {E::CANCELLING, "CANCELLING"},
      {E::COMPLETED, "COMPLETED"},
      {E::FAILED, "FAILED"},
      {E::CANCELLED, "CANCELLED"}}};
};

template <>
struct EnumNames<runtime::AgentCommandType> {
  using E = runtime::AgentCommandType;
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::start_run, "start_run"},
      {E::append_user_input, "append_user_input"},
      {E::cancel_run, "cancel_run"},
      {E::resolve_approval, "resolve_approval"}}};
};

template <>
struct EnumNames<runtime::AgentEventType> {
  using E = runtime::AgentEventType;
  // The 31 rows cover values 0 to 30. With fewer rows than the declared size, std::array would
  // fill the rest with zero pairs, that is run_started with an empty name, so size and rows must
  // change together.
  static constexpr std::array<std::pair<E, std::string_view>, 31> table{{
      {E::run_started, "run_started"},
      {E::turn_started, "turn_started"},
      {E::user_input_accepted, "user_input_accepted"},
      {E::user_input_queued, "user_input_queued"},
      {E::user_interjection_buffered, "user_interjection_buffered"},
      {E::cancellation_requested, "cancellation_requested"},
      {E::user_input_requested, "user_input_requested"},
      {E::approval_requested, "approval_requested"},
      {E::approval_resolved, "approval_resolved"},
      {E::wake_scheduled, "wake_scheduled"},
      {E::wake_fired, "wake_fired"},
      {E::model_started, "model_started"},
      {E::model_delta, "model_delta"},
      {E::model_completed, "model_completed"},
      {E::model_failed, "model_failed"},
      {E::tool_proposed, "tool_proposed"},
      {E::tool_started, "tool_started"},
      {E::tool_progress, "tool_progress"},
      {E::tool_completed, "tool_completed"},
      {E::tool_failed, "tool_failed"},
      {E::task_queued, "task_queued"},
      {E::task_started, "task_started"},
      {E::task_cancellation_requested, "task_cancellation_requested"},
      {E::task_waiting, "task_waiting"},
      {E::task_completed, "task_completed"},
      {E::assistant_message, "assistant_message"},
      {E::run_state_changed, "run_state_changed"},
      {E::run_completed, "run_completed"},
      {E::run_failed, "run_failed"},
      {E::run_cancelled, "run_cancelled"},
      {E::command_rejected, "command_rejected"}}};
};

// Both task state enumerations name their values alike.
template <typename E>
struct TaskStateNames {
  // The rows refer to enumerators by name, not by number, so the template fits an enumeration that
  // has these six names, and one that lacks a name fails to compile.
  static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
      {E::QUEUED, "QUEUED"},
      {E::RUNNING, "RUNNING"},
      {E::SUCCEEDED, "SUCCEEDED"},
      {E::FAILED, "FAILED"},
      {E::CANCELLED, "CANCELLED"},
      {E::LOST, "LOST"}}};
};

// The table is inherited as a static member, so EnumNames<TaskState>::table is found just as in
// the specializations that define their own.
template <>
struct EnumNames<runtime::TaskState> : TaskStateNames<runtime::TaskState> {};

template <>
struct EnumNames<runtime::ChildTaskState> : TaskStateNames<runtime::ChildTaskState> {};

}  // namespace qm

namespace qm::runtime {

// When a wait on child tasks ends: all of them ended, any one ended, all the run's unfinished
// ones ended, or enough succeeded.
enum class WaitPolicy { ALL, ANY, IDLE, CONDITION };

}  // namespace qm::runtime

namespace qm {

template <>
struct EnumNames<runtime::WaitPolicy> {
  using E = runtime::WaitPolicy;
  // The text is lower case although the enumerators are upper case, so neither can be derived from
  // the other without this table.
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::ALL, "all"}, {E::ANY, "any"}, {E::IDLE, "idle"}, {E::CONDITION, "condition"}}};
};

}  // namespace qm

namespace qm::runtime {

// Out-of-range values give a fixed fallback name instead of failing.
const char* toString(RunState state);
const char* toString(AgentCommandType type);
const char* toString(AgentEventType type);
const char* toString(TaskState state);
// TaskState and ChildTaskState are scoped enumerations with no implicit conversion between them,
// so equal numbers do not help: each needs its own overload here and in isTerminal.
const char* toString(ChildTaskState state);

// Exact, case-sensitive wire names; anything else throws std::invalid_argument
// ("unknown <kind>: <text>").
RunState parseRunState(const std::string& text);
AgentCommandType parseAgentCommandType(const std::string& text);
AgentEventType parseAgentEventType(const std::string& text);
// Only the child-task form of the task states has a parser here; TaskState can be turned into text
// but not read back.
ChildTaskState parseChildTaskState(const std::string& text);

bool isTerminal(RunState state);
bool isTerminal(TaskState state);
bool isTerminal(ChildTaskState state);

struct AgentEvent {
  std::int32_t v = 1;
  std::string eventId;
  std::string sessionId;
  std::string runId;
  std::string turnId;
  std::string operationId;
  // The default 0 lies outside the assigned numbers and so cannot be mistaken for one of them.
  std::uint64_t sequence = 0;  // assigned by the store, from 1
  std::int64_t timestampMs = 0;
  // There is no value for "not set": a default-built event already claims to be run_started, so
  // whoever fills one in has to set the type.
  AgentEventType type = AgentEventType::run_started;
  // A default-constructed json is null; starting from an object makes an untouched payload
  // serialize as {} and lets members be looked up at once.
  json payload = json::object();

  json toJson() const;
  // Throws std::invalid_argument or the JSON library's type errors on bad input.
  static AgentEvent fromJson(const json& value);
  // The same, taking the payload over instead of copying it.
  static AgentEvent fromJson(json&& value);

  // Compares all members, so two events with the same payload but different sequence or
  // timestampMs are unequal.
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

struct AgentCommand {
  std::int32_t v = 1;
  std::string commandId;
  std::string sessionId;
  std::string runId;
  AgentCommandType type = AgentCommandType::start_run;
  std::int64_t timestampMs = 0;
  json payload = json::object();

  json toJson() const;
  // Unlike AgentEvent, there is no overload that takes over a temporary: one passed here binds to
  // the const reference and cannot be moved from.
  static AgentCommand fromJson(const json& value);

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

struct ChildTaskSnapshot {
  std::string taskId;
  std::string parentTaskId;
  std::string objective;
  std::string origin;
  std::string workspace;
  std::string access;  // the journal's text, shown as recorded (the actor admits only known levels)
  ChildTaskState state = ChildTaskState::QUEUED;
  std::int32_t depth = 0;
  std::int32_t maxRounds = 0;
  std::int32_t rounds = 0;
  std::int64_t timeoutMs = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t startedAtMs = 0;
  std::int64_t finishedAtMs = 0;
  std::uint64_t completionSequence = 0;
  bool cancellationRequested = false;
  std::string result;
  std::string error;

  json toJson() const;

  friend bool operator==(const ChildTaskSnapshot&, const ChildTaskSnapshot&) = default;
};

// An open wait of the run on child tasks; an empty joinId means none is open.
struct TaskJoinSnapshot {
  std::string joinId;
  std::string callId;
  std::string policy;
  // A vector keeps the order and any duplicates, and equality depends on both: the same ids in
  // another order make a different join.
  std::vector<std::string> taskIds;
  std::int32_t minSucceeded = 0;
  std::int64_t timeoutMs = 0;

  json toJson() const;

  friend bool operator==(const TaskJoinSnapshot&, const TaskJoinSnapshot&) = default;
};

struct SessionSnapshot {
  std::string sessionId;
  std::string runId;
  std::string turnId;
  std::string objective;
  RunState state = RunState::IDLE;
  std::uint64_t lastSequence = 0;
  std::uint64_t queuedInputs = 0;
  std::uint64_t bufferedInterjections = 0;
  bool cancellationRequested = false;
  std::string pendingUserRequestId;
  std::string pendingApprovalId;
  // Ids are ordered as text, not by number, so "t10" comes before "t2".
  std::map<std::string, ChildTaskSnapshot> childTasks;  // ascending by task id
  // Held by value, so the snapshot has room for a single wait, and with none open the member is
  // still present with its empty joinId.
  TaskJoinSnapshot pendingTaskJoin;

  bool hasActiveChildTasks() const;
  json toJson() const;

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

}  // namespace qm::runtime
