/*
 * Gives checkpoint tests a temporary workspace folder, a separate data folder beside it and a
 * service working on both. A test writes files with put, snapshots them with take, alters the tree
 * and then calls the service directly, using the returned id. The tree helper turns a folder into
 * a map, so that two states can be compared with one equality check.
 */
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "checkpoint/checkpoint.h"
#include "workspace/workspace.h"
#include "support/temp_dir.h"

namespace qm::test {

namespace fs = std::filesystem;

// Everything a tree holds, links and empty directories included, for before/after comparisons.
inline std::map<std::string, std::string> treeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  // A missing root gives an empty map, the same as an empty folder does.
  if (!fs::exists(root, ec)) return state;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();  // links not resolved
    // Does not follow links, so a link to a folder or to nothing is recorded by its target text.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      state[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      state[rel] = "dir";
    } else if (fs::is_regular_file(status)) {
      state[rel] = "file:" + readFile(it->path());
    } else {
      state[rel] = "other";
    }
  }
  return state;
}

class CheckpointFixture : public ::testing::Test {
 protected:
  explicit CheckpointFixture(CheckpointService::Limits limits = {}) : limits_(limits) {
    fs::create_directories(wsDir);
    workspace.id = "ws_test0001";
    workspace.label = "ws";
    workspace.hostPath = wsDir;
    workspace.permission = WorkspacePermission::READ_WRITE;
    // Needs hostPath set and the folder in place; a test that points hostPath elsewhere calls it
    // again.
    identifyRoot(workspace);
    service = std::make_unique<CheckpointService>(dataDir, limits_);
  }

  // Empties the workspace's folder; the folder itself stays the one registered.
  void emptyWorkspace() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(wsDir, ec)) fs::remove_all(entry.path(), ec);
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((wsDir / rel).parent_path());
    writeFile(wsDir / rel, content);
  }
  std::string take() {
    auto created = service->create(workspace, "t", CheckpointKind::USER);
    // ASSERT cannot be used in a function that returns a value. After a failure the test goes on
    // with an empty id, which diff takes as "the newest".
    EXPECT_TRUE(created.contains("checkpoint")) << created.dump();
    return created.value("checkpoint", std::string());
  }
  nlohmann::json manifestOf(const std::string& id) { return service->loadManifest(id); }
  // The paths of the files a checkpoint holds.
  std::set<std::string> filesOf(const std::string& id) {
    std::set<std::string> paths;
    // Kept in a variable because looping over a member of a temporary would leave the loop with a
    // dangling reference.
    const nlohmann::json manifest = manifestOf(id);
    for (const nlohmann::json& file : manifest["files"]) paths.insert(file["path"].get<std::string>());
    return paths;
  }

  // Must stay ahead of the two paths, which are built from it.
  TempDir dir;
  fs::path wsDir = dir / "ws";
  fs::path dataDir = dir / "data";
  CheckpointService::Limits limits_;
  Workspace workspace;
  std::unique_ptr<CheckpointService> service;
};

}  // namespace qm::test
