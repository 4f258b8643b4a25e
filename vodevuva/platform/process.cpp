#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <vector>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#include "platform/fd_io.h"
#include "platform/world_cgroup.h"

namespace qm::pf {
namespace {

using fdio::closeAndClear;

using Clock = std::chrono::steady_clock;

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

// ---- async-signal-safe helpers for the child side ----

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

[[noreturn]] QM_CHILD_SIDE void reportAndExit(const Report& report, int err, int status = 127) {
  if (report.slot) {
    *report.slot = err;
    ::_exit(status);
  }
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(report.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(status);
}

// The kernel's sigaction layout; raw calls reach the C library's own signals too, and pass
// beside any interposed sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr std::size_t kSigsetBytes = 8;

void blockAllSignals(unsigned long* old) {
  const unsigned long all = ~0UL;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, old, kSigsetBytes);
}

void restoreSignalMask(const unsigned long* mask) {
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, kSigsetBytes);
}

// Every disposition back to the default, then nothing blocked: ignored signals (SIGPIPE at
// least) and a blocked mask would survive exec, and a handler of ours must never run in a
// child that still shares our memory.
QM_CHILD_SIDE void resetSignals() {
  const KernelSigaction dfl {};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes);
  }
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
}

// Moves a descriptor above the standard three so that dup2 onto 0..2 cannot overwrite it.
QM_CHILD_SIDE int liftAbove2(int fd, const Report& report) {
  if (fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) reportAndExit(report, errno);
  return n;
}

QM_CHILD_SIDE void dupOnto(int from, int to, const Report& report) {
  while (::dup2(from, to) < 0) {
    if (errno != EINTR) reportAndExit(report, errno);
  }
}

