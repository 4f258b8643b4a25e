/*
 * Runs a capability's handler behind a fixed chain of checks and turns refusals and handler
 * exceptions into JSON results. Both public forms build or copy an invocation and pass it to
 * execute, which settles the workspace, checks access and arguments, begins an idempotency record,
 * secures the round's checkpoint for writes and only then calls the handler. The two hold classes
 * tie the guard's records and claims to scope, so an early return gives them back. A handler may
 * defer its answer, and the record then stays open until that answer is produced.
 */
#include "capability/guarded_execution.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "capability/clamping.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "foundation/sha256.h"

namespace qm {

namespace {

using nlohmann::json;

json errorResultOf(const char* code, const std::string& message) { return {{"error", message}, {"errorCode", code}}; }
json errorResultOf(const std::string& message) { return {{"error", message}}; }

// Reads the "required" list of the capability's parameter schema; a schema without such an array
// requires nothing.
bool requiresArgument(const CapabilityDef& capability, const std::string& argument) {
  if (!capability.parameters.is_object()) return false;
  auto required = capability.parameters.find("required");
  if (required == capability.parameters.end() || !required->is_array()) return false;
  return std::any_of(required->begin(), required->end(),
                     [&](const json& item) { return item.is_string() && item.get_ref<const std::string&>() == argument; });
}

std::string turnCheckpointLabel(std::int32_t round, const std::string& runId) {
  return "turn " + std::to_string(round) + " \u00B7 run " + runId.substr(0, 8);
}

// The guard keys a record by origin and a digest of the caller's key (which may be of any
// length; the record keeps its size), and remembers the call it was first used for, so that
// a key is only ever answered with the result of that same call.
std::string guardKey(const char* origin, const std::string& callId) {
  Sha256 keyDigest;
  keyDigest.update(callId);
  // The origin prefix keeps local and gateway keys apart, so the same caller key from both sides
  // makes two records.
  return std::string(origin) + "\n" + keyDigest.finishHex();
}

std::string callDigest(const std::string& name, const json& arguments) {
  Sha256 digest;
  digest.update(name);
  // The NUL byte marks where the name ends, so bytes cannot move between name and arguments and
  // give the same digest. compactJson writes keys in byte order, so the order in which a caller
  // sent the arguments does not matter.
  digest.update(std::string_view("\0", 1));
  digest.update(compactJson(arguments));
  return digest.finishHex();
}

// What of a caller's key a reply repeats.
std::string shownKey(const std::string& callId) {
  constexpr std::size_t kShown = 256;
  return callId.size() <= kShown ? callId : callId.substr(0, kShown) + "…";
}

// Owns a running idempotency record: abandoned on every way out that does not finish it.
class KeyHold {
 public:
  // The hold must be made only after begin returned STARTED; otherwise its destructor would
  // abandon a record that belongs to another call. The key is copied because the hold can outlive
  // execute inside a deferred answer.
  KeyHold(InvocationGuard& guard, std::string key) : guard_(guard), key_(std::move(key)) {}
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  ~KeyHold() {
    if (!done_) guard_.abandon(key_);
  }
  void finish(const json& result) {
    guard_.finish(key_, result, nowEpochMs());
    // Set after the guard has returned, so an exception in finish still leads to abandon.
    done_ = true;
  }

 private:
  InvocationGuard& guard_;
  std::string key_;
  bool done_ = false;
};

// Owns a turn-checkpoint claim until the checkpoint is written.
class ClaimHold {
 public:
  // Keeps references to both strings, so they must outlive the hold. In execute it ends before the
  // invocation is moved from.
  ClaimHold(InvocationGuard& guard, const std::string& runId, std::int32_t round, const std::string& workspaceId)
      : guard_(guard), runId_(runId), round_(round), workspaceId_(workspaceId) {}
  ClaimHold(const ClaimHold&) = delete;
  ClaimHold& operator=(const ClaimHold&) = delete;
  ~ClaimHold() {
    if (!confirmed_) guard_.releaseTurnCheckpoint(runId_, round_, workspaceId_);
  }
  void confirm() {
    guard_.confirmTurnCheckpoint(runId_, round_, workspaceId_);
    confirmed_ = true;
  }

