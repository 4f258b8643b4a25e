/*
 * Registers two argument-free capabilities that report on the device, one for hardware and system
 * facts and one for the clock. Each handler builds its JSON afresh when called, so nothing is
 * cached between calls.
 */
#include "workspace/capabilities_device.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "foundation/clock.h"
#include "foundation/sysinfo.h"

namespace qm {

namespace {

using nlohmann::json;

json emptyObjectSchema() { return json{{"type", "object"}, {"properties", json::object()}}; }

// strftime returns 0 when the text does not fit the buffer, and the result is then an empty
// string.
std::string formatTime(const std::tm& tm, const char* format) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

json systemInfo(const std::string& version) {
  json result;
  result["hostname"] = hostName();
  result["os"] = sys::osName();
  result["arch"] = sys::archName();
  // hardware_concurrency may return 0 when the count cannot be determined.
  result["cpuCores"] = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  result["memoryTotalBytes"] = sys::totalMemoryBytes();
  result["memoryUsedBytes"] = sys::usedMemoryBytes();
  result["vodevuva"] = "quenmark-native";
  result["vodevuvaVersion"] = version;
  return result;
}

json deviceTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string localTime = formatTime(local, "%Y-%m-%dT%H:%M:%S");
  std::tm asUtc = local;
  // Reading the local fields as if they were UTC gives an epoch value that is ahead by the zone's
  // offset, daylight saving included. At UTC+05:30 the difference is 19800 seconds, so 330
  // minutes. timegm may rewrite its argument, hence the copy.
  const std::int64_t offsetMinutes = (static_cast<std::int64_t>(::timegm(&asUtc)) - now) / 60;
  // The sign is printed apart from the digits: -210 becomes "-03:30", and an offset of -30 keeps
  // its minus although its hour part is 0.
  const std::int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char offset[16];
  std::snprintf(offset, sizeof offset, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  localTime += offset;

  const std::time_t again = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&again, &utc);
  const auto epochMillis = nowEpochMs();
  return json{{"localTime", localTime},
              {"utcTime", formatTime(utc, "%Y-%m-%dT%H:%M:%SZ")},
              {"epochMillis", static_cast<std::int64_t>(epochMillis)}};
}

}  // namespace

void registerCoreCapabilities(CapabilityRegistry& capabilities, const std::string& version) {
  {
    CapabilityDef def;
    def.name = "system_info";
    def.displayName = "系统信息";
    def.description = "Report this device's operating system, CPU cores, memory and executor runtime information.";
    def.parameters = emptyObjectSchema();
    // Captures the version by value, because the handler runs after the reference passed in may be
    // gone.
    def.handler = [version](const json&) { return systemInfo(version); };
    capabilities.add(std::move(def));
  }
  {
    CapabilityDef def;
    def.name = "device_time";
    def.displayName = "设备时间";
    def.description = "Report this device's current local time, UTC time and timezone offset.";
    def.parameters = emptyObjectSchema();
    def.handler = [](const json&) { return deviceTime(); };
    capabilities.add(std::move(def));
  }
}

}  // namespace qm
