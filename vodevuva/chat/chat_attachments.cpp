/*
 * Converts message arrays between a light form, where an image is only an attachment id, and a
 * full form that carries its base64 bytes. Both functions edit the array in place and skip
 * messages whose parts are not an array.
 */
#include "chat/chat.h"
#include "chat/turn_callbacks.h"

namespace qm {
namespace {

using chat_detail::textOf;
using nlohmann::json;

}  // namespace

void ChatService::dehydrateAttachments(json& messages) {
  if (!messages.is_array()) return;
  for (json& message : messages) {
    if (!message.is_object()) continue;
    auto parts = message.find("parts");
    if (parts == message.end() || !parts->is_array()) continue;
    for (json& part : *parts)
      if (part.is_object() && part.contains("attachmentId")) part.erase("dataBase64");
  }
}

ChatService::UnseenImages ChatService::materializeAttachments(json& messages, bool allowImages) const {
  UnseenImages unseen;
  if (!messages.is_array()) return unseen;
  for (json& message : messages) {
    if (!message.is_object()) continue;
    auto parts = message.find("parts");
    if (parts == message.end() || !parts->is_array()) continue;
    json rebuilt = json::array();
    bool hasAttachment = false;
    for (const json& part : *parts) {
      // A part that is no object is dropped from the rebuilt list.
      if (!part.is_object()) continue;
      if (textOf(part, "type") != "ATTACHMENT") {
        rebuilt.push_back(part);
        continue;
      }
      if (!allowImages) {
        ++unseen.withheld;
        continue;
      }
      std::string data = attachments_.readBase64(textOf(part, "attachmentId"));
      if (data.empty()) {
        ++unseen.missing;
        continue;
      }
      json filled = part;
      filled["dataBase64"] = std::move(data);
      rebuilt.push_back(std::move(filled));
      hasAttachment = true;
    }
    // With no image filled in, the whole list goes, TEXT parts too; send() also keeps that text in
    // the message's content. One filled image is enough to keep the list.
    if (hasAttachment) *parts = std::move(rebuilt);
    else message.erase("parts");
  }
  return unseen;
}

}  // namespace qm
