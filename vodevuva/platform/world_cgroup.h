#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {

// A world's process and memory bounds where the kernel's own per-process limits do not hold the
// whole world (a core running as root counts no processes; a data bound is each process's own):
// control groups of its own, which the launcher joins before it executes, so everything the world
// starts is counted from its first process on.
//
// Each core process keeps one group of its own, "qm-vodevuva-<instance>", beneath the group it
// runs in on each hierarchy it uses, and one group per world beneath that; both go once the last
// world in them has ended. The instance (see coreInstance) is this process's alone: no other
// core, in this pid namespace or another, takes the same name.
inline constexpr const char* kWorldGroupPrefix = "qm-vodevuva-";

// The folder the core's own group goes into for each bound (the group this process runs in, on a
// hierarchy it may make groups in: cgroup v2 where that group hands the controller down to its
// children, else cgroup v1's hierarchy of that controller); empty when there is none. Found once
// per process. On cgroup v2 both may be the same folder, and a world then has one group.
std::filesystem::path worldGroupBase();        // pids
std::filesystem::path worldMemoryGroupBase();  // memory

class WorldGroup {
 public:
  // New groups counting at most `maxProcesses` (threads too) and holding at most
  // `maxMemoryBytes` of memory together (0: that bound is not asked), one on each hierarchy
  // that holds an asked bound, ready to be joined: null with `error` when one cannot be made,
  // which must keep the world from being made.
  static std::unique_ptr<WorldGroup> make(std::uint64_t maxProcesses, std::uint64_t maxMemoryBytes,
                                          std::string* error);
  // Removed once empty; a group whose processes are still going is removed by a later start or
  // end of a world here, or by the sweep of the next core once this one is gone.
  ~WorldGroup();
  WorldGroup(const WorldGroup&) = delete;
  WorldGroup& operator=(const WorldGroup&) = delete;

  // The destructor then leaves a group that still holds a process for later at once.
  void removeWithoutWaiting() { waitForEnd_ = false; }

  // One per hierarchy, at most two.
  struct Member {
    std::filesystem::path path;
    fdio::UniqueFd procs;  // open for writing (close-on-exec): a child writes "0" to it to join
    bool memory = false;   // holds the memory bound
  };
  const std::vector<Member>& members() const { return members_; }
  // Whether the kernel has ended a process of the world for passing the memory bound.
  bool ranOutOfMemory() const;

 private:
  explicit WorldGroup(std::vector<Member> members) : members_(std::move(members)) {}
  std::vector<Member> members_;
  bool waitForEnd_ = true;
};

// How many processes the kernel has ended in a memory group for passing its bound (cgroup v2's
// memory.events, v1's memory.oom_control); 0 when it cannot tell.
std::uint64_t memoryGroupKills(const std::filesystem::path& group);

// This process's own name among cores: its pid and random digits drawn at its start
// ("<pid>-<16 hex digits>"). It names the process's world groups, and each world's launcher and
// supervisor carry it ("--core <instance>"), so the worlds of a core that is gone can be found
// whatever became of it.
const std::string& coreInstance();
// The name of this process's own group on each hierarchy.
std::string ownWorldGroupName();

// The folder of a data folder where each serving core holds its lock.
inline constexpr const char* kCoreLocksFolder = "running";

// Holds a lock named by this process's instance in `folder` (made if need be, reached by
// descriptor from its parent and never through a link) for as long as the process runs: the
// proof, to any later core given the same folder, that this one still runs, whatever pid
// namespace either lies in. The lock records whose it is: the data folder it was made in and
// the lock file itself by identity, the boot, and the process by its pid and start. False with
// `error` when it cannot be made; worlds are then refused (see coreInstanceRefusal).
bool holdCoreInstance(const std::filesystem::path& folder, std::string* error);

// At a clean stop: removes this process's lock once none of its worlds is left, so the next core
// finds nothing to end. False with `why` when a world is left (its lock stays for the next core).
bool releaseCoreInstance(std::string* why);

// Empty unless this process asked for its lock and does not hold it: then why no world is made,
// naming the folder and what to do. With `tryAgain` the lock is taken first if it can be now.
std::string coreInstanceRefusal(bool tryAgain);

// What a start did with the locks it found.
struct EndedCores {
  int killed = 0;  // cores whose worlds were still there and were ended
  int gone = 0;    // cores proven gone with nothing left of them: only their locks went
  std::vector<std::string> left;  // locks that prove nothing, each with why it was left
};

// Ends the worlds of every core whose lock in `folder` proves it gone (its lock no longer held,
// and its record shows it was made there, as that very file, by a core of this boot whose
// process no longer runs): each process carrying its instance, found among the processes this
// one may see, and everything in its world groups, is killed, then its groups and its lock go. A
// lock still held, one copied with its folder or written by hand, and a group named by no lock
// here, are left.
EndedCores endWorldsOfEndedCores(const std::filesystem::path& folder);

}  // namespace qm::pf
