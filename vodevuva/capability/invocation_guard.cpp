/*
 * Remembers calls by key so that a repeat gets the stored result, and lets one caller per run,
 * round and workspace make the checkpoint that others wait for. A record goes from begin to
 * finish, or to abandon, which frees the key; a claim goes from claim to confirm or release, and
 * either wakes the waiters. One mutex covers both tables. Public methods take it and the ones
 * ending in Locked expect it held, so calling a public method from inside another would deadlock.
 */
#include "capability/invocation_guard.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm {

InvocationGuard::InvocationGuard() : InvocationGuard(Limits{}) {}
InvocationGuard::InvocationGuard(Limits limits) : limits_(limits) {}

InvocationGuard::BeginResult InvocationGuard::begin(const std::string& key, std::int64_t nowMs,
                                                   const std::string& call) {
  std::lock_guard lock(mutex_);
  // Comes before the lookup, so an expired record for this key is dropped and the call starts
  // afresh.
  evictLocked(nowMs);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Tested before the state, so a key reused for another call is refused even while the first
    // one still runs.
    if (it->second.call != call) return {BeginStatus::OTHER_CALL, nullptr};
    if (it->second.completed) {
      // A replay renews the record's lifetime and moves it back in the eviction order.
      it->second.touchedAtMs = nowMs;
      return {BeginStatus::FINISHED, it->second.result};
    }
    return {BeginStatus::IN_PROGRESS, nullptr};
  }
  entries_.emplace(key, Entry{false, nullptr, nowMs, 0, call});
  return {BeginStatus::STARTED, nullptr};
}

void InvocationGuard::finish(const std::string& key, const nlohmann::json& result, std::int64_t nowMs) {
  // Measured outside the lock: a result can be large.
  const std::size_t bytes = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  std::lock_guard lock(mutex_);
  if (bytes > limits_.maxResultBytes) {
    // A result over the whole budget is not kept, and a later call with this key runs again.
    eraseLocked(entries_.find(key));
    return;
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // abandoned meanwhile: the call it was begun for is unknown
  Entry& entry = it->second;
  // Takes off what the record counted before, which is 0 on a first finish, so finishing twice
  // does not count it double.
  resultBytes_ -= entry.bytes;
  entry.completed = true;
  entry.result = result;
  entry.touchedAtMs = nowMs;
  entry.bytes = bytes;
  resultBytes_ += bytes;
  if (resultBytes_ > limits_.maxResultBytes) evictLocked(nowMs);
}

void InvocationGuard::abandon(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A completed record stays, so a late abandon cannot discard a stored result.
  if (it != entries_.end() && !it->second.completed) eraseLocked(it);
}

std::map<std::string, InvocationGuard::Entry>::iterator InvocationGuard::eraseLocked(
    std::map<std::string, Entry>::iterator it) {
  // Every removal from entries_ passes through here, which keeps resultBytes_ equal to the sum
  // over the records. Accepts end() and does nothing.
  if (it == entries_.end()) return it;
  resultBytes_ -= it->second.bytes;
  return entries_.erase(it);
}

void InvocationGuard::evict(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  evictLocked(nowMs);
}

void InvocationGuard::evictLocked(std::int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Running records are never evicted, however old, since that would let a duplicate start
    // beside them. The lifetime is exceeded only past the limit: at 3600000 ms a record stays, at
    // 3600001 it goes.
    if (it->second.completed && nowMs - it->second.touchedAtMs > limits_.completedTtlMs) {
      it = eraseLocked(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() <= limits_.maxEntries && resultBytes_ <= limits_.maxResultBytes) return;
  // A full table stays full, so this runs on every begin: order the completed records oldest
  // first, by time and then key, and let go of as many as must go.
  using It = std::map<std::string, Entry>::iterator;
  std::vector<It> completed;
  completed.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.completed) completed.push_back(it);
  }
  auto older = [](const It& a, const It& b) {
    if (a->second.touchedAtMs != b->second.touchedAtMs) return a->second.touchedAtMs < b->second.touchedAtMs;
    return a->first < b->first;
  };
  std::sort(completed.begin(), completed.end(), older);
  for (const It& victim : completed) {
    // Both limits are tested before each removal. With 300 records, 40 of them running, and a
    // limit of 256, the 44 oldest completed ones go if the bytes fit by then.
    if (entries_.size() <= limits_.maxEntries && resultBytes_ <= limits_.maxResultBytes) break;
    eraseLocked(victim);
  }
}

std::size_t InvocationGuard::entryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t InvocationGuard::resultBytes() const {
  std::lock_guard lock(mutex_);
  return resultBytes_;
}

bool InvocationGuard::claimTurnCheckpoint(const std::string& runId, std::int32_t round,
                                          const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  TurnClaims& claims = turns_[runId];
  // A run keeps claims for one round at a time. Another round clears them, and waiters of the
  // former round are woken because their claim no longer exists.
  if (claims.round != round) {
    claims.round = round;
    claims.workspaceIds.clear();
    claims.pendingIds.clear();
    turnChanged_.notify_all();
  }
  // False covers both a pending and a confirmed claim; awaitTurnCheckpoint tells them apart.
  if (claims.workspaceIds.count(workspaceId) != 0) return false;
  claims.workspaceIds.insert(workspaceId);
  claims.pendingIds.insert(workspaceId);
  if (turns_.size() > limits_.maxTurnRuns) {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      // Skips the run just claimed, as its claim must survive. A run dropped here loses its
      // claims, so its next write claims and checkpoints again.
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
  // A claim whose round was replaced meanwhile is ignored, so a late release cannot disturb the
  // new round.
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
  // Only the pending mark goes. The workspace stays claimed, so later writes of the round do not
  // make a second checkpoint.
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
  // Looked up again because the table may have changed while the wait had given up the lock. Still
  // claimed but no longer pending means confirmed.
  auto it = turns_.find(runId);
  return it != turns_.end() && it->second.round == round && it->second.workspaceIds.count(workspaceId) != 0;
}

}  // namespace qm
