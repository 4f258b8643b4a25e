// Commands run through run_command under each sandbox profile, against the real kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "capability/sandbox.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kChild = QM_TEST_CHILD;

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

class SandboxCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pf::probeKernelSandbox().landlockAbi == 0 || !pf::probeKernelSandbox().seccomp)
      GTEST_SKIP() << "this kernel offers no Landlock or no seccomp: nothing to confine with";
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

  // /tmp stays writable under every profile: what must not be writable lives elsewhere.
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
      {"tmp", "echo x > " + tmpFile.string(), tmpFile, true, true, false},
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
  };
  for (const char* profile : {"OFF", "WORKSPACE", "READ_ONLY"}) {
    const bool off = std::string(profile) == "OFF";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile) + " / " + c.name);
      const bool allowed = off || (std::string(profile) == "WORKSPACE" ? c.workspace : c.readOnly);
      const json reply = run(c.command, profile);
      ASSERT_EQ(reply["state"], "EXITED") << reply.dump();
      EXPECT_EQ(reply["sandbox"], profile);
      EXPECT_EQ(reply["sandboxEnforced"], !off);
      if (allowed) {
        EXPECT_EQ(reply["exitCode"], 0) << reply.dump();
      } else {
        EXPECT_NE(reply["exitCode"], 0) << reply.dump();
        if (c.permissionDenied) {
          EXPECT_NE(reply["stderr"].get<std::string>().find("Permission denied"), std::string::npos) << reply.dump();
        }
      }
      if (!c.written.empty()) {
        EXPECT_EQ(fs::exists(c.written), allowed);
        std::error_code ec;
        fs::remove(c.written, ec);
      }
      if (std::string(c.name) == "tcp") {
        EXPECT_EQ(reply["stdout"], allowed ? "tcp ok\n" : "tcp 13\n");  // EACCES
      }
      if (std::string(c.name) == "udp") {
        EXPECT_EQ(udp.received(), allowed);
      }
    }
  }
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
  test::TempDir data;
  WorkspaceRegistry workspaces{data.path()};
  const std::string ws = workspaces.add(scratch.path().string(), "proj", WorkspacePermission::EXECUTE).workspace.id;
  CapabilityRegistry registry;
  TerminalService terminals;
  registerTerminalCapabilities(registry, workspaces, terminals);
  const auto run = [&](const char* profile) {
    return registry.find("run_command")->handler({{"workspace", ws}, {"command", "printf ok"}, {"sandbox", profile}});
  };

  setSandboxProbe([] { return pf::KernelSandbox{}; });
  const SandboxSupport none = sandboxSupport();
  EXPECT_FALSE(none.filesystem);
  EXPECT_FALSE(none.network);
  for (const char* profile : {"WORKSPACE", "read_only"}) {
    EXPECT_EQ(run(profile), json({{"error", "本设备无法强制沙箱：" + none.detail}})) << profile;
  }
  EXPECT_EQ(run("OFF")["stdout"], "ok");
  EXPECT_EQ(terminals.list().size(), 1u);

  setSandboxProbe({});
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  const json support = sandboxSupport().toJson();
  EXPECT_EQ(support["filesystem"], kernel.landlockAbi > 0);
  EXPECT_EQ(support["network"], kernel.seccomp);
  terminals.shutdown();
}

}  // namespace
}  // namespace qm
