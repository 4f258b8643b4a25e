/*
 * Checks the memory, CPU, disk and platform readings in two ways. The SysInfoFixture tests put a
 * made-up proc tree in place through ProcFixture, so exact figures can be expected and damaged
 * files tried; a fixture to which nothing was written stands for missing files. The SysInfoLive
 * tests read the real machine and can only check how figures relate to each other. Unusable input
 * is expected to give zeros, and for the CPU an invalid sample, not an error.
 */
#include "foundation/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "proc_fixture.h"

namespace qm {
namespace {

using test::ProcFixture;

// The system clock in units of 100 ns, the same scale as CpuSample::wallTime, so the two can be
// compared directly.
std::uint64_t nowIn100ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() /
                                    100);
}

TEST(SysInfoFixture, MemoryFromMeminfo) {
  ProcFixture proc;
  proc.writeDefaults();
  EXPECT_EQ(sys::totalMemoryBytes(), 1000 * 1024);
  EXPECT_EQ(sys::usedMemoryBytes(), 750 * 1024);
  EXPECT_EQ(sys::processMemoryBytes(), 25 * ::sysconf(_SC_PAGESIZE));
}

// Used memory is MemTotal minus MemAvailable: 100 - 40 = 60 kB. MemFree and Buffers must not enter
// into it; taking MemFree instead would give 99.
TEST(SysInfoFixture, MemoryKeysInAnyOrder) {
  ProcFixture proc;
  proc.write("meminfo", "MemFree: 1 kB\nMemAvailable: 40 kB\nBuffers: 2 kB\nMemTotal: 100 kB\n");
  EXPECT_EQ(sys::totalMemoryBytes(), 100 * 1024);
  EXPECT_EQ(sys::usedMemoryBytes(), 60 * 1024);
}

// Both figures are 0 unless both lines are usable, even if one of them is sound. In the "overflows
// in bytes" case the number still fits in 64 bits, but multiplied by 1024 it does not. The binary
// case gives its length of 17 because the leading NUL would otherwise end the string at once.
TEST(SysInfoFixture, UnusableMeminfoGivesZeros) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n"},
      {"no MemAvailable", "MemTotal: 100 kB\nMemFree: 10 kB\n"},
      {"no MemTotal", "MemAvailable: 100 kB\n"},
      {"unknown unit", "MemTotal: 100 MB\nMemAvailable: 1 MB\n"},
      {"out of range", "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n"},
      {"overflows in bytes", "MemTotal: 18446744073709551 kB\nMemAvailable: 1 kB\n"},
      {"binary", std::string("\0\xff\x01MemTotal: 5 kB", 17)},
  };
  for (const auto& [label, content] : cases) {
    SCOPED_TRACE(label);
    ProcFixture proc;
    // Without content the file is never created, which is the missing case.
    if (content) proc.write("meminfo", *content);
    EXPECT_EQ(sys::totalMemoryBytes(), 0);
    EXPECT_EQ(sys::usedMemoryBytes(), 0);
  }
}

// Both lines can be read here, so the total stays; only the used figure, which would be -100 kB,
// becomes 0.
TEST(SysInfoFixture, AvailableAboveTotalGivesNoUsedFigure) {
  ProcFixture proc;
  proc.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  EXPECT_EQ(sys::totalMemoryBytes(), 100 * 1024);
  EXPECT_EQ(sys::usedMemoryBytes(), 0);
}

// The resident size is the second field, in pages. The last value is the largest 64-bit number: it
// can be parsed, but overflows when multiplied by the page size.
TEST(SysInfoFixture, UnusableStatmGivesZero) {
  for (const char* content : {"", "100", "100 x 3", "100 -5 3", "1 99999999999999999999 3", "1 18446744073709551615 3"}) {
    SCOPED_TRACE(content);
    ProcFixture proc;
    proc.write("self/statm", content);
    EXPECT_EQ(sys::processMemoryBytes(), 0);
  }
  ProcFixture missing;
  EXPECT_EQ(sys::processMemoryBytes(), 0);
}

TEST(SysInfoFixture, CpuSampleFromStat) {
  ProcFixture proc;
  proc.writeDefaults();
  // The sample's wall time cannot be known beforehand, so it is bracketed by two readings of the
  // same clock.
  const std::uint64_t before = nowIn100ns();
  const sys::CpuSample s = sys::sampleCpu();
  const std::uint64_t after = nowIn100ns();
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.systemTotal, ProcFixture::ticks(1400));
  EXPECT_EQ(s.systemIdle, ProcFixture::ticks(400));
  EXPECT_EQ(s.processTime, ProcFixture::ticks(15));
  EXPECT_GE(s.wallTime, before);
  EXPECT_LE(s.wallTime, after);
}

// A cpu line with only four numbers is enough: the total is 10 + 20 + 30 + 40 = 100 ticks and the
// fourth, 40, is idle time.
TEST(SysInfoFixture, CpuSampleFromOldKernelStat) {
  ProcFixture proc;
  proc.writeDefaults();
  proc.write("stat", "cpu 10 20 30 40\n");
  const sys::CpuSample s = sys::sampleCpu();
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.systemTotal, ProcFixture::ticks(100));
  EXPECT_EQ(s.systemIdle, ProcFixture::ticks(40));
}