// Descriptors opened elsewhere in the executor without close-on-exec must not leak either.
QM_CHILD_SIDE void closeOthersOnExec(int maxFd) {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

QM_CHILD_SIDE void enterCwd(const ExecPlan& plan, const Report& report) {
  if (plan.cwdFd >= 0) {
    if (::fchdir(plan.cwdFd) != 0) reportAndExit(report, errno);
    return;
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) reportAndExit(report, errno);
}

[[noreturn]] QM_CHILD_SIDE void execPlan(const ExecPlan& plan, const Report& report) {
  int err = ENOENT;
  bool sawAccess = false;
  for (const auto& c : plan.candidates) {
    ::execve(c.c_str(), plan.argv.data(), plan.env);
    err = errno;
    if (!plan.searched) break;
    if (err == EACCES) {
      sawAccess = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  if (plan.searched && sawAccess && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  reportAndExit(report, err);
}

// The grandchild of a detached spawn: /dev/null for its standard descriptors, none of ours.
[[noreturn]] QM_CHILD_SIDE void execDetachedProgram(const ExecPlan& plan, int devnull, const Report& rep) {
  resetSignals();
  const int nul = liftAbove2(devnull, rep);
  dupOnto(nul, 0, rep);
  dupOnto(nul, 1, rep);
  dupOnto(nul, 2, rep);
  closeOthersOnExec(plan.maxFd);
  enterCwd(plan, rep);
  execPlan(plan, rep);
}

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

// Everything between fork and exec. `ownGroup`: the child leads a process group of its own;
// otherwise it stays in its parent's.
[[noreturn]] QM_CHILD_SIDE void enterProgram(SpawnArgs& a, bool ownGroup) {
  const Report rep{-1, &a.failure};
  resetSignals();
  if (ownGroup) ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != a.parent) ::_exit(127);  // the starter died before the line above
  // Before anything else runs here, so everything the world starts is counted.
  for (int i = 0; i < 2; ++i) {
    if (a.joinGroups[i] < 0) continue;
    ssize_t n;
    do {
      n = ::write(a.joinGroups[i], "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      a.joinFailed = i + 1;
      reportAndExit(rep, n < 0 ? errno : EIO);
    }
  }
  // Before the standard descriptors are replaced, which could be the directory's.
  enterCwd(*a.plan, rep);
  const int in = liftAbove2(a.in, rep);
  const int o = liftAbove2(a.out, rep);
  const int e = liftAbove2(a.err, rep);
  // Out of the way of the places they and the standard three are given.
  constexpr int kMaxPass = 16;
  int pass[kMaxPass];
  for (int i = 0; i < a.passCount && i < kMaxPass; ++i) {
    pass[i] = ::fcntl(a.pass[i], F_DUPFD_CLOEXEC, 3 + a.passCount);
    if (pass[i] < 0) reportAndExit(rep, errno);
  }
  dupOnto(in, 0, rep);
  dupOnto(o, 1, rep);
  dupOnto(e, 2, rep);
  closeOthersOnExec(a.plan->maxFd);
  for (int i = 0; i < a.passCount && i < kMaxPass; ++i) dupOnto(pass[i], 3 + i, rep);  // inherited: dup2 clears close-on-exec
  if (a.keep > 2) ::fcntl(a.keep, F_SETFD, 0);
  for (int i = 0; i < a.keepMoreCount; ++i)
    if (a.keepMore[i] > 2) ::fcntl(a.keepMore[i], F_SETFD, 0);
  execPlan(*a.plan, rep);
}

QM_CHILD_SIDE int spawnChild(void* arg) { enterProgram(*static_cast<SpawnArgs*>(arg), true); }

#if defined(__SANITIZE_THREAD__)
// Forks `child` with a copy of `args` on a shared page: the child's failure comes back through
// that page, and a pipe that the program's exec (or every exit) closes tells when it is there.
pid_t forkWithSharedArgs(SpawnArgs& args, int* error, void (*child)(SpawnArgs&)) {
  void* page = ::mmap(nullptr, sizeof(SpawnArgs), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *error = errno;
    return -1;
  }
  auto* shared = new (page) SpawnArgs;
  shared->plan = args.plan;
  shared->parent = args.parent;
  shared->in = args.in;
  shared->out = args.out;
  shared->err = args.err;
  shared->keep = args.keep;
  shared->keepMore = args.keepMore;
  shared->keepMoreCount = args.keepMoreCount;
  shared->pass = args.pass;
  shared->passCount = args.passCount;
  shared->joinGroups[0] = args.joinGroups[0];
  shared->joinGroups[1] = args.joinGroups[1];
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) {
    *error = errno;
    ::munmap(page, sizeof(SpawnArgs));
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    child(*shared);
  }
  *error = errno;
  ::close(sync[1]);
  char byte;
  while (pid > 0 && ::read(sync[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(sync[0]);
  args.failure = shared->failure;
  args.joinFailed = shared->joinFailed;
  ::munmap(page, sizeof(SpawnArgs));
  return pid;
}

// ThreadSanitizer keeps its books in our memory and cannot follow a child that shares it, so
// that build forks instead.
QM_CHILD_SIDE void forkedChild(SpawnArgs& a) { spawnChild(&a); }
pid_t forkChild(SpawnArgs& args, int* error) { return forkWithSharedArgs(args, error, forkedChild); }
#endif

// The child's stack while it shares our memory; generous for sanitizer builds.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// ---- parent side ----



// What the supervisor writes first when it runs inside its world: the world was made.
constexpr int kWorldEntered = 0x57524c44;
// A supervisor in a world writes this before the errno when the program could not be confined.
constexpr int kConfinementFailedMark = 0x434e4646;

// Reads one int from the report; false at its end or (`*late` set) once `deadline` has passed.
bool readIntBy(int fd, int* value, Clock::time_point deadline, bool* late) {
  char* p = reinterpret_cast<char*>(value);
  std::size_t got = 0;
  while (got < sizeof *value) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *late = true;
      return false;
    }
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, p + got, sizeof *value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof *value;
}

// Reads the exec report: 0 when the child reached exec (the pipe closed empty).
int readReport(int fd) {
  int err = 0;
  char* p = reinterpret_cast<char*>(&err);
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, p + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? (err != 0 ? err : EIO) : 0;
}

void waitBlocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

bool hasExited(pid_t pid) {
  siginfo_t info {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Children we started and have not reaped yet; a child of ours outside it came to us as an orphan.
// Forks hold the gate shared, so they run side by side; a sweep holds it alone, so it never
// meets a child that is forked but not yet recorded.
std::shared_mutex spawnGate;
std::mutex ownChildrenMutex;
std::set<std::int64_t> ownChildren;  // guarded by ownChildrenMutex
std::atomic<bool> childSubreaper{false};
// Detached programs (or their waiters) that came to us only because we are subreaper: never
// ended by a sweep, reaped once they have exited. Guarded by ownChildrenMutex.
std::set<std::int64_t> detachedChildren;

// Reaps every detached child that has exited; never waits.
void reapEndedDetached() {
  std::lock_guard lock(ownChildrenMutex);
  for (auto it = detachedChildren.begin(); it != detachedChildren.end();) {
    const pid_t r = ::waitpid(static_cast<pid_t>(*it), nullptr, WNOHANG);
    if (r == static_cast<pid_t>(*it) || (r < 0 && errno == ECHILD)) {
      it = detachedChildren.erase(it);
    } else {
      ++it;
    }
  }
}

// Every child of ours, zombies included, whichever of our threads it hangs below.
std::vector<std::int64_t> listOwnChildren() {
  std::vector<std::int64_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::int64_t value = -1;
    for (const char c : text + " ") {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        pids.push_back(value);
        value = -1;
      }
    }
  }
  return pids;
}

}  // namespace

std::vector<std::string> programCandidates(const std::string& name) {
  std::vector<std::string> out;
  if (name.empty() || name.find('/') != std::string::npos) return out;
  const char* path = std::getenv("PATH");
  const std::string_view list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(':', at);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view dir = list.substr(at, end - at);
    if (!dir.empty() && dir.front() == '/') out.push_back(std::string(dir) + "/" + name);
    at = end + 1;
  }
  return out;
}

std::string findProgram(const std::string& name) {
  std::vector<std::string> candidates = programCandidates(name);
  if (!name.empty() && name.find('/') != std::string::npos) candidates = {name};
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// The supervisor lies beside the running program, as the other programs of the install do.
std::string supervisorPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return kSupervisorProgram;
  return (self.parent_path() / kSupervisorProgram).string();
}

bool becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  childSubreaper.store(true);
  return true;
}

OwnChildGuard::OwnChildGuard() { spawnGate.lock_shared(); }
OwnChildGuard::~OwnChildGuard() { spawnGate.unlock_shared(); }
void OwnChildGuard::add(std::int64_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(ownChildrenMutex);
  ownChildren.insert(pid);
}
void OwnChildGuard::forget(std::int64_t pid) {
  std::lock_guard lock(ownChildrenMutex);
  ownChildren.erase(pid);
}

namespace {

// Process group and session of a process, from /proc/<pid>/stat; false when it cannot be read.
bool groupAndSession(std::int64_t pid, long* group, long* session) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');  // the name may hold anything, ')' included
  char state = 0;
  long parent = 0;
  return close && std::sscanf(close + 1, " %c %ld %ld %ld", &state, &parent, group, session) == 4;
}

}  // namespace

