#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"
#include "workspace/capabilities_fs.h"
#include "workspace/workspace.h"
#include "worktree/capabilities_worktree.h"
#include "worktree/worktree.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Workspaces `outer` and `outer/inner`; what runs in `outer` swaps `inner` for a link to a folder
// outside every workspace. Every door to `inner` then refuses with one text, and nothing outside
// is read or changed.
class SwappedRoot : public ::testing::Test {
 protected:
  SwappedRoot() {
    fs::create_directories(inner);
    fs::create_directories(outside / "sub");
    test::writeFile(inner / "a.txt", "inside");
    test::writeFile(outside / "secret.txt", "outside-text");
    test::writeFile(outside / "sub" / "deep.txt", "outside-deep");
    workspaces.add(outer.string(), "outer", WorkspacePermission::FULL);
    innerId = workspaces.add(inner.string(), "inner", WorkspacePermission::FULL).workspace.id;
    registerCheckpointCapabilities(registry, workspaces, checkpoints);
    registerFilesystemCapabilities(registry, workspaces);
    registerWorktreeCapabilities(registry, worktrees);
  }
  json call(const std::string& name, json args) {
    args["workspace"] = innerId;
    return registry.find(name)->handler(args);
  }
  void swap() {
    fs::rename(inner, outer / "inner.real");
    fs::create_directory_symlink(outside, inner);
  }
  void swapBack() {
    fs::remove(inner);
    fs::rename(outer / "inner.real", inner);
  }

  test::TempDir dir;
  fs::path outer = dir / "outer";
  fs::path inner = outer / "inner";
  fs::path outside = dir / "outside";
  WorkspaceRegistry workspaces{dir / "data"};
  CheckpointService checkpoints{dir / "data"};
  WorktreeService worktrees{dir / "data", workspaces};
  CapabilityRegistry registry;
  std::string innerId;
};

TEST_F(SwappedRoot, EveryDoorRefusesWithOneTextAndNothingOutsideIsReadOrChanged) {
  const std::string before = call("create_checkpoint", json::object())["checkpoint"].get<std::string>();
  ASSERT_FALSE(before.empty());
  test::writeFile(inner / "added.txt", "later");
  swap();
  const auto outsideBefore = test::treeState(outside);
  const std::string refusal = swappedRootText(*workspaces.find(innerId));
  EXPECT_NE(refusal.find(inner.string()), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(outside.string()), std::string::npos) << refusal;

  struct Case {
    const char* capability;
    json args;
  };
  const Case cases[] = {
      {"show_changes", json::object()},
      {"show_changes", {{"checkpoint", before}}},
      {"create_checkpoint", json::object()},
      {"restore_checkpoint", {{"checkpoint", before}}},
      {"create_worktree", json::object()},
      {"find_files", {{"pattern", "*"}}},
      {"list_directory", {{"path", ""}}},
      {"read_file", {{"path", "secret.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + c.args.dump());
    const json answer = call(c.capability, c.args);
    EXPECT_EQ(answer.value("error", std::string()), refusal) << answer.dump();
    EXPECT_EQ(answer.dump().find("outside-"), std::string::npos) << answer.dump();
    EXPECT_EQ(test::treeState(outside), outsideBefore);
  }
  // No snapshot was taken through the link, so none can carry the outside in later.
  EXPECT_EQ(checkpoints.latestId(innerId), before);

  // The folder put back is the workspace again, and its snapshot restores into it alone.
  swapBack();
  const json restored = call("restore_checkpoint", {{"checkpoint", before}});
  EXPECT_EQ(restored.value("verified", false), true) << restored.dump();
  EXPECT_FALSE(fs::exists(inner / "added.txt"));
  EXPECT_EQ(test::readFile(inner / "a.txt"), "inside");
  EXPECT_EQ(test::treeState(outside), outsideBefore);
}

// A root renamed away names itself, says it is gone and what to do, in every door.
TEST_F(SwappedRoot, ARootRenamedAwayIsNamedInEveryRefusal) {
  ASSERT_TRUE(call("create_checkpoint", json::object()).contains("checkpoint"));
  fs::rename(inner, outer / "inner.moved");
  const std::string gone = rootGoneText(*workspaces.find(innerId));
  EXPECT_NE(gone.find(inner.string()), std::string::npos) << gone;
  for (const char* capability : {"show_changes", "create_checkpoint", "create_worktree"}) {
    SCOPED_TRACE(capability);
    EXPECT_EQ(call(capability, json::object()).value("error", std::string()), gone);
  }
  for (const char* capability : {"find_files", "list_directory"}) {
    SCOPED_TRACE(capability);
    EXPECT_EQ(call(capability, {{"pattern", "*"}, {"path", ""}}).value("error", std::string()), "路径不存在：" + gone);
  }
}

}  // namespace
}  // namespace qm
