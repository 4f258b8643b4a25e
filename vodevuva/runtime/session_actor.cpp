/*
 * Keeps the state of one session as a fold over its event journal. A command or runtime fact is
 * checked against the current snapshot, turned into a batch of events and appended; the state
 * moves on only with events that were stored or, when a run is being ended, held back in memory.
 * An operation id once journaled is remembered with its sequences, so a repeat is answered from
 * those events instead of being run again. Entry points take mutex_ and pass to the methods ending
 * in Locked, which rely on it being held; snapshot() instead reads a published copy under a second
 * mutex.
 */
#include "runtime/session_actor.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/result.h"
#include "runtime/session_reducer.h"
#include "runtime/workspace_access.h"

namespace qm::runtime {
namespace {

// Runtime facts use operation ids under this prefix; command ids from outside may not.
constexpr const char* kRuntimePrefix = "runtime/";

// The prefix shows what an id stands for: "evt" yields ids that begin with "evt_".
std::string randomId(const std::string& prefix) { return pf::randomId((prefix + "_").c_str(), 20); }

// Empty text counts as blank too, since the search then finds no character at all.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}


// The states in which the run is parked at a checkpoint. cancelRunLocked can end such a run in one
// batch, while a running one has to confirm its cancellation first.
bool isWaiting(RunState s) {
  return s == RunState::WAITING_USER || s == RunState::WAITING_APPROVAL ||
         s == RunState::WAITING_TASKS;
}

}  // namespace

// The store is used by reference and must outlive the actor. An empty clock or id maker falls back
// to the system clock and random ids, so a caller can pass its own to get repeatable events.
SessionActor::SessionActor(std::string sessionId, AgentEventStore& store, Clock clock,
                           IdMaker ids)
    : sessionId_(std::move(sessionId)),
      store_(store),
      clock_(clock ? std::move(clock) : Clock(nowEpochMs)),
      ids_(ids ? std::move(ids) : IdMaker(randomId)) {
  if (blank(sessionId_)) throw std::invalid_argument("sessionId must not be blank");
  snapshot_.sessionId = sessionId_;
  // The snapshot, the pending inputs and the known operation ids come from the journal, so a
  // restarted actor still recognizes a command it answered before the restart.
  rebuild();
}

SessionActor::~SessionActor() = default;

// ---- folding and the append path -------------------------------------------------------------

void SessionActor::fold(Folded& state, const AgentEvent& e) {
  // The snapshot and the two input queues have to advance together, event by event. Replay, the
  // trial run and the real append all go through here, so a rule changed here changes how existing
  // journals are read as well.
  SessionReducer::apply(state.snapshot, e);
  // The event's own id becomes the input's identity; the later user_input_accepted names it as
  // sourceEventId.
  auto pending = [&e] {
    return PendingInputFact{e.eventId, e.sequence, payloadText(e.payload, "content"),
                            payloadText(e.payload, "mode", "queue")};
  };
  // Takes the head off a queue and checks that it is the input the event names. A mismatch means
  // the journal and the rebuilt queue disagree, and going on would consume the wrong message, so
  // it throws. Events without a sourceEventId skip the comparison.
  auto pop = [&e](std::deque<PendingInputFact>& queue, const char* which) {
    if (queue.empty())
      throw std::runtime_error(std::string("agent input replay underflow: ") + which);
    std::string source = payloadText(e.payload, "sourceEventId");
    if (!source.empty() && source != queue.front().eventId)
      throw std::runtime_error(std::string("agent input replay diverged: ") + which);
    queue.pop_front();
  };
  switch (e.type) {
    case AgentEventType::run_started:
      // A new run starts with empty queues: input left over from the run before is dropped and
      // does not leak into it.
      state.queued.clear();
      state.interjections.clear();
      break;
    case AgentEventType::user_input_queued:
      state.queued.push_back(pending());
      break;
    case AgentEventType::user_interjection_buffered:
      state.interjections.push_back(pending());
      break;
    case AgentEventType::user_input_accepted:
      // Input that started a run or answered a question carries neither flag as true and was never
      // queued, so nothing is popped for it.
      if (e.payload.value("fromQueue", false)) pop(state.queued, "queue");
      if (e.payload.value("fromInterjection", false)) pop(state.interjections, "interjection");
      break;
    default:
      break;
  }
}

void SessionActor::rebuild() {
  // Everything is built in locals and moved into the members at the end, so an event that fails to
  // fold leaves the members as they were.
  Folded state;
  state.snapshot.sessionId = sessionId_;
  std::map<std::string, OperationRange> operations;
  for (const AgentEvent& e : store_.load(sessionId_, 0)) {
    fold(state, e);
    if (e.operationId.empty()) continue;
    OperationRange& range = operations[e.operationId];
    // Sequences start at 1, so 0 marks a range not yet begun. A start_run whose events are 1, 2
    // and 3 ends up with the range 1 to 3.
    if (range.firstSequence == 0) range.firstSequence = e.sequence;
    range.lastSequence = e.sequence;
    // The rejection is restored with its reason, so a repeat of the same id after a restart is
    // still told that it was rejected, and why.
    if (e.type == AgentEventType::command_rejected) {
      range.accepted = false;
      range.error = payloadText(e.payload, "error", "operation rejected");
    }
  }
  snapshot_ = std::move(state.snapshot);
  publish();
  queuedInputs_ = std::move(state.queued);
  interjections_ = std::move(state.interjections);
  operations_ = std::move(operations);
}

AgentOperationResult SessionActor::appendLocked(const std::string& operationId,
                                                std::vector<AgentEvent> events, bool accepted,
                                                const std::string& error) {
  // The batch is folded into a copy first: a journal holding an event that does not fold
  // could never be replayed again, so such a batch is refused before anything is written.
  {
    Folded trial{snapshot_, queuedInputs_, interjections_};
    std::uint64_t sequence = snapshot_.lastSequence;
    for (const AgentEvent& e : events) {
      // The store will number the events onward from the last sequence, so the trial gives them
      // the same numbers: after 7, a batch of two is tried as 8 and 9. The batch itself keeps its
      // zeros, which the store expects.
      AgentEvent numbered = e;
      numbered.sequence = ++sequence;
      fold(trial, numbered);
    }
  }
  std::vector<AgentEvent> stored;
  std::vector<AgentEvent> kept;
  // The batch is moved into the store call below, so a copy has to be taken beforehand if it may
  // need to be held back.
  if (keepUnjournaled_) kept = events;
  try {
    // Events held back earlier go to the journal first, or the sequences already handed out for
    // them would not match. If this write fails too, the new batch is not tried and joins the held
    // ones.
    if (!unjournaled_.empty()) {
      // A copy is sent, so a failed write leaves the held events in place for the next attempt.
      std::vector<AgentEvent> earlier = unjournaled_;
      for (AgentEvent& e : earlier) e.sequence = 0;
      // The snapshot already counts the held events, the journal does not. With the snapshot at 12
      // and 2 events held, the journal must end at 10, and the two get 11 and 12 again.
      store_.append(sessionId_, snapshot_.lastSequence - unjournaled_.size(), std::move(earlier));
      unjournaled_.clear();
    }
    stored = store_.append(sessionId_, snapshot_.lastSequence, std::move(events));
  } catch (const std::logic_error&) {
    throw;  // a batch no journal takes (too large, say): held back, it would block every later one
  } catch (const std::exception& failure) {
    // Nothing has been folded and the operation id is not recorded yet, so the caller can send the
    // same operation again once the journal takes writes.
    if (!keepUnjournaled_) throw JournalWriteError(failure.what());
    // Held events get the numbers the journal would have given them, so readers and later batches
    // see one unbroken sequence.
    std::uint64_t sequence = snapshot_.lastSequence;
    for (AgentEvent& e : kept) e.sequence = ++sequence;
    unjournaled_.insert(unjournaled_.end(), kept.begin(), kept.end());
    stored = std::move(kept);
  }
  // Folds the events as stored, on a fresh copy, and replaces the members afterwards. The trial
  // copy is not reused, because it was built before the store had its say.
  Folded next{snapshot_, queuedInputs_, interjections_};
  for (const AgentEvent& e : stored) fold(next, e);
  snapshot_ = std::move(next.snapshot);
  publish();
  queuedInputs_ = std::move(next.queued);
  interjections_ = std::move(next.interjections);

  AgentOperationResult result;
  result.accepted = accepted;
  result.error = error;
  if (!stored.empty()) {
    result.firstSequence = stored.front().sequence;
    result.lastSequence = stored.back().sequence;
  }
  // Rejected operations are recorded as well: their id is spent, and a repeat gets the same
  // rejection even if the state would now allow the command.
  operations_[operationId] =
      OperationRange{result.firstSequence, result.lastSequence, accepted, error};
  result.snapshot = snapshot_;
  result.events = std::move(stored);
  return result;
}

AgentOperationResult SessionActor::rejectLocked(const std::string& operationId,
                                                const std::string& reason) {
  // A rejection is itself a journaled event, so it takes a sequence and survives a restart. Use
  // refusedLocked for input whose id must not be recorded.
  std::vector<AgentEvent> batch;
  batch.push_back(event(AgentEventType::command_rejected, operationId, json{{"error", reason}}));
  return appendLocked(operationId, std::move(batch), false, reason);
}

AgentOperationResult SessionActor::duplicateLocked(const OperationRange& range) const {
  // Answers a repeated operation with the outcome and events of its first run. The snapshot is the
  // present one, though, and may be far ahead of those events.
  AgentOperationResult result;
  result.accepted = range.accepted;
  result.duplicate = true;
  result.error = range.error;
  result.firstSequence = range.firstSequence;
  result.lastSequence = range.lastSequence;
  result.snapshot = snapshot_;
  // An operation that stored no events has no range to load, and the subtraction below would wrap
  // around at 0.
  if (range.firstSequence == 0) return result;
  // load excludes the sequence it is given, hence the minus one: for the range 5 to 7 it loads
  // after 4 and stops on meeting 8.
  for (AgentEvent& e : store_.load(sessionId_, range.firstSequence - 1)) {
    if (e.sequence > range.lastSequence) break;
    result.events.push_back(std::move(e));
  }
  return result;
}

AgentOperationResult SessionActor::refusedLocked(const std::string& reason) const {
  // Leaves no trace: nothing is journaled and the id is not remembered, so a corrected call can
  // follow. Meant for calls without a usable id or addressed to the wrong place.
  AgentOperationResult result;
  result.error = reason;
  result.snapshot = snapshot_;
  return result;
}

// ---- event builders ---------------------------------------------------------------------------

AgentEvent SessionActor::event(AgentEventType type, const std::string& operationId,
                               json payload) const {
  AgentEvent e;
  e.v = 1;
  e.eventId = ids_("evt");
  e.sessionId = sessionId_;
  // Run and turn are those of the current snapshot. A batch that opens a new run or turn has to
  // overwrite them, because the snapshot does not move until the batch is appended.
  e.runId = snapshot_.runId;
  e.turnId = snapshot_.turnId;
  e.operationId = operationId;
  // 0 means unnumbered; the store assigns the sequence and may refuse an event that already has
  // one.
  e.sequence = 0;
  e.timestampMs = clock_();
  e.type = type;
  e.payload = std::move(payload);
  return e;
}

AgentEvent SessionActor::stateChange(const std::string& operationId, RunState to,
                                     const std::string& reason) const {
  // "from" is the state before the batch, so this suits just the first state change in a batch.
  // cancelRunLocked writes its second one by hand for that reason.
  return event(AgentEventType::run_state_changed, operationId,
               json{{"from", toString(snapshot_.state)}, {"to", toString(to)}, {"reason", reason}});
}

AgentEvent SessionActor::acceptedInputEvent(const std::string& operationId,
                                            const PendingInputFact& input, bool fromInterjection,
                                            bool startsNewTurn, const std::string& turnId) const {
  // Records the hand-over of a pending input to the model's turn. sourceEventId and the two flags
  // tell fold which queue to pop, and let consumedInput recover the input from the journal later.
  AgentEvent e = event(AgentEventType::user_input_accepted, operationId,
                       json{{"content", input.content},
                            {"mode", input.mode},
                            {"sourceEventId", input.eventId},
                            {"sourceSequence", input.sequence},
                            {"fromQueue", !fromInterjection},
                            {"fromInterjection", fromInterjection},
                            {"startsNewTurn", startsNewTurn}});
  e.turnId = turnId;
  return e;
}

std::string SessionActor::requireText(const json& payload, const char* name) {
  // Missing, non-string and blank values are treated alike. Within a command the exception is
  // caught in submitLocked and becomes a journaled rejection with this message.
  if (payload.is_object()) {
    auto it = payload.find(name);
    if (it != payload.end() && it->is_string() && !blank(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  throw std::invalid_argument(std::string(name) + " must not be blank");
}

// ---- reads ------------------------------------------------------------------------------------

SessionSnapshot SessionActor::snapshot() const {
  // Takes its own mutex instead of mutex_, so a reader does not wait while an append is writing to
  // the journal.
  std::lock_guard<std::mutex> lock(publishedMutex_);
  return published_;
}

void SessionActor::publish() {
  // Locks publishedMutex_ while the caller may hold mutex_. Taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> lock(publishedMutex_);
  published_ = snapshot_;
}

SessionReadResult SessionActor::read(std::uint64_t afterSequence, std::uint64_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionReadResult result;
  // Held events follow the journal's in sequence, so adding them after the page keeps the order.
  // With a limit of 3, a page of 2 and 2 held events make 4, and the last is cut off below. A
  // limit of 0 cuts nothing.
  result.events = store_.loadPage(sessionId_, afterSequence, limit);
  for (const AgentEvent& e : unjournaled_)
    if (e.sequence > afterSequence) result.events.push_back(e);
  if (limit != 0 && limit < result.events.size()) result.events.resize(limit);
  result.snapshot = snapshot_;
  return result;
}

std::vector<AgentEvent> SessionActor::replay(std::uint64_t afterSequence) const {
  return read(afterSequence, 0).events;
}

// ---- commands ---------------------------------------------------------------------------------

AgentOperationResult SessionActor::submit(const AgentCommand& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitLocked(command);
}

AgentOperationResult SessionActor::submitLocked(const AgentCommand& c) {
  const std::string& id = c.commandId;
  // The checks up to the session test answer without journaling, because the id is unusable or
  // belongs elsewhere. From there on a rejection is journaled and uses up the id.
  if (blank(id)) return refusedLocked("commandId must not be blank");
  // Journaling under a runtime operation id would answer that runtime fact in advance.
  if (id.rfind(kRuntimePrefix, 0) == 0)
    return refusedLocked("commandId must not use the reserved runtime/ prefix");
  if (c.sessionId != sessionId_) return refusedLocked("command belongs to another session");
  // Looked up before the command is examined: a client that lost the reply can resend, and gets
  // the first answer even though the run has moved on since.
  if (auto it = operations_.find(id); it != operations_.end()) return duplicateLocked(it->second);
  if (c.v != 1) return rejectLocked(id, "unsupported agent command protocol version");
  if (!c.payload.is_object()) return rejectLocked(id, "command payload must be an object");
  try {
    switch (c.type) {
      case AgentCommandType::start_run:
        return startRunLocked(c);
      case AgentCommandType::append_user_input:
        return appendInputLocked(c);
      case AgentCommandType::cancel_run:
        return cancelRunLocked(c);
      default:
        return resolveApprovalLocked(c);
    }
  } catch (const JournalWriteError&) {
    throw;  // a rejection would go to the same journal, and would not be the actor's to give
  } catch (const std::exception& e) {
    // Reached by a missing text field, a payload value of the wrong type or a batch that does not
    // fold. The state is unchanged at this point, so the rejection can be appended as a batch of
    // its own.
    return rejectLocked(id, describe(e, "invalid command"));
  }
}

AgentOperationResult SessionActor::startRunLocked(const AgentCommand& c) {
  const std::string& id = c.commandId;
  // A run id is optional here, but if given it must name the run the client last saw, so a delayed
  // start does not begin another run on top of a newer one.
  if (!c.runId.empty() && c.runId != snapshot_.runId)
    return rejectLocked(id, "command targets a stale or unknown run");
  if (snapshot_.state != RunState::IDLE && !isTerminal(snapshot_.state))
    return rejectLocked(id, "session already has an active run");
  std::string objective = requireText(c.payload, "objective");
  std::string runId = ids_("run");
  std::string turnId = ids_("turn");
  std::vector<AgentEvent> batch;
  batch.push_back(event(AgentEventType::run_started, id, c.payload));
  batch.push_back(event(AgentEventType::user_input_accepted, id,
                        json{{"content", objective}, {"initial", true}}));
  batch.push_back(stateChange(id, RunState::RUNNING, "user_start"));
  // event() stamped the ids of the previous run, since the snapshot still shows it; the new ids
  // must replace them on the whole batch.
  for (AgentEvent& e : batch) {
    e.runId = runId;
    e.turnId = turnId;
  }
  return appendLocked(id, std::move(batch), true, "");
}

AgentOperationResult SessionActor::appendInputLocked(const AgentCommand& c) {
  const std::string& id = c.commandId;
  // Unlike a start, later commands must name their run, so a late one cannot act on a run that
  // began in the meantime.
  if (c.runId.empty()) return rejectLocked(id, "runId is required for an active-run command");
  if (c.runId != snapshot_.runId) return rejectLocked(id, "command targets a stale or unknown run");
  const RunState state = snapshot_.state;
  if (isTerminal(state)) return rejectLocked(id, "active run is already terminal");
  std::string content = requireText(c.payload, "content");
  std::string mode = payloadText(c.payload, "mode", "queue");
  if (mode != "queue" && mode != "interject")
    return rejectLocked(id, "input mode must be queue or interject in protocol v1");

  std::vector<AgentEvent> batch;
  // Input given to a waiting run is accepted at once and resumes it, without passing through a
  // queue. For a question, requestId must match the pending one, so an answer to an older question
  // is not taken for the new one. For a task wait it is recorded but not compared, and the input
  // breaks off the wait.
  if (state == RunState::WAITING_USER || state == RunState::WAITING_TASKS) {
    std::string requestId = payloadText(c.payload, "requestId");
    const bool answersRequest = state == RunState::WAITING_USER;
    if (answersRequest && (requestId.empty() || requestId != snapshot_.pendingUserRequestId))
      return rejectLocked(id, "requestId is required and must match the pending question");
    batch.push_back(event(AgentEventType::user_input_accepted, id,
                          json{{"content", content},
                               {"mode", mode},
                               {"requestId", requestId},
                               {"answersRequest", answersRequest},
                               {"fromWaitingTasks", !answersRequest}}));
    batch.push_back(stateChange(id, RunState::RUNNING,
                                answersRequest ? "user_answered" : "user_interrupted_wait"));
  } else if (state == RunState::WAITING_APPROVAL) {
    // Free text cannot stand in for a decision on a plan, so the run stays at its checkpoint.
    return rejectLocked(id, "approval must be answered with resolve_approval");
  } else if (state == RunState::RUNNING && mode == "interject") {
    // Buffered until the running turn asks for it at a safe point, or until the turn completes,
    // when it goes ahead of queued input.
    batch.push_back(event(AgentEventType::user_interjection_buffered, id,
                          json{{"content", content}, {"mode", "interject"}}));
  } else {
    // Also taken when a run is being cancelled or has an interjection to offer outside RUNNING;
    // the mode is kept as sent, but the input goes into the queue.
    batch.push_back(
        event(AgentEventType::user_input_queued, id, json{{"content", content}, {"mode", mode}}));
  }
  return appendLocked(id, std::move(batch), true, "");
}

AgentOperationResult SessionActor::cancelRunLocked(const AgentCommand& c) {
  const std::string& id = c.commandId;
  if (c.runId.empty()) return rejectLocked(id, "runId is required for an active-run command");
  if (c.runId != snapshot_.runId) return rejectLocked(id, "command targets a stale or unknown run");
  std::string scope = payloadText(c.payload, "scope", "turn");
  if (scope != "turn" && scope != "foreground_tools" && scope != "child_tasks" && scope != "all")
    return rejectLocked(id, "unknown cancellation scope");

  const RunState state = snapshot_.state;
  std::vector<AgentEvent> batch;
  // Journaled even if the run has already ended or was cancelled before; the two flags let a
  // reader tell a repeated or late request from one that had an effect.
  batch.push_back(event(AgentEventType::cancellation_requested, id,
                        json{{"scope", scope},
                             {"alreadyRequested", snapshot_.cancellationRequested},
                             {"alreadyTerminal", isTerminal(state)}}));
  if (scope == "child_tasks" || scope == "all") {
    for (const auto& [taskId, child] : snapshot_.childTasks) {
      // A finished child or one already asked gets no second request, and one such event in the
      // batch would be redundant.
      if (isTerminal(child.state) || child.cancellationRequested) continue;
      batch.push_back(event(AgentEventType::task_cancellation_requested, id,
                            json{{"taskId", taskId}, {"reason", "run_cancelled"}}));
    }
  }
  // A running run moves just to CANCELLING: its loop may still be at work, and the runtime
  // confirms the end later with run_cancelled. In CANCELLING or a terminal state the batch holds
  // no state change.
  if (state == RunState::IDLE || state == RunState::RUNNING) {
    batch.push_back(stateChange(id, RunState::CANCELLING, "user_cancelled"));
  } else if (isWaiting(state)) {
    // A waiting run has no turn in progress to confirm anything, so the same batch takes it
    // through CANCELLING to CANCELLED.
    batch.push_back(stateChange(id, RunState::CANCELLING, "checkpoint_cancelled"));
    batch.push_back(
        event(AgentEventType::run_cancelled, id, json{{"reason", "checkpoint_cancelled"}}));
    // Written out because stateChange would give the waiting state as "from": the snapshot does
    // not reflect the change queued just above.
    batch.push_back(event(
        AgentEventType::run_state_changed, id,
        json{{"from", "CANCELLING"}, {"to", "CANCELLED"}, {"reason", "checkpoint_cancelled"}}));
  }
  return appendLocked(id, std::move(batch), true, "");
}

AgentOperationResult SessionActor::resolveApprovalLocked(const AgentCommand& c) {
  const std::string& id = c.commandId;
  if (c.runId.empty()) return rejectLocked(id, "runId is required for an active-run command");
  if (c.runId != snapshot_.runId) return rejectLocked(id, "command targets a stale or unknown run");
  if (snapshot_.state != RunState::WAITING_APPROVAL)
    return rejectLocked(id, "run is not waiting for approval");
  std::string decision = requireText(c.payload, "decision");
  std::string approvalId = payloadText(c.payload, "approvalId");
  // approvalId may be left out, but one that is given must match the pending approval, so a
  // decision on an older plan does not release a newer one.
  if (!approvalId.empty() && approvalId != snapshot_.pendingApprovalId)
    return rejectLocked(id, "approvalId is stale");
  if (decision != "approve" && decision != "revise" && decision != "cancel")
    return rejectLocked(id, "approval decision must be approve, revise, or cancel");

  // The pending id is journaled rather than the one sent, so the event names the approval even if
  // the client left it out.
  json resolved{{"approvalId", snapshot_.pendingApprovalId}, {"decision", decision}};
  if (auto comment = c.payload.find("comment");
      comment != c.payload.end() && comment->is_string())
    resolved["comment"] = *comment;
  std::vector<AgentEvent> batch;
  batch.push_back(event(AgentEventType::approval_resolved, id, std::move(resolved)));
  if (decision == "cancel") {
    std::string comment =
        payloadText(c.payload, "comment", "Execution was cancelled at the plan checkpoint.");
    batch.push_back(event(AgentEventType::run_cancelled, id,
                          json{{"reason", "approval_cancelled"}, {"content", comment}}));
    batch.push_back(stateChange(id, RunState::CANCELLED, "approval_cancelled"));
  } else {
    // Approving and asking for a revision both resume the run; the reason of the state change and
    // the recorded decision tell them apart.
    batch.push_back(stateChange(
        id, RunState::RUNNING, decision == "approve" ? "approval_granted" : "plan_revision_requested"));
  }
  return appendLocked(id, std::move(batch), true, "");
}

// ---- runtime updates --------------------------------------------------------------------------

AgentOperationResult SessionActor::recordRuntimeUpdate(const RuntimeUpdate& update) {
  std::lock_guard<std::mutex> lock(mutex_);
  return updateLocked(update);
}

AgentOperationResult SessionActor::endRun(const RuntimeUpdate& update) {
  // Just the two ways of ending a run without success are let through, since their events may be
  // held in memory when the journal fails.
  if (update.type != AgentEventType::run_failed && update.type != AgentEventType::run_cancelled)
    throw std::invalid_argument("endRun takes run_failed or run_cancelled");
  std::lock_guard<std::mutex> lock(mutex_);
  // Set while mutex_ is held and cleared on both ways out, so no other operation runs with it on.
  // With it, a run can end in the actor's state even when the journal cannot be written.
  keepUnjournaled_ = true;
  try {
    AgentOperationResult result = updateLocked(update);
    keepUnjournaled_ = false;
    return result;
  } catch (...) {
    keepUnjournaled_ = false;
    throw;
  }
}

std::size_t SessionActor::unjournaledEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unjournaled_.size();
}

std::optional<ConsumedUserInput> SessionActor::consumeInterjectionAtSafePoint(
    const std::string& updateId, const std::string& runId, const std::string& turnId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return consumeInterjectionLocked(updateId, runId, turnId);
}

TurnCompletionResult SessionActor::completeTurn(const RuntimeUpdate& update) {
  std::lock_guard<std::mutex> lock(mutex_);
  return completeTurnLocked(update);
}

std::optional<AgentOperationResult> SessionActor::runtimeChecksLocked(
    const RuntimeUpdate& u, const std::string& operationId, bool completion) {
  // Comes before the other checks: a repeated completion finds the run already ended or in its
  // next turn, and would otherwise be called stale.
  if (auto it = operations_.find(operationId); it != operations_.end())
    return duplicateLocked(it->second);
  if (completion && u.type != AgentEventType::run_completed)
    return rejectLocked(operationId, "completeTurn requires a run_completed update");
  if (!u.payload.is_object())
    return rejectLocked(operationId, "runtime update payload must be an object");
  // An empty turnId means any turn of this run; a given one must be the current turn.
  if (u.runId != snapshot_.runId || (!u.turnId.empty() && u.turnId != snapshot_.turnId))
    return rejectLocked(operationId, "runtime update targets a stale run or turn");
  return std::nullopt;
}

AgentOperationResult SessionActor::updateLocked(const RuntimeUpdate& u) {
  if (blank(u.updateId)) return refusedLocked("runtime updateId must not be blank");
  if (u.runId.empty()) return refusedLocked("runtime update runId must not be blank");
  // The run id is part of the operation id, so update "u7" of run "r1" becomes "runtime/r1/u7" and
  // does not collide with "u7" of another run.
  const std::string op = std::string(kRuntimePrefix) + u.runId + "/" + u.updateId;
  if (auto done = runtimeChecksLocked(u, op, false)) return std::move(*done);

  const RunState state = snapshot_.state;
  // A child may settle after its parent run has ended, so task_completed is the one fact still
  // taken then.
  if (isTerminal(state) && u.type != AgentEventType::task_completed)
    return rejectLocked(op, "session has no active run");
  const json& p = u.payload;
  AgentEvent fact = event(u.type, op, p);
  std::vector<AgentEvent> batch;
  // A refusal is journaled under this operation id, so trying again after the state has changed
  // needs a new updateId.
  auto refuse = [&](const char* reason) { return rejectLocked(op, reason); };
  auto child = [&](const std::string& taskId) -> const ChildTaskSnapshot* {
    auto it = snapshot_.childTasks.find(taskId);
    return it == snapshot_.childTasks.end() ? nullptr : &it->second;
  };

  switch (u.type) {
    case AgentEventType::user_input_accepted:
      return refuse("buffered input must be selected by SessionActor at a safe point");
    case AgentEventType::user_input_requested:
      if (state != RunState::RUNNING) return refuse("user input can only be requested while running");
      // The id is filled into the event's copy of the payload, and the caller finds it in the
      // returned events. The user's answer must quote it.
      if (payloadText(p, "requestId").empty()) fact.payload["requestId"] = ids_("question");
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::WAITING_USER, "user_input_required"));
      break;
    case AgentEventType::approval_requested:
      if (state != RunState::RUNNING) return refuse("approval can only be requested while running");
      if (payloadText(p, "approvalId").empty()) fact.payload["approvalId"] = ids_("approval");
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::WAITING_APPROVAL, "approval_required"));
      break;
    case AgentEventType::model_started:
    case AgentEventType::model_delta:
    case AgentEventType::model_completed:
    case AgentEventType::model_failed:
    case AgentEventType::tool_proposed:
    case AgentEventType::tool_started:
    case AgentEventType::tool_progress:
    case AgentEventType::tool_completed:
    case AgentEventType::tool_failed:
    case AgentEventType::wake_scheduled:
    case AgentEventType::assistant_message:
      batch.push_back(std::move(fact));
      break;
    case AgentEventType::wake_fired:
      if (state != RunState::WAITING_TASKS) return refuse("task wake requires WAITING_TASKS");
      // A wake that fires late, for a join that was interrupted or replaced, must not resume the
      // current wait.
      if (payloadText(p, "joinId") != snapshot_.pendingTaskJoin.joinId)
        return refuse("task wake targets a stale join");
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::RUNNING, "task_wake"));
      break;
    case AgentEventType::task_queued: {
      std::string taskId = payloadText(p, "taskId");
      // New children are admitted while the run works or waits, but not once cancellation has
      // begun, or they would miss the requests already sent to their siblings.
      bool live = state == RunState::RUNNING || isWaiting(state);
      // A missing depth reads as 0 and is refused; the smallest depth accepted for a child is 2.
      if (taskId.empty() || !live || child(taskId) || blank(payloadText(p, "task")) ||
          payloadText(p, "parentTaskId").empty() || p.value("depth", std::int32_t{0}) < 2)
        return refuse("invalid child task admission fact");
      if (parseWorkspaceAccess(payloadText(p, "access", "none")) == WorkspaceAccess::UNKNOWN)
        return refuse("unknown child task workspace access");
      batch.push_back(std::move(fact));
      break;
    }
    case AgentEventType::task_started: {
      const ChildTaskSnapshot* task = child(payloadText(p, "taskId"));
      if (!task || task->state != ChildTaskState::QUEUED) return refuse("child task is not queued");
      batch.push_back(std::move(fact));
      break;
    }
    case AgentEventType::task_cancellation_requested: {
      const ChildTaskSnapshot* task = child(payloadText(p, "taskId"));
      if (!task || isTerminal(task->state) || task->cancellationRequested)
        return refuse("child task cannot be cancelled");
      batch.push_back(std::move(fact));
      break;
    }
    case AgentEventType::task_waiting: {
      if (state != RunState::RUNNING) return refuse("task wait can only begin while running");
      // The snapshot keeps a single pending join, against which wakes are matched, so a second one
      // is refused.
      if (!snapshot_.pendingTaskJoin.joinId.empty()) return refuse("a task join is already pending");
      if (payloadText(p, "joinId").empty() || payloadText(p, "callId").empty())
        return refuse("task wait requires joinId and callId");
      const std::string policy = payloadText(p, "policy", "all");
      const std::optional<WaitPolicy> known = enumFromName<WaitPolicy>(policy);
      if (!known) return refuse("unknown task join policy");
      auto taskIds = p.value("taskIds", std::vector<std::string>{});
      if (taskIds.empty()) return refuse("task wait requires at least one task");
      // Only existence is tested: a child that has already finished may be waited for.
      for (const auto& taskId : taskIds)
        if (!child(taskId)) return refuse("task wait references an unknown child task");
      if (*known == WaitPolicy::CONDITION && p.value("minSucceeded", std::int64_t{0}) <= 0)
        return refuse("condition join requires minSucceeded greater than zero");
      // The wake is journaled ahead of the wait, in the same batch, so a replay does not find a
      // waiting run without its scheduled wake.
      batch.push_back(event(AgentEventType::wake_scheduled, op, p));
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::WAITING_TASKS, "waiting_for_tasks"));
      break;
    }
    case AgentEventType::task_completed: {
      const ChildTaskSnapshot* task = child(payloadText(p, "taskId"));
      const std::optional<ChildTaskState> settled = enumFromName<ChildTaskState>(payloadText(p, "state"));
      // The reported state must be a terminal one, and a child settles once: a second completion
      // under another updateId is refused.
      if (!task || isTerminal(task->state) || !settled || !isTerminal(*settled))
        return refuse("invalid child task completion fact");
      batch.push_back(std::move(fact));
      break;
    }
    case AgentEventType::run_completed:
      if (state != RunState::RUNNING || snapshot_.cancellationRequested)
        return refuse("run cannot complete from the current control state");
      // Ending here would strand the pending input. completeTurn instead hands it over in the same
      // batch that closes the turn.
      if (!interjections_.empty() || !queuedInputs_.empty())
        return refuse("pending input requires atomic completeTurn promotion");
      if (snapshot_.hasActiveChildTasks())
        return refuse("active child tasks require an explicit task join");
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::COMPLETED, "runtime_completed"));
      break;
    case AgentEventType::run_failed:
      // Children still open are settled as LOST ahead of the failure itself, so the failed run
      // does not leave tasks that look active. Those already finished keep their result.
      for (const auto& [taskId, task] : snapshot_.childTasks) {
        if (isTerminal(task.state)) continue;
        batch.push_back(event(AgentEventType::task_completed, op,
                              json{{"taskId", taskId},
                                   {"state", "LOST"},
                                   {"error", "parent run failed before the child task settled"},
                                   {"finishedAtMs", clock_()}}));
      }
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::FAILED, "runtime_failed"));
      break;
    case AgentEventType::run_cancelled:
      // Accepted from each state that is not terminal. Open children are not settled here; their
      // completions can still be recorded afterwards.
      batch.push_back(std::move(fact));
      batch.push_back(stateChange(op, RunState::CANCELLED, "cancellation_confirmed"));
      break;
    default:
      return refuse("runtime cannot directly emit this control event type");
  }
  return appendLocked(op, std::move(batch), true, "");
}

