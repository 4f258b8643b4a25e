#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm::pf {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::processEnded;

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long n; in >> n;) out.push_back(static_cast<pid_t>(n));
  return out;
}

// Each program leaves a child in a session of its own and one that its parent orphaned, and
// prints their pids.
constexpr const char* kLeaveTwo = "setsid sleep 300 & echo $!; sh -c 'setsid sleep 300 & echo $!'; ";

TEST(SupervisedChild, TheProgramsWholeTreeEndsWithIt) {
  struct Case {
    const char* name;
    std::string tail;  // after the two children are started
    bool terminate;
    int code;
  };
  const Case cases[] = {
      {"the program exits on its own", "exit 7", false, 7},
      {"the program is terminated", "exec sleep 300", true, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", kLeaveTwo + c.tail};
    request.superviseTree = true;
    ChildProcess child;
    int error = 0;
    ASSERT_EQ(child.start(request, &error), ChildProcess::Start::Started) << error;
    std::string out;
    const OutputSink sink = [&](int stream, const char* data, std::size_t size) {
      if (stream == 1) out.append(data, size);
    };
    ASSERT_TRUE(eventually(
        [&] {
          child.waitExit(20, sink);
          return pidsIn(out).size() == 2;
        }))
        << out;
    const std::vector<pid_t> pids = pidsIn(out);
    if (c.terminate) {
      EXPECT_FALSE(processEnded(pids[0]));
      EXPECT_FALSE(processEnded(pids[1]));
      child.terminate(5000);
    }
    EXPECT_TRUE(child.waitExit(test::kHangLimitMs, sink));
    const ChildProcess::Status status = child.reap();
    EXPECT_TRUE(status.reaped);
    EXPECT_FALSE(status.signalled);
    EXPECT_EQ(status.code, c.code);
    EXPECT_TRUE(eventually([&] { return processEnded(pids[0]) && processEnded(pids[1]); }))
        << pids[0] << " " << pids[1];
  }
}

// In a child of the test: 0 when the daemon the script leaves is gone once its supervisor's
// end has been taken in.
int killSupervisorAsSubreaper(const std::string& script, const std::string& pidFile) {
  if (!becomeChildSubreaper()) return 10;
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.superviseTree = true;
  ChildProcess child;
  int error = 0;
  if (child.start(request, &error) != ChildProcess::Start::Started) return 11;
  if (!child.waitExit(test::kHangLimitMs, [](int, const char*, std::size_t) {})) return 12;
  child.reap();
  pid_t daemon = 0;
  std::ifstream(pidFile) >> daemon;
  if (daemon <= 0) return 13;
  return eventually([&] { return test::processGone(daemon); }) ? 0 : 14;
}

// A program that kills its supervisor after leaving a daemon in a session of its own: in a
// process that is the last-resort subreaper, the daemon comes back to it and ends when the
// supervisor's end is taken in. Run in a child of the test, which alone becomes subreaper.
TEST(SupervisedChildDeathTest, OrphansOfAKilledSupervisorEndWithIt) {
  test::TempDir dir;
  const std::string pidFile = (dir / "daemon").string();
  const std::string script = "setsid -f sh -c 'echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                             "; exec sleep 413' </dev/null >/dev/null 2>&1; while [ ! -s " + pidFile +
                             " ]; do :; done; kill -9 $PPID; exec sleep 414";
  EXPECT_EXIT(::_exit(killSupervisorAsSubreaper(script, pidFile)), ::testing::ExitedWithCode(0), "");
}

std::int64_t privateKib(pid_t pid) {
  const std::string rollup = test::readProcFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::int64_t total = 0;
  int found = 0;
  for (const char* field : {"Private_Clean:", "Private_Dirty:"}) {
    const auto at = rollup.find(field);
    if (at == std::string::npos) continue;
    total += std::strtoll(rollup.c_str() + at + std::strlen(field), nullptr, 10);
    ++found;
  }
  return found == 2 ? total : -1;
}

// The supervisor is a small program of its own: pages the starter writes after the start are
// not copied for it, as they would be for a fork of the starter.
TEST(SupervisedChild, TheSupervisorHoldsNoCopyOfTheStartersMemory) {
  std::vector<char> ours(std::size_t{32} << 20, 'a');
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "echo started; exec sleep 300"};
  request.superviseTree = true;
  ChildProcess child;
  int error = 0;
  ASSERT_EQ(child.start(request, &error), ChildProcess::Start::Started) << error;
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        child.waitExit(20, [&](int stream, const char* data, std::size_t size) {
          if (stream == 1) out.append(data, size);
        });
        return out.find("started") != std::string::npos;
      }));
  for (std::size_t i = 0; i < ours.size(); i += 4096) ours[i] = 'b';
  const std::string cmdline = test::readProcFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
  EXPECT_EQ(std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename(), kSupervisorProgram);
  const std::int64_t kib = privateKib(static_cast<pid_t>(child.pid()));
  ASSERT_GE(kib, 0);
  EXPECT_LT(kib, 1024) << "private KiB of the supervisor";
  child.terminate(5000);
  EXPECT_TRUE(child.waitExit(test::kHangLimitMs, [](int, const char*, std::size_t) {}));
  child.reap();
}

