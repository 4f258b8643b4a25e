#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/credential.h"
#include "foundation/properties.h"
#include "model/model.h"
#include "model_fixture.h"
#include "platform/secret.h"

namespace qm {
namespace {

using nlohmann::json;

class ModelSettings : public test::ModelServiceFixture {
 protected:
  void writeConfig(const std::string& text) { test::writeFile(configFile(), text); }

  std::unique_ptr<ModelService> reloaded() {
    auto fresh = std::make_unique<ModelService>(dataDir(), transport);
    fresh->load();
    return fresh;
  }

  std::map<std::string, std::string> fileValues() { return loadJavaProperties(configFile()); }

  std::string storedKey() {
    auto bytes = base64DecodeLenient(fileValues()["apiKeyProtected"]);
    if (!bytes || bytes->empty()) return {};
    return secret::unprotect(*bytes).value_or("");
  }

  std::string applyError(const json& config) {
    try {
      service.applyConfig(config);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST_F(ModelSettings, DefaultsWithoutFile) {
  service.load();
  EXPECT_EQ(service.source(), ModelSource::REMOTE_API);
  EXPECT_EQ(service.model(), "");
  EXPECT_EQ(service.baseUrl(), "");
  EXPECT_EQ(service.localModelId(), "");
  EXPECT_FALSE(service.hasApiKey());
  EXPECT_EQ(service.capabilities(), json::object());
  EXPECT_EQ(service.maxTaskRounds.load(), 0);
  EXPECT_FALSE(service.configured());
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(ModelSettings, SourceNames) {
  EXPECT_EQ(toString(static_cast<ModelSource>(9)), "REMOTE_API");
  EXPECT_EQ(parseModelSource("gateway_Account"), ModelSource::GATEWAY_ACCOUNT);
  EXPECT_EQ(parseModelSource(" LOCAL_GGUF"), ModelSource::REMOTE_API);
  EXPECT_EQ(parseModelSource(""), ModelSource::REMOTE_API);
}

TEST_F(ModelSettings, SaveWritesSealedKeyInOrderAndLoadsBack) {
  const json caps = {{"input", {{"IMAGE", "SUPPORTED"}}}, {"name", "视觉"}};
  service.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"},
                       {"apiKey", kSecret},
                       {"model", "m=1:#x \xE6\xA8\xA1\xE5\x9E\x8B"},
                       {"modelCapabilities", caps},
                       {"maxTaskRounds", 12},
                       {"loadConfig", {{"ctx", 4096}}}});
  const std::string text = test::readFile(configFile());
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(test::fileMode(configFile()), 0600u);
  std::vector<std::string> keys;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# pushed by gateway, keep private");
  while (std::getline(lines, line)) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "baseUrl", "apiKeyProtected", "model", "localModelId",
                                            "visionProjectorPath", "modelCapabilities", "maxTaskRounds", "roundsPolicy",
                                            "loadConfig"}));
  EXPECT_EQ(storedKey(), kSecret);
  EXPECT_EQ(fileValues()["roundsPolicy"], "unlimited-default");

