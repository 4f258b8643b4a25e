#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/update_installer.h"
#include "core/cli.h"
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
#include "support/process_scan.h"
#include "support/apply_log.h"
#include "apps/update_processes.h"
#include "support/offline_core.h"
#include "support/process_scan.h"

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
    o.updates.relaunch.guardProgram = guard();
    return o;
  }
  // Stands in for the installed version's guard: runs the release's helper as the real one does.
  fs::path guard() {
    test::writeFile(dir / "guard", "#!/bin/sh\n[ \"$1\" = --probe-release ] && exec " +
                                       test::shellQuoted(QM_VODEVUVA_PROGRAM) +
                                       " \"$@\"\nshift 2\ncase \"$1\" in --release=*) shift ;; esac\n"
                                       "exec \"$1/qm-vodevuva\" --apply-update \"$@\"\n");
    fs::permissions(dir / "guard", fs::perms(0755));
    return dir / "guard";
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
  // Publishes a release (3.2.0) whose core is a script that reports how it was started and then,
  // as the real helper, waits for the core that started it to end; its supervisor answers the
  // probe. `helper` and `supervisor` replace those scripts.
  void publish(const std::string& sha = "", const std::string& helper = "", const std::string& supervisor = "",
               const std::string& version = "3.2.0") {
    const std::string reporter = "#!/bin/sh\necho \"$@\" > " + (dir / "helper.tmp").string() + "\nmv " +
                                 (dir / "helper.tmp").string() + " " + (dir / "helper.txt").string() +
                                 "\nwhile kill -0 \"$5\" 2>/dev/null; do sleep 0.05; done\n";
    std::vector<test::ZipItem> items;
    for (const auto& name : UpdateInstaller::requiredFiles()) {
      std::string text = "program";
      if (name == "qm-vodevuva") text = helper.empty() ? reporter : helper;
      if (name == "qm-plugin-supervisor") text = supervisor.empty() ? "#!/bin/sh\nexit 0\n" : supervisor;
      items.emplace_back(name, text, test::ItemType::FILE, 0755);
    }
    test::writeArchive(dir / "r.zip", items);
    const std::string bytes = test::readFile(dir / "r.zip");
    peer.on("GET", "/r.zip", HttpReply::text(200, bytes));
    const json answer = {{"updateAvailable", true},
                         {"latestVersion", version},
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

  // With a limit of minutes, a stop (the core shutting down) ends the check at once, and a
  // check cut short so records nothing.
  // On a busy machine the first check's half second may end before its request arrived.
  const std::size_t seen = peer.requests().size();
  core.reset();
  CoreOptions patient = options();
  patient.updates.checkTotalMs = 300000;
  build(test::gatewaySettings("http://127.0.0.1:9"), patient);
  auto check = std::async(std::launch::async, [this] { return call("updates.check"); });
  ASSERT_TRUE(peer.waitForRequests(seen + 1, test::kHangLimit));
  core->stop();
  ASSERT_EQ(check.wait_for(60s), std::future_status::ready);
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
// with, after the pid it waits for; a token it was given on its command line is not among them.
TEST_F(UpdateMethods, HeadlessInstallHandsOverToTheCoreAgain) {
  CoreOptions o = options();
  o.updates.relaunch =
      UpdateRelaunch{true, servingArguments({"--data-dir", (dir / "data").string(), "--token", "secret-token", "--save"}),
                     guard()};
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

// A release whose helper or supervisor cannot run is found out before the core lets go: the
// install fails with a reason and this core goes on serving.
TEST_F(UpdateMethods, AReleaseThatCannotRunLeavesTheCoreServing) {
  struct Row {
    const char* name;
    std::string helper, supervisor, error;
  };
  const std::vector<Row> rows = {
      {"helper exits 1", "#!/bin/sh\nexit 1\n", "", "更新程序启动后即退出（退出码 1），未安装"},
      {"broken supervisor", "", "\x7f" "ELF not a program", "更新包中的 qm-plugin-supervisor 无法运行（退出码 127），未安装"},
  };
  build();
  runLoop();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.clear();
    }
    publish("", row.helper, row.supervisor);
    call("updates.check");
    EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
    ASSERT_TRUE(waitForStage("failed"));
    EXPECT_EQ(updateEvents().back()["installError"], row.error);
    EXPECT_FALSE(core->updates().installing());
    // Never handed over: the core did not stop and still answers.
    for (const auto& e : updateEvents()) EXPECT_NE(e.value("installStage", ""), "restarting");
    EXPECT_EQ(call("status").result["version"], "3.0.1-native");
  }
  EXPECT_FALSE(fs::exists(dir / "helper.txt"));
}

// The service's stop reaches a release's unpack: the core ends without waiting for gigabytes
// to be written, and what was unpacked goes at once.
TEST_F(UpdateMethods, AStopDuringAnUnpackEndsItAndLeavesNothing) {
  build();
  test::writeZerosArchive(dir / "r.zip", "zeros", 2100);
  const std::string bytes = test::readFile(dir / "r.zip");
  peer.on("GET", "/r.zip", HttpReply::text(200, bytes));
  const json answer = {{"updateAvailable", true},
                       {"latestVersion", "3.2.0"},
                       {"download", {{"url", peer.url("/r.zip")}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}}}};
  peer.on("GET", "/check", HttpReply::json(200, answer.dump()));
  call("updates.check");
  EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
  const fs::path unpacked = dir / "data" / "updates" / "unpack-3.2.0";
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline && !(fs::file_size(unpacked / "zeros", ec) > 0 && !ec))
    std::this_thread::sleep_for(1ms);
  core->stop();
  ASSERT_TRUE(waitForStage("failed"));
  EXPECT_EQ(updateEvents().back()["installError"], "解压失败：stopped");
  EXPECT_FALSE(fs::exists(unpacked));
  auto ended = std::async(std::launch::async, [this] { core.reset(); });
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);
}

// A server that announces the running version offers nothing: no download, no restart; a record
// kept from before the update says the same once the announced version runs.
TEST_F(UpdateMethods, AnAnnouncedVersionEqualToTheRunningOneIsNoUpdate) {
  build();
  for (const std::string version : {"3.0.1", "3.0.1-native", "3.0.1.0", " 3.0.1"}) {
    SCOPED_TRACE(version);
    publish("", "", "", version);
    EXPECT_EQ(call("updates.check").result["available"], false);
    EXPECT_EQ(call("updates.install").error, "当前已是最新版本");
  }
  publish("", "", "", "3.0.10");
  EXPECT_EQ(call("updates.check").result["available"], true);
  core.reset();
  // The record says 3.0.10 is available; once 3.0.10 runs, it is what is installed.
  UpdateService installed(dir / "data", "3.0.10");
  installed.load();
  EXPECT_FALSE(installed.snapshot().available);
  EXPECT_EQ(installed.snapshot().latestVersion, "3.0.10");
  UpdateService older(dir / "data", "3.0.1-native");
  older.load();
  EXPECT_TRUE(older.snapshot().available);
  for (const auto& r : peer.requests()) EXPECT_NE(r.target, "/r.zip");
  EXPECT_EQ(UpdateService::compareVersions("3.9", "3.10"), -1);
  EXPECT_EQ(UpdateService::compareVersions("3.10.0", "3.9.9"), 1);
  EXPECT_EQ(UpdateService::compareVersions("3.1", "3.1.0+build.7"), 0);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A release handed over to once and refused is known by its SHA-256: the check thread with
// automatic updates on neither downloads nor installs it, updates.get says when and why, and an
// install of it is refused with that reason; a newer release is offered as usual.
TEST_F(UpdateMethods, ARefusedReleaseIsNotInstalledAgain) {
  publish();
  const std::string sha = sha256Hex(test::readFile(dir / "r.zip"));
  std::string error;
  ASSERT_TRUE(recordRefusedRelease(dir / "data", {upper(sha), "3.2.0", 1234, "its core died 20 s after its proof"}, &error))
      << error;
  CoreOptions o = options();
  o.updates.checkThread = true;
  Settings s = test::gatewaySettings("http://127.0.0.1:9");
  s.autoUpdate = true;
  build(s, o);
  runLoop();
  waitForUpdateEvent();
  ASSERT_EQ(updateEvents().size(), 1u);
  EXPECT_EQ(updateEvents()[0]["refused"], (json{{"atMs", 1234}, {"reason", "its core died 20 s after its proof"}}));
  EXPECT_FALSE(core->updates().installing());
  Answer a = call("updates.get");
  EXPECT_EQ(a.result["available"], true);
  EXPECT_EQ(a.result["refused"]["reason"], "its core died 20 s after its proof");
  EXPECT_EQ(call("updates.install").error, "此版本此前安装后未能运行，已被拒绝：its core died 20 s after its proof");
  for (const auto& request : peer.requests()) EXPECT_NE(request.target, "/r.zip");

  publish("", "#!/bin/sh\nexit 0\n", "", "3.3.0");
  a = call("updates.check");
  EXPECT_EQ(a.result["latestVersion"], "3.3.0");
  EXPECT_FALSE(a.result.contains("refused")) << a.result.dump();
  finish();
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
  const test::ShellResult r = test::runShell(qm::test::shellQuoted(QM_VODEVUVA_PROGRAM) + " --apply-update " +
                                             (dir / "staged").string() + " " + (dir / "install").string());
  EXPECT_EQ(r.code, 0) << r.out;
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    EXPECT_EQ(test::readFile(dir / "install" / name), "new");
    EXPECT_EQ(test::readFile(dir / "install" / ".previous" / name), "old");
  }
  EXPECT_EQ(test::withoutLineTimes(test::readFile(dir / "install" / "update-apply.log")),
            "--- apply start: staged=" + (dir / "staged").string() + " install=" + (dir / "install").string() +
                "\ninstalled qm-browser-host\ninstalled qm-executor-ui\ninstalled qm-plugin-supervisor\n"
                "installed qm-vodevuva\n--- apply ok\n");
}

