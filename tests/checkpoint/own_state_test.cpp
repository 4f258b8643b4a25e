#include "checkpoint_fixture.h"
#include "platform/protected_folders.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A workspace holding the core's data folder, as a home folder does.
class CheckpointOwnStateTest : public test::CheckpointFixture {
 protected:
  CheckpointOwnStateTest() {
    put("src/a.txt", "a1");
    put(".platform-vodevuva/conversations/c1.json", "one");
    put(".platform-vodevuva/conversations/c2.json", "two");
    put(".platform-vodevuva/workspaces.json", "ws");
    EXPECT_TRUE(guard.add(own));
  }

  // The core goes on changing its state after the snapshot, the agent the user's files.
  void changeBoth() {
    fs::remove(own / "conversations" / "c1.json");
    put(".platform-vodevuva/conversations/c3.json", "three");
    put(".platform-vodevuva/workspaces.json", "ws2");
    put("src/a.txt", "a2");
    put("src/b.txt", "b");
  }

  // Neither the report nor the restore may touch the data folder; the user's files come back.
  // What a snapshot holds of the data folder is not put back: the folder is named, and the
  // restore is not verified.
  void expectOnlyUserFilesRestored(const std::string& id, bool snapshotHoldsIt = false) {
    const auto ownBefore = test::treeState(own);
    const json report = service->diff(workspace, id);
    std::set<std::string> reported;
    for (const json& change : report["changes"]) reported.insert(change["path"].get<std::string>());
    EXPECT_EQ(reported, (std::set<std::string>{"src/a.txt", "src/b.txt"})) << report.dump();

    const json restored = service->restore(workspace, id);
    EXPECT_EQ(restored.value("verified", false), !snapshotHoldsIt) << restored.dump();
    EXPECT_EQ(restored.value("notRestored", json::array()),
              snapshotHoldsIt ? json::array({".platform-vodevuva"}) : json::array())
        << restored.dump();
    EXPECT_FALSE(restored.contains("error")) << restored.dump();
    EXPECT_EQ(test::treeState(own), ownBefore);
    EXPECT_EQ(test::readFile(wsDir / "src" / "a.txt"), "a1");
    EXPECT_FALSE(fs::exists(wsDir / "src" / "b.txt"));
  }

  fs::path own = wsDir / ".platform-vodevuva";
  pf::ProtectedFolders guard;
};

TEST_F(CheckpointOwnStateTest, TheSnapshotHoldsNoneOfItAndRestoreLeavesItAlone) {
  service->protect(&guard);
  const std::string id = take();
  EXPECT_EQ(filesOf(id), (std::set<std::string>{"src/a.txt"}));
  changeBoth();
  expectOnlyUserFilesRestored(id);
}

TEST_F(CheckpointOwnStateTest, ASnapshotTakenBeforeItWasProtectedRestoresNothingIntoIt) {
  const std::string id = take();
  service->protect(&guard);
  changeBoth();
  expectOnlyUserFilesRestored(id, true);
}

TEST_F(CheckpointOwnStateTest, AWorkspaceInsideItCannotBeCheckpointed) {
  service->protect(&guard);
  workspace.hostPath = own / "conversations";
  identifyRoot(workspace);
  const json created = service->create(workspace, "t", CheckpointKind::USER);
  EXPECT_FALSE(created.value("complete", true)) << created.dump();
  EXPECT_EQ(created.value("fileCount", -1), 0) << created.dump();
}

}  // namespace
}  // namespace qm
