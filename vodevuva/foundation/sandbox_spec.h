#pragma once
#include <filesystem>
#include <vector>

namespace qm {

// The sandbox profile a process was asked to run under. Only the values live here, low enough
// for the process runner to carry them; the capability layer parses, resolves and reports them.
enum class SandboxProfile { OFF = 0, WORKSPACE = 1, READ_ONLY = 2 };

// Carried with a child process. When `enforced`, the process runner confines the child to it
// (writes beneath `writablePaths`, /tmp and the usual devices; no network) or does not start it.
struct SandboxSpec {
  SandboxProfile profile = SandboxProfile::OFF;
  std::vector<std::filesystem::path> writablePaths;
  bool enforced = false;
};

}  // namespace qm
