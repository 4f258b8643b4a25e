/*
 * Gives workspace tests a temporary directory tree, a workspace registry over it and the
 * capabilities that act through that registry. Construction creates the directories but adds no
 * workspace, so a test calls addWorkspace() first when it needs a handle to put in the arguments.
 * call() then hands back a handler's raw reply, and error() builds on it for refusals.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_fs.h"
#include "workspace/workspace.h"

namespace qm::test {

// A data directory with a registry, and one workspace directory "proj" beside "outside",
// with the filesystem capabilities registered.
class WorkspaceFixture : public ::testing::Test {
 protected:
  WorkspaceFixture() : registry(tmp / "data") {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    registerFilesystemCapabilities(capabilities, registry);
  }

  std::string addWorkspace(WorkspacePermission permission = WorkspacePermission::READ_WRITE,
                           const std::string& label = "proj") {
    auto added = registry.add(root.string(), label, permission);
    EXPECT_TRUE(added.ok) << added.error;
    return added.workspace.id;
  }

  // Runs the handler as it stands (exceptions reach the test).
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments) {
    auto def = capabilities.find(name);
    EXPECT_TRUE(def.has_value()) << name;
    return def->handler(arguments);
  }

  // A refusal is an object whose one key is "error"; further fields fail the test.
  std::string error(const std::string& name, const nlohmann::json& arguments) {
    nlohmann::json result = call(name, arguments);
    EXPECT_TRUE(result.contains("error")) << result.dump();
    EXPECT_EQ(result.size(), 1u) << result.dump();
    return result.value("error", std::string());
  }

  // Must stay first: root, outside and registry are initialised from it.
  TempDir tmp;
  std::filesystem::path root = tmp / "proj";
  std::filesystem::path outside = tmp / "outside";
  WorkspaceRegistry registry;
  CapabilityRegistry capabilities;
};

}  // namespace qm::test
