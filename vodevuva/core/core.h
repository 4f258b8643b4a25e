#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/manifest.h"
#include "capability/policy.h"
#include "foundation/config.h"
#include "foundation/thread_group.h"
#include "foundation/wsclient.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway/session.h"
#include "core/ipc.h"
#include "core/update_jobs.h"
#include "core/work_rooms.h"
#include "model/model.h"
#include "runtime/loop.h"
#include "scheduler/scheduler.h"

namespace qm {

struct Services;
class AppInstaller;
class AppHosts;
struct AppInstallMetadata;

// Threads for gateway jobs: short ones (capability calls, metrics, configuration) and long ones
// (foreground tasks, model calls), each group bounded so a burst of frames queues instead of
// becoming a burst of threads.
inline constexpr std::size_t kGatewayJobThreads = 16;
inline constexpr std::size_t kGatewayLongJobThreads = 8;
// Capability calls that an extension answers (a pack's server, a plug-in) run apart, so however
// slowly those answer, the device's own capabilities are still answered at once.
inline constexpr std::size_t kGatewayExtensionJobThreads = 16;
// Quick reads of the device's own (a file, a folder, the time) run apart too, so they are
// answered while the device's slow work (commands) waits.
inline constexpr std::size_t kGatewayQuickJobThreads = 4;

// The owner of app transfers the gateway starts: they end with its link.
inline constexpr const char* kGatewayTransferOwner = "gateway";

// The gateway session's intervals and the job bounds; tests shorten them.
struct CoreOptions : SessionOptions {
  std::size_t maxJobs = kGatewayJobThreads;
  std::size_t maxLongJobs = kGatewayLongJobThreads;
  std::size_t maxExtensionJobs = kGatewayExtensionJobThreads;
  std::size_t maxQuickJobs = kGatewayQuickJobThreads;
  // Short jobs started and not yet ended, and the bytes of their frames. Past either, further
  // ones are held, in order, until jobs end; past the held room too, the core stops reading
  // from the gateway, so a gateway that sends faster than it reads the answers holds back its
  // own frames instead of growing the core. While frames are only held, the frames after them
  // are still read: inline ones and quick reads are answered meanwhile.
  std::size_t maxPendingJobs = 256;
  std::size_t maxPendingJobBytes = std::size_t{32} << 20;
  WorkRoom heldRoom{256, std::size_t{32} << 20};
  // The other kinds are refused past their room with a clear error instead: a pause of the
  // reader would hold back the device's own capabilities behind them.
  WorkRoom extensionRoom{64, std::size_t{16} << 20};
  WorkRoom longRoom{32, std::size_t{64} << 20};
  WorkRoom commitRoom{8, std::size_t{1} << 20};
  WorkRoom quickRoom{64, std::size_t{16} << 20};
  // How long a job thread with no work waits for the next frame before it ends.
  int jobKeepIdleMs = 2000;
  // Where the local IPC server listens; empty: this user's default socket.
  std::string ipcPipeName;
  // The local IPC server's bounds and time-outs (which requests run as jobs is the core's).
  IpcServerOptions ipc;
  // The account site sign-in uses by default (the command line may name another).
  std::string accountSiteUrl;
  // Opens the account site's sign-in page; empty: the desktop's URL opener.
  std::function<bool(const std::string& url)> openAccountPage;
  CoreUpdateOptions updates;
};

// The executor's central object: the settings and state the gateway's handlers work on, the
// gateway session and the jobs its frames run as. One per process, owned by the services.
class VodevuvaCore {
 public:
  struct DelegatedTask {
    std::string taskId;
    std::string task;
    std::string state;
    std::string detail;
    std::int64_t createdAtMs = 0;
    std::int64_t finishedAtMs = 0;
    std::size_t bytes() const { return 2 * taskId.size() + task.size() + state.size() + detail.size(); }
  };
  using EventBroadcaster = std::function<void(const std::string& event, const nlohmann::json& data)>;

  // The services outlive the core.
  VodevuvaCore(Settings settings, Services& services, CoreOptions options = {});
  ~VodevuvaCore();
  VodevuvaCore(const VodevuvaCore&) = delete;
  VodevuvaCore& operator=(const VodevuvaCore&) = delete;

