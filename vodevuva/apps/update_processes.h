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

// A process as a scan found it: its number and its start (clock ticks since boot), which
// together name it and never a process that took the number after it.
struct SeenProcess {
  pid_t pid = 0;
  unsigned long long start = 0;
};
// The process under `pid` now; a start of 0 when there is none.
SeenProcess seeProcess(pid_t pid);
// Whether `pid` has a descriptor open on `file` (by device and inode).
bool opens(pid_t pid, const std::filesystem::path& file);

// The one door through which a process found by its number (in /proc, /proc/locks, an argument)
// is signalled: held by a pidfd and looked at again, so that a signal reaches the process that
// was judged or none, whatever waits came between.
class JudgedProcess {
 public:
  // Held only while `seen` still names the process under its number.
  explicit JudgedProcess(const SeenProcess& seen);
  ~JudgedProcess();
  JudgedProcess(JudgedProcess&& other) noexcept;
  JudgedProcess& operator=(JudgedProcess&&) = delete;
  JudgedProcess(const JudgedProcess&) = delete;
  JudgedProcess& operator=(const JudgedProcess&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return seen_.pid; }
  // Held and not ended. While it is, what /proc says under its number is said of it.
  bool alive() const;
  // Nothing, and false, once it is not held or has ended.
  bool signal(int sig) const;

 private:
  SeenProcess seen_;
  int pidfd_ = -1;
  bool held_ = false;
};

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
