#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace qm {

// The newest log lines of the process, for the UI's log view.
struct LogRing {
  static constexpr std::size_t kCapacity = 300;
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first, without the newline
};

// The process-wide ring; created empty on the first call, lives until the process ends.
LogRing& logBuffer();

// Routes every line of logLine into the ring as well as to standard output. Idempotent.
void installCoreLog();

// The newest `count` lines, oldest first (all when the ring holds fewer).
std::vector<std::string> tailLog(std::size_t count);

namespace detail {
void appendToRing(LogRing& ring, const std::string& line);
}  // namespace detail

}  // namespace qm
