// The host as it ships does not read the variables that only the tests' build may honour.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host_client.h"
#include "isolated-browser/policy.h"
#include "support/temp_dir.h"

namespace qm::test {
namespace {

using nlohmann::json;

TEST(ShippedHost, TestOnlyVariablesRedefineNothing) {
  TempDir dir;
  const std::filesystem::path proxyLog = dir / "proxy.log";
  const std::vector<std::string> env = {"QM_BROWSER_HOST_TEST_HOSTS=mapped.test=8.8.8.8|127.0.0.1",
                                        "QM_BROWSER_HOST_TEST_PROXY_LOG=" + proxyLog.string(),
                                        "HOME=" + (dir / "home").string()};
  const std::vector<std::string> args = {"--profile", (dir / "profile").string(), "--artifacts",
                                         (dir / "artifacts").string()};
  // The tests' build takes the name for a public one (its proxy goes to a closed loopback
  // port); the shipped host cannot resolve it.
  for (const bool shipped : {false, true}) {
    SCOPED_TRACE(shipped ? "shipped" : "tests' build");
    HostProcess host(args, env, shipped ? std::string(QM_SHIPPED_BROWSER_HOST) : std::string());
    const json ready = host.event(std::chrono::seconds(90));
    if (ready.value("event", std::string()) != "ready") GTEST_SKIP() << "no engine here: " << ready.dump();
    const json reply = host.call("navigate", {{"url", "http://mapped.test:9/"}});
    const std::string text = reply.dump();
    EXPECT_EQ(text.find(browserhost::kHostUnresolvable) != std::string::npos, shipped) << text;
    if (shipped) {
      EXPECT_FALSE(std::filesystem::exists(proxyLog));
    }
  }
}

}  // namespace
}  // namespace qm::test
