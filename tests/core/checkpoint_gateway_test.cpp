#include <gtest/gtest.h>

#include "core_fixture.h"
#include "workspace/capabilities_fs.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;

class CheckpointOverGateway : public CoreFixture {
 protected:
  FakeGateway gateway;
};

// A remote agent's write carries its run and round: the turn checkpoint is taken first, and
// restoring it brings the old content back.
TEST_F(CheckpointOverGateway, WriteOfATurnRunsAfterItsCheckpoint) {
  std::filesystem::create_directories(dir / "ws");
  test::writeFile(dir / "ws" / "a.txt", "old");
  auto added = workspaces.add((dir / "ws").string(), "ws", WorkspacePermission::READ_WRITE);
  ASSERT_TRUE(added.ok);
  const std::string ws = added.workspace.id;
  registerFilesystemCapabilities(registry, workspaces);
  registerCheckpointCapabilities(registry, workspaces, checkpoints);
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));

  gateway.send(
      {{"type", "execute"},
       {"requestId", "w1"},
       {"capabilityId", "write_file"},
       {"args", {{"workspace", ws}, {"path", "a.txt"}, {"content", "new"}}},
       {"invocation", {{"runId", "run-12345678-abcd"}, {"round", 2}, {"workspace", ws}, {"access", "write"}}}});
  auto reply = gateway.waitForFrame("executeResult", "w1");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->frame["result"].contains("error")) << reply->text;
  EXPECT_EQ(test::readFile(dir / "ws" / "a.txt"), "new");

  const auto turn = checkpoints.latestId(ws);
  ASSERT_TRUE(turn);
  const json manifest = checkpoints.loadManifest(*turn);
  EXPECT_EQ(manifest["label"], "turn 2 · run run-1234");
  EXPECT_EQ(manifest["kind"], "TURN");

  gateway.send({{"type", "execute"},
                {"requestId", "r1"},
                {"capabilityId", "restore_checkpoint"},
                {"args", {{"workspace", ws}, {"checkpoint", *turn}}}});
  auto restored = gateway.waitForFrame("executeResult", "r1");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->frame["result"]["restoredFiles"], 1) << restored->text;
  EXPECT_EQ(test::readFile(dir / "ws" / "a.txt"), "old");
}

}  // namespace
}  // namespace qm
