#include "chat/chat.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/sha256.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

using nlohmann::json;
using runtime::RunState;

// The store is our own file, but 50 long conversations may well pass the limits meant for peers.
// Every element takes at least one byte of text, so the byte bound is the one that counts.
JsonLimits storeLimits(std::size_t writeLimit) {
  JsonLimits limits;
  limits.maxBytes = writeLimit * 2;
  limits.maxElements = limits.maxBytes;
  return limits;
}

std::string indexText(const std::vector<std::string>& ids) { return dumpStateJson(json{{"conversations", ids}}); }

// The names of the files that writes cut off by a crash may have left temporaries of.
std::vector<std::string> temporaryOwners(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (const auto mark = name.rfind(".tmp-"); mark != std::string::npos && mark > 0) names.push_back(name.substr(0, mark));
  }
  return names;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <typename T>
T member(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return it->get<T>();  // another type throws: the element is passed over
}

json arrayMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return json::array();
  if (!it->is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not an array");
  return *it;
}

std::int64_t integerMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
  return it->get<std::int64_t>();
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool running(RunState state) { return state != RunState::IDLE && !runtime::isTerminal(state); }

// Every stored member but "messages" and "transcript".
json fieldsJson(const ChatService::Conversation& c) {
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

ChatService::Conversation conversationFrom(const json& element) {
  if (!element.is_object()) throw std::invalid_argument("element is not an object");
  ChatService::Conversation c;
  c.id = member<std::string>(element, "id", "");
  if (c.id.empty()) return c;
  c.title = member<std::string>(element, "title", "新会话");
  c.updatedAtMs = integerMember(element, "updatedAtMs");
  c.messages = arrayMember(element, "messages");
  c.transcript = arrayMember(element, "transcript");
  c.toolNames = member<std::vector<std::string>>(element, "toolNames", {});
  c.activatedTools = member<std::vector<std::string>>(element, "activatedTools", {});
  c.requirePlanApproval = member<bool>(element, "requirePlanApproval", false);
  c.remoteControlled = member<bool>(element, "remoteControlled", startsWith(c.id, "gateway:"));
  c.workspace = member<std::string>(element, "workspace", "");
  const std::string access = member<std::string>(element, "access", c.workspace.empty() ? "none" : "write");
  c.access = runtime::parseWorkspaceAccess(access);
  if (c.access == runtime::WorkspaceAccess::UNKNOWN) c.unknownAccess = access;
  return c;
}

// Reads the conversations of an older chats.json one at a time: only the element being read is
// built, each within the nesting and element bounds of a store file. An element past them is
// handed on as a string, which no conversation is, so it is passed over like any bad element.
class LegacyElements {
 public:
  using Take = std::function<void(json)>;
  LegacyElements(const JsonLimits& limits, Take take) : limits_(limits), take_(std::move(take)) {}
  std::size_t structureFaults() const { return faults_; }

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(json::string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json()); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    if (depth_ == 1) rootKey_ = k;
    else if (building()) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Depth 1 is the root, 2 the list of conversations, 3 and on an element.
  bool building() const { return inList_ && depth_ >= 3; }
  bool value(json v) {
    if (depth_ == 0) {
      ++faults_;  // the root is no object
      return true;
    }
    if (depth_ == 1) {
      if (rootKey_ == "conversations") ++faults_;  // not a list
      return true;
    }
    if (!inList_) return true;
    if (depth_ == 2) {
      take_(std::move(v));
      return true;
    }
    if (++elements_ > limits_.maxElements) tooMuch_ = true;
    if (!tooMuch_) place(std::move(v));
    return true;
  }
  bool open(json container) {
    ++depth_;
    if (depth_ == 1) {
      if (!container.is_object()) ++faults_;
      rootIsObject_ = container.is_object();
      return true;
    }
    if (depth_ == 2) {
      if (rootIsObject_ && rootKey_ == "conversations") {
        if (container.is_array()) inList_ = true;
        else ++faults_;
      }
      return true;
    }
    if (!inList_) return true;
    if (depth_ == 3) {
      element_ = std::move(container);
      stack_.assign(1, &element_);
      elements_ = 1;
      tooMuch_ = false;
      return true;
    }
    if (++elements_ > limits_.maxElements || depth_ - 2 > limits_.maxDepth) tooMuch_ = true;
    if (!tooMuch_) stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (building() && !tooMuch_) {
      if (depth_ == 3) {
        stack_.clear();
        take_(std::move(element_));
        element_ = json();
      } else {
        stack_.pop_back();
      }
    } else if (building() && depth_ == 3) {
      stack_.clear();
      element_ = json();
      take_(json("too large or too deep"));
    }
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }
  json* place(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  JsonLimits limits_;
  Take take_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  std::string rootKey_;
  bool inList_ = false;
  json element_;
  std::vector<json*> stack_;
  std::string key_;
  std::size_t elements_ = 0;
  bool tooMuch_ = false;
  std::size_t faults_ = 0;
};

// Closes a run that a restart cut off; true when it did.
bool recoverInterrupted(ChatService::Conversation& c) {
  const runtime::SessionSnapshot snapshot = c.actor->snapshot();
  if (snapshot.state != RunState::RUNNING && snapshot.state != RunState::WAITING_TASKS &&
      snapshot.state != RunState::CANCELLING)
    return false;
  runtime::RuntimeUpdate update;
  update.updateId = "startup-recovery-" + std::to_string(snapshot.lastSequence);
  update.runId = snapshot.runId;
  update.turnId = snapshot.turnId;
  update.type = runtime::AgentEventType::run_failed;
  update.payload = json{{"code", "VODEVUVA_RESTARTED"},
                        {"error", "Vodevuva restarted before the run reached a terminal state"}};
  const auto result = c.actor->endRun(update);
  if (!result.accepted) throw std::runtime_error("cannot close interrupted local chat run: " + result.error);
  c.messages.push_back(
      json{{"role", "assistant"}, {"content", "The previous run was interrupted because the Vodevuva restarted."}});
  c.transcript.push_back(json{{"role", "assistant"},
                              {"content", "（上一次运行因 Vodevuva 重启而中断）"},
                              {"steps", json::array()},
                              {"failed", true},
                              {"atMs", nowEpochMs()}});
  return true;
}

bool endsAsked(const json& transcript) {
  return transcript.is_array() && !transcript.empty() && transcript.back().is_object() &&
         transcript.back().value("role", "") == "user";
}

// A run the journal holds as ended while the file ends with the user's words: the process went
// before the file took the ending. The ending is put back from the journal; true when anything
// was added.
bool restoreEnding(ChatService::Conversation& c) {
  const runtime::SessionSnapshot snapshot = c.actor->snapshot();
  if (!runtime::isTerminal(snapshot.state) || snapshot.runId.empty() || !endsAsked(c.transcript)) return false;
  const std::uint64_t page = 64;
  std::optional<runtime::AgentEvent> ending;
  try {
    const auto read = c.actor->read(snapshot.lastSequence > page ? snapshot.lastSequence - page : 0, page);
    for (const auto& event : read.events)
      if (event.runId == snapshot.runId &&
          (event.type == runtime::AgentEventType::run_completed || event.type == runtime::AgentEventType::run_failed ||
           event.type == runtime::AgentEventType::run_cancelled))
        ending = event;
  } catch (const std::exception& e) {
    logLine(LogLevel::Warn, "journal of conversation " + logQuote(c.id) + " not read back: " + describe(e));
  }
  const json none;
  const json& payload = ending && ending->payload.is_object() ? ending->payload : none;
  auto text = [&](const char* key) {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string content = text("content");
  bool failed = !ending || ending->type != runtime::AgentEventType::run_completed;
  if (ending && text("code") == "VODEVUVA_RESTARTED") content = "（上一次运行因 Vodevuva 重启而中断）";
  else if (content.empty() && ending && ending->type == runtime::AgentEventType::run_cancelled) content = "（已取消）";
  else if (content.empty() && !text("error").empty()) content = "对话失败：" + text("error");
  const bool lost = content.empty();
  if (lost) {
    content = std::string(ChatService::kAnswerLostText);
    failed = true;
  }
  if (!failed) c.messages.push_back(json{{"role", "assistant"}, {"content", content}});
  c.transcript.push_back(json{{"role", "assistant"},
                              {"content", content},
                              {"steps", json::array()},
                              {"failed", failed},
                              {"atMs", ending ? ending->timestampMs : nowEpochMs()}});
  logLine(LogLevel::Warn, "conversation " + logQuote(c.id) + ": the ending of run " + logQuote(snapshot.runId) +
                              (lost ? " was lost; a note says so" : " was put back from its journal"));
  return true;
}

}  // namespace

ChatService::ChatService(runtime::TaskScheduler& scheduler, ModelService& modelService,
                         const CapabilityRegistry& registry, const CapabilityPolicy& policy,
                         AttachmentStore& attachments, runtime::AgentEventStore& eventStore,
                         std::filesystem::path dataDir, EventSink eventSink, ToolInvoker toolInvoker,
                         CancelNotifier cancelNotifier, WorkspaceAdmission workspaceAdmission)
    : scheduler_(scheduler),
      modelService_(modelService),
      registry_(registry),
      policy_(policy),
      attachments_(attachments),
      eventStore_(eventStore),
      storeDir_(dataDir / "conversations"),
      indexPath_(dataDir / "conversations.json"),
      legacyPath_(dataDir / "chats.json"),
      eventSink_(std::move(eventSink)),
      toolInvoker_(std::move(toolInvoker)),
      cancelNotifier_(std::move(cancelNotifier)),
      workspaceAdmission_(std::move(workspaceAdmission)),
      writer_("chat-store", storeDir_, StateWriter::Commit([this](std::string* error) { return writeStore(error); })) {
  writer_.setRetryDelay(kStoreRetryDelay);
}

ChatService::~ChatService() { shutdown(); }

void ChatService::setStoreWriteFunction(StateWriter::WriteFn write) {
  std::lock_guard<std::mutex> lock(writeFnMutex_);
  writeFn_ = std::move(write);
}

std::string ChatService::conversationFileName(const std::string& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += ch;
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  // "~" never comes out of the escaping above, so the two kinds of name cannot meet.
  if (name.empty() || name.size() > 200) name = "~" + sha256Hex(id);
  return name + ".json";
}

std::filesystem::path ChatService::conversationPath(const std::string& id) const {
  return storeDir_ / conversationFileName(id);
}

void ChatService::load() { loadStore(); }

void ChatService::markUnreadable(const std::filesystem::path& what, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadable_.empty())
      unreadable_ = "无法读取会话存储 " + what.string() + "（" + reason +
                    "）。为免覆盖已有会话，在能读取之前不保存任何更改；请检查其权限后重试。";
  }
  logLine(LogLevel::Error, "conversation store " + what.string() + " cannot be read (" + reason +
                               "); nothing is written or removed until it can be read");
  writer_.block();
}

