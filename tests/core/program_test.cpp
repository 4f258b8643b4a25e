#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "../apps/zip_builder.h"
#include "apps/update_installer.h"
#include "chat/store_files.h"
#include "core/cli.h"
#include "foundation/credential.h"
#include "ipc_peer.h"
#include "program_child.h"
#include "protocol/envelope.h"
#include "foundation/properties.h"
#include "peers/fake_gateway.h"
#include "peers/loopback_server.h"
#include "peers/http_peer.h"
#include "peers/model_endpoint.h"
#include "protocol/names.h"
#include "support/offline_core.h"
#include "support/silent_name_server.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"

extern char** environ;

namespace qm {
namespace {

using json = nlohmann::json;
using test::FakeGateway;
using test::TempDir;
using namespace std::chrono_literals;

TEST(Program, ServesTheGatewayEndToEndAndStopsOnSigterm) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  test::writeFile(dir / "ws" / "a.txt", "hello from the workspace");
  std::string wsId;
  {
    WorkspaceRegistry reg(dir / "data");
    reg.load();
    auto added = reg.add((dir / "ws").string(), "proj", WorkspacePermission::READ_ONLY);
    ASSERT_TRUE(added.ok) << added.error;
    wsId = added.workspace.id;
  }
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(program.started());

  auto reg = gateway.waitForFrame("register", "", test::kHangLimit);
  ASSERT_TRUE(reg) << program.output();
  EXPECT_EQ(reg->frame.size(), 12u);
  EXPECT_EQ(reg->frame["protocolFeatures"].size(), 8u);
  std::set<std::string> names;
  for (const auto& c : reg->frame["capabilities"]) names.insert(c["capabilityId"].get<std::string>());
  EXPECT_TRUE(names.count("read_file") && names.count("device_time") && names.count("run_command"));
  EXPECT_TRUE(names.count("create_worktree") && names.count("list_worktrees") && names.count("remove_worktree"));

  gateway.send({{"type", "execute"},
                {"requestId", "read-1"},
                {"capabilityId", "read_file"},
                {"args", {{"workspace", wsId}, {"path", "a.txt"}}}});
  auto result = gateway.waitForFrame("executeResult", "read-1");
  ASSERT_TRUE(result);
  EXPECT_NE(result->text.find("hello from the workspace"), std::string::npos) << result->text;

  gateway.sendRaw("{not json");
  gateway.send({{"type", "metricsRequest"}, {"requestId", "m-1"}});
  auto metrics = gateway.waitForFrame("metricsResult", "m-1");
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->frame["data"].is_object());

  auto heartbeat = gateway.waitForFrame("heartbeat", "", test::kHangLimit);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->text, "{\"type\":\"heartbeat\"}");
  EXPECT_GE(heartbeat->at - reg->at, 9s);

  gateway.close();
  ASSERT_TRUE(gateway.waitForCount("register", 2, test::kHangLimit)) << program.output();
  EXPECT_EQ(gateway.upgradeCount(), 2u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("shutting down..."), std::string::npos);
  EXPECT_NE(out.find("bad ws command"), std::string::npos);
  EXPECT_EQ(out.find("test-token"), std::string::npos);
  // Both the gateway's close and our own at shutdown are clean ends.
  EXPECT_EQ(out.find("websocket receive error"), std::string::npos) << out;
}

// A token given on the command line is gone from it once the core serves; one in a file
// serves the same, with only the file's name on the command line.
TEST(Program, TheTokenLeavesNoTraceOnTheCommandLine) {
  TempDir dir, other;
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  const std::string cmdline = test::readFile("/proc/" + std::to_string(program.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--gateway"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("test-token"), std::string::npos) << cmdline;

  test::writeFile(other / "token", "test-token\n");
  Program fromFile(other, {"--data-dir", (other / "data").string(), "--gateway", gateway.url(), "--token-file",
                           (other / "token").string()});
  ASSERT_TRUE(fromFile.started());
  EXPECT_TRUE(gateway.waitForCount("register", 2, test::kHangLimit)) << fromFile.output();
  EXPECT_EQ(test::readFile("/proc/" + std::to_string(fromFile.pid()) + "/cmdline").find("test-token"), std::string::npos);
}

// The session id in an execute result, however the result is quoted.
std::string sessionIdIn(const std::string& text) {
  static const std::regex id(R"(sessionId\\?"\s*:\s*\\?"([0-9a-f-]{36}))");
  std::smatch m;
  return std::regex_search(text, m, id) ? m[1].str() : std::string();
}

// A browser session started through the gateway outlives the job thread that started it (job
// threads idle out after 2 s); browser_close and the core's exit leave no host, engine or zombie.
TEST(Program, BrowserSessionOutlivesItsJobThreadAndEndsWithTheCore) {
  TempDir dir;
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  auto start = [&](const std::string& requestId) {
    gateway.send({{"type", "execute"}, {"requestId", requestId}, {"capabilityId", "browser_start"}, {"args", json::object()}});
    auto result = gateway.waitForFrame("executeResult", requestId, 120s);
    return result ? sessionIdIn(result->text) : std::string("no result");
  };
  const std::string profiles = (dir / "data" / "browser" / "profiles").string();
  const std::string first = start("b-1");
  ASSERT_EQ(first.size(), 36u) << first << program.output();
  const std::vector<pid_t> running = test::processesNaming(profiles + "/" + first);
  EXPECT_GE(running.size(), 2u);  // the host and its engine
  std::this_thread::sleep_for(4s);  // past the job thread's idle time
  EXPECT_EQ(start("b-2"), first);

  gateway.send({{"type", "execute"}, {"requestId", "b-3"}, {"capabilityId", "browser_close"}, {"args", json::object()}});
  ASSERT_TRUE(gateway.waitForFrame("executeResult", "b-3", 60s));
  for (pid_t pid : running) EXPECT_TRUE(test::waitProcessGone(pid)) << pid;

  const std::string second = start("b-4");
  ASSERT_EQ(second.size(), 36u) << second;
  EXPECT_NE(second, first);
  const std::vector<pid_t> again = test::processesNaming(profiles + "/" + second);
  EXPECT_GE(again.size(), 2u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0) << program.output();
  for (pid_t pid : again) EXPECT_TRUE(test::waitProcessGone(pid)) << pid;
  EXPECT_TRUE(test::processesNaming(profiles).empty());
}

// The core with the browser host of the test build beside it, which alone reads the test name
// map; the core finds its host (and the supervisor) beside itself.
std::string coreBesideTheTestHost(const TempDir& dir) {
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path core = bin / "qm-vodevuva";
  std::error_code ec;
  std::filesystem::create_hard_link(QM_VODEVUVA_PROGRAM, core, ec);
  if (ec) std::filesystem::copy_file(QM_VODEVUVA_PROGRAM, core);
  std::filesystem::create_symlink(QM_BROWSER_HOST_TESTBUILD, bin / "qm-browser-host");
  std::filesystem::create_symlink(std::filesystem::path(QM_VODEVUVA_PROGRAM).parent_path() / "qm-plugin-supervisor",
                                  bin / "qm-plugin-supervisor");
  return core.string();
}

// A page that never finishes loading holds a navigation; stopping the core ends it and its host
// at once rather than after the navigation's time-out.
TEST(Program, SigtermDuringAWedgedNavigationEndsTheCoreAtOnce) {
  TempDir dir;
  test::HttpPeer page;
  test::HttpReply spin;
  spin.headers.emplace_back("Content-Type", "text/html");
  spin.body = "<!doctype html><title>spin</title><script>for (;;) {}</script>";
  page.on("GET", "/spin", spin);
  FakeGateway gateway;
  // The test map makes the host connect every allowed request to this machine's loopback.
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"},
                  "out.txt", "/usr/bin:/bin", {"QM_BROWSER_HOST_TEST_HOSTS=unused.test=8.8.8.8"},
                  coreBesideTheTestHost(dir));
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  gateway.send({{"type", "execute"},
                {"requestId", "nav-1"},
                {"capabilityId", "browser_navigate"},
                {"args", {{"url", "http://8.8.8.8:" + std::to_string(page.port()) + "/spin"}}}});
  ASSERT_TRUE(page.waitForRequests(1, 120s)) << program.output();
  const std::string profiles = (dir / "data" / "browser" / "profiles").string();
  const std::vector<pid_t> running = test::processesNaming(profiles);
  EXPECT_GE(running.size(), 2u);  // the host and its engine
  program.signal(SIGTERM);
  // Held, it would wait out the host's 30 s request or 60 s navigation time-out.
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  for (pid_t pid : running) EXPECT_TRUE(test::waitProcessGone(pid)) << pid;
}

TEST(Program, ProfilesOfAKilledCoreGoAtTheNextStart) {
  TempDir dir;
  FakeGateway gateway;
  const std::vector<std::string> args = {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token",
                                         "test-token"};
  const std::filesystem::path profiles = dir / "data" / "browser" / "profiles";
  std::string session;
  {
    Program first(dir, args);
    ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << first.output();
    gateway.send({{"type", "execute"}, {"requestId", "s-1"}, {"capabilityId", "browser_start"}, {"args", json::object()}});
    auto result = gateway.waitForFrame("executeResult", "s-1", 120s);
    ASSERT_TRUE(result) << first.output();
    session = sessionIdIn(result->text);
    ASSERT_EQ(session.size(), 36u) << result->text;
    ASSERT_TRUE(std::filesystem::is_directory(profiles / session));
    const std::vector<pid_t> running = test::processesNaming((profiles / session).string());
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(), -1);
    for (pid_t pid : running) EXPECT_TRUE(test::waitProcessGone(pid)) << pid;
  }
  EXPECT_TRUE(std::filesystem::is_directory(profiles / session));
  Program second(dir, args, "second.txt");
  ASSERT_TRUE(gateway.waitForCount("register", 2, test::kHangLimit)) << second.output();
  EXPECT_FALSE(std::filesystem::exists(profiles / session));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(60s), 0) << second.output();
}

