/*
 * Checks the metrics document that a MetricsCollector builds from CPU samples, memory and disk
 * figures, settings and capability names. Some tests feed plain numbers to the rounding and load
 * functions, the fixture tests rewrite a fake proc tree between collects, and the live tests read
 * the real machine. A load is the change between two samples, so the collector holds its last good
 * sample as a baseline, and the order of file writes and collects decides what a test expects.
 * With no baseline, or no time elapsed between samples, a load is null rather than zero.
 */
#include "foundation/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "proc_fixture.h"

namespace qm {
namespace {

using nlohmann::json;
using test::ProcFixture;

// DocumentFromProcFiles repeats these strings in its expected node object, so a change here has to
// be made there too.
Settings testSettings() {
  Settings s;
  s.name = "bench-01";
  s.nodeId = "0b9c6a52-4c1e-4d7a-9f55-0d2c3b1e8a77";
  s.description = "lab machine";
  return s;
}

// Comparing sets ignores order but fails on an extra key as well as on a missing one.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Uses the system clock because the document's timestamp is checked against it; a steady clock
// would count from another origin.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A load value as the document must carry it: a number within 0..100 with at most one decimal.
void expectLoad(const json& v) {
  // A null fails here, and so would an integer. ASSERT leaves only this helper, not the test that
  // called it.
  ASSERT_TRUE(v.is_number_float()) << v.dump();
  const double d = v.get<double>();
  EXPECT_GE(d, 0.0);
  EXPECT_LE(d, 100.0);
  EXPECT_DOUBLE_EQ(d * 10.0, std::round(d * 10.0));
}

// Halves round up: 0.0005 is 0.05% and becomes 0.1, while 0.00049 is 0.049% and becomes 0.0.
// Ratios outside 0..1 are clamped, so 1.7 gives 100 and -0.25 gives 0.
TEST(MetricsLoad, PercentRounding) {
  const std::vector<std::pair<double, double>> table = {
      {0.12345, 12.3}, {0.5, 50.0},    {0.0, 0.0},     {1.0, 100.0}, {0.00049, 0.0},
      {0.0005, 0.1},   {0.9996, 100.0}, {0.1234999, 12.3}, {0.12351, 12.4},
      {1.7, 100.0},    {-0.25, 0.0},   {-0.00001, 0.0},
  };
  for (const auto& [ratio, pct] : table) EXPECT_DOUBLE_EQ(detail::loadPercent(ratio), pct) << ratio;
}

TEST(MetricsLoad, LoadsBetweenSamples) {
  // After the flag come the machine's total and idle time, the process's time and the wall time.
  // The cases lie 100'000 of machine total and 1'000'000 of wall time later, unless their label
  // says that one of these stands still.
  const sys::CpuSample prev{true, 1'000'000, 600'000, 5'000, 10'000'000};
  struct Case {
    const char* label;
    sys::CpuSample cur;
    unsigned threads;
    std::optional<double> system, process;
  };
  // In the first case idle grows by 87'655 of 100'000, leaving 12.345% busy, shown as 12.3; the
  // process used 2'000'000 of 4 * 1'000'000, thus 50. Idle stepping back by 10'000 makes the busy
  // share 110%, and idle growing by 200'000 makes it -100%; both are clamped. Each load has its
  // own divisor: an unchanged machine total blanks only the system load, an unchanged wall time
  // only the process load.
  const std::vector<Case> cases = {
      {"busy 12.345%, two of four threads", {true, 1'100'000, 687'655, 5'000 + 2'000'000, 11'000'000}, 4, 12.3, 50.0},
      {"zero threads count as one", {true, 1'100'000, 700'000, 5'000 + 500'000, 11'000'000}, 0, 0.0, 50.0},
      {"all threads of one", {true, 1'100'000, 600'000, 5'000 + 1'000'000, 11'000'000}, 1, 100.0, 100.0},
      {"more than the machine can do", {true, 1'100'000, 600'000, 5'000 + 9'000'000, 11'000'000}, 2, 100.0, 100.0},
      {"idle counter stepping back", {true, 1'100'000, 590'000, 5'000, 11'000'000}, 4, 100.0, 0.0},
      {"busy counters stepping back", {true, 1'100'000, 800'000, 5'000, 11'000'000}, 4, 0.0, 0.0},
      {"no time between", prev, 4, std::nullopt, std::nullopt},
      {"same system total only", {true, 1'000'000, 600'000, 5'000, 10'500'000}, 4, std::nullopt, 0.0},
      {"same wall time only", {true, 1'100'000, 650'000, 5'000, 10'000'000}, 4, 50.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [system, process] = detail::cpuLoads(prev, c.cur, c.threads);
    // Presence must agree before the values are dereferenced; a mismatch ends the test, with the
    // trace naming the case.
    ASSERT_EQ(system.has_value(), c.system.has_value());
    if (system) {
      EXPECT_DOUBLE_EQ(*system, *c.system);
    }
    ASSERT_EQ(process.has_value(), c.process.has_value());
    if (process) {
      EXPECT_DOUBLE_EQ(*process, *c.process);
    }
  }
}

TEST(MetricsFixture, DocumentFromProcFiles) {
  ProcFixture proc;
  proc.writeDefaults();
  MetricsCollector collector([] { return std::vector<std::string>{"fs_read", "Zeta", "alpha", "_x", "B"}; },
                             "3.0.1-native");
  const std::int64_t before = nowMs();
  const json doc = collector.collect(testSettings());
  const std::int64_t after = nowMs();

  EXPECT_EQ(keysOf(doc), (std::set<std::string>{"node", "uptimeMs", "cpu", "memory", "disk", "capabilities", "timestamp"}));
  EXPECT_EQ(doc["node"], (json{{"name", "bench-01"},
                               {"nodeId", "0b9c6a52-4c1e-4d7a-9f55-0d2c3b1e8a77"},
                               {"description", "lab machine"},
                               {"version", "3.0.1-native"}}));
  EXPECT_EQ(keysOf(doc["cpu"]), (std::set<std::string>{"systemLoadPct", "processLoadPct", "cores"}));
  // A first collect has no earlier sample to subtract, so both loads are null although the proc
  // files are readable.
  EXPECT_TRUE(doc["cpu"]["systemLoadPct"].is_null());
  EXPECT_TRUE(doc["cpu"]["processLoadPct"].is_null());
  EXPECT_EQ(doc["cpu"]["cores"], std::thread::hardware_concurrency());
  // Used memory is the total less MemAvailable, 1000 - 250 = 750 kB; taking MemFree instead would
  // give 900. The heap figure is the 25 resident pages of self/statm in bytes.
  EXPECT_EQ(doc["memory"], (json{{"totalBytes", 1000 * 1024},
                                 {"usedBytes", 750 * 1024},
                                 {"jvmHeapUsedBytes", 25 * ::sysconf(_SC_PAGESIZE)},
                                 {"jvmHeapMaxBytes", 1000 * 1024}}));
  EXPECT_EQ(keysOf(doc["disk"]), (std::set<std::string>{"totalBytes", "usableBytes"}));
  EXPECT_GT(doc["disk"]["totalBytes"].get<std::int64_t>(), 0);
  // The order is by byte value, not alphabet: B (0x42), Z (0x5A), underscore (0x5F), then lower
  // case.
  EXPECT_EQ(doc["capabilities"], (json{"B", "Zeta", "_x", "alpha", "fs_read"}));
  ASSERT_TRUE(doc["uptimeMs"].is_number_integer());
  ASSERT_TRUE(doc["timestamp"].is_number_integer());
  EXPECT_GE(doc["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(doc["timestamp"].get<std::int64_t>(), after);
  EXPECT_GE(doc["uptimeMs"].get<std::int64_t>(), 0);
  // The collector is built shortly before `before` is read, so an uptime counted from its
  // construction can exceed after - before; the extra 1000 ms covers that gap.
  EXPECT_LE(doc["uptimeMs"].get<std::int64_t>(), after - before + 1000);
}

TEST(MetricsFixture, LoadsFollowTheProcFiles) {
  ProcFixture proc;
  proc.writeDefaults();
  MetricsCollector collector(nullptr, "v");
  const Settings settings = testSettings();
  // This collect stores the baseline of 1000 busy and 400 idle ticks that the next figures are
  // measured from.
  EXPECT_TRUE(collector.collect(settings)["cpu"]["systemLoadPct"].is_null());

  // 100000 more ticks of which 87655 idle: 12.345% busy. The process was not charged.
  proc.writeStat(1000 + 12'345, 400 + 87'655);
  json cpu = collector.collect(settings)["cpu"];
  // EXPECT_EQ compares exactly, so the rounding must produce the very double that the literal 12.3
  // denotes.
  EXPECT_EQ(cpu["systemLoadPct"], 12.3);
  EXPECT_EQ(cpu["processLoadPct"], 0.0);

  // Nothing changed in the machine's counters: no system figure.
  cpu = collector.collect(settings)["cpu"];
  EXPECT_TRUE(cpu["systemLoadPct"].is_null());
  // Still a number: the process load divides by wall time, which has moved on even though the tick
  // counters have not.
  EXPECT_EQ(cpu["processLoadPct"], 0.0);

  // A sample that cannot be read reports nulls and keeps the last good one as the baseline.
  proc.write("stat", "garbage\n");
  cpu = collector.collect(settings)["cpu"];
  EXPECT_TRUE(cpu["systemLoadPct"].is_null());
  // self/stat is still readable here, yet the process load is null as well: one bad file voids the
  // whole sample.
  EXPECT_TRUE(cpu["processLoadPct"].is_null());
  proc.writeStat(1000 + 12'345 + 500, 400 + 87'655 + 500);
  // From the last good sample, 500 of 1000 new ticks are busy. Had the bad sample become a
  // baseline of zeros, this would be 13'845 of 102'400, or 13.5.
  EXPECT_EQ(collector.collect(settings)["cpu"]["systemLoadPct"], 50.0);
}

TEST(MetricsFixture, FailedFirstSamplesLeaveNoBaseline) {
  ProcFixture proc;
  proc.writeDefaults();
  // Only the process's file is empty; the machine's stat stays good, but the sample as a whole
  // must fail.
  proc.write("self/stat", "");
  MetricsCollector collector(nullptr, "v");
  const Settings settings = testSettings();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(collector.collect(settings)["cpu"]["systemLoadPct"].is_null());
  proc.writeSelfStat(12, 3);
  // The first good sample only sets the baseline. A failed one kept as zeros would show up here as
  // 1000 busy of 1400 ticks, 71.4.
  EXPECT_TRUE(collector.collect(settings)["cpu"]["systemLoadPct"].is_null());
  proc.writeStat(1100, 500);
  EXPECT_EQ(collector.collect(settings)["cpu"]["systemLoadPct"], 50.0);
}

TEST(MetricsFixture, UnreadableMachineGivesZerosAndNulls) {
  ProcFixture proc;  // no files at all
  MetricsCollector collector([] { return std::vector<std::string>{}; }, "v");
  const Settings settings = testSettings();
  // The second round proves that a failed first sample does not serve as a baseline for the next.
  for (int i = 0; i < 2; ++i) {
    const json doc = collector.collect(settings);
    EXPECT_TRUE(doc["cpu"]["systemLoadPct"].is_null());
    EXPECT_TRUE(doc["cpu"]["processLoadPct"].is_null());
    EXPECT_EQ(doc["memory"],
              (json{{"totalBytes", 0}, {"usedBytes", 0}, {"jvmHeapUsedBytes", 0}, {"jvmHeapMaxBytes", 0}}));
    EXPECT_EQ(doc["capabilities"], json::array());
  }
}

TEST(MetricsCollectorTest, CapabilityNamesAreReadOnEveryCollect) {
  std::vector<std::string> names;
  // The lambda captures `names` by reference, so the assignment below reaches the collector only
  // if it calls the provider again.
  MetricsCollector collector([&] { return names; }, "v");
  const Settings settings = testSettings();
  EXPECT_EQ(collector.collect(settings)["capabilities"], json::array());
  names = {"b", "a", "A", "\xe4\xb8\xad", "~"};
  // Bytes count as unsigned in this order: 0xE4 comes after '~' (0x7E). As a signed value it would
  // come before 'A'.
  EXPECT_EQ(collector.collect(settings)["capabilities"], (json{"A", "a", "b", "~", "\xe4\xb8\xad"}));
  MetricsCollector none(nullptr, "v");
  EXPECT_EQ(none.collect(settings)["capabilities"], json::array());
}

TEST(MetricsCollectorTest, DocumentIsAlwaysSerialisable) {
  Settings settings = testSettings();
  settings.name = "bad\xff";
  MetricsCollector collector([] { return std::vector<std::string>{"x\xc0"}; }, "v\xfe");
  const json doc = collector.collect(settings);
  // By default dump() throws on invalid UTF-8, so the bad bytes in the name, the version and the
  // capability must be replaced before the document is returned. In the name, 0xFF becomes U+FFFD,
  // the bytes EF BF BD.
  EXPECT_NO_THROW((void)doc.dump());
  EXPECT_EQ(doc["node"]["name"], "bad\xef\xbf\xbd");
}

TEST(MetricsLive, FirstCollectNullThenNumbers) {
  MetricsCollector collector([] { return std::vector<std::string>{"b", "a"}; }, "3.0.1-native");
  const Settings settings = testSettings();
  const json first = collector.collect(settings);
  EXPECT_TRUE(first["cpu"]["systemLoadPct"].is_null());
  EXPECT_TRUE(first["cpu"]["processLoadPct"].is_null());

  // Give the kernel's tick counters a chance to move (bounded).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const sys::CpuSample start = sys::sampleCpu();
  // `start` is sampled after the collector's own baseline, so once the total has moved past it,
  // the second collect has a difference to divide by. Without that the system load would be null
  // and expectLoad would fail.
  while (sys::sampleCpu().systemTotal == start.systemTotal && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const json second = collector.collect(settings);
  expectLoad(second["cpu"]["systemLoadPct"]);
  expectLoad(second["cpu"]["processLoadPct"]);
  const json& mem = second["memory"];
  EXPECT_GT(mem["totalBytes"].get<std::int64_t>(), 0);
  EXPECT_GT(mem["usedBytes"].get<std::int64_t>(), 0);
  EXPECT_LE(mem["usedBytes"].get<std::int64_t>(), mem["totalBytes"].get<std::int64_t>());
  EXPECT_GT(mem["jvmHeapUsedBytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(mem["jvmHeapMaxBytes"], mem["totalBytes"]);
  EXPECT_GT(second["disk"]["totalBytes"].get<std::int64_t>(), 0);
  EXPECT_LE(second["disk"]["usableBytes"].get<std::int64_t>(), second["disk"]["totalBytes"].get<std::int64_t>());
  EXPECT_EQ(second["capabilities"], (json{"a", "b"}));
  EXPECT_GE(second["uptimeMs"].get<std::int64_t>(), first["uptimeMs"].get<std::int64_t>());
}

TEST(MetricsLive, ConcurrentCollects) {
  MetricsCollector collector([] { return std::vector<std::string>{"c", "a", "b"}; }, "v");
  const Settings settings = testSettings();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const json doc = collector.collect(settings);
        for (const char* key : {"systemLoadPct", "processLoadPct"}) {
          const json& v = doc["cpu"][key];
          // Null is a valid answer here: the threads share one baseline, and two collects can fall
          // so close together that no counter moved between them.
          if (!v.is_null() && !(v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 100)) ++bad;
        }
        if (doc["memory"]["jvmHeapMaxBytes"] != doc["memory"]["totalBytes"]) ++bad;
        if (doc["capabilities"] != json{"a", "b", "c"}) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qm