void endStrayChildren(std::int64_t fromGroup) {
  if (!childSubreaper.load()) return;
  reapEndedDetached();
  const long ownSession = static_cast<long>(::getsid(0));
  // Killing a stray hands us its own children; a bounded number of rounds takes them too.
  for (int round = 0; round < 64; ++round) {
    std::vector<int> killed;  // pidfds: each names its process, never one that took its id later
    std::unique_lock gate(spawnGate);
    for (const std::int64_t pid : listOwnChildren()) {
      {
        std::lock_guard lock(ownChildrenMutex);
        if (ownChildren.count(pid) != 0 || detachedChildren.count(pid) != 0) continue;
      }
      // The listing is a moment past: the number may have been reaped meanwhile (a detached
      // one, say) and taken by another process. Held by descriptor and proved still our child
      // (waitid answers ECHILD otherwise), only that process is reaped or ended.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      siginfo_t info {};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
          info.si_pid != 0) {
        ::close(pidfd);  // not ours, or a zombie now reaped whatever it was
        continue;
      }
      long group = 0, session = 0;
      // A living orphan is ended only when it is the given owner's.
      if (fromGroup > 0 && groupAndSession(pid, &group, &session) && group != fromGroup && session == ownSession) {
        ::close(pidfd);
        continue;
      }
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      killed.push_back(pidfd);
    }
    // Reaped outside the gate: a killed process may take its time to go (a stalled mount), and
    // starts must not wait for it. Unreaped, its id cannot be taken by anyone meanwhile.
    gate.unlock();
    if (killed.empty()) return;
    for (const int pidfd : killed) {
      siginfo_t info {};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
  }
}

