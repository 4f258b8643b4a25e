#include "foundation/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "foundation/sysinfo.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "cfg").c_str()};
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path props = data / "vodevuva.properties";
  ConfigStore store{data};

  Settings loadWith(const std::string& properties) {
    test::writeFile(props, properties);
    return store.load();
  }
};

TEST_F(ConfigTest, NoFilesGivesDefaults) {
  const Settings s = store.load();
  EXPECT_EQ(s.gatewayUrl, "http://127.0.0.1:9090");
  EXPECT_EQ(s.mode, ExecutorMode::LIGHT);
  EXPECT_EQ(s.name, hostName());
  EXPECT_EQ(s.description, "Quenmark native executor");
  EXPECT_EQ(s.nodeId.size(), 36u);
  EXPECT_TRUE(s.vodevuvaToken.empty());
  EXPECT_TRUE(s.autoUpdate);
  EXPECT_EQ(s.connection, ConnectionKind::GATEWAY);
  EXPECT_EQ(s.authMode, AuthMode::MANUAL);
  EXPECT_EQ(test::readFile(data / "instance-id"), s.nodeId);
  EXPECT_EQ(test::fileMode(data / "instance-id"), 0600u);
  EXPECT_EQ(test::fileMode(data), 0700u);
  EXPECT_FALSE(std::filesystem::exists(props));
  EXPECT_FALSE(std::filesystem::exists(data / "vodevuva-credential"));
  EXPECT_EQ(store.load().nodeId, s.nodeId);
}