  auto back = reloaded();
  EXPECT_EQ(back->source(), ModelSource::REMOTE_API);
  EXPECT_EQ(back->baseUrl(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(back->model(), "m=1:#x \xE6\xA8\xA1\xE5\x9E\x8B");
  EXPECT_TRUE(back->hasApiKey());
  EXPECT_EQ(back->capabilities(), caps);
  EXPECT_TRUE(back->imageSupported());
  EXPECT_EQ(back->maxTaskRounds.load(), 12);
  EXPECT_TRUE(back->configured());

  // Without a loadConfig the line is not written.
  ModelService other(home.path() / "other", transport);
  other.applyConfig({{"model", "m"}});
  EXPECT_EQ(loadJavaProperties(other.configPath()).count("loadConfig"), 0u);
}

TEST_F(ModelSettings, FileByteForByte) {
  service.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"},
                       {"apiKey", kSecret},
                       {"model", " m=1:#x \xE6\xA8\xA1\xE5\x9E\x8B"},
                       {"localModelId", "!id"},
                       {"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}},
                       {"maxTaskRounds", 12},
                       {"loadConfig", {{"ctx", 4096}}}});
  // The sealed key differs on every save; its escaped form is taken from the file.
  const std::string sealed = fileValues()["apiKeyProtected"];
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(storedKey(), kSecret);
  std::string sealedEscaped;
  for (char c : sealed) sealedEscaped += c == '=' ? std::string("\\=") : std::string(1, c);
  const std::string expected =
      "# pushed by gateway, keep private\n"
      "source=REMOTE_API\n"
      "baseUrl=http\\://127.0.0.1\\:9/v1\n"
      "apiKeyProtected=" + sealedEscaped + "\n"
      "model=m\\=1\\:\\#x \\u6A21\\u578B\n"
      "localModelId=\\!id\n"
      "visionProjectorPath=\n"
      "modelCapabilities={\"input\"\\:{\"IMAGE\"\\:\"SUPPORTED\"}}\n"
      "maxTaskRounds=12\n"
      "roundsPolicy=unlimited-default\n"
      "loadConfig={\"ctx\"\\:4096}\n";
  EXPECT_EQ(test::readFile(configFile()), expected);
  EXPECT_EQ(test::fileMode(configFile()), 0600u);
}

TEST_F(ModelSettings, TamperedSealedKeyGivesNoKey) {
  service.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", kSecret}});
  const std::string sealed = fileValues()["apiKeyProtected"];
  auto blob = base64DecodeLenient(sealed);
  ASSERT_TRUE(blob && blob->size() > 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> flippedMiddle = *blob, flippedLast = *blob, cut = *blob;
  flippedMiddle[flippedMiddle.size() / 2] ^= 0x01;
  flippedLast.back() ^= 0x80;
  cut.pop_back();
  const Case cases[] = {{"bit flipped inside", flippedMiddle}, {"last byte changed", flippedLast}, {"cut short", cut}};
  for (const auto& c : cases) {
    const std::string file = "model=m\napiKeyProtected=" + base64Encode(c.bytes) + "\n";
    writeConfig(file);
    auto back = reloaded();
    EXPECT_FALSE(back->hasApiKey()) << c.name;
    EXPECT_EQ(back->model(), "m") << c.name;
    EXPECT_EQ(test::readFile(configFile()), file) << c.name;  // left for the user to enter again
  }
  // The untouched value still opens.
  writeConfig("model=m\napiKeyProtected=" + sealed + "\n");
  EXPECT_TRUE(reloaded()->hasApiKey());
}

TEST_F(ModelSettings, ASealedKeyThatDoesNotOpenNowIsWrittenBackAsItIsUntilAnotherIsGiven) {
  service.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", kSecret}});
  const std::string sealed = fileValues()["apiKeyProtected"];
  ASSERT_FALSE(sealed.empty());
  // Another key file stands where the key was: what it cannot open stays for the right one.
  const auto keyFile = secret::keyFilePath();
  const std::string own = test::readFile(keyFile);
  test::writeFile(keyFile, std::string(32, 'k'));
  ::chmod(keyFile.c_str(), 0600);
  auto back = reloaded();
  EXPECT_FALSE(back->hasApiKey());
  back->applyConfig({{"model", "m2"}});
  EXPECT_EQ(fileValues()["model"], "m2");
  EXPECT_EQ(fileValues()["apiKeyProtected"], sealed);
  test::writeFile(keyFile, own);
  EXPECT_TRUE(reloaded()->hasApiKey());
  // Another host drops it, as it drops a key that opens.
  test::writeFile(keyFile, std::string(32, 'k'));
  auto moved = reloaded();
  EXPECT_TRUE(moved->applyConfig({{"baseUrl", "http://127.0.0.2:9/v1"}}));
  EXPECT_EQ(fileValues()["apiKeyProtected"], "");
}

// The settings file edited by hand while running is read again at the next call, once, and the
// change saved next lands on it; unchanged, it is not read again.
TEST_F(ModelSettings, AnEditByHandIsTakenAtTheNextCallAndAnUnchangedFileIsNotReadAgain) {
  const std::string padding = "#" + std::string(std::size_t{4} << 20, 'x') + "\n";
  const auto write = [&](const std::string& model) {
    writeConfig(padding + "source=REMOTE_API\nbaseUrl=http\\://127.0.0.1\\:9/v1\nmodel=" + model + "\n");
  };
  write("m1");
  service.load();
  ASSERT_EQ(service.model(), "m1");
  if (test::bytesRead() == 0) GTEST_SKIP() << "no /proc/self/io to count with";
  std::uint64_t before = test::bytesRead();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service.unreadableNow(), "");
    service.lookAgain();
  }
  EXPECT_LT(test::bytesRead() - before, padding.size()) << "the unchanged file was read again";

