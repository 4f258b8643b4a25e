/*
 * Runs the helpers that replace, remove, sweep and tighten files on real folders, and judges them
 * by what is left on disk: content, mode bits and the exact set of names. A failed or finished
 * replacement must leave no extra name behind, so entries are counted as well as read back. The
 * sweep cases plant names shaped like leftover temporaries, then run the sweep against live
 * writes. Each test builds its own TempDir, so none depends on another's order.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The same for a write flushed at once and one flushed later with the others of its file system.
TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "flushed" : "flushed later");
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so the first write must also create the parents, whose
    // private mode is checked below.
    const auto file = dir / "a" / "b" / "state.json";
    auto write = [&](const std::string& text) {
      return flushed ? pf::writeFileAtomic(file, text) : pf::replaceFileUnflushed(file, text);
    };
    // Long text first, short text second: overwriting in place without truncating would leave 9995
    // of the x's behind "short".
    ASSERT_TRUE(write(std::string(10000, 'x')));
    ASSERT_TRUE(write("short"));
    if (!flushed) {
      EXPECT_TRUE(pf::flushFileSystemOf(file.parent_path()));
      std::string error;
      EXPECT_FALSE(pf::flushFileSystemOf(dir / "missing", &error));
      EXPECT_NE(error.find("missing"), std::string::npos) << error;
    }
    EXPECT_EQ(test::readFile(file), "short");
    EXPECT_EQ(test::fileMode(file), 0600u);
    EXPECT_EQ(test::fileMode(dir / "a"), 0700u);
    // Only state.json may remain; a temporary left by either write would raise the count.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
  }
}

TEST(AtomicFile, FailureLeavesTheOldContent) {
  test::TempDir dir;
  const auto file = dir / "state";
  ASSERT_TRUE(pf::writeFileAtomic(file, "old"));
  // The target's name is taken by a non-empty directory: the rename must fail cleanly.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  std::string error;
  EXPECT_FALSE(pf::writeFileAtomic(blocked, "new", 0600, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(test::readFile(file), "old");
  // The two entries are "state" and "blocked"; a third would be a temporary the failed write left
  // behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(AtomicFile, RemoveIsIdempotent) {
  test::TempDir dir;
  ASSERT_TRUE(pf::writeFileAtomic(dir / "f", "x"));
  EXPECT_TRUE(pf::removeFileDurable(dir / "f"));
  // The file is already gone here, and its absence counts as success, so a removal can be
  // repeated.
  EXPECT_TRUE(pf::removeFileDurable(dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// Returns a set because directory_iterator yields entries in no specified order.
std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicFile, StaleTemporariesOfOurFilesAreRemovedAndNothingElse) {
  test::TempDir dir;
  // No file called "token" exists below: a temporary is matched by the names passed in, not by a
  // current file beside it.
  const std::vector<std::string> ours = {"settings", "token"};
  test::writeFile(dir / "settings", "current");
  const std::set<std::string> stale = {"settings.tmp-0123456789abcdef", "token.tmp-ffffffffffffffff"};
  const std::set<std::string> foreign = {
      "settings.tmp-0123",                 // too short
      "settings.tmp-0123456789ABCDEF",     // not our digits
      "settings.tmp-0123456789abcdef0",    // too long
      "other.tmp-0123456789abcdef",        // not one of the names
      "notes.txt",
  };
  for (const auto& name : stale) test::writeFile(dir / name, "half");
  for (const auto& name : foreign) test::writeFile(dir / name, "theirs");
  EXPECT_EQ(pf::removeStaleTemporaries(dir.path(), ours), 2);
  std::set<std::string> left = foreign;
  left.insert("settings");
  EXPECT_EQ(namesIn(dir.path()), left);
  EXPECT_EQ(pf::removeStaleTemporaries(dir.path(), ours), 0);
  EXPECT_EQ(pf::removeStaleTemporaries(dir / "missing", ours), 0);
}

// The sweep is given the very name being written, so it can meet a temporary still in use. Taking
// that one away would make the write fail or lose its text.
TEST(AtomicFile, SweepAndWritesAtOnceLoseNoWrite) {
  test::TempDir dir;
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) pf::removeStaleTemporaries(dir.path(), {"state"});
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pf::writeFileAtomic(dir / "state", std::to_string(i))) << i;
  // Must come before the join, since the sweeper loops until it sees the flag.
  done.store(true);
  sweeper.join();
  EXPECT_EQ(test::readFile(dir / "state"), "49");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"state"});
}

TEST(AtomicFile, LooseModesAreTightenedOnceAndLinksLeftAlone) {
  test::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  test::writeFile(data / "open.json", "{}");
  test::writeFile(data / "tight", "x");
  std::filesystem::create_directories(data / "apps");
  // Modes are set by chmod because those given at creation depend on the umask.
  ASSERT_EQ(::chmod((data / "apps").c_str(), 0755), 0);
  test::writeFile(dir / "elsewhere", "x");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "open.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((data / "tight").c_str(), 0600), 0);
  // Left loose on purpose: were "link" followed, this file would end up tightened.
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "elsewhere", data / "link");

  // The folder itself is reported first, then the names in the order given. Files go to 0600 and
  // directories to 0700, while "tight", "link" and "missing" add no line.
  const auto changes = pf::tightenPrivateModes(data, {"open.json", "tight", "link", "missing", "apps"});
  EXPECT_EQ(changes, (std::vector<std::string>{data.string() + ": 0755 -> 0700",
                                               (data / "open.json").string() + ": 0644 -> 0600",
                                               (data / "apps").string() + ": 0755 -> 0700"}));
  EXPECT_EQ(test::fileMode(data / "apps"), 0700u);
  EXPECT_EQ(test::fileMode(data), 0700u);
  EXPECT_EQ(test::fileMode(data / "open.json"), 0600u);
  EXPECT_EQ(test::fileMode(data / "tight"), 0600u);
  EXPECT_EQ(test::fileMode(dir / "elsewhere"), 0644u);
  EXPECT_TRUE(pf::tightenPrivateModes(data, {"open.json", "tight"}).empty());
}

}  // namespace
}  // namespace qm
