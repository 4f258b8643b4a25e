#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "apps/local_market.h"
#include "installer_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class LocalInstall : public InstallerFixture {
 protected:
  fs::path archive(const std::string& name, const std::vector<ZipItem>& items) {
    const fs::path file = archives.path() / name;
    writeArchive(file, items);
    return file;
  }
  std::string inspect(const fs::path& file) {
    std::string error = "stale";
    const auto m = installer->inspectLocalArchive(file, &error);
    EXPECT_EQ(m.has_value(), error.empty()) << error;
    return m ? "ok " + m->appId + " " + m->version + " " + toString(m->kind) : error;
  }
};

TEST_F(LocalInstall, InspectionTable) {
  writeFile(archives.path() / "empty.zip", "");
  fs::create_directories(archives.path() / "folder.zip");
  ASSERT_EQ(::mkfifo((archives.path() / "fifo.zip").c_str(), 0600), 0);
  const std::string v64(64, '1');
  const struct {
    fs::path file;
    std::string want;
  } cases[] = {
      {archives.path() / "absent.zip", "Application package file does not exist"},
      {archives.path() / "folder.zip", "Application package file is not a regular file"},
      {archives.path() / "fifo.zip", "Application package file is not a regular file"},
      {"/dev/zero", "Application package file is not a regular file"},
      {archives.path() / "empty.zip", "Invalid application package size"},
      {archive("nomanifest.zip", {{"readme.txt", "hi"}}), "Application manifest is missing"},
      {archive("traversal.zip", {{"../evil", "x"}, {"plugin.manifest.json", processApp("a", "1").dump()}}),
       "Application archive contains an unsafe path"},
      {archive("badjson.zip", {{"plugin.manifest.json", "{not json"}}), "Application manifest is invalid"},
      {archive("comment.zip", {{"plugin.manifest.json", "{} // no"}}), "Application manifest is invalid"},
      {archive("schema.zip", {{"plugin.manifest.json", R"({"schemaVersion":"x"})"}}),
       "Unsupported application manifest version"},
      {archive("legacy-noid.zip", {{"game-adapter.json", R"({"version":"1"})"}}), "Invalid application package metadata"},
      {archive("v65.zip", {{"plugin.manifest.json", processApp("a", v64 + "1").dump()}}),
       "Invalid application package metadata"},
      {archive("v64.zip", {{"plugin.manifest.json", processApp("a", v64).dump()}}), "ok a " + v64 + " PROCESS_APP"},
      // With both manifests the platform one counts; the legacy one only when it is alone.
      {archive("both.zip", {{"pkg/game-adapter.json", R"({"adapterId":"g","version":"9"})"},
                            {"pkg/plugin.manifest.json", processApp("p", "2").dump()}}),
       "ok p 2 PROCESS_APP"},
      {archive("legacy.zip", {{"game-adapter.json", R"({"adapterId":"g","version":"9"})"}}), "ok g 9 GAME_ADAPTER"},
      // A manifest longer than what is read is cut: the blanks that end one do no harm, but a cut
      // value is not JSON.
      {archive("long.zip", {{"plugin.manifest.json", processApp("a", "1").dump() + std::string(98304, ' ')}}),
       "ok a 1 PROCESS_APP"},
      {archive("cut.zip", {{"plugin.manifest.json", json{{"schemaVersion", "quenmark.app/v1"},
                                                         {"packageId", "a"},
                                                         {"version", "1"},
                                                         {"pad", std::string(98304, 'x')}}.dump()}}),
       "Application manifest is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect(c.file), c.want) << c.file.filename();
  EXPECT_FALSE(fs::exists(data.path() / "apps"));
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(LocalInstall, InstallsThroughTheTransferAndKeepsThePreviousVersion) {
  // Larger than one 64 KiB block, so the file goes over in several chunks.
  const fs::path v1 = archive("v1.zip", {{"plugin.manifest.json", processApp("tool", "1.0").dump()},
                                         {"VERSION", "1.0"},
                                         {"blob", std::string(200000, 'b')}});
  const AppInstallResult first = installer->installLocalArchive(v1, "local-market-1");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.metadata.appId, "tool");
  EXPECT_EQ(readFile(apps() / "tool" / "VERSION"), "1.0");
  EXPECT_EQ(fs::file_size(apps() / "tool" / "blob"), 200000u);

  const fs::path v2 = archive("v2.zip", {{"plugin.manifest.json", processApp("tool", "2.0").dump()}, {"VERSION", "2.0"}});
  const AppInstallResult second = installer->installLocalArchive(v2, "local-market-2");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(readFile(apps() / "tool" / "VERSION"), "2.0");
  EXPECT_EQ(readFile(apps() / "tool.previous" / "VERSION"), "1.0");
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(LocalInstall, FailuresLeaveNoTransferBehind) {
  const fs::path bad = archive("bad.zip", {{"game-adapter.json", R"({"version":"1"})"}});
  const AppInstallResult refused = installer->installLocalArchive(bad, "local-market-1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Invalid application package metadata");
  // An id the installer refuses stops the transfer at its start.
  const fs::path good = archive("good.zip", {{"plugin.manifest.json", processApp("a", "1").dump()}});
  const AppInstallResult badId = installer->installLocalArchive(good, "bad id");
  EXPECT_FALSE(badId.ok);
  EXPECT_EQ(badId.error, "Invalid application package metadata");
  EXPECT_FALSE(installer->metadata("local-market-1"));
  EXPECT_TRUE(stagingNames().empty());
}

// Offline files are held to the same ids as transfers, and a path is taken whole or refused.
TEST_F(LocalInstall, ReservedIdsAndCutPathsAreRefused) {
  ASSERT_TRUE(installApp("good.app", "1").ok);
  ASSERT_TRUE(installApp("good.app", "2").ok);
  writeFile(apps() / ".data" / "good.app" / "important.db", "canary");
  LocalMarket market(*installer,
                     [](const std::string&, std::int64_t, const LocalMarket::BodySink&) { return HttpResponse{}; });
  for (const std::string reserved : {".data", "good.app.previous", "good.app.rollback-tmp"}) {
    const fs::path file = archive(reserved + "-pkg.zip", {{"plugin.manifest.json", processApp(reserved, "9").dump()}});
    EXPECT_EQ(inspect(file), "Invalid application package metadata") << reserved;
    const MarketInstallResult r = market.installOffline(file, {}, {});
    EXPECT_EQ(r.error, "Invalid application package metadata") << reserved;
    const fs::path adapter =
        archive(reserved + "-adapter.zip", {{"game-adapter.json", json{{"adapterId", reserved}, {"version", "1"}}.dump()}});
    EXPECT_EQ(inspect(adapter), "Invalid application package metadata") << reserved;
  }
  EXPECT_EQ(readFile(apps() / ".data" / "good.app" / "important.db"), "canary");
  EXPECT_EQ(readFile(apps() / "good.app.previous" / "VERSION"), "1");

  // A path with a NUL would name the file before it to the system.
  const fs::path real = archive("real.zip", {{"plugin.manifest.json", processApp("cut", "1").dump()}});
  const fs::path cut(real.native() + std::string("\0.txt", 5));
  EXPECT_EQ(inspect(cut), "Invalid application package path");
  EXPECT_EQ(market.installOffline(cut, {}, {}).error, "Invalid application package path");
  EXPECT_EQ(installer->installLocalArchive(cut, "t").error, "Invalid application package path");
  EXPECT_FALSE(installer->installedPackage("cut"));
}

// Hostile package files: each is installed whole or refused with its reason.
TEST_F(LocalInstall, HostilePackagesAreInstalledWholeOrRefused) {
  int index = 0;
  for (const HostilePackage& c : hostilePackages(processApp("demo", "1").dump())) {
    SCOPED_TRACE(c.what);
    const fs::path file = archives.path() / ("hostile-" + std::to_string(index) + ".zip");
    c.write(file);
    const AppInstallResult r = installer->installLocalArchive(file, "local-" + std::to_string(index++));
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(readFile(apps() / "demo" / "数据" / "图标.txt"), "icon");
      EXPECT_EQ(readFile(apps() / "demo" / "café.txt"), "cafe");
      ASSERT_TRUE(installer->uninstall("demo").ok);
    }
    EXPECT_FALSE(fs::exists(apps() / "demo"));
  }
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(LocalInstall, OfflineMarketInstallCallsBackAroundTheInstall) {
  LocalMarket market(*installer, [](const std::string&, std::int64_t, const LocalMarket::BodySink&) -> HttpResponse {
    ADD_FAILURE() << "an offline install reads no network";
    return {};
  });
  const fs::path file = archive("p.zip", {{"plugin.manifest.json", processApp("p", "3").dump()}});
  std::vector<std::string> calls;
  const MarketInstallResult result = market.installOffline(
      file,
      [&](const AppInstallMetadata& m) {
        calls.push_back("before " + m.appId + " installed=" + std::to_string(fs::exists(apps() / "p")));
      },
      [&](const AppInstallMetadata& m, std::string*) {
        calls.push_back("activate " + m.appId + " installed=" + std::to_string(fs::exists(apps() / "p")));
        return true;
      });
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.installed.size(), 1u);
  EXPECT_EQ(result.installed[0].version, "3");
  EXPECT_EQ(calls, (std::vector<std::string>{"before p installed=0", "activate p installed=1"}));
  // The first transfer id of this market was used, so the next one ends in 2.
  EXPECT_EQ(market.nextRequestId(), "local-market-2");

  const MarketInstallResult inactive =
      market.installOffline(file, {}, [](const AppInstallMetadata&, std::string* why) {
        *why = "not running";
        return false;
      });
  EXPECT_FALSE(inactive.ok);
  EXPECT_EQ(inactive.error, "not running");
  EXPECT_TRUE(inactive.installed.empty());

  const MarketInstallResult missing = market.installOffline(archives.path() / "nope.zip", {}, {});
  EXPECT_EQ(missing.error, "Application package file does not exist");
}

}  // namespace
}  // namespace qm::test
