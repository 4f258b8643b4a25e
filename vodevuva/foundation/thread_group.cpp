#include "foundation/thread_group.h"

#include <exception>
#include <utility>

#include "foundation/log.h"
#include "foundation/result.h"

namespace qm {

void runGuarded(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logLine(LogLevel::Error, "后台任务 " + name + " 异常已拦截: " + describe(e, "unknown"));
  } catch (...) {
    logLine(LogLevel::Error, "后台任务 " + name + " 抛出未知异常，已拦截");
  }
}

ThreadGroup::ThreadGroup(std::size_t maxThreads, std::chrono::milliseconds keepIdle)
    : maxThreads_(maxThreads), keepIdle_(keepIdle) {}

ThreadGroup::~ThreadGroup() { joinAll(); }

void ThreadGroup::reapLocked(std::list<Slot>& finished) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), slots_, it);
    it = next;
  }
}

void ThreadGroup::work(Slot* slot) {
  Job job = std::move(slot->first);
  for (;;) {
    runGuarded(job.name, job.run);
    job.run = nullptr;  // whatever the job holds goes before the next one starts
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && keepIdle_.count() > 0 && !joining_) {
      ++waiting_;
      work_.wait_for(lock, keepIdle_, [this] { return !queue_.empty() || joining_; });
      --waiting_;
    }
    if (queue_.empty()) {
      --running_;
      slot->done = true;
      idle_.notify_all();
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

void ThreadGroup::start(const std::string& name, std::function<void()> job) {
  std::list<Slot> finished;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(finished);
    if ((maxThreads_ > 0 && running_ >= maxThreads_) || waiting_ > queue_.size()) {
      // Behind the bound, or a thread kept alive takes it.
      queue_.push_back(Job{name, std::move(job)});
      wake = waiting_ > 0;
    } else {
      // Launched under the lock so the thread is on the books before it can finish.
      slots_.emplace_back();
      Slot* slot = &slots_.back();
      slot->first = Job{name, std::move(job)};
      try {
        slot->thread = std::thread(&ThreadGroup::work, this, slot);
        ++running_;
      } catch (...) {
        Job unstarted = std::move(slot->first);
        slots_.pop_back();  // no thread was started: leave no slot that joinAll would trip over
        if (running_ == 0) throw;
        // A running thread takes the job when it is free; only a group with nothing running
        // has no one to hand it to.
        queue_.push_back(std::move(unstarted));
      }
    }
  }
  // Outside the lock, so the woken thread does not wake only to wait for it.
  if (wake) work_.notify_one();
  for (auto& s : finished) s.thread.join();  // already past their last use of the group
}

void ThreadGroup::joinAll() {
  for (;;) {
    std::list<Slot> all;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      joining_ = true;  // threads kept alive end once the queue is empty
      work_.notify_all();
      // Queued jobs are taken by the running threads, so the queue is empty once they are idle.
      idle_.wait(lock, [this] { return running_ == 0; });
      all.swap(slots_);
      if (all.empty()) joining_ = false;
    }
    if (all.empty()) return;
    for (auto& s : all) s.thread.join();
  }
}

std::size_t ThreadGroup::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t ThreadGroup::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t ThreadGroup::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

std::size_t ThreadGroup::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

void OrderedJobs::post(ThreadGroup& group, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (draining_) return;  // the running drain takes it in turn
    draining_ = true;
  }
  try {
    group.start(name_, [this] { drain(); });
  } catch (...) {
    // What is queued stays and runs with the next post.
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = false;
    throw;
  }
}

void OrderedJobs::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    runGuarded(name_, job);
  }
}

}  // namespace qm
