#include "foundation/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "foundation/state_file.h"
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

// The files beside `data` whose names begin with `prefix`.
std::vector<std::filesystem::path> beside(const std::filesystem::path& data, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  return found;
}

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
      // A file there that holds no address gives none: the built-in one is a first start's.
      {"gatewayUrl=\n", [](auto& s) { EXPECT_EQ(s.gatewayUrl, ""); }},
      {"name=box\n", [](auto& s) { EXPECT_EQ(s.gatewayUrl, ""); }},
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
  EXPECT_EQ(beside(data, "vodevuva-credential.damaged-").size(), 1u) << "the one that did not open is kept";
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

// Beside the settings and a token, a node id that cannot be read opens no link (a new one would
// register the device anew) and is said with its file; a missing or damaged one is made anew and
// said; at a first start it is made without a word.
TEST_F(ConfigTest, ANodeIdBesideSettingsIsNeverReplacedUnsaid) {
  const auto file = data / "instance-id";
  EXPECT_EQ(store.load().nodeId.size(), 36u);
  EXPECT_EQ(store.identityNote(), "") << "a first start";
  Settings s;
  s.gatewayUrl = "https://gw.example";
  s.vodevuvaToken = "tok";
  ASSERT_TRUE(store.save(s, nullptr));
  const std::string own = test::readFile(file);

  std::filesystem::rename(file, dir.path() / "kept-id");
  std::filesystem::create_directory(file);
  Settings loaded = store.load();
  EXPECT_NE(loaded.nodeId, own);
  EXPECT_NE(store.linkRefusal().find("无法读取设备标识文件 " + file.string()), std::string::npos) << store.linkRefusal();
  EXPECT_TRUE(std::filesystem::is_directory(file)) << "left as it is";
  std::filesystem::remove(file);
  std::filesystem::rename(dir.path() / "kept-id", file);
  EXPECT_EQ(store.load().nodeId, own);
  EXPECT_EQ(store.linkRefusal(), "") << "read again, the link may open";
  EXPECT_EQ(store.identityNote(), "");

  for (const char* left : std::initializer_list<const char*>{"", "1b4e28ba-2fa1-11d2", nullptr}) {
    SCOPED_TRACE(left ? left : "missing");
    if (left)
      test::writeFile(file, left);
    else
      std::filesystem::remove(file);
    loaded = store.load();
    EXPECT_EQ(test::readFile(file), loaded.nodeId);
    EXPECT_NE(store.identityNote().find(file.string()), std::string::npos);
    EXPECT_NE(store.identityNote().find(loaded.nodeId), std::string::npos) << store.identityNote();
    EXPECT_EQ(store.linkRefusal(), "");
  }
}

