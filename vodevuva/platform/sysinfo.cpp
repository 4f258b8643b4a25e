/*
 * Reads memory, processor and host figures from proc files and system calls. The proc readers
 * fetch a whole file through readProcFile, cut it into views with firstLine and splitWords, and
 * convert with parseU64 and the overflow-checked helpers. A missing field, odd format or overflow
 * makes the whole result a failure (`ok` false, or 0) instead of a partial one. The proc root is
 * shared state behind rootMutex and is looked up again for each file read.
 */
#include "platform/sysinfo.h"

#include <limits.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {

namespace {

std::mutex rootMutex;
std::filesystem::path rootPath = "/proc";

// Proc files report a size of 0, so read until end rather than by length; capped so a
// fixture pointing at something huge cannot eat memory.
bool readProcFile(const std::string& name, std::string& out) {
  return fdio::readSmallFile((procRoot() / name).c_str(), out, std::size_t{1} << 20);
}

// Accepts digits alone: "12kB", " 12" and "-1" fail, as does a number beyond 64 bits.
bool parseU64(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The words are views into `text`, which must outlive them. Runs of blanks make no empty words,
// but a newline is not a separator, so callers pass single lines.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// On overflow `out` still receives the wrapped result, so it must not be used after false.
bool mulChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool addChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Clock ticks to 100-ns units, split so large tick counts do not overflow on the way.
bool ticksTo100ns(std::uint64_t ticks, std::uint64_t& out) {
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  const auto perSec = static_cast<std::uint64_t>(hz);
  std::uint64_t whole = 0;
  // At 100 ticks a second, 12345 ticks are 123 whole seconds (1230000000) plus 45 ticks (4500000),
  // giving 1234500000.
  if (!mulChecked(ticks / perSec, 10'000'000, whole)) return false;
  return addChecked(whole, (ticks % perSec) * 10'000'000 / perSec, out);
}

// "MemTotal:  16318412 kB" -> bytes.
bool meminfoValue(std::string_view line, std::string_view key, std::uint64_t& bytes) {
  if (line.substr(0, key.size()) != key) return false;
  auto words = splitWords(line.substr(key.size()));
  std::uint64_t v = 0;
  if (words.empty() || !parseU64(words[0], v)) return false;
  // 16318412 kB becomes 16710053888 bytes; a number without a unit is taken as bytes, and another
  // unit is refused.
  std::uint64_t unit = 1;
  if (words.size() > 1) {
    if (words[1] != "kB") return false;
    unit = 1024;
  }
  return mulChecked(v, unit, bytes);
}

}  // namespace

std::string rawHostName() {
  // gethostname may leave a truncated name without its final zero; the zeroed last byte, kept out
  // of the length passed, ends it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void setProcRoot(std::filesystem::path root) {
  std::lock_guard lock(rootMutex);
  rootPath = std::move(root);
}

std::filesystem::path procRoot() {
  std::lock_guard lock(rootMutex);
  return rootPath;
}

MemoryInfo readMemoryInfo() {
  MemoryInfo info;
  std::string text;
  if (!readProcFile("meminfo", text)) return info;
  bool haveTotal = false, haveAvailable = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = firstLine(rest);
    // Drops the line and its newline. The minimum covers a last line without one, and an empty
    // line still removes a character, so the loop ends.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!haveTotal && meminfoValue(line, "MemTotal:", info.totalBytes)) haveTotal = true;
    else if (!haveAvailable && meminfoValue(line, "MemAvailable:", info.availableBytes)) haveAvailable = true;
  }
  info.ok = haveTotal && haveAvailable;
  // Clears a value that was read alone, or wrapped in a failed multiplication.
  if (!info.ok) info = MemoryInfo{};
  return info;
}

std::uint64_t processResidentBytes() {
  std::string text;
  if (!readProcFile("self/statm", text)) return 0;
  auto words = splitWords(firstLine(text));
  std::uint64_t pages = 0, bytes = 0;
  // The second word of statm is the resident page count: 2560 pages of 4096 bytes are 10485760
  // bytes.
  if (words.size() < 2 || !parseU64(words[1], pages)) return 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || !mulChecked(pages, static_cast<std::uint64_t>(pageSize), bytes)) return 0;
  return bytes;
}

bool volumeSpace(const char* path, std::uint64_t& totalBytes, std::uint64_t& userFreeBytes) {
  totalBytes = userFreeBytes = 0;
  if (path == nullptr) return false;
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return false;
  // f_blocks and f_bavail count in f_frsize units; f_bsize stands in when that is 0.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  std::uint64_t total = 0, avail = 0;
  if (!mulChecked(st.f_blocks, unit, total) || !mulChecked(st.f_bavail, unit, avail)) return false;
  totalBytes = total;
  userFreeBytes = avail;
  return true;
}

CpuTimes readCpuTimes() {
  CpuTimes times;
  std::string stat, self;
  if (!readProcFile("stat", stat) || !readProcFile("self/stat", self)) return times;

  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice": guest time is
  // already inside user and nice, so it is left out; waiting for I/O counts as idle.
  auto words = splitWords(firstLine(stat));
  if (words.size() < 5 || words[0] != "cpu") return times;
  std::uint64_t ticks[8] = {};
  // A line with ten numbers is cut to eight, which drops guest and guest_nice. With only four, the
  // rest stay 0.
  const std::size_t fields = std::min<std::size_t>(words.size() - 1, 8);
  for (std::size_t i = 0; i < fields; ++i)
    if (!parseU64(words[i + 1], ticks[i])) return times;
  std::uint64_t total = 0, idle = 0;
  for (std::size_t i = 0; i < fields; ++i)
    if (!addChecked(total, ticks[i], total)) return times;
  if (!addChecked(ticks[3], ticks[4], idle)) return times;

  // The command name in parentheses may hold spaces and parentheses itself: fields are
  // counted from the last ')'. utime and stime are the 12th and 13th after it.
  std::string_view line = firstLine(self);
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return times;
  auto rest = splitWords(line.substr(close + 1));
  std::uint64_t utime = 0, stime = 0, process = 0;
  // rest[0] is the state letter, field 3 of the line, so rest[11] and rest[12] are fields 14 and
  // 15.
  if (rest.size() < 13 || !parseU64(rest[11], utime) || !parseU64(rest[12], stime)) return times;
  if (!addChecked(utime, stime, process)) return times;

  // Filled apart from `times`, so a conversion failing midway returns zeros.
  CpuTimes out;
  if (!ticksTo100ns(total, out.systemTotal) || !ticksTo100ns(idle, out.systemIdle) ||
      !ticksTo100ns(process, out.processTime))
    return times;
  out.ok = true;
  return out;
}

std::string machineName() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

}  // namespace qm::pf
