#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace qm {

namespace pf {
class WebSocketChannel;
}

struct WsOptions {
  int connectTimeoutMs = 15000;  // name resolution, then TCP connect
  int sendTimeoutMs = 30000;     // each send, and the TLS and upgrade handshakes
  int closeTimeoutMs = 2000;     // the closing handshake; then the socket is shut
  // A ping after this long without a byte from the gateway; nothing within as long again and the
  // link counts as dead (receiveText fails with ETIMEDOUT). 0: no pings.
  int pingIntervalMs = 25000;
  // Above the largest frame a gateway sends (a 4 MiB file to write, escaped; a 20 MiB image in
  // Base64); a longer message fails the link with EMSGSIZE.
  std::size_t maxMessageBytes = std::size_t{32} << 20;
};

// One WebSocket to the gateway carrying whole UTF-8 text messages. One thread may receive
// while any number send; close may come from any thread and wakes the receiver.
class WsConnection {
 public:
  // A stop of `cancel` ends a connect, TLS handshake or upgrade under way at once, as failed.
  static std::shared_ptr<WsConnection> connect(const std::string& baseUrl, const std::string& path,
                                               const std::string& token, std::string* error);
  // `refusedStatus` (may be null) gets the gateway's answer when it refused the upgrade, else 0.
  static std::shared_ptr<WsConnection> connect(const std::string& baseUrl, const std::string& path,
                                               const std::string& token, std::string* error,
                                               const WsOptions& options, std::stop_token cancel = {},
                                               int* refusedStatus = nullptr);

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  ~WsConnection();

  // Queued behind earlier messages; waits for the write only when much is queued already. False
  // once closed or known broken; a write that fails later ends the link for the receiver.
  bool sendText(std::string message);
  // False on close, on the peer's close (code 0) or on a broken connection (its error number,
  // and in `reason` the library's words for it).
  bool receiveText(std::string* message, unsigned int* code, std::string* reason = nullptr);
  void close();
  // close(), the closing handshake cut after `limitMs` (a stop).
  void close(int limitMs);
  // While the receiver waits with nothing unread, each message is first offered to `taker` on
  // the connection's own thread; one it takes is not received. It must be quick and must not
  // send. Empty: none.
  void offerTo(std::function<bool(const std::string&)> taker);

 private:
  WsConnection() = default;
  void closeOnce(int limitMs);

  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<pf::WebSocketChannel> socket_;
};

}  // namespace qm
