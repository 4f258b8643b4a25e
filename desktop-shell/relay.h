#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/framing.h"

// The shell's half of the page relay: what a page request becomes on the pipe, the replies the
// shell makes up itself, and which core lines end the shell.
namespace qm::ui {

inline constexpr const char* kCoreGoneError = "与 Vodevuva 核心的连接已断开";
// Largest page request the shell reads: the core's own line limit, which an image at the
// store's size limit fits.
inline constexpr std::size_t kMaxPageRequestBytes = ipc::kMaxLineBytes;

struct PageRequest {
  // StartCore: the page asks the shell to start the core (again); it never reaches the core.
  // Clipboard: the page asks for what the clipboard holds, which its paste did not carry.
  enum class Kind { Drop, SelectOffline, StartCore, Clipboard, Forward };
  Kind kind = Kind::Drop;
  std::string id;          // "" when the request has none
  nlohmann::json message;  // the request object (Forward, SelectOffline)
};

// Reads one page message. Drop for anything that is not an object with a string method and
// (when present) a string id.
PageRequest readPageRequest(std::string_view text);

// The IPC line for a request: "v" set to the protocol version, compact, keys in order.
std::string coreLine(nlohmann::json message);
// The request that installs the package the user picked, under the page request's id.
std::string offlineInstallLine(nlohmann::json message, const std::string& path);

// The page's "core" event: the shell could not reach the core ("failed", with why) or lost it
// ("gone"), or is starting it ("starting"); `corePath` is the program it starts.
std::string coreStateEvent(const std::string& state, const std::string& error, const std::string& corePath);
std::string okReply(const std::string& id);
std::string canceledReply(const std::string& id);
std::string failureReply(const std::string& id);
// The answers to the page's clipboard request: the image as PNG, or nothing to paste (`png`
// empty), or an error for an image larger than a conversation takes; or the text offered.
std::string clipboardImageReply(const std::string& id, std::string_view png);
std::string clipboardTextReply(const std::string& id, std::string_view text);
// Largest clipboard image handed to the page, encoded: the store's own limit.
inline constexpr std::size_t kMaxClipboardImageBytes = 20 * 1024 * 1024;
// Largest clipboard text handed to the page: well past what one message may carry.
inline constexpr std::size_t kMaxClipboardTextBytes = 20 * 1024 * 1024;

// True only for an "update" event whose data says the install is restarting the core.
bool announcesRestart(std::string_view line);

// Page requests made before the first connection to the core, in order, bounded so a page
// cannot grow the shell without limit. A request that does not fit is refused.
class StartupQueue {
 public:
  explicit StartupQueue(std::size_t maxCount = 256, std::size_t maxBytes = 2 * ipc::kMaxLineBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  struct Entry {
    std::string id;
    std::string line;
  };
  bool push(Entry entry);
  std::deque<Entry> take();
  bool empty() const { return entries_.empty(); }

 private:
  std::size_t maxCount_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace qm::ui
