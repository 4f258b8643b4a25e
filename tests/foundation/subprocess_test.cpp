/*
 * Runs a helper program and a few system programs through runProcess and startDetached, then
 * checks the output, exit codes, flags and timing, and what is left behind. child() turns a list
 * of helper actions into options for a direct run, and the functions after it take the helper's
 * text output apart. Grandchildren cannot be waited for from here, so tests follow them by the pid
 * the helper prints. noChildrenLeft() asks about every child of this process, so a test that
 * leaves a child unreaped would also fail later ones.
 */
#include "foundation/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::openDescriptors;
using namespace std::chrono_literals;

const std::string kChild = QM_TEST_CHILD;

// The helper's path is args[0] and each action or operand follows as an argument of its own, so no
// shell is involved. Tests may still append to args or change the limits before the run.
ProcessOptions child(std::vector<std::string> actions) {
  ProcessOptions o;
  o.args = {kChild};
  o.args.insert(o.args.end(), actions.begin(), actions.end());
  o.timeoutMs = 60000;
  return o;
}

// The first n bytes of a repeating alphabet: n = 28 gives a to z and then "ab". A shorter pattern
// is a prefix of a longer one, so pattern(cap) is what must remain of a longer output that was cut
// at the cap.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// NUL ends an item here and does not separate two, so "a\0\0b\0" gives "a", "" and "b" with no
// empty item after the last NUL. Empty arguments therefore survive the round trip.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\0', pos);
    if (end == std::string::npos) end = s.size();
    parts.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Alive means: exists and is not a zombie (an orphan may wait a while for init to reap it).
bool isAlive(pid_t pid) { return !test::processEnded(pid); }

// Polls, because a process that was sent SIGKILL may take a moment to end and waitpid works only
// on our own children.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  return test::eventually([&] { return test::processEnded(pid); }, limit);
}

// Returns 0 when no complete line is found. Callers must check for a value above 0 before
// signalling, since kill(0, ...) reaches our own process group.
pid_t grandchildPid(const std::string& out) {
  auto pos = out.find("grandchild ");
  if (pos == std::string::npos) return 0;
  // Only a whole line counts: a run cut short may have written part of it.
  const auto end = out.find('\n', pos);
  if (end == std::string::npos) return 0;
  // 11 is the length of "grandchild " with its space; strtol then stops at the newline.
  return static_cast<pid_t>(std::strtol(out.c_str() + pos + 11, nullptr, 10));
}

// Lines of the helper's "fds" listing, without the pipe inode numbers.
std::vector<std::string> descriptorLines(const std::string& listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // The line of process ids is not a descriptor; field() reads that one.
    if (line.rfind("pid ", 0) == 0) continue;
    auto bracket = line.find(":[");
    // Cuts after the colon, so "1 pipe:[12345]" becomes "1 pipe:" and can be compared although the
    // inode number differs from run to run.
    if (bracket != std::string::npos) line = line.substr(0, bracket + 1);
    lines.push_back(line);
  }
  return lines;
}

// Finds the first "name " anywhere in the text and reads the number after it; -1 means the name is
// absent. "pid " also occurs inside "ppid ", so looking up pid depends on the pid entry coming
// first.
long field(const std::string& ids, const std::string& name) {
  auto pos = ids.find(name + " ");
  return pos == std::string::npos ? -1 : std::stol(ids.substr(pos + name.size() + 1));
}

// With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie, which it reaps.
// Only -1 with ECHILD means there are no children, so both kinds of leftover count as a failure.
bool noChildrenLeft() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessOptions, DefaultsAndInitialResult) {
  ProcessOptions o;
  EXPECT_EQ(o.timeoutMs, 120000u);
  EXPECT_EQ(o.maxOutputBytes, 98304u);
  EXPECT_EQ(o.sandbox.profile, SandboxProfile::OFF);
  EXPECT_FALSE(o.sandbox.enforced);
  // A run that could not start still shows these values; ReportsAChildThatCannotStart checks for
  // them.
  ProcessResult r;
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.durationMs, 0);
  EXPECT_STREQ(defaultShellName(), "/bin/sh -c");
}

