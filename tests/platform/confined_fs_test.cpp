#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "platform/confined_fs.h"
#include "support/temp_dir.h"

namespace qm::pf {
namespace {

namespace fs = std::filesystem;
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