TEST_F(ConfigTest, LoadNormalisesValues) {
  struct Case {
    std::string properties;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"gatewayUrl=https\\://gw.example//\n", [](auto& s) { EXPECT_EQ(s.gatewayUrl, "https://gw.example"); }},
      {"gatewayUrl=///\n", [](auto& s) { EXPECT_EQ(s.gatewayUrl, ""); }},
      {"mode=heavy\n", [](auto& s) { EXPECT_EQ(s.mode, ExecutorMode::HEAVY); }},
      {"mode=turbo\n", [](auto& s) { EXPECT_EQ(s.mode, ExecutorMode::LIGHT); }},
      {"mode=\n", [](auto& s) { EXPECT_EQ(s.mode, ExecutorMode::LIGHT); }},
      {"autoUpdate=FALSE\n", [](auto& s) { EXPECT_FALSE(s.autoUpdate); }},
      {"autoUpdate=no\n", [](auto& s) { EXPECT_TRUE(s.autoUpdate); }},
      {"autoUpdate=0\n", [](auto& s) { EXPECT_TRUE(s.autoUpdate); }},
      {"name=\\ \\ \\ \n", [](auto& s) { EXPECT_EQ(s.name, hostName()); }},
      {"connection=standalone\nauthMode=account\naccountEmail= a@b.c \n",
       [](auto& s) {
         EXPECT_EQ(s.connection, ConnectionKind::STANDALONE);
         EXPECT_EQ(s.authMode, AuthMode::ACCOUNT);
         EXPECT_EQ(s.accountEmail, "a@b.c");
       }},
      {"connection=x\nauthMode=y\n",
       [](auto& s) {
         EXPECT_EQ(s.connection, ConnectionKind::GATEWAY);
         EXPECT_EQ(s.authMode, AuthMode::MANUAL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    c.check(loadWith(c.properties));
  }
}

TEST_F(ConfigTest, SavesTheGoldenFile) {
  Settings s;
  s.name = "dev";
  ASSERT_TRUE(store.save(s, nullptr));
  EXPECT_EQ(test::readFile(props),
            "# quenmark Vodevuva local settings (credential stored separately)\n"
            "gatewayUrl=http\\://127.0.0.1\\:9090\n"
            "mode=LIGHT\n"
            "name=dev\n"
            "description=Quenmark native executor\n"
            "connection=GATEWAY\n"
            "authMode=MANUAL\n"
            "accountEmail=\n"
            "autoUpdate=true\n");
  EXPECT_EQ(test::fileMode(props), 0600u);
}

TEST_F(ConfigTest, SaveNormalisesAndRoundTrips) {
  Settings s;
  s.mode = ExecutorMode::HEAVY;
  s.name = "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99 \xF0\x9F\x98\x80";
  s.authMode = AuthMode::ACCOUNT;  // no token: saved as MANUAL
  s.autoUpdate = false;
  ASSERT_TRUE(store.save(s, nullptr));
  const std::string raw = test::readFile(props);
  EXPECT_NE(raw.find("mode=HEAVY\n"), std::string::npos);
  EXPECT_NE(raw.find("authMode=MANUAL\n"), std::string::npos);
  EXPECT_NE(raw.find("name=\\u5DE5\\u4F5C\\u7AD9 \\uD83D\\uDE00\n"), std::string::npos);
  EXPECT_EQ(raw.find("vodevuvaToken"), std::string::npos);
  const Settings back = store.load();
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.mode, ExecutorMode::HEAVY);
  EXPECT_FALSE(back.autoUpdate);

  s.vodevuvaToken = "tok";
  s.connection = ConnectionKind::STANDALONE;
  ASSERT_TRUE(store.save(s, nullptr));
  EXPECT_NE(test::readFile(props).find("authMode=MANUAL\n"), std::string::npos);
  s.connection = ConnectionKind::GATEWAY;
  ASSERT_TRUE(store.save(s, nullptr));
  EXPECT_NE(test::readFile(props).find("authMode=ACCOUNT\n"), std::string::npos);
  EXPECT_EQ(test::readFile(props).find("tok"), std::string::npos);
  EXPECT_EQ(store.load().vodevuvaToken, "tok");
}

TEST_F(ConfigTest, MigratesTheClearTextTokenAndRemovesIt) {
  const Settings s = loadWith("# old\nname=box\nvodevuvaToken= legacy-tok \nmode=HEAVY\n");
  EXPECT_EQ(s.vodevuvaToken, "legacy-tok");
  EXPECT_TRUE(std::filesystem::exists(data / "vodevuva-credential"));
  EXPECT_EQ(test::readFile(props), "# old\nname=box\nmode=HEAVY\n");
  EXPECT_EQ(store.load().vodevuvaToken, "legacy-tok");
}

TEST_F(ConfigTest, UnopenableCredentialFallsBackToTheOldKey) {
  {
    test::TempDir other;
    test::ScopedEnv otherKey("XDG_CONFIG_HOME", (other.path() / "cfg").c_str());
    Settings s;
    s.vodevuvaToken = "sealed-elsewhere";
    ASSERT_TRUE(store.save(s, nullptr));
  }
  const Settings s = loadWith("vodevuvaToken=legacy\n");
  EXPECT_EQ(s.vodevuvaToken, "legacy");
  EXPECT_EQ(CredentialStore(data).load(), "legacy");
  EXPECT_EQ(test::readFile(props), "");
}

TEST_F(ConfigTest, InstanceIdIsTrimmedOrRenewed) {
  test::writeFile(data / "instance-id", "node-1\r\n");
  EXPECT_EQ(store.installId(), "node-1");
  test::writeFile(data / "instance-id", " \t\r\n");
  const std::string fresh = store.installId();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(test::readFile(data / "instance-id"), fresh);
}

// A node id that cannot be read is not written over: the run goes by one id of its own, the same
// at every load, and the stored one is back once it can be read.
TEST_F(ConfigTest, AnUnreadableInstanceIdIsNotWrittenOver) {
  const auto file = data / "instance-id";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const std::string run = store.installId();
  EXPECT_EQ(run.size(), 36u);
  EXPECT_EQ(store.installId(), run) << "the same id at every load";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left where it is";
  std::filesystem::remove(file);
  test::writeFile(file, "node-1\n");
  EXPECT_EQ(store.installId(), "node-1");
}

TEST_F(ConfigTest, DamagedSettingsAreSetAsideNotOverwritten) {
  const std::string damaged = std::string("name=box\n\0\0\0\0", 13);
  const Settings s = loadWith(damaged);
  EXPECT_EQ(s.name, hostName());
  ASSERT_TRUE(store.save(s, nullptr));
  int kept = 0;
  for (auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().rfind("vodevuva.properties.damaged-", 0) == 0) {
      EXPECT_EQ(test::readFile(e.path()), damaged);
      ++kept;
    }
  EXPECT_EQ(kept, 1);
}

TEST_F(ConfigTest, CredentialFailureLeavesPropertiesAlone) {
  Settings s;
  s.name = "first";
  ASSERT_TRUE(store.save(s, nullptr));
  const std::string before = test::readFile(props);
  std::filesystem::create_directories(data / "vodevuva-credential" / "blocker");
  s.name = "second";
  s.vodevuvaToken = "tok";
  std::string error;
  EXPECT_FALSE(store.save(s, &error));
  EXPECT_EQ(error, "unable to write " + (data / "vodevuva-credential").string());
  EXPECT_EQ(test::readFile(props), before);
}

// Saves from several threads at once: the token and the settings on disk always come from the
// same save, and two first uses of the node id agree on one.
TEST_F(ConfigTest, ConcurrentSavesNeverMixTwoSaves) {
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = ConfigStore(data).installId();
      for (int i = 0; i < kEach; ++i) {
        Settings s;
        s.name = "n" + std::to_string(t) + "-" + std::to_string(i);
        s.vodevuvaToken = "tok-" + s.name;
        EXPECT_TRUE(ConfigStore(data).save(s, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(test::readFile(data / "instance-id"), ids.front());
  const Settings back = store.load();
  EXPECT_EQ(back.vodevuvaToken, "tok-" + back.name);
  // Sequential saves: the last one is what stays.
  for (int i = 1; i <= 20; ++i) {
    Settings s;
    s.name = "seq-" + std::to_string(i);
    ASSERT_TRUE(store.save(s, nullptr));
  }
  EXPECT_EQ(store.load().name, "seq-20");
}

TEST_F(ConfigTest, TidyRemovesStaleTemporariesAndTightensModes) {
  Settings s;
  s.vodevuvaToken = "tok";
  ASSERT_TRUE(store.save(s, nullptr));
  test::writeFile(data / "workspaces.json", "{}");
  const std::vector<std::string> stale = {"vodevuva-credential.tmp-00112233445566aa", "instance-id.tmp-0011223344556677",
                                          "model-config.properties.tmp-8899aabbccddeeff",
                                          "worktrees.json.tmp-0123456789abcdef", "update.json.tmp-fedcba9876543210"};
  for (const auto& name : stale) test::writeFile(data / name, "sealed-half");
  test::writeFile(data / "notes.tmp-0011223344556677", "not ours");
  ASSERT_EQ(::chmod(data.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((data / "workspaces.json").c_str(), 0664), 0);
  ASSERT_EQ(::chmod(props.c_str(), 0644), 0);

  store.tidy();
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(data / "notes.tmp-0011223344556677"));
  EXPECT_EQ(test::fileMode(data), 0700u);
  EXPECT_EQ(test::fileMode(data / "workspaces.json"), 0600u);
  EXPECT_EQ(test::fileMode(props), 0600u);
  EXPECT_EQ(test::fileMode(data / "vodevuva-credential"), 0600u);
  EXPECT_EQ(store.load().vodevuvaToken, "tok");
}

TEST(DataDir, EnvironmentOverride) {
  test::ScopedEnv home("HOME", "/home/someone");
  {
    test::ScopedEnv v("PLATFORM_VODEVUVA_DATA_DIR", "");
    EXPECT_EQ(defaultDataDir(), "/home/someone/.platform-vodevuva");
  }
  {
    test::ScopedEnv v("PLATFORM_VODEVUVA_DATA_DIR", nullptr);
    EXPECT_EQ(defaultDataDir(), "/home/someone/.platform-vodevuva");
  }
  const std::string ok259 = "/" + std::string(258, 'd');
  {
    test::ScopedEnv v("PLATFORM_VODEVUVA_DATA_DIR", ok259.c_str());
    EXPECT_EQ(defaultDataDir(), ok259);
  }
  {
    const std::string tooLong = ok259 + "x";
    test::ScopedEnv v("PLATFORM_VODEVUVA_DATA_DIR", tooLong.c_str());
    EXPECT_EQ(defaultDataDir(), "/home/someone/.platform-vodevuva");
  }
  {
    // Length counts UTF-16 units, not bytes: 130 three-byte characters are 130 units.
    std::string wide = "/";
    for (int i = 0; i < 258; ++i) wide += "\xE4\xB8\xAD";
    test::ScopedEnv v("PLATFORM_VODEVUVA_DATA_DIR", wide.c_str());
    EXPECT_EQ(defaultDataDir(), wide);
  }
}

TEST(HostName, Cleaning) {
  EXPECT_EQ(cleanHostName(""), "device");
  EXPECT_EQ(cleanHostName("my_box.local"), "my_box.local");
  EXPECT_EQ(cleanHostName("my box"), "my-box");
  EXPECT_EQ(cleanHostName("\xE4\xB8\xAD"), "---");
  EXPECT_FALSE(hostName().empty());
}

// A gateway address is checked where it is entered: a scheme and a host, or a refusal that shows
// the one example shape.
TEST(GatewayUrl, IsCheckedAndNormalisedAtSave) {
  const std::pair<const char*, const char*> good[] = {
      {" wss://gateway.example.com/ ", "wss://gateway.example.com"},
      {"WS://127.0.0.1:9/base", "ws://127.0.0.1:9/base"},
      {"https://gw.example/gateway//", "https://gw.example/gateway"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& [given, want] : good) {
    std::string problem;
    EXPECT_EQ(normalizeGatewayUrl(given, &problem), want) << given;
    EXPECT_EQ(problem, "") << given;
  }
  for (const char* bad : {"gateway.example.com", "127.0.0.1:9090", "ftp://gw.example", "wss://", "wss:///path", ""}) {
    std::string problem;
    EXPECT_EQ(normalizeGatewayUrl(bad, &problem), "") << bad;
    EXPECT_NE(problem.find(std::string("例如 ") + kGatewayUrlExample), std::string::npos) << bad << ": " << problem;
  }
}

}  // namespace
}  // namespace qm
