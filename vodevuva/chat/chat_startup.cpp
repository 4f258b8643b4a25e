#include "chat/chat.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "chat/conversation_json.h"
#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "platform/fd_io.h"
#include "foundation/result.h"
#include "chat/legacy_import.h"

namespace qm {
namespace {

using nlohmann::json;
using runtime::RunState;

// The steps of the run's last turn as its journal holds them, in the shape a finished reply
// stores: a reply cut off by a restart still shows what ran. Read back from the journal's end a
// page at a time, to the turn's start; the pages read and the steps kept are bounded.
json journaledSteps(const ChatService::Conversation& c, const runtime::SessionSnapshot& snapshot) {
  using runtime::AgentEventType;
  constexpr std::uint64_t kPage = 128;
  constexpr int kMostPages = 64;
  constexpr std::size_t kMostSteps = 2000;
  constexpr std::size_t kKeptArgumentBytes = 4096;
  if (snapshot.runId.empty() || snapshot.lastSequence == 0) return json::array();
  std::vector<std::vector<json>> pages;  // the newest page first
  try {
    std::uint64_t end = snapshot.lastSequence;
    for (int read = 0; read < kMostPages && end > 0; ++read) {
      const std::uint64_t after = end > kPage ? end - kPage : 0;
      const auto page = c.actor->read(after, end - after);
      std::vector<json> steps;
      bool reachedStart = false;
      for (const auto& event : page.events) {
        if (event.sequence > end) break;
        const bool ours = event.runId == snapshot.runId && event.turnId == snapshot.turnId;
        if (!event.runId.empty() && event.runId != snapshot.runId) {
          reachedStart = true;  // an earlier run: everything before it is older still
          steps.clear();
          continue;
        }
        if (ours && (event.type == AgentEventType::run_started || event.type == AgentEventType::turn_started)) {
          reachedStart = true;
          steps.clear();
          continue;
        }
        const bool step = event.type == AgentEventType::model_started || event.type == AgentEventType::tool_started ||
                          event.type == AgentEventType::tool_completed || event.type == AgentEventType::tool_failed ||
                          event.type == AgentEventType::tool_progress;
        if (!ours || !step || !event.payload.is_object()) continue;
        auto phase = event.payload.find("phase");
        if (phase == event.payload.end() || !phase->is_string()) continue;
        json entry = event.payload;
        entry.erase("taskId");
        if (auto args = entry.find("arguments"); args != entry.end() && args->is_string() &&
                                                 args->get_ref<const std::string&>().size() > kKeptArgumentBytes) {
          std::string cut = args->get<std::string>();
          std::size_t at = kKeptArgumentBytes;
          while (at > 0 && (static_cast<unsigned char>(cut[at]) & 0xC0) == 0x80) --at;
          cut.resize(at);
          *args = cut + "\xE2\x80\xA6";
        }
        entry["eventSequence"] = event.sequence;
        steps.push_back(std::move(entry));
      }
      pages.push_back(std::move(steps));
      if (reachedStart) break;
      end = after;
    }
  } catch (const std::exception& e) {
    logLine(LogLevel::Warn, "journal of conversation " + logQuote(c.id) + " not read back for its steps: " + describe(e));
  }
  json steps = json::array();
  for (auto page = pages.rbegin(); page != pages.rend(); ++page)
    for (auto& step : *page) {
      if (steps.size() >= kMostSteps) return steps;
      steps.push_back(std::move(step));
    }
  return steps;
}

// Closes a run that a restart cut off; true when it did.
constexpr const char* kRestartedText = "（上一次运行因 Vodevuva 重启而中断）";
constexpr const char* kStoppedText = "（上一次运行因 Vodevuva 停止而中断）";
// One stop names at most the conversations there are, each once.
constexpr std::size_t kMaxStoppedRuns = 1000;
constexpr std::size_t kMaxStoppedRunsBytes = 64 * 1024;

// `stopped`: the runs the user's last stop cut short; any other was cut by a restart.
bool recoverInterrupted(ChatService::Conversation& c, const std::set<std::string>& stopped) {
  const runtime::SessionSnapshot snapshot = c.actor->snapshot();
  if (snapshot.state != RunState::RUNNING && snapshot.state != RunState::WAITING_TASKS &&
      snapshot.state != RunState::CANCELLING)
    return false;
  json steps = journaledSteps(c, snapshot);
  runtime::RuntimeUpdate update;
  update.updateId = "startup-recovery-" + std::to_string(snapshot.lastSequence);
  update.runId = snapshot.runId;
  update.turnId = snapshot.turnId;
  update.type = runtime::AgentEventType::run_failed;
  const bool byStop = stopped.count(snapshot.runId) > 0;
  update.payload = byStop ? json{{"code", "VODEVUVA_STOPPED"}, {"error", "Vodevuva stopped before the run reached a terminal state"}}
                          : json{{"code", "VODEVUVA_RESTARTED"},
                                 {"error", "Vodevuva restarted before the run reached a terminal state"}};
  const auto result = c.actor->endRun(update);
  if (!result.accepted) throw std::runtime_error("cannot close interrupted local chat run: " + result.error);
  c.messages.push_back(json{{"role", "assistant"},
                            {"content", byStop ? "The previous run was interrupted because Vodevuva was stopped."
                                               : "The previous run was interrupted because the Vodevuva restarted."}});
  c.transcript.push_back(json{{"role", "assistant"},
                              {"content", byStop ? kStoppedText : kRestartedText},
                              {"steps", std::move(steps)},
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
  if (ending && text("code") == "VODEVUVA_RESTARTED") content = kRestartedText;
  else if (ending && text("code") == "VODEVUVA_STOPPED") content = kStoppedText;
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
                              {"steps", journaledSteps(c, snapshot)},
                              {"failed", failed},
                              {"atMs", ending ? ending->timestampMs : nowEpochMs()}});
  logLine(LogLevel::Warn, "conversation " + logQuote(c.id) + ": the ending of run " + logQuote(snapshot.runId) +
                              (lost ? " was lost; a note says so" : " was put back from its journal"));
  return true;
}

}  // namespace

void ChatService::load() {
  loadStore();
  pruneUploads();
}

std::string ChatService::storeRefusal() {
  std::unique_lock<std::mutex> reload(reloadMutex_);
  std::string current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = store_.unreadable();
  }
  std::string still;
  (void)stateFileWritable("conversation store " + store_.dir().string(), current, [this] { return readStoreAgain(); },
                          &still);
  return still;
}

