/*
 * Each test written on the fixture takes a factory as its parameter; SetUp calls it before the
 * test body, and store() gives access to the result.
 */
#pragma once
// The contract every AgentEventStore keeps, run against each implementation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/agent_event_store.h"

namespace qm::runtime {

struct StoreUnderTest {
  std::shared_ptr<AgentEventStore> store;
  std::shared_ptr<void> keepAlive;  // e.g. the temp dir of a journal
  // Stores may word their errors differently: this text precedes "expected 2, actual 3", while
  // sequenceMessage is the whole message.
  std::string conflictPrefix;
  std::string sequenceMessage;
};

using StoreFactory = StoreUnderTest (*)();

// Leaves sequence unset, because append assigns it.
inline AgentEvent testEvent(const std::string& session, const std::string& id = "e",
                            json payload = json::object()) {
  AgentEvent e;
  e.eventId = id;
  e.sessionId = session;
  e.runId = "run-1";
  e.timestampMs = 1234;
  e.type = AgentEventType::model_delta;
  e.payload = std::move(payload);
  return e;
}

class EventStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { s_ = GetParam()(); }
  AgentEventStore& store() { return *s_.store; }
  StoreUnderTest s_;
};

}  // namespace qm::runtime
