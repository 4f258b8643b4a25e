#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/confined_world.h"
#include "platform/kernel_sandbox.h"
#include "platform/world_cgroup.h"

namespace qm::pf {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the executor. Cheap after the first call.
void ignoreSigpipe();

// Sends SIGKILL to every process of the group. False when no such group exists.
bool killProcessGroup(std::int64_t pgid);
// Asks one process to end (SIGTERM): a supervisor of a superviseTree child then ends the
// program's whole tree first. False when there is no such process.
bool askToEnd(std::int64_t pid);

// Where a bare program name is looked for, in order: each folder of our PATH (the system's
// usual folders when it is unset) that is an absolute path; an empty or relative entry would
// make the current folder decide what runs, and is passed over. Every spawn and every lookup of
// a program by name goes through here.
std::vector<std::string> programCandidates(const std::string& name);
// The first candidate that is an executable regular file (a name with a '/' is its own only
// candidate); empty when there is none.
std::string findProgram(const std::string& name);

struct SpawnRequest {
  // argv[0] is a path, or a bare name looked up in our PATH the way execvp does.
  std::vector<std::string> argv;
  // Used when replaceEnv is set: the child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  bool replaceEnv = false;
  std::string cwd;  // empty: ours
  // An open directory (O_PATH will do) the child enters instead of `cwd`; -1: none.
  int cwdFd = -1;
  // Standard input from a pipe the owner writes (stdinFd) instead of /dev/null.
  bool pipeStdin = false;
  // Standard error goes where ours goes instead of to a pipe.
  bool inheritStderr = false;
  // Standard error goes to /dev/null instead of to a pipe.
  bool discardStderr = false;
  // Standard output goes to /dev/null instead of to a pipe.
  bool discardStdout = false;
  // Descriptors the program gets as 3, 4, … in this order (a pipe pair it talks over, say);
  // every other one stays ours. Not with superviseTree or world.
  std::vector<int> passFds;
  // The program runs below a small supervising program of ours (kSupervisorProgram, beside the
  // running program; the child this object sees), which takes in every orphan of the program's
  // tree as subreaper. When the program exits, or the supervisor is asked to end (terminate),
  // everything the program started is killed, also what it moved into sessions or groups of its
  // own; the supervisor then exits with the program's status.
  bool superviseTree = false;
  // Set: the program runs supervised in a world of its own (see WorldView; must outlive
  // start()), with Landlock and seccomp inside as a second wall: writes only beneath the
  // view's writable paths, /tmp and the usual devices. Ending
  // the child (terminate, or a kill of its group) ends the whole world at once: nothing inside
  // can delay it.
  const WorldView* world = nullptr;
  // A world not made by then (a mount that stalls) is ended and reported as not made.
  int worldStartMs = 60000;
  // Called with the child's pid (its group's id too) as soon as it is forked, before start()
  // returns: a kill from then on ends what start() is still waiting for. Called again with 0
  // before a child that failed to start is reaped, so no later kill reaches its reused id.
  std::function<void(std::int64_t pid)> onForked;
};

inline constexpr const char* kSupervisorProgram = "qm-plugin-supervisor";
// Where the supervisor is looked for: beside the running program.
std::string supervisorPath();

// Called with 1 (stdout) or 2 (stderr) and the bytes read.
using OutputSink = std::function<void(int stream, const char* data, std::size_t size)>;

// One child, leader of its own process group, stdin on /dev/null, stdout and stderr on pipes,
// killed by the kernel if the starting thread dies. The destructor kills the group and reaps
// the child when the owner has not.
class ChildProcess {
 public:
  // ConfinementFailed: the child's world could not be made, or the program could not be
  // confined inside it; `error` holds the errno, failureText() what the launcher said.
  enum class Start { Started, PipeFailed, SpawnFailed, ConfinementFailed };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `error` receives the errno of a failure (exec and chdir failures included). Returns once
  // the child has reached exec or failed.
  Start start(const SpawnRequest& request, int* error);

  // What the world's launcher said when the world could not be made.
  const std::string& failureText() const { return failureText_; }
  // Whether failureText() is what the world's launcher itself printed.
  bool launcherSaid() const { return launcherSaid_; }

  // Process id, which is also the process group id; 0 before a successful start.
  std::int64_t pid() const { return pid_; }

  // The write end of the child's standard input (pipeStdin; non-blocking), and the read end of
  // its standard output (non-blocking); -1 when there is none (discardStdout).
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return pipes_[0]; }
  // Hands the read end of the child's standard error (non-blocking) to the caller, who closes
  // it; this object reads and closes it no more. -1 when there is none.
  int takeStderr() {
    const int fd = pipes_[1];
    pipes_[1] = -1;
    return fd;
  }
  // The child then reads end of file.
  void closeStdin();
  // Ends the child and what it started: a supervised child is asked to end its tree and given
  // up to `graceMs` for it; then the child's group is killed. The child stays unreaped.
  void terminate(int graceMs);
  // Whether the child has exited, without waiting and without reaping it.
  bool exited();

