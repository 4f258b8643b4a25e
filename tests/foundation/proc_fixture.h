#pragma once
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/sysinfo.h"
#include "support/temp_dir.h"

namespace qm::test {

// A fake proc tree in a temp dir, made the readers' root for the object's lifetime.
class ProcFixture {
 public:
  ProcFixture() { pf::setProcRoot(dir_.path()); }
  ~ProcFixture() { pf::setProcRoot("/proc"); }
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  void write(const std::string& name, const std::string& content) { writeFile(dir_ / name, content); }

  // The usual four files: 1000 kB of memory with 250 kB available, 25 resident pages, and
  // processor times in clock ticks.
  void writeDefaults() {
    write("meminfo", "MemTotal:           1000 kB\nMemFree:             100 kB\nMemAvailable:        250 kB\n");
    write("self/statm", "100 25 3 1 0 20 0\n");
    writeStat(1000, 400);
    writeSelfStat(12, 3);
  }

  // The aggregate line carries `busy` ticks spread over user, nice and system, plus `idle`
  // split into idle and iowait, and a guest share that must not be counted twice.
  void writeStat(std::uint64_t busy, std::uint64_t idle) {
    const std::uint64_t user = busy / 2, nice = busy / 4, system = busy - user - nice;
    write("stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " + std::to_string(system) + " " +
                      std::to_string(idle - idle / 4) + " " + std::to_string(idle / 4) +
                      " 0 0 0 " + std::to_string(user / 2) + " 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n");
  }

  void writeSelfStat(std::uint64_t utime, std::uint64_t stime) {
    write("self/stat", "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194304 101 0 0 0 " + std::to_string(utime) + " " +
                           std::to_string(stime) + " 0 0 20 0 1 0 78523 3133440 412\n");
  }

  // Clock ticks to the 100-ns units the samples use.
  static std::uint64_t ticks(std::uint64_t n) {
    return n * 10'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  }

 private:
  TempDir dir_;
};

}  // namespace qm::test
