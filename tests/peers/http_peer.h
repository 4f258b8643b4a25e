#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "peers/loopback_server.h"

namespace qm::test {

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // target without scheme, host and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool secure = false;

  bool hasHeader(const std::string& name) const;  // names compare case-insensitively
  std::string header(const std::string& name) const;
};

// What the peer does with one request.
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the headers (with the full Content-Length) and the first `partialBytes` of the
  // body, then send nothing more until the client goes.
  bool stallAfterHeaders = false;
  // ... or reset the connection at that point instead.
  bool resetAfterHeaders = false;
  std::size_t partialBytes = 0;
  // Send the body `dripBytes` at a time with this pause between pieces.
  int dripIntervalMs = 0;
  std::size_t dripBytes = 1;
  // Reset the connection as soon as the request is read, without any answer.
  bool resetInstead = false;
  // Never answer; wait until the client goes.
  bool stallInstead = false;
  // Send the headers without a length, then `body` over and over until the client goes (with
  // `dripIntervalMs` between two sendings).
  bool endlessBody = false;
  // Send `body` this many times over, as one body of that length: a large one not held whole.
  std::size_t bodyRepeats = 1;

  static HttpReply text(int status, std::string body);
  static HttpReply json(int status, std::string body);
  static HttpReply redirect(int status, std::string location);
};

// A scripted HTTP/1.1 server on 127.0.0.1 (TLS optional). Replies are chosen by method and
// path (`on`); anything else gets 404 "no route". One request per connection, unless kept alive.
class HttpPeer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  explicit HttpPeer(PeerTls tls = PeerTls::None);
  ~HttpPeer();

  void on(const std::string& method, const std::string& path, HttpReply reply);
  void on(const std::string& method, const std::string& path, Handler handler);

  // "http://127.0.0.1:<port>" (or https), with `path` appended.
  std::string url(const std::string& path = "") const;
  // The same with the host name "localhost".
  std::string localhostUrl(const std::string& path = "") const;
  std::uint16_t port() const { return server->port(); }

  // Answers "Connection: keep-alive" and serves further requests on the same connection.
  void keepAlive(bool on) { keepAlive_ = on; }

  std::vector<HttpRequestRecord> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const;
  int connectionCount() const { return server->connectionCount(); }

 private:
  void serve(PeerConnection& conn);
  // False when the connection is done.
  bool serveOne(PeerConnection& conn, std::string& buf);
  HttpReply route(const HttpRequestRecord& request);

  const bool secure_;
  std::atomic<bool> keepAlive_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<HttpRequestRecord> recorded_;
  std::unique_ptr<LoopbackServer> server;  // last: stopped before the rest goes
};

}  // namespace qm::test
