#pragma once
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

// The guard: runs `job`, logging any exception as the job's failure.
void runGuarded(const std::string& name, const std::function<void()>& job);

}  // namespace qm
