/*
 * Runs the market.* methods of a core against a loopback peer standing in for the market hosts,
 * and checks the answers, the broadcast events and the calls made on the extension hosts. Packages
 * are offered first, then a method is called. An install answers as soon as its job has started,
 * so a test waits for the core to be idle before it reads how the job ended from the events. Gates
 * hold the peer's answers so that a job or fetch can be observed halfway. Most tests call the core
 * directly; the last two go through its socket, where the order of answers matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../apps/zip_builder.h"
#include "apps/local_market.h"
#include "core_fixture.h"
#include "foundation/log.h"
#include "disk_hosts.h"
#include "ipc_peer.h"
#include "peers/market_peer.h"
#include "peers/test_pki.h"
#include "platform/host_routes.h"
#include "platform/tls_trust.h"
#include "protocol/envelope.h"
#include "protocol/socket_path.h"
#include "support/eventually.h"

namespace qm {
namespace {

using json = nlohmann::json;
using Host = test::MarketPeer::Host;
namespace fs = std::filesystem;

using Answer = test::UiAnswer;

class MarketMethods : public test::CoreFixture {
 protected:
  // This body runs before the members are destroyed, so a waiting fetch is let go while the peer
  // still exists. A test that passed has opened its gate already, and open() is then simply called
  // again.
  ~MarketMethods() override {
    // A failed test may leave a fetch held.
    for (const auto& held : {catalogueHeld, artifactHeld})
      if (held) held->open();
  }
  // The CA and both routes are in place before the core is made: requests to the real market host
  // names on port 443 land on the peer's own ports, with certificates from the test PKI.
  void SetUp() override {
    pf::addTrustedCaFile(test::testPki().caFile);
    pf::routeHostToLoopback(kMarketHost, 443, peer.port(Host::Market));
    pf::routeHostToLoopback(kMarketGatewayHost, 443, peer.port(Host::Gateway));
    makeCore(test::gatewaySettings("http://127.0.0.1:9"));
    core->setEventBroadcaster([this](const std::string& event, const json& data) {
      // An install is still running when its call returns, so events can arrive while the test's
      // thread reads the list.
      std::lock_guard lock(eventsMutex);
      events.push_back(event + " " + data.dump());
    });
    hosts = std::make_shared<test::DiskHosts>(services->apps);
    core->setAppHosts(hosts);
  }

  // Returns the bytes of the archive, not its path. The archive holds nothing but the manifest and
  // stays in the scratch folder as id-version.zip.
  std::string package(const std::string& id, const std::string& version, const std::string& serial) {
    const fs::path file = scratch.path() / (id + "-" + version + ".zip");
    const json manifest{{"schemaVersion", "quenmark.app/v2"}, {"kind", "PROCESS_APP"}, {"packageId", id},
                        {"version", version},                 {"serial", serial}};
    test::writeArchive(file, {{"plugin.manifest.json", manifest.dump()}});
    return test::readFile(file);
  }
  // Adds one package to what the peer offers. Entries accumulate, and each call serves the whole
  // catalogue again, so a later offer keeps the earlier ones. Tests index the catalogue's apps in
  // the order of these calls: with lib offered before app, app is at index 1.
  void offer(const std::string& id, const std::string& version, std::vector<std::string> dependencies = {}) {
    // The same serial goes into the manifest and the catalogue entry, so the two agree about the
    // package.
    const std::string serial = std::string(8, 'c') + "-cccc-cccc-cccc-" + std::string(12, 'c');
    const std::string zip = package(id, version, serial);
    json e = test::MarketPeer::entry(id, version, "PROCESS_APP", id + ".zip", zip);
    e["serial"] = serial;
    e["dependencies"] = dependencies;
    e["displayName"] = "App " + id;
    entries.push_back(e);
    test::MarketPeer::Script artifact;
    artifact.body = zip;
    // The gate is taken as it is at this moment. A test that wants a held answer must set the gate
    // before it calls offer(); one set afterwards holds nothing offered earlier.
    artifact.heldBy = artifactHeld;
    peer.setArtifact(id + ".zip", artifact);
    test::MarketPeer::Script catalogue;
    catalogue.body = test::MarketPeer::document("quenmark.market/v2", entries).dump();
    catalogue.heldBy = catalogueHeld;
    peer.setV2(Host::Market, catalogue);
  }
  // Hands the request to the core on the test's own thread, without the socket. An empty error
  // means the request was accepted; for an install that says only that the job began, and its
  // failure shows up as an event.
  Answer call(const std::string& method, const json& params = json::object()) {
    Answer a;
    a.result = core->handleIpc(method, params, &a.error);
    return a;
  }
  // Polls every 10 ms for at most 60 seconds. The state is read afresh at the end, so a job that
  // finishes right at the deadline still counts as done. True says the job is over, not that it
  // succeeded.
  bool waitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (core->marketInstalling() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !core->marketInstalling();
  }
  // Keeps the events named exactly "market" and cuts off the name and its space, 7 characters:
  // "market {...}" becomes "{...}". The result is a copy, so callers compare it without holding
  // the lock.
  std::vector<std::string> marketEvents() {
    std::lock_guard lock(eventsMutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("market ", 0) == 0) out.push_back(e.substr(7));
    return out;
  }

  test::MarketPeer peer;
  test::TempDir scratch;
  json entries = json::array();
  // Set: the catalogue, or the packages, are answered once they open.
  std::shared_ptr<test::Gate> catalogueHeld;
  std::shared_ptr<test::Gate> artifactHeld;
  std::shared_ptr<test::DiskHosts> hosts;
  // Guards events, which the broadcaster appends to and marketEvents() reads.
  std::mutex eventsMutex;
  std::vector<std::string> events;
};

TEST_F(MarketMethods, AnOnlineInstallReportsAndCallsBackInOrder) {
  offer("lib", "1");
  offer("app", "2", {"lib"});
  // Only app is asked for; lib comes along as its dependency and is installed before it.
  const Answer started = call("market.install", {{"appId", "app"}});
  ASSERT_EQ(started.error, "");
  EXPECT_EQ(started.result, (json{{"started", true}}));
  ASSERT_TRUE(waitIdle());
  // Whole strings can be compared because nlohmann::json keeps object keys sorted, so the same
  // fields always dump in the same order.
  EXPECT_EQ(marketEvents(),
            (std::vector<std::string>{
                R"({"appId":"app","installStage":"downloading","offline":false})",
                R"({"appId":"app","installStage":"completed","installed":[{"packageId":"lib","version":"1"},)"
                R"({"packageId":"app","version":"2"}],"offline":false})"}));
  // Unload before each commit, both hosts rescanned before asking, the plug-in host once more at
  // the end.
  EXPECT_EQ(hosts->calls(), (std::vector<std::string>{"unloadPlugin lib", "unloadPack lib", "scanPlugins", "scanPacks",
                                                      "unloadPlugin app", "unloadPack app", "scanPlugins", "scanPacks",
                                                      "scanPlugins"}));

  // Everything runs at the catalogue's versions now: a second install downloads nothing.
  const std::size_t before = peer.downloads().size();
  ASSERT_EQ(call("market.install", {{"appId", "app"}}).error, "");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(peer.downloads().size(), before);
  // The job still runs and completes; its empty list shows that neither package was installed
  // again.
  EXPECT_NE(marketEvents().back().find(R"("installStage":"completed","installed":[])"), std::string::npos);

  const json view = call("market.catalog").result;
  EXPECT_EQ(view["installing"], false);
  ASSERT_EQ(view["apps"].size(), 2u);
  EXPECT_EQ(view["apps"][1]["installed"], true);
  EXPECT_EQ(view["apps"][1]["installedVersion"], "2");
  EXPECT_EQ(view["apps"][1]["active"], true);
  EXPECT_EQ(view["apps"][1]["updateAvailable"], false);
}

TEST_F(MarketMethods, AnAppThatDoesNotStartFailsTheJobAfterWhatWasInstalled) {
  offer("lib", "1");
  offer("app", "2", {"lib"});
  hosts->breakApp("app");
  ASSERT_EQ(call("market.install", {{"appId", "app"}}).error, "");
  ASSERT_TRUE(waitIdle());
  const auto got = marketEvents();
  ASSERT_EQ(got.size(), 2u);
  const json last = json::parse(got[1]);
  EXPECT_EQ(last["installStage"], "failed");
  EXPECT_EQ(last["installError"], "应用已安装，但无法启动：exit code 3");
  // Only lib is listed: app was put in place but did not start, so the job does not count it as
  // installed, although the catalogue below does.
  EXPECT_EQ(last["installed"], json::parse(R"([{"packageId":"lib","version":"1"}])"));
  // Installed but not running: the catalogue offers to start it again.
  const json view = call("market.catalog").result;
  EXPECT_EQ(view["apps"][1]["installed"], true);
  EXPECT_EQ(view["apps"][1]["active"], false);
  const json apps = call("market.installed").result["apps"];
  ASSERT_EQ(apps.size(), 2u);
  // This list has app before lib, the reverse of the catalogue's order above.
  EXPECT_EQ(apps[0]["id"], "app");
  EXPECT_EQ(apps[0]["active"], false);
  EXPECT_EQ(apps[1]["active"], true);
  // Pins the number of fields in an entry, so adding or dropping one fails here.
  EXPECT_EQ(apps[1].size(), 11u);
}

TEST_F(MarketMethods, OneMarketJobAtATime) {
  artifactHeld = std::make_shared<test::Gate>();  // the install stays under way until it opens
  offer("app", "1");
  ASSERT_EQ(call("market.install", {{"appId", "app"}}).error, "");
  EXPECT_TRUE(core->marketInstalling());
  EXPECT_EQ(call("market.install", {{"appId", "app"}}).error, "已有应用正在安装");
  // A missing file alone does not stop an offline install from starting, so this error can only
  // come from the job under way.
  EXPECT_EQ(call("market.installOffline", {{"path", "/x.zip"}}).error, "已有应用正在安装");
  EXPECT_EQ(call("market.uninstall", {{"appId", "app"}}).error, "正在安装应用，请稍后重试");
  EXPECT_EQ(call("market.catalog").result["installing"], true);
  artifactHeld->open();
  ASSERT_TRUE(waitIdle());
  // Both events belong to the one install that ran; the three refused requests broadcast nothing.
  EXPECT_EQ(marketEvents().size(), 2u);
}

TEST_F(MarketMethods, AnOfflineInstallVerifiesFirst) {
  const fs::path file = scratch.path() / "local.zip";
  test::writeArchive(file, {{"plugin.manifest.json", test::processApp("local.app", "5").dump()}});
  ASSERT_EQ(call("market.installOffline", {{"path", file.string()}}).error, "");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(marketEvents(),
            (std::vector<std::string>{R"({"appId":"","installStage":"verifying","offline":true})",
                                      R"({"appId":"","installStage":"completed","installed":[{"packageId":"local.app",)"
                                      R"("version":"5"}],"offline":true})"}));
  // The peer saw no request at all, so an offline install asks neither for the catalogue nor for a
  // package.
  EXPECT_TRUE(peer.hits().empty());

  // A path to no file is accepted, and the job then fails: the reason arrives in the last event,
  // not in the answer.
  ASSERT_EQ(call("market.installOffline", {{"path", (scratch.path() / "none.zip").string()}}).error, "");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(json::parse(marketEvents().back())["installError"], "Application package file does not exist");
}

// A folder of installed apps that cannot be read lists nothing: an error says why, and every
// install is refused up front rather than started and failed later.
TEST_F(MarketMethods, UnreadableAppsFolderIsNoEmptyList) {
  const fs::path apps = services->apps.dataDirectory() / "apps";
  fs::remove_all(apps);
  fs::create_directories(apps.parent_path());
  // The link's target is never created, so the name exists but leads nowhere. The real folder has
  // to go first, since a link cannot be made over it.
  fs::create_directory_symlink(scratch.path() / "not-mounted", apps);
  const Answer listed = call("market.installed");
  EXPECT_NE(listed.error.find(apps.string()), std::string::npos) << listed.error;
  EXPECT_FALSE(listed.result.contains("apps"));
  const fs::path file = scratch.path() / "offline.zip";
  // A well-formed package, so that the refusal is due to the folder and not to the file.
  test::writeFile(file, package("offline", "1.0.0", std::string(8, 'c') + "-cccc-cccc-cccc-" + std::string(12, 'c')));
  EXPECT_EQ(call("market.installOffline", {{"path", file.string()}}).error, listed.error);
  EXPECT_EQ(call("market.install", {{"appId", "app"}}).error, listed.error);
  // Not found in a folder that cannot be read is not "not installed".
  EXPECT_EQ(call("market.uninstall", {{"appId", "app"}}).error, listed.error);
  EXPECT_FALSE(core->marketInstalling());
  // Removes the link itself. Now there is no apps folder at all, which counts as nothing
  // installed: an empty list and no error.
  fs::remove(apps);
  EXPECT_EQ(call("market.installed").error, "");
  EXPECT_EQ(call("market.installed").result["apps"], json::array());
}

TEST_F(MarketMethods, ParametersAndLifecycle) {
  EXPECT_EQ(call("market.install").error, "请选择要安装的应用");
  EXPECT_EQ(call("market.installOffline").error, "未选择离线应用包");
  EXPECT_EQ(call("market.installOffline", {{"path", "pkg.zip"}}).error, "请提供离线应用包的完整路径");
  for (const char* method : {"market.uninstall", "market.rollback", "market.setEnabled"}) {
    EXPECT_EQ(call(method).error, "请选择要操作的应用") << method;
    EXPECT_EQ(call(method, {{"appId", "ghost"}}).error, "应用未安装") << method;
  }
  const fs::path file = scratch.path() / "local.zip";
  test::writeArchive(file, {{"plugin.manifest.json", test::processApp("local.app", "5").dump()}});
  ASSERT_EQ(call("market.installOffline", {{"path", file.string()}}).error, "");
  ASSERT_TRUE(waitIdle());

  Answer a = call("market.setEnabled", {{"appId", "local.app"}, {"enabled", false}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.result["apps"][0]["disabled"], true);
  EXPECT_EQ(a.result["apps"][0]["active"], false);
  // No "enabled" means enable.
  a = call("market.setEnabled", {{"appId", "local.app"}});
  EXPECT_EQ(a.result["apps"][0]["disabled"], false);
  EXPECT_EQ(a.result["version"], "5");

  // Marks where the rollback's host calls begin, as the list also holds those of the install and
  // of both setEnabled calls.
  const std::size_t callsBefore = hosts->calls().size();
  a = call("market.rollback", {{"appId", "local.app"}});
  EXPECT_EQ(a.error, "没有可回滚的上一版本");
  // Even a refused operation unloads and rescans, so the app runs as before.
  const auto calls = hosts->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
            (std::vector<std::string>{"unloadPlugin local.app", "unloadPack local.app", "scanPlugins", "scanPacks"}));

  a = call("market.uninstall", {{"appId", "local.app"}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.result["apps"], json::array());
  // Lifecycle operations finish within the call and broadcast "changed", with no job to wait for.
  EXPECT_EQ(marketEvents().back(), R"({"appId":"local.app","installStage":"changed"})");
}

// A package's texts reach the log with their control characters shown, never as lines of their own.
TEST_F(MarketMethods, PackageTextsCannotForgeLogLines) {
  const std::string forged = "1\n[00:00:00] ERROR forged";
  // The forged version is installed first and "2" over it, so the rollback leads back to the
  // forged one and has to log it.
  for (const std::string& version : {forged, std::string("2")}) {
    // Named by the length of the version, v25.zip and v1.zip, because the forged text has a line
    // break in it.
    const fs::path file = scratch.path() / ("v" + std::to_string(version.size()) + ".zip");
    test::writeArchive(file, {{"plugin.manifest.json", test::processApp("local.app", version).dump()}});
    ASSERT_EQ(call("market.installOffline", {{"path", file.string()}}).error, "");
    ASSERT_TRUE(waitIdle());
  }
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  const Answer a = call("market.rollback", {{"appId", "local.app"}});
  // The sink refers to locals of this test, so it is taken out before they go, and before the
  // lines are read below.
  setLogSink({});
  ASSERT_EQ(a.error, "");
  // The answer carries the version unchanged; only the log line replaces its line break, turning
  // "1", newline, "[" into "1?[".
  EXPECT_EQ(a.result["version"], forged);
  bool logged = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    logged = logged || line.find("market.rollback: local.app -> 1?[00:00:00] ERROR forged") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(MarketMethods, TheCataloguesFailureIsTheRequestsError) {
  // Nothing has been offered yet, so the peer answers 404 and the status ends up in the request's
  // error.
  EXPECT_EQ(call("market.catalog").error, "无法读取在线应用目录 (HTTP 404)");
  // Without hosts nothing counts as running.
  core->setAppHosts(nullptr);
  offer("app", "1");
  const json view = call("market.catalog").result;
  EXPECT_EQ(view["apps"][0]["installed"], false);
  EXPECT_EQ(view["apps"][0]["installedVersion"], "");
  EXPECT_EQ(view["apps"][0]["displayName"], "App app");
}

// Over the socket, a slow catalogue fetch holds up neither the client that asked nor its status.
TEST_F(MarketMethods, ASlowCatalogueIsAnsweredByIdWhileTheClientIsServed) {
  // Set before offer(), which hands the gate to the catalogue's script.
  catalogueHeld = std::make_shared<test::Gate>();
  offer("app", "1");
  // Set before the core starts listening and before the client works out the default socket name,
  // so both arrive at the same path in the scratch folder.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path().c_str());
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  test::IpcPeer ui(defaultIpcPipeName());
  ASSERT_TRUE(ui.send(ipc::requestLine("cat", "market.catalog", json::object()) + "\n"));
  // Waits until the fetch has reached the peer. Without this, the status could be answered before
  // the catalogue was even asked for, and the test would prove nothing.
  ASSERT_TRUE(test::eventually([&] {
    const auto hits = peer.hits();
    return std::find(hits.begin(), hits.end(), std::string("market ") + test::MarketPeer::kV2Path) != hits.end();
  })) << "the fetch never began";
  // Answered while the fetch is held, well within the hold's own bound.
  ASSERT_TRUE(ui.send(ipc::requestLine("st", "status", json::object()) + "\n"));
  // The first message to arrive must be the status, although the catalogue was requested before
  // it.
  const json status = ui.message(std::chrono::seconds(15));
  EXPECT_EQ(status["id"], "st");
  EXPECT_EQ(status["ok"], true);
  catalogueHeld->open();
  const json catalogue = ui.message(std::chrono::milliseconds(20000));
  EXPECT_EQ(catalogue["id"], "cat");
  ASSERT_EQ(catalogue["ok"], true) << catalogue;
  EXPECT_EQ(catalogue["result"]["apps"][0]["id"], "app");
}

// The lifecycle operations wait on the extension hosts' scan; the connection answers the
// client's other requests meanwhile, and the operation by its id when the scan is done.
TEST_F(MarketMethods, LifecycleOperationsBehindASlowScanAreAnsweredById) {
  const fs::path file = scratch.path() / "local.zip";
  test::writeArchive(file, {{"plugin.manifest.json", test::processApp("local.app", "5").dump()}});
  ASSERT_EQ(call("market.installOffline", {{"path", file.string()}}).error, "");
  ASSERT_TRUE(waitIdle());
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool inside = false;
  bool open = false;
  // Installed only after the offline install is done, which scans as well and would otherwise be
  // stopped here. The callback reports that a scan was reached, then blocks it until release().
  hosts->holdScans([&] {
    std::unique_lock lock(gateMutex);
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return open; });
  });
  const auto release = [&] {
    std::lock_guard lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  };
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path().c_str());
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  test::IpcPeer ui(defaultIpcPipeName());
  // The answer to `id`, passing over the events broadcast meanwhile.
  const auto answerTo = [&](const std::string& id, std::chrono::milliseconds wait) {
    // One deadline covers all messages: each read gets only the time still left, so a stream of
    // events cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const json m = ui.message(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (m.is_null()) break;
      if (m.is_object() && m.value("id", "") == id) return m;
    }
    return json();
  };
  // Only one version is installed, so the rollback has nothing to go back to. It rescans all the
  // same, which is why the answer below is only checked for having come.
  const std::pair<const char*, json> operations[] = {
      {"market.setEnabled", {{"appId", "local.app"}, {"enabled", false}}},
      {"market.rollback", {{"appId", "local.app"}}},
  };
  for (const auto& [method, params] : operations) {
    SCOPED_TRACE(method);
    {
      // Closes the gate again before the request is sent. A flag left from the previous round
      // would make the wait below pass at once. Within a round, open stays true after release(),
      // so further scans of the same operation pass straight through.
      std::lock_guard lock(gateMutex);
      inside = false;
      open = false;
    }
    ASSERT_TRUE(ui.send(ipc::requestLine("op", method, params) + "\n"));
    {
      std::unique_lock lock(gateMutex);
      ASSERT_TRUE(gateChanged.wait_for(lock, test::kHangLimit, [&] { return inside; }))
          << "the operation never reached the scan";
    }
    // Answered while the operation is still held at the scan: a status that waited on it would
    // never come, as nothing lets the operation go before the answer.
    ASSERT_TRUE(ui.send(ipc::requestLine("st", "status", json::object()) + "\n"));
    const json status = answerTo("st", test::kHangLimit);
    EXPECT_EQ(status.value("ok", false), true) << status;
    release();
    const json answer = answerTo("op", test::kHangLimit);
    EXPECT_TRUE(answer.is_object()) << "the operation was not answered";
  }
  // The callback refers to this test's locals, while the hosts belong to the fixture and outlive
  // them.
  hosts->holdScans({});
}

}  // namespace
}  // namespace qm
