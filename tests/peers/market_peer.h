#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/http_peer.h"
#include "support/gate.h"

namespace qm::test {

// The online app market over TLS with the test CA: one peer plays the market host, another the
// gateway host. Each serves "/downloads/market/catalog-v2.json", the gateway host also
// "/downloads/market/catalog.json", and both the artifact zips below "/downloads/market/". Tests
// route the program's fixed host names to ports() (the program never learns these ports).
class MarketPeer {
 public:
  enum class Host { Market, Gateway };

  // How one endpoint answers; the defaults are a plain 200 with the body.
  struct Script {
    int status = 200;
    std::string body;
    int delayMs = 0;
    bool reset = false;  // drop the connection without an answer
    int dripIntervalMs = 0;  // > 0: the body goes one byte at a time, this far apart
    std::shared_ptr<Gate> heldBy = nullptr;  // set: the answer waits until the test opens it
  };

  MarketPeer();
  ~MarketPeer();
  MarketPeer(const MarketPeer&) = delete;
  MarketPeer& operator=(const MarketPeer&) = delete;

  // The catalogue documents; an endpoint given nothing answers 404.
  void setV2(Host host, Script script);
  void setV1(Script script);
  // An artifact served by both hosts; `bytes` is what a download receives.
  void setArtifact(const std::string& file, Script script);

  std::uint16_t port(Host host) const;

  // Every request in arrival order, as "market <path>" or "gateway <path>".
  std::vector<std::string> hits() const;
  // The artifact requests only, by file name.
  std::vector<std::string> downloads() const;

  // A catalogue entry for a package whose bytes are `zip`: its file, exact size and SHA-256.
  static nlohmann::json entry(const std::string& id, const std::string& version, const std::string& kind,
                              const std::string& file, const std::string& zip);
  static nlohmann::json document(const std::string& schema, const nlohmann::json& apps);

  static constexpr const char* kV2Path = "/downloads/market/catalog-v2.json";
  static constexpr const char* kV1Path = "/downloads/market/catalog.json";
  static constexpr const char* kArtifactPrefix = "/downloads/market/";

 private:
  HttpReply answer(Host host, const HttpRequestRecord& request);
  void expose(Host host, const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::pair<Host, std::string>, Script> scripts_;  // by host and path
  std::vector<std::string> hits_;
  std::unique_ptr<HttpPeer> market_;
  std::unique_ptr<HttpPeer> gateway_;
};

}  // namespace qm::test