bool ChatService::unreadableNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !unreadable_.empty();
}

std::string ChatService::storeRefusal() {
  std::unique_lock<std::mutex> reload(reloadMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadable_.empty()) return {};
    // Read again only with nothing under way, and not more than once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReload_ < std::chrono::seconds(1)) return unreadable_;
    for (const auto& [id, c] : conversations_)
      if (!removable(c)) return unreadable_;
    lastReload_ = now;
    // Nothing in memory is newer than the disk: every change was refused meanwhile.
    reading_ = true;
    conversations_.clear();
    order_.clear();
    touched_.clear();
    touchedAll_ = true;
    unsaved_.clear();
    onDisk_.clear();
    missing_.clear();
    unreadable_.clear();
  }
  stored_.clear();  // the writer is blocked: no write runs now
  indexed_.reset();
  converting_ = false;
  keepLegacy_ = false;
  writer_.unblock();
  loadStore();
  std::lock_guard<std::mutex> lock(mutex_);
  if (unreadable_.empty()) logLine(LogLevel::Info, "conversation store " + storeDir_.string() + " can be read again");
  return unreadable_;
}

void ChatService::loadStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = true;
  }
  // Whole or not, what could be read is all there is until the next read.
  struct Read {
    ChatService& service;
    ~Read() {
      std::lock_guard<std::mutex> lock(service.mutex_);
      service.reading_ = false;
    }
  } read{*this};
  int removed = pf::removeStaleTemporaries(legacyPath_.parent_path(),
                                           {legacyPath_.filename().string(), indexPath_.filename().string()});
  removed += pf::removeStaleTemporaries(storeDir_, temporaryOwners(storeDir_));
  if (removed > 0)
    logLine(LogLevel::Warn, "removed " + std::to_string(removed) + " temporary file(s) an interrupted write of the "
                                "conversations left");
  bool write = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    setAsideAny_ = false;
  }
  const bool converting = loadLegacy();
  if (!converting) loadFiles(write);
  if (converting || write) persist();
  if (converting && !flush())
    logLine(LogLevel::Error, legacyPath_.string() + " could not be converted yet; it stays until a write succeeds");
  sweepJournals();
}

void ChatService::sweepJournals() {
  // Under the mutex, so that no conversation is made meanwhile whose journal is not counted.
  std::lock_guard<std::mutex> lock(mutex_);
  // Only over a store read whole: a conversation not read, or set aside, may still be wanted.
  if (!unreadable_.empty() || !missing_.empty() || setAsideAny_ || keepLegacy_) return;
  std::set<std::string> kept(order_.begin(), order_.end());
  kept.insert(leaving_.begin(), leaving_.end());
  const std::size_t removed = eventStore_.removeSessionsExcept(kept);
  if (removed > 0)
    logLine(LogLevel::Info, "removed " + std::to_string(removed) + " journal(s) no conversation owns (deletions cut short)");
}

