/*
 * Builds a JSON snapshot of the node: CPU load, memory, disk, capabilities and uptime. CPU load is
 * the growth between two samples, so the latest valid one is kept under a mutex, and both loads
 * stay null until an earlier sample exists. Callers share that sample, so a load covers the time
 * since the last valid collection by any of them.
 */
#include "foundation/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/clock.h"
#include "foundation/text.h"

namespace qm {

namespace {

// Counter growth as a signed figure: busy counters that step back (some hypervisors' steal
// time does) must give a small negative growth, not wrap round to a fully busy machine.
double growth(std::uint64_t now, std::uint64_t before) {
  // The unsigned difference wraps and the cast undoes it: 5 - 8 becomes -3.
  return static_cast<double>(static_cast<std::int64_t>(now - before));
}

}  // namespace

namespace detail {

double loadPercent(double ratio) {
  // Keeps one decimal: 0.1234 becomes 123 after rounding, then 12.3.
  double pct = std::round(ratio * 1000.0) / 10.0;
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(pct >= 0.0)) return 0.0;
  return std::min(pct, 100.0);
}

std::pair<std::optional<double>, std::optional<double>> cpuLoads(const sys::CpuSample& previous,
                                                                 const sys::CpuSample& current, unsigned threads) {
  std::optional<double> system, process;
  const double dTotal = growth(current.systemTotal, previous.systemTotal);
  // Busy time is total less idle: growth of 1000 with 750 idle gives 25.0.
  if (dTotal != 0.0) system = loadPercent((dTotal - growth(current.systemIdle, previous.systemIdle)) / dTotal);
  const double dWall = growth(current.wallTime, previous.wallTime);
  // Scaled to the whole machine: 2 units of process time over 1 of wall time on 8 threads is 25.0.
  // hardware_concurrency may return 0 for unknown, which counts as one thread here.
  if (dWall != 0.0)
    process = loadPercent(growth(current.processTime, previous.processTime) / (dWall * (threads == 0 ? 1 : threads)));
  return {system, process};
}

}  // namespace detail

MetricsCollector::MetricsCollector(CapabilityNames capabilityNames, std::string version)
    : capabilityNames_(std::move(capabilityNames)), version_(std::move(version)), startMs_(nowEpochMs()) {}

nlohmann::json MetricsCollector::collect(const Settings& settings) {
  const unsigned threads = std::thread::hardware_concurrency();
  nlohmann::json cpu = {{"systemLoadPct", nullptr}, {"processLoadPct", nullptr}, {"cores", threads}};
  {
    // Sampling happens inside the lock so that samples are stored in the order taken; otherwise an
    // older one could replace a newer one and the next growth would be wrong.
    std::lock_guard lock(mutex_);
    const sys::CpuSample sample = sys::sampleCpu();
    if (sample.valid) {
      if (previous_.wallTime != 0) {
        auto [system, process] = detail::cpuLoads(previous_, sample, threads);
        if (system) cpu["systemLoadPct"] = *system;
        if (process) cpu["processLoadPct"] = *process;
      }
      // A failed sample leaves the earlier one in place, so the next load simply spans a longer
      // time.
      previous_ = sample;
    }
  }

  const std::int64_t total = sys::totalMemoryBytes();
  nlohmann::json memory = {{"totalBytes", total},
                           {"usedBytes", sys::usedMemoryBytes()},
                           {"jvmHeapUsedBytes", sys::processMemoryBytes()},
                           {"jvmHeapMaxBytes", total}};
  std::int64_t diskTotal = 0, diskFree = 0;
  sys::diskSpace(".", diskTotal, diskFree);
  nlohmann::json disk = {{"totalBytes", diskTotal}, {"usableBytes", diskFree}};

  std::vector<std::string> names;
  if (capabilityNames_) names = capabilityNames_();
  // Cleaned before sorting, so the order is that of the names as sent, and a strict dump does not
  // throw on them.
  for (auto& n : names) n = pf::toUtf8Lossy(n);
  std::sort(names.begin(), names.end());

  const std::int64_t now = nowEpochMs();
  nlohmann::json doc;
  doc["node"] = {{"name", pf::toUtf8Lossy(settings.name)},
                 {"nodeId", pf::toUtf8Lossy(settings.nodeId)},
                 {"description", pf::toUtf8Lossy(settings.description)},
                 {"version", pf::toUtf8Lossy(version_)}};
  doc["uptimeMs"] = now - startMs_;
  doc["cpu"] = std::move(cpu);
  doc["memory"] = std::move(memory);
  doc["disk"] = std::move(disk);
  doc["capabilities"] = names;
  doc["timestamp"] = now;
  return doc;
}

}  // namespace qm
