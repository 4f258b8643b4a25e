#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/test_pki.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qm::test {

// HTTP header lines as the peers read them: names kept as sent, values trimmed of blanks.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The header lines of a request head, starting at byte `from` (just past the request line).
HeaderLines parseHeaderLines(const std::string& head, std::size_t from);
// The first value of a header, names compared without regard to ASCII case; "" when absent.
std::string findHeader(const HeaderLines& headers, const std::string& name);
bool hasHeader(const HeaderLines& headers, const std::string& name);
std::string asciiLower(std::string text);

// One accepted connection, plain or TLS, used from its own thread only.
class PeerConnection {
 public:
  enum class ReadResult { Data, Timeout, Closed };

  // Appends what arrives within the time to `into`.
  ReadResult read(std::string* into, int timeoutMs);
  // Reads until `into` holds at least `size` bytes; false when the client went away first.
  bool readAtLeast(std::string* into, std::size_t size, int timeoutMs);
  bool writeAll(const std::string& data);
  // Ends the connection with a TCP reset instead of an orderly close.
  void reset();
  // Sleeps, cut short when the server stops; false then.
  bool sleepFor(std::chrono::milliseconds time);
  // Waits until the client closes its end or the server stops.
  void waitUntilClientGone();
  // Without reading a byte, so what the client sends stays unread and unanswered: until the
  // connection is reset or the server stops (a half close from the client is not enough).
  void waitUntilClientGoneUnread();
  bool stopping() const { return stop_->load(); }
  // When the server took the connection, before any handshake or handler ran.
  std::chrono::steady_clock::time_point acceptedAt() const { return acceptedAt_; }

 private:
  friend class LoopbackServer;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  bool wasReset_ = false;
  std::chrono::steady_clock::time_point acceptedAt_;
};

// Listens on 127.0.0.1 (port 0) and runs the handler for each connection on its own thread.
// The destructor stops accepting, wakes every connection and joins every thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(PeerConnection&)>;
  LoopbackServer(PeerTls tls, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return listenPort_; }
  bool secure() const { return tlsContext_ != nullptr; }
  int connectionCount() const { return accepted_.load(); }
  void stop();

 private:
  struct Slot {
    int fd = -1;
    std::chrono::steady_clock::time_point acceptedAt;
    std::thread thread;
  };
  void acceptLoop();
  void serve(Slot* slot);

  Handler handler_;
  ssl_ctx_st* tlsContext_ = nullptr;
  int listenFd_ = -1;
  std::uint16_t listenPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<Slot> slots_;
  std::thread acceptThread_;
};

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port);

}  // namespace qm::test
