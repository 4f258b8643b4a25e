#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/subprocess.h"
#include "peers/fake_gateway.h"
#include "program_child.h"
#include "serving_core.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::FakeGateway;
using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ProcessResult git(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = dir;
  options.timeoutMs = test::kHangLimitMs;
  return runProcess(options, std::make_shared<ProcessControl>());
}

std::string gitOut(const fs::path& dir, const std::vector<std::string>& args) {
  const ProcessResult result = git(dir, args);
  EXPECT_TRUE(result.started && result.exitCode == 0) << args.front() << ": " << result.stderrText;
  return result.stdoutText;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

using Core = ServingCore;

// A repository with `files` files beside one registered workspace of it, in a data folder a core
// serves; the user's own things in and beside it that no core made.
class StopAndReclaim : public ::testing::Test {
 protected:
  void makeRepository(int files) {
    fs::create_directories(repo);
    gitOut(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < files; ++i)
      test::writeFile(repo / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
    gitOut(repo, {"add", "."});
    gitOut(repo, {"commit", "-q", "-m", "init"});
    // The user's own: a tree whose folder is gone, a branch of our prefix, a folder of our shape.
    gitOut(repo, {"worktree", "add", "-q", "-b", "users", (dir / "users-tree").string()});
    fs::remove_all(dir / "users-tree");
    gitOut(repo, {"branch", "quenmark/keep-me"});
    test::writeFile(data / "worktrees" / "wt_zzzzzzzz" / "mine.txt", "not ours to take");
    WorkspaceRegistry registry(data);
    registry.load();
    auto added = registry.add(repo.string(), "repo", WorkspacePermission::READ_WRITE);
    ASSERT_TRUE(added.ok) << added.error;
    source = added.workspace.id;
  }

  json ledger() {
    std::error_code ec;
    if (!fs::exists(data / "worktrees.json", ec)) return json::array();
    const json parsed = json::parse(test::readFile(data / "worktrees.json"), nullptr, false);
    return parsed.is_array() ? parsed : json::array();
  }
  bool ledgerSettled() {
    for (const json& element : ledger())
      if (element.contains("state")) return false;
    return true;
  }
  bool ledgerSays(const std::string& state) { return test::readFile(data / "worktrees.json").find(state) != std::string::npos; }

  // Nothing the ledger does not hold is left (folder, registration, branch, workspace), nothing
  // it holds is gone, and the user's own things stand.
  void expectOnlyWhatTheLedgerHolds() {
    std::set<std::string> ids;
    for (const json& element : ledger()) {
      EXPECT_FALSE(element.contains("state")) << element.dump();
      ids.insert(element.value("id", ""));
    }
    const fs::path root = fs::absolute(data / "worktrees");
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(ids.count(name) || name == "wt_zzzzzzzz") << name;
    }
    EXPECT_EQ(test::readFile(root / "wt_zzzzzzzz" / "mine.txt"), "not ours to take");
    std::set<std::string> trees;
    for (const std::string& line : lines(gitOut(repo, {"worktree", "list", "--porcelain"})))
      if (line.rfind("worktree ", 0) == 0) trees.insert(line.substr(9));
    EXPECT_TRUE(trees.count((dir / "users-tree").string()));
    for (const std::string& tree : trees) {
      if (tree.rfind(root.string() + "/", 0) != 0) continue;
      EXPECT_TRUE(ids.count(fs::path(tree).filename().string())) << tree;
    }
    std::set<std::string> branches;
    for (const std::string& line : lines(gitOut(repo, {"branch", "--list", "--format=%(refname:short)", "quenmark/*"})))
      branches.insert(line);
    EXPECT_TRUE(branches.count("quenmark/keep-me"));
    for (const std::string& branch : branches) EXPECT_TRUE(branch == "quenmark/keep-me" || ids.count(branch.substr(9))) << branch;
    for (const std::string& id : ids) {
      EXPECT_TRUE(fs::exists(root / id / ".git")) << id;
      EXPECT_TRUE(branches.count("quenmark/" + id)) << id;
      EXPECT_TRUE(trees.count((root / id).string())) << id;
    }
    WorkspaceRegistry registry(data);
    registry.load();
    for (const Workspace& workspace : registry.list()) {
      if (workspace.hostPath.string().rfind(root.string() + "/", 0) != 0) continue;
      EXPECT_TRUE(ids.count(workspace.hostPath.filename().string())) << workspace.hostPath;
    }
  }

  // The next start: its upkeep settles what the ledger says is half done; then it stops.
  void startAgainAndSettle(const std::string& out) {
    Core next(dir, data, out);
    ASSERT_TRUE(next.registered()) << next.program().output();
    EXPECT_TRUE(test::eventually([&] { return ledgerSettled(); })) << test::readFile(data / "worktrees.json");
    next.program().signal(SIGTERM);
    EXPECT_EQ(next.program().wait(), 0) << next.program().output();
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path repo = dir / "repo";
  std::string source;
};

// kill -9 of the core while it creates or removes a worktree, at each step a kill can meet;
// the next start leaves no folder, registration, branch or workspace the ledger does not hold,
// and removes nothing it does not name.
TEST_F(StopAndReclaim, AKilledWorktreeOperationLeavesNothingTheLedgerDoesNotHold) {
  makeRepository(1000);
  const fs::path root = data / "worktrees";
  std::set<std::string> before;  // trees of earlier rounds, leased for good
  auto newest = [&](const std::string& what) {
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name == "wt_zzzzzzzz" || before.count(name)) continue;
      std::error_code ec;
      if (what == "folder" || fs::exists(entry.path() / what, ec)) return true;
    }
    return false;
  };
  const struct {
    const char* name;
    bool removal;
    std::function<bool()> when;
  } rows[] = {
      {"creation written down", false, [&] { return ledgerSays("CREATING"); }},
      {"creation's folder made", false, [&] { return newest("folder"); }},
      {"creation added by git", false, [&] { return newest(".git"); }},
      {"removal decided", true, [&] { return ledgerSays("REMOVING"); }},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    before.clear();
    for (const auto& entry : fs::directory_iterator(root)) before.insert(entry.path().filename().string());
    {
      Core core(dir, data, "core-" + std::to_string(round) + ".txt");
      ASSERT_TRUE(core.registered()) << core.program().output();
      std::string lease;
      if (row.removal) {
        core.execute("c", "create_worktree", {{"workspace", source}});
        auto created = core.gateway().waitForFrame("executeResult", "c");
        ASSERT_TRUE(created);
        lease = created->frame["result"].value("worktree", "");
        ASSERT_FALSE(lease.empty()) << created->text;
        core.execute("r", "remove_worktree", {{"worktree", lease}, {"force", true}});
      } else {
        core.execute("c", "create_worktree", {{"workspace", source}});
      }
      ASSERT_TRUE(test::eventually(row.when)) << core.program().output();
      core.program().signal(SIGKILL);
      core.program().wait();
    }
    startAgainAndSettle("next-" + std::to_string(round) + ".txt");
    expectOnlyWhatTheLedgerHolds();
  }
}

