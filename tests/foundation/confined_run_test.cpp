// The child's start: signal state handed over clean, and confinement applied or no run.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "platform/kernel_sandbox.h"
#include "support/eventually.h"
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

// A world's bounds: each row runs in a world of a workspace of the test's own.
ProcessOptions boundedRun(const fs::path& workspace, const std::string& command) {
  ProcessOptions options;
  options.command = command;
  options.cwd = workspace;
  options.sandbox.profile = SandboxProfile::WORKSPACE;
  options.sandbox.writablePaths = {workspace};
  options.sandbox.enforced = true;
  return options;
}

TEST(WorldBounds, AMemoryHogEndsAtTheBound) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  test::TempDir scratch(test::dirOutsideTmp());
  // The shell holds the whole 32 MB in memory, more than 8 MiB allow.
  const std::string hog = "x=$(head -c 32000000 /dev/zero | tr '\\0' a); echo survived ${#x}";
  struct Case {
    std::uint64_t bound;
    bool survives;
  };
  for (const Case c : {Case{8u << 20, false}, Case{0, true}}) {
    SCOPED_TRACE(c.bound);
    ProcessOptions options = boundedRun(scratch.path(), hog);
    options.sandbox.maxDataBytes = c.bound;
    const ProcessResult r = runProcess(options, nullptr);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.stdoutText == "survived 32000000\n", c.survives) << r.stdoutText << r.stderrText;
    EXPECT_EQ(r.exitCode == 0, c.survives) << r.stderrText;
  }
}

TEST(WorldBounds, NoMoreProcessesStartThanTheBoundAllows) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (!pf::worldProcessBoundHolds())
    GTEST_SKIP() << "the core runs as root here: the kernel never counts a root user's processes against "
                    "RLIMIT_NPROC, so a world's process bound cannot hold, and no fork bomb is started";
  test::TempDir scratch(test::dirOutsideTmp());
  // 40 sleepers asked for, 16 processes allowed: a start is refused (which ends the shell), and
  // every sleeper ends with the world.
  ProcessOptions options = boundedRun(
      scratch.path(), "i=0; while [ $i -lt 40 ]; do sleep 600 & i=$((i+1)); echo $i > count; done 2>err; echo all");
  options.sandbox.maxProcesses = 16;
  const ProcessResult r = runProcess(options, nullptr);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_GT(fs::file_size(scratch / "err"), 0u);
  const int started = std::stoi(test::readFile(scratch / "count"));
  EXPECT_LE(started, 16);
  EXPECT_GT(started, 0);
}

// The bomb runs until the test has seen a start refused inside and an OFF command answered
// meanwhile; then its shell ends, and the world with everything in it. Only where the bound
// holds: it is never started unbounded.
TEST(WorldBounds, AForkBombEndsAtTheBoundAndOffCommandsStillAnswer) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (!pf::worldProcessBoundHolds())
    GTEST_SKIP() << "the core runs as root here: the kernel never counts a root user's processes against "
                    "RLIMIT_NPROC, so a world's process bound cannot hold, and no fork bomb is started";
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path refused = scratch / "refused";
  const fs::path stop = scratch / "stop";
  ProcessOptions options =
      boundedRun(scratch.path(), "( b() { b | b & }; b ) 2>refused; while [ ! -e stop ]; do :; done; echo ended");
  options.sandbox.maxProcesses = 32;
  options.timeoutMs = 600000;  // a guard only: the test ends it long before
  auto bomb = std::async(std::launch::async, [&] { return runProcess(options, nullptr); });
  const bool bounded = test::eventually([&] { return fs::exists(refused) && fs::file_size(refused) > 0; },
                                        std::chrono::minutes(5));
  ProcessOptions off;
  off.args = {"echo", "answered"};
  const auto before = std::chrono::steady_clock::now();
  const ProcessResult answered = runProcess(off, nullptr);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  RecordProperty("offCommandMs", std::to_string(took.count()));
  test::writeFile(stop, "");
  const ProcessResult r = bomb.get();
  EXPECT_TRUE(bounded);
  EXPECT_EQ(answered.stdoutText, "answered\n");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.stdoutText, "ended\n");
}

}  // namespace
}  // namespace qm
