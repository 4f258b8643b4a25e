#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachments.h"
#include "foundation/state_file.h"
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
// the gateway drives, kept in "chats.json". A conversation's run state is never stored here: it
// is its session actor's snapshot, folded from the journal.
class ChatService {
 public:
  struct Conversation {
    std::string id;
    std::string title;
    std::int64_t updatedAtMs = 0;
    nlohmann::json messages = nlohmann::json::array();    // the model context
    nlohmann::json transcript = nlohmann::json::array();  // what the UI shows
    std::vector<std::string> toolNames;
    std::vector<std::string> activatedTools;
    std::unique_ptr<runtime::SessionActor> actor;
    std::stop_source stop;
    bool requirePlanApproval = false;
    bool remoteControlled = false;
    std::string workspace;
    std::string access = "none";
  };

  using EventSink = std::function<void(const nlohmann::json&)>;
  using ToolInvoker = std::function<nlohmann::json(const runtime::ToolInvocation&)>;
  using CancelNotifier = std::function<void(const std::string& runId)>;
  // Admits a remote run's workspace; an empty text admits, any other is the refusal.
  using WorkspaceAdmission = std::function<std::string(std::string& workspace, std::string& access)>;

  static constexpr std::size_t kMaxConversations = 50;
  static constexpr std::uint64_t kMaxEventPage = 128;
  static constexpr std::string_view kSystemPrompt =
      "You are the on-device AI assistant of this computer, running inside the Quenmark Vodevuva.\n"
      "Use the available tools to inspect and act on this machine. Tool results are ground truth -\n"
      "never invent file names, values or results. For long or independent pieces of work, start a\n"
      "background sub-task with run_task and collect it later with wait_task.\n"
      "When quenmark_submit_plan is available, call it before doing any work and wait for approval.\n"
      "Use quenmark_request_user_input only when work cannot safely continue without a real user choice.\n"
      "Answer in the language the user writes in, and keep answers concise.\n";

  ChatService(runtime::TaskScheduler& scheduler, ModelService& modelService, const CapabilityRegistry& registry,
              const CapabilityPolicy& policy, AttachmentStore& attachments, runtime::AgentEventStore& eventStore,
              std::filesystem::path dataDir, EventSink eventSink = {}, ToolInvoker toolInvoker = {},
              CancelNotifier cancelNotifier = {}, WorkspaceAdmission workspaceAdmission = {});
  // Finishes the store write still pending; waits for nothing else.
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Fills the store from chats.json and closes the runs a restart interrupted. Once, at
  // start-up. An element that cannot be loaded is passed over and reported, never fatal.
  void load();
  // Asks for chats.json to be rewritten from the store; returns at once, the writer thread
  // coalesces bursts. Never call with the mutex held.
  void persist() const;
  // Returns once every change persisted before the call is on disk (or its write failed).
  void flush() const;

  // Applies a change to one conversation under the mutex, then persists; false for an unknown
  // id. What sending and the turn runner do to a stored conversation goes through here.
  bool update(const std::string& id, const std::function<void(Conversation&)>& change);

  std::string createConversation();
  // False when the id is unknown or the conversation is active. Also deletes its journal and
  // the attachments its model context refers to.
  bool remove(const std::string& id);
  static bool active(const Conversation& conversation);
  static std::string titleFrom(const std::string& text);

  // Queries; none changes anything.
  nlohmann::json listConversations() const;
  nlohmann::json history(const std::string& id) const;
  nlohmann::json events(const std::string& id, std::uint64_t afterSequence, std::uint64_t limit) const;

  // Image bytes in and out of a message list (the turn's private copy).
  static void dehydrateAttachments(nlohmann::json& messages);
  void materializeAttachments(nlohmann::json& messages) const;

  const std::filesystem::path& storePath() const { return storePath_; }
  // Writes of chats.json made so far (many changes share one).
  std::uint64_t storeWrites() const { return writer_.writes(); }
  // Replaces the store file write, for tests that need it to fail.
  void setStoreWriteFunction(StateWriter::WriteFn write);

 private:
  // Conversations leaving memory (removal, eviction): their journals go under the mutex, their
  // attachments after it.
  void forgetLocked(const std::string& id, std::vector<std::string>& attachmentIds);
  // Applies the limit of 50, sparing `added`.
  void evictLocked(const std::string& added, std::vector<std::string>& attachmentIds);
  static std::vector<std::string> attachmentIdsOf(const nlohmann::json& messages);
  std::string storeText() const;

  runtime::TaskScheduler& scheduler_;
  ModelService& modelService_;
  const CapabilityRegistry& registry_;
  const CapabilityPolicy& policy_;
  AttachmentStore& attachments_;
  runtime::AgentEventStore& eventStore_;
  const std::filesystem::path storePath_;
  EventSink eventSink_;
  ToolInvoker toolInvoker_;
  CancelNotifier cancelNotifier_;
  WorkspaceAdmission workspaceAdmission_;
  mutable std::mutex mutex_;
  std::map<std::string, Conversation> conversations_;
  std::vector<std::string> order_;  // oldest first
  mutable StateWriter writer_;      // last: its final write runs while the store is still here
};

}  // namespace qm
