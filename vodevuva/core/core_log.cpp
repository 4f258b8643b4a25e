#include "core/core_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"

namespace qm {

LogRing& logBuffer() {
  static LogRing* ring = new LogRing;  // never destroyed: threads may log during exit
  return *ring;
}

namespace detail {

void appendToRing(LogRing& ring, const std::string& line) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.lines.push_back(cutLogLine(line));
  while (ring.lines.size() > LogRing::kCapacity) ring.lines.pop_front();
}

}  // namespace detail

LogFileTurnover::LogFileTurnover(std::filesystem::path file, std::int64_t limitBytes, std::vector<int> fds)
    : file_(std::move(file)), limitBytes_(limitBytes), fds_(std::move(fds)) {}

bool LogFileTurnover::check() {
  struct stat st {};
  if (fds_.empty() || ::fstat(fds_.front(), &st) != 0 || st.st_size <= limitBytes_) return false;
  const std::string older = file_.string() + ".1";
  if (::rename(file_.c_str(), older.c_str()) != 0) return false;
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // the descriptors go on in the older file; tried again at the next line
  for (const int target : fds_) ::dup2(fd, target);
  ::close(fd);
  return true;
}

void installCoreLog(std::shared_ptr<LogFileTurnover> turnover) {
  setLogSink([turnover](const std::string& line) {
    detail::appendToRing(logBuffer(), line);
    // The line is written by now: the file is judged with it.
    if (turnover) turnover->check();
  });
}

std::vector<std::string> tailLog(std::size_t count) {
  LogRing& ring = logBuffer();
  std::lock_guard<std::mutex> lock(ring.mutex);
  const std::size_t n = std::min(count, ring.lines.size());
  return std::vector<std::string>(ring.lines.end() - static_cast<std::ptrdiff_t>(n), ring.lines.end());
}

}  // namespace qm
