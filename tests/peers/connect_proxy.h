#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/loopback_server.h"

namespace qm::test {

// A plain HTTP proxy on 127.0.0.1 that only knows CONNECT. It records every request, answers
// with `refuseStatus` when set, and otherwise opens the tunnel and relays bytes both ways.
// Whatever host a CONNECT names, the tunnel goes to 127.0.0.1 at the named port, so tests can
// use host names that resolve nowhere.
class ConnectProxy {
 public:
  struct Options {
    int refuseStatus = 0;
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;  // case-insensitive
  };

  ConnectProxy();
  explicit ConnectProxy(Options options);
  ~ConnectProxy();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::uint16_t port() const;
  std::vector<Request> requests() const;
  // Stops taking bytes from clients (replies still flow), so a client's large send stalls.
  void stopReadingClients() { paused_ = true; }

 private:
  void serve(PeerConnection& conn);

  const Options options_;
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::vector<Request> log_;
  std::unique_ptr<LoopbackServer> server;  // last: stopped before the rest goes
};

}  // namespace qm::test
