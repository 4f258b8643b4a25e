/*
 * Offers three tools on workspace snapshots: take one, compare the workspace with one, and roll
 * back to one. Each entry joins a name, an effect, a JSON parameter schema and a handler lambda. A
 * handler turns the workspace handle from the call into a workspace object, hands the work to the
 * checkpoint service and returns its JSON reply, or a failure object when a check stops it first.
 */
#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/checkpoint_store.h"
#include "workspace/workspace.h"

namespace qm {

using json = nlohmann::json;

namespace {

json stringProp(const std::string& description) { return json{{"type", "string"}, {"description", description}}; }

// The names in required become a JSON array beside the properties, so a parameter left out of it,
// such as label, is optional to the caller.
json objectSchema(json properties, const std::vector<std::string>& required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

constexpr const char* kWorkspaceProp = "Workspace handle from list_workspaces (never a host path).";
constexpr const char* kCheckpointProp = "Checkpoint handle returned by create_checkpoint (ck_xxx).";

CapabilityDef define(const char* name, const char* displayName, CapabilityEffect effect, const char* description,
                     json parameters, std::function<json(const json&)> handler) {
  CapabilityDef def;
  def.name = name;
  def.displayName = displayName;
  def.description = description;
  def.effect = effect;
  def.parameters = std::move(parameters);
  def.handler = std::move(handler);
  return def;
}

}  // namespace

// The handlers hold references to workspaces and checkpoints, so both objects must outlive every
// handler kept by the registry.
void registerCheckpointCapabilities(CapabilityRegistry& registry, WorkspaceRegistry& workspaces,
                                    CheckpointService& checkpoints) {
  // value() throws the library's type error for a non-object or a member of another type; the
  // guarded path reports it as a failed call.
  registry.add(define(
      "create_checkpoint", "创建工作区快照", CapabilityEffect::WRITE,
      "Snapshot the current workspace state so later changes (including changes made by shell commands) can be "
      "diffed and restored.",
      objectSchema(
          json{{"workspace", stringProp(kWorkspaceProp)}, {"label", stringProp("Optional human-readable label.")}},
          {"workspace"}),
      [&workspaces, &checkpoints](const json& args) {
        const std::string handle = args.value("workspace", std::string());
        // A missing argument arrives here as an empty handle and goes through the same lookup as
        // an unknown one.
        auto workspace = workspaces.find(handle);
        if (!workspace) return detail::failure("未知的 workspace：" + handle);
        return checkpoints.create(*workspace, args.value("label", std::string()), CheckpointKind::USER);
      }));
  registry.add(
      define("show_changes", "查看快照差异", CapabilityEffect::READ_ONLY,
             "Diff the current workspace state against a checkpoint (latest by default). Captures file tool and shell "
             "command changes alike.",
             objectSchema(json{{"workspace", stringProp(kWorkspaceProp)}, {"checkpoint", stringProp(kCheckpointProp)}},
                          {"workspace"}),
             [&workspaces, &checkpoints](const json& args) {
               const std::string handle = args.value("workspace", std::string());
               auto workspace = workspaces.find(handle);
               if (!workspace) return detail::failure("未知的 workspace：" + handle);
               // An absent checkpoint is passed on as an empty id, which diff takes to mean the
               // newest checkpoint of this workspace.
               return checkpoints.diff(*workspace, args.value("checkpoint", std::string()));
             }));
  registry.add(
      define("restore_checkpoint", "恢复工作区快照", CapabilityEffect::WRITE,
             "Rewind the workspace to a checkpoint: restores modified/deleted files and removes files added since. "
             "Requires READ_WRITE. All-or-nothing.",
             objectSchema(json{{"workspace", stringProp(kWorkspaceProp)}, {"checkpoint", stringProp(kCheckpointProp)}},
                          {"workspace", "checkpoint"}),
             [&workspaces, &checkpoints](const json& args) {
               const std::string handle = args.value("workspace", std::string());
               auto workspace = workspaces.find(handle);
               if (!workspace) return detail::failure("未知的 workspace：" + handle);
               // The answer is the reason for a refusal; an empty string lets the restore go on.
               const std::string refusal = workspaces.checkPermission(*workspace, WorkspacePermission::READ_WRITE);
               if (!refusal.empty()) return detail::failure(refusal);
               const std::string id = args.value("checkpoint", std::string());
               // Unlike show_changes, an absent id has no default here: the call ends before
               // anything is rewound, whether or not the caller kept to the schema.
               if (id.empty()) return detail::failure("restore_checkpoint 必须显式指定 checkpoint id，不做隐式回滚。");
               return checkpoints.restore(*workspace, id);
             }));
}

}  // namespace qm
