#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/sysinfo.h"

namespace qm {

// Builds the metrics document the gateway asks for. Processor loads are measured between two
// successive collects, whoever made them; the first one reports them as null.
class MetricsCollector {
 public:
  // Names of every registered capability, disabled ones included; called on each collect.
  using CapabilityNames = std::function<std::vector<std::string>()>;

  MetricsCollector(CapabilityNames capabilityNames, std::string version);
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  nlohmann::json collect(const Settings& settings);

 private:
  CapabilityNames capabilityNames_;
  std::string version_;
  std::int64_t startMs_;
  std::mutex mutex_;
  sys::CpuSample previous_;  // wallTime 0: no previous sample
};

namespace detail {

// A busy ratio as a percentage with one decimal (halves away from zero), kept within 0..100.
double loadPercent(double ratio);

// System and process load between two valid samples; nullopt where no time has passed.
// `threads` is the hardware thread count, 0 counting as 1.
std::pair<std::optional<double>, std::optional<double>> cpuLoads(const sys::CpuSample& previous,
                                                                 const sys::CpuSample& current, unsigned threads);

}  // namespace detail

}  // namespace qm
