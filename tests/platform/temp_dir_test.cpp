// The test folders' own clean-up: whatever a test leaves inside, removing the folder changes
// nothing outside it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(TempDirCleanUp, LinksAreRemovedNeverFollowedAndLockedFoldersGo) {
  test::TempDir outside;
  test::writeFile(outside / "kept" / "file", "kept");
  ASSERT_EQ(::chmod((outside / "kept").c_str(), 0751), 0);
  ASSERT_EQ(::chmod((outside / "kept" / "file").c_str(), 0604), 0);
  fs::path inner;
  {
    test::TempDir dir;
    inner = dir.path();
    fs::create_directory_symlink(outside / "kept", dir / "to-folder");
    fs::create_symlink(outside / "kept" / "file", dir / "to-file");
    fs::create_directories(dir / "deep" / "er");
    fs::create_directory_symlink(outside / "kept", dir / "deep" / "er" / "link");
    // Folders a test locked: unreadable, unwritable, and one holding a link.
    test::writeFile(dir / "locked" / "f", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    test::writeFile(dir / "readonly" / "f", "x");
    fs::create_directory_symlink(outside / "kept", dir / "readonly" / "link");
    ASSERT_EQ(::chmod((dir / "readonly").c_str(), 0555), 0);
    test::makeDeepFile(dir.path(), std::string(200, 'd'), 40, "f", "x");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner)));
  EXPECT_EQ(test::fileMode(outside / "kept"), 0751u);
  EXPECT_EQ(test::fileMode(outside / "kept" / "file"), 0604u);
  EXPECT_EQ(test::readFile(outside / "kept" / "file"), "kept");
}

}  // namespace
}  // namespace qm
