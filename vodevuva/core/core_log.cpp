#include "core/core_log.h"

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

void installCoreLog() {
  setLogSink([](const std::string& line) { detail::appendToRing(logBuffer(), line); });
}

std::vector<std::string> tailLog(std::size_t count) {
  LogRing& ring = logBuffer();
  std::lock_guard<std::mutex> lock(ring.mutex);
  const std::size_t n = std::min(count, ring.lines.size());
  return std::vector<std::string>(ring.lines.end() - static_cast<std::ptrdiff_t>(n), ring.lines.end());
}

}  // namespace qm
