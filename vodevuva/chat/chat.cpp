#include "chat/chat.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "chat/conversation_json.h"
#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

using nlohmann::json;
using runtime::RunState;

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

ChatService::Conversation* ChatService::wholeLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                                                    const std::function<bool(const Conversation&)>& wanted) {
  for (;;) {
    auto it = conversations_.find(id);
    if (it == conversations_.end() || !wanted(it->second)) return nullptr;
    Conversation& c = it->second;
    cache_.touch(c);
    if (c.loaded) return &c;
    const std::uint64_t residency = c.residency;
    const std::shared_ptr<std::mutex> gate = c.gate;
    ++c.busy;
    lock.unlock();
    json messages, transcript;
    const bool read = store_.readContent(id, messages, transcript, nullptr);
    lock.lock();
    it = conversations_.find(id);
    if (it == conversations_.end() || it->second.gate != gate) return nullptr;
    --it->second.busy;
    if (!read) return nullptr;
    if (!it->second.loaded && it->second.residency == residency)
      ResidentCache::hold(it->second, std::move(messages), std::move(transcript));
  }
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

bool ChatService::flush(std::string* cause) const { return writer_.flush(cause); }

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
  bool agreed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    agreed = roomAgreedLocked();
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
  auto fit = [this, agreed](std::vector<std::string>& fitted, std::size_t& size,
                            const std::function<std::size_t(const std::string&)>& sizeOf,
                            std::vector<std::pair<std::string, std::int64_t>>& evicted) {
    return fitStore(fitted, size, sizeOf, evicted, agreed);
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
                           std::vector<std::pair<std::string, std::int64_t>>& evicted, bool agreed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Idle ones, least recently updated first; the conversation changed last is the one that
  // grew, and it stays (a turn under way is not idle: then every idle one may go).
  std::vector<std::pair<std::int64_t, std::string>> idle;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  for (const auto& id : ids)
    if (auto it = conversations_.find(id); it != conversations_.end()) {
      newest = std::max(newest, it->second.updatedAtMs);
      if (removable(it->second)) idle.emplace_back(it->second.updatedAtMs, id);
    }
  std::sort(idle.begin(), idle.end());
  if (!idle.empty() && idle.back().first >= newest) idle.pop_back();
  std::size_t least = size;
  for (const auto& [at, id] : idle) least -= sizeOf(id);
  // Nothing is given up for a change that would not fit anyway.
  if (least > store_.limit()) return false;
  // Nor for one the user did not agree to (a reply, a tool's result, the gateway, a start): it is
  // kept whole over the bound, and the next send that needs room asks.
  if (!agreed) return true;
  // Left out of this write only: they leave memory once the store without them is on disk.
  for (const auto& [at, victim] : idle) {
    if (size <= store_.limit()) break;
    evicted.emplace_back(victim, at);
    size -= sizeOf(victim);
    ids.erase(std::remove(ids.begin(), ids.end(), victim), ids.end());
  }
  return true;
}

bool ChatService::roomAgreedLocked() {
  bool agreed = false;
  for (auto it = roomAgreed_.begin(); it != roomAgreed_.end();) {
    auto c = conversations_.find(it->first);
    // The consent of a send covers its own run, up to the write of its ending.
    if (c == conversations_.end() || !c->second.actor || c->second.actor->snapshot().runId != it->second.runId) {
      it = roomAgreed_.erase(it);
      continue;
    }
    if (touched_.count(it->first) == 0 && unsaved_.count(it->first) == 0) {
      ++it;
      continue;
    }
    agreed = true;
    it = it->second.once ? roomAgreed_.erase(it) : std::next(it);
  }
  return agreed;
}

std::vector<const ChatService::Conversation*> ChatService::sizeVictimsLocked(const std::string& id,
                                                                            std::size_t growth) const {
  std::vector<const Conversation*> victims;
  const std::size_t after = store_.storedBytes() + growth;
  if (after <= store_.limit()) return victims;
  // Those the write would leave out to fit: the least recently updated idle other ones. A store
  // over its bound by more than one of them names each.
  for (const auto& [otherId, other] : conversations_)
    if (otherId != id && removable(other)) victims.push_back(&other);
  std::sort(victims.begin(), victims.end(), [](const Conversation* a, const Conversation* b) {
    return std::tie(a->updatedAtMs, a->id) < std::tie(b->updatedAtMs, b->id);
  });
  std::size_t freed = 0;
  std::size_t needed = 0;
  while (needed < victims.size() && after - freed > store_.limit()) freed += store_.storedBytes(victims[needed++]->id);
  victims.resize(needed);
  return victims;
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
      gone.push_back({id, it->second.title, blank(it->second)});
      forgetLocked(id, attachmentIds, journals);
    }
  }
  if (revived) writer_.request();
  tellEvicted(gone, Bound::Size);
  // Their images go once the store without them is on disk, which this writer cannot wait for.
  if (!attachmentIds.empty() && !stopping_.load()) {
    try {
      turns_.start("chat-release", [this, attachmentIds] { releaseAttachments(attachmentIds); });
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "images of removed conversations kept: " + describe(e));
    }
  }
}

