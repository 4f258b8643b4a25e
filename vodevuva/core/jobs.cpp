/*
 * Runs background jobs on threads that stay listed until something joins them. A job runs inside
 * runGuarded, then marks its slot done under the group's mutex; the next start joins the marked
 * slots, and joinAll takes the rest. OrderedJobs adds a queue on top, emptied by a single drain
 * job that later posts feed while it runs.
 */
#include "core/jobs.h"

#include <exception>

#include "foundation/log.h"

namespace qm {

void runGuarded(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    const char* what = e.what();
    logLine(LogLevel::Error, "后台任务 " + name + " 异常已拦截: " + (what && *what ? what : "unknown"));
  } catch (...) {
    logLine(LogLevel::Error, "后台任务 " + name + " 抛出未知异常，已拦截");
  }
}

JobGroup::~JobGroup() { joinAll(); }

// The caller holds mutex_. Splicing moves list nodes without copying them, so the slot pointer a
// thread was given stays valid.
void JobGroup::reapLocked(std::list<Slot>& finished) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->done) {
      auto next = std::next(it);
      finished.splice(finished.end(), slots_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void JobGroup::start(const std::string& name, std::function<void()> job) {
  std::list<Slot> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(finished);
    slots_.emplace_back();
    Slot* slot = &slots_.back();
    try {
      // The mutex is still held, so even a job that ends at once cannot set done before
      // slot->thread is assigned.
      slot->thread = std::thread([this, slot, name, job = std::move(job)] {
        runGuarded(name, job);
        std::lock_guard<std::mutex> inner(mutex_);
        slot->done = true;
      });
    } catch (...) {
      slots_.pop_back();  // no thread was started: leave no slot that joinAll would trip over
      throw;
    }
  }
  for (auto& s : finished) s.thread.join();
}

void JobGroup::joinAll() {
  // Joined without the lock, which ending jobs need to set done. Repeats because a job being
  // joined may have started another.
  for (;;) {
    std::list<Slot> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(slots_);
    }
    if (all.empty()) return;
    for (auto& s : all) s.thread.join();
  }
}

std::size_t JobGroup::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& s : slots_) n += s.done ? 0 : 1;
  return n;
}

void OrderedJobs::post(JobGroup& group, std::function<void()> job) {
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
      // Checked and cleared under one lock, so a concurrent post is either seen here or starts a
      // new drain.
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
