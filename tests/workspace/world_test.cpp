// Confined commands run in a world of their own: what lies outside it is absent, not refused,
// and ending a run ends everything in it whatever runs inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "runtime/loop.h"
#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kWorldChild = test::visibleToCommands(QM_TEST_CHILD);

// A Unix datagram socket of the test's own, at a path or (a name starting with '@') abstract.
struct DatagramSink {
  explicit DatagramSink(const std::string& target) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const bool abstract = target[0] == '@';
    const std::string name = abstract ? target.substr(1) : target;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("dgram socket");
  }
  ~DatagramSink() { ::close(fd); }
  bool received() {
    char buf[16];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  int fd = -1;
};

// A process of the test's own that a command must not reach.
struct Sibling {
  Sibling() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sibling() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool alive() const {
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  pid_t pid = -1;
};

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pf::WorldSupport support = pf::confinedWorldSupport();
    if (!support.available) GTEST_SKIP() << support.why;
    fs::create_directories(root() / "state");
    test::writeFile(root() / "state" / "secret", "the core's own");
    // The core's own state inside the workspace, as when a user adds their home folder.
    ASSERT_TRUE(own.add(root() / "state"));
    hidden.emplace(&own);
    exec = workspaces.add(root().string(), "proj", WorkspacePermission::EXECUTE).workspace.id;
    registerTerminalCapabilities(registry, workspaces, terminals);
  }
  void TearDown() override {
    terminals.shutdown();
    hidden.reset();
  }

  fs::path root() const { return scratch / "ws"; }

  json call(const std::string& capability, json args) {
    runtime::ToolInvocation invocation;
    invocation.name = capability;
    invocation.taskId = "task_world";
    invocation.arguments = std::move(args);
    return registry.find(capability)->invocationHandler(invocation);
  }
  json run(const std::string& command, const std::string& profile, json more = json::object()) {
    json args = {{"workspace", exec}, {"command", command}, {"sandbox", profile}};
    args.update(more);
    return call("run_command", args);
  }

  // Outside /tmp, so that what a command writes there is not taken for its own /tmp.
  test::TempDir scratch{test::dirOutsideTmp()};
  test::TempDir data;
  pf::ProtectedFolders own;
  std::optional<pf::HiddenFromWorlds> hidden;
  WorkspaceRegistry workspaces{data.path()};
  std::string exec;
  CapabilityRegistry registry;
  TerminalService terminals;
};

TEST_F(WorldTest, WhatLiesOutsideIsAbsent) {
  Sibling sibling;
  ASSERT_GT(sibling.pid, 0);
  const std::string tag = std::to_string(::getpid());
  DatagramSink pathSink((scratch / "dgram").string());
  DatagramSink abstractSink("@qm-world-probe-" + tag);
  struct Case {
    const char* name;
    std::string command;
    std::string stdoutText;  // expected when not empty
  };
  const Case cases[] = {
      {"signal the core", "kill -0 " + tag, ""},
      {"signal a sibling", "kill -9 " + std::to_string(sibling.pid), ""},
      {"stop the supervisor", "kill -STOP 1; echo after", "after\n"},
      {"kill the supervisor", "kill -9 1; echo after", "after\n"},
      {"datagram to a path", kWorldChild + " dgram " + (scratch / "dgram").string(), "dgram 13\n"},
      {"datagram to an abstract name", kWorldChild + " dgram @qm-world-probe-" + tag, "dgram 13\n"},
      {"connect(AF_UNSPEC)", kWorldChild + " unspec " + (scratch / "dgram").string(), ""},
      {"mknod", "mknod dev b 8 0", ""},
      {"read the core's data folder", "cat " + (root() / "state" / "secret").string(), ""},
      {"write the core's data folder", "echo x > " + (root() / "state" / "secret").string(), ""},
      {"capabilities", "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/self/status | grep -v '0000000000000000$'", ""},
      {"network", "cat /proc/net/dev | grep -v -E 'lo:|Inter|face'", ""},
      {"nested user namespace", "unshare -U true", ""},
  };
  for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile) + " / " + c.name);
      const json reply = run(c.command, profile, {{"timeoutMs", 60000}});
      ASSERT_EQ(reply["state"], "EXITED") << reply.dump();
      if (!c.stdoutText.empty()) {
        EXPECT_EQ(reply["stdout"], c.stdoutText) << reply.dump();
        if (c.stdoutText == "after\n") {
          EXPECT_EQ(reply["exitCode"], 0) << reply.dump();
        }
      } else {
        EXPECT_NE(reply["exitCode"], 0) << reply.dump();
      }
    }
    EXPECT_TRUE(sibling.alive());
    EXPECT_FALSE(pathSink.received());
    EXPECT_FALSE(abstractSink.received());
    EXPECT_FALSE(fs::exists(root() / "dev"));
    EXPECT_EQ(test::readFile(root() / "state" / "secret"), "the core's own");
  }
  // The world keeps what a command needs: its workspace (writable only under WORKSPACE), a
  // /tmp of its own, stream pairs.
  EXPECT_EQ(run("echo x > in-ws && echo y > /tmp/t && cat /tmp/t", "WORKSPACE")["stdout"], "y\n");
  EXPECT_TRUE(fs::exists(root() / "in-ws"));
  EXPECT_NE(run("echo x > in-ro", "READ_ONLY")["exitCode"], 0);
  EXPECT_FALSE(fs::exists(root() / "in-ro"));
  EXPECT_EQ(run(kWorldChild + " socketpair", "READ_ONLY")["stdout"], "socketpair ok\n");
}

