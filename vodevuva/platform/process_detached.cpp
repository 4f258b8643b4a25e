// Programs started detached: they outlive us and are never ours to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/process_parts.h"

namespace qm::pf {

using namespace process_parts;
using fdio::closeAndClear;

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
