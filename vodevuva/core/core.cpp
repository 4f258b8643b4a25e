#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/app_hosts.h"
#include "core/cli.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "core/gateway_protocol.h"
#include "capability/guarded_execution.h"
#include "capability/sandbox.h"
#include "foundation/clock.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/removal_record.h"
#include "foundation/text.h"
#include "protocol/names.h"
#include "protocol/socket_path.h"

namespace qm {

using json = nlohmann::json;

namespace {

json capabilityEntry(const CapabilityDef& c) {
  return json{{"capabilityId", c.name},
              {"name", c.name},
              {"displayName", c.displayName.empty() ? c.name : c.displayName},
              {"description", c.description},
              {"scope", enumText(c.scope)},
              {"effect", enumText(c.effect)},
              {"parameters", c.parameters},
              {"outputSchema", c.outputSchema},
              {"sourceType", c.sourceType},
              {"sourceId", c.sourceId},
              {"sourceName", c.sourceName},
              {"sourceCapabilityName", c.sourceCapabilityName.empty() ? c.name : c.sourceCapabilityName},
              {"definitionVersion", c.definitionVersion}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

VodevuvaCore::VodevuvaCore(Settings initial, Services& services, CoreOptions opts)
    : options_(opts),
      settings_(std::move(initial)),
      services_(services),
      rooms_({WorkRoom{options_.maxPendingJobs, options_.maxPendingJobBytes}, options_.extensionRoom,
              options_.longRoom, options_.commitRoom, options_.quickRoom}),
      session_(options_, GatewaySession::Hooks{
                             [this] {
                               // Mended while running: a link waits for no restart.
                               (void)lookAgainAtSettings(nullptr);
                               lookAgainAtToken();
                               return snapshotSettings();
                             },
                             [this] { return buildRegisterMessage(); },
                             [this](const std::shared_ptr<WsConnection>& conn) { onConnected(conn); },
                             [this] {
                               services_.modelTransport.detach();
                               // No chunk of them can come over another link.
                               services_.apps.cancelOwnedBy(kGatewayTransferOwner);
                             },
                             [this](const std::string& text, const std::shared_ptr<WsConnection>& conn) {
                               handleCommand(text, conn);
                             },
                             [this] { broadcastStatus(); },
                             [this] { return services_.settingsStore.linkRefusal(); }}),
      longJobs_(options_.maxLongJobs, std::chrono::milliseconds(options_.jobKeepIdleMs)),
      jobs_(options_.maxJobs, std::chrono::milliseconds(options_.jobKeepIdleMs)),
      extensionJobs_(options_.maxExtensionJobs, std::chrono::milliseconds(options_.jobKeepIdleMs)),
      quickJobs_(options_.maxQuickJobs, std::chrono::milliseconds(options_.jobKeepIdleMs)) {
  updates_ = std::make_unique<CoreUpdates>(*this, services_.dataDir, options_.updates);
  // Without those hosts (test cores), no package counts as running and commits are not held to it.
  if (services_.plugins || services_.capabilityPacks) setAppHosts(makeExtensionHosts(services_, *this));
  // Installed last, so what was registered before is carried by the first registration.
  services_.registry.setChangeListener([this] { onCapabilitiesChanged(); });
  services_.liveCore.store(this);
}

VodevuvaCore::~VodevuvaCore() {
  // What waits on a person or the network ends first, so the UI requests waiting on it end
  // and the IPC server can stop; it stops before anything else, so no UI request reaches a
  // service that is going away.
  stopSource_.request_stop();
  if (services_.chats) services_.chats->stopReading();
  services_.browser.shutdown();
  services_.market.stop();
  services_.webSearch.stop();
  if (updates_) updates_->stop();
  stopIpc();
  {
    std::lock_guard<std::mutex> lock(stopperMutex_);
    if (stopper_.joinable()) stopper_.join();
  }
  updates_.reset();
  // An install under way ends at its next download, which now fails, or before its swap.
  services_.market.stop();
  // The watchers publish to the registry, whose listener is this core. The plug-ins close for
  // good: an app commit still queued on the gateway jobs (joined below) rescans, and would start
  // them again. Closed before the install is joined, so a plug-in start it waits on gives up.
  if (services_.declarative) services_.declarative->stop();
  if (services_.plugins) services_.plugins->close();
  if (services_.capabilityPacks) services_.capabilityPacks->stop();
  installJobs_.joinAll();
  services_.registry.setChangeListener({});
  stopSource_.request_stop();
  // A snapshot under way (a huge file being read) would hold its turn, and so the stop.
  services_.checkpoints.stop();
  session_.stop();
  // Turns report to the UI through this core and call its tools: they end before it goes, and
  // before the model calls fail, so a shutdown is not recorded as their failure.
  services_.waitConversations();
  if (services_.chats)
    services_.chats->shutdown(restarting_.load() ? ChatService::StopCause::Restart : ChatService::StopCause::Stop);
  services_.liveCore.store(nullptr);
  // Fail model calls still waiting on the relay or on a direct endpoint so their jobs and tasks
  // can end.
  services_.modelTransport.detach();
  services_.models.cancelRequests();
  services_.scheduler->shutdown();
  // Parked waits are answered as they stand, before the commands they wait on are killed.
  waits_.stop();
  services_.terminals.shutdown();
  jobs_.joinAll();
  extensionJobs_.joinAll();
  quickJobs_.joinAll();
  longJobs_.joinAll();
  {
    // Held frames of a link that is gone: never started, nothing to answer them on.
    std::lock_guard<std::mutex> lock(backlogMutex_);
    held_.clear();
    heldCount_ = 0;
  }
}

ModelService& VodevuvaCore::models() { return services_.models; }
runtime::TaskScheduler& VodevuvaCore::taskScheduler() { return *services_.scheduler; }
CapabilityPolicy& VodevuvaCore::capabilityPolicy() { return services_.policy; }
AppInstaller& VodevuvaCore::apps() { return services_.apps; }

void VodevuvaCore::stop() {
  if (stopSource_.stop_possible()) stopSource_.request_stop();
  // A huge conversation read at start or for chat.history ends between two values.
  if (services_.chats) services_.chats->stopReading();
  // An install under way hears it now: its unpacking ends, and it is cut short before its swap.
  services_.market.stop();
  if (updates_) updates_->stop();
  // Worktree git runs end now (a creation's too: the next start undoes what it left), the
  // start's reclaim between two entries; a restore between two files, its journal left for the
  // next start's recovery.
  services_.worktrees.stop();
  services_.checkpoints.stop();
  services_.stopUpkeep();
  session_.stop();
}

void VodevuvaCore::stopSoon() {
  std::lock_guard<std::mutex> lock(stopperMutex_);
  if (stopper_.joinable()) return;  // already on its way
  stopper_ = std::thread([this] { stop(); });
}

bool VodevuvaCore::startIpc(std::string* error) {
  stopIpc();
  const std::string name = options_.ipcPipeName.empty() ? defaultIpcPipeName() : options_.ipcPipeName;
  IpcServerOptions ipcOptions = options_.ipc;
  ipcOptions.runOf = ipcRunOf;
  auto server = std::make_shared<IpcServer>(
      name,
      IpcNotifyingHandler([this](const std::string& method, const json& params, std::string* err,
                                 const IpcNotify& notify) { return handleIpc(method, params, err, notify); }),
      std::move(ipcOptions));
  if (!server->start(error)) return false;
  ipcServer_ = server;
  const std::filesystem::path socketFolder = std::filesystem::path(name).parent_path();
  if (std::string why; !socketFolder.empty() && !services_.protectedFolders.add(socketFolder, &why))
    logLine(LogLevel::Warn, "cannot protect the socket folder " + why);
  setEventBroadcaster([server](const std::string& event, const json& data) { server->broadcast(event, data); });
  logLine(LogLevel::Info, "local IPC listening on " + name);
  return true;
}

void VodevuvaCore::stopIpc() {
  if (!ipcServer_) return;
  setEventBroadcaster({});
  ipcServer_->stop();
  ipcServer_.reset();
}

void VodevuvaCore::replaceSettings(Settings next) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(next);
}

void VodevuvaCore::lookAtSettingsEdits() {
  ConfigStore& store = services_.settingsStore;
  if (!store.refusal().empty()) return;
  if (auto edits = store.editsSinceRead(/*look=*/true)) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    edits(settings_);
  }
}

bool VodevuvaCore::lookAgainAtSettings(std::string* refusal) {
  ConfigStore& store = services_.settingsStore;
  if (store.refusal().empty()) {
    // Edited by hand since it was read: what it says differently now is live; a save that
    // follows writes it back with its own change, not over it.
    if (auto edits = store.editsSinceRead()) {
      std::lock_guard<std::mutex> lock(settingsMutex_);
      edits(settings_);
    }
    if (store.refusal().empty()) return true;
  }
  if (!store.readable(refusal)) return false;
  Settings fresh = store.load();
  if (std::string still = store.refusal(); !still.empty()) {
    if (refusal) *refusal = still;
    return false;
  }
  replaceSettings(std::move(fresh));
  return true;
}

bool VodevuvaCore::lookAgainAtToken() {
  std::lock_guard<std::mutex> looking(tokenLookMutex_);
  const std::optional<std::string> token = services_.settingsStore.tokenOpenedSince();
  if (!token) return false;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!settings_.vodevuvaToken.empty()) return false;
    settings_.vodevuvaToken = *token;
  }
  logLine(LogLevel::Info, "the stored executor token opens again under the key put back");
  return true;
}

