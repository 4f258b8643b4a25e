#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "platform/process.h"
#include "peers/http_peer.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using nlohmann::json;
using test::TempDir;

// A script stands in for the host: ready at once, then answers by method.
constexpr const char* kScriptedHost = R"SH(#!/bin/sh
echo '{"event":"ready"}'
while IFS= read -r line; do
  printf '%s\n' "$line" >> requests.log
  id=$(printf '%s' "$line" | sed -n 's/^{"id":"\([^"]*\)".*/\1/p')
  case "$line" in
    *'"method":"close"'*) exit 0 ;;
    *'"method":"snapshot"'*)
      echo '{"event":"noise"}'
      echo '{"id":"someone-else","ok":true,"result":{"wrong":true}}'
      echo "{\"id\":\"$id\",\"ok\":true,\"result\":{\"elements\":[]}}" ;;
    *'"method":"click"'*) echo "{\"id\":\"$id\",\"ok\":false}" ;;
    *'"method":"unreadable"'*) echo '{"code":"INVALID_REQUEST","error":"Browser Host 收到无效 JSON","id":"","ok":false}' ;;
    *'"method":"slow"'*)
      touch slow-started
      n=0; while [ ! -e slow-go ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done
      echo "{\"id\":\"$id\",\"ok\":true,\"result\":{}}" ;;
    *'"method":"hang"'*) touch hang-started ;;
    *'"method":"wedge"'*) echo "{\"id\":\"$id\",\"ok\":false,\"code\":\"PAGE_TIMEOUT\",\"error\":\"taken back\"}" ;;
    *'"method":"crash"'*) echo "{\"id\":\"$id\",\"ok\":false,\"code\":\"PAGE_CRASHED\",\"error\":\"crashed\"}" ;;
    *'"method":"big'*)
      case "$line" in *'"method":"bigA"'*) total=4194303 ;; *) total=4194304 ;; esac
      pre="{\"id\":\"$id\",\"ok\":true,\"result\":\""
      n=$((total - ${#pre} - 2))
      printf '%s' "$pre"; head -c "$n" /dev/zero | tr '\0' x; printf '"}\n' ;;
    *) echo "{\"id\":\"$id\",\"ok\":true,\"result\":{\"echo\":true}}" ;;
  esac
done
)SH";

using test::processesNaming;
using test::processGone;
bool waitGone(pid_t pid) { return test::waitProcessGone(pid); }

// Gone from this process: whatever a thread's end sends, such as a parent-death signal to a
// child it forked, has been sent by then.
bool threadGone(pid_t tid) {
  return test::eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); },
                          std::chrono::seconds(30));
}

// A scripted host leaves a file when it gets that far.
bool waitForFile(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Shuts the service down once the call has got as far as the scripted host leaving `reached`;
// the call's answer.
json answerWhenShutDown(BrowserService& service, const std::string& method, const std::filesystem::path& reached) {
  json answer;
  std::thread call([&] { answer = service.invoke(method, json::object()); });
  const bool got = waitForFile(reached);
  service.shutdown();
  call.join();
  EXPECT_TRUE(got) << "the call never reached " << reached.filename();
  return answer;
}

class BrowserServiceTest : public ::testing::Test {
 protected:
  BrowserServiceTest() : path_("PATH", ((dir_ / "path").string() + ":/usr/bin:/bin").c_str()) {
    test::writeFile(dir_ / "path" / "chromium", "#!/bin/sh\necho 'Chromium 1.2.3 built for tests'\n");
    std::filesystem::permissions(dir_ / "path" / "chromium", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "bin");
  }
  void host(const std::string& script) {
    test::writeFile(dir_ / "bin" / "qm-browser-host", script);
    std::filesystem::permissions(dir_ / "bin" / "qm-browser-host", std::filesystem::perms::owner_all);
  }
  std::filesystem::path profiles() const { return dir_ / "data" / "browser" / "profiles"; }
  bool noProfiles() const { return !std::filesystem::exists(profiles()) || std::filesystem::is_empty(profiles()); }

  TempDir dir_;
  test::ScopedEnv path_;
  BrowserRuntimeService runtime_{dir_ / "data", dir_ / "bin"};
};

TEST_F(BrowserServiceTest, MissingEngineOrHostStartsNothing) {
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const json noHost = service.invoke("start", json::object());
  EXPECT_EQ(noHost["error"]["code"], "HOST_MISSING");
  EXPECT_EQ(noHost["error"]["message"], "Vodevuva 安装包缺少 qm-browser-host");
  host(kScriptedHost);
  test::ScopedEnv noChromium("PATH", (dir_ / "nothing").string().c_str());
  const json noEngine = service.invoke("snapshot", json::object());
  EXPECT_EQ(noEngine["error"]["code"], "ENGINE_MISSING");
  EXPECT_EQ(service.status()["code"], "ENGINE_MISSING");
  EXPECT_EQ(service.status()["sessionId"], "");
  EXPECT_TRUE(noProfiles());
}

TEST_F(BrowserServiceTest, SessionLifecycle) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", false}}));
  const json first = service.invoke("start", json::object());
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["engine"], "chromium");
  EXPECT_EQ(first["profile"], "ephemeral");
  const std::string session = first["sessionId"];
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(service.invoke("start", json::object()), (json{{"ok", true}, {"sessionId", session}}));
  const json status = service.status();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["sessionId"], session);
  EXPECT_EQ(status["code"], "AVAILABLE");
  EXPECT_EQ(status["version"], "1.2.3");
  EXPECT_TRUE(std::filesystem::is_directory(profiles() / session));

  // Lines of other ids and events are skipped; an error reply without a code keeps the host.
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  EXPECT_EQ(service.invoke("click", {{"ref", "e1"}}), (json{{"error", {{"code", "BROWSER_ERROR"}, {"message", "浏览器操作失败"}}}}));
  EXPECT_EQ(service.status()["sessionId"], session);

  EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", true}}));
  EXPECT_FALSE(std::filesystem::exists(profiles() / session));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "browser" / "artifacts" / session));
  EXPECT_EQ(service.status()["running"], false);
  EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", false}}));
}

