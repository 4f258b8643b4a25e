#pragma once
#include <map>
#include <mutex>

#include "runtime/agent_event_store.h"

namespace qm::runtime {

// Same contract as the durable journal, kept in memory for the life of the object.
class InMemoryAgentEventStore : public AgentEventStore {
 public:
  InMemoryAgentEventStore() = default;
  ~InMemoryAgentEventStore() override = default;
  InMemoryAgentEventStore(const InMemoryAgentEventStore&) = delete;
  InMemoryAgentEventStore& operator=(const InMemoryAgentEventStore&) = delete;

  std::vector<AgentEvent> load(const std::string& sessionId,
                               std::uint64_t afterSequence) const override;
  // An empty batch is still checked against the expected sequence.
  std::vector<AgentEvent> append(const std::string& sessionId, std::uint64_t expectedLastSequence,
                                 std::vector<AgentEvent> events) override;
  bool removeSession(const std::string& sessionId) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<AgentEvent>> sessions_;
};

}  // namespace qm::runtime
