// qm-plugin-supervisor: started by the core in place of a long-lived child program (a plug-in)
// whose whole tree must end with it. A program of its own rather than a fork of the core, so it
// holds none of the core's memory. It takes in every orphan of the program's tree as subreaper;
// when the program exits, or we are asked to end, everything the program started is killed,
// also what it moved into sessions or groups of its own, and we exit with the program's status.
//
// Arguments: [--world [--write-fd <fd>]... [--max-processes <n>] [--max-data <bytes>] [--max-address <bytes>] --] <report fd> <starter pid> <searched 0|1>
//            <candidate count> <candidate>... <argv>...
// `--probe` alone exits 0 at once.
// The report descriptor gets the errno of a program that could not be started; it reaches end of
// file, empty, once the program has been executed.
//
// With --world we are the first process of a confined world (PID 1 of its namespace, started by
// the world's launcher, which keeps its own copy of the report open): we write kWorldEntered,
// then one outcome (0, an errno, or kConfinementFailedMark and an errno). The program runs
// behind a second wall (Landlock: writes only beneath the --write-fd folders, which the core
// opened and the launcher bound, /tmp and the devices; seccomp); none of those descriptors
// reaches it. Its processes (ours counted) and each one's data memory are bounded as asked.
// Only the kernel's SIGKILL reaches us from outside; nothing inside can signal us.
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/kernel_walls.h"

extern char** environ;