// A wrongly typed argument is refused at once, never sent to the host, and the session and its
// page stay; an answer the host gives without an id is the call's own.
TEST_F(BrowserServiceTest, AWronglyTypedArgumentIsRefusedAtOnceAndTheSessionStays) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  ASSERT_EQ(service.invoke("start", json::object())["ok"], true);
  const std::string session = service.status()["sessionId"];
  const struct {
    const char* method;
    json params;
    const char* message;
  } cases[] = {
      {"snapshot", {{"maxElements", "x"}}, "maxElements 必须是整数"},
      {"snapshot", {{"maxElements", true}}, "maxElements 必须是整数"},
      {"snapshot", {{"maxElements", json::array()}}, "maxElements 必须是整数"},
      {"navigate", {{"url", 5}}, "url 必须是字符串"},
      {"navigate", "https://example.com/", "参数必须是 JSON 对象"},
      {"click", {{"ref", 1}}, "ref 必须是字符串"},
      {"type", {{"ref", "e1"}, {"text", false}}, "text 必须是字符串"},
      {"type", {{"ref", nullptr}, {"text", "x"}}, "ref 必须是字符串"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.invoke(c.method, c.params), (json{{"error", {{"code", "INVALID_ARGUMENT"}, {"message", c.message}}}}))
        << c.method << " " << c.params.dump();
    EXPECT_EQ(service.status()["sessionId"], session);
  }
  // A fractional number is the host's to cut, and goes through.
  EXPECT_EQ(service.invoke("snapshot", {{"maxElements", 2.5}}), (json{{"elements", json::array()}}));
  EXPECT_EQ(service.invoke("unreadable", json::object()),
            (json{{"error", {{"code", "INVALID_REQUEST"}, {"message", "Browser Host 收到无效 JSON"}}}}));
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  EXPECT_EQ(service.status()["sessionId"], session);
  const std::string log = test::readFile(dir_ / "bin" / "requests.log");
  EXPECT_EQ(log.find("\"x\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"url\":5"), std::string::npos) << log;
  EXPECT_NE(log.find("\"maxElements\":2.5"), std::string::npos) << log;
}

// Sessions that took no screenshot leave no folder behind; one that did keeps its screenshots.
TEST_F(BrowserServiceTest, SessionsWithoutScreenshotsLeaveNoArtifactFolder) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const auto artifacts = dir_ / "data" / "browser" / "artifacts";
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(service.invoke("start", json::object())["ok"], true) << i;
    ASSERT_TRUE(std::filesystem::is_directory(artifacts / service.status()["sessionId"].get<std::string>()));
    EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", true}}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(artifacts));
  ASSERT_EQ(service.invoke("start", json::object())["ok"], true);
  const std::string session = service.status()["sessionId"];
  test::writeFile(artifacts / session / "screenshot-1.png", "png");
  service.stop();
  EXPECT_EQ(test::readFile(artifacts / session / "screenshot-1.png"), "png");
}