 private:
  InvocationGuard& guard_;
  const std::string& runId_;
  std::int32_t round_;
  const std::string& workspaceId_;
  bool confirmed_ = false;
};

const char* kCancelledCode = "TASK_CANCELLED";
const char* kCancelledText = "task was cancelled before capability execution";
const char* kWorkspaceGone = "the Vodevuva workspace handle is unknown or no longer valid";

// Takes the invocation by value because its arguments, and later the whole of it, are moved out.
// Refusals before the idempotency step leave no record, so the same key can be used again after
// them.
json execute(CapabilityRegistry& registry, CapabilityPolicy& policy, WorkspaceLookup& workspaces,
             CheckpointCreator& checkpoints, InvocationGuard& guard, runtime::ToolInvocation invocation,
             const char* origin) {
  if (invocation.stopToken.stop_requested()) return errorResultOf(kCancelledCode, kCancelledText);
  // A deadline of 0 or less means none. It is tested once, here, and does not interrupt a handler
  // that is already running.
  if (invocation.deadlineEpochMs > 0 && nowEpochMs() >= invocation.deadlineEpochMs) {
    return errorResultOf("DEADLINE_EXCEEDED", "capability deadline expired before execution");
  }
  if (!policy.isEnabled(invocation.name)) {
    return errorResultOf("CAPABILITY_DISABLED", "Capability is disabled by the control plane");
  }

  std::optional<CapabilityDef> found;
  {
    auto list = registry.snapshot();
    for (const auto& def : *list) {
      if (def.name == invocation.name) {
        // Copied out, so the definition stays valid after the registry snapshot is dropped at the
        // end of this block.
        found = def;
        break;
      }
    }
  }
  if (!found) return errorResultOf("UNKNOWN_CAPABILITY", "Unknown capability: " + invocation.name);
  const CapabilityDef& capability = *found;

  // Moved, not copied: the arguments may be a frame's worth of data.
  json arguments = invocation.arguments.is_object() ? std::move(invocation.arguments) : json::object();
  const std::string& admitted = invocation.workspace;
  // A model or gateway may send any JSON type here; only a string names a workspace.
  if (auto it = arguments.find("workspace"); it != arguments.end() && !it->is_string()) {
    // An explicit null counts as not given and is erased; a number or an object is refused.
    if (!it->is_null()) return errorResultOf("INVALID_ARGUMENT", "workspace must be a string");
    arguments.erase(it);
  }
  const std::string named = arguments.contains("workspace") ? arguments["workspace"].get<std::string>() : "";
  if (!admitted.empty()) {
    // With "ws1" admitted, arguments naming "ws2" are refused, while arguments naming none get
    // "ws1" filled in below. The handler therefore sees the admitted handle either way.
    if (!named.empty() && named != admitted) {
      return errorResultOf("WORKSPACE_MISMATCH", "capability arguments do not match the admitted workspace");
    }
    arguments["workspace"] = admitted;
  }
  const std::string workspaceId = arguments.contains("workspace") ? arguments["workspace"].get<std::string>() : "";
  const bool needsWorkspace = requiresArgument(capability, "workspace");
  if (needsWorkspace && workspaceId.empty()) {
    return errorResultOf("WORKSPACE_REQUIRED", "this capability requires an Vodevuva workspace handle");
  }
  if (!workspaceId.empty() && !workspaces.find(workspaceId)) return errorResultOf("WORKSPACE_NOT_FOUND", kWorkspaceGone);

  if (!admitted.empty()) {
    const runtime::WorkspaceAccess access = invocation.access;
    if (access == runtime::WorkspaceAccess::NONE) {
      if (needsWorkspace) return errorResultOf("PERMISSION_DENIED", "this task was admitted without workspace access");
    } else if (access == runtime::WorkspaceAccess::UNKNOWN) {
      return errorResultOf("INVALID_ARGUMENT", "workspace access must be none, read, or write");
    } else {
      auto workspace = workspaces.find(workspaceId);
      if (!workspace) return errorResultOf("PERMISSION_DENIED", kWorkspaceGone);
      const std::string refusal = workspaces.checkPermission(*workspace, permissionNeededFor(access));
      if (!refusal.empty()) return errorResultOf("PERMISSION_DENIED", refusal);
      // The permission check above covers what the workspace grants; this one covers what the
      // capability does, so a read task is refused a mutating capability even where the workspace
      // would allow writes.
      if (access == runtime::WorkspaceAccess::READ && capability.effect != CapabilityEffect::READ_ONLY) {
        return errorResultOf("PERMISSION_DENIED", "a read-only task cannot invoke a mutating capability");
      }
    }
  }

  // Runs after the admitted workspace was filled in, so a required "workspace" the caller left out
  // counts as present. Only presence is tested: a null value passes.
  if (capability.parameters.is_object()) {
    auto required = capability.parameters.find("required");
    if (required != capability.parameters.end() && required->is_array()) {
      for (const auto& item : *required) {
        if (item.is_string() && !arguments.contains(item.get_ref<const std::string&>())) {
          return errorResultOf("INVALID_ARGUMENT", "missing required argument: " + item.get<std::string>());
        }
      }
    }
  }

  // Shared: a wait handed to the caller carries it to the answer.
  std::shared_ptr<KeyHold> keyHold;
  if (!invocation.callId.empty()) {
    const std::string key = guardKey(origin, invocation.callId);
    // The digest is taken from the settled arguments, so a retry that names the admitted workspace
    // and one that omits it are the same call.
    auto begun = guard.begin(key, nowEpochMs(), callDigest(capability.name, arguments));
    if (begun.status == InvocationGuard::BeginStatus::OTHER_CALL) {
      return errorResultOf("Idempotency key " + shownKey(invocation.callId) +
                           " was already used for another call on this device; nothing was run.");
    }
    if (begun.status == InvocationGuard::BeginStatus::FINISHED) {
      // Marks only the copy being returned; the stored record stays as the handler gave it.
      if (begun.result.is_object()) begun.result["deduplicated"] = true;
      return begun.result;
    }
    if (begun.status == InvocationGuard::BeginStatus::IN_PROGRESS) {
      return errorResultOf("This invocation is already executing on this device (duplicate idempotency key " +
                           shownKey(invocation.callId) + ").");
    }
    // From here on a return without finish frees the key again, as when the checkpoint below
    // fails.
    keyHold = std::make_shared<KeyHold>(guard, key);
  }

  // A checkpoint needs a run, a round and a workspace to belong to; the gateway's default round of
  // -1 switches it off. create_checkpoint is left out because it would otherwise be preceded by a
  // checkpoint of its own.
  if (!invocation.runId.empty() && invocation.round >= 0 && !workspaceId.empty() &&
      capability.effect != CapabilityEffect::READ_ONLY && capability.name != "create_checkpoint") {
    if (auto workspace = workspaces.find(workspaceId)) {
      // Writes of one round wait for the round's checkpoint, so none runs before it is
      // written and none runs at all when it could not be written.
      for (;;) {
        // The first write of a round claims and creates the checkpoint, the others wait. If A
        // claims and fails, its hold releases the claim, and a waiting B comes round the loop and
        // tries to claim it itself.
        if (guard.claimTurnCheckpoint(invocation.runId, invocation.round, workspaceId)) {
          ClaimHold claim(guard, invocation.runId, invocation.round, workspaceId);
          json created = checkpoints.create(*workspace, turnCheckpointLabel(invocation.round, invocation.runId));
          if (created.is_object() && created.contains("error")) {
            const json& error = created["error"];
            return errorResultOf("无法建立 turn checkpoint，为保证可恢复性拒绝执行该写操作：" +
                                 (error.is_string() ? error.get<std::string>() : compactJson(error)));
          }
          // Must follow the error test: confirming lets the waiting writes run.
          claim.confirm();
          break;
        }
        if (guard.awaitTurnCheckpoint(invocation.runId, invocation.round, workspaceId, invocation.stopToken)) break;
        // A false wait means either a stop or a claim that is gone; only the stop ends the call,
        // the other case tries again.
        if (invocation.stopToken.stop_requested()) return errorResultOf(kCancelledCode, kCancelledText);
      }
    }
  }

  json result;
  // Copied now because the invocation may be moved from before the pointer is needed again.
  runtime::EventWait* const handed = invocation.handedWait;
  try {
    const CallAskedAtScope asked(invocation.askedAt);
    if (capability.invocationHandler) {
      runtime::ToolInvocation call = std::move(invocation);
      // Puts back the settled arguments, which were moved out of the invocation earlier, and the
      // workspace they name.
      call.arguments = std::move(arguments);
      call.workspace = workspaceId;
      result = capability.invocationHandler(call);
    } else {
      result = capability.handler(arguments);
    }
  } catch (const std::exception& e) {
    // The handler may have armed the wait before it threw. Clearing it keeps the failure from
    // being taken for a deferred answer below.
    if (handed) *handed = runtime::EventWait{};
    result = errorResultOf(describe(e, "execution failed"));
  }
  if (handed && handed->arm) {
    // The answer comes later: the idempotency record is finished with it, and the answer of a
    // handler that throws then is that failure, as at once.
    handed->answer = [answer = std::move(handed->answer), keyHold] {
      json late;
      try {
        late = answer();
      } catch (const std::exception& e) {
        late = errorResultOf(describe(e, "execution failed"));
      }
      // Until this runs, a repeat of the key is told that the call is still executing. If the wait
      // is dropped unanswered, destroying the last copy of this closure abandons the key.
      if (keyHold) keyHold->finish(late);
      return late;
    };
    return result;
  }
  // A handler's failure is stored like a success, so a retry with the same key gets the same error
  // back and does not run the handler again.
  if (keyHold) keyHold->finish(result);
  return result;
}

// The meta object can lower a budget but not raise it: with a fallback of 49152, 10000 is taken,
// while 0, -5, 60000 and 10000.5 all give 49152. When "budgets" is an object only that is
// searched, and a member missing there is not looked up in meta itself.
std::uint64_t boundedBudget(const json& meta, const char* member, std::uint64_t fallback) {
  auto budgets = meta.find("budgets");
  const json& holder = (budgets != meta.end() && budgets->is_object()) ? *budgets : meta;
  auto value = holder.find(member);
  if (value == holder.end()) return fallback;
  // Tested first because the library's integer test is true for unsigned values too, and those
  // above the signed range would be misread as int64.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > 0 && v <= fallback ? v : fallback;
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v > 0 && static_cast<std::uint64_t>(v) <= fallback ? static_cast<std::uint64_t>(v) : fallback;
  }
  return fallback;
}

// A number member of the meta object; a floating-point value beyond the target type saturates
// (converting it would be undefined), other values convert as the JSON library does.
template <typename T>
T metaNumber(const json& meta, const char* member, T fallback) {
  auto it = meta.find(member);
  if (it != meta.end() && it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isnan(v)) return 0;
    // For int64 the maximum rounds up to 2^63 as a double, so the comparison must include equality
    // to keep that value out of the cast. For int32, 3e9 gives 2147483647 and 2.9 is truncated to
    // 2.
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
  }
  return meta.value(member, fallback);
}

}  // namespace