std::string ChatService::conversationText(const json& fields, const json& messages, const json& transcript) {
  json whole = fields;
  whole["messages"] = messages;
  whole["transcript"] = transcript;
  return dumpStateJson(whole);
}

void ChatService::shed(Conversation& c) {
  if (!c.loaded) return;
  c.messageImages = attachmentIdsOf(c.messages);
  c.transcriptImages = transcriptImagesOf(c.transcript);
  c.endsAsked = endsAsked(c.transcript);
  c.emptyTranscript = c.transcript.is_array() && c.transcript.empty();
  c.messages = json::array();
  c.transcript = json::array();
  c.loaded = false;
}

bool ChatService::readContent(const std::string& id, json& messages, json& transcript, std::string* error) const {
  StateFileRead read = readStateFile(conversationPath(id), storeLimits(storeLimit_.load()));
  try {
    if (read.status != StateFileStatus::Loaded)
      throw std::runtime_error(read.detail.empty() ? std::string("it is missing") : read.detail);
    Conversation c = conversationFrom(read.document);
    if (c.id != id) throw std::invalid_argument("it holds another conversation");
    messages = std::move(c.messages);
    transcript = std::move(c.transcript);
    return true;
  } catch (const std::exception& e) {
    const std::string why = "file of conversation " + logQuote(id) + " cannot be read back: " + describe(e);
    logLine(LogLevel::Error, why);
    if (error) *error = why;
    return false;
  }
}

void ChatService::holdContent(Conversation& c, json messages, json transcript) {
  c.messages = std::move(messages);
  c.transcript = std::move(transcript);
  c.messageImages.clear();
  c.transcriptImages.clear();
  c.loaded = true;
}

bool ChatService::loadLocked(Conversation& c) {
  c.lastUse = ++useTick_;
  if (c.loaded) return true;
  json messages, transcript;
  if (!readContent(c.id, messages, transcript, nullptr)) return false;
  holdContent(c, std::move(messages), std::move(transcript));
  return true;
}

bool ChatService::loadBusy(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) return false;
    it->second.lastUse = ++useTick_;
    if (it->second.loaded) return true;
  }
  // Busy: nothing takes it out of memory or removes it meanwhile; another change may load it too.
  json messages, transcript;
  if (!readContent(id, messages, transcript, nullptr)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return false;
  Conversation& c = it->second;
  if (!c.loaded) {
    holdContent(c, std::move(messages), std::move(transcript));
  }
  return true;
}

void ChatService::trimLocked() {
  if (touchedAll_) return;
  // Loaded idle conversations whose files hold them as they are, most recently used first.
  std::vector<std::pair<std::uint64_t, Conversation*>> idle;
  for (auto& [id, c] : conversations_) {
    if (!c.loaded || !removable(c) || touched_.count(id) > 0 || unsaved_.count(id) > 0) continue;
    auto stored = stored_.find(id);
    if (stored == stored_.end()) continue;
    // Every change sets the update time or the length of the lists, or marks it touched.
    const StoredConversation& s = stored->second;
    if (!c.messages.is_array() || !c.transcript.is_array() || c.messages.size() != s.messageCount ||
        c.transcript.size() != s.transcriptCount || fieldsJson(c) != s.fields)
      continue;
    idle.emplace_back(c.lastUse, &c);
  }
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t kept = 0, bytes = 0;
  for (const auto& [use, c] : idle) {
    const std::size_t size = stored_.at(c->id).size;
    if (kept < kCachedConversations && bytes + size <= kCachedBytes) {
      ++kept;
      bytes += size;
      continue;
    }
    shed(*c);
  }
}

bool ChatService::addLoaded(Conversation c, std::optional<StoredConversation> stored) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conversations_.count(c.id) > 0) throw std::invalid_argument("the id is listed twice");
  }
  // Closed and shed outside the mutex, which chat.list takes meanwhile.
  c.actor = std::make_shared<runtime::SessionActor>(c.id, eventStore_);
  if (!c.loaded) {
    const RunState state = c.actor->snapshot().state;
    if (state == RunState::RUNNING || state == RunState::WAITING_TASKS || state == RunState::CANCELLING ||
        (runtime::isTerminal(state) && c.endsAsked)) {
      json messages, transcript;
      if (!readContent(c.id, messages, transcript, nullptr))
        throw std::runtime_error("its file cannot be read back to close its interrupted run");
      holdContent(c, std::move(messages), std::move(transcript));
    }
  }
  bool recovered = recoverInterrupted(c);
  if (!recovered) recovered = restoreEnding(c);
  if (stored && !recovered) shed(c);
  c.lastUse = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conversations_.count(c.id) > 0) throw std::invalid_argument("the id is listed twice");
  if (stored) {
    onDisk_[c.id] = DiskMark{stored->messageCount, stored->transcriptCount, stored->fields};
    stored_[c.id] = std::move(*stored);
  }
  order_.push_back(c.id);
  const std::string key = c.id;
  conversations_.emplace(key, std::move(c));
  return recovered;
}

