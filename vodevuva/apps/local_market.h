#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/app_installer.h"
#include "foundation/httpclient.h"

namespace qm {

// The fixed hosts of the online market: they do not follow the gateway URL in the settings.
inline constexpr const char* kMarketHost = "download.quenmark.com";
inline constexpr const char* kMarketGatewayHost = "gateway.quenmark.com";

// A catalogue document is bounded: the entries of a large market fit many times over.
inline constexpr std::int64_t kMaxCatalogBytes = std::int64_t{16} << 20;

// How long a market read may take as a whole, not only between two bytes: a server that sends
// a byte now and then would otherwise hold the install job for ever.
struct LocalMarketOptions {
  // A read ends as failed after this long plus one second for every `minBytesPerSecond` bytes
  // it may bring (its size bound).
  int fetchBaseMs = 120000;
  std::int64_t minBytesPerSecond = 32768;
  // The whole catalogue read, every host tried in turn, ends within this: each of the three
  // reads has a third of it.
  int catalogReadMs = 60000;
};

struct MarketInstallResult {
  bool ok = false;
  std::string error;
  // Every package installed and activated by the call, in order; kept when a later step fails.
  std::vector<AppInstallMetadata> installed;
};

// The client of the online app market: reads the catalogue (v2 from the market host, then from
// the gateway host, then v1 from the gateway host), shows it, and installs an entry with the
// packages it depends on through the installer. Also installs a package file from this disk.
class LocalMarket {
 public:
  struct App {
    AppInstallMetadata metadata;
    std::string displayName;
    std::string summary;
    std::string description;
    std::string publisher;
    std::string category;
    std::string execution;
    std::string gameId;
    bool official = false;
    std::int32_t capabilityCount = -1;
    std::vector<std::string> dependencies;
    std::vector<std::string> permissions;
    std::string artifactFile;
    std::int64_t artifactSize = 0;
    std::string artifactSha256;
  };

  struct Catalog {
    std::string schemaVersion;
    std::string catalogVersion;
    std::string generatedAt;
    std::string source;
    std::string artifactBaseUrl;
    std::vector<App> apps;
  };

  // Every network read of the market. The body must stay within `maxBytes`: a longer one ends
  // as it arrives, with the status and the error kHttpResponseTooLarge. With a sink, the body
  // goes to it as it arrives instead of into the response (a false from it fails the read).
  using BodySink = std::function<bool(const char* data, std::size_t size)>;
  using FetchFunction =
      std::function<HttpResponse(const std::string& url, std::int64_t maxBytes, const BodySink& sink)>;

  using BeforeCommit = std::function<void(const AppInstallMetadata&)>;
  using Activate = std::function<bool(const AppInstallMetadata&, std::string* error)>;
  using AlreadyActive = std::function<bool(const AppInstallMetadata&)>;

  // An empty fetch function gets the default one (HTTPS through HttpClient).
  LocalMarket(AppInstaller& installer, FetchFunction fetch, LocalMarketOptions options = {});
  // The whole time a read bounded to `maxBytes` may take.
  static std::chrono::milliseconds fetchDeadline(const LocalMarketOptions& options, std::int64_t maxBytes);

  // Catalogue: the first endpoint that serves a valid document. Throws with the user's message
  // when none does.
  Catalog fetchCatalog() const;
  static Catalog parseCatalogV2(const nlohmann::json& document);
  static Catalog parseCatalogV1(const nlohmann::json& document);
  static void readCommonEntry(const nlohmann::json& entry, App* app);
  static void requireValidEntry(const App& app, std::set<std::string>* seen);

  // The display form of the catalogue the UI shows.
  nlohmann::json catalog() const;
  static nlohmann::json catalogView(const Catalog& catalog);

  MarketInstallResult install(const std::string& appId, const BeforeCommit& beforeCommit, const Activate& activate,
                              const AlreadyActive& alreadyActive);
  MarketInstallResult installOffline(const std::filesystem::path& archive, const BeforeCommit& beforeCommit,
                                     const Activate& activate);
  std::string nextRequestId();
  // Ends the default fetch's requests under way, and any later one, as failed, and cuts an
  // install short before its swap: for shutdown.
  void stop() { stop_.request_stop(); }

  static std::string v2CatalogUrl(const std::string& host);
  static std::string v1CatalogUrl();
  static std::string artifactBaseUrl(const std::string& host);

 private:
  AppInstaller& installer_;
  std::stop_source stop_;
  FetchFunction fetch_;
  std::atomic<std::uint64_t> requestCounter_{1};
};

}  // namespace qm
