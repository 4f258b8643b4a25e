#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qm::pf {

// A confined child's world, made by the kernel's namespaces through bubblewrap: a user, PID,
// network, IPC, UTS and cgroup namespace of its own, a session of its own with no terminal, no
// capabilities (root included), a fresh /dev and /proc, and a mount view in which only what is
// named here is writable and what the core keeps to itself is absent. The first process inside
// is our supervisor (as PID 1, so nothing inside can signal it); when the launcher outside is
// killed, or the supervisor ends, the kernel ends everything inside.
struct WorldView {
  // false: the whole system read-only; true: only the system's program and configuration
  // folders (git for worktrees), with the paths below.
  bool systemOnly = false;
  std::vector<std::filesystem::path> readOnly;  // shown read-only where /tmp or systemOnly would hide them
  std::vector<std::filesystem::path> writable;  // shown writable, at the same path
  std::filesystem::path privateTemp;            // shown as /tmp; empty: an empty /tmp of the world's own
};

inline constexpr const char* kWorldLauncher = "/usr/bin/bwrap";

struct WorldSupport {
  bool available = false;
  std::string why;  // when not available: why, and what to enable
};
// Whether a world can be made here: the launcher is present and the kernel lets us make the
// namespaces. Measured once by making one; then remembered.
WorldSupport confinedWorldSupport();

// Folders of the core's own state (its data, its key, its runtime socket): absent from every
// world, also when a workspace holds them. Set once at start; later calls replace the list.
void hideFromConfinedWorlds(std::vector<std::filesystem::path> folders);
std::vector<std::filesystem::path> hiddenFromConfinedWorlds();

// The launcher's command line up to and including "--"; the program follows.
std::vector<std::string> worldLauncherArgs(const WorldView& view);

}  // namespace qm::pf