// SIGTERM while a worktree of a large repository is being filled: git and its world end at the
// stop, the core exits within a few seconds, never with a creation said done that is not, and
// the next start takes apart what the creation left.
TEST_F(StopAndReclaim, SigtermDuringAWorktreeCreationEndsItsGitAndTheNextStartUndoesIt) {
  makeRepository(5000);
  std::optional<FakeGateway::Received> answer;
  {
    Core core(dir, data, "core.txt");
    ASSERT_TRUE(core.registered()) << core.program().output();
    core.execute("c", "create_worktree", {{"workspace", source}});
    // The fill has begun: git has written the tree's own ".git" file.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& entry : fs::directory_iterator(data / "worktrees"))
        if (entry.path().filename() != "wt_zzzzzzzz" && fs::exists(entry.path() / ".git")) return true;
      return false;
    })) << core.program().output();
    const auto signalled = Clock::now();
    core.program().signal(SIGTERM);
    EXPECT_EQ(core.program().wait(), 0) << core.program().output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << "[ measure ] SIGTERM during a worktree creation of 5000 files: exit after " << took.count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(20));
    answer = core.gateway().waitForFrame("executeResult", "c", std::chrono::milliseconds(0));
  }
  if (answer && !answer->frame["result"].contains("error")) {
    // Done before the stop came: a whole lease.
    EXPECT_FALSE(answer->frame["result"].value("worktree", "").empty()) << answer->text;
  }
  startAgainAndSettle("next.txt");
  expectOnlyWhatTheLedgerHolds();
}

