/*
 * Turns a stored JSON element into a conversation, turns a conversation back into text, and finds
 * what its lists refer to. conversationFields gives the small members; conversationText and
 * conversationDigest join them with the two lists through the same conversationPieces, one
 * collecting the pieces and the other hashing them. The digest is thus the hash of the very text
 * that would be written, and can be compared with it.
 */
#include "chat/conversation_json.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "foundation/sha256.h"

namespace qm {
namespace {

using nlohmann::json;

// Only an absent key gives the fallback; a null stored under it throws for the types read here.
template <typename T>
T member(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return it->get<T>();  // another type throws: the element is passed over
}

// Taken out, not copied: a long conversation's arrays hold megabytes.
json takeArrayMember(json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return json::array();
  if (!it->is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not an array");
  return std::move(*it);
}

std::int64_t integerMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // get would cut 1.5 down to 1 in silence, so anything but an integer is refused first.
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
  return it->get<std::int64_t>();
}

// A text shorter than the prefix compares unequal, so its length needs no check.
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The non-empty string `idKey` of every object in the `listKey` array of every object in `entries`.
std::vector<std::string> idsListedIn(const json& entries, const char* listKey, const char* idKey) {
  // Ids come out in the order of the entries, and one listed twice comes out twice.
  std::vector<std::string> ids;
  if (!entries.is_array()) return ids;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    auto list = entry.find(listKey);
    if (list == entry.end() || !list->is_array()) continue;
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      auto id = item.find(idKey);
      // The type is tested first because get_ref throws on a value that is no string.
      if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace

JsonLimits conversationStoreLimits(std::size_t writeLimit) {
  // Every element takes at least one byte of text, so the byte bound is the one that counts.
  JsonLimits limits;
  // A write limit of 1000 bytes lets 2000 be read, so a file left above the write limit can still
  // be read back.
  limits.maxBytes = writeLimit * 2;
  limits.maxElements = limits.maxBytes;
  return limits;
}

std::string conversationIndexText(const std::vector<std::string>& ids) {
  return dumpStateJson(json{{"conversations", ids}});
}

// Both lists stay out, which lets conversationPieces take its way without copying them.
json conversationFields(const ChatConversation& c) {
  return json{{"access", c.access == runtime::WorkspaceAccess::UNKNOWN ? c.unknownAccess : enumText(c.access)},
              {"activatedTools", c.activatedTools},
              {"id", c.id},
              {"remoteControlled", c.remoteControlled},
              {"requirePlanApproval", c.requirePlanApproval},
              {"title", c.title},
              {"toolNames", c.toolNames},
              {"updatedAtMs", c.updatedAtMs},
              {"workspace", c.workspace}};
}

ChatConversation conversationFromJson(json&& element) {
  if (!element.is_object()) throw std::invalid_argument("element is not an object");
  ChatConversation c;
  c.id = member<std::string>(element, "id", "");
  // Nothing after the id is looked at when it is empty, so wrong types further on do not throw
  // here; the caller has to test the id.
  if (c.id.empty()) return c;
  c.title = member<std::string>(element, "title", "新会话");
  c.updatedAtMs = integerMember(element, "updatedAtMs");
  c.messages = takeArrayMember(element, "messages");
  c.transcript = takeArrayMember(element, "transcript");
  c.toolNames = member<std::vector<std::string>>(element, "toolNames", {});
  c.activatedTools = member<std::vector<std::string>>(element, "activatedTools", {});
  c.requirePlanApproval = member<bool>(element, "requirePlanApproval", false);
  // A stored flag wins. Without one the id decides: "gateway:7" gives true, "7" gives false.
  c.remoteControlled = member<bool>(element, "remoteControlled", startsWith(c.id, "gateway:"));
  c.workspace = member<std::string>(element, "workspace", "");
  // Needs the workspace read just above: with no stored level, an empty workspace means "none" and
  // a named one "write".
  const std::string access = member<std::string>(element, "access", c.workspace.empty() ? "none" : "write");
  c.access = runtime::parseWorkspaceAccess(access);
  if (c.access == runtime::WorkspaceAccess::UNKNOWN) c.unknownAccess = access;
  return c;
}

namespace {

// The pieces of a conversation's text in order, each list an entry at a time; false once `sink`
// declines one.
template <typename Sink>
bool conversationPieces(const json& fields, const json& messages, const json& transcript, Sink&& sink) {
  // A field bearing a list's name would put that key into the text twice. Such fields take the
  // slower way: the lists replace them in a copy, and the whole text goes to the sink as one
  // piece.
  if (!fields.is_object() || fields.contains("messages") || fields.contains("transcript")) {
    json whole = fields;
    whole["messages"] = messages;
    whole["transcript"] = transcript;
    return sink(dumpStateJson(whole));
  }
  // One object holding the fields and both lists, member by member in its key order, without
  // copying the lists (most of a conversation) into such an object first.
  std::vector<std::pair<const std::string*, const json*>> members;
  members.reserve(fields.size() + 2);
  for (auto it = fields.begin(); it != fields.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // members holds pointers to its keys, so these two need named strings that live until the loop
  // ends.
  const std::string messagesKey = "messages";
  const std::string transcriptKey = "transcript";
  members.emplace_back(&messagesKey, &messages);
  members.emplace_back(&transcriptKey, &transcript);
  // nlohmann::json keeps object keys sorted, so this is the order a dump of the joined object
  // would have: "messages" falls between "id" and "remoteControlled", "transcript" between
  // "toolNames" and "updatedAtMs".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // With the one field "id" of "a", messages [1] and an empty transcript, the pieces are {"id":
  // then "a" then ,"messages": then [1 then ] then ,"transcript": then [] and the closing brace.
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!sink(std::string(first ? "{" : ",") + dumpStateJson(json(*key)) + ":")) return false;
    first = false;
    // The first entry brings the opening bracket, so an empty array, which has none, is dumped
    // whole.
    if (!value->is_array() || value->empty()) {
      if (!sink(dumpStateJson(*value))) return false;
      continue;
    }
    // The compact text of an array is its entries' between brackets, split by commas.
    bool firstEntry = true;
    for (const json& entry : *value) {
      if (!sink((firstEntry ? "[" : ",") + dumpStateJson(entry))) return false;
      firstEntry = false;
    }
    if (!sink("]")) return false;
  }
  return sink(first ? "{}" : "}");
}

}  // namespace

std::string conversationText(const json& fields, const json& messages, const json& transcript) {
  std::string text;
  // This sink declines nothing, so the result needs no check.
  conversationPieces(fields, messages, transcript, [&](const std::string& piece) {
    text += piece;
    return true;
  });
  return text;
}

std::optional<std::string> conversationDigest(const json& fields, const json& messages, const json& transcript,
                                              const std::stop_token& stop) {
  Sha256 hash;
  std::size_t pieces = 0;
  const bool whole = conversationPieces(fields, messages, transcript, [&](const std::string& piece) {
    // Looks at the stop on every 256th piece only, so a text of fewer pieces gets its digest even
    // when a stop was asked.
    if ((++pieces & 255) == 0 && stop.stop_requested()) return false;
    hash.update(piece);
    return true;
  });
  // Part of the text was not hashed, so the value would match no file.
  if (!whole) return std::nullopt;
  return hash.finishHex();
}

bool transcriptEndsAsked(const json& transcript) {
  // back() is undefined on an empty array, hence the order of the tests. A last entry without a
  // role counts as not the user's.
  return transcript.is_array() && !transcript.empty() && transcript.back().is_object() &&
         transcript.back().value("role", "") == "user";
}

std::vector<std::string> messageImageIds(const json& messages) { return idsListedIn(messages, "parts", "attachmentId"); }

// An entry whose attachments are {"id":"a"} and {"id":""} gives just "a".
std::vector<std::string> transcriptImageIds(const json& transcript) {
  return idsListedIn(transcript, "attachments", "id");
}

}  // namespace qm
