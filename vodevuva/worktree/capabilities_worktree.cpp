/*
 * Exposes a worktree service to callers as three JSON capabilities, one each for creating, listing
 * and removing. Each handler reads its arguments from a JSON object, passes them to the shared
 * `WorktreeService` and turns the outcome back into JSON; the only state lies in that service. A
 * failure the service reports becomes an object with an "error" key, while an argument of the
 * wrong type throws out of the handler before the service is called. Lease lengths arrive in
 * minutes and are clamped on the way to milliseconds, so a huge number cannot wrap into a short or
 * negative lease.
 */
#include "worktree/capabilities_worktree.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qm {
namespace {

using json = nlohmann::json;

// Names the removal capability in its text, so it has to change along with that capability's
// `def.name`.
const char* const kCreateNote =
    "在返回的 workspace 句柄里操作文件与命令；完成后请调用 remove_worktree。注意：这是工作树隔离，不是权限沙箱。";

constexpr std::int64_t kMsPerMinute = 60000;

json failure(const std::string& message) { return json{{"error", message}}; }

// `underWay` decides first: such an entry is CREATING, and its `retried` flag is ignored. For the
// rest, `retried` only changes when the note says cleanup will happen: at the next creation or
// executor start, or at the next start alone.
json unfinishedJson(const std::vector<WorktreeService::Unfinished>& unfinished) {
  json out = json::array();
  for (const WorktreeService::Unfinished& entry : unfinished) {
    const WorktreeLease& record = entry.record;
    const std::string note =
        entry.underWay ? std::string("正在创建，尚不可用")
                       : "创建未完成，所做的部分（分支 " + record.branch + "、工作树及其在源仓库中的登记）尚待清理，将在" +
                             (entry.retried ? "下次创建工作树时或执行器下次启动时" : "执行器下次启动时") + "按记录清理";
    out.push_back({{"worktree", record.id},
                   {"sourceWorkspace", record.sourceWorkspace},
                   {"branch", record.branch},
                   {"state", entry.underWay ? "CREATING" : "AWAITING_CLEANUP"},
                   {"note", note}});
  }
  return out;
}

json stringProp(const std::string& description) { return json{{"type", "string"}, {"description", description}}; }

// Whole minutes toward zero; numbers beyond the 64-bit range saturate instead of wrapping.
std::int64_t readMinutes(const json& args) {
  auto it = args.find("leaseMinutes");
  if (it == args.end()) return 0;
  const json& value = *it;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Must come before the integer test, which is also true for unsigned values: 2^63 read straight
  // as int64 would turn negative, while here it becomes kMax.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
    if (std::isnan(d)) return 0;
    // The bound is 2^63, since kMax itself has no exact double. With `>=`, 2^63 itself saturates
    // too instead of overflowing the cast.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  // Strings, booleans and an explicit null end here; only an absent key counts as 0.
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Anything below one minute gives 0. The division tests for overflow before multiplying: 30 gives
// 1800000, 153722867280912 is the largest count still multiplied, and one more saturates.
std::int64_t leaseMs(std::int64_t minutes) {
  if (minutes < 1) return 0;
  if (minutes > std::numeric_limits<std::int64_t>::max() / kMsPerMinute) return std::numeric_limits<std::int64_t>::max();
  return minutes * kMsPerMinute;
}

}  // namespace

// The handlers keep a reference to `worktrees`, so the service must outlive every use of them.
void registerWorktreeCapabilities(CapabilityRegistry& registry, WorktreeService& worktrees) {
  {
    CapabilityDef def;
    def.name = "create_worktree";
    def.displayName = "创建隔离工作树";
    def.description =
        "Derive an isolated git worktree from a workspace so parallel work does not collide. Returns a workspace "
        "handle scoped to the new tree.";
    def.effect = CapabilityEffect::WRITE;
    def.parameters = json{
        {"type", "object"},
        {"properties",
         {{"workspace", stringProp("Source workspace handle (must be a git repo).")},
          {"owner", stringProp("Who this tree is for; recorded for audit.")},
          {"leaseMinutes",
           {{"type", "integer"}, {"description", "Lease length; expired trees are reclaimed."}}}}},
        {"required", json::array({"workspace"})}};
    def.handler = [&worktrees](const json& args) -> json {
      // Parsed before `create` runs, so a bad lease value throws with no worktree made.
      const std::int64_t length = leaseMs(readMinutes(args));
      const std::string owner = args.value("owner", std::string());
      // "required" in the schema is not enforced here: a missing workspace reaches `create` as an
      // empty string.
      const std::string workspace = args.value("workspace", std::string());
      WorktreeService::CreateResult created = worktrees.create(workspace, owner, length);
      if (!created.ok) return failure(created.error);
      json result = created.lease.toJson();
      result["note"] = kCreateNote;
      return result;
    };
    registry.add(std::move(def));
  }
  {
    CapabilityDef def;
    def.name = "list_worktrees";
    def.displayName = "列出隔离工作树";
    def.description = "List the isolated worktrees currently derived on this device.";
    def.effect = CapabilityEffect::READ_ONLY;
    def.parameters = json{{"type", "object"}, {"properties", json::object()}};
    def.handler = [&worktrees](const json&) -> json {
      std::string refusal;
      std::vector<WorktreeService::Unfinished> unfinished;
      const auto leases = worktrees.listReadable(&refusal, &unfinished);
      // A list that could not be read is answered as an error, distinct from an empty "worktrees"
      // array.
      if (!leases) return failure(refusal);
      json array = json::array();
      for (const WorktreeLease& lease : *leases) array.push_back(lease.toJson());
      json answer{{"worktrees", std::move(array)}};
      // Not a usable tree, but not nothing either: what a failed creation left in the source
      // repository is named until it has gone.
      if (!unfinished.empty()) answer["unfinished"] = unfinishedJson(unfinished);
      return answer;
    };
    registry.add(std::move(def));
  }
  {
    CapabilityDef def;
    def.name = "remove_worktree";
    def.displayName = "归还隔离工作树";
    def.description =
        "Remove an isolated worktree and its workspace handle. Refuses when the tree still has uncommitted changes "
        "unless force is set.";
    def.effect = CapabilityEffect::WRITE;
    def.parameters = json{{"type", "object"},
                          {"properties",
                           {{"worktree", stringProp("Worktree handle from create_worktree.")},
                            {"force", {{"type", "boolean"}, {"description", "Discard uncommitted changes."}}}}},
                          {"required", json::array({"worktree"})}};
    def.handler = [&worktrees](const json& args) -> json {
      // Discarding changes takes an explicit true; a missing flag means false.
      const bool force = args.value("force", false);
      const std::string id = args.value("worktree", std::string());
      WorktreeService::RemoveResult removed = worktrees.remove(id, force);
      // The same flag is reported on both outcomes: on failure as changes present, on success as
      // changes discarded.
      if (!removed.ok) return json{{"error", removed.error}, {"hadUncommittedChanges", removed.hadUncommittedChanges}};
      return json{{"removed", true}, {"discardedUncommittedChanges", removed.hadUncommittedChanges}};
    };
    registry.add(std::move(def));
  }
}

}  // namespace qm
