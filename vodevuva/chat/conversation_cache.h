#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/conversation.h"

namespace qm {

// Which idle conversations stay whole in memory. The service's mutex guards it and the
// conversations it is handed.
class ResidentCache {
 public:
  // Idle conversations kept whole in memory beyond those in use, in count and in file bytes.
  static constexpr std::size_t kConversations = 4;
  static constexpr std::size_t kBytes = std::size_t{16} << 20;

  // Marks a use, for the choice of what stays.
  void touch(ChatConversation& c) { c.lastUse = ++tick_; }
  // Lets the content go but for what the list and the clean-ups need.
  static void shed(ChatConversation& c);
  // Holds what was read back from its file as its content.
  static void hold(ChatConversation& c, nlohmann::json messages, nlohmann::json transcript);
  // Lets loaded conversations go beyond the cache, the least recently used first. `heldAs` gives
  // the size of the file of one that may go (idle, and its file holds it as it is), else nothing.
  void trim(std::map<std::string, ChatConversation>& conversations,
            const std::function<std::optional<std::size_t>(const ChatConversation&)>& heldAs);

 private:
  std::uint64_t tick_ = 0;
};

}  // namespace qm
