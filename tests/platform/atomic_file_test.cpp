#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  test::TempDir dir;
  const auto file = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(pf::writeFileAtomic(file, std::string(10000, 'x')));
  ASSERT_TRUE(pf::writeFileAtomic(file, "short"));
  EXPECT_EQ(test::readFile(file), "short");
  EXPECT_EQ(test::fileMode(file), 0600u);
  EXPECT_EQ(test::fileMode(dir / "a"), 0700u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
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
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(AtomicFile, RemoveIsIdempotent) {
  test::TempDir dir;
  ASSERT_TRUE(pf::writeFileAtomic(dir / "f", "x"));
  EXPECT_TRUE(pf::removeFileDurable(dir / "f"));
  EXPECT_TRUE(pf::removeFileDurable(dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

}  // namespace
}  // namespace qm
