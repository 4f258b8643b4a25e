#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "foundation/properties.h"
#include "model/model.h"
#include "support/eventually.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;
using namespace std::chrono_literals;

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

class UnderLoad : public CoreFixture {
 protected:
  void connect() {
    start(test::gatewaySettings(gateway.url()));
    ASSERT_TRUE(gateway.waitForFrame("register"));
  }
  // Sends one execute frame and returns its request id.
  std::string execute(const std::string& requestId, const std::string& capability, const json& args) {
    gateway.send({{"type", "execute"}, {"requestId", requestId}, {"capabilityId", capability}, {"args", args}});
    return requestId;
  }
  std::map<std::string, json> resultsById(const std::string& type, const char* member) {
    std::map<std::string, json> out;
    for (const auto& r : gateway.ofType(type)) out[r.frame.value("requestId", "")] = r.frame[member];
    return out;
  }
  FakeGateway gateway;
};

// Updates sent in order take effect in that order: each ack shows its own value, and the file
// ends with the last one, also for the next start.
TEST_F(UnderLoad, OrderedConfigUpdatesEndWithTheLastOneAlsoAfterARestart) {
  connect();
  constexpr int kUpdates = 100;
  for (int i = 1; i <= kUpdates; ++i) {
    gateway.send({{"type", "configUpdate"},
                  {"requestId", "c" + std::to_string(i)},
                  {"config", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"maxTaskRounds", i}}}});
  }
  ASSERT_TRUE(gateway.waitForCount("configAck", kUpdates, 60s));
  const auto acks = gateway.ofType("configAck");
  for (int i = 1; i <= kUpdates; ++i) {
    const json& frame = acks[static_cast<std::size_t>(i - 1)].frame;
    EXPECT_EQ(frame["requestId"], "c" + std::to_string(i));
    EXPECT_EQ(frame["data"]["ok"], true) << frame;
    EXPECT_EQ(frame["data"]["maxTaskRounds"], i) << frame;
  }
  const auto file = dir / "data" / "model-config.properties";
  EXPECT_EQ(loadJavaProperties(file)["maxTaskRounds"], std::to_string(kUpdates));
  finish();

  SharedModelTransport transport;
  ModelService restarted(dir / "data", transport);
  restarted.load();
  EXPECT_EQ(restarted.maxTaskRounds.load(), kUpdates);
}

// A burst of execute frames queues behind the job bound instead of becoming a burst of threads,
// and every frame is still answered exactly once.
TEST_F(UnderLoad, BurstOfExecuteFramesStaysWithinTheJobBound) {
  CapabilityDef nap;
  nap.name = "nap";
  nap.handler = [](const json& args) {
    std::this_thread::sleep_for(2ms);
    return json{{"n", args.value("n", -1)}};
  };
  registry.add(nap);
  connect();
  const std::size_t idle = threadsOfThisProcess();
  std::atomic<bool> sampling{true};
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, threadsOfThisProcess());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kFrames = 500;
  for (int i = 0; i < kFrames; ++i) execute("b" + std::to_string(i), "nap", {{"n", i}});
  const bool all = gateway.waitForCount("executeResult", kFrames, 120s);
  std::this_thread::sleep_for(200ms);  // a second answer to any frame would be here by now
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all);

  std::map<std::string, int> answers;
  for (const auto& r : gateway.ofType("executeResult")) {
    const std::string id = r.frame.value("requestId", "");
    ++answers[id];
    EXPECT_EQ(r.frame["result"]["n"], std::stoi(id.substr(1))) << r.text;
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kFrames));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  // The sampler is one more thread of its own; a thread that has ended may be counted until it
  // is joined, and the runtime may add one of its own (the sanitizers do).
  EXPECT_LE(peak, idle + 1 + kGatewayJobThreads + 3);
  std::cout << "threads idle " << idle << ", at most " << peak << " during the burst\n";
}

