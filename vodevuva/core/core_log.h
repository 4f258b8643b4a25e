#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/fd_io.h"

namespace qm {

// The newest log lines of the process, for the UI's log view.
struct LogRing {
  static constexpr std::size_t kCapacity = 300;
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first, without the newline
};

// The process-wide ring; created empty on the first call, lives until the process ends.
LogRing& logBuffer();

// Keeps a log file that some of our descriptors (standard output and error) write to within a
// size while the program runs: once past `limitBytes` the file becomes "<file>.1", replacing the
// one there, and the descriptors go on in a new, empty file. The file's folder is opened once,
// as the core reaches it (made private when missing), and the file only ever reached through
// it: a folder on the way renamed or swapped later changes nothing the log writes.
class LogFileTurnover {
 public:
  LogFileTurnover(const std::filesystem::path& file, std::int64_t limitBytes, std::vector<int> fds);
  // Points the descriptors at the file, appended (one past the size moved aside first); false
  // with `error` when the file cannot be opened, or is not a file of this user.
  bool start(std::string* error);
  // True when the file was turned over now.
  bool check();

 private:
  int openFile() const;  // -1 when it cannot be opened

  const std::filesystem::path file_;  // for the texts only
  const std::string name_;
  pf::fdio::UniqueFd folder_;
  const std::int64_t limitBytes_;
  const std::vector<int> fds_;
};

// Routes every line of logLine into the ring as well as to standard output, and has the log
// file turned over, when given, as lines are written. Idempotent.
void installCoreLog(std::shared_ptr<LogFileTurnover> turnover = nullptr);

// The newest `count` lines, oldest first (all when the ring holds fewer).
std::vector<std::string> tailLog(std::size_t count);

namespace detail {
void appendToRing(LogRing& ring, const std::string& line);
}  // namespace detail

}  // namespace qm
