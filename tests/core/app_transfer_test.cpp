/*
 * Installs app packages through a fake gateway that sends a start frame, numbered base64 chunks
 * and a commit, and checks the acks that come back. An error ends its transfer, and later frames
 * with that id are answered as not started. A commit unloads the package's owner, replaces the
 * files while keeping the earlier version in a .previous folder, and rescans the hosts; where
 * hosts are set, the ack is a success only if the app then runs. Hosts are set up before the first
 * transfer. Tests that need a serial declare the package to the installer directly.
 */
#include <gtest/gtest.h>

#include "apps/zip_builder.h"
#include "core_fixture.h"
#include "disk_hosts.h"
#include "foundation/credential.h"
#include "support/eventually.h"
#include "support/process_scan.h"
#include "workspace/capabilities_device.h"

#include <signal.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;

class AppTransfer : public CoreFixture {
 protected:
  void connect() {
    start(test::gatewaySettings(gateway.url()));
    ASSERT_TRUE(gateway.waitForFrame("register"));
  }
  // Leaves the digest of the newest archive in sha, where startFrame() picks it up. The start
  // frame for an archive therefore has to be built before another archive is made.
  std::string archive(const std::vector<test::ZipItem>& items) {
    const fs::path file = dir / ("pkg" + std::to_string(n++) + ".zip");
    test::writeArchive(file, items);
    sha = test::fileSha256(file);
    return test::readFile(file);
  }
  static std::string base64(const std::string& bytes) {
    return base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  json startFrame(const std::string& id, const std::string& appId, const std::string& version, std::size_t size,
             const std::string& kind = "") {
    json f = {{"type", "installAppStart"}, {"requestId", id}, {"packageId", appId}, {"version", version},
              {"sha256", sha}, {"size", size}};
    // An empty kind leaves the member out of the frame altogether, which differs from sending an
    // empty string.
    if (!kind.empty()) f["kind"] = kind;
    return f;
  }
  static json chunk(const std::string& id, int sequence, const std::string& data) {
    return {{"type", "installAppChunk"}, {"requestId", id}, {"sequence", sequence}, {"data", data}};
  }
  // chunks is a count, while sequences start at 0: chunks 0, 1 and 2 are followed by a commit with
  // 3.
  static json commit(const std::string& id, int chunks) {
    return {{"type", "installAppCommit"}, {"requestId", id}, {"chunks", chunks}};
  }
  // Opens the transfer as a caller that knows kind and serial does (the frames carry neither);
  // chunk and commit come over the link.
  json installDeclared(const std::string& id, const json& manifest, const AppInstallMetadata& declared,
                       bool corrupt = false) {
    const std::string bytes = archive({{"plugin.manifest.json", manifest.dump()}});
    std::string error;
    EXPECT_TRUE(core->apps().begin(id, declared, static_cast<std::int64_t>(bytes.size()), sha, &error)) << error;
    std::string sent = bytes;
    // Flips one bit after size and digest were declared. The length still agrees but the checksum
    // does not, so the failure comes once the data has been sent.
    if (corrupt) sent.back() ^= 1;
    gateway.send(chunk(id, 0, base64(sent)));
    gateway.send(commit(id, 1));
    return ackOf(id);
  }
  // If the wait runs out, a null json is returned, so the comparison in the test fails and no
  // empty optional is read.
  json ackOf(const std::string& id) {
    auto r = gateway.waitForFrame("installAppAck", id);
    return r ? r->frame["data"] : json();
  }
  // The install root: a package lives in a folder named by its id, its kept version beside it with
  // .previous added, and the data folders under .data.
  fs::path apps() const { return dir / "data" / "apps"; }

  FakeGateway gateway;
  std::string sha;
  int n = 0;
};

TEST_F(AppTransfer, StartChunksCommitGiveOneAck) {
  connect();
  // Both files sit under pkg/ in the archive, yet the payload is read back from demo/payload.bin:
  // the wrapping folder is dropped on install.
  const std::string bytes = archive({{"pkg/plugin.manifest.json", test::processApp("demo", "1.0").dump()},
                                     {"pkg/payload.bin", std::string(3000, 'x')}});
  gateway.send(startFrame("r1", "demo", "1.0", bytes.size()));
  // Adding one after the division gives at most three pieces: 100 bytes would be cut into 34, 34
  // and 32.
  const std::size_t third = bytes.size() / 3 + 1;
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < bytes.size(); at += third) texts.push_back(base64(bytes.substr(at, third)));
  // Broken into lines of 76 characters, and without padding: the same bytes either way.
  std::string wrapped;
  for (std::size_t at = 0; at < texts[0].size(); at += 76) wrapped += texts[0].substr(at, 76) + "\n";
  texts[0] = wrapped;
  while (!texts[1].empty() && texts[1].back() == '=') texts[1].pop_back();
  for (int i = 0; i < static_cast<int>(texts.size()); ++i) gateway.send(chunk("r1", i, texts[static_cast<std::size_t>(i)]));
  gateway.send(commit("r1", static_cast<int>(texts.size())));
  EXPECT_EQ(ackOf("r1"), (json{{"ok", true}, {"packageId", "demo"}, {"version", "1.0"}}));
  // Chunks are not acknowledged one by one, so the commit's ack is the sole one.
  EXPECT_EQ(gateway.ofType("installAppAck").size(), 1u);
  EXPECT_EQ(test::readFile(apps() / "demo" / "payload.bin"), std::string(3000, 'x'));
}

