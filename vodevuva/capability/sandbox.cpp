#include "capability/sandbox.h"

#include <mutex>
#include <optional>

namespace qm {

const char* toString(SandboxProfile profile) {
  switch (profile) {
    case SandboxProfile::WORKSPACE:
      return "WORKSPACE";
    case SandboxProfile::READ_ONLY:
      return "READ_ONLY";
    default:
      return "OFF";
  }
}

SandboxProfile parseSandboxProfile(const std::string& text) {
  if (text == "WORKSPACE" || text == "workspace") return SandboxProfile::WORKSPACE;
  if (text == "READ_ONLY" || text == "read_only") return SandboxProfile::READ_ONLY;
  return SandboxProfile::OFF;
}

SandboxSpec resolveSandbox(SandboxProfile profile, const std::filesystem::path& workspaceRoot) {
  SandboxSpec spec;
  spec.profile = profile;
  if (profile == SandboxProfile::WORKSPACE) {
    if (!workspaceRoot.empty()) spec.writablePaths.push_back(workspaceRoot);
    spec.enforced = true;
  } else if (profile == SandboxProfile::READ_ONLY) {
    spec.enforced = true;
  }
  return spec;
}

namespace {

std::mutex probeMutex;
std::function<pf::KernelSandbox()> probeOverride;  // guarded by probeMutex
std::optional<pf::KernelSandbox> measured;         // guarded by probeMutex

pf::KernelSandbox kernelSandbox() {
  std::lock_guard<std::mutex> lock(probeMutex);
  if (probeOverride) return probeOverride();
  if (!measured) measured = pf::probeKernelSandbox();
  return *measured;
}

}  // namespace

SandboxSupport sandboxSupport() {
  const pf::KernelSandbox kernel = kernelSandbox();
  SandboxSupport support;
  support.filesystem = kernel.landlockAbi > 0;
  support.network = kernel.seccomp;
  if (!support.filesystem && !support.network) {
    support.detail = "本机内核既不提供 Landlock 也不提供 seccomp，无法实现内核级沙箱；命令仍受工作区路径与环境变量白名单约束，但不受进程级强制";
    return support;
  }
  std::string fs = support.filesystem
                       ? "Landlock（ABI " + std::to_string(kernel.landlockAbi) +
                             "）限制写入：仅工作区、命令自己的临时目录与常用字符设备可写，读取与执行不受限"
                       : std::string("内核不提供 Landlock，文件写入不受进程级强制");
  std::string net;
  if (support.network) {
    net = "seccomp 拒绝命令自建套接字（仅允许 AF_UNIX 的 socketpair），任何 Unix 套接字都连接不到";
    if (kernel.landlockAbi >= 4) net += "，Landlock 另拒绝 TCP 连接与监听";
  } else if (kernel.landlockAbi >= 4) {
    net = "内核不提供 seccomp，仅 TCP 连接与监听被 Landlock 拒绝，UDP 等其他网络访问不受限";
  } else {
    net = "内核不提供 seccomp，网络访问不受进程级强制";
  }
  support.detail = "内核级沙箱：" + fs + "；" + net + "；限制由命令启动的所有进程继承，无法在内部解除";
  return support;
}

void setSandboxProbe(std::function<pf::KernelSandbox()> probe) {
  std::lock_guard<std::mutex> lock(probeMutex);
  probeOverride = std::move(probe);
  measured.reset();
}

bool applySandboxInChild(const SandboxSpec& spec) {
  if (!spec.enforced) return true;
  pf::Confinement confinement;  // system calls only: nothing here allocates
  return confinement.prepare(spec.writablePaths, spec.readablePaths, nullptr) && confinement.applyInChild() == 0;
}

nlohmann::json SandboxSupport::toJson() const {
  return {{"filesystem", filesystem}, {"network", network}, {"detail", detail}};
}

}  // namespace qm
