#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "capability/capability.h"
#include "worktree/capabilities_worktree.h"
#include "worktree_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A `git` first on PATH that logs "<dir>|<arguments>" for every run and acts per the script.
class ScriptedGit : public WorktreeFixture {
 protected:
  // `onUndo` runs first in the undo's steps (worktree remove, branch).
  void install(const std::string& onAdd, const std::string& onCheckout, const std::string& onUndo = ":") {
    fs::create_directories(bin);
    writeFile(bin / "git", "#!/bin/sh\n"
                           "printf '%s|%s\\n' \"$(pwd)\" \"$*\" >> '" + log.string() + "'\n"
                           "case \"$1\" in\n"
                           "  config) exit 1 ;;\n"
                           "  rev-parse) env > '" + envDump.string() + "'; exit 0 ;;\n"
                           "  worktree) if [ \"$2\" = add ]; then " + onAdd + "\nfi\n"
                           "    if [ \"$2\" = remove ]; then " + onUndo + "\nfi; exit 0 ;;\n"
                           "  branch) " + onUndo + "\n ;;\n"
                           "  checkout) " + onCheckout + "\n ;;\n"
                           "esac\n"
                           "exit 0\n");
    ::chmod((bin / "git").c_str(), 0755);
    fs::remove(log);
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::string text = readFile(log);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  fs::path bin = tmp / "bin";
  // In the source's git directory: git runs confined, and may write only there and in the tree.
  fs::path log = repo / ".git" / "scripted-git.log";
  fs::path envDump = repo / ".git" / "scripted-git.env";
  ScopedEnv path{"PATH", ((tmp / "bin").string() + ":" + std::string(std::getenv("PATH"))).c_str()};
  ScopedEnv secret{"QM_TEST_SECRET_TOKEN", "do-not-pass"};
};

TEST_F(ScriptedGit, FailureTextsOfTheAddStep) {
  const std::string source = addSource();
  auto worktrees = service();
  const std::string longText(500, 'x');
  const struct {
    std::string onAdd;
    std::string error;
  } rows[] = {
      {"exit 1", "创建工作树失败"},
      {"printf '%s' '" + longText + "' >&2; exit 1", "创建工作树失败：" + longText.substr(0, 400) + "…"},
      {"echo '  out detail '; printf '\\n \\t' >&2; exit 3", "创建工作树失败：out detail"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.onAdd);
    install(row.onAdd, "exit 0");
    const auto created = worktrees->create(source, "", 0);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.error, row.error);
    // What a failed add step may have made goes again, by the names the ledger holds: the
    // registration of the tree and its branch; git's own list then shows neither.
    std::vector<std::string> steps;
    for (const std::string& line : logLines())
      if (line.find("|config ") == std::string::npos) steps.push_back(line);
    ASSERT_EQ(steps.size(), 5u) << readFile(log);
    EXPECT_THAT(steps[1], HasSubstr("|worktree add --no-checkout -b quenmark/wt_"));
    const std::string id = steps[1].substr(steps[1].find("quenmark/") + 9, 11);
    const std::string tree = (worktrees->worktreeRoot() / id).string();
    EXPECT_EQ(steps[2], repo.string() + "|worktree remove --force --force " + tree);
    EXPECT_EQ(steps[3], repo.string() + "|branch -D quenmark/" + id);
    EXPECT_EQ(steps[4], repo.string() + "|worktree list --porcelain");
    EXPECT_FALSE(fs::exists(tree));
  }
  EXPECT_TRUE(worktrees->list().empty());
  EXPECT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(readFile(worktrees->ledgerPath()), "[]");
}

