/*
 * Formats log lines, cuts them to length and writes each to standard output, then to an optional
 * sink. A line is built before the lock is taken; one mutex then covers both outputs and also the
 * replacing of the sink. Mutex and sink are function-local statics, created on first use, so
 * logging does not depend on the order of static initialisation.
 */
#include "foundation/log.h"

#include "foundation/text.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qm {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sinkSlot() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

namespace detail {

std::string cutLogLine(const std::string& line) {
  constexpr std::size_t kMax = 1023;
  if (line.size() <= kMax) return line;
  // line[end] is the first byte dropped; while it is a continuation byte the cut moves back. A
  // three-byte character at 1022 to 1024 is thus dropped whole, leaving 1022 bytes.
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

}  // namespace detail

std::string logQuote(const std::string& text, std::size_t maxBytes) {
  std::string clean = pf::toUtf8Lossy(text);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (clean.size() <= maxBytes) return clean;
  // The bound applies before the dots are added, so a cut result can be maxBytes + 3 bytes long.
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
  return clean.substr(0, end) + "...";
}

void logLine(LogLevel level, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  char head[48];
  std::snprintf(head, sizeof head, "[%s] %-5s ", stamp, levelName(level));
  const std::string line = detail::cutLogLine(head + message);

  // One lock keeps lines whole and in order on both outputs; a sink must therefore not log.
  std::lock_guard<std::mutex> lock(logMutex());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  if (auto& sink = sinkSlot()) sink(line);
}

void setLogSink(std::function<void(const std::string& line)> sink) {
  // The sink runs under this same mutex, so it must not call setLogSink either; once this returns,
  // the previous sink is no longer being called.
  std::lock_guard<std::mutex> lock(logMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace qm