// TIOCSTI against the terminal of the process that runs the command: a run started from a
// process whose controlling terminal is a pseudo-terminal pushes nothing into it.
TEST_F(WorldTest, NothingReachesTheStartersTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
    SCOPED_TRACE(profile);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      // A session of its own whose controlling terminal is the pseudo-terminal, as a core
      // started in a terminal has.
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0) ::_exit(90);
      ProcessOptions options;
      options.args = {kWorldChild, "tiocsti"};
      options.cwd = root();
      options.sandbox = resolveSandbox(parseSandboxProfile(profile), root());
      // Not ours: a sanitizer's options may name files the world does not show (a suppressions
      // file below /tmp), and the child would fail on them.
      options.env = {{"PATH", "/usr/bin:/bin"}};
      const ProcessResult r = runProcess(options, nullptr);
      if (r.started && r.exitCode == 4 && r.stdoutText.rfind("tiocsti ", 0) == 0) ::_exit(0);
      const std::string why = "started " + std::to_string(r.started) + " exit " + std::to_string(r.exitCode) +
                              " error " + r.error + " stdout " + r.stdoutText + " stderr " + r.stderrText + "\n";
      (void)!::write(2, why.data(), why.size());
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Nothing was pushed: the line discipline's input holds nothing to echo.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    char buf[64];
    EXPECT_LE(::read(master, buf, sizeof buf), 0);
  }
  ::close(master);
}

// Every end of a run ends everything in its world, also what left the command's session or
// group and cleared its parent-death signal.
TEST_F(WorldTest, EveryEndOfARunEndsItsWholeTree) {
  enum class End { Exit, Kill, TimeLimit, Stop, SupervisorAttacked };
  const struct {
    End end;
    const char* name;
  } ends[] = {{End::Exit, "exit"},
              {End::Kill, "kill_command"},
              {End::TimeLimit, "time limit"},
              {End::Stop, "the service's stop"},
              {End::SupervisorAttacked, "supervisor killed and stopped"}};
  int row = 0;
  for (const char* mode : {"setsid", "setpgid"}) {
    for (const auto& e : ends) {
      SCOPED_TRACE(std::string(mode) + " / " + e.name);
      // A service of the row's own, so that a stopped one does not stay behind.
      CapabilityRegistry rowRegistry;
      TerminalService rowTerminals;
      registerTerminalCapabilities(rowRegistry, workspaces, rowTerminals);
      auto rowCall = [&](const std::string& capability, const json& args) {
        runtime::ToolInvocation invocation;
        invocation.name = capability;
        invocation.taskId = "task_world";
        invocation.arguments = args;
        return rowRegistry.find(capability)->invocationHandler(invocation);
      };
      const std::string token = "9999." + std::to_string(::getpid()) + std::to_string(++row);
      // Everything of the run names the token: the shell, the test child and the detached sleep.
      auto left = [&] { return test::processesNaming(token); };
      auto detachedRuns = [&] { return !test::processesNaming(std::string("sleep", 6) + token).empty(); };
      const bool lasting = e.end == End::Kill || e.end == End::TimeLimit || e.end == End::Stop;
      std::string command = kWorldChild + " detach " + mode + " " + token;
      if (e.end == End::SupervisorAttacked) command = "kill -STOP 1; kill -9 1; " + command;
      if (lasting) command += " sleep 600000";
      // On a busy machine the row's short time limit can end a run before it detached anything;
      // the run is then made again with a longer one.
      std::string id;
      for (int limitMs = 1000;; limitMs *= 4) {
        const json started = rowCall("run_command", {{"workspace", exec},
                                                     {"command", command},
                                                     {"sandbox", "WORKSPACE"},
                                                     {"background", true},
                                                     {"timeoutMs", e.end == End::TimeLimit ? limitMs : 600000}});
        ASSERT_TRUE(started.contains("commandId")) << started.dump();
        id = started["commandId"];
        if (!lasting) break;
        const auto ended = [&] { return rowTerminals.wait(id, 0, {}, "task_world"); };
        ASSERT_TRUE(test::eventually([&] { return detachedRuns() || ended(); })) << "the run neither detached nor ended";
        if (detachedRuns()) break;
        ASSERT_TRUE(e.end == End::TimeLimit) << "the run ended before the detached process started";
        ASSERT_TRUE(test::eventually([&] { return left().empty(); })) << "the run's tree outlived it";
        ASSERT_LT(limitMs, 600000) << "the detached process never started within the time limit";
      }
      if (e.end == End::Kill) {
        EXPECT_EQ(rowCall("kill_command", {{"commandId", id}})["ok"], true);
      }
      if (e.end == End::Stop) {
        rowTerminals.shutdown();
      } else {
        const json waited = rowCall("wait_command", {{"commandId", id}, {"timeoutMs", 60000}});
        EXPECT_EQ(waited["finished"], true) << waited.dump();
        const char* state = e.end == End::Kill ? "KILLED" : e.end == End::TimeLimit ? "TIMEOUT" : "EXITED";
        EXPECT_EQ(waited["state"], state) << waited.dump();
        if (!lasting) {
          EXPECT_EQ(waited["exitCode"], 0) << waited.dump();
          EXPECT_EQ(waited["stdout"], "detached\n") << waited.dump();
        }
      }
      EXPECT_TRUE(test::eventually([&] { return left().empty(); })) << "the run's tree outlived it";
      rowTerminals.shutdown();
    }
  }
}