  void stop();
  // The stop to come hands over to a new core (an update): a turn it cuts short is said to be
  // cut by a restart, not by the user's stop.
  void markRestarting() { restarting_.store(true); }
  Settings snapshotSettings() const;

  // Connection loop and status.
  void run() {
    updates_->startChecks();
    session_.run();
  }
  bool waitFor(int ms) { return session_.waitFor(ms); }
  void requestReconnect() { session_.requestReconnect(); }
  void setStatus(ConnectionStatus next) { session_.setStatus(next); }
  ConnectionStatus currentStatus() const { return session_.status(); }
  nlohmann::json statusJson() const;

  // Capability execution path.
  nlohmann::json executeCapability(const runtime::ToolInvocation& invocation);
  // Workspace admission of a scheduled task; an empty text admits (the handle becomes the id).
  std::string admitTask(runtime::TaskSpec& spec) const;
  std::string admitChatWorkspace(std::string& workspaceHandle, runtime::WorkspaceAccess& access) const;
  void onCapabilitiesChanged();

  // Gateway session.
  std::string buildRegisterMessage() const;
  static void reply(const std::shared_ptr<WsConnection>& conn, const std::string& type, const std::string& requestId,
                    const std::string& valueKey, const nlohmann::json& value);
  static void sendTaskStatus(const std::shared_ptr<WsConnection>& conn, const std::string& requestId,
                             const std::string& task, const std::string& phase, const std::string& detail);
  void handleCommand(const std::string& text, const std::shared_ptr<WsConnection>& conn);
  // Runs one parsed frame's handler the way its row says; throws what an inline handler throws.
  void dispatch(const std::shared_ptr<GatewayCall>& call);
  // The error reply of a command (see refusalFrame); nothing for commands that get no reply.
  static void replyRefusal(const std::shared_ptr<WsConnection>& conn, const std::string& type,
                           const std::string& requestId, const std::string& error,
                           const nlohmann::json& frame = nlohmann::json::object());
  void runTaskJob(const std::string& requestId, const std::string& task, const std::shared_ptr<WsConnection>& conn);
  nlohmann::json modelConfigAck(bool ok, const std::string& error) const;

  // Delegated tasks.
  static constexpr std::size_t kDelegatedKept = 30;
  static constexpr std::size_t kDelegatedHardCap = 1000;
  // Bytes of a record's task or detail text kept; the rest is cut, with a marker that says so.
  static constexpr std::size_t kDelegatedTextBytes = 4096;
  // Bytes of a task id kept: it goes with the task into every status and event.
  static constexpr std::size_t kDelegatedIdBytes = 256;
  // What the kept records' texts may take in all; past it the oldest go, finished ones first.
  static constexpr std::size_t kDelegatedBytes = std::size_t{1} << 20;
  // The change, for the local clients: {"task": the record as it now is, "removed": ids
  // trimmed to make room}; null when the frame named no task.
  nlohmann::json onDelegatedTask(const nlohmann::json& frame);
  // Oldest first; `count` of them from the `from`th.
  nlohmann::json delegatedTasksJson(std::size_t from = 0, std::size_t count = SIZE_MAX) const;
  std::size_t delegatedTaskCount() const;
  // The status object lists the newest of the tasks, their texts cut; tasks.list pages through all.
  static constexpr std::size_t kStatusTasks = 32;
  static constexpr std::size_t kStatusTextBytes = 512;

  // What the gateway's handlers reach in the core.
  // With `handedWait`, a capability that waits on an event may hand the wait back (see parkWait).
  nlohmann::json executeGatewayCapability(const std::string& name, nlohmann::json args, const nlohmann::json& meta,
                                          std::chrono::steady_clock::time_point askedAt,
                                          runtime::EventWait* handedWait = nullptr);
  // Parks a wait a handler handed back, holding no thread, and gives `deliver` its answer once
  // its event fires or its deadline passes; when the wait room is full or stopped it is
  // answered at once, as it stands.
  void parkWait(runtime::EventWait wait, std::function<void(nlohmann::json)> deliver);
  std::size_t parkedWaits() const { return waits_.parked(); }
  nlohmann::json collectMetrics();
  void completeModelRelay(const std::string& requestId, const nlohmann::json& response, const std::string& error);
  void markRejected(const std::string& reason) { session_.markRejected(reason); }
  // A "status" event to the local clients, when any listen.
  void broadcastStatus();
  // Any event to the local clients, when any listen.
  void broadcastEvent(const std::string& event, const nlohmann::json& data) const { broadcast(event, data); }
  // A "chat" event of the conversations to every local client.
  void broadcastChat(const nlohmann::json& event) const { broadcast("chat", event); }

