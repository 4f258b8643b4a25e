// Git for worktrees runs in a world that holds only the system and the workspace: a hostile
// repository's submodules, alternates and links lead nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/text.h"
#include "platform/confined_world.h"
#include "support/temp_dir.h"
#include "worktree_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class GitWorldTest : public WorktreeFixture {
 protected:
  void SetUp() override {
    if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  }
};

// A submodule of the source whose ".git" an agent rewrote in its lease to name a git directory
// with a filter of its own: removing the lease never enters it, so the filter never runs.
TEST_F(GitWorldTest, ASubmoduleGitdirWrittenInALeaseIsNeverEntered) {
  const fs::path mark = tmp / "ran";
  const fs::path script = tmp / "probe.sh";
  writeFile(script, "#!/bin/sh\necho \"$0 $*\" >> '" + mark.string() + "'\ncat\n");
  ::chmod(script.c_str(), 0755);
  // The hostile repository's own submodule entry.
  const fs::path evil = tmp / "evil";
  fs::create_directories(evil);
  run(evil, {"init", "-q", "-b", "main"});
  writeFile(evil / ".gitattributes", "*.txt filter=evil\n");
  writeFile(evil / "s.txt", "sub\n");
  run(evil, {"add", "."});
  run(evil, {"commit", "-q", "-m", "sub"});
  const std::string subHead = pf::trim(run(evil, {"rev-parse", "HEAD"}));
  run(repo, {"update-index", "--add", "--cacheinfo", "160000," + subHead + ",sub"});
  run(repo, {"commit", "-q", "-m", "submodule"});

  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);
  ASSERT_TRUE(created.ok) << created.error;
  // What the agent writes in its lease: the submodule's git directory, armed, and a change.
  fs::copy(evil / ".git", created.lease.path / "evilgit", fs::copy_options::recursive);
  run(created.lease.path / "evilgit", {"config", "--file", "config", "filter.evil.clean", script.string()});
  run(created.lease.path / "evilgit", {"config", "--file", "config", "core.bare", "false"});
  fs::create_directories(created.lease.path / "sub");
  writeFile(created.lease.path / "sub" / ".git", "gitdir: ../evilgit\n");
  writeFile(created.lease.path / "sub" / ".gitattributes", "*.txt filter=evil\n");
  writeFile(created.lease.path / "sub" / "s.txt", "changed\n");

  const auto removed = worktrees->remove(created.lease.id, true);
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(fs::exists(mark)) << readFile(mark);
}

// The source's alternates name a store inside the workspace whose own alternates lead to
// another repository: nothing of that repository is read, so nothing of it is checked out.
TEST_F(GitWorldTest, AlternatesOfAlternatesLeadNowhere) {
  const fs::path other = otherRepository("o.txt", "other secret\n");
  const fs::path store = repo / "store" / "objects";
  fs::create_directories(store / "info");
  writeFile(store / "info" / "alternates", (other / ".git" / "objects").string() + "\n");
  writeFile(repo / ".git" / "objects" / "info" / "alternates", store.string() + "\n");
  // Plain git follows the chain: the source's branch now names the other repository's commit.
  run(repo, {"update-ref", "refs/heads/main", pf::trim(run(other, {"rev-parse", "HEAD"}))});

  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);
  if (created.ok) {
    EXPECT_FALSE(fs::exists(created.lease.path / "o.txt"));
    worktrees->remove(created.lease.id, true);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(readFile(entry.path()).find("other secret"), std::string::npos) << entry.path();
    }
  }
}

// A lease folder replaced by a link to a folder of the user's: a forced removal takes the link
// away and leaves the folder it pointed at whole.
TEST_F(GitWorldTest, ALeaseReplacedByALinkNeverEmptiesItsTarget) {
  const fs::path precious = tmp / "precious";
  writeFile(precious / "keep.txt", "keep\n");
  writeFile(precious / "a.txt", "hello\n");
  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);
  ASSERT_TRUE(created.ok) << created.error;
  // The lease's own ".git" file goes along, so the target looks like the lease to git.
  fs::copy_file(created.lease.path / ".git", precious / ".git");
  fs::remove_all(created.lease.path);
  fs::create_directory_symlink(precious, created.lease.path);

  worktrees->remove(created.lease.id, true);
  EXPECT_EQ(readFile(precious / "keep.txt"), "keep\n");
  EXPECT_EQ(readFile(precious / "a.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(created.lease.path)));
}

// The source root is checked when a worktree is made or removed, and git runs later: the run is
// shown the folder the registry verified, by its descriptor, and is refused when that folder no
// longer lies at the name git is given; a folder put at that name is never touched.
TEST_F(GitWorldTest, GitRunsOnlyInTheSourceFolderTheRegistryHeld) {
  const fs::path other = otherRepository("o.txt", "other\n");
  const fs::path moved = tmp / "src.moved";
  const std::string source = addSource();
  const struct {
    const char* name;
    bool renamed;         // the source renamed away after the check
    bool otherAtItsName;  // and another repository put at its name
  } rows[] = {
      {"still in place", false, false},
      {"renamed away", true, false},
      {"another folder at its name", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string refusal;
    const auto held = registry.openRoot(source, &refusal);
    ASSERT_TRUE(held) << refusal;
    const fs::path at = pf::currentPathOf(held->get());
    if (row.renamed) fs::rename(repo, moved);
    if (row.otherAtItsName) fs::rename(other, repo);
    const ProcessResult made =
        detail::runGit(detail::GitPlace::repository(held, at), {"branch", std::string("made-") + (row.renamed ? "r" : "k")},
                       60000);
    if (row.otherAtItsName) fs::rename(repo, other);
    if (row.renamed) fs::rename(moved, repo);
    if (!row.renamed) {
      EXPECT_TRUE(made.started && made.exitCode == 0) << made.stderrText;
      EXPECT_TRUE(branchExists("made-k"));
    } else {
      EXPECT_FALSE(made.started);
      const std::string said = detail::gitError(made, "x");
      const fs::path now = at.parent_path() / moved.filename();
      EXPECT_NE(said.find(at.string() + "。登记的文件夹现在位于 " + now.string() + "。如果它被移走或改了名，请把它放回原处"),
                std::string::npos)
          << said;
      EXPECT_FALSE(branchExists("made-r"));
    }
    EXPECT_EQ(pf::trim(run(other, {"branch", "--list"})), "* main");
  }
}

}  // namespace
}  // namespace qm::test
