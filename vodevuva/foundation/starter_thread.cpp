#include "foundation/starter_thread.h"

#include <stdexcept>

#include "foundation/log.h"

namespace qm {

StarterThread::StarterThread(const std::string& name, std::function<bool()> tend, std::chrono::milliseconds interval)
    : tend_(std::move(tend)), interval_(interval) {
  group_.start(name, [this] { loop(); });
}

StarterThread::~StarterThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  group_.joinAll();
}

void StarterThread::run(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  auto done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    // Nobody would run it: the caller fails rather than waits for ever.
    if (ending_) throw std::runtime_error("starter thread has ended");
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
  done.get();
}

void StarterThread::tendFromNow() {
  if (!tend_) return;
  {
    std::lock_guard lock(mutex_);
    tending_ = true;
    ++tendAsked_;
  }
  wake_.notify_all();
}

void StarterThread::loop() {
  try {
    serve();
  } catch (const std::exception& e) {
    logLine(LogLevel::Error, "starter thread ended: " + logQuote(e.what()));
  } catch (...) {
    logLine(LogLevel::Error, "starter thread ended by an unknown exception");
  }
  // Whatever ended the loop, no job waits for it: a dropped task fails its caller.
  std::deque<std::packaged_task<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    dropped.swap(queue_);
  }
}

void StarterThread::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto ready = [this] { return ending_ || !queue_.empty(); };
    if (tending_) {
      wake_.wait_for(lock, interval_, ready);
    } else {
      wake_.wait(lock, [&] { return ready() || tending_; });
    }
    if (ending_ && queue_.empty()) return;
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (!tending_) continue;
    // A `tendFromNow` while `tend` ran asks for more, whatever that call found.
    const std::uint64_t asked = tendAsked_;
    lock.unlock();
    bool more = false;
    try {
      more = tend_();
    } catch (const std::exception& e) {
      // The thread keeps serving jobs; tending resumes at the next tendFromNow().
      logLine(LogLevel::Error, "starter thread: tending failed: " + logQuote(e.what()));
    } catch (...) {
      logLine(LogLevel::Error, "starter thread: tending failed");
    }
    lock.lock();
    if (!more && asked == tendAsked_) tending_ = false;
  }
}

}  // namespace qm
