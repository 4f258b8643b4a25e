#include "foundation/starter_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Runs `job` on the starter from a thread of its own and waits for it, bounded. A starter that
// never answers is leaked with its caller rather than destroyed under it.
bool runBounded(StarterThread*& starter, std::function<void()> job, std::string* error) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto answered = outcome->get_future();
  std::thread caller([starter, job = std::move(job), outcome] {
    try {
      starter->run(job);
      outcome->set_value("");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  });
  if (answered.wait_for(test::kHangLimit) != std::future_status::ready) {
    caller.detach();
    starter = nullptr;
    return false;
  }
  caller.join();
  *error = answered.get();
  return true;
}

// A tending callback that throws neither ends the thread nor leaves later jobs waiting.
TEST(StarterThread, ATendThatThrowsLeavesTheThreadServing) {
  std::mutex mutex;
  std::condition_variable changed;
  int tends = 0;
  auto* starter = new StarterThread(
      "starter-test",
      [&] {
        std::lock_guard lock(mutex);
        ++tends;
        changed.notify_all();
        throw std::runtime_error("tend broke");
        return true;
      },
      1ms);
  for (int round = 1; round <= 2; ++round) {
    starter->tendFromNow();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return tends >= round; })) << "tend was not called";
    }
    bool ran = false;
    std::string error;
    ASSERT_TRUE(runBounded(starter, [&] { ran = true; }, &error)) << "a job after a failed tend was never run";
    EXPECT_TRUE(ran);
    EXPECT_EQ(error, "");
  }
  // A job's own exception still comes back to its caller.
  std::string error;
  ASSERT_TRUE(runBounded(starter, [] { throw std::runtime_error("job broke"); }, &error));
  EXPECT_EQ(error, "job broke");
  delete starter;
}

// A `tend` that always finds nothing more to do, and can be held inside until the test lets it go.
class HeldTend {
 public:
  bool operator()() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return entered_ <= released_; });
    return false;
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  void releaseUpTo(int n) {
    std::lock_guard lock(mutex_);
    released_ = n;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

// A tend that finds nothing left must not cancel a `tendFromNow` made while it ran, and one made
// after tending stopped starts it again.
TEST(StarterThreadTest, TendingAskedForAgainIsNeverLost) {
  HeldTend tend;
  StarterThread starter("starter-test", [&tend] { return tend(); }, 10ms);
  starter.tendFromNow();
  ASSERT_TRUE(tend.waitEntered(1)) << "the first tend never came";
  starter.tendFromNow();  // while the first still runs, about to say there is nothing more
  tend.releaseUpTo(1);
  ASSERT_TRUE(tend.waitEntered(2)) << "the tend asked for while the first ran never came";
  tend.releaseUpTo(2);
  starter.run([] {});  // the thread has taken in the second tend's answer

  starter.tendFromNow();
  EXPECT_TRUE(tend.waitEntered(3)) << "tending did not start again; tends so far: " << tend.entered();
  tend.releaseUpTo(100);
}

}  // namespace
}  // namespace qm
