#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/session_actor.h"
#include "runtime/workspace_access.h"

namespace qm {

// One conversation of the executor as the service holds it.
struct ChatConversation {
  std::string id;
  std::string title;
  std::int64_t updatedAtMs = 0;
  nlohmann::json messages = nlohmann::json::array();    // the model context
  nlohmann::json transcript = nlohmann::json::array();  // what the UI shows
  std::vector<std::string> toolNames;
  std::vector<std::string> activatedTools;
  // Shared with the callbacks of its turns, which child tasks may call after the record went.
  std::shared_ptr<runtime::SessionActor> actor;
  std::stop_source stop;
  // Told when input for the running turn is buffered: a final answer held back while child
  // tasks run waits on it as well as on the children.
  std::stop_source inputArrived;
  bool requirePlanApproval = false;
  bool remoteControlled = false;
  std::string workspace;
  runtime::WorkspaceAccess access = runtime::WorkspaceAccess::NONE;
  std::string unknownAccess;  // a stored text that names no level, written back as it was read
  // Serialises the changes of this conversation, journal writes included, outside the
  // service's mutex, which readers take.
  std::shared_ptr<std::mutex> gate = std::make_shared<std::mutex>();
  int busy = 0;  // changes under way: the conversation is neither removed nor evicted meanwhile
  // An idle conversation that its file holds as it is may leave memory but for what chat.list
  // shows: `messages` and `transcript` are then empty, and read again from its file on use.
  bool loaded = true;
  // Counts its comings and goings from memory: content read back while the mutex was let go is
  // taken only if this did not move meanwhile.
  std::uint64_t residency = 0;
  // Entries taken back from the end of `transcript`: a copy made a piece at a time starts again.
  std::uint64_t cuts = 0;
  // While not loaded: the images its model context and its transcript refer to.
  std::vector<std::string> messageImages;
  std::vector<std::string> transcriptImages;
  bool endsAsked = false;  // ... its transcript ends with the user's words
  bool emptyTranscript = false;  // ... its transcript is empty
  std::uint64_t lastUse = 0;  // for the cache of loaded idle conversations
};

}  // namespace qm