json guardedExecuteCapability(CapabilityRegistry& registry, CapabilityPolicy& policy, WorkspaceLookup& workspaces,
                              CheckpointCreator& checkpoints, InvocationGuard& guard,
                              const runtime::ToolInvocation& invocation) {
  return execute(registry, policy, workspaces, checkpoints, guard, invocation, "local");
}

json guardedExecuteCapability(CapabilityRegistry& registry, CapabilityPolicy& policy, WorkspaceLookup& workspaces,
                              CheckpointCreator& checkpoints, InvocationGuard& guard, const std::string& name,
                              json arguments, const json& meta, std::chrono::steady_clock::time_point askedAt,
                              runtime::EventWait* handedWait) {
  runtime::ToolInvocation invocation;
  invocation.askedAt = askedAt;
  invocation.handedWait = handedWait;
  invocation.name = name;
  invocation.arguments = std::move(arguments);
  invocation.callId = meta.value("idempotencyKey", std::string());
  invocation.sessionId = meta.value("sessionId", std::string());
  invocation.runId = meta.value("runId", std::string());
  invocation.taskId = meta.value("taskId", std::string());
  // The defaults switch features off: round -1 means no turn checkpoint, deadline 0 no deadline,
  // and an empty idempotency key no deduplication.
  invocation.round = metaNumber(meta, "round", std::int32_t{-1});
  invocation.deadlineEpochMs = metaNumber(meta, "deadlineAtMs", std::int64_t{0});
  invocation.access = runtime::parseWorkspaceAccess(meta.value("access", std::string("none")));
  invocation.resultBytes = boundedBudget(meta, "resultBytes", 49152);
  invocation.stdoutBytes = boundedBudget(meta, "stdoutBytes", 98304);
  invocation.stderrBytes = boundedBudget(meta, "stderrBytes", 98304);
  auto workspace = meta.find("workspace");
  if (workspace != meta.end()) {
    // The workspace may come as an object carrying an "id" or as the bare handle string.
    invocation.workspace =
        workspace->is_object() ? workspace->value("id", std::string()) : workspace->get<std::string>();
  }
  return execute(registry, policy, workspaces, checkpoints, guard, invocation, "gateway");
}

}  // namespace qm
