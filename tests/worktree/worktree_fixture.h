#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/subprocess.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"
#include "worktree/worktree.h"

namespace qm::test {

// A git repository "src" with one commit, registered as a workspace, and a data directory
// whose name is not ASCII.
class WorktreeFixture : public ::testing::Test {
 protected:
  WorktreeFixture() : registry(dataDir) {
    std::filesystem::create_directories(repo);
    run(repo, {"init", "-q", "-b", "main"});
    writeFile(repo / "a.txt", "hello\n");
    run(repo, {"add", "a.txt"});
    run(repo, {"commit", "-q", "-m", "init"});
  }

  // Plain git as a person would run it, with our environment; for setting up and looking.
  static ProcessResult git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir;
    options.timeoutMs = 60000;
    return runProcess(options, std::make_shared<ProcessControl>());
  }

  static std::string run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    ProcessResult result = git(dir, args);
    EXPECT_TRUE(result.started && result.exitCode == 0) << args.front() << ": " << result.stderrText;
    return result.stdoutText;
  }

  bool branchExists(const std::string& branch) {
    return git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).exitCode == 0;
  }

  std::string addSource(WorkspacePermission permission = WorkspacePermission::READ_WRITE) {
    auto added = registry.add(repo.string(), "src", permission);
    EXPECT_TRUE(added.ok) << added.error;
    return added.workspace.id;
  }

  // A repository of one commit beside the source, for checks that nothing reaches it.
  std::filesystem::path otherRepository(const std::string& file, const std::string& content) {
    const std::filesystem::path other = tmp / "other";
    std::filesystem::create_directories(other);
    run(other, {"init", "-q", "-b", "main"});
    writeFile(other / file, content);
    run(other, {"add", "."});
    run(other, {"commit", "-q", "-m", "other"});
    return other;
  }

  std::unique_ptr<WorktreeService> service(std::uint64_t maxWorktrees = 8) {
    auto made = std::make_unique<WorktreeService>(dataDir, registry, WorktreeService::Limits{maxWorktrees, 3600000});
    made->load();
    return made;
  }

  TempDir tmp;
  std::filesystem::path dataDir = tmp / "数据 dir";
  std::filesystem::path repo = tmp / "src";
  WorkspaceRegistry registry;
};

}  // namespace qm::test
