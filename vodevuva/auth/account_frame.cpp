/*
 * Gives the account calls a common footing: a normalized base URL, one HTTP client with fixed
 * limits, and bounded reading of the replies. Callers check usable() before they post and failed()
 * before they parse the body, because a body can arrive with an error status too.
 */
#include "auth/account_frame.h"

#include "auth/auth_detail.h"
#include "foundation/json_parse.h"

namespace qm::detail {

using nlohmann::json;

AccountFrame::AccountFrame(const std::string& baseUrl, const AccountOptions& options)
    : base_(normalizeBase(baseUrl)), http_(options.httpTimeoutMs, options.cancel) {
  // A redirect is the service's failure, not a place to send the password or token to.
  http_.setFollowRedirects(false);
  http_.setTotalTimeout(options.httpTotalLimit);
}

bool AccountFrame::usable(std::string* error) const {
  *error = checkAccountBase(base_);
  return error->empty();
}

HttpResponse AccountFrame::post(const std::string& url, const json& body, const std::string& bearer) const {
  HttpClient::Headers headers{{"Content-Type", "application/json"}};
  if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
  return http_.post(url, body.dump(), headers);
}

bool AccountFrame::failed(const HttpResponse& response) {
  return !response.error.empty() || response.status < 200 || response.status > 299;
}

json parseAccountReply(const std::string& body) {
  JsonLimits limits;
  limits.maxBytes = std::size_t{1} << 20;
  limits.maxDepth = 64;
  limits.maxElements = 100000;
  return parseJsonOrDiscarded(body, limits);
}

// A missing key returns true and leaves *out as the caller set it, so absence alone is no error. A
// JSON null is present and not a string, so it returns false.
bool readString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace qm::detail
