#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "peers/fake_gateway.h"
#include "program_child.h"
#include "support/temp_dir.h"

// Settings that were not read whole are no settings to send the token by: a core started on them
// opens no gateway link and says why, and the link the user saves afterwards is the one it opens.
namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SettingsLink : public ::testing::Test {
 protected:
  fs::path socket() const { return dir / "run" / "quenmark-executor.sock"; }
  json ipc(const std::string& method, const json& params = json::object()) const {
    const auto r = test::runShell(test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + test::shellQuoted(socket().string()) +
                                  " " + method + " " + test::shellQuoted(params.dump()) + " 2>/dev/null");
    const json answer = json::parse(r.out, nullptr, false);
    return answer.is_object() ? answer : json::object();
  }
  bool serving(const Program& core) const { return core.waitForOutput("local IPC listening on " + socket().string()); }
  // The user's own gateway, saved with the token; the link is up on it.
  void seed(test::FakeGateway& gateway) {
    Program core(dir, {"--data-dir", data.string(), "--gateway", gateway.url(), "--token", "test-token", "--save"},
                 "seed.txt");
    ASSERT_TRUE(serving(core)) << core.output();
    ASSERT_TRUE(gateway.waitForUpgrades(1)) << core.output();
    core.signal(SIGTERM);
    ASSERT_EQ(core.wait(), 0) << core.output();
  }

  // The settings file swapped for a FIFO, which no one reads, root included; and put back.
  void hideSettings() {
    fs::rename(props, dir / "kept-props");
    ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0);
  }
  void putSettingsBack() {
    fs::remove(props);
    fs::rename(dir / "kept-props", props);
  }
  // Put back, the settings are read again: the link comes back on them and nothing is said.
  void expectLinkOncePutBack(test::FakeGateway& gateway, const Program& core, std::size_t upgrades) {
    putSettingsBack();
    EXPECT_TRUE(gateway.waitForUpgrades(upgrades + 1)) << core.output();
    EXPECT_FALSE(ipc("status")["result"].contains("settingsProblem"));
  }
  // The status once the loop has looked at the settings and held back.
  json heldBackStatus() const {
    json status;
    EXPECT_TRUE(test::eventually([&] {
      status = ipc("status")["result"];
      return status.value("state", "") == "NOT_CONFIGURED" && status.contains("settingsProblem");
    })) << status.dump();
    return status;
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path props = data / "vodevuva.properties";
};

TEST_F(SettingsLink, NoLinkOnSettingsNotReadWholeUntilTheUserSavesOne) {
  test::FakeGateway gateway;
  ASSERT_NO_FATAL_FAILURE(seed(gateway));
  const std::string saved = test::readFile(props);
  const std::string credential = test::readFile(data / "vodevuva-credential");
  ASSERT_NE(saved.find("gatewayUrl="), std::string::npos);

  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* said;
    std::function<void()> mend;  // before the save that mends it; none when the save does
  };
  const std::string withNul = saved + std::string("description=a\0b\n", 16);
  const Case cases[] = {
      {"unreadable", [&] { fs::remove(props); ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0); }, "无法读取",
       [&] { fs::remove(props); test::writeFile(props, saved); }},
      {"set aside as damaged", [&] { test::writeFile(props, ""); }, "已损坏", nullptr},
      {"partly read", [&] { test::writeFile(props, withNul); }, "line 10: it holds a NUL byte", nullptr},
      {"cut short", [&] { test::writeFile(props, saved.substr(0, saved.find("mode=") + 3)); },
       "it ends without a line end", nullptr},
      {"JSON in its place", [&] { test::writeFile(props, "{\"gatewayUrl\": \"" + gateway.url() + "\"}\n"); },
       "the file is JSON", nullptr},
  };
  std::size_t upgrades = gateway.upgradeCount();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    Program core(dir, {"--data-dir", data.string(), "--serve"}, "run" + std::to_string(++run) + ".txt");
    ASSERT_TRUE(serving(core)) << core.output();
    // The loop has looked at the settings and held back: said in the status the window reads.
    const json status = heldBackStatus();
    const std::string why = status.value("settingsProblem", "");
    EXPECT_NE(why.find(props.string()), std::string::npos) << why;
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    EXPECT_NE(why.find("令牌不发往任何地址"), std::string::npos) << why;
    EXPECT_EQ(gateway.upgradeCount(), upgrades) << "the token never went out";
    EXPECT_NE(status.value("gatewayUrl", ""), "http://127.0.0.1:9090") << "never the built-in address";
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), credential);

    // The user saves the gateway again: that link, and only then, is opened with the token.
    if (c.mend) c.mend();
    const json answer = ipc("settings.save", {{"gatewayUrl", gateway.url()}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_TRUE(gateway.waitForUpgrades(upgrades + 1)) << core.output();
    const auto sent = gateway.peer().upgrades();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().header("X-Vodevuva-Token"), "test-token");
    EXPECT_FALSE(ipc("status")["result"].contains("settingsProblem"));
    upgrades = gateway.upgradeCount();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("vodevuva.properties.", 0) == 0) fs::remove(e.path());
    test::writeFile(props, saved);
  }
}