Settings VodevuvaCore::snapshotSettings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

void VodevuvaCore::setEventBroadcaster(EventBroadcaster b) {
  std::lock_guard<std::mutex> lock(broadcasterMutex_);
  broadcaster_ = std::move(b);
}

void VodevuvaCore::broadcastStatus() {
  bool has = false;
  {
    std::lock_guard<std::mutex> lock(broadcasterMutex_);
    has = static_cast<bool>(broadcaster_);
  }
  if (has) broadcast("status", statusJson());
}

void VodevuvaCore::broadcast(const std::string& event, const json& data) const {
  EventBroadcaster b;
  {
    std::lock_guard<std::mutex> lock(broadcasterMutex_);
    b = broadcaster_;
  }
  if (b) b(event, data);
}

// ---------------------------------------------------------------------------------------------
// Status

json VodevuvaCore::statusJson() const {
  const Settings s = snapshotSettings();
  const ConnectionStatus st = session_.status();
  const ModelSource source = services_.models.source();
  const bool followsGateway = source == ModelSource::GATEWAY_ACCOUNT;
  // The newest tasks, their texts cut: a status goes to every client on every change, and the
  // whole list is tasks.list's, page by page.
  std::vector<runtime::TaskSnapshot> own;
  for (auto& t : services_.scheduler->list())
    if (t.origin == "GATEWAY") own.push_back(std::move(t));
  const std::size_t delegated = delegatedTaskCount();
  const std::size_t total = own.size() + delegated;
  const std::size_t first = total > kStatusTasks ? total - kStatusTasks : 0;
  json tasks = json::array();
  for (std::size_t i = first; i < own.size(); ++i) tasks.push_back(own[i].toJson());
  for (auto& t : delegatedTasksJson(first > own.size() ? first - own.size() : 0)) tasks.push_back(std::move(t));
  for (json& t : tasks)
    for (const char* field : {"task", "result", "error"})
      if (const auto it = t.find(field); it != t.end() && it->is_string())
        *it = cutWithMarker(it->get<std::string>(), kStatusTextBytes);
  json status{{"state", toString(st)},
              {"agentId", s.nodeId},
              {"name", s.name},
              {"description", s.description},
              {"mode", enumText(s.mode)},
              {"gatewayUrl", s.gatewayUrl},
              {"version", kVodevuvaVersion},
              {"connection", enumText(s.connection)},
              {"authMode", enumText(s.accountLinked() ? AuthMode::ACCOUNT : AuthMode::MANUAL)},
              {"accountEmail", s.accountEmail},
              {"imageSupported", services_.models.imageSupported()},
              {"modelCapabilities", services_.models.capabilities()},
              {"online", st == ConnectionStatus::CONNECTED || st == ConnectionStatus::STANDALONE},
              {"configured", s.standalone() || !s.vodevuvaToken.empty()},
              {"capabilityCount", services_.registry.snapshot()->size()},
              {"workspaceCount", services_.workspaces.list().size()},
              {"modelSource", toString(source)},
              {"modelConfigured", services_.models.configured()},
              {"modelName", followsGateway ? std::string("跟随网关主模型") : services_.models.model()},
              {"modelFollowsGateway", followsGateway},
              {"maxTaskRounds", services_.models.maxTaskRounds.load()},
              {"browserRuntime", services_.browserRuntime.current().toJson()},
              {"taskCount", total},
              {"tasks", tasks}};
  // A name of the core's own folders that leads elsewhere now, a key nothing is sealed under.
  if (std::vector<std::string> warnings = ownFolderWarnings(); !warnings.empty())
    status["ownFolderWarnings"] = std::move(warnings);
  // Files the stores found with no owner: kept, and said until they are dealt with.
  if (std::vector<std::string> kept = keptUnownedNotes(); !kept.empty()) status["keptUnowned"] = std::move(kept);
  // Settings not read whole (no link is opened on them) and a token that does not open: the
  // window says why and how to mend it.
  if (std::string why = services_.settingsStore.linkRefusal(); !why.empty()) status["settingsProblem"] = std::move(why);
  // A configured device whose settings cannot be read: every save is refused until they can be.
  if (std::string why = services_.settingsStore.refusal(); !why.empty()) status["settingsUnreadable"] = std::move(why);
  if (std::string why = services_.settingsStore.tokenProblem(); !why.empty()) status["tokenProblem"] = std::move(why);
  if (std::string note = services_.settingsStore.identityNote(); !note.empty()) status["identityNote"] = std::move(note);
  // Why the link is down, while it is: the window says it with the address.
  if (st == ConnectionStatus::DISCONNECTED) {
    std::string why = session_.linkError();
    if (!why.empty()) status["linkError"] = std::move(why);
  }
  if (st == ConnectionStatus::REJECTED) {
    std::string why = session_.rejectReason();
    if (!why.empty()) status["rejectReason"] = std::move(why);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Capability execution path

json VodevuvaCore::executeCapability(const runtime::ToolInvocation& invocation) {
  return services_.executeCapability(invocation);
}

json VodevuvaCore::executeGatewayCapability(const std::string& name, json args, const json& meta,
                                            std::chrono::steady_clock::time_point askedAt,
                                            runtime::EventWait* handedWait) {
  return guardedExecuteCapability(services_.registry, services_.policy, services_.workspaces, services_.checkpoints,
                                  services_.invocationGuard, name, std::move(args), meta, askedAt, handedWait);
}

void VodevuvaCore::parkWait(runtime::EventWait wait, std::function<void(json)> deliver) {
  if (waits_.park(wait, deliver)) return;
  deliver(wait.answer ? wait.answer() : json{{"error", "the wait could not be answered"}});
}

json VodevuvaCore::collectMetrics() { return services_.metrics.collect(snapshotSettings()); }

void VodevuvaCore::completeModelRelay(const std::string& requestId, const json& response, const std::string& error) {
  services_.modelTransport.complete(requestId, response, error);
}

std::string VodevuvaCore::admitTask(runtime::TaskSpec& spec) const { return services_.admitTask(spec); }

std::string VodevuvaCore::admitChatWorkspace(std::string& handle, runtime::WorkspaceAccess& access) const {
  if (handle.empty()) {
    access = runtime::WorkspaceAccess::NONE;
    return {};
  }
  auto ws = services_.workspaces.find(handle);
  if (!ws) return "unknown Vodevuva workspace handle: " + handle;
  if (!runtime::usesWorkspace(access)) return "workspace access must be read or write";
  std::string refusal = services_.workspaces.checkPermission(*ws, permissionNeededFor(access));
  if (!refusal.empty()) return refusal;
  handle = ws->id;
  return {};
}

void VodevuvaCore::onCapabilitiesChanged() {
  logLine(LogLevel::Info, "capabilities changed (version " + std::to_string(services_.registry.version()) + "), re-registering");
  session_.send(buildRegisterMessage());
  broadcastStatus();
}

// ---------------------------------------------------------------------------------------------
// Gateway protocol

std::string VodevuvaCore::buildRegisterMessage() const {
  const Settings s = snapshotSettings();
  json features = json::array({"capability-policy-v1", "model-generate-v1", "process-plugin-v2", "device-extensions-v1",
                               "app-market-v1", "local-market-v1", "agent-runtime-v1", "agent-runtime-v2"});
  if (s.heavy()) features.push_back("model-input-parts-v1");
  json caps = json::array();
  // Held for the loop: the extension watchers replace the list at any time.
  const auto snapshot = services_.registry.snapshot();
  for (const auto& c : *snapshot) caps.push_back(capabilityEntry(c));
  json msg = {{"type", "register"},
              {"agentId", s.nodeId},
              {"name", s.name},
              {"description", s.description},
              {"version", kVodevuvaVersion},
              {"url", ""},
              {"mode", enumText(s.mode)},
              {"modelSource", toString(services_.models.source())},
              {"maxTaskRounds", services_.models.maxTaskRounds.load()},
              {"protocolFeatures", std::move(features)},
              {"capabilities", std::move(caps)},
              {"extensions", services_.plugins ? services_.plugins->extensions() : json::array()}};
  return dumpFrame(msg);
}

void VodevuvaCore::reply(const std::shared_ptr<WsConnection>& conn, const std::string& type, const std::string& requestId,
                         const std::string& valueKey, const json& value) {
  if (conn) conn->sendText(dumpFrame(replyFrame(type, requestId, valueKey, value)));
}

void VodevuvaCore::sendTaskStatus(const std::shared_ptr<WsConnection>& conn, const std::string& requestId,
                                  const std::string& task, const std::string& phase, const std::string& detail) {
  if (conn) conn->sendText(dumpFrame(taskStatusFrame(requestId, task, phase, detail)));
}

void VodevuvaCore::onConnected(const std::shared_ptr<WsConnection>& conn) {
  conn->offerTo([this, link = std::weak_ptr<WsConnection>(conn)](const std::string& text) { return takeJobFrame(text, link); });
  services_.modelTransport.attach([conn](const std::string& frame) { return conn->sendText(frame); });
  const Settings s = snapshotSettings();
  logLine(LogLevel::Info, "connected & registered: agentId=" + s.nodeId + ", mode=" + enumText(s.mode) +
                              ", capabilities=" + std::to_string(services_.registry.snapshot()->size()));
}

// ---------------------------------------------------------------------------------------------
// Command dispatcher

void VodevuvaCore::replyRefusal(const std::shared_ptr<WsConnection>& conn, const std::string& type,
                                const std::string& requestId, const std::string& error, const json& frame) {
  const json refusal = refusalFrame(type, requestId, error, frame);
  if (conn && !refusal.is_discarded()) conn->sendText(dumpFrame(refusal));
}

// A frame that names a request gets exactly one answer, whatever is wrong with it: the errors
// below are answered in the reply type's own error shape before they go on to be logged.
void VodevuvaCore::handleCommand(const std::string& text, const std::shared_ptr<WsConnection>& conn) {
  json frame;
  const JsonParseResult parsed = parseJson(text, frame);
  if (!parsed) {
    // Refused for its nesting alone, it is still well-formed and can say what it asked for.
    if (parsed.fault == JsonFault::TooDeep) answerUnreadable(topLevelScalars(text, {"type", "requestId", "sessionId"}), parsed.message(), conn);
    throw JsonParseError(parsed);
  }
  std::string type = stringMember(frame, "type");
  std::string requestId = stringMember(frame, "requestId");
  auto call = std::make_shared<GatewayCall>(
      GatewayCall{*this, std::move(type), std::move(requestId), std::move(frame), conn, text.size()});
  try {
    dispatch(call);
  } catch (const std::exception& e) {
    if (call->frame.contains("requestId")) answerUnreadable(call->frame, describeFrameError(e), conn);
    throw;
  }
}

// A frame that only starts a job is started from the link's own thread, a hand-off shorter on
// the way to the answer. Anything else, and anything wrong with the frame, goes the usual way.
bool VodevuvaCore::takeJobFrame(const std::string& text, const std::weak_ptr<WsConnection>& link) {
  constexpr std::size_t kTakenFrameBytes = 64 * 1024;  // larger ones are parsed off the link's thread
  if (text.size() > kTakenFrameBytes) return false;
  try {
    json frame;
    if (!parseJson(text, frame) || !frame.is_object()) return false;
    auto type = frame.find("type");
    auto requestId = frame.find("requestId");
    if (type == frame.end() || !type->is_string() || (requestId != frame.end() && !requestId->is_string())) return false;
    const auto* row = gatewayMethods().find(type->get_ref<const std::string&>());
    if (!row || (row->mode != RunMode::Job && row->mode != RunMode::CountedJob)) return false;
    auto conn = link.lock();
    if (!conn) return false;
    std::string id = requestId == frame.end() ? std::string() : requestId->get<std::string>();
    std::string name = type->get<std::string>();
    auto call = std::make_shared<GatewayCall>(
        GatewayCall{*this, std::move(name), std::move(id), std::move(frame), std::move(conn), text.size()});
    const WorkKind kind = kindOf(*row, *call);
    // Past the bound, or behind held frames, the frame goes the reader's way, which holds,
    // waits for room or refuses.
    if (roomFull(kind) || (kind == WorkKind::Device && heldCount_.load() > 0)) return false;
    runJob(*row, call, kind);
    return true;
  } catch (const std::exception&) {
    return false;  // not started: the reader's way answers it
  }
}

void VodevuvaCore::answerUnreadable(const json& frame, const std::string& error,
                                    const std::shared_ptr<WsConnection>& conn) {
  if (!frame.is_object()) return;
  auto type = frame.find("type");
  auto requestId = frame.find("requestId");
  if (type == frame.end() || !type->is_string() || requestId == frame.end() || !requestId->is_string()) return;
  const std::string& id = requestId->get_ref<const std::string&>();
  // The relay's own request would otherwise wait out its time-out for an answer that came.
  if (*type == "gatewayModelResult") {
    services_.modelTransport.complete(id, json(), "invalid gatewayModelResult: " + error);
    return;
  }
  replyRefusal(conn, type->get<std::string>(), id, error, frame);
}

void VodevuvaCore::dispatch(const std::shared_ptr<GatewayCall>& call) {
  const auto* row = gatewayMethods().find(call->type);
  if (!row) {
    logLine(LogLevel::Debug, "unknown command type: " + call->type);
    return;
  }
  if (row->mode == RunMode::Inline) {
    row->handler(*call);
    return;
  }
  WorkKind kind = kindOf(*row, *call);
  // Quick reads past their own room wait as the device's other work does.
  if (kind == WorkKind::Quick && roomFull(kind)) kind = WorkKind::Device;
  // The device's own work is held until there is room, and past the held room waits unread: it
  // ends by itself. Any other kind is refused past its room, as a pause would hold the device's
  // work behind it; long jobs may also wait on frames still to be read (a relayed model answer).
  if (kind == WorkKind::Device) {
    startOrHold(*row, call);
    return;
  }
  if (roomFull(kind)) {
    refuseNoRoom(*call, kind);
    return;
  }
  runJob(*row, call, kind);
}

void VodevuvaCore::enterRoom(WorkKind kind, std::size_t bytes) { rooms_.enter(kind, bytes); }

void VodevuvaCore::leaveRoom(WorkKind kind, std::size_t bytes) {
  rooms_.leave(kind, bytes);
  if (kind != WorkKind::Device || heldCount_.load() == 0) return;
  try {
    startHeld();
  } catch (const std::exception&) {
    // Out of memory or threads: the held frames start when the next job ends.
  }
}

void VodevuvaCore::refuseNoRoom(const GatewayCall& call, WorkKind kind) {
  const std::string error = rooms_.refusal(kind);
  if (call.requestId.empty()) return;
  // A capability's own failure shape: the call was never run, so it carries no code.
  if (call.type == "execute") {
    reply(call.conn, "executeResult", call.requestId, "result", json{{"error", error}});
    return;
  }
  replyRefusal(call.conn, call.type, call.requestId, error, call.frame);
}

void VodevuvaCore::startOrHold(const MethodRow<GatewayHandler>& row, const std::shared_ptr<GatewayCall>& call) {
  {
    std::unique_lock<std::mutex> lock(backlogMutex_);
    if (held_.empty() && !backlogFull()) {
      lock.unlock();
      runJob(row, call, WorkKind::Device);
      return;
    }
    // Past the held room too it is refused, as the other kinds are: a pause of the reader would
    // hold back the inline frames and the quick reads behind it.
    if (!held_.empty() && (held_.size() >= options_.heldRoom.jobs || heldBytes_ >= options_.heldRoom.bytes)) {
      lock.unlock();
      refuseNoRoom(*call, WorkKind::Device);
      return;
    }
    held_.push_back(HeldCall{&row, call});
    heldBytes_ += call->frameBytes;
    heldCount_.store(held_.size());
  }
  // Room may have come meanwhile, with no job left to end and start it.
  startHeld();
}

void VodevuvaCore::startHeld() {
  for (;;) {
    HeldCall next;
    {
      std::lock_guard<std::mutex> lock(backlogMutex_);
      if (held_.empty() || backlogFull()) return;
      if (stopSource_.stop_requested()) {
        held_.clear();
        heldBytes_ = 0;
        heldCount_.store(0);
        return;
      }
      next = std::move(held_.front());
      held_.pop_front();
      heldBytes_ -= next.call->frameBytes;
      heldCount_.store(held_.size());
      // Entered before the lock goes, so the room another thread looks at counts this one.
      enterRoom(WorkKind::Device, next.call->frameBytes);
    }
    try {
      runJob(*next.row, next.call, WorkKind::Device, true);
    } catch (const std::exception& e) {
      if (next.call->frame.contains("requestId"))
        answerUnreadable(next.call->frame, describeFrameError(e), next.call->conn);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs

void VodevuvaCore::runJob(const MethodRow<GatewayHandler>& row, const std::shared_ptr<GatewayCall>& call,
                          WorkKind kind, bool roomTaken) {
  const bool counted = row.mode == RunMode::CountedJob || row.mode == RunMode::LongJob;
  if (!roomTaken) enterRoom(kind, call->frameBytes);
  auto job = [this, handler = row.handler, call, counted, kind] {
    if (counted) gatewayJobsInFlight_.fetch_add(1);
    struct Release {
      VodevuvaCore* core;
      std::atomic<int>* counter;
      WorkKind kind;
      std::size_t bytes;
      ~Release() {
        if (counter) counter->fetch_sub(1);
        core->leaveRoom(kind, bytes);
      }
    } release{this, counted ? &gatewayJobsInFlight_ : nullptr, kind, call->frameBytes};
    try {
      handler(*call);
    } catch (const std::exception& e) {
      if (call->frame.contains("requestId")) answerUnreadable(call->frame, describeFrameError(e), call->conn);
      logLine(LogLevel::Warn, "bad ws command: " + describeFrameError(e));
    }
  };
  const std::string name(row.name);
  try {
    switch (row.mode) {
      case RunMode::Ordered: orderedJobs_.post(jobs_, std::move(job)); break;
      case RunMode::LongJob: longJobs_.start(name, std::move(job)); break;
      default:
        (kind == WorkKind::Extension ? extensionJobs_ : kind == WorkKind::Quick ? quickJobs_ : jobs_)
            .start(name, std::move(job));
        break;
    }
  } catch (...) {
    // Not started, so it never releases its place; an ordered one stays queued and runs later.
    if (row.mode != RunMode::Ordered) leaveRoom(kind, call->frameBytes);
    throw;
  }
}

WorkKind VodevuvaCore::kindOf(const MethodRow<GatewayHandler>& row, const GatewayCall& call) const {
  if (row.mode == RunMode::LongJob) return WorkKind::Long;
  if (answeredByExtension(call)) return WorkKind::Extension;
  return quickRead(call) ? WorkKind::Quick : WorkKind::Device;
}

// The device's own reads that end at once, bounded by what they read: never a command, the
// browser or the network.
bool VodevuvaCore::quickRead(const GatewayCall& call) const {
  if (call.type != "execute") return false;
  try {
    // A running command's output and its kill end at once too: they never queue behind a wait.
    static const std::set<std::string, std::less<>> kQuick = {"read_file",   "list_directory", "device_time",
                                                              "system_info", "command_output", "kill_command"};
    return kQuick.count(capabilityKey(call.frame)) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool VodevuvaCore::answeredByExtension(const GatewayCall& call) const {
  if (call.type != "execute") return false;
  try {
    const std::string name = capabilityKey(call.frame);
    // Looked at in place: a copy of the definition per call would cost every answer.
    const auto list = services_.registry.snapshot();
    for (const CapabilityDef& def : *list) {
      if (def.name != name) continue;
      // A pack's server and a plug-in answer as slowly as they please; the device's own
      // capabilities (the browser and web search included) have bounds of their own.
      return def.source.rfind("capability-pack:", 0) == 0 || def.source.rfind("process-plugin:", 0) == 0;
    }
    return false;
  } catch (const std::exception&) {
    return false;  // the handler answers what is wrong with the frame
  }
}

bool VodevuvaCore::reserveAppCommit(const GatewayCall& call) {
  if (roomFull(WorkKind::Commit)) {
    refuseNoRoom(call, WorkKind::Commit);
    return false;
  }
  enterRoom(WorkKind::Commit, call.frameBytes);
  return true;
}

void VodevuvaCore::runAppCommit(const GatewayCall& call, std::function<void()> job) {
  // Queued even when no thread starts now (it runs with the next post), so it always leaves.
  appCommits_.post(jobs_, [this, bytes = call.frameBytes, job = std::move(job)] {
    struct Release {
      VodevuvaCore* core;
      std::size_t bytes;
      ~Release() { core->leaveRoom(WorkKind::Commit, bytes); }
    } release{this, bytes};
    job();
  });
}

json VodevuvaCore::modelConfigAck(bool ok, const std::string& error) const {
  json ack = {{"ok", ok},
              {"source", toString(services_.models.source())},
              {"model", services_.models.model()},
              {"configured", services_.models.configured()},
              {"maxTaskRounds", services_.models.maxTaskRounds.load()},
              {"localStatus", services_.models.localStatus()}};
  if (!error.empty()) ack["error"] = error;
  return ack;
}

void VodevuvaCore::runTaskJob(const std::string& requestId, const std::string& task,
                              const std::shared_ptr<WsConnection>& conn) {
  runtime::ProgressCallback progress = [conn, requestId, task](const runtime::ProgressEvent& event) {
    const std::string detail = event.depth > 1 ? "[" + event.taskId + "] " + event.detail : event.detail;
    sendTaskStatus(conn, requestId, task, event.phase, detail);
  };
  runtime::LoopOutcome outcome;
  try {
    outcome = services_.scheduler->runForeground(task, requestId, "GATEWAY", progress, stopSource_.get_token());
  } catch (const std::exception& e) {
    outcome = runtime::LoopOutcome{};
    outcome.status = runtime::LoopStatus::FAILED;
    const char* what = e.what();
    outcome.error = what && *what ? what : "task failed";
  }
  std::string result;
  std::string phase, detail;
  bool sendStatus = true;
  using runtime::LoopStatus;
  switch (outcome.status) {
    case LoopStatus::FINAL_ANSWER: result = outcome.finalText; phase = "finished"; break;
    case LoopStatus::WAITING_USER_INPUT:
    case LoopStatus::WAITING_PLAN_APPROVAL:
      result = "This legacy task channel cannot resume an interactive checkpoint.";
      phase = "failed";
      detail = "interactive checkpoint";
      break;
    case LoopStatus::WAITING_TASKS: sendStatus = false; break;
    case LoopStatus::ROUND_LIMIT: result = outcome.error; phase = "finished"; detail = "round limit"; break;
    case LoopStatus::TIME_BUDGET: result = outcome.error; phase = "finished"; detail = "time budget"; break;
    case LoopStatus::STOPPED: result = "端侧任务已取消"; phase = "failed"; detail = "cancelled"; break;
    default:
      result = "端侧任务失败: " + (outcome.error.empty() ? std::string("unknown") : outcome.error);
      phase = "failed";
      detail = outcome.error;
      break;
  }
  if (sendStatus) sendTaskStatus(conn, requestId, task, phase, detail);
  reply(conn, "taskResult", requestId, "result", result);
}

// ---------------------------------------------------------------------------------------------
// Delegated tasks

namespace {

std::string cutDelegatedText(std::string text) {
  return cutWithMarker(std::move(text), VodevuvaCore::kDelegatedTextBytes);
}

}  // namespace

json VodevuvaCore::onDelegatedTask(const json& frame) {
  const std::string taskId = cutWithMarker(stringMember(frame, "taskId"), kDelegatedIdBytes);
  if (taskId.empty()) return json();
  const std::string phase = stringMember(frame, "phase");
  // Cut before the lock: the cost of a large text is the frame's, not every reader's.
  std::string task = cutDelegatedText(stringMember(frame, "task"));
  std::string detail = cutDelegatedText(stringMember(frame, "detail"));
  std::vector<std::string> removed;
  json record;
  {
    std::lock_guard<std::mutex> lock(delegatedMutex_);
    DelegatedTask& entry = delegatedTasks_[taskId];
    delegatedBytes_ -= entry.bytes();
    if (entry.taskId.empty()) {
      entry.taskId = taskId;
      entry.createdAtMs = nowEpochMs();
      delegatedOrder_.push_back(entry.taskId);
    }
    if (!task.empty()) entry.task = std::move(task);
    if (!detail.empty()) entry.detail = std::move(detail);
    if (phase == "finished") {
      entry.state = "SUCCEEDED";
      entry.finishedAtMs = nowEpochMs();
    } else if (phase == "failed") {
      entry.state = "FAILED";
      entry.finishedAtMs = nowEpochMs();
    } else {
      entry.state = "RUNNING";
    }
    delegatedBytes_ += entry.bytes();
    record = delegatedJson(entry);
    trimDelegatedLocked(&removed);
  }
  return json{{"task", std::move(record)}, {"removed", std::move(removed)}};
}

// Past the cap the oldest finished tasks go and running ones stay, so one task that never
// finishes cannot hold back the trimming of everything after it. Running tasks alone are bounded
// too (a gateway could report any number): past the hard cap the oldest go whatever their state.
void VodevuvaCore::trimDelegatedLocked(std::vector<std::string>* removed) {
  auto drop = [this, removed](std::deque<std::string>::iterator at) {
    removed->push_back(*at);
    if (const auto record = delegatedTasks_.find(*at); record != delegatedTasks_.end()) {
      delegatedBytes_ -= record->second.bytes();
      delegatedTasks_.erase(record);
    }
    return delegatedOrder_.erase(at);
  };
  const auto over = [this] { return delegatedOrder_.size() > kDelegatedKept || delegatedBytes_ > kDelegatedBytes; };
  for (auto it = delegatedOrder_.begin(); over() && it != delegatedOrder_.end();) {
    auto record = delegatedTasks_.find(*it);
    if (record != delegatedTasks_.end() && record->second.state == "RUNNING")
      ++it;
    else
      it = drop(it);
  }
  while (delegatedOrder_.size() > kDelegatedHardCap || (delegatedBytes_ > kDelegatedBytes && delegatedOrder_.size() > 1))
    drop(delegatedOrder_.begin());
}

json VodevuvaCore::delegatedJson(const DelegatedTask& t) {
  json j = {{"taskId", t.taskId},   {"task", t.task},    {"state", t.state},       {"depth", 1},
            {"rounds", 0},          {"origin", "GATEWAY"}, {"delegated", true}, {"createdAtMs", t.createdAtMs}};
  if (!t.detail.empty()) j["error"] = t.detail;
  if (t.finishedAtMs > 0) j["elapsedMs"] = t.finishedAtMs - t.createdAtMs;
  return j;
}

json VodevuvaCore::delegatedTasksJson(std::size_t from, std::size_t count) const {
  json list = json::array();
  std::lock_guard<std::mutex> lock(delegatedMutex_);
  for (std::size_t i = from; i < delegatedOrder_.size() && list.size() < count; ++i) {
    auto it = delegatedTasks_.find(delegatedOrder_[i]);
    if (it != delegatedTasks_.end()) list.push_back(delegatedJson(it->second));
  }
  return list;
}

std::size_t VodevuvaCore::delegatedTaskCount() const {
  std::lock_guard<std::mutex> lock(delegatedMutex_);
  return delegatedOrder_.size();
}

bool VodevuvaCore::beginBrowserRuntimeInstall() {
  if (browserRuntimeInstalling_.exchange(true)) return false;
  try {
    longJobs_.start("browserRuntimeInstall", [this] {
      struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
      } clear{browserRuntimeInstalling_};
      json first = services_.browserRuntime.snapshot().toJson();
      first["code"] = "INSTALLING";
      first["installing"] = true;
      broadcast(std::string(ipc::event::kBrowserRuntime), first);
      const BrowserRuntimeInstallResult result = services_.browserRuntime.installEvergreen();
      if (result.ok) {
        logLine(LogLevel::Info, "Chromium ready: " + result.info.version);
      } else {
        logLine(LogLevel::Warn, "Chromium install failed: " + result.message);
      }
      broadcast(std::string(ipc::event::kBrowserRuntime), result.info.toJson());
    });
  } catch (...) {
    browserRuntimeInstalling_.store(false);
    throw;
  }
  return true;
}

}  // namespace qm