TEST(Program, ServesTheLocalUiAndStopsWhenItAsks) {
  TempDir dir;
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(program.started());
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  ASSERT_TRUE(program.waitForOutput("local IPC listening on " + socket)) << program.output();

  const auto ipc = [&](const std::string& args) {
    return test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + socket + " " + args + " 2>/dev/null");
  };
  auto status = ipc("status");
  ASSERT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(json::parse(status.out)["result"]["name"].is_string(), true);

  // A second core with the same runtime directory finds the socket taken and goes on without it.
  {
    Program second(dir, {"--data-dir", (dir / "data2").string(), "--gateway", gateway.url(), "--token", "t2"},
                   "out2.txt");
    second.waitForOutput("warning: local IPC unavailable (");
    EXPECT_NE(second.output().find("warning: local IPC unavailable ("), std::string::npos) << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
  }

  auto bye = ipc("shutdown");
  EXPECT_EQ(bye.code, 0);
  EXPECT_EQ(json::parse(bye.out)["result"], (json{{"ok", true}}));
  EXPECT_EQ(program.wait(), 0) << program.output();
}

TEST(Program, ServeWithoutATokenSaysWhatItWaitsFor) {
  TempDir dir;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--serve"});
  ASSERT_TRUE(program.started());
  const std::string hint = serveWaitingText();
  // Where the text points, a token never goes on the command line.
  EXPECT_EQ(hint.find("--token <token>"), std::string::npos);
  EXPECT_NE(hint.find("qm-ipc settings.save"), std::string::npos);
  EXPECT_NE(hint.find("--token-file <path>"), std::string::npos);
  EXPECT_NE(hint.find("--token -"), std::string::npos);
  program.waitForOutput("local IPC listening");
  EXPECT_EQ(program.output().substr(0, hint.size()), hint) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  // A configured device has nothing to wait for.
  Program gateway(dir, {"--data-dir", (dir / "data").string(), "--gateway", "http://127.0.0.1:9", "--token", "t", "--serve"},
                  "out2.txt");
  gateway.waitForOutput("local IPC listening");
  EXPECT_EQ(gateway.output().find("waiting for settings"), std::string::npos) << gateway.output();
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 0);
}

// A second run that would save while a core serves the same data folder refuses before writing:
// the core would otherwise write its own settings back at its next save, and the change be lost.
TEST(Program, SavingWhileACoreServesTheFolderIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const auto data = dir / "data";
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "first-token", "--name",
                     "first", "--save"});
  ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
  const std::string before = test::readFile(data / "vodevuva.properties");
  const std::string credential = test::readFile(data / "vodevuva-credential");

  const std::vector<std::vector<std::string>> runs = {
      {"--gateway", "http://127.0.0.1:8", "--token", "second-token", "--name", "second", "--save"},
      {"--login-password", "--email", "a@b.example"},
  };
  int n = 0;
  for (auto args : runs) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    Program second(dir, args, "second" + std::to_string(n++) + ".txt");
    EXPECT_EQ(second.wait(), 1) << second.output();
    EXPECT_EQ(second.output().rfind("a qm-vodevuva core is already running on " + data.string() + ": nothing was saved", 0),
              0u)
        << second.output();
    EXPECT_EQ(test::readFile(data / "vodevuva.properties"), before);
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), credential);
  }

  // The serving core's next save keeps what it had: nothing of the second run was ever in force.
  test::IpcPeer window(socket);
  ASSERT_TRUE(window.send(ipc::requestLine("save", "settings.save", json{{"description", "from the window"}}) + "\n"));
  json answer;
  while ((answer = window.message()).is_object() && answer.value("id", "") != "save") {
  }
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  const std::string after = test::readFile(data / "vodevuva.properties");
  EXPECT_NE(after.find("from the window"), std::string::npos) << after;
  EXPECT_NE(after.find("http\\://127.0.0.1\\:9"), std::string::npos) << after;
  EXPECT_EQ(after.find("second"), std::string::npos) << after;
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  // Once it has gone, the same save goes through.
  Program later(dir, {"--data-dir", data.string(), "--name", "second", "--save", "--status"}, "later.txt");
  EXPECT_EQ(later.wait(), 0) << later.output();
  EXPECT_NE(later.output().find("name     : second\n"), std::string::npos) << later.output();
}

