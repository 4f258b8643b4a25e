/*
 * Drives a running core through a fake gateway to check two guards around a remote file write: a
 * checkpoint to return to, and a key under which one write runs once. Each test adds a workspace,
 * registers capabilities, starts the core's loop thread and waits for its register frame before
 * sending execute frames. Replies are matched by request id, and the file on disk is checked after
 * the reply, so the checks do not race the write.
 */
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
  // Derived members are destroyed before the base destructor runs, so it is finish() in TearDown
  // that stops the core while this gateway still exists.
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
  // The round gives the turn number, and the run id is cut to its first eight characters:
  // run-12345678-abcd becomes run-1234.
  EXPECT_EQ(manifest["label"], "turn 2 · run run-1234");
  EXPECT_EQ(manifest["kind"], "TURN");

  gateway.send({{"type", "execute"},
                {"requestId", "r1"},
                {"capabilityId", "restore_checkpoint"},
                {"args", {{"workspace", ws}, {"checkpoint", *turn}}}});
  auto restored = gateway.waitForFrame("executeResult", "r1");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->frame["result"]["restoredFiles"], 1) << restored->text;
  // Getting old back proves the order: a checkpoint taken after the write would have held new.
  EXPECT_EQ(test::readFile(dir / "ws" / "a.txt"), "old");
}

// A gateway's key names one write: reused with other content it is refused and the file keeps
// what the first wrote; the same write again is told as the first result, not run.
TEST_F(CheckpointOverGateway, AReusedKeyWritesOnce) {
  std::filesystem::create_directories(dir / "ws");
  auto added = workspaces.add((dir / "ws").string(), "ws", WorkspacePermission::READ_WRITE);
  ASSERT_TRUE(added.ok);
  const std::string ws = added.workspace.id;
  registerFilesystemCapabilities(registry, workspaces);
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(gateway.waitForFrame("register"));
  // The key and path are the same for each call; the request id and the content are what vary.
  const auto write = [&](const std::string& requestId, const std::string& content) {
    gateway.send({{"type", "execute"},
                  {"requestId", requestId},
                  {"capabilityId", "write_file"},
                  {"args", {{"workspace", ws}, {"path", "a.txt"}, {"content", content}}},
                  {"invocation", {{"idempotencyKey", "key-7"}}}});
    auto reply = gateway.waitForFrame("executeResult", requestId);
    return reply ? reply->frame["result"] : json();
  };
  const json first = write("w1", "first");
  EXPECT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(write("w2", "second"),
            (json{{"error", "Idempotency key key-7 was already used for another call on this device; nothing was run."}}));
  EXPECT_EQ(test::readFile(dir / "ws" / "a.txt"), "first");
  // w3 is a new request id with the key and arguments of w1, so a repeat is recognised by the call
  // itself. Apart from the deduplicated marker, its result must equal the first one.
  json again = write("w3", "first");
  EXPECT_EQ(again["deduplicated"], true);
  again.erase("deduplicated");
  EXPECT_EQ(again, first);
  EXPECT_EQ(test::readFile(dir / "ws" / "a.txt"), "first");
}

}  // namespace
}  // namespace qm
