#pragma once
#include <functional>
#include <string>

namespace qm {

enum class LogLevel { Debug, Info, Warn, Error };

// Writes "[HH:MM:SS] LEVEL message" to standard output and hands the line to the sink, if one
// is installed (the core keeps the recent lines for the UI).
void logLine(LogLevel level, const std::string& message);

// Installs or (with an empty function) removes the sink that also receives every line.
void setLogSink(std::function<void(const std::string& line)> sink);

namespace detail {
// Lines are cut to 1023 bytes, on the console and in the sink alike, without splitting a UTF-8
// sequence.
std::string cutLogLine(const std::string& line);
}  // namespace detail

}  // namespace qm
