#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Tests reach the program's fixed public hosts on a loopback peer: a connection to host:port
// goes to 127.0.0.1 instead, while the URL, the Host header and the certificate check keep the
// host's name (so the peer still needs a certificate for it from a trusted CA). Nothing in the
// program itself adds a route.
namespace qm::pf {

void routeHostToLoopback(const std::string& host, std::uint16_t port, std::uint16_t loopbackPort);
void clearHostRoutes();

// "host:port:127.0.0.1:loopbackPort", one per route, for libcurl's connect-to list.
std::vector<std::string> hostRouteLines();
// The routed host names, comma-separated: they never go through a proxy.
std::string routedHostList();

}  // namespace qm::pf