// Settings that were not read whole keep what could be read, never take the built-in gateway
// address for the one not read, and open no link until a save; a bad line costs that line only
// and is kept beside when the file is rewritten.
TEST_F(ConfigTest, SettingsNotReadWholeOpenNoLinkAndKeepWhatTheyHold) {
  const std::string head = "# s\ngatewayUrl=https\\://gw.example\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string gateway;  // as loaded
    std::string said;     // in the link refusal
    std::string keptBeside;  // the prefix of what is kept beside once saved, empty for none
    std::function<void(const Settings&)> check;
  };
  const std::string nul = head + std::string("name=b\0x\nmode=HEAVY\n", 20);
  const std::string cut = head + "mode=HEAVY\nname=bo";
  const std::string escape = head + "name=\\u12x\nmode=HEAVY\n";
  const Case cases[] = {
      {"a NUL byte in one line", [&] { test::writeFile(props, nul); }, "https://gw.example",
       "line 3: it holds a NUL byte", "vodevuva.properties.skipped-",
       [](const Settings& s) {
         EXPECT_EQ(s.mode, ExecutorMode::HEAVY) << "the next line is kept";
         EXPECT_EQ(s.name, hostName());
       }},
      {"cut short in its last line", [&] { test::writeFile(props, cut); }, "https://gw.example",
       "line 4: it ends without a line end: the file was cut short there", "vodevuva.properties.skipped-",
       [](const Settings& s) {
         EXPECT_EQ(s.mode, ExecutorMode::HEAVY);
         EXPECT_EQ(s.name, hostName()) << "a cut line is not taken as whole";
       }},
      {"a broken escape", [&] { test::writeFile(props, escape); }, "https://gw.example",
       "line 3: a \\u escape without four hex digits", "vodevuva.properties.skipped-",
       [](const Settings& s) { EXPECT_EQ(s.mode, ExecutorMode::HEAVY); }},
      {"0 bytes, set aside", [&] { test::writeFile(props, ""); }, "", "已损坏", "vodevuva.properties.damaged-", nullptr},
      {"gone, with a copy set aside earlier",
       [&] { test::writeFile(data / "vodevuva.properties.damaged-1700000000000", nul); }, "",
       "旁边留有先前另存的损坏设置", "vodevuva.properties.damaged-", nullptr},
      {"gone, with a token stored",
       [&] {
         Settings t;
         t.vodevuvaToken = "tok";
         ASSERT_TRUE(store.save(t, nullptr));
         std::filesystem::remove(props);
       },
       "", "中存有令牌", "", nullptr},
      {"unreadable", [&] { ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0); }, "", "无法读取 " + props.string(), "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    c.arrange();
    const std::string before = std::filesystem::is_regular_file(props) ? test::readFile(props) : std::string();
    const Settings s = store.load();
    EXPECT_EQ(s.gatewayUrl, c.gateway) << "never the built-in address in place of the saved one";
    const std::string why = store.linkRefusal();
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    EXPECT_NE(why.find("令牌不发往任何地址"), std::string::npos) << why;
    if (c.check) c.check(s);
    Settings next = s;
    next.gatewayUrl = "https://saved.example";
    std::string error;
    if (std::string(c.name) == "unreadable") {
      EXPECT_FALSE(store.save(next, &error)) << "an unreadable file is not written over";
      EXPECT_FALSE(store.linkRefusal().empty());
      continue;
    }
    ASSERT_TRUE(store.save(next, &error)) << error;
    EXPECT_EQ(store.linkRefusal(), "") << "what the user saved is whole";
    if (!c.keptBeside.empty()) {
      const auto kept = beside(data, c.keptBeside);
      ASSERT_EQ(kept.size(), 1u);
      if (!before.empty()) {
        EXPECT_EQ(test::readFile(kept[0]), before) << "the bad lines are kept beside";
      }
    }
    const Settings back = store.load();
    EXPECT_EQ(back.gatewayUrl, "https://saved.example");
    EXPECT_EQ(store.linkRefusal(), "");
  }
  // Nothing there at all is a first start: the built-in address, and a link may be opened.
  std::filesystem::remove_all(data);
  EXPECT_EQ(store.load().gatewayUrl, "http://127.0.0.1:9090");
  EXPECT_EQ(store.linkRefusal(), "");
}

// The settings file edited by hand while the program runs is read again at the next look, once:
// of the running settings only what the file says differently now changes (a name given for
// this run stays), and the save that follows keeps the edit. Unchanged, it is not read again.
TEST_F(ConfigTest, AnEditByHandIsTakenOnceAndAnUnchangedFileIsNotReadAgain) {
  const std::string padding = "#" + std::string(std::size_t{4} << 20, 'x') + "\n";
  const auto write = [&](const std::string& description) {
    test::writeFile(props, padding + "gatewayUrl=https\\://gw.example\nname=box\ndescription=" + description + "\n");
  };
  write("as-saved");
  Settings running = store.load();
  running.name = "given-for-this-run";
  if (test::bytesRead() == 0) GTEST_SKIP() << "no /proc/self/io to count with";
  std::uint64_t before = test::bytesRead();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store.editsSinceRead()) << "nothing changed";
  EXPECT_LT(test::bytesRead() - before, padding.size()) << "the unchanged file was read again";

  write("edited-by-hand");
  before = test::bytesRead();
  const auto edits = store.editsSinceRead();
  ASSERT_TRUE(edits);
  EXPECT_GE(test::bytesRead() - before, padding.size()) << "the edited file was read";
  edits(running);
  EXPECT_EQ(running.description, "edited-by-hand");
  EXPECT_EQ(running.name, "given-for-this-run") << "the file's name did not change";
  EXPECT_EQ(running.gatewayUrl, "https://gw.example");
  EXPECT_FALSE(store.editsSinceRead()) << "taken once";

  running.autoUpdate = false;
  std::string error;
  ASSERT_TRUE(store.save(running, &error)) << error;
  EXPECT_FALSE(store.editsSinceRead()) << "our own write is no edit";
  const Settings back = store.load();
  EXPECT_EQ(back.description, "edited-by-hand");
  EXPECT_FALSE(back.autoUpdate);
}

