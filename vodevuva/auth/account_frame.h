#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "foundation/httpclient.h"

// Shared by the account calls: one HTTP client per public call, JSON bodies, and the reading
// of replies.
namespace qm::detail {

class AccountFrame {
 public:
  AccountFrame(const std::string& baseUrl, const AccountOptions& options);

  // False, with the message, when the base URL may not be used.
  bool usable(std::string* error) const;
  const std::string& base() const { return base_; }
  // POSTs the compact JSON; the bearer token, when given, goes in "Authorization".
  HttpResponse post(const std::string& url, const nlohmann::json& body, const std::string& bearer = {}) const;
  // A transport error or a status outside 200..299, redirects included.
  static bool failed(const HttpResponse& response);

 private:
  std::string base_;
  HttpClient http_;
};

// The reply parsed within small bounds; discarded when it is not JSON.
nlohmann::json parseAccountReply(const std::string& body);
// Reads a string member with an empty default; false when it is present and not a string.
bool readString(const nlohmann::json& obj, const char* key, std::string* out);

void enrollDevice(const AccountFrame& frame, const std::string& accessToken, const std::string& deviceId,
                  const std::string& deviceName, const std::string& mode, LoginResult& result);
std::string prepareMode(const std::string& mode);
std::string prepareDeviceName(const std::string& name);

}  // namespace qm::detail