// The arguments are ones that a shell or a quoting step would change: an empty one, spaces,
// quotes, a trailing backslash, a newline. The helper's NUL-ended output keeps the newline from
// being mistaken for the end of an item.
TEST(RunProcess, DirectFormPassesArgumentsUnchanged) {
  const std::vector<std::string> odd = {"", "two words", "say \"hi\"", "trail\\", "C:\\path\\x", "line\nbreak", "\t"};
  auto o = child({"args"});
  o.args.insert(o.args.end(), odd.begin(), odd.end());
  const auto r = runProcess(o, nullptr);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.executedAs, "direct exec (no shell)");
  EXPECT_EQ(splitNul(r.stdoutText), odd);
  EXPECT_TRUE(r.error.empty());
  EXPECT_GE(r.durationMs, 0);
}

// A name without a slash is looked up on PATH. Running sh this way is still the direct form,
// because the program is given in args and not in command.
TEST(RunProcess, FindsABareProgramNameOnPath) {
  ProcessOptions o;
  o.args = {"sh", "-c", "echo found"};
  const auto r = runProcess(o, nullptr);
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.stdoutText, "found\n");
  EXPECT_EQ(r.executedAs, "direct exec (no shell)");
}

// Setting command and leaving args empty selects the shell, and an empty command is still a run
// that exits with 0. In the last case yes must die of SIGPIPE: were the signal still ignored, its
// write would fail instead and it would complain on stderr, where nothing is expected.
TEST(RunProcess, ShellForm) {
  struct Case {
    std::string command, out, err;
    int code;
  } cases[] = {
      {"echo hi; echo oops >&2; exit 3", "hi\n", "oops\n", 3},
      {"", "", "", 0},
      {"kill -9 $$", "", "", 128 + 9},  // a signal we did not send reads the shell's way
      {"yes | head -n 1", "y\n", "", 0},  // SIGPIPE is back to its default in the child
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.command = c.command;
    o.timeoutMs = 60000;
    const auto r = runProcess(o, nullptr);
    EXPECT_TRUE(r.started) << c.command;
    EXPECT_EQ(r.executedAs, "/bin/sh -c");
    EXPECT_EQ(r.stdoutText, c.out) << c.command;
    EXPECT_EQ(r.stderrText, c.err) << c.command;
    EXPECT_EQ(r.exitCode, c.code) << c.command;
  }
}

// The variables are given B first and come back A first. The comparison is exact, so one inherited
// variable such as PATH would fail it.
TEST(RunProcess, NonEmptyEnvIsTheWholeEnvironment) {
  auto o = child({"env"});
  o.env = {{"B_VAR", "x y"}, {"A_VAR", "1"}};
  const auto r = runProcess(o, nullptr);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(splitNul(r.stdoutText), (std::vector<std::string>{"A_VAR=1", "B_VAR=x y"}));
}

