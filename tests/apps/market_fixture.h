#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/local_market.h"
#include "installer_fixture.h"
#include "peers/market_peer.h"
#include "peers/test_pki.h"
#include "platform/host_routes.h"
#include "platform/tls_trust.h"

namespace qm::test {

// The market's fixed hosts routed to a fake market on loopback, trusted through the test CA.
inline void routeMarketHosts(const MarketPeer& peer) {
  pf::addTrustedCaFile(testPki().caFile);
  pf::routeHostToLoopback(kMarketHost, 443, peer.port(MarketPeer::Host::Market));
  pf::routeHostToLoopback(kMarketGatewayHost, 443, peer.port(MarketPeer::Host::Gateway));
}

inline std::string serialOf(char c) { return std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
                                             std::string(4, c) + "-" + std::string(12, c); }

// The bytes of a v2 process app package: its manifest and a file that tells versions apart.
inline std::string processPackage(const TempDir& scratch, const std::string& id, const std::string& version,
                                  const std::string& serial, std::size_t padding = 0) {
  const nlohmann::json manifest{{"schemaVersion", "quenmark.app/v2"}, {"kind", "PROCESS_APP"}, {"packageId", id},
                                {"version", version},                 {"serial", serial}};
  const auto file = scratch.path() / (id + "-" + version + ".zip");
  std::vector<ZipItem> items{{"plugin.manifest.json", manifest.dump()}, {"VERSION", version}};
  if (padding > 0) items.emplace_back("padding.bin", std::string(padding, 'p'));
  writeArchive(file, items);
  return readFile(file);
}

// An installer, a market client with its default fetch, and the fake market it reaches.
class MarketFixture : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    routeMarketHosts(peer);
    market = std::make_unique<LocalMarket>(*installer, LocalMarket::FetchFunction());
  }

  MarketPeer peer;
  std::unique_ptr<LocalMarket> market;
};

}  // namespace qm::test
