/*
 * Turns the ledger file into the service's in-memory leases and back. Reading sorts each element:
 * one that parses and names its own tree becomes a lease, while one that fails a check is held as
 * raw JSON and written out again with the next save. Saving always writes the whole list, so a
 * state change is made in memory first and taken back if the write fails. Reading, changing and
 * saving share the service's mutex: functions with the Locked suffix, and persist, expect the
 * caller to hold it.
 */
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "platform/atomic_file.h"
#include "worktree/worktree.h"
#include "worktree/worktree_marks.h"

// The ledger, <dataDir>/worktrees.json: read through the state-file door, written atomically.

namespace qm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using detail::kBranchPrefix;
using detail::normalAbsolute;

const char* const kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// The length is 3 for the prefix plus 8 characters: "wt_0a1b2c3d" passes, "wt_../../ab" has the
// right length but fails at its first dot. The id becomes a directory name and part of a branch
// name, so separators and dots must not get through.
bool validId(const std::string& id) {
  if (id.size() != 11 || id.compare(0, 3, "wt_") != 0) return false;
  for (std::size_t i = 3; i < id.size(); ++i) {
    if (std::string_view(kIdAlphabet).find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// An absent member reads as empty, which for "state" means READY; a null or a number throws and
// makes the whole element foreign.
std::string stringMember(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return "";
  return it->get<std::string>();  // a member of another type throws
}

// The explicit type check is needed because get would silently cut 1.5 to 1. An absent expiry
// becomes 0, a lease that never expires.
std::int64_t timeMember(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
  return it->get<std::int64_t>();
}

}  // namespace

// Takes mutex_ itself, so the caller must not hold it. An id that matches no lease changes
// nothing, yet the ledger is still written and the result is that write's.
bool WorktreeService::rewrite(const std::string& id, std::optional<LeaseState> state, std::string* error) {
  std::lock_guard lock(mutex_);
  // persist writes what leases_ holds, so the change has to come before the write; this copy
  // restores the list when the write fails, keeping memory and disk in agreement.
  std::vector<WorktreeLease> before = leases_;
  if (state) {
    for (WorktreeLease& lease : leases_)
      if (lease.id == id) lease.state = *state;
  } else {
    std::erase_if(leases_, [&](const WorktreeLease& l) { return l.id == id; });
  }
  if (persist(error)) return true;
  leases_ = std::move(before);
  return false;
}

std::string WorktreeService::ledgerFault(const WorktreeLease& lease) const {
  // Checked first, since the branch and path expected below are built from the id.
  if (!validId(lease.id)) return "malformed id";
  if (lease.branch != kBranchPrefix + lease.id) return "branch does not belong to the id";
  if (normalAbsolute(lease.path) != root_ / lease.id) return "path is not the tree directory of the id";
  return "";
}

void WorktreeService::load() {
  std::lock_guard lock(mutex_);
  loadLocked();
}

bool WorktreeService::writableLocked(std::string* error) {
  // The callback runs with mutex_ already held, so it must use loadLocked: load would lock the
  // same mutex again. It hands back the refusal the new reading left, empty once the file can be
  // read.
  return stateFileWritable(ledgerPath_.string(), unreadable_, [this] {
    loadLocked();
    return unreadable_;
  }, error);
}

std::string WorktreeService::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void WorktreeService::loadLocked() {
  // Emptied before reading, so a repeated load does not double the leases, and each early return
  // below leaves none.
  leases_.clear();
  foreign_.clear();
  unreadable_.clear();
  StateFileRead read = readStateFile(ledgerPath_);
  if (read.status == StateFileStatus::Unreadable) {
    unreadable_ = stateFileRefusal(ledgerPath_, read.detail);
    return;
  }
  if (read.status != StateFileStatus::Loaded) return;
  const json& root = read.document;
  if (!root.is_array()) {
    // Kept whole beside: the next write would replace it.
    if (setStateFileAside(ledgerPath_, "it is no list of leases") == StateFileStatus::Unreadable)
      unreadable_ = stateFileRefusal(ledgerPath_, "it is no list of leases");
    return;
  }
  std::size_t index = 0;
  for (const json& element : root) {
    // Counted before any element is skipped, so the logged number is the position in the file,
    // starting at 1.
    ++index;
    std::string fault;
    WorktreeLease lease;
    if (!element.is_object()) {
      fault = "not an object";
    } else {
      try {
        lease.id = stringMember(element, "id");
        lease.workspaceId = stringMember(element, "workspaceId");
        lease.sourceWorkspace = stringMember(element, "sourceWorkspace");
        lease.branch = stringMember(element, "branch");
        lease.owner = stringMember(element, "owner");
        lease.path = fs::path(stringMember(element, "path"));
        lease.createdAtMs = timeMember(element, "createdAtMs");
        lease.expiresAtMs = timeMember(element, "expiresAtMs");
        if (const std::string state = stringMember(element, "state"); state == "CREATING") {
          lease.state = LeaseState::CREATING;
        } else if (state == "REMOVING") {
          lease.state = LeaseState::REMOVING;
        } else if (!state.empty()) {
          fault = "unknown state";
        }
      } catch (const std::exception&) {
        fault = "member of the wrong type";
      }
    }
    if (fault.empty() && lease.id.empty()) continue;
    // A lease drives recursive deletion, branch deletion and unregistration: one that does not
    // name its own tree under our root is left out, and its tree is left alone.
    if (fault.empty()) fault = ledgerFault(lease);
    if (!fault.empty()) {
      // Perhaps of a newer version: it drives nothing, and is written back as it is.
      logLine(LogLevel::Warn, "worktree ledger element " + std::to_string(index) + " not understood (" + fault +
                                  "); kept as it is and left alone: " + logQuote(element.dump(), 300));
      foreign_.push_back(element);
      continue;
    }
    leases_.push_back(std::move(lease));
  }
}

bool WorktreeService::persist(std::string* error) const {
  json array = json::array();
  for (const auto& lease : leases_) {
    array.push_back(json{{"id", lease.id},
                         {"workspaceId", lease.workspaceId},
                         {"sourceWorkspace", lease.sourceWorkspace},
                         {"branch", lease.branch},
                         {"owner", lease.owner},
                         {"path", lease.path.string()},
                         {"createdAtMs", lease.createdAtMs},
                         {"expiresAtMs", lease.expiresAtMs}});
    // READY is left out of the file, matching the load, where a missing state keeps the default.
    if (lease.state != LeaseState::READY)
      array.back()["state"] = lease.state == LeaseState::CREATING ? "CREATING" : "REMOVING";
  }
  // Foreign elements go after the leases, so a save may change their position in the file.
  for (const json& element : foreign_) array.push_back(element);
  std::string detail;
  if (pf::writeFileAtomic(ledgerPath_, dumpLossy(array), 0600, &detail)) return true;
  logLine(LogLevel::Error, "worktree ledger not written: " + detail);
  if (error) *error = "无法保存工作树记录 " + ledgerPath_.string() + "：" + detail;
  return false;
}

}  // namespace qm