  // Where IPC events go once a local server exists; none until then.
  void setEventBroadcaster(EventBroadcaster broadcaster);

  // Local IPC: the server the desktop UI talks to, started once after construction. False with
  // the reason when it cannot listen; the core then goes on without it.
  bool startIpc(std::string* error);
  // One UI request; on failure the message goes to `error` and the result is an empty object.
  nlohmann::json handleIpc(const std::string& method, const nlohmann::json& params, std::string* error);
  // The same, from a client that can be told things while the request waits.
  nlohmann::json handleIpc(const std::string& method, const nlohmann::json& params, std::string* error,
                           const IpcNotify& notify);
  // Stops the core from a thread of its own, so the request that asked for it is answered first.
  void stopSoon();
  // The live settings, after a copy of them was saved.
  void replaceSettings(Settings next);
  // A stored token that did not open at start and opens now (its key put back) is taken into the
  // live settings; true when it was.
  bool lookAgainAtToken();
  // Settings that could not be read are read again when they can be now, and become the live
  // ones; a settings file edited since it was read gives the live ones what it says differently.
  // False with `refusal` (may be null) while saves are still refused.
  bool lookAgainAtSettings(std::string* refusal);
  // For a status: a settings file edited by hand since and read whole is taken; nothing is set
  // aside or read again after a refusal, as a look writes nothing.
  void lookAtSettingsEdits();
  const std::string& accountSite() const { return options_.accountSiteUrl; }
  const CoreOptions& options() const { return options_; }
  // Stopped with the core: ends what waits on the user (a browser sign-in) at shutdown.
  std::stop_token stopToken() const { return stopSource_.get_token(); }

  // Market installs on one background job, and what runs installed packages (market_jobs.cpp).
  // False, starting nothing, while a market install runs; an empty path installs from the
  // catalogue, another one the package file.
  bool beginMarketInstall(const std::string& appId, const std::filesystem::path& package);
  bool marketInstalling() const { return marketInstalling_.load(); }
  void setAppHosts(std::shared_ptr<AppHosts> hosts);
  bool hasAppHosts() const { return appHosts() != nullptr; }
  bool appActive(const AppInstallMetadata& package, std::string* version) const;
  std::string activationError(const AppInstallMetadata& package) const;
  nlohmann::json installedAppsJson() const;
  void unloadPackage(const AppInstallMetadata& package);
  void rescanAppHosts();
  // Gateway app commits: one after another in arrival order, off the link's thread.
  // A place among the commits waiting, for the call's commit to run in; when there is none the
  // call is answered and false returned.
  bool reserveAppCommit(const GatewayCall& call);
  void runAppCommit(const GatewayCall& call, std::function<void()> job);

  // Installs the browser runtime on a job of its own, reporting "browserRuntime" events. False
  // when such a job already runs.
  bool beginBrowserRuntimeInstall();

  int jobsInFlight() const { return gatewayJobsInFlight_.load(); }
  // Short gateway jobs started or queued and not yet ended.
  std::size_t pendingJobs() const { return pendingJobs(WorkKind::Device); }
  std::size_t pendingJobs(WorkKind kind) const { return rooms_.jobs(kind); }
  bool isRejected() const { return session_.rejected(); }
  Services& services() { return services_; }
  ModelService& models();
  runtime::TaskScheduler& taskScheduler();
  CapabilityPolicy& capabilityPolicy();
  AppInstaller& apps();
  CoreUpdates& updates() { return *updates_; }

  // Whether a declarative capability pack's capabilities are in the registry; writes the version
  // its host loaded. `version` may be null.
  bool capabilityPackActive(const AppInstallMetadata& metadata, std::string* version) const;

