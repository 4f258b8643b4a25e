#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace qm {

enum class LogLevel { Debug, Info, Warn, Error };

// Writes "[HH:MM:SS] LEVEL message" to standard output and hands the line to the sink, if one
// is installed (the core keeps the recent lines for the UI).
void logLine(LogLevel level, const std::string& message);

// Installs or (with an empty function) removes the sink that also receives every line.
void setLogSink(std::function<void(const std::string& line)> sink);

// A peer's text made fit for a log line: valid UTF-8, every control character shown as '?',
// cut to `maxBytes` without splitting a sequence ("..." marks the cut), so a client can neither
// forge lines nor flood the log.
std::string logQuote(const std::string& text, std::size_t maxBytes = 120);

namespace detail {
// Lines are cut to 1023 bytes, on the console and in the sink alike, without splitting a UTF-8
// sequence.
std::string cutLogLine(const std::string& line);
}  // namespace detail

}  // namespace qm
