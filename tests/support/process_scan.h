#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace qm::test {

// Processes whose command line holds `text` (a zombie's command line is empty: follow it by pid).
std::vector<pid_t> processesNaming(const std::string& text);
// A /proc file read whole; empty when it cannot be read (its process ended before or while it
// was read). Never throws for that, as a stream reading it would.
std::string readProcFile(const std::string& path);
// Gone for good: neither running nor left as a zombie.
bool processGone(pid_t pid);
// Ended: gone, or a zombie waiting for its reaper (which may be a process other than us).
// Never throws, also when the process ends while it is looked at.
bool processEnded(pid_t pid);
bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit = kHangLimit);
// The peak resident size of this process so far, in bytes (0 when it cannot be read).
std::int64_t peakResidentBytes();
// How many descriptors this process has open now.
std::size_t openDescriptors();

}  // namespace qm::test
