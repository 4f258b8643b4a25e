#include "foundation/starter_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm {
namespace {

using namespace std::chrono_literals;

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
