#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

// The one owner of worker threads. Each job runs inside a guard that logs an escaping exception;
// a thread that has finished is joined when the next job starts, and joinAll waits for the rest,
// so no job outlives its owner.
//
// With a bound, at most that many jobs run at once: further ones wait in order and are run by
// the group's threads as they free up, so a burst of work never becomes a burst of threads.
// With a keep-alive, a thread whose work ran out waits that long for the next job before it
// ends, so a steady stream of short jobs does not start a thread for each.
class ThreadGroup {
 public:
  // 0: no bound; no keep-alive.
  explicit ThreadGroup(std::size_t maxThreads = 0, std::chrono::milliseconds keepIdle = std::chrono::milliseconds(0));
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts or queues the job. Throws what std::thread throws when no thread can be started and
  // no thread of the group could take the job later; the job has then not run.
  void start(const std::string& name, std::function<void()> job);
  // Waits until every job, queued ones included, has ended and every thread is joined.
  void joinAll();
  // Jobs running now, and jobs queued behind the bound.
  std::size_t running() const;
  std::size_t queued() const;
  // Threads kept alive with no job, waiting for the next one.
  std::size_t waiting() const;
  // Threads the group holds, finished ones not yet joined included.
  std::size_t threads() const;

 private:
  struct Job {
    std::string name;
    std::function<void()> run;
  };
  struct Slot {
    std::thread thread;
    Job first;  // handed to the thread before it starts
    bool done = false;
  };
  void work(Slot* slot);
  void reapLocked(std::list<Slot>& finished);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds keepIdle_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable work_;  // wakes threads kept alive
  std::size_t waiting_ = 0;        // threads kept alive with no job
  bool joining_ = false;
  std::list<Slot> slots_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
};

// Jobs of one kind that must take effect in the order they arrived: they run one after
// another, in posting order, on one job of the group at a time.
class OrderedJobs {
 public:
  explicit OrderedJobs(std::string name) : name_(std::move(name)) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // The group must be joined before this object goes.
  void post(ThreadGroup& group, std::function<void()> job);

 private:
  void drain();

  const std::string name_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
};

// The guard: runs `job`, logging any exception as the job's failure.
void runGuarded(const std::string& name, const std::function<void()>& job);

}  // namespace qm
