#include "isolated-browser/policy.h"

#include <cstdlib>
#include <memory>

#include "foundation/httpclient.h"
#include "foundation/text.h"

namespace qm::browserhost {

UrlCheck checkUrlWithoutLookup(const std::string& url) {
  if (url == "about:blank") return {};
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {kUrlInvalid, {}};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {kUrlInvalid, {}};
  }
  const std::string scheme = lowerAscii(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {kSchemeRefused, {}};
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(url, std::size_t{1} << 20, &parts)) return {kUrlInvalid, {}};
  if (parts.host.empty()) return {kHostUnresolvable, {}};
  return {std::nullopt, parts.host};
}

std::optional<std::string> verdictRefusal(pf::AddressVerdict verdict) {
  switch (verdict) {
    case pf::AddressVerdict::Unresolvable:
      return kHostUnresolvable;
    case pf::AddressVerdict::Refused:
      return kAddressRefused;
    case pf::AddressVerdict::Allowed:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> publicNavigationError(const std::string& url, pf::HostResolver& resolver) {
  UrlCheck check = checkUrlWithoutLookup(url);
  if (check.refusal || check.host.empty()) return check.refusal;
  return verdictRefusal(pf::judgeHost(check.host, resolver, nullptr));
}

std::unique_ptr<TestHostResolver> TestHostResolver::fromEnvironment(bool forProxy) {
  const char* spec = std::getenv("QM_BROWSER_HOST_TEST_HOSTS");
  if (spec == nullptr || *spec == '\0') return nullptr;
  auto resolver = std::make_unique<TestHostResolver>();
  std::string text = spec;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string list = entry.substr(eq + 1);
      if (const std::size_t bar = list.find('|'); bar != std::string::npos) {
        list = forProxy ? list.substr(bar + 1) : list.substr(0, bar);
      }
      std::vector<pf::IpAddress> addresses;
      std::size_t a = 0;
      while (a <= list.size()) {
        std::size_t comma = list.find(',', a);
        if (comma == std::string::npos) comma = list.size();
        pf::IpAddress ip;
        if (pf::IpAddress::parse(list.substr(a, comma - a), &ip)) addresses.push_back(ip);
        a = comma + 1;
      }
      resolver->names_.emplace_back(lowerAscii(entry.substr(0, eq)), std::move(addresses));
    }
    start = end + 1;
  }
  return resolver;
}

bool TestHostResolver::resolve(const std::string& host, std::vector<pf::IpAddress>* out, bool* otherFamily) {
  const std::string name = lowerAscii(host);
  for (const auto& [mapped, addresses] : names_) {
    if (mapped != name) continue;
    if (addresses.empty()) return false;
    *out = addresses;
    return true;
  }
  return pf::systemResolver().resolve(host, out, otherFamily);
}

}  // namespace qm::browserhost