void ChatService::tellEvicted(const Gone& gone, Bound bound) const {
  if (gone.empty()) return;
  const std::string why = bound == Bound::Size ? "the store's limit of " + std::to_string(store_.limit()) + " bytes"
                                               : "the limit of " + std::to_string(kMaxConversations) + " conversations";
  for (const auto& one : gone)
    logLine(LogLevel::Warn, "conversation " + logQuote(one.id) + " removed to keep the conversations within " + why);
  // A write at shutdown tells the log only: the window's side may be gone.
  if (stopping_.load()) return;
  for (const auto& one : gone) {
    const std::string_view text = bound == Bound::Size ? kEvictedForSizeText : one.blank ? kEvictedBlankText : kEvictedOldestText;
    emitChatEvent(one.id, "", "evicted",
                  json{{"blank", one.blank}, {"content", std::string(text)}, {"reason", bound == Bound::Size ? "size" : "count"},
                       {"title", one.title}});
  }
}

bool ChatService::blank(const Conversation& c) {
  return c.loaded ? c.transcript.is_array() && c.transcript.empty() : c.emptyTranscript;
}

std::string ChatService::writeFailedText(const std::string& cause) const {
  if (store_.tooLarge()) return std::string(kConversationTooLargeText);
  return storeWriteFailedText(cause);
}

std::string ChatService::storeWriteFailedText(const std::string& cause) {
  if (cause.empty()) return std::string(kStoreWriteFailedText);
  return "会话未能保存到磁盘（" + pf::toUtf8Lossy(cause) + "），请检查磁盘空间和该文件夹的权限后重试。";
}

bool ChatService::update(const std::string& id, const std::function<void(Conversation&)>& change, bool roomAgreed) {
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
    if (roomAgreed && it->second.actor) roomAgreed_[id] = RoomAgreed{it->second.actor->snapshot().runId, true};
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
  std::string cause;
  if (!flush(&cause)) {
    std::vector<std::string> none;
    {
      JournalRemovals journals(*this);
      std::lock_guard<std::mutex> lock(mutex_);
      forgetLocked(id, none, journals);
      putBackLocked(evicted);
    }
    persist(id);
    if (error) *error = writeFailedText(cause);
    return {};
  }
  std::vector<std::string> attachmentIds;
  Gone gone;
  {
    JournalRemovals journals(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : evicted) gone.push_back({w.id, w.conversation.title, blank(w.conversation)});
    dropWithdrawnLocked(evicted, attachmentIds, journals);
  }
  tellEvicted(gone, Bound::Count);
  releaseAttachments(std::move(attachmentIds));
  return id;
}

std::vector<std::string>::const_iterator ChatService::countVictimLocked(const std::string& added, bool remote) const {
  // An empty conversation goes before any that holds something, the oldest first.
  auto candidate = [&](const std::string& id, bool emptyOnly) {
    if (id == added) return false;
    auto it = conversations_.find(id);
    if (it == conversations_.end()) return true;
    const Conversation& c = it->second;
    return removable(c) && (blank(c) || (!emptyOnly && (!remote || c.remoteControlled)));
  };
  auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) { return candidate(id, true); });
  if (victim == order_.end())
    victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) { return candidate(id, false); });
  return victim;
}