  write("hand-model");
  before = test::bytesRead();
  EXPECT_EQ(service.unreadableNow(), "");
  EXPECT_GE(test::bytesRead() - before, padding.size()) << "the edited file was read";
  EXPECT_EQ(service.model(), "hand-model");
  service.applyConfig({{"maxTaskRounds", 9}});
  EXPECT_EQ(fileValues()["model"], "hand-model") << "the edit was written over";
  EXPECT_EQ(fileValues()["maxTaskRounds"], "9");
  EXPECT_EQ(fileValues()["baseUrl"], "http://127.0.0.1:9/v1");
}

// Gone, damaged or unreadable since it was read, the file gives nothing in place of what was
// read: a save writes that back, or is refused while the file cannot be read.
TEST_F(ModelSettings, AFileGoneDamagedOrUnreadableSinceKeepsWhatWasRead) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refused;
  };
  const Case cases[] = {
      {"gone", [&] { std::filesystem::remove(configFile()); }, false},
      {"0 bytes", [&] { writeConfig(""); }, false},
      {"a FIFO",
       [&] {
         std::filesystem::remove(configFile());
         ASSERT_EQ(::mkfifo(configFile().c_str(), 0600), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    ModelService running(dataDir(), transport);
    running.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m1"}});
    c.arrange();
    EXPECT_EQ(running.unreadableNow().empty(), !c.refused);
    EXPECT_EQ(running.model(), "m1");
    if (c.refused) {
      EXPECT_THROW(running.applyConfig({{"maxTaskRounds", 9}}), std::runtime_error);
      EXPECT_FALSE(std::filesystem::is_regular_file(configFile())) << "not written over";
      continue;
    }
    running.applyConfig({{"maxTaskRounds", 9}});
    EXPECT_EQ(fileValues()["model"], "m1");
  }
}

TEST_F(ModelSettings, ApplyConfigTablePerSource) {
  const json caps = {{"input", {{"IMAGE", "SUPPORTED"}}}};
  // Every case starts from these settings, stored under the case's source.
  const json start = {{"baseUrl", "http://127.0.0.1:9/v1"},
                      {"apiKey", kSecret},
                      {"model", "m0"},
                      {"localModelId", "local0"},
                      {"modelCapabilities", caps}};
  struct Expect {
    std::string baseUrl;
    bool key;
    std::string modelSetting;  // the stored model name, read back from the file
    std::string localModelId;
    bool capsKept;
  };
  struct Case {
    const char* source;
    json change;
    Expect expect;
  };
  const json blanks = {{"baseUrl", ""}, {"apiKey", "   "}, {"model", 5}};
  const Case cases[] = {
      {"REMOTE_API", json::object(), {"http://127.0.0.1:9/v1", true, "m0", "local0", false}},
      {"REMOTE_API", blanks, {"http://127.0.0.1:9/v1", true, "m0", "local0", false}},
      {"REMOTE_API", {{"model", " m1 "}, {"localModelId", ""}}, {"http://127.0.0.1:9/v1", true, "m1", "", false}},
      {"LOCAL_GGUF", json::object(), {"http://127.0.0.1:9/v1", true, "m0", "local0", true}},
      {"LOCAL_GGUF", blanks, {"http://127.0.0.1:9/v1", true, "m0", "local0", true}},
      {"LOCAL_GGUF", {{"localModelId", "local1"}, {"modelCapabilities", "x"}},
       {"http://127.0.0.1:9/v1", true, "m0", "local1", true}},
      {"GATEWAY_SHARED", json::object(), {"http://127.0.0.1:9/v1", true, "m0", "local0", true}},
      {"GATEWAY_SHARED", blanks, {"http://127.0.0.1:9/v1", true, "m0", "local0", true}},
      {"GATEWAY_ACCOUNT", json::object(), {"http://127.0.0.1:9/v1", true, "m0", "", true}},
      {"GATEWAY_ACCOUNT", blanks, {"", false, "", "", true}},
      {"GATEWAY_ACCOUNT", {{"model", " m1 "}, {"localModelId", "local1"}}, {"http://127.0.0.1:9/v1", true, "m1", "", true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = std::string(c.source) + " " + c.change.dump();
    ModelService s(home.path() / ("case" + std::to_string(n++)), transport);
    json first = start;
    first["source"] = c.source;
    s.applyConfig(first);
    s.applyConfig(c.change);
    EXPECT_EQ(toString(s.source()), c.source) << name;
    EXPECT_EQ(s.baseUrl(), c.expect.baseUrl) << name;
    EXPECT_EQ(s.hasApiKey(), c.expect.key) << name;
    EXPECT_EQ(s.localModelId(), c.expect.localModelId) << name;
    EXPECT_EQ(s.capabilities(), c.expect.capsKept ? caps : json::object()) << name;
    const auto file = loadJavaProperties(s.configPath());
    EXPECT_EQ(file.at("source"), c.source) << name;
    EXPECT_EQ(file.at("model"), c.expect.modelSetting) << name;
    EXPECT_EQ(file.at("baseUrl"), c.expect.baseUrl) << name;
    EXPECT_EQ(file.at("apiKeyProtected").empty(), !c.expect.key) << name;
    EXPECT_EQ(file.at("localModelId"), c.expect.localModelId) << name;
  }
}

TEST_F(ModelSettings, ABaseUrlThatIsNotHttpIsRefusedAndNothingChanges) {
  service.applyConfig({{"source", "REMOTE_API"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m0"}, {"apiKey", kSecret}});
  const std::string before = test::readFile(configFile());
  for (const char* url : {"127.0.0.1:18082/v1", "ftp://127.0.0.1/v1", "file:///etc", "http://", "localhost:8080"}) {
    for (const char* source : {"REMOTE_API", "GATEWAY_ACCOUNT"}) {
      try {
        service.applyConfig({{"source", source}, {"baseUrl", url}, {"model", "m1"}});
        ADD_FAILURE() << url << " was taken";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("模型端点地址必须以 http:// 或 https:// 开头：") + url);
      }
    }
    EXPECT_EQ(toString(service.source()), "REMOTE_API") << url;
    EXPECT_EQ(service.baseUrl(), "http://127.0.0.1:9/v1") << url;
    EXPECT_EQ(service.model(), "m0") << url;
    EXPECT_TRUE(service.hasApiKey()) << url;  // a refused address is no move to another host
    EXPECT_EQ(test::readFile(configFile()), before) << url;
  }
  for (const char* url : {"HTTPS://models.example/v1", " http://127.0.0.1:1234/v1 "}) {
    service.applyConfig({{"baseUrl", url}});
    EXPECT_EQ(service.baseUrl(), std::string(url).find(' ') == 0 ? "http://127.0.0.1:1234/v1" : url);
  }
}

TEST_F(ModelSettings, LoadRoundsPolicy) {
  struct Case {
    std::string file;
    int expected;
  };
  const Case cases[] = {
      {"maxTaskRounds=12\n", 0},
      {"maxTaskRounds=12\nroundsPolicy=unlimited-default\n", 12},
      {"maxTaskRounds=12\nroundsPolicy=anything\n", 12},
      {"maxTaskRounds= 7x\nroundsPolicy=p\n", 7},
      {"maxTaskRounds=-3\nroundsPolicy=p\n", 0},
      {"maxTaskRounds=99999999999999\nroundsPolicy=p\n", 2147483647},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    EXPECT_EQ(reloaded()->maxTaskRounds.load(), c.expected) << c.file;
  }
  // A negative value keeps what was there before.
  writeConfig("maxTaskRounds=5\nroundsPolicy=p\n");
  service.load();
  writeConfig("maxTaskRounds=-3\nroundsPolicy=p\n");
  service.load();
  EXPECT_EQ(service.maxTaskRounds.load(), 5);
}

TEST_F(ModelSettings, LoadSourcesProjectorAndCapabilities) {
  writeConfig("source=local_gguf\nmmprojPath=/old/p.gguf\nmodelCapabilities=not json\n");
  auto a = reloaded();
  EXPECT_EQ(a->source(), ModelSource::LOCAL_GGUF);
  EXPECT_EQ(a->localStatus()["projectorId"], "p.gguf");
  EXPECT_EQ(a->capabilities(), json::object());

  writeConfig("source=GATEWAY\nvisionProjectorPath=/new/q.gguf\nmmprojPath=/old/p.gguf\nmodelCapabilities=[1]\n");
  auto b = reloaded();
  EXPECT_EQ(b->source(), ModelSource::REMOTE_API);
  EXPECT_EQ(b->localStatus()["projectorId"], "q.gguf");
  EXPECT_EQ(b->capabilities(), json::array({1}));
  EXPECT_FALSE(b->imageSupported());
}

TEST_F(ModelSettings, UnusableSealedKeyDoesNotFallBackToClearText) {
  for (const char* sealed : {"ab-d", "ab_d", "AAAA"}) {
    writeConfig(std::string("model=m\napiKeyProtected=") + sealed + "\napiKey=" + kSecret + "\n");
    EXPECT_FALSE(reloaded()->hasApiKey()) << sealed;
    // The clear text goes; the sealed value stays as it was.
    EXPECT_EQ(test::readFile(configFile()), std::string("model=m\napiKeyProtected=") + sealed + "\n");
  }
}

TEST_F(ModelSettings, ClearTextKeyIsSealedAtLoad) {
  writeConfig(std::string("baseUrl=http://127.0.0.1:9\nmodel=m\napiKey=") + kSecret + "\n");
  auto back = reloaded();
  EXPECT_TRUE(back->hasApiKey());
  const std::string text = test::readFile(configFile());
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(fileValues().count("apiKey"), 0u);
  EXPECT_EQ(storedKey(), kSecret);
  EXPECT_EQ(reloaded()->baseUrl(), "http://127.0.0.1:9");
}

TEST_F(ModelSettings, ClearTextKeyStaysWhenItCannotBeSealed) {
  // An unsafe key file: sealing is refused, and the file is left as it was rather than losing the key.
  const auto keyFile = secret::keyFilePath();
  ASSERT_TRUE(secret::protect("warm-up"));
  ::chmod(keyFile.c_str(), 0644);
  const std::string original = std::string("model=m\napiKey=") + kSecret + "\n";
  writeConfig(original);
  auto back = reloaded();
  EXPECT_TRUE(back->hasApiKey());
  EXPECT_EQ(test::readFile(configFile()), original);
  EXPECT_EQ(log.countContaining("WARN"), 1u);
}

TEST_F(ModelSettings, FailedSealingIsReportedAndNothingIsStoredInClear) {
  ASSERT_TRUE(secret::protect("warm-up"));
  ::chmod(secret::keyFilePath().c_str(), 0644);
  const std::string error = applyError({{"baseUrl", "http://127.0.0.1:9"}, {"model", "m"}, {"apiKey", kSecret}});
  EXPECT_EQ(error.rfind("API key could not be protected: ", 0), 0u) << error;
  EXPECT_EQ(error.find(kSecret), std::string::npos);
  EXPECT_TRUE(service.hasApiKey());  // usable until the next start
  EXPECT_EQ(fileValues()["apiKeyProtected"], "");
  EXPECT_EQ(fileValues()["model"], "m");
  EXPECT_EQ(test::readFile(configFile()).find(kSecret), std::string::npos);
}

TEST_F(ModelSettings, FailedSaveIsReported) {
  test::writeFile(dataDir(), "a file where the directory should be");
  const std::string error = applyError({{"model", "m"}});
  // A file where the folder should be: its settings file cannot be read, and is named.
  EXPECT_NE(error.find((dataDir() / "model-config.properties").string()), std::string::npos) << error;
  EXPECT_EQ(service.model(), "") << "what was not saved is not kept";
}

TEST_F(ModelSettings, SharedSourceNeedsAnId) {
  service.applyConfig({{"model", "m"}});
  EXPECT_EQ(applyError({{"source", "GATEWAY_SHARED"}}), "Gateway shared model id is required");
  EXPECT_EQ(service.source(), ModelSource::REMOTE_API) << "a refused change leaves nothing behind";
  EXPECT_EQ(fileValues()["source"], "REMOTE_API");
  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "shared-7b"}});
  EXPECT_EQ(service.model(), "shared-7b");
}

TEST_F(ModelSettings, EndpointMembersBySource) {
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"},
                       {"localModelId", "x"},
                       {"baseUrl", "http://127.0.0.1:9"},
                       {"model", "m"},
                       {"apiKey", kSecret}});
  EXPECT_EQ(service.localModelId(), "");
  EXPECT_TRUE(service.localStatus()["accountDirect"].get<bool>());
  service.applyConfig({{"model", 5}});  // any present member clears under the account source
  EXPECT_EQ(service.model(), "");
  service.applyConfig({{"source", "REMOTE_API"}, {"baseUrl", ""}, {"apiKey", "   "}, {"model", "m2"}});
  EXPECT_EQ(service.baseUrl(), "http://127.0.0.1:9");
  EXPECT_TRUE(service.hasApiKey());
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"}, {"baseUrl", ""}});
  EXPECT_EQ(service.baseUrl(), "");
  // The account source with something other than an object only clears the shared id.
  service.applyConfig(json::array());
  EXPECT_EQ(service.source(), ModelSource::GATEWAY_ACCOUNT);
}

// The key belongs to its host: another port or scheme of it keeps the key, another host does not,
// nor does a move from https to clear text across the network.
TEST_F(ModelSettings, KeyIsDroppedWhenTheEndpointMovesToAnotherHost) {
  struct Case {
    const char* name;
    json change;
    bool keyKept;
    std::string from = "http://models.lan:8080/v1";
  };
  const Case cases[] = {
      {"same origin, other path", {{"baseUrl", "http://models.lan:8080/v2/"}}, true},
      {"host letter case", {{"baseUrl", "HTTP://MODELS.LAN:8080/v1"}}, true},
      {"no base url given", {{"model", "other"}}, true},
      {"other host", {{"baseUrl", "http://evil.example:8080/v1"}}, false},
      {"other port", {{"baseUrl", "http://models.lan:8081/v1"}}, true},
      {"other scheme", {{"baseUrl", "https://models.lan:8080/v1"}}, true},
      {"https to clear text", {{"baseUrl", "http://models.lan/v1"}}, false, "https://models.lan/v1"},
      {"https to clear text on this machine", {{"baseUrl", "http://127.0.0.1:8080/v1"}}, true, "https://127.0.0.1/v1"},
      {"user info is not the host", {{"baseUrl", "http://models.lan:8080@evil.example/v1"}}, false},
  };
  for (const auto& c : cases) {
    ModelService s(home.path() / c.name, transport);
    s.applyConfig({{"baseUrl", c.from}, {"model", "m"}, {"apiKey", kSecret}});
    EXPECT_EQ(s.applyConfig(c.change), !c.keyKept) << c.name;
    EXPECT_EQ(s.hasApiKey(), c.keyKept) << c.name;
    ModelService back(home.path() / c.name, transport);
    back.load();
    EXPECT_EQ(back.hasApiKey(), c.keyKept) << c.name;
  }
  // A new key given with the new origin is kept; so is one under the account source.
  service.applyConfig({{"baseUrl", "http://a.example/v1"}, {"apiKey", kSecret}});
  service.applyConfig({{"baseUrl", "http://b.example/v1"}, {"apiKey", "sk-other"}});
  EXPECT_TRUE(service.hasApiKey());
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"}, {"baseUrl", "http://c.example/v1"}});
  EXPECT_FALSE(service.hasApiKey());
  service.applyConfig({{"baseUrl", "http://d.example/v1"}, {"apiKey", kSecret}});
  EXPECT_TRUE(service.hasApiKey());
}

TEST_F(ModelSettings, UrlOrigins) {
  using detail::isClearTextToRemote;
  using detail::urlOrigin;
  EXPECT_EQ(urlOrigin("http://Host.Example/v1"), "http://host.example:80");
  EXPECT_EQ(urlOrigin("https://host.example"), "https://host.example:443");
  EXPECT_EQ(urlOrigin("http://user:pw@host:81/x?y"), "http://host:81");
  EXPECT_EQ(urlOrigin("http://[::1]:8080/v1"), "http://[::1]:8080");
  EXPECT_EQ(urlOrigin("host.example/v1"), "");
  EXPECT_EQ(urlOrigin(""), "");
  for (const char* url : {"http://192.168.1.20:11434/v1", "http://models.lan/v1", "HTTP://10.0.0.1",
                          "http://127.0.0.1.evil.example/", "http://localhost@evil.example/"})
    EXPECT_TRUE(isClearTextToRemote(url)) << url;
  for (const char* url : {"https://api.example/v1", "http://127.0.0.1:8080/v1", "http://127.9.9.9/",
                          "http://localhost:1234", "http://[::1]:80/", "http://x.localhost/", "garbage"})
    EXPECT_FALSE(isClearTextToRemote(url)) << url;
}

TEST_F(ModelSettings, ProjectorPaths) {
  const auto file = home.path() / "proj.gguf";
  test::writeFile(file, "x");
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"relative/p.gguf", "visionProjectorPath must be an absolute local path"},
      {"\\p.gguf", "visionProjectorPath must be an absolute local path"},
      {"C:p.gguf", "visionProjectorPath must be an absolute local path"},
      {home.path().string(), "visionProjectorPath is not a readable local file"},
      {(home.path() / "missing.gguf").string(), "visionProjectorPath is not a readable local file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyError({{"visionProjectorPath", c.value}}), c.error) << c.value;
    EXPECT_EQ(applyError({{"mmprojPath", c.value}}), c.error) << c.value;
  }
  const std::string messy = " " + home.path().string() + "/sub/../proj.gguf ";
  service.applyConfig({{"visionProjectorPath", messy}});
  json status = service.localStatus();
  EXPECT_TRUE(status["projectorConfigured"].get<bool>());
  EXPECT_TRUE(status["projectorFileAvailable"].get<bool>());
  EXPECT_EQ(status["projectorId"], "proj.gguf");
  EXPECT_FALSE(status["loaded"].get<bool>());
  EXPECT_FALSE(status["projectorLoaded"].get<bool>());
  EXPECT_EQ(status["state"], "IDLE");
  EXPECT_EQ(status.size(), 11u);
  EXPECT_EQ(reloaded()->localStatus()["projectorId"], "proj.gguf");
  std::filesystem::remove(file);
  EXPECT_FALSE(service.localStatus()["projectorFileAvailable"].get<bool>());
  service.applyConfig({{"visionProjectorPath", ""}});
  EXPECT_FALSE(service.localStatus()["projectorConfigured"].get<bool>());
}

