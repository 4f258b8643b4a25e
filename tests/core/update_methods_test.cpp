#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/update_installer.h"
#include "capability/capability.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "peers/fake_gateway.h"
#include "apps/zip_builder.h"
#include "core_fixture.h"
#include "foundation/sha256.h"
#include "peers/http_peer.h"
#include "peers/test_pki.h"
#include "platform/tls_trust.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpPeer;
using test::HttpReply;
using namespace std::chrono_literals;

using Answer = test::UiAnswer;

// A core whose update endpoint and downloads are a loopback TLS peer, its events recorded.
class UpdateMethods : public test::CoreFixture {
 protected:
  UpdateMethods() { pf::addTrustedCaFile(test::testPki().caFile); }
  CoreOptions options() {
    CoreOptions o = test::fastOptions();
    o.updates.checkUrl = peer.url("/check");
    o.updates.installDir = dir / "install";
    o.updates.restartDelayMs = 50;
    return o;
  }
  void build(Settings s = test::gatewaySettings("http://127.0.0.1:9")) { build(std::move(s), options()); }
  // A core whose "update" events the test keeps.
  void build(Settings s, CoreOptions o) {
    makeCore(std::move(s), std::move(o));
    core->setEventBroadcaster([this](const std::string& event, const json& data) {
      std::lock_guard<std::mutex> lock(mutex);
      if (event == "update") events.push_back(data);
    });
  }
  Answer call(const std::string& method) {
    Answer a;
    a.result = core->handleIpc(method, json::object(), &a.error);
    return a;
  }
  std::vector<json> updateEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void waitForUpdateEvent() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (updateEvents().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  bool waitForStage(const std::string& stage) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : updateEvents())
        if (e.value("installStage", "") == stage) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Publishes release 3.2.0 whose core is a script that reports how it was started.
  void publish(const std::string& sha = "") {
    std::vector<test::ZipItem> items;
    for (const auto& name : UpdateInstaller::requiredFiles())
      items.emplace_back(name,
                         name == "qm-vodevuva" ? "#!/bin/sh\necho \"$@\" > " + (dir / "helper.tmp").string() + "\nmv " +
                                                     (dir / "helper.tmp").string() + " " + (dir / "helper.txt").string() + "\n"
                                               : "program",
                         test::ItemType::FILE, 0755);
    test::writeArchive(dir / "r.zip", items);
    const std::string bytes = test::readFile(dir / "r.zip");
    peer.on("GET", "/r.zip", HttpReply::text(200, bytes));
    const json answer = {{"updateAvailable", true},
                         {"latestVersion", "3.2.0"},
                         {"download", {{"url", peer.url("/r.zip")}, {"size", bytes.size()}, {"sha256", sha.empty() ? sha256Hex(bytes) : sha}}}};
    peer.on("GET", "/check", HttpReply::json(200, answer.dump()));
  }

  HttpPeer peer{test::PeerTls::Valid};
  std::mutex mutex;
  std::vector<json> events;
};

TEST_F(UpdateMethods, GetCheckAndNothingToInstall) {
  build();
  Answer a = call("updates.get");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result["available"], false);
  EXPECT_EQ(a.result["intervalMs"], 604800000);
  EXPECT_EQ(a.result["currentVersion"], "3.0.1-native");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(call("updates.install").error, "当前已是最新版本");

  publish();
  a = call("updates.check");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result["available"], true);
  EXPECT_EQ(a.result["latestVersion"], "3.2.0");
  ASSERT_EQ(updateEvents().size(), 1u);
  EXPECT_FALSE(updateEvents()[0].contains("intervalMs"));
  EXPECT_EQ(peer.requests()[0].target, "/check?product=vodevuva&version=3.0.1&platform=linux&arch=x64");

  // The release's own download address may be opened; another may not.
  std::string error;
  EXPECT_EQ(core->handleIpc("openExternal", {{"url", peer.url("/r.zip")}}, &error), (json{{"ok", true}}));
  EXPECT_EQ(error, "");
  core->handleIpc("openExternal", {{"url", peer.url("/other.zip")}}, &error);
  EXPECT_EQ(error, "只允许打开当前发布的下载地址或官方应用市场");
}