bool ChatService::loadLegacy() {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(legacyPath_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  const JsonLimits limits = storeLimits(storeLimit_.load());
  // A first pass only checks the text, so that a damaged file is set aside whole, as before,
  // and never half converted; the second builds one conversation at a time.
  auto setLegacyAside = [&](const std::string& why) {
    std::filesystem::path aside = legacyPath_;
    aside += ".damaged-" + std::to_string(nowEpochMs());
    std::error_code renameError;
    std::filesystem::rename(legacyPath_, aside, renameError);
    if (renameError) {
      markUnreadable(legacyPath_, why + "; " + renameError.message());
      return;
    }
    logLine(LogLevel::Warn, legacyPath_.string() + " is damaged (" + why + "); kept as " + aside.string() +
                                ", starting without it");
  };
  if (ec) {
    markUnreadable(legacyPath_, ec.message());
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    setLegacyAside("it is not a file");
    return false;
  }
  {
    std::ifstream in(legacyPath_, std::ios::binary);
    if (!in) {
      markUnreadable(legacyPath_, std::error_code(errno, std::generic_category()).message());
      return false;
    }
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(legacyPath_, sizeError);
    if (sizeError) {
      markUnreadable(legacyPath_, sizeError.message());
      return false;
    }
    if (size > limits.maxBytes) {
      setLegacyAside("it is larger than " + std::to_string(limits.maxBytes) + " bytes");
      return false;
    }
    const bool wellFormed = json::accept(in);
    if (in.bad()) {
      markUnreadable(legacyPath_, "it cannot be read");
      return false;
    }
    if (!wellFormed) {
      setLegacyAside("it is not well-formed JSON");
      return false;
    }
  }

  // chats.json may be older than the conversation files: an older version run again after this
  // one wrote them. Nothing is deleted for it: the newer copy of each conversation wins by its
  // update time, and the older one is kept aside. The files are read first, one at a time, and
  // kept as what the list shows.
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(storeDir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindError;
    if (endsWith(name, ".json") && it->is_regular_file(kindError) && !it->is_symlink(kindError)) files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    markUnreadable(storeDir_, ec.message());
    return false;
  }
  std::sort(files.begin(), files.end());
  struct OnDisk {
    ReadConversation read;
    std::filesystem::path file;
  };
  std::map<std::string, OnDisk> onDisk;
  std::vector<std::string> fileOrder;
  for (const auto& file : files) {
    auto read = readConversationFile(file, {});
    if (!read) continue;  // set aside, or the store is unreadable and nothing is written
    shed(read->c);
    const std::string id = read->c.id;
    fileOrder.push_back(id);
    onDisk.emplace(id, OnDisk{std::move(*read), file});
  }
  if (unreadableNow()) return false;

  std::size_t skipped = 0;
  std::set<std::string> seen;
  bool writeFailed = false;
  bool abandoned = false;
  auto add = [&](Conversation c, std::optional<StoredConversation> stored) {
    const std::string id = c.id;
    try {
      addLoaded(std::move(c), std::move(stored));
    } catch (const std::exception& e) {
      ++skipped;
      logLine(LogLevel::Warn, "conversation " + logQuote(id) + " passed over at start-up: " + logQuote(describe(e), 300));
    }
  };
  auto take = [&](json element) {
    if (abandoned) return;
    try {
      Conversation c = conversationFrom(element);
      element = json();
      if (c.id.empty()) return;
      if (!seen.insert(c.id).second) throw std::invalid_argument("the id is listed twice");
      json fields = fieldsJson(c);
      std::string text = conversationText(fields, c.messages, c.transcript);
      std::string digest = sha256Hex(text);
      if (auto known = onDisk.find(c.id); known != onDisk.end()) {
        OnDisk file = std::move(known->second);
        onDisk.erase(known);
        if (file.read.stored.digest == digest) {
          add(std::move(file.read.c), std::move(file.read.stored));
          return;
        }
        if (file.read.c.updatedAtMs >= c.updatedAtMs) {
          logLine(LogLevel::Warn, file.file.string() + " is newer than its copy in " + legacyPath_.string() +
                                      "; the file is kept, and so is " + legacyPath_.string());
          ++skipped;
          add(std::move(file.read.c), std::move(file.read.stored));
          return;
        }
        const std::filesystem::path aside = copyStateFileAside(file.file);
        if (aside.empty()) {
          markUnreadable(file.file, "an older copy that cannot be kept aside");
          abandoned = true;
          return;
        }
        logLine(LogLevel::Warn, legacyPath_.string() + " holds a newer copy of " + file.file.string() +
                                    "; the file's is kept as " + aside.string());
      }
      // Written at once, so that it need not stay in memory; one that could not be stays for the
      // writer, which finishes the conversion.
      std::optional<StoredConversation> stored;
      if (!writeFailed) {
        std::string error;
        if (writeStoreFile(conversationPath(c.id), text, &error)) {
          stored = StoredConversation{std::move(fields), std::move(digest), c.messages.size(), c.transcript.size(),
                                      text.size()};
        } else {
          writeFailed = true;
          logLine(LogLevel::Warn, "conversion of " + legacyPath_.string() + " left to the writer: " + error);
        }
      }
      text.clear();
      text.shrink_to_fit();
      add(std::move(c), std::move(stored));
    } catch (const std::exception& e) {
      ++skipped;
      logLine(LogLevel::Warn, "conversation passed over at start-up: " + logQuote(describe(e), 300));
    }
  };
  LegacyElements elements(limits, take);
  bool parsed = false;
  {
    std::ifstream in(legacyPath_, std::ios::binary);
    parsed = in && json::sax_parse(in, &elements) && !in.bad();
  }
  if (!parsed && !abandoned) markUnreadable(legacyPath_, "it changed or could not be read while it was converted");
  if (!parsed || abandoned) {
    // Nothing of a conversion cut short is kept: the next read starts it again.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conversations_.clear();
      order_.clear();
      onDisk_.clear();
    }
    stored_.clear();
    return false;
  }
  skipped += elements.structureFaults();
  for (const auto& id : fileOrder) {
    auto known = onDisk.find(id);
    if (known == onDisk.end()) continue;
    logLine(LogLevel::Info, known->second.file.string() + " is not in " + legacyPath_.string() + "; kept");
    add(std::move(known->second.read.c), std::move(known->second.read.stored));
  }
  if (skipped > 0)
    logLine(LogLevel::Warn, std::to_string(skipped) + " conversation(s) of " + legacyPath_.string() +
                                " were not loaded from it; the file is kept beside the converted store");
  indexed_.reset();
  converting_ = true;
  keepLegacy_ = skipped > 0;
  logLine(LogLevel::Info, "converting " + legacyPath_.string() + " to one file per conversation in " + storeDir_.string());
  return true;
}

void ChatService::setAside(const std::filesystem::path& file, const std::string& why) {
  std::filesystem::path aside = file;
  aside += ".skipped-" + std::to_string(nowEpochMs());
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    // Left where it is, the next start would take it for a file no conversation owns.
    logLine(LogLevel::Error, file.string() + " could not be loaded (" + why + ") and cannot be moved aside (" +
                                 ec.message() + ")");
    markUnreadable(file, why + "; " + ec.message());
    return;
  }
  logLine(LogLevel::Warn, file.string() + " could not be loaded (" + why + "); kept as " + aside.string());
  std::lock_guard<std::mutex> lock(mutex_);
  setAsideAny_ = true;
}

