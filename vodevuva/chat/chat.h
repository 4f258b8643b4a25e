#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachments.h"
#include "chat/conversation.h"
#include "chat/conversation_cache.h"
#include "chat/conversation_store.h"
#include "foundation/state_file.h"
#include "foundation/thread_group.h"
#include "runtime/agent_event_store.h"
#include "runtime/loop.h"
#include "runtime/session_actor.h"

namespace qm {

class CapabilityPolicy;
class CapabilityRegistry;
class ModelService;
namespace runtime {
class TaskScheduler;
}

// Every conversation of the executor: the local chats of the desktop UI and the agent sessions
// the gateway drives, one file each under "conversations/", listed in order by
// "conversations.json"; a change rewrites only the files it touched. A single "chats.json" of
// older versions is read once and converted. A conversation's run state is never stored here: it
// is its session actor's snapshot, folded from the journal.
class ChatService {
 public:
  using Conversation = ChatConversation;

  using EventSink = std::function<void(const nlohmann::json&)>;
  using ToolInvoker = std::function<nlohmann::json(const runtime::ToolInvocation&)>;
  using CancelNotifier = std::function<void(const std::string& runId)>;
  // Admits a remote run's workspace; an empty text admits, any other is the refusal.
  using WorkspaceAdmission = std::function<std::string(std::string& workspace, runtime::WorkspaceAccess& access)>;

  static constexpr std::size_t kMaxConversations = 50;
  // Idle conversations kept whole in memory beyond those in use, in count and in file bytes.
  static constexpr std::size_t kCachedConversations = ResidentCache::kConversations;
  static constexpr std::size_t kCachedBytes = ResidentCache::kBytes;
  // The conversation files and their index together are never written larger than this; each is
  // read up to twice this, so a store an older version let grow past it still loads.
  static constexpr std::size_t kMaxStoreBytes = std::size_t{512} << 20;
  // The longest message chat.send takes, in bytes as the journal stores it (JSON-escaped).
  static constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
  static constexpr std::string_view kMessageTooLongText = "消息过长：单条消息最多 4 MiB，请缩短后再发送。";
  // Final answers a turn may give while its child tasks run; each held back waits for
  // something new (a child's end, the user's input) before the model is asked again.
  static constexpr int kMaxHeldFinalAnswers = 8;
  static constexpr std::string_view kHeldFinalAnswersText =
      "模型在子任务运行期间反复给出最终答复（已达 8 次），本轮已停止。请让它用 wait_task 等待子任务，或取消子任务。";
  // The answer to a change that could not be written.
  static constexpr std::string_view kStoreWriteFailedText = "会话未能保存到磁盘（磁盘已满或无法写入），请释放空间后重试。";
  // ... when the disk has room but the conversation alone is larger than the store may grow.
  static constexpr std::string_view kConversationTooLargeText =
      "会话未能保存：本会话已超过会话存储的大小上限，无法再增加内容；请新建会话继续。";
  // The answer to a change of a conversation whose file, out of memory, cannot be read back.
  static constexpr std::string_view kConversationUnreadableText = "会话内容无法从磁盘读取，请稍后重试。";
  // chat.history of a conversation not known while the store is still read at start.
  static constexpr std::string_view kStoreLoadingText = "本地对话记录仍在读取中，请稍后重试。";
  // chat.history cut short because Vodevuva is stopping.
  static constexpr std::string_view kStoppingText = "Vodevuva 正在退出，会话内容未读完。";
  // Before the reason a listed conversation could not be loaded: it is kept as it is on disk.
  static constexpr std::string_view kHeldLead = "会话未能读取，";
  static constexpr std::string_view kConversationHeldText = "会话未能读取，已原样保留在磁盘上，修复后重启即可恢复：";
  // The ending of a run whose answer the journal no longer holds when its file lacked it.
  static constexpr std::string_view kAnswerLostText = "（上一次回复未能保存到磁盘，内容已丢失）";
  // What the window shows of a conversation removed to keep the store within its bounds.
  // The limit of conversations takes an empty one first, else the one created earliest; the
  // store's size bound takes the least recently updated.
  static constexpr std::string_view kEvictedBlankText = "本机最多保留 50 个会话，已自动删除一个空白会话。";
  static constexpr std::string_view kEvictedOldestText = "本机最多保留 50 个会话，已自动删除一个最早创建的会话。";
  static constexpr std::string_view kEvictedForSizeText = "为控制会话存储的大小，已自动删除一个最久未更新的会话。";
  static constexpr std::string_view kSendEvictsText = "为控制会话存储的大小，发送这条消息会删除最久未更新的会话「";
  // The gateway's answer where its command would remove a conversation of the device's user.
  static constexpr std::string_view kRemoteSizeRefusedText =
      "the conversations on this Vodevuva are at their size limit; a conversation of the device's user would have to "
      "be removed, which only the user at the device can agree to";
  // A failed write is tried again after this long, and once more at shutdown.
  static constexpr std::chrono::milliseconds kStoreRetryDelay{2000};
  static constexpr std::uint64_t kMaxEventPage = 128;
  static constexpr std::string_view kSystemPrompt =
      "You are the on-device AI assistant of this computer, running inside the Quenmark Vodevuva.\n"
      "Use the available tools to inspect and act on this machine. Tool results are ground truth -\n"
      "never invent file names, values or results. For long or independent pieces of work, start a\n"
      "background sub-task with run_task and collect it later with wait_task.\n"
      "When quenmark_submit_plan is available, call it before doing any work and wait for approval.\n"
      "Use quenmark_request_user_input only when work cannot safely continue without a real user choice.\n"
      "Answer in the language the user writes in, and keep answers concise.\n";

