#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::pf {

// The kernel's host name as it stands (no cleaning); empty when it cannot be read.
std::string rawHostName();

// Root of the proc file system that the readers below use: "/proc" unless tests point it at
// fixture files. Safe to call from any thread.
void setProcRoot(std::filesystem::path root);
std::filesystem::path procRoot();

struct MemoryInfo {
  bool ok = false;  // MemTotal and MemAvailable both read
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};

// MemTotal and MemAvailable from one read of meminfo.
MemoryInfo readMemoryInfo();

// Resident set of this process in bytes (self/statm); 0 when it cannot be read.
std::uint64_t processResidentBytes();

// Size of the volume holding `path` and the bytes an unprivileged user may still use on it.
bool volumeSpace(const char* path, std::uint64_t& totalBytes, std::uint64_t& userFreeBytes);

struct CpuTimes {
  bool ok = false;  // both the machine's and the process's times read
  std::uint64_t systemTotal = 0;  // all processors, busy plus idle, in 100-ns units
  std::uint64_t systemIdle = 0;
  std::uint64_t processTime = 0;  // user plus system time of this process
};

// Cumulative processor times from stat and self/stat.
CpuTimes readCpuTimes();

// The machine field of uname ("x86_64", "aarch64"); empty when uname fails.
std::string machineName();

}  // namespace qm::pf
