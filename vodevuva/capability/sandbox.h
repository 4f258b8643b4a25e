#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sandbox_spec.h"  // SandboxProfile, SandboxSpec: the process runner carries them
#include "platform/kernel_sandbox.h"

namespace qm {

struct SandboxSupport {
  bool filesystem = false;
  bool network = false;
  std::string detail;
  std::string why;  // no world can be made: why (not on the wire)

  nlohmann::json toJson() const;
};

const char* toString(SandboxProfile profile);
SandboxProfile parseSandboxProfile(const std::string& text);
// With `rootDir`, the root is shown by that descriptor (see SandboxSpec::workspaceDir).
SandboxSpec resolveSandbox(SandboxProfile profile, const std::filesystem::path& workspaceRoot,
                           std::shared_ptr<const pf::fdio::UniqueFd> rootDir = nullptr);
// What the running kernel offers, measured once and then remembered.
SandboxSupport sandboxSupport();
// What is amiss with the core's own folders and key: each name of one of its folders that now
// leads elsewhere (see pf::ownFolders), and a key nothing is sealed under (secret::judgeKey).
// Each is logged the first time it is found. Empty when all is well.
std::vector<std::string> ownFolderWarnings();
// Replaces the kernel measurement behind sandboxSupport (tests); an empty function measures
// the kernel again.
void setSandboxProbe(std::function<pf::KernelSandbox()> probe);

}  // namespace qm
