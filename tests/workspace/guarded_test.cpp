/*
 * Drives workspace and device capabilities through guardedExecuteCapability rather than calling
 * their handlers directly, so admission, checkpoint and the handler's own checks are seen
 * together. The fixture's run turns a capability name, its arguments, an admitted workspace id and
 * an access word into one invocation. The policy, the checkpoint recorder and the guard are
 * fixture members, so they last across the calls of a test. The tests then compare the returned
 * JSON, the files under root and the workspace ids the recorder collected.
 */
#include <mutex>

#include "capability/guarded_execution.h"
#include "workspace/capabilities_device.h"
#include "workspace_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stores no checkpoint; it only notes which workspace one was asked for, so a test can check both
// the number of requests and their order.
class CountingCheckpoints : public CheckpointCreator {
 public:
  json create(const Workspace& workspace, const std::string&) override {
    std::lock_guard lock(mutex);
    workspaces.push_back(workspace.id);
    return {{"checkpoint", "cp"}};
  }
  std::mutex mutex;
  std::vector<std::string> workspaces;
};

// The guarded road into the handlers, against the real registry.
class GuardedWorkspaceTest : public test::WorkspaceFixture {
 protected:
  // An admitted id travels in the invocation, not in the arguments. To have the handler look the
  // workspace up itself, a test passes "" here and puts "workspace" into the arguments.
  json run(const std::string& name, json arguments, const std::string& admitted, const std::string& access) {
    runtime::ToolInvocation invocation;
    invocation.name = name;
    invocation.arguments = std::move(arguments);
    invocation.workspace = admitted;
    invocation.access = runtime::parseWorkspaceAccess(access);
    // Run id and round are fixed, so the calls of one test belong to the same turn. The device
    // test needs this to see a single checkpoint for two calls.
    invocation.runId = "run-12345678";
    invocation.round = 1;
    return guardedExecuteCapability(capabilities, policy, registry, checkpoints, guard, invocation);
  }

  CapabilityPolicy policy;
  CountingCheckpoints checkpoints;
  InvocationGuard guard;
};

TEST_F(GuardedWorkspaceTest, WriteIsAdmittedOnAWritableWorkspace) {
  const std::string id = addWorkspace(WorkspacePermission::READ_WRITE);
  json result = run("write_file", {{"path", "note.txt"}, {"content", "hi\n"}}, id, "write");
  // "hi\n" is three bytes and one line, and the file did not exist before, so nothing is removed.
  EXPECT_EQ(result, json({{"path", "note.txt"}, {"bytesWritten", 3}, {"appended", false}, {"linesAdded", 1},
                          {"linesRemoved", 0}}));
  EXPECT_EQ(test::readFile(root / "note.txt"), "hi\n");
  EXPECT_EQ(checkpoints.workspaces, std::vector<std::string>{id});  // taken before the write
  EXPECT_EQ(run("read_file", {{"path", "note.txt"}}, id, "read")["content"], "hi\n");
}

TEST_F(GuardedWorkspaceTest, WriteIsRefusedOnAReadOnlyWorkspace) {
  const std::string id = addWorkspace(WorkspacePermission::READ_ONLY, "docs");
  // Both roads give this same text; only the guarded path adds an errorCode to it.
  const std::string refusal = "工作区 docs 的权限档位是 READ_ONLY，此操作需要 READ_WRITE。请在 Vodevuva 界面调整。";
  EXPECT_EQ(run("write_file", {{"path", "note.txt"}, {"content", "x"}}, id, "write"),
            json({{"error", refusal}, {"errorCode", "PERMISSION_DENIED"}}));
  // Not admitted to a workspace: the guarded path compares no level, the handler does.
  EXPECT_EQ(run("write_file", {{"workspace", id}, {"path", "note.txt"}, {"content", "x"}}, "", "none"),
            json({{"error", refusal}}));
  EXPECT_EQ(run("make_directory", {{"workspace", id}, {"path", "d"}}, "", "none"), json({{"error", refusal}}));
  EXPECT_FALSE(fs::exists(root / "note.txt"));
  EXPECT_FALSE(fs::exists(root / "d"));
  // Reading is still allowed.
  test::writeFile(root / "r.txt", "r");
  EXPECT_EQ(run("read_file", {{"path", "r.txt"}}, id, "read")["content"], "r");
}

TEST_F(GuardedWorkspaceTest, ReadOnlyCallCannotWriteAndTypeErrorsBecomeErrors) {
  const std::string id = addWorkspace(WorkspacePermission::FULL);
  // The workspace is FULL, so this refusal comes from the "read" access of the call and not from
  // the workspace's level.
  EXPECT_EQ(run("write_file", {{"path", "n"}, {"content", "x"}}, id, "read"),
            json({{"error", "a read-only task cannot invoke a mutating capability"}, {"errorCode", "PERMISSION_DENIED"}}));
  // A number where a string is expected must come back as error JSON, not as an exception leaving
  // run.
  json typed = run("read_file", {{"path", 5}}, id, "read");
  ASSERT_TRUE(typed.contains("error"));
  EXPECT_NE(typed["error"].get<std::string>().find("type must be string"), std::string::npos) << typed.dump();
  EXPECT_EQ(run("write_file", {{"workspace", "ws_nope"}, {"path", "n"}, {"content", "x"}}, "", "none")["errorCode"],
            "WORKSPACE_NOT_FOUND");
}

// Their effect is not known to be read-only: a read task is refused them, and in a run they
// take the turn's checkpoint like any call that may change something.
TEST_F(GuardedWorkspaceTest, DeviceCapabilitiesAreRefusedToAReadTaskAndTakeTheTurnCheckpoint) {
  registerCoreCapabilities(capabilities, "1.0");
  const std::string id = addWorkspace(WorkspacePermission::READ_WRITE);
  for (const char* name : {"system_info", "device_time"}) {
    EXPECT_EQ(run(name, json::object(), id, "read"),
              json({{"error", "a read-only task cannot invoke a mutating capability"}, {"errorCode", "PERMISSION_DENIED"}}))
        << name;
  }
  // Refused calls take no checkpoint, so the one counted below belongs to the admitted calls.
  EXPECT_TRUE(checkpoints.workspaces.empty());
  json info = run("system_info", json::object(), id, "write");
  EXPECT_FALSE(info.contains("error")) << info.dump();
  EXPECT_EQ(info["vodevuvaVersion"], "1.0");
  json time = run("device_time", json::object(), id, "write");
  EXPECT_FALSE(time.contains("error")) << time.dump();
  EXPECT_TRUE(time.contains("epochMillis"));
  EXPECT_EQ(checkpoints.workspaces, std::vector<std::string>{id});  // one per round and workspace
  // Without an admitted workspace no level applies.
  EXPECT_FALSE(run("device_time", json::object(), "", "read").contains("error"));
}

}  // namespace
}  // namespace qm
