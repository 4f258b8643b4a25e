// Making a world has a deadline, and a kill reaches it from the fork on: a launcher that never
// gets the world ready (a mount that hangs; here a stand-in that only waits) holds nothing up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/confined_world.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace qm::pf {
namespace {

namespace fs = std::filesystem;

TEST(WorldStart, AStalledStartEndsAtItsDeadlineOrAtAKill) {
  if (!confinedWorldSupport().available) GTEST_SKIP() << confinedWorldSupport().why;
  test::TempDir dir;
  const fs::path stalls = dir / "stalls";
  test::writeFile(stalls, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(stalls.c_str(), 0755);
  WorldView view;
  view.systemOnly = true;
  view.launcher = stalls.string();
  struct Case {
    const char* name;
    int deadlineMs;
    bool killAtFork;
  };
  // Limits only guard against a hang: a kill must end the start long before its deadline.
  const Case cases[] = {{"deadline", 300, false}, {"kill", 600000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.argv = {"/bin/true"};
    request.world = &view;
    request.worldStartMs = c.deadlineMs;
    std::int64_t forked = 0;
    bool forgotten = false;
    request.onForked = [&](std::int64_t pid) {
      if (pid == 0) {
        forgotten = true;
        return;
      }
      forked = pid;
      if (c.killAtFork) killProcessGroup(pid);
    };
    ChildProcess child;
    int err = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(child.start(request, &err), ChildProcess::Start::ConfinementFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
    EXPECT_GT(forked, 0);
    EXPECT_TRUE(forgotten);
    if (!c.killAtFork) {
      EXPECT_EQ(err, ETIMEDOUT);
      EXPECT_EQ(child.failureText(), "隔离环境未能在 1 秒内建立");
    }
    // The launcher is gone and reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(forked), 0), 0);
  }
}

}  // namespace
}  // namespace qm::pf
