/*
 * Drives account sign-in and registration against a fake account service in three ways: through
 * the core's handleIpc or its socket, through runAccountMode with a scripted console, and by
 * running the built program in a shell. The core tests begin from settings for a separate fake
 * gateway, so a sign-in that succeeds shows up as changed settings and one that fails as none.
 * Requests and command lines carry the fake service's URL, so one object supplies the expected
 * token, gateway address and request log. Several checks also require that the executor token does
 * not turn up in what a user sees.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/account_console.h"
#include "core/cli.h"
#include "core_fixture.h"
#include "ipc_peer.h"
#include "foundation/config.h"
#include "foundation/httpclient.h"
#include "peers/account_service.h"
#include "protocol/envelope.h"
#include "support/eventually.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeAccountService;
using test::FakeGateway;
using namespace std::chrono_literals;

using Answer = test::UiAnswer;

// A core connected to a gateway, signed in afresh through the account methods.
class AccountMethods : public CoreFixture {
 protected:
  // Adds the service's publicUrl, then returns result and error as one value; an empty error means
  // success. params is taken by value, so the added key does not reach the caller's json.
  Answer call(const std::string& method, json params) {
    params["publicUrl"] = svc.url();
    Answer a;
    a.result = core->handleIpc(method, params, &a.error);
    return a;
  }
  // Reads through a new ConfigStore, so a test sees what reached the disk and not the core's copy
  // in memory.
  Settings stored() { return ConfigStore(dir / "data").load(); }
  // Waits for the core's upgrade request at the account site's gateway.
  bool reconnectedToAccountGateway() {
    // Polls, because the new session may still be on its way when the sign-in call has returned.
    // The path is that of the stored gateway URL, /gateway, with /ws/vodevuva after it.
    return test::eventually([&] {
      for (const auto& r : svc.http.requests())
        if (r.path == "/gateway/ws/vodevuva") return true;
      return false;
    });
  }

  // Two distinct servers: the core starts on gateway and has to end on svc's /gateway path, so an
  // upgrade request logged by svc proves the switch.
  FakeAccountService svc;
  FakeGateway gateway;
};

TEST_F(AccountMethods, PasswordSignInStoresTheTokenAndReconnects) {
  start(test::gatewaySettings(gateway.url()));
  ASSERT_TRUE(waitStatus(ConnectionStatus::CONNECTED));

  // An empty password is refused before anything is sent, as the empty request log shows. A wrong
  // one does reach the service and comes back as a failed login.
  EXPECT_EQ(call("login.password", {{"email", svc.email}, {"password", ""}}).error, "请输入邮箱和密码");
  EXPECT_TRUE(svc.http.requests().empty());
  EXPECT_EQ(call("login.password", {{"email", svc.email}, {"password", "nope"}}).error, "登录失败: 邮箱或密码错误");

  // The mode "heavy" sent here must end up as ExecutorMode::HEAVY; the browser test sends no mode
  // and ends with LIGHT.
  const Answer a = call("login.password", {{"email", svc.email}, {"password", svc.password}, {"mode", "heavy"}});
  ASSERT_EQ(a.error, "");
  // Whole-object equality: a token or any other member added to the reply would fail here.
  EXPECT_EQ(a.result, (json{{"ok", true},
                            {"email", svc.email},
                            {"displayName", svc.displayName},
                            {"gatewayUrl", svc.url("/gateway")}}));
  // A sign-in has to change the live and the stored settings alike. If only the live ones changed,
  // the difference would not show until the settings were loaded again.
  for (const Settings& now : {core->snapshotSettings(), stored()}) {
    EXPECT_EQ(now.vodevuvaToken, svc.executorToken);
    EXPECT_EQ(now.gatewayUrl, svc.url("/gateway"));
    EXPECT_EQ(now.mode, ExecutorMode::HEAVY);
    EXPECT_EQ(now.authMode, AuthMode::ACCOUNT);
    EXPECT_EQ(now.connection, ConnectionKind::GATEWAY);
    EXPECT_EQ(now.accountEmail, svc.email);
  }
  // The old session ends and the next one goes to the new gateway with the new token.
  EXPECT_TRUE(reconnectedToAccountGateway());
  std::string error;
  // The whole reply is dumped and searched, so the token is found under whatever key it might
  // appear.
  const json settings = core->handleIpc("settings.get", json::object(), &error);
  EXPECT_EQ(settings["authMode"], "ACCOUNT");
  EXPECT_EQ(settings.dump().find(svc.executorToken), std::string::npos);
}

// The password is right and the service accepts it, so the error comes from the save. Settings,
// session and credential store must then all be as they were before the call.
TEST_F(AccountMethods, FailedSaveLeavesTheLiveSettings) {
  Settings s = test::gatewaySettings(gateway.url());
  start(s);
  ASSERT_TRUE(waitStatus(ConnectionStatus::CONNECTED));
  // A directory where the settings file goes: the save cannot replace it.
  std::filesystem::create_directories(dir / "data" / "vodevuva.properties" / "x");
  // Counted before the call: an equal count afterwards, together with the CONNECTED status, shows
  // that the session was not dropped and opened again.
  const auto upgrades = gateway.upgradeCount();
  const Answer a = call("login.password", {{"email", svc.email}, {"password", svc.password}});
  EXPECT_NE(a.error, "");
  EXPECT_EQ(a.result, json::object());
  const Settings now = core->snapshotSettings();
  EXPECT_EQ(now.vodevuvaToken, "test-token");
  EXPECT_EQ(now.gatewayUrl, gateway.url());
  EXPECT_EQ(now.authMode, AuthMode::MANUAL);
  EXPECT_EQ(core->currentStatus(), ConnectionStatus::CONNECTED);
  EXPECT_EQ(gateway.upgradeCount(), upgrades);
  // Nor is the new token left on disk beside the old gateway URL.
  EXPECT_EQ(CredentialStore(dir / "data").load().value_or(""), "");
}

// The core starts as STANDALONE, so the GATEWAY seen at the end shows that signing in also
// switches the kind of connection.
TEST_F(AccountMethods, BrowserSignInThroughTheCore) {
  CoreOptions o = test::fastOptions();
  std::thread browser;
  // The hook returns true at once while a second thread fetches the page as a browser would, which
  // leaves the login call free to wait for the outcome.
  o.openAccountPage = [&browser](const std::string& url) {
    browser = std::thread([url] { HttpClient(10000).get(url); });
    return true;
  };
  Settings s = test::gatewaySettings(gateway.url());
  s.connection = ConnectionKind::STANDALONE;
  makeCore(s, o);
  const Answer a = call("login", json::object());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable calls std::terminate. joinable() is false if the hook was not called.
  if (browser.joinable()) browser.join();
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.result["gatewayUrl"], svc.url("/gateway"));
  const Settings now = core->snapshotSettings();
  EXPECT_EQ(now.connection, ConnectionKind::GATEWAY);
  EXPECT_EQ(now.mode, ExecutorMode::LIGHT);
  EXPECT_EQ(now.vodevuvaToken, svc.executorToken);
}

// Over the socket: a browser sign-in nobody completes waits as a job; the same client's status
// is answered meanwhile, the window learns the browser did not open and where to go by hand,
// and stopping the core ends the sign-in with an answer.
TEST_F(AccountMethods, AWaitingBrowserSignInHoldsUpNothingAndTellsWhereToGo) {
  CoreOptions o = test::fastOptions();
  o.ipcPipeName = (dir / "run" / "ui.sock").string();
  // Atomic because the core may call the hook on another thread while the test changes the value.
  std::atomic<bool> browserOpens{false};
  o.openAccountPage = [&browserOpens](const std::string&) { return browserOpens.load(); };
  makeCore(test::gatewaySettings(gateway.url()), o);
  std::string error;
  ASSERT_TRUE(core->startIpc(&error)) << error;
  test::IpcPeer peer(o.ipcPipeName);
  // One request is one line ended by a newline. Events and replies come back over the same
  // connection, so the order in which messages are read below is part of the test.
  auto send = [&](const std::string& id, const std::string& method, const json& params) {
    return peer.send(ipc::requestLine(id, method, params) + "\n");
  };

  ASSERT_TRUE(send("in", "login", {{"publicUrl", svc.url()}}));
  const json told = peer.message();
  EXPECT_EQ(told["event"], "login");
  EXPECT_EQ(told["data"]["opened"], false);
  // rfind with position 0 returns 0 only if the text begins with the given prefix; the query after
  // the question mark is not compared.
  EXPECT_EQ(told["data"].value("url", "").rfind(svc.url("/native/authorize?"), 0), 0u) << told;

  // Answered while the sign-in, which nobody completes, still waits: the next line is the
  // status, never the sign-in's answer.
  for (const char* id : {"s1", "s2"}) {
    ASSERT_TRUE(send(id, "status", json::object()));
    const json status = peer.message();
    EXPECT_EQ(status["id"], id);
    EXPECT_EQ(status["ok"], true);
  }
  EXPECT_FALSE(peer.line(300ms).has_value());  // the sign-in still waits

  // A second sign-in whose browser opens says so, without the address.
  browserOpens.store(true);
  test::IpcPeer other(o.ipcPipeName);
  ASSERT_TRUE(other.send(ipc::requestLine("in2", "login", {{"publicUrl", svc.url()}}) + "\n"));
  const json opened = other.message();
  // Comparing the whole data object proves that url is absent, which a look at opened alone would
  // not.
  EXPECT_EQ(opened["data"], (json{{"opened", true}}));

  const auto stopping = std::chrono::steady_clock::now();
  core->stop();
  // Each client is read once after stop(): its waiting sign-in must come back as a failed reply
  // under its request id and not as a bare disconnect.
  for (test::IpcPeer* p : {&peer, &other}) {
    const json ended = p->message(test::kHangLimit);
    EXPECT_EQ(ended["ok"], false) << ended;
    EXPECT_TRUE(ended["id"] == "in" || ended["id"] == "in2") << ended;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s);  // the sign-ins' own wait is 300 s
  EXPECT_EQ(core->snapshotSettings().vodevuvaToken, "test-token");
}

// Registration takes two calls: requestCode yields the verificationId, and register sends it back
// with the emailed code. Neither signs in, so authMode is still MANUAL at the end.
TEST_F(AccountMethods, RegistrationMethods) {
  makeCore(test::gatewaySettings(gateway.url()));
  EXPECT_EQ(call("account.requestCode", json::object()).error, "请输入邮箱");
  Answer a = call("account.requestCode", {{"email", "new@example.com"}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.result, (json{{"ok", true}, {"verificationId", svc.verificationId}, {"resendAfterSeconds", 60}}));
  // json equality takes 60 and 60.0 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(a.result["resendAfterSeconds"].is_number_integer());

  EXPECT_EQ(call("account.register", json::object()).error, "邮箱、密码、验证码不能为空");
  a = call("account.register", {{"email", "new@example.com"},
                                {"password", "pw"},
                                {"code", svc.emailCode},
                                {"verificationId", svc.verificationId}});
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result, (json{{"ok", true}}));
  EXPECT_EQ(core->snapshotSettings().authMode, AuthMode::MANUAL);
}

// The console modes, with the console played by the test.
class AccountConsole : public ::testing::Test {
 protected:
  // answers is consumed from the front, one per prompt; each prompt is recorded with its hidden
  // flag, so a test can compare the whole dialogue.
  struct Script {
    std::vector<std::string> answers;
    std::string printed;
    std::vector<std::pair<std::string, bool>> prompts;
  };
  // Both lambdas hold the script by reference, so it has to outlive the returned ConsoleIo.
  ConsoleIo io(Script& script) {
    ConsoleIo c;
    c.print = [&script](const std::string& text) { script.printed += text; };
    c.read = [&script](const std::string& prompt, bool hidden) {
      script.prompts.emplace_back(prompt, hidden);
      // Once the answers run out, an extra prompt gets an empty string. It is still recorded, so
      // the comparison of prompts reveals it.
      if (script.answers.empty()) return std::string();
      std::string next = script.answers.front();
      script.answers.erase(script.answers.begin());
      return next;
    };
    return c;
  }
  // Goes through the program's own parser, so the option names are tested together with the modes
  // they select.
  CommandLine commandLine(std::vector<std::string> args) {
    args.push_back("--public-url");
    args.push_back(svc.url());
    return parseCommandLine(args);
  }

  test::TempDir dir;
  // dir is declared first because xdg and store take paths inside it, and members are destroyed in
  // reverse order. XDG_CONFIG_HOME points into it to keep the user's own configuration out of the
  // test.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").c_str()};
  FakeAccountService svc;
  ConfigStore store{dir / "data"};
};

TEST_F(AccountConsole, RegisterThenSignIn) {
  // Answers in prompt order: emailed code, nickname, password. The address comes from --email,
  // which is why no prompt asks for it.
  Script script{{svc.emailCode, "Ada", svc.password}, {}, {}};
  Settings s = store.load();
  const auto code = runAccountMode(commandLine({"--register", "--email", svc.email}), s, store, dir / "data", io(script));
  // An empty optional means that the mode succeeded and the program may go on; a value is the exit
  // code to end with, such as the 1 in the next test.
  EXPECT_FALSE(code.has_value()) << script.printed;
  EXPECT_EQ(script.prompts, (std::vector<std::pair<std::string, bool>>{
                                {"邮箱验证码: ", false}, {"昵称（可留空）: ", false}, {"设置密码: ", true}}));
  EXPECT_EQ(script.printed, "正在获取人机校验并发送验证码…\n验证码已发送到 " + svc.email +
                                "，请查收邮件。\n注册成功，正在登录并接入设备…\n登录成功: " + svc.email + " / " +
                                svc.displayName + "\n设备凭据已保存到 " + (dir / "data").string() + "\n");
  EXPECT_EQ(store.load().vodevuvaToken, svc.executorToken);
  EXPECT_EQ(store.load().gatewayUrl, svc.url("/gateway"));
  EXPECT_EQ(script.printed.find(svc.executorToken), std::string::npos);
}

TEST_F(AccountConsole, PasswordSignInFailureEndsWithOne) {
  // Without --email the mode asks for the address first, then for the password with the hidden
  // flag set.
  Script script{{svc.email, "wrong"}, {}, {}};
  Settings s = store.load();
  const auto code = runAccountMode(commandLine({"--login-password"}), s, store, dir / "data", io(script));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(script.printed, "登录失败: 邮箱或密码错误\n");
  EXPECT_EQ(script.prompts, (std::vector<std::pair<std::string, bool>>{{"邮箱: ", false}, {"密码: ", true}}));
  EXPECT_EQ(store.load().vodevuvaToken, "");
}

TEST_F(AccountConsole, BrowserSignInShowsTheWholeUrlOnTheConsole) {
  Script script;
  Settings s = store.load();
  std::thread browser;
  AccountOptions o;
  // As in the core's browser test, the page is fetched on a second thread and joined before the
  // assertions.
  o.openUrl = [&browser](const std::string& url) {
    browser = std::thread([url] { HttpClient(10000).get(url); });
    return true;
  };
  const auto code = runAccountMode(commandLine({"--login", "--save"}), s, store, dir / "data", io(script), o);
  if (browser.joinable()) browser.join();
  EXPECT_FALSE(code.has_value()) << script.printed;
  EXPECT_EQ(script.printed.rfind("在浏览器中完成登录（若未自动打开，请手动访问）:\n" + svc.url("/native/authorize?"), 0), 0u);
  // The printed address keeps its query, state included, because it is what a user opens by hand
  // when no browser appears.
  EXPECT_NE(script.printed.find("&state="), std::string::npos);
  EXPECT_NE(script.printed.find(std::string("\n") + kBrowserWaitText + "登录成功: "), std::string::npos) << script.printed;
  EXPECT_EQ(s.vodevuvaToken, svc.executorToken);
}

TEST_F(AccountConsole, BrowserSignInEndsAtOnceWhenNoBrowserCouldBeStarted) {
  Script script;
  Settings s = store.load();
  AccountOptions o;
  // false means that no browser was started. Here this ends the sign-in with exit code 1, whereas
  // the core's socket test goes on waiting after the same answer, since its window has been told
  // the address.
  o.openUrl = [](const std::string&) { return false; };
  const auto started = std::chrono::steady_clock::now();
  const auto code = runAccountMode(commandLine({"--login", "--save"}), s, store, dir / "data", io(script), o);
  EXPECT_EQ(code, 1);
  EXPECT_NE(script.printed.find(std::string("登录失败: ") + kNoBrowserError + "\n"), std::string::npos) << script.printed;
  // Nothing waited for a callback that could not come (the wait would be minutes).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kBrowserWaitSeconds));
  EXPECT_EQ(store.load().vodevuvaToken, "");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The built program, its password read from a pipe (no terminal, so no line break after the
// hidden prompt).
TEST(AccountProgram, PasswordSignInThenStatus) {
  test::TempDir dir;
  FakeAccountService svc;
  // One process signs in and then prints its status. HOME and XDG_CONFIG_HOME lead into the
  // temporary directory, and no_proxy keeps a proxy set in the environment from receiving the
  // requests to 127.0.0.1. The doubled backslash leaves the newline escape for the shell's printf
  // to expand.
  const std::string command = "printf '" + svc.password + "\\n' | env HOME=" + dir.path().string() +
                              " XDG_CONFIG_HOME=" + (dir / "xdg").string() + " no_proxy=127.0.0.1 " +
                              qm::test::shellQuoted(QM_VODEVUVA_PROGRAM) + " --data-dir " + (dir / "data").string() +
                              " --login-password --email " + svc.email + " --public-url " + svc.url() + " --status";
  const test::ShellResult r = test::runShell(command);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("密码: 登录成功: " + svc.email + " / " + svc.displayName + "\n设备凭据已保存到 " +
                       (dir / "data").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("gateway  : " + svc.url("/gateway") + "\n"), std::string::npos) << r.out;
  // The status shows a mask in place of the token; the next check searches all of the output for
  // the real one.
  EXPECT_NE(r.out.find("token    : ********\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(svc.executorToken), std::string::npos);
}

}  // namespace
}  // namespace qm
