/*
 * Builds the JSON frames that answer gateway commands, turns a frame into text, and reads string
 * members out of incoming frames. Most replies take one shape, made by replyFrame, and
 * refusalFrame picks the reply type and error layout from the command's type. The readers throw on
 * malformed input, and describeFrameError can turn such an exception into the error text of a
 * refusal. The functions keep no state between calls.
 */
#include "core/gateway_protocol.h"

#include "model/model.h"

namespace qm {

using json = nlohmann::json;

// The library's default handler throws on invalid UTF-8; with replacement, a bad byte costs a
// character and not the whole frame.
std::string dumpFrame(const json& frame) { return frame.dump(-1, ' ', false, json::error_handler_t::replace); }

json replyFrame(const std::string& type, const std::string& requestId, const std::string& valueKey, json value) {
  json frame = json::object();
  frame["type"] = type;
  frame["requestId"] = requestId;
  // Set last, so a valueKey of "type" or "requestId" would overwrite the member above.
  frame[valueKey] = std::move(value);
  return frame;
}

json refusalFrame(const std::string& type, const std::string& requestId, const std::string& error, const json& frame) {
  const json okFalse = {{"ok", false}, {"error", error}};
  auto make = [&](const char* replyType, const char* valueKey, json value) {
    return replyFrame(replyType, requestId, valueKey, value);
  };
  if (type == "execute") return make("executeResult", "result", {{"error", error}, {"errorCode", "INVALID_ARGUMENT"}});
  if (type == "resolutionToolExecute") return make("resolutionToolResult", "result", {{"error", error}});
  if (type == "validateCapabilityArgs")
    return make("validateCapabilityArgsResult", "validation",
                {{"valid", false}, {"code", "CANONICAL_SEMANTIC_INVALID"}, {"message", error}});
  if (type == "metricsRequest") return make("metricsResult", "data", {{"error", error}});
  if (type == "configUpdate") return make("configAck", "data", okFalse);
  if (type == "installAppStart" || type == "installAppChunk" || type == "installAppCommit")
    return make("installAppAck", "data", okFalse);
  if (type == "installPlugin" || type == "installPluginStart" || type == "installPluginChunk" ||
      type == "installPluginCommit")
    return make("installPluginAck", "data", okFalse);
  if (type == "capabilityPolicyUpdate") return make("capabilityPolicyAck", "data", okFalse);
  if (type == "agentCommand") return make("agentCommandResult", "data", {{"accepted", false}, {"error", error}});
  if (type == "agentEvents") {
    // Read without stringMember, which would throw on a bad frame: a missing or non-string id
    // becomes "" and the refusal still goes out.
    auto session = frame.is_object() ? frame.find("sessionId") : frame.end();
    const std::string sessionId = session != frame.end() && session->is_string() ? session->get<std::string>() : "";
    return make("agentEventsResult", "data",
                {{"conversationId", sessionId},
                 {"events", json::array()},
                 {"nextSequence", 0},
                 {"lastEventSequence", 0},
                 {"error", error}});
  }
  // The result is plain text here, not an object with an "error" member.
  if (type == "taskRun") return make("taskResult", "result", "端侧任务失败: " + error);
  if (type == "modelGenerate") return make("modelGenerateResult", "data", okFalse);
  if (type == "modelCatalogRequest") return make("modelCatalogResult", "data", {{"error", error}});
  if (type == "openModelFolder") return make("folderOpenResult", "data", okFalse);
  // Discarded is not null: callers must test is_discarded() before sending.
  return json(json::value_t::discarded);
}

json taskStatusFrame(const std::string& requestId, const std::string& task, const std::string& phase,
                     const std::string& detail) {
  return json{{"type", "taskStatus"}, {"requestId", requestId}, {"task", task}, {"phase", phase}, {"detail", detail}};
}

std::string stringMember(const json& frame, const char* key, const std::string& fallback) {
  if (!frame.is_object()) throw std::runtime_error("command frame must be a JSON object");
  auto it = frame.find(key);
  if (it == frame.end()) return fallback;
  // Only absence selects the fallback; a member that is present but null throws here too.
  return it->get<std::string>();
}

std::string capabilityKey(const json& frame) {
  std::string id = stringMember(frame, "capabilityId");
  // An empty "capabilityId" counts as absent: {"capabilityId": "", "capability": "x"} gives "x".
  if (!id.empty()) return id;
  return stringMember(frame, "capability");
}

std::string describeFrameError(const std::exception& error) {
  // The parser's own message quotes the text it read last.
  if (auto* parse = dynamic_cast<const json::parse_error*>(&error))
    return "invalid JSON at byte " + std::to_string(parse->byte);
  // Other exceptions pass their own text on; a null or empty one becomes "unknown error", so the
  // result is not blank.
  const char* what = error.what();
  return what && *what ? what : "unknown error";
}

bool tokenSentInClear(const std::string& gatewayUrl) {
  std::string url = gatewayUrl;
  if (url.rfind("ws://", 0) == 0) url = "http://" + url.substr(5);
  return detail::isClearTextToRemote(url);
}

}  // namespace qm
