#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "platform/confined_fs.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm::pf {
namespace {

namespace fs = std::filesystem;
using test::openDescriptors;
using test::readFile;
using test::writeFile;

class ConfinedFsTest : public ::testing::Test {
 protected:
  ConfinedFsTest() {
    writeFile(tmp / "out" / "secret", "secret");
    writeFile(tmp / "root" / "d" / "f", "12345");
    fs::create_symlink(tmp / "out" / "secret", tmp / "root" / "abs");
    fs::create_symlink("../out", tmp / "root" / "up");
    fs::create_symlink("d", tmp / "root" / "dlink");
  }
  test::TempDir tmp;
};

TEST_F(ConfinedFsTest, LookupsStayBelowTheRoot) {
  ConfinedRoot root(tmp / "root");
  ASSERT_TRUE(root.isOpen());
  EXPECT_EQ(root.status("").kind, FileKind::DIRECTORY);
  EXPECT_EQ(root.status("d/f").size, 5);
  EXPECT_EQ(root.status("dlink/f").kind, FileKind::FILE);
  EXPECT_EQ(root.linkStatus("dlink").kind, FileKind::SYMLINK);
  EXPECT_EQ(root.status("missing").error, ENOENT);
  for (const char* path : {"abs", "up", "up/secret", "..", "d/../..", "/etc"}) {
    EXPECT_EQ(root.status(path).kind, FileKind::NONE) << path;
    EXPECT_EQ(root.status(path).error, EXDEV) << path;
  }
  EXPECT_EQ(root.linkStatus("d/..").kind, FileKind::NONE);
  EXPECT_EQ(root.linkStatus("abs").kind, FileKind::SYMLINK);  // the link itself may be looked at
}

TEST_F(ConfinedFsTest, OpensRefuseLinksLeadingOut) {
  ConfinedRoot root(tmp / "root");
  int error = 0;
  EXPECT_FALSE(root.openWrite("abs", false, &error).isOpen());
  EXPECT_EQ(error, EXDEV);
  EXPECT_FALSE(root.openWrite("up/new", false, &error).isOpen());
  EXPECT_FALSE(root.openRead("up/secret", &error).isOpen());
  EXPECT_FALSE(root.makeDirectories("up/made", &error));
  EXPECT_EQ(error, EXDEV);
  EXPECT_EQ(readFile(tmp / "out" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(tmp / "out" / "new"));
  EXPECT_FALSE(fs::exists(tmp / "out" / "made"));

  auto file = root.openWrite("dlink/g", false, &error);
  ASSERT_TRUE(file.isOpen());
  EXPECT_TRUE(file.writeAll("abc"));
  std::string got;
  EXPECT_TRUE(root.openRead("d/g").readAt(1, 10, got));
  EXPECT_EQ(got, "bc");
  EXPECT_TRUE(root.makeDirectories("x/y/z"));
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "x" / "y" / "z"));
}

TEST_F(ConfinedFsTest, WalkDoesNotDescendLinks) {
  ConfinedRoot root(tmp / "root");
  std::set<std::string> seen;
  std::set<std::string> files;
  EXPECT_TRUE(root.walk("", [&](const WalkEntry& entry) {
    seen.insert(entry.relative());
    if (entry.regularFile) files.insert(entry.relative());
    return true;
  }));
  EXPECT_EQ(seen, (std::set<std::string>{"abs", "up", "dlink", "d", "d/f"}));
  EXPECT_EQ(files, (std::set<std::string>{"d/f"}));
}

// Directories whose entries take several reads of the kernel, nested, with the walk stopped
// part-way: every entry comes once, each under its own parent, and nothing stays open.
TEST_F(ConfinedFsTest, WalkReadsLargeNestedDirectoriesWholeAndClosesWhatItOpened) {
  const std::string longName(200, 'n');
  std::set<std::string> expected;
  std::string dir;
  for (int depth = 0; depth < 3; ++depth) {
    dir += (dir.empty() ? "" : "/") + std::string("level") + std::to_string(depth);
    expected.insert(dir);
    for (int i = 0; i < 400; ++i) {  // about 90 KiB of records per directory
      const std::string file = dir + "/" + longName + std::to_string(i);
      writeFile(tmp / "big" / file, "");
      expected.insert(file);
    }
  }
  ConfinedRoot root(tmp / "big");
  const std::size_t before = openDescriptors();
  std::multiset<std::string> seen;
  EXPECT_TRUE(root.walk("", [&](const WalkEntry& entry) {
    const std::string relative = entry.relative();
    EXPECT_EQ(entry.parent, relative.substr(0, relative.size() - entry.name.size() - (entry.parent.empty() ? 0 : 1)));
    seen.insert(relative);
    return true;
  }));
  EXPECT_EQ(seen, (std::multiset<std::string>(expected.begin(), expected.end())));
  EXPECT_EQ(openDescriptors(), before);

  std::size_t visits = 0;
  EXPECT_TRUE(root.walk("", [&](const WalkEntry& entry) {
    return ++visits < 1000 && entry.name.find('/') == std::string_view::npos;
  }));
  EXPECT_EQ(visits, 1000u);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ConfinedFsTest, MissingRootFailsEveryCall) {
  ConfinedRoot root(tmp / "nowhere");
  EXPECT_FALSE(root.isOpen());
  EXPECT_EQ(root.openError(), ENOENT);
  EXPECT_EQ(root.status("").kind, FileKind::NONE);
  EXPECT_FALSE(root.makeDirectories("a"));
  EXPECT_FALSE(root.openWrite("a", false).isOpen());
  std::vector<std::string> names;
  EXPECT_FALSE(root.listNames("", 10, names));
}

}  // namespace
}  // namespace qm::pf
