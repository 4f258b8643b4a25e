#include "runtime/agent_protocol.h"

#include <array>
#include <stdexcept>

namespace qm::runtime {
namespace {

constexpr std::array<const char*, 9> kRunStates = {
    "IDLE",      "RUNNING",   "WAITING_USER", "WAITING_APPROVAL", "WAITING_TASKS",
    "CANCELLING", "COMPLETED", "FAILED",       "CANCELLED"};

constexpr std::array<const char*, 4> kCommandTypes = {"start_run", "append_user_input",
                                                      "cancel_run", "resolve_approval"};

constexpr std::array<const char*, 31> kEventTypes = {
    "run_started",        "turn_started",
    "user_input_accepted", "user_input_queued",
    "user_interjection_buffered", "cancellation_requested",
    "user_input_requested", "approval_requested",
    "approval_resolved",  "wake_scheduled",
    "wake_fired",         "model_started",
    "model_delta",        "model_completed",
    "model_failed",       "tool_proposed",
    "tool_started",       "tool_progress",
    "tool_completed",     "tool_failed",
    "task_queued",        "task_started",
    "task_cancellation_requested", "task_waiting",
    "task_completed",     "assistant_message",
    "run_state_changed",  "run_completed",
    "run_failed",         "run_cancelled",
    "command_rejected"};

constexpr std::array<const char*, 6> kTaskStates = {"QUEUED",    "RUNNING", "SUCCEEDED",
                                                    "FAILED",    "CANCELLED", "LOST"};

template <std::size_t N>
std::int32_t parseName(const std::array<const char*, N>& names, const std::string& text,
                       const char* kind) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<std::int32_t>(i);
  throw std::invalid_argument(std::string("unknown ") + kind + ": " + text);
}

template <typename T, std::size_t N>
const char* nameOf(const std::array<const char*, N>& names, T value, std::int32_t lo,
                   std::int32_t hi, const char* fallback) {
  auto i = static_cast<std::int32_t>(value);
  return i >= lo && i <= hi ? names[static_cast<std::size_t>(i)] : fallback;
}

// Reads a listed key when present, with the library's conversion rules (and type errors).
template <typename T>
void readKey(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it != object.end()) it->get_to(out);
}

}  // namespace

const char* toString(RunState state) { return nameOf(kRunStates, state, 0, 8, "IDLE"); }

const char* toString(AgentCommandType type) {
  return nameOf(kCommandTypes, type, 1, 3, "start_run");
}

const char* toString(AgentEventType type) {
  return nameOf(kEventTypes, type, 0, 29, "command_rejected");
}

const char* toString(ChildTaskState state) { return nameOf(kTaskStates, state, 0, 5, "FAILED"); }

const char* toString(TaskState state) { return nameOf(kTaskStates, state, 0, 5, "UNKNOWN"); }

RunState parseRunState(const std::string& text) {
  return static_cast<RunState>(parseName(kRunStates, text, "run state"));
}

AgentCommandType parseAgentCommandType(const std::string& text) {
  return static_cast<AgentCommandType>(parseName(kCommandTypes, text, "agent command type"));
}

AgentEventType parseAgentEventType(const std::string& text) {
  return static_cast<AgentEventType>(parseName(kEventTypes, text, "agent event type"));
}

ChildTaskState parseChildTaskState(const std::string& text) {
  return static_cast<ChildTaskState>(parseName(kTaskStates, text, "child task state"));
}

bool isTerminal(RunState state) {
  return state == RunState::COMPLETED || state == RunState::FAILED ||
         state == RunState::CANCELLED;
}

bool isTerminal(ChildTaskState state) {
  return state == ChildTaskState::SUCCEEDED || state == ChildTaskState::FAILED ||
         state == ChildTaskState::CANCELLED || state == ChildTaskState::LOST;
}

bool isTerminal(TaskState state) {
  return state == TaskState::SUCCEEDED || state == TaskState::FAILED ||
         state == TaskState::CANCELLED || state == TaskState::LOST;
}

json AgentEvent::toJson() const {
  json j = json::object();
  j["v"] = v;
  j["eventId"] = eventId;
  j["sessionId"] = sessionId;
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
  e.type = parseAgentEventType(type);
  auto it = value.find("payload");
  if (it != value.end()) {
    if (!it->is_object()) throw std::invalid_argument("agent event payload must be an object");
    e.payload = *it;
  }
  return e;
}

AgentEvent AgentEvent::fromJson(json&& value) {
  json payload;
  bool taken = false;
  if (value.is_object()) {
    auto it = value.find("payload");
    if (it != value.end() && it->is_object()) {
      payload = std::move(*it);
      *it = json::object();
      taken = true;
    }
  }
  AgentEvent e = fromJson(static_cast<const json&>(value));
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
  for (const auto& [id, child] : childTasks) children.push_back(child.toJson());
  j["childTasks"] = std::move(children);
  if (!pendingTaskJoin.joinId.empty()) j["pendingTaskJoin"] = pendingTaskJoin.toJson();
  return j;
}

}  // namespace qm::runtime