// Gone, damaged, unreadable or not read whole since it was read, the settings file gives no
// edit: the running settings stay as they were, nothing is taken for defaults, and what load()
// says of it holds.
TEST_F(ConfigTest, SettingsGoneDamagedOrUnreadableSinceGiveNoEdit) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refused;     // saves are refused now
    const char* said;  // in the link refusal, empty for none
  };
  const Case cases[] = {
      {"gone", [&] { std::filesystem::remove(props); }, false, ""},
      {"0 bytes", [&] { test::writeFile(props, ""); }, false, "已损坏"},
      {"a line cut short",
       [&] { test::writeFile(props, "gatewayUrl=https\\://other.example\nname=bo"); }, false, "1 行无法读取"},
      {"a FIFO",
       [&] {
         std::filesystem::remove(props);
         ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0);
       },
       true, "无法读取"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    Settings saved;
    saved.gatewayUrl = "https://gw.example";
    saved.name = "box";
    ASSERT_TRUE(store.save(saved, nullptr));
    Settings running = store.load();
    c.arrange();
    EXPECT_FALSE(store.editsSinceRead());
    EXPECT_EQ(running.gatewayUrl, "https://gw.example");
    EXPECT_EQ(store.refusal().empty(), !c.refused) << store.refusal();
    EXPECT_NE(store.linkRefusal().find(c.said), std::string::npos) << store.linkRefusal();
    if (!c.refused) {
      // The next save writes the running settings back.
      std::string error;
      ASSERT_TRUE(store.save(running, &error)) << error;
      EXPECT_EQ(store.load().name, "box");
    }
  }
}

// A node id of another shape is kept beside and a new one made; a good one stays.
TEST_F(ConfigTest, AnInstanceIdThatIsNoIdIsSetAsideAndMadeAnew) {
  const std::string shapes[] = {"[1,2,3]", "1b4e28ba-2fa1-11d2", "1b4e28ba-2fa1-11d2-883f-0016d3cca427\nsecond line",
                                std::string("1b4e28ba\0", 9)};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape);
    std::filesystem::remove_all(data);
    test::writeFile(data / "instance-id", shape);
    const std::string id = store.installId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, shape);
    EXPECT_EQ(test::readFile(data / "instance-id"), id);
    const auto kept = beside(data, "instance-id.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::readFile(kept[0]), shape);
    EXPECT_EQ(store.installId(), id);
  }
  for (const char* good : {"node-1", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"}) {
    test::writeFile(data / "instance-id", std::string(good) + "\n");
    EXPECT_EQ(store.installId(), good);
  }
}

// A credential that does not open is not "no token": a save without a token leaves it, a new
// token sets it aside first, never writes over it.
TEST_F(ConfigTest, AGarbageCredentialIsKeptAndSetAsideNotOverwritten) {
  Settings s;
  s.vodevuvaToken = "tok";
  ASSERT_TRUE(store.save(s, nullptr));
  const std::string sealed = test::readFile(data / "vodevuva-credential");
  const std::string path = (data / "vodevuva-credential").string();
  // None is a sealed token at all (past the bound it is not even read): each is said damaged
  // rather than sending the user to look for a key.
  const std::pair<std::string, std::string> cases[] = {
      {sealed.substr(0, sealed.size() / 2), path + " 已损坏（not a sealed secret）"},
      {"not base64 at all!", path + " 已损坏（it is not Base64 text）"},
      {"QUJDRA==", path + " 已损坏"},
      {std::string(kCredentialMaxBytes + 1, 'A'), path + " 已损坏（it holds " + std::to_string(kCredentialMaxBytes + 1)},
  };
  for (const auto& [garbage, said] : cases) {
    SCOPED_TRACE(garbage.substr(0, 80));
    for (const auto& old : beside(data, "vodevuva-credential.damaged-")) std::filesystem::remove(old);
    test::writeFile(data / "vodevuva-credential", garbage);
    Settings loaded = store.load();
    EXPECT_EQ(loaded.vodevuvaToken, "");
    EXPECT_NE(store.tokenProblem().find(said), std::string::npos) << store.tokenProblem();
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), garbage) << "left as it is";
    loaded.name = "renamed";
    ASSERT_TRUE(store.save(loaded, nullptr));
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), garbage) << "kept for its key";
    EXPECT_FALSE(store.tokenProblem().empty());
    loaded.vodevuvaToken = "new-tok";
    ASSERT_TRUE(store.save(loaded, nullptr));
    const auto kept = beside(data, "vodevuva-credential.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::readFile(kept[0]), garbage);
    EXPECT_EQ(store.load().vodevuvaToken, "new-tok");
    EXPECT_EQ(store.tokenProblem(), "");
  }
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
  EXPECT_EQ(error, stateFileRefusal(data / "vodevuva-credential", "it is a folder"));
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