std::optional<ChatService::ReadConversation> ChatService::readConversationFile(const std::filesystem::path& file,
                                                                               const std::string& expectedId) {
  StateFileRead read = readStateFile(file, storeLimits(storeLimit_.load()));
  if (read.status == StateFileStatus::Unreadable) {
    markUnreadable(file, read.detail);
    std::lock_guard<std::mutex> lock(mutex_);
    missing_.insert(expectedId.empty() ? file.filename().string() : expectedId);
  }
  if (read.status == StateFileStatus::SetAside) {
    std::lock_guard<std::mutex> lock(mutex_);
    setAsideAny_ = true;
  }
  if (read.status != StateFileStatus::Loaded) return std::nullopt;  // a damaged file is set aside alone
  try {
    Conversation c = conversationFrom(read.document);
    read.document = json();
    if (c.id.empty()) throw std::invalid_argument("it holds no id");
    if (expectedId.empty() ? conversationFileName(c.id) != file.filename().string() : c.id != expectedId)
      throw std::invalid_argument("it holds another conversation");
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file, sizeError);
    ReadConversation result;
    result.stored.fields = fieldsJson(c);
    result.stored.digest = sha256Hex(conversationText(result.stored.fields, c.messages, c.transcript));
    result.stored.messageCount = c.messages.size();
    result.stored.transcriptCount = c.transcript.size();
    result.stored.size = sizeError ? 0 : static_cast<std::size_t>(size);
    result.c = std::move(c);
    return result;
  } catch (const std::exception& e) {
    setAside(file, describe(e));
    return std::nullopt;
  }
}

void ChatService::loadFiles(bool& write) {
  StateFileRead index = readStateFile(indexPath_, storeLimits(storeLimit_.load()));
  if (index.status == StateFileStatus::Unreadable) {
    markUnreadable(indexPath_, index.detail);
    return;
  }
  std::map<std::string, std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(storeDir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindError;
    if (endsWith(name, ".json") && it->is_regular_file(kindError) && !it->is_symlink(kindError)) files[name] = it->path();
  }
  // A folder that cannot be listed is not empty: the files it holds are unknown.
  const bool listed = !ec || ec == std::errc::no_such_file_or_directory;
  if (!listed) markUnreadable(storeDir_, ec.message());
  auto add = [&](ReadConversation read, const std::filesystem::path& file) {
    try {
      if (addLoaded(std::move(read.c), std::move(read.stored))) write = true;
    } catch (const std::exception& e) {
      setAside(file, describe(e));
      write = true;
    }
  };

  std::optional<std::vector<std::string>> listedIds;
  if (index.status == StateFileStatus::Loaded) {
    const json& root = index.document;
    auto list = root.is_object() ? root.find("conversations") : root.end();
    if (root.is_object() && list != root.end() && list->is_array()) {
      listedIds.emplace();
      std::set<std::string> seen;
      for (const json& id : *list) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty() && seen.insert(id.get<std::string>()).second)
          listedIds->push_back(id.get<std::string>());
        else
          logLine(LogLevel::Warn, "entry of " + indexPath_.string() + " passed over: " + logQuote(id.dump(), 300));
      }
    } else {
      setAside(indexPath_, "it lists no conversations");
    }
  }

  if (listedIds) {
    indexed_ = *listedIds;
    for (const auto& id : *listedIds) {
      auto file = files.find(conversationFileName(id));
      if (file == files.end() && !listed) {
        // Its name may still be opened in a folder that can be searched but not listed.
        if (auto c = readConversationFile(conversationPath(id), id)) add(std::move(*c), conversationPath(id));
        continue;
      }
      if (file == files.end()) {
        logLine(LogLevel::Warn, "conversation " + logQuote(id) + " of " + indexPath_.string() + " has no file; passed over");
        write = true;
        continue;
      }
      const std::filesystem::path path = file->second;
      files.erase(file);
      if (auto c = readConversationFile(path, id)) add(std::move(*c), path);
      else write = true;
    }
    // The index is written after a new conversation's file and before a removed one's file goes:
    // a file it does not name is of a creation never answered or of a removal cut off. Nothing
    // goes while any part of the store could not be read.
    if (unreadableNow()) return;
    for (const auto& [name, path] : files) {
      if (pf::removeFileDurable(path)) logLine(LogLevel::Info, "removed " + path.string() + ", which no conversation owns");
    }
    return;
  }
  // No index to be read: every conversation file there is, least recently updated first.
  std::vector<std::pair<ReadConversation, std::filesystem::path>> found;
  for (const auto& [name, path] : files)
    if (auto read = readConversationFile(path, {})) {
      shed(read->c);  // read back if its run needs closing
      found.emplace_back(std::move(*read), path);
    }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.c.updatedAtMs, a.first.c.id) < std::tie(b.first.c.updatedAtMs, b.first.c.id);
  });
  for (auto& [c, path] : found) add(std::move(c), path);
  if (!files.empty()) write = true;
}

void ChatService::persist() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    touchedAll_ = true;
  }
  writer_.request();
}

void ChatService::persist(const std::string& id) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    touched_.insert(id);
    // Nothing is written while the store cannot be read: the change lives in memory only.
    if (!unreadable_.empty()) unsaved_.insert(id);
  }
  writer_.request();
}

bool ChatService::flush() const { return writer_.flush(); }

bool ChatService::persistNow(const std::string& id) const {
  persist(id);
  return flush();
}

bool ChatService::savedLocked(const Conversation& c) const {
  if (unsaved_.count(c.id) > 0 || touched_.count(c.id) > 0) return false;
  if (!c.loaded) return true;  // only one its file holds as it is leaves memory
  auto mark = onDisk_.find(c.id);
  return mark != onDisk_.end() && c.messages.is_array() && c.transcript.is_array() &&
         c.messages.size() == mark->second.messageCount && c.transcript.size() == mark->second.transcriptCount &&
         fieldsJson(c) == mark->second.fields;
}

bool ChatService::writeStoreFile(const std::filesystem::path& file, std::string_view text, std::string* error) {
  StateWriter::WriteFn write;
  {
    std::lock_guard<std::mutex> lock(writeFnMutex_);
    write = writeFn_;
  }
  return write ? write(file, text, error) : pf::writeFileAtomic(file, text, 0600, error);
}

