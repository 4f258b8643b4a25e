#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// refuses as unsafe (ssh, mail, and the like). A connection from another user's socket is closed
// as it comes, before it can take any room.
//
// A page cannot take its engine's network from the agent: the connections nobody vouched for
// (the page's sub-resources, WebSockets and the like) are held to a share of the slots, and the
// rest stay for the main documents the host lets through. A connection ends when the engine
// closes its side, and after an idle limit.
class PinningProxy {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{120000};

  // `loopbackOnly`: connect every allowed request to 127.0.0.1 (tests with mapped names).
  PinningProxy(std::shared_ptr<pf::HostResolver> resolver, bool loopbackOnly,
               std::chrono::milliseconds idleLimit = kIdleLimit);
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

  // The host lets a main document to host:port through: the next connection there may take a
  // slot the page's own connections cannot.
  void expectDocument(const std::string& host, std::uint16_t port);

  // Connections to `host` turned away for want of room since `mark` (of refusalMark), so that a
  // navigation that failed for that says so, and whether the page's connections held the room.
  enum class TurnedAway { No, Full, PageHolds };
  TurnedAway turnedAwaySince(const std::string& host, std::uint64_t mark) const;

  // The addresses ("8.8.8.8:81", several joined by ", ") the proxy could not connect to for
  // `host` since `mark`, or nothing.
  std::optional<std::string> unreachableSince(const std::string& host, std::uint64_t mark) const;

  // Connections cut before they showed any credentials, for want of room.
  std::uint64_t overloadMark() const { return overloads_.load(); }
  bool overloadedSince(std::uint64_t mark) const { return overloads_.load() > mark; }

  // Tests only: appends "host:port" for every authenticated request to this file.
  void logTargetsTo(const std::filesystem::path& file) { targetLog_ = file; }

  // Whether the engine would connect to this port (false for the ports it refuses as unsafe).
  static bool enginePort(std::uint16_t port);

 private:
  void acceptLoop();
  void serve(int client);
  // The rule's verdict on `host`, looked up beside this thread; nothing when the proxy stops first.
  std::optional<pf::AddressVerdict> judge(const std::string& host, bool vouched, std::vector<pf::IpAddress>* addresses);
  int connectTo(const std::vector<pf::IpAddress>& addresses, std::uint16_t port);
  // Until the engine's side `a` ends, an error, or no byte either way for the idle limit.
  void relay(int a, int b, const std::string& pendingToB);
  // One plain HTTP request and its answer, then the connection ends.
  void exchange(int client, int server, const std::string& head, const std::string& rest, std::uint64_t bodyLeft);
  static bool rewriteHead(const std::string& lines, std::string* out, std::uint64_t* bodyLength);

  bool authorised(const std::string& head) const;
  enum class Refusal { Address, Full, PageHolds, Unreachable };
  void noteRefusal(const std::string& host, Refusal kind, std::string detail = {});
  // A slot for a connection, vouched for or the page's; false when there is none.
  bool takeSlot(const std::string& host, std::uint16_t port, bool* vouched);
  void freeSlot(bool vouched);
  void logTarget(const std::string& host, std::uint16_t port);
  // A connection leaves the unauthenticated ones: its head came, or it ended.
  void leaveUnauthenticated(int fd);
  void noteOverload();

  std::shared_ptr<pf::HostResolver> resolver_;
  const bool loopbackOnly_;
  const std::chrono::milliseconds idleLimit_;
  std::string user_;
  std::string password_;
  std::string expectedAuthorization_;  // lower-case scheme and the Base64 token
  std::filesystem::path targetLog_;
  mutable std::mutex refusalsMutex_;
  std::uint64_t refusalCount_ = 0;
  struct RefusalRecord {
    std::uint64_t number;
    std::string host;
    Refusal kind;
    std::string detail;  // the addresses and port of an unreachable host
  };
  std::deque<RefusalRecord> refusals_;  // the latest, numbered; one per host and kind
  std::mutex slotsMutex_;
  std::size_t pageConnections_ = 0;
  std::size_t documentConnections_ = 0;
  struct Expected {
    std::string host;
    std::uint16_t port;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Expected> expected_;
  // Connections that have not shown the credentials yet, oldest first: a small bound of their
  // own, so strangers holding connections open cannot take the engine's room.
  mutable std::mutex unauthenticatedMutex_;
  std::deque<int> unauthenticated_;
  std::atomic<std::uint64_t> overloads_{0};
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ThreadGroup> threads_;
};

}  // namespace qm::browserhost