TEST_F(ModelSettings, RoundsFromConfig) {
  struct Case {
    json value;
    int expected;
  };
  const Case cases[] = {{8.0, 3}, {"8", 3}, {true, 3}, {-1, 3}, {0, 0}, {4294967297ull, 1}, {20, 20}};
  for (const auto& c : cases) {
    service.applyConfig({{"maxTaskRounds", 3}});
    service.applyConfig({{"maxTaskRounds", c.value}});
    EXPECT_EQ(service.maxTaskRounds.load(), c.expected) << c.value.dump();
  }
}

// Updates from several threads at once: whichever lands last in memory is also what the file
// holds, and what a restart reads.
TEST_F(ModelSettings, ConcurrentUpdatesLeaveTheFileAsTheLastApplied) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 10; ++i)
        service.applyConfig({{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"maxTaskRounds", t * 100 + i}});
    });
  }
  for (auto& t : threads) t.join();
  const int last = service.maxTaskRounds.load();
  EXPECT_EQ(fileValues()["maxTaskRounds"], std::to_string(last));
  EXPECT_EQ(reloaded()->maxTaskRounds.load(), last);
}

TEST_F(ModelSettings, CapabilitiesBySource) {
  const json caps = {{"input", {{"IMAGE", "SUPPORTED"}}}};
  service.applyConfig({{"modelCapabilities", caps}});
  service.applyConfig({{"model", "m"}});
  EXPECT_EQ(service.capabilities(), json::object());
  service.applyConfig({{"modelCapabilities", caps}});
  service.applyConfig({{"modelCapabilities", json::array()}});
  EXPECT_EQ(service.capabilities(), json::object());

  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "s"}, {"modelCapabilities", caps}});
  service.applyConfig({{"modelCapabilities", json::array()}});
  EXPECT_EQ(service.capabilities(), caps);
  service.applyConfig(json::object());
  EXPECT_EQ(service.capabilities(), caps);
}

