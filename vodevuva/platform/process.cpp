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


#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#include "platform/fd_io.h"
#include "platform/process_parts.h"
#include "platform/world_cgroup.h"

namespace qm::pf {

using namespace process_parts;

namespace process_parts {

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

}  // namespace process_parts

namespace {

using fdio::closeAndClear;

using Clock = std::chrono::steady_clock;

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
  if (askToEnd()) waitExit(graceMs, [](int, const char*, std::size_t) {});
  killProcessGroup(pid_);
}

bool ChildProcess::askToEnd() {
  if (pid_ <= 0 || reaped_) return false;
  if (world_) {
    // The launcher's end ends the world (its first process dies with it, and the kernel takes
    // everything inside): nothing there is asked, so nothing there can hold it up.
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    return false;
  }
  if (!supervised_ || exited()) return false;
  // The supervisor ends the tree; killed with its group at once, it could not.
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  return true;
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
    // A file of the core's with another name would be shown by it, wherever that name lies; a
    // world without the core's lock could outlive a kill of the core.
    if (std::string refused = worldRefusal(); !refused.empty()) {
      failureText_ = std::move(refused);
      *error = EPERM;
      return Start::ConfinementFailed;
    }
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
      // On the launcher's command line and the supervisor's: a later core finds this world by
      // it should we be killed and it be left.
      supervisorArgs.push_back("--core");
      supervisorArgs.push_back(coreInstance());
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
      // A folder handed over by its descriptor is named by it: named as the world shows it.
      for (std::size_t i = 0; i + 2 < supervisorArgs.size(); ++i) {
        if (supervisorArgs[i] != "--bind-fd" && supervisorArgs[i] != "--ro-bind-fd") continue;
        const std::string byDescriptor = "/proc/self/fd/" + supervisorArgs[i + 1];
        for (std::size_t at = failureText_.find(byDescriptor); at != std::string::npos;
             at = failureText_.find(byDescriptor, at + 1)) {
          const std::size_t end = at + byDescriptor.size();
          if (end < failureText_.size() && failureText_[end] >= '0' && failureText_[end] <= '9') continue;
          failureText_.replace(at, byDescriptor.size(), supervisorArgs[i + 2]);
        }
      }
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

bool ChildProcess::waitExit(std::int64_t timeoutMs, const OutputSink& sink, int wake) {
  if (pid_ <= 0) return true;
  const bool unlimited = timeoutMs < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
  while (!exited_) {
    struct pollfd fds[4];
    int slots[4];
    nfds_t n = 0;
    if (pidfd_ >= 0) {
      fds[n] = {pidfd_, POLLIN, 0};
      slots[n++] = -1;
    }
    if (wake >= 0) {
      fds[n] = {wake, POLLIN, 0};
      slots[n++] = -2;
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
    bool woken = false;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (slots[i] == -2) {
        woken = true;
      } else if (slots[i] < 0) {
        exited_ = true;
      } else {
        readSome(slots[i], sink);
      }
    }
    if (pidfd_ < 0 && hasExited(static_cast<pid_t>(pid_))) exited_ = true;
    if (woken && !exited_) return false;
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

}  // namespace qm::pf
