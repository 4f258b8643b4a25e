/*
 * Runs the checkpoint capabilities through the handlers found by name in the registry, against a
 * read-only and a read-write workspace in one temporary folder. The fixture creates both folders,
 * registers them for their handles and then registers the capabilities, so a test needs only a
 * name and JSON arguments. The tests pin the published definitions, the exact refusals, and a full
 * round of snapshot, edit, report and restore. The capabilities and the tests share one checkpoint
 * service, so a snapshot taken by one call is seen by the next.
 */
#include "capability/capability.h"
#include "checkpoint_fixture.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class Capabilities : public ::testing::Test {
 protected:
  Capabilities() {
    fs::create_directories(dir / "ro");
    fs::create_directories(dir / "rw");
    test::writeFile(dir / "rw" / "a.txt", "old");
    roId = workspaces.add((dir / "ro").string(), "ro", WorkspacePermission::READ_ONLY).workspace.id;
    rwId = workspaces.add((dir / "rw").string(), "rw", WorkspacePermission::READ_WRITE).workspace.id;
    registerCheckpointCapabilities(registry, workspaces, checkpoints);
  }
  // The name must be registered, as the result of find is dereferenced without a check. What the
  // handler throws passes straight through to the test.
  json call(const std::string& name, const json& args) { return registry.find(name)->handler(args); }

  // Declared first because the members below build their data path from it; being destroyed in
  // reverse order, they are gone before the folder object is.
  test::TempDir dir;
  WorkspaceRegistry workspaces{dir / "data"};
  CheckpointService checkpoints{dir / "data"};
  CapabilityRegistry registry;
  std::string roId, rwId;
};

TEST_F(Capabilities, Definitions) {
  const json workspaceProp = {{"type", "string"},
                              {"description", "Workspace handle from list_workspaces (never a host path)."}};
  const json checkpointProp = {{"type", "string"},
                               {"description", "Checkpoint handle returned by create_checkpoint (ck_xxx)."}};
  struct Case {
    std::string name, displayName, effect, description;
    json parameters;
  };
  const Case cases[] = {
      {"create_checkpoint",
       "创建工作区快照",
       "WRITE",
       "Snapshot the current workspace state so later changes (including changes made by shell commands) can be "
       "diffed and restored.",
       {{"type", "object"},
        {"properties",
         {{"workspace", workspaceProp},
          {"label", {{"type", "string"}, {"description", "Optional human-readable label."}}}}},
        {"required", {"workspace"}}}},
      {"show_changes",
       "查看快照差异",
       "READ_ONLY",
       "Diff the current workspace state against a checkpoint (latest by default). Captures file tool and shell "
       "command changes alike.",
       {{"type", "object"},
        {"properties", {{"workspace", workspaceProp}, {"checkpoint", checkpointProp}}},
        {"required", {"workspace"}}}},
      {"restore_checkpoint",
       "恢复工作区快照",
       "WRITE",
       "Rewind the workspace to a checkpoint: restores modified/deleted files and removes files added since. "
       "Requires READ_WRITE. All-or-nothing.",
       {{"type", "object"},
        {"properties", {{"workspace", workspaceProp}, {"checkpoint", checkpointProp}}},
        {"required", {"workspace", "checkpoint"}}}},
  };
  auto list = registry.snapshot();
  // An ASSERT, since the loop indexes three entries. The snapshot has to list them in the order of
  // the table.
  ASSERT_EQ(list->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& def = (*list)[i];
    const Case& c = cases[i];
    EXPECT_EQ(def.name, c.name);
    EXPECT_EQ(def.displayName, c.displayName);
    EXPECT_EQ(enumText(def.effect), c.effect);
    EXPECT_EQ(def.description, c.description);
    // Compared as JSON values: the order of keys in an object does not matter, but the order of
    // names in the "required" array does.
    EXPECT_EQ(def.parameters, c.parameters) << c.name;
    EXPECT_EQ(def.scope, CapabilityScope::DEVICE);
    EXPECT_EQ(def.source, "builtin");
  }
}

TEST_F(Capabilities, Answers) {
  // The refusal text is asked of the registry itself, so the table row follows its wording instead
  // of repeating it.
  const std::string permission = workspaces.checkPermission(*workspaces.find(roId), WorkspacePermission::READ_WRITE);
  struct Case {
    std::string name;
    json args;
    json error;  // null: a success
  };
  const Case cases[] = {
      {"create_checkpoint", {{"workspace", "ws_nope"}}, "未知的 workspace：ws_nope"},
      {"show_changes", {{"workspace", ""}}, "未知的 workspace："},
      {"restore_checkpoint", {{"workspace", "ws_nope"}, {"checkpoint", "ck_x"}}, "未知的 workspace：ws_nope"},
      // The level is checked before the checkpoint argument is looked at.
      {"restore_checkpoint", {{"workspace", roId}, {"checkpoint", ""}}, permission},
      {"restore_checkpoint",
       {{"workspace", rwId}, {"checkpoint", ""}},
       "restore_checkpoint 必须显式指定 checkpoint id，不做隐式回滚。"},
      {"show_changes", {{"workspace", roId}}, "该工作区还没有 checkpoint，请先调用 create_checkpoint。"},
      {"create_checkpoint", {{"workspace", roId}}, nullptr},  // no level demanded
      {"show_changes", {{"workspace", roId}}, nullptr},
  };
  // The rows run in order on shared state: show_changes on the read-only workspace is refused
  // first, then create_checkpoint succeeds there, and only then does the same show_changes call
  // succeed.
  for (const auto& c : cases) {
    const json result = call(c.name, c.args);
    if (c.error.is_null()) {
      EXPECT_FALSE(result.contains("error")) << c.name << result.dump();
    } else {
      // The whole object is compared, so a refusal may carry nothing besides its error text.
      EXPECT_EQ(result, (json{{"error", c.error}})) << c.name << c.args.dump();
    }
  }
  // Arguments of the wrong JSON type are not turned into an error object: a number as label, or an
  // array in place of the argument object, leaves the handler as an exception.
  EXPECT_THROW(call("create_checkpoint", {{"workspace", rwId}, {"label", 5}}), json::type_error);
  EXPECT_THROW(call("show_changes", json::array()), json::type_error);
}

TEST_F(Capabilities, CreateShowAndRestoreRoundTrip) {
  const json created = call("create_checkpoint", {{"workspace", rwId}, {"label", "before"}});
  const std::string id = created["checkpoint"];
  EXPECT_EQ(checkpoints.loadManifest(id)["kind"], "USER");
  // "new" is as long as "old", so the size alone does not give this change away.
  test::writeFile(dir / "rw" / "a.txt", "new");
  // No checkpoint is named, so the report has to pick the latest one, which is the one just
  // created.
  const json changes = call("show_changes", {{"workspace", rwId}});
  EXPECT_EQ(changes["checkpoint"], id);
  EXPECT_EQ(changes["changeCount"], 1);
  const json restored = call("restore_checkpoint", {{"workspace", rwId}, {"checkpoint", id}});
  EXPECT_EQ(restored["restoredFiles"], 1);
  EXPECT_EQ(test::readFile(dir / "rw" / "a.txt"), "old");
}

}  // namespace
}  // namespace qm
