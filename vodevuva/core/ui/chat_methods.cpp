#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;


ChatService& chats(UiCall& call) { return *call.core.services().chats; }
AttachmentStore& attachments(UiCall& call) { return *call.core.services().attachments; }

// Services built without conversations (some tools and tests) still answer every request once.
json unavailable(UiCall& call) { return call.fail("conversations are not available in this build"); }
// Waits, at start-up only, for the stores to be read.
bool missing(UiCall& call) {
  Services& s = call.core.services();
  if (!s.chats || !s.attachments) return true;
  s.waitConversations();
  return false;
}

std::string conversationId(UiCall& call) { return call.params.value("conversationId", std::string()); }

// Never waits for the start-up read of a large store: it answers what has been read so far and
// says with "loading" that the list is not whole yet, so that no one takes it for all there is.
json list(UiCall& call) {
  Services& s = call.core.services();
  if (!s.chats || !s.attachments) return unavailable(call);
  // An empty list would look like none.
  if (s.conversationsUnread()) return call.fail("conversations could not be loaded; the log says why");
  ChatService::ListState state;
  json answer{{"conversations", chats(call).listConversations(state)}};
  if (!state.whole) answer["loading"] = true;
  // A store that cannot be read is never shown as empty: the window tells why and makes nothing.
  if (!state.unreadable.empty()) {
    answer["unreadable"] = state.unreadable;
    answer["missing"] = state.missing;
  }
  // Listed but not read: kept on disk, said, never left out as if gone.
  if (!state.held.empty()) {
    std::string text = std::to_string(state.held.size()) + " 个会话未能读取：";
    json held = json::array();
    for (std::size_t i = 0; i < state.held.size(); ++i) {
      // A file set aside is named where it now is, as the conversation's own answers name it.
      if (i < 3) text += (i > 0 ? "；" : "") + state.held[i].id + "（" + chats(call).heldAdvice(state.held[i]) + "）";
      json one{{"id", state.held[i].id}, {"reason", state.held[i].reason}};
      if (!state.held[i].aside.empty()) one["aside"] = state.held[i].aside.string();
      held.push_back(std::move(one));
    }
    answer["unreadable"] = state.unreadable.empty() ? text : state.unreadable + "\n" + text;
    answer["held"] = std::move(held);
  }
  return answer;
}

json create(UiCall& call) {
  if (missing(call)) return unavailable(call);
  std::string error;
  const std::string id = chats(call).createConversation(&error);
  if (id.empty()) return call.fail(error.empty() ? std::string(ChatService::kStoreWriteFailedText) : error);
  return json{{"conversationId", id}};
}

json history(UiCall& call) {
  if (missing(call)) return unavailable(call);
  json answer = chats(call).history(conversationId(call));
  // What cannot be read is an error, never an empty conversation.
  if (auto error = answer.find("error"); error != answer.end() && error->is_string()) return call.fail(error->get<std::string>());
  return answer;
}

json events(UiCall& call) {
  if (missing(call)) return unavailable(call);
  const std::uint64_t after = call.params.value("afterSequence", std::uint64_t{0});
  const std::uint64_t limit = call.params.value("limit", std::uint64_t{64});
  return chats(call).events(conversationId(call), after, limit);
}

json send(UiCall& call) {
  if (missing(call)) return unavailable(call);
  std::vector<std::string> ids;
  const json given = call.params.value("attachmentIds", json::array());
  if (given.is_array())
    for (const json& item : given)
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) ids.push_back(item.get<std::string>());
  const std::string message = call.params.value("message", std::string());
  // A send that would remove an older conversation for the store's size goes once the user agreed.
  const json agreed = call.params.value("allowEviction", json(false));
  const ChatService::SendResult sent =
      chats(call).send(conversationId(call), message, ids, agreed.is_boolean() && agreed.get<bool>());
  if (!sent.ok) return call.fail(sent.error);
  return json{{"runId", sent.runId}};
}

json attach(UiCall& call) {
  if (missing(call)) return unavailable(call);
  const std::string data = call.params.value("dataBase64", std::string());
  const std::string filename = call.params.value("filename", std::string());
  json answer = attachments(call).import(filename, data);
  if (answer.is_object() && answer.contains("error")) {
    const json& error = answer["error"];
    return call.fail(error.is_string() ? error.get<std::string>() : error.dump());
  }
  chats(call).pruneUploads();
  return answer;
}

json attachment(UiCall& call) {
  if (missing(call)) return unavailable(call);
  const std::string id = call.params.value("attachmentId", std::string());
  auto record = attachments(call).find(id);
  if (!record) {
    // Not gone: the list that would name it cannot be read.
    if (std::string unreadable = attachments(call).unreadable(); !unreadable.empty()) return call.fail(unreadable);
    record = attachments(call).find(id);
  }
  if (!record) return call.fail("附件不存在");
  const std::string data = attachments(call).readBase64(id);
  if (data.empty()) return call.fail("附件读取失败");
  return json{{"dataUrl", "data:" + record->mimeType + ";base64," + data}};
}

json detach(UiCall& call) {
  if (missing(call)) return unavailable(call);
  // Done only once the index without it is on disk.
  std::string error;
  if (!attachments(call).remove(call.params.value("attachmentId", std::string()), &error)) return call.fail(error);
  return okAnswer();
}

json cancel(UiCall& call) {
  if (missing(call)) return unavailable(call);
  if (!chats(call).cancel(conversationId(call))) return call.fail("该会话没有进行中的回复");
  return okAnswer();
}

json remove(UiCall& call) {
  if (missing(call)) return unavailable(call);
  std::string error;
  ChatService::Removal how;
  if (auto asked = call.params.find("removeCopy"); asked != call.params.end() && asked->is_boolean())
    how.removeCopy = asked->get<bool>();
  ChatService::Removed removed;
  if (!chats(call).remove(conversationId(call), how, &removed, &error))
    return call.fail(error.empty() ? "会话不存在或正在回复" : error);
  // Uploads that waited on a conversation not read are judged now, as after an upload.
  chats(call).pruneUploads();
  json answer = okAnswer();
  // Its file could not be read: the copy kept is named, so that it can still be brought back.
  if (!removed.keptCopy.empty()) {
    answer["keptCopy"] = removed.keptCopy.string();
    answer["note"] = "会话已删除；其未能读取的文件已另存为 " + removed.keptCopy.string() + "，如需恢复可将其改名为原文件名并重启。";
  }
  return answer;
}

}  // namespace

// The desktop assistant's conversations; replies arrive later as "chat" events.
void addChatUiMethods(UiMethods& table) {
  table.add({
      {m::kChatList, RunMode::Inline, list},
      {m::kChatNew, RunMode::Inline, create},
      {m::kChatHistory, RunMode::Inline, history},
      {m::kChatEvents, RunMode::Inline, events},
      {m::kChatSend, RunMode::Inline, send},
      {m::kChatAttach, RunMode::Inline, attach},
      {m::kChatAttachment, RunMode::Inline, attachment},
      {m::kChatDetach, RunMode::Inline, detach},
      {m::kChatCancel, RunMode::Inline, cancel},
      {m::kChatDelete, RunMode::Inline, remove},
  });
}

}  // namespace qm