// Without the supervisor no engine can be asked its version: the state names what is missing
// instead of calling an installed engine absent, and the install says so without running.
TEST_F(BrowserServiceTest, AMissingSupervisorIsNamed) {
  host(kScriptedHost);
  const auto supervisor = dir_ / "bin" / "qm-plugin-supervisor";
  BrowserRuntimeService runtime(dir_ / "data", dir_ / "bin", supervisor);
  const std::string said = "Vodevuva 安装包缺少 qm-plugin-supervisor（" + supervisor.string() + "），无法检测或安装 Chromium";
  for (const BrowserRuntimeInfo& info : {runtime.current(), runtime.detect()}) {
    EXPECT_EQ(info.code, "HOST_MISSING");
    EXPECT_EQ(info.message, said);
    EXPECT_FALSE(info.runtimeAvailable);
  }
  runtime.setInstallCommand({"/bin/sh", "-c", "touch '" + (dir_ / "installed").string() + "'"});
  const BrowserRuntimeInstallResult install = runtime.installEvergreen();
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.code, "HOST_MISSING");
  EXPECT_EQ(install.message, said);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "installed"));
  BrowserService service(runtime, dir_ / "data", dir_ / "bin");
  EXPECT_EQ(service.invoke("start", json::object()), (json{{"error", {{"code", "HOST_MISSING"}, {"message", said}}}}));
  EXPECT_TRUE(noProfiles());

  // Once it is there, the engine is found as it is.
  std::filesystem::create_symlink(pf::supervisorPath(), supervisor);
  EXPECT_EQ(runtime.detect().code, "AVAILABLE");
}

TEST_F(BrowserServiceTest, ReplySizeBoundary) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const json accepted = service.invoke("bigA", json::object());
  ASSERT_TRUE(accepted.is_string()) << accepted.dump().substr(0, 200);
  const json refused = service.invoke("bigB", json::object());
  EXPECT_EQ(refused["error"]["message"], "Browser Host 响应超过 4 MiB 限制");
  EXPECT_EQ(service.status()["running"], false);
  EXPECT_TRUE(noProfiles());
}

TEST_F(BrowserServiceTest, StartFailures) {
  {
    // The host's own error ends the start as soon as it arrives: the full start limit, so that
    // a busy machine's slow shell is never taken for a silent host.
    BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
    host("#!/bin/sh\necho '{\"event\":\"error\",\"error\":\"未安装或无法启动 Chromium\"}'\nexit 1\n");
    EXPECT_EQ(service.invoke("start", json::object()),
              (json{{"error", {{"code", "HOST_START_FAILED"}, {"message", "未安装或无法启动 Chromium"}}}}));
    EXPECT_TRUE(noProfiles());
    EXPECT_EQ(service.status()["sessionId"], "");
  }

  // Silent, and deaf to the close frame: killed after the 3 s grace.
  BrowserServiceOptions options;
  options.startTimeoutMs = 300;
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin", options);
  host("#!/bin/sh\nexec sleep 600\n");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(service.invoke("start", json::object())["error"]["message"], "Browser Host 启动超时或协议响应无效");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::seconds(60));  // waiting for the host's own end would take 10 minutes
  EXPECT_TRUE(noProfiles());
  EXPECT_EQ(service.status()["running"], false);
}

TEST_F(BrowserServiceTest, KilledHostGivesANewSession) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const std::string first = service.invoke("start", json::object())["sessionId"];
  ASSERT_FALSE(first.empty());
  // The scripted host is the only process whose command line names this profile.
  test::runShell("pkill -KILL -f '" + (profiles() / first).string() + "'");
  EXPECT_TRUE(test::eventually([&] { return service.status()["running"] == false; })) << "the killed host still runs";
  EXPECT_EQ(service.status()["sessionId"], "");
  // The page the call was for went with the session: said so, not answered from a blank page.
  EXPECT_EQ(service.invoke("snapshot", json::object())["error"]["code"], "SESSION_REPLACED");
  EXPECT_NE(service.status()["sessionId"], first);
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(profiles() / first));
}

