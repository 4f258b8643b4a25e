/*
 * Tests what happens to application packages once they are installed: listing, rollback, enabling
 * and disabling, uninstall, and all of these running at once. Each test installs small packages
 * through the fixture, calls the installer, then checks both the returned result and the files
 * under apps(). The on-disk layout is the shared state: the current version sits in a folder such
 * as "a", the one before it in "a.previous", and a ".disabled" entry marks a package as off. Some
 * tests write into these folders directly to set up leftovers or damage that normal calls would
 * not produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "installer_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::readFile;
using test::writeFile;

class Lifecycle : public test::InstallerFixture {};

TEST_F(Lifecycle, ListingReadsWhatIsOnDisk) {
  ASSERT_TRUE(installApp("b", "1", {{"displayName", "Bee"}}).ok);
  ASSERT_TRUE(installApp("b", "2", {{"displayName", "Bee"}}).ok);
  ASSERT_TRUE(installApp("Z", "1").ok);
  // Folders beside packages that are not packages, and folders without a valid manifest.
  writeFile(apps() / "b.rollback-tmp" / "plugin.manifest.json", test::processApp("stale", "9").dump());
  // The ids inside these manifests, "stale" and "old", differ from the folder names, so either
  // would show up in the result if the suffixed folders were read as packages.
  writeFile(apps() / "x.previous" / "plugin.manifest.json", test::processApp("old", "9").dump());
  writeFile(apps() / "bad" / "plugin.manifest.json", R"({"schemaVersion":"quenmark.app/v1","packageId":"a b"})");
  writeFile(apps() / "nullname" / "plugin.manifest.json",
            R"({"schemaVersion":"quenmark.app/v1","packageId":"n","displayName":null})");
  // A plugin.manifest.json that is present but invalid rules the folder out; the valid
  // game-adapter.json beside it is not used as a fallback.
  writeFile(apps() / "both" / "plugin.manifest.json", R"({"schemaVersion":"nope"})");
  writeFile(apps() / "both" / "game-adapter.json", R"({"adapterId":"both"})");
  // Here the manifest name belongs to a directory, not a file, so it does not count as a manifest
  // and game-adapter.json is read instead.
  fs::create_directories(apps() / "legacy" / "plugin.manifest.json");
  writeFile(apps() / "legacy" / "game-adapter.json", R"({"adapterId":"leg","version":"4","displayName":"L"})");
  // The marker is a directory here, and its existence alone disables the package.
  fs::create_directories(apps() / "d" / ".disabled");
  writeFile(apps() / "d" / "plugin.manifest.json", test::processApp("d", "1").dump());

  const auto list = installer->installedPackages();
  std::vector<std::string> seen;
  for (const auto& p : list) seen.push_back(p.appId + "@" + p.version + "/" + p.displayName + "/" + p.previousVersion);
  // "Z" comes before "b" because ids are ordered by byte value, not alphabetically regardless of
  // case. The last field is the previous version, filled only for "b", which was installed twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"Z@1/Z/", "b@2/Bee/1", "d@1/d/", "leg@4/L/"}));
  EXPECT_TRUE(list[2].disabled);
  EXPECT_EQ(list[3].kind, AppPackageKind::GAME_ADAPTER);
  EXPECT_EQ(list[3].directory, apps() / "legacy");
  // Lookup is case-sensitive: "b" is installed, "B" is not.
  EXPECT_FALSE(installer->installedPackage("B"));
  EXPECT_TRUE(installer->installedPackage("b"));
}

TEST_F(Lifecycle, RollbackSwapsAndIsItsOwnInverse) {
  ASSERT_TRUE(installApp("a", "1").ok);
  EXPECT_EQ(installer->rollback("a").error, "没有可回滚的上一版本");
  ASSERT_TRUE(installApp("a", "2").ok);
  // A leftover swap folder must not block the rollback or end up in either version.
  writeFile(apps() / "a.rollback-tmp" / "junk", "stale");
  AppLifecycleResult r = installer->rollback("a");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, "1");
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "1");
  EXPECT_EQ(readFile(apps() / "a.previous" / "VERSION"), "2");
  EXPECT_FALSE(fs::exists(apps() / "a.rollback-tmp"));
  r = installer->rollback("a");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "2");

  // An unreadable previous version is no version to go back to.
  writeFile(apps() / "a.previous" / "plugin.manifest.json", "{");
  EXPECT_EQ(installer->rollback("a").error, "没有可回滚的上一版本");
  // Malformed ids get their own error, distinct from that of a well-formed id with no package.
  EXPECT_EQ(installer->rollback("a/b").error, "Invalid application id");
  EXPECT_EQ(installer->rollback("..").error, "Invalid application id");
  EXPECT_EQ(installer->rollback("nope").error, "Application is not installed");
}

// A rollback that cannot swap changes nothing and says so; the current version is never lost.
TEST_F(Lifecycle, FailedRollbackKeepsBothVersions) {
  ASSERT_TRUE(installApp("a", "1").ok);
  ASSERT_TRUE(installApp("a", "2").ok);
  AppInstallerOptions faulty;
  // The hook is given the name of a move step; returning a non-zero error code makes that step
  // fail, here only "rollback".
  faulty.faultBeforeMove = [](std::string_view step) {
    return step == "rollback" ? std::make_error_code(std::errc::device_or_resource_busy) : std::error_code();
  };
  reopen(faulty);
  const AppLifecycleResult r = installer->rollback("a");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "应用正忙，无法回滚；请稍后重试");
  // Even on failure the result carries the version still in place.
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "2");
  EXPECT_EQ(readFile(apps() / "a.previous" / "VERSION"), "1");
}

TEST_F(Lifecycle, EnableAndDisable) {
  ASSERT_TRUE(installApp("a", "1").ok);
  // Repeating either call succeeds and leaves the same state.
  for (int i = 0; i < 2; ++i) {
    const AppLifecycleResult off = installer->setEnabled("a", false);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.version, "1");
    EXPECT_EQ(readFile(apps() / "a" / ".disabled"), "disabled\n");
    EXPECT_TRUE(installer->installedPackage("a")->disabled);
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(installer->setEnabled("a", true).ok);
  EXPECT_FALSE(installer->installedPackage("a")->disabled);
  // A marker that cannot be removed leaves the package disabled, and the answer says so.
  writeFile(apps() / "a" / ".disabled" / "keep", "x");
  const AppLifecycleResult on = installer->setEnabled("a", true);
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.error, "无法移除禁用标记");
  EXPECT_TRUE(AppInstaller::isDisabled(apps() / "a"));
  EXPECT_EQ(installer->setEnabled("zz", true).error, "Application is not installed");
}

TEST_F(Lifecycle, Uninstall) {
  ASSERT_TRUE(installApp("a", "1").ok);
  ASSERT_TRUE(installApp("a", "2").ok);
  const AppLifecycleResult r = installer->uninstall("a");
  EXPECT_TRUE(r.ok) << r.error;
  // The previous version goes too, so no version is left to report.
  EXPECT_EQ(r.version, "");
  EXPECT_FALSE(fs::exists(apps() / "a"));
  EXPECT_FALSE(fs::exists(apps() / "a.previous"));
  EXPECT_EQ(installer->uninstall("a").error, "Application is not installed");
}

// Commits, lifecycle operations and listings from several threads: each sees whole versions.
TEST_F(Lifecycle, OperationsFromSeveralThreads) {
  ASSERT_TRUE(installApp("a", "0").ok);
  std::atomic<bool> done{false};
  // Threads count problems here, and the main thread checks the total after joining them.
  std::atomic<int> torn{0};
  std::thread lister([&] {
    while (!done.load()) {
      for (const auto& p : installer->installedPackages())
        if (p.appId != "a" && p.appId != "b") torn.fetch_add(1);
      // "a" is installed before the threads start, so it must be found at every moment, even in
      // the middle of a swap.
      if (!installer->installedPackage("a")) torn.fetch_add(1);
    }
  });
  std::thread toggler([&] {
    while (!done.load()) {
      installer->setEnabled("a", false);
      installer->setEnabled("a", true);
      // Results are ignored, since a rollback may rightly fail before a second version of "a"
      // exists.
      installer->rollback("a");
    }
  });
  std::vector<std::thread> committers;
  for (const char* id : {"a", "b"}) {
    // id is captured by value because the loop variable changes while the thread runs.
    committers.emplace_back([&, id] {
      for (int v = 1; v <= 5; ++v) {
        const std::string version = std::to_string(v);
        json manifest = test::processApp(id, version);
        const auto r = send(std::string("t") + id, declared(id, version),
                            {{"plugin.manifest.json", manifest.dump()}, {"VERSION", version}});
        if (!r.ok) torn.fetch_add(1);
      }
    });
  }
  // The committers end by themselves; the other two loop until done is set, so it must be set
  // before joining them.
  for (auto& t : committers) t.join();
  done = true;
  lister.join();
  toggler.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(installer->installedPackage("a"));
  // Only "b" has a predictable final version, because the toggler may have rolled "a" back.
  EXPECT_EQ(installer->installedPackage("b")->version, "5");
}

}  // namespace
}  // namespace qm
