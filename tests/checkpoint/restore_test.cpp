#include "checkpoint_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CheckpointFixture;
using test::treeState;
namespace fs = std::filesystem;

class Restore : public CheckpointFixture {
 protected:
  void baseline() {
    put("a.txt", "alpha\n");
    put("keep.txt", "kept");
    put("dir/b.txt", "beta");
    put("dir/deep/c.txt", "gamma");
    put("gone/d.txt", "delta");
    put("spot", "a file that becomes a directory");
  }
  // Every way a tree can differ from its snapshot, at once.
  void changeEverything() {
    put("a.txt", "edited");
    fs::remove_all(wsDir / "gone");
    put("new/inner/n.txt", "new file in new folders");
    put("dir/extra.txt", "added beside");
    fs::remove(wsDir / "spot");
    put("spot/inside.txt", "new file where a file was");
    fs::remove_all(wsDir / "dir/deep");
    put("dir/deep", "a file where a folder was");
  }
  bool leftovers() {
    for (auto& e : fs::directory_iterator(wsDir)) {
      if (e.path().filename().string().rfind(".vodevuva-restore-", 0) == 0) return true;
    }
    for (auto& e : fs::directory_iterator(dataDir / "checkpoints")) {
      if (e.path().filename().string().rfind("restore-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(Restore, EditsDeletionsAndAdditionsGoBack) {
  baseline();
  const auto before = treeState(wsDir);
  const std::string id = take();
  changeEverything();
  ASSERT_NE(treeState(wsDir), before);

  const json result = service->restore(workspace, id);
  EXPECT_EQ(result, (json{{"checkpoint", id}, {"deletedFiles", 4}, {"restoredFiles", 4}, {"verified", true}}));
  EXPECT_EQ(treeState(wsDir), before);
  EXPECT_FALSE(leftovers());
  // The same snapshot again: nothing to do.
  EXPECT_EQ(service->restore(workspace, id),
            (json{{"checkpoint", id}, {"deletedFiles", 0}, {"restoredFiles", 0}, {"verified", true}}));
  // And the workspace root stays even when everything in it goes.
  fs::remove_all(wsDir);
  fs::create_directories(wsDir);
  const std::string empty = take();
  put("x/y.txt", "y");
  EXPECT_EQ(service->restore(workspace, empty)["deletedFiles"], 1);
  EXPECT_TRUE(fs::is_directory(wsDir));
  EXPECT_TRUE(fs::is_empty(wsDir));
}

TEST_F(Restore, KeepsTheModeOfARewrittenFile) {
  put("run.sh", "#!/bin/sh\n");
  fs::permissions(wsDir / "run.sh", fs::perms(0751));
  const std::string id = take();
  put("run.sh", "changed");
  ASSERT_TRUE(service->restore(workspace, id)["verified"]);
  EXPECT_EQ(test::fileMode(wsDir / "run.sh") & 0777, 0751u);
}

class RestoreRefusals : public CheckpointFixture {
 protected:
  RestoreRefusals() : CheckpointFixture(CheckpointService::Limits{4, 8, 1000, 8}) {}
};

TEST_F(RestoreRefusals, EachLeavesTheTreeAsItWas) {
  put("a", "1");
  put("big", "more than eight bytes");
  const std::string id = take();
  Workspace other = workspace;
  other.id = "ws_other001";
  const std::string foreign = service->create(other, "", CheckpointKind::USER)["checkpoint"];

  // A hand-edited manifest whose path leads out of the workspace.
  const std::string escaping = take();
  const fs::path file = dataDir / "checkpoints" / escaping / "manifest.json";
  json edited = json::parse(test::readFile(file));
  edited["files"][0]["path"] = "../outside";
  test::writeFile(file, edited.dump());

  put("b", "2");
  put("big", "changed, and never captured");
  const auto before = treeState(wsDir);
  struct Case {
    std::string id;
    json expected;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"nope", json{{"error", "无效的 checkpoint id"}}, nullptr},
      {"ck_missing00", json{{"error", "checkpoint 不存在或已被清理：ck_missing00"}}, nullptr},
      {foreign, json{{"error", "checkpoint 不属于该 workspace"}}, nullptr},
      {escaping, json{{"error", "checkpoint 清单损坏：" + escaping}}, nullptr},
      {id,
       json{{"error", "以下文件的快照内容未被捕获（超预算），无法恢复；整体拒绝以避免部分恢复。"},
            {"unrestorable", {"big"}}},
       nullptr},
      {id, json{{"error", "当前工作区文件数超过上限，拒绝恢复以避免遗漏新增文件。"}},
       [&] { put("c", "3"), put("d", "4"); }},
  };
  for (const auto& c : cases) {
    if (c.setUp) c.setUp();
    const auto state = treeState(wsDir);
    EXPECT_EQ(service->restore(workspace, c.id), c.expected) << c.id;
    EXPECT_EQ(treeState(wsDir), state) << c.id;
  }
  (void)before;
}

TEST_F(RestoreRefusals, ClippedSnapshotAndUnrestorableListOfFive) {
  for (const char* name : {"1", "2", "3", "4", "5"}) put(name, "x");
  const std::string clipped = take();
  EXPECT_EQ(service->restore(workspace, clipped),
            (json{{"error", "该 checkpoint 建立时文件数超上限，快照不完整，拒绝恢复。"}}));

  CheckpointService small(dataDir, CheckpointService::Limits{100, 1, 1000, 8});
  fs::remove_all(wsDir);
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) put(name, "two");
  const std::string id = small.create(workspace, "", CheckpointKind::USER)["checkpoint"];
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) put(name, "changed");
  const auto state = treeState(wsDir);
  const json refused = small.restore(workspace, id);
  EXPECT_EQ(refused["unrestorable"], (json{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(treeState(wsDir), state);
}

// A failure at any change of the writing phase leaves the tree exactly as it was before.
TEST_F(Restore, AFailureAtAnyStepUndoesEverything) {
  baseline();
  const std::string id = take();
  changeEverything();
  const auto changed = treeState(wsDir);
  int steps = 0;
  service->setRestoreFault([&](int step) {
    steps = std::max(steps, step);
    return CheckpointService::Fault::NONE;
  });
  ASSERT_TRUE(service->restore(workspace, id)["verified"]);
  ASSERT_GT(steps, 8);
  for (int failAt = 1; failAt <= steps; ++failAt) {
    fs::remove_all(wsDir);
    fs::create_directories(wsDir);
    for (const auto& [path, what] : changed) {
      if (what == "dir") fs::create_directories(wsDir / path);
      if (what.rfind("file:", 0) == 0) test::writeFile(wsDir / path, what.substr(5));
    }
    ASSERT_EQ(treeState(wsDir), changed);
    service->setRestoreFault([failAt](int step) {
      return step == failAt ? CheckpointService::Fault::FAIL : CheckpointService::Fault::NONE;
    });
    const json result = service->restore(workspace, id);
    EXPECT_EQ(result["error"], "恢复失败，已撤销本次恢复的全部改动，工作区保持恢复前的状态；请检查 failedPaths。")
        << failAt;
    EXPECT_EQ(result["verified"], false);
    EXPECT_FALSE(result.contains("partial"));
    EXPECT_EQ(treeState(wsDir), changed) << "failed at step " << failAt;
    EXPECT_FALSE(leftovers()) << failAt;
  }
}

// A crash in the middle is undone at the next start from the journal.
TEST_F(Restore, RecoveryUndoesAnInterruptedRestore) {
  baseline();
  const std::string id = take();
  changeEverything();
  const auto changed = treeState(wsDir);
  for (int crashAt : {1, 3, 6, 9}) {
    service->setRestoreFault([crashAt](int step) {
      return step == crashAt ? CheckpointService::Fault::CRASH : CheckpointService::Fault::NONE;
    });
    EXPECT_TRUE(service->restore(workspace, id).contains("error"));
    EXPECT_TRUE(leftovers());
    CheckpointService next(dataDir);
    const auto lines = next.recover();
    ASSERT_EQ(lines.size(), 1u) << crashAt;
    EXPECT_NE(lines[0].find("undone"), std::string::npos) << lines[0];
    EXPECT_EQ(treeState(wsDir), changed) << "crashed at step " << crashAt;
    EXPECT_FALSE(leftovers());
  }
}

// Links swapped in after the snapshot carry no write and no deletion outside the workspace.
TEST_F(Restore, NeverWritesThroughALink) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::writeFile(outside / "f.txt", "outside file");
  test::writeFile(outside / "g.txt", "outside g");
  put("d/f.txt", "inside");
  put("g.txt", "inside g");
  const std::string id = take();
  fs::remove_all(wsDir / "d");
  fs::create_directory_symlink(outside, wsDir / "d");
  fs::remove(wsDir / "g.txt");
  fs::create_symlink(outside / "g.txt", wsDir / "g.txt");

  const json result = service->restore(workspace, id);
  EXPECT_EQ(result["verified"], true) << result.dump();
  EXPECT_EQ(test::readFile(outside / "f.txt"), "outside file");
  EXPECT_EQ(test::readFile(outside / "g.txt"), "outside g");
  EXPECT_FALSE(fs::is_symlink(wsDir / "d"));
  EXPECT_EQ(test::readFile(wsDir / "d/f.txt"), "inside");
  EXPECT_FALSE(fs::is_symlink(wsDir / "g.txt"));
  EXPECT_EQ(test::readFile(wsDir / "g.txt"), "inside g");
}

}  // namespace
}  // namespace qm
