#pragma once
#include <cstdint>
#include <string>

namespace qm {

// The device's host name, reduced to ASCII letters, digits, '-', '.' and '_' (every other
// byte becomes '-'); "device" when there is none.
std::string hostName();

// The cleaning step of hostName, on a given raw name.
std::string cleanHostName(const std::string& raw);

}  // namespace qm

namespace qm::sys {

// All counts in 100-ns units; when `valid` is false every other member is 0.
struct CpuSample {
  bool valid = false;
  std::uint64_t systemTotal = 0;  // busy plus idle time of all processors since boot
  std::uint64_t systemIdle = 0;
  std::uint64_t processTime = 0;  // user plus system time of this process
  std::uint64_t wallTime = 0;     // system clock, since the Unix epoch
};

// Each gives 0 when the machine cannot be asked.
std::int64_t totalMemoryBytes();
std::int64_t usedMemoryBytes();  // total minus available, from one reading
std::int64_t processMemoryBytes();  // resident set of this process

// Total bytes of the volume holding `path` and the bytes available to the calling user on it;
// 0 and 0 when the query fails.
void diskSpace(const char* path, std::int64_t& totalBytes, std::int64_t& freeBytes);

const char* osName();
std::string archName();
// The architecture these programs were built for, by the same names: what a release for this
// build must be.
std::string buildArchName();
// The name archName reports for a uname machine field.
std::string archFromMachine(const std::string& machine);

CpuSample sampleCpu();

}  // namespace qm::sys
