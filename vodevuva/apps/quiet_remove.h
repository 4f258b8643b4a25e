#pragma once
#include <filesystem>
#include <system_error>

namespace qm::apps {

// Leftovers of an install or update: removed where possible, and a failure is no reason to
// stop, since the next run clears them again.
inline void removeFileQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

inline void removeTreeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace qm::apps
