#include <sys/stat.h>
#include <unistd.h>

#include "checkpoint_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CheckpointFixture;
namespace fs = std::filesystem;

// The checkpoint and file capabilities run in a process without the right to read past
// permissions, as a core started by a normal user: root keeps its uid but loses the capabilities.
class WithoutReadRights : public CheckpointFixture {
 protected:
  // `shell` goes first, for limits such as "ulimit -n 256;".
  json call(const std::string& capability, const json& arguments, const std::string& shell = "") {
    std::string command = shell + "exec ";
    if (::geteuid() == 0) command += "setpriv --bounding-set=-dac_override,-dac_read_search ";
    command += test::shellQuoted(QM_CAPABILITY_DRIVER) + " " + test::shellQuoted(dataDir.string()) + " " +
               test::shellQuoted(wsDir.string()) + " " + capability + " " + test::shellQuoted(arguments.dump());
    const test::ShellResult run = test::runShell(command);
    EXPECT_EQ(run.code, 0) << command;
    json result;
    EXPECT_NO_THROW(result = json::parse(run.out)) << run.out;
    return result;
  }
  static void lock(const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }
  static void unlock(const fs::path& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }
  static std::vector<std::string> changedPaths(const json& report, const std::string& status) {
    std::vector<std::string> paths;
    for (const json& change : report["changes"]) {
      if (change["status"] == status) paths.push_back(change["path"]);
    }
    return paths;
  }
};

// A folder the snapshot could not read is not empty: the file in it outlives checkpoint, unlock,
// edit and restore, and every answer on the way says the snapshot did not see it.
TEST_F(WithoutReadRights, ALockedFolderKeepsItsFilesThroughARestore) {
  put("a.txt", "first");
  put("locked/precious.txt", "precious");
  lock(wsDir / "locked");
  const json created = call("create_checkpoint", {{"label", "t"}});
  ASSERT_TRUE(created.contains("checkpoint")) << created.dump();
  EXPECT_EQ(created["complete"], false) << created.dump();
  EXPECT_NE(created.value("warning", "").find("locked（Permission denied）"), std::string::npos) << created.dump();
  EXPECT_EQ(created["unread"], json::array({{{"path", "locked"}, {"reason", "Permission denied"}}}));
  const std::string id = created["checkpoint"];

  unlock(wsDir / "locked", 0755);
  put("a.txt", "second");
  const json report = call("show_changes", {{"checkpoint", id}});
  EXPECT_EQ(changedPaths(report, "added"), std::vector<std::string>{}) << report.dump();
  EXPECT_EQ(changedPaths(report, "modified"), std::vector<std::string>{"a.txt"}) << report.dump();
  EXPECT_EQ(report["unreadAtCheckpoint"], json::array({"locked"}));

  const json restored = call("restore_checkpoint", {{"checkpoint", id}});
  EXPECT_FALSE(restored.contains("error")) << restored.dump();
  EXPECT_EQ(restored["restoredFiles"], 1);
  EXPECT_EQ(restored["deletedFiles"], 0);
  EXPECT_EQ(restored["verified"], false);
  EXPECT_EQ(restored["leftInPlace"], json::array({"locked"}));
  EXPECT_EQ(test::readFile(wsDir / "a.txt"), "first");
  EXPECT_EQ(test::readFile(wsDir / "locked/precious.txt"), "precious");

  // Still locked when the restore runs: the rest goes back all the same.
  put("a.txt", "third");
  lock(wsDir / "locked");
  const json again = call("restore_checkpoint", {{"checkpoint", id}});
  EXPECT_EQ(again["restoredFiles"], 1) << again.dump();
  EXPECT_EQ(again["verified"], false);
  unlock(wsDir / "locked", 0755);
  EXPECT_EQ(test::readFile(wsDir / "a.txt"), "first");
  EXPECT_EQ(test::readFile(wsDir / "locked/precious.txt"), "precious");
}

