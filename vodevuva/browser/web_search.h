#pragma once
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "capability/capability.h"

namespace qm {

inline constexpr const char* kDefaultWebSearchEndpoint = "https://account.quenmark.com/gateway/api/web/search";

// Searches the public web through one search endpoint, without the browser. The endpoint and its
// key come from QUENMARK_WEB_SEARCH_ENDPOINT and QUENMARK_WEB_SEARCH_API_KEY when the service is
// built and never change afterwards.
class WebSearchService {
 public:
  WebSearchService();
  WebSearchService(std::string endpoint, std::string apiKey);

  // The result, or {"error": {...}}. Wrongly typed arguments throw (the guarded call path turns
  // that into a failed call).
  nlohmann::json search(const nlohmann::json& arguments) const;

  const std::string& endpoint() const { return endpoint_; }
  // Ends searches under way and every later one, as failed (shutdown).
  void stop() { stop_.request_stop(); }

 private:
  std::string endpoint_;
  std::string apiKey_;
  std::stop_source stop_;
};

void registerWebSearchCapability(CapabilityRegistry& registry, const WebSearchService& service);

}  // namespace qm
