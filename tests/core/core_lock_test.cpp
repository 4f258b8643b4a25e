// A core's lock says whose it is: a copy of a serving core's data folder ends nothing of it, and
// a clean stop leaves nothing the next start takes for a killed core.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/subprocess.h"
#include "peers/fake_gateway.h"
#include "platform/confined_world.h"
#include "platform/world_cgroup.h"
#include "program_child.h"
#include "serving_core.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::FakeGateway;
using test::TempDir;
namespace fs = std::filesystem;

using Core = ServingCore;

std::string addWorkspace(const fs::path& data, const fs::path& root) {
  fs::create_directories(root);
  WorkspaceRegistry registry(data);
  registry.load();
  auto added = registry.add(root.string(), "ws", WorkspacePermission::EXECUTE);
  EXPECT_TRUE(added.ok) << added.error;
  return added.workspace.id;
}

TEST(CoreLock, ACoreStartedOnACopyOfARunningCoresDataFolderEndsNoneOfItsWorlds) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  TempDir dir, otherHome;
  const fs::path data = dir / "data", ws = dir / "ws";
  const std::string wsId = addWorkspace(data, ws);
  Core first(dir, data, "first.txt");
  ASSERT_TRUE(first.registered()) << first.program().output();
  first.gateway().send({{"type", "execute"},
                        {"requestId", "long"},
                        {"capabilityId", "run_command"},
                        {"args",
                         {{"workspace", wsId},
                          {"sandbox", "WORKSPACE"},
                          {"command", "touch started; while [ ! -e go ]; do sleep 0.05; done; echo ended"}}}});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(ws / "started"); })) << first.program().output();

  // As a backup or a migration copies it, the running core's lock with it.
  const ProcessResult copied = runProcess([&] {
    ProcessOptions o;
    o.args = {"cp", "-a", data.string(), (dir / "copy").string()};
    return o;
  }(), nullptr);
  ASSERT_EQ(copied.exitCode, 0) << copied.stderrText;
  ASSERT_FALSE(fs::is_empty(dir / "copy" / pf::kCoreLocksFolder));
  // And a lock written by hand under the running core's name into a third folder.
  fs::path handMade;
  for (const auto& entry : fs::directory_iterator(data / pf::kCoreLocksFolder)) handMade = entry.path().filename();
  test::writeFile(dir / "third" / pf::kCoreLocksFolder / handMade, "");
  for (const fs::path& other : {dir / "copy", dir / "third"}) {
    SCOPED_TRACE(other);
    Core second(otherHome, other, other.filename().string() + ".txt");
    ASSERT_TRUE(second.registered()) << second.program().output();
    second.program().signal(SIGTERM);
    EXPECT_EQ(second.program().wait(), 0) << second.program().output();
    const std::string said = second.program().output();
    EXPECT_EQ(said.find("killed"), std::string::npos) << said;
    EXPECT_NE(said.find("left the lock " + (other / pf::kCoreLocksFolder / handMade).string()), std::string::npos)
        << said;
    EXPECT_TRUE(fs::exists(other / pf::kCoreLocksFolder / handMade));
  }

  // The first core's command ran on through both and ends as it was asked to.
  test::writeFile(ws / "go", "");
  const auto answer = first.gateway().waitForFrame("executeResult", "long");
  ASSERT_TRUE(answer) << first.program().output();
  EXPECT_NE(answer->text.find("ended"), std::string::npos) << answer->text;
  first.program().signal(SIGTERM);
  EXPECT_EQ(first.program().wait(), 0) << first.program().output();
}

// After SIGTERM the core's lock is gone, and the next start says nothing of a killed core.
TEST(CoreLock, ACleanStopLeavesNoLockAndTheNextStartSaysNoneWasKilled) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    Core core(dir, data, "first.txt");
    ASSERT_TRUE(core.registered()) << core.program().output();
    EXPECT_FALSE(fs::is_empty(data / pf::kCoreLocksFolder));
    core.program().signal(SIGTERM);
    EXPECT_EQ(core.program().wait(), 0) << core.program().output();
  }
  EXPECT_TRUE(fs::is_empty(data / pf::kCoreLocksFolder));
  {
    // Asked to stop over its socket.
    Core core(dir, data, "second.txt");
    const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
    ASSERT_TRUE(core.program().waitForOutput("local IPC listening on " + socket)) << core.program().output();
    EXPECT_FALSE(fs::is_empty(data / pf::kCoreLocksFolder));
    const test::ShellResult bye = test::runShell(test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + socket + " shutdown");
    EXPECT_EQ(bye.code, 0) << bye.out;
    EXPECT_EQ(core.program().wait(), 0) << core.program().output();
  }
  EXPECT_TRUE(fs::is_empty(data / pf::kCoreLocksFolder));
  Core next(dir, data, "next.txt");
  ASSERT_TRUE(next.registered()) << next.program().output();
  next.program().signal(SIGTERM);
  EXPECT_EQ(next.program().wait(), 0) << next.program().output();
  const std::string said = next.program().output();
  EXPECT_EQ(said.find("killed"), std::string::npos) << said;
  EXPECT_EQ(said.find("removed the locks"), std::string::npos) << said;
}

// A client the core cannot see (the core in a PID namespace of its own, the client outside it)
// is told so, not that it runs in a confined command's world.
TEST(CoreLock, AClientOutsideTheCoresPidNamespaceIsToldWhere) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no bwrap";
  TempDir dir;
  FakeGateway gateway;
  Program core(dir,
               {"--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/", "--proc", "/proc", "--", QM_VODEVUVA_PROGRAM,
                "--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"},
               "out.txt", "/usr/bin:/bin", {}, "/usr/bin/bwrap");
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  if (!core.waitForOutput("local IPC listening on " + socket)) {
    if (core.output().find("bwrap:") != std::string::npos)
      GTEST_SKIP() << "no PID namespace of its own here: " << core.output();
    FAIL() << core.output();
  }
  const test::ShellResult refused =
      test::runShell(test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + socket + " status 2>&1");
  EXPECT_NE(refused.out.find("the core runs in a PID namespace of its own and the client outside it"), std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("confined command's world;"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace qm
