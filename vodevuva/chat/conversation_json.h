#pragma once
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/conversation.h"
#include "foundation/state_file.h"

namespace qm {

// The one mapping between a conversation and the JSON of its file and of the store's index.

// The store is our own file, but 50 long conversations may well pass the limits meant for peers.
JsonLimits conversationStoreLimits(std::size_t writeLimit);
std::string conversationIndexText(const std::vector<std::string>& ids);
// Every stored member but "messages" and "transcript".
nlohmann::json conversationFields(const ChatConversation& c);
// Throws on a member of the wrong type; an element without an id gives one with an empty id.
// Its messages and transcript are moved out of `element`, which is left to be dropped.
ChatConversation conversationFromJson(nlohmann::json&& element);
// The text of a conversation's file.
std::string conversationText(const nlohmann::json& fields, const nlohmann::json& messages,
                             const nlohmann::json& transcript);
// The SHA-256 of that text, made one list entry at a time without the text whole; nothing once
// `stop` is asked, so a huge conversation holds up no stop.
std::optional<std::string> conversationDigest(const nlohmann::json& fields, const nlohmann::json& messages,
                                              const nlohmann::json& transcript, const std::stop_token& stop);
// The transcript ends with the user's words.
bool transcriptEndsAsked(const nlohmann::json& transcript);
// The attachments a model context refers to, and the images a transcript shows.
std::vector<std::string> messageImageIds(const nlohmann::json& messages);
std::vector<std::string> transcriptImageIds(const nlohmann::json& transcript);

}  // namespace qm
