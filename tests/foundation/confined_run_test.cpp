// The child's start: signal state handed over clean, and confinement applied or no run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "platform/fd_io.h"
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

fs::path ownWorldGroups() { return pf::worldGroupBase() / pf::ownWorldGroupName(); }
fs::path ownMemoryGroups() { return pf::worldMemoryGroupBase() / pf::ownWorldGroupName(); }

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

// A process that stands for a world's launcher or supervisor: it carries "--core <instance>"
// and lives until the test closes its input, or it is killed.
struct MarkedProcess {
  explicit MarkedProcess(const std::string& instance) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(ends[0], 0);
      ::execl("/bin/sh", "sh", "-c", "read x", "sh", "--core", instance.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    input = ends[1];
  }
  ~MarkedProcess() {
    ::close(input);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Whether it still runs; once it ended, whether a SIGKILL ended it.
  bool running() {
    if (ended) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return true;
    ended = true;
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid = -1;
    return false;
  }
  pid_t pid = -1;
  int input = -1;
  bool ended = false, killed = false;
};

// A core's lock in `folder`, made by a process of its own: one that runs on until this ends
// (`runs`), or one killed at once. Its instance is the one it drew.
struct ChildCore {
  ChildCore(const fs::path& folder, bool runs, bool stopsCleanly = false) {
    int said[2], hold[2];
    if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(said[0]);
      ::close(hold[1]);
      if (!pf::holdCoreInstance(folder, nullptr)) ::_exit(93);
      const std::string name = pf::coreInstance();
      if (::write(said[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(91);
      ::close(said[1]);
      char c;
      if (runs) while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {}
      if (stopsCleanly && !pf::releaseCoreInstance(nullptr)) ::_exit(92);
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(hold[0]);
    input = hold[1];
    char buf[64];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) instance.append(buf, static_cast<std::size_t>(n));
    ::close(said[0]);
    if (!runs) stop();
  }
  // Lets it end, and says how it ended.
  int stop() {
    ::close(input);
    input = -1;
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~ChildCore() { stop(); }
  pid_t pid = -1;
  int input = -1;
  std::string instance;
};

// Only the worlds of a core whose lock no longer holds are ended, by what they carry and by
// their groups, and only then do its groups and its lock go; a core that runs, a group no lock
// here names and one by the old name (the pid alone) are left with all they hold.
TEST(WorldGroups, OnlyTheWorldsOfACoreWhoseLockNoLongerHoldsAreEnded) {
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path folder = scratch / "running";
  ChildCore endedCore(folder, false), liveCore(folder, true);
  const std::string ended = endedCore.instance, live = liveCore.instance, unnamed = "4000003-0123456789abcdef",
                    legacy = "4000004";
  ASSERT_FALSE(ended.empty());
  ASSERT_FALSE(live.empty());
  MarkedProcess endedWorld(ended), liveWorld(live), unnamedWorld(unnamed);
  ASSERT_GT(endedWorld.pid, 0);
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile("/proc/" + std::to_string(endedWorld.pid) + "/cmdline").find(ended) != std::string::npos;
  }));
  // Groups where this process may make them, each with a process of its own inside.
  std::vector<fs::path> bases;
  for (const fs::path& base : {pf::worldGroupBase(), pf::worldMemoryGroupBase()})
    if (!base.empty() && std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  struct Inside {
    fs::path group;
    pid_t pid;
    bool ends;
  };
  std::vector<Inside> inside;
  for (const fs::path& base : bases) {
    for (const std::string& instance : {ended, live, unnamed, legacy}) {
      const fs::path group = base / (pf::kWorldGroupPrefix + instance);
      ASSERT_TRUE(fs::create_directories(group / "world-1")) << group;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      inside.push_back({group, pid, instance == ended});
      EXPECT_TRUE(moveToGroup(group / "world-1", pid)) << group;
    }
  }

  const pf::EndedCores result = pf::endWorldsOfEndedCores(folder);
  EXPECT_EQ(result.killed, 1);
  EXPECT_EQ(result.gone, 0);
  EXPECT_EQ(result.left, std::vector<std::string>{});
  EXPECT_FALSE(endedWorld.running());
  EXPECT_TRUE(endedWorld.killed);
  EXPECT_TRUE(liveWorld.running());
  EXPECT_TRUE(unnamedWorld.running());
  EXPECT_FALSE(fs::exists(folder / ended));
  EXPECT_TRUE(fs::exists(folder / live));
  for (const Inside& in : inside) {
    SCOPED_TRACE(in.group);
    int status = 0;
    const bool gone = ::waitpid(in.pid, &status, WNOHANG) == in.pid;
    EXPECT_EQ(gone, in.ends);
    EXPECT_EQ(fs::exists(in.group), !in.ends);
    if (!gone) {
      EXPECT_TRUE(moveToGroup(in.group.parent_path(), in.pid));
      ::kill(in.pid, SIGKILL);
      ::waitpid(in.pid, nullptr, 0);
    }
    ::rmdir((in.group / "world-1").c_str());
    ::rmdir(in.group.c_str());
  }
}

// A lock that says nothing sure of its core ends nothing of a core that runs: one copied with
// its data folder (as a backup does), one written by hand under its name, and a copy of its
// record under its name in another folder. Each is left, and said.
TEST(WorldGroups, ACopiedOrHandMadeLockEndsNothingOfACoreThatRuns) {
  test::TempDir scratch(test::dirOutsideTmp());
  ChildCore live(scratch / "data" / pf::kCoreLocksFolder, true);
  ASSERT_FALSE(live.instance.empty());
  MarkedProcess world(live.instance);
  ASSERT_GT(world.pid, 0);
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile("/proc/" + std::to_string(world.pid) + "/cmdline").find(live.instance) != std::string::npos;
  }));
  fs::copy(scratch / "data", scratch / "copy", fs::copy_options::recursive);
  const std::string record = test::readFile(scratch / "data" / pf::kCoreLocksFolder / live.instance);
  ASSERT_NE(record.find(live.instance), std::string::npos);
  struct Row {
    std::string folder, text, why;
  } rows[] = {
      {"copy", "", "made in another data folder"},
      {"by-hand", "\n", "no record"},
      {"record-copied", record, "made in another data folder"},
      {"data", record, "a copy of that core's lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const fs::path folder = scratch / row.folder / pf::kCoreLocksFolder;
    if (!row.text.empty()) {
      // In the core's own folder: its lock put back as a copy, as a restore from a backup does.
      fs::create_directories(folder);
      fs::remove(folder / live.instance);
      test::writeFile(folder / live.instance, row.text == "\n" ? "" : row.text);
    }
    const pf::EndedCores result = pf::endWorldsOfEndedCores(folder);
    EXPECT_EQ(result.killed, 0);
    EXPECT_EQ(result.gone, 0);
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_NE(result.left[0].find((folder / live.instance).string()), std::string::npos) << result.left[0];
    EXPECT_NE(result.left[0].find(row.why), std::string::npos) << result.left[0];
    EXPECT_TRUE(fs::exists(folder / live.instance));
    EXPECT_TRUE(world.running());
  }
  EXPECT_EQ(live.stop(), 0);
}

