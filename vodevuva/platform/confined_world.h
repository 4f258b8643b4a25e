#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {

class ProtectedFolders;

// A confined child's world, made by the kernel's namespaces through bubblewrap: a user, PID,
// network, IPC, UTS and cgroup namespace of its own, a session of its own with no terminal, no
// capabilities (root included), a fresh /dev and /proc, and a mount view in which only what is
// named here is writable and what the core keeps to itself is absent. The first process inside
// is our supervisor (as PID 1, so nothing inside can signal it); when the launcher outside is
// killed, or the supervisor ends, the kernel ends everything inside.
//
// Every folder shown is opened by the core and handed to the launcher by descriptor, so a name
// rearranged by an earlier command cannot change what the next world shows.
inline constexpr const char* kWorldLauncher = "/usr/bin/bwrap";

// What runs in one world is bounded: so many processes (threads count too), so much data
// memory (heap and private writable mappings) for each process, and, where a memory control
// group holds it, so much memory for all of them together (what the kernel charges them: pages
// in use, their page tables and kernel objects, swap); one that passes it is ended by the
// kernel. Where no memory group can be made, each process's address space is bounded as well
// (the data bound does not count shared maps or memfd). A data bound also refuses a sanitizer's shadow (a reservation of terabytes): a
// sanitized build, which runs sanitized test programs of its own in worlds, sets none; the
// world's bound counts only what is in use, and holds there too.
inline constexpr std::uint64_t kWorldMaxProcesses = 512;
inline constexpr std::uint64_t kWorldMaxMemoryBytes = 4ull << 30;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kWorldMaxDataBytes = 0;
#else
inline constexpr std::uint64_t kWorldMaxDataBytes = kWorldMaxMemoryBytes;
#endif
// Whether the process bound holds here: each world gets a pids control group of its own where
// the core may make one (see world_cgroup.h); elsewhere the kernel counts a world's processes
// only where they are not root outside their namespace, so a core running as root without such
// a group gets no bound.
bool worldProcessBoundHolds();
// Whether the bound on the whole world's memory holds here: only where the core may make a
// memory control group (see world_cgroup.h).
bool worldMemoryBoundHolds();

struct WorldView {
  // false: the whole system read-only; true: only the system's program and configuration
  // folders (git for worktrees), with the folders below.
  bool systemOnly = false;
  // Opened here by name (links resolved first, then opened without following any), shown
  // read-only or writable where they really lie.
  std::vector<std::filesystem::path> readOnly;
  std::vector<std::filesystem::path> writable;
  // Folders the caller opened and verified itself (a workspace root): shown by these
  // descriptors where they lie now.
  struct Held {
    std::shared_ptr<const fdio::UniqueFd> dir;
    bool writable = false;
  };
  std::vector<Held> held;
  std::filesystem::path privateTemp;  // shown as /tmp; empty: an empty /tmp of the world's own
  // The size bound of that /tmp of its own, which lives in the world only (memory) and goes
  // with it: no other world, and nothing outside, can reach it.
  std::uint64_t tempBytes = 256ull << 20;
  // Bounds of what runs inside (0: none); see kWorldMaxProcesses.
  std::uint64_t maxProcesses = kWorldMaxProcesses;
  std::uint64_t maxDataBytes = kWorldMaxDataBytes;
  std::uint64_t maxMemoryBytes = kWorldMaxMemoryBytes;
  // The whole environment inside ("NAME=value" each); nothing else of the launcher's passes.
  std::vector<std::string> environment;
  // The launcher to start (tests put a stand-in here).
  std::string launcher = kWorldLauncher;
  // Where the program starts inside the world; one the world does not show is an error.
  // Empty: the world's root.
  std::filesystem::path workingFolder;
};

struct WorldSupport {
  bool available = false;
  std::string why;  // when not available: why, and what to enable
};
// Whether a world can be made here: the launcher is present and new enough, and the kernel
// lets us make the namespaces. Measured by making one; a success is remembered, a failure is
// measured again once `retryAfter` has passed.
WorldSupport confinedWorldSupport();
// The wait before a failed measurement is repeated (tests shorten it).
void setWorldProbeRetry(std::chrono::milliseconds retryAfter);

// The refusal of a command, worktree or other capability that needs a world when none can be
// made; `why` is what the measurement said.
std::string noWorldText(const std::string& why);
// What the launcher said when it could not make a world, in the system's own words: the path it
// names (as it lies outside the world), what became of it and what to do. The launcher's words
// themselves are for the log only.
std::string launcherFailureText(const std::string& said);
// A size as the texts show it: "4 GiB", "64 MiB".
std::string memorySizeText(std::uint64_t bytes);
// The mark on a command whose world passed its memory bound of `maxMemoryBytes`.
std::string worldOutOfMemoryText(std::uint64_t maxMemoryBytes);

// The core's own folders: hidden from every world made while registered, wherever each lies
// then, and made immovable inside it. Several sets may be registered (one per core).
void hideFromConfinedWorlds(const ProtectedFolders* folders);
void stopHidingFromConfinedWorlds(const ProtectedFolders* folders);
// The core's own files (the key, the credential, the state files) that have another name now,
// in every set registered: no world is made while one does, as a command could read or change
// it through that name wherever it lies.
struct LinkedOwnFile {
  std::filesystem::path path;
  std::uint64_t links = 0;
};
std::vector<LinkedOwnFile> linkedOwnFiles();
// Why, and what to do: for the refusal of a world and for the core's warnings alike.
std::string linkedOwnFileText(const LinkedOwnFile& file);
// The refusal of a file capability reaching `file` (the core's name for it) by another name.
std::string ownFileOtherNameText(const std::filesystem::path& file);
// Empty, or why no world may be made now (a core file with another name, the core's lock not
// held), said for the refusal: every maker of a world asks here.
std::string worldRefusal();
// Registered for as long as this lives.
class HiddenFromWorlds {
 public:
  explicit HiddenFromWorlds(const ProtectedFolders* folders) : folders_(folders) { hideFromConfinedWorlds(folders); }
  ~HiddenFromWorlds() { stopHidingFromConfinedWorlds(folders_); }
  HiddenFromWorlds(const HiddenFromWorlds&) = delete;
  HiddenFromWorlds& operator=(const HiddenFromWorlds&) = delete;

 private:
  const ProtectedFolders* folders_;
};

// The launcher's command line up to and including "--" (the program follows), and the
// descriptors it must inherit, held open as long as this lives.
struct WorldLaunch {
  std::vector<std::string> args;
  std::vector<fdio::UniqueFd> inherited;
  // Among `inherited`: the writable folders, for the supervisor's write rules inside.
  std::vector<int> writableFds;
};
// False with `error` when the world must not be made: a folder cannot be opened, a shown one
// would cover /proc, /dev or /tmp, or a folder of the core's is not where its name says.
bool prepareWorldLaunch(const WorldView& view, WorldLaunch& launch, std::string* error);

// The real path of what an open descriptor names now; empty when it has none (removed).
std::filesystem::path currentPathOf(int fd);

}  // namespace qm::pf
