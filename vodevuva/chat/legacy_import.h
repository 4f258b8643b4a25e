#pragma once
#include <functional>
#include <optional>

#include "chat/conversation.h"
#include "chat/conversation_store.h"

namespace qm {

// Each conversation the import read, with what is on disk of it when it was written at once;
// throws to have it passed over.
using LegacyAdd = std::function<void(ChatConversation, std::optional<StoredConversation>)>;

// Converts the single chats.json of older versions to one file per conversation, one
// conversation at a time. A damaged chats.json is set aside whole, never half converted; one that
// cannot be read marks the store unreadable, and `discard` then drops what was added. True when
// it was read and is being converted: it goes once the store is written whole.
bool importLegacyStore(ConversationStore& store, const LegacyAdd& add, const std::function<void()>& discard);

}  // namespace qm
