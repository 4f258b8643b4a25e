// The threads of a serving qm-vodevuva through bursts of gateway calls: four bursts of 1,000
// execute frames, each burst sent at once and answered before the next, half of them
// `run_command` of `sleep 2` (in the foreground, without a world), half `device_time`. The
// figures are the program's own thread count (/proc/<pid>/status) when idle, at its peak while
// the bursts ran, and 5 s after the last answer. Goal: the threads after the bursts back near
// idle, the peak within kThreadBound whatever the calls sent: commands without a world are
// waited on together by one thread, not a thread each.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_gateway.h"
#include "support/offline_core.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBursts = 4;
constexpr int kCalls = 1000;
// What a serving core's threads are to stay within, however many calls come at once.
constexpr int kThreadBound = 256;

// The Threads: line of a process's status, or -1 once it is gone.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// The program as a child, ended by SIGTERM (or killed, when it does not end) on the way out.
struct ServingCore {
  ServingCore(const qm::test::TempDir& dir, const std::string& gatewayUrl) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    qm::test::seedRecentUpdateCheck(dir / "data");
    pid = qm::test::spawnWithOutput(
        {QM_VODEVUVA_PROGRAM, "--data-dir", (dir / "data").string(), "--gateway", gatewayUrl, "--token", "test-token"},
        {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
         "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=/usr/bin:/bin", "no_proxy=127.0.0.1,localhost"},
        dir / "out.txt");
  }
  ~ServingCore() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ServingCore(const ServingCore&) = delete;
  ServingCore& operator=(const ServingCore&) = delete;
  pid_t pid = -1;
};

void BM_ThreadsThroughCommandBursts(benchmark::State& state) {
  qm::test::TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  std::string workspace;
  {
    qm::WorkspaceRegistry registry(dir / "data");
    registry.load();
    const auto added = registry.add((dir / "ws").string(), "bench", qm::WorkspacePermission::EXECUTE);
    if (!added.ok) {
      state.SkipWithError(("no workspace: " + added.error).c_str());
      return;
    }
    workspace = added.workspace.id;
  }
  qm::test::FakeGateway gateway;
  ServingCore core(dir, gateway.url());
  if (core.pid <= 0 || !gateway.waitForFrame("register", "", std::chrono::seconds(60))) {
    state.SkipWithError("the core did not connect");
    return;
  }
  // What a freshly connected core settles at.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int idle = threadsOf(core.pid);

  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadsOf(core.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool answered = true;
  for (auto _ : state) {
    for (int b = 0; b < kBursts && answered; ++b) {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(b) + "-" + std::to_string(i);
        if (i % 2 == 0)
          gateway.send({{"type", "execute"},
                        {"requestId", id},
                        {"capabilityId", "run_command"},
                        {"args", {{"workspace", workspace}, {"command", "sleep 2"}}}});
        else
          gateway.send({{"type", "execute"}, {"requestId", id}, {"capabilityId", "device_time"}});
      }
      answered = gateway.waitForCount("executeResult", static_cast<std::size_t>((b + 1) * kCalls),
                                      std::chrono::seconds(300));
    }
  }
  const auto lastAnswer = Clock::now();
  sampling = false;
  sampler.join();
  if (!answered) {
    state.SkipWithError("not every call was answered");
    return;
  }
  int slept = 0, refused = 0;
  for (const auto& result : gateway.ofType("executeResult")) {
    const json& r = result.frame["result"];
    if (r.is_object() && r.value("state", "") == "EXITED") ++slept;
    if (r.is_object() && r.contains("error")) ++refused;
  }
  // The threads each second after the last answer, up to 5 s.
  for (int second = 1; second <= 5; ++second) {
    std::this_thread::sleep_until(lastAnswer + std::chrono::seconds(second));
    state.counters["threads_after_" + std::to_string(second) + "s"] = threadsOf(core.pid);
  }
  state.counters["idle_threads"] = idle;
  state.counters["peak_threads"] = peak.load();
  state.counters["thread_bound"] = kThreadBound;
  state.counters["commands_run"] = slept;
  state.counters["calls_refused"] = refused;
}
BENCHMARK(BM_ThreadsThroughCommandBursts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