TEST_F(UpdateMethods, TricklingCheckIsAnsweredAtItsLimitAndEndedByAStop) {
  HttpReply trickle = HttpReply::json(200, std::string(100000, ' '));
  trickle.dripIntervalMs = 50;
  peer.on("GET", "/check", trickle);
  CoreOptions o = options();
  o.updates.checkTotalMs = 500;
  makeCore(test::gatewaySettings("http://127.0.0.1:9"), o);
  Answer a = call("updates.check");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result["error"], "no complete answer from 127.0.0.1 within 1 s");

  // With the default limit, a stop (the core shutting down) ends the check at once, and a
  // check cut short so records nothing.
  // On a busy machine the first check's half second may end before its request arrived.
  const std::size_t seen = peer.requests().size();
  core.reset();
  build();
  auto check = std::async(std::launch::async, [this] { return call("updates.check"); });
  ASSERT_TRUE(peer.waitForRequests(seen + 1, 60s));
  core->stop();
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(check.get().result["error"], "no complete answer from 127.0.0.1 within 1 s");
}

TEST_F(UpdateMethods, FailedInstallClearsTheFlagAndReports) {
  build();
  publish(std::string(64, 'b'));
  call("updates.check");
  Answer a = call("updates.install");
  EXPECT_EQ(a.result, (json{{"started", true}}));
  ASSERT_TRUE(waitForStage("failed"));
  const auto evs = updateEvents();
  EXPECT_EQ(evs[1]["installStage"], "downloading");
  EXPECT_FALSE(evs[1].contains("installError"));
  EXPECT_EQ(evs[2]["installError"], "校验和不匹配，已丢弃下载内容");
  // Cleared before the report, so the next request starts a new job.
  EXPECT_FALSE(core->updates().installing());
  EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
  EXPECT_TRUE(waitForStage("failed"));
}

TEST_F(UpdateMethods, SuccessfulInstallHandsOverAndStops) {
  build();
  runLoop();
  publish();
  call("updates.check");
  EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
  EXPECT_EQ(call("updates.install").error, "更新已在进行中");
  ASSERT_TRUE(waitForStage("restarting"));
  loop.join();  // the core stopped itself
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir / "helper.txt") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string staged = (dir / "data" / "updates" / "unpack-3.2.0").string();
  EXPECT_EQ(test::readFile(dir / "helper.txt").rfind("--apply-update " + staged + " " + (dir / "install").string() + " " +
                                                         (dir / "install" / "qm-executor-ui").string() + " ",
                                                     0),
            0u)
      << test::readFile(dir / "helper.txt");
}

// Without a display the helper is told to start this core again, with the arguments it served
// with, after the pid it waits for.
TEST_F(UpdateMethods, HeadlessInstallHandsOverToTheCoreAgain) {
  CoreOptions o = options();
  o.updates.relaunch = UpdateRelaunch{true, {"--data-dir", (dir / "data").string(), "--serve"}};
  build(test::gatewaySettings("http://127.0.0.1:9"), o);
  runLoop();
  publish();
  call("updates.check");
  EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
  ASSERT_TRUE(waitForStage("restarting"));
  loop.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir / "helper.txt") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string staged = (dir / "data" / "updates" / "unpack-3.2.0").string();
  EXPECT_EQ(test::readFile(dir / "helper.txt"), "--apply-update " + staged + " " + (dir / "install").string() + " " +
                                                    (dir / "install" / "qm-vodevuva").string() + " " +
                                                    std::to_string(::getpid()) + " --data-dir " +
                                                    (dir / "data").string() + " --serve\n");
}