bool ChatService::writeStore(std::string* error) {
  // Only conversations that differ from their file are serialised and written, outside the mutex.
  std::vector<std::string> ids;
  struct Copy {
    json fields;
    json messages;
    json transcript;
  };
  std::map<std::string, Copy> copies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : order_) {
      auto it = conversations_.find(id);
      if (it == conversations_.end()) continue;
      const Conversation& c = it->second;
      ids.push_back(id);
      // One out of memory is as its file holds it.
      if (!c.loaded) continue;
      auto last = stored_.find(id);
      if (last != stored_.end() && !touchedAll_ && touched_.count(id) == 0) continue;
      copies[id] = Copy{fieldsJson(c), c.messages, c.transcript};
    }
    touched_.clear();
    touchedAll_ = false;
  }
  std::map<std::string, StoredConversation> changed;
  std::map<std::string, std::string> texts;
  std::map<std::string, DiskMark> marks;  // what the files hold once this write is whole
  for (auto& [id, copy] : copies) {
    std::string text = conversationText(copy.fields, copy.messages, copy.transcript);
    std::string digest = sha256Hex(text);
    marks[id] = DiskMark{copy.messages.size(), copy.transcript.size(), copy.fields};
    if (auto last = stored_.find(id); last != stored_.end() && last->second.digest == digest) continue;
    changed[id] = StoredConversation{std::move(copy.fields), std::move(digest), copy.messages.size(),
                                     copy.transcript.size(), text.size()};
    texts[id] = std::move(text);
  }
  copies.clear();
  // A write that does not finish leaves its changes to be looked for again, and the
  // conversations it did not write shown as not saved.
  struct Unfinished {
    ChatService& service;
    std::set<std::string> pending;
    bool finished = false;
    ~Unfinished() {
      std::lock_guard<std::mutex> lock(service.mutex_);
      if (finished) {
        service.unsaved_.clear();
        return;
      }
      service.touchedAll_ = true;
      service.unsaved_.insert(pending.begin(), pending.end());
    }
  } unfinished{*this, {}};
  for (const auto& id : ids)
    if (changed.count(id) > 0 || !indexed_ || std::find(indexed_->begin(), indexed_->end(), id) == indexed_->end())
      unfinished.pending.insert(id);

  auto sizeOf = [&](const std::string& id) -> std::size_t {
    if (auto it = changed.find(id); it != changed.end()) return it->second.size;
    auto it = stored_.find(id);
    return it == stored_.end() ? 0 : it->second.size;
  };
  std::size_t size = indexText(ids).size();
  for (const auto& id : ids) size += sizeOf(id);
  // Each file is read back up to twice the limit, so a conversion keeps all an older store held;
  // the next change brings the store within the limit.
  std::vector<std::pair<std::string, std::int64_t>> evicted;
  if (!converting_ && size > storeLimit_.load() && !fitStore(ids, size, sizeOf, evicted)) {
    tooLarge_.store(true);
    throw std::length_error("the conversations would pass the store's limit of " +
                            std::to_string(storeLimit_.load()) + " bytes even without the idle ones");
  }
  tooLarge_.store(false);

  for (const auto& id : ids) {
    auto entry = changed.find(id);
    if (entry == changed.end()) continue;
    if (!writeStoreFile(conversationPath(id), texts[id], error)) return false;
    texts.erase(id);
    stored_[id] = std::move(entry->second);
    if (indexed_ && std::find(indexed_->begin(), indexed_->end(), id) != indexed_->end()) unfinished.pending.erase(id);
  }
  if (!indexed_ || *indexed_ != ids) {
    if (!writeStoreFile(indexPath_, indexText(ids), error)) return false;
    indexed_ = ids;
  }
  unfinished.pending.clear();
  if (converting_) {
    // Only now is every conversation of chats.json in a file of its own.
    std::error_code ec;
    if (keepLegacy_) {
      std::filesystem::path aside = legacyPath_;
      aside += ".skipped-" + std::to_string(nowEpochMs());
      std::filesystem::rename(legacyPath_, aside, ec);
    } else if (!pf::removeFileDurable(legacyPath_)) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      // Left in place, the next start would convert it again over what was written since.
      *error = "cannot move " + legacyPath_.string() + " out of the way: " + ec.message();
      return false;
    }
    converting_ = false;
    logLine(LogLevel::Info, legacyPath_.string() + " converted: " + std::to_string(ids.size()) + " conversation(s)");
  }
  // The index no longer names these. Only now: a change that this write fails puts them back,
  // perhaps out of memory, and their files must still hold them.
  const std::set<std::string> kept(ids.begin(), ids.end());
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (kept.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (!pf::removeFileDurable(conversationPath(it->first)))
      logLine(LogLevel::Warn, "file of removed conversation " + logQuote(it->first) + " not deleted; the next start removes it");
    it = stored_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, mark] : marks)
      if (kept.count(id) > 0 && conversations_.count(id) > 0) onDisk_[id] = std::move(mark);
  }
  if (!evicted.empty()) forgetEvicted(evicted);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trimLocked();
  }
  unfinished.finished = true;
  return true;
}

bool ChatService::fitStore(std::vector<std::string>& ids, std::size_t& size,
                           const std::function<std::size_t(const std::string&)>& sizeOf,
                           std::vector<std::pair<std::string, std::int64_t>>& evicted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Idle ones, least recently updated first; the conversation changed last is the one that
  // grew, and it stays.
  std::vector<std::pair<std::int64_t, std::string>> idle;
  for (const auto& id : ids)
    if (auto it = conversations_.find(id); it != conversations_.end() && removable(it->second))
      idle.emplace_back(it->second.updatedAtMs, id);
  std::sort(idle.begin(), idle.end());
  if (!idle.empty()) idle.pop_back();
  std::size_t least = size;
  for (const auto& [at, id] : idle) least -= sizeOf(id);
  // Nothing is given up for a change that would not fit anyway.
  if (least > storeLimit_.load()) return false;
  // Left out of this write only: they leave memory once the store without them is on disk.
  for (const auto& [at, victim] : idle) {
    if (size <= storeLimit_.load()) break;
    evicted.emplace_back(victim, at);
    size -= sizeOf(victim);
    ids.erase(std::remove(ids.begin(), ids.end(), victim), ids.end());
  }
  return true;
}

void ChatService::forgetEvicted(const std::vector<std::pair<std::string, std::int64_t>>& evicted) {
  std::vector<std::string> attachmentIds;
  Gone gone;
  bool revived = false;
  {
    JournalRemovals journals(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, at] : evicted) {
      auto it = conversations_.find(id);
      if (it == conversations_.end()) continue;
      // Used again while it was being written out: it stays, and the next write names it again.
      if (!removable(it->second) || it->second.updatedAtMs != at) {
        touched_.insert(id);
        revived = true;
        continue;
      }
      gone.emplace_back(id, it->second.title);
      forgetLocked(id, attachmentIds, journals);
    }
  }
  if (revived) writer_.request();
  tellEvicted(gone, "the store's limit of " + std::to_string(storeLimit_.load()) + " bytes");
  // Their images go once the store without them is on disk, which this writer cannot wait for.
  if (!attachmentIds.empty() && !stopping_.load()) {
    try {
      turns_.start("chat-release", [this, attachmentIds] { releaseAttachments(attachmentIds); });
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "images of removed conversations kept: " + describe(e));
    }
  }
}

void ChatService::tellEvicted(const Gone& gone, const std::string& why) const {
  if (gone.empty()) return;
  for (const auto& [id, title] : gone)
    logLine(LogLevel::Warn, "conversation " + logQuote(id) + " removed to keep the conversations within " + why);
  // A write at shutdown tells the log only: the window's side may be gone.
  if (stopping_.load()) return;
  for (const auto& [id, title] : gone)
    emitChatEvent(id, "", "evicted", json{{"content", std::string(kEvictedText)}, {"title", title}});
}

bool ChatService::blank(const Conversation& c) {
  return c.loaded ? c.transcript.is_array() && c.transcript.empty() : c.emptyTranscript;
}