TEST(RunProcess, EmptyEnvInheritsOurs) {
  test::ScopedEnv probe("QM_PROBE_VAR", "probe value");
  const auto r = runProcess(child({"env"}), nullptr);
  const auto entries = splitNul(r.stdoutText);
  // Only the probe is looked for, since the rest of the environment depends on the machine.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QM_PROBE_VAR=probe value"), entries.end());
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  test::TempDir dir;
  auto o = child({"cwd"});
  o.cwd = dir.path();
  const auto r = runProcess(o, nullptr);
  // The child reports its directory with symbolic links resolved, so the expected path has to be
  // resolved too.
  EXPECT_EQ(r.stdoutText, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, StdinIsDevNullAndOnlyStdioIsInherited) {
  // A descriptor someone opened without close-on-exec must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto r = runProcess(child({"stdin", "fds"}), nullptr);
  ::close(leaky);
  ASSERT_TRUE(r.started) << r.error;
  // "stdin 0\n" is 8 characters long, so the descriptor listing starts at index 8. The list below
  // is exact: the leaked descriptor would add a fourth line.
  EXPECT_EQ(r.stdoutText.substr(0, 8), "stdin 0\n");
  EXPECT_EQ(descriptorLines(r.stdoutText.substr(8)),
            (std::vector<std::string>{"0 /dev/null", "1 pipe:", "2 pipe:"}));
}

// Output equal to the cap is not truncated, one byte more is: with a cap of 10000, writing 10001
// bytes keeps 10000 and sets the flag. A cap of 0 keeps nothing, and sets the flag only if
// something was written.
TEST(RunProcess, OutputCapIsExact) {
  struct Case {
    std::uint64_t cap;
    std::size_t written;
    bool truncated;
  } cases[] = {
      {10000, 10000, false}, {10000, 10001, true}, {98304, 98304, false}, {98304, 98305, true},
      {0, 0, false},         {0, 1, true},         {1, 0, false},
  };
  for (const auto& c : cases) {
    for (const char* stream : {"out", "err"}) {
      auto o = child({stream, std::to_string(c.written)});
      o.maxOutputBytes = c.cap;
      const auto r = runProcess(o, nullptr);
      const std::string& got = std::string(stream) == "out" ? r.stdoutText : r.stderrText;
      const std::string& other = std::string(stream) == "out" ? r.stderrText : r.stdoutText;
      EXPECT_EQ(got, pattern(std::min<std::size_t>(c.cap, c.written))) << stream << " " << c.written;
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(r.truncated, c.truncated) << stream << " cap " << c.cap << " wrote " << c.written;
      EXPECT_EQ(r.exitCode, 0);
    }
  }
}

// 3000000 bytes are far more than a pipe holds by default. If reading stopped at the cap, the
// child would block in its write and the run would end by the time limit, not with exit code 0.
TEST(RunProcess, KeepsReadingPastTheCapSoTheChildNeverBlocks) {
  auto o = child({"out", "3000000", "err", "3000000", "print", "end"});
  o.maxOutputBytes = 1000;
  const auto r = runProcess(o, nullptr);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, pattern(1000));
  EXPECT_EQ(r.stderrText, pattern(1000));
  EXPECT_TRUE(r.truncated);
}

// The first run checks that invalid bytes are replaced while the text around them stays. The
// second checks that valid sequences of two, three and four bytes pass unchanged, on both streams.
TEST(RunProcess, OutputBecomesValidUtf8) {
  auto r = runProcess(child({"invalid"}), nullptr);
  EXPECT_EQ(r.stdoutText, "A\uFFFD" "B\uFFFD(" "C\uFFFD\uFFFD\uFFFD" "D\u20AC");
  r = runProcess(child({"print", "h\xC3\xA9llo \xE2\x82\xAC", "eprint", "\xF0\x9F\x98\x80"}), nullptr);
  EXPECT_EQ(r.stdoutText, "h\xC3\xA9llo \xE2\x82\xAC");
  EXPECT_EQ(r.stderrText, "\xF0\x9F\x98\x80");
}

// 255 is the largest status a process can exit with. A run that was timed out or killed reports 1
// as well, so the flags must stay false here to tell the cases apart.
TEST(RunProcess, ReportsExitCodes) {
  for (int code : {0, 1, 7, 255}) {
    const auto r = runProcess(child({"exit", std::to_string(code)}), nullptr);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.exitCode, code);
  }
}

// The number in the message is the errno value: 2 is ENOENT, 13 is EACCES. A missing working
// directory gives 2 as well, even though the program itself exists.
TEST(RunProcess, ReportsAChildThatCannotStart) {
  test::TempDir dir;
  test::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string error;
  } cases[] = {
      {{"/nonexistent/qm-program"}, {}, "无法启动进程 (2)"},
      {{"qm-no-such-program-on-path"}, {}, "无法启动进程 (2)"},
      {{""}, {}, "无法启动进程 (2)"},
      {{(dir / "not-executable").string()}, {}, "无法启动进程 (13)"},
      {{kChild}, dir / "missing-dir", "无法启动进程 (2)"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.args = c.args;
    o.cwd = c.cwd;
    const auto r = runProcess(o, nullptr);
    EXPECT_FALSE(r.started) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.durationMs, 0);
    EXPECT_EQ(r.executedAs, "direct exec (no shell)");
    EXPECT_TRUE(r.stdoutText.empty());
  }
  // A failed start must not leave a zombie behind.
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, TimeOutKillsTheChildAndItsGroup) {
  auto o = child({"ignore-term", "grandchild", "60000", "sleep", "60000"});
  // The time limit must outlast the grandchild's start: a run that ended before it is tried
  // again with a longer one, as often as a busy machine needs.
  ProcessResult r;
  pid_t grandchild = 0;
  // The limits tried are 1000, 4000, 16000, 64000 and 256000 ms, stopping at the first run whose
  // output names the grandchild.
  for (std::uint32_t limit = 1000; grandchild <= 0 && limit <= 256000; limit *= 4) {
    o.timeoutMs = limit;
    r = runProcess(o, nullptr);
    grandchild = grandchildPid(r.stdoutText);
  }
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.killed);
  // A child ended by the run itself reports 1, unlike the 128 + 9 that ShellForm expects for a
  // signal from elsewhere.
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_TRUE(goneWithin(grandchild, test::kHangLimit));
  EXPECT_TRUE(noChildrenLeft());
}

