#pragma once
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

// Threads of gateway jobs. Each runs inside a guard that logs an escaping exception; finished
// threads are joined as new ones start, and joinAll waits for the rest, so no job outlives
// its owner.
class JobGroup {
 public:
  JobGroup() = default;
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  void start(const std::string& name, std::function<void()> job);
  void joinAll();
  std::size_t running() const;

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::list<Slot>& finished);

  mutable std::mutex mutex_;
  std::list<Slot> slots_;
};

// Jobs of one kind that must take effect in the order they arrived: they run one after
// another, in posting order, on one job of the group at a time.
class OrderedJobs {
 public:
  explicit OrderedJobs(std::string name) : name_(std::move(name)) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // The group must be joined before this object goes.
  void post(JobGroup& group, std::function<void()> job);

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
