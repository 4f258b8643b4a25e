#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The proxy libcurl takes from the environment, chosen the same way for other clients so every
// connection of the program goes the same road.
namespace qm::pf {

// Returns the value of an environment variable, or null.
using EnvLookup = std::function<const char*(const char*)>;

// The proxy text for a request to `host` over http (`secure` false) or https, or empty for a
// direct connection: no_proxy/NO_PROXY first, then http_proxy (lower case only) or
// https_proxy/HTTPS_PROXY, then all_proxy/ALL_PROXY. Empty variables count as unset.
std::string selectProxy(bool secure, const std::string& host, const EnvLookup& env);
std::string proxyFromEnvironment(bool secure, const std::string& host);

// A no_proxy list: "*" alone, or names separated by commas or blanks. A name matches the host
// itself and every host under it (leading and trailing dots ignored); an IP address or CIDR
// range matches numeric hosts only.
bool bypassesProxy(const std::string& host, const std::string& noProxy);

struct ProxyServer {
  std::string scheme;  // lower case; "http" when the text has none
  std::string host;    // IPv6 without brackets
  std::uint16_t port = 0;
  std::string user, password;  // percent-decoded
  bool hasCredentials = false;
};

// Parses "[scheme://][user[:password]@]host[:port][/...]"; the port defaults to 1080 (443 for
// https) as libcurl's does. False on malformed text; `error` never repeats the text, which may
// hold a password.
bool parseProxy(const std::string& text, ProxyServer* out, std::string* error);

}  // namespace qm::pf
