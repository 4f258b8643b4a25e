#include "platform/own_folders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/confined_world.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

void relink(const fs::path& at, const fs::path& to) {
  const fs::path next = at.string() + ".next";
  fs::create_directory_symlink(to, next);
  fs::rename(next, at);
}

TEST(OwnFolders, AFolderIsHeldWhereItsNameLedAtTheStartAndANameThatMovesIsSaid) {
  test::TempDir dir;
  fs::create_directories(dir / "dot" / "data");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "dot" / "data", dir / "data");
  pf::OwnFolders folders;
  std::string error;
  EXPECT_FALSE(folders.hold("key", dir / "missing", false, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  const auto held = folders.hold("data", dir / "data", false, &error);
  ASSERT_TRUE(held) << error;
  EXPECT_EQ(held->real, fs::canonical(dir / "dot" / "data"));
  EXPECT_EQ(held->name, dir / "data");
  EXPECT_TRUE(folders.moved().empty());
  // Held again: the same folder, wherever the name leads now.
  relink(dir / "data", dir / "other");
  EXPECT_EQ(folders.hold("data", dir / "data", false)->real, held->real);

  struct Case {
    const char* name;
    void (*make)(const fs::path& dir);
    const char* said;
  };
  const Case cases[] = {
      {"another folder", [](const fs::path&) {}, "另一个目录"},
      {"nothing", [](const fs::path& d) { fs::remove(d / "data"); }, "不存在的位置"},
      {"a file", [](const fs::path& d) { test::writeFile(d / "data", "x"); }, "一个不是目录的文件"},
  };
  for (const Case& c : cases) {
    c.make(dir.path());
    const auto moved = folders.moved();
    ASSERT_EQ(moved.size(), 1u) << c.name;
    EXPECT_EQ(moved[0].now.rfind(c.said, 0), 0u) << c.name << ": " << moved[0].now;
    EXPECT_EQ(moved[0].folder.real, held->real) << c.name;
  }
  fs::remove(dir / "data");
  fs::create_directory_symlink(dir / "dot" / "data", dir / "data");
  EXPECT_TRUE(folders.moved().empty());
}

// In a process of its own: the folders a process holds are held for the rest of its run.
TEST(OwnFoldersDeathTest, AWritableWorldIsNotMadeWhereALinkOnTheWayToTheCoresFolderCouldBeSwapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  fs::create_directories(dir / "ws" / "dotfiles" / "data");
  fs::create_directories(dir / "apart");
  fs::create_directory_symlink(dir / "ws" / "dotfiles" / "data", dir / "ws" / "data");
  const auto check = [&] {
    if (!pf::ownFolders().hold("data", dir / "ws" / "data", false)) std::_Exit(2);
    const auto made = [](pf::WorldView view, std::string* error) {
      pf::WorldLaunch launch;
      return pf::prepareWorldLaunch(view, launch, error);
    };
    std::string writable, readOnly, elsewhere;
    pf::WorldView view;
    view.writable = {dir / "ws"};
    const bool writableMade = made(view, &writable);
    view.writable.clear();
    view.readOnly = {dir / "ws"};
    const bool readOnlyMade = made(view, &readOnly);
    view.readOnly.clear();
    view.writable = {dir / "apart"};
    const bool elsewhereMade = made(view, &elsewhere);
    std::fprintf(stderr, "[%s][%s][%s]", writable.c_str(), readOnly.c_str(), elsewhere.c_str());
    const std::string link = (dir / "ws" / "data").string();
    std::_Exit(!writableMade && writable.find("链接 " + link) != std::string::npos && readOnlyMade && elsewhereMade
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm
