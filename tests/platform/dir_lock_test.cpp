#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dir_lock.h"
#include "support/temp_dir.h"

namespace qm::pf {
namespace {

namespace fs = std::filesystem;

// The folder is held by what it is, not by its lock file's name: deleting or replacing the lock
// file under a holder lets no second holder in, and another folder is not held by it.
TEST(DirectoryLock, HoldsTheFolderEvenWhenItsLockFileGoes) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  DirectoryLock first;
  std::string error;
  ASSERT_TRUE(first.acquire(data, "vodevuva.lock", &error)) << error;
  for (const char* change : {"deleted", "replaced"}) {
    SCOPED_TRACE(change);
    fs::remove(data / "vodevuva.lock");
    if (std::string(change) == "replaced") test::writeFile(data / "vodevuva.lock", "");
    DirectoryLock second;
    EXPECT_FALSE(second.acquire(data, "vodevuva.lock", &error));
    EXPECT_TRUE(second.heldElsewhere());
    EXPECT_NE(error.find("another qm-vodevuva already uses"), std::string::npos) << error;
  }
  DirectoryLock other;
  EXPECT_TRUE(other.acquire(dir / "other", "vodevuva.lock", &error)) << error;
}

TEST(DirectoryLock, IsFreeAgainOnceItsHolderGoes) {
  test::TempDir dir;
  std::string error;
  {
    DirectoryLock first;
    ASSERT_TRUE(first.acquire(dir / "data", "vodevuva.lock", &error)) << error;
  }
  DirectoryLock second;
  EXPECT_TRUE(second.acquire(dir / "data", "vodevuva.lock", &error)) << error;
}

}  // namespace
}  // namespace qm::pf
