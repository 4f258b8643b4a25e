#include "capability/sandbox.h"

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

SandboxSupport sandboxSupport() {
  SandboxSupport support;
  support.detail = "本平台尚未实现内核级沙箱；命令仍受工作区路径与环境变量白名单约束，但不受进程级强制";
  return support;
}

bool applySandboxInChild(const SandboxSpec& spec) { return spec.profile == SandboxProfile::OFF; }

nlohmann::json SandboxSupport::toJson() const {
  return {{"filesystem", filesystem}, {"network", network}, {"detail", detail}};
}

}  // namespace qm
