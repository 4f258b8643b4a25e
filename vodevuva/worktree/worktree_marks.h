#pragma once
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "workspace/workspace.h"

// Shared by the worktree sources; not for other subsystems.
namespace qm::detail {

// Every lease's branch is this and its id.
inline constexpr const char* kBranchPrefix = "quenmark/";

inline std::filesystem::path normalAbsolute(const std::filesystem::path& path) {
  std::filesystem::path out;
  if (!normalHostPath(path, out)) return path.lexically_normal();
  return out;
}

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