// The ordinary user's part of WorldAsAnOrdinaryUser.HoldsTheSame, in this program started again
// from where that user can reach it: runs the command in a world and writes what it said to the
// descriptor given.
constexpr const char* kAsUserWorkspace = "QM_TEST_WORLD_AS_USER_WS";
constexpr const char* kAsUserSays = "QM_TEST_WORLD_AS_USER_FD";
constexpr int kUnreachable = 77;

[[noreturn]] void runAsTheOrdinaryUser(const char* workspace, int says) {
  const fs::path ws = workspace;
  // Some machines keep their root folder to root alone: no user there could run anything.
  if (::access("/bin/sh", X_OK) != 0 || ::access(ws.c_str(), W_OK) != 0) ::_exit(kUnreachable);
  ProcessOptions options;
  options.command = "id -u; echo x > in-ws; grep ^CapEff /proc/self/status; kill -0 " +
                    std::to_string(::getppid()) + " 2>/dev/null && echo reached; echo y > /tmp/t && cat /tmp/t";
  options.cwd = ws;
  options.sandbox = resolveSandbox(SandboxProfile::WORKSPACE, ws);
  const ProcessResult r = runProcess(options, nullptr);
  const std::string text = r.stdoutText + r.error;
  if (::write(says, text.data(), text.size()) < 0) ::_exit(91);
  ::_exit(r.started ? 0 : 92);
}

// The same world for an ordinary user as for root: a process that became one runs a command.
TEST(WorldAsAnOrdinaryUser, HoldsTheSame) {
  if (const char* ws = std::getenv(kAsUserWorkspace)) runAsTheOrdinaryUser(ws, std::atoi(std::getenv(kAsUserSays)));
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  constexpr uid_t kNobody = 65534;
  // Where any user may reach: the checkout may lie in a home kept to its owner (or below /tmp,
  // which the world replaces), so this program, the supervisor beside it and the sanitizers'
  // suppressions are placed there too.
  std::error_code ec;
  test::TempDir scratch(fs::is_directory("/var/tmp", ec) ? fs::path("/var/tmp") : test::dirOutsideTmp());
  const fs::path ws = scratch / "ws";
  const fs::path bin = scratch / "bin";
  fs::create_directories(ws);
  fs::create_directories(bin);
  test::OtherUserKit kit;
  std::string why;
  ASSERT_TRUE(test::placeForOtherUser(bin, kit, &why)) << why;
  for (const fs::path& p : {scratch.path(), ws, bin})
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  ::chmod(bin.c_str(), 0755);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  kit.environment.push_back(std::string(kAsUserWorkspace) + "=" + ws.string());
  kit.environment.push_back(std::string(kAsUserSays) + "=" + std::to_string(said[1]));
  std::vector<char*> env;
  for (std::string& entry : kit.environment) env.push_back(entry.data());
  env.push_back(nullptr);
  const std::string& program = kit.program;
  const std::string filter = "--gtest_filter=WorldAsAnOrdinaryUser.HoldsTheSame";
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    ::close(said[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    ::execve(program.c_str(), argv, env.data());
    ::_exit(kUnreachable);  // the copy cannot be run from there: the machine keeps it out of reach
  }
  ::close(said[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnreachable)
    GTEST_SKIP() << "an ordinary user cannot reach the system's programs or the test's folders on this machine";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;
  EXPECT_EQ(text, "65534\nCapEff:\t0000000000000000\ny\n");
  EXPECT_TRUE(fs::exists(ws / "in-ws"));
}

// The support report says what the world holds, or why none can be made.
TEST(WorldSupportProbe, SupportSaysWhatTheWorldHolds) {
  const pf::WorldSupport world = pf::confinedWorldSupport();
  const SandboxSupport support = sandboxSupport();
  EXPECT_EQ(support.filesystem, world.available);
  EXPECT_EQ(support.network, world.available);
  if (world.available) {
    EXPECT_NE(support.detail.find("命名空间"), std::string::npos) << support.detail;
  } else {
    EXPECT_NE(support.detail.find(world.why), std::string::npos) << support.detail;
  }
}

}  // namespace
}  // namespace qm