TEST_F(AppTransfer, BadChunkCancelsTheTransfer) {
  connect();
  const std::string bytes = archive({{"plugin.manifest.json", test::processApp("demo", "1").dump()}});
  gateway.send(startFrame("r2", "demo", "1", bytes.size()));
  // A tab within the text makes the chunk invalid, although the line breaks in the test above are
  // accepted.
  gateway.send(chunk("r2", 0, "QUJD\tREVG"));
  EXPECT_EQ(ackOf("r2"), (json{{"ok", false}, {"error", "Invalid application chunk"}}));
  // The commit finds no transfer and gets an ack of its own, which makes two acks for r2.
  gateway.send(commit("r2", 1));
  ASSERT_TRUE(gateway.waitForCount("installAppAck", 2));
  EXPECT_EQ(gateway.ofType("installAppAck")[1].frame["data"]["error"], "Application transfer was not started");

  // A refused chunk cancels too: the next one in order no longer finds the transfer.
  gateway.send(startFrame("r3", "demo", "1", bytes.size()));
  // A first chunk numbered 1 is out of order and ends the transfer, so the correct chunk 0 after
  // it comes too late. Their acks are at indexes 2 and 3, behind the two for r2.
  gateway.send(chunk("r3", 1, base64(bytes)));
  gateway.send(chunk("r3", 0, base64(bytes)));
  ASSERT_TRUE(gateway.waitForCount("installAppAck", 4));
  const auto acks = gateway.ofType("installAppAck");
  EXPECT_EQ(acks[2].frame["data"]["error"], "Application chunk sequence is invalid");
  EXPECT_EQ(acks[3].frame["data"]["error"], "Application transfer was not started");
  // A start the installer refuses is answered; a member of the wrong type is refused.
  gateway.send(startFrame("r4", "demo", "1", 0));
  EXPECT_EQ(ackOf("r4")["error"], "Invalid application package size or checksum");
  json bad = startFrame("r5", "demo", "1", 10);
  // A size sent as the string "10" is refused and not converted to a number.
  bad["size"] = "10";
  gateway.send(bad);
  EXPECT_EQ(ackOf("r5")["ok"], false);
  // The refused transfers above were all for demo, and none may leave an installed folder.
  EXPECT_FALSE(fs::exists(apps() / "demo"));
}

// An id that names one of the installer's own folders is refused at the start: a package can
// take neither the plug-ins' data folders nor another package's kept version or rollback spare.
TEST_F(AppTransfer, ReservedIdsAreRefused) {
  connect();
  // Chunk and commit go out even if the start was refused. The ack expected for a reserved id is
  // the start's, with its metadata error, not the later ones about a transfer that was not
  // started.
  const auto send = [&](const std::string& id, const std::string& appId, const std::string& version) {
    const std::string bytes = archive({{"plugin.manifest.json", test::processApp(appId, version).dump()},
                                       {"VERSION", version}});
    gateway.send(startFrame(id, appId, version, bytes.size()));
    gateway.send(chunk(id, 0, base64(bytes)));
    gateway.send(commit(id, 1));
    return ackOf(id);
  };
  // After two installs version 2 is live and version 1 is kept in good.app.previous, so the
  // reserved ids below have real folders to collide with.
  ASSERT_EQ(send("v1", "good.app", "1")["ok"], true);
  ASSERT_EQ(send("v2", "good.app", "2")["ok"], true);
  test::writeFile(apps() / ".data" / "good.app" / "important.db", "canary");
  // As folder names under the install root these would land on something else: .data is the data
  // root, good.app.previous the kept version, and . and .. the root itself and its parent.
  for (const std::string reserved : {".data", "good.app.previous", "good.app.rollback-tmp", ".previous", ".", ".."}) {
    const std::string id = "r-" + reserved;
    EXPECT_EQ(send(id, reserved, "9"), (json{{"ok", false}, {"error", "Invalid application package metadata"}}))
        << reserved;
    // Tried as an adapter as well, because adapters are installed in a different folder from
    // ordinary packages and the id check has to hold for both.
    json adapter = startFrame(id + "-g", reserved, "9", 100, "GAME_ADAPTER");
    gateway.send(adapter);
    EXPECT_EQ(ackOf(id + "-g")["error"], "Invalid application package metadata") << reserved;
  }
  EXPECT_EQ(test::readFile(apps() / ".data" / "good.app" / "important.db"), "canary");
  EXPECT_EQ(test::readFile(apps() / "good.app.previous" / "VERSION"), "1");
  EXPECT_FALSE(fs::exists(apps() / "good.app.rollback-tmp"));
  // Rolling back proves that the kept version is still usable and not merely present.
  const AppLifecycleResult back = core->apps().rollback("good.app");
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.version, "1");
}