// What an install killed part-way left in the staging folder is gone once the core serves again.
TEST(Program, StartUpRemovesWhatAKilledInstallStaged) {
  TempDir dir;
  const std::filesystem::path staging = dir / "data" / "market" / "staging";
  test::writeFile(staging / "unpacked-local-market-3" / "pkg" / "big.bin", std::string(4096, 'x'));
  test::writeFile(staging / "local-market-3.zip", "partial");
  Program program(dir, {"--data-dir", (dir / "data").string(), "--serve"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitForOutput("local IPC listening")) << program.output();
  // Removed once the socket answers.
  ASSERT_TRUE(program.waitForOutput("an install the end of the last run cut short was undone")) << program.output();
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// For the runs whose stop is timed: the sanitizer build's leak scan at exit is no part of the
// stop, and took up to 1.5 s of it on a loaded machine. The other runs keep it.
constexpr const char* kNoExitLeakScan = "ASAN_OPTIONS=detect_leaks=0";

// A stop joins no install: SIGTERM while an offline install unpacks a large package, or waits on
// the start of its plug-in that never answers, ends the core and cuts the install short. Nothing
// is lost: the version installed before stays whole, and the next start undoes the unpack cut
// short (or keeps the package whose files were already in place) and says so.
TEST(Program, SigtermCutsAnOfflineInstallShortAndTheNextStartSaysSo) {
  for (const std::string row : {"large unpack", "silent plug-in"}) {
    SCOPED_TRACE(row);
    const bool large = row == "large unpack";
    TempDir dir;
    const std::filesystem::path data = dir / "data";
    const std::string id = large ? "big.app" : "mute.app";
    const std::string marker = "mute-plugin-" + std::to_string(::getpid());
    json manifest = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "PROCESS_APP"}, {"runtime", "process-v2"},
                     {"packageId", id},                   {"version", "1.0.0"},
                     {"serial", "6f1c2a4e-3b5d-4e7f-9a0b-1c2d3e4f5a6b"}};
    // The version installed before, with a file of its own.
    test::writeFile(data / "apps" / id / "plugin.manifest.json", manifest.dump());
    test::writeFile(data / "apps" / id / "keep.txt", "version one");
    manifest["version"] = "2.0.0";
    if (!large) manifest["entrypoint"] = {{"command", "node"}, {"args", {QM_TEST_PLUGIN, "silent", marker}}};
    const std::filesystem::path package = dir / "package.zip";
    // Large enough to be cut mid-way on any machine, within the 2 GiB an archive may unpack to.
    test::writeZerosArchive(package, "zeros.bin", large ? 2000 : 1, {{"plugin.manifest.json", manifest.dump()}});

    Program program(dir, {"--data-dir", data.string(), "--serve"}, "out.txt", "/usr/bin:/bin", {kNoExitLeakScan});
    const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
    ASSERT_TRUE(program.waitForOutput("local IPC listening on " + socket)) << program.output();
    const auto ipc = [&](const std::string& method, const json& params) {
      return test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket '" + socket + "' " + method + " '" +
                            params.dump() + "' 2>/dev/null");
    };
    ASSERT_EQ(ipc("market.installOffline", {{"path", package.string()}}).code, 0);
    const std::filesystem::path unpacked = data / "market" / "staging" / "unpacked-local-market-1" / "zeros.bin";
    const auto underWay = [&] {
      std::error_code ec;
      if (!large) return !test::processesNaming(marker).empty();
      const auto size = std::filesystem::file_size(unpacked, ec);
      return !ec && size > (std::uintmax_t{64} << 20);
    };
    ASSERT_TRUE(test::eventually(underWay)) << program.output();
    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(test::kHangLimit), 0) << program.output();
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The figure only: the lines below show the stop cut the install short rather than waiting
    // for its end, which a busy machine can make take as long as it likes.
    std::cout << "[ measure ] SIGTERM during an offline install (" << row
              << "): " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    const std::string stopped = program.output();
    EXPECT_EQ(stopped.find("offline market install completed"), std::string::npos) << stopped;
    if (large) {
      EXPECT_NE(stopped.find("market install cut short by the stop; nothing was changed"), std::string::npos) << stopped;
      EXPECT_EQ(test::readFile(data / "apps" / id / "keep.txt"), "version one");
      EXPECT_EQ(json::parse(test::readFile(data / "apps" / id / "plugin.manifest.json"))["version"], "1.0.0");
    } else {
      EXPECT_NE(stopped.find("cut short by the stop after its files were put in place"), std::string::npos) << stopped;
      EXPECT_EQ(json::parse(test::readFile(data / "apps" / id / "plugin.manifest.json"))["version"], "2.0.0");
      EXPECT_EQ(test::readFile(data / "apps" / (id + ".previous") / "keep.txt"), "version one");
      for (const pid_t pid : test::processesNaming(marker)) EXPECT_TRUE(test::waitProcessGone(pid));
    }

    Program next(dir, {"--data-dir", data.string(), "--serve"}, "next.txt");
    ASSERT_TRUE(next.waitForOutput("local IPC listening on " + socket)) << next.output();
    // Removed once the socket answers.
    if (large) {
      ASSERT_TRUE(next.waitForOutput("an install the end of the last run cut short was undone")) << next.output();
    }
    EXPECT_TRUE(std::filesystem::is_empty(data / "market" / "staging"));
    const auto listed = ipc("market.installed", json::object());
    ASSERT_EQ(listed.code, 0) << listed.out;
    const json answer = json::parse(listed.out)["result"];
    if (large) {
      EXPECT_NE(next.output().find("an install the end of the last run cut short was undone"), std::string::npos)
          << next.output();
      EXPECT_NE(answer.value("notice", std::string()).find("应用 big.app 尚未安装完成，已撤销这次安装"), std::string::npos)
          << answer.dump();
      EXPECT_EQ(answer["apps"][0]["version"], "1.0.0") << answer.dump();
    } else {
      EXPECT_FALSE(answer.contains("notice")) << answer.dump();
      EXPECT_EQ(answer["apps"][0]["version"], "2.0.0") << answer.dump();
    }
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.output();
  }
}