// A node id that cannot be read at start, or settings made unreadable while the core runs, open
// no link: the token never goes out under a new device or on settings not read; once mended the
// link comes back without a save or a restart where none is needed.
TEST_F(SettingsLink, NoLinkUnderANewNodeIdOrOnSettingsUnreadableNow) {
  test::FakeGateway gateway;
  ASSERT_NO_FATAL_FAILURE(seed(gateway));
  const fs::path id = data / "instance-id";
  const std::string ownId = test::readFile(id);
  std::size_t upgrades = gateway.upgradeCount();
  auto heldBack = [&](const fs::path& file) {
    const json status = heldBackStatus();
    EXPECT_NE(status.value("settingsProblem", "").find(file.string()), std::string::npos) << status.dump();
    EXPECT_EQ(gateway.upgradeCount(), upgrades) << "the token never went out";
  };
  {
    fs::rename(id, dir / "kept-id");
    fs::create_directory(id);
    Program core(dir, {"--data-dir", data.string(), "--serve"}, "id.txt");
    ASSERT_TRUE(serving(core)) << core.output();
    heldBack(id);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
    EXPECT_TRUE(fs::is_directory(id)) << "left as it is";
    fs::remove(id);
    fs::rename(dir / "kept-id", id);
  }
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "running.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  ASSERT_TRUE(gateway.waitForUpgrades(upgrades + 1)) << core.output();
  EXPECT_EQ(ipc("status")["result"].value("agentId", ""), ownId);
  upgrades = gateway.upgradeCount();
  ASSERT_NO_FATAL_FAILURE(hideSettings());
  EXPECT_TRUE(ipc("reconnect").value("ok", false));
  heldBack(props);
  expectLinkOncePutBack(gateway, core, upgrades);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// Settings that cannot be read at start refuse every save, so what is said of them offers none:
// they are read again once they can be, and the link comes back without a save or a restart.
TEST_F(SettingsLink, SettingsUnreadableAtStartAreReadAgainOnceMendedWithoutASave) {
  test::FakeGateway gateway;
  ASSERT_NO_FATAL_FAILURE(seed(gateway));
  const std::size_t upgrades = gateway.upgradeCount();
  ASSERT_NO_FATAL_FAILURE(hideSettings());
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "unreadable.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = heldBackStatus();
  const std::string why = status.value("settingsProblem", "");
  EXPECT_EQ(why.find("后保存"), std::string::npos) << "no save is offered that is refused: " << why;
  EXPECT_NE(why.find("无需重启"), std::string::npos) << why;
  EXPECT_TRUE(status.contains("settingsUnreadable")) << "a configured device, not a first start: " << status.dump();
  EXPECT_FALSE(ipc("settings.save", {{"name", "renamed"}}).value("ok", true));
  expectLinkOncePutBack(gateway, core, upgrades);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// A data folder that is a file is said as such, with what to do, and left as it is.
TEST_F(SettingsLink, ADataFolderThatIsAFileIsSaidAsSuch) {
  const fs::path file = dir / "not-a-folder";
  test::writeFile(file, "mine");
  // Named by the environment: the helper seeds the folder it is given with --data-dir.
  Program core(dir, {"--serve"}, "file.txt", "/usr/bin:/bin", {"PLATFORM_VODEVUVA_DATA_DIR=" + file.string()});
  EXPECT_EQ(core.wait(), 1) << core.output();
  EXPECT_NE(core.output().find("数据目录 " + file.string() + " 是一个文件，不是文件夹"), std::string::npos) << core.output();
  EXPECT_EQ(test::readFile(file), "mine");
}

// A gateway named by hand on the command line is the user's own for that run: a start killed
// before its settings were written still links to it.
TEST_F(SettingsLink, AGatewayGivenByHandIsUsedWhateverTheFileCouldNotSay) {
  test::FakeGateway gateway;
  fs::create_directories(data);
  test::writeFile(props, "");
  Program core(dir, {"--data-dir", data.string(), "--gateway", gateway.url(), "--token", "test-token", "--serve"});
  ASSERT_TRUE(serving(core)) << core.output();
  ASSERT_TRUE(gateway.waitForUpgrades(1)) << core.output();
  EXPECT_FALSE(ipc("status")["result"].contains("settingsProblem"));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// A single-node device whose settings file lost a line stays single-node.
TEST_F(SettingsLink, ASingleNodeDeviceStaysSingleNode) {
  test::FakeGateway gateway;
  fs::create_directories(data);
  test::writeFile(props, std::string("# s\ngatewayUrl=") + gateway.url() + "\nconnection=STANDALONE\n" +
                             std::string("name=a\0b\n", 9) + "mode=HEAVY\n");
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "run.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  json status;
  EXPECT_TRUE(test::eventually([&] {
    status = ipc("status")["result"];
    return status.value("state", "") == "STANDALONE";
  })) << status.dump();
  EXPECT_EQ(status.value("mode", ""), "HEAVY") << "the line after the bad one is kept";
  EXPECT_TRUE(status.contains("settingsProblem")) << status.dump();
  EXPECT_EQ(gateway.upgradeCount(), 0u);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

}  // namespace
}  // namespace qm
