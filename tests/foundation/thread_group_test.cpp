#include "foundation/thread_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/eventually.h"

namespace qm {
namespace {

// Holds jobs until released, and tells how many are inside.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test::kHangLimit, [&] { return inside_ >= n; });
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(ThreadGroupTest, UnboundedRunsEveryJobAtOnceAndJoinAllWaitsForThem) {
  ThreadGroup group;
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) group.start("job", [&] {
      gate.pass();
      done.fetch_add(1);
    });
  ASSERT_TRUE(gate.waitInside(8));
  EXPECT_EQ(group.running(), 8u);
  EXPECT_EQ(group.queued(), 0u);
  gate.open();
  group.joinAll();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.threads(), 0u);
}

TEST(ThreadGroupTest, BoundedGroupNeverRunsMoreThanItsThreads) {
  ThreadGroup group(3);
  Gate gate;
  std::mutex orderMutex;
  std::vector<int> order;
  for (int i = 0; i < 40; ++i) group.start("job " + std::to_string(i), [&, i] {
      gate.pass();
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(i);
    });
  ASSERT_TRUE(gate.waitInside(3));
  EXPECT_EQ(group.running(), 3u);
  EXPECT_EQ(group.queued(), 37u);
  EXPECT_LE(group.threads(), 3u);
  gate.open();
  group.joinAll();
  EXPECT_EQ(gate.peak(), 3);
  ASSERT_EQ(order.size(), 40u);
  // Queued jobs are taken in the order they came; with three threads taking them, the order
  // they are noted in is the threads' race, so it shows with one thread.
  ThreadGroup single(1);
  std::vector<int> queuedOrder;
  for (int i = 0; i < 40; ++i) single.start("job " + std::to_string(i), [&queuedOrder, i] { queuedOrder.push_back(i); });
  single.joinAll();
  ASSERT_EQ(queuedOrder.size(), 40u);
  EXPECT_TRUE(std::is_sorted(queuedOrder.begin(), queuedOrder.end()));
  EXPECT_EQ(group.queued(), 0u);
}

TEST(ThreadGroupTest, QueuedJobsRunInTheOrderTheyCame) {
  ThreadGroup group(1);
  Gate gate;
  std::mutex orderMutex;
  std::vector<int> order;
  group.start("first", [&] { gate.pass(); });
  for (int i = 0; i < 20; ++i) group.start("job", [&, i] {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(i);
    });
  ASSERT_TRUE(gate.waitInside(1));
  EXPECT_EQ(group.queued(), 20u);
  gate.open();
  group.joinAll();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(ThreadGroupTest, FinishedThreadsAreJoinedWhenTheNextJobStarts) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    group.start("quick", [&] { ran.store(true); });
    while (group.running() != 0) std::this_thread::yield();
    EXPECT_TRUE(ran.load());
    // Only the thread just ended may still be held: older ones were joined by this start.
    EXPECT_LE(group.threads(), 1u);
  }
}

// Kept alive, one thread serves a stream of jobs one after another, then ends once idle long
// enough; joinAll does not wait out the keep-alive.
TEST(ThreadGroupTest, AKeptAliveThreadServesTheNextJobsAndEndsWhenIdle) {
  {
    ThreadGroup group(4, std::chrono::milliseconds(60000));
    std::vector<std::thread::id> ids;
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
      std::atomic<bool> ran{false};
      group.start("quick", [&] {
        std::lock_guard<std::mutex> lock(m);
        ids.push_back(std::this_thread::get_id());
        ran = true;
      });
      while (!ran) std::this_thread::yield();
      // Back to waiting before the next job, so that job is the kept thread's to take.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (group.waiting() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(group.waiting(), 1u);
    }
    EXPECT_EQ(group.threads(), 1u);
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    const auto t0 = std::chrono::steady_clock::now();
    group.joinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(group.threads(), 0u);
  }
  ThreadGroup brief(0, std::chrono::milliseconds(20));
  brief.start("quick", [] {});
  EXPECT_TRUE(test::eventually([&] { return brief.running() == 0; })) << "the idle thread never ended";
}

TEST(ThreadGroupTest, AnEscapingExceptionIsLoggedAndTheGroupGoesOn) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  ThreadGroup group(1);
  std::atomic<int> after{0};
  group.start("broken", [] { throw std::runtime_error("disk on fire"); });
  group.start("thrower", [] { throw 42; });
  group.start("fine", [&] { after.fetch_add(1); });
  group.joinAll();
  setLogSink({});
  EXPECT_EQ(after.load(), 1);
  std::lock_guard<std::mutex> lock(linesMutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("broken"), std::string::npos);
  EXPECT_NE(lines[0].find("disk on fire"), std::string::npos);
  EXPECT_NE(lines[1].find("thrower"), std::string::npos);
}

TEST(ThreadGroupTest, JobsMayStartJobsAndJoinAllWaitsForThoseToo) {
  std::atomic<int> done{0};
  {
    ThreadGroup group(2);
    std::function<void(int)> spawn = [&](int depth) {
      done.fetch_add(1);
      if (depth < 5) {
        group.start("child", [&, depth] { spawn(depth + 1); });
        group.start("child", [&, depth] { spawn(depth + 1); });
      }
    };
    group.start("root", [&] { spawn(0); });
    group.joinAll();
    EXPECT_EQ(done.load(), 63);
  }
}

}  // namespace
}  // namespace qm