std::string ChatService::writeFailedText() const {
  return std::string(tooLarge_.load() ? kConversationTooLargeText : kStoreWriteFailedText);
}

bool ChatService::update(const std::string& id, const std::function<void(Conversation&)>& change) {
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) return false;
    ++it->second.busy;  // kept in memory while it is read back
    gate = it->second.gate;
  }
  const bool loaded = loadBusy(id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it == conversations_.end() || it->second.gate != gate) return false;
    --it->second.busy;
    if (!loaded) return false;
    change(it->second);
    touched_.insert(id);
  }
  persist(id);
  return true;
}

std::string ChatService::createConversation(std::string* error) {
  if (std::string refused = storeRefusal(); !refused.empty()) {
    if (error) *error = refused;
    return {};
  }
  Conversation c;
  c.id = uuid4();
  c.title = "新会话";
  c.updatedAtMs = nowEpochMs();
  c.messages = json::array({json{{"role", "system"}, {"content", kSystemPrompt}}});
  c.actor = std::make_shared<runtime::SessionActor>(c.id, eventStore_);
  const std::string id = c.id;
  std::vector<Withdrawn> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(id);
    conversations_.emplace(id, std::move(c));
    evicted = evictLocked(id);
  }
  persist(id);
  // The id may be answered only once the conversation survives a crash; what made room for it
  // goes only with it.
  if (!flush()) {
    std::vector<std::string> none;
    {
      JournalRemovals journals(*this);
      std::lock_guard<std::mutex> lock(mutex_);
      forgetLocked(id, none, journals);
      putBackLocked(evicted);
    }
    persist(id);
    if (error) *error = writeFailedText();
    return {};
  }
  std::vector<std::string> attachmentIds;
  Gone gone;
  {
    JournalRemovals journals(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : evicted) gone.emplace_back(w.id, w.conversation.title);
    dropWithdrawnLocked(evicted, attachmentIds, journals);
  }
  tellEvicted(gone, "the limit of " + std::to_string(kMaxConversations) + " conversations");
  releaseAttachments(std::move(attachmentIds));
  return id;
}

std::vector<ChatService::Withdrawn> ChatService::evictLocked(const std::string& added) {
  std::vector<Withdrawn> evicted;
  while (order_.size() > kMaxConversations) {
    // An empty conversation goes before any that holds something, the oldest first.
    auto candidate = [&](const std::string& id, bool emptyOnly) {
      if (id == added) return false;
      auto it = conversations_.find(id);
      return it == conversations_.end() || (removable(it->second) && (!emptyOnly || blank(it->second)));
    };
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) { return candidate(id, true); });
    if (victim == order_.end())
      victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) { return candidate(id, false); });
    if (victim == order_.end()) break;
    const std::string id = *victim;  // the withdrawal shifts order_ under the reference
    evicted.push_back(withdrawLocked(id));
  }
  return evicted;
}

ChatService::Withdrawn ChatService::withdrawLocked(const std::string& id) {
  Withdrawn w;
  w.id = id;
  auto at = std::find(order_.begin(), order_.end(), id);
  w.position = static_cast<std::size_t>(at - order_.begin());
  if (at != order_.end()) order_.erase(at);
  if (auto it = conversations_.find(id); it != conversations_.end()) {
    w.conversation = std::move(it->second);
    conversations_.erase(it);
  }
  // A gateway session made again under this id waits until this one is settled.
  leaving_.insert(id);
  return w;
}

void ChatService::putBackLocked(std::vector<Withdrawn>& withdrawn) {
  for (auto it = withdrawn.rbegin(); it != withdrawn.rend(); ++it) {
    const std::size_t position = std::min(it->position, order_.size());
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(position), it->id);
    if (!it->conversation.id.empty()) conversations_.emplace(it->id, std::move(it->conversation));
    if (auto leaving = leaving_.find(it->id); leaving != leaving_.end()) leaving_.erase(leaving);
  }
  withdrawn.clear();
  journalsGone_.notify_all();
}

void ChatService::dropWithdrawnLocked(std::vector<Withdrawn>& withdrawn, std::vector<std::string>& attachmentIds,
                                      JournalRemovals& journals) {
  for (auto& w : withdrawn) {
    auto ids = w.conversation.loaded ? attachmentIdsOf(w.conversation.messages) : w.conversation.messageImages;
    attachmentIds.insert(attachmentIds.end(), ids.begin(), ids.end());
    journals.ids_.push_back(w.id);  // its mark in leaving_ goes with the journal
    onDisk_.erase(w.id);
  }
  withdrawn.clear();
}

void ChatService::forgetLocked(const std::string& id, std::vector<std::string>& attachmentIds,
                               JournalRemovals& journals) {
  auto it = conversations_.find(id);
  if (it != conversations_.end()) {
    auto ids = it->second.loaded ? attachmentIdsOf(it->second.messages) : it->second.messageImages;
    attachmentIds.insert(attachmentIds.end(), ids.begin(), ids.end());
    conversations_.erase(it);
  }
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  leaving_.insert(id);
  journals.ids_.push_back(id);
  onDisk_.erase(id);
}

ChatService::JournalRemovals::~JournalRemovals() {
  if (ids_.empty()) return;
  for (const auto& id : ids_) {
    bool removed = false;
    try {
      removed = service_.eventStore_.removeSession(id);
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "journal of conversation " + logQuote(id) + ": " + describe(e));
    }
    if (!removed) logLine(LogLevel::Warn, "journal of conversation " + logQuote(id) + " not deleted");
  }
  {
    std::lock_guard<std::mutex> lock(service_.mutex_);
    for (const auto& id : ids_)
      if (auto it = service_.leaving_.find(id); it != service_.leaving_.end()) service_.leaving_.erase(it);
  }
  service_.journalsGone_.notify_all();
}

bool ChatService::remove(const std::string& id, std::string* error) {
  if (std::string refused = storeRefusal(); !refused.empty()) {
    if (error) *error = refused;
    return false;
  }
  std::vector<std::string> attachmentIds;
  {
    JournalRemovals journals(*this);
    ChangeLock change = lockChange(id, false);
    if (!change) return false;
    // One whose file is damaged or gone can still be deleted; a damaged file is kept aside,
    // never destroyed.
    if (!loadBusy(id)) {
      const std::filesystem::path file = conversationPath(id);
      std::filesystem::path aside = file;
      aside += ".skipped-" + std::to_string(nowEpochMs());
      std::error_code ec;
      std::filesystem::rename(file, aside, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        logLine(LogLevel::Error, file.string() + " of deleted conversation " + logQuote(id) + " cannot be moved aside: " +
                                     ec.message());
        if (error) *error = std::string(kStoreWriteFailedText);
        return false;
      }
      if (!ec) logLine(LogLevel::Warn, "conversation " + logQuote(id) + " deleted; its unreadable file is kept as " + aside.string());
    }
    std::vector<Withdrawn> withdrawn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = conversations_.find(id);
      // This change is the only one under way.
      if (it == conversations_.end() || active(it->second) || it->second.busy > 1) return false;
      withdrawn.push_back(withdrawLocked(id));
    }
    persist(id);
    // Its journal goes only once the index no longer names it; a store that could not be
    // written keeps it whole.
    const bool written = flush();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!written) {
      putBackLocked(withdrawn);
      if (error) *error = writeFailedText();
      return false;
    }
    dropWithdrawnLocked(withdrawn, attachmentIds, journals);
  }
  releaseAttachments(std::move(attachmentIds));
  return true;
}

