#include "platform/process_memory.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/fd_io.h"

namespace qm::pf {
namespace {

std::string procPath(std::int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// When the process started (field 22 of its stat); 0 when it cannot be read.
std::uint64_t startedAt(std::int64_t pid) {
  std::string text;
  if (!fdio::readSmallFile(procPath(pid, "stat").c_str(), text, 4096)) return 0;
  const std::size_t close = text.rfind(')');  // the name may hold anything, ')' included
  if (close == std::string::npos) return 0;
  const char* p = text.c_str() + close + 1;
  // Fields 3 to 21 come first.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// A "Name:   123 kB" line of a status file, in bytes.
std::uint64_t statusBytes(const std::string& status, const char* name) {
  const std::size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10) * 1024;
}

// The children of every thread of `pid` (a child belongs to the thread that forked it).
void childrenOf(std::int64_t pid, std::vector<std::int64_t>& out) {
  const std::string tasks = procPath(pid, "task");
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  std::string text;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (!fdio::readSmallFile((tasks + "/" + entry->d_name + "/children").c_str(), text, 65536)) continue;
    for (const char* p = text.c_str(); *p != '\0';) {
      char* end = nullptr;
      const long long child = std::strtoll(p, &end, 10);
      if (end == p) break;
      if (child > 0) out.push_back(child);
      p = end;
    }
  }
  ::closedir(dir);
}

// Its anonymous and shared-memory pages in RAM; 0 once it has ended (a zombie holds none).
std::uint64_t ownBytes(std::int64_t pid) {
  std::string status;
  if (!fdio::readSmallFile(procPath(pid, "status").c_str(), status, 8192)) return 0;
  return statusBytes(status, "\nRssAnon:") + statusBytes(status, "\nRssShmem:");
}

}  // namespace

std::vector<ProcessBelow> processesBelow(std::size_t limit) {
  std::vector<ProcessBelow> out;
  std::set<std::int64_t> seen{static_cast<std::int64_t>(::getpid())};
  std::vector<std::int64_t> next;
  childrenOf(::getpid(), next);
  while (!next.empty() && out.size() < limit) {
    const std::int64_t pid = next.back();
    next.pop_back();
    if (!seen.insert(pid).second) continue;
    ProcessBelow process;
    process.pid = pid;
    process.started = startedAt(pid);
    if (process.started == 0) continue;  // gone meanwhile
    process.bytes = ownBytes(pid);
    out.push_back(process);
    childrenOf(pid, next);
  }
  return out;
}

bool sampleAgain(ProcessBelow& process) {
  process.bytes = ownBytes(process.pid);
  return startedAt(process.pid) == process.started;
}

bool endSampledProcess(const ProcessBelow& process) {
  if (process.pid <= 1) return false;
  const fdio::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0)));
  if (pidfd.get() < 0) return false;
  // The descriptor holds the process whose pid this is now: signalled only if it is the one seen.
  if (startedAt(process.pid) != process.started) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace qm::pf
