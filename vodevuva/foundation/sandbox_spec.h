#pragma once
#include <filesystem>
#include <vector>

namespace qm {

// The sandbox profile a process was asked to run under. Only the values live here, low enough
// for the process runner to carry them; the capability layer parses, resolves and reports them.
enum class SandboxProfile { OFF = 0, WORKSPACE = 1, READ_ONLY = 2 };

// Carried with a child process. When `enforced`, the process runner confines the child to it
// (writes beneath `writablePaths`, a temporary folder of its own and the usual devices; reads
// everywhere, or beneath `readablePaths` when there are any; no network and no socket of its
// own) or does not start it.
struct SandboxSpec {
  SandboxProfile profile = SandboxProfile::OFF;
  std::vector<std::filesystem::path> writablePaths;
  std::vector<std::filesystem::path> readablePaths;
  bool enforced = false;
};

}  // namespace qm