// A content digest of every file of a tree, for before/after comparisons of large trees.
std::map<std::string, std::size_t> digests(const fs::path& root) {
  std::map<std::string, std::size_t> out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) out[rel] = 1;
    else if (it->is_regular_file()) out[rel] = std::hash<std::string>{}(test::readFile(it->path()));
    else if (it->is_directory()) out[rel] = 0;
  }
  return out;
}

// SIGTERM during a long restore: the restore ends between two files, the core exits within a
// few seconds, an answer (if one is sent) is the stop's error or a whole restore, and the next
// start's recovery leaves the workspace whole, as before the restore or as the snapshot.
TEST_F(StopAndReclaim, SigtermDuringALongRestoreEndsItAndTheNextStartRecovers) {
  const fs::path ws = dir / "ws";
  const std::string big(1 << 20, 'b');
  for (int i = 0; i < 30; ++i) test::writeFile(ws / "big" / ("b" + std::to_string(i)), big + std::to_string(i));
  for (int i = 0; i < 2000; ++i) test::writeFile(ws / ("s" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "snap " + std::to_string(i));
  std::string wsId;
  {
    WorkspaceRegistry registry(data);
    registry.load();
    auto added = registry.add(ws.string(), "ws", WorkspacePermission::READ_WRITE);
    ASSERT_TRUE(added.ok) << added.error;
    wsId = added.workspace.id;
  }
  const auto snapshot = digests(ws);
  std::optional<FakeGateway::Received> answer;
  std::map<std::string, std::size_t> changed;
  {
    Core core(dir, data, "core.txt");
    ASSERT_TRUE(core.registered()) << core.program().output();
    core.execute("k", "create_checkpoint", {{"workspace", wsId}});
    auto taken = core.gateway().waitForFrame("executeResult", "k");
    ASSERT_TRUE(taken);
    const std::string checkpoint = taken->frame["result"].value("checkpoint", "");
    ASSERT_FALSE(checkpoint.empty()) << taken->text;
    for (int i = 0; i < 30; ++i) test::writeFile(ws / "big" / ("b" + std::to_string(i)), "edited " + std::to_string(i));
    for (int i = 0; i < 2000; ++i) test::writeFile(ws / ("s" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "edited " + std::to_string(i));
    changed = digests(ws);
    core.execute("r", "restore_checkpoint", {{"workspace", wsId}, {"checkpoint", checkpoint}});
    // The restore is under way: its staging folder is there.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& entry : fs::directory_iterator(ws))
        if (entry.path().filename().string().rfind(".vodevuva-restore-", 0) == 0) return true;
      return core.gateway().waitForFrame("executeResult", "r", std::chrono::milliseconds(0)).has_value();
    })) << core.program().output();
    const auto signalled = Clock::now();
    core.program().signal(SIGTERM);
    EXPECT_EQ(core.program().wait(), 0) << core.program().output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << "[ measure ] SIGTERM during a restore of 30 x 1 MiB and 2000 small files: exit after " << took.count()
              << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(20));
    answer = core.gateway().waitForFrame("executeResult", "r", std::chrono::milliseconds(0));
  }
  std::cout << "[ measure ] the restore's answer: "
            << (!answer ? std::string("none (the core had gone)") : answer->frame["result"].dump().substr(0, 200)) << "\n";
  if (answer) {
    const json& result = answer->frame["result"];
    if (result.contains("error")) {
      EXPECT_NE(result["error"].get<std::string>().find("正在停止"), std::string::npos) << answer->text;
    } else {
      EXPECT_EQ(result.value("verified", false), true) << answer->text;
    }
  }
  {
    Core next(dir, data, "next.txt");
    ASSERT_TRUE(next.registered()) << next.program().output();
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& entry : fs::directory_iterator(data / "checkpoints"))
        if (entry.path().filename().string().rfind("restore-", 0) == 0) return false;
      return true;
    })) << next.program().output();
    next.program().signal(SIGTERM);
    EXPECT_EQ(next.program().wait(), 0) << next.program().output();
  }
  const auto now = digests(ws);
  const bool whole = now == snapshot || now == changed;
  EXPECT_TRUE(whole) << "the workspace is neither as before the restore nor the snapshot";
  if (answer && !answer->frame["result"].contains("error")) {
    EXPECT_EQ(now, snapshot);
  }
}

}  // namespace
}  // namespace qm
