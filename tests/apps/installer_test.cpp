#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/json_parse.h"
#include "installer_fixture.h"
#include "support/eventually.h"
#include "support/thread_count.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ItemType;
using test::readFile;
using test::writeFile;

const std::string kSerial = "0123abcd-4567-89ef-abcd-0123456789ab";

// What a catalogue declares for a v2 extension of `host`: its kind, serial and point.
AppInstallMetadata extensionDeclared(const std::string& id, const std::string& version,
                                     const std::string& point = "tools", const std::string& host = "host") {
  return {id, version, AppPackageKind::EXTENSION, kSerial, "", host, point};
}
const std::string kSha(64, 'a');

class Installer : public test::InstallerFixture {};

TEST_F(Installer, BeginTable) {
  struct Case {
    const char* what;
    std::string id;
    AppInstallMetadata meta;
    std::int64_t size;
    std::string sha;
    std::string error;
  };
  AppInstallMetadata ext = declared("e", "1", AppPackageKind::EXTENSION);
  AppInstallMetadata extOk = ext;
  extOk.hostId = "h";
  extOk.extensionPoint = "p";
  AppInstallMetadata hosted = declared("c", "1", AppPackageKind::CAPABILITY_PACK);
  hosted.execution = "hosted";
  const std::vector<Case> cases = {
      {"largest size", "t", declared("a", "1"), kMaxAppPackageBytes, kSha, ""},
      {"size zero", "t", declared("a", "1"), 0, kSha, "Invalid application package size or checksum"},
      {"one byte too many", "t", declared("a", "1"), kMaxAppPackageBytes + 1, kSha,
       "Invalid application package size or checksum"},
      {"short checksum", "t", declared("a", "1"), 10, std::string(63, 'a'), "Invalid application package size or checksum"},
      {"long checksum", "t", declared("a", "1"), 10, std::string(65, 'a'), "Invalid application package size or checksum"},
      {"bad transfer id", "t/x", declared("a", "1"), 10, kSha, "Invalid application package metadata"},
      {"app id ..", "t", declared("..", "1"), 10, kSha, "Invalid application package metadata"},
      {"app id .", "t", declared(".", "1"), 10, kSha, "Invalid application package metadata"},
      {"app id with slash", "t", declared("a/b", "1"), 10, kSha, "Invalid application package metadata"},
      {"empty version", "t", declared("a", ""), 10, kSha, "Invalid application package metadata"},
      {"version of 65 bytes", "t", declared("a", std::string(65, 'v')), 10, kSha, "Invalid application package metadata"},
      {"version of 64 bytes", "t", declared("a", std::string(64, 'v')), 10, kSha, ""},
      {"extension without host", "t", ext, 10, kSha, "Invalid extension host metadata"},
      {"extension with host", "t", extOk, 10, kSha, ""},
      {"hosted pack not checked", "t", hosted, 10, kSha, ""},
      {"bad serial", "t", declared("a", "1", AppPackageKind::PROCESS_APP, "x"), 10, kSha,
       "Invalid application package serial"},
      {"good serial", "t", declared("a", "1", AppPackageKind::PROCESS_APP, kSerial), 10, kSha, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(installer->begin(c.id, c.meta, c.size, c.sha, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(installer->metadata(c.id).has_value(), c.error.empty());
    installer->cancel(c.id);
  }
  EXPECT_TRUE(stagingNames().empty());
}

// Open transfers are bounded in count and in the bytes they may stage; those of a link that went
// and those idle too long go with their files.
TEST_F(Installer, TransfersAreBoundedAndEndWithTheirOwnerOrWhenIdle) {
  AppInstallerOptions bounded;
  bounded.maxTransfers = 3;
  bounded.maxStagingBytes = 1000;
  reopen(bounded);
  std::string error;
  auto begin = [&](const std::string& id, std::int64_t size, const std::string& owner = {}) {
    error.clear();
    return installer->begin(id, declared("a", "1"), size, kSha, &error, owner);
  };
  ASSERT_TRUE(begin("a1", 100));
  ASSERT_TRUE(begin("a2", 100));
  ASSERT_TRUE(begin("a3", 100));
  EXPECT_FALSE(begin("a4", 100));
  EXPECT_EQ(error, "Too many application transfers at once (limit 3); commit or cancel one first");
  EXPECT_TRUE(begin("a1", 100)) << "the same id starts over";
  installer->cancel("a3");
  EXPECT_TRUE(begin("a4", 100));
  installer->cancel("a2");
  EXPECT_FALSE(begin("a5", 900)) << "past the staging bound";
  EXPECT_EQ(error.rfind("Application staging is full: 2 transfer(s) hold", 0), 0u) << error;
  installer->cancel("a4");
  EXPECT_TRUE(begin("a5", 900));
  EXPECT_EQ(installer->openTransfers(), 2u);

  installer->cancel("a1");
  installer->cancel("a5");
  ASSERT_TRUE(begin("g1", 10, "gateway"));
  ASSERT_TRUE(begin("l1", 10));
  installer->cancelOwnedBy("gateway");
  EXPECT_FALSE(installer->metadata("g1").has_value());
  EXPECT_TRUE(installer->metadata("l1").has_value());
  EXPECT_EQ(stagingNames(), std::vector<std::string>{"l1.zip"});
  installer->cancel("l1");

  AppInstallerOptions quick;
  quick.transferIdle = std::chrono::milliseconds(0);
  reopen(quick);
  ASSERT_TRUE(begin("idle", 10));
  const auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() == begun) std::this_thread::yield();
  installer->expireIdle();
  EXPECT_FALSE(installer->metadata("idle").has_value());
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_FALSE(installer->append("idle", 0, {1, 2, 3}, &error));
}

// Idle transfers go on the installer's own timer, with no other transfer beginning; the timer
// waits again once none is left, and ends with the installer however far off its next turn is.
TEST_F(Installer, IdleTransfersGoOnATimerThatEndsWithTheInstaller) {
  const int threadsBefore = test::threadCount();
  AppInstallerOptions quick;
  quick.transferIdle = std::chrono::milliseconds(200);
  reopen(quick);
  std::string error;
  for (const char* round : {"first", "again"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(installer->begin(std::string("a-") + round, declared("a", "1"), 10, kSha, &error)) << error;
    ASSERT_TRUE(installer->begin(std::string("b-") + round, declared("b", "1"), 10, kSha, &error)) << error;
    ASSERT_TRUE(installer->append(std::string("b-") + round, 0, {1, 2, 3}, &error)) << error;
    ASSERT_EQ(stagingNames().size(), 2u);
    ASSERT_TRUE(test::eventually([&] { return installer->openTransfers() == 0 && stagingNames().empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(installer->append(std::string("b-") + round, 1, {4}, &error));
  }

  AppInstallerOptions patient;
  patient.transferIdle = std::chrono::hours(1);
  reopen(patient);
  ASSERT_TRUE(installer->begin("held", declared("a", "1"), 10, kSha, &error)) << error;
  installer.reset();
  EXPECT_EQ(test::threadCount(), threadsBefore);
}

TEST_F(Installer, AppendRulesKeepTheTransferUsable) {
  const fs::path file = archives / "p.zip";
  test::writeArchive(file, {{"plugin.manifest.json", test::processApp("a", "1").dump()}});
  const std::string bytes = readFile(file);
  std::string sha = test::fileSha256(file);
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string error;
  ASSERT_TRUE(installer->begin("t", declared("a", "1"), static_cast<std::int64_t>(bytes.size()), sha, &error));
  const std::size_t half = bytes.size() / 2;
  const std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + static_cast<long>(half));
  const std::vector<std::uint8_t> rest(bytes.begin() + static_cast<long>(half), bytes.end());
  struct Case {
    int sequence;
    std::vector<std::uint8_t> chunk;
    std::string error;
  };
  std::vector<std::uint8_t> tooMuch = rest;
  tooMuch.push_back(0);
  for (const Case& c : std::vector<Case>{{1, first, "Application chunk sequence is invalid"},
                                         {0, {}, "Application chunk length is invalid"},
                                         {0, first, ""},
                                         {0, rest, "Application chunk sequence is invalid"},
                                         {1, tooMuch, "Application chunk length is invalid"},
                                         {1, rest, ""}}) {
    error.clear();
    EXPECT_EQ(installer->append("t", c.sequence, c.chunk, &error), c.error.empty()) << c.error;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(installer->append("nobody", 0, first, &error));
  EXPECT_EQ(error, "Application transfer was not started");
  const AppInstallResult result = installer->commit("t", 2);
  EXPECT_TRUE(result.ok) << result.error;  // the upper-case checksum matched
  EXPECT_EQ(readFile(apps() / "a" / "plugin.manifest.json"), test::processApp("a", "1").dump());
}

TEST_F(Installer, IncompleteCommitEndsTheTransfer) {
  std::string error;
  ASSERT_TRUE(installer->begin("t", declared("a", "1"), 4, kSha, &error));
  ASSERT_TRUE(installer->append("t", 0, {1, 2}, &error));
  for (int chunks : {1, 0}) {
    const AppInstallResult r = installer->commit("t", chunks);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, chunks == 1 ? "Application transfer is incomplete" : "Application transfer was not started");
  }
  // Starting again discards what the first start received.
  ASSERT_TRUE(installer->begin("u", declared("a", "1"), 4, kSha, &error));
  ASSERT_TRUE(installer->append("u", 0, {1, 2, 3}, &error));
  ASSERT_TRUE(installer->begin("u", declared("a", "1"), 4, kSha, &error));
  EXPECT_EQ(fs::file_size(installer->stagingDirectory() / "u.zip"), 0u);
  EXPECT_FALSE(installer->append("u", 1, {4}, &error));
  installer->cancel("u");
  EXPECT_TRUE(stagingNames().empty());
}

struct InstallCase {
  const char* what;
  AppInstallMetadata declared;
  std::vector<test::ZipItem> items;
  std::string error;         // empty: installs
  std::string installedAt;   // below apps, when it installs
};

TEST_F(Installer, CommitTable) {
  const std::string v1 = test::processApp("a", "1").dump();
  const json v2Pack = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"},
                       {"packageId", "pack"}, {"version", "3"}, {"serial", kSerial}};
  const json legacy = {{"adapterId", "ad"}, {"version", "2"}};
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  const std::vector<InstallCase> cases = {
      {"payload in a folder", declared("a", "1"),
       {{"other/x", "x"}, {"pkg/plugin.manifest.json", v1}, {"pkg/bin/run", "r", ItemType::FILE, 0755}}, "", "a"},
      {"first of two payload folders", declared("a", "1"),
       {{"b/plugin.manifest.json", v1}, {"b/which", "b"}, {"a/plugin.manifest.json", v1}, {"a/which", "a"}}, "", "a"},
      {"platform manifest found before the legacy one", declared("a", "1"),
       {{"game-adapter.json", legacy.dump()}, {"pkg/plugin.manifest.json", v1}}, "", "a"},
      {"legacy adapter", declared("ad", "2", AppPackageKind::GAME_ADAPTER), {{"game-adapter.json", legacy.dump()}}, "",
       ".data/com.quenmark.game-host/adapters/ad"},
      {"legacy adapter declared as an app", declared("ad", "2"), {{"game-adapter.json", legacy.dump()}},
       "Application manifest does not match the catalog", ""},
      {"version differs in case", declared("a", "1A"), {{"plugin.manifest.json", test::processApp("a", "1a").dump()}},
       "Application manifest does not match the catalog", ""},
      {"v2 pack declared without serial or kind", declared("pack", "3"), {{"plugin.manifest.json", v2Pack.dump()}},
       "Application manifest does not match the catalog", ""},
      {"v2 pack declared as a pack without its serial", declared("pack", "3", AppPackageKind::CAPABILITY_PACK),
       {{"plugin.manifest.json", v2Pack.dump()}}, "Application manifest does not match the catalog", ""},
      {"v2 pack declared as an app with its serial", declared("pack", "3", AppPackageKind::PROCESS_APP, kSerial),
       {{"plugin.manifest.json", v2Pack.dump()}}, "Application manifest does not match the catalog", ""},
      {"v2 pack declared with its serial", declared("pack", "3", AppPackageKind::CAPABILITY_PACK, kSerial),
       {{"plugin.manifest.json", v2Pack.dump()}}, "", "pack"},
      {"v2 pack declared with another serial",
       declared("pack", "3", AppPackageKind::CAPABILITY_PACK, "ffffffff-4567-89ef-abcd-0123456789ab"),
       {{"plugin.manifest.json", v2Pack.dump()}}, "Application manifest does not match the catalog", ""},
      {"v1 app declared as a pack with a serial", declared("a", "1", AppPackageKind::CAPABILITY_PACK, kSerial),
       {{"plugin.manifest.json", v1}}, "Application manifest does not match the catalog", ""},
      {"manifest two levels down", declared("a", "1"), {{"x/y/plugin.manifest.json", v1}},
       "Application manifest is missing", ""},
      {"manifest not JSON", declared("a", "1"), {{"plugin.manifest.json", "{nope"}}, "Application manifest is invalid", ""},
      {"manifest not an object", declared("a", "1"), {{"plugin.manifest.json", "[]"}}, "Application manifest is invalid", ""},
      {"unsupported schema", declared("a", "1"), {{"plugin.manifest.json", R"({"schemaVersion":"x"})"}},
       "Unsupported application manifest version", ""},
      {"link in the archive", declared("a", "1"),
       {{"plugin.manifest.json", v1}, {"l", "", ItemType::SYMLINK, 0777, "/etc"}},
       "Application archive contains an unsupported link", ""},
      {"traversal in the archive", declared("a", "1"), {{"plugin.manifest.json", v1}, {"../../x", "x"}},
       "Application archive contains an unsafe path", ""},
      {"link before a traversal", declared("a", "1"),
       {{"plugin.manifest.json", v1}, {"l", "", ItemType::SYMLINK, 0777, "/etc"}, {"../../x", "x"}},
       "Application archive contains an unsafe path", ""},
      {"non-ASCII names", declared("a", "1"),
       {{"plugin.manifest.json", v1}, {"数据/图标.txt", "icon"}, {"café.txt", "cafe"}}, "", "a"},
      {"a path 3000 folders deep", declared("a", "1"), {{"plugin.manifest.json", v1}, {deep + "x", "x"}},
       "Unable to extract application archive: an entry nests deeper than 64 folders", ""},
      {"a name longer than the file system takes", declared("a", "1"),
       {{"plugin.manifest.json", v1}, {std::string(260, 'n'), "x"}},
       "Unable to extract application archive: cannot create " + std::string(260, 'n') + ": File name too long", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "c" + std::to_string(n++);
    const AppInstallResult r = send(id, c.declared, c.items, 97);
    EXPECT_EQ(r.ok, c.error.empty()) << r.error;
    EXPECT_EQ(r.error, c.error);
    if (r.ok) {
      const fs::path at = apps() / c.installedAt;
      EXPECT_TRUE(fs::exists(at / (c.declared.kind == AppPackageKind::GAME_ADAPTER ? "game-adapter.json"
                                                                                  : "plugin.manifest.json")));
      EXPECT_EQ(r.metadata.appId, c.declared.appId);
      if (std::string(c.what) == "payload in a folder") {
        EXPECT_FALSE(fs::exists(apps() / "a" / "pkg"));
        EXPECT_FALSE(fs::exists(apps() / "a" / "other"));
        // Runnable by its owner alone, from the moment it is unpacked.
        EXPECT_EQ(test::fileMode(at / "bin" / "run") & 0777, 0700u);
        EXPECT_EQ(test::fileMode(at / "bin") & 0777, 0700u);
      }
      if (std::string(c.what) == "first of two payload folders") {
        EXPECT_EQ(readFile(at / "which"), "a");
      }
      if (std::string(c.what) == "non-ASCII names") {
        EXPECT_EQ(readFile(at / "数据" / "图标.txt"), "icon");
        EXPECT_EQ(readFile(at / "café.txt"), "cafe");
      }
    }
    // Nothing is left in staging, whatever the outcome.
    EXPECT_TRUE(stagingNames().empty()) << ::testing::PrintToString(stagingNames());
    std::error_code ec;
    fs::remove_all(apps(), ec);
  }
}

// A manifest is read no further than the JSON size limit, so blanks after it cost nothing.
TEST_F(Installer, ManifestIsReadUpToTheJsonLimit) {
  const std::string manifest = test::processApp("a", "1").dump();
  AppInstallResult r = send("big", declared("a", "1"), {{"plugin.manifest.json", manifest + std::string(kJsonMaxBytes, ' ')}},
                            1000, true);
  EXPECT_EQ(r.error, "Application manifest is invalid");
  EXPECT_FALSE(fs::exists(apps() / "a"));
  r = send("padded", declared("a", "1"), {{"plugin.manifest.json", manifest + std::string(100000, ' ')}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(Installer, MismatchLeavesNoFiles) {
  ASSERT_TRUE(installApp("a", "1").ok);
  // A checksum that does not match.
  const fs::path file = archives / "x.zip";
  test::writeArchive(file, {{"plugin.manifest.json", test::processApp("a", "2").dump()}});
  const std::string bytes = readFile(file);
  std::string error;
  ASSERT_TRUE(installer->begin("x", declared("a", "2"), static_cast<std::int64_t>(bytes.size()), kSha, &error));
  ASSERT_TRUE(installer->append("x", 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &error));
  EXPECT_EQ(installer->commit("x", 1).error, "Application checksum does not match the catalog");
  // A manifest that names another package.
  EXPECT_EQ(send("y", declared("a", "2"), {{"plugin.manifest.json", test::processApp("b", "2").dump()}}).error,
            "Application manifest does not match the catalog");
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "1");
  EXPECT_FALSE(fs::exists(apps() / "a.previous"));
  EXPECT_FALSE(fs::exists(apps() / "b"));
}

TEST_F(Installer, ReinstallKeepsThePreviousVersion) {
  ASSERT_TRUE(installApp("a", "1").ok);
  EXPECT_FALSE(fs::exists(apps() / "a.previous"));
  ASSERT_EQ(installer->setEnabled("a", false).ok, true);
  ASSERT_TRUE(installApp("a", "2").ok);
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "2");
  EXPECT_EQ(readFile(apps() / "a.previous" / "VERSION"), "1");
  // The disabled marker went with the old version.
  EXPECT_FALSE(AppInstaller::isDisabled(apps() / "a"));
  EXPECT_TRUE(AppInstaller::isDisabled(apps() / "a.previous"));
  ASSERT_TRUE(installApp("a", "3").ok);
  EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "3");
  EXPECT_EQ(readFile(apps() / "a.previous" / "VERSION"), "2");
  const auto listed = installer->installedPackage("a");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->previousVersion, "2");
}

// A move that fails part-way puts the installed version back and says so; nothing is lost.
TEST_F(Installer, ActivationFailureRestoresTheOldVersion) {
  ASSERT_TRUE(installApp("a", "1").ok);
  ASSERT_TRUE(installApp("a", "2").ok);
  for (const char* failing : {"activate", "keep-previous"}) {
    SCOPED_TRACE(failing);
    AppInstallerOptions faulty;
    faulty.faultBeforeMove = [failing](std::string_view step) {
      return step == failing ? std::make_error_code(std::errc::device_or_resource_busy) : std::error_code();
    };
    reopen(faulty);
    const AppInstallResult r = installApp("a", "3");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unable to activate application package");
    EXPECT_EQ(readFile(apps() / "a" / "VERSION"), "2");
    EXPECT_EQ(readFile(apps() / "a.previous" / "VERSION"), "1");
    EXPECT_TRUE(stagingNames().empty());
  }
}

TEST_F(Installer, ExtensionsInstallUnderTheirHost) {
  const json host = {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "host"}, {"version", "1"},
                     {"extensionPoints", json::array({{{"id", "tools"}, {"installPath", "extensions/{extensionId}"}},
                                                      {{"id", "bare"}},
                                                      {{"id", "shared"}, {"installPath", "shared"}},
                                                      {{"id", "up"}, {"installPath", "{extensionId}/x"}}})}};
  auto extension = [](const std::string& id, const std::string& point, const std::string& hostId = "host") {
    return json{{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", id}, {"version", "1"},
                {"serial", kSerial}, {"extends", hostId}, {"extensionPoint", point}};
  };
  auto sendExtension = [&](const std::string& id, const std::string& point, const std::string& hostId = "host") {
    return send("x-" + id, extensionDeclared(id, "1", point, hostId),
                {{"plugin.manifest.json", extension(id, point, hostId).dump()}});
  };
  EXPECT_EQ(sendExtension("e1", "tools").error, "Host application host is not installed");
  ASSERT_TRUE(send("h", declared("host", "1"), {{"plugin.manifest.json", host.dump()}}).ok);
  const AppInstallResult r = sendExtension("e1", "tools");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.metadata.kind, AppPackageKind::EXTENSION);
  EXPECT_TRUE(fs::exists(apps() / ".data" / "host" / "extensions" / "e1" / "plugin.manifest.json"));
  EXPECT_EQ(sendExtension("e2", "bare").error, "Host application does not declare extension point bare");
  EXPECT_EQ(sendExtension("e3", "none").error, "Host application does not declare extension point none");
  EXPECT_TRUE(sendExtension("e4", "shared").ok);
  EXPECT_TRUE(fs::exists(apps() / ".data" / "host" / "shared" / "plugin.manifest.json"));
  // An id that would climb out of the extension root never gets that far.
  EXPECT_EQ(sendExtension("..", "up").error, "begin: Invalid application package metadata");

  const auto listed = installer->installedPackages();
  std::vector<std::string> ids;
  for (const auto& p : listed) ids.push_back(p.appId + ":" + p.hostId);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1:host", "e4:host", "host:"}));
  const AppLifecycleResult refused = installer->uninstall("host");
  EXPECT_FALSE(refused.ok);
  // In the order the extension folders are visited: the root itself (the "{extensionId}/x"
  // point) holds e4's folder, then extensions/ holds e1.
  EXPECT_EQ(refused.error, "先卸载依赖它的扩展：e4, e1");
  EXPECT_EQ(refused.version, "1");
  EXPECT_TRUE(installer->uninstall("e1").ok);
  EXPECT_FALSE(fs::exists(apps() / ".data" / "host" / "extensions" / "e1"));
  EXPECT_TRUE(fs::exists(apps() / "host"));
}


// One id names one package whatever its kind: a second install under a taken id is refused
// before anything running is stopped, and the lifecycle acts on the package its folder names.
TEST_F(Installer, OneIdNamesOnePackageAcrossKinds) {
  const json host = {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "host"}, {"version", "1"},
                     {"extensionPoints", json::array({{{"id", "tools"}, {"installPath", "extensions/{extensionId}"}}})}};
  ASSERT_TRUE(send("h", declared("host", "1"), {{"plugin.manifest.json", host.dump()}}).ok);
  auto extension = [](const std::string& id, const std::string& version) {
    return json{{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", id}, {"version", version},
                {"serial", kSerial}, {"extends", "host"}, {"extensionPoint", "tools"}};
  };
  ASSERT_TRUE(installApp("demo", "1").ok);
  ASSERT_TRUE(send("x-ext", extensionDeclared("ext", "1"), {{"plugin.manifest.json", extension("ext", "1").dump()}}).ok);
  struct Row {
    const char* name;
    std::function<AppInstallResult(const AppInstaller::BeforeActivate&)> install;
    std::string error;
  };
  auto sendWith = [&](const std::string& id, const AppInstallMetadata& m, const json& manifest,
                      const AppInstaller::BeforeActivate& before) {
    const fs::path file = archives.path() / (id + std::to_string(counter++) + ".zip");
    test::writeArchive(file, {{"plugin.manifest.json", manifest.dump()}});
    const std::string bytes = readFile(file);
    std::string error;
    EXPECT_TRUE(installer->begin(id, m, static_cast<std::int64_t>(bytes.size()), test::fileSha256(file), &error)) << error;
    EXPECT_TRUE(installer->append(id, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &error)) << error;
    return installer->commit(id, 1, before);
  };
  const std::vector<Row> rows = {
      {"an extension under a process app's id",
       [&](const auto& before) { return sendWith("t1", extensionDeclared("demo", "2"), extension("demo", "2"), before); },
       "Application id demo is already used by another installed package (PROCESS_APP); nothing was installed"},
      {"a process app under an extension's id",
       [&](const auto& before) { return sendWith("t2", declared("ext", "2"), test::processApp("ext", "2"), before); },
       "Application id ext is already used by another installed package (EXTENSION); nothing was installed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int stopped = 0;
    const AppInstallResult r = row.install([&](const AppInstallMetadata&) { ++stopped; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(stopped, 0);  // a refused package stops nothing
    EXPECT_TRUE(stagingNames().empty());
  }
  EXPECT_FALSE(fs::exists(apps() / ".data" / "host" / "extensions" / "demo"));
  EXPECT_FALSE(fs::exists(apps() / "ext"));
  // An accepted one is announced once, before it replaces what runs.
  int stopped = 0;
  EXPECT_TRUE(sendWith("t3", declared("demo", "2"), test::processApp("demo", "2"), [&](const AppInstallMetadata& m) {
                EXPECT_EQ(readFile(apps() / "demo" / "plugin.manifest.json"), test::processApp("demo", "1").dump());
                EXPECT_EQ(m.version, "2");
                ++stopped;
              }).ok);
  EXPECT_EQ(stopped, 1);

  // Two packages left on disk under one id from before: each lifecycle method acts on the one
  // its folder names, and says which version it acted on.
  writeFile(apps() / ".data" / "host" / "extensions" / "demo" / "plugin.manifest.json", extension("demo", "7").dump());
  EXPECT_EQ(installer->installedPackage("demo")->directory, apps() / "demo");
  const AppLifecycleResult back = installer->rollback("demo");
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_EQ(readFile(apps() / "demo" / "plugin.manifest.json"), test::processApp("demo", "1").dump());
  const AppLifecycleResult off = installer->setEnabled("demo", false);
  EXPECT_TRUE(off.ok) << off.error;
  EXPECT_TRUE(AppInstaller::isDisabled(apps() / "demo"));
  EXPECT_FALSE(AppInstaller::isDisabled(apps() / ".data" / "host" / "extensions" / "demo"));
  EXPECT_TRUE(installer->uninstall("demo").ok);
  EXPECT_FALSE(fs::exists(apps() / "demo"));
  EXPECT_TRUE(fs::exists(apps() / ".data" / "host" / "extensions" / "demo" / "plugin.manifest.json"));
}

// What the last run left staged goes after the start: until then no transfer begins (its files
// could bear a leftover's name), and a stop ends the removal with what is left kept for the
// next start.
TEST_F(Installer, TransfersWaitForTheLeftoversToGo) {
  const fs::path staging = data.path() / "market" / "staging";
  for (int i = 0; i < 50; ++i) writeFile(staging / "unpacked-t1" / "d" / std::to_string(i), "x");
  writeFile(staging / "t1.zip", "not a package");
  installer->holdUntilCleared();
  std::string error;
  EXPECT_FALSE(installer->begin("t1", declared("a", "1"), 10, kSha, &error));
  EXPECT_EQ(error, kStagingBeingCleared);

  std::stop_source stop;
  stop.request_stop();
  installer->clearStaging(stop.get_token());
  EXPECT_EQ(stagingNames().size(), 2u) << "a stopped removal leaves the rest to the next start";
  EXPECT_FALSE(installer->begin("t1", declared("a", "1"), 10, kSha, &error));
  EXPECT_EQ(error, kStagingBeingCleared);
  EXPECT_FALSE(installer->awaitCleared(stop.get_token())) << "a waiting install hears its stop";

  // An install on a thread of its own waits for the removal rather than be refused.
  std::stop_source never;
  std::thread waiter([&] { EXPECT_TRUE(installer->awaitCleared(never.get_token())); });
  installer->clearStaging();
  waiter.join();
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_NE(installer->cutShortNotice(), "");
  EXPECT_TRUE(installer->begin("t1", declared("a", "1"), 10, kSha, &error)) << error;
  installer->cancel("t1");

  reopen({});
  installer->holdUntilCleared();
  installer->clearStaging();  // nothing there
  EXPECT_TRUE(installer->begin("t2", declared("a", "1"), 10, kSha, &error)) << error;
  installer->cancel("t2");
}

// A link where the installer's own folders belong is removed or refused, never followed.
TEST_F(Installer, LinksInItsFoldersAreNeverFollowed) {
  test::TempDir outside;
  writeFile(outside / "keep.txt", "not ours");
  fs::create_directories(data.path() / "market");
  fs::create_symlink(outside.path(), data.path() / "market" / "staging");
  installer->clearStaging();
  EXPECT_EQ(readFile(outside / "keep.txt"), "not ours");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / "market" / "staging")));
  fs::create_symlink(outside.path(), data.path() / "market" / "staging");
  ASSERT_TRUE(installApp("a", "1").ok);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data.path() / "market" / "staging")));
  EXPECT_EQ(readFile(outside / "keep.txt"), "not ours");

  const json host = {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "host"}, {"version", "1"},
                     {"extensionPoints", json::array({{{"id", "tools"}, {"installPath", "x/{extensionId}"}}})}};
  ASSERT_TRUE(send("h", declared("host", "1"), {{"plugin.manifest.json", host.dump()}}).ok);
  fs::create_directories(apps() / ".data" / "host");
  fs::create_symlink(outside.path(), apps() / ".data" / "host" / "x");
  const json ext = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", "e1"}, {"version", "1"},
                    {"serial", kSerial}, {"extends", "host"}, {"extensionPoint", "tools"}};
  const AppInstallResult r = send("x-e1", extensionDeclared("e1", "1"), {{"plugin.manifest.json", ext.dump()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Install path passes through a link; nothing was installed");
  EXPECT_FALSE(fs::exists(outside / "e1"));
}

// A link that takes the place of a package's folder, before a lifecycle method or between an
// install's checks and its moves, carries no write, rename or removal out of the data folder.
TEST_F(Installer, ALinkInPlaceOfAPackageFolderIsNeverFollowed) {
  std::function<void()> atActivate;
  AppInstallerOptions hooked;
  hooked.faultBeforeMove = [&](std::string_view step) {
    if (step == "activate" && atActivate) std::exchange(atActivate, nullptr)();
    return std::error_code();
  };
  reopen(hooked);
  const json host = {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "host"}, {"version", "1"},
                     {"extensionPoints", json::array({{{"id", "tools"}, {"installPath", "x/{extensionId}"}}})}};
  ASSERT_TRUE(send("h", declared("host", "1"), {{"plugin.manifest.json", host.dump()}}).ok);
  auto sendExtension = [&](const std::string& version) {
    const json ext = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", "e1"},
                      {"version", version}, {"serial", kSerial}, {"extends", "host"}, {"extensionPoint", "tools"}};
    return send("x-e1", extensionDeclared("e1", version), {{"plugin.manifest.json", ext.dump()}, {"VERSION", version}});
  };
  ASSERT_TRUE(sendExtension("1").ok);
  ASSERT_TRUE(sendExtension("2").ok);

  test::TempDir outside;
  const fs::path x = apps() / ".data" / "host" / "x";
  const fs::path moved = outside / "x";
  // The host's folder moves out and a link to it takes its place.
  auto linkAway = [&] {
    fs::rename(x, moved);
    fs::create_symlink(moved, x);
  };
  auto snapshot = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      files[e.path().lexically_relative(root).string()] = e.is_regular_file() ? readFile(e.path()) : "/";
    return files;
  };
  struct Row {
    const char* what;
    std::function<bool()> act;
  };
  const std::vector<Row> rows = {
      {"install, link swapped in after the checks",
       [&] {
         atActivate = linkAway;
         return sendExtension("3").ok;
       }},
      {"uninstall", [&] { linkAway(); return installer->uninstall("e1").ok; }},
      {"disable", [&] { linkAway(); return installer->setEnabled("e1", false).ok; }},
      {"rollback", [&] { linkAway(); return installer->rollback("e1").ok; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = snapshot(x);
    EXPECT_FALSE(row.act());
    ASSERT_TRUE(fs::is_symlink(x));
    EXPECT_EQ(snapshot(moved), before);
    fs::remove(x);
    fs::rename(moved, x);
    EXPECT_TRUE(stagingNames().empty());
  }
  // With the folder back in place, everything works as before.
  EXPECT_EQ(installer->installedPackage("e1")->version, "2");
  EXPECT_TRUE(installer->rollback("e1").ok);
  EXPECT_TRUE(installer->setEnabled("e1", false).ok);
  EXPECT_TRUE(installer->uninstall("e1").ok);
  EXPECT_FALSE(fs::exists(x / "e1"));
}

// A commit unpacks without the package lock: a listing meanwhile is answered at once.
TEST_F(Installer, AListingDoesNotWaitForACommitThatUnpacks) {
  ASSERT_TRUE(installApp("a", "1").ok);
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool inside = false;
  bool open = false;
  AppInstallerOptions held;
  held.faultBeforeMove = [&](std::string_view step) {
    if (step != "unpacked") return std::error_code();
    std::unique_lock lock(gateMutex);
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return open; });
    return std::error_code();
  };
  reopen(held);
  auto release = [&] {
    std::lock_guard lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  };
  auto committed = std::async(std::launch::async, [&] { return installApp("a", "2"); });
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, test::kHangLimit, [&] { return inside; }));
  }
  auto listed = std::async(std::launch::async, [&] { return installer->installedPackages(); });
  const bool answered = listed.wait_for(test::kHangLimit) == std::future_status::ready;
  release();
  EXPECT_TRUE(answered) << "the listing waited for the commit";
  ASSERT_EQ(listed.get().size(), 1u);
  EXPECT_TRUE(committed.get().ok);
  EXPECT_EQ(installer->installedPackage("a")->version, "2");
}

