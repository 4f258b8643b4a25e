#pragma once
#include <mutex>
#include <set>
#include <string>

// Shared by the worktree sources; not for other subsystems.
namespace qm::detail {

// Takes an id out of a set of work under way, under the service's lock, however the work ends.
struct UnmarkOnExit {
  std::mutex& mutex;
  std::set<std::string>& marks;
  const std::string& id;
  ~UnmarkOnExit() {
    std::lock_guard lock(mutex);
    marks.erase(id);
  }
};

}  // namespace qm::detail