// The stop ends many commands as fast as one: SIGTERM with as many commands without a world
// running as the core allows ends it within a few seconds, with nothing of theirs left running;
// one start past that bound was refused with a text saying so.
TEST(Program, SigtermWithManyCommandsRunningEndsTheCoreSoonAndLeavesNothingRunning) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  std::string wsId;
  {
    WorkspaceRegistry reg(dir / "data");
    reg.load();
    auto added = reg.add((dir / "ws").string(), "proj", WorkspacePermission::EXECUTE);
    ASSERT_TRUE(added.ok) << added.error;
    wsId = added.workspace.id;
  }
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"},
                  "out.txt", "/usr/bin:/bin", {kNoExitLeakScan});
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  // sleep adds up its arguments: the second one marks these processes as this test's.
  const std::string marker = "0." + std::to_string(::getpid());
  const int bound = static_cast<int>(TerminalService::kWithoutWorldAtOnce);
  const auto start = [&](const std::string& requestId) {
    gateway.send({{"type", "execute"},
                  {"requestId", requestId},
                  {"capabilityId", "run_command"},
                  {"args", {{"workspace", wsId}, {"args", {"/bin/sleep", "900", marker}}, {"background", true}}}});
  };
  for (int batch = 0; batch < bound; batch += 32) {
    for (int i = batch; i < std::min(bound, batch + 32); ++i) start("c" + std::to_string(i));
    for (int i = batch; i < std::min(bound, batch + 32); ++i) {
      auto started = gateway.waitForFrame("executeResult", "c" + std::to_string(i), test::kHangLimit);
      ASSERT_TRUE(started) << i << program.output();
      ASSERT_EQ(started->frame["result"].value("state", ""), "RUNNING") << started->text;
    }
  }
  start("past");
  auto refused = gateway.waitForFrame("executeResult", "past", test::kHangLimit);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->text.find("不在隔离环境中运行的命令同时最多 " + std::to_string(bound) + " 个"), std::string::npos)
      << refused->text;
  // Each command is its supervisor and its sleep, both named with the marker.
  ASSERT_TRUE(test::eventually([&] { return test::processesNaming(marker).size() >= 2 * static_cast<std::size_t>(bound); }))
      << test::processesNaming(marker).size();
  const std::vector<pid_t> sleeping = test::processesNaming(marker);

  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(test::kHangLimit), 0) << program.output();
  const auto took = std::chrono::steady_clock::now() - signalled;
  std::cout << "[ measure ] SIGTERM with " << bound << " commands running: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Generous: one by one they took seconds; side by side they take well under one.
  EXPECT_LT(took, 10s) << program.output();
  for (const pid_t pid : sleeping) EXPECT_TRUE(test::waitProcessGone(pid)) << pid;
}

// As the window starts it: no terminal, so the output goes to the log file in the data directory.
TEST(Program, ServeWithLogFileWritesItsOutputIntoTheDataDirectory) {
  TempDir dir;
  const auto log = dir / "data" / "logs" / "qm-vodevuva.log";
  std::filesystem::create_directories(log.parent_path());
  std::filesystem::permissions(log.parent_path(), std::filesystem::perms::owner_all);  // as the core makes it
  // A file grown past its bound is moved aside first, replacing the one moved aside before.
  test::writeFile(log, std::string((8 << 20) + 1, 'x'));
  test::writeFile(log.string() + ".1", "older");
  for (int run = 0; run < 2; ++run) {
    Program program(dir, {"--data-dir", (dir / "data").string(), "--serve", "--log-file"}, "out" + std::to_string(run) + ".txt");
    ASSERT_TRUE(program.started());
    const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
    // This run's own line: the first run's is in the file already.
    const auto listening = [&] {
      std::error_code ec;
      if (!std::filesystem::exists(log, ec)) return false;
      const std::string text = test::readFile(log);
      int seen = 0;
      for (auto at = text.find("local IPC listening"); at != std::string::npos; at = text.find("local IPC listening", at + 1))
        ++seen;
      return seen > run;
    };
    while (!listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listening()) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(program.output(), "");
  }
  const std::string text = test::readFile(log);
  EXPECT_EQ(text.rfind("waiting for settings", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("shutting down", text.find("local IPC listening")), std::string::npos);
  EXPECT_LT(text.size(), 1u << 20);  // both runs, appended, without the large file
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), (8u << 20) + 1);
  EXPECT_EQ(test::fileMode(log), 0600u);
}

TEST(Program, SigtermIsNotHeldByAGatewayThatNeverAnswersTheClose) {
  TempDir dir;
  FakeGateway::Options go;
  go.answerClose = false;
  FakeGateway gateway(go);
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  // The closing handshake at a stop gives up at once; a held close would never end, or end only at
  // the 30 s send limit.
  EXPECT_EQ(program.wait(test::kHangLimit), 0) << program.output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
  EXPECT_TRUE(gateway.peer().waitForClose(test::kHangLimit));
}

// A name whose name server never answers: the gateway's, the update check's or a model
// endpoint's. The stop leaves the lookup behind, with the default resolver options and with
// long ones, and the core ends long before the resolver gives up.
TEST(Program, SigtermIsNotHeldByANameServerThatNeverAnswers) {
  test::SilentNameServer names;
  if (!names.bound() || std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no loopback name server or mount namespace to be had";
  }
  for (const std::string waiting : {"gateway", "update check", "model call"}) {
    for (const std::string options : {"", "options timeout:30 attempts:5\n"}) {
      SCOPED_TRACE(waiting + " " + options);
      names.forget();
      TempDir dir;
      const std::filesystem::path data = dir / "data";
      const std::filesystem::path conf = dir / "resolv.conf";
      std::ofstream(conf) << "nameserver " << names.address() << "\n" << options;
      const std::string tag = std::to_string(options.size());
      std::string name = "gateway-" + tag + ".never.test";
      std::vector<std::string> args = {"--data-dir", data.string(), "--token", "test-token"};
      FakeGateway gateway;
      if (waiting == "gateway") {
        args.insert(args.end(), {"--gateway", "ws://" + name + ":9/ws/vodevuva"});
      } else {
        args.insert(args.end(), {"--gateway", gateway.url()});
      }
      if (waiting == "update check") {
        // Due at once: the first check of a new installation.
        test::writeFile(data / "update.json", R"({"available":false,"lastCheckMs":0})");
        name = "gateway.quenmark.com";
      }
      if (waiting == "model call") {
        name = "model-" + tag + ".never.test";
        test::writeFile(data / "model-config.properties", "baseUrl=http://" + name + ":9/v1\nmodel=m\n");
      }
      // The core in a mount namespace of its own whose resolver asks only the silent name server.
      std::vector<std::string> command = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                          conf.string(), QM_VODEVUVA_PROGRAM};
      command.insert(command.end(), args.begin(), args.end());
      Program program(dir, command, "out.txt", "/usr/bin:/bin", {kNoExitLeakScan}, "/usr/bin/unshare");
      if (waiting == "model call") {
        const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
        ASSERT_TRUE(program.waitForOutput("local IPC listening on " + socket)) << program.output();
        const auto ipc = [&](const std::string& method, const json& params) {
          const auto r = test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket '" + socket + "' " + method + " '" +
                                        params.dump() + "' 2>/dev/null");
          EXPECT_EQ(r.code, 0) << method << " " << r.out;
          return r.code == 0 ? json::parse(r.out)["result"] : json();
        };
        const json made = ipc("chat.new", json::object());
        ipc("chat.send", {{"conversationId", made.value("conversationId", std::string())}, {"message", "hello"}});
      }
      ASSERT_TRUE(names.waitForName(name)) << program.output();
      const auto signalled = std::chrono::steady_clock::now();
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(test::kHangLimit), 0) << program.output();
      // A stop that joined the lookup would end only when the resolver gives up: 10 s with the
      // default options, minutes with the long ones. Only the long ones leave room for a busy
      // machine's stop: those rows are timed, the others give the figure.
      const auto took = std::chrono::steady_clock::now() - signalled;
      std::cout << "[ measure ] SIGTERM with a silent name server (" << waiting << (options.empty() ? "" : ", long")
                << "): " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      if (!options.empty()) {
        EXPECT_LT(took, 60s) << program.output();
      }
    }
  }
}

