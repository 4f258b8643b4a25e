#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "market_fixture.h"

namespace qm::test {
namespace {

using json = nlohmann::json;
using Host = MarketPeer::Host;
namespace fs = std::filesystem;

// A v2 catalogue of process apps served by the market host, each package built for real.
class MarketInstall : public MarketFixture {
 protected:
  // Adds an app to the catalogue and its package to the artifacts.
  void offer(const std::string& id, const std::string& version, std::vector<std::string> dependencies = {},
             std::size_t padding = 0) {
    const std::string serial = serialOf(static_cast<char>('a' + entries.size() % 6));
    const std::string zip = processPackage(archives, id, version, serial, padding);
    json e = MarketPeer::entry(id, version, "PROCESS_APP", id + ".zip", zip);
    e["serial"] = serial;
    e["dependencies"] = dependencies;
    entries.push_back(e);
    peer.setArtifact(id + ".zip", {200, zip});
    publish();
  }
  void publish() { peer.setV2(Host::Market, {200, MarketPeer::document("quenmark.market/v2", entries).dump()}); }

  MarketInstallResult run(const std::string& id, LocalMarket::AlreadyActive active = {}) {
    return market->install(
        id, [this](const AppInstallMetadata& m) { calls.push_back("unload " + m.appId); },
        [this](const AppInstallMetadata& m, std::string*) {
          calls.push_back("activate " + m.appId + " " + m.version);
          return true;
        },
        std::move(active));
  }
  static std::vector<std::string> ids(const MarketInstallResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.installed) out.push_back(m.appId);
    return out;
  }

  json entries = json::array();
  std::vector<std::string> calls;
};

TEST_F(MarketInstall, DependenciesComeFirstInCatalogueOrder) {
  offer("A", "1", {"B", "E"});
  offer("B", "1", {"D"});
  offer("E", "1", {"D"});
  offer("D", "1");
  const MarketInstallResult r = run("A");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ids(r), (std::vector<std::string>{"D", "B", "E", "A"}));
  EXPECT_EQ(peer.downloads(), (std::vector<std::string>{"D.zip", "B.zip", "E.zip", "A.zip"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"unload D", "activate D 1", "unload B", "activate B 1", "unload E",
                                             "activate E 1", "unload A", "activate A 1"}));
  for (const char* id : {"A", "B", "D", "E"}) EXPECT_TRUE(installer->installedPackage(id)) << id;
  // Four transfers took the ids 1 to 4.
  EXPECT_EQ(market->nextRequestId(), "local-market-5");
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(MarketInstall, CyclesAndMissingDependenciesStopBeforeAnyDownload) {
  offer("self", "1", {"self"});
  offer("x", "1", {"y"});
  offer("y", "1", {"x"});
  offer("lost", "1", {"ghost"});
  const struct {
    std::string id;
    std::string want;
  } cases[] = {{"self", "在线应用目录包含循环依赖"},
               {"x", "在线应用目录包含循环依赖"},
               {"lost", "在线应用目录缺少依赖 ghost"},
               {"nobody", "在线应用目录中没有这个应用"}};
  for (const auto& c : cases) {
    const MarketInstallResult r = run(c.id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want) << c.id;
    EXPECT_TRUE(r.installed.empty());
  }
  EXPECT_TRUE(peer.downloads().empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(market->nextRequestId(), "local-market-1");
}

TEST_F(MarketInstall, AlreadyActivePackagesDownloadNothing) {
  offer("lib", "1");
  offer("app", "2", {"lib"});
  std::vector<std::string> asked;
  MarketInstallResult r = run("app", [&](const AppInstallMetadata& m) {
    asked.push_back(m.appId + " " + m.version);
    return true;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.installed.empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"lib 1", "app 2"}));
  EXPECT_TRUE(peer.downloads().empty());

  // Only what is not running yet is fetched and listed.
  r = run("app", [](const AppInstallMetadata& m) { return m.appId == "lib"; });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ids(r), (std::vector<std::string>{"app"}));
  EXPECT_EQ(peer.downloads(), (std::vector<std::string>{"app.zip"}));
}

TEST_F(MarketInstall, TheSecondOfThreeFailingKeepsTheFirstInstalledAndReported) {
  offer("one", "1");
  offer("two", "1");
  offer("three", "1", {"one", "two"});
  peer.setArtifact("two.zip", {404, "gone"});
  MarketInstallResult r = run("three");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "应用包下载失败 (HTTP 404)");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(installer->installedPackage("one"));
  EXPECT_FALSE(installer->installedPackage("three"));
  EXPECT_EQ(peer.downloads(), (std::vector<std::string>{"one.zip", "two.zip"}));

  // An exception half-way (here from a callback) keeps the list too.
  peer.setArtifact("two.zip", {200, processPackage(archives, "two", "1", entries[1]["serial"])});
  r = market->install(
      "three", {},
      [](const AppInstallMetadata& m, std::string*) {
        if (m.appId == "two") throw std::runtime_error("host crashed");
        return true;
      },
      {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "host crashed");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"one"}));
}