// Hostile packages through the link: each is installed whole or refused with its reason.
TEST_F(AppTransfer, HostilePackagesAreInstalledWholeOrRefused) {
  connect();
  int index = 0;
  // Each case writes its own archive and carries the error it expects; an empty error marks a
  // package that has to install.
  for (const test::HostilePackage& c : test::hostilePackages(test::processApp("demo", "1").dump())) {
    SCOPED_TRACE(c.what);
    const std::string id = "h" + std::to_string(index++);
    const fs::path file = dir / (id + ".zip");
    c.write(file);
    const std::string bytes = test::readFile(file);
    // The digest is taken from the archive as written, so the checksum agrees and a refusal is due
    // to what the package contains.
    sha = sha256Hex(bytes);
    gateway.send(startFrame(id, "demo", "1", bytes.size()));
    gateway.send(chunk(id, 0, base64(bytes)));
    gateway.send(commit(id, 1));
    const json ack = ackOf(id);
    if (c.error.empty()) {
      EXPECT_EQ(ack["ok"], true) << ack;
      // Names outside ASCII have to come out of the archive readable under their UTF-8 spelling.
      EXPECT_EQ(test::readFile(apps() / "demo" / "数据" / "图标.txt"), "icon");
      EXPECT_EQ(test::readFile(apps() / "demo" / "café.txt"), "cafe");
      // Removed again because a later refused case asserts that no demo folder exists.
      ASSERT_TRUE(core->apps().uninstall("demo").ok);
    } else {
      EXPECT_EQ(ack, (json{{"ok", false}, {"error", c.error}}));
      EXPECT_FALSE(fs::exists(apps() / "demo"));
    }
  }
}

// A sequence must be a whole number: a fraction is never taken for the one it rounds to.
TEST_F(AppTransfer, ChunkSequencesThatAreNoWholeNumberAreRefused) {
  connect();
  const std::string bytes = archive({{"plugin.manifest.json", test::processApp("demo", "1").dump()}});
  int index = 0;
  // 0.5 and -0.5 would truncate to 0, and 4294967296 is 2 to the power 32, which becomes 0 when
  // cut to 32 bits; all three could then pass for the first chunk. 1e300 fits no integer type, and
  // -1 is whole but below the first sequence.
  for (const json& sequence : {json(0.5), json(-0.5), json(1e300), json(4294967296LL), json(-1)}) {
    const std::string id = "s" + std::to_string(index++);
    gateway.send(startFrame(id, "demo", "1", bytes.size()));
    json frame = chunk(id, 0, base64(bytes));
    // chunk() takes an int, so the unusual value is written into the finished frame.
    frame["sequence"] = sequence;
    gateway.send(frame);
    EXPECT_EQ(ackOf(id), (json{{"ok", false}, {"error", "Application chunk sequence is invalid"}})) << sequence;
  }
  // A whole number written with a fraction part is that number.
  gateway.send(startFrame("w", "demo", "1", bytes.size()));
  json frame = chunk("w", 0, base64(bytes));
  frame["sequence"] = 0.0;
  gateway.send(frame);
  gateway.send(commit("w", 1));
  EXPECT_EQ(ackOf("w")["ok"], true);
}

// The frames carry no serial and only two kinds, so they install game adapters and packages
// without a serial; a v2 package, or a manifest of another kind than declared, is refused whole.
TEST_F(AppTransfer, KindsTheFramesSpell) {
  connect();
  std::string bytes = archive({{"game-adapter.json", json{{"adapterId", "ad"}, {"version", "2"}}.dump()}});
  gateway.send(startFrame("g", "ad", "2", bytes.size(), "GAME_ADAPTER"));
  gateway.send(chunk("g", 0, base64(bytes)));
  gateway.send(commit("g", 1));
  EXPECT_EQ(ackOf("g")["ok"], true);
  // An adapter goes into the game host's data folder and not directly under the install root. The
  // host need not be installed for the files to be placed there.
  EXPECT_TRUE(fs::exists(apps() / ".data" / "com.quenmark.game-host" / "adapters" / "ad" / "game-adapter.json"));

  const std::string serial = "0123abcd-4567-89ef-abcd-0123456789ab";
  // Joins the members common to the v2 manifests with those of one kind; update() would overwrite
  // a common member that has the same name.
  const auto v2 = [&](const json& section) {
    json m = {{"schemaVersion", "quenmark.app/v2"}, {"packageId", "pack"}, {"version", "3"}, {"serial", serial}};
    m.update(section);
    return m;
  };
  // Each pair holds a manifest and the kind its start frame declares, empty for no kind member. In
  // the second pair the kinds agree, but the frame has no serial or execution to set against the
  // manifest's.
  const std::vector<std::pair<json, std::string>> refused = {
      {v2({{"kind", "PROCESS_APP"}}), ""},
      {v2({{"kind", "CAPABILITY_PACK"}, {"execution", "declarative"}}), "CAPABILITY_PACK"},
      {v2({{"kind", "CAPABILITY_PACK"}, {"execution", "declarative"}}), ""},
      {v2({{"kind", "EXTENSION"}, {"extends", "host"}, {"extensionPoint", "tools"}}), ""},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first.dump());
    const std::string id = "p" + std::to_string(i);
    bytes = archive({{"plugin.manifest.json", refused[i].first.dump()}});
    gateway.send(startFrame(id, "pack", "3", bytes.size(), refused[i].second));
    gateway.send(chunk(id, 0, base64(bytes)));
    gateway.send(commit(id, 1));
    EXPECT_EQ(ackOf(id), (json{{"ok", false}, {"error", "Application manifest does not match the catalog"}}));
    EXPECT_FALSE(fs::exists(apps() / "pack"));
    EXPECT_FALSE(core->apps().installedPackage("pack"));
    // The archive had to be received before its manifest could be compared, so a refusal at that
    // point must also remove what was staged.
    EXPECT_TRUE(fs::is_empty(dir / "data" / "market" / "staging"));
  }
}