// The stop waits on no peer: a plug-in call that is never answered is cancelled, a plug-in that
// ignores its shutdown, end of input and SIGTERM is killed, and a gateway that is silent after
// the close frame is cut. Held, the exit would wait out the two-minute call.
TEST(Program, SigtermIsNotHeldByAnUnansweredPluginCall) {
  for (const char* mode : {"normal", "deaf"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const json manifest = {{"schemaVersion", "quenmark.app/v2"},
                           {"kind", "PROCESS_APP"},
                           {"runtime", "process-v2"},
                           {"packageId", "sleeper"},
                           {"version", "1.0.0"},
                           {"entrypoint", {{"command", "node"}, {"args", {QM_TEST_PLUGIN, mode}}}}};
    test::writeFile(dir / "data" / "apps" / "sleeper" / "plugin.manifest.json", manifest.dump());
    FakeGateway::Options go;
    go.answerClose = false;
    FakeGateway gateway(go);
    Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
    const auto offersSleep = [&] {
      for (const auto& r : gateway.ofType("register"))
        for (const auto& c : r.frame.value("capabilities", json::array()))
          if (c.value("capabilityId", std::string()) == "sleep") return true;
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!offersSleep() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(offersSleep()) << program.output();
    gateway.send({{"type", "execute"}, {"requestId", "s-1"}, {"capabilityId", "sleep"},
                  {"args", {{"ms", 600000}, {"mark", true}}}});
    const auto marker = dir / "data" / "apps" / "sleeper" / "sleeping";
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(marker)) << program.output();
    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(90s), 0) << program.output();
    std::cout << "[ measure ] SIGTERM with an unanswered " << mode << " plug-in call: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
              << " ms\n";
    if (std::string(mode) == "deaf") {
      const pid_t pid = std::stoi(test::readFile(dir / "data" / "apps" / "sleeper" / "pid"));
      EXPECT_TRUE(test::processEnded(pid));
    }
  }
}

TEST(Program, SigtermEndsAConnectThatTheGatewayNeverAnswers) {
  // The gateway accepts TCP and then says nothing: no upgrade answer, no TLS server hello.
  for (const char* scheme : {"ws", "https"}) {
    SCOPED_TRACE(scheme);
    TempDir dir;
    test::LoopbackServer silent(test::PeerTls::None, [](test::PeerConnection& c) { c.waitUntilClientGoneUnread(); });
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port());
    Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", url, "--token", "test-token"});
    const auto until = std::chrono::steady_clock::now() + test::kHangLimit;
    while (silent.connectionCount() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.connectionCount(), 1) << program.output();
    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    // Held, it would wait out the 30 s handshake limit (the exit itself takes well under 2 s).
    EXPECT_EQ(program.wait(test::kHangLimit), 0) << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
    EXPECT_NE(program.output().find("gateway connection failed: connect failed: cancelled"), std::string::npos)
        << program.output();
  }
}

TEST(Program, RefusedRegistrationWaitsLongerThanAReconnect) {
  TempDir dir;
  FakeGateway gateway;
  Program program(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit)) << program.output();
  gateway.send({{"type", "registerRejected"}});
  gateway.close();
  // A plain disconnect would reconnect after 5 s.
  std::this_thread::sleep_for(6500ms);
  EXPECT_EQ(gateway.upgradeCount(), 1u);
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(program.output().find("网关拒绝注册（60s 后重试）: 设备位配额已满"), std::string::npos) << program.output();
}

