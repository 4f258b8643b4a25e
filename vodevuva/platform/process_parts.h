#pragma once
// What the files of the process layer share: the plan a child runs, its side between fork and
// exec, and the books of which children are ours. Nothing outside this layer includes it.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace qm::pf::process_parts {

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls are allowed, so nothing there may allocate.
struct ExecPlan {
  std::vector<std::string> candidates;  // paths to try in order
  bool searched = false;                // candidates come from PATH
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = nullptr;
  const char* cwd = nullptr;
  int cwdFd = -1;
  int maxFd = 1024;

  ExecPlan(const std::vector<std::string>& args, const std::vector<std::string>* envList,
           const std::string& dir, int dirFd = -1) : cwdFd(dirFd) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (envList) {
      for (const auto& e : *envList) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    } else {
      env = environ;
    }
    if (!dir.empty()) cwd = dir.c_str();

    const std::string& name = args.empty() ? std::string() : args.front();
    if (name.empty()) {
      // nothing to try: the child reports ENOENT
    } else if (name.find('/') != std::string::npos) {
      candidates.push_back(absoluteFromHere(name));
    } else {
      searched = true;
      candidates = programCandidates(name);
    }

    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      maxFd = static_cast<int>(rl.rlim_cur < 65536 ? rl.rlim_cur : 65536);
  }

  // A relative program path means the same as it does to us, whatever `cwd` the child gets.
  static std::string absoluteFromHere(const std::string& p) {
    if (!p.empty() && p.front() == '/') return p;
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs.string();
  }
};

// The child of start() runs on a stack the address sanitizer does not know; its bookkeeping
// around calls that do not return would complain into the child's stderr.
#if defined(__SANITIZE_ADDRESS__)
#define QM_CHILD_SIDE __attribute__((no_sanitize_address))
#else
#define QM_CHILD_SIDE
#endif

// Where a child that cannot reach exec leaves its errno: a pipe (a forked child) or, for a
// child sharing our memory until exec, a slot the blocked parent reads afterwards.
struct Report {
  int fd = -1;
  volatile int* slot = nullptr;
};

[[noreturn]] QM_CHILD_SIDE void reportAndExit(const Report& report, int err, int status = 127);
void blockAllSignals(unsigned long* old);
void restoreSignalMask(const unsigned long* mask);
QM_CHILD_SIDE int liftAbove2(int fd, const Report& report);
[[noreturn]] QM_CHILD_SIDE void execDetachedProgram(const ExecPlan& plan, int devnull, const Report& rep);

// What the child of ChildProcess::start reads and writes; it shares our memory until exec.
struct SpawnArgs {
  const ExecPlan* plan = nullptr;
  pid_t parent = 0;
  int in = -1, out = -1, err = -1;
  int keep = -1;  // above 2; stays open across exec
  const int* keepMore = nullptr;  // more of the same (a world's folders, for its launcher)
  int keepMoreCount = 0;
  const int* pass = nullptr;  // become 3, 4, … in the program
  int passCount = 0;
  int joinGroups[2] = {-1, -1};  // a world's control groups (their cgroup.procs), joined first
  volatile int failure = 0;
  volatile int joinFailed = 0;  // the failure was joining joinGroups[joinFailed - 1]
};

QM_CHILD_SIDE int spawnChild(void* arg);
#if defined(__SANITIZE_THREAD__)
pid_t forkChild(SpawnArgs& args, int* error);
#endif

// The child's stack while it shares our memory; generous for sanitizer builds.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// Reads the exec report: 0 when the child reached exec (the pipe closed empty).
int readReport(int fd);
void waitBlocking(pid_t pid, int* status);

// Children we started and have not reaped yet; a child of ours outside it came to us as an orphan.
// Forks hold the gate shared, so they run side by side; a sweep holds it alone, so it never
// meets a child that is forked but not yet recorded.
extern std::shared_mutex spawnGate;
extern std::mutex ownChildrenMutex;
extern std::set<std::int64_t> ownChildren;  // guarded by ownChildrenMutex
extern std::atomic<bool> childSubreaper;
// Detached programs (or their waiters) that came to us only because we are subreaper: never
// ended by a sweep, reaped once they have exited. Guarded by ownChildrenMutex.
extern std::set<std::int64_t> detachedChildren;

// Reaps every detached child that has exited; never waits.
void reapEndedDetached();

}  // namespace qm::pf::process_parts
