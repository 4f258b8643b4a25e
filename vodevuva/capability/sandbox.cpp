/*
 * Turns a sandbox profile into the paths a command may write or see, and describes what
 * confinement the running kernel can give. sandboxSupport starts from kernelSandbox, which keeps
 * one probe result behind probeMutex and, unless an override is set, refreshes the world and bound
 * fields per call. From those fields it builds the Chinese detail text for people and ends it with
 * ownFolderWarnings. setSandboxProbe swaps in another measurement and drops the kept one, so the
 * next call sees the change.
 */
#include "capability/sandbox.h"

#include "foundation/log.h"
#include "platform/confined_world.h"
#include "platform/own_folders.h"
#include "platform/secret.h"
#include "platform/world_cgroup.h"

#include <mutex>
#include <optional>
#include <set>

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
  // Matching is exact, so "Workspace" or an empty string also gives OFF, without an error.
  return SandboxProfile::OFF;
}

SandboxSpec resolveSandbox(SandboxProfile profile, const std::filesystem::path& workspaceRoot,
                           std::shared_ptr<const pf::fdio::UniqueFd> rootDir) {
  SandboxSpec spec;
  spec.profile = profile;
  // With OFF the descriptor is not carried into the spec.
  if (profile != SandboxProfile::OFF) spec.workspaceDir = std::move(rootDir);
  if (profile == SandboxProfile::WORKSPACE) {
    if (!workspaceRoot.empty()) spec.writablePaths.push_back(workspaceRoot);
    // Set even when the root is empty: the spec then names no path but still asks for enforcement.
    spec.enforced = true;
  } else if (profile == SandboxProfile::READ_ONLY) {
    // Read-only wherever it lies, also below /tmp, which the world replaces.
    if (!workspaceRoot.empty()) spec.shownPaths.push_back(workspaceRoot);
    spec.enforced = true;
  }
  return spec;
}

namespace {

std::mutex probeMutex;
std::function<pf::KernelSandbox()> probeOverride;  // guarded by probeMutex
std::optional<pf::KernelSandbox> measured;         // guarded by probeMutex

pf::KernelSandbox kernelSandbox() {
  // Held through the probe, so two first callers do not both measure. The override runs under it
  // too and must not call back into sandboxSupport or setSandboxProbe, as the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(probeMutex);
  if (probeOverride) return probeOverride();
  // Just this base probe is kept; the fields set below are filled anew per call. An override's
  // result is returned as it stands, without them being touched.
  if (!measured) measured = pf::probeKernelSandbox();
  // Remembered there once made; a failure is measured again after a while.
  const pf::WorldSupport world = pf::confinedWorldSupport();
  measured->world = world.available;
  measured->worldWhy = world.why;
  measured->processBound = pf::worldProcessBoundHolds();
  measured->memoryBound = pf::worldMemoryBoundHolds();
  return *measured;
}

}  // namespace

std::vector<std::string> ownFolderWarnings() {
  std::vector<std::string> out;
  for (const pf::MovedName& moved : pf::ownFolders().moved()) {
    const std::string what = moved.folder.label == "key" ? "密钥目录" : "数据目录";
    out.push_back("执行器的" + what + "名 " + moved.folder.name.string() + " 现在指向" + moved.now +
                  "，不再是启动时打开的 " + moved.folder.real.string() +
                  "；本次运行仍只使用启动时打开的目录。请查明是谁改动了它，并在下次启动前恢复原样");
  }
  for (const pf::OwnFolder& folder : pf::ownFolders().all()) {
    if (folder.exposed.empty() || folder.label == "key") continue;  // the key's is said by its refusal below
    out.push_back("执行器的数据目录 " + folder.real.string() + " 不只由本用户掌控（" + folder.exposed +
                  "）：其他用户可以在其中放入自己的工作区列表或设置。请让它及通往它的每一级目录只属于本用户或 "
                  "root，且只有所有者可以写入，然后重启");
  }
  if (std::string refused = secret::keyRefusal(); !refused.empty()) out.push_back(std::move(refused));
  for (const pf::LinkedOwnFile& linked : pf::linkedOwnFiles()) out.push_back(pf::linkedOwnFileText(linked));
  if (std::string refused = pf::coreInstanceRefusal(false); !refused.empty()) out.push_back(std::move(refused));
  static std::mutex loggedMutex;
  static std::set<std::string> logged;  // guarded by loggedMutex; a few names, each said once
  std::lock_guard lock(loggedMutex);
  // insert tells whether the text is new. After 64 distinct texts, further ones are still returned
  // to the caller but no longer logged, which bounds the set.
  for (const std::string& warning : out)
    if (logged.size() < 64 && logged.insert(warning).second) logLine(LogLevel::Warn, warning);
  return out;
}

