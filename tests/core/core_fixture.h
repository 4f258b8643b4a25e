#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "capability/capability.h"
#include "core/core.h"
#include "core/services.h"
#include "workspace/capabilities_fs.h"
#include "peers/fake_gateway.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qm::test {

// What a UI method answered: its result, or the error it failed with.
struct UiAnswer {
  nlohmann::json result;
  std::string error;
};

inline CoreOptions fastOptions() {
  CoreOptions o;
  o.heartbeatMs = 200;
  o.reconnectMs = 100;
  o.rejectedMs = 60000;
  o.standaloneMs = 50;
  o.unconfiguredMs = 50;
  return o;
}

inline Settings gatewaySettings(const std::string& url) {
  Settings s;
  s.gatewayUrl = url;
  s.vodevuvaToken = "test-token";
  s.nodeId = "node-1";
  s.name = "bench-box";
  return s;
}

// A core over a temp data directory, its connection loop on a thread of the fixture.
class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture() : xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str()) {}
  ~CoreFixture() override { finish(); }
  // The core goes before the peers of the derived fixtures, so it closes a live socket itself.
  void TearDown() override { finish(); }

  void makeCore(Settings s, CoreOptions o = fastOptions()) {
    core = std::make_unique<VodevuvaCore>(std::move(s), *services, o);
  }
  void runLoop() {
    loop = std::thread([this] { core->run(); });
  }
  void start(Settings s, CoreOptions o = fastOptions()) {
    makeCore(std::move(s), o);
    runLoop();
  }
  void finish() {
    if (core) core->stop();
    if (loop.joinable()) loop.join();
    core.reset();
  }
  // A workspace over dir/<folder>, made if missing, with the given right; its id (empty after
  // a failed expectation).
  std::string addWorkspace(const std::string& folder, const std::string& name, WorkspacePermission permission) {
    std::filesystem::create_directories(dir / folder);
    const auto added = workspaces.add((dir / folder).string(), name, permission);
    EXPECT_TRUE(added.ok) << added.error;
    return added.ok ? added.workspace.id : std::string();
  }
  // The read-only workspace "proj" holding a.txt, and the file capabilities over the
  // workspaces; its id goes to wsId.
  void addFileWorkspace() {
    std::filesystem::create_directories(dir / "ws");
    writeFile(dir / "ws" / "a.txt", "hello from the workspace");
    wsId = addWorkspace("ws", "proj", WorkspacePermission::READ_ONLY);
    ASSERT_FALSE(wsId.empty());
    registerFilesystemCapabilities(registry, workspaces);
  }

  bool waitStatus(ConnectionStatus want, std::chrono::milliseconds limit = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (core->currentStatus() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return core->currentStatus() == want;
  }

  TempDir dir;
  ScopedEnv xdg;
  // The services with no capability registered; each test adds what it needs.
  std::unique_ptr<Services> services = std::make_unique<Services>(dir / "data");
  CapabilityRegistry& registry = services->registry;
  WorkspaceRegistry& workspaces = services->workspaces;
  TerminalService& terminals = services->terminals;
  CheckpointService& checkpoints = services->checkpoints;
  std::unique_ptr<VodevuvaCore> core;
  std::thread loop;
  std::string wsId;  // set by addFileWorkspace
};

}  // namespace qm::test
