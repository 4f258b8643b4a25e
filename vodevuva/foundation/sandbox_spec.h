#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/world_slots.h"
#include "platform/confined_world.h"
#include "platform/fd_io.h"

namespace qm {

// The sandbox profile a process was asked to run under. Only the values live here, low enough
// for the process runner to carry them; the capability layer parses, resolves and reports them.
enum class SandboxProfile { OFF = 0, WORKSPACE = 1, READ_ONLY = 2 };

// Carried with a child process. When `enforced`, the process runner runs the child in a world
// of its own (see platform/confined_world.h) or does not start it: the system read-only,
// `writablePaths` writable, `shownPaths` readable, /tmp a folder of the run's own, the core's
// own state absent; no network, no socket of its own, no capabilities. With `readablePaths`,
// the world shows only the system's programs and configuration and those paths (read-only),
// besides the writable ones.
struct SandboxSpec {
  SandboxProfile profile = SandboxProfile::OFF;
  std::vector<std::filesystem::path> writablePaths;
  std::vector<std::filesystem::path> readablePaths;
  std::vector<std::filesystem::path> shownPaths;
  // The workspace root as the registry verified it (O_PATH): shown by this descriptor, writable
  // for WORKSPACE and read-only for READ_ONLY, wherever it lies now and whatever its name
  // points to by then.
  std::shared_ptr<const pf::fdio::UniqueFd> workspaceDir;
  // Further folders the caller opened and verified itself, shown by these descriptors where
  // they lie now, each writable or not as it says.
  std::vector<pf::WorldView::Held> heldDirs;
  // The world's bounds (0: none): its processes, threads included, each one's data memory, and
  // the memory of all of them together.
  std::uint64_t maxProcesses = pf::kWorldMaxProcesses;
  std::uint64_t maxDataBytes = pf::kWorldMaxDataBytes;
  std::uint64_t maxMemoryBytes = pf::kWorldMaxMemoryBytes;
  bool enforced = false;
  // The pool's slot the caller already holds for this world (a queue's turn, or one for a whole
  // series of runs); null: the run takes one of the process's pool, or is refused at once.
  WorldSlots::Held slot;
};

}  // namespace qm