// A file the snapshot could not read is named with its reason, and a restore leaves it as it
// finds it instead of refusing for good.
TEST_F(WithoutReadRights, AnUnreadableFileIsNamedAndLeftAsItIs) {
  put("a.txt", "first");
  put("secret.txt", "hidden");
  lock(wsDir / "secret.txt");
  const json created = call("create_checkpoint", {{"label", "t"}});
  EXPECT_EQ(created["complete"], false) << created.dump();
  const std::string warning = created.value("warning", "");
  EXPECT_NE(warning.find("secret.txt（Permission denied）"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("内容预算"), std::string::npos) << warning;
  const std::string id = created["checkpoint"];

  unlock(wsDir / "secret.txt", 0644);
  put("secret.txt", "changed since");
  put("a.txt", "second");
  const json restored = call("restore_checkpoint", {{"checkpoint", id}});
  EXPECT_FALSE(restored.contains("error")) << restored.dump();
  EXPECT_EQ(restored["verified"], false);
  EXPECT_EQ(restored["leftInPlace"], json::array({"secret.txt"}));
  EXPECT_EQ(test::readFile(wsDir / "a.txt"), "first");
  EXPECT_EQ(test::readFile(wsDir / "secret.txt"), "changed since");
}

// A staging folder that cannot be made is what the failure names, and nothing changes.
TEST_F(WithoutReadRights, AStagingFolderThatCannotBeMadeIsNamed) {
  put("a.txt", "first");
  const json created = call("create_checkpoint", {{"label", "t"}});
  put("a.txt", "second");
  ASSERT_EQ(::chmod(wsDir.c_str(), 0555), 0);
  const json failed = call("restore_checkpoint", {{"checkpoint", created["checkpoint"]}});
  ASSERT_EQ(::chmod(wsDir.c_str(), 0755), 0);
  ASSERT_TRUE(failed.contains("failedPaths")) << failed.dump();
  ASSERT_EQ(failed["failedPaths"].size(), 1u);
  EXPECT_EQ(failed["failedPaths"][0].get<std::string>().rfind(".vodevuva-restore-", 0), 0u) << failed.dump();
  EXPECT_FALSE(failed.contains("partial"));
  EXPECT_EQ(test::readFile(wsDir / "a.txt"), "second");
}

// A folder that cannot be read now, and could be when the snapshot was taken, stops the restore
// before anything changes.
TEST_F(WithoutReadRights, AFolderLockedSinceTheSnapshotStopsTheRestore) {
  put("a.txt", "first");
  put("open/f.txt", "f");
  const json created = call("create_checkpoint", {{"label", "t"}});
  EXPECT_EQ(created["complete"], true) << created.dump();
  put("a.txt", "second");
  lock(wsDir / "open");
  const json refused = call("restore_checkpoint", {{"checkpoint", created["checkpoint"]}});
  unlock(wsDir / "open", 0755);
  EXPECT_EQ(refused["unread"], json::array({{{"path", "open"}, {"reason", "Permission denied"}}})) << refused.dump();
  EXPECT_EQ(test::readFile(wsDir / "a.txt"), "second");
  EXPECT_EQ(test::readFile(wsDir / "open/f.txt"), "f");
}

// A search that could not look everywhere says where it could not and why; one far deeper than
// the descriptors the process may hold still looks everywhere.
TEST_F(WithoutReadRights, FindFilesSaysWhereItCouldNotLook) {
  put("top.txt", "t");
  put("locked/inside.txt", "i");
  lock(wsDir / "locked");
  const json found = call("find_files", {{"pattern", "*.txt"}});
  unlock(wsDir / "locked", 0755);
  EXPECT_EQ(found["matches"], json::array({"top.txt"})) << found.dump();
  EXPECT_EQ(found["incomplete"], true);
  EXPECT_EQ(found["unreadFolders"], json::array({{{"path", "locked"}, {"reason", "Permission denied"}}}));

  const std::string needle = test::makeDeepFile(wsDir, "d", 1100, "needle.txt", "n");
  const json deep = call("find_files", {{"pattern", "needle.txt"}}, "ulimit -n 256; ");
  EXPECT_EQ(deep["matches"], json::array({needle})) << deep.dump().substr(0, 400);
  EXPECT_FALSE(deep.contains("incomplete"));
}

}  // namespace
}  // namespace qm
