#include "platform/own_folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/confined_world.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A death test in the threadsafe style runs its body again in a child of its own, with a
// temporary folder of its own: the child takes that folder away before it ends.
[[noreturn]] void leave(const test::TempDir& dir, int code) {
  std::error_code ec;
  fs::remove_all(dir.path(), ec);
  std::_Exit(code);
}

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

TEST(OwnFolders, AFolderAnotherUserCouldChangeIsSaidWithTheFolderOnTheWayAndWhy) {
  test::TempDir dir;
  fs::create_directories(dir / "way" / "data");
  fs::permissions(dir / "way" / "data", fs::perms::owner_all);
  EXPECT_EQ(pf::exposureOf(dir / "way" / "data"), "");
  EXPECT_EQ(pf::exposureOf(dir / "way" / "data" / "." / "" ), "");
  struct Case {
    const char* name;
    fs::path folder;  // made so
    fs::perms perms;
    bool otherOwner;
    const char* said;  // empty: nothing
  };
  const Case cases[] = {
      {"a folder on the way open to all", dir / "way", fs::perms::all, false, "every user may write in it"},
      {"one open to all but sticky, as /tmp", dir / "way", fs::perms::all | fs::perms::sticky_bit, false, ""},
      {"the folder itself open to all", dir / "way" / "data", fs::perms::all, false, "every user may write in it"},
      {"the folder itself sticky", dir / "way" / "data", fs::perms::all | fs::perms::sticky_bit, false,
       "every user may write in it"},
      {"a folder on the way another user's", dir / "way", fs::perms::owner_all, true, "belongs to another user"},
      {"the folder itself another user's", dir / "way" / "data", fs::perms::owner_all, true,
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root gives a folder away
    fs::permissions(c.folder, c.perms);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(c.folder.c_str(), 65534, 65534), 0) << c.name;
    }
    const std::string said = pf::exposureOf(dir / "way" / "data");
    if (*c.said == '\0') {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_EQ(said.rfind(c.folder.string() + ": ", 0), 0u) << c.name << ": " << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    }
    if (c.otherOwner) {
      ASSERT_EQ(::chown(c.folder.c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::permissions(c.folder, fs::perms::owner_all);
  }
  pf::OwnFolders folders;
  fs::permissions(dir / "way", fs::perms::all);
  const auto held = folders.hold("data", dir / "way" / "data", false);
  ASSERT_TRUE(held);
  EXPECT_NE(held->exposed.find("every user may write in it"), std::string::npos) << held->exposed;
  fs::permissions(dir / "way", fs::perms::owner_all);
}

// In a process of its own: the folders a process holds are held for the rest of its run.
TEST(OwnFoldersDeathTest, FilesBelowAHeldFolderAreReachedThroughItWhateverBecomesOfItsWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  fs::create_directories(dir / "a" / "data");
  const auto check = [&] {
    if (!pf::ownFolders().hold("data", dir / "a" / "data", false)) leave(dir, 2);
    // A folder on the way renamed from outside, another put at its name.
    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a" / "data");
    const fs::path name = dir / "a" / "data";
    bool ok = pf::writeFileAtomic(name / "sub" / "f", "x") && pf::writeFileAtomic(name / "g", "y");
    ok = ok && pf::removeFileDurable(name / "g");
    const pf::Reached reached = pf::reach(name / "sub" / "f");
    ok = ok && reached.held() && std::string(reached.rel()) == "sub/f" && !pf::reach(dir / "a").held();
    ok = ok && pf::openReachedFolder(name / "sub", false).valid();
    ok = ok && test::readFile(dir / "b" / "data" / "sub" / "f") == "x" && !fs::exists(dir / "b" / "data" / "g");
    ok = ok && fs::is_empty(name);
    leave(dir, ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// In a process of its own: the name handed to a program for a path below a held folder is where
// that folder lies now, never what was planted at its old name; nothing once it is gone.
TEST(OwnFoldersDeathTest, ANameHandedToAProgramLeadsWhereTheHeldFolderLiesNow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  fs::create_directories(dir / "a" / "data" / "apps");
  const auto check = [&] {
    if (!pf::ownFolders().hold("data", dir / "a" / "data", false)) leave(dir, 2);
    const bool before = pf::pathNow(dir / "a" / "data" / "apps" / "run.sh") == dir / "a" / "data" / "apps" / "run.sh";
    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a" / "data" / "apps");
    const bool moved = pf::pathNow(dir / "a" / "data" / "apps" / "run.sh") == dir / "b" / "data" / "apps" / "run.sh" &&
                       pf::pathNow(dir / "a" / "data") == dir / "b" / "data" &&
                       pf::pathNow(dir / "a" / "elsewhere") == dir / "a" / "elsewhere" && pf::pathNow("node") == "node";
    fs::remove_all(dir / "b");
    const bool gone = pf::pathNow(dir / "a" / "data" / "apps").empty();
    leave(dir, before && moved && gone ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// In a process of its own: a folder below a held one that a world is to show (a worktree lease)
// is found through the held folder and shown where it lies now, never the folder planted at its
// old name once a folder on the way was renamed.
TEST(OwnFoldersDeathTest, AWorldShowsAFolderBelowAHeldOneWhereItLiesNowNeverWhatItsOldNameLeadsTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  fs::create_directories(dir / "a" / "data" / "lease");
  const auto check = [&] {
    if (!pf::ownFolders().hold("data", dir / "a" / "data", false)) leave(dir, 2);
    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a" / "data" / "lease");
    pf::WorldView view;
    view.writable = {dir / "a" / "data" / "lease"};
    view.readOnly = {dir / "a" / "data"};
    pf::WorldLaunch launch;
    std::string error;
    if (!pf::prepareWorldLaunch(view, launch, &error)) {
      std::fprintf(stderr, "%s", error.c_str());
      leave(dir, 3);
    }
    const auto& args = launch.args;
    const auto has = [&](const fs::path& path) { return std::find(args.begin(), args.end(), path.string()) != args.end(); };
    leave(dir, has(dir / "b" / "data" / "lease") && !has(dir / "a" / "data" / "lease") ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");

  // A folder that is gone below the held one is said by its name, not looked for elsewhere.
  const auto gone = [&] {
    if (!pf::ownFolders().hold("data", dir / "a" / "data", false)) leave(dir, 2);
    fs::rename(dir / "a", dir / "c");
    fs::remove(dir / "c" / "data" / "lease");
    fs::create_directories(dir / "a" / "data" / "lease");
    pf::WorldView view;
    view.writable = {dir / "a" / "data" / "lease"};
    pf::WorldLaunch launch;
    std::string error;
    const bool made = pf::prepareWorldLaunch(view, launch, &error);
    std::fprintf(stderr, "[%s]", error.c_str());
    leave(dir, !made && error == (dir / "a" / "data" / "lease").string() + ": No such file or directory" ? 0 : 1);
  };
  EXPECT_EXIT(gone(), ::testing::ExitedWithCode(0), "");
}

// In a process of its own: the folders a process holds are held for the rest of its run.
TEST(OwnFoldersDeathTest, AWritableWorldIsNotMadeWhereALinkOnTheWayToTheCoresFolderCouldBeSwapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  fs::create_directories(dir / "ws" / "dotfiles" / "data");
  fs::create_directories(dir / "apart");
  fs::create_directory_symlink(dir / "ws" / "dotfiles" / "data", dir / "ws" / "data");
  const auto check = [&] {
    if (!pf::ownFolders().hold("data", dir / "ws" / "data", false)) leave(dir, 2);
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
    leave(dir, !writableMade && writable.find("链接 " + link) != std::string::npos && readOnlyMade && elsewhereMade
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm
