/*
 * Checks that lookups, opens, directory creation and walks through a ConfinedRoot stay below its
 * folder, using real links, large and deep trees and a lowered descriptor limit. A path that leads
 * out is expected to fail with EXDEV, which sets it apart from a missing one with ENOENT. Walks
 * hand each entry to a callback and collect the folders they could not open in `unread`, so the
 * tests compare both with the tree they built. Descriptor counts taken before and after show
 * whether a walk closed what it opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Builds "root" beside an outside folder "out". Of the three links in the root, "abs" leaves by an
// absolute target, "up" leaves by a relative one, and "dlink" stays inside.
class ConfinedFsTest : public ::testing::Test {
 protected:
  ConfinedFsTest() {
    writeFile(tmp / "out" / "secret", "secret");
    // Comes before the links, which need "root" to exist. Its five bytes are the size that the
    // status check expects.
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
  // The empty path names the root itself.
  EXPECT_EQ(root.status("").kind, FileKind::DIRECTORY);
  EXPECT_EQ(root.status("d/f").size, 5);
  EXPECT_EQ(root.status("dlink/f").kind, FileKind::FILE);
  EXPECT_EQ(root.linkStatus("dlink").kind, FileKind::SYMLINK);
  EXPECT_EQ(root.status("missing").error, ENOENT);
  // A path is judged by where it leads: "d/../.." steps into d, back to the root, and then above
  // it.
  for (const char* path : {"abs", "up", "up/secret", "..", "d/../..", "/etc"}) {
    EXPECT_EQ(root.status(path).kind, FileKind::NONE) << path;
    EXPECT_EQ(root.status(path).error, EXDEV) << path;
  }
  // Refused although "d/.." would lead only back to the root.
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
  // The refused openWrite on "abs" must not have truncated the target before noticing that it lies
  // outside.
  EXPECT_EQ(readFile(tmp / "out" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(tmp / "out" / "new"));
  EXPECT_FALSE(fs::exists(tmp / "out" / "made"));

  auto file = root.openWrite("dlink/g", false, &error);
  ASSERT_TRUE(file.isOpen());
  EXPECT_TRUE(file.writeAll("abc"));
  std::string got;
  // Written through the link and read through the real folder. Asking for 10 bytes from offset 1
  // of a 3-byte file succeeds with the 2 that are there.
  EXPECT_TRUE(root.openRead("d/g").readAt(1, 10, got));
  EXPECT_EQ(got, "bc");
  EXPECT_TRUE(root.makeDirectories("x/y/z"));
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "x" / "y" / "z"));
}

TEST_F(ConfinedFsTest, WalkDoesNotDescendLinks) {
  ConfinedRoot root(tmp / "root");
  std::set<std::string> seen;
  std::set<std::string> files;
  std::vector<UnreadDirectory> unread;
  EXPECT_TRUE(root.walk(
      "",
      [&](const WalkEntry& entry) {
        seen.insert(entry.relative());
        if (entry.regularFile) files.insert(entry.relative());
        return true;
      },
      unread));
  EXPECT_TRUE(unread.empty());
  // The links appear as entries, but nothing beneath them does: following "dlink" would add
  // "dlink/f".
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
    // Grows by one level a round: "level0", "level0/level1", "level0/level1/level2".
    dir += (dir.empty() ? "" : "/") + std::string("level") + std::to_string(depth);
    expected.insert(dir);
    for (int i = 0; i < 400; ++i) {  // about 90 KiB of records per directory
      const std::string file = dir + "/" + longName + std::to_string(i);
      writeFile(tmp / "big" / file, "");
      expected.insert(file);
    }
  }
  ConfinedRoot root(tmp / "big");
  // Taken after the root is opened, so a descriptor the root keeps is counted on both sides.
  const std::size_t before = openDescriptors();
  // A multiset, so that an entry delivered twice fails the comparison instead of merging.
  std::multiset<std::string> seen;
  std::vector<UnreadDirectory> unread;
  EXPECT_TRUE(root.walk(
      "",
      [&](const WalkEntry& entry) {
        const std::string relative = entry.relative();
        // The parent is the relative path without the name and its slash: "level0/level1" has 13
        // characters, less 6 and 1 leaves "level0". A top-level entry has an empty parent and no
        // slash to take off.
        EXPECT_EQ(entry.parent,
                  relative.substr(0, relative.size() - entry.name.size() - (entry.parent.empty() ? 0 : 1)));
        seen.insert(relative);
        return true;
      },
      unread));
  EXPECT_TRUE(unread.empty());
  EXPECT_EQ(seen, (std::multiset<std::string>(expected.begin(), expected.end())));
  EXPECT_EQ(openDescriptors(), before);

  std::size_t visits = 0;
  // The tree holds 1203 entries, so the callback's false on visit 1000 stops the walk part-way,
  // which still counts as success. A name containing a slash would stop it sooner and fail the
  // count.
  EXPECT_TRUE(root.walk(
      "", [&](const WalkEntry& entry) { return ++visits < 1000 && entry.name.find('/') == std::string_view::npos; },
      unread));
  EXPECT_EQ(visits, 1000u);
  EXPECT_EQ(openDescriptors(), before);
}

// Lowers the process's descriptor limit so that exactly `spare` more can be opened, for the
// life of the object.
class SpareDescriptors {
 public:
  // open returns the lowest free number, and the limit is one above the highest number allowed.
  // With 7 free and `spare` 64 the limit becomes 71, leaving 7 to 70, provided nothing above 7 is
  // in use. Only the soft limit changes, so the destructor can raise it again without privileges.
  explicit SpareDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + spare);
    // A failed open gives -1, and the limit is then left as it was.
    ok_ = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SpareDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// A tree far deeper than the descriptors the process may open is walked whole, each entry once.
TEST_F(ConfinedFsTest, ADeepTreeIsWalkedWholeWithFewDescriptors) {
  fs::create_directories(tmp / "deep");
  const std::string found = test::makeDeepFile(tmp / "deep", "d", 1100, "found.txt", "x");
  // Lies beside the deep branch, so the walk must also deliver the rest of a folder near the top,
  // once.
  writeFile(tmp / "deep" / "d/d/side.txt", "y");
  ConfinedRoot root(tmp / "deep");
  std::multiset<std::string> seen;
  std::vector<UnreadDirectory> unread;
  {
    // 64 descriptors for 1100 nested folders: the walk cannot keep one open for each level. The
    // scope restores the limit before the results are checked.
    SpareDescriptors spare(64);
    ASSERT_TRUE(spare.ok());
    EXPECT_TRUE(root.walk(
        "",
        [&](const WalkEntry& entry) {
          if (entry.regularFile) seen.insert(entry.relative());
          return true;
        },
        unread));
  }
  // Gives the length of the path, which can exceed 2000 characters here, with the reason.
  for (const auto& dir : unread) ADD_FAILURE() << dir.relative.size() << " " << std::strerror(dir.error);
  EXPECT_EQ(seen, (std::multiset<std::string>{found, "d/d/side.txt"}));
}

// A folder that cannot be opened is named with the reason, and the walk goes on past it.
TEST_F(ConfinedFsTest, AFolderThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
  writeFile(tmp / "two" / "a" / "f", "");
  writeFile(tmp / "two" / "b" / "g", "");
  writeFile(tmp / "two" / "h", "");
  ConfinedRoot root(tmp / "two");
  std::set<std::string> seen;
  std::vector<UnreadDirectory> unread;
  {
    SpareDescriptors spare(1);  // the start, and no folder below it
    ASSERT_TRUE(spare.ok());
    // Returns true even though folders were skipped, so a caller learns of the gaps only from
    // `unread`.
    EXPECT_TRUE(root.walk(
        "",
        [&](const WalkEntry& entry) {
          seen.insert(entry.relative());
          return true;
        },
        unread));
  }
  // "a" and "b" are still delivered as entries; only their contents, "a/f" and "b/g", are absent.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "h"}));
  std::set<std::pair<std::string, int>> reported;
  for (const auto& dir : unread) reported.insert({dir.relative, dir.error});
  EXPECT_EQ(reported, (std::set<std::pair<std::string, int>>{{"a", EMFILE}, {"b", EMFILE}}));
}

TEST_F(ConfinedFsTest, MissingRootFailsEveryCall) {
  ConfinedRoot root(tmp / "nowhere");
  EXPECT_FALSE(root.isOpen());
  // The reason is kept from construction, and later calls on the unopened root report failure.
  EXPECT_EQ(root.openError(), ENOENT);
  EXPECT_EQ(root.status("").kind, FileKind::NONE);
  EXPECT_FALSE(root.makeDirectories("a"));
  EXPECT_FALSE(root.openWrite("a", false).isOpen());
  std::vector<std::string> names;
  EXPECT_FALSE(root.listNames("", 10, names));
}

}  // namespace
}  // namespace qm::pf
