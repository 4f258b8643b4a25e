#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/agent_protocol.h"

namespace qm::runtime {

// Append-only journal of agent sessions. The store owns the numbering: events arrive with
// sequence 0 and leave numbered last + 1, last + 2, ... (a session's first event is 1).
class AgentEventStore {
 public:
  virtual ~AgentEventStore() = default;

  // Copies of the session's events with a sequence above afterSequence, ascending.
  virtual std::vector<AgentEvent> load(const std::string& sessionId,
                                       std::uint64_t afterSequence) const = 0;

  // At most `limit` of those events (0: all). A store that can find a page without reading the
  // events before it does so.
  virtual std::vector<AgentEvent> loadPage(const std::string& sessionId, std::uint64_t afterSequence,
                                           std::uint64_t limit) const {
    std::vector<AgentEvent> events = load(sessionId, afterSequence);
    if (limit != 0 && limit < events.size()) events.resize(static_cast<std::size_t>(limit));
    return events;
  }

  // Stores the batch when expectedLastSequence is the session's last sequence (0 when it has
  // none) and returns it numbered. A refused append throws and writes nothing.
  virtual std::vector<AgentEvent> append(const std::string& sessionId,
                                         std::uint64_t expectedLastSequence,
                                         std::vector<AgentEvent> events) = 0;

  // Deletes every event of the session (its conversation is gone); a session without events is
  // no error. False when the events could not be deleted.
  virtual bool removeSession(const std::string& sessionId) = 0;

  // The journals of sessions other than `kept`, by the name they are stored under: found with no
  // owner, they are kept and said, never deleted for that. A store that cannot tell its sessions
  // apart finds none.
  virtual std::vector<std::string> unownedSessions(const std::set<std::string>& kept) const {
    (void)kept;
    return {};
  }
};

}  // namespace qm::runtime