TEST_F(BrowserServiceTest, ProfilesNoRunningCoreHoldsGoAtStart) {
  host(kScriptedHost);
  // Left by a killed core: a profile with its files, a stray file, and a link to elsewhere.
  test::writeFile(profiles() / "killed" / "Default" / "Cookies", "secret");
  test::writeFile(profiles() / "stray", "x");
  test::writeFile(dir_ / "elsewhere" / "keep", "keep");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", profiles() / "link");
  // Held by a core that runs: it stays.
  test::writeFile(profiles() / "held" / "Default" / "Cookies", "live");
  const int held = ::open((profiles() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  EXPECT_FALSE(std::filesystem::exists(profiles() / "killed"));
  EXPECT_FALSE(std::filesystem::exists(profiles() / "stray"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(profiles() / "link")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere" / "keep"));
  EXPECT_TRUE(std::filesystem::exists(profiles() / "held" / "Default" / "Cookies"));

  // A session's own profile is held while it runs: a second service (another start) keeps it.
  const std::string session = service.invoke("start", json::object())["sessionId"];
  ASSERT_FALSE(session.empty());
  { BrowserService other(runtime_, dir_ / "data", dir_ / "bin"); }
  EXPECT_TRUE(std::filesystem::is_directory(profiles() / session));
  ::close(held);
  EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", true}}));
}

TEST_F(BrowserServiceTest, ACallAfterATimedOutOneSaysItsSessionWasReplaced) {
  // The host hangs on "slow"; it was told to answer before the service gives up.
  host("#!/bin/sh\necho \"$@\" > args\n" + std::string(kScriptedHost).substr(std::string("#!/bin/sh\n").size()));
  BrowserServiceOptions options;
  options.requestTimeoutMs = 2000;
  options.navigateTimeoutMs = 40000;
  options.closeWaitMs = 100;
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin", options);
  ASSERT_EQ(service.invoke("start", json::object())["ok"], true);
  const std::string args = test::readFile(dir_ / "bin" / "args");
  EXPECT_NE(args.find("--navigate-deadline-ms 35000 "), std::string::npos) << args;
  EXPECT_NE(args.find("--operation-deadline-ms 1500"), std::string::npos) << args;
  EXPECT_EQ(service.invoke("hang", json::object())["error"]["code"], "BROWSER_TIMEOUT");
  EXPECT_EQ(service.invoke("snapshot", json::object())["error"]["code"], "SESSION_REPLACED");
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  // A navigation needs no old page: it runs on the fresh session.
  EXPECT_EQ(service.invoke("hang", json::object())["error"]["code"], "BROWSER_TIMEOUT");
  EXPECT_EQ(service.invoke("navigate", {{"url", "http://8.8.8.8/"}}), (json{{"echo", true}}));
}

TEST_F(BrowserServiceTest, ACallAfterThePageWasTakenBackSaysSo) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const std::string session = service.invoke("start", json::object())["sessionId"];
  ASSERT_FALSE(session.empty());
  // The host answered at its deadline and put a blank page in place of the one the caller meant.
  EXPECT_EQ(service.invoke("wedge", json::object())["error"]["code"], "PAGE_TIMEOUT");
  json replaced = service.invoke("snapshot", json::object());
  EXPECT_EQ(replaced["error"]["code"], "SESSION_REPLACED") << replaced.dump();
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  // A navigation needs no old page; the session stays the same.
  EXPECT_EQ(service.invoke("wedge", json::object())["error"]["code"], "PAGE_TIMEOUT");
  EXPECT_EQ(service.invoke("navigate", {{"url", "http://8.8.8.8/"}}), (json{{"echo", true}}));
  // The page's renderer crashed and the host replaced the page: that call says so, the next goes on.
  const json crashed = service.invoke("crash", json::object());
  EXPECT_EQ(crashed["error"]["code"], "SESSION_REPLACED") << crashed.dump();
  EXPECT_EQ(crashed["error"]["message"], "crashed") << crashed.dump();
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));
  EXPECT_EQ(service.status()["sessionId"], session);
}

// A session started by a thread that then ends (a job thread idling out) is the same session
// later; the host is reaped when it ends, by a stop or on its own.
TEST_F(BrowserServiceTest, SessionOutlivesTheThreadThatStartedIt) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  std::string session;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    session = service.invoke("start", json::object()).value("sessionId", "");
  }).join();
  ASSERT_EQ(session.size(), 36u);
  const std::vector<pid_t> hosts = processesNaming((profiles() / session).string());
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_TRUE(threadGone(starter)) << "the starting thread lingers";
  EXPECT_EQ(service.status()["running"], true);
  EXPECT_EQ(service.status()["sessionId"], session);
  std::thread([&] { EXPECT_EQ(service.invoke("start", json::object()), (json{{"ok", true}, {"sessionId", session}})); })
      .join();
  // A killed host could not answer this: a signal sent at the thread's end acts before the
  // host reads anything more.
  EXPECT_EQ(service.invoke("snapshot", json::object()), (json{{"elements", json::array()}}));

  EXPECT_EQ(service.invoke("close", json::object()), (json{{"closed", true}}));
  EXPECT_TRUE(processGone(hosts[0]));
  EXPECT_TRUE(noProfiles());

  // A host that ends on its own is reaped without waiting for the next call.
  std::string second;
  std::thread([&] { second = service.invoke("start", json::object()).value("sessionId", ""); }).join();
  ASSERT_EQ(second.size(), 36u);
  EXPECT_NE(second, session);
  const std::vector<pid_t> again = processesNaming((profiles() / second).string());
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(::kill(again[0], SIGKILL), 0);
  EXPECT_TRUE(waitGone(again[0]));
  EXPECT_EQ(service.status()["running"], false);
  const std::string third = service.invoke("start", json::object()).value("sessionId", "");
  EXPECT_NE(third, second);
  EXPECT_FALSE(std::filesystem::exists(profiles() / second));
  const std::vector<pid_t> last = processesNaming((profiles() / third).string());
  ASSERT_EQ(last.size(), 1u);
  service.stop();
  EXPECT_TRUE(processGone(last[0]));
  EXPECT_TRUE(noProfiles());
}