std::string ChatService::readStoreAgain() {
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
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.unreadable();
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
  readStoppedRuns();
  // Every conversation's run state lies in its journal: a journal folder that cannot be read
  // holds the whole store back, rather than have each healthy file taken for a damaged one.
  const std::filesystem::path journals = store_.dir().parent_path() / "agent-events";
  if (const StateFolder folder = inspectStateFolder(journals); folder.status == StateFileStatus::Unreadable) {
    store_.markUnreadable(journals, folder.detail);
    return;
  }
  bool write = false;
  const bool converting = loadLegacy();
  auto add = [this](ReadConversation file) { return addLoaded(std::move(file.c), std::move(file.stored)); };
  if (!converting) store_.loadFiles(add, write);
  if (sweepJournals()) write = true;
  if (converting || write) persist();
  if (converting && !flush())
    logLine(LogLevel::Error, store_.legacyPath().string() + " could not be converted yet; it stays until a write succeeds");
  // Every run it names has been closed once the whole store was read and written: it has done
  // its work. Kept otherwise, for the read that reaches them.
  if (!stoppedRuns_.empty() && store_.unreadable().empty() && flush()) {
    std::error_code ec;
    std::filesystem::remove(stoppedRunsPath(), ec);
    stoppedRuns_.clear();
  }
}

void ChatService::readStoppedRuns() {
  stoppedRuns_.clear();
  const std::filesystem::path file = stoppedRunsPath();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  json kept;
  std::string text;
  if (!pf::fdio::readSmallFile(file.c_str(), text, kMaxStoppedRunsBytes) ||
      !parseJson(text, kept, JsonLimits{4, kMaxStoppedRunsBytes, kMaxStoppedRuns + 4}) || !kept.is_object() ||
      !kept.contains("runIds") || !kept["runIds"].is_array()) {
    // Not read is not "none": kept as it is, and the runs are called restarted meanwhile.
    logLine(LogLevel::Warn, file.string() + " cannot be read; interrupted runs are said to be cut by a restart");
    return;
  }
  for (const json& id : kept["runIds"])
    if (id.is_string() && stoppedRuns_.size() < kMaxStoppedRuns) stoppedRuns_.insert(id.get<std::string>());
}

bool ChatService::sweepJournals() {
  // Under the mutex, so that no conversation is made meanwhile whose journal is not counted.
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_.unreadableNow()) return false;
  // Only the journals of deletions the index wrote down go; one of a conversation not read,
  // set aside or listed nowhere stays.
  std::size_t removed = 0;
  bool settled = false;
  for (const auto& id : store_.dueRemovals()) {
    if (conversations_.count(id) > 0 || leaving_.count(id) > 0) continue;
    bool gone = false;
    try {
      gone = eventStore_.removeSession(id);
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "journal of deleted conversation " + logQuote(id) + ": " + describe(e));
    }
    if (!gone) continue;
    ++removed;
    store_.settle(id);
    settled = true;
  }
  if (removed > 0)
    logLine(LogLevel::Info, "removed " + std::to_string(removed) + " journal(s) of conversations whose deletion was cut short");
  std::set<std::string> kept(order_.begin(), order_.end());
  kept.insert(leaving_.begin(), leaving_.end());
  for (const auto& h : store_.held()) kept.insert(h.id);
  std::vector<std::string> unowned;
  try {
    unowned = eventStore_.unownedSessions(kept);
  } catch (const std::exception& e) {
    logLine(LogLevel::Warn, "journals not listed: " + describe(e));
  }
  const std::filesystem::path journals = store_.dir().parent_path() / "agent-events";
  if (!unowned.empty())
    logLine(LogLevel::Warn, std::to_string(unowned.size()) + " journal(s) in " + journals.string() +
                                " that no listed conversation owns are kept, not removed (first: " + unowned.front() + ")");
  sayKeptUnowned("journals", unowned.empty() ? std::string()
                                             : std::to_string(unowned.size()) + " 个对话日志没有对应的会话，已原样保留在 " +
                                                   journals.string() + "；不需要的可直接删除");
  return settled;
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
  bool recovered = recoverInterrupted(c, stoppedRuns_);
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

}  // namespace qm