// A core that stops cleanly leaves no lock, so the next start ends nothing and says nothing of
// it; one killed with no world left is proven gone and only its lock goes.
TEST(WorldGroups, ACleanStopLeavesNoLockAndAKilledCoreWithNoWorldLeftIsNotSaidKilled) {
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path folder = scratch / pf::kCoreLocksFolder;
  {
    ChildCore stopped(folder, true, true);
    ASSERT_FALSE(stopped.instance.empty());
    EXPECT_TRUE(fs::exists(folder / stopped.instance));
    const int status = stopped.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(folder / stopped.instance));
    const pf::EndedCores result = pf::endWorldsOfEndedCores(folder);
    EXPECT_EQ(result.killed + result.gone, 0);
    EXPECT_EQ(result.left, std::vector<std::string>{});
  }
  ChildCore killed(folder, false);
  ASSERT_FALSE(killed.instance.empty());
  const pf::EndedCores result = pf::endWorldsOfEndedCores(folder);
  EXPECT_EQ(result.killed, 0);
  EXPECT_EQ(result.gone, 1);
  EXPECT_EQ(result.left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder / killed.instance));
}

// The locks' folder unusable: a file in its place, a link to another core's, a folder this user
// cannot use. Played by this program started again, as a core would meet it at its start.
constexpr const char* kLockRole = "QM_TEST_LOCK_ROLE";
constexpr const char* kLockRoleFolder = "QM_TEST_LOCK_FOLDER";

