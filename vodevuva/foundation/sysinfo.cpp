/*
 * Turns raw readings from the platform layer into the host name, memory, disk, architecture and
 * CPU figures. Nothing is kept between calls, so every figure is a fresh query. A reading that
 * fails comes out as 0, a fallback name or an invalid sample instead of an error code. Byte counts
 * go through toSigned on their way out.
 */
#include "foundation/sysinfo.h"

#include <chrono>
#include <limits>

#include "platform/sysinfo.h"

namespace qm {

std::string cleanHostName(const std::string& raw) {
  if (raw.empty()) return "device";
  std::string out = raw;
  // Works byte by byte and keeps the length: an "é" in UTF-8 is two bytes and becomes "--".
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (!keep) c = '-';
  }
  return out;
}

std::string hostName() { return cleanHostName(pf::rawHostName()); }

}  // namespace qm

namespace qm::sys {

namespace {

// A figure past the signed range is as unusable as a failed query.
std::int64_t toSigned(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t totalMemoryBytes() {
  const pf::MemoryInfo m = pf::readMemoryInfo();
  return m.ok ? toSigned(m.totalBytes) : 0;
}

std::int64_t usedMemoryBytes() {
  const pf::MemoryInfo m = pf::readMemoryInfo();
  // The subtraction is unsigned: more available than total would wrap to a huge figure, so such a
  // reading counts as failed.
  if (!m.ok || m.availableBytes > m.totalBytes) return 0;
  return toSigned(m.totalBytes - m.availableBytes);
}

std::int64_t processMemoryBytes() { return toSigned(pf::processResidentBytes()); }

void diskSpace(const char* path, std::int64_t& totalBytes, std::int64_t& freeBytes) {
  std::uint64_t total = 0, avail = 0;
  totalBytes = freeBytes = 0;
  if (!pf::volumeSpace(path, total, avail)) return;
  totalBytes = toSigned(total);
  freeBytes = toSigned(avail);
}

const char* osName() { return "Linux"; }

std::string archFromMachine(const std::string& machine) {
  if (machine == "x86_64") return "x64";
  if (machine == "aarch64") return "arm64";
  return machine.empty() ? "unknown" : machine;
}

std::string archName() { return archFromMachine(pf::machineName()); }

std::string buildArchName() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  // No release is built for any other; the machine's own name says which it is.
  return archName();
#endif
}

CpuSample sampleCpu() {
  const pf::CpuTimes t = pf::readCpuTimes();
  if (!t.ok) return {};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A ratio of 1/10,000,000 second makes one tick 100 ns, so one second is 10,000,000 ticks.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since);
  CpuSample s;
  s.systemTotal = t.systemTotal;
  s.systemIdle = t.systemIdle;
  s.processTime = t.processTime;
  s.wallTime = ticks.count() > 0 ? static_cast<std::uint64_t>(ticks.count()) : 0;
  s.valid = s.wallTime != 0;
  // A clock at or before the epoch voids the whole sample, so the CPU times already copied are
  // dropped too.
  if (!s.valid) return {};
  return s;
}

}  // namespace qm::sys
