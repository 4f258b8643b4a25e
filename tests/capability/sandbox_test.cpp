#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "capability/sandbox.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(SandboxTest, ParseAndPrint) {
  struct Case {
    const char* text;
    SandboxProfile profile;
  };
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
  EXPECT_STREQ(toString(static_cast<SandboxProfile>(7)), "OFF");
}

TEST(SandboxTest, Resolve) {
  auto ws = resolveSandbox(SandboxProfile::WORKSPACE, "/home/u/project");
  EXPECT_TRUE(ws.enforced);
  ASSERT_EQ(ws.writablePaths.size(), 1u);
  EXPECT_EQ(ws.writablePaths[0], std::filesystem::path("/home/u/project"));
  auto wsNoRoot = resolveSandbox(SandboxProfile::WORKSPACE, "");
  EXPECT_TRUE(wsNoRoot.enforced);
  EXPECT_TRUE(wsNoRoot.writablePaths.empty());
  auto ro = resolveSandbox(SandboxProfile::READ_ONLY, "/home/u/project");
  EXPECT_TRUE(ro.enforced);
  EXPECT_TRUE(ro.writablePaths.empty());
  auto off = resolveSandbox(SandboxProfile::OFF, "/home/u/project");
  EXPECT_FALSE(off.enforced);
  EXPECT_TRUE(off.writablePaths.empty());

  EXPECT_TRUE(applySandboxInChild(SandboxSpec{}));  // nothing asked: nothing applied to us
  EXPECT_TRUE(applySandboxInChild(off));
}

// Restores the kernel measurement when a test has replaced it.
struct ProbeOverride {
  explicit ProbeOverride(pf::KernelSandbox kernel) {
    setSandboxProbe([kernel] { return kernel; });
  }
  ~ProbeOverride() { setSandboxProbe({}); }
};

TEST(SandboxTest, SupportSaysWhatTheKernelOffers) {
  struct Case {
    pf::KernelSandbox kernel;
    std::string detail;
  };
  const Case cases[] = {
      {{0, false},
       "本机内核既不提供 Landlock 也不提供 seccomp，无法实现内核级沙箱；命令仍受工作区路径与环境变量白名单约束，但不受进程级强制"},
      {{7, true},
       "内核级沙箱：Landlock（ABI 7）限制写入：仅工作区、命令自己的临时目录与常用字符设备可写，读取与执行不受限；seccomp "
       "拒绝命令自建套接字（仅允许 AF_UNIX 的 socketpair），任何 Unix 套接字都连接不到，Landlock 另拒绝 TCP 连接与监听；限制由命令启动的所有进程继承，无法在内部解除"},
      {{3, true},
       "内核级沙箱：Landlock（ABI 3）限制写入：仅工作区、命令自己的临时目录与常用字符设备可写，读取与执行不受限；seccomp "
       "拒绝命令自建套接字（仅允许 AF_UNIX 的 socketpair），任何 Unix 套接字都连接不到；限制由命令启动的所有进程继承，无法在内部解除"},
      {{4, false},
       "内核级沙箱：Landlock（ABI 4）限制写入：仅工作区、命令自己的临时目录与常用字符设备可写，读取与执行不受限；内核不提供 "
       "seccomp，仅 TCP 连接与监听被 Landlock 拒绝，UDP 等其他网络访问不受限；限制由命令启动的所有进程继承，无法在内部解除"},
      {{0, true},
       "内核级沙箱：内核不提供 Landlock，文件写入不受进程级强制；seccomp 拒绝命令自建套接字（仅允许 "
       "AF_UNIX 的 socketpair），任何 Unix 套接字都连接不到；限制由命令启动的所有进程继承，无法在内部解除"},
  };
  for (const Case& c : cases) {
    ProbeOverride probe(c.kernel);
    const nlohmann::json j = sandboxSupport().toJson();
    EXPECT_EQ(j, nlohmann::json({{"filesystem", c.kernel.landlockAbi > 0},
                                 {"network", c.kernel.seccomp},
                                 {"detail", c.detail}}));
  }
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  const SandboxSupport real = sandboxSupport();
  EXPECT_EQ(real.filesystem, kernel.landlockAbi > 0);
  EXPECT_EQ(real.network, kernel.seccomp);
  if (kernel.landlockAbi > 0) {
    EXPECT_NE(real.detail.find("ABI " + std::to_string(kernel.landlockAbi)), std::string::npos);
  }
}

// What the calling process may still do once confined, one bit per check that went wrong.
int confinedChecks(const std::filesystem::path& root, const std::filesystem::path& outside) {
  int failed = 0;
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
  if (::socketpair(AF_INET6, SOCK_DGRAM, 0, pair) == 0 || errno != EACCES) failed |= 16;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) failed |= 32;
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) failed |= 64;
  return failed;
}

TEST(SandboxDeathTest, ApplyConfinesTheCallingProcessForGood) {
  const pf::KernelSandbox kernel = pf::probeKernelSandbox();
  if (kernel.landlockAbi == 0 || !kernel.seccomp) GTEST_SKIP() << "this kernel offers no Landlock or no seccomp";
  test::TempDir scratch(test::dirOutsideTmp());
  std::filesystem::create_directories(scratch / "ws");
  std::filesystem::create_directories(scratch / "other");
  const SandboxSpec spec = resolveSandbox(SandboxProfile::WORKSPACE, scratch / "ws");
  EXPECT_EXIT(
      {
        if (!applySandboxInChild(spec)) ::_exit(100);
        ::_exit(confinedChecks(scratch / "ws", scratch / "other"));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(scratch / "other" / "outside"));
}

}  // namespace
}  // namespace qm
