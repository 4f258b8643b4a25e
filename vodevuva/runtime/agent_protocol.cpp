/*
 * Converts agent events and commands to JSON and back, and writes task and session snapshots as
 * JSON. Enum values travel as names: an unknown name throws when parsed, while a value without a
 * name prints as a fixed fallback. Several optional fields are left out when unset, and the event
 * and command readers leave absent ids at their defaults, so a written value reads back alike.
 * Readers check the JSON shape and the type name; numbering and session checks are left to the
 * caller.
 */
#include "runtime/agent_protocol.h"

#include <array>
#include <stdexcept>

namespace qm::runtime {
namespace {

// The kind goes into the message, so a bad name reads like "unknown run state: X".
template <typename E>
E parseName(const std::string& text, const char* kind) {
  if (auto value = enumFromName<E>(text)) return *value;
  throw std::invalid_argument(std::string("unknown ") + kind + ": " + text);
}

// Literals of the tables, so the view's data ends in a NUL.
template <typename E>
const char* nameOf(E value, const char* fallback) {
  const std::string_view name = enumName(value);
  return name.empty() ? fallback : name.data();
}

// Reads a listed key when present, with the library's conversion rules (and type errors).
template <typename T>
void readKey(const json& object, const char* key, T& out) {
  // A missing key leaves out untouched, so the caller sets the default beforehand.
  auto it = object.find(key);
  if (it != object.end()) it->get_to(out);
}

}  // namespace

const char* toString(RunState state) { return nameOf(state, "IDLE"); }

const char* toString(AgentCommandType type) { return nameOf(type, "start_run"); }

// The fallback is a real event name, so text printed for a value outside the table looks like an
// ordinary "command_rejected".
const char* toString(AgentEventType type) { return nameOf(type, "command_rejected"); }

const char* toString(TaskState state) { return nameOf(state, "UNKNOWN"); }

const char* toString(ChildTaskState state) { return nameOf(state, "FAILED"); }

RunState parseRunState(const std::string& text) { return parseName<RunState>(text, "run state"); }

AgentCommandType parseAgentCommandType(const std::string& text) {
  return parseName<AgentCommandType>(text, "agent command type");
}

AgentEventType parseAgentEventType(const std::string& text) {
  return parseName<AgentEventType>(text, "agent event type");
}

ChildTaskState parseChildTaskState(const std::string& text) {
  return parseName<ChildTaskState>(text, "child task state");
}

// A run in any other state counts as still open.
bool isTerminal(RunState state) {
  return state == RunState::COMPLETED || state == RunState::FAILED ||
         state == RunState::CANCELLED;
}

bool isTerminal(TaskState state) {
  // LOST counts as an end here, as it does for child tasks below; run states have no such case.
  return state == TaskState::SUCCEEDED || state == TaskState::FAILED ||
         state == TaskState::CANCELLED || state == TaskState::LOST;
}

bool isTerminal(ChildTaskState state) {
  return state == ChildTaskState::SUCCEEDED || state == ChildTaskState::FAILED ||
         state == ChildTaskState::CANCELLED || state == ChildTaskState::LOST;
}

json AgentEvent::toJson() const {
  json j = json::object();
  j["v"] = v;
  j["eventId"] = eventId;
  j["sessionId"] = sessionId;
  // An empty id is omitted, not written as an empty string; fromJson then leaves the field at its
  // default.
  if (!runId.empty()) j["runId"] = runId;
  if (!turnId.empty()) j["turnId"] = turnId;
  if (!operationId.empty()) j["operationId"] = operationId;
  j["sequence"] = sequence;
  j["timestampMs"] = timestampMs;
  j["type"] = toString(type);
  j["payload"] = payload;
  return j;
}

AgentEvent AgentEvent::fromJson(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("agent event must be an object");
  AgentEvent e;
  // Cleared so that an event without "v" reads as version 0 instead of taking the member's
  // default. The value is not judged here.
  e.v = 0;
  readKey(value, "v", e.v);
  readKey(value, "eventId", e.eventId);
  readKey(value, "sessionId", e.sessionId);
  readKey(value, "runId", e.runId);
  readKey(value, "turnId", e.turnId);
  readKey(value, "operationId", e.operationId);
  readKey(value, "sequence", e.sequence);
  readKey(value, "timestampMs", e.timestampMs);
  std::string type;
  readKey(value, "type", type);
  // A missing type is looked up as an empty name, not quietly replaced by a default type.
  e.type = parseAgentEventType(type);
  auto it = value.find("payload");
  if (it != value.end()) {
    // An absent payload keeps the default, but one that is present must be an object, so null is
    // refused.
    if (!it->is_object()) throw std::invalid_argument("agent event payload must be an object");
    e.payload = *it;
  }
  return e;
}

// Saves copying a large payload: it is moved out, an empty object takes its place, the const
// overload checks and reads the rest, and the payload is put back at the end. The argument is left
// without its payload.
AgentEvent AgentEvent::fromJson(json&& value) {
  json payload;
  bool taken = false;
  if (value.is_object()) {
    auto it = value.find("payload");
    // A payload of another type stays where it is, so that the const overload throws for it.
    if (it != value.end() && it->is_object()) {
      payload = std::move(*it);
      *it = json::object();
      taken = true;
    }
  }
  AgentEvent e = fromJson(static_cast<const json&>(value));
  // Without the flag, an event with no payload would have its default overwritten by a null value.
  if (taken) e.payload = std::move(payload);
  return e;
}

json AgentCommand::toJson() const {
  json j = json::object();
  j["v"] = v;
  j["commandId"] = commandId;
  j["sessionId"] = sessionId;
  if (!runId.empty()) j["runId"] = runId;
  j["type"] = toString(type);
  j["timestampMs"] = timestampMs;
  j["payload"] = payload;
  return j;
}

AgentCommand AgentCommand::fromJson(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("agent command must be an object");
  AgentCommand c;
  // Same rule as for events: an absent version reads as 0.
  c.v = 0;
  readKey(value, "v", c.v);
  readKey(value, "commandId", c.commandId);
  readKey(value, "sessionId", c.sessionId);
  readKey(value, "runId", c.runId);
  std::string type;
  readKey(value, "type", type);
  c.type = parseAgentCommandType(type);
  readKey(value, "timestampMs", c.timestampMs);
  auto it = value.find("payload");
  if (it != value.end()) {
    // As with events, an absent payload is accepted and a present one must be an object.
    if (!it->is_object()) throw std::invalid_argument("agent command payload must be an object");
    c.payload = *it;
  }
  return c;
}

json ChildTaskSnapshot::toJson() const {
  json j = json::object();
  j["taskId"] = taskId;
  j["parentTaskId"] = parentTaskId;
  j["objective"] = objective;
  j["origin"] = origin;
  if (!workspace.empty()) j["workspace"] = workspace;
  if (!access.empty()) j["access"] = access;
  j["state"] = toString(state);
  j["depth"] = depth;
  j["maxRounds"] = maxRounds;
  j["rounds"] = rounds;
  j["timeoutMs"] = timeoutMs;
  j["createdAtMs"] = createdAtMs;
  // Times of zero or below count as not set and are left out, so a reader must expect the key to
  // be missing.
  if (startedAtMs > 0) j["startedAtMs"] = startedAtMs;
  if (finishedAtMs > 0) j["finishedAtMs"] = finishedAtMs;
  if (completionSequence != 0) j["completionSequence"] = completionSequence;
  j["cancellationRequested"] = cancellationRequested;
  if (!result.empty()) j["result"] = result;
  if (!error.empty()) j["error"] = error;
  return j;
}

json TaskJoinSnapshot::toJson() const {
  json j = json::object();
  // An empty joinId means no join, and gives an empty object.
  if (joinId.empty()) return j;
  j["joinId"] = joinId;
  j["callId"] = callId;
  j["policy"] = policy;
  j["taskIds"] = taskIds;
  j["minSucceeded"] = minSucceeded;
  j["timeoutMs"] = timeoutMs;
  return j;
}

bool SessionSnapshot::hasActiveChildTasks() const {
  // Any child outside the four terminal states makes this true; with no children it is false.
  for (const auto& [id, child] : childTasks)
    if (!isTerminal(child.state)) return true;
  return false;
}

json SessionSnapshot::toJson() const {
  json j = json::object();
  j["sessionId"] = sessionId;
  if (!runId.empty()) j["runId"] = runId;
  if (!turnId.empty()) j["turnId"] = turnId;
  if (!objective.empty()) j["objective"] = objective;
  j["state"] = toString(state);
  j["lastSequence"] = lastSequence;
  j["queuedInputs"] = queuedInputs;
  j["bufferedInterjections"] = bufferedInterjections;
  j["cancellationRequested"] = cancellationRequested;
  if (!pendingUserRequestId.empty()) j["pendingUserRequestId"] = pendingUserRequestId;
  if (!pendingApprovalId.empty()) j["pendingApprovalId"] = pendingApprovalId;
  json children = json::array();
  // The map key is dropped, as each child writes its own taskId. With no children the array is
  // still written, empty.
  for (const auto& [id, child] : childTasks) children.push_back(child.toJson());
  j["childTasks"] = std::move(children);
  // Left out when there is no join, so a reader does not meet the empty object that
  // TaskJoinSnapshot would give.
  if (!pendingTaskJoin.joinId.empty()) j["pendingTaskJoin"] = pendingTaskJoin.toJson();
  return j;
}

}  // namespace qm::runtime
