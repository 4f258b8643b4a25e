// Commands run through run_command under each sandbox profile, against the real kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kChild = test::visibleToCommands(QM_TEST_CHILD);

fs::path homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "/root";
}

// A loopback socket of the test's own; a TCP one listens, so a connect succeeds without accept.
struct LoopbackSocket {
  explicit LoopbackSocket(bool tcp) {
    fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (tcp && ::listen(fd, 16) != 0))
      throw std::runtime_error("loopback socket");
    port = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
  bool received() {
    char buf[16];
    bool any = false;
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
    return any;
  }
  int fd = -1;
  int port = 0;
};

// A listening Unix stream socket of the test's own, by path or in the abstract namespace.
struct ListeningUnixSocket {
  ListeningUnixSocket(const std::string& name, bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error("unix socket");
  }
  ~ListeningUnixSocket() { ::close(fd); }
  int fd = -1;
};

// The terminal capabilities over one workspace that may run commands.
struct CommandDesk {
  CommandDesk(const fs::path& root, const std::string& name)
      : ws(workspaces.add(root.string(), name, WorkspacePermission::EXECUTE).workspace.id) {
    registerTerminalCapabilities(registry, workspaces, terminals);
  }
  test::TempDir data;
  WorkspaceRegistry workspaces{data.path()};
  std::string ws;
  CapabilityRegistry registry;
  TerminalService terminals;
};

class SandboxCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pf::probeKernelSandbox().landlockAbi == 0 || !pf::probeKernelSandbox().seccomp)
      GTEST_SKIP() << "this kernel offers no Landlock or no seccomp: nothing to confine with";
    if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
    fs::create_directories(root());
    fs::create_directories(sibling());
    fs::create_directory_symlink(sibling(), root() / "link");
    exec = workspaces.add(root().string(), "proj", WorkspacePermission::EXECUTE).workspace.id;
    registerTerminalCapabilities(registry, workspaces, terminals);
  }
  void TearDown() override { terminals.shutdown(); }

  fs::path root() const { return scratch / "ws"; }
  fs::path sibling() const { return scratch / "sibling"; }

  json run(const std::string& command, const std::string& profile) {
    runtime::ToolInvocation invocation;
    invocation.name = "run_command";
    invocation.taskId = "task_sandbox";
    invocation.arguments = {{"workspace", exec}, {"command", command}, {"sandbox", profile}};
    return registry.find("run_command")->invocationHandler(invocation);
  }

  // Outside /tmp, so that a write the system's temp folder might allow proves nothing.
  test::TempDir scratch{test::dirOutsideTmp()};
  test::TempDir data;
  WorkspaceRegistry workspaces{data.path()};
  std::string exec;
  CapabilityRegistry registry;
  TerminalService terminals;
};

