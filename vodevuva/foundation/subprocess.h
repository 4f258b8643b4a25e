#pragma once
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sandbox_spec.h"
#include "platform/fd_io.h"

namespace qm::pf {
class ChildProcess;
struct WorldView;
}  // namespace qm::pf

namespace qm {

struct ProcessOptions {
  std::string command;                        // run by /bin/sh -c when args is empty
  std::vector<std::string> args;              // program and arguments, started without a shell
  std::filesystem::path cwd;                  // empty: ours
  // Set: the child starts in this open directory instead of looking `cwd` up again, so a name
  // swapped after the caller's check cannot move it elsewhere.
  std::shared_ptr<const pf::fdio::UniqueFd> cwdDir;
  std::map<std::string, std::string> env;     // non-empty: the child's whole environment
  // Enforced: the child runs confined, or not at all. It then gets a temporary folder of its
  // own (TMPDIR, TMP and TEMP), removed after the run, instead of a writable /tmp.
  SandboxSpec sandbox;
  std::uint32_t timeoutMs = 120000;           // 4294967295: no limit
  std::uint64_t maxOutputBytes = 0x18000;     // per stream, raw bytes
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  bool killed = false;
  std::int32_t exitCode = -1;
  // The signal that ended the program when one did, not a stop or time limit of ours; 0 else.
  std::int32_t signal = 0;
  std::string stdoutText;
  std::string stderrText;
  bool truncated = false;
  std::int64_t durationMs = 0;
  std::string executedAs;
  std::string error;
};

// Kill switch of one run, shared between the running thread and whoever may stop it. The
// child is a supervisor that holds the program's whole tree as subreaper: told to end, it
// kills everything the program started, also what moved into sessions or groups of its own.
// The "job" is the supervisor's process group, killed once the supervisor has gone.
struct ProcessControl {
  std::mutex mutex;
  std::atomic<bool> killRequested{false};  // sticky: one control serves one run
  std::int64_t pid = 0;                    // the supervisor; guarded by mutex
  std::int64_t job = 0;                    // process group id; guarded by mutex
  // The child is a confined world's launcher: its end ends the world, so a kill asks nobody.
  bool world = false;                      // guarded by mutex
  // Set before the run: readable once the owner stops every run sharing it. Each run then kills
  // its own child, all of them side by side, so a stop of many costs its caller one write.
  int stopFd = -1;

  // A kill requested before the attach takes effect at once.
  void attach(std::int64_t processId, std::int64_t jobId);
  void requestKill();
  void detach();

  // What the run has captured so far, while it runs (the result holds it all once it ended):
  // whole UTF-8 only, a character cut by the read stays out until its rest comes.
  struct Output {
    std::string stdoutText;
    std::string stderrText;
    bool truncated = false;
  };
  Output outputSoFar() const;
  void appendOutput(int stream, const char* data, std::size_t size, bool truncated);
  // Once the run has ended its result holds the output: this copy goes.
  void dropOutput();

 private:
  mutable std::mutex outputMutex_;
  Output output_;
};

// Runs one child to its end and captures its output; blocks the caller. Never throws for a
// child that cannot be started (`started` false, `error` says why).
ProcessResult runProcess(const ProcessOptions& options, const std::shared_ptr<ProcessControl>& control);

// One run of runProcess taken in steps, so that one thread can wait on many: start() on the
// thread the child is to die with, then wait on watch() and advance() until ended().
class ProcessRun {
 public:
  ProcessRun(ProcessOptions options, std::shared_ptr<ProcessControl> control);
  ~ProcessRun();
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  // A child that cannot be started ends the run at once.
  void start();
  bool ended() const { return phase_ == Phase::Ended; }
  // Appends what to wait on; returns how long at most (ms, -1: no limit) before advance().
  int watch(std::vector<pollfd>& fds) const;
  // Goes as far as it can without waiting.
  void advance();
  ProcessResult takeResult() { return std::move(result_); }

 private:
  enum class Phase { Created, Running, Ending, EndWait, Draining, Ended };
  void endWait();
  void finish();

  ProcessOptions options_;
  std::shared_ptr<ProcessControl> control_;
  // Both outlive the child, which its destructor may still end.
  WorldSlots::Held slot_;
  std::unique_ptr<pf::WorldView> world_;
  std::unique_ptr<pf::ChildProcess> child_;
  Phase phase_ = Phase::Created;
  ProcessResult result_;
  std::int64_t startMs_ = 0;
  std::int64_t deadlineMs_ = -1;  // of the phase; -1: none
  std::int64_t group_ = 0;
  int stopFd_ = -1;
  struct Capture {
    std::string text;
    bool truncated = false;
  } out_, err_;
};

// Starts args[0] with args as a process of its own that outlives us; the caller's environment
// and working directory, stdio on /dev/null. `show` has no meaning without a window system
// of ours to ask. True when the program was started.
bool startDetached(const ProcessOptions& options, std::string* error, bool show);

// A child's own temporary folder under the system's, removed with everything in it (never
// following a link) when this goes or `remove` is called; the child's whole tree must have
// ended by then. All of /tmp would let a confined child write a workspace lying there, and
// what a killed child leaves in it stays out of the user's /tmp.
class PrivateTemp {
 public:
  PrivateTemp() = default;
  ~PrivateTemp();
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;

  bool make(std::string* error);
  void remove();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the private temporary folders that a process which has ended (a core or browser host
// killed, say) left behind. Once at start.
void sweepLeftPrivateTemps();

// How the shell form is run, as reported in `executedAs`.
const char* defaultShellName();

}  // namespace qm
