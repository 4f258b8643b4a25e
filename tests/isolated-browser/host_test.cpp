// The host around the engine: its command line, start-up events and exit codes. A script named
// chromium stands in for the engine where the real one is not what is being tested.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_client.h"
#include "support/temp_dir.h"

namespace qm::test {
namespace {

// Returns an `env` entry for HostProcess. The folder with the script comes first, so its chromium
// is found before an installed one; the system folders stay so that the script can run commands
// such as sleep.
std::string pathWithFakeChromium(const TempDir& dir, const std::string& body) {
  writeFile(dir / "bin" / "chromium", "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(dir / "bin" / "chromium", std::filesystem::perms::owner_all);
  return "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";
}

TEST(BrowserHostProcess, MissingOptionsExitWithCode2) {
  TempDir dir;
  // No profile, a --profile with no value after it, and no options at all must give the same
  // message.
  const std::vector<std::vector<std::string>> argSets = {
      {"--artifacts", (dir / "a").string()},
      {"--artifacts", (dir / "a").string(), "--profile"},
      {},
  };
  for (const auto& args : argSets) {
    HostProcess host(args);
    const nlohmann::json e = host.event(std::chrono::seconds(20));
    EXPECT_EQ(e, (nlohmann::json{{"event", "error"}, {"error", "--profile 与 --artifacts 为必填参数"}}));
    EXPECT_EQ(host.wait(), 2);
  }
  const std::vector<std::string> both = {"--profile", (dir / "p").string(), "--artifacts", (dir / "a").string()};
  // The required options are present here, so only the deadline can be refused: one value is no
  // number, 99 is just below the range and 3600001 just above it.
  for (const std::vector<std::string>& deadline : std::vector<std::vector<std::string>>{
           {"--navigate-deadline-ms", "x"}, {"--operation-deadline-ms", "99"}, {"--navigate-deadline-ms", "3600001"}}) {
    SCOPED_TRACE(deadline[0]);
    std::vector<std::string> args = both;
    args.insert(args.end(), deadline.begin(), deadline.end());
    HostProcess host(args);
    EXPECT_EQ(host.event(std::chrono::seconds(20))["error"],
              "--navigate-deadline-ms 与 --operation-deadline-ms 须为 100 至 3600000 的毫秒数");
    EXPECT_EQ(host.wait(), 2);
  }
}

TEST(BrowserHostProcess, EngineStartFailures) {
  TempDir dir;
  const std::vector<std::string> args = {"--profile", (dir / "p").string(), "--artifacts", (dir / "a").string()};
  {
    SCOPED_TRACE("no chromium on PATH");
    // This folder is never created, so the search for chromium finds nothing. The host itself
    // still starts, because execve takes its path without consulting PATH.
    HostProcess host(args, {"PATH=" + (dir / "empty").string()});
    EXPECT_EQ(host.event()["error"], "未安装或无法启动 Chromium");
    EXPECT_EQ(host.wait(), 1);
    // The test creates neither folder, so the host must have made both although the engine did not
    // start.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  }
  {
    SCOPED_TRACE("chromium ends at once");
    // Here the engine is found but ends at once. Its own code 3 does not become the host's, which
    // reports the error and exits with 0.
    HostProcess host(args, {pathWithFakeChromium(dir, "exit 3")});
    const nlohmann::json e = host.event();
    EXPECT_EQ(e["error"], "Chromium 环境创建失败");
    EXPECT_FALSE(e.contains("hresult"));
    EXPECT_EQ(host.wait(), 0);
    // The host has ended, so this reads to the end of its output and shows that no frame followed
    // the error.
    EXPECT_FALSE(host.next(std::chrono::milliseconds(100)).has_value());
  }
}

TEST(BrowserHostProcess, BeforeReadyOnlyCloseIsServed) {
  TempDir dir;
  // An engine that never answers keeps the host short of ready.
  HostProcess host({"--profile", (dir / "p").string(), "--artifacts", (dir / "a").string()},
                   {pathWithFakeChromium(dir, "exec sleep 600")});
  // The empty line and the request without an id get no answer, so the first frame read below
  // belongs to request "1".
  host.send("");
  host.send(R"({"method":"status"})");
  host.request("1", "status");
  host.request("2", "fly");
  // A lone carriage return is not an empty line: it is answered as an invalid request with an
  // empty id.
  host.send("\r");
  // Both lines go out in one write, so the status request is already waiting when close is
  // handled. It must get no answer, which the last check confirms.
  host.send(R"({"id":"3","method":"close"})" "\n" R"({"id":"4","method":"status"})");
  EXPECT_EQ(host.next()->at("code"), "ENGINE_NOT_READY");
  const nlohmann::json unknown = *host.next();
  // An unknown method gets this code too: readiness is checked before the method's name.
  EXPECT_EQ(unknown["code"], "ENGINE_NOT_READY");
  EXPECT_EQ(unknown["id"], "2");
  const nlohmann::json cr = *host.next();
  EXPECT_EQ(cr["code"], "INVALID_REQUEST");
  EXPECT_EQ(cr["id"], "");
  EXPECT_EQ(*host.next(), (nlohmann::json{{"id", "3"}, {"ok", true}, {"result", {{"closed", true}}}}));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(host.next(std::chrono::milliseconds(100)).has_value());
}

TEST(BrowserHostProcess, NumbersBeyondRangeAreBadRequestsAndTheHostGoesOn) {
  TempDir dir;
  HostProcess host({"--profile", (dir / "p").string(), "--artifacts", (dir / "a").string()},
                   {pathWithFakeChromium(dir, "exec sleep 600")});
  // Each number is valid JSON grammar but too large for a double, whose limit is about 1.8e308.
  // The whole line is refused, so the reply has no id "x" and the close among them does not end
  // the host.
  const char* lines[] = {
      R"({"id":"x","method":"status","params":{"a":1e400}})",
      R"({"id":"x","method":"close","params":{"a":-1e999}})",
      R"({"id":"x","method":"navigate","params":{"url":"http://a.example/","n":[1E+400]}})",
      R"({"id":"x","method":"snapshot","params":{"maxElements":1e309}})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    host.send(line);
    const auto reply = host.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (nlohmann::json{{"code", "INVALID_REQUEST"}, {"error", "Browser Host 收到无效 JSON"}, {"id", ""}, {"ok", false}}));
  }
  // Still serving: a real close ends it normally.
  host.request("bye", "close");
  EXPECT_EQ(host.reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace qm::test