TEST_F(SandboxCommandsTest, EachProfileAllowsWhatItPromisesAndNothingMore) {
  LoopbackSocket tcp(true);
  LoopbackSocket udp(false);
  // Listeners of this user a confined command must not reach: one beside the workspace (as the
  // executor's own is), one inside it, one with an abstract name.
  const std::string outsideSocket = (sibling() / "s").string();
  const std::string insideSocket = (root() / "s").string();
  const std::string abstractName = "qm-sandbox-probe-" + std::to_string(::getpid());
  ListeningUnixSocket outsideListener(outsideSocket, false);
  ListeningUnixSocket insideListener(insideSocket, false);
  ListeningUnixSocket abstractListener(abstractName, true);
  const fs::path home = homeDir() / (".qm-sandbox-probe-" + std::to_string(::getpid()));
  const fs::path tmpFile = fs::path("/tmp") / ("qm-sandbox-probe-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::string command;
    fs::path written;      // the file the command creates when allowed; empty: none
    bool workspace;        // allowed under WORKSPACE
    bool readOnly;         // allowed under READ_ONLY
    bool permissionDenied; // a refused write says so on stderr
  };
  const Case cases[] = {
      {"workspace", "echo x > in-ws", root() / "in-ws", true, false, true},
      // /tmp is the run's own: a write there succeeds and never reaches the system's.
      {"tmp", "echo x > " + tmpFile.string(), {}, true, true, false},
      {"own temporary folder", "t=\"${TMPDIR:-/tmp}/qm-own-$$\" && echo x > \"$t\" && rm \"$t\"", {}, true, true, false},
      {"home", "echo x > " + home.string(), home, false, false, true},
      {"sibling", "echo x > " + (sibling() / "f").string(), sibling() / "f", false, false, true},
      {"symlink out", "echo x > link/g", sibling() / "g", false, false, true},
      {"setsid grandchild", "setsid -w sh -c 'echo x > " + (sibling() / "h").string() + "'", sibling() / "h", false,
       false, true},
      {"background job", "(echo x > " + (sibling() / "j").string() + ") & wait $!", sibling() / "j", false, false,
       true},
      {"devices", "echo x > /dev/null && head -c 4 /dev/zero > /dev/null && echo x > /dev/stderr", {}, true, true,
       false},
      {"read", "cat /etc/os-release > /dev/null && ls / > /dev/null", {}, true, true, false},
      {"pipeline", "printf x | " + kChild + " stdin | cat > /dev/null", {}, true, true, false},
      {"tcp", kChild + " tcp " + std::to_string(tcp.port), {}, false, false, false},
      {"udp", kChild + " udp " + std::to_string(udp.port), {}, false, false, false},
      {"unix socket outside", kChild + " unix " + outsideSocket, {}, false, false, false},
      {"unix socket inside", kChild + " unix " + insideSocket, {}, false, false, false},
      {"abstract unix socket", kChild + " abstract " + abstractName, {}, false, false, false},
      {"socketpair", kChild + " socketpair", {}, true, true, false},
  };
  for (const char* profile : {"OFF", "WORKSPACE", "READ_ONLY"}) {
    const bool off = std::string(profile) == "OFF";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile) + " / " + c.name);
      const bool allowed = off || (std::string(profile) == "WORKSPACE" ? c.workspace : c.readOnly);
      const json reply = run(c.command, profile);
      ASSERT_EQ(reply["state"], "EXITED") << reply.dump();
      EXPECT_EQ(reply["sandbox"], profile);
      EXPECT_FALSE(reply.contains("sandboxEnforced"));
      if (allowed) {
        EXPECT_EQ(reply["exitCode"], 0) << reply.dump();
      } else {
        EXPECT_NE(reply["exitCode"], 0) << reply.dump();
        if (c.permissionDenied) {
          // Outside the workspace the system is read-only; the second wall says "Permission denied".
          const std::string err = reply["stderr"].get<std::string>();
          EXPECT_TRUE(err.find("Read-only file system") != std::string::npos ||
                      err.find("Permission denied") != std::string::npos)
              << reply.dump();
        }
      }
      if (!c.written.empty()) {
        EXPECT_EQ(fs::exists(c.written), allowed);
        std::error_code ec;
        fs::remove(c.written, ec);
      }
      if (std::string(c.name) == "tmp") {
        EXPECT_EQ(fs::exists(tmpFile), off);
        std::error_code ec;
        fs::remove(tmpFile, ec);
      }
      if (std::string(c.name) == "tcp") {
        EXPECT_EQ(reply["stdout"], allowed ? "tcp ok\n" : "tcp 13\n");  // EACCES
      }
      if (std::string(c.name) == "udp") {
        EXPECT_EQ(udp.received(), allowed);
      }
      if (c.command.find(" unix ") != std::string::npos) {
        EXPECT_EQ(reply["stdout"], allowed ? "unix ok\n" : "unix 13\n");  // EACCES
      }
      if (c.command.find(" abstract ") != std::string::npos) {
        EXPECT_EQ(reply["stdout"], allowed ? "abstract ok\n" : "abstract 13\n");
      }
    }
  }
}

// A workspace in the system's temp folder: READ_ONLY shows it unwritable, while the command's
// /tmp is a folder of its own, which goes when the command ends.
TEST(SandboxTempFolder, ReadOnlyProtectsAWorkspaceUnderTmp) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  test::TempDir scratch(fs::path("/tmp"));
  test::writeFile(scratch / "mine-to-read", "kept");
  const std::string mark = "qm-own-tmp-" + std::to_string(::getpid());
  CommandDesk desk(scratch.path(), "tmp-ws");
  const json reply = desk.registry.find("run_command")->handler(
      {{"workspace", desk.ws},
       {"command", "printf '%s' \"$TMPDIR\"; cat mine-to-read || exit 8; echo x > /tmp/" + mark +
                       " || exit 9; echo x > f; mkdir d"},
       {"sandbox", "READ_ONLY"}});
  EXPECT_EQ(reply["sandbox"], "READ_ONLY");
  EXPECT_NE(reply["exitCode"], 0);
  EXPECT_NE(reply["exitCode"], 8) << reply.dump();
  EXPECT_NE(reply["exitCode"], 9) << reply.dump();
  EXPECT_EQ(reply["stdout"], "/tmpkept");
  EXPECT_FALSE(fs::exists(scratch / "f"));
  EXPECT_FALSE(fs::exists(scratch / "d"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / mark));
  desk.terminals.shutdown();
}