  struct SendResult {
    bool ok = false;
    std::string runId;
    std::string error;
    std::string evicts;  // the first conversation a refused send would have removed
  };

  ChatService(runtime::TaskScheduler& scheduler, ModelService& modelService, const CapabilityRegistry& registry,
              const CapabilityPolicy& policy, AttachmentStore& attachments, runtime::AgentEventStore& eventStore,
              std::filesystem::path dataDir, EventSink eventSink = {}, ToolInvoker toolInvoker = {},
              CancelNotifier cancelNotifier = {}, WorkspaceAdmission workspaceAdmission = {});
  // Stops every turn (shutdown), then finishes the store write still pending.
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Fills the store from its files, or converts a chats.json of an older version, and closes the
  // runs a restart interrupted. Once, at start-up. A conversation that cannot be loaded is set
  // aside and reported alone, never fatal.
  void load();
  // Asks for the changed conversations to be written; returns at once, the writer thread
  // coalesces bursts. With an id, only that conversation's changes are looked for (besides
  // conversations added or removed). Never call with the mutex held.
  void persist() const;
  void persist(const std::string& id) const;
  // Returns once every change persisted before the call is on disk (or its write failed); false
  // when it could not be written, with the system's reason in `cause`.
  bool flush(std::string* cause = nullptr) const;
  // persist(id), then flush: what an event or an answer tells of the conversation is on disk
  // before it goes out. False when it could not be written.
  bool persistNow(const std::string& id) const;

  // Applies a change to one conversation under the mutex, then persists; false for an unknown
  // id. What sending and the turn runner do to a stored conversation goes through here.
  // `roomAgreed`: the user agreed that older conversations go to make room for it, as for a send
  // with `allowEviction`; without, nothing goes for its size.
  bool update(const std::string& id, const std::function<void(Conversation&)>& change, bool roomAgreed = false);

  // Returns once the new conversation is on disk; empty (and nothing kept, nothing evicted) when
  // it could not be written, with the reason for the user in `error`.
  std::string createConversation(std::string* error = nullptr);
  // False when the id is unknown or the conversation is active, or when the store without it
  // could not be written (`error` then says why, and the conversation stays). Once the store
  // without it is on disk, also deletes its journal and the attachments its model context
  // refers to that no other conversation refers to.
  bool remove(const std::string& id, std::string* error = nullptr);
  // A removal's choices and what it kept: a conversation whose file could not be read keeps that
  // file aside, named here, unless `removeCopy` asks it gone.
  struct Removal {
    bool removeCopy = false;
  };
  struct Removed {
    std::filesystem::path keptCopy;
  };
  bool remove(const std::string& id, const Removal& how, Removed* removed, std::string* error);
  // What a conversation listed but not read answers to anything asked of it; empty for others.
  std::string heldText(const std::string& id) const;
  // Where a held conversation's file is and how to bring it back, and why it was not read.
  std::string heldAdvice(const ConversationStore::Held& held) const;
  static bool active(const Conversation& conversation);
  // Idle, and no change under way.
  static bool removable(const Conversation& conversation);
  static std::string titleFrom(const std::string& text);