void endStrayChildren() { endStrayChildren(0); }

void ignoreSigpipe() {
  static const bool done = [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    return ::sigaction(SIGPIPE, &ign, nullptr) == 0;
  }();
  (void)done;
}

bool killProcessGroup(std::int64_t pgid) {
  // 0 and 1 would address our own group or every process we may signal.
  if (pgid <= 1) return false;
  return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

bool askToEnd(std::int64_t pid) {
  if (pid <= 1) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    terminate(1000);
    waitExit(5000, [](int, const char*, std::size_t) {});
    reap();
  }
  closeFds();
  group_.reset();
}

void ChildProcess::closeFds() {
  closeAndClear(pipes_[0]);
  closeAndClear(pipes_[1]);
  closeAndClear(stdin_);
  closeAndClear(pidfd_);
}

void ChildProcess::closeStdin() { closeAndClear(stdin_); }

void ChildProcess::terminate(int graceMs) {
  if (pid_ <= 0 || reaped_) return;
  if (world_) {
    // The launcher's end ends the world (its first process dies with it, and the kernel takes
    // everything inside): nothing there is asked, so nothing there can hold it up.
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
  } else if (supervised_ && !exited()) {
    // The supervisor ends the tree; killed with its group at once, it could not.
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    waitExit(graceMs, [](int, const char*, std::size_t) {});
  }
  killProcessGroup(pid_);
}

bool ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) return true;
  if (!exited_ && hasExited(static_cast<pid_t>(pid_))) exited_ = true;
  return exited_;
}