// One bad file spoils the whole sample: all figures are 0 even when the other file is sound. "sum
// overflows" fails while adding the fields; "units overflow" has a sum that fits and fails only
// when ticks become 100 ns units. The closing parenthesis matters because the command name before
// it may itself contain spaces.
TEST(SysInfoFixture, UnusableStatGivesInvalidZeroSample) {
  struct Case {
    const char* label;
    const char* file;
    const char* content;  // null: the file is removed from an otherwise sound tree
  };
  const std::vector<Case> cases = {
      {"no stat", "stat", nullptr},
      {"no self/stat", "self/stat", nullptr},
      {"empty stat", "stat", ""},
      {"per-cpu line only", "stat", "cpu0 1 2 3 4 5\n"},
      {"too few fields", "stat", "cpu 1 2 3\n"},
      {"not a number", "stat", "cpu 1 2 x 4 5\n"},
      {"negative", "stat", "cpu 1 2 -3 4 5\n"},
      {"out of range", "stat", "cpu 1 2 3 99999999999999999999999 5\n"},
      {"sum overflows", "stat", "cpu 18446744073709551615 1 1 1\n"},
      {"units overflow", "stat", "cpu 184467440737095516 1 1 1\n"},
      {"empty self/stat", "self/stat", ""},
      {"no closing parenthesis", "self/stat", "1 (cat S 1 1 1 0 -1 0 0 0 0 0 5 6 0 0\n"},
      {"self/stat too short", "self/stat", "1 (cat) S 1 1 1 0 -1 0 0 0 0\n"},
      {"self/stat garbage times", "self/stat", "1 (cat) S 1 1 1 0 -1 0 0 0 0 0 x y 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcFixture proc;
    proc.writeDefaults();
    if (c.content) {
      proc.write(c.file, c.content);
    } else {
      std::filesystem::remove(pf::procRoot() / c.file);
    }
    const sys::CpuSample s = sys::sampleCpu();
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.systemTotal, 0u);
    EXPECT_EQ(s.systemIdle, 0u);
    EXPECT_EQ(s.processTime, 0u);
    EXPECT_EQ(s.wallTime, 0u);
  }
}

// Two machine names are translated, another passes through as it is, and an empty one becomes
// "unknown".
TEST(SysInfo, ArchNames) {
  EXPECT_EQ(sys::archFromMachine("x86_64"), "x64");
  EXPECT_EQ(sys::archFromMachine("aarch64"), "arm64");
  EXPECT_EQ(sys::archFromMachine("riscv64"), "riscv64");
  EXPECT_EQ(sys::archFromMachine(""), "unknown");
#if defined(__x86_64__)
  EXPECT_EQ(sys::archName(), "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(sys::archName(), "arm64");
#endif
  EXPECT_STREQ(sys::osName(), "Linux");
}

TEST(SysInfoLive, MemoryFigures) {
  const std::int64_t total = sys::totalMemoryBytes();
  const std::int64_t used = sys::usedMemoryBytes();
  EXPECT_GT(total, 0);
  EXPECT_GT(used, 0);
  EXPECT_LE(used, total);
  EXPECT_GT(sys::processMemoryBytes(), 0);
  EXPECT_LT(sys::processMemoryBytes(), total);
}

TEST(SysInfoLive, ResidentSetFollowsTouchedMemory) {
  constexpr std::size_t kSize = 64 << 20;
  const std::int64_t before = sys::processMemoryBytes();
  auto block = std::make_unique<char[]>(kSize);
  // Pages count as resident only once they are touched, so the block has to be written. Half its
  // size, 32 MiB, is the least growth accepted, which leaves room for other memory being released
  // meanwhile.
  std::memset(block.get(), 0x5a, kSize);
  const std::int64_t after = sys::processMemoryBytes();
  EXPECT_GE(after - before, static_cast<std::int64_t>(kSize / 2));
  EXPECT_EQ(block[kSize - 1], 0x5a);
}

TEST(SysInfoLive, DiskSpace) {
  // Starting from -1 shows that the call sets both values itself, also when the path is missing or
  // null and they must become 0.
  std::int64_t total = -1, free = -1;
  sys::diskSpace(".", total, free);
  EXPECT_GT(total, 0);
  EXPECT_GE(free, 0);
  EXPECT_LE(free, total);

  total = free = -1;
  sys::diskSpace("/no/such/path/anywhere", total, free);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);

  total = free = -1;
  sys::diskSpace(nullptr, total, free);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);
}

TEST(SysInfoLive, CpuSamplesAdvance) {
  const sys::CpuSample first = sys::sampleCpu();
  ASSERT_TRUE(first.valid);
  EXPECT_GT(first.systemTotal, 0u);
  EXPECT_LE(first.systemIdle, first.systemTotal);
  EXPECT_GT(first.wallTime, 0u);

  // Spin until the kernel has charged this process at least one more tick (bounded).
  sys::CpuSample later = first;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // volatile keeps the compiler from removing the loop that uses up CPU time.
  volatile std::uint64_t sink = 0;
  while (later.processTime == first.processTime && std::chrono::steady_clock::now() < giveUp) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    later = sys::sampleCpu();
  }
  // An invalid sample has a process time of 0, which may also end the loop, so validity is checked
  // before the figures.
  ASSERT_TRUE(later.valid);
  EXPECT_GT(later.processTime, first.processTime);
  EXPECT_GE(later.systemTotal, first.systemTotal);
  EXPECT_GE(later.wallTime, first.wallTime);
}

}  // namespace
}  // namespace qm