TEST_F(BrowserServiceTest, StatusDoesNotWaitForARunningCall) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  ASSERT_EQ(service.invoke("start", json::object())["ok"], true);
  std::atomic<bool> done{false};
  std::thread call([&] {
    service.invoke("slow", json::object());
    done = true;
  });
  // The host holds the slow call until the test lets it go.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(dir_ / "bin" / "slow-started"); }))
      << "the slow call never reached the host";
  const json status = service.status();
  EXPECT_FALSE(done.load());  // answered while the slow call still ran
  EXPECT_EQ(status["running"], true);
  test::writeFile(dir_ / "bin" / "slow-go", "");
  call.join();
}

TEST_F(BrowserServiceTest, ShuttingDownEndsACallUnderWayAndItsHost) {
  host(kScriptedHost);
  BrowserServiceOptions options;
  options.requestTimeoutMs = 600000;
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin", options);
  const std::string session = service.invoke("start", json::object())["sessionId"];
  ASSERT_FALSE(session.empty());
  const std::vector<pid_t> running = processesNaming((profiles() / session).string());
  ASSERT_FALSE(running.empty());
  json answer = answerWhenShutDown(service, "hang", dir_ / "bin" / "hang-started");
  EXPECT_EQ(answer["error"]["code"], "BROWSER_STOPPED") << answer.dump();
  for (pid_t pid : running) EXPECT_TRUE(waitGone(pid)) << pid;
  EXPECT_TRUE(noProfiles());
  // Nothing starts after.
  EXPECT_EQ(service.invoke("snapshot", json::object())["error"]["code"], "BROWSER_STOPPED");
  EXPECT_EQ(service.status()["running"], false);
}

TEST_F(BrowserServiceTest, ShuttingDownWhileAHostStartsSaysTheCallWasStopped) {
  // A host that never says it is ready.
  host("#!/bin/sh\ntouch start-waits\nexec sleep 600\n");
  BrowserServiceOptions options;
  options.startTimeoutMs = 600000;
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin", options);
  json answer = answerWhenShutDown(service, "snapshot", dir_ / "bin" / "start-waits");
  EXPECT_EQ(answer["error"]["code"], "BROWSER_STOPPED") << answer.dump();
  EXPECT_TRUE(noProfiles());
}

// A resolver whose lookups wait until the test lets them go, as a name server that does not answer.
class HeldResolver : public pf::HostResolver {
 public:
  bool resolve(const std::string&, std::vector<pf::IpAddress>* out, bool*) override {
    gate.wait(std::chrono::seconds(30));
    returned = true;
    pf::IpAddress a;
    pf::IpAddress::parse("8.8.8.8", &a);
    out->push_back(a);
    return true;
  }
  test::Gate gate;
  std::atomic<bool> returned{false};
};

