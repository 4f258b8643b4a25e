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

// What the launcher prints when it cannot make a world reaches nobody as it is: each becomes a
// text that names the path, what became of it and what to do.
TEST(WorldStart, TheLaunchersOwnWordsAreSaidInTheSystemsWords) {
  if (!confinedWorldSupport().available) GTEST_SKIP() << confinedWorldSupport().why;
  struct Case {
    const char* said;
    const char* names;  // what the text must hold
  };
  const Case cases[] = {
      {"bwrap: Race condition binding dirfd: Invalid argument", "正被移动或改动"},
      {"bwrap: Can't mkdir /work/a b/c: Read-only file system", "/work/a b/c"},
      {"bwrap: Can't find source path /srv/ws/gone: No such file or directory", "/srv/ws/gone 已不存在"},
      {"bwrap: Can't bind mount /oldroot/srv/x on /newroot/srv/x: Not a directory", "/srv/x 已不是目录"},
      {"bwrap: Can't chdir to /root/clone/build: Permission denied", "/root/clone/build 运行命令的用户无权进入它"},
      {"bwrap: Creating new namespace failed: Operation not permitted", "命名空间"},
      {"bwrap: something new", "详情已记入日志"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // A stand-in launcher that fails as the real one does: its words on stderr, exit 1.
    const fs::path says = dir / "says";
    test::writeFile(dir / "said", std::string(c.said) + "\n");
    test::writeFile(says, "#!/bin/sh\ncat '" + (dir / "said").string() + "' >&2\nexit 1\n");
    ::chmod(says.c_str(), 0755);
    WorldView view;
    view.systemOnly = true;
    view.launcher = says.string();
    SpawnRequest request;
    request.argv = {"/bin/true"};
    request.world = &view;
    ChildProcess child;
    int err = 0;
    ASSERT_EQ(child.start(request, &err), ChildProcess::Start::ConfinementFailed);
    ASSERT_TRUE(child.launcherSaid());
    EXPECT_EQ(child.failureText(), c.said);
    const std::string text = launcherFailureText(child.failureText());
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    EXPECT_EQ(text.find("bwrap"), std::string::npos) << text;
    for (const char* english : {"Invalid argument", "Read-only", "No such", "Permission denied", "Race"})
      EXPECT_EQ(text.find(english), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qm::pf
