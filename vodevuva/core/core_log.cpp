#include "core/core_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/own_folders.h"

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

LogFileTurnover::LogFileTurnover(const std::filesystem::path& file, std::int64_t limitBytes, std::vector<int> fds)
    : file_(file),
      name_(file.filename().string()),
      folder_(pf::openReachedFolder(file.parent_path(), true)),
      limitBytes_(limitBytes),
      fds_(std::move(fds)) {}

int LogFileTurnover::openFile() const {
  if (!folder_.valid()) return -1;
  const int fd = ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool LogFileTurnover::start(std::string* error) {
  struct stat st {};
  if (folder_.valid() && ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > limitBytes_)
    ::renameat(folder_.get(), name_.c_str(), folder_.get(), (name_ + ".1").c_str());
  const int fd = openFile();
  if (fd < 0) {
    *error = "cannot open the log file " + file_.string();
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  bool moved = true;
  for (const int target : fds_) moved = ::dup2(fd, target) >= 0 && moved;
  ::close(fd);
  if (!moved) *error = "cannot write the output to " + file_.string();
  return moved;
}

bool LogFileTurnover::check() {
  struct stat st {};
  if (fds_.empty() || !folder_.valid() || ::fstat(fds_.front(), &st) != 0 || st.st_size <= limitBytes_) return false;
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), (name_ + ".1").c_str()) != 0) return false;
  const int fd = openFile();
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
