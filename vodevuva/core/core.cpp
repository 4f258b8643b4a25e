#include "core/core.h"

#include <algorithm>
#include <chrono>

#include "core/cli.h"
#include "core/gateway_protocol.h"
#include "capability/guarded_execution.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "runtime/agent_protocol.h"

namespace qm {

using json = nlohmann::json;

namespace {

std::int64_t nowEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* kGatewayNamespaceError = "remote agent sessions must use the gateway: namespace";
const char* kNoConversations = "conversations are not available on this Vodevuva";
const char* kNoAppInstaller = "app installation is not available on this Vodevuva";

json capabilityEntry(const CapabilityDef& c) {
  return json{{"capabilityId", c.name},
              {"name", c.name},
              {"displayName", c.displayName.empty() ? c.name : c.displayName},
              {"description", c.description},
              {"scope", c.scope},
              {"effect", c.effect},
              {"parameters", c.parameters},
              {"outputSchema", c.outputSchema},
              {"sourceType", c.sourceType},
              {"sourceId", c.sourceId},
              {"sourceName", c.sourceName},
              {"sourceCapabilityName", c.sourceCapabilityName.empty() ? c.name : c.sourceCapabilityName},
              {"definitionVersion", c.definitionVersion}};
}

}  // namespace

std::string toString(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::NOT_CONFIGURED: return "NOT_CONFIGURED";
    case ConnectionStatus::CONNECTING: return "CONNECTING";
    case ConnectionStatus::CONNECTED: return "CONNECTED";
    case ConnectionStatus::DISCONNECTED: return "DISCONNECTED";
    case ConnectionStatus::REJECTED: return "REJECTED";
    case ConnectionStatus::STANDALONE: return "STANDALONE";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------------------------
// Construction and teardown

VodevuvaCore::VodevuvaCore(Settings initial, CapabilityRegistry& registryRef, WorkspaceRegistry& workspaceRegistry,
                           TerminalService& terminalService, CheckpointCreator& checkpointCreator, std::filesystem::path dir, CoreOptions opts)
    : dataDir(std::move(dir)),
      options(opts),
      settings(std::move(initial)),
      configStore(dataDir),
      accountSiteUrl(kAccountSiteUrl),
      registry(registryRef),
      workspaces(workspaceRegistry),
      terminals(terminalService),
      checkpoints(checkpointCreator),
      metrics(
          [this] {
            std::vector<std::string> names;
            for (const auto& c : *registry.snapshot()) names.push_back(c.name);
            return names;
          },
          kVodevuvaVersion),
      modelService(dataDir, modelTransport) {
  toolHost = std::make_shared<CapabilityToolHost>(registry, policy, nullptr, 25,
                                                  [this](const runtime::ToolInvocation& inv) { return executeCapability(inv); });
  modelService.load();
  runtime::TaskScheduler::Options schedulerOptions;
  schedulerOptions.maxConcurrent = 4;
  schedulerOptions.maxDepth = 2;
  schedulerOptions.defaultMaxRounds = modelService.maxTaskRounds.load();
  schedulerOptions.maxWaitMs = 600000;
  schedulerOptions.maxTimeoutMs = 1800000;
  schedulerOptions.historyLimit = 64;
  scheduler = std::make_unique<runtime::TaskScheduler>(
      [this]() -> std::shared_ptr<runtime::ModelClient> { return std::make_shared<ServiceModelClient>(modelService); },
      toolHost, schedulerOptions, [this](runtime::TaskSpec& spec) { return admitTask(spec); },
      [this](const std::string& ownerId) { terminals.killOwner(ownerId); });
  // Installed last, so what was registered before is carried by the first registration.
  registry.setChangeListener([this] { onCapabilitiesChanged(); });
}

VodevuvaCore::~VodevuvaCore() {
  registry.setChangeListener({});
  running.exchange(false);
  waitCv.notify_all();
  if (updateThread.joinable()) updateThread.join();
  stopSource.request_stop();
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (connection) connection->close();
  }
  // Fail model calls still waiting on the relay or on a direct endpoint so their jobs and tasks
  // can end.
  modelTransport.detach();
  modelService.cancelRequests();
  if (scheduler) scheduler->shutdown();
  terminals.shutdown();
  jobs.joinAll();
}

void VodevuvaCore::stop() {
  running.exchange(false);
  if (stopSource.stop_possible()) stopSource.request_stop();
  waitCv.notify_all();
  std::lock_guard<std::mutex> lock(connectionMutex);
  if (connection) connection->close();
}

Settings VodevuvaCore::snapshotSettings() const {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return settings;
}

void VodevuvaCore::setEventBroadcaster(EventBroadcaster b) {
  std::lock_guard<std::mutex> lock(broadcasterMutex);
  broadcaster = std::move(b);
}

void VodevuvaCore::broadcast(const std::string& event, const json& data) const {
  EventBroadcaster b;
  {
    std::lock_guard<std::mutex> lock(broadcasterMutex);
    b = broadcaster;
  }
  if (b) b(event, data);
}

// ---------------------------------------------------------------------------------------------
// Connection loop and status

void VodevuvaCore::run() {
  while (running.load()) {
    std::string url, token;
    bool standalone = false;
    {
      std::lock_guard<std::mutex> lock(settingsMutex);
      url = settings.gatewayUrl;
      token = settings.vodevuvaToken;
      standalone = settings.standalone();
    }
    if (standalone) {
      setStatus(ConnectionStatus::STANDALONE);
      if (!waitFor(options.standaloneMs)) break;
      continue;
    }
    if (token.empty()) {
      setStatus(ConnectionStatus::NOT_CONFIGURED);
      if (!waitFor(options.unconfiguredMs)) break;
      continue;
    }
    setStatus(ConnectionStatus::CONNECTING);
    logLine(LogLevel::Info, "connecting to gateway: " + url + kGatewayPath);
    if (tokenSentInClear(url))
      logLine(LogLevel::Warn, "executor token sent without TLS to " + url + " (use wss:// for a remote gateway)");
    std::string error;
    auto conn = WsConnection::connect(url, kGatewayPath, token, &error, options.ws);
    std::string outcome;
    if (conn) {
      {
        std::lock_guard<std::mutex> lock(connectionMutex);
        connection = conn;
      }
      rejected.exchange(false);
      // A reconnect asked for while connecting wants the settings of now, not of the attempt.
      if (running.load() && !reconnectRequested.load()) {
        setStatus(ConnectionStatus::CONNECTED);
        serveConnection(conn);
      }
      conn->close();
      {
        std::lock_guard<std::mutex> lock(connectionMutex);
        connection.reset();
      }
      outcome = "gateway connection closed";
    } else {
      outcome = "gateway connection failed: " + error;
    }
    logLine(LogLevel::Warn, outcome);
    if (!running.load()) break;
    const bool wasRejected = rejected.load();
    setStatus(wasRejected ? ConnectionStatus::REJECTED : ConnectionStatus::DISCONNECTED);
    if (reconnectRequested.exchange(false)) continue;
    if (!waitFor(wasRejected ? options.rejectedMs : options.reconnectMs)) break;
    reconnectRequested.exchange(false);
  }
  logLine(LogLevel::Info, "vodevuva stopped");
}

bool VodevuvaCore::waitFor(int ms) {
  std::unique_lock<std::mutex> lock(waitMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  waitCv.wait_until(lock, deadline, [this] { return !running.load(); });
  return running.load();
}

void VodevuvaCore::requestReconnect() {
  reconnectRequested.exchange(true);
  std::lock_guard<std::mutex> lock(connectionMutex);
  if (connection) connection->close();
  waitCv.notify_all();
}

void VodevuvaCore::setStatus(ConnectionStatus next) {
  if (status.exchange(next) == next) return;
  bool has = false;
  {
    std::lock_guard<std::mutex> lock(broadcasterMutex);
    has = static_cast<bool>(broadcaster);
  }
  if (has) broadcast("status", statusJson());
}

json VodevuvaCore::statusJson() const {
  const Settings s = snapshotSettings();
  const ConnectionStatus st = status.load();
  const ModelSource source = modelService.source();
  const bool followsGateway = source == ModelSource::GATEWAY_ACCOUNT;
  json tasks = json::array();
  if (scheduler)
    for (const auto& t : scheduler->list())
      if (t.origin == "GATEWAY") tasks.push_back(t.toJson());
  for (auto& t : delegatedTasksJson()) tasks.push_back(t);
  return json{{"state", toString(st)},
              {"agentId", s.nodeId},
              {"name", s.name},
              {"description", s.description},
              {"mode", s.heavy() ? "HEAVY" : "LIGHT"},
              {"gatewayUrl", s.gatewayUrl},
              {"version", kVodevuvaVersion},
              {"connection", s.standalone() ? "STANDALONE" : "GATEWAY"},
              {"authMode", s.accountLinked() ? "ACCOUNT" : "MANUAL"},
              {"accountEmail", s.accountEmail},
              {"imageSupported", modelService.imageSupported()},
              {"modelCapabilities", modelService.capabilities()},
              {"online", st == ConnectionStatus::CONNECTED || st == ConnectionStatus::STANDALONE},
              {"configured", s.standalone() || !s.vodevuvaToken.empty()},
              {"capabilityCount", registry.snapshot()->size()},
              {"workspaceCount", workspaces.list().size()},
              {"modelSource", toString(source)},
              {"modelConfigured", modelService.configured()},
              {"modelName", followsGateway ? std::string("跟随网关主模型") : modelService.model()},
              {"modelFollowsGateway", followsGateway},
              {"maxTaskRounds", modelService.maxTaskRounds.load()},
              {"browserRuntime", json::object()},
              {"tasks", tasks}};
}

// ---------------------------------------------------------------------------------------------
// Capability execution path

json VodevuvaCore::executeCapability(const runtime::ToolInvocation& invocation) {
  runtime::ToolInvocation call = invocation;
  if (!call.callId.empty() && !call.runId.empty())
    call.callId = "local:" + call.sessionId + ":" + call.runId + ":" + std::to_string(call.round) + ":" + invocation.callId;
  else
    call.callId.clear();
  return guardedExecuteCapability(registry, policy, workspaces, checkpoints, invocationGuard, call);
}

std::string VodevuvaCore::admitTask(runtime::TaskSpec& spec) const {
  if (spec.workspace.empty()) return {};
  auto ws = workspaces.find(spec.workspace);
  if (!ws) return "unknown Vodevuva workspace handle: " + spec.workspace;
  const auto needed = spec.access == "write" ? WorkspacePermission::READ_WRITE : WorkspacePermission::READ_ONLY;
  std::string refusal = workspaces.checkPermission(*ws, needed);
  if (!refusal.empty()) return refusal;
  spec.workspace = ws->id;
  return {};
}

std::string VodevuvaCore::admitChatWorkspace(std::string& handle, std::string& access) const {
  if (handle.empty()) {
    access = "none";
    return {};
  }
  auto ws = workspaces.find(handle);
  if (!ws) return "unknown Vodevuva workspace handle: " + handle;
  if (access != "read" && access != "write") return "workspace access must be read or write";
  const auto needed = access == "write" ? WorkspacePermission::READ_WRITE : WorkspacePermission::READ_ONLY;
  std::string refusal = workspaces.checkPermission(*ws, needed);
  if (!refusal.empty()) return refusal;
  handle = ws->id;
  return {};
}

void VodevuvaCore::onCapabilitiesChanged() {
  logLine(LogLevel::Info, "capabilities changed (version " + std::to_string(registry.version()) + "), re-registering");
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    conn = connection;
  }
  if (conn) conn->sendText(buildRegisterMessage());
  bool has = false;
  {
    std::lock_guard<std::mutex> lock(broadcasterMutex);
    has = static_cast<bool>(broadcaster);
  }
  if (has) broadcast("status", statusJson());
}

// ---------------------------------------------------------------------------------------------
// Gateway protocol

std::string VodevuvaCore::buildRegisterMessage() const {
  const Settings s = snapshotSettings();
  json features = json::array({"capability-policy-v1", "model-generate-v1", "process-plugin-v2", "device-extensions-v1",
                               "app-market-v1", "local-market-v1", "agent-runtime-v1", "agent-runtime-v2"});
  if (s.heavy()) features.push_back("model-input-parts-v1");
  json caps = json::array();
  for (const auto& c : *registry.snapshot()) caps.push_back(capabilityEntry(c));
  json msg = {{"type", "register"},
              {"agentId", s.nodeId},
              {"name", s.name},
              {"description", s.description},
              {"version", kVodevuvaVersion},
              {"url", ""},
              {"mode", s.heavy() ? "HEAVY" : "LIGHT"},
              {"modelSource", toString(modelService.source())},
              {"maxTaskRounds", modelService.maxTaskRounds.load()},
              {"protocolFeatures", std::move(features)},
              {"capabilities", std::move(caps)},
              {"extensions", json::array()}};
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

void VodevuvaCore::serveConnection(const std::shared_ptr<WsConnection>& conn) {
  conn->sendText(buildRegisterMessage());
  modelTransport.attach([conn](const std::string& frame) { return conn->sendText(frame); });
  const Settings s = snapshotSettings();
  logLine(LogLevel::Info, "connected & registered: agentId=" + s.nodeId + ", mode=" + s.mode +
                              ", capabilities=" + std::to_string(registry.snapshot()->size()));

  const int heartbeatMs = options.heartbeatMs;
  std::jthread heartbeat([conn, heartbeatMs](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, stop, std::chrono::milliseconds(heartbeatMs), [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      conn->sendText(kHeartbeatText);
    }
  });

  std::string text;
  unsigned int code = 0;
  while (running.load()) {
    if (!conn->receiveText(&text, &code)) break;
    try {
      handleCommand(text, conn);
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "bad ws command: " + describeFrameError(e));
    }
  }
  if (code != 0) logLine(LogLevel::Warn, "websocket receive error: " + std::to_string(code));
  modelTransport.detach();
  heartbeat.request_stop();
  heartbeat.join();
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
  const std::string type = stringMember(frame, "type");
  const std::string requestId = stringMember(frame, "requestId");
  try {
    dispatchCommand(type, requestId, frame, conn);
  } catch (const std::exception& e) {
    if (frame.contains("requestId")) answerUnreadable(frame, describeFrameError(e), conn);
    throw;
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
    modelTransport.complete(id, json(), "invalid gatewayModelResult: " + error);
    return;
  }
  replyRefusal(conn, type->get<std::string>(), id, error, frame);
}

void VodevuvaCore::dispatchCommand(const std::string& type, const std::string& requestId, const json& frame,
                                   const std::shared_ptr<WsConnection>& conn) {
  if (type == "execute") {
    const std::string capability = capabilityKey(frame);
    const json args = frame.contains("args") ? frame.at("args") : json::object();
    const json invocation = frame.contains("invocation") ? frame.at("invocation") : json::object();
    startJob("execute", true, [this, conn, requestId, capability, args, invocation] {
      json result;
      try {
        result = guardedExecuteCapability(registry, policy, workspaces, checkpoints, invocationGuard, capability, args,
                                          invocation);
      } catch (const std::exception& e) {  // an "invocation" of the wrong shape, for one
        return replyRefusal(conn, "execute", requestId, describeFrameError(e));
      }
      reply(conn, "executeResult", requestId, "result", result);
    });
  } else if (type == "resolutionToolExecute") {
    reply(conn, "resolutionToolResult", requestId, "result",
          json{{"error", "Capability does not support resolution: " + capabilityKey(frame)}});
  } else if (type == "validateCapabilityArgs") {
    reply(conn, "validateCapabilityArgsResult", requestId, "validation",
          json{{"valid", false},
               {"code", "CANONICAL_SEMANTIC_INVALID"},
               {"message", "Capability does not support resolution: " + capabilityKey(frame)}});
  } else if (type == "metricsRequest") {
    Settings copy = snapshotSettings();
    startJob("metrics", false, [this, conn, requestId, copy] {
      json data;
      try {
        data = metrics.collect(copy);
      } catch (const std::exception& e) {
        return replyRefusal(conn, "metricsRequest", requestId, describeFrameError(e));
      }
      reply(conn, "metricsResult", requestId, "data", data);
    });
  } else if (type == "configUpdate") {
    configJobs.post(jobs, [this, conn, requestId, frame] {
      json ack;
      try {
        const json config = frame.contains("config") ? frame.at("config") : json::object();
        modelService.applyConfig(config);
        scheduler->setDefaultMaxRounds(modelService.maxTaskRounds.load());
        ack = modelConfigAck(true, "");
        logLine(LogLevel::Info, "HEAVY model config updated: source=" + toString(modelService.source()) +
                                    ", model=" + modelService.model());
      } catch (const std::exception& e) {
        const char* what = e.what();
        ack = modelConfigAck(false, what && *what ? what : "config update failed");
      }
      reply(conn, "configAck", requestId, "data", ack);
    });
  } else if (type == "installAppStart" || type == "installAppChunk" || type == "installAppCommit") {
    reply(conn, "installAppAck", requestId, "data", json{{"ok", false}, {"error", kNoAppInstaller}});
  } else if (type == "installPlugin" || type == "installPluginStart" || type == "installPluginChunk" ||
             type == "installPluginCommit") {
    reply(conn, "installPluginAck", requestId, "data", json{{"ok", false}, {"error", kPluginUnsupported}});
  } else if (type == "capabilityPolicySync") {
    std::vector<std::string> ids;
    auto it = frame.find("disabledCapabilityIds");
    if (it != frame.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string() && !v.get<std::string>().empty()) ids.push_back(v.get<std::string>());
    policy.replaceDisabled(ids);
    logLine(LogLevel::Info, "capability policy synchronized: " + std::to_string(ids.size()) + " disabled");
  } else if (type == "capabilityPolicyUpdate") {
    const std::string id = stringMember(frame, "capabilityId");
    auto it = frame.find("enabled");
    const bool enabled = it == frame.end() ? true : it->get<bool>();
    if (id.empty()) {
      reply(conn, "capabilityPolicyAck", requestId, "data",
            json{{"ok", false}, {"error", "capabilityId must not be blank"}});
    } else {
      policy.setEnabled(id, enabled);
      reply(conn, "capabilityPolicyAck", requestId, "data",
            json{{"ok", true}, {"capabilityId", id}, {"enabled", enabled}});
    }
  } else if (type == "agentCommand") {
    const json raw = frame.contains("command") ? frame.at("command") : json();
    const runtime::AgentCommand command = runtime::AgentCommand::fromJson(raw);
    if (command.sessionId.rfind("gateway:", 0) != 0)
      reply(conn, "agentCommandResult", requestId, "data", json{{"accepted", false}, {"error", kGatewayNamespaceError}});
    else
      reply(conn, "agentCommandResult", requestId, "data", json{{"accepted", false}, {"error", kNoConversations}});
  } else if (type == "agentEvents") {
    const std::string sessionId = stringMember(frame, "sessionId");
    auto it = frame.find("afterSequence");
    const std::uint64_t after = it == frame.end() ? 0 : it->get<std::uint64_t>();
    if (sessionId.rfind("gateway:", 0) != 0) {
      reply(conn, "agentEventsResult", requestId, "data",
            json{{"conversationId", sessionId}, {"events", json::array()}, {"nextSequence", after},
                 {"lastEventSequence", 0}, {"error", kGatewayNamespaceError}});
    } else {
      auto lim = frame.find("limit");
      if (lim != frame.end()) (void)lim->get<std::uint64_t>();
      reply(conn, "agentEventsResult", requestId, "data",
            json{{"conversationId", sessionId}, {"events", json::array()}, {"nextSequence", after},
                 {"lastEventSequence", 0}, {"error", kNoConversations}});
    }
  } else if (type == "taskRun") {
    handleTaskRun(requestId, stringMember(frame, "task"), conn);
  } else if (type == "delegatedTask") {
    onDelegatedTask(frame);
    bool has = false;
    {
      std::lock_guard<std::mutex> lock(broadcasterMutex);
      has = static_cast<bool>(broadcaster);
    }
    if (has) broadcast("status", statusJson());
  } else if (type == "modelGenerate") {
    if (!snapshotSettings().heavy()) {
      reply(conn, "modelGenerateResult", requestId, "data", json{{"ok", false}, {"error", "设备为简易模式，没有端侧模型"}});
      return;
    }
    auto mi = frame.find("messages");
    auto ti = frame.find("tools");
    const json messages = mi != frame.end() && mi->is_array() ? *mi : json::array();
    const json tools = ti != frame.end() && ti->is_array() ? *ti : json::array();
    startJob("modelGenerate", true, [this, conn, requestId, messages, tools] {
      json data;
      try {
        data = json{{"ok", true}, {"message", modelService.chat(messages, tools)}};
      } catch (const std::exception& e) {
        const char* what = e.what();
        data = json{{"ok", false}, {"error", what && *what ? what : "model call failed"}};
      }
      reply(conn, "modelGenerateResult", requestId, "data", data);
    });
  } else if (type == "modelCatalogRequest") {
    reply(conn, "modelCatalogResult", requestId, "data",
          json{{"catalog", json::array()},
               {"runtimes", json::array()},
               {"status", modelService.localStatus()},
               {"source", toString(modelService.source())},
               {"selectedModelId", modelService.localModelId()}});
  } else if (type == "openModelFolder") {
    reply(conn, "folderOpenResult", requestId, "data",
          json{{"ok", false}, {"error", "private model folders arrive with the GGUF runtime (M2b)"}});
  } else if (type == "registerRejected") {
    const std::string reason = stringMember(frame, "reason", "设备位配额已满");
    rejected.exchange(true);
    logLine(LogLevel::Error, "网关拒绝注册（" + std::to_string(options.rejectedMs / 1000) + "s 后重试）: " + reason);
  } else if (type == "gatewayModelResult") {
    const std::string error = stringMember(frame, "error");
    const json response = frame.contains("response") ? frame.at("response") : json();
    modelTransport.complete(requestId, response, error);
  } else {
    logLine(LogLevel::Debug, "unknown command type: " + type);
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs

void VodevuvaCore::startJob(const std::string& name, bool counted, std::function<void()> job) {
  if (!counted) {
    jobs.start(name, std::move(job));
    return;
  }
  jobs.start(name, [this, job = std::move(job)] {
    gatewayJobsInFlight.fetch_add(1);
    struct Release {
      std::atomic<int>& counter;
      ~Release() { counter.fetch_sub(1); }
    } release{gatewayJobsInFlight};
    job();
  });
}

json VodevuvaCore::modelConfigAck(bool ok, const std::string& error) const {
  json ack = {{"ok", ok},
              {"source", toString(modelService.source())},
              {"model", modelService.model()},
              {"configured", modelService.configured()},
              {"maxTaskRounds", modelService.maxTaskRounds.load()},
              {"localStatus", modelService.localStatus()}};
  if (!error.empty()) ack["error"] = error;
  return ack;
}

void VodevuvaCore::handleTaskRun(const std::string& requestId, const std::string& task,
                                 const std::shared_ptr<WsConnection>& conn) {
  if (!snapshotSettings().heavy()) {
    reply(conn, "taskResult", requestId, "result", "设备为简易模式，不支持端侧任务");
    return;
  }
  startJob("taskRun", true, [this, requestId, task, conn] { runTaskJob(requestId, task, conn); });
}

void VodevuvaCore::runTaskJob(const std::string& requestId, const std::string& task,
                              const std::shared_ptr<WsConnection>& conn) {
  runtime::ProgressCallback progress = [conn, requestId, task](const runtime::ProgressEvent& event) {
    const std::string detail = event.depth > 1 ? "[" + event.taskId + "] " + event.detail : event.detail;
    sendTaskStatus(conn, requestId, task, event.phase, detail);
  };
  runtime::LoopOutcome outcome;
  try {
    outcome = scheduler->runForeground(task, requestId, "GATEWAY", progress, stopSource.get_token());
  } catch (const std::exception& e) {
    outcome = runtime::LoopOutcome{};
    outcome.status = 7;
    const char* what = e.what();
    outcome.error = what && *what ? what : "task failed";
  }
  std::string result;
  std::string phase, detail;
  bool sendStatus = true;
  switch (outcome.status) {
    case 0: result = outcome.finalText; phase = "finished"; break;
    case 1:
    case 2:
      result = "This legacy task channel cannot resume an interactive checkpoint.";
      phase = "failed";
      detail = "interactive checkpoint";
      break;
    case 3: sendStatus = false; break;
    case 4: result = outcome.error; phase = "finished"; detail = "round limit"; break;
    case 5: result = outcome.error; phase = "finished"; detail = "time budget"; break;
    case 6: result = "端侧任务已取消"; phase = "failed"; detail = "cancelled"; break;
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

void VodevuvaCore::onDelegatedTask(const json& frame) {
  const std::string taskId = stringMember(frame, "taskId");
  if (taskId.empty()) return;
  const std::string phase = stringMember(frame, "phase");
  std::lock_guard<std::mutex> lock(delegatedMutex);
  DelegatedTask& record = delegatedTasks[taskId];
  if (record.taskId.empty()) {
    record.taskId = taskId;
    record.createdAtMs = nowEpochMs();
    delegatedOrder.push_back(taskId);
  }
  const std::string task = stringMember(frame, "task");
  if (!task.empty()) record.task = task;
  const std::string detail = stringMember(frame, "detail");
  if (!detail.empty()) record.detail = detail;
  if (phase == "finished") {
    record.state = "SUCCEEDED";
    record.finishedAtMs = nowEpochMs();
  } else if (phase == "failed") {
    record.state = "FAILED";
    record.finishedAtMs = nowEpochMs();
  } else {
    record.state = "RUNNING";
  }
  trimDelegatedLocked();
}

// Past the cap the oldest finished tasks go and running ones stay, so one task that never
// finishes cannot hold back the trimming of everything after it. Running tasks alone are bounded
// too (a gateway could report any number): past the hard cap the oldest go whatever their state.
void VodevuvaCore::trimDelegatedLocked() {
  auto drop = [this](std::deque<std::string>::iterator at) {
    delegatedTasks.erase(*at);
    return delegatedOrder.erase(at);
  };
  for (auto it = delegatedOrder.begin(); delegatedOrder.size() > kDelegatedKept && it != delegatedOrder.end();) {
    auto record = delegatedTasks.find(*it);
    if (record != delegatedTasks.end() && record->second.state == "RUNNING")
      ++it;
    else
      it = drop(it);
  }
  while (delegatedOrder.size() > kDelegatedHardCap) drop(delegatedOrder.begin());
}

json VodevuvaCore::delegatedTasksJson() const {
  json list = json::array();
  std::lock_guard<std::mutex> lock(delegatedMutex);
  for (const auto& id : delegatedOrder) {
    auto it = delegatedTasks.find(id);
    if (it == delegatedTasks.end()) continue;
    const DelegatedTask& t = it->second;
    json j = {{"taskId", t.taskId},   {"task", t.task},    {"state", t.state},       {"depth", 1},
              {"rounds", 0},          {"origin", "GATEWAY"}, {"delegated", true}, {"createdAtMs", t.createdAtMs}};
    if (!t.detail.empty()) j["error"] = t.detail;
    if (t.finishedAtMs > 0) j["elapsedMs"] = t.finishedAtMs - t.createdAtMs;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace qm