TEST(Program, SecondCoreOnTheSameDataDirectoryIsRefused) {
  TempDir dir;
  FakeGateway gateway;
  Program first(dir, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  ASSERT_TRUE(gateway.waitForFrame("register", "", test::kHangLimit));
  TempDir other;
  Program second(other, {"--data-dir", (dir / "data").string(), "--gateway", gateway.url(), "--token", "test-token"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find("another qm-vodevuva already uses"), std::string::npos) << second.output();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

std::vector<std::string> temporariesIn(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Sees temporary files appear in a directory, so a kill can land while one is being written.
class TemporaryWatch {
 public:
  explicit TemporaryWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~TemporaryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // True once the count-th temporary since the watch began was created; false when `limit` passed.
  bool waitFor(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[8192];
    while (seen_ < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).find(".tmp-") != std::string::npos) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  int seen_ = 0;
};

// Killed with SIGKILL while it writes its state (at a random one of the writes of --save and of
// a burst of configuration updates): the next start leaves no temporary file behind, and each
// state file is one whole version, old or new.
TEST(Program, KilledMidWriteLeavesNoTemporaryAndNoTornState) {
  TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());  // the program's key, to open its credential
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  const std::string dataArg = data.string();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int rounds = 0;
  int leftBehind = 0;  // kills after which a temporary was there for the next start to remove

  auto nextStartIsClean = [&](const std::string& when) {
    ++rounds;
    const std::vector<std::string> left = temporariesIn(data);
    leftBehind += left.empty() ? 0 : 1;
    // A look removes nothing; a start does, before it holds the folder.
    Program status(dir, {"--data-dir", dataArg, "--status"});
    ASSERT_EQ(status.wait(), 0) << when << status.output();
    EXPECT_EQ(temporariesIn(data), left) << when;
    Program start(dir, {"--data-dir", dataArg, "--gateway", "http://127.0.0.1:9", "--serve"}, "start.txt");
    ASSERT_TRUE(test::eventually([&] { return detail::flockHolder(data / kDataFolderLock) == start.pid(); }))
        << when << start.output();
    start.signal(SIGTERM);
    ASSERT_EQ(start.wait(), 0) << when << start.output();
    EXPECT_TRUE(temporariesIn(data).empty()) << when;
    const std::string props = test::readFile(data / "vodevuva.properties");
    if (!props.empty()) {
      const auto values = loadJavaProperties(data / "vodevuva.properties");
      EXPECT_EQ(values.size(), 8u) << when << props;
      EXPECT_EQ(values.count("name") ? values.at("name").rfind("box-", 0) : 1, 0u) << when << props;
    }
    if (std::filesystem::exists(data / "vodevuva-credential")) {
      const auto token = CredentialStore(data).load();
      ASSERT_TRUE(token.has_value()) << when;
      EXPECT_EQ(token->rfind("tok-", 0), 0u) << when;
    }
    if (std::filesystem::exists(data / "instance-id")) {
      EXPECT_EQ(test::readFile(data / "instance-id").size(), 36u) << when;
    }
    if (std::filesystem::exists(data / "model-config.properties")) {
      const auto values = loadJavaProperties(data / "model-config.properties");
      EXPECT_EQ(values.count("roundsPolicy"), 1u) << when;
      const int maxRounds = values.count("maxTaskRounds") ? std::stoi(values.at("maxTaskRounds")) : -1;
      EXPECT_TRUE(maxRounds >= 1 && maxRounds <= 1000) << when << " " << maxRounds;
    }
  };

  for (int round = 0; round < 5; ++round) {
    const std::string n = std::to_string(round);
    TemporaryWatch watch(data);
    Program save(dir, {"--data-dir", dataArg, "--gateway", "http://127.0.0.1:9", "--token", "tok-" + n, "--name",
                       "box-" + n, "--save"});
    // The credential, the settings and, the first time, the node id.
    watch.waitFor(std::uniform_int_distribution<int>(1, round == 0 ? 3 : 2)(rng), 10s);
    save.signal(SIGKILL);
    save.wait();
    nextStartIsClean("after save round " + n);
  }

  FakeGateway::Options options;
  options.token = "tok-core";
  FakeGateway gateway(options);
  for (int round = 0; round < 3; ++round) {
    TemporaryWatch watch(data);
    Program core(dir, {"--data-dir", dataArg, "--gateway", gateway.url(), "--token", "tok-core"});
    ASSERT_TRUE(gateway.waitForCount("register", static_cast<std::size_t>(round + 1), test::kHangLimit)) << core.output();
    for (int i = 1; i <= 100; ++i) {
      gateway.send({{"type", "configUpdate"},
                    {"requestId", "u" + std::to_string(i)},
                    {"config", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"apiKey", "key-" + std::to_string(i)},
                                {"model", "m"}, {"maxTaskRounds", round * 100 + i}}}});
    }
    watch.waitFor(std::uniform_int_distribution<int>(1, 90)(rng), test::kHangLimit);
    core.signal(SIGKILL);
    core.wait();
    nextStartIsClean("after burst round " + std::to_string(round));
  }
  std::cout << "kills that left a temporary for the next start: " << leftBehind << " of " << rounds << "\n";
  EXPECT_GT(leftBehind, 0);  // the kills did land inside writes
}

// An older version's store of some megabytes, converted at the first start.
void writeLargeChatStore(const std::filesystem::path& data) {
  json conversations = json::array();
  for (int i = 0; i < 10; ++i) {
    json messages = json::array({{{"role", "system"}, {"content", "s"}}});
    for (int m = 0; m < 40; ++m) messages.push_back({{"role", "user"}, {"content", std::string(10000, 'a' + m % 26)}});
    conversations.push_back({{"id", "old-" + std::to_string(i)}, {"messages", messages}});
  }
  test::writeFile(data / "chats.json", json{{"conversations", conversations}}.dump());
}

// Reads what came before the connection ended: the answers of `method` that succeeded, by the
// key given; `stopAfter` answers of it read, it returns.
void collectAnswers(test::IpcPeer& peer, const std::map<std::string, std::string>& methodOf, const std::string& method,
                    const char* key, std::set<std::string>& out, int stopAfter = -1) {
  for (int seen = 0; stopAfter < 0 || seen < stopAfter;) {
    const auto line = peer.line(stopAfter < 0 ? 2s : test::kHangLimit);
    if (!line) return;
    const json message = json::parse(*line);
    const auto known = methodOf.find(message.value("id", ""));
    if (known == methodOf.end() || known->second != method) continue;
    ++seen;
    if (message.value("ok", false)) out.insert(message["result"][key].get<std::string>());
  }
}

// Killed with SIGKILL right after answering a new conversation (or once the next write has
// begun), while two clients keep creating conversations and attaching images: every answered
// conversation and image is there at the next start, which leaves no temporary behind, and the
// attachment index and files agree.
TEST(Program, AnsweredConversationsSurviveAKillAndTheNextStartIsTidy) {
  TempDir dir;
  const auto data = dir / "data";
  writeLargeChatStore(data);
  FakeGateway gateway;
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  const std::string png =
      base64Encode(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4, 5, 6, 7, 8});
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> conversations, images;

  auto startedIsTidy = [&](const std::string& when) {
    // The stores are read, and their temporaries removed, behind the socket; chat.list says
    // "loading" until they are.
    test::IpcPeer reader(socket);
    for (bool loading = true; loading;) {
      ASSERT_TRUE(reader.send(ipc::requestLine("loaded", "chat.list", json::object()) + "\n")) << when;
      for (;;) {
        const auto line = reader.line(30s);
        ASSERT_TRUE(line) << when << ": chat.list was not answered";
        const json answer = json::parse(*line);
        if (answer.value("id", "") != "loaded") continue;
        ASSERT_TRUE(answer.contains("result")) << when << ": " << *line;
        loading = answer["result"].value("loading", false);
        break;
      }
      if (loading) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(temporariesIn(data), std::vector<std::string>{}) << when;
    EXPECT_EQ(temporariesIn(data / "conversations"), std::vector<std::string>{}) << when;
    EXPECT_EQ(temporariesIn(data / "attachments"), std::vector<std::string>{}) << when;
    const std::string store = test::storeTextIn(data);
    for (const auto& id : conversations) EXPECT_NE(store.find("\"id\":\"" + id + "\""), std::string::npos) << when << id;
    std::set<std::string> listed, files;
    const std::string index = test::readFile(data / "attachments.json");
    const json records = index.empty() ? json::array() : json::parse(index)["attachments"];
    for (const auto& record : records) listed.insert(record["id"].get<std::string>());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data / "attachments", ec))
      files.insert(entry.path().stem().string());
    EXPECT_EQ(listed, files) << when;
    for (const auto& id : images) EXPECT_EQ(listed.count(id), 1u) << when << id;
  };

  constexpr int kRounds = 3;
  for (int round = 0; round <= kRounds; ++round) {
    const std::string when = "start " + std::to_string(round);
    Program core(dir, {"--data-dir", data.string(), "--gateway", gateway.url(), "--token", "test-token"});
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << when << core.output();
    startedIsTidy(when);
    if (round == kRounds) {
      core.signal(SIGTERM);
      EXPECT_EQ(core.wait(), 0) << core.output();
      break;
    }

    TemporaryWatch watch(data);
    test::IpcPeer creator(socket), attacher(socket);
    std::map<std::string, std::string> methodOf;
    std::string creations, uploads;
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      methodOf["n" + n] = "chat.new";
      creations += ipc::requestLine("n" + n, "chat.new", json::object()) + "\n";
      methodOf["a" + n] = "chat.attach";
      uploads += ipc::requestLine("a" + n, "chat.attach", {{"filename", "p.png"}, {"dataBase64", png}}) + "\n";
    }
    ASSERT_TRUE(attacher.send(uploads));
    ASSERT_TRUE(creator.send(creations));
    collectAnswers(creator, methodOf, "chat.new", "conversationId", conversations,
                   std::uniform_int_distribution<int>(1, 6)(rng));
    if (round % 2 == 1) watch.waitFor(1, 10s);
    core.signal(SIGKILL);
    core.wait();
    collectAnswers(creator, methodOf, "chat.new", "conversationId", conversations);
    collectAnswers(attacher, methodOf, "chat.attach", "id", images);
  }
  EXPECT_GE(conversations.size(), 3u);
}