// With hosts that run packages: the owner is unloaded before the commit, both hosts are rescanned
// after it (also when it fails), and an app that does not start turns the ack into a failure.
TEST_F(AppTransfer, HostsAroundTheCommit) {
  // DiskHosts records each call made to it as text, which lets the test check which calls came and
  // in what order.
  auto hosts = std::make_shared<test::DiskHosts>(services->apps);
  connect();
  core->setAppHosts(hosts);
  std::string bytes = archive({{"game-adapter.json", json{{"adapterId", "ad"}, {"version", "2"}}.dump()}});
  gateway.send(startFrame("g", "ad", "2", bytes.size(), "GAME_ADAPTER"));
  gateway.send(chunk("g", 0, base64(bytes)));
  gateway.send(commit("g", 1));
  // The adapter belongs to the game host, which is not installed here, so nothing loads it.
  EXPECT_EQ(ackOf("g"), (json{{"ok", false},
                              {"error", "扩展已安装，但宿主应用 com.quenmark.game-host 无法加载它；离线安装时请先安装宿主应用"}}));
  // The unloads come before the scans, so the old package is let go before its files change. For
  // an adapter the plug-in to unload is its game host, while the pack host is asked about the
  // adapter's own id.
  EXPECT_EQ(hosts->calls(), (std::vector<std::string>{"unloadPlugin com.quenmark.game-host", "unloadPack ad",
                                                      "scanPlugins", "scanPacks"}));

  bytes = archive({{"plugin.manifest.json", test::processApp("tool", "4").dump()}});
  gateway.send(startFrame("t", "tool", "4", bytes.size()));
  gateway.send(chunk("t", 0, base64(bytes)));
  gateway.send(commit("t", 1));
  EXPECT_EQ(ackOf("t"), (json{{"ok", true}, {"packageId", "tool"}, {"version", "4"}}));

  // From here on demo cannot start. The ack carries the host's reason, and the folder check after
  // it shows that a failed start does not undo the install.
  hosts->breakApp("demo");
  bytes = archive({{"plugin.manifest.json", test::processApp("demo", "1").dump()}});
  gateway.send(startFrame("d", "demo", "1", bytes.size()));
  gateway.send(chunk("d", 0, base64(bytes)));
  gateway.send(commit("d", 1));
  EXPECT_EQ(ackOf("d"), (json{{"ok", false}, {"error", "应用已安装，但无法启动：exit code 3"}}));
  EXPECT_TRUE(fs::exists(apps() / "demo" / "plugin.manifest.json"));

  // A commit of a transfer never started unloads nothing; the rescan still runs.
  const std::size_t before = hosts->calls().size();
  gateway.send(commit("never", 1));
  EXPECT_EQ(ackOf("never")["error"], "Application transfer was not started");
  const auto calls = hosts->calls();
  // calls() holds the history of the whole test; the slice that begins at the earlier size leaves
  // only what this commit caused.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{"scanPlugins", "scanPacks"}));
}

// A declarative v2 pack with one capability. The tests give each version a different capability
// name, so the name found in the registry tells which version is loaded.
json packManifest(const std::string& version, const std::string& capability) {
  return {{"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"},
          {"packageId", "pack"}, {"version", version}, {"serial", "0123abcd-4567-89ef-abcd-0123456789ab"},
          {"capabilities", json::array({{{"name", capability}, {"effect", "READ_ONLY"},
                                         {"http", {{"url", "https://127.0.0.1/x"}}}}})}};
}

class PackTransfer : public AppTransfer {
 protected:
  // Real plug-in and pack hosts are put into services before connect() starts the core. They share
  // the test's registry and install root, so a commit's effect can be read from the registry.
  void SetUp() override {
    services->plugins.emplace(registry, apps());
    services->capabilityPacks.emplace(registry, apps());
    connect();
  }
  // Sends one whole package; its ack.
  json install(const std::string& id, const json& manifest, bool corrupt = false) {
    // The declaration is copied from the manifest, serial included, so the two agree when the
    // commit compares them.
    return installDeclared(id, manifest,
                           {manifest.at("packageId").get<std::string>(), manifest.at("version").get<std::string>(),
                            AppPackageKind::CAPABILITY_PACK, manifest.at("serial").get<std::string>(), "declarative",
                            "", ""},
                           corrupt);
  }
  // Goes by the source label that the pack host gives its capabilities, so the answer does not
  // depend on their names.
  bool packLoaded() {
    const auto snapshot = registry.snapshot();
    for (const auto& c : *snapshot)
      if (c.source == "capability-pack:pack") return true;
    return false;
  }
};

