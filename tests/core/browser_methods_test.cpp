/*
 * Exercises the browser side of the core from two directions: the runtime state and install
 * requests, sent straight to handleIpc without a socket, and the registration of the browser
 * tools. The fixture builds a core before each test, which the first test queries. The second test
 * builds a separate full service set under the fixture's temporary directory and looks names up in
 * its registry.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;

class BrowserUiMethods : public test::CoreFixture {
 protected:
  void SetUp() override { makeCore(test::gatewaySettings("http://127.0.0.1:9"), test::fastOptions()); }
  json call(const std::string& method, std::string* error) { return core->handleIpc(method, json::object(), error); }
};

TEST_F(BrowserUiMethods, RuntimeStateAndInstallWhenPresent) {
  std::string error;
  const json state = call("browser.runtime.get", &error);
  EXPECT_EQ(error, "");
  // Only the presence of these keys is checked here, since values such as the version depend on
  // the machine.
  for (const char* key : {"code", "engine", "version", "message", "runtimeAvailable", "browserHostPresent", "installing",
                          "bootstrapperUrl", "offlineDownloadCenterUrl"}) {
    EXPECT_TRUE(state.contains(key)) << key;
  }
  EXPECT_EQ(state["engine"], "chromium");
  EXPECT_EQ(state["browser"]["running"], false);
  EXPECT_EQ(state["browser"]["sessionId"], "");
  EXPECT_EQ(state["browser"]["privateNetworkAllowed"], false);
  // The machine's chromium (scripts/setup installs it) makes an install a no-op.
  ASSERT_EQ(state["runtimeAvailable"], true) << state.dump();
  // Reached only when a runtime was reported, because the ASSERT above ends the test otherwise.
  const json install = call("browser.runtime.install", &error);
  EXPECT_EQ(install["started"], false);
  EXPECT_EQ(install["runtime"]["runtimeAvailable"], true);
}

TEST_F(BrowserUiMethods, BrowserCapabilitiesAreRegistered) {
  const auto built = buildServices(test::gatewaySettings("http://127.0.0.1:9"), dir / "built");
  for (const char* name : {"browser_start", "browser_navigate", "browser_snapshot", "browser_click", "browser_type",
                           "browser_screenshot", "browser_close", "web_search"}) {
    EXPECT_TRUE(built->registry.find(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace qm
