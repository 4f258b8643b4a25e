#include <gtest/gtest.h>

#include "apps/zip_builder.h"
#include "core_fixture.h"
#include "disk_hosts.h"
#include "foundation/credential.h"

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
    if (!kind.empty()) f["kind"] = kind;
    return f;
  }
  static json chunk(const std::string& id, int sequence, const std::string& data) {
    return {{"type", "installAppChunk"}, {"requestId", id}, {"sequence", sequence}, {"data", data}};
  }
  static json commit(const std::string& id, int chunks) {
    return {{"type", "installAppCommit"}, {"requestId", id}, {"chunks", chunks}};
  }
  json ackOf(const std::string& id) {
    auto r = gateway.waitForFrame("installAppAck", id);
    return r ? r->frame["data"] : json();
  }
  fs::path apps() const { return dir / "data" / "apps"; }

  FakeGateway gateway;
  std::string sha;
  int n = 0;
};

TEST_F(AppTransfer, StartChunksCommitGiveOneAck) {
  connect();
  const std::string bytes = archive({{"pkg/plugin.manifest.json", test::processApp("demo", "1.0").dump()},
                                     {"pkg/payload.bin", std::string(3000, 'x')}});
  gateway.send(startFrame("r1", "demo", "1.0", bytes.size()));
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
  EXPECT_EQ(gateway.ofType("installAppAck").size(), 1u);
  EXPECT_EQ(test::readFile(apps() / "demo" / "payload.bin"), std::string(3000, 'x'));
}

TEST_F(AppTransfer, BadChunkCancelsTheTransfer) {
  connect();
  const std::string bytes = archive({{"plugin.manifest.json", test::processApp("demo", "1").dump()}});
  gateway.send(startFrame("r2", "demo", "1", bytes.size()));
  gateway.send(chunk("r2", 0, "QUJD\tREVG"));
  EXPECT_EQ(ackOf("r2"), (json{{"ok", false}, {"error", "Invalid application chunk"}}));
  gateway.send(commit("r2", 1));
  ASSERT_TRUE(gateway.waitForCount("installAppAck", 2));
  EXPECT_EQ(gateway.ofType("installAppAck")[1].frame["data"]["error"], "Application transfer was not started");

  // A refused chunk cancels too: the next one in order no longer finds the transfer.
  gateway.send(startFrame("r3", "demo", "1", bytes.size()));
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
  bad["size"] = "10";
  gateway.send(bad);
  EXPECT_EQ(ackOf("r5")["ok"], false);
  EXPECT_FALSE(fs::exists(apps() / "demo"));
}

// Game adapters and v2 packages, whose kind and serial the frames do not carry, install.
TEST_F(AppTransfer, KindsTheFramesDoNotSpell) {
  connect();
  std::string bytes = archive({{"game-adapter.json", json{{"adapterId", "ad"}, {"version", "2"}}.dump()}});
  gateway.send(startFrame("g", "ad", "2", bytes.size(), "GAME_ADAPTER"));
  gateway.send(chunk("g", 0, base64(bytes)));
  gateway.send(commit("g", 1));
  EXPECT_EQ(ackOf("g")["ok"], true);
  EXPECT_TRUE(fs::exists(apps() / ".data" / "com.quenmark.game-host" / "adapters" / "ad" / "game-adapter.json"));

  const json pack = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"},
                     {"packageId", "pack"}, {"version", "3"}, {"serial", "0123abcd-4567-89ef-abcd-0123456789ab"}};
  bytes = archive({{"plugin.manifest.json", pack.dump()}});
  gateway.send(startFrame("p", "pack", "3", bytes.size(), "CAPABILITY_PACK"));
  gateway.send(chunk("p", 0, base64(bytes)));
  gateway.send(commit("p", 1));
  EXPECT_EQ(ackOf("p"), (json{{"ok", true}, {"packageId", "pack"}, {"version", "3"}}));
  ASSERT_TRUE(core->apps().installedPackage("pack"));
  EXPECT_EQ(core->apps().installedPackage("pack")->kind, AppPackageKind::CAPABILITY_PACK);
}

// With hosts that run packages: the owner is unloaded before the commit, both hosts are rescanned
// after it (also when it fails), and an app that does not start turns the ack into a failure.
TEST_F(AppTransfer, HostsAroundTheCommit) {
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
  EXPECT_EQ(hosts->calls(), (std::vector<std::string>{"unloadPlugin com.quenmark.game-host", "unloadPack ad",
                                                      "scanPlugins", "scanPacks"}));

  bytes = archive({{"plugin.manifest.json", test::processApp("tool", "4").dump()}});
  gateway.send(startFrame("t", "tool", "4", bytes.size()));
  gateway.send(chunk("t", 0, base64(bytes)));
  gateway.send(commit("t", 1));
  EXPECT_EQ(ackOf("t"), (json{{"ok", true}, {"packageId", "tool"}, {"version", "4"}}));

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
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{"scanPlugins", "scanPacks"}));
}

}  // namespace
}  // namespace qm