TEST_F(ScriptedGit, FailedFillIsUndoneInTheSourceDirectory) {
  const std::string source = addSource();
  auto worktrees = service();
  // The add step makes the directory the fill step runs in; its last argument is the tree.
  install("eval mkdir -p \\\"\\${$#}\\\"", "echo boom >&2; exit 1");
  const auto created = worktrees->create(source, "", 0);
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, "填充工作树失败：boom");

  std::vector<std::string> steps;
  for (const std::string& line : logLines()) {
    if (line.find("|config ") == std::string::npos) steps.push_back(line);
  }
  ASSERT_EQ(steps.size(), 6u) << readFile(log);
  const std::string id = steps[1].substr(steps[1].find("quenmark/") + 9, 11);
  const std::string tree = (worktrees->worktreeRoot() / id).string();
  EXPECT_EQ(steps[0], repo.string() + "|rev-parse --git-dir");
  EXPECT_EQ(steps[1], repo.string() + "|worktree add --no-checkout -b quenmark/" + id + " " + tree);
  EXPECT_EQ(steps[2], tree + "|checkout");
  EXPECT_EQ(steps[3], repo.string() + "|worktree remove --force --force " + tree);
  EXPECT_EQ(steps[4], repo.string() + "|branch -D quenmark/" + id);
  EXPECT_EQ(steps[5], repo.string() + "|worktree list --porcelain");
  EXPECT_TRUE(worktrees->list().empty());
  EXPECT_EQ(registry.list().size(), 1u);
  // The creation was written down before git ran, and its record went with what it made.
  EXPECT_EQ(readFile(worktrees->ledgerPath()), "[]");
}