namespace {

// As the starter reads them.
constexpr int kWorldEntered = 0x57524c44;
constexpr int kConfinementFailedMark = 0x434e4646;
constexpr int kMaxWritable = 64;

void writeInt(int fd, int value) {
  const char* p = reinterpret_cast<const char*>(&value);
  std::size_t left = sizeof value;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool parseNumber(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// Ends by the signal that ended the program, so the starter sees a signal and not a code the
// program could have given itself; without a core file, which would be ours.
[[noreturn]] void endBySignal(int sig) {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

[[noreturn]] void report(int fd, int err, int status = 127) {
  writeInt(fd, err);
  ::_exit(status);
}

// The same search as the starter's: the first candidate that can be executed, ENOENT-like
// failures going on to the next one, EACCES remembered.
[[noreturn]] void execProgram(int fd, bool searched, char** candidates, int count, char** argv) {
  int err = ENOENT;
  bool sawAccess = false;
  for (int i = 0; i < count; ++i) {
    ::execve(candidates[i], argv, environ);
    err = errno;
    if (!searched) break;
    if (err == EACCES) {
      sawAccess = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  if (searched && sawAccess && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  report(fd, err);
}

// Our children as /proc lists them, zombies included; -1 when the list cannot be read.
int readChildren(long* pids, int max) {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  int count = 0;
  long value = -1;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        if (count < max) pids[count++] = value;
        value = -1;
      }
    }
  }
  if (value >= 0 && count < max) pids[count++] = value;
  ::close(fd);
  return count;
}

// Kills every child until none is left. An orphan of a killed one comes to us (we are its
// subreaper) and is killed in a later round, so the whole tree goes.
void killTree() {
  long pids[256];
  for (;;) {
    const int n = readChildren(pids, 256);
    if (n < 0) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return;
    }
    for (int i = 0; i < n; ++i) ::kill(static_cast<pid_t>(pids[i]), SIGKILL);
    if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;  // ECHILD: none left
  }
}

// Inside a world: the program behind the second wall, its outcome reported once through our
// own pipe (the launcher holds the report open, so its end of file would never come).
struct Bounds {
  long processes = 0;
  long dataBytes = 0;
  long addressBytes = 0;
};

// 0, or the errno of the bound that could not be set.
int setBounds(const Bounds& bounds) {
  if (bounds.processes > 0) {
    // We are one of the world's processes too.
    const rlimit nproc{static_cast<rlim_t>(bounds.processes) + 1, static_cast<rlim_t>(bounds.processes) + 1};
    if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return errno;
  }
  if (bounds.dataBytes > 0) {
    const rlimit data{static_cast<rlim_t>(bounds.dataBytes), static_cast<rlim_t>(bounds.dataBytes)};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) return errno;
  }
  if (bounds.addressBytes > 0) {
    const rlimit address{static_cast<rlim_t>(bounds.addressBytes), static_cast<rlim_t>(bounds.addressBytes)};
    if (::setrlimit(RLIMIT_AS, &address) != 0) return errno;
  }
  return 0;
}

int worldMain(int reportFd, bool searched, char** candidates, int count, char** argv, int* writable,
              int writableCount, const Bounds& bounds) {
  writeInt(reportFd, kWorldEntered);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    writeInt(reportFd, errno);
    return 127;
  }
  const pid_t program = ::fork();
  if (program < 0) {
    writeInt(reportFd, errno);
    return 127;
  }
  if (program == 0) {
    ::close(told[0]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(reportFd);
    writable[0] = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int failed = writable[0] < 0 ? errno : setBounds(bounds);
    if (failed == 0) failed = qm::pf::walls::raiseWalls(writable, writableCount);
    // Folders of the core's namespace: never the program's.
    for (int i = 0; i < writableCount; ++i) ::close(writable[i]);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (failed != 0) {
      writeInt(told[1], kConfinementFailedMark);
      report(told[1], failed, 122);
    }
    execProgram(told[1], searched, candidates, count, argv);
  }
  ::close(told[1]);
  int outcome[2] = {0, 0};
  char* p = reinterpret_cast<char*>(outcome);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(told[0], p + got, sizeof outcome - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof outcome) break;
  }
  ::close(told[0]);
  if (got >= sizeof(int)) {
    writeInt(reportFd, outcome[0]);
    if (outcome[0] == kConfinementFailedMark) writeInt(reportFd, got == sizeof outcome ? outcome[1] : EIO);
  } else {
    writeInt(reportFd, 0);
  }
  if (::syscall(SYS_close_range, 0u, ~0u, 0) != 0)
    for (int i = 0; i < 65536; ++i) ::close(i);
  // As PID 1 we take in every orphan; when the program ends, our end ends the world.
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&wanted, &info) < 0) continue;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r <= 0) break;
      if (r == program) ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An update asks a release's supervisor whether it runs on this machine before installing it.
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) return 0;
  int first = 1;
  bool world = false;
  int writable[kMaxWritable];
  int writableCount = 0;
  Bounds bounds;
  if (argc > 1 && std::strcmp(argv[1], "--world") == 0) {
    world = true;
    writable[writableCount++] = -1;  // /tmp, opened inside
    for (first = 2; first < argc && std::strcmp(argv[first], "--") != 0; first += 2) {
      long fd = -1;
      if (first + 1 >= argc) return 127;
      if (std::strcmp(argv[first], "--core") == 0) continue;  // names the core, for a later core to find the world by
      if (std::strcmp(argv[first], "--max-processes") == 0) {
        if (!parseNumber(argv[first + 1], &bounds.processes)) return 127;
        continue;
      }
      if (std::strcmp(argv[first], "--max-data") == 0) {
        if (!parseNumber(argv[first + 1], &bounds.dataBytes)) return 127;
        continue;
      }
      if (std::strcmp(argv[first], "--max-address") == 0) {
        if (!parseNumber(argv[first + 1], &bounds.addressBytes)) return 127;
        continue;
      }
      if (std::strcmp(argv[first], "--write-fd") != 0 || writableCount >= kMaxWritable ||
          !parseNumber(argv[first + 1], &fd) || fd < 3 || fd > 65535)
        return 127;
      writable[writableCount++] = static_cast<int>(fd);
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (first >= argc) return 127;
    ++first;  // past "--"
  }
  argc -= first - 1;
  argv += first - 1;
  long fd = -1, starter = 0, searched = 0, count = 0;
  if (argc < 5 || !parseNumber(argv[1], &fd) || !parseNumber(argv[2], &starter) || !parseNumber(argv[3], &searched) ||
      !parseNumber(argv[4], &count) || count < 1 || argc < 5 + count + 1 || fd < 3 || fd > 65535)
    return 127;
  if (world) {
    if (::getpid() != 1) return 127;
    return worldMain(static_cast<int>(fd), searched != 0, argv + 5, static_cast<int>(count), argv + 5 + count,
                     writable, writableCount, bounds);
  }

  // The signals that matter are taken with a wait below, never by a handler.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);

  const int reportFd = static_cast<int>(fd);
  // The end of the starter (the executor, usually) ends the tree too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != static_cast<pid_t>(starter)) return 127;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report(reportFd, errno);
  const pid_t self = ::getpid();

  const pid_t program = ::fork();
  if (program < 0) report(reportFd, errno);
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The report closes when the program is executed; only a failure writes to it.
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    execProgram(reportFd, searched != 0, argv + 5, static_cast<int>(count), argv + 5 + count);
  }
  // Nothing of the starter's stays open here: its pipes must reach end of file when the program
  // and its tree have gone.
  if (::syscall(SYS_close_range, 0u, ~0u, 0) != 0)
    for (int i = 0; i < 65536; ++i) ::close(i);

  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&wanted, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int status = 0;
      bool ended = false;
      for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(-1, &st, WNOHANG);
        if (r <= 0) break;
        if (r == program) {
          status = st;
          ended = true;
        }
      }
      if (!ended) continue;
      killTree();
      if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
      ::_exit(WEXITSTATUS(status));
    }
    killTree();
    ::_exit(128 + sig);
  }
}
