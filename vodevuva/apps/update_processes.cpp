#include "apps/update_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "apps/update_installer.h"
#include "platform/fd_io.h"

namespace qm::detail {

namespace fs = std::filesystem;

namespace {

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return pids;
}

struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
};

bool readStat(pid_t pid, ProcStat* out) {
  std::string text;
  if (!pf::fdio::readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), text, 4096)) return false;
  // The name may hold anything, ')' included.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  out->state = text[close + 2];
  out->parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  // The start is the 22nd field; the state, after the name, the 3rd.
  const char* at = text.c_str() + close + 2;
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  out->start = at != nullptr ? std::strtoull(at, nullptr, 10) : 0;
  return true;
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The living processes below this one, as the scan saw them.
std::vector<SeenProcess> seenDescendants(pid_t spare) {
  const pid_t self = ::getpid();
  std::map<pid_t, std::vector<SeenProcess>> children;
  for (const pid_t pid : allPids()) {
    ProcStat st;
    if (pid == self || !readStat(pid, &st)) continue;
    if (st.state == 'Z') {
      if (st.parent == self) ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    children[st.parent].push_back({pid, st.start});
  }
  std::vector<SeenProcess> found;
  std::vector<pid_t> next{self};
  while (!next.empty()) {
    const pid_t pid = next.back();
    next.pop_back();
    const auto it = children.find(pid);
    if (it == children.end()) continue;
    for (const SeenProcess& child : it->second) {
      if (child.pid == spare) continue;
      found.push_back(child);
      next.push_back(child.pid);
    }
  }
  return found;
}

}  // namespace

bool processAlive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  ProcStat st;
  return !readStat(static_cast<pid_t>(pid), &st) || st.state != 'Z';
}

std::vector<pid_t> descendants(pid_t spare) {
  std::vector<pid_t> pids;
  for (const SeenProcess& seen : seenDescendants(spare)) pids.push_back(seen.pid);
  return pids;
}

bool processStopped(pid_t pid) {
  ProcStat st;
  return readStat(pid, &st) && (st.state == 'T' || st.state == 't');
}

int endDescendants(std::chrono::milliseconds grace, std::chrono::milliseconds pollEvery, pid_t spare) {
  std::set<pid_t> seen;
  std::vector<SeenProcess> left = seenDescendants(spare);
  if (left.empty()) return 0;
  // Each held from the scan that found it: a number passed on meanwhile is never signalled.
  auto signalAll = [&](int sig) {
    for (const SeenProcess& process : left) {
      seen.insert(process.pid);
      JudgedProcess(process).signal(sig);
    }
  };
  signalAll(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!(left = seenDescendants(spare)).empty() && std::chrono::steady_clock::now() < deadline) {
    for (const SeenProcess& process : left) seen.insert(process.pid);
    std::this_thread::sleep_for(pollEvery);
  }
  // A killed process hands its children to us: the next round takes them. Bounded, so that a
  // process we may not kill cannot hold us.
  for (int round = 0; round < 200 && !left.empty(); ++round) {
    signalAll(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = seenDescendants(spare);
  }
  return static_cast<int>(seen.size());
}

bool opens(pid_t pid, const fs::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return false;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
  }
  return false;
}

std::vector<pid_t> openersOf(const fs::path& file) {
  std::vector<pid_t> pids;
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return pids;
  for (const pid_t pid : allPids())
    if (opens(pid, file)) pids.push_back(pid);
  return pids;
}

bool runsProgramOf(pid_t pid, const fs::path& installDir) {
  struct stat exe {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    struct stat st {};
    // A link in place of a program names some other program, not ours.
    if (::fstatat(AT_FDCWD, (installDir / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == exe.st_dev && st.st_ino == exe.st_ino)
      return true;
  }
  return false;
}

std::string processName(pid_t pid) {
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  const fs::path exe = fs::read_symlink(proc + "/exe", ec);
  if (!ec) return std::to_string(pid) + " (" + exe.string() + ")";
  // A process whose program cannot be read (another user's, or one ending) still has its name.
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return std::to_string(pid) + " (" + name + ")";
  return std::to_string(pid);
}

SeenProcess seeProcess(pid_t pid) {
  ProcStat st;
  if (pid <= 0 || !readStat(pid, &st)) return {pid, 0};
  return {pid, st.start};
}

JudgedProcess::JudgedProcess(const SeenProcess& seen) : seen_(seen) {
  if (seen_.pid <= 0 || seen_.start == 0) return;
  pidfd_ = openPidfd(seen_.pid);
  if (pidfd_ < 0 && errno != ENOSYS) return;
  // Looked at once held: the number names the process opened for as long as it has not ended.
  held_ = seeProcess(seen_.pid).start == seen_.start && alive();
  if (!held_ && pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

JudgedProcess::~JudgedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

JudgedProcess::JudgedProcess(JudgedProcess&& other) noexcept
    : seen_(other.seen_), pidfd_(std::exchange(other.pidfd_, -1)), held_(std::exchange(other.held_, false)) {}

bool JudgedProcess::alive() const {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // No pidfd in this kernel: the start read again is all there is.
  ProcStat st;
  return seen_.pid > 0 && readStat(seen_.pid, &st) && st.start == seen_.start && st.state != 'Z';
}

bool JudgedProcess::signal(int sig) const {
  if (!held_ || !alive()) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  return ::kill(seen_.pid, sig) == 0;
}

HeldChild::HeldChild(pid_t pid) : pid_(pid) {
  // Ours and not yet waited for, so the number is still this child's.
  if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

HeldChild::~HeldChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool HeldChild::ended() {
  if (ended_ || pid_ <= 0) return true;
  siginfo_t info{};
  int r;
  do
    r = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: collected by someone else; it has ended all the same.
    ended_ = errno == ECHILD;
    return ended_;
  }
  if (info.si_pid == 0) return false;
  ended_ = true;
  exited_ = info.si_code == CLD_EXITED;
  code_ = exited_ ? info.si_status : 128 + info.si_status;
  return true;
}

void HeldChild::signal(int sig) {
  if (ended()) return;
  if (pidfd_ >= 0)
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  else
    ::kill(pid_, sig);
}

}  // namespace qm::detail