// One UI client of a core that may be killed at any moment: requests answered in order, chat
// events kept as they come; nothing when the core went.
class KillClient {
 public:
  explicit KillClient(const std::string& socket) : peer_(socket) {}
  std::optional<json> call(const std::string& method, const json& params = json::object()) {
    const std::string id = "k" + std::to_string(++next_);
    if (!peer_.send(ipc::requestLine(id, method, params) + "\n")) return std::nullopt;
    for (;;) {
      auto message = read(test::kHangLimit);
      if (!message) return std::nullopt;
      if (message->value("id", "") == id) return message;
    }
  }
  // Sends without waiting for the answer; take it with answer().
  bool post(const std::string& id, const std::string& method, const json& params) {
    return peer_.send(ipc::requestLine(id, method, params) + "\n");
  }
  std::optional<json> answer(const std::string& id, std::chrono::milliseconds limit) {
    for (;;) {
      auto message = read(limit);
      if (!message) return std::nullopt;
      if (message->value("id", "") == id) return message;
    }
  }
  json chatEvent(const std::string& type, const std::string& runId) {
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen)
        if (events_[seen]["data"].value("type", "") == type && events_[seen]["data"].value("runId", "") == runId)
          return events_[seen]["data"];
      if (!read(test::kHangLimit)) return json();
    }
  }

 private:
  std::optional<json> read(std::chrono::milliseconds limit) {
    const auto text = peer_.line(limit);
    if (!text) return std::nullopt;
    json message = json::parse(*text);
    if (message.value("event", "") == "chat") events_.push_back(message);
    return message;
  }
  test::IpcPeer peer_;
  int next_ = 0;
  std::vector<json> events_;
};