TEST_F(MarketInstall, DownloadsAreHeldToTheAnnouncedSizeAndDigest) {
  offer("app", "1", {}, 70000);
  const std::string good = processPackage(archives, "app", "1", entries[0]["serial"], 70000);
  const std::string fileName = "app.zip";
  const struct {
    MarketPeer::Script script;
    std::string want;
  } cases[] = {
      {{200, good + "tail"}, "应用包大小与在线目录不一致"},
      {{200, good.substr(0, good.size() - 1)}, "应用包大小与在线目录不一致"},
      {{200, std::string(good.size(), 'z')}, "Application checksum does not match the catalog"},
      {{503, "busy", 20}, "应用包下载失败 (HTTP 503)"},
      // An error page longer than the package, and one that spans chunks: the status is the reason.
      {{503, std::string(good.size() + 100, 'b')}, "应用包下载失败 (HTTP 503)"},
      {{404, std::string(good.size() - 1, 'g')}, "应用包下载失败 (HTTP 404)"},
  };
  for (const auto& c : cases) {
    peer.setArtifact(fileName, c.script);
    const MarketInstallResult r = run("app");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want);
    EXPECT_FALSE(installer->installedPackage("app"));
  }
  peer.setArtifact(fileName, {200, "", 0, true});
  EXPECT_EQ(run("app").error.rfind("应用包下载失败: ", 0), 0u);
  EXPECT_TRUE(stagingNames().empty());

  // The package spans two chunks; it arrives whole.
  peer.setArtifact(fileName, {200, good});
  const MarketInstallResult r = run("app");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fs::file_size(apps() / "app" / "padding.bin"), 70000u);
}

// A catalogue entry whose id names one of the installer's own folders downloads but never lands.
TEST_F(MarketInstall, ReservedIdsAreRefused) {
  offer("good.app", "1");
  ASSERT_TRUE(run("good.app").ok);
  writeFile(apps() / ".data" / "good.app" / "important.db", "canary");
  for (const std::string reserved : {".data", "good.app.previous", "good.app.rollback-tmp"}) {
    offer(reserved, "1");
    const MarketInstallResult r = run(reserved);
    EXPECT_FALSE(r.ok) << reserved;
    EXPECT_EQ(r.error, "Invalid application package metadata") << reserved;
  }
  EXPECT_EQ(readFile(apps() / ".data" / "good.app" / "important.db"), "canary");
  EXPECT_FALSE(fs::exists(apps() / "good.app.previous"));
  EXPECT_TRUE(stagingNames().empty());
}

// A server that sends a byte now and then cannot hold the install for ever: a read has a
// deadline, scaled by the size it may bring.
TEST_F(MarketInstall, ASlowDripDownloadEndsAtItsDeadline) {
  offer("app", "1");
  MarketPeer::Script slow{200, processPackage(archives, "app", "1", entries[0]["serial"])};
  slow.dripIntervalMs = 500;  // the whole package would take minutes
  peer.setArtifact("app.zip", slow);
  LocalMarketOptions quick;
  quick.fetchBaseMs = 1500;
  // The catalogue's bound of 16 MiB gives it 16 s more; the small package none.
  quick.minBytesPerSecond = std::int64_t{1} << 20;
  market = std::make_unique<LocalMarket>(*installer, LocalMarket::FetchFunction(), quick);
  const auto started = std::chrono::steady_clock::now();
  const MarketInstallResult r = run("app");
  EXPECT_EQ(r.error, "应用包下载失败: no complete answer within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(installer->installedPackage("app"));
  EXPECT_TRUE(stagingNames().empty());
  // By default a package of the largest size gets two minutes and one second per 32 KiB.
  EXPECT_EQ(LocalMarket::fetchDeadline({}, kMaxAppPackageBytes), std::chrono::milliseconds(120000 + 8192000));
}

TEST_F(MarketInstall, AFailedActivationLeavesThePackageOnDiskButUnlisted) {
  offer("app", "1");
  const MarketInstallResult r = market->install(
      "app", {},
      [](const AppInstallMetadata&, std::string* why) {
        *why = "应用已安装，但无法启动";
        return false;
      },
      {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "应用已安装，但无法启动");
  EXPECT_TRUE(r.installed.empty());
  EXPECT_TRUE(installer->installedPackage("app"));
}

TEST(MarketOrder, ALongChainOfDependenciesIsWalkedWithoutRecursion) {
  TempDir data;
  AppInstaller installer(data.path());
  constexpr int kApps = 20000;
  json apps = json::array();
  for (int i = 0; i < kApps; ++i) {
    json e = MarketPeer::entry("a" + std::to_string(i), "1", "PROCESS_APP", "a.zip", "zip");
    e["serial"] = serialOf('d');
    if (i + 1 < kApps) e["dependencies"] = json::array({"a" + std::to_string(i + 1)});
    apps.push_back(std::move(e));
  }
  const std::string document = MarketPeer::document("quenmark.market/v2", apps).dump();
  LocalMarket market(installer, [&](const std::string& url, std::int64_t, const LocalMarket::BodySink&) {
    return url == LocalMarket::v2CatalogUrl(kMarketHost) ? HttpResponse{200, document, ""} : HttpResponse{404, "", ""};
  });
  int asked = 0;
  std::string last;
  const MarketInstallResult r = market.install("a0", {}, {}, [&](const AppInstallMetadata& m) {
    ++asked;
    last = m.appId;
    return true;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(asked, kApps);
  EXPECT_EQ(last, "a0");
}

TEST_F(MarketInstall, NoCatalogueAnywhereIsTheCataloguesError) {
  const MarketInstallResult r = run("app");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "无法读取在线应用目录 (HTTP 404)");
  EXPECT_TRUE(r.installed.empty());
}

}  // namespace
}  // namespace qm::test