// The extension root is also where the host keeps its own data: an extension named like one of
// the host's folders, or like a folder kept beside one, is refused and nothing moves.
TEST_F(Installer, ExtensionNeverMovesTheHostsData) {
  const json host = {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "host"}, {"version", "1"},
                     {"extensionPoints", json::array({{{"id", "tools"}, {"installPath", "{extensionId}"}},
                                                      {{"id", "shared"}, {"installPath", "shared"}}})}};
  ASSERT_TRUE(send("h", declared("host", "1"), {{"plugin.manifest.json", host.dump()}}).ok);
  auto sendExtension = [&](const std::string& id, const std::string& version, const std::string& point = "tools") {
    const json manifest{{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", id},
                        {"version", version}, {"serial", kSerial}, {"extends", "host"}, {"extensionPoint", point}};
    return send("x-" + id, extensionDeclared(id, version, point), {{"plugin.manifest.json", manifest.dump()}});
  };
  const fs::path root = apps() / ".data" / "host";
  fs::create_directories(root / "mydata");
  writeFile(root / "mydata" / "important.txt", "keep");
  fs::create_directories(root / "spare.previous");
  writeFile(root / "spare.previous" / "important.txt", "keep too");
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    const AppInstallResult r = sendExtension("mydata", version);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Install folder mydata holds other data than mydata; nothing was moved");
    EXPECT_EQ(readFile(root / "mydata" / "important.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "mydata.previous"));
    EXPECT_TRUE(stagingNames().empty());
  }
  // A fresh target whose kept-version name is taken by the host's data.
  const AppInstallResult spare = sendExtension("spare", "1");
  EXPECT_FALSE(spare.ok);
  EXPECT_EQ(spare.error, "Install folder spare.previous holds other data than spare; nothing was moved");
  EXPECT_EQ(readFile(root / "spare.previous" / "important.txt"), "keep too");
  EXPECT_FALSE(fs::exists(root / "spare"));
  // A folder shared by a point's extensions is replaced only by the package it holds.
  ASSERT_TRUE(sendExtension("e1", "1", "shared").ok);
  EXPECT_FALSE(sendExtension("e2", "1", "shared").ok);
  ASSERT_TRUE(sendExtension("e1", "2", "shared").ok);
  EXPECT_EQ(installer->installedPackage("e1")->previousVersion, "1");
  EXPECT_FALSE(installer->installedPackage("e2"));
}

}  // namespace
}  // namespace qm