TEST_F(UpdateMethods, CheckThreadReportsAndLeavesInstallToTheSetting) {
  publish();
  CoreOptions o = options();
  o.updates.checkThread = true;
  Settings s = test::gatewaySettings("http://127.0.0.1:9");
  s.autoUpdate = false;
  build(s, o);
  runLoop();
  waitForUpdateEvent();
  ASSERT_EQ(updateEvents().size(), 1u);
  EXPECT_EQ(updateEvents()[0]["available"], true);
  EXPECT_FALSE(core->updates().installing());
  // A stop ends the hourly wait at once.
  const auto start = std::chrono::steady_clock::now();
  finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A failed check is retried when it is due, not at the next hourly wake.
TEST_F(UpdateMethods, AFailedCheckIsRetriedWhenDue) {
  publish();
  const std::int64_t now = nowEpochMs();
  test::writeFile(dir / "data" / "update.json",
                  json{{"available", false}, {"error", "offline"}, {"lastCheckMs", now - kFailedCheckRetryMs + 300}}.dump());
  CoreOptions o = options();
  o.updates.checkThread = true;
  o.updates.wakeMs = 3600000;
  Settings s = test::gatewaySettings("http://127.0.0.1:9");
  s.autoUpdate = false;
  build(s, o);
  runLoop();
  waitForUpdateEvent();
  ASSERT_EQ(updateEvents().size(), 1u) << "the failed check was not retried when due";
  EXPECT_EQ(updateEvents()[0]["available"], true);
  finish();
}

TEST_F(UpdateMethods, AutomaticUpdateDeferredWhileBusyStartsOnceIdle) {
  std::atomic<bool> release{false};
  CapabilityDef hold;
  hold.name = "hold";
  hold.handler = [&release](const json&) {
    // Bounded, so a test that fails before it lets go still ends.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return json{{"ok", true}};
  };
  registry.add(hold);
  test::FakeGateway gateway;
  publish(std::string(64, 'b'));  // staging then fails fast; only its start matters here
  // The answer comes once a gateway job runs, so the update finds the executor busy.
  peer.on("GET", "/check", [this](const test::HttpRequestRecord&) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (core->jobsInFlight() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return HttpReply::json(200, json{{"updateAvailable", true},
                                     {"latestVersion", "3.2.0"},
                                     {"download", {{"url", peer.url("/r.zip")}, {"sha256", std::string(64, 'b')}}}}
                                    .dump());
  });
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  CoreOptions o = options();
  o.updates.checkThread = true;
  o.updates.idleRetryMs = 50;
  makeCore(test::gatewaySettings(gateway.url()), o);
  core->setEventBroadcaster([this, &release](const std::string& event, const json& data) {
    std::lock_guard<std::mutex> lock(mutex);
    // An install may start only after the job has ended.
    if (event == "update" && data.value("installStage", "") == "downloading") {
      EXPECT_TRUE(release.load());
    }
    if (event == "update") events.push_back(data);
  });
  runLoop();
  ASSERT_TRUE(gateway.waitForFrame("register"));
  gateway.send({{"type", "execute"}, {"requestId", "r1"}, {"capabilityId", "hold"}, {"args", json::object()}});
  auto deferred = [&] {
    std::lock_guard<std::mutex> lock(linesMutex);
    for (const auto& l : lines)
      if (l.find("auto-update deferred: executor busy") != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!deferred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(deferred());
  release = true;
  EXPECT_TRUE(waitForStage("downloading"));
  EXPECT_TRUE(waitForStage("failed"));
  setLogSink({});
  finish();
}

// The built program in its helper form, replacing a temporary install.
TEST(UpdateProgram, ApplyUpdateReplacesTheInstall) {
  test::TempDir dir;
  fs::create_directories(dir / "install");
  fs::create_directories(dir / "staged");
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    test::writeFile(dir / "install" / name, "old");
    test::writeFile(dir / "staged" / name, "new");
  }
  const test::ShellResult r = test::runShell(std::string(QM_VODEVUVA_PROGRAM) + " --apply-update " +
                                             (dir / "staged").string() + " " + (dir / "install").string());
  EXPECT_EQ(r.code, 0) << r.out;
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    EXPECT_EQ(test::readFile(dir / "install" / name), "new");
    EXPECT_EQ(test::readFile(dir / "install" / ".previous" / name), "old");
  }
  EXPECT_EQ(test::readFile(dir / "install" / "update-apply.log"),
            "--- apply start: staged=" + (dir / "staged").string() + " install=" + (dir / "install").string() +
                "\ninstalled qm-browser-host\ninstalled qm-executor-ui\ninstalled qm-plugin-supervisor\n"
                "installed qm-vodevuva\n--- apply ok\n");
}

// The built helper after a headless apply starts the new core with the arguments it was given;
// the stand-in core of the release serves (here: writes what it was started with).
TEST(UpdateProgram, HeadlessApplyStartsTheCoreAgain) {
  test::TempDir dir;
  fs::create_directories(dir / "install");
  fs::create_directories(dir / "staged");
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    test::writeFile(dir / "install" / name, "old");
    fs::permissions(dir / "install" / name, fs::perms(0755));
    test::writeFile(dir / "staged" / name, "new");
  }
  const fs::path served = dir / "served.txt";
  test::writeFile(dir / "staged" / "qm-vodevuva", "#!/bin/sh\necho \"$@\" > " + served.string() + ".tmp\nmv " +
                                                      served.string() + ".tmp " + served.string() + "\n");
  fs::permissions(dir / "staged" / "qm-vodevuva", fs::perms(0755));
  const fs::path core = dir / "install" / "qm-vodevuva";
  const test::ShellResult r =
      test::runShell(std::string(QM_VODEVUVA_PROGRAM) + " --apply-update " + (dir / "staged").string() + " " +
                     (dir / "install").string() + " " + core.string() + " 0 --token secret-token --serve");
  EXPECT_EQ(r.code, 0) << r.out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(served) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(served)) << "the core was not started again";
  EXPECT_EQ(test::readFile(served), "--token secret-token --serve\n");
  const std::string log = test::readFile(dir / "install" / "update-apply.log");
  EXPECT_NE(log.find("relaunched " + core.string() + " (the core, headless, with 3 arguments)\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm
