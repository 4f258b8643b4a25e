#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// In-memory idempotency records and per-turn checkpoint claims, shared by every path that
// executes capabilities. Never calls out while holding its lock.
class InvocationGuard {
 public:
  struct Limits {
    std::uint64_t maxEntries = 256;
    std::int64_t completedTtlMs = 3600000;
    std::uint64_t maxTurnRuns = 64;
    // What the kept results take in all, as compact JSON; the oldest go first past it, and a
    // result larger than all of it is not kept (its key is free again).
    std::uint64_t maxResultBytes = std::uint64_t{64} << 20;
  };

  struct Entry {
    bool completed = false;
    nlohmann::json result;
    std::int64_t touchedAtMs = 0;
    std::size_t bytes = 0;  // of the result, as compact JSON
    std::string call;       // digest of the capability and arguments the key was first used with
  };

  struct TurnClaims {
    std::int32_t round = 0;
    std::set<std::string> workspaceIds;
    // Claimed, but the claimer has not yet said whether its checkpoint was written.
    std::set<std::string> pendingIds;
  };

  // OTHER_CALL: the key was first used for another capability or other arguments.
  enum class BeginStatus { STARTED = 0, IN_PROGRESS = 1, FINISHED = 2, OTHER_CALL = 3 };

  struct BeginResult {
    BeginStatus status = BeginStatus::STARTED;
    nlohmann::json result;
  };

  InvocationGuard();
  explicit InvocationGuard(Limits limits);
  InvocationGuard(const InvocationGuard&) = delete;
  InvocationGuard& operator=(const InvocationGuard&) = delete;

  BeginResult begin(const std::string& key, std::int64_t nowMs, const std::string& call = {});
  void finish(const std::string& key, const nlohmann::json& result, std::int64_t nowMs);
  void abandon(const std::string& key);
  void evict(std::int64_t nowMs);

  bool claimTurnCheckpoint(const std::string& runId, std::int32_t round, const std::string& workspaceId);
  void releaseTurnCheckpoint(const std::string& runId, std::int32_t round, const std::string& workspaceId);
  // The claimer's checkpoint was written: writes that found the claim taken may go on.
  void confirmTurnCheckpoint(const std::string& runId, std::int32_t round, const std::string& workspaceId);
  // For a caller whose claim returned false: waits until the claimer confirms (true) or
  // releases its claim (false, the checkpoint failed and may be tried again). False as well
  // when the stop token fires or the claims of that round are gone.
  bool awaitTurnCheckpoint(const std::string& runId, std::int32_t round, const std::string& workspaceId,
                           std::stop_token stop = {});

  std::size_t entryCount() const;
  std::uint64_t resultBytes() const;

 private:
  void evictLocked(std::int64_t nowMs);
  std::map<std::string, Entry>::iterator eraseLocked(std::map<std::string, Entry>::iterator it);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t resultBytes_ = 0;  // the sum of the entries' bytes
  std::map<std::string, TurnClaims> turns_;
  std::condition_variable_any turnChanged_;
};

}  // namespace qm
