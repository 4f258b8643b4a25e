#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/state_file.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> besides(const fs::path& file) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != file.filename().string()) names.push_back(name);
  }
  return names;
}

// The one door: only a regular file of a bounded size is read; what is no such file is left
// where it is, and only what is damaged is moved beside, never lost. None of it blocks.
TEST(StateFileDoor, EachOddFileEndsAsOneOfFourAndNoneBlocks) {
  struct Row {
    const char* name;
    void (*make)(const fs::path& file);
    StateFileStatus status;
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, StateFileStatus::Missing},
      {"sound", [](const fs::path& f) { test::writeFile(f, "{\"a\":1}"); }, StateFileStatus::Loaded},
      {"link leading nowhere", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone", f); },
       StateFileStatus::Unreadable},
      {"link to a sound file",
       [](const fs::path& f) {
         test::writeFile(f.parent_path() / "real", "{}");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       StateFileStatus::Unreadable},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, StateFileStatus::Unreadable},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, StateFileStatus::Unreadable},
      {"0 bytes", [](const fs::path& f) { test::writeFile(f, ""); }, StateFileStatus::SetAside},
      {"truncated", [](const fs::path& f) { test::writeFile(f, "{\"a\":["); }, StateFileStatus::SetAside},
      {"1.5 GiB",
       [](const fs::path& f) {
         test::writeFile(f, "{}");
         fs::resize_file(f, (std::uintmax_t{3} << 30) / 2);
       },
       StateFileStatus::SetAside},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path file = dir / "state.json";
    row.make(file);
    struct stat before {};
    const bool there = ::lstat(file.c_str(), &before) == 0;
    const StateFileRead read = readStateFile(file);
    EXPECT_EQ(read.status, row.status) << read.detail;
    struct stat after {};
    if (row.status == StateFileStatus::SetAside) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      ASSERT_EQ(::lstat(read.asidePath.c_str(), &after), 0) << read.asidePath;
      EXPECT_EQ(after.st_ino, before.st_ino) << "kept whole, beside";
      EXPECT_NE(read.detail, "");
    } else if (there) {
      ASSERT_EQ(::lstat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "left where it is";
      EXPECT_EQ(read.asidePath, fs::path());
    }
    if (row.status == StateFileStatus::Unreadable) {
      EXPECT_NE(read.detail, "");
      EXPECT_NE(stateFileRefusal(file, read.detail).find(file.string()), std::string::npos);
    }
    if (row.status == StateFileStatus::Loaded) {
      EXPECT_EQ(read.document["a"], 1);
      EXPECT_EQ(besides(file), std::vector<std::string>{});
    }
  }
}

// A store folder that is a link leading nowhere (a disk not mounted yet) or a file is no empty
// folder; a link to a folder is that folder.
TEST(StateFileDoor, AStoreFolderIsReadOrUnreadableNeverEmpty) {
  test::TempDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real);
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(real, dir / "linked");
  test::writeFile(dir / "file", "");
  EXPECT_EQ(inspectStateFolder(dir / "absent").status, StateFileStatus::Missing);
  EXPECT_EQ(inspectStateFolder(real).status, StateFileStatus::Loaded);
  EXPECT_EQ(inspectStateFolder(dir / "linked").status, StateFileStatus::Loaded);
  const StateFolder dangling = inspectStateFolder(dir / "dangling");
  EXPECT_EQ(dangling.status, StateFileStatus::Unreadable);
  EXPECT_EQ(dangling.detail, "it is a link that leads nowhere");
  const StateFolder file = inspectStateFolder(dir / "file");
  EXPECT_EQ(file.status, StateFileStatus::Unreadable);
  EXPECT_EQ(file.detail, "it is not a folder");
}

}  // namespace
}  // namespace qm
