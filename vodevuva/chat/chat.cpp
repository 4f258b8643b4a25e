#include "chat/chat.h"
#include "chat/conversation_json.h"
#include "chat/legacy_import.h"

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

bool running(RunState state) { return state != RunState::IDLE && !runtime::isTerminal(state); }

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

// A run the journal holds as ended while the file ends with the user's words: the process went
// before the file took the ending. The ending is put back from the journal; true when anything
// was added.
bool restoreEnding(ChatService::Conversation& c) {
  const runtime::SessionSnapshot snapshot = c.actor->snapshot();
  if (!runtime::isTerminal(snapshot.state) || snapshot.runId.empty() || !transcriptEndsAsked(c.transcript)) return false;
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
      store_(dataDir, kMaxStoreBytes, [this] { writer_.block(); }),
      eventSink_(std::move(eventSink)),
      toolInvoker_(std::move(toolInvoker)),
      cancelNotifier_(std::move(cancelNotifier)),
      workspaceAdmission_(std::move(workspaceAdmission)),
      writer_("chat-store", store_.dir(), StateWriter::Commit([this](std::string* error) { return writeStore(error); })) {
  writer_.setRetryDelay(kStoreRetryDelay);
}

ChatService::~ChatService() { shutdown(); }

void ChatService::load() { loadStore(); }

std::string ChatService::storeRefusal() {
  std::unique_lock<std::mutex> reload(reloadMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string unreadable = store_.unreadable();
    if (unreadable.empty()) return {};
    // Read again only with nothing under way, and not more than once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReload_ < std::chrono::seconds(1)) return unreadable;
    for (const auto& [id, c] : conversations_)
      if (!removable(c)) return unreadable;
    lastReload_ = now;
    // Nothing in memory is newer than the disk: every change was refused meanwhile.
    reading_ = true;
    conversations_.clear();
    order_.clear();
    touched_.clear();
    touchedAll_ = true;
    unsaved_.clear();
    onDisk_.clear();
    store_.reset();  // the writer is blocked: no write runs now
  }
  writer_.unblock();
  loadStore();
  std::string unreadable = store_.unreadable();
  if (unreadable.empty()) logLine(LogLevel::Info, "conversation store " + store_.dir().string() + " can be read again");
  return unreadable;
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
  store_.beginRead();
  bool write = false;
  const bool converting = loadLegacy();
  auto add = [this](ReadConversation file) { return addLoaded(std::move(file.c), std::move(file.stored)); };
  if (!converting) store_.loadFiles(add, write);
  if (converting || write) persist();
  if (converting && !flush())
    logLine(LogLevel::Error, store_.legacyPath().string() + " could not be converted yet; it stays until a write succeeds");
  sweepJournals();
}

void ChatService::sweepJournals() {
  // Under the mutex, so that no conversation is made meanwhile whose journal is not counted.
  std::lock_guard<std::mutex> lock(mutex_);
  // Only over a store read whole: a conversation not read, or set aside, may still be wanted.
  if (!store_.readWhole()) return;
  std::set<std::string> kept(order_.begin(), order_.end());
  kept.insert(leaving_.begin(), leaving_.end());
  const std::size_t removed = eventStore_.removeSessionsExcept(kept);
  if (removed > 0)
    logLine(LogLevel::Info, "removed " + std::to_string(removed) + " journal(s) no conversation owns (deletions cut short)");
}

bool ChatService::loadLocked(Conversation& c) {
  cache_.touch(c);
  if (c.loaded) return true;
  json messages, transcript;
  if (!store_.readContent(c.id, messages, transcript, nullptr)) return false;
  ResidentCache::hold(c, std::move(messages), std::move(transcript));
  return true;
}

bool ChatService::loadBusy(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) return false;
    cache_.touch(it->second);
    if (it->second.loaded) return true;
  }
  // Busy: nothing takes it out of memory or removes it meanwhile; another change may load it too.
  json messages, transcript;
  if (!store_.readContent(id, messages, transcript, nullptr)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return false;
  Conversation& c = it->second;
  if (!c.loaded) ResidentCache::hold(c, std::move(messages), std::move(transcript));
  return true;
}

