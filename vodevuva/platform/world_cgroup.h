#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fd_io.h"

namespace qm::pf {

// A world's process bound where the kernel's own count of a user's processes does not hold (a
// core running as root): a pids control group of its own, which the launcher joins before it
// executes, so everything the world starts is counted from its first process on.
//
// Each core process keeps one group of its own, "qm-vodevuva-<pid>", beneath the group it runs
// in, and one group per world beneath that; both go once the last world in them has ended.
inline constexpr const char* kWorldGroupPrefix = "qm-vodevuva-";

// The folder the core's own group goes into (the group this process runs in, on a pids
// hierarchy it may make groups in: cgroup v2 where that group hands pids down to its children,
// else cgroup v1's pids hierarchy); empty when there is none. Found once per process.
std::filesystem::path worldGroupBase();

class WorldGroup {
 public:
  // A new group counting at most `maxProcesses` (threads too), ready to be joined: null with
  // `error` when it cannot be made, which must keep the world from being made.
  static std::unique_ptr<WorldGroup> make(std::uint64_t maxProcesses, std::string* error);
  // Removed once empty; a group whose processes are still going is removed by a later start or
  // end of a world here, or by the sweep of the next core once this one is gone.
  ~WorldGroup();
  WorldGroup(const WorldGroup&) = delete;
  WorldGroup& operator=(const WorldGroup&) = delete;

  // The destructor then leaves a group that still holds a process for later at once.
  void removeWithoutWaiting() { waitForEnd_ = false; }

  // Open for writing (close-on-exec): a child writes "0" to it to join.
  int procsFd() const { return procs_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  WorldGroup(std::filesystem::path path, fdio::UniqueFd procs) : path_(std::move(path)), procs_(std::move(procs)) {}
  std::filesystem::path path_;
  fdio::UniqueFd procs_;
  bool waitForEnd_ = true;
};

// Removes the empty groups that cores no longer running left beneath worldGroupBase() (a core
// that was killed); the group of a core still running, or one that still holds a process, is
// left. Returns how many cores' groups went.
int sweepStaleWorldGroups();

}  // namespace qm::pf
