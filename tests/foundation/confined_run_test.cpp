// The child's start: signal state handed over clean, and confinement applied or no run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "platform/kernel_sandbox.h"
#include "platform/world_cgroup.h"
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

// Shared maps and memfd are no data to the kernel: where no memory group counts them, the
// address space of each process bounds them. Python's mmap of -1 is MAP_SHARED|MAP_ANONYMOUS.
TEST(WorldBounds, ASharedMapPastTheBoundIsRefusedWhereNoMemoryGroupCountsIt) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 here to map shared memory with";
  test::TempDir scratch(test::dirOutsideTmp());
  const std::string map = "/usr/bin/python3 -c 'import mmap; m = mmap.mmap(-1, 1 << 30); m[0:1] = b\"x\"; print(\"mapped\")'";
  struct Case {
    std::uint64_t bound;
    bool maps;
  };
  for (const Case c : {Case{256u << 20, false}, Case{0, true}}) {
    SCOPED_TRACE(c.bound);
    ProcessOptions options = boundedRun(scratch.path(), map);
    options.sandbox.maxDataBytes = c.bound;
    options.sandbox.maxMemoryBytes = 0;  // no memory group for this world
    const ProcessResult r = runProcess(options, nullptr);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.stdoutText == "mapped\n", c.maps) << r.stdoutText << r.stderrText;
    EXPECT_EQ(r.exitCode == 0, c.maps) << r.stderrText;
  }
}

constexpr const char* kNoProcessBound =
    "the core runs as root here and finds no pids control group hierarchy it may make groups in: the kernel "
    "never counts a root user's processes against RLIMIT_NPROC, so a world's process bound cannot hold, and no "
    "fork bomb is started";

TEST(WorldBounds, NoMoreProcessesStartThanTheBoundAllows) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (!pf::worldProcessBoundHolds()) GTEST_SKIP() << kNoProcessBound;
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
  if (!pf::worldProcessBoundHolds()) GTEST_SKIP() << kNoProcessBound;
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

fs::path ownWorldGroups() { return pf::worldGroupBase() / (pf::kWorldGroupPrefix + std::to_string(::getpid())); }
fs::path ownMemoryGroups() { return pf::worldMemoryGroupBase() / (pf::kWorldGroupPrefix + std::to_string(::getpid())); }

std::vector<fs::path> groupsIn(const fs::path& dir) {
  std::vector<fs::path> groups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) groups.push_back(it->path());
  return groups;
}

constexpr const char* kNoMemoryBound =
    "no memory control group hierarchy here that this process may make groups in: a world's memory is bounded "
    "per process only, and no world is made to pass a bound of the whole world";

// Eight holders of 16 MB each, far below each one's own data bound, together over the 64 MiB the
// world may hold: the kernel ends holders until the rest fit, while an OFF command answers; then
// the world ends, marked as having run out of memory, and its group goes with it.
TEST(WorldBounds, AWorldWhoseProcessesTogetherPassItsMemoryBoundIsEndedThereAndOffCommandsStillAnswer) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (!pf::worldMemoryBoundHolds()) GTEST_SKIP() << kNoMemoryBound;
  test::TempDir scratch(test::dirOutsideTmp());
  ProcessOptions options = boundedRun(
      scratch.path(),
      "for i in 1 2 3 4 5 6 7 8; do ( x=$(head -c 16000000 /dev/zero | tr '\\0' a); echo \"$i ${#x}\" >> held; "
      "while [ ! -e stop ]; do sleep 0.05; done ) & done; wait; echo ended");
  constexpr std::uint64_t kBound = 64u << 20;
  options.sandbox.maxMemoryBytes = kBound;
  options.timeoutMs = 600000;  // a guard only: the test ends it long before
  auto world = std::async(std::launch::async, [&] { return runProcess(options, nullptr); });
  const bool ended = test::eventually(
      [] {
        for (const fs::path& g : groupsIn(ownMemoryGroups()))
          if (pf::memoryGroupKills(g) > 0) return true;
        return false;
      },
      std::chrono::minutes(5));
  ProcessOptions off;
  off.args = {"echo", "answered"};
  const ProcessResult answered = runProcess(off, nullptr);
  test::writeFile(scratch / "stop", "");
  const ProcessResult r = world.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(answered.stdoutText, "answered\n");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.stdoutText, "ended\n") << r.stderrText;
  EXPECT_EQ(r.error, pf::worldOutOfMemoryText(kBound));
  EXPECT_EQ(r.error, "命令的全部进程合计内存超过上限 64 MiB，内核结束了其中占用最多的进程");
  std::string held;
  if (fs::exists(scratch / "held")) held = test::readFile(scratch / "held");
  EXPECT_LT(std::count(held.begin(), held.end(), '\n'), 8) << held;
  EXPECT_FALSE(fs::exists(ownMemoryGroups()));
}

