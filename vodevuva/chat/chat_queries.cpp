#include "chat/chat.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "chat/conversation_json.h"
#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/log.h"
#include "foundation/result.h"

namespace qm {
namespace {

using nlohmann::json;
using runtime::RunState;

bool runStateRunning(RunState state) { return state != RunState::IDLE && !runtime::isTerminal(state); }

}  // namespace

bool ChatService::removable(const Conversation& conversation) { return conversation.busy == 0 && !active(conversation); }

bool ChatService::active(const Conversation& conversation) {
  if (!conversation.actor) return false;
  const runtime::SessionSnapshot snapshot = conversation.actor->snapshot();
  return runStateRunning(snapshot.state) || snapshot.hasActiveChildTasks();
}

std::string ChatService::titleFrom(const std::string& text) {
  constexpr std::size_t kCut = 36;
  if (text.size() <= kCut) return text;
  std::size_t cut = kCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\xE2\x80\xA6";
}

json ChatService::listConversations() const {
  bool whole = true;
  return listConversations(whole);
}

json ChatService::listConversations(bool& whole) const {
  ListState state;
  json list = listConversations(state);
  whole = state.whole;
  return list;
}

json ChatService::listConversations(ListState& state) const {
  json list = json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  state.whole = !reading_;
  state.unreadable = store_.unreadable();
  state.missing = store_.missing();
  state.held = store_.held();
  for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
    auto it = conversations_.find(*id);
    if (it == conversations_.end()) continue;
    const Conversation& c = it->second;
    const runtime::SessionSnapshot snapshot = c.actor->snapshot();
    list.push_back(json{{"id", c.id},
                        {"lastEventSequence", snapshot.lastSequence},
                        {"runState", runtime::toString(snapshot.state)},
                        {"running", runStateRunning(snapshot.state)},
                        {"saved", savedLocked(c)},
                        {"title", c.title},
                        {"updatedAtMs", c.updatedAtMs}});
  }
  return list;
}

json ChatService::history(const std::string& id) const {
  // Copied a piece at a time, the mutex let go between pieces, so a huge transcript holds up
  // neither the other conversations nor the stop. Entries are only appended, but for a cut
  // (counted) or a move in or out of memory, after which the copy starts again.
  constexpr std::size_t kPiece = 1024;
  const std::stop_token stop = store_.readStop();
  json copied = json::array();
  const std::mutex* copiedOf = nullptr;  // the gate of the conversation copied from
  std::uint64_t copiedAt = 0, cutsAt = 0;
  // One out of memory is shown from its file, read outside the mutex; it is not kept for that.
  json readBack;
  std::uint64_t readAt = 0;  // its residency when its file was read
  for (int reads = 0;;) {
    if (stop.stop_requested()) {
      logLine(LogLevel::Info, "chat.history of " + logQuote(id) + " ended: Vodevuva is stopping");
      return json{{"conversationId", id}, {"error", std::string(kStoppingText)}, {"messages", json::array()}};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = conversations_.find(id);
      if (it == conversations_.end()) {
        // Not known yet, or not readable now, is not empty.
        if (std::string unreadable = store_.unreadable(); !unreadable.empty())
          return json{{"conversationId", id}, {"error", unreadable}, {"messages", json::array()}};
        if (std::string held = heldText(id); !held.empty())
          return json{{"conversationId", id}, {"error", held}, {"messages", json::array()}};
        if (reading_)
          return json{{"conversationId", id}, {"error", std::string(kStoreLoadingText)}, {"messages", json::array()}};
        return json{{"messages", json::array()}};
      }
      const Conversation& c = it->second;
      if (c.loaded && c.transcript.is_array()) {
        const auto& entries = c.transcript.get_ref<const json::array_t&>();
        if (copiedOf != c.gate.get() || copiedAt != c.residency || cutsAt != c.cuts || entries.size() < copied.size()) {
          copied = json::array();
          copiedOf = c.gate.get();
          copiedAt = c.residency;
          cutsAt = c.cuts;
        }
        const std::size_t end = std::min(entries.size(), copied.size() + kPiece);
        for (std::size_t i = copied.size(); i < end; ++i) copied.push_back(entries[i]);
        if (copied.size() < entries.size()) continue;
      }
      // What was read stands only if the conversation did not come into memory (and perhaps
      // change) meanwhile.
      if (c.loaded || (!readBack.is_null() && c.residency == readAt)) {
        const runtime::SessionSnapshot snapshot = c.actor->snapshot();
        json messages = !c.loaded ? std::move(readBack) : c.transcript.is_array() ? std::move(copied) : json(c.transcript);
        return json{{"conversationId", id},
                    {"lastEventSequence", snapshot.lastSequence},
                    {"messages", std::move(messages)},
                    {"runId", snapshot.runId},
                    {"runState", runtime::toString(snapshot.state)},
                    {"running", runStateRunning(snapshot.state)},
                    {"saved", savedLocked(c)},
                    {"title", c.title}};
      }
      readAt = c.residency;
    }
    json messages, transcript;
    std::string error;
    if (!store_.readContent(id, messages, transcript, &error)) {
      if (stop.stop_requested()) continue;
      // Changed or removed meanwhile: asked again; a file that cannot be read is an error, never an empty chat.
      if (++reads < 3) continue;
      return json{{"conversationId", id}, {"error", std::string(kConversationUnreadableText)}, {"messages", json::array()}};
    }
    readBack = std::move(transcript);
  }
}

json ChatService::events(const std::string& id, std::uint64_t afterSequence, std::uint64_t limit) const {
  std::shared_ptr<runtime::SessionActor> actor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it != conversations_.end()) actor = it->second.actor;
  }
  const std::string held = actor ? std::string() : store_.heldReason(id);
  if (!actor)
    return json{{"conversationId", id},
                {"error", held.empty() ? std::string("agent session does not exist on this Vodevuva")
                                       : "agent session cannot be read on this Vodevuva: " + held},
                {"events", json::array()},
                {"lastEventSequence", 0},
                {"nextSequence", afterSequence}};
  const std::uint64_t page = std::clamp<std::uint64_t>(limit, 1, kMaxEventPage);
  // Read outside the mutex: the journal is the actor's to read.
  const runtime::SessionReadResult read = actor->read(afterSequence, page);
  json events = json::array();
  for (const auto& event : read.events) events.push_back(event.toJson());
  return json{{"conversationId", id},
              {"events", std::move(events)},
              {"lastEventSequence", read.snapshot.lastSequence},
              {"nextSequence", read.events.empty() ? afterSequence : read.events.back().sequence},
              {"snapshot", read.snapshot.toJson()}};
}

}  // namespace qm
