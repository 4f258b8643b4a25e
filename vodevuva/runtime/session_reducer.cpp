/*
 * Folds one journal event at a time into a session snapshot, so the same events in the same order
 * give the same state live or after a restart. The entry point first checks protocol version,
 * session and sequence, then switches on the event type; child task, join and run state events go
 * to helpers that check the event against the snapshot before changing it. Clocks and ids are not
 * consulted: times come from the event. A contradiction throws, and since fields can change before
 * a throw, a caller that needs the old state must fold into a copy.
 */
#include "runtime/session_reducer.h"

#include <stdexcept>

namespace qm::runtime {
namespace {


// An absent key reads as false; a present value that is not a boolean raises the JSON library's
// type error.
bool flag(const json& payload, const char* key) { return payload.value(key, false); }

void queueChildTask(SessionSnapshot& s, const AgentEvent& e) {
  const json& p = e.payload;
  std::string taskId = payloadText(p, "taskId");
  // Finished children stay in the map until the next run_started, so a task id cannot be reused
  // within a run.
  if (taskId.empty() || s.childTasks.count(taskId))
    throw std::invalid_argument("queued child task identity is invalid or duplicated");
  ChildTaskSnapshot child;
  child.taskId = taskId;
  child.parentTaskId = payloadText(p, "parentTaskId");
  child.objective = payloadText(p, "task");
  child.origin = payloadText(p, "origin");
  child.workspace = payloadText(p, "workspace");
  child.access = payloadText(p, "access", "none");
  child.depth = p.value("depth", std::int32_t{0});
  child.maxRounds = p.value("maxRounds", std::int32_t{0});
  child.timeoutMs = p.value("timeoutMs", std::int64_t{0});
  child.createdAtMs = p.value("createdAtMs", e.timestampMs);
  child.state = ChildTaskState::QUEUED;
  s.childTasks.emplace(std::move(taskId), std::move(child));
}

void startChildTask(SessionSnapshot& s, const AgentEvent& e) {
  auto it = s.childTasks.find(payloadText(e.payload, "taskId"));
  // Only a queued child can start, so a repeated start event throws instead of moving the start
  // time.
  if (it == s.childTasks.end() || it->second.state != ChildTaskState::QUEUED)
    throw std::invalid_argument("child task start replay diverged");
  it->second.state = ChildTaskState::RUNNING;
  it->second.startedAtMs = e.payload.value("startedAtMs", e.timestampMs);
}

void markChildTaskCancellation(SessionSnapshot& s, const AgentEvent& e) {
  auto it = s.childTasks.find(payloadText(e.payload, "taskId"));
  if (it == s.childTasks.end() || isTerminal(it->second.state))
    throw std::invalid_argument("child task cancellation replay diverged");
  // Only a mark: the child keeps its state until a task_completed event ends it.
  it->second.cancellationRequested = true;
}

void openTaskJoin(SessionSnapshot& s, const AgentEvent& e) {
  const json& p = e.payload;
  // Overwrites any join already open. Each assignment has a default, so a missing member does not
  // keep the earlier join's value.
  TaskJoinSnapshot& join = s.pendingTaskJoin;
  join.joinId = payloadText(p, "joinId");
  join.callId = payloadText(p, "callId");
  join.policy = payloadText(p, "policy", "all");
  join.taskIds = p.value("taskIds", std::vector<std::string>{});
  join.minSucceeded = p.value("minSucceeded", std::int32_t{0});
  join.timeoutMs = p.value("timeoutMs", std::int64_t{0});
}

void completeChildTask(SessionSnapshot& s, const AgentEvent& e) {
  const json& p = e.payload;
  auto it = s.childTasks.find(payloadText(p, "taskId"));
  // A queued child may complete without ever starting; a second completion throws, so the first
  // result stands.
  if (it == s.childTasks.end() || isTerminal(it->second.state))
    throw std::invalid_argument("child task completion replay diverged");
  ChildTaskState state = parseChildTaskState(payloadText(p, "state"));
  if (!isTerminal(state))
    throw std::invalid_argument("child task completed with a non-terminal state");
  ChildTaskSnapshot& child = it->second;
  child.state = state;
  child.rounds = p.value("rounds", std::int32_t{0});
  child.finishedAtMs = p.value("finishedAtMs", e.timestampMs);
  // The journal position orders completions even when their timestamps are equal.
  child.completionSequence = e.sequence;
  child.result = payloadText(p, "result");
  child.error = payloadText(p, "error");
}

void changeRunState(SessionSnapshot& s, const AgentEvent& e) {
  RunState from = parseRunState(payloadText(e.payload, "from"));
  RunState to = parseRunState(payloadText(e.payload, "to"));
  // The event must leave from the state the snapshot is in, which catches a lost or misordered
  // transition.
  if (from != s.state) throw std::invalid_argument("run state replay diverged");
  s.state = to;
  // A finished run can wait for nothing, so its open requests and join are dropped; its child
  // tasks stay readable.
  if (isTerminal(to)) {
    s.pendingUserRequestId.clear();
    s.pendingApprovalId.clear();
    s.pendingTaskJoin = TaskJoinSnapshot{};
  }
}

}  // namespace

void SessionReducer::apply(SessionSnapshot& s, const AgentEvent& e) {
  if (e.v != 1) throw std::invalid_argument("unsupported agent event protocol version");
  if (s.sessionId.empty()) s.sessionId = e.sessionId;
  if (e.sessionId != s.sessionId) throw std::invalid_argument("event belongs to another session");
  // With lastSequence 7 only event 8 fits; a repeated 7 or a skipped-to 9 throws.
  if (e.sequence != s.lastSequence + 1)
    throw std::invalid_argument("agent event sequence is not contiguous");

  const json& p = e.payload;
  switch (e.type) {
    // Clears what the previous run left but does not touch the run state, which only
    // run_state_changed moves.
    case AgentEventType::run_started:
      s.runId = e.runId;
      s.turnId = e.turnId;
      s.objective = payloadText(p, "objective");
      s.queuedInputs = 0;
      s.bufferedInterjections = 0;
      s.cancellationRequested = false;
      s.pendingUserRequestId.clear();
      s.pendingApprovalId.clear();
      s.childTasks.clear();
      s.pendingTaskJoin = TaskJoinSnapshot{};
      break;
    case AgentEventType::turn_started:
      s.turnId = e.turnId;
      s.pendingUserRequestId.clear();
      s.pendingApprovalId.clear();
      break;
    case AgentEventType::user_input_accepted: {
      bool fromQueue = flag(p, "fromQueue");
      bool fromInterjection = flag(p, "fromInterjection");
      bool fromWaitingTasks = flag(p, "fromWaitingTasks");
      // Stops at zero: a count of 2 becomes 1, while 0 stays 0.
      if (fromQueue && s.queuedInputs > 0) --s.queuedInputs;
      if (fromInterjection && s.bufferedInterjections > 0) --s.bufferedInterjections;
      s.pendingUserRequestId.clear();
      if (fromWaitingTasks) s.pendingTaskJoin = TaskJoinSnapshot{};
      break;
    }
    case AgentEventType::user_input_queued:
      ++s.queuedInputs;
      break;
    case AgentEventType::user_interjection_buffered:
      ++s.bufferedInterjections;
      break;
    case AgentEventType::cancellation_requested:
      // A cancellation flagged alreadyTerminal is journaled without marking the run as being
      // cancelled.
      if (!flag(p, "alreadyTerminal")) s.cancellationRequested = true;
      break;
    case AgentEventType::user_input_requested:
      s.pendingUserRequestId = payloadText(p, "requestId");
      break;
    case AgentEventType::approval_requested:
      s.pendingApprovalId = payloadText(p, "approvalId");
      break;
    case AgentEventType::approval_resolved:
      s.pendingApprovalId.clear();
      break;
    case AgentEventType::wake_fired:
      s.pendingTaskJoin = TaskJoinSnapshot{};
      break;
    case AgentEventType::task_queued:
      queueChildTask(s, e);
      break;
    case AgentEventType::task_started:
      startChildTask(s, e);
      break;
    case AgentEventType::task_cancellation_requested:
      markChildTaskCancellation(s, e);
      break;
    case AgentEventType::task_waiting:
      openTaskJoin(s, e);
      break;
    case AgentEventType::task_completed:
      completeChildTask(s, e);
      break;
    case AgentEventType::run_state_changed:
      changeRunState(s, e);
      break;
    // Other types change nothing else but still advance the sequence, or the next event would look
    // like a gap.
    default:
      break;
  }
  s.lastSequence = e.sequence;
}

}  // namespace qm::runtime
