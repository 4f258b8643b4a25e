// The child's start: signal state handed over clean, and confinement applied or no run.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "platform/kernel_sandbox.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

void onSignal(int) {}

TEST(ChildStart, SignalsAreDefaultAndUnblockedInTheChildAndOursAreKept) {
  sigset_t block, before, after;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  struct sigaction ignore {}, handle {}, oldInt {}, oldUsr2 {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = onSignal;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGUSR2, &handle, &oldUsr2);

  ProcessOptions options;
  options.args = {"cat", "/proc/self/status"};
  const ProcessResult r = runProcess(options, nullptr);

  struct sigaction nowInt {}, nowUsr2 {};
  ::sigaction(SIGINT, &oldInt, &nowInt);
  ::sigaction(SIGUSR2, &oldUsr2, &nowUsr2);
  ::pthread_sigmask(SIG_SETMASK, &before, &after);
  for (const char* line : {"\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n", "\nSigCgt:\t0000000000000000\n"}) {
    EXPECT_NE(r.stdoutText.find(line), std::string::npos) << line << r.stdoutText;
  }
  EXPECT_EQ(nowInt.sa_handler, SIG_IGN);
  EXPECT_EQ(nowUsr2.sa_handler, onSignal);
  EXPECT_TRUE(::sigismember(&after, SIGUSR1));
}

TEST(ConfinedRun, APathThatCannotBeConfinedToStopsTheRun) {
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  if (kernel.landlockAbi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  test::TempDir scratch(test::dirOutsideTmp());
  ProcessOptions options;
  options.command = "echo ran > " + (scratch / "ran").string();
  options.sandbox.profile = SandboxProfile::WORKSPACE;
  options.sandbox.writablePaths = {scratch / "missing"};
  options.sandbox.enforced = true;
  const ProcessResult r = runProcess(options, nullptr);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "无法准备沙箱，命令未运行：" + (scratch / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(scratch / "ran"));
}

// Landlock stacks at most 16 domains on a process: one more fails in the child, which then
// must end before exec instead of running unconfined.
TEST(ConfinedRunDeathTest, AChildThatCannotBeConfinedNeverRuns) {
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  if (kernel.landlockAbi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path marker = scratch / "ran";
  EXPECT_EXIT(
      {
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        struct landlock_ruleset_attr attr {};
        attr.handled_access_fs = LANDLOCK_ACCESS_FS_MAKE_BLOCK;
        for (int i = 0; i < 16; ++i) {
          const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
          if (fd < 0 || ::syscall(SYS_landlock_restrict_self, fd, 0) != 0) ::_exit(90);
          ::close(static_cast<int>(fd));
        }
        ProcessOptions options;
        options.command = "echo ran > " + marker.string();
        options.sandbox.profile = SandboxProfile::WORKSPACE;
        options.sandbox.writablePaths = {scratch.path()};
        options.sandbox.enforced = true;
        const ProcessResult r = runProcess(options, nullptr);
        // The world cannot be made under so many domains (found by the probe, or when it is
        // made), or the second wall cannot be raised in it (E2BIG): either way the run is refused.
        const bool refused = r.error.rfind("无法施加沙箱，命令未运行 (", 0) == 0 ||
                             r.error.rfind("无法准备沙箱，命令未运行：", 0) == 0 ||
                             r.error.rfind(pf::noWorldText(""), 0) == 0;
        ::_exit(!r.started && r.exitCode == -1 && refused ? 0 : 91);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qm