// A creation that fails while something stands in the way of its undo says what it left and
// how that goes; once the obstacle is gone the next creation takes it apart by the names the
// ledger holds, with no restart.
TEST_F(ScriptedGit, WhatAFailedCreationLeftGoesAtTheNextCreationOnceTheObstacleIsGone) {
  const std::string source = addSource();
  auto worktrees = service();
  const fs::path obstacle = repo / ".git" / "obstacle";
  writeFile(obstacle, "");
  const std::string makeTree = "eval mkdir -p \\\"\\${$#}\\\"";
  install(makeTree, "echo boom >&2; exit 1", "[ -e '" + obstacle.string() + "' ] && exit 1");
  const auto failed = worktrees->create(source, "", 0);
  EXPECT_FALSE(failed.ok);
  const std::string first = readFile(log);
  const std::size_t named = first.find("quenmark/");
  ASSERT_NE(named, std::string::npos) << first;
  const std::string id = first.substr(named + 9, 11);
  EXPECT_EQ(failed.error, "填充工作树失败：boom；未能清理这次创建留下的分支 quenmark/" + id + "（" + repo.string() +
                              " 中），将在下次创建工作树时或执行器下次启动时按记录再次清理");
  EXPECT_NE(readFile(worktrees->ledgerPath()).find(id), std::string::npos);

  // Listed as what it is, beside the leases, and named the same way by a later start's service
  // (which takes it apart only at the start after that).
  CapabilityRegistry capabilities;
  registerWorktreeCapabilities(capabilities, *worktrees);
  const auto pendingNote = [&](const char* when) {
    return "创建未完成，所做的部分（分支 quenmark/" + id + "、工作树及其在源仓库中的登记）尚待清理，将在" + when +
           "按记录清理";
  };
  const nlohmann::json listed = capabilities.find("list_worktrees")->handler(nlohmann::json::object());
  EXPECT_EQ(listed["worktrees"], nlohmann::json::array()) << listed.dump();
  ASSERT_EQ(listed["unfinished"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["unfinished"][0], (nlohmann::json{{"worktree", id},
                                                      {"sourceWorkspace", source},
                                                      {"branch", "quenmark/" + id},
                                                      {"state", "AWAITING_CLEANUP"},
                                                      {"note", pendingNote("下次创建工作树时或执行器下次启动时")}}));
  {
    const auto later = service();
    CapabilityRegistry its;
    registerWorktreeCapabilities(its, *later);
    const nlohmann::json seen = its.find("list_worktrees")->handler(nlohmann::json::object());
    ASSERT_EQ(seen["unfinished"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["unfinished"][0]["note"], pendingNote("执行器下次启动时"));
  }

  fs::remove(obstacle);
  install(makeTree, "exit 0");
  const auto created = worktrees->create(source, "", 0);
  ASSERT_TRUE(created.ok) << created.error;
  const nlohmann::json after = capabilities.find("list_worktrees")->handler(nlohmann::json::object());
  EXPECT_FALSE(after.contains("unfinished")) << after.dump();
  ASSERT_EQ(after["worktrees"].size(), 1u);
  EXPECT_EQ(after["worktrees"][0]["worktree"], created.lease.id);
  const std::vector<std::string> steps = logLines();
  EXPECT_NE(std::find(steps.begin(), steps.end(), repo.string() + "|branch -D quenmark/" + id), steps.end())
      << readFile(log);
  const std::string ledger = readFile(worktrees->ledgerPath());
  EXPECT_EQ(ledger.find(id), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(created.lease.id), std::string::npos) << ledger;
  ASSERT_EQ(worktrees->list().size(), 1u);
  EXPECT_EQ(worktrees->list().front().id, created.lease.id);
}

TEST_F(ScriptedGit, GitSeesOnlyTheAllowlistWithProgramsSwitchedOff) {
  const std::string source = addSource();
  install("exit 1", "exit 0");
  EXPECT_FALSE(service()->create(source, "", 0).ok);
  const std::string env = readFile(envDump);
  EXPECT_THAT(env, HasSubstr("GIT_TERMINAL_PROMPT=0\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_KEY_0=core.hooksPath\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_VALUE_0=/dev/null\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_KEY_1=core.fsmonitor\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_VALUE_1=false\n"));
  EXPECT_THAT(env, HasSubstr("PATH=" + bin.string() + ":"));
  EXPECT_THAT(env, Not(HasSubstr("QM_TEST_SECRET_TOKEN")));
}

// "commondir" written into the source's git directory after the checks, just before git runs
// (here by a stand-in that then hands over to the real git): git never works on the repository
// it names, neither writing there nor checking it out.
TEST_F(ScriptedGit, CommondirWrittenWhileGitRunsNeverReachesAnotherRepository) {
  const fs::path other = otherRepository("other-secret.txt", "other\n");
  const std::string branchesBefore = run(other, {"branch", "--list"});
  const std::string source = addSource();
  fs::create_directories(bin);
  writeFile(bin / "git", "#!/bin/sh\n"
                         "case \"$1 $2\" in\n"
                         "  'worktree add'|checkout*) printf '%s\\n' '" + (other / ".git").string() + "' > '" +
                             (repo / ".git" / "commondir").string() + "' ;;\n"
                         "esac\n"
                         "PATH=${PATH#*:} exec git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  auto worktrees = service();
  for (int round = 0; round < 3; ++round) {
    const auto created = worktrees->create(source, "", 0);
    std::error_code ec;
    fs::remove(repo / ".git" / "commondir", ec);
    if (created.ok) {
      EXPECT_TRUE(fs::exists(created.lease.path / "a.txt"));
      EXPECT_FALSE(fs::exists(created.lease.path / "other-secret.txt"));
    }
  }
  EXPECT_EQ(run(other, {"branch", "--list"}), branchesBefore);
  EXPECT_FALSE(fs::exists(other / ".git" / "worktrees"));
}

TEST_F(ScriptedGit, WithoutGitCreateRefusesAndOnlyForcedRemovalDeletes) {
  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);  // real git: the script is not there yet
  ASSERT_TRUE(created.ok) << created.error;

  fs::create_directories(bin);
  ScopedEnv nothing("PATH", bin.string().c_str());
  EXPECT_EQ(worktrees->create(source, "", 0).error, "该工作区不是 git 仓库，无法派生独立工作树");
  const auto refused = worktrees->remove(created.lease.id, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, StartsWith("无法确认工作树内是否还有未提交的改动：无法执行 git"));
  EXPECT_TRUE(fs::exists(created.lease.path / "a.txt"));

  // The tree goes, and the answer says what git could not take away; the lease stays for that.
  const auto forced = worktrees->remove(created.lease.id, true);
  EXPECT_FALSE(forced.ok);
  EXPECT_EQ(forced.error, "工作树未能完全移除，仍然存在：.git/worktrees/" + created.lease.id + "、分支 " +
                              created.lease.branch);
  EXPECT_FALSE(forced.hadUncommittedChanges);
  EXPECT_FALSE(fs::exists(created.lease.path));
  EXPECT_FALSE(registry.find(created.lease.workspaceId).has_value());
  EXPECT_EQ(worktrees->list().size(), 1u);
}

}  // namespace
}  // namespace qm::test