// A link swapped between a folder inside and one outside while commands start in it: the
// command starts in the folder the check saw, or is refused, never outside.
TEST(CommandCwd, ASwappedLinkNeverStartsACommandOutside) {
  test::TempDir scratch;
  const fs::path root = scratch / "ws";
  const fs::path outside = scratch / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  fs::create_directory_symlink("inner", root / "hop");
  CommandDesk desk(root, "proj");

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path next = root / "hop.next";
    for (int i = 0; !done.load(); ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(i % 2 == 0 ? outside : fs::path("inner"), next, ec);
      fs::rename(next, root / "hop", ec);
    }
  });
  int inside = 0;
  for (int round = 0; round < 300; ++round) {
    const json reply =
        desk.registry.find("run_command")->handler({{"workspace", desk.ws}, {"cwd", "hop"}, {"command", "pwd -P"}});
    if (!reply.contains("stdout")) continue;  // refused: the link led out when it was looked up
    const std::string where = reply["stdout"].get<std::string>();
    EXPECT_EQ(where, fs::canonical(root / "inner").string() + "\n") << "round " << round;
    if (where == fs::canonical(root / "inner").string() + "\n") ++inside;
  }
  done.store(true);
  swapper.join();
  EXPECT_GT(inside, 0);
  desk.terminals.shutdown();
}

TEST_F(SandboxCommandsTest, TheRestrictionCannotBeLiftedFromInside) {
  // A confined shell that starts an unconfined-looking child still cannot write: the domain
  // and the filter come with every process it starts, and a new filter only adds to them.
  const json reply = run("env -i /bin/sh -c 'echo x > " + (sibling() / "f").string() + "'", "WORKSPACE");
  EXPECT_NE(reply["exitCode"], 0);
  EXPECT_FALSE(fs::exists(sibling() / "f"));
  const json status = run("grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status", "READ_ONLY");
  EXPECT_EQ(status["stdout"], "NoNewPrivs:\t1\nSeccomp:\t2\n");
  EXPECT_EQ(status["stderr"], "");  // nothing of the confining reaches the command's output
  EXPECT_EQ(run("grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status", "OFF")["stdout"],
            "NoNewPrivs:\t0\nSeccomp:\t0\n");
}

TEST_F(SandboxCommandsTest, TheExecutorItselfStaysUnconfined) {
  ASSERT_EQ(run("true", "WORKSPACE")["exitCode"], 0);
  const fs::path file = sibling() / "from-the-core";
  test::writeFile(file, "x");
  EXPECT_TRUE(fs::exists(file));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// The support report follows the probe, and a device that offers nothing refuses every
// profile but OFF instead of running the command unconfined.
TEST(SandboxSupportProbe, UnavailableKernelRefusesConfinedCommands) {
  test::TempDir scratch;
  CommandDesk desk(scratch.path(), "proj");
  const auto run = [&](const char* profile) {
    return desk.registry.find("run_command")->handler(
        {{"workspace", desk.ws}, {"command", "printf ok"}, {"sandbox", profile}});
  };

  setSandboxProbe([] { return pf::KernelSandbox{}; });
  const SandboxSupport none = sandboxSupport();
  EXPECT_FALSE(none.filesystem);
  EXPECT_FALSE(none.network);
  for (const char* profile : {"WORKSPACE", "read_only"}) {
    EXPECT_EQ(run(profile), json({{"error", "本设备无法强制沙箱：" + none.why}})) << profile;
  }
  EXPECT_EQ(run("OFF")["stdout"], "ok");
  EXPECT_EQ(desk.terminals.list().size(), 1u);

  setSandboxProbe({});
  const bool world = pf::confinedWorldSupport().available;
  const json support = sandboxSupport().toJson();
  EXPECT_EQ(support["filesystem"], world);
  EXPECT_EQ(support["network"], world);
  desk.terminals.shutdown();
}

}  // namespace
}  // namespace qm
