#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

enum class SandboxProfile { OFF = 0, WORKSPACE = 1, READ_ONLY = 2 };

// A requested profile in resolved form; carried with a child process, not enforced here.
struct SandboxSpec {
  SandboxProfile profile = SandboxProfile::OFF;
  std::vector<std::filesystem::path> writablePaths;
  bool enforced = false;
};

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
