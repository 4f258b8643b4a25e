#pragma once
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/thread_count.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"

namespace qm::test {

// How long the terminal tests poll for a state before they give up.
inline constexpr std::chrono::milliseconds kPollLimit = kHangLimit;

// The pid a shell wrote to a file, or 0 while its line is not complete.
inline pid_t pidWritten(const std::filesystem::path& file) {
  const std::string text = readFile(file);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(text));
}

// A pid a shell wrote to a file, once the line is complete.
inline pid_t readPid(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] { return (pid = pidWritten(file)) > 0; }, kPollLimit);
  return pid;
}

}  // namespace qm::test
