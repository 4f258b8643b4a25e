// The child's side of a start, between fork and exec: only async-signal-safe calls, nothing
// that allocates.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/process_parts.h"

namespace qm::pf::process_parts {

[[noreturn]] QM_CHILD_SIDE void reportAndExit(const Report& report, int err, int status) {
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

}  // namespace qm::pf::process_parts
