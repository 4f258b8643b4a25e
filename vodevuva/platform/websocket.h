#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy.h"

// A client WebSocket (Boost.Beast over Asio, TLS by OpenSSL) with its own I/O thread: every
// socket operation runs there, so senders, one reader and close may call in from any threads.
namespace qm::pf {

struct WebSocketEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool secure = false;
  std::string target;  // path and query of the upgrade request
  std::vector<std::pair<std::string, std::string>> headers;
  std::string userAgent;
  int connectTimeoutMs = 15000;  // name resolution, then TCP connect
  int sendTimeoutMs = 30000;     // each send; also the proxy tunnel, TLS and upgrade handshakes
  int closeTimeoutMs = 2000;     // the closing handshake, ours or one the library starts on bad input
  // After this long without a byte from the peer a ping goes out; when nothing arrives within as
  // long again the link is dead and the reader gets ETIMEDOUT. 0: no pings.
  int pingIntervalMs = 25000;
  std::size_t maxMessageBytes = std::size_t{32} << 20;  // a longer message fails the link (EMSGSIZE)
  // When set, an http proxy to reach the host through with CONNECT; the host name is left
  // for the proxy to resolve.
  bool useProxy = false;
  ProxyServer proxy;
  // A stop ends the opening at once, whichever step it is in (ECANCELED).
  std::stop_token cancel;
};

class WebSocketChannel {
 public:
  enum class ReadResult { Text, PeerClosed, Failed, Closed };

  struct Failure {
    int status = 0;       // the server's answer to the upgrade when it was not 101
    int proxyStatus = 0;  // the proxy's answer to CONNECT when it was not 2xx
    unsigned code = 0;    // the library's error number otherwise
    // What went wrong and with whom, for people ("connection refused at 127.0.0.1:9",
    // "timed out connecting to proxy 10.0.0.1:3128"); empty after an answered upgrade.
    std::string reason;
  };

  // Connects (through the proxy when one is set), verifies the server certificate and host
  // name, and upgrades. On failure returns nothing and fills `failure`.
  static std::unique_ptr<WebSocketChannel> open(const WebSocketEndpoint& endpoint, Failure* failure);

  virtual ~WebSocketChannel() = default;

  // One whole text message in a single frame, queued behind earlier ones; returns without waiting
  // for the write unless much is queued already, then once this one is written. False once
  // closing began or the link is known broken; a write that fails later breaks the link, which
  // the reader then learns.
  virtual bool sendText(std::string text) = 0;
  // The next text message; binary messages are skipped, fragments joined, pings answered.
  // Closed when close() ran (it wakes a reader that waits here). Failed, with the error number,
  // on a broken link, a dead one (ETIMEDOUT) and a message over the size limit (EMSGSIZE);
  // `reason` then gets the library's own words for it.
  virtual ReadResult readText(std::string* out, unsigned* code, std::string* reason = nullptr) = 0;
  // While the reader waits with nothing unread, each message is first offered to `taker` on the
  // I/O thread; one it takes is not returned by readText. The taker must be quick and must not
  // send: it hands work on. Set before the first read.
  virtual void offerTo(std::function<bool(const std::string&)> taker) = 0;
  // Makes a waiting and every later readText return Closed, at once.
  virtual void wakeReader() = 0;
  // Wakes the reader, then the closing handshake with 1000, once, unless the peer has closed already. Bounded by the
  // close time-out, after which the socket is shut; a send stuck behind a peer that reads nothing fails then too.
  virtual void close() = 0;
  // close() with its own limit in place of the close time-out (a stop that cannot wait long).
  virtual void closeWithin(int limitMs) = 0;
};

}  // namespace qm::pf
