/*
 * Sends a core the requests its user interface makes and checks the JSON and the exact error text
 * that come back. Most tests go through call(), which enters the dispatcher in-process; a few open
 * the local socket and run the command-line client, so that the exit code and the printed reply
 * are checked too. SetUp builds the core in the fixture's folder, and stored() reads the settings
 * back from that folder, so live state can be compared with what was saved. A test must call
 * startIpc before it uses client().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "capability/capability.h"
#include "core/cli.h"
#include "core/core_log.h"
#include "core_fixture.h"
#include "foundation/config.h"
#include "foundation/log.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using namespace std::chrono_literals;

using Answer = test::UiAnswer;

// A core that is not connected to any gateway; requests go straight to its dispatcher, or
// through the local socket with the command-line client.
class UiMethods : public CoreFixture {
 protected:
  // The account mode and e-mail are seeded so that the save test can see a token typed by hand
  // replace them. The socket path set here must stay the one client() passes.
  void SetUp() override {
    Settings s = test::gatewaySettings("http://127.0.0.1:9");
    s.accountEmail = "someone@example.com";
    s.authMode = AuthMode::ACCOUNT;
    CoreOptions o = test::fastOptions();
    o.ipcPipeName = (dir / "run" / "ui.sock").string();
    makeCore(s, o);
  }
  // An empty error is how the tests recognise success; a refused request leaves its text there and
  // an empty object as the result.
  Answer call(const std::string& method, const json& params = json::object()) {
    Answer a;
    a.result = core->handleIpc(method, params, &a.error);
    return a;
  }
  // Loads through a separate ConfigStore, so it shows what reached the disk and not what the core
  // holds in memory.
  Settings stored() { return ConfigStore(dir / "data").load(); }
  // The client's standard error is dropped so that the output holds just the reply, which the
  // tests parse as JSON. The arguments pass through a shell as written, so a JSON argument needs
  // its own single quotes.
  test::ShellResult client(const std::string& args) {
    return test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + (dir / "run" / "ui.sock").string() + " " + args +
                          " 2>/dev/null");
  }
};

TEST_F(UiMethods, UnknownNamesAreRefusedByExactName) {
  EXPECT_EQ(call("Status").error, "unknown method: Status");
  EXPECT_EQ(call("").error, "unknown method: ");
  // This name gets a message of its own instead of "unknown method", so a caller can tell a
  // feature that is left out from a misspelt name.
  const Answer a = call("chat.send");
  EXPECT_EQ(a.error, "conversations are not available in this build");
  EXPECT_EQ(a.result, json::object());
  // A parameter of the wrong type escapes to the server, which answers it as a bad request.
  std::string error;
  EXPECT_THROW(core->handleIpc("logs.tail", json{{"count", "many"}}, &error), json::type_error);
  EXPECT_THROW(core->handleIpc("workspaces.add", json::array(), &error), json::type_error);
}

TEST_F(UiMethods, SettingsGetMasksTheToken) {
  // Tokens of 8, 9 and 10 characters all show as eight stars, so the mask does not give away their
  // length. The 24-character one shows its first and last three: "123...234". An empty token stays
  // empty, which tells "none set" from "hidden".
  const struct {
    std::string token;
    std::string masked;
  } cases[] = {{"", ""}, {"12345678", "********"}, {"123456789", "********"}, {"tok-second", "********"},
               {"123456789-123456789-1234", "123...234"}};
  for (const auto& c : cases) {
    Settings s = core->snapshotSettings();
    s.vodevuvaToken = c.token;
    core->replaceSettings(s);
    const json got = call("settings.get").result;
    EXPECT_EQ(got["tokenMasked"], c.masked) << c.token;
    EXPECT_EQ(got["configured"], !c.token.empty());
    // The whole reply is searched, not just tokenMasked, so a token that slips out under another
    // key fails here too.
    EXPECT_EQ(got.dump().find("123456789"), std::string::npos);
    EXPECT_EQ(got.dump().find("-second"), std::string::npos);
  }
  const json got = call("settings.get").result;
  // Counting the keys makes a newly added field fail here, so whoever exposes one has to look at
  // this test.
  EXPECT_EQ(got.size(), 11u);
  EXPECT_EQ(got["authMode"], "ACCOUNT");
  EXPECT_EQ(got["connection"], "GATEWAY");
  EXPECT_EQ(got["dataDir"], (dir / "data").string());
  EXPECT_EQ(got["publicUrl"], kAccountSiteUrl);
}

TEST_F(UiMethods, SettingsSaveAppliesEachKeyByItsRule) {
  // The rows run in order on one core, and each starts from what the rows before it saved. The
  // refused empty address, for instance, expects the address of the first row, which was stored
  // without its outer spaces and trailing slashes. Moving or removing a row can break later ones.
  const struct {
    json params;
    std::string error;
    // Runs on the live settings after every row, refused ones included, where it shows that the
    // old value is still there.
    std::function<void(const Settings&)> check;
  } cases[] = {
      {{{"gatewayUrl", "  http://gw.example:1///  "}}, "", [](const Settings& s) { EXPECT_EQ(s.gatewayUrl, "http://gw.example:1"); }},
      {{{"gatewayUrl", ""}}, "网关地址不能为空", [](const Settings& s) { EXPECT_EQ(s.gatewayUrl, "http://gw.example:1"); }},
      {{{"name", "   "}, {"description", ""}}, "",
       [](const Settings& s) {
         // A name of nothing but spaces is not stored as such, while a description may be emptied.
         EXPECT_EQ(s.name, "bench-box");
         EXPECT_EQ(s.description, "");
       }},
      {{{"vodevuvaToken", 42}}, "",
       [](const Settings& s) {
         // A token that is not a string is passed over: the save succeeds, and token and sign-in
         // mode stay as they were.
         EXPECT_EQ(s.vodevuvaToken, "test-token");
         EXPECT_EQ(s.authMode, AuthMode::ACCOUNT);
       }},
      {{{"vodevuvaToken", "   "}}, "", [](const Settings& s) { EXPECT_EQ(s.accountEmail, "someone@example.com"); }},
      {{{"vodevuvaToken", " typed-by-hand "}}, "",
       [](const Settings& s) {
         // A typed token is trimmed, switches the mode to MANUAL and clears the account e-mail.
         // The blank token in the row before counts as no token, so the account stayed.
         EXPECT_EQ(s.vodevuvaToken, "typed-by-hand");
         EXPECT_EQ(s.authMode, AuthMode::MANUAL);
         EXPECT_EQ(s.accountEmail, "");
       }},
      {{{"mode", "heavy"}}, "", [](const Settings& s) { EXPECT_EQ(s.mode, ExecutorMode::HEAVY); }},
      {{{"connection", "standalone"}, {"mode", "LIGHT"}}, "",
       [](const Settings& s) {
         EXPECT_EQ(s.connection, ConnectionKind::STANDALONE);
         // The LIGHT sent along does not take hold: the mode still reads HEAVY. The next row shows
         // that an empty gateway address, refused earlier, is accepted once the connection is
         // standalone.
         EXPECT_EQ(s.mode, ExecutorMode::HEAVY);
       }},
      {{{"connection", "STANDALONE"}, {"gatewayUrl", ""}}, "", [](const Settings& s) { EXPECT_EQ(s.gatewayUrl, ""); }},
      {json::object(), "", [](const Settings& s) { EXPECT_EQ(s.connection, ConnectionKind::STANDALONE); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Answer a = call("settings.save", c.params);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.result, c.error.empty() ? (json{{"ok", true}}) : json::object());
    c.check(core->snapshotSettings());
    // What is live is what was stored: a refused save changes neither.
    const Settings s = stored();
    const Settings live = core->snapshotSettings();
    if (!live.gatewayUrl.empty()) {
      EXPECT_EQ(s.gatewayUrl, live.gatewayUrl);  // empty loads as the default
    }
    EXPECT_EQ(s.vodevuvaToken, live.vodevuvaToken);
    EXPECT_EQ(s.mode, live.mode);
    EXPECT_EQ(s.connection, live.connection);
  }
}

TEST_F(UiMethods, SettingsRoundTripThroughTheSocketKeepsTheTokenHidden) {
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  auto saved = client("settings.save '{\"vodevuvaToken\":\"abcd-secret-wxyz\",\"name\":\"desk\"}'");
  EXPECT_EQ(saved.code, 0) << saved.out;
  auto got = client("settings.get");
  ASSERT_EQ(got.code, 0) << got.out;
  const json reply = json::parse(got.out);
  // This token has 16 characters and is still all stars; the masking test's 24-character one shows
  // its ends.
  EXPECT_EQ(reply["result"]["tokenMasked"], "********");
  EXPECT_EQ(reply["result"]["name"], "desk");
  EXPECT_EQ(got.out.find("secret"), std::string::npos);
  // Only the reply is masked: the settings load with the whole token.
  EXPECT_EQ(stored().vodevuvaToken, "abcd-secret-wxyz");

  auto refused = client("settings.save '{\"gatewayUrl\":\" \"}'");
  // A refusal gives exit code 1, yet the reply is still printed as JSON with its error. The single
  // space is trimmed first, so it is refused like an empty address.
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json::parse(refused.out)["error"], "网关地址不能为空");
  EXPECT_EQ(client("no.such.method").code, 1);
}

TEST_F(UiMethods, LogsTailCountsFromTheNewestLine) {
  installCoreLog();
  for (int i = 0; i < 3; ++i) logLine(LogLevel::Info, "tail marker " + std::to_string(i));
  // A negative count returns every line held. The same number must come back for 100000 below, so
  // logs.tail must not add lines of its own in between.
  const std::size_t held = call("logs.tail", {{"count", -1}}).result["lines"].size();
  ASSERT_GE(held, 3u);
  EXPECT_EQ(call("logs.tail", {{"count", 0}}).result["lines"], json::array());
  const json two = call("logs.tail", {{"count", 2}}).result["lines"];
  ASSERT_EQ(two.size(), 2u);
  // The tail keeps the order of writing: of markers 0, 1 and 2, a count of 2 returns 1 and then 2.
  EXPECT_NE(two[0].get<std::string>().find("tail marker 1"), std::string::npos);
  EXPECT_NE(two[1].get<std::string>().find("tail marker 2"), std::string::npos);
  EXPECT_EQ(call("logs.tail", {{"count", 100000}}).result["lines"].size(), held);
  EXPECT_LE(call("logs.tail").result["lines"].size(), 120u);

  // A client's name reaches the log cut and without its line breaks.
  call("ui.hello", {{"client", "shell\n[00:00:00] ERROR forged" + std::string(500, 'x')}});
  const std::string last = call("logs.tail", {{"count", 1}}).result["lines"][0];
  // The line break became "?", so the text after it stays inside the entry and cannot pass for a
  // separate ERROR line.
  EXPECT_NE(last.find("UI attached: shell?[00:00:00] ERROR forged"), std::string::npos);
  EXPECT_LT(last.size(), 200u);
  EXPECT_EQ(call("ui.hello").result, (json{{"ok", true}, {"version", kVodevuvaVersion}}));
}

TEST_F(UiMethods, WorkspacesAreAddedListedAndChanged) {
  std::filesystem::create_directories(dir / "proj");
  const Answer added = call("workspaces.add", {{"path", (dir / "proj").string()}, {"label", "proj"}});
  ASSERT_EQ(added.error, "");
  EXPECT_EQ(added.result["permission"], "READ_WRITE");
  const std::string id = added.result["id"];
  const json listed = call("workspaces.list").result["workspaces"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], added.result);

  // Without a permission, setPermission means READ_ONLY, whereas workspaces.add above gave
  // READ_WRITE.
  EXPECT_EQ(call("workspaces.setPermission", {{"id", id}}).result, (json{{"ok", true}}));
  EXPECT_EQ(call("workspaces.list").result["workspaces"][0]["permission"], "READ_ONLY");
  EXPECT_EQ(call("workspaces.setPermission", {{"id", id}, {"permission", "FULL"}}).error, "");
  // A level that is not recognised brings no error; the list reads READ_ONLY afterwards.
  EXPECT_EQ(call("workspaces.setPermission", {{"id", id}, {"permission", "root"}}).error, "");
  EXPECT_EQ(call("workspaces.list").result["workspaces"][0]["permission"], "READ_ONLY");

  EXPECT_EQ(call("workspaces.setPermission", {{"id", "nope"}}).error, "工作区不存在");
  EXPECT_EQ(call("workspaces.remove", {{"id", "nope"}}).error, "工作区不存在");
  EXPECT_FALSE(call("workspaces.add", json::object()).error.empty());
  EXPECT_EQ(call("workspaces.remove", {{"id", id}}).result, (json{{"ok", true}}));
  EXPECT_EQ(call("workspaces.list").result["workspaces"], json::array());

  // The form's own hint shows a path under "~".
  test::ScopedEnv home("HOME", dir.path().c_str());
  const Answer tilde = call("workspaces.add", {{"path", "~/proj"}});
  ASSERT_EQ(tilde.error, "");
  EXPECT_EQ(tilde.result["hostPath"], (dir / "proj").string());
}

// A level in the file this version does not know is listed as the READ_ONLY it is served as,
// said beside the list, and left in the file as written.
TEST_F(UiMethods, WorkspacesListSaysAPermissionItDoesNotKnow) {
  std::filesystem::create_directories(dir / "proj");
  const std::string text = R"({"workspaces":[{"hostPath":")" + (dir / "proj").string() +
                           R"(","id":"ws_new","label":"proj","permission":"READ_WRITE_NO_DELETE"}]})";
  test::writeFile(dir / "data" / "workspaces.json", text);
  // The file was written behind the running core, so it has to be loaded again before the list can
  // show it.
  workspaces.load();
  const json listed = call("workspaces.list").result;
  EXPECT_EQ(listed["workspaces"][0]["permission"], "READ_ONLY");
  ASSERT_EQ(listed["permissionsNotUnderstood"].size(), 1u);
  EXPECT_NE(listed["permissionsNotUnderstood"][0].get<std::string>().find("\"READ_WRITE_NO_DELETE\""), std::string::npos);
  std::filesystem::create_directories(dir / "other");
  // Adding a second folder makes the store write its file again. The first entry must come through
  // unchanged, so the READ_ONLY it is served as must not replace the level in the file.
  ASSERT_EQ(call("workspaces.add", {{"path", (dir / "other").string()}}).error, "");
  EXPECT_EQ(json::parse(test::readFile(dir / "data" / "workspaces.json"))["workspaces"][0], json::parse(text)["workspaces"][0]);
}

TEST_F(UiMethods, CapabilitySwitchesHoldForNamesNotYetRegistered) {
  EXPECT_EQ(call("capability.setEnabled", json::object()).error, "capabilityId must not be blank");
  // The switch is kept by name, so it can be set before the capability exists; once registered
  // below, the capability is listed as disabled.
  EXPECT_EQ(call("capability.setEnabled", {{"capabilityId", "later_cap"}, {"enabled", false}}).error, "");
  CapabilityDef def;
  def.name = "later_cap";
  def.displayName = "Later";
  def.handler = [](const json&) { return json::object(); };
  registry.add(def);
  json entry;
  const json listed = call("capabilities.list").result;
  for (const auto& c : listed["capabilities"])
    if (c["capabilityId"] == "later_cap") entry = c;
  EXPECT_EQ(entry, (json{{"capabilityId", "later_cap"},
                         {"name", "later_cap"},
                         {"displayName", "Later"},
                         {"description", ""},
                         {"scope", "DEVICE"},
                         {"effect", "UNKNOWN"},
                         {"source", "builtin"},
                         {"enabled", false}}));
  // Leaving out "enabled" switches the capability on.
  EXPECT_EQ(call("capability.setEnabled", {{"capabilityId", "later_cap"}}).error, "");
  EXPECT_TRUE(core->capabilityPolicy().isEnabled("later_cap"));

  const json rescan = call("capabilities.rescan").result;
  EXPECT_EQ(rescan["declarativeLoaded"], 0);
  EXPECT_EQ(rescan["capabilityCount"], registry.snapshot()->size());
  EXPECT_EQ(rescan["version"], registry.version());
  EXPECT_EQ(call("plugins.rescan").result, (json{{"loaded", 0}, {"plugins", json::array()}}));
  EXPECT_EQ(call("commands.list").result, (json{{"commands", json::array()}}));
}

TEST_F(UiMethods, CapabilitiesRescanReadsTheDeclarativeFolder) {
  const std::filesystem::path folder = dir / "data" / "capabilities";
  // The loader has to be put in place here; without one, as in the test before, a rescan reports 0
  // loaded.
  services->declarative.emplace(registry, folder);
  test::writeFile(folder / "a.json", R"({"name":"greeting","result":{"text":"hi"}})");
  test::writeFile(folder / "b.json", R"({"name":"farewell"})");
  const json rescan = call("capabilities.rescan").result;
  EXPECT_EQ(rescan["declarativeLoaded"], 2);
  EXPECT_EQ(rescan["capabilityCount"], registry.snapshot()->size());
  EXPECT_EQ(registry.find("greeting")->source, "declarative");
}

// An apps folder that cannot be read answers an error naming it and why, never a count of none;
// the list says it beside what runs.
TEST_F(UiMethods, PluginsRescanOverAnAppsFolderThatCannotBeReadIsAnError) {
  const std::filesystem::path apps = dir / "data" / "apps";
  services->plugins.emplace(registry, apps);
  std::filesystem::create_directories(apps);
  EXPECT_EQ(call("plugins.rescan").result, (json{{"loaded", 0}, {"plugins", json::array()}}));
  EXPECT_FALSE(call("plugins.list").result.contains("unreadable"));
  std::filesystem::remove(apps);
  // A link to nowhere cannot be read even by root, whom removed permissions would not stop.
  std::filesystem::create_directory_symlink(dir / "not-mounted", apps);
  const Answer refused = call("plugins.rescan");
  EXPECT_EQ(refused.error, "无法读取已安装应用目录 " + apps.string() +
                               "（it is a link that leads nowhere）；已加载的插件保持原样，能读取后重新扫描即可。");
  EXPECT_EQ(refused.result, json::object());
  const json listed = call("plugins.list").result;
  EXPECT_EQ(listed["unreadable"], refused.error);
  EXPECT_EQ(listed["plugins"], json::array());
  std::filesystem::remove(apps);
  std::filesystem::create_directories(apps);
  EXPECT_EQ(call("plugins.rescan").error, "");
  EXPECT_FALSE(call("plugins.list").result.contains("unreadable"));
  services->plugins->close();
}

TEST_F(UiMethods, ModelSaveFillsInTheSourceAndReportsFailures) {
  // Parameters that are not an object come back as an error here, while logs.tail and
  // workspaces.add let the type error escape.
  const Answer bad = call("model.save", json("not an object"));
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(bad.result, json::object());

  const Answer saved =
      call("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m-1"}, {"apiKey", "sk-hidden-key"}, {"maxTaskRounds", 7}});
  ASSERT_EQ(saved.error, "");
  EXPECT_EQ(saved.result["ok"], true);
  EXPECT_EQ(saved.result["model"], "m-1");
  const json got = call("model.get").result;
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(got["source"], "REMOTE_API");
  EXPECT_EQ(got["apiKeySet"], true);
  EXPECT_EQ(got.dump().find("sk-hidden-key"), std::string::npos);

  // An address without a scheme is refused when it is saved, not at the first chat.
  const Answer schemeless = call("model.save", {{"baseUrl", "127.0.0.1:18082/v1"}, {"model", "m-2"}});
  EXPECT_EQ(schemeless.error, "模型端点地址必须以 http:// 或 https:// 开头：127.0.0.1:18082/v1");
  // The refused save left the earlier endpoint in place.
  EXPECT_EQ(call("model.get").result["baseUrl"], "http://127.0.0.1:9/v1");
}

TEST_F(UiMethods, OpenExternalOpensOnlyTheMarketPage) {
  // A stand-in for the desktop's opener, first on PATH, writes down what it was asked to open.
  std::filesystem::create_directories(dir / "bin");
  // The script writes a temporary file and renames it, so the wait below never finds a
  // half-written address.
  test::writeFile(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > \"" + (dir / "opened").string() + ".tmp\" && mv \"" +
                                                (dir / "opened").string() + ".tmp\" \"" + (dir / "opened").string() + "\"\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test::ScopedEnv env("PATH", path.c_str());

  const std::string refusal = "只允许打开当前发布的下载地址或官方应用市场";
  // Near misses such as an added slash or one more query parameter show that the address must
  // match exactly.
  for (const std::string& url : {std::string(), std::string(kMarketPageUrl) + "/", std::string("file:///etc/passwd"),
                                std::string("https://www.quenmark.com/game?view=market&x=1")})
    EXPECT_EQ(call("openExternal", {{"url", url}}).error, refusal) << url;
  EXPECT_EQ(call("openExternal").error, refusal);
  EXPECT_FALSE(std::filesystem::exists(dir / "opened"));

  EXPECT_EQ(call("openExternal", {{"url", kMarketPageUrl}}).result, (json{{"ok", true}}));
  // The request may be answered before the opener has run, so its file is awaited for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::readFile(dir / "opened"), kMarketPageUrl);
}

TEST_F(UiMethods, ShutdownAnswersBeforeTheCoreStops) {
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  runLoop();
  auto first = client("shutdown");
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(json::parse(first.out)["result"], (json{{"ok", true}}));
  // The connection loop ends on its own.
  loop.join();
  // The dispatcher still answers after the loop has ended, and a repeated shutdown gets the same
  // reply.
  EXPECT_EQ(call("shutdown").result, (json{{"ok", true}}));
}

TEST_F(UiMethods, StatusOverTheSocketAndOneServerPerSocket) {
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  auto status = client("status");
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(json::parse(status.out)["result"]["version"], kVodevuvaVersion);

  // A second server on the same socket is refused while the first listens.
  CoreOptions o = test::fastOptions();
  o.ipcPipeName = (dir / "run" / "ui.sock").string();
  // The second core has a data folder of its own, so the socket is all the two share and must be
  // the reason for the refusal.
  Services otherServices(dir / "other");
  VodevuvaCore other(test::gatewaySettings("http://127.0.0.1:9"), otherServices, o);
  EXPECT_FALSE(other.startIpc(&error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace qm
