// The peak memory of an update download: 600 MiB served over TLS from a loopback peer, streamed
// to its staging file. Goal: the process's peak grows by a few MiB, not by the download.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "apps/update_installer.h"
#include "foundation/sha256.h"
#include "peers/http_peer.h"
#include "peers/test_pki.h"
#include "platform/tls_trust.h"
#include "support/temp_dir.h"

namespace {

double peakMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

void BM_UpdateDownloadPeak(benchmark::State& state) {
  qm::pf::addTrustedCaFile(qm::test::testPki().caFile);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr std::size_t kPieces = 600;
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
  qm::Sha256 hasher;
  for (std::size_t i = 0; i < kPieces; ++i) hasher.update(piece);
  qm::test::HttpPeer peer(qm::test::PeerTls::Valid);
  qm::test::HttpReply big = qm::test::HttpReply::text(200, piece);
  big.bodyRepeats = kPieces;
  peer.on("GET", "/big.zip", big);
  qm::UpdateInfo info;
  info.available = true;
  info.latestVersion = "3.1.0";
  info.downloadUrl = peer.url("/big.zip");
  info.downloadSize = static_cast<std::int64_t>(kPiece * kPieces);
  info.sha256 = hasher.finishHex();

  qm::test::TempDir dir;
  qm::UpdateInstaller installer(dir / "data", dir / "install");
  double grown = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = peakMb();
    // Refused once whole, as it is no archive: the download is what is measured.
    const qm::UpdateStageResult r = installer.stage(info);
    grown = peakMb() - before;
    if (r.error.rfind("解压失败：", 0) != 0) state.SkipWithError(("unexpected outcome: " + r.error).c_str());
  }
  state.counters["download_mb"] = static_cast<double>(kPiece * kPieces) / (1 << 20);
  state.counters["peak_growth_mb"] = grown;
}
BENCHMARK(BM_UpdateDownloadPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
