// Round trips of gateway "execute" frames (device_time) through the core, taken in turns with
// the anchor: a WebSocket echo written straight on blocking loopback sockets, without the
// executor's link. Both sides are driven by the same blocking server code, which plays the
// gateway for the core. Goal: the execute round trip at least 0.6x as fast as the raw echo
// (time_ratio at most 1.67) and its p99 under 0.2 ms on a quiet machine. Then the resident memory
// after bursts of calls all sent at once: it should settle near idle (goal: under 64 MB after
// six bursts of 1,000). Then the growth under a gateway that sends and never reads. Last, how
// soon the device's own read_file is answered while each kind of work floods the core (goal:
// within 5 s of asking, each flood).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "core/cli.h"
#include "core/core.h"
#include "core/services.h"
#include "peers/fake_gateway.h"
#include "peers/model_endpoint.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/capabilities_device.h"
#include "paired.h"
#include "raw_ws.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
constexpr int kFrames = 10000;

double p99Ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(v.size() * 0.99)];
}

// The request id of a reply of type `type`, or -1: without a full parse, as a gateway that
// routes replies would.
int requestIdOf(const std::string& text, const std::string& type) {
  if (text.find("\"type\":\"" + type + "\"") == std::string::npos) return -1;
  const std::string key = "\"requestId\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}

std::string executeFrame(int i) {
  return json{{"type", "execute"}, {"requestId", std::to_string(i)}, {"capabilityId", "device_time"}}.dump();
}

qm::Settings gatewaySettings(const std::string& url) {
  qm::Settings s;
  s.gatewayUrl = url;
  s.vodevuvaToken = "test-token";
  return s;
}

qm::Services& withCoreCapabilities(qm::Services& services) {
  qm::registerCoreCapabilities(services.registry, qm::kVodevuvaVersion);
  return services;
}

// A core whose gateway is our blocking server; `connected` once its register frame came in.
// A benchmark that leaves early has the core stopped on the way out.
struct RawGatewayCore {
  explicit RawGatewayCore(const qm::CoreOptions& options)
      : core(gatewaySettings(gatewayListener.url()), withCoreCapabilities(services), options),
        loop([this] { core.run(); }),
        gateway(gatewayListener.accept()) {
    std::string registerFrame;
    connected = gateway.ok() && gateway.receive(&registerFrame);
  }
  ~RawGatewayCore() {
    if (!loop.joinable()) return;
    core.stop();
    loop.join();
  }
  RawGatewayCore(const RawGatewayCore&) = delete;
  RawGatewayCore& operator=(const RawGatewayCore&) = delete;

  qm::test::TempDir dir;
  qm::Services services{dir / "data"};
  qm::bench::RawListener gatewayListener;
  qm::VodevuvaCore core;
  std::thread loop;
  qm::bench::RawWs gateway;
  bool connected = false;
};

void BM_ExecuteRoundTrip(benchmark::State& state) {
  // The core connects to our blocking server as to its gateway.
  const qm::CoreOptions options;  // named: GCC 12 warns falsely on the default argument's temporary
  RawGatewayCore run(options);
  if (!run.connected) {
    state.SkipWithError("the core did not connect");
    return;
  }
  qm::VodevuvaCore& core = run.core;
  qm::bench::RawWs& gateway = run.gateway;
  std::string in;

  // The anchor: the same server code echoing to a client of the same kind.
  qm::bench::RawListener echoListener;
  std::thread echo([&] {
    qm::bench::RawWs peer = echoListener.accept();
    std::string text;
    while (peer.receive(&text) && peer.send(text)) {
    }
  });
  qm::bench::RawWs client = qm::bench::RawWs::connectTo(echoListener.port());

  std::vector<double> oursMs, anchorMs;
  int next = 0;
  auto execute = [&] {
    const int id = next++;
    const auto t0 = Clock::now();
    if (!gateway.send(executeFrame(id))) return false;
    for (;;) {  // a heartbeat may come between
      if (!gateway.receive(&in)) return false;
      if (requestIdOf(in, "executeResult") == id) break;
    }
    oursMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  const std::string frame = executeFrame(1);
  auto rawEcho = [&] {
    const auto t0 = Clock::now();
    if (!client.send(frame) || !client.receive(&in)) return false;
    anchorMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };

  qm::bench::Paired paired;
  for (auto _ : state) {
    paired = qm::bench::measurePaired(20, kFrames / 20, execute, rawEcho);
    if (!paired.ok) state.SkipWithError("a round trip failed");
  }
  qm::bench::reportPaired(state, paired);
  state.counters["speed_vs_echo"] = paired.oursUs > 0 ? paired.anchorUs / paired.oursUs : 0;
  state.counters["p99_ms"] = p99Ms(oursMs);
  state.counters["anchor_p99_ms"] = p99Ms(anchorMs);

  client.shut();
  echo.join();
  core.stop();
  run.loop.join();
}
BENCHMARK(BM_ExecuteRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A field of /proc/self/status given in kB, in MB.
double statusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  return 0;
}

double rssMb() { return statusMb("VmRSS:"); }
double peakMb() { return statusMb("VmHWM:"); }

// Six bursts of 1,000 mixed calls (a quarter of them 20 ms naps), each burst sent at once; the
// process's RSS (the peer's record of every frame included) once the job threads have gone idle.
void BM_RssAfterBursts(benchmark::State& state) {
  qm::test::TempDir dir;
  qm::Services services(dir / "data");
  qm::CapabilityRegistry& registry = services.registry;
  qm::registerCoreCapabilities(registry, qm::kVodevuvaVersion);
  // A call that takes a while, so a burst has many calls in flight at once.
  qm::CapabilityDef nap;
  nap.name = "nap";
  nap.handler = [](const json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return json{{"ok", true}};
  };
  registry.add(nap);
  qm::test::FakeGateway gateway;
  qm::Settings s;
  s.gatewayUrl = gateway.url();
  s.vodevuvaToken = "test-token";
  qm::CoreOptions options;
  qm::VodevuvaCore core(s, services, options);
  std::thread loop([&] { core.run(); });
  gateway.waitForFrame("register");
  const double idle = rssMb();
  constexpr int kBursts = 6, kCalls = 1000;
  for (auto _ : state) {
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(b) + "-" + std::to_string(i);
        switch (i % 4) {
          case 0: gateway.send({{"type", "execute"}, {"requestId", id}, {"capabilityId", "nap"}}); break;
          case 1: gateway.send({{"type", "execute"}, {"requestId", id}, {"capabilityId", "device_time"}}); break;
          case 2: gateway.send({{"type", "metricsRequest"}, {"requestId", id}}); break;
          default: gateway.send({{"type", "modelCatalogRequest"}, {"requestId", id}}); break;
        }
      }
      const std::size_t answered = static_cast<std::size_t>((b + 1) * kCalls / 2);
      gateway.waitForCount("executeResult", answered, std::chrono::seconds(120));
      gateway.waitForCount("metricsResult", static_cast<std::size_t>((b + 1) * kCalls / 4), std::chrono::seconds(120));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.jobKeepIdleMs + 500));
  state.counters["idle_mb"] = idle;
  state.counters["rss_mb"] = rssMb();
  core.stop();
  loop.join();
}
BENCHMARK(BM_RssAfterBursts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A gateway that sends 100,000 small execute frames and reads nothing: the core's growth at its
// peak, while the frames go in until the core stops reading and, once its answers have waited
// past the send limit (5 s here), drops the link. Goal: a few tens of MB at most, not the
// ~1.3 kB a frame of a core that queues every frame.
void BM_UnreadFramesGrowth(benchmark::State& state) {
  qm::CoreOptions options;
  options.ws.sendTimeoutMs = 5000;
  RawGatewayCore run(options);
  if (!run.connected) {
    state.SkipWithError("the core did not connect");
    return;
  }
  qm::VodevuvaCore& core = run.core;
  qm::bench::RawWs& gateway = run.gateway;
  constexpr int kUnread = 100000;
  const double idle = rssMb();
  double peak = idle;
  std::atomic<int> sent{0};
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      for (int i = 0; i < kUnread && gateway.send(executeFrame(i)); ++i) sent.fetch_add(1);
      done = true;
    });
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (!done && Clock::now() < until) {
      peak = std::max(peak, rssMb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What the kernel still holds may yet be read in.
    for (const auto settle = Clock::now() + std::chrono::seconds(3); Clock::now() < settle;) {
      peak = std::max(peak, rssMb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    core.stop();
    gateway.shut();
    sender.join();
  }
  state.counters["frames_sent"] = sent.load();
  state.counters["growth_mb_per_100k_unread"] = peak - idle;
  run.loop.join();
}
BENCHMARK(BM_UnreadFramesGrowth)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One execute frame of 31 MiB (a large file's content, say) through the core: the process's peak
// above what it held before, less the one copy the sending side makes of it. Goal: about twice
// the frame at most. The core's own peak is the frame's text and the value parsed from it; the
// sender's copy is gone by then, so the figure here comes out near one.
void BM_LargeFramePeak(benchmark::State& state) {
  const qm::CoreOptions options;
  RawGatewayCore run(options);
  if (!run.connected) {
    state.SkipWithError("the core did not connect");
    return;
  }
  qm::VodevuvaCore& core = run.core;
  qm::bench::RawWs& gateway = run.gateway;
  const std::size_t frameBytes = std::size_t{31} << 20;
  std::string frame = R"({"type":"execute","requestId":"big","capabilityId":"device_time","args":{"data":")";
  frame.reserve(frameBytes);
  frame.append(frameBytes - frame.size() - 3, 'x');
  frame += "\"}}";
  double grown = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = rssMb();
    gateway.send(frame);
    std::string answer;
    while (gateway.receive(&answer) && answer.find("\"big\"") == std::string::npos) {
    }
    grown = peakMb() - before - static_cast<double>(frameBytes) / (1 << 20);
  }
  state.counters["frame_mb"] = static_cast<double>(frameBytes) / (1 << 20);
  state.counters["peak_over_frame"] = grown / (static_cast<double>(frameBytes) / (1 << 20));
  core.stop();
  gateway.shut();
  run.loop.join();
}
BENCHMARK(BM_LargeFramePeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A HEAVY core linked to a fake gateway, its model an endpoint that never answers.
struct StalledModelCore {
  qm::test::ModelEndpoint endpoint;
  qm::test::FakeGateway gateway;
  std::unique_ptr<qm::VodevuvaCore> core;
  std::thread loop;

  explicit StalledModelCore(qm::Services& services) {
    endpoint.otherwise([](const qm::test::ModelCall&) { return qm::test::ModelStep::stall(); });
    qm::Settings s = gatewaySettings(gateway.url());
    s.mode = qm::ExecutorMode::HEAVY;
    const qm::CoreOptions options;
    core = std::make_unique<qm::VodevuvaCore>(s, services, options);
    loop = std::thread([this] { core->run(); });
    gateway.waitForFrame("register");
    gateway.send({{"type", "configUpdate"}, {"requestId", "cfg"}, {"config", {{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}}});
    gateway.waitForFrame("configAck", "cfg");
  }
  StalledModelCore(const StalledModelCore&) = delete;
  StalledModelCore& operator=(const StalledModelCore&) = delete;
  ~StalledModelCore() { stop(); }

  // Stops the core and takes it down, its peers still there for its last words.
  void stop() {
    if (!core) return;
    core->stop();
    loop.join();
    core.reset();
  }
};

// The worst row of the hostile-gateway table: 1,600 HEAVY modelGenerate frames of 256 KiB against
// a model that never answers (400 MiB sent). The process's peak above what it held before, the
// peer's copies of what it sent included. Goal: bounded by the long jobs' room (32 jobs, 64 MiB of
// frames), so well under 150 MB, not the ~420 MB of a core that queues them all.
void BM_FloodedModelCallsPeak(benchmark::State& state) {
  qm::test::TempDir dir;
  qm::Services services(dir / "data");
  StalledModelCore run(services);
  qm::test::FakeGateway& gateway = run.gateway;
  constexpr int kCalls = 1600;
  const json messages = json::array({{{"role", "user"}, {"content", std::string(std::size_t{256} << 10, 'm')}}});
  const std::size_t roomJobs = run.core->options().longRoom.jobs;
  double grown = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = rssMb();
    for (int i = 0; i < kCalls; ++i)
      gateway.send({{"type", "modelGenerate"}, {"requestId", "g" + std::to_string(i)}, {"messages", messages}});
    gateway.waitForCount("modelGenerateResult", kCalls - roomJobs, std::chrono::seconds(300));
    grown = peakMb() - before;
  }
  state.counters["frames_sent_mb"] = kCalls / 4.0;
  state.counters["refused"] = static_cast<double>(gateway.ofType("modelGenerateResult").size());
  state.counters["peak_growth_mb"] = grown;
  const auto stopping = Clock::now();
  run.stop();
  // The core's stop and teardown with every room full, as a SIGTERM finds it (goal: under 2 s).
  state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
}
BENCHMARK(BM_FloodedModelCallsPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The device's own read_file, asked while one kind of gateway work floods the core: a pack that
// never answers, model calls that never end, app commits, foreground commands held in their
// hand-off. Each counter is the read's answer time in ms after its flood was sent (goal: under
// 5000 each).
void BM_ReadUnderFloods(benchmark::State& state) {
  qm::test::TempDir dir;
  qm::Services services(dir / "data");
  std::filesystem::create_directories(dir / "ws");
  std::ofstream(dir / "ws" / "a.txt") << "hello from the workspace";
  const std::filesystem::path gate = dir / "ws" / "gate";
  if (::mkfifo(gate.c_str(), 0600) != 0) {
    state.SkipWithError("no pipe for the commands to wait on");
    return;
  }
  const auto added = services.workspaces.add((dir / "ws").string(), "ws", qm::WorkspacePermission::EXECUTE);
  if (!added.ok) {
    state.SkipWithError("no workspace");
    return;
  }
  const std::string ws = added.workspace.id;
  qm::registerFilesystemCapabilities(services.registry, services.workspaces);
  qm::registerTerminalCapabilities(services.registry, services.workspaces, services.terminals);
  qm::test::Gate packGate;  // outlives the core, whose jobs may still be leaving it
  qm::CapabilityDef pack;
  pack.name = "pack_silent";
  pack.source = "capability-pack:silent";
  pack.sourceType = "CAPABILITY_PACK";
  pack.handler = [&packGate](const json&) {
    packGate.wait(std::chrono::minutes(10));
    return json{{"late", true}};
  };
  services.registry.add(pack);
  StalledModelCore run(services);
  qm::test::FakeGateway& gateway = run.gateway;

  const json text256KiB = json::array({{{"role", "user"}, {"content", std::string(std::size_t{256} << 10, 'm')}}});
  struct Flood {
    const char* name;
    std::function<void()> send;
  };
  const std::vector<Flood> floods = {
      {"read_ms_pack", [&] {
         for (int i = 0; i < 300; ++i)
           gateway.send({{"type", "execute"}, {"requestId", "p" + std::to_string(i)}, {"capabilityId", "pack_silent"}});
       }},
      {"read_ms_model", [&] {
         for (int i = 0; i < 200; ++i)
           gateway.send({{"type", "modelGenerate"}, {"requestId", "g" + std::to_string(i)}, {"messages", text256KiB}});
       }},
      {"read_ms_commits", [&] {
         for (int i = 0; i < 2000; ++i)
           gateway.send({{"type", "installAppCommit"}, {"requestId", "c" + std::to_string(i)}, {"chunks", 1}});
       }},
      {"read_ms_commands", [&] {
         for (int i = 0; i < 700; ++i)
           gateway.send({{"type", "execute"},
                         {"requestId", "r" + std::to_string(i)},
                         {"capabilityId", "run_command"},
                         {"args", {{"workspace", ws}, {"command", "read line < gate"}}}});
       }},
  };
  std::map<std::string, double> readMs;
  for (auto _ : state) {
    int n = 0;
    for (const Flood& flood : floods) {
      flood.send();
      const std::string id = "read-" + std::to_string(++n);
      const auto asked = Clock::now();
      gateway.send({{"type", "execute"}, {"requestId", id}, {"capabilityId", "read_file"},
                    {"args", {{"workspace", ws}, {"path", "a.txt"}}}});
      const auto answer = gateway.waitForFrame("executeResult", id, std::chrono::seconds(300));
      if (!answer || answer->text.find("hello from the workspace") == std::string::npos) {
        state.SkipWithError("the read was not answered");
        break;
      }
      readMs[flood.name] = std::chrono::duration<double, std::milli>(answer->at - asked).count();
    }
  }
  for (const auto& [name, ms] : readMs) state.counters[name] = ms;
  // The commands end as their pipe opens; the stop answers the rest.
  const int writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  if (writer >= 0) {
    const std::string lines(700, '\n');
    [[maybe_unused]] const auto written = ::write(writer, lines.data(), lines.size());
  }
  packGate.open();
  run.stop();
  if (writer >= 0) ::close(writer);
}
BENCHMARK(BM_ReadUnderFloods)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