// Killed with SIGKILL on `done`, once chat.history shows the answer as saved, and during a
// deletion: every answer a client was shown is there at the next start, and every deletion
// answered stays done.
TEST(Program, EveryAnswerAClientSawSurvivesAKill) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  test::ModelEndpoint endpoint;
  std::atomic<int> answers{0};
  endpoint.otherwise([&](const test::ModelCall&) { return test::ModelStep::say("answer " + std::to_string(++answers)); });
  test::writeFile(data / "model-config.properties", "baseUrl=" + endpoint.baseUrl() + "\nmodel=m\n");
  FakeGateway gateway;
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::map<std::string, std::vector<std::string>> seen;  // answers shown, by conversation
  std::set<std::string> deleted;

  auto lastAnswer = [](const json& history) {
    const json& messages = history["result"]["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if ((*it).value("role", "") == "assistant") return (*it).value("content", "");
    return std::string();
  };
  constexpr int kRounds = 7;
  const char* kinds[] = {"done", "saved", "delete"};
  for (int round = 0; round <= 3 * kRounds; ++round) {
    const std::string when = "start " + std::to_string(round);
    Program core(dir, {"--data-dir", data.string(), "--gateway", gateway.url(), "--token", "test-token"});
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << when << core.output();
    KillClient client(socket);
    std::set<std::string> listed;
    for (bool loading = true; loading;) {
      const auto list = client.call("chat.list");
      ASSERT_TRUE(list && (*list)["ok"] == true) << when;
      loading = (*list)["result"].value("loading", false);
      ASSERT_FALSE((*list)["result"].contains("unreadable")) << when << list->dump();
      listed.clear();
      for (const auto& c : (*list)["result"]["conversations"]) listed.insert(c["id"].get<std::string>());
      if (loading) std::this_thread::sleep_for(20ms);
    }
    for (const auto& [id, shown] : seen) {
      if (deleted.count(id) > 0) {
        EXPECT_EQ(listed.count(id), 0u) << when << ": deleted " << id << " came back";
        continue;
      }
      if (listed.count(id) == 0) continue;  // a deletion cut short before its answer may have gone through
      const auto history = client.call("chat.history", {{"conversationId", id}});
      ASSERT_TRUE(history) << when;
      const std::string text = (*history)["result"]["messages"].dump();
      for (const auto& answer : shown) EXPECT_NE(text.find(answer), std::string::npos) << when << ": lost " << answer;
    }
    for (const auto& [id, shown] : seen) {
      if (deleted.count(id) == 0 && !shown.empty()) {
        EXPECT_EQ(listed.count(id), 1u) << when << ": lost " << id;
      }
    }
    if (round == 3 * kRounds) {
      core.signal(SIGTERM);
      EXPECT_EQ(core.wait(), 0) << core.output();
      break;
    }
    const std::string kind = kinds[round % 3];
    SCOPED_TRACE(kind);
    if (kind == "delete") {
      std::vector<std::string> candidates;
      for (const auto& [id, shown] : seen)
        if (deleted.count(id) == 0 && listed.count(id) > 0) candidates.push_back(id);
      if (!candidates.empty()) {
        const std::string victim = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng)];
        ASSERT_TRUE(client.post("del", "chat.delete", {{"conversationId", victim}}));
        // Killed at once, or once the deletion was answered.
        if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
          const auto answer = client.answer("del", test::kHangLimit);
          ASSERT_TRUE(answer) << when;
          if ((*answer)["ok"] == true) deleted.insert(victim);
        }
        core.signal(SIGKILL);
        core.wait();
        if (const auto late = client.answer("del", 1s); late && (*late)["ok"] == true) deleted.insert(victim);
        if (deleted.count(victim) == 0) seen[victim];  // either way is right; it is checked again if it stays
        continue;
      }
    }
    const auto made = client.call("chat.new");
    ASSERT_TRUE(made && (*made)["ok"] == true) << when;
    const std::string id = (*made)["result"]["conversationId"];
    seen[id];
    const auto sent = client.call("chat.send", {{"conversationId", id}, {"message", "question " + std::to_string(round)}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << when << (sent ? sent->dump() : "");
    const std::string runId = (*sent)["result"]["runId"];
    if (kind == "saved") {
      for (;;) {
        const auto history = client.call("chat.history", {{"conversationId", id}});
        ASSERT_TRUE(history) << when;
        const std::string answer = lastAnswer(*history);
        if (!answer.empty() && (*history)["result"].value("saved", false)) {
          seen[id].push_back(answer);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    } else {
      const json done = client.chatEvent("done", runId);
      ASSERT_FALSE(done.is_null()) << when;
      seen[id].push_back(done["content"].get<std::string>());
    }
    core.signal(SIGKILL);
    core.wait();
  }
  EXPECT_GE(seen.size(), 10u);
}

// Killed with SIGKILL after three steps of a reply ran (the model had their results): the reply
// the next start closes shows the three, each started and ended, and the command that exited 1
// carries its code as a call that succeeded.
// A core on a scripted model and a gateway, started more than once on the same data.
struct ChatProgram {
  ChatProgram() {
    std::filesystem::create_directories(data);
    test::writeFile(data / "model-config.properties", "baseUrl=" + endpoint.baseUrl() + "\nmodel=m\n");
  }
  // The conversation as the core answers it once its store has been read.
  json history(KillClient& client, const std::string& conversation) {
    const auto until = std::chrono::steady_clock::now() + test::kHangLimit;
    for (;;) {
      const auto got = client.call("chat.history", {{"conversationId", conversation}});
      if (!got || (*got)["ok"] != true) return nullptr;
      const json result = (*got)["result"];
      if (!result.contains("error") || std::chrono::steady_clock::now() >= until) return result;  // else still being read
      std::this_thread::sleep_for(20ms);  // polling interval between requests
    }
  }

  TempDir dir;
  const std::filesystem::path data = dir / "data";
  test::ModelEndpoint endpoint;
  FakeGateway gateway;
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  const std::vector<std::string> args = {"--data-dir", data.string(), "--gateway", gateway.url(), "--token", "test-token"};
};

TEST(Program, AReplyCutByAKillShowsTheStepsThatRan) {
  ChatProgram run;
  auto& dir = run.dir;
  auto& endpoint = run.endpoint;
  const auto& [data, socket, args] = std::tie(run.data, run.socket, run.args);
  std::filesystem::create_directories(dir / "ws");
  std::string conversation;
  {
    Program core(dir, args);
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
    KillClient client(socket);
    const auto added = client.call("workspaces.add", {{"path", (dir / "ws").string()}, {"permission", "FULL"}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : "");
    const std::string workspace = (*added)["result"].value("id", "");
    endpoint.then(test::ModelStep::callTool("c1", "list_workspaces"));
    endpoint.then(test::ModelStep::callTool("c2", "list_directory", {{"workspace", workspace}, {"path", "."}}));
    endpoint.then(test::ModelStep::callTool("c3", "run_command", {{"workspace", workspace}, {"command", "echo cut; exit 1"}}));
    endpoint.then(test::ModelStep::stall());
    const auto made = client.call("chat.new");
    ASSERT_TRUE(made && (*made)["ok"] == true);
    conversation = (*made)["result"]["conversationId"];
    const auto sent = client.call("chat.send", {{"conversationId", conversation}, {"message", "three steps"}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : "");
    // The fourth model call carries the third result: all three steps ran and were journaled.
    ASSERT_TRUE(endpoint.waitForCalls(4, test::kHangLimit)) << core.output();
    EXPECT_NE(endpoint.lastCall().toolResult("c3").dump().find("cut"), std::string::npos) << endpoint.lastCall().toolResult("c3");
    core.signal(SIGKILL);
    core.wait();
  }
  Program core(dir, args);
  ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
  KillClient client(socket);
  const json history = run.history(client, conversation);
  ASSERT_TRUE(history.is_object() && !history.contains("error")) << history.dump();
  const json& messages = history["messages"];
  ASSERT_FALSE(messages.empty()) << history.dump();
  const json& reply = messages.back();
  EXPECT_EQ(reply.value("role", ""), "assistant");
  EXPECT_EQ(reply.value("failed", false), true);
  EXPECT_EQ(reply.value("content", ""), "（上一次运行因 Vodevuva 重启而中断）");
  std::vector<std::string> started, ended;
  json command;
  for (const auto& step : reply.value("steps", json::array())) {
    if (step.value("phase", "") == "tool") started.push_back(step.value("detail", ""));
    if (step.value("phase", "") != "tool_done") continue;
    ended.push_back(step.value("detail", ""));
    if (step.value("detail", "") == "run_command") command = step;
    EXPECT_FALSE(step.contains("taskId")) << step.dump();
    EXPECT_TRUE(step.contains("eventSequence")) << step.dump();
  }
  const std::vector<std::string> three = {"list_workspaces", "list_directory", "run_command"};
  EXPECT_EQ(started, three) << reply.dump(1);
  EXPECT_EQ(ended, three) << reply.dump(1);
  EXPECT_EQ(command.value("success", false), true) << command.dump();
  EXPECT_EQ(command.value("exitCode", -1), 1) << command.dump();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// A turn cut short by the user's stop (SIGTERM, as the tray's stop and the service manager send
// it) is said to be stopped at the next start, not restarted.
TEST(Program, AReplyCutByAStopSaysStop) {
  ChatProgram run;
  auto& dir = run.dir;
  auto& endpoint = run.endpoint;
  const auto& [data, socket, args] = std::tie(run.data, run.socket, run.args);
  std::string conversation;
  {
    Program core(dir, args);
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
    KillClient client(socket);
    endpoint.then(test::ModelStep::stall());
    const auto made = client.call("chat.new");
    ASSERT_TRUE(made && (*made)["ok"] == true);
    conversation = (*made)["result"]["conversationId"];
    const auto sent = client.call("chat.send", {{"conversationId", conversation}, {"message", "wait"}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : "");
    ASSERT_TRUE(endpoint.waitForCalls(1, test::kHangLimit)) << core.output();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
  }
  Program core(dir, args);
  ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
  KillClient client(socket);
  const json history = run.history(client, conversation);
  ASSERT_TRUE(history.is_object() && !history.contains("error")) << history.dump();
  ASSERT_FALSE(history["messages"].empty()) << history.dump();
  EXPECT_EQ(history["messages"].back().value("content", ""), "（上一次运行因 Vodevuva 停止而中断）");
  EXPECT_FALSE(std::filesystem::exists(data / "chat-stopped-runs.json"));
}

TEST(Program, CommandLineExits) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  TempDir dir;
  const std::string data = (dir / "data").string();
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: qm-vodevuva [options]\n"},
      {{"-h"}, 0, "Quenmark native executor 3.0.1-native\n"},
      {{"--gateway"}, 2, "missing value for --gateway\n"},
      {{"--bogus"}, 2, "unknown option: --bogus\nQuenmark native executor"},
      {{"--apply-update", "a"}, 2, "unknown option: --apply-update"},
      {{"--data-dir", data}, 2, "no executor token configured.\nrun: qm-vodevuva --login"},
      {{"--data-dir", data, "--token", "abcdefghijkl", "--status"}, 0, "token    : ********\n"},
  };
  for (const auto& k : cases) {
    Program p(dir, k.args);
    EXPECT_EQ(p.wait(), k.code) << k.args[0];
    const std::string out = p.output();
    EXPECT_NE(out.find(k.text), std::string::npos) << out;
    EXPECT_EQ(out.find("abcdefghijkl"), std::string::npos) << out;
  }
}

// The status names the browser runtime as its snapshot finds it: the engine on PATH answers its
// version, and the host program lies beside the core.
TEST(Program, StatusPrintsTheBrowserRuntimeSnapshot) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  std::filesystem::create_directories(dir / "bin");
  test::writeFile(dir / "bin" / "chromium", "#!/bin/sh\necho 'Chromium 120.0.6099.224 built on Debian 12.4'\n");
  std::filesystem::permissions(dir / "bin" / "chromium", std::filesystem::perms::owner_all);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(QM_VODEVUVA_PROGRAM).parent_path() / "qm-browser-host"));
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases = {
      {(dir / "bin").string() + ":/bin", "browser  : AVAILABLE / 120.0.6099.224\n"},
      {(dir / "empty").string(), "browser  : ENGINE_MISSING\n"},
  };
  for (const auto& c : cases) {
    Program p(dir, {"--data-dir", data, "--status"}, "out.txt", c.path);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
  }
}

// The client names what it can ask, so a newcomer needs no source to find the methods.
TEST(Program, IpcClientHelpListsEveryMethod) {
  const test::ShellResult r = test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " --help");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: qm-ipc [--socket PATH] <method> [params-json]\n", 0), 0u) << r.out;
  for (std::string_view name : ipc::method::kAll)
    EXPECT_NE(r.out.find("  " + std::string(name) + "\n"), std::string::npos) << name;
}

}  // namespace
}  // namespace qm
