#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/invocation_guard.h"
#include "capability/policy.h"
#include "capability/workspace_services.h"
#include "runtime/loop.h"

namespace qm {

// The one road into a capability's handler: admission checks in a fixed order, idempotency,
// the turn checkpoint before a mutating call, and one JSON result for every outcome.
// Local form: the invocation as the agent runtime built it.
nlohmann::json guardedExecuteCapability(CapabilityRegistry& registry, CapabilityPolicy& policy,
                                        WorkspaceLookup& workspaces, CheckpointCreator& checkpoints,
                                        InvocationGuard& guard, const runtime::ToolInvocation& invocation);

// Gateway form: name, arguments, the gateway's invocation meta object and when the frame came.
// With `handedWait`, a handler that would wait on an event may fill it instead: the result
// returned is then not the call's, which `handedWait->answer` gives once the wait has ended.
nlohmann::json guardedExecuteCapability(
    CapabilityRegistry& registry, CapabilityPolicy& policy, WorkspaceLookup& workspaces,
    CheckpointCreator& checkpoints, InvocationGuard& guard, const std::string& name, nlohmann::json arguments,
    const nlohmann::json& meta, std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now(),
    runtime::EventWait* handedWait = nullptr);

}  // namespace qm
