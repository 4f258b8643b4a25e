#pragma once
// The processes an update hand-over deals with: what a release started below us, and who holds
// the data folder.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::detail {

// Alive and not a zombie (a process that has exited but not been reaped holds no file).
bool processAlive(std::int64_t pid);

// The living processes below this one: its children, theirs, and the orphans that came to it
// as subreaper. Zombie children of ours met on the way are reaped. `spare` (with what it started)
// is left out; those between us and it are not: a waiter of the release's that would live as
// long as the spared core ends, and the core comes to us.
std::vector<pid_t> descendants(pid_t spare = 0);

// Ends every process below this one, whatever it does (a session or process group of its own,
// a fork that outlives its parent): asked to end, then after `grace` killed, round after round
// for those a killed one leaves to us. Meant for a subreaper, to which every orphan below it
// comes. Returns how many processes there were. `spare` as for descendants().
int endDescendants(std::chrono::milliseconds grace, std::chrono::milliseconds pollEvery, pid_t spare = 0);

// Whether the process is stopped (SIGSTOP, a tracer) rather than running or asleep.
bool processStopped(pid_t pid);

// Every process with a descriptor open on `file` (by device and inode): a lock's holder and the
// children that inherited its descriptor. Processes we may not look at are not listed.
std::vector<pid_t> openersOf(const std::filesystem::path& file);

// Whether `pid` runs one of the programs of `installDir`, by the identity of the file it runs.
bool runsProgramOf(pid_t pid, const std::filesystem::path& installDir);

// What a log line names a process by: its pid and program.
std::string processName(pid_t pid);

// A child of ours, held by a pidfd from its fork: its end is collected once and kept, and
// neither a wait nor a signal ever reaches a process that took its number after.
class HeldChild {
 public:
  // `pid`: just forked by us, not yet waited for.
  explicit HeldChild(pid_t pid);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  pid_t pid() const { return pid_; }
  // Collects its end when it has come; true from then on.
  bool ended();
  // Its exit status, or 128 + the signal that ended it; -1 when its end was collected
  // elsewhere (a sweep of our zombies) and is not known.
  int code() const { return code_; }
  bool exited() const { return exited_; }
  // Nothing once it has ended.
  void signal(int sig);

 private:
  pid_t pid_;
  int pidfd_ = -1;
  bool ended_ = false;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace qm::detail