// Many foreground commands at once, more than the finished-command history keeps: every caller
// gets its own command's end, at once or handed back running and then read by its id.
TEST_F(UnderLoad, AThousandForegroundCommandsEachGetTheirOwnResult) {
  const std::string ws = addWorkspace("ws", "ws", WorkspacePermission::EXECUTE);
  ASSERT_FALSE(ws.empty());
  registerTerminalCapabilities(registry, workspaces, terminals);
  // Some callers are handed their command back still running; they read it by id.
  test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", "1500");
  connect();

#if defined(__SANITIZE_THREAD__)
  // That build forks the whole instrumented process for each command: fewer, still past the
  // history's bound of 200.
  constexpr int kCommands = 250;
#else
  constexpr int kCommands = 1000;
#endif
  // In waves that fit the device's room: past it, device work is refused.
  constexpr int kWave = 250;
  for (int i = 0; i < kCommands; ++i) {
    execute("r" + std::to_string(i), "run_command",
            {{"workspace", ws}, {"command", "sleep 0.2; echo out-" + std::to_string(i)}});
    if ((i + 1) % kWave == 0) {
      ASSERT_TRUE(gateway.waitForCount("executeResult", static_cast<std::size_t>(i + 1), 120s));
    }
  }
  ASSERT_TRUE(gateway.waitForCount("executeResult", kCommands, 120s));
  auto results = resultsById("executeResult", "result");
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCommands));

  std::map<std::string, std::string> pending;  // request id -> command id still running
  for (int i = 0; i < kCommands; ++i) {
    const std::string rid = "r" + std::to_string(i);
    const json& r = results[rid];
    ASSERT_FALSE(r.contains("error")) << rid << ": " << r;
    ASSERT_TRUE(r.contains("commandId")) << r;
    if (r["state"] == "RUNNING") {
      pending[rid] = r["commandId"];
    } else {
      EXPECT_EQ(r["state"], "EXITED") << r;
      EXPECT_EQ(r["stdout"], "out-" + std::to_string(i) + "\n") << rid;
    }
  }
  // The handed-back ones: wait for each, then read it through command_output.
  for (const auto& [rid, cid] : pending) execute("w" + rid, "wait_command", {{"commandId", cid}, {"timeoutMs", 60000}});
  for (const auto& [rid, cid] : pending) {
    auto waited = gateway.waitForFrame("executeResult", "w" + rid, 90s);
    ASSERT_TRUE(waited) << rid;
    EXPECT_EQ(waited->frame["result"]["finished"], true) << waited->text;
    execute("o" + rid, "command_output", {{"commandId", cid}});
    auto output = gateway.waitForFrame("executeResult", "o" + rid, test::kHangLimit);
    ASSERT_TRUE(output) << rid;
    const json& r = output->frame["result"];
    EXPECT_EQ(r["state"], "EXITED") << r;
    EXPECT_EQ(r["stdout"], "out-" + rid.substr(1) + "\n") << rid;
  }
  std::cout << "handed back running: " << pending.size() << " of " << kCommands << "\n";
}