TEST_F(BrowserServiceTest, ShuttingDownEndsTheUrlCheckOfANavigation) {
  host(kScriptedHost);
  auto resolver = std::make_shared<HeldResolver>();
  BrowserServiceOptions options;
  options.resolver = resolver;
  options.navigateTimeoutMs = 600000;
  {
    BrowserService service(runtime_, dir_ / "data", dir_ / "bin", options);
    json answer;
    std::thread call([&] { answer = service.invoke("navigate", {{"url", "http://slow.test/"}}); });
    EXPECT_TRUE(test::eventually([&] { return resolver->gate.entered(); }));
    service.shutdown();
    // The call ends while its lookup still waits.
    call.join();
    EXPECT_FALSE(resolver->returned.load());
    EXPECT_EQ(answer["error"]["code"], "BROWSER_STOPPED") << answer.dump();
    EXPECT_TRUE(noProfiles());
  }
  // So does the service: the lookup is left to end on its own, with its share of the resolver.
  EXPECT_FALSE(resolver->returned.load());
  resolver->gate.open();
  EXPECT_TRUE(test::eventually([&] { return resolver->returned.load(); }));
}

TEST_F(BrowserServiceTest, CoreUrlCheckStartsNothing) {
  host(kScriptedHost);
  BrowserService service(runtime_, dir_ / "data", dir_ / "bin");
  const std::pair<const char*, const char*> cases[] = {
      {"about:blank", "URL 无效"},
      {"", "URL 无效"},
      {"file:///etc/passwd", "隔离浏览器只允许 http 和 https URL"},
      {"chrome://settings", "隔离浏览器只允许 http 和 https URL"},
      {"view-source:https://8.8.8.8/", "隔离浏览器只允许 http 和 https URL"},
      {"data:text/html,<p>x</p>", "隔离浏览器只允许 http 和 https URL"},
      {"http:8.8.8.8/", "URL 无效"},
      {"no scheme at all", "URL 无效"},
      {"http://localhost:8080/", "默认策略禁止访问本机、局域网、链路本地或其他非公网地址"},
      {"http://127.0.0.1/", "默认策略禁止访问本机、局域网、链路本地或其他非公网地址"},
      // The engine reads a backslash as the end of the authority: this asks 127.0.0.1.
      {"http://127.0.0.1\\@8.8.8.8/", "默认策略禁止访问本机、局域网、链路本地或其他非公网地址"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(service.invoke("navigate", {{"url", url}}),
              (json{{"error", {{"code", "NAVIGATION_BLOCKED"}, {"message", message}}}}));
  }
  // A wrong type is refused as such.
  for (const json& url : {json(5), json(nullptr), json::array({"http://8.8.8.8/"})}) {
    EXPECT_EQ(service.invoke("navigate", {{"url", url}}),
              (json{{"error", {{"code", "INVALID_ARGUMENT"}, {"message", "url 必须是字符串"}}}}));
  }
  EXPECT_EQ(service.invoke("navigate", json::array()),
            (json{{"error", {{"code", "INVALID_ARGUMENT"}, {"message", "参数必须是 JSON 对象"}}}}));
  EXPECT_EQ(service.status()["running"], false);
  EXPECT_FALSE(std::filesystem::exists(profiles()));
}

TEST(BrowserCapabilities, SevenWithTheirSchemas) {
  TempDir dir;
  BrowserRuntimeService runtime(dir / "data", dir / "bin");
  BrowserService service(runtime, dir / "data", dir / "bin");
  CapabilityRegistry registry;
  registerBrowserCapabilities(registry, service);
  registerBrowserCapabilities(registry, service);
  const auto list = registry.snapshot();
  std::vector<std::string> names;
  for (const CapabilityDef& def : *list) {
    if (def.source == "browser") names.push_back(def.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"browser_start", "browser_navigate", "browser_snapshot", "browser_click",
                                             "browser_type", "browser_screenshot", "browser_close"}));
  const std::pair<const char*, CapabilityEffect> effects[] = {
      {"browser_start", CapabilityEffect::READ_ONLY},      {"browser_navigate", CapabilityEffect::READ_ONLY},
      {"browser_snapshot", CapabilityEffect::READ_ONLY},   {"browser_click", CapabilityEffect::EXTERNAL_SIDE_EFFECT},
      {"browser_type", CapabilityEffect::WRITE},           {"browser_screenshot", CapabilityEffect::READ_ONLY},
      {"browser_close", CapabilityEffect::READ_ONLY},
  };
  for (const auto& [name, effect] : effects) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registry.find(name)->effect, effect);
  }
  for (const char* name : {"browser_start", "browser_screenshot", "browser_close"}) {
    EXPECT_EQ(registry.find(name)->parameters, (json{{"type", "object"}, {"properties", json::object()}}));
  }
  EXPECT_EQ(registry.find("browser_navigate")->parameters,
            (json{{"type", "object"},
                  {"properties", {{"url", {{"type", "string"}, {"description", "Public http(s) URL"}}}}},
                  {"required", {"url"}}}));
  EXPECT_EQ(registry.find("browser_snapshot")->parameters["properties"]["maxElements"],
            (json{{"type", "integer"}, {"minimum", 1}, {"maximum", 500}}));
  EXPECT_EQ(registry.find("browser_type")->parameters["required"], json::array({"ref", "text"}));
  EXPECT_EQ(registry.find("browser_navigate")->handler({{"url", "about:blank"}})["error"]["message"], "URL 无效");
}

