/*
 * Keeps one process-wide table from host and port to a loopback port behind a mutex, and renders
 * it in two text forms for a libcurl transfer; each function takes the lock by itself, so two
 * calls in a row may see different tables.
 */
#include "platform/host_routes.h"

#include <map>
#include <mutex>
#include <utility>

namespace qm::pf {
namespace {

std::mutex routesMutex;
std::map<std::pair<std::string, std::uint16_t>, std::uint16_t> routes;

}  // namespace

void routeHostToLoopback(const std::string& host, std::uint16_t port, std::uint16_t loopbackPort) {
  std::lock_guard lock(routesMutex);
  // Routing the same host and port again replaces the earlier loopback port.
  routes[{host, port}] = loopbackPort;
}

void clearHostRoutes() {
  std::lock_guard lock(routesMutex);
  routes.clear();
}

std::vector<std::string> hostRouteLines() {
  std::lock_guard lock(routesMutex);
  std::vector<std::string> out;
  for (const auto& [key, loopbackPort] : routes)
    out.push_back(key.first + ":" + std::to_string(key.second) + ":127.0.0.1:" + std::to_string(loopbackPort));
  return out;
}

std::string routedHostList() {
  std::lock_guard lock(routesMutex);
  std::string out;
  for (const auto& [key, loopbackPort] : routes) {
    (void)loopbackPort;
    if (!out.empty()) out += ',';
    out += key.first;
  }
  return out;
}

}  // namespace qm::pf
