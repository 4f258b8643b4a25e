/*
 * Exercises a guard that lets one caller per key run a job and tells later callers whether it is
 * still running or hands them the stored result. The tests pass every time in as a number, so
 * expiry and eviction are checked without sleeping. A second group covers turn checkpoints: a
 * caller claims a run, round and workspace, then confirms or releases it, and others wait for that
 * outcome. Real threads appear only where racing or blocking is the point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capability/invocation_guard.h"

namespace qm {
namespace {

using Status = InvocationGuard::BeginStatus;
using nlohmann::json;

constexpr std::int64_t kT = 1'700'000'000'000;
// One hour in milliseconds, which is also the lifetime the default limits give a finished record,
// as the expiry test shows.
constexpr std::int64_t kHour = 3600000;

TEST(InvocationGuardTest, BeginFinishReplay) {
  InvocationGuard guard;
  EXPECT_EQ(guard.begin("k", kT).status, Status::STARTED);
  EXPECT_EQ(guard.begin("k", kT).status, Status::IN_PROGRESS);
  guard.finish("k", json{{"ok", 1}}, kT + 1);
  auto replay = guard.begin("k", kT + 2);
  EXPECT_EQ(replay.status, Status::FINISHED);
  EXPECT_EQ(replay.result, (json{{"ok", 1}}));
  guard.abandon("k");  // a finished record stays
  EXPECT_EQ(guard.begin("k", kT + 3).status, Status::FINISHED);
  // Finishing a key that is already finished replaces its result, so the next replay gives 2
  // instead of 1.
  guard.finish("k", json{{"ok", 2}}, kT + 4);
  EXPECT_EQ(guard.begin("k", kT + 5).result, (json{{"ok", 2}}));
}

TEST(InvocationGuardTest, AbandonForgetsARunningRecord) {
  InvocationGuard guard;
  EXPECT_EQ(guard.begin("k", kT).status, Status::STARTED);
  guard.abandon("k");
  EXPECT_EQ(guard.begin("k", kT).status, Status::STARTED);
}

TEST(InvocationGuardTest, ExpiryBoundaryAndExpiryBeforeLookup) {
  {
    InvocationGuard guard;
    guard.begin("k", kT);
    guard.finish("k", 1, kT);
    // A record aged exactly one hour still counts as live. One millisecond more, as in the next
    // block, and its key starts afresh.
    EXPECT_EQ(guard.begin("k", kT + kHour).status, Status::FINISHED);
  }
  {
    InvocationGuard guard;
    guard.begin("k", kT);
    guard.finish("k", 1, kT);
    EXPECT_EQ(guard.begin("other", kT + kHour + 1).status, Status::STARTED);
    EXPECT_EQ(guard.begin("k", kT + kHour + 1).status, Status::STARTED);
  }
}

TEST(InvocationGuardTest, SizeLimitEvictsOldestCompletedFirst) {
  InvocationGuard guard;
  // Every key begins before one finishes. Running records cannot be evicted, so the table grows to
  // 300 during this loop.
  for (int i = 0; i < 300; ++i) guard.begin("k" + std::to_string(i), kT);
  // Distinct finish times make k0 the oldest and k299 the newest, so the eviction order is fixed.
  for (int i = 0; i < 300; ++i) guard.finish("k" + std::to_string(i), i, kT + i);
  EXPECT_EQ(guard.begin("new", kT + 400).status, Status::STARTED);
  // The begin above evicts k0 to k43, which brings 300 records down to 256, and then inserts "new"
  // as number 257. Trimming comes before inserting, so the count may stand one above the limit.
  EXPECT_EQ(guard.entryCount(), 257u);
  // Over the limit again by one: the next begin evicts k44 before its lookup.
  EXPECT_EQ(guard.begin("k45", kT + 400).status, Status::FINISHED);
  // The table is back at 256 here, so nothing is evicted. Inserting k43 makes it 257 again.
  EXPECT_EQ(guard.begin("k43", kT + 400).status, Status::STARTED);
  EXPECT_EQ(guard.begin("k44", kT + 400).status, Status::STARTED);
}

// Kept results are bounded in bytes too: past the bound the oldest go, and a result larger than
// the whole bound is not kept, so its key runs again.
TEST(InvocationGuardTest, ResultsAreBoundedInBytes) {
  InvocationGuard::Limits limits;
  limits.maxResultBytes = 100;
  InvocationGuard guard(limits);
  const json forty = std::string(38, 'x');  // 40 bytes as JSON
  for (int i = 0; i < 3; ++i) {
    guard.begin("k" + std::to_string(i), kT);
    guard.finish("k" + std::to_string(i), forty, kT + i);
  }
  // Three results of 40 bytes make 120, over the bound of 100, so the oldest (k0) goes and 80
  // bytes remain.
  EXPECT_EQ(guard.resultBytes(), 80u);
  EXPECT_EQ(guard.begin("k0", kT + 10).status, Status::STARTED);
  EXPECT_EQ(guard.begin("k2", kT + 10).status, Status::FINISHED);
  guard.begin("big", kT + 11);
  // As JSON this is 202 bytes with its quotes, more than the whole bound.
  guard.finish("big", std::string(200, 'y'), kT + 11);
  EXPECT_EQ(guard.begin("big", kT + 12).status, Status::STARTED);
  EXPECT_LE(guard.resultBytes(), 100u);
}

TEST(InvocationGuardTest, EqualTimesEvictInKeyOrderAndRunningRecordsStay) {
  InvocationGuard guard(InvocationGuard::Limits{2, kHour, 64});
  for (const char* key : {"c", "a", "b"}) {
    guard.begin(key, kT);
    // All three finish at the same time, so only the key can decide which is evicted first. They
    // are added out of key order to show that insertion order plays no part.
    guard.finish(key, key, kT);
  }
  guard.begin("d", kT);  // evicts "a" then stops at 2 records, then inserts
  EXPECT_EQ(guard.entryCount(), 3u);
  EXPECT_EQ(guard.begin("c", kT).status, Status::FINISHED);  // "b" goes first
  EXPECT_EQ(guard.begin("a", kT).status, Status::STARTED);
  // By now "c", "d" and "a" are stored, and only "c" is finished. This begin evicts it to get back
  // to two records, then starts "b".
  EXPECT_EQ(guard.begin("b", kT).status, Status::STARTED);

  InvocationGuard running(InvocationGuard::Limits{2, kHour, 64});
  for (int i = 0; i < 5; ++i) running.begin("r" + std::to_string(i), kT);
  // Five records stand under a limit of two. Dropping a running one would let its job start a
  // second time.
  EXPECT_EQ(running.entryCount(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(running.begin("r" + std::to_string(i), kT).status, Status::IN_PROGRESS);
}

TEST(InvocationGuardTest, ConcurrentBeginsStartExactlyOnce) {
  InvocationGuard guard;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // No thread calls finish, so the 15 losers find the record still running.
      if (guard.begin("same", kT).status == Status::STARTED) ++started;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 1);
}

TEST(InvocationGuardTest, TurnClaims) {
  InvocationGuard guard;
  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 3, "ws"));
  EXPECT_FALSE(guard.claimTurnCheckpoint("run", 3, "ws"));
  // The workspace is part of the claim, so two workspaces can both be claimed in the same round.
  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 3, "other"));
  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 4, "ws"));
  guard.releaseTurnCheckpoint("run", 3, "ws");  // another round: no effect
  EXPECT_FALSE(guard.claimTurnCheckpoint("run", 4, "ws"));
  guard.releaseTurnCheckpoint("run", 4, "ws");
  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 4, "ws"));
}

TEST(InvocationGuardTest, RunTableOverflowDropsSmallestOtherRun) {
  InvocationGuard guard;
  for (int i = 0; i < 64; ++i) {
    char id[8];
    // Zero padding makes string order equal number order, so "r00" is the smallest id.
    std::snprintf(id, sizeof id, "r%02d", i);
    EXPECT_TRUE(guard.claimTurnCheckpoint(id, 1, "ws"));
  }
  EXPECT_TRUE(guard.claimTurnCheckpoint("r64", 1, "ws"));
  // Claiming r00 again makes 65 runs, so one more must go. The run being claimed is exempt, so r01
  // is dropped and r02 below is still held.
  EXPECT_TRUE(guard.claimTurnCheckpoint("r00", 1, "ws"));  // forgotten
  EXPECT_FALSE(guard.claimTurnCheckpoint("r64", 1, "ws"));
  EXPECT_FALSE(guard.claimTurnCheckpoint("r02", 1, "ws"));
}

TEST(InvocationGuardTest, AwaitFollowsTheClaimersOutcome) {
  InvocationGuard guard;
  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 1, "ws"));
  auto waiter = std::async(std::launch::async, [&] { return guard.awaitTurnCheckpoint("run", 1, "ws"); });
  // The claim is neither confirmed nor released yet, so the waiter must not have an answer.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  guard.confirmTurnCheckpoint("run", 1, "ws");
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(guard.awaitTurnCheckpoint("run", 1, "ws"));  // already confirmed: no wait

  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 1, "ws2"));
  auto failed = std::async(std::launch::async, [&] { return guard.awaitTurnCheckpoint("run", 1, "ws2"); });
  // Nothing makes this wait for the other thread. Whether the release lands before or during its
  // wait, the answer must be false.
  guard.releaseTurnCheckpoint("run", 1, "ws2");
  EXPECT_FALSE(failed.get());

  EXPECT_TRUE(guard.claimTurnCheckpoint("run", 1, "ws3"));
  std::stop_source stop;
  auto cancelled =
      std::async(std::launch::async, [&] { return guard.awaitTurnCheckpoint("run", 1, "ws3", stop.get_token()); });
  // The claim on ws3 stays open, so only the stop request can end this wait.
  stop.request_stop();
  EXPECT_FALSE(cancelled.get());
}

}  // namespace
}  // namespace qm