  // Uploads no conversation uses go, by the attachment store's record, once older than a day or
  // past the newest kMaxUnsentUploads of them or kMaxUnsentUploadBytes; nothing goes while a
  // conversation is not read. At start and after each upload.
  static constexpr std::size_t kMaxUnsentUploads = 64;
  static constexpr std::int64_t kMaxUnsentUploadBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kUnsentUploadAgeMs = 24LL * 3600 * 1000;
  void pruneUploads();

  // Starts a run of a local conversation with the user's text and uploaded images; the turn
  // runs on a thread of its own. Returns once the user's message is on disk. Refusals are
  // texts for the user, never exceptions.
  // A message that would take the store past its byte bound, so that an older conversation
  // goes, is refused naming that one unless `allowEviction` says the user agreed. That consent
  // covers the turn the send starts; without it, what the turn adds later is kept whole and
  // nothing goes for it, and the store stands over its bound until a send the user agreed to.
  SendResult send(const std::string& id, const std::string& text, const std::vector<std::string>& attachmentIds,
                  bool allowEviction = false);
  // Cancels the conversation's active run; false when there was none or the actor refused.
  bool cancel(const std::string& id);
  // Applies one agent command of a remote ("gateway:") session and answers the actor's result.
  nlohmann::json command(const runtime::AgentCommand& command);

  // Stops every turn and task-join waiter and returns once they have ended; no turn starts
  // afterwards, and what the stopped turns would have recorded is left to the start-up recovery.
  // Late calls of child tasks into a turn's callbacks are dropped from then on. Idempotent.
  // `cause`: a stop the user asked for is kept (the runs it cut short), so the next start says
  // so; a restart is what the start-up recovery says otherwise.
  enum class StopCause { Restart, Stop };
  void shutdown(StopCause cause = StopCause::Restart);
  // Ends the store's reads under way and to come (the start's, chat.history's) between two
  // values: the core is stopping. Called first, before the requests are waited for.
  void stopReading() { store_.stopReading(); }
  // Turn threads and waiters that have not ended.
  std::size_t runningTurns() const { return turns_.running() + turns_.queued(); }

  // Queries; none changes anything.
  nlohmann::json listConversations() const;
  // The same, answered while the store is read; `whole` is false until it is read whole, as the
  // list then holds only what has been read so far.
  nlohmann::json listConversations(bool& whole) const;
  // What the list leaves out: `whole` as above; while the store or some of its conversations
  // cannot be read, `unreadable` says why and `missing` names the conversations known to be left
  // out (none are known when the index itself cannot be read).
  struct ListState {
    bool whole = true;
    std::string unreadable;
    std::vector<std::string> missing;
    std::vector<ConversationStore::Held> held;  // listed, kept on disk, not loaded
  };
  nlohmann::json listConversations(ListState& state) const;
  nlohmann::json history(const std::string& id) const;
  nlohmann::json events(const std::string& id, std::uint64_t afterSequence, std::uint64_t limit) const;

  // Image bytes in and out of a message list (the turn's private copy).
  static void dehydrateAttachments(nlohmann::json& messages);
  // What the model will not see: images gone (deleted, or their file missing), and images held
  // back because the model takes no image input. Their messages go out with their text alone.
  struct UnseenImages {
    std::size_t missing = 0;
    std::size_t withheld = 0;
  };
  UnseenImages materializeAttachments(nlohmann::json& messages, bool allowImages) const;

