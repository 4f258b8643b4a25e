#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sandbox_spec.h"  // SandboxProfile, SandboxSpec: the process runner carries them

namespace qm {

struct SandboxSupport {
  bool filesystem = false;
  bool network = false;
  std::string detail;

  nlohmann::json toJson() const;
};

const char* toString(SandboxProfile profile);
SandboxProfile parseSandboxProfile(const std::string& text);
SandboxSpec resolveSandbox(SandboxProfile profile, const std::filesystem::path& workspaceRoot);
SandboxSupport sandboxSupport();
// Nothing can be confined on this platform: only OFF "succeeds".
bool applySandboxInChild(const SandboxSpec& spec);

}  // namespace qm
