// The peak memory of a market install: a 200 MiB package served over TLS by the market peer of
// the tests, downloaded to its staging file, checked, unpacked and put in place. Goal: the
// process's peak grows by a few MiB, not by the package. The peer runs in a child process, so
// the package it holds and sends counts only there.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "../tests/apps/zip_builder.h"
#include "apps/local_market.h"
#include "peers/market_peer.h"
#include "peers/test_pki.h"
#include "platform/host_routes.h"
#include "platform/tls_trust.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace {

using qm::test::MarketPeer;

constexpr std::size_t kPackageBytes = std::size_t{200} << 20;

// Serves the catalogue and the package until the parent closes `control`; writes both ports to
// `ports` once it listens.
[[noreturn]] void serveMarket(int ports, int control) {
  int status = 0;
  {
    qm::test::TempDir scratch;
    const nlohmann::json manifest{{"schemaVersion", "quenmark.app/v2"}, {"kind", "PROCESS_APP"}, {"packageId", "big"},
                                  {"version", "1"}, {"serial", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"}};
    qm::test::writeArchive(scratch / "big.zip",
                           {{"plugin.manifest.json", manifest.dump()}, {"padding.bin", std::string(kPackageBytes, 'p')}});
    const std::string zip = qm::test::readFile(scratch / "big.zip");
    nlohmann::json entry = MarketPeer::entry("big", "1", "PROCESS_APP", "big.zip", zip);
    entry["serial"] = manifest["serial"];
    MarketPeer peer;
    peer.setArtifact("big.zip", {200, zip});
    peer.setV2(MarketPeer::Host::Market,
               {200, MarketPeer::document("quenmark.market/v2", nlohmann::json::array({entry})).dump()});
    const std::uint16_t both[2] = {peer.port(MarketPeer::Host::Market), peer.port(MarketPeer::Host::Gateway)};
    if (::write(ports, both, sizeof both) != static_cast<ssize_t>(sizeof both)) status = 1;
    char byte = 0;
    while (status == 0 && ::read(control, &byte, 1) > 0) {
    }
  }
  ::_exit(status);
}

void BM_MarketInstallPeak(benchmark::State& state) {
  // The CA is made before the fork, so both sides trust the same one.
  qm::pf::addTrustedCaFile(qm::test::testPki().caFile);
  int portsPipe[2];
  int controlPipe[2];
  if (::pipe(portsPipe) != 0 || ::pipe(controlPipe) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(portsPipe[0]);
    ::close(controlPipe[1]);
    serveMarket(portsPipe[1], controlPipe[0]);
  }
  ::close(portsPipe[1]);
  ::close(controlPipe[0]);
  std::uint16_t ports[2] = {0, 0};
  const bool listening = child > 0 && ::read(portsPipe[0], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
  ::close(portsPipe[0]);
  if (!listening) {
    state.SkipWithError("the market peer did not start");
  } else {
    qm::pf::routeHostToLoopback(qm::kMarketHost, 443, ports[0]);
    qm::pf::routeHostToLoopback(qm::kMarketGatewayHost, 443, ports[1]);
    qm::test::TempDir dir;
    qm::AppInstaller installer(dir / "data");
    qm::LocalMarket market(installer, qm::LocalMarket::FetchFunction());
    double before = 0;
    double peak = 0;
    for (auto _ : state) {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
      before = static_cast<double>(qm::test::peakResidentBytes()) / (1 << 20);
      const qm::MarketInstallResult r = market.install("big", {}, {}, {});
      peak = static_cast<double>(qm::test::peakResidentBytes()) / (1 << 20);
      if (!r.ok) state.SkipWithError(("install failed: " + r.error).c_str());
    }
    state.counters["package_mb"] = static_cast<double>(kPackageBytes) / (1 << 20);
    state.counters["peak_mb"] = peak;
    state.counters["peak_growth_mb"] = peak - before;
  }
  ::close(controlPipe[1]);
  if (child > 0) ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_MarketInstallPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
