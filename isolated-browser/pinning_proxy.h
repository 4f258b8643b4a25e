#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/thread_group.h"
#include "platform/public_address.h"

namespace qm::browserhost {

// The engine's only way out: an HTTP proxy on loopback that resolves each target once, judges
// the addresses with the public-address rule and connects to exactly those addresses. A name
// that answers differently on a second lookup (DNS rebinding) therefore never reaches a private
// address, whatever the page does: documents, sub-resources, WebSockets, prefetches and TCP
// relays all come through here.
//
// It serves its own engine only: every request must carry the proxy credentials made at
// construction (the host hands them to the engine over its DevTools pipe, never on a command
// line), and it connects only to ports the engine itself would use, never to those the engine
// refuses as unsafe (ssh, mail, and the like).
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

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Refusals by the address rule, so that a navigation the proxy stopped (a name that answered
  // differently here than to the navigation policy) is reported as blocked, not as failed.
  std::uint64_t refusalMark() const;
  bool refusedSince(const std::string& host, std::uint64_t mark) const;

  // Connections the proxy turned away or cut for want of room, so that a navigation that failed
  // for that says so.
  std::uint64_t overloadMark() const { return overloads_.load(); }
  bool overloadedSince(std::uint64_t mark) const { return overloads_.load() > mark; }
  // Whether it had no room at any time from `since` on, or has none now: a connection the
  // engine opened earlier may have been the one cut, and one still queued times out.
  bool overloadedAfter(std::chrono::steady_clock::time_point since) const;

  // Tests only: appends "host:port" for every authenticated request to this file.
  void logTargetsTo(const std::filesystem::path& file) { targetLog_ = file; }

  // Whether the engine would connect to this port (false for the ports it refuses as unsafe).
  static bool enginePort(std::uint16_t port);

 private:
  void acceptLoop();
  void serve(int client);
  int connectTo(const std::vector<pf::IpAddress>& addresses, std::uint16_t port);
  void relay(int a, int b, const std::string& pendingToB);
  // One plain HTTP request and its answer, then the connection ends.
  void exchange(int client, int server, const std::string& head, const std::string& rest, std::uint64_t bodyLeft);
  static bool rewriteHead(const std::string& lines, std::string* out, std::uint64_t* bodyLength);

  bool authorised(const std::string& head) const;
  void noteRefusal(const std::string& host);
  void logTarget(const std::string& host, std::uint16_t port);
  // A connection leaves the unauthenticated ones: its head came, or it ended.
  void leaveUnauthenticated(int fd);
  void noteOverload();

  pf::HostResolver& resolver_;
  const bool loopbackOnly_;
  std::string user_;
  std::string password_;
  std::string expectedAuthorization_;  // lower-case scheme and the Base64 token
  std::filesystem::path targetLog_;
  mutable std::mutex refusalsMutex_;
  std::uint64_t refusalCount_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> refusals_;  // the latest, numbered
  // Connections that have not shown the credentials yet, oldest first: a small bound of their
  // own, so strangers holding connections open cannot take the engine's room.
  mutable std::mutex unauthenticatedMutex_;
  std::deque<int> unauthenticated_;
  std::atomic<std::size_t> authenticated_{0};
  std::atomic<std::uint64_t> overloads_{0};
  std::atomic<std::chrono::steady_clock::rep> lastOverload_{0};  // steady clock, 0: never
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ThreadGroup> threads_;
};

}  // namespace qm::browserhost
