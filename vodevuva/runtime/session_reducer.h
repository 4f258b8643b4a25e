#pragma once
#include "runtime/agent_protocol.h"

namespace qm::runtime {

// The replay rule of a session: rebuild and live folding use this one function, so a snapshot
// rebuilt after a restart equals the one clients saw.
class SessionReducer {
 public:
  SessionReducer() = delete;

  // Folds the event into the snapshot in place. An event that does not fit (version, session,
  // sequence gap, contradicting transition) throws std::invalid_argument; malformed payload
  // members raise the JSON library's type errors.
  static void apply(SessionSnapshot& snapshot, const AgentEvent& event);
};

// A string member of an event payload, or the fallback when it is absent.
inline std::string payloadText(const json& payload, const char* key, const char* fallback = "") {
  return payload.value(key, std::string(fallback));
}

}  // namespace qm::runtime