std::vector<ChatService::Withdrawn> ChatService::evictLocked(const std::string& added, bool remote) {
  std::vector<Withdrawn> evicted;
  // Held conversations count: put back, they are in the store again. One place is made per call,
  // for the one added: a store listed past the limit before is never cut down at once.
  if (order_.size() + store_.heldCount() > kMaxConversations) {
    auto victim = countVictimLocked(added, remote);
    if (victim == order_.end()) return evicted;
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
  ++leavings_;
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
  ++leavings_;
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
    else service_.store_.settle(id);
  }
  {
    std::lock_guard<std::mutex> lock(service_.mutex_);
    for (const auto& id : ids_)
      if (auto it = service_.leaving_.find(id); it != service_.leaving_.end()) service_.leaving_.erase(it);
  }
  service_.journalsGone_.notify_all();
}

std::string ChatService::heldText(const std::string& id) const {
  const auto held = store_.heldOne(id);
  if (!held) return {};
  return std::string(kHeldLead) + heldAdvice(*held);
}

std::string ChatService::heldAdvice(const ConversationStore::Held& held) const {
  if (held.aside.empty()) return std::string(kConversationHeldText.substr(kHeldLead.size())) + held.reason;
  return "其文件已另存为 " + held.aside.string() + "；修复后将其改名为 " + store_.path(held.id).string() +
         " 并重启即可恢复：" + held.reason;
}

bool ChatService::moveAside(const std::string& id, std::filesystem::path& kept, std::string* error) {
  const std::filesystem::path file = conversationPath(id);
  std::filesystem::path aside = file;
  aside += ".skipped-" + std::to_string(nowEpochMs());
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logLine(LogLevel::Error, file.string() + " of deleted conversation " + logQuote(id) + " cannot be moved aside: " +
                                 ec.message());
    if (error) *error = storeWriteFailedText(file.string() + ": " + ec.message());
    return false;
  }
  if (ec) return true;
  logLine(LogLevel::Warn, "conversation " + logQuote(id) + " deleted; its unreadable file is kept as " + aside.string());
  kept = aside;
  return true;
}

bool ChatService::removeHeld(const std::string& id, const Removal& how, Removed* removed, std::string* error) {
  std::filesystem::path kept;
  // Whatever lies at its name goes aside first, so that nothing there is taken for unowned.
  if (!moveAside(id, kept, error)) return false;
  auto held = store_.release(id);
  if (!held) {
    if (error) *error = "会话不存在或正在回复";
    return false;
  }
  if (kept.empty()) kept = held->aside;
  persist(id);
  std::string cause;
  if (!flush(&cause)) {
    if (!kept.empty() && held->aside != kept) {
      held->aside = kept;
      held->reason = "its file was set aside as " + kept.string() + " by a deletion that could not be written";
    }
    store_.putBack(std::move(*held));
    if (error) *error = writeFailedText(cause);
    return false;
  }
  store_.deleted(*held);
  {
    JournalRemovals journals(*this);
    std::vector<std::string> none;
    std::lock_guard<std::mutex> lock(mutex_);
    forgetLocked(id, none, journals);
  }
  // Only once the index no longer names it, and only when the user asked.
  if (how.removeCopy && !kept.empty()) {
    if (pf::removeFileDurable(kept)) kept.clear();
    else logLine(LogLevel::Warn, "copy " + kept.string() + " of deleted conversation " + logQuote(id) + " not removed");
  }
  if (removed) removed->keptCopy = kept;
  return true;
}

bool ChatService::remove(const std::string& id, std::string* error) { return remove(id, Removal{}, nullptr, error); }

