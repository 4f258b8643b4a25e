// Which children are ours: the books of what we started, the subreaper's strays and their end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_parts.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qm::pf {
namespace process_parts {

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

namespace {

// Appends the pids one thread's `children` file lists; false when it cannot be opened.
bool readChildrenFile(const std::filesystem::path& file, std::vector<std::int64_t>& pids) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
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
  return true;
}

}  // namespace

// Every child of ours, zombies included, whichever of our threads it hangs below.
std::vector<std::int64_t> listOwnChildren() {
  std::vector<std::int64_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    readChildrenFile(it->path() / "children", pids);
  }
  return pids;
}

}  // namespace process_parts

using namespace process_parts;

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

namespace {

// Children of ours we did not start: orphans come to the first living thread, ours the main
// one, so its list is read alone; all threads' lists where it cannot be read.
std::vector<std::int64_t> adoptedChildren() {
  std::vector<std::int64_t> pids;
  if (!process_parts::readChildrenFile("/proc/self/task/" + std::to_string(::getpid()) + "/children", pids))
    pids = listOwnChildren();
  std::lock_guard lock(ownChildrenMutex);
  std::erase_if(pids, [](std::int64_t pid) { return ownChildren.count(pid) != 0 || detachedChildren.count(pid) != 0; });
  return pids;
}

}  // namespace

int reapEndedOrphans() {
  if (!childSubreaper.load()) return 0;
  reapEndedDetached();
  if (adoptedChildren().empty()) return 0;
  int reaped = 0;
  // Alone at the gate: a child forked but not yet recorded as ours is never taken for an orphan.
  std::unique_lock gate(spawnGate);
  for (const std::int64_t pid : adoptedChildren()) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) continue;
    siginfo_t info {};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
      ++reaped;
    ::close(pidfd);
  }
  return reaped;
}

OrphanReaper::OrphanReaper(std::chrono::milliseconds every) {
  thread_ = std::thread([this, every] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, every, [this] { return stop_; });
      const bool last = stop_;
      lock.unlock();
      reapEndedOrphans();
      if (last) return;
      lock.lock();
    }
  });
}

OrphanReaper::~OrphanReaper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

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

}  // namespace qm::pf