ChildProcess::Start ChildProcess::start(const SpawnRequest& request, int* error) {
  *error = 0;
  reapEndedDetached();
  if (pid_ != 0) {
    *error = EBUSY;
    return Start::SpawnFailed;
  }
  if (!request.passFds.empty() && (request.superviseTree || request.world || request.passFds.size() > 16)) {
    *error = EINVAL;
    return Start::SpawnFailed;
  }
  // A supervised program is started by the supervisor, which gets the program's candidates and
  // arguments and a pipe to report a program that could not be executed.
  fdio::UniqueFd report[2];
  std::vector<std::string> supervisorArgs;
  WorldLaunch launch;
  std::vector<int> launchFds;
  std::unique_ptr<WorldGroup> group;
  if (request.world) {
    std::string why;
    if (!prepareWorldLaunch(*request.world, launch, &why)) {
      failureText_ = why;
      *error = EPERM;
      return Start::ConfinementFailed;
    }
    for (const auto& fd : launch.inherited) launchFds.push_back(fd.get());
    // Where the user's own count does not bound the world, or a bound is the whole world's,
    // control groups do; one that cannot be made keeps the world from being made, never lets
    // it run unbounded.
    if ((request.world->maxProcesses > 0 && !worldGroupBase().empty()) ||
        (request.world->maxMemoryBytes > 0 && !worldMemoryGroupBase().empty())) {
      group = WorldGroup::make(request.world->maxProcesses, request.world->maxMemoryBytes, &failureText_);
      if (!group) {
        *error = errno;
        return Start::ConfinementFailed;
      }
    }
  }
  if (request.superviseTree || request.world) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      *error = errno;
      return Start::PipeFailed;
    }
    report[0].reset(ends[0]);
    report[1].reset(ends[1]);
    if (report[1].get() <= 2) {  // it must stay clear of the standard three the child is given
      const int lifted = ::fcntl(report[1].get(), F_DUPFD_CLOEXEC, 3);
      *error = errno;
      report[1].reset(lifted);
      if (lifted < 0) return Start::PipeFailed;
    }
    const ExecPlan program(request.argv, nullptr, request.cwd);
    std::vector<std::string> candidates = program.candidates;
    if (candidates.empty()) candidates.emplace_back();  // nothing to execute: ENOENT, as for any child
    if (request.world) {
      // The launcher first, then the supervisor as the world's first process, told where the
      // second wall lets the program write.
      supervisorArgs = std::move(launch.args);
      supervisorArgs.push_back(supervisorPath());
      supervisorArgs.push_back("--world");
      if (request.world->maxProcesses > 0) {
        supervisorArgs.push_back("--max-processes");
        supervisorArgs.push_back(std::to_string(request.world->maxProcesses));
      }
      if (request.world->maxDataBytes > 0) {
        supervisorArgs.push_back("--max-data");
        supervisorArgs.push_back(std::to_string(request.world->maxDataBytes));
      }
      // The data bound misses shared maps and memfd; where no memory group counts them, the
      // address space of each process is bounded as well.
      bool memoryGroup = false;
      for (std::size_t i = 0; group && i < group->members().size(); ++i) memoryGroup = memoryGroup || group->members()[i].memory;
      if (request.world->maxDataBytes > 0 && !memoryGroup) {
        supervisorArgs.push_back("--max-address");
        supervisorArgs.push_back(std::to_string(request.world->maxDataBytes));
      }
      for (const int fd : launch.writableFds) {
        supervisorArgs.push_back("--write-fd");
        supervisorArgs.push_back(std::to_string(fd));
      }
      supervisorArgs.push_back("--");
    }
    const std::vector<std::string> positional = {std::to_string(report[1].get()),
                                                 request.world ? "0" : std::to_string(::getpid()),
                                                 program.searched ? "1" : "0", std::to_string(candidates.size())};
    if (!request.world) supervisorArgs.push_back(supervisorPath());
    supervisorArgs.insert(supervisorArgs.end(), positional.begin(), positional.end());
    supervisorArgs.insert(supervisorArgs.end(), candidates.begin(), candidates.end());
    supervisorArgs.insert(supervisorArgs.end(), request.argv.begin(), request.argv.end());
  }
  ExecPlan plan(report[0].valid() ? supervisorArgs : request.argv, request.replaceEnv ? &request.env : nullptr,
                request.cwd, request.cwdFd);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {out, err, in}) {
      closeAndClear(p[0]);
      closeAndClear(p[1]);
    }
  };
  const bool errPipe = !request.inheritStderr && !request.discardStderr;
  if ((!request.discardStdout && ::pipe2(out, O_CLOEXEC) != 0) || (errPipe && ::pipe2(err, O_CLOEXEC) != 0) ||
      (request.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0)) {
    *error = errno;
    closeAll();
    return Start::PipeFailed;
  }
  // The child's standard input: the read end of the stdin pipe, or /dev/null.
  int devnull = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  in[0] = -1;
  if (devnull < 0) {
    *error = errno;
    closeAll();
    return Start::SpawnFailed;
  }
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    *error = errno;
    ::close(devnull);
    closeAll();
    return Start::SpawnFailed;
  }

  SpawnArgs args;
  args.plan = &plan;
  args.parent = ::getpid();
  args.in = devnull;
  if (request.discardStdout) out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  args.out = out[1];
  if (request.discardStderr) err[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if ((request.discardStdout && out[1] < 0) || (request.discardStderr && err[1] < 0)) {
    *error = errno;
    ::close(devnull);
    ::munmap(stack, kChildStackBytes);
    closeAll();
    return Start::SpawnFailed;
  }
  args.err = request.inheritStderr ? 2 : err[1];
  args.keep = report[1].get();
  args.keepMore = launchFds.data();
  args.keepMoreCount = static_cast<int>(launchFds.size());
  args.pass = request.passFds.data();
  args.passCount = static_cast<int>(request.passFds.size());
  for (std::size_t i = 0; group && i < group->members().size() && i < 2; ++i)
    args.joinGroups[i] = group->members()[i].procs.get();
  // The child shares our memory until exec and we are held until it gets there: no copy of a
  // large process, and a failure comes back through `args`. Signals stay blocked meanwhile so
  // that no handler of ours runs on the child's side before it has reset them.
  unsigned long mask = 0;
  std::unique_ptr<OwnChildGuard> recording = std::make_unique<OwnChildGuard>();
  blockAllSignals(&mask);
  int cloneErr = 0;
  pid_t pid = -1;
#if defined(__SANITIZE_THREAD__)
  pid = forkChild(args, &cloneErr);
#else
  pid = ::clone(spawnChild, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  cloneErr = errno;
#endif
  restoreSignalMask(&mask);
  recording->add(pid);
  recording.reset();
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(stack, kChildStackBytes);  // the child's frames never returned
#endif
  ::munmap(stack, kChildStackBytes);
  if (pid > 0) ::setpgid(pid, pid);  // no-op after exec; kept for a child that failed first
  if (pid > 0 && request.onForked) request.onForked(pid);
  ::close(devnull);
  closeAndClear(out[1]);
  closeAndClear(err[1]);
  if (pid < 0) {
    *error = cloneErr;
    closeAll();
    return Start::SpawnFailed;
  }
  int execErr = args.failure;
  // The supervisor is running; whether the program could be executed comes through the report.
  report[1].reset(-1);
  bool worldFailed = false;
  bool innerConfineFailed = false;
  if (report[0].valid() && execErr == 0) {
    if (request.world) {
      const auto deadline = Clock::now() + std::chrono::milliseconds(request.worldStartMs);
      bool late = false;
      int first = 0;
      worldFailed = !readIntBy(report[0].get(), &first, deadline, &late) || first != kWorldEntered;
      // Then one outcome, never an end of file: the launcher outside keeps its copy open.
      int next = 0;
      if (!worldFailed && !readIntBy(report[0].get(), &next, deadline, &late)) next = EIO;
      innerConfineFailed = next == kConfinementFailedMark;
      if (innerConfineFailed && !readIntBy(report[0].get(), &next, deadline, &late)) next = EIO;
      if (!worldFailed) execErr = next;
      if (late) {
        // The launcher's end ends whatever it was making; what it leaves comes to us as orphans.
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        worldFailed = true;
        execErr = ETIMEDOUT;
        failureText_ = "隔离环境未能在 " + std::to_string((request.worldStartMs + 999) / 1000) + " 秒内建立";
      }
    } else {
      execErr = readReport(report[0].get());
    }
  }
  if (execErr != 0 || worldFailed) {
    if (request.onForked) request.onForked(0);
    waitBlocking(pid, nullptr);
    OwnChildGuard::forget(pid);
    if (worldFailed && err[0] >= 0 && failureText_.empty()) {
      // The launcher has ended; what it said is in the pipe (bounded, never waited for).
      ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
      char buf[1024];
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0) failureText_.assign(buf, static_cast<std::size_t>(n));
      launcherSaid_ = n > 0;
      while (!failureText_.empty() && (failureText_.back() == '\n' || failureText_.back() == '\r'))
        failureText_.pop_back();
    }
    closeAll();
    if (group && args.joinFailed > 0 && static_cast<std::size_t>(args.joinFailed) <= group->members().size()) {
      const WorldGroup::Member& failed = group->members()[static_cast<std::size_t>(args.joinFailed) - 1];
      failureText_ = std::string(failed.memory ? "无法让隔离环境加入其内存上限的控制组（"
                                               : "无法让隔离环境加入其进程数上限的控制组（") +
                     failed.path.string() + "）：" + std::strerror(args.failure);
      launcherSaid_ = false;
      *error = args.failure;
      return Start::ConfinementFailed;
    }
    if (request.world && args.failure != 0) {
      // The launcher itself could not be started (gone since it was measured, say).
      failureText_ = std::string(kWorldLauncher) + ": " + std::strerror(args.failure);
      launcherSaid_ = false;
      *error = args.failure;
      return Start::ConfinementFailed;
    }
    if (worldFailed) {
      *error = execErr != 0 ? execErr : EPERM;
      return Start::ConfinementFailed;
    }
    *error = execErr;
    return innerConfineFailed ? Start::ConfinementFailed : Start::SpawnFailed;
  }

  pid_ = pid;
  supervised_ = request.superviseTree || request.world;
  world_ = request.world != nullptr;
  group_ = std::move(group);
  pipes_[0] = out[0];
  pipes_[1] = err[0];
  stdin_ = in[1];
  for (int fd : {pipes_[0], pipes_[1], stdin_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: fall back to polling waitid
  return Start::Started;
}

ChildProcess::Released ChildProcess::release() {
  Released out;
  if (pid_ <= 0 || reaped_) return out;
  out.pid = pid_;
  out.stdinFd = stdin_;
  out.stdoutFd = pipes_[0];
  for (int fd : {out.stdinFd, out.stdoutFd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  stdin_ = -1;
  pipes_[0] = -1;
  closeFds();
  // Its world still runs: removed by a later start or end of a world, never waited for here.
  if (group_) group_->removeWithoutWaiting();
  group_.reset();
  reaped_ = true;  // not ours any more: the destructor leaves it alone
  return out;
}

bool ChildProcess::readSome(int index, const OutputSink& sink) {
  char buf[4096];
  int& fd = pipes_[index];
  for (int round = 0; round < 64; ++round) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(index + 1, buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    closeAndClear(fd);  // end of file, or a read error that will not go away
    return false;
  }
  return true;
}

bool ChildProcess::waitExit(std::int64_t timeoutMs, const OutputSink& sink) {
  if (pid_ <= 0) return true;
  const bool unlimited = timeoutMs < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
  while (!exited_) {
    struct pollfd fds[3];
    int slots[3];
    nfds_t n = 0;
    if (pidfd_ >= 0) {
      fds[n] = {pidfd_, POLLIN, 0};
      slots[n++] = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (pipes_[i] >= 0) {
        fds[n] = {pipes_[i], POLLIN, 0};
        slots[n++] = i;
      }
    }
    int wait = unlimited ? -1 : remainingMs(deadline);
    if (pidfd_ < 0 && (wait < 0 || wait > 10)) wait = 10;
    int r = ::poll(fds, n, wait);
    if (r < 0 && errno != EINTR) {
      if (!hasExited(static_cast<pid_t>(pid_))) return false;
      exited_ = true;
      break;
    }
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (slots[i] < 0) {
        exited_ = true;
      } else {
        readSome(slots[i], sink);
      }
    }
    if (pidfd_ < 0 && hasExited(static_cast<pid_t>(pid_))) exited_ = true;
    if (!exited_ && !unlimited && Clock::now() >= deadline) return false;
  }
  return true;
}

void ChildProcess::drain(int graceMs, const OutputSink& sink) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
  while (pipes_[0] >= 0 || pipes_[1] >= 0) {
    struct pollfd fds[2];
    int slots[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes_[i] >= 0) {
        fds[n] = {pipes_[i], POLLIN, 0};
        slots[n++] = i;
      }
    }
    int r = ::poll(fds, n, remainingMs(deadline));
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (fds[i].revents != 0) readSome(slots[i], sink);
    }
    if (Clock::now() >= deadline) break;
  }
}