SandboxSupport sandboxSupport() {
  const pf::KernelSandbox kernel = kernelSandbox();
  SandboxSupport support;
  // Without the world nothing is enforced: no weaker walls stand in for it.
  if (!kernel.world) {
    support.detail = "本设备无法为命令建立隔离环境，READ_ONLY 与 WORKSPACE 命令不会运行：" + kernel.worldWhy;
    support.why = kernel.worldWhy;
    return support;
  }
  // Both flags rest on the world alone; Landlock and seccomp add words to the detail but change
  // neither flag.
  support.filesystem = true;
  support.network = true;
  std::string second;
  if (kernel.landlockAbi > 0)
    second = "Landlock（ABI " + std::to_string(kernel.landlockAbi) + "）只允许写工作区、/tmp 与常用字符设备";
  if (kernel.seccomp) {
    if (!second.empty()) second += "，";
    second += "seccomp 拒绝自建套接字、数据报套接字对、向终端注入输入与使用密钥环";
  }
  support.detail =
      "隔离环境：命令运行在自己的用户、进程、网络与 IPC 命名空间和自己的会话中，没有控制终端，没有任何能力（root "
      "亦然），没有网络；系统只读，仅 WORKSPACE 的工作区与命令自己的 /tmp（在隔离环境内，限 256 MiB）可写，执行器自己的数据、密钥与套接字目录不可见且不能被移动；"
      "命令结束或被终止时，其中的所有进程由内核一并结束";
  const std::string memory = pf::kWorldMaxDataBytes > 0
                                 ? "每个进程的数据内存限 " + pf::memorySizeText(pf::kWorldMaxDataBytes)
                                 : std::string("每个进程的数据内存不设限");
  if (kernel.processBound)
    support.detail += "；每个命令最多 " + std::to_string(pf::kWorldMaxProcesses) + " 个进程（线程计入），" + memory;
  else
    support.detail += "；" + memory + "；执行器以 root 运行，内核不为隔离环境计数进程，进程数没有上限";
  if (kernel.memoryBound)
    support.detail += "；每个命令的全部进程合计内存限 " + pf::memorySizeText(pf::kWorldMaxMemoryBytes) +
                      "，超出时内核结束其中占用最多的进程";
  else
    support.detail += "；本机没有执行器可用的内存控制组，每个命令的全部进程合计内存没有上限";
  if (!second.empty()) support.detail += "；第二道墙：" + second;
  // Warnings change the text, not the flags, and collecting them here also logs those not yet
  // said.
  for (const std::string& warning : ownFolderWarnings()) support.detail += "；注意：" + warning;
  return support;
}

void setSandboxProbe(std::function<pf::KernelSandbox()> probe) {
  std::lock_guard<std::mutex> lock(probeMutex);
  probeOverride = std::move(probe);
  // Without this, clearing an override would bring back the measurement made before it was set.
  measured.reset();
}

nlohmann::json SandboxSupport::toJson() const {
  return {{"filesystem", filesystem}, {"network", network}, {"detail", detail}};
}

}  // namespace qm
