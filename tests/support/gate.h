#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::test {

// Holds a peer's answer (a model step, a reply) back until the test lets it go.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when the limit ran out before the gate opened.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }
  // True once something waits here: a task can be running before it reaches the gate.
  bool entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

}  // namespace qm::test