bool moveToGroup(const fs::path& group, pid_t pid) {
  const int fd = ::open((group / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  const std::string text = std::to_string(pid);
  const bool moved = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return moved;
}

// A world runs in a group of its own, which nothing inside can leave or write, bounded as the
// world asks; the group goes when the world ends, whether it ended by itself or was killed.
TEST(WorldGroups, AWorldRunsInAGroupOfItsOwnThatGoesWithIt) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  if (pf::worldGroupBase().empty()) GTEST_SKIP() << "no pids control group hierarchy here that this process may make groups in";
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path own = ownWorldGroups();
  const fs::path ownMemory = ownMemoryGroups();
  const bool memory = pf::worldMemoryBoundHolds();
  std::string escape = "echo 0 > " + (own / "cgroup.procs").string() + " && echo left; mkdir " +
                       (pf::worldGroupBase() / "qm-escape").string() + " && echo made; ";
  if (memory) escape += "echo 0 > " + (ownMemory / "cgroup.procs").string() + " && echo left; ";
  ProcessOptions options =
      boundedRun(scratch.path(), escape + "touch started; while [ ! -e stop ]; do sleep 0.05; done; echo ended");
  options.timeoutMs = 600000;  // a guard only
  auto world = std::async(std::launch::async, [&] { return runProcess(options, nullptr); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(scratch / "started"); }, std::chrono::minutes(5)));
  const std::vector<fs::path> groups = groupsIn(own);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(test::readFile(groups[0] / "pids.max"), std::to_string(pf::kWorldMaxProcesses) + "\n");
  EXPECT_NE(test::readFile(groups[0] / "cgroup.procs"), "");
  if (memory) {
    const std::vector<fs::path> memoryGroups = groupsIn(ownMemory);
    ASSERT_EQ(memoryGroups.size(), 1u);
    const fs::path& g = memoryGroups[0];
    const fs::path bound = fs::exists(g / "memory.max") ? g / "memory.max" : g / "memory.limit_in_bytes";
    EXPECT_EQ(test::readFile(bound), std::to_string(pf::kWorldMaxMemoryBytes) + "\n");
    EXPECT_NE(test::readFile(g / "cgroup.procs"), "");
  }
  test::writeFile(scratch / "stop", "");
  const ProcessResult r = world.get();
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.stdoutText, "ended\n") << r.stderrText;
  EXPECT_FALSE(fs::exists(pf::worldGroupBase() / "qm-escape"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(ownMemory));

  // Killed at its time limit, with a process of its own still running.
  ProcessOptions killed = boundedRun(scratch.path(), "sleep 600 & sleep 600");
  killed.timeoutMs = 1000;
  const ProcessResult k = runProcess(killed, nullptr);
  ASSERT_TRUE(k.started) << k.error;
  EXPECT_TRUE(k.timedOut);
  EXPECT_EQ(k.error, "");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(ownMemory));
}

// The groups of a core that has ended go with the next core's start, once empty, on each
// hierarchy; one of a core still running, or still holding a process, stays.
TEST(WorldGroups, AStaleGroupOfAnEndedCoreIsSweptAndALiveOnesIsLeft) {
  std::vector<fs::path> bases;
  for (const fs::path& base : {pf::worldGroupBase(), pf::worldMemoryGroupBase()})
    if (!base.empty() && std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  if (bases.empty()) GTEST_SKIP() << "no pids or memory control group hierarchy here that this process may make groups in";
  auto endedPid = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  };
  const pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(alive, 0);
  const pid_t endedCore = endedPid();
  const pid_t busyCore = endedPid();
  struct Groups {
    fs::path base, ended, busy, live, notOurs;
  };
  std::vector<Groups> made;
  for (const fs::path& base : bases) {
    auto groupOf = [&](pid_t pid) { return base / (pf::kWorldGroupPrefix + std::to_string(pid)); };
    const Groups g{base, groupOf(endedCore), groupOf(busyCore), groupOf(alive),
                   base / ("qm-other-" + std::to_string(endedCore))};
    made.push_back(g);
    for (const fs::path& dir : {g.ended, g.busy, g.live, g.notOurs}) {
      ASSERT_TRUE(fs::create_directory(dir)) << dir;
      ASSERT_TRUE(fs::create_directory(dir / "world-1")) << dir;
    }
    EXPECT_TRUE(moveToGroup(g.busy / "world-1", alive)) << base;
  }

  EXPECT_GE(pf::sweepStaleWorldGroups(), 1);
  for (const Groups& g : made) {
    SCOPED_TRACE(g.base);
    EXPECT_FALSE(fs::exists(g.ended));
    EXPECT_TRUE(fs::exists(g.live / "world-1"));
    EXPECT_TRUE(fs::exists(g.busy / "world-1"));
    EXPECT_TRUE(fs::exists(g.notOurs / "world-1"));
  }

  for (const Groups& g : made) EXPECT_TRUE(moveToGroup(g.base, alive));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  for (const Groups& g : made) {
    for (const fs::path& dir : {g.ended, g.busy, g.live, g.notOurs}) {
      ::rmdir((dir / "world-1").c_str());
      ::rmdir(dir.c_str());
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

}  // namespace
}  // namespace qm