TEST_F(PackTransfer, CommitUnloadsThePackAndTheRescanLoadsTheNewVersion) {
  EXPECT_EQ(install("a", packManifest("1.0", "lookup_one")), (json{{"ok", true}, {"packageId", "pack"}, {"version", "1.0"}}));
  EXPECT_TRUE(registry.find("lookup_one"));
  // Names version 1.0 throughout the test. After the update appActive() is still true for it and
  // reports 2.0, so it tells whether the package runs and which version that is, not whether this
  // exact version does.
  const AppInstallMetadata meta{"pack", "1.0", AppPackageKind::CAPABILITY_PACK, "", "declarative", "", ""};
  std::string version;
  EXPECT_TRUE(core->appActive(meta, &version));
  EXPECT_EQ(version, "1.0");

  // Every registry change during the next commit: the pack must be gone while its files change.
  std::mutex m;
  std::vector<std::string> seen;
  // Records the pack's registered names at each change. The mutex guards the list because a commit
  // may change the registry on another thread than the test's.
  registry.setChangeListener([&] {
    const auto snapshot = registry.snapshot();
    std::string names;
    for (const auto& c : *snapshot)
      if (c.source == "capability-pack:pack") names += c.name + ";";
    std::lock_guard lock(m);
    seen.push_back(names);
  });
  EXPECT_EQ(install("b", packManifest("2.0", "lookup_two"))["ok"], true);
  // Taken off before seen is read, because the listener refers to local variables of this test and
  // must not run after they are gone.
  registry.setChangeListener({});
  // The empty entry is the unload, the second the rescan. If lookup_one appeared in either, the
  // old version would have been registered while its files were being replaced.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "lookup_two;"}));
  EXPECT_FALSE(registry.find("lookup_one"));
  EXPECT_TRUE(core->appActive(meta, &version));
  EXPECT_EQ(version, "2.0");

  // A failed commit brings the installed version back.
  const json failed = install("c", packManifest("3.0", "lookup_three"), true);
  // The altered archive fails its checksum. Since the hosts are rescanned after a failed commit
  // too, version 2.0 and its lookup_two are there again when the ack comes.
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(registry.find("lookup_two"));
  EXPECT_EQ(services->capabilityPacks->installedVersion("pack"), "2.0");
}

TEST_F(PackTransfer, InstalledAppsListAndActivation) {
  EXPECT_EQ(core->installedAppsJson(), json::array());
  ASSERT_EQ(install("a", packManifest("1.0", "lookup_one"))["ok"], true);
  // Equality on the whole list fixes the set of members as well as their values. The manifest has
  // no display name, so the id is shown, and a first install has no earlier version to roll back
  // to.
  EXPECT_EQ(core->installedAppsJson(),
            json::parse(R"([{"id":"pack","displayName":"pack","version":"1.0","serial":"0123abcd-4567-89ef-abcd-0123456789ab",
                "kind":"CAPABILITY_PACK","execution":"declarative","host":"","disabled":false,"active":true,
                "previousVersion":"","canRollback":false}])"));
  // setEnabled() records the state but unloads nothing. The capabilities go at the next scan(),
  // which is why packLoaded() is true before it and false after it.
  ASSERT_TRUE(core->apps().setEnabled("pack", false).ok);
  // Disabled: listed inactive even while its capabilities are still loaded.
  EXPECT_TRUE(packLoaded());
  EXPECT_EQ(core->installedAppsJson()[0]["active"], false);
  services->capabilityPacks->scan();
  EXPECT_FALSE(packLoaded());
  // Starts as "x" so that the empty string checked below shows that the call cleared it.
  std::string version = "x";
  const AppInstallMetadata meta{"pack", "1.0", AppPackageKind::CAPABILITY_PACK, "", "declarative", "", ""};
  EXPECT_FALSE(core->capabilityPackActive(meta, &version));
  EXPECT_EQ(version, "");
}

// Runs the test plug-in under node; mode selects its behaviour, so "normal" starts while
// "bad_protocol" fails during the start.
json processManifest(const std::string& version, const std::string& mode) {
  json m = test::processApp("proc", version);
  m["runtime"] = "process-v2";
  m["entrypoint"] = {{"command", "node"}, {"args", {QM_TEST_PLUGIN, mode}}};
  return m;
}

TEST_F(PackTransfer, ProcessAppIsStoppedBeforeItsFilesChangeAndMustStartAfter) {
  const std::string first = archive({{"plugin.manifest.json", processManifest("1.0", "normal").dump()}});
  gateway.send(startFrame("a", "proc", "1.0", first.size()));
  gateway.send(chunk("a", 0, base64(first)));
  gateway.send(commit("a", 1));
  EXPECT_EQ(ackOf("a"), (json{{"ok", true}, {"packageId", "proc"}, {"version", "1.0"}}));
  const AppInstallMetadata meta{"proc", "1.0", AppPackageKind::PROCESS_APP, "", "", "", ""};
  std::string version;
  EXPECT_TRUE(core->appActive(meta, &version));
  EXPECT_EQ(version, "1.0");
  EXPECT_EQ(core->installedAppsJson()[0]["active"], true);
  // Taken before the update, since afterwards the host no longer lists this child and its end
  // could not be checked.
  const std::int64_t oldPid = services->plugins->status()[0]["extensions"][0]["pid"];
  std::string error;
  const json rescan = core->handleIpc("plugins.rescan", json::object(), &error);
  EXPECT_EQ(rescan["loaded"], 1);
  EXPECT_EQ(rescan["plugins"][0]["packageId"], "proc");
  // plugins.list has to give the same list that the rescan returned, so a client may use either
  // answer.
  EXPECT_EQ(core->handleIpc("plugins.list", json::object(), &error)["plugins"], rescan["plugins"]);

  // The new version cannot start: it stays installed, and the ack says why.
  const std::string second = archive({{"plugin.manifest.json", processManifest("2.0", "bad_protocol").dump()}});
  gateway.send(startFrame("b", "proc", "2.0", second.size()));
  gateway.send(chunk("b", 0, base64(second)));
  gateway.send(commit("b", 1));
  EXPECT_EQ(ackOf("b"), (json{{"ok", false},
                              {"error", "应用已安装，但无法启动：plugin returned an incompatible protocol version"}}));
  // Version 2.0 counts as installed although it does not run: a failed start is reported and not
  // rolled back.
  EXPECT_EQ(core->apps().installedPackage("proc")->version, "2.0");
  // The old child got its shutdown request before the files were replaced.
  EXPECT_EQ(test::readFile(apps() / "proc.previous" / "shutdown-seen"), "yes");
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count,
  // so -1 means that the old child has ended and has also been reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(oldPid), 0), -1);
  EXPECT_FALSE(core->appActive(meta, nullptr));
  EXPECT_EQ(core->installedAppsJson()[0]["active"], false);
}

