#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/agent_event_store.h"
#include "runtime/agent_protocol.h"

namespace qm::runtime {

// The journal could not take a batch (a full disk, an I/O error): nothing of it was written. A
// command refused for it is not answered as the actor's own refusal but passed on as this.
struct JournalWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Outcome of every mutating operation of a session actor.
struct AgentOperationResult {
  bool accepted = false;
  bool duplicate = false;  // the operation id was journaled before; nothing new was written
  std::string error;
  std::uint64_t firstSequence = 0;  // 0: no event
  std::uint64_t lastSequence = 0;
  SessionSnapshot snapshot;       // after the operation
  std::vector<AgentEvent> events;  // written, or re-read for a duplicate
};

struct SessionReadResult {
  SessionSnapshot snapshot;
  std::vector<AgentEvent> events;
};

// One fact reported by the code that drives a run.
struct RuntimeUpdate {
  std::string updateId;  // unique within the run
  std::string runId;
  std::string turnId;  // empty: any turn of the run
  AgentEventType type = AgentEventType::assistant_message;
  json payload = json::object();
};

// User input that an operation took from the queue or the interjection buffer.
struct ConsumedUserInput {
  std::string content;
  std::string mode = "queue";
  std::string sourceEventId;
  std::uint64_t sourceSequence = 0;
  bool startsNewTurn = false;
  AgentOperationResult operation;
};

struct TurnCompletionResult {
  AgentOperationResult operation;
  std::optional<ConsumedUserInput> nextInput;  // set when pending input opened a new turn
};

// The single writer of one session's journal. Every public operation but snapshot() holds the
// actor's lock for its whole run, store call included; a repeated operation id is answered from
// the journal.
class SessionActor {
 public:
  using Clock = std::function<std::int64_t()>;
  using IdMaker = std::function<std::string(const std::string& prefix)>;

  struct OperationRange {
    std::uint64_t firstSequence = 0;
    std::uint64_t lastSequence = 0;
    bool accepted = true;
    std::string error;
  };

  struct PendingInputFact {
    std::string eventId;
    std::uint64_t sequence = 0;
    std::string content;
    std::string mode;
  };

  // Empty clock or id functions select the system clock and random ids. Throws when the
  // session id is blank or the journal does not replay.
  SessionActor(std::string sessionId, AgentEventStore& store, Clock clock = {}, IdMaker ids = {});
  ~SessionActor();
  SessionActor(const SessionActor&) = delete;
  SessionActor& operator=(const SessionActor&) = delete;

  AgentOperationResult submit(const AgentCommand& command);

  AgentOperationResult recordRuntimeUpdate(const RuntimeUpdate& update);
  // recordRuntimeUpdate for the end of a run (run_failed, run_cancelled) that must end it even
  // when the journal cannot be written (a full disk): the run then ends here, and its events go
  // to the journal ahead of the next batch that is written; a restart closes it as interrupted.
  AgentOperationResult endRun(const RuntimeUpdate& update);
  // Events folded here that the journal does not hold yet.
  std::size_t unjournaledEvents() const;
  std::optional<ConsumedUserInput> consumeInterjectionAtSafePoint(const std::string& updateId,
                                                                  const std::string& runId,
                                                                  const std::string& turnId);
  TurnCompletionResult completeTurn(const RuntimeUpdate& update);
  static std::optional<ConsumedUserInput> consumedInput(AgentOperationResult operation);

  // The state after the last finished operation; never waits for one that is writing.
  SessionSnapshot snapshot() const;
  SessionReadResult read(std::uint64_t afterSequence, std::uint64_t limit) const;
  std::vector<AgentEvent> replay(std::uint64_t afterSequence) const;

 private:
  // What folding the journal yields; copied to try a batch before it is written.
  struct Folded {
    SessionSnapshot snapshot;
    std::deque<PendingInputFact> queued;
    std::deque<PendingInputFact> interjections;
  };

  void rebuild();
  static void fold(Folded& state, const AgentEvent& event);
  AgentOperationResult appendLocked(const std::string& operationId, std::vector<AgentEvent> events,
                                    bool accepted, const std::string& error);
  AgentOperationResult rejectLocked(const std::string& operationId, const std::string& reason);
  AgentOperationResult duplicateLocked(const OperationRange& range) const;
  AgentOperationResult refusedLocked(const std::string& reason) const;  // nothing journaled

  AgentEvent event(AgentEventType type, const std::string& operationId, json payload) const;
  AgentEvent stateChange(const std::string& operationId, RunState to,
                         const std::string& reason) const;
  AgentEvent acceptedInputEvent(const std::string& operationId, const PendingInputFact& input,
                                bool fromInterjection, bool startsNewTurn,
                                const std::string& turnId) const;
  static std::string requireText(const json& payload, const char* name);

  AgentOperationResult submitLocked(const AgentCommand& command);
  AgentOperationResult startRunLocked(const AgentCommand& command);
  AgentOperationResult appendInputLocked(const AgentCommand& command);
  AgentOperationResult cancelRunLocked(const AgentCommand& command);
  AgentOperationResult resolveApprovalLocked(const AgentCommand& command);

  // The checks shared by runtime updates and turn completion; a set result ends the operation.
  std::optional<AgentOperationResult> runtimeChecksLocked(const RuntimeUpdate& update,
                                                          const std::string& operationId,
                                                          bool completion);
  AgentOperationResult updateLocked(const RuntimeUpdate& update);
  std::optional<ConsumedUserInput> consumeInterjectionLocked(const std::string& updateId,
                                                             const std::string& runId,
                                                             const std::string& turnId);
  TurnCompletionResult completeTurnLocked(const RuntimeUpdate& update);

  std::string sessionId_;
  AgentEventStore& store_;
  Clock clock_;
  IdMaker ids_;
  mutable std::mutex mutex_;
  SessionSnapshot snapshot_;
  std::map<std::string, OperationRange> operations_;
  std::deque<PendingInputFact> queuedInputs_;
  std::deque<PendingInputFact> interjections_;
  // What snapshot() answers, so readers never wait behind a journal write under mutex_.
  void publish();
  mutable std::mutex publishedMutex_;
  SessionSnapshot published_;
  std::vector<AgentEvent> unjournaled_;  // numbered, after the journal's last event
  bool keepUnjournaled_ = false;         // set by endRun for its own append
};

}  // namespace qm::runtime