// Says, a line each: whether the lock was taken, the refusal, what a world answered; then, the
// folder mended, what a world answered and whether the lock is there now.
[[noreturn]] void playUnusableLocks(const std::string& role) {
  if (!pf::confinedWorldSupport().available) ::_exit(77);  // this user can make no world here
  const fs::path folder = std::getenv(kLockRoleFolder), ws = folder.parent_path() / "ws";
  std::string out = pf::holdCoreInstance(folder, nullptr) ? "said: held\n" : "said: refused\n";
  out += "said: " + pf::coreInstanceRefusal(false) + "\n";
  ProcessResult r = runProcess(boundedRun(ws, "echo ran"), nullptr);
  out += "said: " + (r.started ? r.stdoutText : r.error + "\n");
  std::error_code ec;
  if (role == "mode000")
    fs::permissions(folder, fs::perms::owner_all, ec);
  else
    fs::remove(folder, ec);
  r = runProcess(boundedRun(ws, "echo ran"), nullptr);
  out += "said: " + (r.started ? r.stdoutText : r.error + "\n");
  out += fs::exists(folder / pf::coreInstance()) ? "said: locked\n" : "said: no lock\n";
  if (!pf::fdio::writeFully(STDOUT_FILENO, out)) ::_exit(91);
  ::_exit(0);
}

