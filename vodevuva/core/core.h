#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/invocation_guard.h"
#include "capability/policy.h"
#include "capability/tools.h"
#include "capability/workspace_services.h"
#include "foundation/config.h"
#include "foundation/metrics.h"
#include "foundation/thread_group.h"
#include "foundation/wsclient.h"
#include "model/model.h"
#include "runtime/loop.h"
#include "scheduler/scheduler.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"

namespace qm {

enum class ConnectionStatus { NOT_CONFIGURED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTED = 3, REJECTED = 4, STANDALONE = 5 };
std::string toString(ConnectionStatus status);

// Intervals of the connection loop and the gateway session; tests shorten them.
struct CoreOptions {
  int heartbeatMs = 10000;
  int reconnectMs = 5000;
  int rejectedMs = 60000;
  int standaloneMs = 3000;
  int unconfiguredMs = 2000;
  WsOptions ws;
};

// The executor's central object: owns the services, keeps the gateway session and dispatches
// its commands. One per process, on the main thread's stack.
class VodevuvaCore {
 public:
  struct DelegatedTask {
    std::string taskId;
    std::string task;
    std::string state;
    std::string detail;
    std::int64_t createdAtMs = 0;
    std::int64_t finishedAtMs = 0;
  };
  using EventBroadcaster = std::function<void(const std::string& event, const nlohmann::json& data)>;

  VodevuvaCore(Settings settings, CapabilityRegistry& registry, WorkspaceRegistry& workspaces,
               TerminalService& terminals, CheckpointCreator& checkpoints, std::filesystem::path dataDir, CoreOptions options = {});
  ~VodevuvaCore();
  VodevuvaCore(const VodevuvaCore&) = delete;
  VodevuvaCore& operator=(const VodevuvaCore&) = delete;

  void stop();
  Settings snapshotSettings() const;

  // Connection loop and status.
  void run();
  bool waitFor(int ms);
  void requestReconnect();
  void setStatus(ConnectionStatus next);
  ConnectionStatus currentStatus() const { return status.load(); }
  nlohmann::json statusJson() const;

  // Capability execution path.
  nlohmann::json executeCapability(const runtime::ToolInvocation& invocation);
  // Workspace admission of a scheduled task; an empty text admits (the handle becomes the id).
  std::string admitTask(runtime::TaskSpec& spec) const;
  std::string admitChatWorkspace(std::string& workspaceHandle, std::string& access) const;
  void onCapabilitiesChanged();

  // Gateway session.
  void serveConnection(const std::shared_ptr<WsConnection>& conn);
  std::string buildRegisterMessage() const;
  static void reply(const std::shared_ptr<WsConnection>& conn, const std::string& type, const std::string& requestId,
                    const std::string& valueKey, const nlohmann::json& value);
  static void sendTaskStatus(const std::shared_ptr<WsConnection>& conn, const std::string& requestId,
                             const std::string& task, const std::string& phase, const std::string& detail);
  void handleCommand(const std::string& text, const std::shared_ptr<WsConnection>& conn);
  // The error reply of a command (see refusalFrame); nothing for commands that get no reply.
  static void replyRefusal(const std::shared_ptr<WsConnection>& conn, const std::string& type,
                           const std::string& requestId, const std::string& error,
                           const nlohmann::json& frame = nlohmann::json::object());
  void handleTaskRun(const std::string& requestId, const std::string& task, const std::shared_ptr<WsConnection>& conn);
  nlohmann::json modelConfigAck(bool ok, const std::string& error) const;

  // Delegated tasks.
  static constexpr std::size_t kDelegatedKept = 30;
  static constexpr std::size_t kDelegatedHardCap = 1000;
  void onDelegatedTask(const nlohmann::json& frame);
  nlohmann::json delegatedTasksJson() const;

  // Where IPC events go once a local server exists; none until then.
  void setEventBroadcaster(EventBroadcaster broadcaster);

  int jobsInFlight() const { return gatewayJobsInFlight.load(); }
  bool isRejected() const { return rejected.load(); }
  ModelService& models() { return modelService; }
  runtime::TaskScheduler& taskScheduler() { return *scheduler; }
  CapabilityPolicy& capabilityPolicy() { return policy; }
  const std::filesystem::path& dataDirectory() const { return dataDir; }

 private:
  void broadcast(const std::string& event, const nlohmann::json& data) const;
  void dispatchCommand(const std::string& type, const std::string& requestId, const nlohmann::json& frame,
                       const std::shared_ptr<WsConnection>& conn);
  // Answers a frame that could not be read or handled when it names its type and request.
  void answerUnreadable(const nlohmann::json& frame, const std::string& error, const std::shared_ptr<WsConnection>& conn);
  void startJob(const std::string& name, bool counted, std::function<void()> job);
  void trimDelegatedLocked();
  void runTaskJob(const std::string& requestId, const std::string& task, const std::shared_ptr<WsConnection>& conn);

  const std::filesystem::path dataDir;
  const CoreOptions options;

  Settings settings;
  mutable std::mutex settingsMutex;
  ConfigStore configStore;
  const std::string accountSiteUrl;
  CapabilityRegistry& registry;
  CapabilityPolicy policy;
  WorkspaceRegistry& workspaces;
  TerminalService& terminals;
  CheckpointCreator& checkpoints;
  InvocationGuard invocationGuard;
  MetricsCollector metrics;
  mutable std::mutex delegatedMutex;
  std::map<std::string, DelegatedTask> delegatedTasks;
  std::deque<std::string> delegatedOrder;
  mutable std::mutex broadcasterMutex;
  EventBroadcaster broadcaster;
  std::atomic<ConnectionStatus> status{ConnectionStatus::NOT_CONFIGURED};
  std::atomic<bool> reconnectRequested{false};
  std::atomic<bool> updateInstalling{false};
  std::atomic<bool> browserRuntimeInstalling{false};
  std::atomic<bool> marketInstalling{false};
  std::atomic<int> gatewayJobsInFlight{0};
  SharedModelTransport modelTransport;
  ModelService modelService;
  std::shared_ptr<CapabilityToolHost> toolHost;
  std::unique_ptr<runtime::TaskScheduler> scheduler;
  std::thread updateThread;
  std::stop_source stopSource;
  std::atomic<bool> running{true};
  std::atomic<bool> rejected{false};
  std::shared_ptr<WsConnection> connection;
  mutable std::mutex connectionMutex;
  std::condition_variable waitCv;
  std::mutex waitMutex;
  // Configuration updates apply and persist in the order they arrived.
  OrderedJobs configJobs{"configUpdate"};
  ThreadGroup jobs;  // last: joined before anything a job uses goes away
};

}  // namespace qm
