#pragma once
#include <nlohmann/json.hpp>

// Conversation messages (with text and image attachment parts) to chat-completion messages.
namespace qm::modelinput {

// Messages with `parts` get `content` built from them; every other message is copied as is.
// Throws std::runtime_error naming the first offending message and part.
nlohmann::json encodeOpenAiMessages(const nlohmann::json& messages, bool allowImages);

// Drops system messages after the first position, moving their text into the next user
// message whose content is text.
nlohmann::json foldStraySystemMessages(const nlohmann::json& messages);

// Whether any message carries a part whose type is not "text".
bool containsAttachment(const nlohmann::json& messages);

}  // namespace qm::modelinput