// Waits on a command's end hold no worker: with 16, 64 and 300 wait_command calls in flight on
// a running command, a write and the metrics are answered while every wait still waits, the
// kill that ends the command is answered, and then every wait is answered, once, with the end.
// (Nothing else can end the waits, so a worker they held would hang the test.)
TEST_F(UnderLoad, WaitsInFlightHoldNoWorkerAndTheKillThatEndsThemIsAnsweredAtOnce) {
  const std::string ws = addWorkspace("ws", "ws", WorkspacePermission::EXECUTE);
  ASSERT_FALSE(ws.empty());
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(registry, workspaces, terminals);
  connect();
  const auto answered = [&](const std::string& type, const std::string& requestId) {
    auto answer = gateway.waitForFrame(type, requestId, test::kHangLimit);
    ASSERT_TRUE(answer) << requestId;
  };
  for (const int waits : {16, 64, 300}) {
    SCOPED_TRACE(waits);
    const std::string row = std::to_string(waits);
    execute("bg" + row, "run_command", {{"workspace", ws}, {"command", "sleep 600"}, {"background", true}});
    auto started = gateway.waitForFrame("executeResult", "bg" + row, test::kHangLimit);
    ASSERT_TRUE(started);
    const std::string cid = started->frame["result"]["commandId"];
    for (int i = 0; i < waits; ++i)
      execute("w" + row + "-" + std::to_string(i), "wait_command", {{"commandId", cid}, {"timeoutMs", 600000}});
    ASSERT_TRUE(test::eventually([&] { return core->parkedWaits() == static_cast<std::size_t>(waits); }));

    execute("write" + row, "write_file", {{"workspace", ws}, {"path", "f" + row + ".txt"}, {"content", "x"}});
    gateway.send({{"type", "metricsRequest"}, {"requestId", "m" + row}});
    answered("executeResult", "write" + row);
    answered("metricsResult", "m" + row);
    EXPECT_EQ(core->parkedWaits(), static_cast<std::size_t>(waits));
    execute("kill" + row, "kill_command", {{"commandId", cid}});
    answered("executeResult", "kill" + row);

    ASSERT_TRUE(test::eventually([&] { return core->parkedWaits() == 0; }));
    for (int i = 0; i < waits; ++i) {
      const std::string rid = "w" + row + "-" + std::to_string(i);
      auto waited = gateway.waitForFrame("executeResult", rid, test::kHangLimit);
      ASSERT_TRUE(waited) << rid;
      EXPECT_EQ(waited->frame["result"]["finished"], true) << waited->text;
      EXPECT_EQ(waited->frame["result"]["state"], "KILLED") << waited->text;
    }
  }
  std::this_thread::sleep_for(200ms);  // a second answer to any frame would be here by now
  std::map<std::string, int> answers;
  for (const auto& r : gateway.ofType("executeResult")) ++answers[r.frame.value("requestId", "")];
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

// Foreground commands whose hand-off waits hold no worker: a flood of them leaves the link
// reading, so the device's own read and an inline frame are answered while every command still
// runs and waits in its hand-off, and every command is answered once, handed back or refused past
// the device's room. (How soon the read comes is a figure of bench_core.)
TEST_F(UnderLoad, AFloodOfForegroundCommandsLeavesTheLinkReading) {
  const std::string ws = addWorkspace("ws", "ws", WorkspacePermission::EXECUTE);
  ASSERT_FALSE(ws.empty());
  writeFile(dir / "ws" / "a.txt", "hello from the workspace");
  // The commands end when the test opens this pipe, not after a guessed time; the hand-off
  // outlasts any working run, so none is answered while the gate is shut.
  const auto gate = dir / "ws" / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
  const std::string longHandoff = std::to_string(10 * test::kHangLimitMs);
  test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", longHandoff.c_str());
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(registry, workspaces, terminals);
  connect();
#if defined(__SANITIZE_THREAD__)
  // That build forks the whole instrumented process for each command, some 0.2 s each on a quiet
  // machine and many times that on a busy one: fewer, still many times the device's threads.
  constexpr int kCommands = 100;
#else
  constexpr int kCommands = 700;
#endif
  for (int i = 0; i < kCommands; ++i)
    execute("r" + std::to_string(i), "run_command", {{"workspace", ws}, {"command", "read line < gate"}});
  execute("read", "read_file", {{"workspace", ws}, {"path", "a.txt"}});
  gateway.send({{"type", "capabilityPolicyUpdate"}, {"requestId", "inline"}, {"capabilityId", "echo"}, {"enabled", true}});
  auto read = gateway.waitForFrame("executeResult", "read", test::kHangLimit);
  ASSERT_TRUE(read);
  EXPECT_NE(read->text.find("hello from the workspace"), std::string::npos) << read->text;
  ASSERT_TRUE(gateway.waitForFrame("capabilityPolicyAck", "inline", test::kHangLimit));

  const auto refusedText = [](const std::string& text) {
    return text.find("too many gateway jobs waiting") != std::string::npos ||
           text.find("不在隔离环境中运行的命令同时最多 256 个") != std::string::npos;
  };
  const auto commandAnswers = [&] {
    std::vector<FakeGateway::Received> out;
    for (auto& r : gateway.ofType("executeResult"))
      if (r.frame.value("requestId", "") != "read") out.push_back(std::move(r));
    return out;
  };
  // Every command not answered at once waits in its hand-off without a thread; none has ended.
  const auto accounted = [&] { return core->parkedWaits() + commandAnswers().size(); };
  ASSERT_TRUE(test::eventually([&] { return accounted() == static_cast<std::size_t>(kCommands); }))
      << core->parkedWaits() << " waiting, " << commandAnswers().size() << " answered";
  const std::size_t parked = core->parkedWaits();
  EXPECT_GT(parked, 0u);
  for (const auto& r : commandAnswers()) EXPECT_TRUE(refusedText(r.text)) << r.text.substr(0, 600);

  // The gate opens and stays open: each command reads its line and ends, one started late too.
  const int writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const std::string lines(static_cast<std::size_t>(kCommands), '\n');
  ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

  // Each answered once: after the hand-off with the command ended, or refused (too many waiting
  // for a job, or past the bound on commands without a world).
  ASSERT_TRUE(gateway.waitForCount("executeResult", kCommands + 1, test::kHangLimit));
  std::this_thread::sleep_for(200ms);
  ::close(writer);
  std::map<std::string, int> answers;
  std::size_t ended = 0, refused = 0;
  for (const auto& r : gateway.ofType("executeResult")) {
    const std::string id = r.frame.value("requestId", "");
    if (id == "read") continue;
    ++answers[id];
    if (r.frame["result"].value("state", "") == "EXITED") {
      ++ended;
      EXPECT_EQ(r.frame["result"]["exitCode"], 0) << r.text.substr(0, 600);
    } else if (refusedText(r.text)) {
      ++refused;
    } else {
      ADD_FAILURE() << r.text.substr(0, 600);
    }
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCommands));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(ended, parked);
  std::cout << "answered after the hand-off: " << ended << ", refused: " << refused << "\n";
}

}  // namespace
}  // namespace qm