// Restores PATH when a test has replaced it.
struct PathOverride {
  explicit PathOverride(const char* value) {
    const char* was = std::getenv("PATH");
    had = was != nullptr;
    if (had) old = was;
    if (value) ::setenv("PATH", value, 1);
    else ::unsetenv("PATH");
  }
  ~PathOverride() {
    if (had) ::setenv("PATH", old.c_str(), 1);
    else ::unsetenv("PATH");
  }
  bool had = false;
  std::string old;
};

TEST(ProgramSearch, OnlyAbsoluteFoldersOfPathAreSearched) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  test::writeFile(dir / "b" / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  test::writeFile(dir / "a" / "tool", "not executable");
  std::filesystem::create_directories(dir / "a" / "sub");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  struct Case {
    const char* path;  // nullptr: unset
    std::vector<std::string> candidates;
  };
  const std::string both = a + "::relative:" + b + ":";
  const Case cases[] = {
      {nullptr, {"/usr/local/bin/tool", "/usr/bin/tool", "/bin/tool"}},
      {"", {}},
      {both.c_str(), {a + "/tool", b + "/tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(unset)");
    PathOverride path(c.path);
    EXPECT_EQ(programCandidates("tool"), c.candidates);
  }
  PathOverride path(both.c_str());
  EXPECT_EQ(findProgram("tool"), b + "/tool");  // the first one cannot be executed
  EXPECT_EQ(findProgram("sub"), "");              // a folder is no program
  EXPECT_EQ(findProgram(b + "/tool"), b + "/tool");
  EXPECT_EQ(findProgram(a + "/tool"), "");
  EXPECT_TRUE(programCandidates(b + "/tool").empty());
}

TEST(SupervisedChild, AProgramThatCannotStartIsReported) {
  SpawnRequest request;
  request.argv = {"/nonexistent/program"};
  request.superviseTree = true;
  ChildProcess child;
  int error = 0;
  EXPECT_EQ(child.start(request, &error), ChildProcess::Start::SpawnFailed);
  EXPECT_EQ(error, ENOENT);
}

TEST(DetachedWait, TellsHowTheProgramEndedOrThatItStillRuns) {
  struct Case {
    std::vector<std::string> argv;
    int started;
    int status;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0, 0},
      {{"sh", "-c", "exit 4"}, 0, 4},
      {{"sh", "-c", "kill -9 $$"}, 0, 128 + SIGKILL},
      // Cannot end within the wait, however busy the machine: left running, said so at once.
      {{"sleep", "3"}, 0, -1},
      {{"/nonexistent/program"}, ENOENT, -1},
  };
  for (const auto& c : cases) {
    int status = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spawnDetachedWait(c.argv, c.status == -1 && c.started == 0 ? 200 : 60000, &status), c.started) << c.argv[0];
    EXPECT_EQ(status, c.status) << c.argv.back();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.argv.back();
  }
}

// The children of every thread of ours, zombies included.
std::string ownChildren() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    all += test::readProcFile((task.path() / "children").string());
  return all;
}

pid_t pidFrom(const std::string& pidFile) {
  pid_t pid = 0;
  if (eventually([&] { return std::filesystem::exists(pidFile); })) std::ifstream(pidFile) >> pid;
  return pid;
}

