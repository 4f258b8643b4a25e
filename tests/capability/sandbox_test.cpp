/*
 * Checks how a sandbox profile is parsed, turned into writable and visible paths, and described to
 * the user. The wording tests feed in made-up kernel measurements through a replaceable probe,
 * then compare the real measurement with what the platform layer reports. The last test raises the
 * Landlock and seccomp walls in a child process and tries what should still work and what should
 * be refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "platform/kernel_walls.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(SandboxTest, ParseAndPrint) {
  struct Case {
    const char* text;
    SandboxProfile profile;
  };
  // Only the all-upper and all-lower spellings count. Mixed case, a hyphen or a stray space gives
  // OFF, which means no sandbox, so callers cannot rely on lenient parsing.
  for (const Case& c : {Case{"WORKSPACE", SandboxProfile::WORKSPACE}, Case{"workspace", SandboxProfile::WORKSPACE},
                        Case{"READ_ONLY", SandboxProfile::READ_ONLY}, Case{"read_only", SandboxProfile::READ_ONLY},
                        Case{"", SandboxProfile::OFF}, Case{"OFF", SandboxProfile::OFF},
                        Case{"Workspace", SandboxProfile::OFF}, Case{"READ-ONLY", SandboxProfile::OFF},
                        Case{" WORKSPACE", SandboxProfile::OFF}, Case{"read_only ", SandboxProfile::OFF}}) {
    EXPECT_EQ(parseSandboxProfile(c.text), c.profile) << c.text;
  }
  EXPECT_STREQ(toString(parseSandboxProfile("workspace")), "WORKSPACE");
  EXPECT_STREQ(toString(parseSandboxProfile("read_only")), "READ_ONLY");
  EXPECT_STREQ(toString(SandboxProfile::OFF), "OFF");
  // A number outside the named profiles prints as OFF.
  EXPECT_STREQ(toString(static_cast<SandboxProfile>(7)), "OFF");
}

TEST(SandboxTest, Resolve) {
  auto ws = resolveSandbox(SandboxProfile::WORKSPACE, "/home/u/project");
  EXPECT_TRUE(ws.enforced);
  ASSERT_EQ(ws.writablePaths.size(), 1u);
  EXPECT_EQ(ws.writablePaths[0], std::filesystem::path("/home/u/project"));
  auto wsNoRoot = resolveSandbox(SandboxProfile::WORKSPACE, "");
  // A missing workspace root does not switch enforcement off. The command is still confined and
  // simply has no writable path.
  EXPECT_TRUE(wsNoRoot.enforced);
  EXPECT_TRUE(wsNoRoot.writablePaths.empty());
  auto ro = resolveSandbox(SandboxProfile::READ_ONLY, "/home/u/project");
  EXPECT_TRUE(ro.enforced);
  EXPECT_TRUE(ro.writablePaths.empty());
  // Shown read-only, also where the world's own /tmp would hide it.
  EXPECT_EQ(ro.shownPaths, std::vector<std::filesystem::path>{"/home/u/project"});
  auto off = resolveSandbox(SandboxProfile::OFF, "/home/u/project");
  EXPECT_FALSE(off.enforced);
  EXPECT_TRUE(off.writablePaths.empty());
}

// Restores the kernel measurement when a test has replaced it.
struct ProbeOverride {
  explicit ProbeOverride(pf::KernelSandbox kernel) {
    // The probe holds its own copy, because it is called after the constructor's parameter is
    // gone.
    setSandboxProbe([kernel] { return kernel; });
  }
  // An empty function brings back the real measurement. Doing it in the destructor covers an early
  // return too, so no later check sees a made-up kernel.
  ~ProbeOverride() { setSandboxProbe({}); }
};

TEST(SandboxTest, SupportSaysWhatTheKernelOffers) {
  // This sentence depends on a constant of the platform layer, so the expected text is built to
  // match it.
  const std::string memory = pf::kWorldMaxDataBytes > 0 ? "每个进程的数据内存限 4 GiB" : "每个进程的数据内存不设限";
  const std::string noWorldMemoryBound = "；本机没有执行器可用的内存控制组，每个命令的全部进程合计内存没有上限";
  const std::string worldMemoryBound = "；每个命令的全部进程合计内存限 4 GiB，超出时内核结束其中占用最多的进程";
  // Text for a world without a process limit. It ends with noWorldMemoryBound so that the last
  // case can cut that tail off and append the other sentence.
  const std::string world =
      "隔离环境：命令运行在自己的用户、进程、网络与 IPC 命名空间和自己的会话中，没有控制终端，没有任何能力（root "
      "亦然），没有网络；系统只读，仅 WORKSPACE 的工作区与命令自己的 /tmp（在隔离环境内，限 256 MiB）可写，执行器自己的数据、密钥与套接字目录不可见且不能被移动；"
      "命令结束或被终止时，其中的所有进程由内核一并结束；" + memory + "；执行器以 root 运行，内核不为隔离环境计数进程，进程数没有上限" +
      noWorldMemoryBound;
  // Text for a world with a process limit. It stops before the memory sentence, which each case
  // adds.
  const std::string bounded =
      "隔离环境：命令运行在自己的用户、进程、网络与 IPC 命名空间和自己的会话中，没有控制终端，没有任何能力（root "
      "亦然），没有网络；系统只读，仅 WORKSPACE 的工作区与命令自己的 /tmp（在隔离环境内，限 256 MiB）可写，执行器自己的数据、密钥与套接字目录不可见且不能被移动；"
      "命令结束或被终止时，其中的所有进程由内核一并结束；每个命令最多 512 个进程（线程计入），" + memory;
  const std::string refused = "本设备无法为命令建立隔离环境，READ_ONLY 与 WORKSPACE 命令不会运行：no user namespaces";
  struct Case {
    pf::KernelSandbox kernel;
    std::string detail;
  };
  // The values in each row are the Landlock ABI (0 for none), seccomp, the isolated world, the
  // reason it is missing, the process bound and the memory bound. Omitted trailing values are
  // false.
  const Case cases[] = {
      {{0, false, false, "no user namespaces"}, refused},
      // Landlock and seccomp alone are no world: nothing weaker stands in for it.
      {{7, true, false, "no user namespaces"}, refused},
      {{7, true, true, ""},
       world + "；第二道墙：Landlock（ABI 7）只允许写工作区、/tmp 与常用字符设备，seccomp "
               "拒绝自建套接字、数据报套接字对、向终端注入输入与使用密钥环"},
      {{0, true, true, ""}, world + "；第二道墙：seccomp 拒绝自建套接字、数据报套接字对、向终端注入输入与使用密钥环"},
      {{3, false, true, ""}, world + "；第二道墙：Landlock（ABI 3）只允许写工作区、/tmp 与常用字符设备"},
      {{0, false, true, ""}, world},
      {{0, false, true, "", true}, bounded + noWorldMemoryBound},
      {{0, false, true, "", true, true}, bounded + worldMemoryBound},
      {{0, false, true, "", false, true}, world.substr(0, world.size() - noWorldMemoryBound.size()) + worldMemoryBound},
  };
  for (const Case& c : cases) {
    // Scoped to the loop body, so the real probe is back before the checks below the loop.
    ProbeOverride probe(c.kernel);
    const nlohmann::json j = sandboxSupport().toJson();
    EXPECT_EQ(j, nlohmann::json({{"filesystem", c.kernel.world}, {"network", c.kernel.world}, {"detail", c.detail}}));
  }
  const pf::WorldSupport measured = pf::confinedWorldSupport();
  const SandboxSupport real = sandboxSupport();
  EXPECT_EQ(real.filesystem, measured.available);
  EXPECT_EQ(real.network, measured.available);
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  if (measured.available && kernel.landlockAbi > 0) {
    EXPECT_NE(real.detail.find("ABI " + std::to_string(kernel.landlockAbi)), std::string::npos);
  }
  if (measured.available) {
    // Compares the presence of the phrase with the measured bound, so the test holds on hosts with
    // and without a process limit. The phrase says there is no limit, so it must be absent exactly
    // when the bound holds.
    EXPECT_EQ(real.detail.find("进程数没有上限") == std::string::npos, pf::worldProcessBoundHolds()) << real.detail;
    EXPECT_EQ(real.detail.find(worldMemoryBound) != std::string::npos, pf::worldMemoryBoundHolds()) << real.detail;
  }
}

// What the calling process may still do once confined, one bit per check that went wrong.
int confinedChecks(const std::filesystem::path& root, const std::filesystem::path& outside) {
  // The bits are added up into the exit status. A status of 6, for example, is 2 + 4: the outside
  // file was not refused as expected, and neither was the internet socket.
  int failed = 0;
  // Returns 0 or the errno. Callers compare with EACCES, so a missing directory (ENOENT) is not
  // mistaken for a refusal.
  auto canCreate = [](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  if (canCreate(root / "inside") != 0) failed |= 1;
  if (canCreate(outside / "outside") != EACCES) failed |= 2;
  const int inet = ::socket(AF_INET, SOCK_STREAM, 0);
  if (inet >= 0 || errno != EACCES) failed |= 4;
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (unixSocket >= 0 || errno != EACCES) failed |= 8;
  int pair[2];
  // Linux itself answers this call with EOPNOTSUPP, so EACCES shows that the filter spoke first.
  if (::socketpair(AF_INET6, SOCK_DGRAM, 0, pair) == 0 || errno != EACCES) failed |= 16;
  // Connected stream pairs must keep working, though a plain AF_UNIX socket is refused above.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) failed |= 32;
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) failed |= 64;
  return failed;
}

TEST(SandboxDeathTest, TheSecondWallConfinesTheCallingProcessForGood) {
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  if (kernel.landlockAbi == 0 || !kernel.seccomp) GTEST_SKIP() << "this kernel offers no Landlock or no seccomp";
  // Landlock leaves /tmp writable, so a scratch directory there would make "other" writable and
  // spoil the check.
  test::TempDir scratch(test::dirOutsideTmp());
  std::filesystem::create_directories(scratch / "ws");
  std::filesystem::create_directories(scratch / "other");
  // The walls cannot be taken down again, so they are raised in the child that EXPECT_EXIT
  // creates. Status 100 stands for a failed setup, and 0 means every check passed.
  EXPECT_EXIT(
      {
        const int ws = ::open((scratch / "ws").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (ws < 0 || pf::walls::raiseWalls(&ws, 1) != 0) ::_exit(100);
        ::_exit(confinedChecks(scratch / "ws", scratch / "other"));
      },
      ::testing::ExitedWithCode(0), "");
  // The parent looks as well, from outside the walls, that no file was left behind.
  EXPECT_FALSE(std::filesystem::exists(scratch / "other" / "outside"));
}

}  // namespace
}  // namespace qm