// The real host and Chromium with one page from a loopback peer under a mapped name; the core's
// own check resolves for real, the mapped name is the host's only.
struct RealHost {
  RealHost(const std::string& path, const std::string& html) {
    test::HttpReply page;
    page.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    page.body = html;
    peer.on("GET", path, page);
    options.resolver = resolver;
    options.startTimeoutMs = 90000;
  }
  std::string url(const std::string& path) { return "http://public.test:" + std::to_string(peer.port()) + path; }

  struct Mapped : pf::HostResolver {
    bool resolve(const std::string& host, std::vector<pf::IpAddress>* out, bool* other) override {
      if (host != "public.test") return pf::systemResolver().resolve(host, out, other);
      pf::IpAddress a;
      pf::IpAddress::parse("8.8.8.8", &a);
      out->push_back(a);
      return true;
    }
  };
  TempDir dir;
  test::HttpPeer peer;
  test::ScopedEnv hosts{"QM_BROWSER_HOST_TEST_HOSTS", "public.test=8.8.8.8"};
  BrowserRuntimeService runtime{dir / "data", QM_BROWSER_HOST_DIR};
  std::shared_ptr<Mapped> resolver = std::make_shared<Mapped>();
  BrowserServiceOptions options;
};

TEST(BrowserServiceWithRealHost, NavigateScreenshotClose) {
  RealHost real("/hello", "<!doctype html><title>Hello</title><p>hi</p>");
  const auto& dir = real.dir;
  BrowserService service(real.runtime, dir / "data", QM_BROWSER_HOST_DIR, real.options);
  const json loaded = service.invoke("navigate", {{"url", real.url("/hello")}});
  ASSERT_EQ(loaded["loaded"], true) << loaded.dump();
  EXPECT_EQ(loaded["title"], "Hello");
  const std::string session = service.status()["sessionId"];
  const json shot = service.invoke("screenshot", json::object());
  ASSERT_TRUE(shot.contains("path")) << shot.dump();
  const std::filesystem::path file = shot["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), dir / "data" / "browser" / "artifacts" / session);
  EXPECT_EQ(service.invoke("close", json::object())["closed"], true);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "browser" / "profiles" / session));
}