// The grandchild holds the write end of the output pipe, so waiting for end of file alone would
// last its full 60 seconds. The run has to finish soon after the child exits, still deliver what
// was printed, and end the rest of the group.
TEST(RunProcess, NormalExitStillEndsGrandchildrenOfTheGroup) {
  const auto r = runProcess(child({"grandchild", "60000", "print", "done"}), nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(r.durationMs, 30000) << "the grandchild's open pipe held the run";
  const pid_t grandchild = grandchildPid(r.stdoutText);
  ASSERT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_NE(r.stdoutText.find("done"), std::string::npos);
  EXPECT_TRUE(goneWithin(grandchild, test::kHangLimit));
}

// After setsid the grandchild is outside the group and a group kill misses it, so its pipe stays
// open. The run must return regardless.
TEST(RunProcess, GrandchildThatLeftTheGroupDoesNotHoldTheRun) {
  const auto r = runProcess(child({"setsid-grandchild", "60000", "print", "done"}), nullptr);
  const pid_t grandchild = grandchildPid(r.stdoutText);
  // The test ends the grandchild itself, before any check, because nothing else would until its
  // sleep is over.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(r.durationMs, 30000) << "the grandchild's open pipe held the run";
  EXPECT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_NE(r.stdoutText.find("done"), std::string::npos);
}

TEST(RunProcess, KillFromAnotherThread) {
  test::TempDir dir;
  const fs::path ready = dir / "ready";
  auto control = std::make_shared<ProcessControl>();
  std::thread killer([control, ready] {
    // Kill once the grandchild exists, so the kill has a whole group to end.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !fs::exists(ready)) std::this_thread::sleep_for(5ms);
    // Also reached when the file never appears within 30 seconds, so that the run is ended and the
    // join below returns.
    control->requestKill();
  });
  const auto r = runProcess(
      child({"ignore-term", "grandchild", "60000", "report", ready.string(), "sleep", "60000"}), control);
  killer.join();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  // Both are back to 0 once the run is over, so a later requestKill finds no stale id; the system
  // may have given that pid to another process.
  EXPECT_EQ(control->pid, 0);
  EXPECT_EQ(control->job, 0);
  const pid_t grandchild = grandchildPid(r.stdoutText);
  ASSERT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_TRUE(goneWithin(grandchild, test::kHangLimit));
}

// A request made before there is a process is kept in the control and applied once the child
// exists. The run therefore counts as started and killed, and nothing is printed.
TEST(RunProcess, KillRequestedBeforeTheRunEndsTheChildAtOnce) {
  auto control = std::make_shared<ProcessControl>();
  control->requestKill();
  const auto r = runProcess(child({"sleep", "60000", "print", "too late"}), control);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_LT(r.durationMs, 30000);
}

TEST(RunProcess, KillAfterTheRunChangesNothing) {
  auto control = std::make_shared<ProcessControl>();
  const auto r = runProcess(child({"print", "ok"}), control);
  control->requestKill();
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "ok");
  EXPECT_EQ(control->pid, 0);
  EXPECT_EQ(control->job, 0);
}