// Neither a pack nor a plug-in gets a tool name of the loop, and a name listed twice is
// registered once with the gateway.
TEST_F(PackTransfer, ExtensionsGetNoLoopToolNameAndEachNameOnce) {
  json pack = packManifest("1.0", "run_task");
  // The pack's only capability has a loop tool's name, so the pack is not loaded, and that makes
  // the ack a failure.
  EXPECT_EQ(install("a", pack)["ok"], false);
  EXPECT_FALSE(packLoaded());
  const std::string bytes = archive({{"plugin.manifest.json", processManifest("1.0", "normal").dump()}});
  gateway.send(startFrame("p", "proc", "1.0", bytes.size()));
  gateway.send(chunk("p", 0, base64(bytes)));
  gateway.send(commit("p", 1));
  ASSERT_EQ(ackOf("p")["ok"], true);
  // Calls the plug-in's own catalog capability, which replaces the list of what it offers. The new
  // list has two loop names and one name given twice.
  const json changed = registry.find("catalog")->handler(
      {{"capabilities", json::array({{{"name", "run_task"}}, {{"name", "twice"}}, {{"name", "twice"}},
                                     {{"name", "wait_task"}}})}});
  ASSERT_EQ(changed, (json{{"changed", true}}));
  // The registration that follows the change lists "twice" once and no loop tool.
  std::optional<test::FakeGateway::Received> registered;
  // The change reaches the gateway later, behind other registrations, so the frames are examined
  // one at a time until one lists "twice". waitForCount() makes seen - 1 a valid index, and a wait
  // that runs out ends the test.
  for (std::size_t seen = 1; !registered; ++seen) {
    ASSERT_TRUE(gateway.waitForCount("register", seen)) << "no registration lists the changed catalogue";
    const auto frame = gateway.ofType("register")[seen - 1];
    for (const json& c : frame.frame.value("capabilities", json::array()))
      if (c.value("name", "") == "twice") registered = frame;
  }
  std::map<std::string, int> counts;
  for (const json& c : registered->frame["capabilities"]) ++counts[c.value("name", "")];
  EXPECT_EQ(counts["twice"], 1);
  // count() is used for the names that must be absent, because operator[] would create an entry
  // for them.
  EXPECT_EQ(counts.count("run_task"), 0u);
  EXPECT_EQ(counts.count("wait_task"), 0u);
  // Calling the name directly must not reach the plug-in either: the gateway gets an answer that
  // reports an error.
  gateway.send({{"type", "execute"}, {"requestId", "x"}, {"capabilityId", "run_task"}, {"args", json::object()}});
  const auto answer = gateway.waitForFrame("executeResult", "x", test::kHangLimit);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->frame.dump().find("error"), std::string::npos) << answer->frame.dump();
}

// A commit waits for the plug-in it installs to start; the link answers other frames meanwhile,
// and the commit's ack still comes once the plug-in's start has failed.
TEST_F(AppTransfer, ACommitWaitingOnAPluginDoesNotHoldTheLink) {
  ProcessPluginOptions pluginOptions;
  pluginOptions.initializeTimeoutMs = 60000;  // the test ends the plug-in itself
  services->plugins.emplace(registry, apps(), pluginOptions);
  // Provides a capability that does not depend on the plug-in, so the link can be probed while the
  // commit waits.
  registerCoreCapabilities(registry, "test");
  connect();
  json silent = test::processApp("silent", "1");
  silent["runtime"] = "process-v2";
  // Never answers initialize; a length made of our pid names this plug-in alone on the machine.
  const std::string length = "617." + std::to_string(::getpid());
  silent["entrypoint"] = {{"command", "sleep"}, {"args", {length}}};
  const std::string bytes = archive({{"plugin.manifest.json", silent.dump()}});
  gateway.send(startFrame("c", "silent", "1", bytes.size()));
  gateway.send(chunk("c", 0, base64(bytes)));
  gateway.send(commit("c", 1));
  std::vector<pid_t> plugin;
  // The added NUL marks the end of the argument. Without it, a pid of 12 would make 617.12, which
  // also matches the 617.123 of another run.
  ASSERT_TRUE(test::eventually([&] { return !(plugin = test::processesNaming(length + '\0')).empty(); }))
      << "the plug-in never started";
  // An answer within 30 s, against a start limit of 60 s, shows that executing a capability does
  // not queue behind the waiting commit.
  gateway.send({{"type", "execute"}, {"requestId", "t"}, {"capabilityId", "device_time"}, {"args", json::object()}});
  const auto answer = gateway.waitForFrame("executeResult", "t", std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->frame["result"].is_object()) << answer->text;
  EXPECT_TRUE(gateway.ofType("installAppAck").empty());  // answered while the commit still waits
  // Ending the child makes its start fail, so the commit finishes and sends its ack without using
  // up the 60 s.
  for (pid_t pid : plugin) ::kill(pid, SIGKILL);
  const json ack = ackOf("c");
  EXPECT_EQ(ack["ok"], false) << ack;
  EXPECT_EQ(gateway.ofType("installAppAck").size(), 1u);
  // As with other failed starts, the files stay installed.
  EXPECT_TRUE(fs::exists(apps() / "silent" / "plugin.manifest.json"));
}

