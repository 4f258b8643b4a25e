#include "capability/invocation_guard.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm {

InvocationGuard::InvocationGuard() : InvocationGuard(Limits{}) {}
InvocationGuard::InvocationGuard(Limits limits) : limits_(limits) {}

InvocationGuard::BeginResult InvocationGuard::begin(const std::string& key, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  evictLocked(nowMs);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.completed) {
      it->second.touchedAtMs = nowMs;
      return {BeginStatus::FINISHED, it->second.result};
    }
    return {BeginStatus::IN_PROGRESS, nullptr};
  }
  entries_.emplace(key, Entry{false, nullptr, nowMs});
  return {BeginStatus::STARTED, nullptr};
}

void InvocationGuard::finish(const std::string& key, const nlohmann::json& result, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  entry.completed = true;
  entry.result = result;
  entry.touchedAtMs = nowMs;
}

void InvocationGuard::abandon(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && !it->second.completed) entries_.erase(it);
}

void InvocationGuard::evict(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  evictLocked(nowMs);
}

void InvocationGuard::evictLocked(std::int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.completed && nowMs - it->second.touchedAtMs > limits_.completedTtlMs) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() <= limits_.maxEntries) return;
  // A full table stays full, so this runs on every begin: order only as many of the oldest
  // completed records as must go, by time and then key.
  using It = std::map<std::string, Entry>::iterator;
  std::vector<It> completed;
  completed.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.completed) completed.push_back(it);
  }
  const std::size_t excess = entries_.size() - limits_.maxEntries;
  const std::size_t victims = std::min(excess, completed.size());
  auto older = [](const It& a, const It& b) {
    if (a->second.touchedAtMs != b->second.touchedAtMs) return a->second.touchedAtMs < b->second.touchedAtMs;
    return a->first < b->first;
  };
  std::partial_sort(completed.begin(), completed.begin() + static_cast<std::ptrdiff_t>(victims), completed.end(),
                    older);
  for (std::size_t i = 0; i < victims; ++i) entries_.erase(completed[i]);
}

std::size_t InvocationGuard::entryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool InvocationGuard::claimTurnCheckpoint(const std::string& runId, std::int32_t round,
                                          const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  TurnClaims& claims = turns_[runId];
  if (claims.round != round) {
    claims.round = round;
    claims.workspaceIds.clear();
    claims.pendingIds.clear();
    turnChanged_.notify_all();
  }
  if (claims.workspaceIds.count(workspaceId) != 0) return false;
  claims.workspaceIds.insert(workspaceId);
  claims.pendingIds.insert(workspaceId);
  if (turns_.size() > limits_.maxTurnRuns) {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (it->first != runId) {
        turns_.erase(it);
        turnChanged_.notify_all();
        break;
      }
    }
  }
  return true;
}

void InvocationGuard::releaseTurnCheckpoint(const std::string& runId, std::int32_t round,
                                            const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(runId);
  if (it == turns_.end() || it->second.round != round) return;
  it->second.workspaceIds.erase(workspaceId);
  it->second.pendingIds.erase(workspaceId);
  turnChanged_.notify_all();
}

void InvocationGuard::confirmTurnCheckpoint(const std::string& runId, std::int32_t round,
                                            const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(runId);
  if (it == turns_.end() || it->second.round != round) return;
  it->second.pendingIds.erase(workspaceId);
  turnChanged_.notify_all();
}

bool InvocationGuard::awaitTurnCheckpoint(const std::string& runId, std::int32_t round,
                                          const std::string& workspaceId, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto pending = [&] {
    auto it = turns_.find(runId);
    return it != turns_.end() && it->second.round == round && it->second.pendingIds.count(workspaceId) != 0;
  };
  turnChanged_.wait(lock, stop, [&] { return !pending(); });
  if (stop.stop_requested()) return false;
  auto it = turns_.find(runId);
  return it != turns_.end() && it->second.round == round && it->second.workspaceIds.count(workspaceId) != 0;
}

}  // namespace qm
