#pragma once
#include <filesystem>
#include <functional>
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

  nlohmann::json toJson() const;
};

const char* toString(SandboxProfile profile);
SandboxProfile parseSandboxProfile(const std::string& text);
SandboxSpec resolveSandbox(SandboxProfile profile, const std::filesystem::path& workspaceRoot);
// What the running kernel offers, measured once and then remembered.
SandboxSupport sandboxSupport();
// Replaces the kernel measurement behind sandboxSupport (tests); an empty function measures
// the kernel again.
void setSandboxProbe(std::function<pf::KernelSandbox()> probe);

// Confines the calling process to the specification for good; true when it is confined (or
// nothing was asked). It prepares and applies in one go, so it suits a process that runs one
// thread, such as a forked child about to exec; a multi-threaded starter puts the
// specification in ProcessOptions::sandbox instead, where the runner prepares it before the
// fork and the child only applies it.
bool applySandboxInChild(const SandboxSpec& spec);

}  // namespace qm