// A core going away while an app commit waits on a plug-in's start and another is queued behind
// it leaves no plug-in running: the queued commit's rescan starts nothing.
TEST_F(AppTransfer, ShutdownLeavesNoPluginStartedByAQueuedCommit) {
  ProcessPluginOptions pluginOptions;
  // Has to outlast the steps up to finish(); otherwise the first start would fail by itself and
  // the second commit would run before the shutdown.
  pluginOptions.initializeTimeoutMs = 20000;
  services->plugins.emplace(registry, apps(), pluginOptions);
  connect();
  json silent = test::processApp("silent", "1");
  silent["runtime"] = "process-v2";
  silent["entrypoint"] = {{"command", "sleep"}, {"args", {"60"}}};  // never answers initialize
  const std::string first = archive({{"plugin.manifest.json", silent.dump()}});
  gateway.send(startFrame("c1", "silent", "1", first.size()));
  gateway.send(chunk("c1", 0, base64(first)));
  gateway.send(commit("c1", 1));
  json late = test::processApp("late", "1");
  late["runtime"] = "process-v2";
  // This plug-in would start normally if a rescan reached it, so its absence at the end is due to
  // the shutdown and not to a plug-in that cannot run.
  late["entrypoint"] = {{"command", "node"}, {"args", {QM_TEST_PLUGIN, "normal"}}};
  const std::string second = archive({{"plugin.manifest.json", late.dump()}});
  gateway.send(startFrame("c2", "late", "1", second.size()));
  gateway.send(chunk("c2", 0, base64(second)));
  gateway.send(commit("c2", 1));
  // The first commit is inside the plug-in's start once the host lists it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (services->plugins->status().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(services->plugins->status().empty()) << "the first commit never started its plug-in";
  // Takes the core down with the first commit still waiting and the second behind it. Afterwards
  // the host must list no plug-in and the registry must hold nothing from the second one.
  finish();
  EXPECT_EQ(services->plugins->status(), json::array());
  for (const auto& c : *registry.snapshot()) EXPECT_NE(c.source, "process-plugin:late") << c.name;
}

// Commits take effect in the order they arrived, each acked once.
TEST_F(AppTransfer, CommitsTakeEffectInArrivalOrder) {
  connect();
  std::vector<std::string> order;
  // All nine frames go out without waiting for an ack, so a later commit can arrive while an
  // earlier one is still at work.
  for (int v = 1; v <= 3; ++v) {
    const std::string version = std::to_string(v);
    const std::string bytes = archive({{"plugin.manifest.json", test::processApp("demo", version).dump()},
                                       {"VERSION", version}, {"pad", std::string(200000, 'p')}});
    gateway.send(startFrame("o" + version, "demo", version, bytes.size()));
    gateway.send(chunk("o" + version, 0, base64(bytes)));
    gateway.send(commit("o" + version, 1));
  }
  ASSERT_TRUE(gateway.waitForCount("installAppAck", 3));
  for (const auto& r : gateway.ofType("installAppAck")) {
    EXPECT_EQ(r.frame["data"]["ok"], true) << r.text;
    order.push_back(r.frame["requestId"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"o1", "o2", "o3"}));
  // Only the order 1, 2, 3 leaves 3 live and 2 kept; 2, 1, 3, for example, would leave 1 in the
  // .previous folder.
  EXPECT_EQ(test::readFile(apps() / "demo" / "VERSION"), "3");
  EXPECT_EQ(test::readFile(apps() / "demo.previous" / "VERSION"), "2");
  // A chunk after its commit finds the transfer ended.
  gateway.send(chunk("o1", 1, base64("x")));
  ASSERT_TRUE(gateway.waitForCount("installAppAck", 4));
  EXPECT_EQ(gateway.ofType("installAppAck")[3].frame["data"]["error"], "Application transfer was not started");
}

