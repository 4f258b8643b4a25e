#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The isolated browser may reach public addresses only. One rule, used by the browser host for
// every request of its page and by the core before it hands a URL to the host.
namespace qm::pf {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static bool parse(const std::string& text, IpAddress* out);
  std::string text() const;
};

// Name resolution behind an interface so tests can stand in names of their own.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // False when the name cannot be resolved. An entry of a family other than IPv4 and IPv6 is
  // reported through `otherFamily` so the rule can refuse it.
  virtual bool resolve(const std::string& host, std::vector<IpAddress>* out, bool* otherFamily) = 0;
};

// getaddrinfo, any family, stream sockets.
HostResolver& systemResolver();

bool isPublicAddress(const IpAddress& address);

// The addresses of this machine's own interfaces, read now.
std::vector<IpAddress> ownAddresses();

// What the kernel's routing table does with a packet to `address` now: deliver it to this machine,
// send it elsewhere (or nowhere: no route), or Unknown when it could not be asked.
enum class RouteKind { Local, Elsewhere, Unknown };
RouteKind routeKind(const IpAddress& address);

enum class AddressVerdict { Unresolvable, Refused, Allowed };

// Resolves once. Allowed only when every address is public and none is this machine's own; `addresses` (may be null) then
// holds them, so the caller connects to exactly what was judged.
AddressVerdict judgeHost(const std::string& host, HostResolver& resolver, std::vector<IpAddress>* addresses);

}  // namespace qm::pf
