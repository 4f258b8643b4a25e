#include "platform/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qm::pf {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* nonEmpty(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return (v && *v) ? v : nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// `bits` 0 means the whole address.
bool prefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits, unsigned size) {
  if (bits == 0) bits = size * 8;
  if (bits > size * 8) return false;
  const unsigned bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[bytes] & mask) == (b[bytes] & mask);
}

bool addressMatches(int family, const unsigned char* host, std::string_view token) {
  std::string address(token);
  unsigned bits = 0;
  if (auto slash = address.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(address.c_str() + slash + 1));
    address.resize(slash);
  }
  if (family == AF_INET6 && address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  unsigned char check[16];
  if (inet_pton(family, address.c_str(), check) != 1) return false;
  return prefixMatches(host, check, bits, family == AF_INET ? 4 : 16);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool bypassesProxy(const std::string& hostIn, const std::string& noProxy) {
  if (hostIn.empty() || noProxy.empty()) return false;
  if (noProxy == "*") return true;

  std::string_view host = hostIn;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char address[16];
  int family = 0;
  const std::string bare(host);
  if (inet_pton(AF_INET, bare.c_str(), address) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    family = AF_INET6;
  } else if (host.back() == '.') {
    host.remove_suffix(1);
  }

  std::string_view list = noProxy;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (isBlank(list[i]) || list[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < list.size() && !isBlank(list[i]) && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    if (token.empty()) continue;
    if (family != 0) {
      if (addressMatches(family, address, token)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.empty()) continue;
    if (token.size() == host.size()) {
      if (equalsNoCase(token, host)) return true;
    } else if (token.size() < host.size()) {
      if (host[host.size() - token.size() - 1] == '.' && equalsNoCase(token, host.substr(host.size() - token.size()))) {
        return true;
      }
    }
  }
  return false;
}

std::string selectProxy(bool secure, const std::string& host, const EnvLookup& env) {
  const char* noProxy = nonEmpty(env, "no_proxy");
  if (!noProxy) noProxy = nonEmpty(env, "NO_PROXY");
  if (noProxy && bypassesProxy(host, noProxy)) return {};
  // libcurl never reads HTTP_PROXY: under CGI it would be set by the request's Proxy header.
  const char* proxy = secure ? nonEmpty(env, "https_proxy") : nonEmpty(env, "http_proxy");
  if (!proxy && secure) proxy = nonEmpty(env, "HTTPS_PROXY");
  if (!proxy) proxy = nonEmpty(env, "all_proxy");
  if (!proxy) proxy = nonEmpty(env, "ALL_PROXY");
  return proxy ? std::string(proxy) : std::string();
}

std::string proxyFromEnvironment(bool secure, const std::string& host) {
  return selectProxy(secure, host, [](const char* name) { return std::getenv(name); });
}

bool parseProxy(const std::string& text, ProxyServer* out, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  *out = ProxyServer{};
  std::string_view rest = text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    for (char c : rest.substr(0, sep)) out->scheme.push_back(lower(c));
    rest.remove_prefix(sep + 3);
  } else {
    out->scheme = "http";
  }
  if (out->scheme.empty()) return fail("invalid proxy url");
  for (char c : out->scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return fail("invalid proxy url");
    }
  }
  if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::string_view user = userinfo, password;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    if (!percentDecode(user, &out->user) || !percentDecode(password, &out->password)) {
      return fail("invalid proxy url");
    }
    out->hasCredentials = true;
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid proxy url");
    out->host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid proxy url");
      port = rest.substr(1);
    }
  } else {
    auto colon = rest.find(':');
    out->host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out->host.empty()) return fail("invalid proxy url");
  for (unsigned char c : out->host) {
    if (c <= 0x20 || c == 0x7F) return fail("invalid proxy url");
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return fail("invalid proxy url");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid proxy url");
    out->port = static_cast<std::uint16_t>(value);
  } else {
    out->port = out->scheme == "https" ? 443 : 1080;
  }
  return true;
}

}  // namespace qm::pf