 private:
  void broadcast(const std::string& event, const nlohmann::json& data) const;
  void onConnected(const std::shared_ptr<WsConnection>& conn);
  // Answers a frame that could not be read or handled when it names its type and request.
  void answerUnreadable(const nlohmann::json& frame, const std::string& error, const std::shared_ptr<WsConnection>& conn);
  // `roomTaken`: the caller entered the kind's room for it already.
  void runJob(const MethodRow<GatewayHandler>& row, const std::shared_ptr<GatewayCall>& call, WorkKind kind,
              bool roomTaken = false);
  // Whether the call runs a capability an extension answers.
  bool answeredByExtension(const GatewayCall& call) const;
  bool quickRead(const GatewayCall& call) const;
  WorkKind kindOf(const MethodRow<GatewayHandler>& row, const GatewayCall& call) const;
  bool takeJobFrame(const std::string& text, const std::weak_ptr<WsConnection>& link);
  bool roomFull(WorkKind kind) const { return rooms_.full(kind); }
  bool backlogFull() const { return roomFull(WorkKind::Device); }
  void enterRoom(WorkKind kind, std::size_t bytes);
  void leaveRoom(WorkKind kind, std::size_t bytes);
  // The one answer of a call its kind's room had no place for.
  void refuseNoRoom(const GatewayCall& call, WorkKind kind);
  // Starts the device job when it has room and none is held before it; else holds it, and past
  // the held room refuses it: the link's reader never waits.
  void startOrHold(const MethodRow<GatewayHandler>& row, const std::shared_ptr<GatewayCall>& call);
  // Starts held jobs, in order, while the device room has space.
  void startHeld();
  void trimDelegatedLocked(std::vector<std::string>* removed);
  static nlohmann::json delegatedJson(const DelegatedTask& task);
  void stopIpc();
  void runMarketInstall(const std::string& appId, const std::filesystem::path& package);
  std::shared_ptr<AppHosts> appHosts() const;

  const CoreOptions options_;

  Settings settings_;
  mutable std::mutex settingsMutex_;
  // One look at a key put back at a time: a second waits for the first's answer, not past it.
  std::mutex tokenLookMutex_;
  Services& services_;
  mutable std::mutex delegatedMutex_;
  std::map<std::string, DelegatedTask> delegatedTasks_;
  std::deque<std::string> delegatedOrder_;
  std::size_t delegatedBytes_ = 0;  // the records' bytes(), in all
  mutable std::mutex broadcasterMutex_;
  EventBroadcaster broadcaster_;
  std::atomic<int> gatewayJobsInFlight_{0};
  WorkRooms rooms_;
  std::mutex backlogMutex_;
  struct HeldCall {
    const MethodRow<GatewayHandler>* row = nullptr;
    std::shared_ptr<GatewayCall> call;
  };
  std::deque<HeldCall> held_;  // under backlogMutex_
  std::size_t heldBytes_ = 0;  // under backlogMutex_
  std::atomic<std::size_t> heldCount_{0};
  std::atomic<bool> marketInstalling_{false};
  std::atomic<bool> restarting_{false};
  mutable std::mutex appHostsMutex_;
  std::shared_ptr<AppHosts> appHosts_;
  std::atomic<bool> browserRuntimeInstalling_{false};
  std::stop_source stopSource_;
  GatewaySession session_;
  // Configuration updates apply and persist in the order they arrived.
  OrderedJobs orderedJobs_{"ordered"};
  OrderedJobs appCommits_{"installAppCommit"};
  EventWaits waits_;
  // Last: joined before anything a job uses goes away.
  ThreadGroup longJobs_;
  ThreadGroup jobs_;
  ThreadGroup extensionJobs_;
  ThreadGroup quickJobs_;
  ThreadGroup installJobs_;
  // Shared with the event broadcaster, so a broadcast under way never outlives the server.
  std::shared_ptr<IpcServer> ipcServer_;
  std::mutex stopperMutex_;
  std::thread stopper_;
  // Its threads end first in the destructor, while everything they use is still there.
  std::unique_ptr<CoreUpdates> updates_;
};

}  // namespace qm