ChildProcess::Status ChildProcess::reap() {
  Status st;
  closeFds();
  if (pid_ <= 0 || reaped_) return st;
  if (!exited_ && !hasExited(static_cast<pid_t>(pid_))) return st;
  int status = 0;
  waitBlocking(static_cast<pid_t>(pid_), &status);
  OwnChildGuard::forget(pid_);
  reaped_ = true;
  // A supervisor that was killed could not end its tree: what the tree left came to us.
  if (supervised_ && WIFSIGNALED(status)) endStrayChildren(pid_);
  st.outOfMemory = group_ && group_->ranOutOfMemory();
  group_.reset();
  st.reaped = true;
  if (WIFSIGNALED(status)) {
    st.signalled = true;
    st.code = WTERMSIG(status);
  } else {
    st.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  return st;
}

namespace {

// Runs `middle` in a child of ours in a session of its own, which exits once `middle` returns
// the process it forked (0: none). That process is orphaned at once; where we are subreaper it
// comes to us and is recorded as detached before any sweep can meet it, so no sweep ends it and
// the next one reaps it once it has exited. Nothing process-wide changes meanwhile. Returns 0,
// or the errno of the fork.
template <class Middle>
int throughDetachedMiddle(Middle&& middle) {
  reapEndedDetached();
  int forked[2] = {-1, -1};
  if (::pipe2(forked, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  OwnChildGuard recording;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const pid_t child = middle();
    if (child > 0) {
      while (::write(forked[1], &child, sizeof child) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  const int forkErr = errno;
  ::close(forked[1]);
  if (pid > 0) waitBlocking(pid, nullptr);
  pid_t child = 0;
  // The middle has ended, so what it wrote is there; a copy of the write end that a program
  // still holds never makes this wait.
  if (pid > 0 && ::read(forked[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child) && child > 0 &&
      childSubreaper.load()) {
    std::lock_guard lock(ownChildrenMutex);
    detachedChildren.insert(child);
  }
  ::close(forked[0]);
  return pid < 0 ? forkErr : 0;
}

}  // namespace

int spawnDetached(const std::vector<std::string>& argv) {
  ExecPlan plan(argv, nullptr, std::string());
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    closeAndClear(report[0]);
    closeAndClear(report[1]);
    return e;
  }
  const int forkErr = throughDetachedMiddle([&] {
    const int rep0 = liftAbove2(report[1], Report{report[1], nullptr});
    const Report rep{rep0, nullptr};
    const pid_t program = ::fork();
    if (program < 0) reportAndExit(rep, errno);
    if (program == 0) execDetachedProgram(plan, devnull, rep);
    return program;
  });
  ::close(devnull);
  closeAndClear(report[1]);
  if (forkErr != 0) {
    closeAndClear(report[0]);
    return forkErr;
  }
  const int err = readReport(report[0]);
  closeAndClear(report[0]);
  return err;
}

int spawnDetachedWait(const std::vector<std::string>& argv, int waitMs, int* status) {
  *status = -1;
  ExecPlan plan(argv, nullptr, std::string());
  int report[2] = {-1, -1};
  int told[2] = {-1, -1};  // the waiting process writes the program's status here
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  if (::pipe2(told, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAndClear(report[0]);
    closeAndClear(report[1]);
    return e;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    const int e = errno;
    for (int* fd : {&report[0], &report[1], &told[0], &told[1]}) closeAndClear(*fd);
    return e;
  }

  // The waiter is the middle's child and stays the program's parent until the program ends, so
  // the program is never ours, whatever we are; only the waiter may be.
  const int forkErr = throughDetachedMiddle([&] {
    const int rep0 = liftAbove2(report[1], Report{report[1], nullptr});
    const Report rep{rep0, nullptr};
    const pid_t waiter = ::fork();
    if (waiter < 0) reportAndExit(rep, errno);
    if (waiter > 0) return waiter;
    const pid_t program = ::fork();
    if (program < 0) reportAndExit(rep, errno);
    if (program == 0) execDetachedProgram(plan, devnull, rep);
    // Only system calls from here on. Our copy of the report pipe goes, so the parent reads
    // its end of file when the program reaches exec.
    ::close(rep0);
    if (report[1] != rep0) ::close(report[1]);
    // Nothing of ours stays open while we wait (the data folder's lock, say): only the pipe
    // the status goes to.
    const unsigned keep = static_cast<unsigned>(told[1]);
    if (keep > 0) ::syscall(SYS_close_range, 0u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    int code = -1;
    int wstatus = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, waitMs) < 0 && errno == EINTR) {
      }
    }
    const bool ended = ::waitpid(program, &wstatus, WNOHANG) == program;
    if (ended) code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    while (::write(told[1], &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::close(told[1]);
    if (pidfd >= 0) ::close(pidfd);
    // Still running: it is seen to its end here, never handed on.
    while (!ended && ::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  });
  ::close(devnull);
  closeAndClear(report[1]);
  closeAndClear(told[1]);
  if (forkErr != 0) {
    closeAndClear(report[0]);
    closeAndClear(told[0]);
    return forkErr;
  }
  const int err = readReport(report[0]);
  closeAndClear(report[0]);
  int code = -1;
  std::size_t got = 0;
  char* p = reinterpret_cast<char*>(&code);
  while (got < sizeof code) {
    const ssize_t n = ::read(told[0], p + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  closeAndClear(told[0]);
  if (err != 0) return err;
  *status = got == sizeof code ? code : -1;
  return 0;
}

}  // namespace qm::pf
