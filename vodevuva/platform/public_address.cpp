#include "platform/public_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <unistd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qm::pf {
namespace {

std::uint32_t v4Value(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool inRange(std::uint32_t value, std::uint32_t base, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == base;
}

bool publicV4(std::uint32_t a) {
  struct Block {
    std::uint32_t base;
    int prefix;
  };
  static const Block refused[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // IETF protocol assignments
      {0xC0000200, 24},  // TEST-NET-1
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // TEST-NET-2
      {0xCB007100, 24},  // TEST-NET-3
      {0xE0000000, 3},   // multicast, reserved, broadcast
  };
  for (const Block& b : refused) {
    if (inRange(a, b.base, b.prefix)) return false;
  }
  return true;
}

}  // namespace

bool IpAddress::parse(const std::string& text, IpAddress* out) {
  IpAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    *out = a;
    return true;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    *out = a;
    return true;
  }
  return false;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool isPublicAddress(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return publicV4(v4Value(b));
  if ((b[0] & 0xE0) != 0x20) return false;  // outside global unicast 2000::/3
  // 6to4 and Teredo carry an IPv4 address that the relay reaches for us.
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4(v4Value(b + 2));
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return publicV4(~v4Value(b + 12));
  return true;
}

namespace {

class SystemResolver : public HostResolver {
 public:
  bool resolve(const std::string& host, std::vector<IpAddress>* out, bool* otherFamily) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    for (addrinfo* e = list; e != nullptr; e = e->ai_next) {
      IpAddress a;
      if (e->ai_addr != nullptr && e->ai_family == AF_INET) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(e->ai_addr)->sin_addr, 4);
      } else if (e->ai_addr != nullptr && e->ai_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(e->ai_addr)->sin6_addr, 16);
      } else {
        *otherFamily = true;
        continue;
      }
      out->push_back(a);
    }
    freeaddrinfo(list);
    return true;
  }
};

}  // namespace

HostResolver& systemResolver() {
  // Never destroyed: a lookup left to end on its own may still use it while the process ends.
  static SystemResolver& resolver = *new SystemResolver;
  return resolver;
}

std::vector<IpAddress> ownAddresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

RouteKind routeKind(const IpAddress& address) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return RouteKind::Unknown;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  const std::size_t length = address.v6 ? 16 : 4;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = address.v6 ? AF_INET6 : AF_INET;
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), address.bytes.data(), length);
  request.header.nlmsg_len = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))) + RTA_ALIGN(attribute->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  RouteKind kind = RouteKind::Unknown;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(request.header.nlmsg_len)) {
    alignas(nlmsghdr) char reply[8192];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = -1;
    // The kernel answers at once; the bound only keeps a broken socket from holding the caller.
    while (::poll(&p, 1, 2000) > 0) {
      n = ::recv(fd, reply, sizeof reply, 0);
      if (n >= 0 || errno != EINTR) break;
    }
    std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No route at all: nothing here can receive it.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
            (error->error == -ENETUNREACH || error->error == -EHOSTUNREACH)) {
          kind = RouteKind::Elsewhere;
        }
        break;
      }
      if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
        kind = route->rtm_type == RTN_LOCAL ? RouteKind::Local : RouteKind::Elsewhere;
        break;
      }
    }
  }
  ::close(fd);
  return kind;
}

AddressVerdict judgeHost(const std::string& host, HostResolver& resolver, std::vector<IpAddress>* addresses) {
  std::vector<IpAddress> found;
  bool otherFamily = false;
  if (host.empty() || host.find('\0') != std::string::npos || !resolver.resolve(host, &found, &otherFamily)) return AddressVerdict::Unresolvable;
  if (found.empty() && !otherFamily) return AddressVerdict::Unresolvable;
  if (otherFamily) return AddressVerdict::Refused;
  for (const IpAddress& a : found) {
    if (!isPublicAddress(a)) return AddressVerdict::Refused;
  }
  // A public address of this machine's own is this machine: read afresh, as interfaces change.
  for (const IpAddress& own : ownAddresses()) {
    for (const IpAddress& a : found) {
      if (a.v6 == own.v6 && a.bytes == own.bytes) return AddressVerdict::Refused;
    }
  }
  // The routing table decides what the kernel delivers here, whatever the interfaces carry
  // (local routes, AnyIP). An address it cannot tell about is not taken for a remote one.
  for (const IpAddress& a : found) {
    if (routeKind(a) != RouteKind::Elsewhere) return AddressVerdict::Refused;
  }
  if (addresses != nullptr) *addresses = std::move(found);
  return AddressVerdict::Allowed;
}

}  // namespace qm::pf