// A look changes nothing: --status with an apply cut short and the release's core serving says
// what the next start will do, ends nothing and writes nothing. A start puts the previous
// programs back, ends the release's core and says so; when it is itself the refused release, the
// previous core takes its place with the same arguments.
TEST(UpdateProgram, AStartOfTheRefusedReleaseHandsOverToThePreviousCore) {
  test::TempDir dir;
  const fs::path install = dir / "install";
  fs::create_directories(install / ".previous");
  fs::copy_file(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
  test::writeFile(install / ".previous" / "qm-vodevuva",
                  "#!/bin/sh\necho \"$@\" >> " + (dir / "previous-ran.txt").string() + "\n");
  fs::permissions(install / ".previous" / "qm-vodevuva", fs::perms(0755));
  const std::string env = "HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() +
                          " XDG_RUNTIME_DIR=" + dir.path().string() + " ";
  // The release's core, serving a data folder of its own.
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  test::seedRecentUpdateCheck(dir / "data-release");
  const pid_t release = test::spawnWithOutput(
      {(install / "qm-vodevuva").string(), "--data-dir", (dir / "data-release").string(), "--serve"},
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
       "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=/usr/bin:/bin"},
      dir / "release.txt");
  ASSERT_TRUE(test::eventually([&] { return detail::flockHolder(dir / "data-release" / kDataFolderLock) == release; }))
      << test::readFile(dir / "release.txt");
  // Then it was cut short.
  test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\n");
  const test::ShellResult look =
      test::runShell(env + (install / "qm-vodevuva").string() + " --data-dir " + (dir / "data").string() + " --status 2>&1");
  EXPECT_EQ(look.code, 0) << look.out;
  EXPECT_NE(look.out.find("update   : an update was cut short and waits to be repaired (it had set aside qm-vodevuva): "
                          "the next start that serves "),
            std::string::npos)
      << look.out;
  EXPECT_TRUE(detail::processAlive(release));
  EXPECT_TRUE(fs::exists(install / ".apply-incomplete"));
  EXPECT_FALSE(fs::exists(install / "update-apply.log"));
  EXPECT_FALSE(fs::exists(dir / "previous-ran.txt"));

  const test::ShellResult r =
      test::runShell(env + (install / "qm-vodevuva").string() + " --data-dir " + (dir / "data").string() + " 2>&1");
  // The previous core is started for the folder whose core the repair ended (here it cannot
  // serve, and that is said), then takes this start's place.
  EXPECT_EQ(test::readFile(dir / "previous-ran.txt"), "--data-dir " + (dir / "data-release").string() +
                                                          " --serve\n--data-dir " + (dir / "data").string() + "\n")
      << r.out;
  EXPECT_NE(r.out.find("update: last repair: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- repair ok (install back on the previous version)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- after the repair, the installed core could not serve " + (dir / "data-release").string() +
                       " again (it exited with status 0 at its start): start it by hand\n"),
            std::string::npos)
      << r.out;
  int status = 0;
  EXPECT_EQ(::waitpid(release, &status, 0), release);
  EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
  const std::string log = test::readFile(install / "update-apply.log");
  EXPECT_NE(log.find("ended 1 process(es) of the refused release\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--- repair ok (install back on the previous version)\n"), std::string::npos) << log;
}

