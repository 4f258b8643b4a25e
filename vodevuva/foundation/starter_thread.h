#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "foundation/thread_group.h"

namespace qm {

// One long-lived thread that runs the jobs handed to it, one at a time. Children that must
// outlive the thread that asked for them start here: the parent-death signal follows the thread
// that forked, not the process. Between jobs it can look after what it started: `tend` is called
// at the interval, from `tendFromNow()` until it returns false.
class StarterThread {
 public:
  explicit StarterThread(const std::string& name, std::function<bool()> tend = {},
                         std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  ~StarterThread();
  StarterThread(const StarterThread&) = delete;
  StarterThread& operator=(const StarterThread&) = delete;

  // Runs `job` on the thread and returns once it has run; its exception comes back here, and
  // std::runtime_error when the thread no longer runs jobs.
  void run(std::function<void()> job);
  void tendFromNow();

 private:
  void loop();
  void serve();

  const std::function<bool()> tend_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool tending_ = false;
  std::uint64_t tendAsked_ = 0;  // calls of `tendFromNow` so far
  bool ending_ = false;
  ThreadGroup group_{1};  // last: joined first
};

}  // namespace qm
