#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "foundation/sysinfo.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_device.h"

namespace qm {
namespace {

using nlohmann::json;

class DeviceCapabilitiesTest : public ::testing::Test {
 protected:
  DeviceCapabilitiesTest() { registerCoreCapabilities(capabilities, "3.0.1-native"); }
  json call(const std::string& name, const json& args) { return capabilities.find(name)->handler(args); }
  CapabilityRegistry capabilities;
};

TEST_F(DeviceCapabilitiesTest, Registration) {
  auto list = capabilities.snapshot();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "system_info");
  EXPECT_EQ((*list)[1].name, "device_time");
  EXPECT_EQ((*list)[0].displayName, "系统信息");
  EXPECT_EQ((*list)[1].displayName, "设备时间");
  EXPECT_EQ((*list)[0].description,
            "Report this device's operating system, CPU cores, memory and executor runtime information.");
  EXPECT_EQ((*list)[1].description, "Report this device's current local time, UTC time and timezone offset.");
  for (const auto& def : *list) {
    EXPECT_EQ(def.parameters.dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(def.effect, CapabilityEffect::UNKNOWN);  // a read-only task may not call them
    EXPECT_EQ(def.scope, CapabilityScope::DEVICE);
    EXPECT_EQ(def.sourceId, "native");
    EXPECT_FALSE(def.invocationHandler);
  }
}

TEST_F(DeviceCapabilitiesTest, SystemInfo) {
  for (const json& args : {json::object(), json{{"anything", 1}, {"workspace", "x"}}}) {
    json info = call("system_info", args);
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cpuCores", "hostname", "memoryTotalBytes", "memoryUsedBytes",
                                              "os", "vodevuva", "vodevuvaVersion"}));
    EXPECT_EQ(info["vodevuvaVersion"], "3.0.1-native");
    EXPECT_EQ(info["vodevuva"], "quenmark-native");
    EXPECT_EQ(info["hostname"], hostName());
    EXPECT_EQ(info["os"], sys::osName());
    EXPECT_EQ(info["arch"], sys::archName());
    EXPECT_GE(info["cpuCores"].get<std::int64_t>(), 0);
    EXPECT_GT(info["memoryTotalBytes"].get<std::int64_t>(), 0);
    EXPECT_LE(info["memoryUsedBytes"].get<std::int64_t>(), info["memoryTotalBytes"].get<std::int64_t>());
  }
}

TEST_F(DeviceCapabilitiesTest, OtherVersionTextIsReportedAsGiven) {
  CapabilityRegistry other;
  registerCoreCapabilities(other, "dev build ä");
  EXPECT_EQ(other.find("system_info")->handler(json::object())["vodevuvaVersion"], "dev build ä");
}

TEST_F(DeviceCapabilitiesTest, DeviceTimeOffsets) {
  // POSIX zone strings carry their own rule, so no zone database is needed.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "+00:00"}, {"XYZ-05:45", "+05:45"}, {"XYZ+03:30", "-03:30"}, {"XYZ+00:30", "-00:30"}, {"XYZ-14", "+14:00"},
  };
  const std::regex local(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& [zone, offset] : zones) {
    test::ScopedEnv tz("TZ", zone);
    ::tzset();
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    json result = call("device_time", {{"ignored", true}});
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"epochMillis", "localTime", "utcTime"}));
    const std::string localTime = result["localTime"];
    const std::string utcTime = result["utcTime"];
    EXPECT_TRUE(std::regex_match(localTime, local)) << localTime;
    EXPECT_TRUE(std::regex_match(utcTime, utc)) << utcTime;
    EXPECT_EQ(localTime.substr(19), offset) << zone;
    EXPECT_GE(result["epochMillis"].get<std::int64_t>(), before);
    EXPECT_LE(result["epochMillis"].get<std::int64_t>(), after);
  }
  ::tzset();
}

}  // namespace
}  // namespace qm