TEST_F(PackTransfer, ExtensionIsActiveWhenItsHostListsIt) {
  // The host reports an extension list it cannot have: a number where an object belongs.
  json host = processManifest("1.0", "odd_extensions");
  // Makes proc a possible host. {extensionId} is replaced by the package id, so the extension ext
  // belongs in extensions/ext.
  host["extensionPoints"] = json::array({{{"id", "tools"}, {"installPath", "extensions/{extensionId}"}}});
  const std::string hostBytes = archive({{"plugin.manifest.json", host.dump()}});
  gateway.send(startFrame("h", "proc", "1.0", hostBytes.size()));
  gateway.send(chunk("h", 0, base64(hostBytes)));
  gateway.send(commit("h", 1));
  ASSERT_EQ(ackOf("h")["ok"], true);
  // Changes what the running plug-in reports. The call replaces its capability list as well, so
  // catalog is listed again to let the next report find it.
  const auto report = [&](const json& extensions) {
    const json r = registry.find("catalog")->handler(
        {{"capabilities", json::array({{{"name", "catalog"}}})}, {"extensions", extensions}});
    ASSERT_EQ(r, (json{{"changed", true}}));
  };
  const json extension = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", "ext"},
                          {"version", "1"}, {"serial", "0123abcd-4567-89ef-abcd-0123456789ab"},
                          {"extends", "proc"}, {"extensionPoint", "tools"}};
  const auto installExtension = [&](const std::string& id) {
    // Kind, serial, host and extension point are declared here to match the manifest, since a
    // start frame has no members for the serial or the host.
    return installDeclared(id, extension,
                           {"ext", "1", AppPackageKind::EXTENSION, extension.at("serial").get<std::string>(), "", "proc", "tools"});
  };
  // The malformed report counts as not running; the commit is still answered.
  EXPECT_EQ(installExtension("e1"),
            (json{{"ok", false}, {"error", "扩展已安装，但宿主应用 proc 无法加载它；离线安装时请先安装宿主应用"}}));
  // Once the host lists it, the extension is active.
  report(json::array({{{"catalog", {{"extensions", json::array({{{"id", "ext"}, {"version", "1"}}})}}}}}));
  // The extension is not sent again: the host's new report alone makes it active.
  const AppInstallMetadata meta{"ext", "1", AppPackageKind::EXTENSION, "", "", "proc", "tools"};
  std::string version;
  EXPECT_TRUE(core->appActive(meta, &version));
  EXPECT_EQ(version, "1");
  // Two near misses: an adapter entry whose id is ext but whose adapterId is another, and an
  // extension entry for ext marked UNAVAILABLE. Neither may count as running.
  report(json::array({{{"catalog", {{"adapters", json::array({{{"adapterId", "other"}, {"id", "ext"}}})},
                                    {"extensions", json::array({{{"id", "ext"}, {"status", "UNAVAILABLE"}}})}}}}}));
  EXPECT_FALSE(core->appActive(meta, nullptr));
}

// The host's data folder is also its extension root: an extension named like the host's own
// data is refused and the data stays where it was, install after install.
TEST_F(PackTransfer, AnExtensionNeverMovesItsHostsData) {
  json host = processManifest("1.0", "normal");
  // The path is the bare id, so an extension called mydata resolves to the folder mydata at the
  // top of the host's data, the very one the plug-in fills below.
  host["extensionPoints"] = json::array({{{"id", "tools"}, {"installPath", "{extensionId}"}}});
  const std::string hostBytes = archive({{"plugin.manifest.json", host.dump()}});
  gateway.send(startFrame("h", "proc", "1.0", hostBytes.size()));
  gateway.send(chunk("h", 0, base64(hostBytes)));
  gateway.send(commit("h", 1));
  ASSERT_EQ(ackOf("h")["ok"], true);
  // What the running plug-in keeps in its data folder.
  test::writeFile(apps() / ".data" / "proc" / "mydata" / "important.txt", "keep");
  // Two versions, because an install may move an existing folder to .previous. The second attempt
  // has to be refused just like the first and must not take the folder for an earlier version of
  // the extension.
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    const json extension = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", "mydata"},
                            {"version", version}, {"serial", "0123abcd-4567-89ef-abcd-0123456789ab"},
                            {"extends", "proc"}, {"extensionPoint", "tools"}};
    const std::string id = std::string("x") + version;
    EXPECT_EQ(installDeclared(id, extension,
                              {"mydata", version, AppPackageKind::EXTENSION, extension.at("serial").get<std::string>(), "", "proc", "tools"}),
              (json{{"ok", false},
                               {"error", "Install folder mydata holds other data than mydata; nothing was moved"}}));
    // The error text alone would not prove that nothing moved, so the file is read at its old
    // place and the .previous folder must not exist.
    EXPECT_EQ(test::readFile(apps() / ".data" / "proc" / "mydata" / "important.txt"), "keep");
    EXPECT_FALSE(fs::exists(apps() / ".data" / "proc" / "mydata.previous"));
  }
}

TEST_F(AppTransfer, ActivationMessages) {
  start(test::gatewaySettings(gateway.url()));
  using K = AppPackageKind;
  // The message depends on the kind, and for packs on the execution too. An extension's message
  // names the host it declares, while an adapter declares none and gets the fixed game host.
  const std::vector<std::pair<AppInstallMetadata, std::string>> cases = {
      {{"a", "1", K::PROCESS_APP, "", "", "", ""}, "应用已安装，但无法启动；若它需要 Node.js，请确认已安装 22 或更新版本"},
      {{"a", "1", K::CAPABILITY_PACK, "", "hosted", "", ""}, "能力插件已安装，但运行时宿主未能加载它；请先安装它依赖的运行时"},
      {{"a", "1", K::CAPABILITY_PACK, "", "declarative", "", ""}, "能力插件已安装，但清单无法加载；请检查包内的能力声明"},
      {{"a", "1", K::EXTENSION, "", "", "host.app", ""}, "扩展已安装，但宿主应用 host.app 无法加载它；离线安装时请先安装宿主应用"},
      {{"a", "1", K::GAME_ADAPTER, "", "", "", ""},
       "扩展已安装，但宿主应用 com.quenmark.game-host 无法加载它；离线安装时请先安装宿主应用"},
  };
  for (const auto& [meta, text] : cases) EXPECT_EQ(core->activationError(meta), text);
}

}  // namespace
}  // namespace qm