  // The file of a conversation: its name is made from the id, whatever bytes the id holds.
  std::filesystem::path conversationPath(const std::string& id) const { return store_.path(id); }
  static std::string conversationFileName(const std::string& id) { return ConversationStore::fileName(id); }
  const std::filesystem::path& indexPath() const { return store_.indexPath(); }
  // Writes of the store made so far (many changes share one).
  std::uint64_t storeWrites() const { return writer_.writes(); }
  // Replaces the write of each store file, for tests that need it to fail.
  void setStoreWriteFunction(StateWriter::WriteFn write) { store_.setWriteFunction(std::move(write)); }
  // Called before a conversation's file is read back, with its id; tests hold a read there.
  void setStoreReadHook(std::function<void(const std::string& id)> hook) { store_.setReadHook(std::move(hook)); }
  // The pause before a failed write is tried again (kStoreRetryDelay); tests set a short one.
  void setStoreRetryDelay(std::chrono::milliseconds delay) { writer_.setRetryDelay(delay); }
  // Why changes are refused now: the store could not be read, so writing it could destroy what
  // it holds. Empty when the store is usable; tries to read it again first.
  std::string storeRefusal();
  // The time a turn may take, model calls included (30 minutes); tests set a short one.
  void setTurnBudget(std::chrono::milliseconds budget) { turnBudgetMs_.store(budget.count()); }
  // The size the store's files are kept within together (kMaxStoreBytes); tests set a small one.
  void setStoreLimit(std::size_t bytes) { store_.setLimit(bytes); }

 private:
  struct Turn;
  // One change of one conversation: holds its gate and marks it busy. Empty when the conversation
  // is gone. Take it before the service's mutex, never while holding it.
  class ChangeLock {
   public:
    ChangeLock() = default;
    ChangeLock(ChatService& service, std::string id, std::shared_ptr<std::mutex> gate);
    ChangeLock(ChangeLock&& other) noexcept;
    ChangeLock& operator=(ChangeLock&&) = delete;
    ~ChangeLock() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    ChatService* service_ = nullptr;
    std::string id_;
    std::shared_ptr<std::mutex> gate_;
    std::unique_lock<std::mutex> held_;
  };
  // With `load` false the conversation may stay out of memory (a removal needs no content).
  ChangeLock lockChange(const std::string& id, bool load = true);
  // Why lockChange gave nothing: `absent` when the conversation is gone, else that its file could
  // not be read back.
  std::string lockRefusal(const std::string& id, std::string_view absent) const;
  // The conversation while it still holds `actor`, whole in memory (see wholeLocked).
  Conversation* ownedLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                            const runtime::SessionActor* actor);

  // Guards what outlives a turn (child-task lifecycle notices) against the service going.
  struct Lifeline {
    std::shared_mutex mutex;
    bool open = true;
  };

