#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/paths.h"
#include "workspace/workspace.h"
#include "worktree/worktree.h"
#include "worktree/worktree_marks.h"

// What a start, a later creation or the expiry sweep finds left over is taken apart here.

namespace qm {

namespace fs = std::filesystem;

namespace {

using detail::UnmarkOnExit;

}  // namespace

int WorktreeService::reclaimInterrupted() {
  std::vector<WorktreeLease> left;
  {
    std::lock_guard lock(mutex_);
    for (const WorktreeLease& lease : leases_)
      if (lease.state != LeaseState::READY && !inFlight_.count(lease.id)) left.push_back(lease);
  }
  int count = 0;
  for (const WorktreeLease& lease : left) {
    if (runs_.stopped()) break;
    if (lease.state == LeaseState::REMOVING) {
      // Its checks were passed before the kill: what is left goes as the removal would have it.
      const RemoveResult removed = remove(lease.id, true);
      if (removed.ok) ++count;
      else logLine(LogLevel::Warn, "interrupted removal of worktree " + lease.id + " not finished: " + removed.error);
      continue;
    }
    std::string busy;
    const std::optional<std::string> stays = undoLeftCreation(lease, &busy);
    if (!stays) {
      if (!busy.empty()) logLine(LogLevel::Warn, "interrupted creation of worktree " + lease.id + " left for later: " + busy);
    } else if (stays->empty()) {
      ++count;
      logLine(LogLevel::Info, "undid the interrupted creation of worktree " + lease.id);
    } else {
      logLine(LogLevel::Warn, "interrupted creation of worktree " + lease.id + " not undone; still there: " + *stays);
    }
  }
  return count;
}

std::optional<std::string> WorktreeService::undoLeftCreation(const WorktreeLease& lease, std::string* busy) {
  {
    std::lock_guard lock(mutex_);
    if (inFlight_.count(lease.id) || !removing_.insert(lease.id).second) return std::nullopt;
  }
  const UnmarkOnExit done{mutex_, removing_, lease.id};
  // In the source repository only as the registry holds it; without it, only the tree goes.
  std::optional<detail::GitPlace> atSource;
  WorldSlots::Held slot;
  const std::optional<Workspace> source = registry_.find(lease.sourceWorkspace);
  const std::shared_ptr<const pf::fdio::UniqueFd> held = source ? registry_.openRoot(source->id, nullptr) : nullptr;
  const fs::path sourceRoot = held ? pf::currentPathOf(held->get()) : fs::path();
  if (!sourceRoot.empty()) {
    slot = WorldSlots::process().tryTake("未完成的工作树未清理", busy);
    if (!slot) return std::nullopt;
    atSource = detail::GitPlace::repository(held, sourceRoot);
    atSource->writable.push_back(lease.path);
    atSource->readable.push_back(root_);
    atSource->slot = slot;
  }
  return undoCreation(lease, atSource ? &*atSource : nullptr);
}

void WorktreeService::retryLeftUndos() {
  std::vector<WorktreeLease> left;
  {
    std::lock_guard lock(mutex_);
    for (const WorktreeLease& lease : leases_)
      if (undoLeft_.count(lease.id) && lease.state == LeaseState::CREATING) left.push_back(lease);
    // A record gone meanwhile (the start's reclaim took it) is nothing to retry.
    std::erase_if(undoLeft_, [&](const std::string& id) {
      return std::none_of(leases_.begin(), leases_.end(), [&](const WorktreeLease& l) { return l.id == id; });
    });
  }
  for (const WorktreeLease& lease : left) {
    if (runs_.stopped()) return;
    std::string busy;
    const std::optional<std::string> stays = undoLeftCreation(lease, &busy);
    if (!stays || !stays->empty()) continue;  // tried again at the next creation, or the next start
    logLine(LogLevel::Info, "undid what the failed creation of worktree " + lease.id + " had left");
    std::lock_guard lock(mutex_);
    undoLeft_.erase(lease.id);
  }
}

int WorktreeService::reclaimExpired(std::int64_t nowMs) {
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    for (const auto& lease : leases_) {
      if (lease.state == LeaseState::READY && lease.expiresAtMs > 0 && lease.expiresAtMs < nowMs)
        expired.push_back(lease.id);
    }
  }
  int count = 0;
  for (const std::string& id : expired) {
    if (runs_.stopped()) break;
    // Work left in an expired tree is kept for its owner; the log says where.
    const RemoveResult removed = remove(id, false);
    if (removed.ok) {
      ++count;
    } else if (runs_.stopped()) {
      logLine(LogLevel::Info, "expired worktree " + id + " kept: Vodevuva is stopping");
    } else {
      logLine(LogLevel::Warn, "expired worktree " + id + " kept: " + removed.error);
    }
  }
  return count;
}

}  // namespace qm