void ChatService::releaseAttachments(std::vector<std::string> attachmentIds) {
  if (attachmentIds.empty()) return;
  std::set<std::string> used;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, c] : conversations_) {
      if (!c.loaded) {
        used.insert(c.messageImages.begin(), c.messageImages.end());
        used.insert(c.transcriptImages.begin(), c.transcriptImages.end());
        continue;
      }
      for (auto& id : attachmentIdsOf(c.messages)) used.insert(std::move(id));
      for (auto& id : transcriptImagesOf(c.transcript)) used.insert(std::move(id));
    }
  }
  std::sort(attachmentIds.begin(), attachmentIds.end());
  attachmentIds.erase(std::unique(attachmentIds.begin(), attachmentIds.end()), attachmentIds.end());
  std::erase_if(attachmentIds, [&](const std::string& id) { return used.count(id) > 0; });
  if (attachmentIds.empty()) return;
  // The store that no longer names them reaches the disk before they go.
  if (!flush()) {
    logLine(LogLevel::Warn, "images of removed conversations kept: the store could not be written");
    return;
  }
  attachments_.removeAll(attachmentIds);
}

namespace {

// The non-empty string `idKey` of every object in the `listKey` array of every object in `entries`.
std::vector<std::string> idsListedIn(const json& entries, const char* listKey, const char* idKey) {
  std::vector<std::string> ids;
  if (!entries.is_array()) return ids;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    auto list = entry.find(listKey);
    if (list == entry.end() || !list->is_array()) continue;
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      auto id = item.find(idKey);
      if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace

std::vector<std::string> ChatService::transcriptImagesOf(const json& transcript) {
  return idsListedIn(transcript, "attachments", "id");
}

std::vector<std::string> ChatService::attachmentIdsOf(const json& messages) {
  return idsListedIn(messages, "parts", "attachmentId");
}

ChatService::ChangeLock::ChangeLock(ChatService& service, std::string id, std::shared_ptr<std::mutex> gate)
    : service_(&service), id_(std::move(id)), gate_(std::move(gate)), held_(*gate_) {}

ChatService::ChangeLock::ChangeLock(ChangeLock&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      id_(std::move(other.id_)),
      gate_(std::move(other.gate_)),
      held_(std::move(other.held_)) {}

void ChatService::ChangeLock::release() {
  if (!service_) return;
  {
    std::lock_guard<std::mutex> lock(service_->mutex_);
    auto it = service_->conversations_.find(id_);
    if (it != service_->conversations_.end() && it->second.gate == gate_) --it->second.busy;
  }
  held_.unlock();
  service_ = nullptr;
}

std::string ChatService::lockRefusal(const std::string& id, std::string_view absent) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(conversations_.count(id) > 0 ? kConversationUnreadableText : absent);
}

ChatService::ChangeLock ChatService::lockChange(const std::string& id, bool load) {
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) return {};
    ++it->second.busy;
    gate = it->second.gate;
  }
  ChangeLock change(*this, id, std::move(gate));
  // A change works on the whole conversation: one that left memory is read back first.
  if (load && !loadBusy(id)) return {};
  return change;
}

ChatService::Conversation* ChatService::ownedLocked(const std::string& id, const runtime::SessionActor* actor) {
  auto it = conversations_.find(id);
  if (it == conversations_.end() || it->second.actor.get() != actor) return nullptr;
  // A run that just ended may have let it leave memory before its ending was stored.
  if (!loadLocked(it->second)) return nullptr;
  return &it->second;
}

bool ChatService::removable(const Conversation& conversation) { return conversation.busy == 0 && !active(conversation); }

bool ChatService::active(const Conversation& conversation) {
  if (!conversation.actor) return false;
  const runtime::SessionSnapshot snapshot = conversation.actor->snapshot();
  return running(snapshot.state) || snapshot.hasActiveChildTasks();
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
  state.unreadable = unreadable_;
  state.missing.assign(missing_.begin(), missing_.end());
  for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
    auto it = conversations_.find(*id);
    if (it == conversations_.end()) continue;
    const Conversation& c = it->second;
    const runtime::SessionSnapshot snapshot = c.actor->snapshot();
    list.push_back(json{{"id", c.id},
                        {"lastEventSequence", snapshot.lastSequence},
                        {"runState", runtime::toString(snapshot.state)},
                        {"running", running(snapshot.state)},
                        {"saved", savedLocked(c)},
                        {"title", c.title},
                        {"updatedAtMs", c.updatedAtMs}});
  }
  return list;
}

json ChatService::history(const std::string& id) const {
  // One out of memory is shown from its file, read outside the mutex; it is not kept for that.
  json readBack;
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = conversations_.find(id);
      if (it == conversations_.end()) {
        // Not known yet, or not readable now, is not empty.
        if (!unreadable_.empty()) return json{{"conversationId", id}, {"error", unreadable_}, {"messages", json::array()}};
        if (reading_)
          return json{{"conversationId", id}, {"error", std::string(kStoreLoadingText)}, {"messages", json::array()}};
        return json{{"messages", json::array()}};
      }
      const Conversation& c = it->second;
      if (c.loaded || !readBack.is_null()) {
        const runtime::SessionSnapshot snapshot = c.actor->snapshot();
        return json{{"conversationId", id},
                    {"lastEventSequence", snapshot.lastSequence},
                    {"messages", c.loaded ? c.transcript : readBack},
                    {"runId", snapshot.runId},
                    {"runState", runtime::toString(snapshot.state)},
                    {"running", running(snapshot.state)},
                    {"saved", savedLocked(c)},
                    {"title", c.title}};
      }
    }
    json messages, transcript;
    std::string error;
    if (!readContent(id, messages, transcript, &error)) {
      // Changed or removed meanwhile: asked again; a file that cannot be read is an error, never an empty chat.
      if (attempt < 2) continue;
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
  if (!actor)
    return json{{"conversationId", id},
                {"error", "agent session does not exist on this Vodevuva"},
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