std::string stateOf(pid_t pid) {
  const std::string stat = test::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// In a child of the test that is subreaper: 0 when a detached program, waited for or not, is
// never ended by the sweeps running all the while, nor its wait cut short; one waited for never
// becomes ours, and what did is reaped by the sweeps once it has ended.
int detachedStartsAsSubreaper(const std::string& pidFile) {
  if (!becomeChildSubreaper()) return 10;
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) endStrayChildren();
  });
  int status = 99;
  const int started = spawnDetachedWait({"sh", "-c", "exit 4"}, 60000, &status);
  const int firstStatus = status;
  // Each through a temporary of its own: the two run at once, and one shared name let the
  // first rename take the other's file, which then never appeared.
  const auto writesItsPid = [](const std::string& file) {
    return "echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file + " && exec sleep 300";
  };
  const int outlives = spawnDetachedWait({"sh", "-c", writesItsPid(pidFile)}, 0, &status);
  const int unwaited = spawnDetached({"sh", "-c", writesItsPid(pidFile + "2")});
  int result = started != 0 ? 11 : firstStatus != 4 ? 15 : outlives != 0 || unwaited != 0 ? 16 : 0;
  const pid_t program = result == 0 ? pidFrom(pidFile) : 0;
  const pid_t other = result == 0 ? pidFrom(pidFile + "2") : 0;
  if (result == 0 && (program <= 0 || other <= 0)) {
    // Said on stderr, which the death test shows: which program never wrote, and what ran then.
    std::fprintf(stderr, "no pid from the program %s; our children: %s\n",
                 program <= 0 ? "waited for" : "not waited for", ownChildren().c_str());
    result = 12;
  }
  // Its waiter has given up: the program stays the waiter's, alive through the sweeps.
  for (int i = 0; result == 0 && i < 20; ++i) {
    endStrayChildren();
    const std::string stat = test::readProcFile("/proc/" + std::to_string(program) + "/status");
    const auto at = stat.find("PPid:");
    if (at == std::string::npos) result = 13;
    else if (std::strtol(stat.c_str() + at + 5, nullptr, 10) == ::getpid()) result = 14;
    else if (const std::string state = stateOf(other); state.empty() || state == "Z" || state == "X") result = 17;
  }
  if (program > 0) ::kill(program, SIGKILL);
  if (other > 0) ::kill(other, SIGKILL);
  // Both ended: nothing of theirs stays behind as a zombie of ours.
  if (result == 0 && !eventually([] { return ownChildren().find_first_of("0123456789") == std::string::npos; }, 60s))
    result = 18;
  done.store(true);
  sweeper.join();
  return result;
}

TEST(DetachedWaitDeathTest, ADetachedProgramIsNeverTheSubreapersToEnd) {
  test::TempDir dir;
  const std::string pidFile = (dir / "program").string();
  EXPECT_EXIT(::_exit(detachedStartsAsSubreaper(pidFile)), ::testing::ExitedWithCode(0), "");
}

// The state letter of a process from /proc/<pid>/stat; 0 when it is gone.
char processState(pid_t pid) {
  const std::string stat = test::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// In a child of the test, as subreaper with the reaper running: an orphan that comes to us and
// ends is reaped at once, while our own child that has ended stays for its owner to reap; a
// living orphan is left alone. 0 when so.
int orphansReapedAsSubreaper(const std::string& pidFile) {
  if (!becomeChildSubreaper()) return 10;
  OrphanReaper reaper(std::chrono::milliseconds(20));
  SpawnRequest request;
  // The shell leaves two processes behind: one that ends soon, one that lives on.
  request.argv = {"/bin/sh", "-c", "sleep 0.3 & echo $! > " + pidFile + ".short; sleep 600 & echo $! > " + pidFile +
                                       ".long; exit 0"};
  ChildProcess child;
  int error = 0;
  if (child.start(request, &error) != ChildProcess::Start::Started) return 11;
  if (!child.waitExit(test::kHangLimitMs, [](int, const char*, std::size_t) {})) return 12;
  const pid_t shortLived = pidFrom(pidFile + ".short");
  const pid_t longLived = pidFrom(pidFile + ".long");
  if (shortLived <= 0 || longLived <= 0) return 13;
  // Our own ended child is no orphan: its owner reaps it, and gets its status.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (processState(static_cast<pid_t>(child.pid())) != 'Z') return 14;
  const ChildProcess::Status status = child.reap();
  if (!status.reaped || status.code != 0) return 15;
  if (!eventually([&] { return processState(shortLived) == 0; })) return 16;
  int result = processState(longLived) == 'S' ? 0 : 17;
  ::kill(longLived, SIGKILL);
  if (result == 0 && !eventually([&] { return processState(longLived) == 0; })) result = 18;
  return result;
}

// Below a subreaper (the core, the browser host), a process that ends is never left a zombie.
TEST(OrphanReaperDeathTest, AnOrphanThatEndsIsReapedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string pidFile = (dir / "orphan").string();
  EXPECT_EXIT(::_exit(orphansReapedAsSubreaper(pidFile)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::pf