std::optional<ConsumedUserInput> SessionActor::consumeInterjectionLocked(
    const std::string& updateId, const std::string& runId, const std::string& turnId) {
  const std::string op = std::string(kRuntimePrefix) + runId + "/" + updateId;
  if (op.back() == '/') throw std::invalid_argument("safe-point updateId must not be blank");
  // If the loop asks again with the same updateId, it gets the same input back from the journal
  // and a second one is not taken.
  if (auto it = operations_.find(op); it != operations_.end())
    return consumedInput(duplicateLocked(it->second));
  // These throw instead of rejecting: the caller is the running loop itself, and nothing is
  // journaled.
  if (runId != snapshot_.runId || turnId != snapshot_.turnId)
    throw std::runtime_error("safe point targets a stale run or turn");
  if (snapshot_.state != RunState::RUNNING || snapshot_.cancellationRequested)
    throw std::runtime_error("interjections can only be consumed by a running turn");
  // An empty buffer is not journaled either, so the same updateId may be used at a later safe
  // point.
  if (interjections_.empty()) return std::nullopt;
  std::vector<AgentEvent> batch;
  // The input joins the current turn, hence the unchanged turn id. The oldest interjection goes
  // first, and one call takes one.
  batch.push_back(
      acceptedInputEvent(op, interjections_.front(), true, false, snapshot_.turnId));
  return consumedInput(appendLocked(op, std::move(batch), true, ""));
}