TEST(CoreLocks, AnUnusableLocksFolderIsNamedWithWhatToDoAndNoWorldIsMadeUntilItIsMended) {
  if (const char* role = std::getenv(kLockRole)) playUnusableLocks(role);
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  constexpr uid_t kNobody = 65534;
  for (const std::string role : {"file", "link", "mode000"}) {
    SCOPED_TRACE(role);
    // Root uses a folder of any mode: that row is played by an ordinary user, placed where one
    // can reach it.
    const bool asNobody = role == "mode000" && ::geteuid() == 0;
    std::error_code ec;
    test::TempDir scratch(asNobody && fs::is_directory("/var/tmp", ec) ? fs::path("/var/tmp") : test::dirOutsideTmp());
    const fs::path folder = scratch / pf::kCoreLocksFolder, bin = scratch / "bin";
    fs::create_directories(scratch / "ws");
    fs::create_directories(scratch / "other");
    if (role == "file") test::writeFile(folder, "not a folder");
    if (role == "link") fs::create_directory_symlink(scratch / "other", folder);
    if (role == "mode000") fs::create_directories(folder);
    test::OtherUserKit kit;
    if (asNobody) {
      fs::create_directories(bin);
      std::string why;
      ASSERT_TRUE(test::placeForOtherUser(bin, kit, &why)) << why;
      for (const fs::path& p : {scratch.path(), scratch / "ws", scratch / "other", bin, folder})
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
      ::chmod(bin.c_str(), 0755);
    } else {
      kit.program = fs::read_symlink("/proc/self/exe").string();
      for (char** e = environ; *e; ++e) kit.environment.emplace_back(*e);
    }
    if (role == "mode000") fs::permissions(folder, fs::perms::none);
    kit.environment.push_back(std::string(kLockRole) + "=" + role);
    kit.environment.push_back(std::string(kLockRoleFolder) + "=" + folder.string());
    ProcessResult r;
    {
      int said[2];
      ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
      std::vector<char*> envp;
      for (std::string& entry : kit.environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      const std::string filter = "--gtest_filter=CoreLocks.*";
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::dup2(said[1], STDOUT_FILENO) < 0) ::_exit(90);
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
        char* const argv[] = {kit.program.data(), const_cast<char*>(filter.c_str()), nullptr};
        ::execve(kit.program.c_str(), argv, envp.data());
        ::_exit(78);
      }
      ::close(said[1]);
      char buf[1024];
      for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) r.stdoutText.append(buf, static_cast<std::size_t>(n));
      ::close(said[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (asNobody && (r.exitCode == 77 || r.exitCode == 78)) {
      std::cout << "the row " << role << " is left out: an ordinary user can make no world or reach no copy here\n";
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.stdoutText;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.stdoutText.find('\n', at)) != std::string::npos; at = end + 1)
      if (r.stdoutText.compare(at, 6, "said: ") == 0) lines.push_back(r.stdoutText.substr(at + 6, end - at - 6));
    ASSERT_EQ(lines.size(), 5u) << r.stdoutText;
    EXPECT_EQ(lines[0], "refused");
    EXPECT_NE(lines[1].find("执行器无法在 " + folder.string() + " 中留下运行标记"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(role == "mode000" ? "chmod 700" : "请查明是谁放的并把它移走"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "无法建立隔离环境，未运行：" + lines[1]);
    EXPECT_EQ(lines[3], "ran");
    EXPECT_EQ(lines[4], "locked");
    // A link's target, another core's folder, is never written.
    EXPECT_TRUE(fs::is_empty(scratch / "other"));
  }
}

// Cores in pid namespaces of their own share numbers, not names, and one started so beside a
// core that runs worlds ends none of them and removes none of its groups.
TEST(WorldGroups, ACoreInAPidNamespaceOfItsOwnLeavesTheWorldsOfOneThatRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root here";
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path folder = scratch / "running";
  fs::create_directories(folder);
  // This process stands for the core that runs: its lock is held, its world carries its name.
  ASSERT_TRUE(pf::holdCoreInstance(folder, nullptr));
  MarkedProcess world(pf::coreInstance());
  std::vector<fs::path> groups;
  for (const fs::path& base : {pf::worldGroupBase(), pf::worldMemoryGroupBase()}) {
    if (base.empty() || std::find(groups.begin(), groups.end(), base / pf::ownWorldGroupName()) != groups.end()) continue;
    groups.push_back(base / pf::ownWorldGroupName());
    ASSERT_TRUE(fs::create_directories(groups.back() / "world-1"));
  }
  // Each in a pid namespace of its own, as its first process: says its group's name and how
  // many cores' worlds it ended.
  auto startedAlone = [&folder](std::string& name) {
    int said[2];
    if (::pipe(said) != 0) return -1;
    const pid_t outer = ::fork();
    if (outer == 0) {
      ::close(said[0]);
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
      const pid_t first = ::fork();
      if (first == 0) {
        const std::string text = pf::ownWorldGroupName() + " " + std::to_string(pf::endWorldsOfEndedCores(folder).killed);
        ::_exit(::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
      }
      int status = 1;
      ::waitpid(first, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(said[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) name.append(buf, static_cast<std::size_t>(n));
    ::close(said[0]);
    int status = 1;
    ::waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string first, second;
  const int a = startedAlone(first), b = startedAlone(second);
  if (a == 77) GTEST_SKIP() << "no pid namespace of its own here";
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 0);
  EXPECT_EQ(first.substr(first.find(' ')), " 0");
  EXPECT_EQ(first.rfind(std::string(pf::kWorldGroupPrefix) + "1-", 0), 0u) << first;
  EXPECT_NE(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
  EXPECT_TRUE(world.running());
  for (const fs::path& group : groups) {
    EXPECT_TRUE(fs::exists(group / "world-1")) << group;
    ::rmdir((group / "world-1").c_str());
    ::rmdir(group.c_str());
  }
}

// The parts of the test below played by this program started again, as the user it runs as.
constexpr const char* kRole = "QM_TEST_CORE_ROLE";      // core, linger or next
constexpr const char* kRoleFolder = "QM_TEST_CORE_FOLDER";
constexpr const char* kRoleWorkspace = "QM_TEST_CORE_WS";
constexpr const char* kRoleSays = "QM_TEST_CORE_FD";
constexpr const char* kLongSleep = "987654";

void say(const std::string& text) {
  const int fd = std::atoi(std::getenv(kRoleSays));
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(91);
}

// Every process, zombies left out, whose command line holds `words` in a row.
std::vector<pid_t> processesCarrying(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line, stat;
    pf::fdio::readSmallFile(("/proc/" + pid + "/cmdline").c_str(), line, 1 << 20);
    pf::fdio::readSmallFile(("/proc/" + pid + "/stat").c_str(), stat, 4096);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string joined;
    for (const std::string& w : words) joined += w + '\0';
    if (line.find(joined) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

[[noreturn]] void playRole(const std::string& role) {
  const fs::path folder = std::getenv(kRoleFolder);
  if (role == "linger") {
    for (;;) ::pause();
  }
  if (role == "next") {
    say(std::to_string(pf::endWorldsOfEndedCores(folder).killed));
    ::_exit(0);
  }
  // The core: holds its lock, runs a world, and leaves a process of its name behind that
  // outlives it, as a world's launcher once did.
  if (!pf::confinedWorldSupport().available) ::_exit(77);
  const fs::path ws = std::getenv(kRoleWorkspace);
  if (!pf::holdCoreInstance(folder, nullptr)) ::_exit(93);
  std::thread([ws] { runProcess(boundedRun(ws, std::string("touch started; sleep ") + kLongSleep), nullptr); }).detach();
  const std::string instance = pf::coreInstance();  // a child draws its own
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::setenv(kRole, "linger", 1);
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=KilledCore.*", "--core", instance.c_str(),
              static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
  if (!test::eventually([&] { return fs::exists(ws / "started"); }, std::chrono::minutes(5))) ::_exit(94);
  say(instance);
  for (;;) ::pause();
}

// A core killed while its worlds run, as an ordinary user where the test can become one: once
// the next core on its folder has started, nothing of its worlds is left, and their groups are
// gone.
TEST(KilledCore, ItsWorldsEndWhenTheNextCoreStartsWhoeverRunsThem) {
  if (const char* role = std::getenv(kRole)) playRole(role);
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  constexpr uid_t kNobody = 65534;
  const bool asNobody = ::geteuid() == 0;
  std::error_code ec;
  test::TempDir scratch(asNobody && fs::is_directory("/var/tmp", ec) ? fs::path("/var/tmp") : test::dirOutsideTmp());
  const fs::path folder = scratch / "running", ws = scratch / "ws", bin = scratch / "bin";
  for (const fs::path& dir : {folder, ws, bin}) fs::create_directories(dir);
  test::OtherUserKit kit;
  std::string why;
  ASSERT_TRUE(test::placeForOtherUser(bin, kit, &why)) << why;
  if (asNobody) {
    for (const fs::path& p : {scratch.path(), folder, ws, bin}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  ::chmod(bin.c_str(), 0755);
  // Started as that user in `role`; what it said, once it said it (or ended).
  auto start = [&](const std::string& role, pid_t* pid) {
    int said[2];
    EXPECT_EQ(::pipe(said), 0);
    std::vector<std::string> env = kit.environment;
    for (const std::string& entry : {std::string(kRole) + "=" + role, std::string(kRoleFolder) + "=" + folder.string(),
                                     std::string(kRoleWorkspace) + "=" + ws.string(),
                                     std::string(kRoleSays) + "=" + std::to_string(said[1])})
      env.push_back(entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string filter = "--gtest_filter=KilledCore.*";
    *pid = ::fork();
    if (*pid == 0) {
      ::close(said[0]);
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
      char* const argv[] = {kit.program.data(), const_cast<char*>(filter.c_str()), nullptr};
      ::execve(kit.program.c_str(), argv, envp.data());
      ::_exit(77);
    }
    ::close(said[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; text.empty() && (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(said[0]);
    return text;
  };
  pid_t core = -1;
  const std::string instance = start("core", &core);
  if (instance.empty()) {
    int status = 0;
    ::waitpid(core, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "that user can make no world here";
    FAIL() << "the core did not start its world: " << status;
  }
  EXPECT_GE(processesCarrying({"--core", instance}).size(), 2u);
  EXPECT_FALSE(processesCarrying({"sleep", kLongSleep}).empty());
  ::kill(core, SIGKILL);
  ::waitpid(core, nullptr, 0);

  pid_t next = -1;
  EXPECT_EQ(start("next", &next), "1");
  ::waitpid(next, nullptr, 0);
  const std::vector<pid_t> left = processesCarrying({"--core", instance});
  EXPECT_EQ(left, std::vector<pid_t>{});
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(processesCarrying({"sleep", kLongSleep}), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(folder / instance));
  for (const fs::path& base : {pf::worldGroupBase(), pf::worldMemoryGroupBase()}) {
    if (!base.empty()) {
      EXPECT_FALSE(fs::exists(base / (pf::kWorldGroupPrefix + instance))) << base;
    }
  }
}

}  // namespace
}  // namespace qm