  // Feeds output to `sink` until the child has exited (true) or `timeoutMs` has passed
  // (false); a negative time-out waits without limit. A readable `wake` (an owner's stop, say)
  // also ends the wait, with false. The child stays unreaped.
  bool waitExit(std::int64_t timeoutMs, const OutputSink& sink, int wake = -1);

  // Reads what is left until both pipes reach end of file or `graceMs` has passed, whichever
  // comes first; a process outside the group may still hold a pipe open.
  void drain(int graceMs, const OutputSink& sink);

  // For a caller that waits on many children at once: the descriptor readable once the child
  // has exited (-1: none, exited() must then be asked now and then), the read end of its stdout
  // (0) or stderr (1) while open, and a read of what a pipe holds now, without waiting.
  int exitFd() const { return pidfd_; }
  int outputFd(int index) const { return pipes_[index]; }
  void readReady(int index, const OutputSink& sink) {
    if (pipes_[index] >= 0) readSome(index, sink);
  }
  // Starts what terminate() does without waiting: asks a supervised child to end its tree (true
  // when the caller is to give it its grace before endGroup), or kills a world's launcher.
  bool askToEnd();
  void endGroup() { killProcessGroup(pid_); }

  struct Status {
    bool reaped = false;    // false: the child had not exited and was left to the destructor
    bool signalled = false;
    int code = 0;           // exit status, or the signal number when signalled
    bool outOfMemory = false;  // the kernel ended a process of the world for passing its memory bound
  };
  // Reaps the child once it has exited (waitExit true); closes the pipes either way.
  Status reap();

  // Hands a started child over to the caller, who from now on signals and reaps it (then calls
  // OwnChildGuard::forget) and closes the descriptors, which are blocking again.
  struct Released {
    std::int64_t pid = 0;
    int stdinFd = -1;
    int stdoutFd = -1;
  };
  Released release();

 private:
  void closeFds();
  bool readSome(int index, const OutputSink& sink);

  std::int64_t pid_ = 0;
  int pidfd_ = -1;
  int pipes_[2] = {-1, -1};  // read ends of stdout, stderr
  int stdin_ = -1;           // write end of stdin (pipeStdin)
  bool exited_ = false;
  bool reaped_ = false;
  bool supervised_ = false;
  bool world_ = false;
  std::unique_ptr<WorldGroup> group_;  // the world's bounds, where control groups hold them
  std::string failureText_;
  bool launcherSaid_ = false;
};

// Starts a process in a session of its own that is not our child (double fork), with stdio on
// /dev/null and no inherited descriptors. Returns 0, or the errno of the failure.
int spawnDetached(const std::vector<std::string>& argv);
// The same, then waits up to `waitMs` for the program to end: `*status` gets its exit status
// (128 + the signal when one ended it), or -1 when it still runs by then; it is left running.
// Returns 0, or the errno of the failure to start it.
int spawnDetachedWait(const std::vector<std::string>& argv, int waitMs, int* status);

// Makes this process the last-resort reaper of its descendants: an orphan of any child's tree
// (a daemon whose supervisor was killed, say) comes back to us instead of to init, and the next
// endStrayChildren() ends it. For the core, once at start; false when the system refuses.
bool becomeChildSubreaper();

// Held around every fork of ours, so that no sweep takes the new child for a stray before it is
// recorded; ChildProcess does so itself. forget() once the child has been reaped.
class OwnChildGuard {
 public:
  OwnChildGuard();
  ~OwnChildGuard();
  OwnChildGuard(const OwnChildGuard&) = delete;
  OwnChildGuard& operator=(const OwnChildGuard&) = delete;
  void add(std::int64_t pid);
  static void forget(std::int64_t pid);
};

// As subreaper: kills and reaps every child of ours that we did not start ourselves (an orphan
// whose owner has ended), and the orphans that killing it brings; ended ones are reaped. With
// `fromGroup`, only the living orphans of that process group or of a session other than ours
// (what a killed supervisor of that group left) are ended. Does nothing in a process that is
// not a subreaper.
void endStrayChildren();
void endStrayChildren(std::int64_t fromGroup);

// As subreaper: reaps every child that came to us as an orphan and has ended, never one we
// started ourselves and never a living one. How many were reaped.
int reapEndedOrphans();

// Runs reapEndedOrphans on a thread of its own, every `every` and once more at its stop, so an
// orphan that ends is never left a zombie for our life. Once per program, after
// becomeChildSubreaper.
class OrphanReaper {
 public:
  explicit OrphanReaper(std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qm::pf