TEST_F(ModelSettings, ImageSupport) {
  struct Case {
    json caps;
    bool expected;
  };
  const Case cases[] = {
      {{{"input", {{"IMAGE", "SUPPORTED"}}}}, true},
      {{{"input", {{"IMAGE", "supported"}}}}, false},
      {{{"IMAGE", "SUPPORTED"}}, false},
      {{{"input", json::array()}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    service.applyConfig({{"modelCapabilities", c.caps}});
    EXPECT_EQ(service.imageSupported(), c.expected) << c.caps.dump();
  }
  service.applyConfig({{"modelCapabilities", {{"input", {{"IMAGE", 1}}}}}});
  EXPECT_THROW(service.imageSupported(), json::type_error);
}

TEST_F(ModelSettings, ConfiguredFollowsTheGateway) {
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"}});
  EXPECT_FALSE(service.configured());
  transport.attach([](const std::string&) { return true; });
  EXPECT_TRUE(service.configured());
  transport.detach();
  EXPECT_FALSE(service.configured());
  service.applyConfig({{"baseUrl", "http://127.0.0.1:9"}, {"apiKey", kSecret}, {"model", "m"}});
  EXPECT_TRUE(service.configured());

  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "s"}});
  EXPECT_FALSE(service.configured());
  transport.attach([](const std::string&) { return true; });
  EXPECT_TRUE(service.configured());
  transport.detach();

  service.applyConfig({{"source", "LOCAL_GGUF"}});
  EXPECT_FALSE(service.configured());
  EXPECT_EQ(service.localStatus()["state"], "UNSUPPORTED");
  EXPECT_EQ(service.localStatus()["detail"], "private GGUF runtime not implemented in native executor yet");
}

}  // namespace
}  // namespace qm