TEST(RunProcess, UnlimitedTimeOut) {
  auto o = child({"print", "ok"});
  // The largest 32-bit unsigned value: a deadline computed in 32 bits would wrap around and could
  // expire at once.
  o.timeoutMs = 4294967295u;
  const auto r = runProcess(o, nullptr);
  EXPECT_EQ(r.stdoutText, "ok");
  EXPECT_FALSE(r.timedOut);
}

// Failed starts are counted too, as they take a different way out. One descriptor lost per
// successful run would show as 100 extra at the end.
TEST(RunProcess, LeavesNoDescriptorOrChildBehind) {
  const std::size_t before = openDescriptors();
  ProcessOptions ok;
  ok.args = {"/bin/true"};
  ProcessOptions bad;
  bad.args = {"/nonexistent/qm-program"};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(runProcess(ok, nullptr).exitCode, 0);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(runProcess(bad, nullptr).started);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(noChildrenLeft());
}

// The run comes first because it is what sets the disposition, and the setting outlasts it.
// Passing null as the new action makes sigaction only read.
TEST(RunProcess, IgnoresSigpipeForTheWholeProcess) {
  runProcess(child({}), nullptr);
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// Waits for the helper's report file; empty when it did not appear in time.
std::string awaitReport(const fs::path& file) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(file)) return test::readFile(file);
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

TEST(StartDetached, NeedsArgs) {
  std::string error;
  EXPECT_FALSE(startDetached(ProcessOptions{}, &error, false));
  EXPECT_EQ(error, "startDetached 需要 args");
  // The error pointer is optional, so a failure without one must be handled too.
  EXPECT_FALSE(startDetached(ProcessOptions{}, nullptr, true));
}

// Although the process is detached, a failed start is reported to the caller directly; 2 is ENOENT
// here as well.
TEST(StartDetached, ReportsAProgramThatCannotStart) {
  ProcessOptions o;
  o.args = {"/nonexistent/qm-program"};
  std::string error;
  EXPECT_FALSE(startDetached(o, &error, false));
  EXPECT_EQ(error, "CreateProcess 失败 2");
  EXPECT_TRUE(noChildrenLeft());
}

TEST(StartDetached, RunsInASessionOfItsOwnWithNothingInherited) {
  test::TempDir dir;
  const fs::path report = dir / "report";
  const int leaky = ::open("/dev/null", O_RDONLY);
  ProcessOptions o;
  o.args = {kChild, "report", report.string(), "sleep", "60000"};
  // A successful start must leave the error text alone.
  std::string error = "untouched";
  const bool ok = startDetached(o, &error, true);
  ::close(leaky);
  ASSERT_TRUE(ok);
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(noChildrenLeft()) << "the detached process must not be our child";

  const std::string text = awaitReport(report);
  ASSERT_FALSE(text.empty());
  const pid_t pid = static_cast<pid_t>(field(text, "pid"));
  // Has to be checked before the kill below.
  EXPECT_TRUE(isAlive(pid));
  ::kill(pid, SIGKILL);
  // Its session, process group and parent must all differ from ours, so signals meant for our
  // group or terminal do not reach it.
  EXPECT_NE(field(text, "sid"), ::getsid(0));
  EXPECT_NE(field(text, "pgid"), ::getpgrp());
  EXPECT_NE(field(text, "ppid"), ::getpid());
  EXPECT_EQ(descriptorLines(text), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST(StartDetached, OutlivesTheProcessThatStartedIt) {
  test::TempDir dir;
  const fs::path report = dir / "report";
  // The forked copy plays the program that starts the detached process and then goes away. It
  // leaves through _exit, which skips the exit handlers and buffered output it shares with the
  // test run.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ProcessOptions o;
    // The sleep ahead of the report gives the starter time to exit, so the ppid in the report is
    // that of the new parent.
    o.args = {kChild, "sleep", "300", "report", report.string(), "sleep", "60000"};
    ::_exit(startDetached(o, nullptr, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string text = awaitReport(report);  // written after the starter has gone
  ASSERT_FALSE(text.empty());
  const pid_t pid = static_cast<pid_t>(field(text, "pid"));
  EXPECT_TRUE(isAlive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_NE(field(text, "ppid"), starter);
  EXPECT_TRUE(noChildrenLeft());
}

}  // namespace
}  // namespace qm