  // The turn thread's body: a turn whose own code fails ends its run as failed, never the process.
  void runTurn(const std::string& id, const std::string& runId);
  void turnBody(const std::shared_ptr<Turn>& turn);
  void startTurn(const std::string& id, const std::string& runId);
  // startTurn for a run just accepted: a turn that cannot start fails the run.
  void launchTurn(const std::string& id, const std::string& runId);
  // The terminal entry of a waiting run that a cancel ended at once; nothing for other runs.
  void endCancelledWaitLocked(Conversation& c, const runtime::AgentOperationResult& result, runtime::RunState before);
  void failUnconfiguredLocked(Conversation& c, const runtime::AgentCommand& command,
                              const runtime::SessionSnapshot& snapshot, nlohmann::json& reply);
  // Until one of the run's active child tasks ends, input for the run is buffered, the stop,
  // or the deadline.
  void awaitSomethingNew(const std::string& id, const std::string& runId, runtime::SessionActor& actor,
                         std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline);
  void waitForTasks(const std::shared_ptr<Turn>& turn, const nlohmann::json& join, const std::string& joinCallId);
  // Fails a run whose turn or waiter ended by an unexpected error; nothing when it has moved on.
  // `steps`: what the turn ran before the error, kept with the failed reply.
  void failRunAfterError(const std::string& id, const std::string& runId, const runtime::SessionActor* actor,
                         const std::string& message, nlohmann::json steps = nlohmann::json::array());
  void emitChatEvent(const std::string& id, const std::string& runId, const std::string& type,
                     const nlohmann::json& payload) const;
  // The conversation when it still holds `actor` on `runId` and the service is not stopping.
  Conversation* currentLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                              const runtime::SessionActor* actor, const std::string& runId);

  // The journals of conversations that left memory, deleted when this goes. Declare it before
  // the lock of the mutex, so that it goes after the lock: a conversation made again under one of
  // those ids (a gateway session) waits until the old journal is gone.
  class JournalRemovals {
   public:
    explicit JournalRemovals(ChatService& service) : service_(service) {}
    ~JournalRemovals();
    JournalRemovals(const JournalRemovals&) = delete;
    JournalRemovals& operator=(const JournalRemovals&) = delete;

   private:
    friend class ChatService;
    ChatService& service_;
    std::vector<std::string> ids_;
  };
  // Conversations leaving memory (removal, eviction): their journals and attachments go after
  // the mutex.
  void forgetLocked(const std::string& id, std::vector<std::string>& attachmentIds, JournalRemovals& journals);
  // A conversation taken out of memory for a write that must not name it: dropped for good only
  // once that write succeeded, put back where it was when it failed.
  struct Withdrawn {
    std::string id;
    std::size_t position = 0;
    Conversation conversation;
  };
  Withdrawn withdrawLocked(const std::string& id);
  void putBackLocked(std::vector<Withdrawn>& withdrawn);
  // After the write: their journals and attachments go.
  void dropWithdrawnLocked(std::vector<Withdrawn>& withdrawn, std::vector<std::string>& attachmentIds,
                           JournalRemovals& journals);
  // Takes out what the limit of 50 asks, sparing `added`; told on the log and to the window. For
  // the gateway (`remote`), only an empty conversation or one of its own sessions goes: no one
  // at the device was asked.
  std::vector<Withdrawn> evictLocked(const std::string& added, bool remote = false);
  // The one that would go; end() when none may.
  std::vector<std::string>::const_iterator countVictimLocked(const std::string& added, bool remote) const;
  // Each gone conversation's id and title, and whether it held nothing.
  struct GoneOne {
    std::string id;
    std::string title;
    bool blank = false;
  };
  using Gone = std::vector<GoneOne>;
  // Which bound took them: the number of conversations or the store's size.
  enum class Bound { Count, Size };
  void tellEvicted(const Gone& gone, Bound bound) const;
  // Renames the file of a conversation being deleted out of the way, keeping it as `kept`.
  bool moveAside(const std::string& id, std::filesystem::path& kept, std::string* error);
  bool removeHeld(const std::string& id, const Removal& how, Removed* removed, std::string* error);
  // Holds nothing the user wrote or was shown: the first to make room.
  static bool blank(const Conversation& c);
  // The answer to a change whose write failed for `cause` (as flush gave it).
  std::string writeFailedText(const std::string& cause) const;
  // The refusal of a change that could not be written, with the file and the system's reason
  // when they are known.
  static std::string storeWriteFailedText(const std::string& cause);
  // Deletes those of the attachments that no stored conversation refers to any more (by its
  // model context or its transcript). Never call with the mutex held.
  void releaseAttachments(std::vector<std::string> attachmentIds);
  // Every image a conversation refers to, by its model context or its transcript.
  std::set<std::string> usedImagesLocked() const;
  // Makes a conversation that a change of the caller's marks busy whole in memory again.
  bool loadBusy(const std::string& id);
  // The conversation while `wanted`, whole in memory, for the rare change that finds it left
  // memory: its file is read with the mutex let go (the conversation kept from leaving meanwhile),
  // and what was read is held only if it did not come or go since. Nothing when it is gone, no
  // longer wanted, or its file cannot be read.
  Conversation* wholeLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                            const std::function<bool(const Conversation&)>& wanted);
  // Lets idle conversations that their files hold as they are leave memory, beyond the cache.
  void trimLocked();

  // Hands the store the conversations that changed. Called by the writer only, one call at a
  // time. Evicts the least recently updated idle conversations when the store would pass its limit
  // and the user agreed.
  bool writeStore(std::string* error);
  // Removes idle conversations, least recently updated first, until `size` fits, where the user
  // `agreed` to it; without, leaves `size` over the bound. False when it cannot fit even without
  // the idle ones. `sizeOf` gives a conversation's file size. Writer only.
  bool fitStore(std::vector<std::string>& ids, std::size_t& size,
                const std::function<std::size_t(const std::string&)>& sizeOf,
                std::vector<std::pair<std::string, std::int64_t>>& evicted, bool agreed);
  // A change whose user agreed to removals for the store's size waits for this write; consents
  // whose run is over are forgotten.
  bool roomAgreedLocked();
  // The idle conversations a change of `id` adding `growth` bytes would remove for the store's
  // size, in the order they would go; none when it fits.
  std::vector<const Conversation*> sizeVictimsLocked(const std::string& id, std::size_t growth) const;
  // After the write that left them out: those still idle and unchanged leave memory.
  void forgetEvicted(const std::vector<std::pair<std::string, std::int64_t>>& evicted);
  // Start-up, and again once a store that could not be read can be.
  void loadStore();
  // storeRefusal's second read: empties memory and reads the store again; the refusal that still holds.
  std::string readStoreAgain();
  // Deletes the journals that no conversation owns, once the store was read whole.
  // Removes the journals of deletions the index recorded; says the ones no conversation owns.
  // True when it settled a removal, so the index is to be written again.
  bool sweepJournals();
  // True when chats.json was read and is being converted.
  bool loadLegacy();
  // Adds a loaded conversation, closing its interrupted run; true when it closed one. One on disk
  // leaves memory at once but for what chat.list shows.
  bool addLoaded(Conversation c, std::optional<StoredConversation> stored);

  runtime::TaskScheduler& scheduler_;
  ModelService& modelService_;
  const CapabilityRegistry& registry_;
  const CapabilityPolicy& policy_;
  AttachmentStore& attachments_;
  runtime::AgentEventStore& eventStore_;
  ConversationStore store_;
  EventSink eventSink_;
  ToolInvoker toolInvoker_;
  CancelNotifier cancelNotifier_;
  WorkspaceAdmission workspaceAdmission_;
  mutable std::mutex mutex_;
  std::map<std::string, Conversation> conversations_;
  std::vector<std::string> order_;  // oldest first
  std::multiset<std::string> leaving_;  // ids whose journal is being deleted
  std::uint64_t leavings_ = 0;          // under the mutex: how many ids entered leaving_
  std::condition_variable journalsGone_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopKept_{false};
  // Runs the user's last stop cut short, read at the start of a store read.
  std::set<std::string> stoppedRuns_;
  void keepStoppedRuns();
  void readStoppedRuns();
  std::filesystem::path stoppedRunsPath() const { return store_.dir().parent_path() / "chat-stopped-runs.json"; }
  std::atomic<std::int64_t> turnBudgetMs_{1800000};
  std::stop_source shutdown_;
  std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
  mutable ThreadGroup turns_;
  // Conversations changed since the writer last looked, under the mutex; `touchedAll_` when any may
  // have.
  mutable std::set<std::string> touched_;
  mutable bool touchedAll_ = true;
  bool reading_ = true;                 // under the mutex: the store is being read (from construction)
  std::chrono::steady_clock::time_point lastReload_{};  // under reloadMutex_
  std::mutex reloadMutex_;              // before the mutex
  mutable std::set<std::string> unsaved_;  // under the mutex: conversations whose last write failed
  // What the files hold of each conversation, set once a write holding it (index included)
  // succeeded; under the mutex. A loaded conversation that differs from it is not saved yet.
  std::map<std::string, ConversationStore::Mark> onDisk_;
  // Under the mutex: conversations whose user agreed that older ones go for the store's size,
  // with the run the consent was given for; `once`: for the next write only (a single change).
  struct RoomAgreed {
    std::string runId;
    bool once = false;
  };
  std::map<std::string, RoomAgreed> roomAgreed_;
  bool savedLocked(const Conversation& c) const;
  ResidentCache cache_;  // under the mutex
  mutable StateWriter writer_;      // last: its final write runs while the store is still here
};

}  // namespace qm
