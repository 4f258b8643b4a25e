/*
 * Moves conversations between their whole and reduced form in memory. trim ranks the loaded ones
 * for which its callback gives a size by last use and passes those beyond the budget to shed,
 * which notes a summary of both lists before emptying them; hold puts lists read back in their
 * place.
 */
#include "chat/conversation_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "chat/conversation_json.h"

namespace qm {

void ResidentCache::shed(ChatConversation& c) {
  if (!c.loaded) return;
  // The summaries need the full lists, so they come before the emptying below.
  c.messageImages = messageImageIds(c.messages);
  c.transcriptImages = transcriptImageIds(c.transcript);
  c.endsAsked = transcriptEndsAsked(c.transcript);
  c.emptyTranscript = c.transcript.is_array() && c.transcript.empty();
  c.messages = nlohmann::json::array();
  c.transcript = nlohmann::json::array();
  c.loaded = false;
  ++c.residency;
}

void ResidentCache::hold(ChatConversation& c, nlohmann::json messages, nlohmann::json transcript) {
  c.messages = std::move(messages);
  c.transcript = std::move(transcript);
  c.messageImages.clear();
  c.transcriptImages.clear();
  c.loaded = true;
  ++c.residency;
}

void ResidentCache::trim(std::map<std::string, ChatConversation>& conversations,
                         const std::function<std::optional<std::size_t>(const ChatConversation&)>& heldAs) {
  // Most recently used first.
  struct Idle {
    std::uint64_t use;
    std::size_t size;
    ChatConversation* c;
  };
  std::vector<Idle> idle;
  for (auto& [id, c] : conversations) {
    if (!c.loaded) continue;
    if (const auto size = heldAs(c)) idle.push_back(Idle{c.lastUse, *size, &c});
  }
  std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) { return a.use > b.use; });
  std::size_t kept = 0, bytes = 0;
  for (const auto& entry : idle) {
    // One that does not fit ends nothing: with sizes of 10, 8 and 5 MiB the second goes and the
    // third stays.
    if (kept < kConversations && bytes + entry.size <= kBytes) {
      ++kept;
      bytes += entry.size;
      continue;
    }
    shed(*entry.c);
  }
}

}  // namespace qm