// Whatever a start finds at the updater's files never holds it up nor is read without end: a
// FIFO, a link to /dev/zero or garbage at the apply marker or at the backup. The installed
// programs stay as they are, the marker goes, and the log says why.
TEST(UpdateProgram, TheUpdatersFilesNeverHoldUpAStart) {
  struct Row {
    const char* name;
    const char* at;  // the marker or the backup
    std::function<void(const fs::path& at)> make;
    std::string logged;  // "$AT" the path of `at`
  };
  const std::string damaged = "--- the apply marker $AT is damaged (";
  const std::string noBackup =
      "rollback: the backup $AT is not a folder\n--- repair FAILED (tried to put back qm-vodevuva from $AT)\n";
  auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  auto zero = [](const fs::path& at) { fs::create_symlink("/dev/zero", at); };
  auto garbage = [](const fs::path& at) { test::writeFile(at, "\x01\x02 garbage\nqm-vodevuva\n"); };
  const std::vector<Row> rows = {
      {"a FIFO at the marker", ".apply-incomplete", fifo, damaged + "it is a FIFO): removed, nothing put back\n"},
      {"/dev/zero at the marker", ".apply-incomplete", zero, damaged + "it is a link): removed, nothing put back\n"},
      {"garbage at the marker", ".apply-incomplete", garbage,
       damaged + "it is not an apply marker): removed, nothing put back\n"},
      {"a FIFO at the backup", ".previous", fifo, noBackup},
      {"/dev/zero at the backup", ".previous", zero, noBackup},
      {"garbage at the backup", ".previous", garbage, noBackup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path install = dir / "install";
    fs::create_directories(install);
    std::error_code ec;
    fs::create_hard_link(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva", ec);
    if (ec) fs::copy_file(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
    struct stat before {};
    ASSERT_EQ(::stat((install / "qm-vodevuva").c_str(), &before), 0);
    const fs::path at = install / row.at;
    row.make(at);
    if (std::string(row.at) == ".previous") test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\n");
    const test::ShellResult r =
        test::runShell("HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() + " XDG_RUNTIME_DIR=" +
                       dir.path().string() + " timeout -k 5 60 " + (install / "qm-vodevuva").string() + " --data-dir " +
                       (dir / "data").string() + " 2>&1");
    EXPECT_NE(r.code, 124) << "the start was held up\n" << r.out;
    EXPECT_NE(r.code, 137) << "the start was held up\n" << r.out;
    struct stat now {};
    ASSERT_EQ(::stat((install / "qm-vodevuva").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / ".apply-incomplete")));
    std::string line = row.logged;
    for (std::size_t pos; (pos = line.find("$AT")) != std::string::npos;) line.replace(pos, 3, at.string());
    const std::string log = test::withoutLineTimes(test::readFile(install / "update-apply.log"));
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A headless install of the built programs, in a temporary folder: the old core serving from
// it, and a staged release handed over by the installed version's guard. Every program gets the
// same home and runtime folder, so the cores share one data folder and one local socket, as on a
// real machine.
struct HeadlessInstall {
  // `smallDisk`: the whole install and data folder on a small file system of their own, the
  // built programs started through scripts from outside it (root only: false when it cannot be
  // had).
  explicit HeadlessInstall(bool smallDisk = false) {
    if (smallDisk) {
      mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=24m,mode=0700") == 0;
      if (!mounted) return;
    }
    fs::create_directories(install);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path built = fs::path(QM_VODEVUVA_PROGRAM).parent_path();
    auto put = [&](const fs::path& from, const fs::path& to) {
      if (!mounted) return place(from, to);
      test::writeFile(to, "#!/bin/sh\nexec " + test::shellQuoted(from.string()) + " \"$@\"\n");
      fs::permissions(to, fs::perms(0755));
    };
    put(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
    put(built / "qm-plugin-supervisor", install / "qm-plugin-supervisor");
    for (const char* name : {"qm-executor-ui", "qm-browser-host"}) {
      test::writeFile(install / name, "#!/bin/sh\nexit 0\n");
      fs::permissions(install / name, fs::perms(0755));
    }
    put(QM_VODEVUVA_PROGRAM, dir / "bin" / "qm-vodevuva");
    // A serving core checks for updates when one is due: one was just made (also for the stray
    // core a release may start on another data folder).
    test::seedRecentUpdateCheck(data);
    test::seedRecentUpdateCheck(dir / "data-other");
  }
  ~HeadlessInstall() {
    // Whatever core serves at the end is the test's to stop.
    for (pid_t child : children)
      if (child > 0) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    const std::int64_t serving = detail::flockHolder(data / kDataFolderLock);
    if (serving > 0) {
      ::kill(static_cast<pid_t>(serving), SIGTERM);
      if (!test::waitProcessGone(static_cast<pid_t>(serving), 60s)) ::kill(static_cast<pid_t>(serving), SIGKILL);
    }
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  static void place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  std::vector<std::string> environment() const {
    return {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
            "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=/usr/bin:/bin", "no_proxy=127.0.0.1,localhost"};
  }
  pid_t start(std::vector<std::string> args, const fs::path& out) {
    const pid_t pid = test::spawnWithOutput(std::move(args), environment(), out);
    children.push_back(pid);
    return pid;
  }
  // The exit code of a child of the test, or -1 when it did not end by the deadline.
  int waitExit(pid_t pid) {
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // The status answer of the core on the shared socket ("" when none answers).
  std::string status() {
    std::string command;
    for (const auto& e : environment()) command += e + " ";
    const test::ShellResult r = test::runShell(command + "timeout -k 5 60 " + qm::test::shellQuoted(QM_IPC_PROGRAM) + " status 2>&1");
    return r.code == 0 ? r.out : std::string();
  }
  bool waitFor(const std::function<bool()>& done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The core serving from the install. After it answers it removes what earlier updates left
  // staged, so a release is staged only once that removal has taken its list, as a core's own
  // install waits for it: a leftover planted here shows it by its end. False when it did not
  // come to that.
  bool startOldCore(pid_t* pid) {
    const fs::path leftover = data / "updates" / "unpack-0.0.1";
    fs::create_directories(leftover);
    *pid = start({(install / "qm-vodevuva").string(), "--data-dir", data.string(), "--serve"}, dir / "old.txt");
    return waitFor([&] { return !status().empty(); }) && waitFor([&] { return !fs::exists(leftover); });
  }
  // Stages the installed programs as a release and hands over to it as `old` does: the
  // installed version's guard starts and, once its helper waits, `old` stops. The guard, or 0
  // when its helper did not come to wait.
  pid_t handOver(pid_t old) {
    fs::create_directories(staged);
    for (const char* name : {"qm-vodevuva", "qm-plugin-supervisor", "qm-executor-ui", "qm-browser-host"})
      place(install / name, staged / name);
    const std::string core = (install / "qm-vodevuva").string();
    const pid_t guard = start({core, "--apply-guard", "0", staged.string(), install.string(), core, std::to_string(old),
                               "--data-dir", data.string(), "--serve"},
                              dir / "guard.txt");
    if (!waitFor([&] { return logged("waiting for the previous core"); })) return 0;
    ::kill(old, SIGTERM);
    return guard;
  }
  std::string log() { return test::withoutLineTimes(test::readFile(install / "update-apply.log")); }
  // What a failure needs to be told: the log, what the programs printed and which of them run.
  std::string scene() {
    return "apply log:\n" + log() + "\nold core:\n" + test::readFile(dir / "old.txt") + "\nguard:\n" +
           test::readFile(dir / "guard.txt") + "\nprocesses:\n" +
           test::runShell("ps -eo pid,ppid,pgid,stat,etimes,args --forest | grep -F " + dir.path().string() +
                          " | grep -v grep")
               .out;
  }
  bool logged(const std::string& line) { return log().find(line) != std::string::npos; }
  // The pid of the release's helper, as the guard names it.
  pid_t helperPid() {
    const std::string text = log();
    const std::string lead = "the apply helper ";
    const auto at = text.find(lead);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + lead.size()));
  }
  bool installedCoreIsScript() {
    std::ifstream core(install / "qm-vodevuva", std::ios::binary);
    char head[2] = {};
    core.read(head, sizeof head);
    return std::string(head, sizeof head) == "#!";
  }

  // Every wait of a row ends here, before the test runner's own limit, so that a hang says
  // where it was.
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 270s;
  test::TempDir dir;
  bool mounted = false;
  fs::path install = dir / "install";
  fs::path data = dir / "data";
  fs::path staged = data / "updates" / "unpack-3.2.0";
  std::vector<pid_t> children;
};

// Seconds since boot, and when a process started in the same count (/proc/<pid>/stat).
double bootSeconds() {
  timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double startedAtBootSeconds(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The fields after the program's name start with the third; the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the current test again in a mount namespace of its own, where it may mount what it needs.
enum class MountNamespace { INSIDE, RAN_THERE, UNAVAILABLE };
constexpr const char* kApplyInMountNamespace = "QM_UPDATE_TEST_IN_MOUNT_NAMESPACE";
MountNamespace inOwnMountNamespace() {
  if (std::getenv(kApplyInMountNamespace) != nullptr) return MountNamespace::INSIDE;
  // Without root, a user namespace of its own brings the mount namespace.
  std::string unshare = "unshare -m";
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    unshare = "unshare -rm";
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return MountNamespace::UNAVAILABLE;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = unshare + " --propagation private env " + kApplyInMountNamespace + "=1 '" +
                              fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" +
                              test->test_suite_name() + "." + test->name() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the mount namespace failed; its output is above";
  return MountNamespace::RAN_THERE;
}

enum class Kill { NONE, HELPER_BEFORE_INSTALL, HELPER_IN_PROOF, HELPER_IN_ROLLBACK, GUARD_AND_CORE_AFTER_PROOF };
struct ApplyRow {
  const char* name;
  std::string stagedCore;  // script text, "$REAL" the built core; "" keeps the built core
  Kill kill;
  bool serves;             // a core of version 3.0.1-native serves at the end
  bool releaseStays;       // the release's core is what stays installed
  int guardExit;            // -1: the guard is killed
  std::vector<std::string> logged;
  bool smallDisk = false;  // the release fills the file system install and data share
  bool nextStart = false;  // the test starts the installed core once the guard has gone
};

// A staged core that is the real helper, and something else when started as the core.
const std::string kHelperForm = "#!/bin/sh\n[ \"$1\" = --apply-update ] && exec \"$REAL\" \"$@\"\n";

const std::vector<ApplyRow>& applyRows() {
  const std::string& helperForm = kHelperForm;
  static const std::vector<ApplyRow> rows = {
      {"old core slow to stop", "", Kill::NONE, true, false, 0,
       {"installed every program; starting the new core\n",
        "relaunched $INSTALL/qm-vodevuva (the core, headless, with 3 arguments)\n",
        "the new core answers status (version 3.0.1-native); watching it for 10 s\n", "--- apply ok\n",
        "--- the new core serves (version 3.0.1-native)\n",
        "--- the new core serves on (version 3.0.1-native), 60 s after its proof\n"}},
      // Whatever the helper started goes with the refused release; the previous core it brought
      // back is left serving.
      {"release exits at once", helperForm + "echo cannot serve here >&2\nexit 3\n", Kill::NONE, true, false, 1,
       {"installed every program; starting the new core\n",
        "the new version does not serve: it exited with status 3 at its start\n",
        "--- rolled back to the previous version\n", "--- the previous core serves again (version 3.0.1-native)\n",
        "the apply helper ended with status 1\n", "--- the previous core serves on (version 3.0.1-native)\n"}},
      {"helper fails after its start window", "#!/bin/sh\n[ \"$1\" = --apply-update ] && sleep 4\nexit 1\n", Kill::NONE,
       true, false, 1, {"the apply helper ended with status 1\n", "--- the installed core serves again (version 3.0.1-native)\n"}},
      {"helper killed before it installs", "", Kill::HELPER_BEFORE_INSTALL, true, false, 1,
       {"the apply helper was ended by signal 9\n", "--- the installed core serves again (version 3.0.1-native)\n"}},
      {"helper killed during the proof", "", Kill::HELPER_IN_PROOF, true, false, 1,
       {"watching it for 10 s\n", "the apply helper was ended by signal 9\n", "process(es) the refused release started\n",
        "--- rolled back to the previous version (qm-browser-host, qm-executor-ui, qm-plugin-supervisor, qm-vodevuva)\n",
        "--- the installed core serves again (version 3.0.1-native)\n"}},
      {"helper killed during the rollback", helperForm + "exit 3\n", Kill::HELPER_IN_ROLLBACK, true, false, 1,
       {"rolling back\n", "the apply helper was ended by signal 9\n"}},
      // Its core dies 5 s after its first answer.
      {"release dies 5 s after serving",
       helperForm + "\"$REAL\" \"$@\" &\nuntil grep -q 'watching it for' \"$INSTALL/update-apply.log\"; do sleep 0.1; done\n"
                    "sleep 5\nkill -9 $!\n",
       Kill::NONE, true, false, 1,
       {"watching it for 10 s\n", "the new version does not serve: it stopped ",
        "--- rolled back to the previous version\n", "--- the previous core serves again (version 3.0.1-native)\n",
        "--- the previous core serves on (version 3.0.1-native)\n"}},
      {"release never answers status", helperForm + "XDG_RUNTIME_DIR=$DATA exec \"$REAL\" \"$@\"\n", Kill::NONE, true,
       false, 1,
       {"the new version does not serve: it did not hold its data folder and answer status within 30 s",
        "rolling back\n", "process(es) the refused release started\n", "--- rolled back to the previous version\n",
        "--- the previous core serves again (version 3.0.1-native)\n"}},
      // Its helper hangs before it replaces anything: given up once the old core has stopped.
      {"helper hangs before it replaces", "#!/bin/sh\n[ \"$1\" = --apply-update ] && sleep 600\nexit 3\n", Kill::NONE, true,
       false, 1,
       {"the apply helper did nothing for 40 s after the previous core stopped", "process(es) the refused release started\n",
        "--- the installed core serves again (version 3.0.1-native)\n"}},
      // Its core is `flock` on the data folder's lock: the child `sleep` inherits the lock.
      {"a child inherits the lock", helperForm + "exec flock \"$DATA/vodevuva.lock\" sleep 600\n", Kill::NONE, true, false, 1,
       {"the new version does not serve: it did not hold its data folder and answer status within 30 s",
        "process(es) the refused release started\n", "--- rolled back to the previous version\n",
        "--- the previous core serves again (version 3.0.1-native)\n",
        "--- the previous core serves on (version 3.0.1-native)\n"}},
      // Its core serves another data folder on the same socket: its answer proves nothing.
      {"a stray core on the socket", helperForm + "exec \"$REAL\" --data-dir \"$DATA-other\" --serve\n", Kill::NONE, true,
       false, 1,
       {"installed every program; starting the new core\n",
        "the new version does not serve: it did not hold its data folder and answer status within 30 s",
        "process(es) the refused release started\n", "--- rolled back to the previous version\n"}},
      // The guard's own links take the backup's place.
      {"release removes the backup", helperForm + "rm -rf \"$INSTALL/.previous\"\nexit 3\n", Kill::NONE, true, false, 1,
       {"the new version does not serve: it exited with status 3 at its start\n",
        "rollback: the backup $INSTALL/.previous is missing; taking the programs from $INSTALL/.previous.kept\n",
        "--- rolled back to the previous version\n", "--- the previous core serves again (version 3.0.1-native)\n",
        "--- the previous core serves on (version 3.0.1-native)\n"}},
      // And the guard's links too: what the guard holds open goes back.
      {"release removes the backup and the guard's links",
       helperForm + "rm -rf \"$INSTALL/.previous\" \"$INSTALL/.previous.kept\"\nexit 3\n", Kill::NONE, true, false, 1,
       {"the new version does not serve: it exited with status 3 at its start\n",
        "rollback: the backup $INSTALL/.previous is missing\n",
        "the refused release is left installed and nothing of it runs\n",
        "put back qm-vodevuva from the guard's own descriptor\n",
        "put back qm-browser-host from the guard's own descriptor\n",
        "--- rolled back to the previous version (qm-browser-host, qm-executor-ui, qm-plugin-supervisor, qm-vodevuva)\n",
        "--- the installed core serves again (version 3.0.1-native)\n"}},
      // Once proven, its core kills the guard watching it on and ends (done here by the test, so
      // that the core installed is the built one): the marker left on disk makes the next start
      // put the previous programs back.
      {"release kills its guard after the proof", "", Kill::GUARD_AND_CORE_AFTER_PROOF, true, false, -1,
       {"--- apply ok\n",
        "--- repairing an interrupted apply (it had set aside qm-browser-host, qm-executor-ui, qm-plugin-supervisor, "
        "qm-vodevuva)\n",
        "--- repair ok (install back on the previous version)\n"},
       false, true},
      // Its core is the previous one: what answers proves nothing of the release.
      {"release runs the previous core", helperForm + "exec \"$INSTALL/.previous/qm-vodevuva\" \"$@\"\n", Kill::NONE, true,
       false, 1,
       {"--- apply ok\n", "the apply helper reported success but the release does not serve (the core that answers runs ",
        ", a program of the previous version): the release is refused\n",
        "--- rolled back to the previous version (qm-browser-host, qm-executor-ui, qm-plugin-supervisor, qm-vodevuva)\n",
        "--- the installed core serves again (version 3.0.1-native)\n"}},
      // Its core fills the file system install and data share, and exits: the previous programs
      // go back by renames, and the release is never started again.
      {"release fills the disk", helperForm + "cat /dev/zero > \"$DATA/fill\" 2>/dev/null\nexit 3\n", Kill::NONE, true,
       false, 1, {"installed every program; starting the new core\n"}, true},
  };
  return rows;
}

// One case per row, each up to a minute or two. However the hand-over goes (the release's helper fails, is killed at any step, or the release
// does not serve), the guard and the helper leave a core of a named version serving within the
// helper's bounds, the log says which and why, and the next start finds a consistent install.
// Only a release that takes away the backup leaves none: then the log says the rollback failed
// and nothing of the release holds the data folder.
class HeadlessApply : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HeadlessApply, EndsWithAServingCore) {
  const ApplyRow& row = applyRows()[GetParam()];
  const std::string& helperForm = kHelperForm;
  // A file system of a given size takes root to make, in a mount namespace of the test's own.
  if (row.smallDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own takes root";
    switch (inOwnMountNamespace()) {
      case MountNamespace::RAN_THERE: return;
      case MountNamespace::UNAVAILABLE: GTEST_SKIP() << "no mount namespace to be had";
      case MountNamespace::INSIDE: break;
    }
  }
  {
    SCOPED_TRACE(row.name);
    HeadlessInstall t(row.smallDisk);
    if (row.smallDisk && !t.mounted) GTEST_SKIP() << "no small file system to be had: " << std::strerror(errno);
    auto fill = [&t](std::string text) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"$REAL", (t.dir / "bin" / "qm-vodevuva").string()},
                                       {"$INSTALL", t.install.string()},
                                       {"$DATA", t.data.string()},
                                       {"$GUARDPID", (t.dir / "guard.pid").string()}})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      return text;
    };
    pid_t old = 0;
    ASSERT_TRUE(t.startOldCore(&old)) << t.scene();
    fs::create_directories(t.staged);
    for (const char* name : {"qm-vodevuva", "qm-plugin-supervisor", "qm-executor-ui", "qm-browser-host"})
      HeadlessInstall::place(t.install / name, t.staged / name);
    if (!row.stagedCore.empty()) {
      fs::remove(t.staged / "qm-vodevuva");
      test::writeFile(t.staged / "qm-vodevuva", fill(row.stagedCore));
      fs::permissions(t.staged / "qm-vodevuva", fs::perms(0755));
    }
    // Whether the release's core is what is installed.
    auto releaseInstalled = [&] {
      return !row.stagedCore.empty() && test::readFile(t.install / "qm-vodevuva") == fill(row.stagedCore);
    };
    struct stat before {};
    ASSERT_EQ(::stat((t.install / "qm-vodevuva").c_str(), &before), 0);
    // The installed version's guard, as the old core starts it; past its hand-over deadline.
    const pid_t guard = t.start({(t.install / "qm-vodevuva").string(), "--apply-guard", "0", t.staged.string(),
                                 t.install.string(), (t.install / "qm-vodevuva").string(), std::to_string(old),
                                 "--data-dir", t.data.string(), "--serve"},
                                t.dir / "guard.txt");
    test::writeFile(t.dir / "guard.pid", std::to_string(guard));
    ASSERT_TRUE(t.waitFor([&] { return t.helperPid() > 0; })) << t.scene();
    const bool realHelper = row.stagedCore.empty() || row.stagedCore.rfind(helperForm, 0) == 0;
    if (realHelper) {
      // However long the old core takes to stop, nothing is replaced while it holds the folder.
      ASSERT_TRUE(t.waitFor([&] { return t.logged("waiting for the previous core"); })) << t.scene();
      struct stat now {};
      ASSERT_EQ(::stat((t.install / "qm-vodevuva").c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, before.st_ino);
      EXPECT_FALSE(t.status().empty());
    }
    if (row.kill == Kill::HELPER_BEFORE_INSTALL) ::kill(t.helperPid(), SIGKILL);
    const double stoppedAt = bootSeconds();
    ::kill(old, SIGTERM);
    if (row.kill == Kill::HELPER_IN_PROOF) {
      ASSERT_TRUE(t.waitFor([&] { return t.logged("watching it for"); })) << t.scene();
      ::kill(t.helperPid(), SIGKILL);
    }
    if (row.kill == Kill::HELPER_IN_ROLLBACK) {
      ASSERT_TRUE(t.waitFor([&] { return t.logged("rolling back"); })) << t.scene();
      ::kill(t.helperPid(), SIGKILL);
    }
    if (row.kill == Kill::GUARD_AND_CORE_AFTER_PROOF) {
      ASSERT_TRUE(t.waitFor([&] { return t.logged("--- the new core serves (version"); })) << t.scene();
      ::kill(guard, SIGKILL);
      const std::int64_t core = detail::flockHolder(t.data / kDataFolderLock);
      if (core > 0) ::kill(static_cast<pid_t>(core), SIGKILL);
      ASSERT_TRUE(t.waitFor([&] { return detail::flockHolder(t.data / kDataFolderLock) == 0; })) << t.scene();
      EXPECT_TRUE(fs::exists(t.install / ".apply-incomplete")) << t.scene();
    }
    const int guardExit = t.waitExit(guard);
    if (row.guardExit != -1) {
      ASSERT_NE(guardExit, -1) << "the guard did not exit by itself in time\n" << t.scene();
    }
    EXPECT_EQ(guardExit, row.guardExit) << t.scene();
    if (row.nextStart) {
      // What a device does after a reboot or a crash: the installed core starts.
      t.start({(t.install / "qm-vodevuva").string(), "--data-dir", t.data.string(), "--serve"}, t.dir / "next.txt");
      ASSERT_TRUE(t.waitFor([&] { return t.status().find("\"version\":\"3.0.1-native\"") != std::string::npos; }))
          << t.scene() << test::readFile(t.dir / "next.txt");
    }
    const std::string text = t.log();
    std::size_t at = 0;
    for (const auto& line : row.logged) {
      at = text.find(fill(line), at);
      EXPECT_NE(at, std::string::npos) << fill(line) << "\n" << text;
      if (at == std::string::npos) at = 0;
    }
    // Every line has its time and its apply's id: the guard's and its helper's are one.
    EXPECT_EQ(text.find("(no time) "), std::string::npos) << text;
    const std::string raw = test::readFile(t.install / "update-apply.log");
    const std::string guardId = test::applyIdOf(raw, "the apply helper ");
    if (!guardId.empty() && raw.find("--- apply start:") != std::string::npos) {
      EXPECT_EQ(test::applyIdOf(raw, "--- apply start:"), guardId) << raw;
    }
    if (row.nextStart) {
      EXPECT_NE(test::applyIdOf(raw, "--- repairing an interrupted apply"), guardId) << raw;
    }
    // Nothing of the refused release runs on, its helper's waiter included.
    if (row.guardExit == 1) {
      EXPECT_TRUE(test::processesNaming(t.staged.string() + "/qm-vodevuva --apply-update").empty()) << t.scene();
    }
    // The previous core the helper brought back is left serving: nothing ends it or starts
    // another (only the release's waiter above it ends). (On the small file system the cores run
    // through scripts, and the guard knows the previous core by the file it runs.)
    const auto broughtBack = text.find("--- the previous core serves again");
    if (broughtBack != std::string::npos && !row.smallDisk) {
      EXPECT_EQ(text.find("relaunched", broughtBack), std::string::npos) << text;
      EXPECT_EQ(text.find("which held the data folder", broughtBack), std::string::npos) << text;
      EXPECT_NE(text.find("--- the previous core serves on", broughtBack), std::string::npos) << text;
    }
    const std::int64_t serving = detail::flockHolder(t.data / kDataFolderLock);
    // Nothing of a refused release runs on: no stray core keeps another folder.
    EXPECT_EQ(detail::flockHolder(t.dir / "data-other" / kDataFolderLock), 0) << t.scene();
    if (row.serves) {
      const std::string answer = t.status();
      EXPECT_NE(answer.find("\"version\":\"3.0.1-native\""), std::string::npos) << answer << text;
      EXPECT_GT(serving, 0);
      EXPECT_NE(serving, old);
      // However the release failed, the core that serves was started within a minute of the
      // old core's stop.
      if (serving > 0) {
        EXPECT_LT(startedAtBootSeconds(static_cast<pid_t>(serving)) - stoppedAt, 60.0) << t.scene();
      }
      // And it goes on serving: nothing left of the hand-over ends it.
      EXPECT_FALSE(t.status().empty());
      EXPECT_EQ(detail::flockHolder(t.data / kDataFolderLock), serving) << t.scene();
    } else {
      EXPECT_EQ(serving, 0) << text;
    }
    EXPECT_EQ(releaseInstalled(), row.releaseStays) << text;
    if (row.nextStart) {
      // The previous core itself is back, not a copy.
      struct stat now {};
      ASSERT_EQ(::stat((t.install / "qm-vodevuva").c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, before.st_ino);
    }
    EXPECT_FALSE(fs::exists(t.install / ".apply-incomplete")) << text;
    EXPECT_FALSE(fs::exists(t.install / ".previous.kept")) << text;
    EXPECT_FALSE(fs::exists(t.staged));
    // The next start finds nothing to repair and the same programs installed.
    std::string command;
    for (const auto& e : t.environment()) command += e + " ";
    test::runShell(command + "timeout -k 5 60 " + (t.install / "qm-vodevuva").string() + " --data-dir " + t.data.string() + " --status");
    EXPECT_EQ(t.log(), text);
    EXPECT_EQ(releaseInstalled(), row.releaseStays);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HeadlessApply, ::testing::Range<std::size_t>(0, applyRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = applyRows()[param.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The old core serving, a release staged whose helper is `helper` (script text with "$REAL" for
// the built core), and the installed version's guard started as the old core starts it, with its
// hand-over deadline well ahead (a loaded machine may take seconds to start it).
struct HandOver {
  explicit HandOver(const std::string& helper) {
    started = t.startOldCore(&old);
    fs::create_directories(t.staged);
    for (const char* name : {"qm-plugin-supervisor", "qm-executor-ui", "qm-browser-host"})
      HeadlessInstall::place(t.install / name, t.staged / name);
    std::string text = helper;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$REAL", (t.dir / "bin" / "qm-vodevuva").string()},
                                     {"$DATA", t.data.string()}})
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    test::writeFile(t.staged / "qm-vodevuva", text);
    fs::permissions(t.staged / "qm-vodevuva", fs::perms(0755));
    ::stat((t.install / "qm-vodevuva").c_str(), &before);
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::steady_clock::now() + 30s).time_since_epoch()).count();
    guard = t.start({(t.install / "qm-vodevuva").string(), "--apply-guard", std::to_string(deadline), t.staged.string(),
                     t.install.string(), (t.install / "qm-vodevuva").string(), std::to_string(old), "--data-dir",
                     t.data.string(), "--serve"},
                    t.dir / "guard.txt");
  }
  bool installUnchanged() {
    struct stat now {};
    return ::stat((t.install / "qm-vodevuva").c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           !fs::exists(t.install / ".apply-incomplete");
  }
  HeadlessInstall t;
  pid_t old = 0;
  pid_t guard = 0;
  bool started = false;
  struct stat before {};
};

// A helper that forks and exits 0 at once: the guard ends with it in its start window, the old
// core serves on, and the fork, which would have replaced the install later, is ended with it.
TEST(HeadlessHandOver, AHelperThatForksAndExitsLeavesNothingRunning) {
  HandOver h("#!/bin/sh\n[ \"$1\" = --apply-update ] || exit 3\n"
             "sh -c 'sleep 3; exec \"$@\"' \"$DATA-forked-helper\" \"$REAL\" \"$@\" &\nexit 0\n");
  ASSERT_TRUE(h.started) << h.t.scene();
  EXPECT_EQ(h.t.waitExit(h.guard), 0) << h.t.scene();
  EXPECT_TRUE(test::processesNaming(h.t.dir.path().string() + "/data-forked-helper").empty()) << h.t.scene();
  EXPECT_NE(h.t.log().find("the apply helper ended at its start with status 0; ended "), std::string::npos) << h.t.scene();
  EXPECT_NE(h.t.log().find(" process(es) it left running; the previous core serves on\n"), std::string::npos)
      << h.t.scene();
  EXPECT_EQ(detail::flockHolder(h.t.data / kDataFolderLock), h.old);
  EXPECT_NE(h.t.status().find("\"version\":\"3.0.1-native\""), std::string::npos);
  EXPECT_TRUE(h.installUnchanged());
}

// A helper that kills its guard: nothing is replaced while the old core serves on, and once
// that core has handed over, the installed programs start again.
TEST(HeadlessHandOver, AHelperThatKillsItsGuardReplacesNothing) {
  HandOver h("#!/bin/sh\n[ \"$1\" = --apply-update ] || exit 3\nkill -9 $PPID\nexec \"$REAL\" \"$@\"\n");
  ASSERT_TRUE(h.started) << h.t.scene();
  EXPECT_EQ(h.t.waitExit(h.guard), -1);
  ASSERT_TRUE(h.t.waitFor([&] { return h.t.logged("the guard of this apply has gone: nothing replaced\n"); }))
      << h.t.scene();
  EXPECT_TRUE(h.installUnchanged());
  EXPECT_EQ(detail::flockHolder(h.t.data / kDataFolderLock), h.old);
  ::kill(h.old, SIGTERM);
  ASSERT_TRUE(h.t.waitFor([&] { return h.t.logged("--- apply FAILED; the previous core serves (version 3.0.1-native)\n"); }))
      << h.t.scene();
  EXPECT_TRUE(h.installUnchanged());
  const std::int64_t serving = detail::flockHolder(h.t.data / kDataFolderLock);
  EXPECT_GT(serving, 0);
  EXPECT_NE(serving, h.old);
  EXPECT_NE(h.t.status().find("\"version\":\"3.0.1-native\""), std::string::npos);
  EXPECT_EQ(h.t.log().find("installed qm-"), std::string::npos) << h.t.scene();
}

// The release's supervisor probe runs before the hand-over, below the installed version: a daemon
// it leaves (double-forked, in a session of its own) ends once the probe has returned, whether
// the probe passed or not, and the refused release is removed at once.
TEST_F(UpdateMethods, WhatTheSupervisorProbeLeavesEndsWithItsRefusal) {
  struct Row {
    const char* name;
    std::string probeExit, helper, error;
  };
  const std::vector<Row> rows = {
      {"probe fails", "exit 3", "", "更新包中的 qm-plugin-supervisor 无法运行（退出码 3），未安装"},
      {"probe passes, helper fails", "exit 0", "#!/bin/sh\nexit 1\n", "更新程序启动后即退出（退出码 1），未安装"},
  };
  build();
  runLoop();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.clear();
    }
    const std::string daemon = (dir / "probe-daemon").string();
    const std::string written = (dir / "daemon-wrote").string();
    publish("", row.helper,
            "#!/bin/sh\n[ \"$1\" = --probe ] || exit 127\n"
            "( setsid sh -c 'sleep 5; echo late > " + written + "' " + daemon + " </dev/null >/dev/null 2>&1 & )\n" +
                row.probeExit + "\n");
    call("updates.check");
    EXPECT_EQ(call("updates.install").result, (json{{"started", true}}));
    ASSERT_TRUE(waitForStage("failed"));
    EXPECT_EQ(updateEvents().back()["installError"], row.error);
    // Ended by the time the refusal is reported.
    EXPECT_TRUE(test::processesNaming(daemon).empty());
    EXPECT_FALSE(fs::exists(dir / "data" / "updates" / "unpack-3.2.0"));
    EXPECT_EQ(call("status").result["version"], "3.0.1-native");
    // Nothing of it writes later.
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(fs::exists(written));
  }
}

// A start with no update to repair writes nothing into the program folder.
TEST(UpdateProgram, APlainStartWritesNothingIntoTheProgramFolder) {
  test::TempDir dir;
  const fs::path install = dir / "install";
  fs::create_directories(install);
  HeadlessInstall::place(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
  const test::ShellResult r =
      test::runShell("HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() + " XDG_RUNTIME_DIR=" +
                     dir.path().string() + " " + (install / "qm-vodevuva").string() + " --data-dir " +
                     (dir / "data").string() + " --status 2>&1");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"qm-vodevuva"}) << r.out;
}

// An apply cut short while a stopped process holds the install's lock: the start waits a bounded
// time, ends the holder, puts the previous programs back and says so; a mixed install is never
// served in silence.
TEST(UpdateProgram, AStoppedHolderOfTheApplyLockDoesNotHideACutShortApply) {
  test::TempDir dir;
  const fs::path install = dir / "install";
  fs::create_directories(install / ".previous");
  HeadlessInstall::place(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
  // Two programs of the release in, their previous ones set aside.
  for (const char* name : {"qm-executor-ui", "qm-browser-host"}) {
    test::writeFile(install / name, "#!/bin/sh\necho new\n");
    test::writeFile(install / ".previous" / name, "#!/bin/sh\necho old\n");
  }
  test::writeFile(install / ".apply-incomplete", "999999999\nqm-browser-host\nqm-executor-ui\n");
  // The holder takes the lock through a descriptor it keeps, and stops; `flock`, which took it,
  // has gone.
  const pid_t holder = test::spawnWithOutput(
      {"/bin/sh", "-c", "exec 9>>\"$0\"; flock 9; kill -STOP $$; sleep 600", (install / ".apply.lock").string()},
      {"PATH=/usr/bin:/bin"}, dir / "holder.txt");
  auto stopped = [&] {
    const std::string stat = test::readFile("/proc/" + std::to_string(holder) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stopped());
  ASSERT_NE(detail::flockHolder(install / ".apply.lock"), 0);
  const test::ShellResult r =
      test::runShell("HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() + " XDG_RUNTIME_DIR=" +
                     dir.path().string() + " timeout -k 5 120 " + (install / "qm-vodevuva").string() + " --data-dir " +
                     (dir / "data").string() + " 2>&1");
  EXPECT_EQ(r.code, 2) << r.out;
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (const char* name : {"qm-executor-ui", "qm-browser-host"})
    EXPECT_EQ(test::readFile(install / name), "#!/bin/sh\necho old\n") << name;
  EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
  const std::string log = test::withoutLineTimes(test::readFile(install / "update-apply.log"));
  EXPECT_NE(log.find("--- " + (install / ".apply.lock").string() + " was held by " + std::to_string(holder) + " ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("), stopped for 10 s: ended it\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--- repair ok (install back on the previous version)\n"), std::string::npos) << log;
  EXPECT_EQ(r.out.find("update   :"), std::string::npos) << r.out;
}

// Every entry below `root`, itself included, by type and mode, inode, size, time and bytes.
std::string treeListing(const fs::path& root) {
  std::string out;
  auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out += fs::relative(path, root).string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) +
           " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
    // The built program is known by its inode, size and time; the small state files by their bytes too.
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) out += " " + sha256Hex(test::readFile(path));
    out += "\n";
  };
  add(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  return out;
}

// A look writes nothing: --status on a data folder and an install in each odd state a start
// would mend leaves both, and the key's folder, as they were to the byte, mode and inode, and
// says what the next start will do where it matters.
TEST(UpdateProgram, AStatusChangesNothingInAnyStateItFinds) {
  const std::string settings = "gatewayUrl=http\\://127.0.0.1\\:9\nname=box\n";
  struct Row {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& install)> make;
    std::string said;  // a line of the status
  };
  const std::vector<Row> rows = {
      {"no instance-id beside the settings",
       [&](const fs::path& data, const fs::path&) { test::writeFile(data / "vodevuva.properties", settings); },
       "identity : 设备标识文件 $DATA/instance-id 不存在；下次启动时本机以新的设备标识连接网关"},
      {"an empty instance-id",
       [&](const fs::path& data, const fs::path&) {
         test::writeFile(data / "vodevuva.properties", settings);
         test::writeFile(data / "instance-id", "");
       },
       "identity : 设备标识文件 $DATA/instance-id 已损坏（it is empty），下次启动时原样另存"},
      {"an instance-id that is no id",
       [&](const fs::path& data, const fs::path&) {
         test::writeFile(data / "vodevuva.properties", settings);
         test::writeFile(data / "instance-id", "[1,2,3]");
       },
       "identity : 设备标识文件 $DATA/instance-id 不是设备标识，下次启动时原样另存"},
      {"empty settings",
       [&](const fs::path& data, const fs::path&) { test::writeFile(data / "vodevuva.properties", ""); },
       "settings : 未连接网关：$DATA/vodevuva.properties 已损坏（it is empty），下次启动时原样另存"},
      {"a clear-text token in the settings",
       [&](const fs::path& data, const fs::path&) {
         test::writeFile(data / "vodevuva.properties", settings + "vodevuvaToken=abcdefghijkl\n");
       },
       "token    : ********\n"},
      {"temporaries and open modes for the tidy",
       [&](const fs::path& data, const fs::path&) {
         test::writeFile(data / "vodevuva.properties", settings);
         test::writeFile(data / "instance-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
         test::writeFile(data / "vodevuva.properties.tmp-0123456789abcdef", "half");
         fs::permissions(data / "vodevuva.properties", fs::perms(0644));
       },
       "nodeId   : 0f8fad5b-d9cb-469f-a165-70867728950e\n"},
      {"an apply cut short",
       [&](const fs::path&, const fs::path& install) {
         fs::create_directories(install / ".previous");
         fs::create_directories(install / ".previous.kept");
         test::writeFile(install / ".previous" / "qm-executor-ui", "#!/bin/sh\necho old\n");
         test::writeFile(install / "qm-executor-ui", "#!/bin/sh\necho new\n");
         test::writeFile(install / ".qm-browser-host.update-new", "half");
         test::writeFile(install / ".apply-incomplete", "999999999\nqm-executor-ui\n");
       },
       "update   : an update was cut short and waits to be repaired (it had set aside qm-executor-ui): the next start "
       "that serves "},
      {"nothing yet", [](const fs::path&, const fs::path&) {}, "nodeId   : (none yet: the next start makes one)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path install = dir / "install";
    const fs::path data = dir / "data";
    fs::create_directories(install);
    fs::create_directories(data);
    fs::create_directories(dir / "xdg");
    HeadlessInstall::place(QM_VODEVUVA_PROGRAM, install / "qm-vodevuva");
    row.make(data, install);
    const std::string before = treeListing(dir.path());
    const test::ShellResult r =
        test::runShell("HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() +
                       " XDG_RUNTIME_DIR=" + dir.path().string() + " timeout -k 5 60 " +
                       (install / "qm-vodevuva").string() + " --data-dir " + data.string() + " --status 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(treeListing(dir.path()), before) << r.out;
    std::string said = row.said;
    for (std::size_t at; (at = said.find("$DATA")) != std::string::npos;) said.replace(at, 5, data.string());
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
  }
}


// A start without a token that repairs an apply cut short, ending the refused release's core
// that served its data folder, leaves that folder served: the installed core starts for it
// again, and the start says so, and why it does not serve itself, on its terminal and in the
// status.
TEST(UpdateProgram, AStartThatRepairsAndDoesNotServeLeavesTheFolderItsCore) {
  HeadlessInstall t;
  const fs::path core = t.install / "qm-vodevuva";
  fs::create_directories(t.install / ".previous");
  HeadlessInstall::place(core, t.install / ".previous" / "qm-vodevuva");
  struct stat previous {};
  ASSERT_EQ(::stat(core.c_str(), &previous), 0);
  // The release: a program of its own at the core's name.
  fs::copy_file(QM_VODEVUVA_PROGRAM, t.install / ".release");
  fs::rename(t.install / ".release", core);
  const pid_t release = t.start({core.string(), "--data-dir", t.data.string(), "--serve"}, t.dir / "release.txt");
  ASSERT_TRUE(
      t.waitFor([&] { return detail::flockHolder(t.data / kDataFolderLock) == release && !t.status().empty(); }))
      << t.scene() << test::readFile(t.dir / "release.txt");
  test::writeFile(t.install / ".apply-incomplete", "999999999\nqm-vodevuva\n");

  std::string env;
  for (const auto& e : t.environment()) env += e + " ";
  const test::ShellResult r =
      test::runShell(env + "timeout -k 5 120 " + core.string() + " --data-dir " + t.data.string() + " 2>&1");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("no executor token configured"), std::string::npos) << r.out;
  const std::string again =
      "--- after the repair, the installed core serves " + t.data.string() + " again in place of the refused release's "
      "core it ended";
  EXPECT_NE(r.out.find("--- repair ok (install back on the previous version)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(again), std::string::npos) << r.out;
  t.waitExit(release);  // ended by the repair
  // The folder is served by the previous core itself.
  ASSERT_TRUE(t.waitFor([&] {
    const std::int64_t holder = detail::flockHolder(t.data / kDataFolderLock);
    struct stat exe {};
    return holder > 0 && ::stat(("/proc/" + std::to_string(holder) + "/exe").c_str(), &exe) == 0 &&
           exe.st_ino == previous.st_ino && !t.status().empty();
  })) << t.scene() << r.out;
  const test::ShellResult look =
      test::runShell(env + "timeout -k 5 60 " + core.string() + " --data-dir " + t.data.string() + " --status 2>&1");
  EXPECT_NE(look.out.find("update   : last repair: "), std::string::npos) << look.out;
  EXPECT_NE(look.out.find(again), std::string::npos) << look.out;
}

// Two cores of one install, each serving a data folder of its own on a socket of its own, hand
// over to a release one after the other: the second's guard starts while the first's helper has
// put in the release, or as the first's watch ends. One apply runs at a time; at the end each
// folder has its core, and the second's log says that it waited where it did.
struct SharedInstallRow {
  const char* name;
  std::string firstSays;  // the second hands over once the first's log says this
  bool waits;
};

void handOverBesideAnotherCore(const SharedInstallRow& row) {
  SCOPED_TRACE(row.name);
  HeadlessInstall t;
  const fs::path data2 = t.dir / "data2";
  const fs::path staged2 = data2 / "updates" / "unpack-3.2.0";
  fs::create_directories(t.dir / "run-b");
  fs::permissions(t.dir / "run-b", fs::perms::owner_all);
  test::seedRecentUpdateCheck(data2);
  std::vector<std::string> envB = t.environment();
  std::string shellB;
  for (auto& e : envB) {
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (t.dir / "run-b").string();
    shellB += e + " ";
  }
  auto statusB = [&] {
    const test::ShellResult r =
        test::runShell(shellB + "timeout -k 5 60 " + qm::test::shellQuoted(QM_IPC_PROGRAM) + " status 2>&1");
    return r.code == 0 ? r.out : std::string();
  };
  auto startB = [&](std::vector<std::string> args, const fs::path& out) {
    const pid_t pid = test::spawnWithOutput(std::move(args), envB, out);
    t.children.push_back(pid);
    return pid;
  };
  // The core that serves the second folder at the end is the test's to stop.
  struct EndServing {
    fs::path lock;
    ~EndServing() {
      const std::int64_t serving = detail::flockHolder(lock);
      if (serving <= 0) return;
      ::kill(static_cast<pid_t>(serving), SIGTERM);
      if (!test::waitProcessGone(static_cast<pid_t>(serving), 60s)) ::kill(static_cast<pid_t>(serving), SIGKILL);
    }
  } endServing{data2 / kDataFolderLock};

  pid_t oldA = 0;
  ASSERT_TRUE(t.startOldCore(&oldA)) << t.scene();
  const pid_t oldB =
      startB({(t.install / "qm-vodevuva").string(), "--data-dir", data2.string(), "--serve"}, t.dir / "old-b.txt");
  ASSERT_TRUE(t.waitFor([&] { return detail::flockHolder(data2 / kDataFolderLock) == oldB && !statusB().empty(); }))
      << t.scene() << test::readFile(t.dir / "old-b.txt");
  // The second's release: the programs as they were before the first's.
  fs::create_directories(staged2);
  for (const char* name : {"qm-vodevuva", "qm-plugin-supervisor", "qm-executor-ui", "qm-browser-host"})
    HeadlessInstall::place(t.install / name, staged2 / name);
  const std::string core = (t.install / "qm-vodevuva").string();
  const pid_t guardA = t.handOver(oldA);
  ASSERT_NE(guardA, 0) << t.scene();
  ASSERT_TRUE(t.waitFor([&] { return t.logged(row.firstSays); })) << t.scene();
  // The second core hands over and stops, as the first did.
  const pid_t guardB = startB({core, "--apply-guard", "0", staged2.string(), t.install.string(), core,
                               std::to_string(oldB), "--data-dir", data2.string(), "--serve"},
                              t.dir / "guard-b.txt");
  ::kill(oldB, SIGTERM);
  EXPECT_EQ(t.waitExit(guardA), 0) << t.scene();
  EXPECT_NE(t.waitExit(guardB), -1) << t.scene();

  const std::string raw = test::readFile(t.install / "update-apply.log");
  const std::string idA = test::applyIdOf(raw, "--- apply start:");
  const std::string waited = "another update is being applied in " + t.install.string() +
                             ": this one is not started; the installed core starts again once it is over";
  const std::string idB = test::applyIdOf(raw, waited);
  if (row.waits) {
    ASSERT_FALSE(idB.empty()) << raw;
    EXPECT_NE(idB, idA) << raw;
    bool servedAgain = false;
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);)
      servedAgain = servedAgain ||
                    line.find("[" + idB + "] --- the installed core serves again (version 3.0.1-native)") !=
                        std::string::npos;
    EXPECT_TRUE(servedAgain) << raw;
  }
  // One apply at a time: a second apply starts only after the first's watch has ended.
  const auto firstEnds = raw.find("--- the new core serves on (version ");
  const auto secondStarts = raw.find("--- apply start:", raw.find("--- apply start:") + 1);
  EXPECT_NE(firstEnds, std::string::npos) << raw;
  if (secondStarts != std::string::npos) {
    EXPECT_LT(firstEnds, secondStarts) << raw;
  }
  // Each folder has its core, answering on its own socket.
  EXPECT_GT(detail::flockHolder(t.data / kDataFolderLock), 0) << t.scene();
  EXPECT_GT(detail::flockHolder(data2 / kDataFolderLock), 0) << t.scene();
  EXPECT_NE(t.status().find("\"version\":\"3.0.1-native\""), std::string::npos) << t.scene();
  EXPECT_NE(statusB().find("\"version\":\"3.0.1-native\""), std::string::npos) << t.scene();
  EXPECT_FALSE(fs::exists(t.install / ".apply-incomplete")) << t.scene();
}

TEST(HeadlessHandOver, ASecondCoreHandingOverDuringTheFirstsApplyWaitsAndServesAgain) {
  handOverBesideAnotherCore({"during the first's apply", "installed every program; starting the new core\n", true});
}

TEST(HeadlessHandOver, ASecondCoreHandingOverAsTheFirstsWatchEndsServes) {
  handOverBesideAnotherCore({"as the first's watch ends", "--- the new core serves on (version ", false});
}

// A proven release stays proven when its marker cannot be removed: the install turns read-only
// during the guard's watch (a read-only bind mount over it), the guard keeps the proof in the
// data folder, and once the install can be written again, the next start keeps the release and
// removes the marker.
TEST(HeadlessHandOver, AReleaseProvenWhileTheInstallIsReadOnlyStays) {
  switch (inOwnMountNamespace()) {
    case MountNamespace::RAN_THERE: return;
    case MountNamespace::UNAVAILABLE:
      GTEST_SKIP() << "no mount namespace to be had, so no read-only mount over the install";
    case MountNamespace::INSIDE: break;
  }
  HeadlessInstall t;
  pid_t old = 0;
  ASSERT_TRUE(t.startOldCore(&old)) << t.scene();
  struct stat before {};
  ASSERT_EQ(::stat((t.install / "qm-vodevuva").c_str(), &before), 0);
  const std::string core = (t.install / "qm-vodevuva").string();
  const pid_t guard = t.handOver(old);
  ASSERT_NE(guard, 0) << t.scene();
  ASSERT_TRUE(t.waitFor([&] { return t.logged("; watching it for 60 s\n"); })) << t.scene();
  // Read-only from here on, for every process of this namespace.
  const std::string install = t.install.string();
  ASSERT_EQ(::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{install};
  ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  EXPECT_EQ(t.waitExit(guard), 0) << t.scene();
  const std::string proven = (t.data / "update-proven").string();
  EXPECT_TRUE(t.logged("cannot remove the apply marker " + install + "/.apply-incomplete: Read-only file system; the "
                       "proof is kept in " + proven + " for the next start\n"))
      << t.scene();
  EXPECT_TRUE(t.logged("--- the new core serves on (version 3.0.1-native)")) << t.scene();
  ::umount2(install.c_str(), MNT_DETACH);
  ASSERT_TRUE(fs::exists(t.install / ".apply-incomplete"));

  // Writable again: the next start keeps the release.
  std::string env;
  for (const auto& e : t.environment()) env += e + " ";
  const test::ShellResult look =
      test::runShell(env + "timeout -k 5 60 " + core + " --data-dir " + t.data.string() + " --status 2>&1");
  EXPECT_NE(
      look.out.find("is left by an apply whose release was proven: the next start removes it and the release stays"),
      std::string::npos)
      << look.out;
  const std::int64_t serving = detail::flockHolder(t.data / kDataFolderLock);
  ASSERT_GT(serving, 0) << t.scene();
  ::kill(static_cast<pid_t>(serving), SIGTERM);
  ASSERT_TRUE(test::waitProcessGone(static_cast<pid_t>(serving), 60s));
  t.start({core, "--data-dir", t.data.string(), "--serve"}, t.dir / "next.txt");
  ASSERT_TRUE(t.waitFor([&] { return t.status().find("\"version\":\"3.0.1-native\"") != std::string::npos; }))
      << t.scene() << test::readFile(t.dir / "next.txt");
  EXPECT_TRUE(t.logged(" was left by an apply whose release was proven: removed, the release stays\n")) << t.scene();
  EXPECT_FALSE(fs::exists(t.install / ".apply-incomplete"));
  EXPECT_FALSE(fs::exists(t.data / "update-proven"));
  struct stat now {};
  ASSERT_EQ(::stat(core.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, before.st_ino) << "the release's core is what stays installed";
}

}  // namespace
}  // namespace qm
