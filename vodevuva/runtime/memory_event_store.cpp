/*
 * Keeps each session's events in a vector of its own, behind one shared mutex, and hands out
 * copies. A writer names the last sequence it knows; append refuses the batch if the store has
 * moved on, and otherwise numbers it from there. Numbering starts at 1, so a load after 0 gives
 * the whole history.
 */
#include "runtime/memory_event_store.h"

#include <stdexcept>

namespace qm::runtime {

std::vector<AgentEvent> InMemoryAgentEventStore::load(const std::string& sessionId,
                                                      std::uint64_t afterSequence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AgentEvent> out;
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return out;
  for (const auto& e : it->second)
    if (e.sequence > afterSequence) out.push_back(e);
  return out;
}

std::vector<AgentEvent> InMemoryAgentEventStore::append(const std::string& sessionId,
                                                        std::uint64_t expectedLastSequence,
                                                        std::vector<AgentEvent> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& stored = sessions_[sessionId];
  std::uint64_t actual = stored.empty() ? 0 : stored.back().sequence;
  if (expectedLastSequence != actual)
    throw std::runtime_error("agent event append conflict: expected " +
                             std::to_string(expectedLastSequence) + ", actual " +
                             std::to_string(actual));
  // The whole batch is checked before the first event is stored, so a refused batch leaves no part
  // of itself behind.
  for (const auto& e : events) {
    if (e.sessionId != sessionId)
      throw std::invalid_argument("cannot append an event for another session");
    if (e.sequence != 0) throw std::invalid_argument("event sequence must be assigned by the store");
  }
  stored.reserve(stored.size() + events.size());
  for (auto& e : events) {
    // With 4 events stored, two new ones become 5 and 6, both here and in the returned batch.
    e.sequence = ++actual;
    stored.push_back(e);
  }
  return events;
}

bool InMemoryAgentEventStore::removeSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(sessionId);
  return true;
}

}  // namespace qm::runtime