TurnCompletionResult SessionActor::completeTurnLocked(const RuntimeUpdate& u) {
  TurnCompletionResult result;
  if (blank(u.updateId)) {
    result.operation = refusedLocked("runtime updateId must not be blank");
    return result;
  }
  if (u.runId.empty()) {
    result.operation = refusedLocked("runtime update runId must not be blank");
    return result;
  }
  const std::string op = std::string(kRuntimePrefix) + u.runId + "/" + u.updateId;
  if (auto done = runtimeChecksLocked(u, op, true)) {
    result.operation = std::move(*done);
    // The first call may have promoted an input whose reply was lost, so it is read back from the
    // stored events. If that call ended the run or was rejected, there is none.
    if (result.operation.duplicate) result.nextInput = consumedInput(result.operation);
    return result;
  }
  if (snapshot_.state != RunState::RUNNING || snapshot_.cancellationRequested) {
    result.operation = rejectLocked(op, "run cannot complete from the current control state");
    return result;
  }
  if (snapshot_.hasActiveChildTasks()) {
    result.operation = rejectLocked(op, "active child tasks require an explicit task join");
    return result;
  }

  // Interjections go before queued input whatever their age. With A queued and then B interjected,
  // B starts the next turn and A waits for that turn to complete.
  const bool fromInterjection = !interjections_.empty();
  const PendingInputFact* pending = fromInterjection     ? &interjections_.front()
                                    : !queuedInputs_.empty() ? &queuedInputs_.front()
                                                             : nullptr;
  std::vector<AgentEvent> batch;
  // With input pending, the run stays RUNNING. The answer, the new turn and the accepted input go
  // into one batch, so no one can see the answer recorded with the input lost, or the input taken
  // twice.
  if (pending) {
    std::string nextTurn = ids_("turn");
    // The final answer of this turn does not end the run, so it is journaled as an intermediate
    // assistant message under the old turn id.
    json message = u.payload;
    message["intermediate"] = true;
    batch.push_back(event(AgentEventType::assistant_message, op, std::move(message)));
    AgentEvent started = event(
        AgentEventType::turn_started, op,
        json{{"previousTurnId", snapshot_.turnId},
             {"reason", fromInterjection ? "pending_interjection" : "queued_user_input"}});
    // event() stamped the turn being closed; the new turn has to start under its own id.
    started.turnId = nextTurn;
    batch.push_back(std::move(started));
    // pending points into a queue that appendLocked replaces, so its content is copied into the
    // event before that call.
    batch.push_back(acceptedInputEvent(op, *pending, fromInterjection, true, nextTurn));
    result.operation = appendLocked(op, std::move(batch), true, "");
    result.nextInput = consumedInput(result.operation);
    return result;
  }
  batch.push_back(event(AgentEventType::run_completed, op, u.payload));
  batch.push_back(stateChange(op, RunState::COMPLETED, "runtime_completed"));
  result.operation = appendLocked(op, std::move(batch), true, "");
  return result;
}

std::optional<ConsumedUserInput> SessionActor::consumedInput(AgentOperationResult operation) {
  for (const AgentEvent& e : operation.events) {
    if (e.type != AgentEventType::user_input_accepted) continue;
    const json& p = e.payload;
    // Input that did not come from a queue, such as a run's objective, was not consumed here and
    // is passed over.
    if (!p.value("fromQueue", false) && !p.value("fromInterjection", false)) continue;
    ConsumedUserInput input;
    input.content = payloadText(p, "content");
    input.mode = payloadText(p, "mode", "queue");
    input.sourceEventId = payloadText(p, "sourceEventId");
    input.sourceSequence = p.value("sourceSequence", std::uint64_t{0});
    input.startsNewTurn = p.value("startsNewTurn", false);
    // Moved last: p and e refer into this operation's events, so the fields must be read before it
    // is given away.
    input.operation = std::move(operation);
    return input;
  }
  return std::nullopt;
}

}  // namespace qm::runtime
