#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "extensions/watch.h"
#include "foundation/httpclient.h"

namespace qm {

inline constexpr int kDefaultTimeoutMs = 30000;
// A pack may not ask for more: a call holds its thread for up to this long.
inline constexpr int kMaxPackTimeoutMs = 300000;
inline constexpr std::size_t kMaxPackResponseBytes = 524288;

struct CapabilityPackOptions : ExtensionWatchOptions {};

// Installed packages of kind CAPABILITY_PACK below <data dir>/apps: each declared capability is
// bound to one HTTPS request and published under "capability-pack:<package id>".
class CapabilityPackHost {
 public:
  struct LoadedPack {
    std::string packageId;
    std::string displayName;
    std::string version;
    std::string serial;
    int capabilityCount = 0;
  };

  using RequestFunction = std::function<HttpResponse(const std::string& method, const std::string& url,
                                                     const std::string& body,
                                                     const std::map<std::string, std::string>& headers, int timeoutMs)>;

  // What one capability's handler holds; fixed when the pack is loaded.
  struct HttpBinding {
    RequestFunction requestFunction;
    std::string method = "GET";
    std::string url;
    int timeoutMs = kDefaultTimeoutMs;
    std::string resultPath;
    nlohmann::json headers = nlohmann::json::object();
    nlohmann::json body;
    nlohmann::json configuration = nlohmann::json::object();

    // `askedAt`: when the caller asked, if it waited for a thread; the time-out counts from
    // there, and a call whose time ran out while it waited is answered without being sent.
    nlohmann::json invoke(const nlohmann::json& arguments,
                          std::optional<std::chrono::steady_clock::time_point> askedAt = std::nullopt) const;
  };

  // An empty request function means the default one (one HttpClient per call, bounded as a whole
  // by the capability's time-out and ended by stop).
  CapabilityPackHost(CapabilityRegistry& registry, std::filesystem::path appsDirectory,
                     RequestFunction requestFunction = {}, CapabilityPackOptions options = {});
  ~CapabilityPackHost();
  CapabilityPackHost(const CapabilityPackHost&) = delete;
  CapabilityPackHost& operator=(const CapabilityPackHost&) = delete;

  // True: a valid pack. False with an error: an invalid pack (or an unreadable manifest).
  // False without one: not a capability pack.
  bool loadPack(const std::filesystem::path& manifestPath, LoadedPack* pack, std::vector<CapabilityDef>* capabilities,
                std::string* error) const;

  // The number of packs loaded; -1 while the apps folder cannot be read: then every pack
  // published stays.
  int scan();
  void startWatching();
  // Ends the watching and the calls under way (shutdown).
  void stop();
  void unload(const std::string& packageId);
  std::string installedVersion(const std::string& packageId) const;
  nlohmann::json status() const;
  std::string directorySignature() const;

 private:
  int scanLocked();
  void poll();

  CapabilityRegistry& registry_;
  const std::filesystem::path appsDirectory_;
  std::stop_source callStop_;  // before the request function that takes its token
  const RequestFunction requestFunction_;
  mutable std::mutex mutex_;  // guards packs_
  std::vector<LoadedPack> packs_;
  // Held for a whole scan and for the watcher's comparison; never while mutex_ is held.
  std::mutex scanMutex_;
  std::string lastSignature_;
  std::string unreadable_;  // under scanMutex_: said once per change
  // The packs the last scan published, by id, with their versions.
  std::map<std::string, std::string> published_;
  PollingWatcher watcher_;  // last: stopped before the rest goes
};

std::string capabilityPackSource(const std::string& packageId);

// Fills the {name} and {config:key} placeholders of a template.
bool renderCapabilityTemplate(const std::string& text, const nlohmann::json& arguments,
                              const nlohmann::json& configuration, bool urlEncodeValues, std::string* out,
                              std::string* error);

// "" and "$" select the document; "$.a.b" walks object members. Null when nothing is selected.
nlohmann::json selectResultPath(const nlohmann::json& document, const std::string& path);

// The pack's config.json: sealed members opened, members still in clear sealed and the file
// rewritten. Anything unreadable gives an empty object.
nlohmann::json loadPackConfiguration(const std::filesystem::path& file);

// The stored form of one sealed configuration value.
inline constexpr const char* kSealedConfigPrefix = "qm-sealed:";

}  // namespace qm
