#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/thread_group.h"
#include "platform/public_address.h"

namespace qm::browserhost {

// The engine's only way out: an HTTP proxy on loopback that resolves each target once, judges
// the addresses with the public-address rule and connects to exactly those addresses. A name
// that answers differently on a second lookup (DNS rebinding) therefore never reaches a private
// address, whatever the page does: documents, sub-resources, WebSockets, prefetches and TCP
// relays all come through here.
class PinningProxy {
 public:
  // `loopbackOnly`: connect every allowed request to 127.0.0.1 (tests with mapped names).
  PinningProxy(pf::HostResolver& resolver, bool loopbackOnly);
  ~PinningProxy();
  PinningProxy(const PinningProxy&) = delete;
  PinningProxy& operator=(const PinningProxy&) = delete;

  // Listens on 127.0.0.1; returns the port, 0 on failure.
  std::uint16_t start();
  void stop();

 private:
  void acceptLoop();
  void serve(int client);
  int connectTo(const std::vector<pf::IpAddress>& addresses, std::uint16_t port);
  void relay(int a, int b, const std::string& pendingToB);

  pf::HostResolver& resolver_;
  const bool loopbackOnly_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ThreadGroup> threads_;
};

}  // namespace qm::browserhost
