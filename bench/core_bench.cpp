// Round trips of gateway "execute" frames (device_time) through the core, beside a bare
// WebSocket echo on the same loopback peer. Goal: at least 0.8x the echo's throughput and a
// p99 under 0.5 ms. Then the resident memory after bursts of calls all sent at once: it should
// settle near idle (goal: under 64 MB after six bursts of 1,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "core/cli.h"
#include "core/core.h"
#include "core/services.h"
#include "foundation/wsclient.h"
#include "peers/fake_gateway.h"
#include "peers/ws_peer.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_device.h"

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

void BM_ExecuteRoundTrip(benchmark::State& state) {
  qm::test::TempDir dir;
  qm::Services services(dir / "data");
  qm::registerCoreCapabilities(services.registry, qm::kVodevuvaVersion);

  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<Clock::time_point> sentAt(kFrames);
  std::atomic<int> done{0};
  int next = 0, limit = 0;
  // The peer does no more per frame than the echo's does beyond finding the request id, so
  // the difference between the two is the core's.
  qm::test::WsPeer::Options po;
  po.responder = [&](const std::string& text) -> std::vector<std::string> {
    const int id = requestIdOf(text, "executeResult");
    if (id < 0) return {};
    std::lock_guard<std::mutex> lock(mutex);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[id]).count());
    ++done;
    if (next >= limit) return {};
    sentAt[next] = Clock::now();
    return {executeFrame(next++)};
  };
  qm::test::WsPeer peer(po);
  qm::Settings s;
  s.gatewayUrl = peer.url();
  s.vodevuvaToken = "test-token";
  qm::VodevuvaCore core(s, services);
  std::thread loop([&] { core.run(); });
  peer.waitForTextMessages(1);  // the register frame

  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      latencies.clear();
      sentAt.clear();
      done = 0;
      next = 1;
      limit = kFrames;
      sentAt[0] = Clock::now();
    }
    peer.sendText(executeFrame(0));
    while (done.load() < kFrames) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first frame waits for the peer's scripted queue; the rest are answered at once.
    if (!latencies.empty()) latencies.erase(latencies.begin());
    state.counters["p99_ms"] = p99Ms(latencies);
  }
  core.stop();
  loop.join();
}
BENCHMARK(BM_ExecuteRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  qm::test::WsPeer::Options po;
  po.responder = [](const std::string& text) { return std::vector<std::string>{text}; };
  qm::test::WsPeer peer(po);
  std::string error;
  auto conn = qm::WsConnection::connect(peer.url(), "/ws/vodevuva", "test-token", &error);
  if (!conn) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> latencies;
  const std::string frame = executeFrame(1);
  for (auto _ : state) {
    latencies.clear();
    std::string in;
    unsigned code = 0;
    for (int i = 0; i < kFrames; ++i) {
      const auto t0 = Clock::now();
      conn->sendText(frame);
      if (!conn->receiveText(&in, &code)) break;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["p99_ms"] = p99Ms(latencies);
  conn->close();
}
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double rssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      double kb = 0;
      fields >> kb;
      return kb / 1024.0;
    }
  return 0;
}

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

}  // namespace
