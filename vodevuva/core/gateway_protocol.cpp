#include "core/gateway_protocol.h"

#include "model/model.h"

namespace qm {

using json = nlohmann::json;

std::string dumpFrame(const json& frame) { return frame.dump(-1, ' ', false, json::error_handler_t::replace); }

json replyFrame(const std::string& type, const std::string& requestId, const std::string& valueKey, const json& value) {
  json frame = json::object();
  frame["type"] = type;
  frame["requestId"] = requestId;
  frame[valueKey] = value;
  return frame;
}

json taskStatusFrame(const std::string& requestId, const std::string& task, const std::string& phase,
                     const std::string& detail) {
  return json{{"type", "taskStatus"}, {"requestId", requestId}, {"task", task}, {"phase", phase}, {"detail", detail}};
}

std::string stringMember(const json& frame, const char* key, const std::string& fallback) {
  if (!frame.is_object()) throw std::runtime_error("command frame must be a JSON object");
  auto it = frame.find(key);
  if (it == frame.end()) return fallback;
  return it->get<std::string>();
}

std::string capabilityKey(const json& frame) {
  std::string id = stringMember(frame, "capabilityId");
  if (!id.empty()) return id;
  return stringMember(frame, "capability");
}

std::string describeFrameError(const std::exception& error) {
  // The parser's own message quotes the text it read last.
  if (auto* parse = dynamic_cast<const json::parse_error*>(&error))
    return "invalid JSON at byte " + std::to_string(parse->byte);
  const char* what = error.what();
  return what && *what ? what : "unknown error";
}

bool tokenSentInClear(const std::string& gatewayUrl) {
  std::string url = gatewayUrl;
  if (url.rfind("ws://", 0) == 0) url = "http://" + url.substr(5);
  return detail::isClearTextToRemote(url);
}

}  // namespace qm