// The real host and its engine, started from a thread that then ends: the same session and page
// later; once the service is gone (as at the core's exit) no host, engine or zombie is left.
TEST(BrowserServiceWithRealHost, SessionOutlivesItsThreadAndEndsWithTheService) {
  RealHost real("/kept", "<!doctype html><title>Kept</title><p>kept</p>");
  const auto& dir = real.dir;
  std::string session;
  std::vector<pid_t> processes;
  {
    BrowserService service(real.runtime, dir / "data", QM_BROWSER_HOST_DIR, real.options);
    pid_t starter = 0;
    std::thread([&] {
      starter = ::gettid();
      const json loaded = service.invoke("navigate", {{"url", real.url("/kept")}});
      EXPECT_EQ(loaded["loaded"], true) << loaded.dump();
    }).join();
    session = service.status()["sessionId"];
    ASSERT_EQ(session.size(), 36u);
    // The host and the engine's processes all name the profile folder.
    processes = processesNaming((dir / "data" / "browser" / "profiles" / session).string());
    EXPECT_GE(processes.size(), 2u);
    ASSERT_TRUE(threadGone(starter)) << "the starting thread lingers";
    EXPECT_EQ(service.status()["sessionId"], session);
    const json snapshot = service.invoke("snapshot", json::object());
    EXPECT_EQ(snapshot["title"], "Kept") << snapshot.dump().substr(0, 300);
    // A wrongly typed argument is answered at once; the same page answers the next call.
    EXPECT_EQ(service.invoke("snapshot", {{"maxElements", "x"}})["error"]["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(service.invoke("snapshot", {{"maxElements", 1}})["title"], "Kept");
    EXPECT_EQ(service.status()["sessionId"], session);
  }
  for (pid_t pid : processes) EXPECT_TRUE(waitGone(pid)) << pid;
  EXPECT_TRUE(processesNaming((dir / "data" / "browser" / "profiles" / session).string()).empty());
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The install runs the distribution's package command; a script stands in for it here.
TEST(BrowserRuntime, InstallOutcomes) {
  test::TempDir dir;
  // Only the test's folder: the machine's own chromium must not be found.
  test::ScopedEnv path("PATH", (dir / "path").string().c_str());
  std::filesystem::create_directories(dir / "path");
  BrowserRuntimeService runtime(dir / "data", dir / "bin");
  EXPECT_EQ(runtime.detect().code, "ENGINE_MISSING");
  runtime.setInstallCommand({"/bin/sh", "-c", "exit 3"});
  const BrowserRuntimeInstallResult failed = runtime.installEvergreen();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.code, "INSTALL_FAILED");
  EXPECT_EQ(failed.message, "Chromium 安装失败，退出码 3");
  EXPECT_EQ(runtime.detect().message, "Chromium 安装失败，退出码 3");
  EXPECT_FALSE(runtime.detect().installing);

  const std::string fake = (dir / "path" / "chromium").string();
  runtime.setInstallCommand({"/bin/sh", "-c", "PATH=/usr/bin:/bin; printf '#!/bin/sh\\necho Chromium 9.8.7\\n' > '" + fake + "' && chmod 700 '" + fake + "'"});
  const BrowserRuntimeInstallResult installed = runtime.installEvergreen();
  EXPECT_TRUE(installed.ok) << installed.message;
  EXPECT_EQ(installed.code, "AVAILABLE");
  EXPECT_EQ(installed.info.version, "9.8.7");
  EXPECT_EQ(installed.info.code, "HOST_MISSING");  // the engine is there; the host program is not
  EXPECT_EQ(installed.info.message, "Vodevuva 安装包缺少 qm-browser-host");
}

// What a status shows never waits for `chromium --version`; however many ask at once, one
// probe runs, and a caller that must know waits for that same probe.
TEST(BrowserRuntime, TheCurrentStateNeverWaitsAndOneProbeRunsAtATime) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", (dir / "path").string().c_str());
  std::filesystem::create_directories(dir / "path");
  const std::string fake = (dir / "path" / "chromium").string();
  const std::string count = (dir / "probes").string();
  const std::string go = (dir / "go").string();
  {
    // The probe is held until the test lets it go (or 15 s pass, within the probe's own limit).
    std::ofstream script(fake);
    script << "#!/bin/sh\necho probe >> '" << count << "'\nn=0\nwhile [ ! -e '" << go
           << "' ] && [ $n -lt 300 ]; do /bin/sleep 0.05; n=$((n + 1)); done\necho Chromium 9.8.7 built for tests\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  BrowserRuntimeService runtime(dir / "data", dir / "bin");

  // Every one is answered while the probe is held: none waited for it.
  std::vector<std::thread> askers;
  std::atomic<int> checking{0};
  for (int i = 0; i < 20; ++i) {
    askers.emplace_back([&] {
      if (runtime.current().code == "CHECKING") ++checking;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(checking.load(), 20);
  EXPECT_FALSE(runtime.current().runtimeAvailable);
  test::writeFile(go, "");
  // This one waits for the probe under way instead of starting its own.
  const BrowserRuntimeInfo known = runtime.detect();
  EXPECT_EQ(known.version, "9.8.7");
  EXPECT_EQ(known.code, "HOST_MISSING");
  EXPECT_EQ(runtime.current().version, "9.8.7");
  EXPECT_EQ(test::readFile(count), "probe\n");

  // A fresh look sees an engine replaced in place, and one removed.
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\necho Chromium 9.9.9 built for tests\n";
  }
  std::filesystem::last_write_time(fake, std::filesystem::last_write_time(fake) + std::chrono::seconds(2));
  EXPECT_EQ(runtime.detect().version, "9.9.9");
  std::filesystem::remove(fake);
  EXPECT_EQ(runtime.detect().code, "ENGINE_MISSING");
}

}  // namespace
}  // namespace qm