void ChatService::trimLocked() {
  if (touchedAll_) return;
  cache_.trim(conversations_, [this](const Conversation& c) -> std::optional<std::size_t> {
    if (!removable(c) || touched_.count(c.id) > 0 || unsaved_.count(c.id) > 0) return std::nullopt;
    if (!c.messages.is_array() || !c.transcript.is_array()) return std::nullopt;
    return store_.heldAs(c.id, c.messages.size(), c.transcript.size(), conversationFields(c));
  });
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
      if (!store_.readContent(c.id, messages, transcript, nullptr))
        throw std::runtime_error("its file cannot be read back to close its interrupted run");
      ResidentCache::hold(c, std::move(messages), std::move(transcript));
    }
  }
  bool recovered = recoverInterrupted(c);
  if (!recovered) recovered = restoreEnding(c);
  if (stored && !recovered) ResidentCache::shed(c);
  c.lastUse = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conversations_.count(c.id) > 0) throw std::invalid_argument("the id is listed twice");
  if (stored) {
    onDisk_[c.id] = ConversationStore::Mark{stored->messageCount, stored->transcriptCount, stored->fields};
    store_.adopt(c.id, std::move(*stored));
  }
  order_.push_back(c.id);
  const std::string key = c.id;
  conversations_.emplace(key, std::move(c));
  return recovered;
}

bool ChatService::loadLegacy() {
  auto add = [this](Conversation c, std::optional<StoredConversation> stored) {
    addLoaded(std::move(c), std::move(stored));
  };
  auto discard = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    conversations_.clear();
    order_.clear();
    onDisk_.clear();
  };
  return importLegacyStore(store_, add, discard);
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
    if (store_.unreadableNow()) unsaved_.insert(id);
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
         conversationFields(c) == mark->second.fields;
}

bool ChatService::writeStore(std::string* error) {
  // Only conversations that may differ from their file are copied; the store serialises and
  // writes them outside the mutex.
  std::vector<std::string> ids;
  std::map<std::string, ConversationStore::Copy> copies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : order_) {
      auto it = conversations_.find(id);
      if (it == conversations_.end()) continue;
      const Conversation& c = it->second;
      ids.push_back(id);
      // One out of memory is as its file holds it.
      if (!c.loaded) continue;
      if (!touchedAll_ && touched_.count(id) == 0 && store_.holds(id)) continue;
      copies[id] = ConversationStore::Copy{conversationFields(c), c.messages, c.transcript};
    }
    touched_.clear();
    touchedAll_ = false;
  }
  ConversationStore::Written written;
  // A write that does not finish leaves its changes to be looked for again, and the
  // conversations it did not write shown as not saved.
  struct Unfinished {
    ChatService& service;
    const std::set<std::string>& pending;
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
  } unfinished{*this, written.pending};
  auto fit = [this](std::vector<std::string>& fitted, std::size_t& size,
                    const std::function<std::size_t(const std::string&)>& sizeOf,
                    std::vector<std::pair<std::string, std::int64_t>>& evicted) {
    return fitStore(fitted, size, sizeOf, evicted);
  };
  if (!store_.write(std::move(ids), std::move(copies), fit, written, error)) return false;
  const std::set<std::string> kept(written.kept.begin(), written.kept.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, mark] : written.marks)
      if (kept.count(id) > 0 && conversations_.count(id) > 0) onDisk_[id] = std::move(mark);
  }
  if (!written.evicted.empty()) forgetEvicted(written.evicted);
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
  if (least > store_.limit()) return false;
  // Left out of this write only: they leave memory once the store without them is on disk.
  for (const auto& [at, victim] : idle) {
    if (size <= store_.limit()) break;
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
  tellEvicted(gone, "the store's limit of " + std::to_string(store_.limit()) + " bytes");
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
  return std::string(store_.tooLarge() ? kConversationTooLargeText : kStoreWriteFailedText);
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
    auto ids = w.conversation.loaded ? messageImageIds(w.conversation.messages) : w.conversation.messageImages;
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
    auto ids = it->second.loaded ? messageImageIds(it->second.messages) : it->second.messageImages;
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
      for (auto& id : messageImageIds(c.messages)) used.insert(std::move(id));
      for (auto& id : transcriptImageIds(c.transcript)) used.insert(std::move(id));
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
  state.unreadable = store_.unreadable();
  state.missing = store_.missing();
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
        if (std::string unreadable = store_.unreadable(); !unreadable.empty())
          return json{{"conversationId", id}, {"error", unreadable}, {"messages", json::array()}};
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
    if (!store_.readContent(id, messages, transcript, &error)) {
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
