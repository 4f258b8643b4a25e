/*
 * Plays both hosts of the app market with two TLS HttpPeers. Their routes all lead to answer,
 * which logs the request and looks up the Script for that host and path, so a setter changes the
 * next answer without touching the route. The log and the scripts are shared by the test and the
 * connection threads under mutex_. The static functions build catalogue JSON to use as script
 * bodies.
 */
#include "peers/market_peer.h"

#include <chrono>
#include <thread>

#include "foundation/sha256.h"

namespace qm::test {

using json = nlohmann::json;

MarketPeer::MarketPeer() {
  for (Host host : {Host::Market, Host::Gateway}) {
    auto peer = std::make_unique<HttpPeer>(PeerTls::Valid);
    (host == Host::Market ? market_ : gateway_) = std::move(peer);
  }
  // Every path the market serves is routed, so unscripted ones are logged too.
  for (Host host : {Host::Market, Host::Gateway})
    for (const char* path : {kV2Path, kV1Path}) expose(host, path);
}

void MarketPeer::expose(Host host, const std::string& path) {
  (host == Host::Market ? market_ : gateway_)->on("GET", path, [this, host](const HttpRequestRecord& r) {
    return answer(host, r);
  });
}

MarketPeer::~MarketPeer() {
  // Joins the connection threads while the scripts and the log still exist; a delayMs sleep in
  // progress runs to its end first.
  market_.reset();
  gateway_.reset();
}

HttpReply MarketPeer::answer(Host host, const HttpRequestRecord& request) {
  Script script;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    hits_.push_back(std::string(host == Host::Market ? "market " : "gateway ") + request.path);
    auto it = scripts_.find({host, request.path});
    if (it != scripts_.end()) {
      // Copied so that the delay and the gate below wait without the lock, leaving hits(), the
      // setters and other requests free to run.
      script = it->second;
      found = true;
    }
  }
  if (!found) return HttpReply::text(404, "not found");
  if (script.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
  if (script.heldBy) script.heldBy->wait();
  HttpReply reply;
  reply.status = script.status;
  reply.body = std::move(script.body);
  reply.resetInstead = script.reset;
  reply.dripIntervalMs = script.dripIntervalMs;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  return reply;
}

void MarketPeer::setV2(Host host, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[{host, kV2Path}] = std::move(script);
}

void MarketPeer::setV1(Script script) {
  std::lock_guard lock(mutex_);
  scripts_[{Host::Gateway, kV1Path}] = std::move(script);
}

void MarketPeer::setArtifact(const std::string& file, Script script) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the route is opened, so the first request let through already finds its
    // script.
    for (Host host : {Host::Market, Host::Gateway}) scripts_[{host, kArtifactPrefix + file}] = script;
  }
  for (Host host : {Host::Market, Host::Gateway}) expose(host, kArtifactPrefix + file);
}

std::uint16_t MarketPeer::port(Host host) const { return (host == Host::Market ? market_ : gateway_)->port(); }

std::vector<std::string> MarketPeer::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::vector<std::string> MarketPeer::downloads() const {
  std::vector<std::string> out;
  const std::string prefix = kArtifactPrefix;
  for (const std::string& hit : hits()) {
    const std::string path = hit.substr(hit.find(' ') + 1);
    // The catalogue paths share the artifact prefix and have to be excluded by name. "gateway
    // /downloads/market/a.zip" gives "a.zip".
    if (path == kV1Path || path == kV2Path || path.compare(0, prefix.size(), prefix) != 0) continue;
    out.push_back(path.substr(prefix.size()));
  }
  return out;
}

json MarketPeer::entry(const std::string& id, const std::string& version, const std::string& kind,
                       const std::string& file, const std::string& zip) {
  // The digest and the size come from the same bytes, so the entry matches a download only if the
  // artifact's script serves exactly this zip.
  Sha256 digest;
  digest.update(zip);
  return json{{"id", id},
              {"version", version},
              {"kind", kind},
              {"artifact", {{"file", file}, {"size", zip.size()}, {"sha256", digest.finishHex()}}}};
}

json MarketPeer::document(const std::string& schema, const json& apps) {
  return json{{"schemaVersion", schema}, {"catalogVersion", "7"}, {"generatedAt", "2026-12-01T00:00:00Z"}, {"apps", apps}};
}

}  // namespace qm::test