bool ChatService::remove(const std::string& id, const Removal& how, Removed* removed, std::string* error) {
  if (std::string refused = storeRefusal(); !refused.empty()) {
    if (error) *error = refused;
    return false;
  }
  std::vector<std::string> attachmentIds;
  std::filesystem::path kept;
  {
    JournalRemovals journals(*this);
    ChangeLock change = lockChange(id, false);
    if (!change) {
      // Listed but never read: it leaves the list, and its file is kept aside unless asked.
      if (store_.heldOne(id)) return removeHeld(id, how, removed, error);
      return false;
    }
    // One whose file is damaged or gone can still be deleted; a damaged file is kept aside,
    // never destroyed.
    if (!loadBusy(id) && !moveAside(id, kept, error)) return false;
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
    std::string cause;
    const bool written = flush(&cause);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!written) {
      putBackLocked(withdrawn);
      if (error) *error = writeFailedText(cause);
      return false;
    }
    dropWithdrawnLocked(withdrawn, attachmentIds, journals);
  }
  if (how.removeCopy && !kept.empty() && flush()) {
    if (pf::removeFileDurable(kept)) kept.clear();
    else logLine(LogLevel::Warn, "copy " + kept.string() + " of deleted conversation " + logQuote(id) + " not removed");
  }
  if (removed) removed->keptCopy = kept;
  releaseAttachments(std::move(attachmentIds));
  return true;
}

std::set<std::string> ChatService::usedImagesLocked() const {
  std::set<std::string> used;
  for (const auto& [key, c] : conversations_) {
    if (!c.loaded) {
      used.insert(c.messageImages.begin(), c.messageImages.end());
      used.insert(c.transcriptImages.begin(), c.transcriptImages.end());
      continue;
    }
    for (auto& id : messageImageIds(c.messages)) used.insert(std::move(id));
    for (auto& id : transcriptImageIds(c.transcript)) used.insert(std::move(id));
  }
  return used;
}

void ChatService::pruneUploads() {
  std::set<std::string> used;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What a conversation not read refers to is not known: nothing is taken for unused then.
    if (reading_ || !store_.readWhole() || store_.heldCount() > 0) return;
    used = usedImagesLocked();
  }
  std::vector<AttachmentStore::Record> unsent;
  for (auto& r : attachments_.records())
    if (used.count(r.id) == 0) unsent.push_back(std::move(r));
  // Uploads of the same millisecond go in the order they came.
  std::stable_sort(unsent.begin(), unsent.end(), [](const auto& a, const auto& b) { return a.createdAtMs < b.createdAtMs; });
  std::int64_t bytes = 0;
  for (const auto& r : unsent) bytes += r.sizeBytes;
  const std::int64_t staleBefore = nowEpochMs() - kUnsentUploadAgeMs;
  std::vector<std::string> gone;
  std::size_t left = unsent.size();
  for (const auto& r : unsent) {
    if (r.createdAtMs >= staleBefore && left <= kMaxUnsentUploads && bytes <= kMaxUnsentUploadBytes) break;
    gone.push_back(r.id);
    bytes -= r.sizeBytes;
    --left;
  }
  if (gone.empty()) return;
  std::string error;
  if (!attachments_.removeAll(gone, &error)) {
    logLine(LogLevel::Warn, "uploads never sent kept: " + error);
    return;
  }
  logLine(LogLevel::Info, std::to_string(gone.size()) + " upload(s) no conversation uses removed: older than a day, or past " +
                              std::to_string(kMaxUnsentUploads) + " such uploads or their bytes");
}

void ChatService::releaseAttachments(std::vector<std::string> attachmentIds) {
  if (attachmentIds.empty()) return;
  std::set<std::string> used;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used = usedImagesLocked();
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conversations_.count(id) > 0) return std::string(kConversationUnreadableText);
  }
  if (std::string held = heldText(id); !held.empty()) return held;
  return std::string(absent);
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

ChatService::Conversation* ChatService::ownedLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                                                    const runtime::SessionActor* actor) {
  // A run that just ended may have let it leave memory before its ending was stored.
  return wholeLocked(lock, id, [actor](const Conversation& c) { return c.actor.get() == actor; });
}

}  // namespace qm
