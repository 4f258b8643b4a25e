/*
 * Puts background sub-task tools in front of another tool host. SchedulerToolHost lists the base
 * host's tools and, while its nesting depth allows, adds four scheduling tools; invoke answers
 * those four itself through the TaskScheduler and hands any other name to the base host by way of
 * forward. The execution context given at construction runs through all of it: it supplies missing
 * ids, decides which tasks a caller can see, and limits the workspace and access a child may
 * receive. Refusals come back as JSON text with an "error" field, so the calling model can read
 * them and go on.
 */
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_text.h"

#include "scheduler/scheduler.h"

namespace qm::runtime {

using nlohmann::json;

namespace {

// Model text may hold anything; a reply must still serialise.
std::string reply(const json& value) { return dumpLossy(value); }

std::string jsonError(const std::string& message) { return reply(json{{"error", message}}); }

// Adds a fixed code beside the free text, so that a caller can tell the cause without matching the
// message.
std::string jsonError(const std::string& code, const std::string& message) {
  return reply(json{{"error", message}, {"errorCode", code}});
}

const char* const kDepthError = "sub-task tools are not available at this nesting depth";

// Only a missing key gives the fallback. A key that is present with another type, null included,
// makes get throw a json type error, which the callers turn into a reply.
std::string textArg(const json& args, const char* key, const std::string& fallback) {
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  return it->get<std::string>();
}

// Same rule as textArg: absent means the fallback, while a string such as "5" throws instead of
// being converted.
template <typename T>
T numberArg(const json& args, const char* key, T fallback) {
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  return it->get<T>();
}

// The schemas only inform the model. Their minimums and enums are not enforced here, so the
// handlers check whatever they depend on themselves.
json schedulingTools() {
  json out = json::array();
  out.push_back(functionTool(
      "run_task",
      "Start a background sub-task on this device. Returns immediately with a taskId. The sub-task runs "
      "autonomously with this device's capabilities and cannot delegate to other devices. Use it to work on "
      "independent pieces in parallel, then collect results with wait_task.",
      json{{"type", "object"},
           {"properties",
            {{"task", {{"type", "string"}, {"description", "Self-contained instruction for the sub-task."}}},
             {"workspace",
              {{"type", "string"}, {"description", "Opaque workspace handle issued by this Vodevuva."}}},
             {"access", {{"type", "string"}, {"enum", json::array({"none", "read", "write"})}}},
             {"maxRounds", {{"type", "integer"}, {"minimum", 0}}},
             {"timeoutMs", {{"type", "integer"}, {"minimum", 1}}}}},
           {"required", json::array({"task"})}}));
  // No argument is required, because the idle policy can find its tasks on its own. waitTask also
  // accepts a single "taskId", which this schema does not mention.
  out.push_back(functionTool(
      "wait_task",
      "Join background sub-tasks without busy polling. Policies: all, any, idle, or condition with minSucceeded.",
      json{{"type", "object"},
           {"properties",
            {{"taskIds",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description", "Task ids returned by run_task."}}},
             {"policy", {{"type", "string"}, {"enum", json::array({"all", "any", "idle", "condition"})}}},
             {"minSucceeded", {{"type", "integer"}, {"minimum", 1}}},
             {"timeoutMs", {{"type", "integer"}, {"description", "Optional wait budget in milliseconds."}}}}}}));
  out.push_back(functionTool("task_output",
                             "Inspect one background sub-task, or list all sub-tasks when no taskId is given.",
                             json{{"type", "object"}, {"properties", {{"taskId", {{"type", "string"}}}}}}));
  out.push_back(functionTool("cancel_task", "Request cancellation of a running background sub-task.",
                             json{{"type", "object"},
                                  {"properties", {{"taskId", {{"type", "string"}}}}},
                                  {"required", json::array({"taskId"})}}));
  return out;
}

json snapshotsJson(const std::vector<TaskSnapshot>& snapshots) {
  json out = json::array();
  for (const auto& s : snapshots) out.push_back(s.toJson());
  return out;
}

}  // namespace

// `base` may be null: listTools then offers the scheduling tools alone, and forward answers
// UNKNOWN_CAPABILITY.
SchedulerToolHost::SchedulerToolHost(std::shared_ptr<ToolHost> base, TaskScheduler& scheduler, std::int32_t depth,
                                     std::string origin, TaskExecutionContext context)
    : base_(std::move(base)),
      scheduler_(scheduler),
      depth_(depth),
      origin_(std::move(origin)),
      context_(std::move(context)) {}

// Strictly less, because a child runs one level deeper than this host. With a maximum of 2, hosts
// at depth 0 and 1 may spawn, and one at depth 2 may not.
bool SchedulerToolHost::canSpawn() const { return depth_ < scheduler_.maxDepth(); }

json SchedulerToolHost::listTools() {
  json tools = base_ ? base_->listTools() : json::array();
  // push_back below needs an array, so any other answer from the base host is replaced by an empty
  // list.
  if (!tools.is_array()) tools = json::array();
  if (canSpawn())
    for (auto& def : schedulingTools()) tools.push_back(std::move(def));
  return tools;
}

// Builds a full invocation from the context alone and passes it to the other overload, so both
// entry points share one dispatch path.
std::string SchedulerToolHost::invoke(const std::string& name, const json& arguments) {
  ToolInvocation call;
  call.name = name;
  call.arguments = arguments;
  call.sessionId = context_.sessionId;
  call.runId = context_.runId;
  call.taskId = context_.parentTaskId;
  call.workspace = context_.workspace;
  call.access = context_.access;
  call.stopToken = context_.stop;
  return invoke(call);
}

std::string SchedulerToolHost::invoke(const ToolInvocation& invocation) {
  // Works on a copy, since the caller's invocation is const and the gaps are filled in here.
  // Values the caller did set are kept; only empty ids and a stop token that can never fire are
  // replaced from the context.
  ToolInvocation call = invocation;
  // forward assigns arguments["workspace"], which throws on an array or a string, so anything but
  // an object becomes an empty one first.
  if (!call.arguments.is_object()) call.arguments = json::object();
  if (call.sessionId.empty()) call.sessionId = context_.sessionId;
  if (call.runId.empty()) call.runId = context_.runId;
  if (call.taskId.empty()) call.taskId = context_.parentTaskId;
  if (!call.stopToken.stop_possible()) call.stopToken = context_.stop;

  // A mistyped argument is the model's mistake: it gets the type error as a reply and may try
  // again, rather than losing its whole run.
  try {
    // These four names are taken here even when the depth limit hides them from listTools. A call
    // then gets the depth error and never reaches a base tool of the same name.
    if (call.name == "run_task") return runTask(call.arguments);
    if (call.name == "wait_task") return waitTask(call.arguments);
    if (call.name == "task_output") return taskOutput(call.arguments);
    if (call.name == "cancel_task") return cancelTask(call.arguments);
  } catch (const json::exception& e) {
    return jsonError(e.what());
  }
  // Outside the try block, so a json exception thrown by the base host is not mistaken for a
  // mistyped argument.
  return forward(std::move(call));
}

// An id that is empty in the context does not restrict anything, so a context with neither session
// nor run sees every task. Ids that are set must both match.
bool SchedulerToolHost::visible(const TaskSnapshot& snapshot) const {
  if (!context_.sessionId.empty() && context_.sessionId != snapshot.sessionId) return false;
  if (!context_.runId.empty() && context_.runId != snapshot.runId) return false;
  return true;
}

// Checks run from the cheapest to the scheduler's own admission: depth, task text, workspace and
// access, then submit. Nothing is queued until all the earlier ones have passed.
std::string SchedulerToolHost::runTask(const json& args) {
  if (!canSpawn()) return jsonError(kDepthError);
  std::string task = textArg(args, "task", "");
  if (task.empty()) return jsonError("task must not be empty");

  TaskSpec spec;
  spec.task = std::move(task);
  spec.depth = depth_ + 1;
  spec.origin = origin_;
  spec.workspace = textArg(args, "workspace", "");
  // The default depends on the workspace read just above: naming one without an access level asks
  // for write, naming none asks for none. A parent with read access that names its workspace but
  // omits "access" is therefore refused below, whereas leaving out both inherits read.
  spec.access = parseWorkspaceAccess(textArg(args, "access", spec.workspace.empty() ? "none" : "write"));
  // A parent bound to a workspace pins its child to the same one. The argument may repeat that
  // handle or be omitted, but may not name another.
  if (!context_.workspace.empty()) {
    if (!spec.workspace.empty() && spec.workspace != context_.workspace)
      return jsonError("WORKSPACE_MISMATCH", "child task cannot switch away from its parent's workspace");
    spec.workspace = context_.workspace;
    // Must come before the grants check, so that the level compared and submitted is the inherited
    // one.
    if (spec.access == WorkspaceAccess::NONE) spec.access = context_.access;
    // An unknown level is refused by the scheduler's admission, after its depth check.
    if (usesWorkspace(spec.access) && !grants(context_.access, spec.access))
      return jsonError("PERMISSION_DENIED", "child task cannot widen its parent's workspace access");
  } else if (!spec.workspace.empty()) {
    // A task admitted without a workspace has none to hand down.
    return jsonError("PERMISSION_DENIED", "child task cannot widen its parent's workspace access");
  }
  // Zero stands for "not given" in both limits and is passed on to the scheduler as it is.
  spec.maxRounds = numberArg<std::int32_t>(args, "maxRounds", 0);
  spec.timeoutMs = numberArg<std::int64_t>(args, "timeoutMs", 0);
  // The child's context repeats this host's, including its stop token and its ids. spec.access
  // carries the level settled above, while spec.context.access repeats the parent's level, so the
  // two can differ.
  spec.context.sessionId = context_.sessionId;
  spec.context.runId = context_.runId;
  spec.context.parentTaskId = context_.parentTaskId;
  spec.context.workspace = context_.workspace;
  spec.context.access = context_.access;
  spec.context.lifecycle = context_.lifecycle;
  spec.context.progress = context_.progress;
  spec.context.stop = context_.stop;
  spec.context.asyncWait = context_.asyncWait;

  TaskScheduler::SubmitResult submitted = scheduler_.submit(std::move(spec));
  if (!submitted.accepted) return jsonError(submitted.error);
  // The task may already have moved on since submit, so its state is read back. If no snapshot is
  // found, the reply says QUEUED.
  auto snapshot = scheduler_.get(submitted.taskId);
  return reply(json{{"taskId", submitted.taskId},
                    {"state", snapshot ? toString(snapshot->state) : "QUEUED"},
                    {"note", "Use wait_task to collect the result."}});
}

// Collects the ids, checks every one against the caller's session and run, and only then waits.
// One unknown or foreign id refuses the whole call.
std::string SchedulerToolHost::waitTask(const json& args) {
  if (!canSpawn()) return jsonError(kDepthError);
  std::vector<std::string> ids;
  auto many = args.find("taskIds");
  auto one = args.find("taskId");
  // An array in "taskIds" wins over "taskId", and items in it that are not strings are skipped.
  if (many != args.end() && many->is_array()) {
    for (const auto& item : *many)
      if (item.is_string()) ids.push_back(item.get<std::string>());
  } else if (one != args.end() && one->is_string()) {
    ids.push_back(one->get<std::string>());
  }
  const std::optional<WaitPolicy> policy = enumFromName<WaitPolicy>(textArg(args, "policy", "all"));
  if (!policy) return jsonError("policy must be all, any, idle, or condition");
  // Idle without ids means whatever is still running in this session and run, so finished tasks
  // are left out. Ids given explicitly are kept as they are.
  if (*policy == WaitPolicy::IDLE && ids.empty()) {
    for (const auto& s : scheduler_.listRun(context_.sessionId, context_.runId))
      if (!isTerminal(s.state)) ids.push_back(s.taskId);
  }
  // Nothing to wait for is a success and not an error; an idle wait that found no unfinished task
  // ends here too.
  if (ids.empty())
    return reply(json{{"finished", json::array()}, {"pending", json::array()}, {"timedOut", false}, {"conditionMet", true}});
  for (const auto& id : ids) {
    auto snapshot = scheduler_.get(id);
    // Unknown and foreign ids share one message, so the reply does not reveal that another run's
    // task exists.
    if (!snapshot || !visible(*snapshot)) return jsonError("unknown or foreign taskId: " + id);
  }
  TaskScheduler::WaitRequest request;
  request.taskIds = ids;
  request.policy = *policy;
  request.minSucceeded = numberArg<std::int32_t>(args, "minSucceeded", 0);
  request.timeoutMs = numberArg<std::int64_t>(args, "timeoutMs", 0);
  request.sessionId = context_.sessionId;
  request.runId = context_.runId;
  if (*policy == WaitPolicy::CONDITION && request.minSucceeded <= 0)
    return jsonError("condition policy requires minSucceeded greater than zero");
  // With asyncWait set, the wait is described in the reply and this call returns without blocking.
  // The ids have already been checked by this point.
  if (context_.asyncWait) {
    return reply(json{{"_runtimeControl", "WAITING_TASKS"},
                      {"taskIds", request.taskIds},
                      {"policy", enumText(request.policy)},
                      {"minSucceeded", request.minSucceeded},
                      {"timeoutMs", request.timeoutMs}});
  }
  TaskScheduler::WaitResult result = scheduler_.wait(request, context_.stop);
  return reply(json{{"finished", snapshotsJson(result.finished)},
                    {"pending", result.pending},
                    {"timedOut", result.timedOut},
                    {"interrupted", result.interrupted},
                    {"conditionMet", result.conditionMet}});
}

std::string SchedulerToolHost::taskOutput(const json& args) {
  if (!canSpawn()) return jsonError(kDepthError);
  std::string id = textArg(args, "taskId", "");
  if (!id.empty()) {
    auto snapshot = scheduler_.get(id);
    if (!snapshot || !visible(*snapshot)) return jsonError("unknown or foreign taskId: " + id);
    return reply(snapshot->toJson());
  }
  // A context without a session gets the unfiltered list; otherwise the scheduler narrows it to
  // the session and run.
  std::vector<TaskSnapshot> tasks = context_.sessionId.empty()
                                        ? scheduler_.list()
                                        : scheduler_.listRun(context_.sessionId, context_.runId);
  return reply(json{{"tasks", snapshotsJson(tasks)}});
}

std::string SchedulerToolHost::cancelTask(const json& args) {
  if (!canSpawn()) return jsonError(kDepthError);
  std::string id = textArg(args, "taskId", "");
  if (id.empty()) return jsonError("taskId must not be empty");
  auto snapshot = scheduler_.get(id);
  if (!snapshot || !visible(*snapshot)) return jsonError("unknown or foreign taskId: " + id);
  // cancel may report false, for instance when the task ended after the snapshot was taken. That
  // is answered with ok false and a note, not as an error.
  const bool ok = scheduler_.cancel(id);
  return reply(json{{"ok", ok}, {"taskId", id}, {"note", ok ? "cancellation requested" : "task is not running"}});
}

// Inside a workspace, each forwarded call is bound to it: another handle in the arguments is
// refused, and a missing or equal one is overwritten with the context's. Argument, workspace and
// access are set together so that they agree whichever one the base host reads.
std::string SchedulerToolHost::forward(ToolInvocation call) {
  if (!context_.workspace.empty()) {
    std::string asked;
    // invoke calls this outside its own try block, so a "workspace" that is not a string has to be
    // caught here.
    try {
      asked = textArg(call.arguments, "workspace", "");
    } catch (const json::exception& e) {
      return jsonError(e.what());
    }
    if (!asked.empty() && asked != context_.workspace)
      return jsonError("WORKSPACE_MISMATCH", "child task cannot switch away from its admitted workspace");
    call.arguments["workspace"] = context_.workspace;
    call.workspace = context_.workspace;
    call.access = context_.access;
  }
  if (!base_) return jsonError("UNKNOWN_CAPABILITY", "Unknown capability: " + call.name);
  return base_->invoke(call);
}

}  // namespace qm::runtime
