#include "support/offline_core.h"

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace qm::test {

void seedRecentUpdateCheck(const std::filesystem::path& dataDir) {
  std::filesystem::create_directories(dataDir);
  std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  writeFile(dataDir / "update.json", "{\"available\":false,\"lastCheckMs\":" + std::to_string(now) + "}");
  std::filesystem::permissions(dataDir / "update.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace qm::test
