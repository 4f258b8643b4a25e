/*
 * Sorts page messages, builds the lines the shell sends to the core or back to the page, and spots
 * the core line that ends the shell. A page message goes through readPageRequest; its kind decides
 * whether coreLine or offlineInstallLine turns it into a core line, or the shell answers it with a
 * reply built here. While the first connection is under way, finished lines wait in StartupQueue.
 * Nothing here does I/O, and the queue, the only state, takes no lock: the shell uses it from its
 * main loop alone.
 */
#include "desktop-shell/relay.h"

#include "protocol/envelope.h"
#include "protocol/names.h"

namespace qm::ui {

using json = nlohmann::json;

// Each early return gives back the default request, Drop with an empty id; the id is filled in
// only once the checks have passed.
PageRequest readPageRequest(std::string_view text) {
  PageRequest request;
  if (text.size() > kMaxPageRequestBytes) return request;
  json message;
  try {
    message = ipc::parseLine(text);
  } catch (const std::exception&) {
    return request;
  }
  if (!message.is_object()) return request;
  const auto method = message.find("method");
  if (method != message.end() && !method->is_string()) return request;
  const auto id = message.find("id");
  if (id != message.end() && !id->is_string()) return request;
  request.id = id == message.end() ? std::string() : id->get<std::string>();
  const std::string name = method == message.end() ? std::string() : method->get<std::string>();
  request.kind = name == "market.selectOffline" ? PageRequest::Kind::SelectOffline
                 : name == "shell.startCore"      ? PageRequest::Kind::StartCore
                 : name == "shell.clipboard"      ? PageRequest::Kind::Clipboard
                                                  : PageRequest::Kind::Forward;
  // Moved last: `method` and `id` are iterators into `message`, so their strings are copied out
  // before this.
  request.message = std::move(message);
  return request;
}

std::string coreLine(json message) {
  // Overwrites a "v" the page sent. The message must be an object, since indexing an array or a
  // string by key throws.
  message["v"] = ipc::kProtocolVersion;
  return ipc::dumpLine(message);
}

std::string offlineInstallLine(json message, const std::string& path) {
  message["method"] = std::string(ipc::method::kMarketInstallOffline);
  // Replaces the page's params whole, so only the picked path reaches the core.
  message["params"] = json{{"path", path}};
  return coreLine(std::move(message));
}

std::string coreStateEvent(const std::string& state, const std::string& error, const std::string& corePath) {
  return ipc::dumpLine(json{{"event", "core"}, {"data", {{"state", state}, {"error", error}, {"corePath", corePath}}}});
}

std::string okReply(const std::string& id) { return ipc::dumpLine(json{{"id", id}, {"ok", true}, {"result", json::object()}}); }

std::string canceledReply(const std::string& id) {
  return ipc::dumpLine(json{{"id", id}, {"ok", true}, {"result", {{"canceled", true}}}});
}

std::string failureReply(const std::string& id) {
  return ipc::dumpLine(json{{"id", id}, {"ok", false}, {"error", kCoreGoneError}});
}

namespace {
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the unsigned char casts, bytes from 0x80 up could sign-extend and spoil the higher
    // bits. "Man" gives 0x4D616E, which becomes "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One or two bytes are left: "M" becomes "TQ==", "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], two ? kDigits[(v >> 6) & 63] : '=', '='};
  }
  return out;
}
}  // namespace

std::string clipboardImageReply(const std::string& id, std::string_view png) {
  if (png.empty()) return ipc::dumpLine(json{{"id", id}, {"ok", true}, {"result", {{"image", false}}}});
  // The limit applies to the raw PNG; at exactly 20 MiB it passes and grows to 27962028 base64
  // characters.
  if (png.size() > kMaxClipboardImageBytes) return ipc::dumpLine(json{{"error", "附件超过 20 MB 上限"}, {"id", id}, {"ok", false}});
  return ipc::dumpLine(
      json{{"id", id}, {"ok", true}, {"result", {{"dataBase64", base64(png)}, {"filename", "screenshot.png"}, {"image", true}}}});
}

std::string clipboardTextReply(const std::string& id, std::string_view text) {
  if (text.empty()) return clipboardImageReply(id, "");
  if (text.size() > kMaxClipboardTextBytes) return ipc::dumpLine(json{{"error", "剪贴板中的文字超过 20 MB，无法粘贴"}, {"id", id}, {"ok", false}});
  return ipc::dumpLine(json{{"id", id}, {"ok", true}, {"result", {{"image", false}, {"text", std::string(text)}}}});
}

bool announcesRestart(std::string_view line) {
  // Cheap refusal first: nearly every line is something else.
  if (line.find("restarting") == std::string_view::npos) return false;
  json message;
  try {
    message = ipc::parseLine(line);
  } catch (const std::exception&) {
    return false;
  }
  // The word may also occur inside ordinary text, so the structure decides.
  if (!message.is_object()) return false;
  const auto event = message.find("event");
  if (event == message.end() || !event->is_string() || *event != ipc::event::kUpdate) return false;
  const auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return false;
  const auto stage = data->find("installStage");
  return stage != data->end() && stage->is_string() && *stage == "restarting";
}

bool StartupQueue::push(Entry entry) {
  // An exact fit is accepted, and only lines count towards the bytes, not ids. A refusal leaves
  // the queue unchanged.
  if (entries_.size() >= maxCount_ || bytes_ + entry.line.size() > maxBytes_) return false;
  // Counted before the move, which leaves the line's size unspecified.
  bytes_ += entry.line.size();
  entries_.push_back(std::move(entry));
  return true;
}

std::deque<StartupQueue::Entry> StartupQueue::take() {
  // Reset together with the entries, so a later connection attempt has the full budget again.
  bytes_ = 0;
  return std::exchange(entries_, {});
}

}  // namespace qm::ui
